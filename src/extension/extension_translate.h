// From event-source messages to `Event`s: which notifications become which
// events, which processes are followed, and the notice of lost messages.
//
// One `ExtensionCaptureState` belongs to each recording (one per connection) and
// is touched only on the service's main loop, one message at a time, in the
// order the source delivered them. The results go to a sink: the server's sink
// sends them on the connection.
#pragma once

#include "base/hash_map.h"
#include "ipc/ipc_event.h"
#include "extension/event_source.h"

struct ExtensionCaptureState {
    U64 seq_num;                  // global_seq_num of the last message handled; 0 = none yet
    HashMap(I64, U8) watched_pids; // processes whose file and exit notifications are forwarded
    U64 dropped_total;            // messages lost on this connection
    U64 dropped_unlogged;         // of those, not yet in the log
    U64 drop_logged_us;           // when the last line about them was logged
};

struct ExtensionEventSink {
    void (*event_occured)(const Event *event, void *context);
    void (*events_dropped)(I32 count, void *context);
    void *context;
};

// The ten notification types a recording subscribes to, in subscription order.
extern const U32 g_extension_subscribed_events[10];

void extension_capture_state_init(ExtensionCaptureState *state);
void extension_capture_state_free(ExtensionCaptureState *state);
// Forgets every followed process.
void extension_capture_state_clear_watched(ExtensionCaptureState *state);
bool extension_capture_state_watches(ExtensionCaptureState *state, I64 pid);

// A message's time as the nanoseconds since the epoch that an Event carries.
I64 extension_time_ns(struct timespec time);
// An event of `type` with the fields every type carries, taken from `message`
// (`eventWithMessage:type:`). Its strings point into the message.
Event extension_event_with_message(const SourceMessage *message, U8 type);
// Sends a file event unless `path` is nil or empty (`addIoEventWithMessage:path:read:write:`);
// `append` (opens only) counts with `write`.
void extension_add_io_event(ExtensionEventSink *sink, const SourceMessage *message, Str path, bool read, bool write,
                            bool append = false);
// Handles one message (`handle_message:`): drop detection, following, translation.
void extension_handle_message(ExtensionCaptureState *state, const SourceMessage *message, ExtensionEventSink *sink);
