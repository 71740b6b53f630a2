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
// Queued frames are counted by what they hold of the heap (their buffers'
// capacity and list nodes, with the allocator's own overhead), not by their
// bytes on the wire, in two kinds: frames the sender may leave out (a
// recording's events) and frames that must arrive (replies, notices). A service
// bounds each kind per connection and may count every connection's frames in
// one shared total. The writer takes a few frames at a time, so that frames
// still waiting can be dropped, and a closing connection frees its waiting
// frames at once.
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

#define IPC_FRAME_DROPPABLE 0 // may be left out when the peer does not keep up
#define IPC_FRAME_NEEDED 1    // must arrive, or the connection must end
#define IPC_FRAME_KINDS 2

#define IPC_SEND_QUEUED 0
#define IPC_SEND_OVER_LIMIT 1 // queuing it would pass the limit: the frame is dropped
#define IPC_SEND_CLOSED 2     // the connection closed: the frame is dropped

// Takes over `fd`. `name` (copied) prefixes the connection's log lines. Null, `fd`
// closed and nothing run, when its threads cannot be started.
IpcConnection *ipc_connection_open(int fd, const char *name, IpcConnectionHandlers handlers);
// The same, also counting the heap that its queued frames hold in `*heap_total`
// (atomic; shared by the connections of one service, and outliving them).
IpcConnection *ipc_connection_open_counted(int fd, const char *name, IpcConnectionHandlers handlers, U64 *heap_total);
// Queues a whole frame that must arrive, whatever is waiting; takes the buffer's
// memory and leaves `*frame` empty. Frames sent after the connection closed are dropped.
void ipc_connection_send(IpcConnection *connection, IpcBuffer *frame);
// The same for a frame that may be left out: false, the frame dropped, when the
// droppable frames waiting and it would hold more than `limit` bytes. A peer that
// stops reading must not make the queue grow without end.
bool ipc_connection_send_bounded(IpcConnection *connection, IpcBuffer *frame, U64 limit);
// Queues a frame of `kind` unless the frames of that kind waiting and it would
// hold more than `limit` bytes; IPC_SEND_*. The frame is taken either way.
// `weight` is what the frame stands for to the sender (say, a number of events).
int ipc_connection_queue(IpcConnection *connection, IpcBuffer *frame, int kind, U64 limit, U64 weight);
// Drops the newest frames of `kind` that wait and that the writer has not taken
// yet, until all the frames waiting hold at most `keep` bytes or none of these is
// left; the sum of their weights.
U64 ipc_connection_drop_waiting(IpcConnection *connection, int kind, U64 keep);
// The heap bytes held by the frames queued and being sent: of one kind, or all.
U64 ipc_connection_waiting_bytes_of(IpcConnection *connection, int kind);
U64 ipc_connection_waiting_bytes(IpcConnection *connection);
// The most that ipc_connection_waiting_bytes has been.
U64 ipc_connection_waiting_peak(IpcConnection *connection);
// What a frame whose buffer has `capacity` bytes holds of the heap once queued.
U64 ipc_connection_frame_cost(U64 capacity);
void ipc_connection_close(IpcConnection *connection);
void ipc_connection_destroy(IpcConnection *connection);
bool ipc_connection_is_closed(IpcConnection *connection);
int ipc_connection_fd(IpcConnection *connection);
