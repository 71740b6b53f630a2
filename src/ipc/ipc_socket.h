// Where the recorder's socket lives, how a service claims it, and who may talk to it.
//
// The per-user service listens on `<runtime dir>/com.corvane.qrl.extension.xpc`,
// the system service on `/run/com.corvane.qrl.extension.xpc`;
// `QRL_EXTENSION_SOCKET` overrides the per-user path. The runtime dir is
// `$XDG_RUNTIME_DIR`, else `/run/user/<uid>` when it exists, else
// `/tmp/quorlin-<uid>`, created with mode 0700 and refused unless it is a
// directory owned by the user with exactly that mode.
//
// One service per socket: `ipc_listen` holds an exclusive lock on `<socket>.lock`
// for the life of the process; a socket file left by a dead service is replaced,
// a live one makes the call fail with IPC_LISTEN_BUSY.
#pragma once

#include <sys/types.h>

#include "base/base_allocator.h"

#define IPC_SERVICE_NAME "com.corvane.qrl.extension.xpc"
#define IPC_SYSTEM_SOCKET_PATH "/run/" IPC_SERVICE_NAME
#define IPC_SOCKET_ENV "QRL_EXTENSION_SOCKET"

// The candidates of the runtime dir, in order; empty ones are skipped.
struct IpcRuntimeDirRule {
    Str xdg_runtime_dir;
    Str run_user_dir;  // used when it is an existing directory
    Str fallback_dir;  // created 0700 when missing, then checked
    uid_t uid;
};

IpcRuntimeDirRule ipc_runtime_dir_rule_of_process(Arena *arena);
// The runtime dir by `rule`; false with a message in `*error` when the fallback is unsafe.
bool ipc_runtime_dir_by_rule(Arena *arena, const IpcRuntimeDirRule *rule, Str *dir, Str *error);
bool ipc_runtime_dir(Arena *arena, Str *dir, Str *error);
// The per-user service's socket (honours QRL_EXTENSION_SOCKET).
bool ipc_user_socket_path(Arena *arena, Str *path, Str *error);

// A connected socket, or -1 with errno set.
int ipc_connect(Str path);

#define IPC_LISTEN_OK 0
#define IPC_LISTEN_BUSY 1   // another live service holds the socket
#define IPC_LISTEN_FAILED 2

struct IpcListener {
    int fd;
    int lock_fd;
    Str path;            // in the arena given to ipc_listen
    bool replaced_stale; // a dead service's socket file was removed
};

// Claims `path` and listens on it (socket mode 0600). On failure `*error` says why.
int ipc_listen(Arena *arena, Str path, IpcListener *listener, Str *error);
// Removes the socket file and releases the lock.
void ipc_listener_close(IpcListener *listener);

// ---- Peers ----------------------------------------------------------------------

#define IPC_PEER_GROUPS_MAX 64

struct IpcPeer {
    I32 pid;
    U32 uid;
    U32 gid;
    // Supplementary groups (SO_PEERGROUPS) as far as they fit; `groups_complete`
    // false when there were more, or when the kernel did not say.
    U32 groups[IPC_PEER_GROUPS_MAX];
    U32 group_count;
    bool groups_complete;
};

// Who may call a service. The per-user service admits its own user only; the
// system service admits root and the members of one group.
#define IPC_PEER_RULE_SAME_USER 0
#define IPC_PEER_RULE_ROOT_OR_GROUP 1

struct IpcPeerPolicy {
    U8 rule;
    U32 uid;        // IPC_PEER_RULE_SAME_USER: the service's user
    bool has_group; // IPC_PEER_RULE_ROOT_OR_GROUP: whether the group exists
    U32 gid;        // IPC_PEER_RULE_ROOT_OR_GROUP: its members are admitted
};

IpcPeerPolicy ipc_peer_policy_same_user(void);
// Root, and the members (primary or supplementary) of group `group_name` when it
// exists.
IpcPeerPolicy ipc_peer_policy_root_or_group(const char *group_name);
bool ipc_peer_credentials(int fd, IpcPeer *peer);
bool ipc_peer_allowed(const IpcPeerPolicy *policy, const IpcPeer *peer);
