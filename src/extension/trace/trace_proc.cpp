// What the kernel tells of a traced process through /proc: its command line, its
// credentials and namespaces, and from those how it opens files compared with us.
#include "extension/trace/trace_internal.h"

#include "os/os.h"

#include <linux/nsfs.h>
#include <stdio.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

// The whole /proc/<pid>/cmdline into g_trace.cmdline (any length); -1 on failure.
I64 trace_read_cmdline(I32 pid) { return os_proc_read_all(pid, "cmdline", &g_trace.cmdline, &g_trace.cmdline_capacity); }

// Tgid and PPid of /proc/<tid>/status; false when the thread is gone.
bool trace_read_tgid_ppid(I32 tid, I32 *tgid, I32 *ppid) {
    char text[4096];
    U64 t = 0, p = 0;
    if (os_proc_read(tid, "status", text, sizeof(text)) < 0 || os_proc_status_numbers(text, "Tgid", &t, 1) != 1 ||
        os_proc_status_numbers(text, "PPid", &p, 1) != 1) {
        return false;
    }
    *tgid = (I32)t;
    *ppid = (I32)p;
    return true;
}

// The inode of namespace `kind` ("mnt", "user") of thread `tid` ("mnt:[4026531840]");
// 0 when it cannot be read.
U64 trace_read_ns(I32 tid, const char *kind) {
    char link[64], target[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/ns/%s", tid, kind);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    const char *open_bracket = strchr(target, '[');
    return open_bracket ? strtoull(open_bracket + 1, NULL, 10) : 0;
}

// A statx of what `path` names (relative to `dirfd`; "" with AT_EMPTY_PATH for `dirfd`
// itself) from the kernel's cache of its attributes: network and user-space file
// systems ask no server for it.
bool trace_statx(int dirfd, const char *path, int flags, struct statx *out) {
    return statx(dirfd, path, flags | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID,
                 out) == 0;
}

// The root directory of thread `tid`, as a device and an inode; false when unknown.
static bool trace_read_root(I32 tid, U64 *dev, U64 *ino) {
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/root", tid);
    struct statx st;
    if (!trace_statx(AT_FDCWD, link, 0, &st)) return false;
    *dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    *ino = st.stx_ino;
    return true;
}

// A capability set of /proc/<pid>/status ("CapEff:\t000001ffffffffff").
static bool trace_status_capabilities(const char *status, const char *key, U64 *out) {
    char line[16];
    fmt_snprintf(line, sizeof(line), "\n%s:", key);
    const char *at = strstr(status, line);
    return at && sscanf(at + strlen(line), "%llx", (unsigned long long *)out) == 1;
}

// The file-system ids, groups, effective capabilities and user namespace of thread
// `tid` (as our namespace sees them); false when they cannot be read.

bool trace_read_credentials(I32 tid, TraceCredentials *out) {
    char text[8192];
    if (os_proc_read(tid, "status", text, sizeof(text)) < 0) return false;
    U64 uids[4], gids[4], groups[TRACE_GROUPS_MAX + 1];
    if (os_proc_status_numbers(text, "Uid", uids, 4) != 4 || os_proc_status_numbers(text, "Gid", gids, 4) != 4 ||
        !trace_status_capabilities(text, "CapEff", &out->capabilities)) {
        return false;
    }
    I32 group_count = os_proc_status_numbers(text, "Groups", groups, TRACE_GROUPS_MAX + 1);
    if (group_count > TRACE_GROUPS_MAX) return false;
    out->ids.fsuid = (U32)uids[3];
    out->ids.fsgid = (U32)gids[3];
    out->ids.group_count = (U32)group_count;
    for (I32 i = 0; i < group_count; i++) out->ids.groups[i] = (gid_t)groups[i];
    out->user_ns = trace_read_ns(tid, "user");
    return out->user_ns != 0;
}

static bool trace_ids_equal(const TraceIds *a, const TraceIds *b) {
    return a->fsuid == b->fsuid && a->fsgid == b->fsgid && a->group_count == b->group_count &&
           memcmp(a->groups, b->groups, sizeof(gid_t) * a->group_count) == 0;
}

// How `theirs` open files compared with `ours` (see TraceAccess).
TraceAccess trace_access_between(const TraceCredentials *theirs, const TraceCredentials *ours) {
    if (!trace_ids_equal(&theirs->ids, &ours->ids)) return TRACE_ACCESS_OTHER;
    U64 a = theirs->capabilities & TRACE_FILE_CAPABILITIES, b = ours->capabilities & TRACE_FILE_CAPABILITIES;
    if (theirs->user_ns == ours->user_ns) {
        if (a == b) return TRACE_ACCESS_SAME;
        if ((a & b) == b) return TRACE_ACCESS_MORE;
        if ((a & b) == a) return TRACE_ACCESS_LESS;
        return TRACE_ACCESS_OTHER;
    }
    // Capabilities in a user namespace of its own count only for the files whose owner
    // that namespace maps (ours, when it is a child of ours, as `unshare -r` makes).
    if (b == 0) return a == 0 ? TRACE_ACCESS_SAME : TRACE_ACCESS_MORE;
    return TRACE_ACCESS_OTHER;
}

static bool trace_ptrace_differs(const TraceCredentials *theirs, const TraceCredentials *ours) {
    return theirs->user_ns != ours->user_ns || ((theirs->capabilities ^ ours->capabilities) & TRACE_PTRACE_CAPABILITY);
}

// Works out how process `p` opens files and where its paths lead, once: children start
// unknown, and the calls that can change either (OS_TRACE_CALL_CREDS) make them
// unknown again. Exec cannot, under the filter's no_new_privs.
void trace_process_context(TraceProcess *p) {
    if (p->access == TRACE_ACCESS_UNKNOWN || p->view == TRACE_VIEW_UNKNOWN) {
        p->user_ns = trace_read_ns(p->pid, "user");
        p->mount_ns = trace_read_ns(p->pid, "mnt");
    }
    if (p->access == TRACE_ACCESS_UNKNOWN) {
        TraceCredentials theirs;
        if (trace_read_credentials(p->pid, &theirs)) {
            p->access = trace_access_between(&theirs, &g_trace.ours);
            p->ptrace_differs = trace_ptrace_differs(&theirs, &g_trace.ours);
        } else {
            p->access = TRACE_ACCESS_OTHER;
            p->ptrace_differs = true;
        }
    }
    if (p->view == TRACE_VIEW_UNKNOWN) {
        U64 dev, ino;
        bool ours = p->mount_ns == g_trace.mount_ns_ours && g_trace.mount_ns_ours != 0 &&
                    trace_read_root(p->pid, &dev, &ino) && dev == g_trace.root_dev_ours && ino == g_trace.root_ino_ours;
        p->view = ours ? TRACE_VIEW_OURS : TRACE_VIEW_OTHER;
    }
}

// After a call that may change them: looked at again at the process's next open.
void trace_process_context_changed(TraceProcess *p, bool view_too) {
    if (!p) return;
    p->access = TRACE_ACCESS_UNKNOWN;
    p->view = TRACE_VIEW_UNKNOWN;
    if (view_too && p->client) __atomic_store_n(&p->client->views_mixed, 1, __ATOMIC_RELAXED);
}

// Makes this thread open files as `ids` (only this thread: the raw calls, unlike
// their library wrappers, change the calling thread alone). Needs privilege; false
// without it, the thread's ids unchanged. A file-system uid other than 0 drops this
// thread's file capabilities until it is 0 again.
bool trace_become(const TraceIds *ids) {
    if (!g_trace.may_become || syscall(SYS_setgroups, (size_t)ids->group_count, ids->groups) != 0) return false;
    syscall(SYS_setfsgid, ids->fsgid);
    syscall(SYS_setfsuid, ids->fsuid);
    return true;
}

// Our credentials while this thread is `ids` (trace_become).
TraceCredentials trace_ours_as(const TraceIds *ids) {
    TraceCredentials as = g_trace.ours;
    as.ids = *ids;
    if (ids->fsuid != 0) as.capabilities &= ~TRACE_FILE_CAPABILITIES;
    return as;
}

// Whether the user namespace of process `pid` lies below one that our user made: there
// our user holds every capability, CAP_SYS_PTRACE among them, with no right of its own.
static bool trace_user_ns_below_ours(I32 pid) {
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/ns/user", pid);
    int fd = open(link, O_RDONLY | O_CLOEXEC);
    bool below = false;
    // User namespaces nest 32 deep at most.
    for (int depth = 0; fd >= 0 && depth < 33; depth++) {
        int parent = ioctl(fd, NS_GET_PARENT);
        struct stat st;
        if (parent < 0) break;
        if (fstat(parent, &st) == 0 && st.st_ino == g_trace.ours.user_ns) {
            uid_t owner;
            below = ioctl(fd, NS_GET_OWNER_UID, &owner) == 0 && owner == geteuid();
            close(parent);
            break;
        }
        close(fd);
        fd = parent;
    }
    if (fd >= 0) close(fd);
    return below;
}

// Why process `pid` holds rights that its user's own processes could not trace it with,
// so that only our CAP_SYS_PTRACE lets us: a set-uid or set-gid program (ids that
// differ), capabilities beyond its ambient ones (a program with file capabilities), a
// user namespace that its user did not make. NULL when it holds none. Only an exec
// raises a process's rights; under the launcher's no_new_privs none can.
const char *trace_rights_raised(I32 pid) {
    U64 user_ns = trace_read_ns(pid, "user");
    if (user_ns == 0) return "its rights cannot be read";
    if (user_ns != g_trace.ours.user_ns) {
        return trace_user_ns_below_ours(pid) ? NULL : "it is in a user namespace its user did not make";
    }
    char text[8192];
    U64 uids[4], gids[4], permitted, ambient;
    if (os_proc_read(pid, "status", text, sizeof(text)) < 0 || os_proc_status_numbers(text, "Uid", uids, 4) != 4 ||
        os_proc_status_numbers(text, "Gid", gids, 4) != 4 || !trace_status_capabilities(text, "CapPrm", &permitted) ||
        !trace_status_capabilities(text, "CapAmb", &ambient)) {
        return "its rights cannot be read";
    }
    for (int i = 1; i < 4; i++) {
        if (uids[i] != uids[0]) return "it runs a set-uid program";
        if (gids[i] != gids[0]) return "it runs a set-gid program";
    }
    if (permitted & ~ambient) return "it holds capabilities";
    return NULL;
}

// What decides which files we open and where our paths lead, and our mount table,
// before anything is traced (the tracer thread, holding the state lock). Listener
// threads share these: they open files as this thread does, but for trace_become.
void trace_know_ourselves(void) {
    I32 self = (I32)g_trace.tracer_tid;
    if (!trace_read_credentials(self, &g_trace.ours)) {
        // Nothing will be found to open files as we do: every look is unsure.
        g_trace.ours = TraceCredentials{};
        g_trace.ours.ids.fsuid = g_trace.ours.ids.fsgid = ~0u;
    }
    // Root may have any process followed. For any other user we may hold
    // CAP_SYS_PTRACE (the README's advice for Yama's ptrace_scope 2), and under a
    // tracer holding it the kernel lets a set-uid program keep its privilege: such a
    // process is not followed (trace_rights_raised). Under a tracer without it, the
    // kernel runs the program unprivileged. Unknown rights count as holding it.
    g_trace.guards_rights = getuid() != 0 && (g_trace.ours.ids.fsuid == ~0u ||
                                              (g_trace.ours.capabilities & TRACE_PTRACE_CAPABILITY));
    // CAP_SETGID and CAP_SETUID: the ids of any caller may be taken for a look.
    g_trace.may_become = (g_trace.ours.capabilities & ((1ull << 6) | (1ull << 7))) == ((1ull << 6) | (1ull << 7));
    g_trace.mount_ns_ours = trace_read_ns(self, "mnt");
    if (!trace_read_root(self, &g_trace.root_dev_ours, &g_trace.root_ino_ours)) g_trace.mount_ns_ours = 0;
    TraceMounts *m = &g_trace.mounts;
    pthread_mutex_init(&m->lock, NULL);
    m->fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m->fd >= 0) trace_mounts_load(m);
}

// ---- What a process cost ------------------------------------------------------------
//
// Read at the exit_group call, while the caller waits and its memory is still there
// (trace_cost_read), and its processor time once more at its death report, with the
// kernel's work of ending it (trace_read_final_cpu). Both go through the process's
// /proc directory, opened while the process surely was alive: it stays bound to that
// process, and a file of it no longer opens once the process was reaped, whatever took
// its pid since.
//
// Processor time: the process's CPU clock, the nanoseconds that every thread of it
// ran, those that ended too, and none of its children's. The kernel keeps user and
// kernel time apart only by sampling at its ticks; the split it reports
// (/proc/<pid>/stat, in clock ticks of the same run time) divides the exact total. A
// process that ran less than a tick shows neither: all of its time counts as user
// time then, as the kernel's own split gives it when it sampled no kernel time.
// Peak memory: VmHWM, the high-water mark of the resident memory since the last exec
// (what the process held before, a copy of its parent's memory most often, is not
// counted); a vfork's child shares its parent's (trace_process_note_cost).
// Bytes moved: rchar and wchar, what read-like and write-like calls moved, whether
// from the page cache, a disk or a pipe. The process's own io file adds those of the
// children it reaped, so each thread's own file is read and they are summed.
// What the process's rights keep us from reading is unknown.

// `name` in `dir` into `buffer`, NUL-terminated, at most `capacity` - 1 bytes; its
// length, or -1.
static I64 trace_read_in(int dir, const char *name, char *buffer, I64 capacity) {
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buffer, (size_t)capacity - 1);
    close(fd);
    if (n < 0) return -1;
    buffer[n] = 0;
    return n;
}

// The bytes moved by the process of `dir`, summed over its threads `threads`, into
// `out`; left unknown when one of them cannot be read (it ended meanwhile, say).
static void trace_cost_read_io(int dir, const I32 *threads, U32 thread_count, SourceCost *out) {
    U64 read_total = 0, written_total = 0;
    for (U32 i = 0; i < thread_count; i++) {
        char name[32], text[1024];
        fmt_snprintf(name, sizeof(name), "task/%d/io", threads[i]);
        U64 r, w;
        if (trace_read_in(dir, name, text, sizeof(text)) <= 0 || os_proc_status_numbers(text, "rchar", &r, 1) != 1 ||
            os_proc_status_numbers(text, "wchar", &w, 1) != 1) {
            return;
        }
        read_total += r;
        written_total += w;
    }
    out->read_bytes = (I64)read_total;
    out->written_bytes = (I64)written_total;
}

// The process's clock of run time (CPUCLOCK_SCHED, as clock_getcpuclockid makes it),
// read through its pid, which the kernel allows for another process's clock alone.
static bool trace_process_clock(I32 pid, U64 *ns) {
    struct timespec ts;
    if (clock_gettime((clockid_t)((~(U32)pid << 3) | 2), &ts) != 0) return false;
    *ns = (U64)ts.tv_sec * 1000000000ull + (U64)ts.tv_nsec;
    return true;
}

// The processor time of process `pid` so far into `out`; left unknown when it cannot be
// read. Its stat, opened in `dir` after the clock was read, tells that the clock was
// still its own.
static void trace_cost_read_cpu(I32 pid, int dir, SourceCost *out) {
    U64 total;
    char text[1024];
    if (!trace_process_clock(pid, &total) || trace_read_in(dir, "stat", text, sizeof(text)) <= 0) return;
    // utime and stime: the 12th and 13th fields after the command name, which may hold
    // anything, parentheses included.
    const char *close_paren = strrchr(text, ')');
    unsigned long long user_ticks = 0, system_ticks = 0;
    if (!close_paren || sscanf(close_paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user_ticks,
                               &system_ticks) != 2) {
        return;
    }
    U64 ticks = user_ticks + system_ticks;
    U64 user = ticks ? (U64)((unsigned __int128)total * user_ticks / ticks) : total;
    out->cpu_user_ns = (I64)user;
    out->cpu_system_ns = (I64)(total - user);
}

// At the exit_group call of thread `tid` of process `pid`, which cannot end meanwhile
// (it is at a stop, or waits for the listener's answer: checked after), what it cost
// into `out`, -1 for what cannot be read: the peak memory is the caller's (the leader
// may have ended before it, and kept no memory); `threads` are the ids of all its
// threads, or null when they do not tell (trace_process_io_threads). Returns the
// process's /proc directory, for trace_read_final_cpu, or -1.
int trace_cost_read(I32 pid, I32 tid, const I32 *threads, U32 thread_count, SourceCost *out) {
    *out = SourceCost{-1, -1, -1, -1, -1};
    char path[32];
    fmt_snprintf(path, sizeof(path), "/proc/%d", pid);
    int dir = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    trace_cost_read_cpu(pid, dir, out);
    char name[32], text[4096];
    fmt_snprintf(name, sizeof(name), "task/%d/status", tid);
    U64 kilobytes = 0;
    if (trace_read_in(dir, name, text, sizeof(text)) > 0 && os_proc_status_numbers(text, "VmHWM", &kilobytes, 1) == 1) {
        out->peak_rss_bytes = (I64)(kilobytes * 1024);
    }
    if (threads) trace_cost_read_io(dir, threads, thread_count, out);
    return dir;
}

// At the death report of process `pid`: its processor time with the kernel's work of
// ending it, into `out`. Once our wait took the report, the real parent may reap the
// zombie at any moment; then nothing opens in `dir` any more, and `out` keeps the time
// read at the exit_group call. The time since then is the kernel's (its threads run
// hardly anything but the kernel's ending of them once it began): system time.
void trace_read_final_cpu(I32 pid, int dir, SourceCost *out) {
    if (out->cpu_user_ns < 0) {
        trace_cost_read_cpu(pid, dir, out);
        return;
    }
    U64 total;
    struct stat st;
    if (!trace_process_clock(pid, &total) || fstatat(dir, "stat", &st, 0) != 0) return;
    if (total >= (U64)(out->cpu_user_ns + out->cpu_system_ns)) out->cpu_system_ns = (I64)total - out->cpu_user_ns;
}
