// A client's connection to the recorder: what the application and the launcher use.
//
// Connect to a socket path, then start, stop and probe; the recorder's calls
// (`eventOccured:`, `eventsDropped:`) arrive through the handlers on the
// connection's receiver thread, in the order the recorder sent them, and after
// the reply to the start that began the recording. When the connection closes
// (the recorder went away, refused the peer, or `ipc_client_close`), calls
// waiting for a reply end with IPC_NO_REPLY and `invalidated` runs once.
//
//     IpcClientHandlers h = {on_event, on_dropped, on_invalidated, &state};
//     IpcClient *client = ipc_client_connect(path, &h);
//     I32 code = ipc_client_start_capture(client, pid, 1000); // EXTENSION_REPLY_*
//     ...
//     ipc_client_stop_capture(client);
//     ipc_client_close(client);
#pragma once

#include "ipc/ipc_event.h"

#define IPC_NO_REPLY (-1) // the connection closed or the time-out passed first

struct IpcClient;

// `event` and its strings are valid until the handler returns.
typedef void IpcEventHandler(const Event *event, void *context);
typedef void IpcDroppedHandler(I32 count, void *context);
typedef void IpcInvalidatedHandler(void *context);
// A reply code 0..255, or IPC_NO_REPLY.
typedef void IpcReplyHandler(I32 code, void *context);

struct IpcClientHandlers {
    IpcEventHandler *event_occured;       // may be null
    IpcDroppedHandler *events_dropped;    // may be null
    IpcInvalidatedHandler *invalidated;   // may be null
    void *context;
};

// Null when the socket does not answer (errno tells why).
IpcClient *ipc_client_connect(Str socket_path, const IpcClientHandlers *handlers);
// Closes the connection and frees the client; no handler runs after it returns.
void ipc_client_close(IpcClient *client);
bool ipc_client_is_connected(IpcClient *client);
// The pid of the recorder on the other end (the process listening on the socket, as
// the kernel tells it), in this process's pid namespace.
I32 ipc_client_recorder_pid(IpcClient *client);

// Blocking calls: the reply code, or IPC_NO_REPLY after `timeout_ms` or a closed connection.
I32 ipc_client_start_capture(IpcClient *client, I64 pid, U64 timeout_ms);
I32 ipc_client_check_es_client(IpcClient *client, U64 timeout_ms);
void ipc_client_stop_capture(IpcClient *client);

// Asynchronous forms: `reply` runs exactly once, on the receiver thread (or on the
// calling thread with IPC_NO_REPLY when the connection is already closed).
void ipc_client_start_capture_async(IpcClient *client, I64 pid, IpcReplyHandler *reply, void *context);
void ipc_client_check_es_client_async(IpcClient *client, IpcReplyHandler *reply, void *context);
