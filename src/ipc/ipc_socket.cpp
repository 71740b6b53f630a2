/*
 * Works out where the socket lives, connects to it or listens on it, and decides which peers are
 * allowed. The path comes from the environment or from a per-user runtime directory. Listening is
 * guarded by a lock file held as long as the listener, so that a leftover socket file can be
 * replaced without two services competing for it. Peers are judged by credentials from the kernel,
 * compared with a policy built beforehand.
 */
#include "ipc/ipc_socket.h"

#include <errno.h>
#include <grp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// ---- Runtime dir and paths ----------------------------------------------------------

IpcRuntimeDirRule ipc_runtime_dir_rule_of_process(Arena *arena) {
    // Gathers the inputs only; the choice among them is made in `ipc_runtime_dir_by_rule`, which
    // looks at nothing but the rule and the file system.
    IpcRuntimeDirRule rule = {};
    rule.uid = getuid();
    rule.xdg_runtime_dir = str_from_cstr(getenv("XDG_RUNTIME_DIR"));
    rule.run_user_dir = str_pushf(arena, "/run/user/%u", (unsigned)rule.uid);
    rule.fallback_dir = str_pushf(arena, "/tmp/quorlin-%u", (unsigned)rule.uid);
    return rule;
}

// What makes an existing fallback directory unsafe, in words; empty when nothing does.
// Anyone can make a name under /tmp: a directory that another user owns, or that others
// may enter, could hand the recorder's socket to them.
static Str runtime_dir_fault(Arena *arena, const struct stat *st, uid_t uid) {
    // Works only on a result of lstat; stat would follow the link and describe its target.
    if (S_ISLNK(st->st_mode)) return str_lit("it is a symbolic link");
    if (!S_ISDIR(st->st_mode)) return str_lit("it is not a directory");
    // Owner and mode are both reported, so one message tells the user everything: "it is owned by
    // uid 0, not by this user (uid 1000), and its mode is 0755, not 0700".
    StrList faults = {};
    if (st->st_uid != uid) {
        str_list_push(&faults, arena,
                      str_pushf(arena, "it is owned by uid %u, not by this user (uid %u)", (unsigned)st->st_uid, (unsigned)uid));
    }
    // The mask includes the setuid, setgid and sticky bits, so 01700 is refused too.
    if ((st->st_mode & 07777) != 0700) {
        str_list_push(&faults, arena, str_pushf(arena, "its mode is %04o, not 0700", (unsigned)(st->st_mode & 07777)));
    }
    return str_list_join(&faults, arena, StrJoin{str_empty(), str_lit(", and "), str_empty()});
}

// Tries three places in order: the XDG directory as given, the run-user directory if it exists,
// and the fallback, which is the only one created and inspected here.
bool ipc_runtime_dir_by_rule(Arena *arena, const IpcRuntimeDirRule *rule, Str *dir, Str *error) {
    *dir = str_empty();
    *error = str_empty();
    if (rule->xdg_runtime_dir.count > 0) {
        *dir = str_copy_str(arena, rule->xdg_runtime_dir);
        return true;
    }
    struct stat st;
    if (rule->run_user_dir.count > 0) {
        Str path = str_copy_str(arena, rule->run_user_dir);
        if (stat((const char *)path.ptr, &st) == 0 && S_ISDIR(st.st_mode)) {
            *dir = path;
            return true;
        }
    }
    Str path = str_copy_str(arena, rule->fallback_dir);
    const char *cpath = (const char *)path.ptr;
    // Creating first and looking at EEXIST afterwards leaves no gap between a check and the
    // creation. An existing name goes on to the inspection below.
    if (mkdir(cpath, 0700) == 0) {
        chmod(cpath, 0700); // the umask may have taken bits away
    } else if (errno != EEXIST) {
        *error = str_pushf(arena, "cannot create the runtime directory %v: %s", path, strerror(errno));
        return false;
    }
    if (lstat(cpath, &st) != 0) {
        *error = str_pushf(arena, "cannot inspect the runtime directory %v: %s", path, strerror(errno));
        return false;
    }
    Str fault = runtime_dir_fault(arena, &st, rule->uid);
    if (fault.count > 0) {
        *error = str_pushf(arena,
                           "refusing the runtime directory %v: %v. It must be a directory of this user's with mode "
                           "0700; remove it, or set XDG_RUNTIME_DIR to such a directory",
                           path, fault);
        return false;
    }
    *dir = path;
    return true;
}

bool ipc_runtime_dir(Arena *arena, Str *dir, Str *error) {
    IpcRuntimeDirRule rule = ipc_runtime_dir_rule_of_process(arena);
    return ipc_runtime_dir_by_rule(arena, &rule, dir, error);
}

bool ipc_user_socket_path(Arena *arena, Str *path, Str *error) {
    *error = str_empty();
    Str from_env = str_from_cstr(getenv(IPC_SOCKET_ENV));
    // A variable set to nothing counts as not set.
    if (from_env.count > 0) {
        *path = str_copy_str(arena, from_env);
        return true;
    }
    Str dir;
    if (!ipc_runtime_dir(arena, &dir, error)) {
        *path = str_empty();
        return false;
    }
    *path = str_pushf(arena, "%v/%s", dir, IPC_SERVICE_NAME);
    return true;
}

// ---- Connecting and listening ------------------------------------------------------

static bool ipc_address(Str path, struct sockaddr_un *address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero needs a byte as well. An embedded zero
    // would cut the name short and address a different socket.
    if (path.count <= 0 || (U64)path.count >= sizeof(address->sun_path) ||
        memchr(path.ptr, 0, (size_t)path.count)) {
        return false;
    }
    memcpy(address->sun_path, path.ptr, (size_t)path.count);
    return true;
}

// Returns a descriptor the caller must close, or -1 with the reason in errno.
int ipc_connect(Str path) {
    struct sockaddr_un address;
    if (!ipc_address(path, &address)) {
        // Stands for every path `ipc_address` rejects, an empty one included.
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    for (;;) {
        if (connect(fd, (struct sockaddr *)&address, sizeof(address)) == 0) return fd;
        if (errno != EINTR) break;
    }
    // close may change errno, and `ipc_listen` depends on the connect's own error to recognise a
    // dead socket.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// The order matters: take the lock, clear away a dead socket, then bind. Each failure closes what
// was opened and leaves both descriptors at -1, so `ipc_listener_close` then does nothing.
int ipc_listen(Arena *arena, Str path, IpcListener *listener, Str *error) {
    *listener = IpcListener{};
    // 0 is a valid descriptor, so the cleared struct alone would not mean "none".
    listener->fd = -1;
    listener->lock_fd = -1;
    *error = str_empty();
    struct sockaddr_un address;
    if (!ipc_address(path, &address)) {
        *error = str_pushf(arena, "the socket path %v is empty or longer than %d bytes", path,
                           (int)sizeof(address.sun_path) - 1);
        return IPC_LISTEN_FAILED;
    }
    // Used as a C string here and kept as `listener->path` for the unlink at close, so the arena
    // must outlive the listener.
    Str cpath = str_copy_str(arena, path);
    Str lock_path = str_pushf(arena, "%v.lock", path);

    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the lock after this process ends. O_NOFOLLOW refuses a symbolic link
    // under the lock's name.
    int lock_fd = open((const char *)lock_path.ptr, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        *error = str_pushf(arena, "cannot open the lock file %v: %s", lock_path, strerror(errno));
        return IPC_LISTEN_FAILED;
    }
    // Fails at once instead of waiting for the other holder. The kernel drops the lock when its
    // holder dies, so a lock file left on disk blocks nobody.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        close(lock_fd);
        if (saved == EWOULDBLOCK) {
            *error = str_pushf(arena, "another instance is already serving %v", path);
            return IPC_LISTEN_BUSY;
        }
        *error = str_pushf(arena, "cannot lock %v: %s", lock_path, strerror(saved));
        return IPC_LISTEN_FAILED;
    }

    // We hold the lock, so a socket file here belongs to a service that died,
    // unless something that does not take the lock answers on it.
    struct stat st;
    if (lstat((const char *)cpath.ptr, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            close(lock_fd);
            *error = str_pushf(arena, "%v exists and is not a socket; not replacing it", path);
            return IPC_LISTEN_FAILED;
        }
        int probe = ipc_connect(path);
        if (probe >= 0) {
            close(probe);
            close(lock_fd);
            *error = str_pushf(arena, "another instance is already serving %v", path);
            return IPC_LISTEN_BUSY;
        }
        // Refused means the file is there but nobody listens. Any other error, such as a denied
        // permission, does not prove the service dead, so the file is kept.
        if (errno != ECONNREFUSED) {
            int saved = errno;
            close(lock_fd);
            *error = str_pushf(arena, "cannot check the existing socket %v: %s", path, strerror(saved));
            return IPC_LISTEN_FAILED;
        }
        // ENOENT is fine: the name is already free.
        if (unlink((const char *)cpath.ptr) != 0 && errno != ENOENT) {
            int saved = errno;
            close(lock_fd);
            *error = str_pushf(arena, "cannot remove the stale socket %v: %s", path, strerror(saved));
            return IPC_LISTEN_FAILED;
        }
        listener->replaced_stale = true;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int saved = errno;
        close(lock_fd);
        *error = str_pushf(arena, "cannot create a socket: %s", strerror(saved));
        return IPC_LISTEN_FAILED;
    }
    // Only the owner may connect; the peer check stays the authority either way.
    mode_t old_mask = umask(0177);
    // bind creates the socket file, and the mask turns 0777 into 0600. The mask applies to the
    // whole process, so it is put back right away; nothing that creates files belongs in between.
    int bound = bind(fd, (struct sockaddr *)&address, sizeof(address));
    int saved = errno;
    umask(old_mask);
    if (bound != 0 || listen(fd, 64) != 0) {
        // `saved` holds bind's error; when bind succeeded, the failure is listen's and errno is
        // still fresh.
        if (bound == 0) saved = errno;
        close(fd);
        close(lock_fd);
        *error = str_pushf(arena, "cannot listen on %v: %s", path, strerror(saved));
        return IPC_LISTEN_FAILED;
    }
    listener->fd = fd;
    listener->lock_fd = lock_fd;
    listener->path = cpath;
    return IPC_LISTEN_OK;
}

void ipc_listener_close(IpcListener *listener) {
    if (listener->fd >= 0) {
        // The name must go while the lock is still held. If the lock went first, a new instance
        // could bind its own socket and this would delete it. The lock file itself stays on disk.
        unlink((const char *)listener->path.ptr);
        close(listener->fd);
    }
    if (listener->lock_fd >= 0) close(listener->lock_fd);
    listener->fd = -1;
    listener->lock_fd = -1;
}

// ---- Peers ----------------------------------------------------------------------------

IpcPeerPolicy ipc_peer_policy_same_user(void) {
    IpcPeerPolicy policy = {};
    policy.rule = IPC_PEER_RULE_SAME_USER;
    policy.uid = (U32)getuid();
    return policy;
}

IpcPeerPolicy ipc_peer_policy_root_or_group(const char *group_name) {
    IpcPeerPolicy policy = {};
    policy.rule = IPC_PEER_RULE_ROOT_OR_GROUP;
    struct group entry, *found = NULL;
    char buffer[16384];
    // An unknown group also returns 0, with `found` left null, so both are tested. The policy then
    // has no group and admits only root.
    if (getgrnam_r(group_name, &entry, buffer, sizeof(buffer), &found) == 0 && found) {
        policy.has_group = true;
        policy.gid = (U32)found->gr_gid;
    }
    return policy;
}

// False only when the basic credentials cannot be read. Failing to read the group list still gives
// true, with `groups_complete` false and no groups.
bool ipc_peer_credentials(int fd, IpcPeer *peer) {
    struct ucred cred;
    socklen_t length = sizeof(cred);
    memset(peer, 0, sizeof(*peer));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) return false;
    peer->pid = (I32)cred.pid;
    peer->uid = (U32)cred.uid;
    peer->gid = (U32)cred.gid;
    gid_t groups[IPC_PEER_GROUPS_MAX];
    socklen_t groups_length = sizeof(groups);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &groups_length) == 0) {
        // The kernel sets the length to the bytes it wrote: 12 bytes of 4-byte ids are 3 groups.
        peer->group_count = (U32)(groups_length / sizeof(gid_t));
        for (U32 i = 0; i < peer->group_count; i++) peer->groups[i] = (U32)groups[i];
        peer->groups_complete = true;
    }
    return true;
}

bool ipc_peer_allowed(const IpcPeerPolicy *policy, const IpcPeer *peer) {
    switch (policy->rule) {
    case IPC_PEER_RULE_SAME_USER: return peer->uid == policy->uid;
    case IPC_PEER_RULE_ROOT_OR_GROUP:
        if (peer->uid == 0) return true;
        // Without this test, the zero left in `policy->gid` would be compared as if it were a real
        // group.
        if (!policy->has_group) return false;
        // The primary group is compared separately, since the supplementary list need not contain
        // it.
        if (peer->gid == policy->gid) return true;
        for (U32 i = 0; i < peer->group_count; i++) {
            if (peer->groups[i] == policy->gid) return true;
        }
        return false;
    default: Unreachable();
    }
}
