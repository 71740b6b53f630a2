// qrl-extension: the recorder service. Claims its socket, then serves clients
// from the main loop until it is told to stop.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base_version.h"
#include "extension/event_source.h"
#include "extension/extension_log.h"
#include "extension/extension_server.h"

// The macros among the pieces must expand to string literals, for the compiler joins them all into
// one text.
static const char *g_extension_usage =
    "qrl-extension: the recorder service of Quorlin.\n"
    "\n"
    "It records what the processes of a build do (each fork, each program executed with\n"
    "its arguments and working directory, each exit, the files read and written) and sends\n"
    "these events to its clients, the Quorlin window and the qrl launcher, over a Unix-domain\n"
    "socket. Quorlin starts it when none answers; it runs as a per-user service, one\n"
    "instance per socket, and logs to standard error.\n"
    "\n"
    "Usage: qrl-extension [--system] [--help]\n"
    "\n"
    "Socket: <runtime dir>/" IPC_SERVICE_NAME ", where the runtime dir is\n"
    "$XDG_RUNTIME_DIR, else /run/user/<uid> when it exists, else /tmp/quorlin-<uid>.\n"
    "\n"
    "--system runs the system service (as root): it sees every process on the machine\n"
    "through eBPF, with no stops at all, and records either every process or the tree of\n"
    "a launcher. It listens on " IPC_SYSTEM_SOCKET_PATH " and admits root and the members of the\n"
    "group " EXTENSION_SYSTEM_GROUP " only, for it sees every user's command lines.\n"
    "\n"
    "Environment: " IPC_SOCKET_ENV "=PATH listens on PATH instead.\n"
    EXTENSION_EVENTS_WAITING_ENV "=BYTES sets how much of a recording's events may wait in memory\n"
    "for a client that does not read them (default 256 MiB): later events are left out, and\n"
    "the client is told. All clients together may have twice that waiting; when that is full,\n"
    "a client holding more than its share loses its newest events waiting, and is told.\n"
    "A client that sends calls without reading the answers is disconnected.\n";

// Exit status: 0 after the help or once the main loop has ended, 2 for an unknown argument, 1 when
// the service cannot start.
int main(int argc, char **argv) {
    bool system = false;
    // Arguments are judged left to right, and the root check waits until after the loop: "--system
    // --help" prints the help for any user, while "--bogus --help" ends with status 2.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(g_extension_usage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--system") == 0) {
            system = true;
            continue;
        }
        print_stderr("qrl-extension: unknown argument '%#s' (see qrl-extension --help)\n", argv[i]);
        return 2;
    }
    if (system && geteuid() != 0) {
        fprintf(stderr, "qrl-extension: --system needs root (it loads eBPF programs)\n");
        return 1;
    }

    // The main loop takes these through a signalfd; every thread inherits the mask.
    sigset_t stop_signals;
    // This must precede the probe and the server start: a thread created with one of these signals
    // unblocked could take it, and the default action would end the process. Keep the set equal to
    // the one in extension_server_run; a signal blocked here but absent there would stay pending
    // unseen.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
    // Otherwise a write to a peer that has hung up could end the whole service; ignored, the write
    // fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    Arena arena = {};
    arena_start(&arena);
    Str path, error;
    const SourceOps *source = system ? &g_system_source : &g_follow_source;
    IpcPeerPolicy policy = system ? ipc_peer_policy_root_or_group(EXTENSION_SYSTEM_GROUP) : ipc_peer_policy_same_user();
    if (system) {
        const char *given = getenv(IPC_SOCKET_ENV);
        // An empty variable counts as unset.
        path = given && *given ? str_from_cstr(given) : str_lit(IPC_SYSTEM_SOCKET_PATH);
        if (!policy.has_group) ext_log("qrl-extension: no group %s: only root may record", EXTENSION_SYSTEM_GROUP);
    } else if (!ipc_user_socket_path(&arena, &path, &error)) {
        ext_log("qrl-extension: %v", error);
        return 1;
    }
    // Start the event source before the socket appears, so the first recording a client
    // asks for does not wait for it (a client gives a start one second).
    if (source->probe() != SOURCE_RESULT_SUCCESS) {
        // Only the system service gives up here. The per-user one goes on, so that clients can
        // still connect and be told why they are refused; a client's check call probes again.
        if (system) {
            ext_log("qrl-extension: every-process recording is not available here; this service exits");
            return 1;
        }
        ext_log("qrl-extension: the kernel does not permit tracing here; recordings will be refused (see Permissions in the README)");
    }
    ExtensionServer *server;
    // On success the accept thread is already running when this returns. Peers that connect early
    // wait as work items until extension_server_run takes them.
    int result = extension_server_start(&arena, path, policy, source, &server, &error);
    if (result == IPC_LISTEN_BUSY) {
        ext_log("qrl-extension: %v; this instance exits", error);
        return 1;
    }
    if (result != IPC_LISTEN_OK) {
        ext_log("qrl-extension: cannot start: %v", error);
        return 1;
    }
    if (system && policy.has_group) {
        // The group's members reach the socket; the peer check still judges each one.
        const char *cpath = (const char *)str_copy_str(&arena, path).ptr;
        // Connecting to a Unix socket takes write permission, hence 0660. The owner changes first,
        // so that the mode never opens the socket to the group it had before. A failure is logged
        // and the service runs on.
        if (chown(cpath, 0, (gid_t)policy.gid) != 0 || chmod(cpath, 0660) != 0) {
            ext_log("qrl-extension: cannot open %v to the group %s: %s", path, EXTENSION_SYSTEM_GROUP, strerror(errno));
        }
    }
    ext_log("qrl-extension %d.%d.%d started (pid %d, uid %u, %s source), listening on %v", QRL_VERSION_MAJOR,
            QRL_VERSION_MINOR, QRL_VERSION_PATCH, (int)getpid(), (unsigned)getuid(), source->name, path);
    // A stop signal does not end this at once: recordings under way and processes still traced
    // must finish first. A failed poll ends it too.
    extension_server_run(server);
    ext_log("qrl-extension stopped");
    return 0;
}
