// Paths: reading them from a tracee, making them ours to open, resolving them, and
// looking at what an open would find, with care for file systems that may wait.
#include "extension/trace/trace_internal.h"

#include <poll.h>
#include <stdio.h>
#include <sys/uio.h>

bool trace_readlink(const char *link, TracePath *out) {
    ssize_t n = readlink(link, out->bytes, TRACE_PATH_CAPACITY - 1);
    if (n <= 0 || n >= TRACE_PATH_CAPACITY - 1) return false;
    out->bytes[n] = 0;
    out->length = n;
    return true;
}

bool trace_readlink_fd(I32 tid, I32 fd, TracePath *out) {
    char link[64];
    if (fd == AT_FDCWD) fmt_snprintf(link, sizeof(link), "/proc/%d/cwd", tid);
    else fmt_snprintf(link, sizeof(link), "/proc/%d/fd/%d", tid, fd);
    return trace_readlink(link, out);
}

// A NUL-terminated string of the tracee, at most TRACE_PATH_MAX bytes with its NUL
// (the kernel refuses longer paths too). The first read is short, enough for nearly
// every path: this runs for every open of a build, on the caller's processor, and
// what it copies pushes the caller's own data out of the caches. Each read is split
// at a page end: a transfer stops at the first unreadable page, so a string near the
// end of a mapping is still read.
bool trace_read_string(I32 tid, U64 address, TracePath *out) {
    if (address == 0) return false;
    I64 used = 0;
    U64 chunk = 256;
    while (used < TRACE_PATH_MAX) {
        U64 at = address + (U64)used;
        U64 to_page_end = 4096 - (at & 4095);
        U64 room = (U64)(TRACE_PATH_MAX - used);
        if (room > chunk) room = chunk;
        chunk = 4096;
        struct iovec local;
        struct iovec remote[2];
        remote[0].iov_base = (void *)at;
        remote[0].iov_len = to_page_end < room ? to_page_end : room;
        remote[1].iov_base = (void *)(at + remote[0].iov_len);
        remote[1].iov_len = room - remote[0].iov_len;
        local.iov_base = out->bytes + used;
        local.iov_len = remote[0].iov_len + remote[1].iov_len;
        ssize_t n = process_vm_readv(tid, &local, 1, remote, remote[1].iov_len ? 2 : 1, 0);
        if (n <= 0) return false;
        char *nul = (char *)memchr(out->bytes + used, 0, (size_t)n);
        if (nul) {
            out->length = nul - out->bytes;
            return true;
        }
        used += n;
    }
    return false;
}

bool trace_read_memory(I32 tid, U64 address, void *buffer, U64 size) {
    struct iovec local = {buffer, size};
    struct iovec remote = {(void *)address, size};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == (ssize_t)size;
}

void trace_path_set(TracePath *out, const char *bytes, I64 length) {
    if (length > TRACE_PATH_CAPACITY - 1) length = TRACE_PATH_CAPACITY - 1;
    memmove(out->bytes, bytes, (size_t)length);
    out->bytes[length] = 0;
    out->length = length;
}

// Appends `relative` to `out` (a directory) component by component, leaving out "."
// and empty components. ".." stays: with symlinks in the way only the kernel knows
// where it leads.
void trace_path_append(TracePath *out, const char *relative, I64 length) {
    I64 i = 0;
    while (i < length) {
        I64 start = i;
        while (i < length && relative[i] != '/') i++;
        I64 n = i - start;
        if (i < length) i++;
        if (n == 0 || (n == 1 && relative[start] == '.')) continue;
        bool needs_slash = out->length == 0 || out->bytes[out->length - 1] != '/';
        if (out->length + (needs_slash ? 1 : 0) + n >= TRACE_PATH_CAPACITY) break;
        if (needs_slash) out->bytes[out->length++] = '/';
        memcpy(out->bytes + out->length, relative + start, (size_t)n);
        out->length += n;
    }
    out->bytes[out->length] = 0;
}

static bool trace_starts_with(const char *bytes, const char *prefix) { return strncmp(bytes, prefix, strlen(prefix)) == 0; }

// Whether a file system of type `type` may wait for a server (network) or a daemon
// (`*user_space`) when looked into.
static bool trace_fs_type_is_remote(const char *type, bool *user_space) {
    static const char *const user_space_types[] = {"fuse", "fuseblk", "coda", "orangefs"};
    static const char *const network_types[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "afs",
                                                 "ncpfs", "lustre", "gfs2", "ocfs2", "virtiofs", "glusterfs"};
    *user_space = trace_starts_with(type, "fuse.");
    for (const char *name : user_space_types) *user_space |= strcmp(type, name) == 0;
    if (*user_space) return true;
    for (const char *name : network_types) {
        if (strcmp(type, name) == 0) return true;
    }
    return false;
}

// Undoes mountinfo's octal escapes (a space is "\040") in place; the new length.
static I64 trace_unescape_mount_point(char *text) {
    I64 out = 0;
    for (I64 i = 0; text[i]; i++) {
        if (text[i] == '\\' && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] && text[i + 3]) {
            text[out++] = (char)((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            text[out++] = text[i];
        }
    }
    text[out] = 0;
    return out;
}

// Reads our mount table again (g_trace.mounts.lock held).
void trace_mounts_load(TraceMounts *m) {
    for (U32 i = 0; i < m->count; i++) free(m->mounts[i].point);
    m->count = 0;
    m->overflow = false;
    if (lseek(m->fd, 0, SEEK_SET) != 0) {
        m->overflow = true;
        return;
    }
    FILE *f = fdopen(dup(m->fd), "r");
    if (!f) {
        m->overflow = true;
        return;
    }
    char *line = NULL;
    size_t capacity = 0;
    while (getline(&line, &capacity, f) > 0) {
        // "36 35 98:0 /root /point options optional... - type source super-options"
        unsigned long long id = 0;
        char point[4096];
        const char *dash = strstr(line, " - ");
        if (!dash || sscanf(line, "%llu %*u %*s %*s %4095s", &id, point) != 2) continue;
        char type[256];
        if (sscanf(dash + 3, "%255s", type) != 1) continue;
        bool user_space;
        if (!trace_fs_type_is_remote(type, &user_space)) continue;
        if (m->count == TRACE_MOUNTS_MAX) {
            m->overflow = true;
            break;
        }
        TraceMount *mount = &m->mounts[m->count++];
        mount->id = id;
        mount->user_space = user_space;
        mount->point_length = trace_unescape_mount_point(point);
        mount->point = trace_strdup(point, mount->point_length);
    }
    free(line);
    fclose(f);
}

// Whether we must be careful in our own mount namespace at all (`user_space_only`:
// with user-space file systems only), the table brought up to date first. Poll
// reports a change of the table once, then the table is read again.
static bool trace_mounts_careful(bool user_space_only) {
    TraceMounts *m = &g_trace.mounts;
    pthread_mutex_lock(&m->lock);
    if (m->fd >= 0) {
        struct pollfd pfd = {m->fd, POLLPRI, 0};
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLPRI | POLLERR))) trace_mounts_load(m);
    }
    bool careful = m->overflow || m->fd < 0;
    for (U32 i = 0; i < m->count && !careful; i++) careful = !user_space_only || m->mounts[i].user_space;
    pthread_mutex_unlock(&m->lock);
    return careful;
}

// Whether mount `id` of our namespace is one to be careful with.
static bool trace_mount_is_careful(U64 id, bool user_space_only) {
    TraceMounts *m = &g_trace.mounts;
    pthread_mutex_lock(&m->lock);
    bool careful = m->overflow || m->fd < 0;
    for (U32 i = 0; i < m->count && !careful; i++) {
        careful = m->mounts[i].id == id && (!user_space_only || m->mounts[i].user_space);
    }
    pthread_mutex_unlock(&m->lock);
    return careful;
}

// Whether the absolute path `path`, which holds no links, lies in such a mount.
static bool trace_mount_path_is_careful(const char *path, bool user_space_only) {
    TraceMounts *m = &g_trace.mounts;
    pthread_mutex_lock(&m->lock);
    bool careful = m->overflow || m->fd < 0;
    for (U32 i = 0; i < m->count && !careful; i++) {
        const TraceMount *mount = &m->mounts[i];
        if (user_space_only && !mount->user_space) continue;
        careful = strncmp(path, mount->point, (size_t)mount->point_length) == 0 &&
                  (path[mount->point_length] == 0 || path[mount->point_length] == '/' || mount->point_length == 1);
    }
    pthread_mutex_unlock(&m->lock);
    return careful;
}

// The mount id of our descriptor `fd` from its statx, else from /proc/self/fdinfo
// (before Linux 5.8); 0 when unknown.
U64 trace_mount_id(int fd, const struct statx *st) {
    if (st->stx_mask & STATX_MNT_ID) return st->stx_mnt_id;
    char name[64], text[512];
    fmt_snprintf(name, sizeof(name), "/proc/self/fdinfo/%d", fd);
    int info = open(name, O_RDONLY | O_CLOEXEC);
    if (info < 0) return 0;
    ssize_t n = read(info, text, sizeof(text) - 1);
    close(info);
    if (n <= 0) return 0;
    text[n] = 0;
    const char *line = strstr(text, "mnt_id:");
    return line ? strtoull(line + 7, NULL, 10) : 0;
}



// Opens `name` (O_PATH; O_NOFOLLOW of `flags` kept) for a look, its statx in `st`.
// Where our namespace has file systems to be careful with, the walk takes only what
// the kernel's cache holds (RESOLVE_CACHED, Linux 5.12) and the file must not be on
// one of them; else -1 with EAGAIN, as for anything the walk cannot settle that way.
static int trace_open_for_look(const char *name, U64 flags, bool user_space_only, struct statx *st) {
    bool careful = trace_mounts_careful(user_space_only);
    int fd;
    if (careful) {
        struct open_how how = {};
        how.flags = O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW);
        how.resolve = RESOLVE_CACHED;
        fd = (int)syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof(how));
        if (fd < 0 && (errno == EINVAL || errno == ENOSYS || errno == E2BIG)) errno = EAGAIN;
    } else {
        fd = open(name, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    }
    if (fd < 0) return -1;
    if (!trace_statx(fd, "", AT_EMPTY_PATH, st) || (careful && trace_mount_is_careful(trace_mount_id(fd, st), user_space_only))) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// In the mount table of process `pid` (another view than ours): whether mount `id`,
// or with `id` 0 any mount, is one to be careful with; true when the table cannot be
// read.
bool trace_mounts_careful_for(I32 pid, U64 id) {
    char name[64];
    fmt_snprintf(name, sizeof(name), "/proc/%d/mountinfo", pid);
    FILE *f = fopen(name, "re");
    if (!f) return true;
    bool careful = id != 0;
    char *line = NULL;
    size_t capacity = 0;
    while (getline(&line, &capacity, f) > 0) {
        unsigned long long line_id = 0;
        const char *dash = strstr(line, " - ");
        char type[256];
        if (!dash || sscanf(line, "%llu", &line_id) != 1 || sscanf(dash + 3, "%255s", type) != 1) continue;
        bool user_space;
        bool remote = trace_fs_type_is_remote(type, &user_space);
        if (id == 0 && remote) {
            careful = true;
            break;
        }
        if (id != 0 && line_id == id) {
            careful = remote;
            break;
        }
    }
    free(line);
    fclose(f);
    return careful;
}

// `path` as thread `tid` of `p` names it through `dirfd`: a path we can open ourselves
// that leads where it leads for `p`, in `out`. In our own view, "/proc/<tid>/cwd/<path>"
// and the like; in another, absolute paths start at "/proc/<tid>/root" (its root, in
// its mount namespace; links in them that lead to absolute paths would lead into ours,
// so callers walk such names from the cache with RESOLVE_IN_ROOT where they can).
static void trace_path_walkable(const TraceProcess *p, I32 tid, I32 dirfd, const TracePath *path, TracePath *out) {
    if (path->length > 0 && path->bytes[0] == '/') {
        if (p && p->view == TRACE_VIEW_OTHER) {
            out->length = fmt_snprintf(out->bytes, TRACE_PATH_CAPACITY, "/proc/%d/root", tid);
        } else {
            out->length = 0;
        }
    } else if (dirfd == AT_FDCWD) {
        out->length = fmt_snprintf(out->bytes, TRACE_PATH_CAPACITY, "/proc/%d/cwd/", tid);
    } else {
        out->length = fmt_snprintf(out->bytes, TRACE_PATH_CAPACITY, "/proc/%d/fd/%d/", tid, dirfd);
    }
    I64 room = TRACE_PATH_CAPACITY - 1 - out->length;
    I64 n = path->length < room ? path->length : room;
    memmove(out->bytes + out->length, path->bytes, (size_t)n);
    out->length += n;
    out->bytes[out->length] = 0;
}

// Opens (O_PATH) what `path` names for thread `tid` of `p` through `dirfd`, for a look
// from the tracer thread or under the state lock: -1 with errno, EAGAIN when that would
// reach into a file system to be careful with. In another view the walk takes what the
// kernel's cache holds (a file the call has just made is there), and walks further only
// when that view's mount table, read afresh, holds nothing to be careful with.
int trace_open_as(const TraceProcess *p, I32 tid, I32 dirfd, const TracePath *path, bool follow, TracePath *work,
                         struct statx *st) {
    if (path->length + 64 >= TRACE_PATH_CAPACITY) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!p || p->view != TRACE_VIEW_OTHER) {
        trace_path_walkable(p, tid, dirfd, path, work);
        return trace_open_for_look(work->bytes, follow ? 0 : O_NOFOLLOW, false, st);
    }
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_CACHED;
    int fd;
    if (path->length > 0 && path->bytes[0] == '/') {
        char root[64];
        fmt_snprintf(root, sizeof(root), "/proc/%d/root", tid);
        int root_fd = open(root, O_PATH | O_CLOEXEC | O_DIRECTORY);
        if (root_fd < 0) return -1;
        how.resolve |= RESOLVE_IN_ROOT;
        fd = (int)syscall(SYS_openat2, root_fd, path->bytes, &how, sizeof(how));
        if (fd < 0 && (errno == EAGAIN || errno == EINVAL) && !trace_mounts_careful_for(tid, 0)) {
            how.resolve &= ~(U64)RESOLVE_CACHED;
            fd = (int)syscall(SYS_openat2, root_fd, path->bytes, &how, sizeof(how));
        }
        close(root_fd);
    } else {
        trace_path_walkable(p, tid, dirfd, path, work);
        fd = (int)syscall(SYS_openat2, AT_FDCWD, work->bytes, &how, sizeof(how));
        if (fd < 0 && (errno == EAGAIN || errno == EINVAL) && !trace_mounts_careful_for(tid, 0)) {
            how.resolve &= ~(U64)RESOLVE_CACHED;
            fd = (int)syscall(SYS_openat2, AT_FDCWD, work->bytes, &how, sizeof(how));
        }
    }
    if (fd < 0 && (errno == EINVAL || errno == ENOSYS || errno == E2BIG)) errno = EAGAIN;
    if (fd >= 0 && !trace_statx(fd, "", AT_EMPTY_PATH, st)) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// The absolute path the kernel resolved for `path` (relative to `dirfd`) into `out`,
// read back from an O_PATH descriptor of ours; the final component is followed only
// when `follow`. When the file is gone already, or cannot be looked at with care, the
// directory joined with the path (as `p` sees it from our root).
bool trace_path_resolve(const TraceProcess *p, I32 tid, I32 dirfd, const TracePath *path, bool follow, TracePath *walk,
                        TracePath *out) {
    if (path->length == 0) return trace_readlink_fd(tid, dirfd, out) && out->bytes[0] == '/';
    struct statx st;
    int fd = trace_open_as(p, tid, dirfd, path, follow, walk, &st);
    if (fd >= 0) {
        char link[64];
        fmt_snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        bool ok = trace_readlink(link, out);
        close(fd);
        if (ok && out->bytes[0] == '/') return true;
    }
    if (path->bytes[0] == '/') {
        // Its root as our root sees it ("/" unless it changed root), then the path.
        char root[64];
        fmt_snprintf(root, sizeof(root), "/proc/%d/root", tid);
        if (!trace_readlink(root, out) || out->bytes[0] != '/') return false;
        if (out->length == 1) out->length = 0;
        trace_path_append(out, path->bytes, path->length);
        if (out->length == 0) trace_path_set(out, "/", 1);
        return true;
    }
    if (!trace_readlink_fd(tid, dirfd, out) || out->bytes[0] != '/') return false;
    trace_path_append(out, path->bytes, path->length);
    return true;
}

// Whether O_NOATIME is allowed on the file `st` with the file-system uid in effect on
// this thread (setfsuid with an invalid id only reports it): for its owner, or root.
static bool trace_may_skip_atime(const struct statx *st) {
    U32 fsuid = (U32)syscall(SYS_setfsuid, -1);
    return fsuid == 0 || fsuid == st->stx_uid;
}



// Whether we may read the file of our O_PATH descriptor `fd` (named `link` in
// /proc/self/fd), with the file-system ids in effect on this thread.
static bool trace_may_read(int fd, const char *link) {
    if (syscall(SYS_faccessat2, fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOSYS && errno != EINVAL) return false;
    return faccessat(AT_FDCWD, link, R_OK, AT_EACCESS) == 0; // before Linux 5.8
}



// The absolute path `from` walked as the tracee `tid` would walk it, into `out` (with
// `rest` to work in): the kernel takes "/proc/self" and "/proc/thread-self" for the
// walker's own, and so do the links that lead there (/dev/stdin, /dev/fd, /etc/mtab),
// so the components are walked here, links followed by hand and those two taken for
// the tracee's. A link in /proc that names no path (a pipe's descriptor) is left for
// the kernel with what follows it. Where a component is missing, the rest is joined
// as it is: the open then fails.
static TraceWalk trace_path_walk_as(I32 tid, const TracePath *from, TracePath *out, TracePath *rest, bool user_space_only) {
    trace_path_set(rest, from->bytes, from->length);
    out->length = 0;
    out->bytes[0] = 0;
    I32 tgid = 0, ppid = 0;
    I32 links = 0;
    I64 at = 0;
    while (at < rest->length) {
        while (at < rest->length && rest->bytes[at] == '/') at++;
        I64 start = at;
        while (at < rest->length && rest->bytes[at] != '/') at++;
        I64 n = at - start;
        const char *name = rest->bytes + start;
        if (n == 0 || (n == 1 && name[0] == '.')) continue;
        if (n == 2 && name[0] == '.' && name[1] == '.') {
            while (out->length > 0 && out->bytes[out->length - 1] != '/') out->length--;
            if (out->length > 0) out->length--;
            out->bytes[out->length] = 0;
            continue;
        }
        I64 parent = out->length;
        if (parent + 1 + n >= TRACE_PATH_CAPACITY - 64) return TRACE_WALK_FAILED;
        out->bytes[out->length++] = '/';
        memcpy(out->bytes + out->length, name, (size_t)n);
        out->length += n;
        out->bytes[out->length] = 0;
        bool self = strcmp(out->bytes, "/proc/self") == 0;
        if (self || strcmp(out->bytes, "/proc/thread-self") == 0) {
            if (!tgid && !trace_read_tgid_ppid(tid, &tgid, &ppid)) return TRACE_WALK_FAILED;
            out->length = self ? fmt_snprintf(out->bytes, TRACE_PATH_CAPACITY, "/proc/%d", tgid)
                               : fmt_snprintf(out->bytes, TRACE_PATH_CAPACITY, "/proc/%d/task/%d", tgid, tid);
            continue;
        }
        if (trace_mount_path_is_careful(out->bytes, user_space_only)) return TRACE_WALK_CAREFUL;
        char target[TRACE_PATH_CAPACITY];
        ssize_t length = readlink(out->bytes, target, sizeof(target) - 1);
        if (length < 0 && errno == EINVAL) continue; // not a link
        if (length < 0 && errno != ENOENT && errno != ENOTDIR) return TRACE_WALK_FAILED;
        if (length < 0 || (target[0] != '/' && trace_starts_with(out->bytes, "/proc/") && out->bytes[6] >= '0' &&
                           out->bytes[6] <= '9')) {
            trace_path_append(out, rest->bytes + at, rest->length - at);
            return TRACE_WALK_DONE;
        }
        if (++links > 40) return TRACE_WALK_FAILED;
        I64 remaining = rest->length - at;
        if (length + 1 + remaining >= TRACE_PATH_CAPACITY) return TRACE_WALK_FAILED;
        memmove(rest->bytes + length + 1, rest->bytes + at, (size_t)remaining);
        memcpy(rest->bytes, target, (size_t)length);
        rest->bytes[length] = '/';
        rest->length = length + 1 + remaining;
        rest->bytes[rest->length] = 0;
        at = 0;
        out->length = target[0] == '/' ? 0 : parent;
        out->bytes[out->length] = 0;
    }
    if (out->length == 0) trace_path_set(out, "/", 1);
    return TRACE_WALK_DONE;
}

// Looks, before the call, at a read-only open of `path` (as the tracee `tid` gave it,
// relative to `dirfd`; `walk` and `spare` are room to work in), with our own rights, in
// our own view (the caller's must be ours). A regular file we may read is a read: its
// path is the one the kernel resolves for our own O_PATH descriptor, the very path the
// tracee's descriptor will show. With `settle`, files of other kinds (devices, FIFOs)
// count as reads when we may read them: a read-only open seen through the listener
// has no exit stop of its own to ask. A path in /dev or /proc, or one that leads into
// /proc, is walked as the tracee would walk it (trace_path_walk_as); without `settle`
// such an open is UNSURE. `*proc_pid`: the process whose /proc directory holds the
// file (0 for any other file), where the right to look into other processes counts too. `user_space_only`: the file systems to be careful
// with are the user-space ones only (trace_open_for_look).
TraceOpenLook trace_open_look(I32 tid, I32 dirfd, U64 flags, bool settle, bool user_space_only, TracePath *path,
                                     TracePath *walk, TracePath *spare, I32 *proc_pid) {
    *proc_pid = 0;
    if (path->length == 0) return settle ? TRACE_LOOK_MISSING : TRACE_LOOK_UNSURE; // fails with ENOENT
    if (path->length + 64 >= TRACE_PATH_CAPACITY) return TRACE_LOOK_UNSURE; // keep the exact answer of the kernel
    trace_path_walkable(NULL, tid, dirfd, path, walk);
    bool as_tracee = trace_starts_with(path->bytes, "/dev/") || trace_starts_with(path->bytes, "/proc/");
    for (;;) {
        if (as_tracee && !settle) return TRACE_LOOK_UNSURE;
        TracePath *name = walk;
        if (as_tracee) {
            TraceWalk walked = trace_path_walk_as(tid, walk, spare, path, user_space_only);
            if (walked == TRACE_WALK_CAREFUL) return TRACE_LOOK_UNSURE;
            if (walked == TRACE_WALK_FAILED) return TRACE_LOOK_DENIED;
            name = spare;
            *proc_pid = trace_starts_with(name->bytes, "/proc/") ? atoi(name->bytes + 6) : 0;
        }
        struct statx st;
        int fd = trace_open_for_look(name->bytes, flags, user_space_only, &st);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return TRACE_LOOK_MISSING;
            if (errno == EACCES) return TRACE_LOOK_DENIED;
            return TRACE_LOOK_UNSURE;
        }
        TraceOpenLook look = TRACE_LOOK_UNSURE;
        char link[64];
        fmt_snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        if (S_ISDIR(st.stx_mode) || S_ISLNK(st.stx_mode)) {
            look = TRACE_LOOK_NOTHING; // a link here is O_NOFOLLOW's: the open fails
        } else if (S_ISREG(st.stx_mode) || settle) {
            bool may = (!(flags & O_NOATIME) || trace_may_skip_atime(&st)) && trace_may_read(fd, link);
            if (!may) look = TRACE_LOOK_DENIED;
            else if (trace_readlink(link, path) && path->bytes[0] == '/') look = TRACE_LOOK_READ;
        }
        close(fd);
        // Led into /proc by a link on the way: it may have been ours.
        if (look == TRACE_LOOK_READ && !as_tracee && trace_starts_with(path->bytes, "/proc/")) {
            as_tracee = true;
            continue;
        }
        return look;
    }
}

// What our look means for process `p`, whose context is known: READ, DENIED, MISSING or
// NOTHING when that is its answer too, UNSURE when only its call tells.
TraceOpenLook trace_look_for(const TraceProcess *p, TraceAccess access, TraceOpenLook look, I32 proc_pid) {
    if (look != TRACE_LOOK_READ && look != TRACE_LOOK_DENIED) return look;
    if (proc_pid && proc_pid != p->pid && p->ptrace_differs) return TRACE_LOOK_UNSURE;
    switch (access) {
    case TRACE_ACCESS_SAME: return look;
    case TRACE_ACCESS_MORE: return look == TRACE_LOOK_READ ? look : TRACE_LOOK_UNSURE;
    case TRACE_ACCESS_LESS: return look == TRACE_LOOK_DENIED ? look : TRACE_LOOK_UNSURE;
    default: return TRACE_LOOK_UNSURE;
    }
}

