/*
 * Translates method names into call numbers and builds the complete frame of each call. The
 * builders share one pattern: note where the frame starts, begin the call, put the arguments, fill
 * in the length. They append, so frames can follow one another in one buffer.
 */
#include "ipc/ipc_protocol.h"

int ipc_call_of_method(Str method) {
    struct Row {
        const char *name;
        int call;
    };
    static const Row rows[] = {
        {IPC_METHOD_START_CAPTURE, IPC_CALL_START_CAPTURE}, {IPC_METHOD_STOP_CAPTURE, IPC_CALL_STOP_CAPTURE},
        {IPC_METHOD_CHECK_ES_CLIENT, IPC_CALL_CHECK_ES_CLIENT}, {IPC_METHOD_EVENT_OCCURED, IPC_CALL_EVENT_OCCURED},
        {IPC_METHOD_EVENTS_DROPPED, IPC_CALL_EVENTS_DROPPED},
    };
    for (const Row &row : rows) {
        if (str_equal_cstr(method, row.name)) return row.call;
    }
    // A name that matches no row is a result, not an error, so the caller can still answer it.
    return IPC_CALL_UNKNOWN;
}

void ipc_frame_start_capture(IpcBuffer *out, U32 reply_id, I64 pid) {
    // Id 0 would make the call one-way, and the result code would never come.
    Assert(reply_id != 0);
    U64 start = out->count;
    ipc_frame_begin_call(out, IPC_METHOD_START_CAPTURE, reply_id);
    ipc_archive_put_i64(out, IPC_KEY_PID, pid);
    ipc_frame_finish(out, start);
}

void ipc_frame_stop_capture(IpcBuffer *out) {
    U64 start = out->count;
    ipc_frame_begin_call(out, IPC_METHOD_STOP_CAPTURE, 0);
    ipc_frame_finish(out, start);
}

void ipc_frame_check_es_client(IpcBuffer *out, U32 reply_id) {
    Assert(reply_id != 0);
    U64 start = out->count;
    ipc_frame_begin_call(out, IPC_METHOD_CHECK_ES_CLIENT, reply_id);
    ipc_frame_finish(out, start);
}

void ipc_frame_events_dropped(IpcBuffer *out, I32 count) {
    U64 start = out->count;
    ipc_frame_begin_call(out, IPC_METHOD_EVENTS_DROPPED, 0);
    ipc_archive_put_i32(out, IPC_KEY_COUNT, count);
    ipc_frame_finish(out, start);
}

// Adds up the call header, the object header and the event's entries, so a caller can turn down an
// event too big before `ipc_frame_finish` asserts on it.
U64 ipc_event_frame_size(const Event *event) {
    return ipc_frame_call_overhead(IPC_METHOD_EVENT_OCCURED) +
           ipc_archive_size_object_header(IPC_KEY_EVENT, EVENT_CLASS_NAME) + event_encoded_size(event);
}

void ipc_frame_event_occured(IpcBuffer *out, const Event *event) {
    U64 start = out->count;
    ipc_frame_begin_call(out, IPC_METHOD_EVENT_OCCURED, 0);
    // The event's entries must go between this and `ipc_archive_end_object`, which needs the mark.
    U64 mark = ipc_archive_begin_object(out, IPC_KEY_EVENT, EVENT_CLASS_NAME);
    event_encode(out, event);
    ipc_archive_end_object(out, mark);
    ipc_frame_finish(out, start);
}
