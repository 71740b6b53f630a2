// qrl-extension: the recorder service. Claims its socket, then serves clients
// from the main loop until it is told to stop.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/base_version.h"
#include "extension/event_source.h"
#include "extension/extension_log.h"
#include "extension/extension_server.h"

static const char *g_extension_usage =
    "qrl-extension: the recorder service of Quorlin.\n"
    "\n"
    "It records what the processes of a build do (each fork, each program executed with\n"
    "its arguments and working directory, each exit, the files read and written) and sends\n"
    "these events to its clients, the Quorlin window and the qrl launcher, over a Unix-domain\n"
    "socket. Quorlin starts it when none answers; it runs as a per-user service, one\n"
    "instance per socket, and logs to standard error.\n"
    "\n"
    "Usage: qrl-extension [--help]\n"
    "\n"
    "Socket: <runtime dir>/" IPC_SERVICE_NAME ", where the runtime dir is\n"
    "$XDG_RUNTIME_DIR, else /run/user/<uid> when it exists, else /tmp/quorlin-<uid>.\n"
    "Environment: " IPC_SOCKET_ENV "=PATH listens on PATH instead.\n"
    EXTENSION_EVENTS_WAITING_ENV "=BYTES sets how much of a recording's events may wait in memory\n"
    "for a client that does not read them (default 256 MiB): later events are left out, and\n"
    "the client is told.\n";

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(g_extension_usage, stdout);
            return 0;
        }
        fprintf(stderr, "qrl-extension: unknown argument '%s' (see qrl-extension --help)\n", argv[i]);
        return 2;
    }

    // The main loop takes these through a signalfd; every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
    signal(SIGPIPE, SIG_IGN);

    Arena arena = {};
    arena_start(&arena);
    Str path, error;
    if (!ipc_user_socket_path(&arena, &path, &error)) {
        ext_log("qrl-extension: %v", error);
        return 1;
    }
    // Start the event source before the socket appears, so the first recording a client
    // asks for does not wait for it (a client gives a start one second).
    if (source_probe() != SOURCE_RESULT_SUCCESS) {
        ext_log("qrl-extension: the kernel does not permit tracing here; recordings will be refused (see Permissions in the README)");
    }
    ExtensionServer *server;
    int result = extension_server_start(&arena, path, ipc_peer_policy_same_user(), &server, &error);
    if (result == IPC_LISTEN_BUSY) {
        ext_log("qrl-extension: %v; this instance exits", error);
        return 1;
    }
    if (result != IPC_LISTEN_OK) {
        ext_log("qrl-extension: cannot start: %v", error);
        return 1;
    }
    ext_log("qrl-extension %d.%d.%d started (pid %d, uid %u), listening on %v", QRL_VERSION_MAJOR,
            QRL_VERSION_MINOR, QRL_VERSION_PATCH, (int)getpid(), (unsigned)getuid(), path);
    extension_server_run(server);
    ext_log("qrl-extension stopped");
    return 0;
}
