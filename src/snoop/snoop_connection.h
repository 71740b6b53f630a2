// The connection to the recorder (qrl-extension), client side.
//
// Received events are copied into the snoop queue while capturing is on. The start
// call blocks for at most one second waiting for the recorder's reply; reply codes
// become capture status codes. When no recorder answers, the connection starts
// qrl-extension from this program's directory and waits briefly for its socket.
#pragma once

#include "base/base_core.h"

typedef void SnoopCheckCallback(U8 status, void *user_data);

// Starts capturing the tree rooted at root_pid; returns a capture status code.
U8 snoop_start(I64 root_pid);
void snoop_stop(void);
// Asks whether the recorder can trace now; calls back once with a capture status code
// (from the connection's thread, or at once on failure to connect).
void snoop_check_es_client(SnoopCheckCallback *callback, void *user_data);
// Whether a recorder answers: the system one or this user's. With `start`, this user's
// is started from this program's directory when none answers, and waited for for up
// to five seconds. When none answers, `why` (may be NULL) says why in a sentence that
// names the program and its log. Any thread (it shares nothing with the connection).
bool snoop_activate_recorder(bool start, char *why, U64 why_size);
// Whether the last start went to the system recorder (which records every process).
bool snoop_recorder_is_system(void);
// The pid of the recorder the last start went to (as its socket tells it), 0 when
// there is no connection.
I32 snoop_recorder_pid(void);
// The capture status a recorder reply code (or a missing reply) stands for.
U8 snoop_status_of_reply(I32 code);
