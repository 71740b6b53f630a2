// The recorder's server: its socket, its connections, and one recording per connection.
//
// An accept thread checks each peer (SO_PEERCRED) and hands it to the main loop,
// which opens the connection. Each connection may start, stop and probe; a start
// creates an event-source client for the process tree it names, whose messages
// are translated (extension_translate.h) and sent back on that connection only.
// When a connection closes, its recording stops; others go on. Every piece of
// server state lives on the main loop (`extension_server_run`).
//
// What waits to be sent is bounded: per client its events (left out past the
// bound, the client told) and its answers (a client that lets them pile up is
// disconnected), and over all clients together, where a client past its share
// gives way to one within its share.
#pragma once

#include "extension/event_source.h"
#include "ipc/ipc_event.h"
#include "ipc/ipc_socket.h"

struct ExtensionServer;

// The bytes of events that may wait to be sent to a client that does not read them,
// 256 MiB when not set; later events are left out, and the client told. Every
// client's waiting frames together may hold twice that, counted as the heap holds them.
#define EXTENSION_EVENTS_WAITING_ENV "QRL_EVENTS_WAITING_MAX"
// The group whose members may use the system service, besides root.
#define EXTENSION_SYSTEM_GROUP "quorlin"

// Claims the socket at `path` and starts accepting peers that `policy` admits, whose
// recordings `source` serves. Returns IPC_LISTEN_*; on failure `*error` (in `arena`)
// says why and no server is created.
int extension_server_start(Arena *arena, Str path, IpcPeerPolicy policy, const SourceOps *source,
                           ExtensionServer **server, Str *error);
// Runs the main loop until SIGTERM, SIGINT or SIGHUP arrives (the caller blocks
// them in every thread before starting the server), then stops every recording
// and removes the socket.
void extension_server_run(ExtensionServer *server);

// Makes an event fit in one frame: an exec whose arguments would exceed the
// frame limit keeps only the leading arguments that fit (logged). False when the
// event cannot fit even so; it must then be dropped.
bool extension_fit_event_to_frame(Event *event);
