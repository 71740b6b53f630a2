// The recorder's main queue: the one place where server state changes.
//
// Socket threads and the event source's thread only post work items here; the
// main loop waits on `event_fd`, takes every queued item at once and runs them
// in the order they were posted.
#pragma once

#include <pthread.h>

#include "ipc/ipc_socket.h"

struct ExtensionConnection;
struct SourceMessage;

#define EXTENSION_WORK_ACCEPTED 1 // a peer passed the check: open its connection
#define EXTENSION_WORK_CALL 2     // a call arrived on a connection
#define EXTENSION_WORK_CLOSED 3   // a connection closed (invalidation)
#define EXTENSION_WORK_MESSAGE 4  // the event source delivered a message

struct ExtensionWork {
    U8 kind;
    ExtensionConnection *connection; // CALL, CLOSED, MESSAGE
    int fd;                          // ACCEPTED
    I32 number;                      // ACCEPTED: the connection's number
    IpcPeer peer;                    // ACCEPTED: who is on the other end
    int call;                        // CALL: IPC_CALL_*
    U32 reply_id;                    // CALL: 0 = one-way
    I64 pid;                         // CALL: start
    U64 generation;                  // MESSAGE: the recording that produced it
    const SourceMessage *message;        // MESSAGE: retained until handled
};

struct ExtensionQueue {
    pthread_mutex_t mutex;
    int event_fd;
    ExtensionWork *items; // posted, not yet taken
    U64 count;
    U64 capacity;
    ExtensionWork *taken; // the batch being run
    U64 taken_capacity;
};

void extension_queue_init(ExtensionQueue *queue);
void extension_queue_post(ExtensionQueue *queue, const ExtensionWork *work);
// Takes every posted item; the array stays valid until the next take, which frees
// it when a burst made it large.
U64 extension_queue_take(ExtensionQueue *queue, ExtensionWork **items);
