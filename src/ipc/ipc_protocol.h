// The two protocols between the recorder (`qrl-extension`) and its clients.
//
// ExtensionXPCProtocol, exported by the recorder, called by a client:
//   startCaptureForPid:completion:  {"pid": I64}   reply: a capture result code
//       record the process tree rooted at pid (0 = every process)
//   stopCapture                     {}             one-way
//   checkESClientCompletion:        {}             reply: a capture result code
//       whether a recording could be started now
// AppXPCProtocol, exported by a client, called by the recorder (one-way):
//   eventOccured:                   {"event": object of class "Event"}
//   eventsDropped:                  {"count": I32}
//
// The method names above are what travels on the wire. A call the recorder does
// not know is answered with EXTENSION_REPLY_OUTDATED when it asks for a reply.
#pragma once

#include "ipc/ipc_event.h"
#include "ipc/ipc_frame.h"

#define IPC_METHOD_START_CAPTURE "startCaptureForPid:completion:"
#define IPC_METHOD_STOP_CAPTURE "stopCapture"
#define IPC_METHOD_CHECK_ES_CLIENT "checkESClientCompletion:"
#define IPC_METHOD_EVENT_OCCURED "eventOccured:"
#define IPC_METHOD_EVENTS_DROPPED "eventsDropped:"

#define IPC_KEY_PID "pid"
#define IPC_KEY_EVENT "event"
#define IPC_KEY_COUNT "count"

// Capture result codes: the one-byte replies to start and check.
#define EXTENSION_REPLY_FAILED 0
#define EXTENSION_REPLY_NOT_PERMITTED 1
#define EXTENSION_REPLY_TOO_MANY_CLIENTS 2
#define EXTENSION_REPLY_SUCCESS 3
#define EXTENSION_REPLY_OUTDATED 4 // the recorder does not know the call

#define IPC_CALL_UNKNOWN 0
#define IPC_CALL_START_CAPTURE 1
#define IPC_CALL_STOP_CAPTURE 2
#define IPC_CALL_CHECK_ES_CLIENT 3
#define IPC_CALL_EVENT_OCCURED 4
#define IPC_CALL_EVENTS_DROPPED 5

int ipc_call_of_method(Str method);

void ipc_frame_start_capture(IpcBuffer *out, U32 reply_id, I64 pid);
void ipc_frame_stop_capture(IpcBuffer *out);
void ipc_frame_check_es_client(IpcBuffer *out, U32 reply_id);
void ipc_frame_events_dropped(IpcBuffer *out, I32 count);
// The frame must fit: check `ipc_event_frame_size` against IPC_FRAME_MAX first.
void ipc_frame_event_occured(IpcBuffer *out, const Event *event);
// Size of the `eventOccured:` frame of `event`, length prefix included.
U64 ipc_event_frame_size(const Event *event);
