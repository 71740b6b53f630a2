// One socket connection of the recorder's protocol, used by the service and its clients alike.
//
// A connection owns two threads. The reader reads frames, parses each into an
// `IpcMessage` and hands it to the `message` handler; a frame that is oversized,
// empty, cut off or not a well-formed message closes the connection with a log
// line. The writer sends queued frames in the order they were queued, so the
// replies and calls of one connection keep their order. When the connection
// closes, for whatever reason, the `closed` handler runs once on the reader
// thread, and nothing is handed to `message` after it.
//
// Use: `ipc_connection_open` on a connected socket, `ipc_connection_send` from
// any thread, `ipc_connection_close` to end it from any thread (the handler
// thread included), `ipc_connection_destroy` (never from the handler thread)
// to wait for both threads and free everything.
#pragma once

#include "ipc/ipc_frame.h"

struct IpcConnection;

// Runs on the reader thread. `arena` is rewound after the handler returns.
// Return false when the message breaks the protocol: the connection closes.
typedef bool IpcMessageHandler(IpcConnection *connection, const IpcMessage *message, Arena *arena, void *context);
typedef void IpcClosedHandler(IpcConnection *connection, void *context);

struct IpcConnectionHandlers {
    IpcMessageHandler *message;
    IpcClosedHandler *closed;
    void *context;
};

// Takes over `fd`. `name` (copied) prefixes the connection's log lines. Null, `fd`
// closed and nothing run, when its threads cannot be started.
IpcConnection *ipc_connection_open(int fd, const char *name, IpcConnectionHandlers handlers);
// Queues a whole frame; takes the buffer's memory and leaves `*frame` empty.
// Frames sent after the connection closed are dropped.
void ipc_connection_send(IpcConnection *connection, IpcBuffer *frame);
// The same for a frame that may be left out: false, the frame dropped, when the
// frames waiting to be sent and it would pass `limit` bytes. A peer that stops
// reading must not make the queue grow without end.
bool ipc_connection_send_bounded(IpcConnection *connection, IpcBuffer *frame, U64 limit);
// The bytes of the frames queued and being sent.
U64 ipc_connection_waiting_bytes(IpcConnection *connection);
void ipc_connection_close(IpcConnection *connection);
void ipc_connection_destroy(IpcConnection *connection);
bool ipc_connection_is_closed(IpcConnection *connection);
int ipc_connection_fd(IpcConnection *connection);
