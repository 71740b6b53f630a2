// The follow source: records process trees through ptrace, with no privileges.
//
// One tracer thread makes every ptrace call. It blocks in waitpid for its tracees and
// is woken for requests (new client, delete client, probe) by a tiny "waker" child it
// traces too: a requester signals the waker, the waker's signal-delivery-stop ends the
// wait, and the request runs at once. So the thread never waits on anything but the
// kernel, and a start is answered within microseconds.
//
// Each traced process belongs to the client whose root it descends from. The launcher
// installs a seccomp filter (os/os_trace) that stops the exec and file calls at a
// PTRACE_EVENT_SECCOMP stop; file calls are then resumed with PTRACE_SYSCALL to see
// their result at the syscall-exit stop (on kernels >= 4.8 no syscall-entry stop comes
// in between; older kernels put one there, which is passed through). Exec calls only
// note the path they were given: the PTRACE_EVENT_EXEC stop produces the event.
//
// Order: a new child's first stop can reach us before its parent's fork stop; the
// child is then held stopped until that stop names it, so its fork event comes
// before anything it does. A process's exit event comes from its leader's death
// report, after all its threads ended; exit stops (PTRACE_EVENT_EXIT) would only cost
// a stop per thread, so they are not asked for.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/openat2.h>
#include <linux/ptrace.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/hash_map.h"
#include "extension/event_source.h"
#include "os/os_trace.h"

#ifndef O_PATH
#define O_PATH 010000000
#endif

#define TRACE_OPTIONS                                                                              \
    (PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |      \
     PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL)

// Longest path the kernel accepts, including its NUL.
#define TRACE_PATH_MAX 4096
// How long a new child may wait for its parent's fork stop (see trace_release_held).
#define TRACE_HOLD_LIMIT_NS 200000000ull

// Room for a /proc prefix or a base directory joined in front of a path.
#define TRACE_PATH_CAPACITY (2 * TRACE_PATH_MAX + 64)

static long trace_ptrace(long request, I32 pid, U64 address, U64 data) {
    return syscall(SYS_ptrace, request, (long)pid, address, data);
}

// ---- Clients and messages ---------------------------------------------------

struct EsClient {
    EsHandler *handler;
    void *context;
    U64 subscribed;     // bit per event type; atomic (es_subscribe runs on any thread)
    U64 seq;            // global_seq_num of the last message
    U32 process_count;  // traced processes that belong to this client
    bool deleted;       // after es_delete_client: silent, freed with its last process
    bool listening;     // threads serve its tree's listener: freed after they end too
    // Read by listener threads without the state lock (atomic): a process of the tree
    // may see other files than we do (trace_listener_serve), or a thread's open was
    // sent back to the stops and awaits its second notification.
    U32 views_mixed;
    U32 retraces;
    I32 root_pid;       // the process the recording started with
    bool handover_over; // a listener was taken, or the root ran its program (trace_take_listener)
    bool filter_seen;   // the root made a call through the launcher's filter (trace_note_filter)
    bool root_ran;      // the root executed its first program
};

struct TraceMessageBlock {
    U32 refcount; // atomic
    EsMessage message;
};

struct TraceMessageBuilder {
    U8 *cursor;
    U8 *end;
};

// Bytes to reserve for one string of a message (with its NUL) and for an array.
#define TRACE_STRING_BYTES(n) ((U64)(n) + 1)
#define TRACE_ARRAY_BYTES(T, n) ((U64)(n) * sizeof(T) + alignof(T))

static TraceMessageBlock *trace_block_of(const EsMessage *message) {
    return (TraceMessageBlock *)((U8 *)message - offsetof(TraceMessageBlock, message));
}

static void *trace_builder_push(TraceMessageBuilder *b, U64 size, U64 alignment) {
    U8 *at = (U8 *)(((uintptr_t)b->cursor + alignment - 1) & ~(uintptr_t)(alignment - 1));
    Assert(at + size <= b->end);
    b->cursor = at + size;
    return at;
}

static EsString trace_builder_string(TraceMessageBuilder *b, const void *bytes, I64 length) {
    char *at = (char *)trace_builder_push(b, TRACE_STRING_BYTES(length), 1);
    if (length > 0) memcpy(at, bytes, (size_t)length);
    at[length] = 0;
    return EsString{at, (size_t)length};
}

void es_retain_message(const EsMessage *message) {
    __atomic_add_fetch(&trace_block_of(message)->refcount, 1, __ATOMIC_RELAXED);
}

void es_release_message(const EsMessage *message) {
    TraceMessageBlock *block = trace_block_of(message);
    if (__atomic_sub_fetch(&block->refcount, 1, __ATOMIC_ACQ_REL) == 0) free(block);
}

// ---- Traced processes and threads ------------------------------------------

enum TraceThreadState : U8 {
    TRACE_THREAD_LIVE,
    // Reported before its parent's fork/clone stop named it: held (stopped, or its
    // death kept) until then, so that no event of a child precedes its fork.
    TRACE_THREAD_UNCLAIMED,
    // Its process ended while it was still known; only its own death is awaited.
    TRACE_THREAD_ORPHANED,
};

struct TraceThread;

// How a process opens files compared with the recorder (trace_process_context): what
// a look at a path with our own rights tells for it.
enum TraceAccess : U8 {
    TRACE_ACCESS_UNKNOWN = 0,
    TRACE_ACCESS_SAME,  // the same ids and file capabilities: our look is its answer
    // The same ids and more capabilities (those of a user namespace of its own, say):
    // what we may read, it may; what we may not, perhaps it may.
    TRACE_ACCESS_MORE,
    TRACE_ACCESS_LESS,  // the same ids and fewer capabilities: the other way round
    TRACE_ACCESS_OTHER, // other ids: only a look with its ids tells (trace_become)
};

// Where a process's paths lead compared with ours: its root directory and mount
// namespace. In another view a look of ours would see other files, so only the
// call's own result tells (its exit stop).
enum TraceView : U8 {
    TRACE_VIEW_UNKNOWN = 0,
    TRACE_VIEW_OURS,
    TRACE_VIEW_OTHER,
};

struct TraceProcess {
    I32 pid;
    TraceAccess access;
    TraceView view;
    bool ptrace_differs; // its right to look into other processes' /proc files differs from ours
    U64 user_ns, mount_ns; // inodes of its namespaces when its context was worked out
    I32 original_ppid;
    char *exe; // NUL-terminated, heap; the program the process runs
    I64 exe_length;
    EsClient *client;
    TraceThread *threads;
};

struct TraceThread {
    I32 tid;
    TraceThreadState state;
    int held_status; // unclaimed: the report not yet acted on
    U64 held_since_ns;
    TraceProcess *process;
    TraceThread *next_in_process;
    TraceThread *prev_in_process;
    TraceThread *next_unclaimed;
    TraceThread *prev_unclaimed;

    // A file call between its seccomp stop and its syscall-exit stop.
    U16 call; // OsTraceCall; 0 = none
    bool entry_seen;
    // A read-only open the listener sent back to the stops (trace_listener_retrace):
    // its next notification is let through unlooked, and its exit stop tells.
    bool retrace;
    bool existed; // an O_CREAT open: the path existed at entry
    U64 nr;
    U64 args[6];
    U64 open_flags;

    // The last execve/execveat seen at its seccomp stop, for the exec stop.
    char *exec_path; // as given; heap, NUL-terminated
    char *exec_base; // directory of a relative execveat path; heap
};

struct TracePath {
    char bytes[TRACE_PATH_CAPACITY];
    I64 length;
};

enum TraceRequestKind : U8 {
    TRACE_REQUEST_NEW_CLIENT,
    TRACE_REQUEST_DELETE_CLIENT,
    TRACE_REQUEST_PROBE,
};

struct TraceRequest {
    TraceRequestKind kind;
    bool done;
    I64 pid;
    EsClient *client;
    EsNewClientResult result;
    TraceRequest *next;
};

// The ids a thread opens files with.
#define TRACE_GROUPS_MAX 256
struct TraceIds {
    U32 fsuid, fsgid;
    U32 group_count;
    gid_t groups[TRACE_GROUPS_MAX];
};

// What decides which files a thread may open: its ids, its capabilities and the user
// namespace they count in.
struct TraceCredentials {
    TraceIds ids;
    U64 capabilities; // effective
    U64 user_ns;      // inode of its user namespace
};

// Capabilities that open files a thread's ids could not: reading and searching past
// the permission bits, and O_NOATIME on files of others. CAP_SYS_PTRACE opens the
// /proc files of other processes.
#define TRACE_FILE_CAPABILITIES ((1ull << 1) | (1ull << 2) | (1ull << 3))
#define TRACE_PTRACE_CAPABILITY (1ull << 19)

// ---- File systems the recorder must not look into --------------------------------
//
// A look at a path runs the file system's own code: a network file system may wait
// for its server, and a user-space one (FUSE) for its daemon, which may be a process
// of the build stopped at one of our stops, waiting for the very thread that looks.
// So the tracer thread, and any thread holding the state lock, never looks into such
// a file system, and a listener thread never into a user-space one: those opens keep
// their exit stop, whose answer comes from the kernel. Which mounts they are is read
// from /proc/self/mountinfo, again whenever poll reports that the table changed.

#define TRACE_MOUNTS_MAX 64

struct TraceMount {
    U64 id;
    bool user_space;
    char *point; // where it is mounted; heap, NUL-terminated
    I64 point_length;
};

struct TraceMounts {
    pthread_mutex_t lock;
    int fd;
    bool overflow; // more of them than the table holds: every look is careful
    U32 count;
    TraceMount mounts[TRACE_MOUNTS_MAX];
};

struct TraceState {
    // Held by whichever thread acts on the traced processes: the tracer thread while it
    // serves a stop or a request, a listener thread while it serves a notification.
    // So handlers run one at a time, and the state below is the holder's.
    pthread_mutex_t state_lock;

    pthread_mutex_t lock;
    pthread_cond_t cond;
    bool ready;
    pid_t tracer_tid;

    // Guarded by `lock`.
    TraceRequest *first_request;
    TraceRequest *last_request;
    I32 waker_pid;
    int waker_pidfd;
    U32 requests_pending; // also read without the lock as a hint

    int wake_fd; // eventfd: the wake-up when no waker can be traced

    // The waker doubles as a timer: a byte written here makes it sleep
    // TRACE_HOLD_LIMIT_NS and then signal itself, which wakes the tracer thread.
    int waker_timer_fd;
    bool timer_armed;
    U64 timer_due_ns;

    // Set once before any tracing, then read only.
    TraceCredentials ours;
    bool may_become;      // we may take other file-system ids (trace_become)
    U64 mount_ns_ours;    // inode of our mount namespace
    U64 root_dev_ours, root_ino_ours;

    TraceMounts mounts;

    // Guarded by `lock`, with the requests: threads for the tracer to interrupt
    // (trace_listener_retrace).
    I32 *interrupts;
    U32 interrupt_count, interrupt_capacity;

    // Held with the state lock.
    HashMap(I64, TraceThread *) threads;
    TraceThread *unclaimed;
    U32 thread_count;
    U32 process_count;
    TracePath path_a, path_b, path_c, path_d, path_e;
    char *cmdline;
    I64 cmdline_capacity;
};

static TraceState g_trace;
static __thread bool t_trace_holds_state; // this thread holds g_trace.state_lock

static void trace_state_lock(void) {
    pthread_mutex_lock(&g_trace.state_lock);
    t_trace_holds_state = true;
}

static void trace_state_unlock(void) {
    t_trace_holds_state = false;
    pthread_mutex_unlock(&g_trace.state_lock);
}
static pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

static TraceThread *trace_thread_find(I32 tid) {
    I64 key = tid;
    TraceThread **slot = hm_get(&g_trace.threads, &key);
    return slot ? *slot : NULL;
}

static TraceThread *trace_thread_new(I32 tid) {
    TraceThread *t = (TraceThread *)calloc(1, sizeof(TraceThread));
    Assert(t);
    t->tid = tid;
    I64 key = tid;
    HashMapSlot slot = hm_get_or_put(&g_trace.threads, &key);
    Assert(!slot.found);
    *(TraceThread **)slot.value = t;
    g_trace.thread_count++;
    return t;
}

static void trace_unclaimed_unlink(TraceThread *t) {
    if (t->prev_unclaimed) t->prev_unclaimed->next_unclaimed = t->next_unclaimed;
    else g_trace.unclaimed = t->next_unclaimed;
    if (t->next_unclaimed) t->next_unclaimed->prev_unclaimed = t->prev_unclaimed;
    t->next_unclaimed = t->prev_unclaimed = NULL;
}

static void trace_thread_attach(TraceThread *t, TraceProcess *p) {
    t->process = p;
    t->prev_in_process = NULL;
    t->next_in_process = p->threads;
    if (p->threads) p->threads->prev_in_process = t;
    p->threads = t;
}

static void trace_thread_detach(TraceThread *t) {
    TraceProcess *p = t->process;
    if (!p) return;
    if (t->prev_in_process) t->prev_in_process->next_in_process = t->next_in_process;
    else p->threads = t->next_in_process;
    if (t->next_in_process) t->next_in_process->prev_in_process = t->prev_in_process;
    t->next_in_process = t->prev_in_process = NULL;
    t->process = NULL;
}

static void trace_thread_forget_exec(TraceThread *t) {
    free(t->exec_path);
    free(t->exec_base);
    t->exec_path = NULL;
    t->exec_base = NULL;
}

static void trace_thread_end_retrace(TraceThread *t) {
    if (!t->retrace) return;
    t->retrace = false;
    EsClient *client = t->process ? t->process->client : NULL;
    if (client) __atomic_sub_fetch(&client->retraces, 1, __ATOMIC_RELAXED);
}

static void trace_thread_free(TraceThread *t) {
    trace_thread_end_retrace(t);
    if (t->state == TRACE_THREAD_UNCLAIMED) trace_unclaimed_unlink(t);
    trace_thread_detach(t);
    trace_thread_forget_exec(t);
    I64 key = t->tid;
    hm_remove(&g_trace.threads, &key);
    g_trace.thread_count--;
    free(t);
}

static char *trace_strdup(const char *bytes, I64 length) {
    char *copy = (char *)malloc((size_t)length + 1);
    Assert(copy);
    if (length > 0) memcpy(copy, bytes, (size_t)length);
    copy[length] = 0;
    return copy;
}

static TraceProcess *trace_process_new(I32 pid, I32 original_ppid, const char *exe, I64 exe_length, EsClient *client) {
    TraceProcess *p = (TraceProcess *)calloc(1, sizeof(TraceProcess));
    Assert(p);
    p->pid = pid;
    p->original_ppid = original_ppid;
    p->exe = trace_strdup(exe, exe_length);
    p->exe_length = exe_length;
    p->client = client;
    if (client) client->process_count++;
    g_trace.process_count++;
    return p;
}

static void trace_client_free_if_done(EsClient *client) {
    if (client->deleted && client->process_count == 0 && !client->listening) free(client);
}

static void trace_client_release_process(EsClient *client) {
    if (!client) return;
    Assert(client->process_count > 0);
    client->process_count--;
    trace_client_free_if_done(client);
}

// Ends a process: its remaining thread records only await their own death.
static void trace_process_free(TraceProcess *p) {
    while (p->threads) {
        TraceThread *t = p->threads;
        trace_thread_end_retrace(t);
        trace_thread_detach(t);
        t->state = TRACE_THREAD_ORPHANED;
        t->call = 0;
    }
    trace_client_release_process(p->client);
    g_trace.process_count--;
    free(p->exe);
    free(p);
}

static bool trace_client_wants(EsClient *client, U32 event_type) {
    if (!client || client->deleted) return false;
    return (__atomic_load_n(&client->subscribed, __ATOMIC_RELAXED) >> event_type) & 1;
}

static bool trace_process_wants(TraceProcess *p, U32 event_type) { return p && trace_client_wants(p->client, event_type); }

// A new message about `p` with `payload` bytes of room for its strings and arrays.
static EsMessage *trace_message_new(TraceProcess *p, U32 event_type, U64 payload, TraceMessageBuilder *b) {
    U64 size = sizeof(TraceMessageBlock) + payload + TRACE_STRING_BYTES(p->exe_length) + 16;
    TraceMessageBlock *block = (TraceMessageBlock *)malloc(size);
    Assert(block);
    memset(block, 0, sizeof(TraceMessageBlock));
    block->refcount = 1;
    b->cursor = (U8 *)(block + 1);
    b->end = (U8 *)block + size;
    EsMessage *m = &block->message;
    m->version = ES_MESSAGE_VERSION;
    clock_gettime(CLOCK_REALTIME, &m->time);
    m->process.pid = p->pid;
    m->process.original_ppid = p->original_ppid;
    m->process.executable.path = trace_builder_string(b, p->exe, p->exe_length);
    m->event_type = event_type;
    return m;
}

// Leaves a gap in the client's message numbers: its recording is told that events
// were lost, where an event cannot be made.
static void trace_client_count_lost(EsClient *client) {
    if (client && !client->deleted) client->seq++;
}

// A call of `p` reached us through the launcher's filter.
static void trace_note_filter(TraceProcess *p) {
    if (p && p->client && p->pid == p->client->root_pid) p->client->filter_seen = true;
}

static void trace_deliver(TraceProcess *p, EsMessage *m) {
    EsClient *client = p->client;
    m->global_seq_num = ++client->seq;
    client->handler(client, m, client->context);
    es_release_message(m);
}

static U64 trace_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (U64)ts.tv_sec * 1000000000ull + (U64)ts.tv_nsec;
}

// ---- Reading what the kernel and the tracee hold -----------------------------

static bool trace_readlink(const char *link, TracePath *out) {
    ssize_t n = readlink(link, out->bytes, TRACE_PATH_CAPACITY - 1);
    if (n <= 0 || n >= TRACE_PATH_CAPACITY - 1) return false;
    out->bytes[n] = 0;
    out->length = n;
    return true;
}

static bool trace_readlink_fd(I32 tid, I32 fd, TracePath *out) {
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
static bool trace_read_string(I32 tid, U64 address, TracePath *out) {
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

static bool trace_read_memory(I32 tid, U64 address, void *buffer, U64 size) {
    struct iovec local = {buffer, size};
    struct iovec remote = {(void *)address, size};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == (ssize_t)size;
}

static void trace_path_set(TracePath *out, const char *bytes, I64 length) {
    if (length > TRACE_PATH_CAPACITY - 1) length = TRACE_PATH_CAPACITY - 1;
    memmove(out->bytes, bytes, (size_t)length);
    out->bytes[length] = 0;
    out->length = length;
}

// Appends `relative` to `out` (a directory) component by component, leaving out "."
// and empty components. ".." stays: with symlinks in the way only the kernel knows
// where it leads.
static void trace_path_append(TracePath *out, const char *relative, I64 length) {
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

// The whole /proc/<pid>/cmdline into g_trace.cmdline (any length); -1 on failure.
static I64 trace_read_cmdline(I32 pid) {
    char name[64];
    fmt_snprintf(name, sizeof(name), "/proc/%d/cmdline", pid);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    I64 used = 0;
    for (;;) {
        if (used == g_trace.cmdline_capacity) {
            I64 capacity = g_trace.cmdline_capacity ? 2 * g_trace.cmdline_capacity : 65536;
            char *grown = (char *)realloc(g_trace.cmdline, (size_t)capacity);
            Assert(grown);
            g_trace.cmdline = grown;
            g_trace.cmdline_capacity = capacity;
        }
        ssize_t n = read(fd, g_trace.cmdline + used, (size_t)(g_trace.cmdline_capacity - used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        used += n;
    }
    close(fd);
    return used;
}

// The parent pid field of /proc/<pid>/stat (after the command name, which may hold
// anything, parentheses included).
static I32 trace_read_ppid(I32 pid) {
    char name[64];
    fmt_snprintf(name, sizeof(name), "/proc/%d/stat", pid);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat_text[1024];
    ssize_t n = read(fd, stat_text, sizeof(stat_text) - 1);
    close(fd);
    if (n <= 0) return 0;
    stat_text[n] = 0;
    char *close_paren = strrchr(stat_text, ')');
    if (!close_paren) return 0;
    int ppid = 0;
    char state = 0;
    if (sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

// /proc/<tid>/status into `text` (NUL-terminated); false when the thread is gone.
static bool trace_read_status(I32 tid, char *text, I64 capacity) {
    char name[64];
    fmt_snprintf(name, sizeof(name), "/proc/%d/status", tid);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, text, (size_t)capacity - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    return true;
}

// Tgid and PPid of /proc/<tid>/status; false when the thread is gone.
static bool trace_read_tgid_ppid(I32 tid, I32 *tgid, I32 *ppid) {
    char text[4096];
    if (!trace_read_status(tid, text, sizeof(text))) return false;
    const char *t = strstr(text, "\nTgid:");
    const char *p = strstr(text, "\nPPid:");
    if (!t || !p) return false;
    *tgid = atoi(t + 6);
    *ppid = atoi(p + 6);
    return true;
}

// The inode of namespace `kind` ("mnt", "user") of thread `tid` ("mnt:[4026531840]");
// 0 when it cannot be read.
static U64 trace_read_ns(I32 tid, const char *kind) {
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
static bool trace_statx(int dirfd, const char *path, int flags, struct statx *out) {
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

// The file-system ids, groups, effective capabilities and user namespace of thread
// `tid` (as our namespace sees them); false when they cannot be read.
static bool trace_read_credentials(I32 tid, TraceCredentials *out) {
    char text[8192];
    if (!trace_read_status(tid, text, sizeof(text))) return false;
    const char *uid = strstr(text, "\nUid:");
    const char *gid = strstr(text, "\nGid:");
    const char *groups = strstr(text, "\nGroups:");
    const char *caps = strstr(text, "\nCapEff:");
    unsigned real, effective, saved;
    if (!uid || !gid || !groups || !caps) return false;
    if (sscanf(uid + 5, "%u %u %u %u", &real, &effective, &saved, &out->ids.fsuid) != 4) return false;
    if (sscanf(gid + 5, "%u %u %u %u", &real, &effective, &saved, &out->ids.fsgid) != 4) return false;
    if (sscanf(caps + 8, "%llx", (unsigned long long *)&out->capabilities) != 1) return false;
    out->ids.group_count = 0;
    const char *at = groups + 8;
    for (;;) {
        while (*at == ' ' || *at == '\t') at++;
        if (*at < '0' || *at > '9') break;
        if (out->ids.group_count == TRACE_GROUPS_MAX) return false;
        char *end;
        out->ids.groups[out->ids.group_count++] = (gid_t)strtoul(at, &end, 10);
        at = end;
    }
    out->user_ns = trace_read_ns(tid, "user");
    return out->user_ns != 0;
}

static bool trace_ids_equal(const TraceIds *a, const TraceIds *b) {
    return a->fsuid == b->fsuid && a->fsgid == b->fsgid && a->group_count == b->group_count &&
           memcmp(a->groups, b->groups, sizeof(gid_t) * a->group_count) == 0;
}

// How `theirs` open files compared with `ours` (see TraceAccess).
static TraceAccess trace_access_between(const TraceCredentials *theirs, const TraceCredentials *ours) {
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
static void trace_process_context(TraceProcess *p) {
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
static void trace_process_context_changed(TraceProcess *p, bool view_too) {
    if (!p) return;
    p->access = TRACE_ACCESS_UNKNOWN;
    p->view = TRACE_VIEW_UNKNOWN;
    if (view_too && p->client) __atomic_store_n(&p->client->views_mixed, 1, __ATOMIC_RELAXED);
}

// Makes this thread open files as `ids` (only this thread: the raw calls, unlike
// their library wrappers, change the calling thread alone). Needs privilege; false
// without it, the thread's ids unchanged. A file-system uid other than 0 drops this
// thread's file capabilities until it is 0 again.
static bool trace_become(const TraceIds *ids) {
    if (!g_trace.may_become || syscall(SYS_setgroups, (size_t)ids->group_count, ids->groups) != 0) return false;
    syscall(SYS_setfsgid, ids->fsgid);
    syscall(SYS_setfsuid, ids->fsuid);
    return true;
}

// Our credentials while this thread is `ids` (trace_become).
static TraceCredentials trace_ours_as(const TraceIds *ids) {
    TraceCredentials as = g_trace.ours;
    as.ids = *ids;
    if (ids->fsuid != 0) as.capabilities &= ~TRACE_FILE_CAPABILITIES;
    return as;
}

// ---- Looking into file systems with care ------------------------------------------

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
static void trace_mounts_load(TraceMounts *m) {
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
static U64 trace_mount_id(int fd, const struct statx *st) {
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

#ifndef RESOLVE_CACHED
#define RESOLVE_CACHED 0x20
#endif
#ifndef RESOLVE_IN_ROOT
#define RESOLVE_IN_ROOT 0x10
#endif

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
static bool trace_mounts_careful_for(I32 pid, U64 id) {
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
static int trace_open_as(const TraceProcess *p, I32 tid, I32 dirfd, const TracePath *path, bool follow, TracePath *work,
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
static bool trace_path_resolve(const TraceProcess *p, I32 tid, I32 dirfd, const TracePath *path, bool follow, TracePath *out) {
    if (path->length == 0) return trace_readlink_fd(tid, dirfd, out) && out->bytes[0] == '/';
    struct statx st;
    int fd = trace_open_as(p, tid, dirfd, path, follow, &g_trace.path_d, &st);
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

// ---- Events -------------------------------------------------------------------

static void trace_send_fork(TraceProcess *parent, TraceProcess *child) {
    if (!trace_process_wants(parent, ES_EVENT_TYPE_NOTIFY_FORK)) return;
    TraceMessageBuilder b;
    EsMessage *m = trace_message_new(parent, ES_EVENT_TYPE_NOTIFY_FORK, TRACE_STRING_BYTES(child->exe_length), &b);
    m->event.fork.child.pid = child->pid;
    m->event.fork.child.original_ppid = child->original_ppid;
    m->event.fork.child.executable.path = trace_builder_string(&b, child->exe, child->exe_length);
    trace_deliver(parent, m);
}

static void trace_send_exit(TraceProcess *p, int status) {
    if (!trace_process_wants(p, ES_EVENT_TYPE_NOTIFY_EXIT)) return;
    TraceMessageBuilder b;
    EsMessage *m = trace_message_new(p, ES_EVENT_TYPE_NOTIFY_EXIT, 0, &b);
    m->event.exit.stat = status;
    trace_deliver(p, m);
}

// A message whose payload is one path: open, create, truncate.
static void trace_send_path(TraceProcess *p, U32 event_type, const TracePath *path, I32 fflag) {
    if (!trace_process_wants(p, event_type)) return;
    TraceMessageBuilder b;
    EsMessage *m = trace_message_new(p, event_type, TRACE_STRING_BYTES(path->length), &b);
    EsString s = trace_builder_string(&b, path->bytes, path->length);
    switch (event_type) {
    case ES_EVENT_TYPE_NOTIFY_OPEN:
        m->event.open.file.path = s;
        m->event.open.fflag = fflag;
        break;
    case ES_EVENT_TYPE_NOTIFY_CREATE:
        m->event.create.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
        m->event.create.existing_file.path = s;
        break;
    case ES_EVENT_TYPE_NOTIFY_TRUNCATE: m->event.truncate.target.path = s; break;
    default: Unreachable();
    }
    trace_deliver(p, m);
}

static void trace_send_link(TraceProcess *p, const TracePath *source, const TracePath *target) {
    if (!trace_process_wants(p, ES_EVENT_TYPE_NOTIFY_LINK)) return;
    I64 slash = target->length - 1;
    while (slash > 0 && target->bytes[slash] != '/') slash--;
    I64 dir_length = slash > 0 ? slash : 1; // the parent of "/name" is "/"
    const char *name = target->bytes + slash + 1;
    I64 name_length = target->length - slash - 1;
    TraceMessageBuilder b;
    U64 payload = TRACE_STRING_BYTES(source->length) + TRACE_STRING_BYTES(dir_length) + TRACE_STRING_BYTES(name_length);
    EsMessage *m = trace_message_new(p, ES_EVENT_TYPE_NOTIFY_LINK, payload, &b);
    m->event.link.source.path = trace_builder_string(&b, source->bytes, source->length);
    m->event.link.target_dir.path = trace_builder_string(&b, target->bytes, dir_length);
    m->event.link.target_filename = trace_builder_string(&b, name, name_length);
    trace_deliver(p, m);
}

// Whether the program process `p` just executed from the path it gave (`given`,
// relative to its working directory) was a "#!" script, and if so the interpreter
// named on its first line, into `out` (`work`: room to work in). A binary is the very
// file the process now runs, which two statx tell without opening anything; a file
// where a look would need care is taken for a binary.
static bool trace_script_interpreter(const TraceProcess *p, const TracePath *given, TracePath *work, TracePath *out) {
    struct statx executed, running;
    int path_fd = trace_open_as(p, p->pid, AT_FDCWD, given, true, work, &executed);
    if (path_fd < 0) return false;
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/exe", p->pid);
    bool binary = !S_ISREG(executed.stx_mode) ||
                  (trace_statx(AT_FDCWD, link, 0, &running) && running.stx_dev_major == executed.stx_dev_major &&
                   running.stx_dev_minor == executed.stx_dev_minor && running.stx_ino == executed.stx_ino) ||
                  (p->view == TRACE_VIEW_OTHER && trace_mounts_careful_for(p->pid, trace_mount_id(path_fd, &executed)));
    int fd = -1;
    if (!binary) {
        fmt_snprintf(link, sizeof(link), "/proc/self/fd/%d", path_fd);
        fd = open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    close(path_fd);
    if (fd < 0) return false;
    char head[256];
    ssize_t n = read(fd, head, sizeof(head));
    close(fd);
    if (n < 3 || head[0] != '#' || head[1] != '!') return false;
    I64 i = 2;
    while (i < n && (head[i] == ' ' || head[i] == '\t')) i++;
    I64 start = i;
    while (i < n && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' && head[i] != 0) i++;
    if (i == start) return false;
    trace_path_set(out, head + start, i - start);
    return true;
}

// At the exec stop of `leader` (the process's pid; `execer` is the thread that called
// execve, the same one unless a non-leader thread did).
static void trace_exec(TraceThread *leader, TraceThread *execer) {
    TraceProcess *p = leader->process;
    I32 pid = p->pid;
    if (p->client && pid == p->client->root_pid && !p->client->root_ran) {
        // A root that runs its program without a call through the filter runs without
        // it (the launcher could not install it, or is not ours): the recording lacks
        // the file events, and says so.
        p->client->root_ran = true;
        if (!p->client->filter_seen) trace_client_count_lost(p->client);
    }
    if (p->client && pid == p->client->root_pid) p->client->handover_over = true;
    TracePath *cwd = &g_trace.path_a;
    TracePath *executed = &g_trace.path_b;
    TracePath *interpreter = &g_trace.path_c;

    if (trace_process_wants(p, ES_EVENT_TYPE_NOTIFY_EXEC)) {
        bool have_cwd = trace_readlink_fd(pid, AT_FDCWD, cwd);
        bool have_executed = false;
        if (execer->exec_path && execer->exec_path[0] == '/') {
            trace_path_set(executed, execer->exec_path, (I64)strlen(execer->exec_path));
            have_executed = true;
        } else if (execer->exec_path && (execer->exec_base || have_cwd)) {
            const char *base = execer->exec_base ? execer->exec_base : cwd->bytes;
            trace_path_set(executed, base, (I64)strlen(base));
            trace_path_append(executed, execer->exec_path, (I64)strlen(execer->exec_path));
            have_executed = true;
        } else {
            char link[64];
            fmt_snprintf(link, sizeof(link), "/proc/%d/exe", pid);
            have_executed = trace_readlink(link, executed);
        }
        // The script is looked for where the process found it: its path as given (an
        // execveat's directory is ours to name only in our own view).
        bool script = false;
        if (execer->exec_path) {
            trace_process_context(p);
            TracePath *given = &g_trace.path_d;
            if (execer->exec_base) {
                if (p->view == TRACE_VIEW_OURS) trace_path_set(given, executed->bytes, executed->length);
                else given->length = 0;
            } else {
                trace_path_set(given, execer->exec_path, (I64)strlen(execer->exec_path));
            }
            script = given->length > 0 && trace_script_interpreter(p, given, &g_trace.path_e, interpreter);
        }

        I64 cmdline_length = trace_read_cmdline(pid);
        if (cmdline_length < 0) cmdline_length = 0;
        const char *cmdline = g_trace.cmdline;
        U32 arg_count = 0;
        for (I64 i = 0; i < cmdline_length; i++) arg_count += cmdline[i] == 0;
        if (cmdline_length > 0 && cmdline[cmdline_length - 1] != 0) arg_count++;

        U64 payload = TRACE_ARRAY_BYTES(EsString, arg_count) + (U64)cmdline_length + arg_count;
        payload += TRACE_STRING_BYTES(have_cwd ? cwd->length : 0);
        payload += TRACE_STRING_BYTES(executed->length) + TRACE_STRING_BYTES(interpreter->length);
        payload += TRACE_ARRAY_BYTES(EsFile, 1);
        TraceMessageBuilder b;
        EsMessage *m = trace_message_new(p, ES_EVENT_TYPE_NOTIFY_EXEC, payload, &b);
        EsEventExec *e = &m->event.exec;
        e->args = (EsString *)trace_builder_push(&b, sizeof(EsString) * arg_count, alignof(EsString));
        e->arg_count = arg_count;
        I64 start = 0;
        for (U32 a = 0; a < arg_count; a++) {
            I64 end = start;
            while (end < cmdline_length && cmdline[end] != 0) end++;
            e->args[a] = trace_builder_string(&b, cmdline + start, end - start);
            start = end + 1;
        }
        if (have_cwd) e->cwd.path = trace_builder_string(&b, cwd->bytes, cwd->length);
        if (script) {
            e->dyld_exec_path = trace_builder_string(&b, interpreter->bytes, interpreter->length);
            e->script = (EsFile *)trace_builder_push(&b, sizeof(EsFile), alignof(EsFile));
            e->script->path = trace_builder_string(&b, executed->bytes, executed->length);
        } else if (have_executed) {
            e->dyld_exec_path = trace_builder_string(&b, executed->bytes, executed->length);
        }
        trace_deliver(p, m);
    }

    if (p->client && !p->client->deleted) {
        char link[64];
        fmt_snprintf(link, sizeof(link), "/proc/%d/exe", pid);
        TracePath *exe = &g_trace.path_a;
        if (trace_readlink(link, exe)) {
            free(p->exe);
            p->exe = trace_strdup(exe->bytes, exe->length);
            p->exe_length = exe->length;
        }
    }
}

// ---- Stops ----------------------------------------------------------------------

static bool trace_is_file_call(U16 call) { return call >= OS_TRACE_CALL_OPEN && call <= OS_TRACE_CALL_LINKAT; }

static U32 trace_call_event_type(U16 call) {
    switch (call) {
    case OS_TRACE_CALL_OPEN:
    case OS_TRACE_CALL_OPENAT:
    case OS_TRACE_CALL_OPENAT2:
    case OS_TRACE_CALL_CREAT: return ES_EVENT_TYPE_NOTIFY_OPEN;
    case OS_TRACE_CALL_MKDIR:
    case OS_TRACE_CALL_MKDIRAT:
    case OS_TRACE_CALL_MKNOD:
    case OS_TRACE_CALL_MKNODAT:
    case OS_TRACE_CALL_SYMLINK:
    case OS_TRACE_CALL_SYMLINKAT: return ES_EVENT_TYPE_NOTIFY_CREATE;
    case OS_TRACE_CALL_TRUNCATE:
    case OS_TRACE_CALL_FTRUNCATE: return ES_EVENT_TYPE_NOTIFY_TRUNCATE;
    case OS_TRACE_CALL_LINK:
    case OS_TRACE_CALL_LINKAT: return ES_EVENT_TYPE_NOTIFY_LINK;
    default: Unreachable();
    }
}

static bool trace_call_is_open(U16 call) {
    return call == OS_TRACE_CALL_OPEN || call == OS_TRACE_CALL_OPENAT || call == OS_TRACE_CALL_OPENAT2 ||
           call == OS_TRACE_CALL_CREAT;
}

static void trace_resume(TraceThread *t, int signal) {
    // While a file call awaits its exit stop, keep syscall stops on.
    trace_ptrace(t->call ? PTRACE_SYSCALL : PTRACE_CONT, t->tid, 0, (U64)signal);
}

// Notes the path an execve/execveat of `t` was given, for the exec stop (`path` and
// `base` are room to work in).
static void trace_exec_entry(TraceThread *t, U16 call, const U64 *args, TracePath *path, TracePath *base) {
    trace_thread_forget_exec(t);
    if (!trace_process_wants(t->process, ES_EVENT_TYPE_NOTIFY_EXEC)) return;
    U64 path_address = call == OS_TRACE_CALL_EXECVEAT ? args[1] : args[0];
    if (!trace_read_string(t->tid, path_address, path)) return;
    t->exec_path = trace_strdup(path->bytes, path->length);
    if (call == OS_TRACE_CALL_EXECVEAT && (I32)args[0] != AT_FDCWD && path->bytes[0] != '/') {
        // An empty path with AT_EMPTY_PATH runs the descriptor itself: its path is the base.
        if (trace_readlink_fd(t->tid, (I32)args[0], base) && base->bytes[0] == '/') {
            t->exec_base = trace_strdup(base->bytes, base->length);
        }
    }
}

// Whether O_NOATIME is allowed on the file `st` with the file-system uid in effect on
// this thread (setfsuid with an invalid id only reports it): for its owner, or root.
static bool trace_may_skip_atime(const struct statx *st) {
    U32 fsuid = (U32)syscall(SYS_setfsuid, -1);
    return fsuid == 0 || fsuid == st->stx_uid;
}

// What a look at an open's path before the call tells, with our own rights.
enum TraceOpenLook : U8 {
    TRACE_LOOK_MISSING, // the file is not there, whoever looks in our view: the open fails
    TRACE_LOOK_NOTHING, // the open produces no event, whoever opens it (a directory)
    TRACE_LOOK_DENIED,  // we may not open it to read
    TRACE_LOOK_READ,    // we may read the file now in `path`
    TRACE_LOOK_UNSURE,  // only the call's result tells
};

// Whether we may read the file of our O_PATH descriptor `fd` (named `link` in
// /proc/self/fd), with the file-system ids in effect on this thread.
static bool trace_may_read(int fd, const char *link) {
    if (syscall(SYS_faccessat2, fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOSYS && errno != EINVAL) return false;
    return faccessat(AT_FDCWD, link, R_OK, AT_EACCESS) == 0; // before Linux 5.8
}

enum TraceWalk : U8 {
    TRACE_WALK_DONE,
    TRACE_WALK_FAILED,  // a link could not be read, or leads too far
    TRACE_WALK_CAREFUL, // it would read a link in a file system to be careful with
};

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
static TraceOpenLook trace_open_look(I32 tid, I32 dirfd, U64 flags, bool settle, bool user_space_only, TracePath *path,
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
static TraceOpenLook trace_look_for(const TraceProcess *p, TraceAccess access, TraceOpenLook look, I32 proc_pid) {
    if (look != TRACE_LOOK_READ && look != TRACE_LOOK_DENIED) return look;
    if (proc_pid && proc_pid != p->pid && p->ptrace_differs) return TRACE_LOOK_UNSURE;
    switch (access) {
    case TRACE_ACCESS_SAME: return look;
    case TRACE_ACCESS_MORE: return look == TRACE_LOOK_READ ? look : TRACE_LOOK_UNSURE;
    case TRACE_ACCESS_LESS: return look == TRACE_LOOK_DENIED ? look : TRACE_LOOK_UNSURE;
    default: return TRACE_LOOK_UNSURE;
    }
}

// Whether an open, seen at its entry, can be let run without its exit stop, which is
// half the cost of a traced call. Three kinds need none:
// - opens that cannot produce an event: O_PATH and O_DIRECTORY opens (the filter
//   lets those run without a stop), opens that neither read nor write, and opens
//   without O_CREAT of a file that is not there (the loader and the compilers probe
//   every directory of their search paths);
// - read-only opens of a directory, which produce nothing either;
// - read-only opens of a regular file whose answer our look tells (trace_open_look,
//   trace_look_for): a read succeeds, so its event is sent here; a denied one fails.
// Together these are nearly all of a build's opens. The look and the open are not one
// step: a file created or removed in the moment between them is told wrongly, and a
// build doing that to a file it also reads is racing anyway. A process that sees other
// files than we do (another root or mount namespace) keeps every exit stop. Failures
// the look cannot foresee (the tracee out of descriptors, a security module confining
// one program) would leave a read recorded that did not happen.
static bool trace_open_needs_no_exit_stop(TraceThread *t, I32 dirfd, U64 path_address, U32 arch) {
    if (!trace_call_is_open(t->call)) return false;
    U64 flags = t->open_flags;
    if (flags & (O_PATH | O_DIRECTORY)) return true;
    if ((flags & O_ACCMODE) == O_ACCMODE && !(flags & O_TRUNC)) return true;
    if (flags & O_CREAT) return false;
    TraceProcess *p = t->process;
    trace_process_context(p);
    if (p->view != TRACE_VIEW_OURS) return false;
    TracePath *path = &g_trace.path_a;
    TracePath *walk = &g_trace.path_b;
    if (!trace_read_string(t->tid, path_address, path)) return false;
    // x32 calls fail with ENOSYS on kernels built without x32.
    bool read_only = (flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC) && !(t->nr & 0x40000000u);
    // 32-bit callers keep their exit stop: a file past 2 GiB fails their open without
    // O_LARGEFILE.
    if (!read_only || t->call == OS_TRACE_CALL_OPENAT2 || arch != AUDIT_ARCH_X86_64) {
        if (path->length == 0) return false;
        struct statx st;
        int fd = trace_open_as(p, t->tid, dirfd, path, true, walk, &st);
        if (fd >= 0) close(fd);
        return fd < 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    I32 proc_pid;
    TraceOpenLook look = trace_open_look(t->tid, dirfd, flags, false, false, path, walk, NULL, &proc_pid);
    look = trace_look_for(p, p->access, look, proc_pid);
    if (look == TRACE_LOOK_READ) trace_send_path(p, ES_EVENT_TYPE_NOTIFY_OPEN, path, 0x1);
    return look != TRACE_LOOK_UNSURE;
}

// ---- The listener -----------------------------------------------------------------
//
// Read-only opens reach us through the seccomp listener of the launcher's filter (see
// os/os_trace.h), not as stops: the calling thread waits in the kernel until a
// listener thread answers "continue", and with the listener's synchronous wake-up the
// listener thread runs on the caller's processor in its place, a few microseconds in
// all. The answer comes after the look (trace_open_look) and its event, so the event
// still comes before anything the caller does next, and the caller's fork event came
// before it could call anything at all. The threads of a listener end when the last
// process under the filter has.

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

// Every thread waiting on a listener wakes at every call, and all but one go back to
// waiting: more threads serve more callers at once, at that cost for each call.
#define TRACE_LISTENER_THREADS_MAX 4

struct TraceListenerBuffers {
    TracePath path, given, walk, spare;
    TraceCredentials credentials;
};

// A listener served by several threads, one per processor at most (and at most
// TRACE_LISTENER_THREADS_MAX): each waits for the next notification, which wakes them
// all, and one takes it.
struct TraceListener {
    int fd;
    EsClient *client;    // its tree's; kept while the threads serve (client->listening)
    U32 threads;         // atomic: the last thread to leave closes the listener
    bool sync;
    pthread_mutex_t receive_lock; // one receiver at a time (trace_listener_receive)
    I32 last_caller;     // atomic: the thread whose call was answered last
    U64 callers_mixed_until_ns; // atomic: another caller was answered this recently
};

// Calls that change where the caller's paths lead: unshare, setns, chroot and
// pivot_root.
static bool trace_call_changes_view(U32 arch, U64 nr) {
    if (arch == AUDIT_ARCH_I386) return nr == 310 || nr == 346 || nr == 61 || nr == 217;
    return nr == 272 || nr == 308 || nr == 161 || nr == 155;
}

static void trace_wake_tracer(void);

// Has the tracer thread interrupt thread `tid`; with the state lock held, and never
// waits for the tracer thread.
static void trace_interrupt_later(I32 tid) {
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.interrupt_count == g_trace.interrupt_capacity) {
        U32 capacity = g_trace.interrupt_capacity ? 2 * g_trace.interrupt_capacity : 16;
        I32 *grown = (I32 *)realloc(g_trace.interrupts, sizeof(I32) * capacity);
        Assert(grown);
        g_trace.interrupts = grown;
        g_trace.interrupt_capacity = capacity;
    }
    g_trace.interrupts[g_trace.interrupt_count++] = tid;
    __atomic_store_n(&g_trace.requests_pending, 1, __ATOMIC_RELAXED);
    trace_wake_tracer();
    pthread_mutex_unlock(&g_trace.lock);
}

// Sends read-only open `request` of `t`, which the listener cannot judge, back to the
// stops (the state lock held). The tracer thread interrupts the caller, still waiting
// for its answer: that ends the wait, and the call is made again after the interrupt
// stop, now with an exit stop (t->call). Its notification comes once more and is let
// through unlooked (t->retrace); the exit stop tells what the open did.
static void trace_listener_retrace(TraceThread *t, const struct seccomp_notif *request, U64 flags) {
    t->call = request->data.nr == 257 ? OS_TRACE_CALL_OPENAT : OS_TRACE_CALL_OPEN;
    t->entry_seen = false;
    t->existed = true;
    t->nr = request->data.nr;
    memcpy(t->args, request->data.args, sizeof(t->args));
    t->open_flags = flags;
    if (!t->retrace) {
        t->retrace = true;
        __atomic_add_fetch(&t->process->client->retraces, 1, __ATOMIC_RELAXED);
    }
    trace_interrupt_later(t->tid);
}

// Serves one notification: false when the call was sent back to the stops, and must
// get no answer; true to let it go on.
static bool trace_listener_serve(TraceListener *listener, const struct seccomp_notif *request, TraceListenerBuffers *buffers) {
    // Only x86_64 calls come here: execve, the read-only open and openat, and the
    // calls that change access rights or views.
    if (request->data.arch != AUDIT_ARCH_X86_64) return true;
    I32 tid = (I32)request->pid;
    EsClient *client = listener->client;
    if (request->data.nr != 59 && request->data.nr != 2 && request->data.nr != 257) {
        // Looked at again at the caller's next open, after the call, as at a tracer stop.
        bool view = trace_call_changes_view(AUDIT_ARCH_X86_64, request->data.nr);
        if (view) __atomic_store_n(&client->views_mixed, 1, __ATOMIC_RELAXED);
        trace_state_lock();
        TraceThread *t = trace_thread_find(tid);
        if (t) {
            trace_process_context_changed(t->process, view);
            trace_note_filter(t->process);
        }
        trace_state_unlock();
        return true;
    }
    if (request->data.nr == 59) {
        // Noted here for the exec stop, as at a tracer stop: the exec itself is seen
        // there, and the path probes of execvp that fail cost no stop at all.
        trace_state_lock();
        TraceThread *t = trace_thread_find(tid);
        if (t && t->state == TRACE_THREAD_LIVE && t->process) {
            trace_note_filter(t->process);
            trace_exec_entry(t, OS_TRACE_CALL_EXECVE, (const U64 *)request->data.args, &buffers->path, &buffers->walk);
            // Read from the caller, not from a process that took its id after it died.
            U64 id = request->id;
            if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) trace_thread_forget_exec(t);
        }
        trace_state_unlock();
        return true;
    }
    bool at = request->data.nr == 257;
    I32 dirfd = at ? (I32)request->data.args[0] : AT_FDCWD;
    U64 path_address = at ? request->data.args[1] : request->data.args[0];
    U64 flags = (U32)(at ? request->data.args[2] : request->data.args[1]);
    TracePath *path = &buffers->path;
    if (!trace_read_string(tid, path_address, path)) return true; // a bad address: the call fails
    TracePath *given = &buffers->given;
    trace_path_set(given, path->bytes, path->length);
    // The look comes first, with our own rights and without the state, while the tree
    // sees files as we do: a file that is not there is not there for any caller, and
    // nearly half of a build's opens are such probes of search paths. They cost
    // nothing more. No look here waits on a user-space file system: its daemon may be
    // a caller waiting for this very thread.
    bool quick = !__atomic_load_n(&client->views_mixed, __ATOMIC_RELAXED) &&
                 !__atomic_load_n(&client->retraces, __ATOMIC_RELAXED);
    I32 proc_pid = 0;
    TraceOpenLook look = TRACE_LOOK_UNSURE;
    if (quick) {
        look = trace_open_look(tid, dirfd, flags, true, true, path, &buffers->walk, &buffers->spare, &proc_pid);
        if (look == TRACE_LOOK_MISSING) return true;
    }
    // The id still valid: the path was read from the caller, not from a process that
    // took its id after it died.
    U64 id = request->id;
    if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return true;
    trace_state_lock();
    TraceThread *t = trace_thread_find(tid);
    TraceProcess *p = t && t->state == TRACE_THREAD_LIVE ? t->process : NULL;
    if (!p || !trace_process_wants(p, ES_EVENT_TYPE_NOTIFY_OPEN)) {
        trace_state_unlock();
        return true;
    }
    if (t->retrace) {
        // The call made again after its interrupt: its exit stop tells.
        trace_thread_end_retrace(t);
        trace_state_unlock();
        return true;
    }
    trace_process_context(p);
    if (p->view != TRACE_VIEW_OURS) {
        trace_listener_retrace(t, request, flags);
        trace_state_unlock();
        return false;
    }
    TraceProcess judged = {};
    judged.pid = p->pid;
    judged.access = p->access;
    judged.ptrace_differs = p->ptrace_differs;
    TraceCredentials *theirs = &buffers->credentials;
    bool become = judged.access == TRACE_ACCESS_OTHER && g_trace.may_become && trace_read_credentials(tid, theirs);
    trace_state_unlock();
    if (!quick || become) {
        // Looked at (again) now that its view is known to be ours, and with its
        // file-system ids when its rights are not ours (trace_become).
        trace_path_set(path, given->bytes, given->length);
        if (become) become = trace_become(&theirs->ids);
        look = trace_open_look(tid, dirfd, flags, true, true, path, &buffers->walk, &buffers->spare, &proc_pid);
        if (become) {
            trace_become(&g_trace.ours.ids);
            TraceCredentials as = trace_ours_as(&theirs->ids);
            judged.access = trace_access_between(theirs, &as);
        }
    }
    look = trace_look_for(&judged, judged.access, look, proc_pid);
    if (look == TRACE_LOOK_MISSING) return true;
    trace_state_lock();
    bool answer = true;
    // Still waiting for our answer: alive, so still the thread found before.
    if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0 && (t = trace_thread_find(tid)) && t->process) {
        if (look == TRACE_LOOK_READ) {
            trace_send_path(t->process, ES_EVENT_TYPE_NOTIFY_OPEN, path, 0x1);
        } else if (look == TRACE_LOOK_UNSURE) {
            trace_listener_retrace(t, request, flags);
            answer = false;
        }
    }
    trace_state_unlock();
    return answer;
}

static void trace_listener_free(TraceListener *listener) {
    close(listener->fd);
    pthread_mutex_destroy(&listener->receive_lock);
    bool locked = t_trace_holds_state; // the tracer thread when the listener was never served
    if (!locked) trace_state_lock();
    listener->client->listening = false;
    trace_client_free_if_done(listener->client);
    if (!locked) trace_state_unlock();
    free(listener);
}

// How long after a call of another caller a caller counts as not alone.
#define TRACE_LISTENER_ALONE_NS 2000000ull

// Whether `caller` is the only caller answered lately (TRACE_LISTENER_ALONE_NS).
static bool trace_listener_caller_alone(TraceListener *l, I32 caller) {
    U64 now = trace_now_ns();
    if (__atomic_exchange_n(&l->last_caller, caller, __ATOMIC_RELAXED) != caller) {
        __atomic_store_n(&l->callers_mixed_until_ns, now + TRACE_LISTENER_ALONE_NS, __ATOMIC_RELAXED);
        return false;
    }
    return now >= __atomic_load_n(&l->callers_mixed_until_ns, __ATOMIC_RELAXED);
}

// Waits for the next notification of `listener` into `request`. False when no process
// uses the filter any more. Threads wait in poll, which reports that end on every
// kernel; a receive that waits is woken by it only from Linux 6.6 on, and before that
// a thread waiting there would stay for good. So a thread receives only after poll
// saw a notification, and under `receive_lock`, having looked again: every waiting
// thread wakes at each notification, and one takes it.
static bool trace_listener_receive(TraceListener *listener, struct seccomp_notif *request) {
    for (;;) {
        struct pollfd pfd = {listener->fd, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
        if (!(pfd.revents & POLLIN)) continue;
        pthread_mutex_lock(&listener->receive_lock);
        bool received = false;
        pfd.revents = 0;
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            memset(request, 0, sizeof(*request));
            // ENOENT: the caller died meanwhile.
            received = ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_RECV, request) == 0;
        }
        pthread_mutex_unlock(&listener->receive_lock);
        if (received) return true;
    }
}

static void *trace_listener_main(void *argument) {
    TraceListener *listener = (TraceListener *)argument;
    int fd = listener->fd;
    TraceListenerBuffers *buffers = (TraceListenerBuffers *)malloc(sizeof(TraceListenerBuffers));
    Assert(buffers);
    for (;;) {
        struct seccomp_notif request;
        if (!trace_listener_receive(listener, &request)) break;
        if (!trace_listener_serve(listener, &request, buffers)) continue; // sent back to the stops
        struct seccomp_notif_resp response;
        memset(&response, 0, sizeof(response));
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // With several callers about, the answer wakes the caller the ordinary way.
        // The synchronous wake-up would run it on this thread's processor, and a
        // thread that served a caller of another processor would leave two callers
        // sharing one processor while another idles (the scheduler keeps them there,
        // each running only between two calls). A caller alone, as in a sequential
        // build, is answered synchronously: woken the ordinary way it would move to
        // the idle processor at every call. The wake-up of this thread by a caller
        // stays synchronous.
        bool ordinary = listener->sync && !trace_listener_caller_alone(listener, (I32)request.pid);
        if (ordinary) ioctl(fd, SECCOMP_IOCTL_NOTIF_SET_FLAGS, 0, 0);
        ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response); // ENOENT: the caller died meanwhile
        if (ordinary) ioctl(fd, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP, 0);
    }
    free(buffers);
    if (__atomic_sub_fetch(&listener->threads, 1, __ATOMIC_ACQ_REL) == 0) trace_listener_free(listener);
    return NULL;
}

// At the handover stop, a ftruncate of `fd` by `t` (os/os_trace.cpp): takes our own
// copy of the listener `fd` names and serves it. False when `fd` is not a seccomp
// listener or it cannot be taken; the call then runs, fails, and the launcher falls
// back on answering its listener itself.
static bool trace_take_listener(TraceThread *t, I32 fd) {
    // Only the launcher hands a listener over: the root, once, before it executes the
    // build. Any other ftruncate, a build's own listener's too, runs as untraced.
    EsClient *client = t->process->client;
    if (!client || client->handover_over || t->process->pid != client->root_pid || t->tid != t->process->pid) {
        return false;
    }
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/fd/%d", t->tid, fd);
    TracePath *target = &g_trace.path_a;
    static const char kind[] = "anon_inode:seccomp notify";
    if (fd < 0 || !trace_readlink(link, target) || strcmp(target->bytes, kind) != 0) return false;
    // From here on it is the handover: failing it, the launcher answers its listener
    // itself, and the reads go unrecorded.
    client->handover_over = true;
    int pidfd = (int)syscall(SYS_pidfd_open, t->process->pid, 0);
    int listener = pidfd >= 0 ? (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0) : -1;
    if (pidfd >= 0) close(pidfd);
    if (listener < 0) {
        trace_client_count_lost(client);
        return false;
    }
    // Kernels before 6.6 lack the synchronous wake-up: slower, still right.
    // QRL_TRACE_SYNC_WAKE=off does without it here too.
    const char *sync_choice = getenv("QRL_TRACE_SYNC_WAKE");
    bool sync = !(sync_choice && strcmp(sync_choice, "off") == 0) &&
                ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP, 0) == 0;
    TraceListener *l = (TraceListener *)calloc(1, sizeof(TraceListener));
    Assert(l);
    l->sync = sync;
    l->fd = listener;
    l->client = client;
    client->listening = true;
    pthread_mutex_init(&l->receive_lock, NULL);
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    U32 wanted = processors < 1 ? 1 : processors > TRACE_LISTENER_THREADS_MAX ? TRACE_LISTENER_THREADS_MAX : (U32)processors;
    l->threads = wanted; // before any thread runs: none may see it reach 0 early
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    U32 started = 0;
    for (U32 i = 0; i < wanted; i++) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, trace_listener_main, l) != 0) break;
        pthread_setname_np(thread, "qrl-listen");
        pthread_detach(thread);
        started++;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (started == 0) {
        trace_listener_free(l);
        trace_client_count_lost(client);
        return false;
    }
    if (started < wanted && __atomic_sub_fetch(&l->threads, wanted - started, __ATOMIC_ACQ_REL) == 0) {
        trace_listener_free(l); // the threads started all left already
    }
    return true;
}

// Lets the call of `t`, at its seccomp stop, not run, returning `result` instead.
static bool trace_skip_call(TraceThread *t, I64 result) {
#if defined(__x86_64__)
    struct user_regs_struct regs;
    if (trace_ptrace(PTRACE_GETREGS, t->tid, 0, (U64)&regs) != 0) return false;
    regs.orig_rax = (U64)-1;
    regs.rax = (U64)result;
    return trace_ptrace(PTRACE_SETREGS, t->tid, 0, (U64)&regs) == 0;
#else
    (void)t;
    (void)result;
    return false;
#endif
}

static void trace_seccomp_stop(TraceThread *t) {
    struct ptrace_syscall_info info;
    long n = trace_ptrace(PTRACE_GET_SYSCALL_INFO, t->tid, sizeof(info), (U64)&info);
    if (n <= 0 || info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        trace_resume(t, 0);
        return;
    }
    U16 call = (U16)info.seccomp.ret_data;
    trace_note_filter(t->process);
    if (call == OS_TRACE_CALL_EXECVE || call == OS_TRACE_CALL_EXECVEAT) {
        trace_exec_entry(t, call, (const U64 *)info.seccomp.args, &g_trace.path_a, &g_trace.path_b);
        trace_resume(t, 0);
        return;
    }
    if (call == OS_TRACE_CALL_FTRUNCATE && info.arch == AUDIT_ARCH_X86_64 && t->process &&
        trace_take_listener(t, (I32)info.seccomp.args[0])) {
        // Cannot fail at a seccomp stop. If it did, the call would fail, and the
        // launcher would answer its listener as well: some reads would go unrecorded.
        trace_skip_call(t, 0);
        trace_resume(t, 0);
        return;
    }
    if (call == OS_TRACE_CALL_CREDS) {
        // Looked at again at the next open, after the call.
        trace_process_context_changed(t->process, trace_call_changes_view(info.arch, info.seccomp.nr));
        trace_resume(t, 0);
        return;
    }
    if (!trace_is_file_call(call) || !t->process) {
        trace_resume(t, 0);
        return;
    }
    U32 event_type = trace_call_event_type(call);
    bool wanted = trace_process_wants(t->process, event_type);
    if (event_type == ES_EVENT_TYPE_NOTIFY_OPEN) wanted |= trace_process_wants(t->process, ES_EVENT_TYPE_NOTIFY_CREATE);
    if (!wanted) {
        trace_resume(t, 0);
        return;
    }
    t->call = call;
    t->entry_seen = false;
    t->existed = true;
    t->nr = info.seccomp.nr;
    memcpy(t->args, info.seccomp.args, sizeof(t->args));
    t->open_flags = 0;
    I32 dirfd = AT_FDCWD;
    U64 path_address = 0;
    switch (call) {
    case OS_TRACE_CALL_OPEN:
        t->open_flags = (U32)t->args[1];
        path_address = t->args[0];
        break;
    case OS_TRACE_CALL_OPENAT:
        t->open_flags = (U32)t->args[2];
        dirfd = (I32)t->args[0];
        path_address = t->args[1];
        break;
    case OS_TRACE_CALL_OPENAT2: {
        U64 how_flags = 0;
        if (t->args[3] < sizeof(U64) || !trace_read_memory(t->tid, t->args[2], &how_flags, sizeof(how_flags))) {
            t->call = 0; // the kernel will refuse it as well
            trace_resume(t, 0);
            return;
        }
        t->open_flags = how_flags;
        dirfd = (I32)t->args[0];
        path_address = t->args[1];
        break;
    }
    case OS_TRACE_CALL_CREAT:
        t->open_flags = O_CREAT | O_WRONLY | O_TRUNC;
        path_address = t->args[0];
        break;
    default: break;
    }
    if (trace_open_needs_no_exit_stop(t, dirfd, path_address, info.arch)) {
        t->call = 0;
        trace_resume(t, 0);
        return;
    }
    // Creation is told apart at entry: an O_CREAT open created the file when it did
    // not exist before (O_EXCL guarantees it without a look). Where the look cannot be
    // made with care, no creation is told: the open's write event names the file all
    // the same, and a recording counts both as a write of it.
    if ((t->open_flags & O_CREAT) && !(t->open_flags & O_EXCL)) {
        TracePath *path = &g_trace.path_a;
        TracePath *walk = &g_trace.path_b;
        if (trace_read_string(t->tid, path_address, path) && path->length > 0) {
            trace_process_context(t->process);
            struct statx st;
            int fd = trace_open_as(t->process, t->tid, dirfd, path, true, walk, &st);
            if (fd >= 0) close(fd);
            t->existed = fd >= 0 || (errno != ENOENT && errno != ENOTDIR);
        }
    }
    trace_ptrace(PTRACE_SYSCALL, t->tid, 0, 0);
}

static void trace_exit_open(TraceThread *t, I32 fd) {
    U64 flags = t->open_flags;
    // O_PATH reads and writes nothing; O_DIRECTORY opens a directory, or an
    // O_TMPFILE file that has no name yet.
    if (flags & (O_PATH | O_DIRECTORY)) return;
    I32 fflag = 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: fflag = 0x1; break;
    case O_WRONLY: fflag = 0x2; break;
    case O_RDWR: fflag = 0x3; break;
    default: break;
    }
    if (flags & O_TRUNC) fflag |= 0x2;
    if (fflag == 0) return;
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/fd/%d", t->tid, fd);
    if ((flags & O_ACCMODE) == O_RDONLY) {
        // Only a read-only open can name a directory (its type is known without asking
        // the file system).
        struct statx st;
        if (!trace_statx(AT_FDCWD, link, 0, &st) || S_ISDIR(st.stx_mode)) return;
    }
    TracePath *path = &g_trace.path_a;
    if (!trace_readlink(link, path) || path->bytes[0] != '/') return;
    bool created = (flags & O_CREAT) && ((flags & O_EXCL) || !t->existed);
    if (created) trace_send_path(t->process, ES_EVENT_TYPE_NOTIFY_CREATE, path, 0);
    trace_send_path(t->process, ES_EVENT_TYPE_NOTIFY_OPEN, path, fflag);
}

// After a file call succeeded.
static void trace_syscall_exit(TraceThread *t, U16 call, I64 result) {
    TraceProcess *p = t->process;
    const U64 *a = t->args;
    TracePath *path = &g_trace.path_b;
    TracePath *resolved = &g_trace.path_c;
    I32 dirfd = AT_FDCWD;
    U64 path_address = 0;
    switch (call) {
    case OS_TRACE_CALL_OPEN:
    case OS_TRACE_CALL_OPENAT:
    case OS_TRACE_CALL_OPENAT2:
    case OS_TRACE_CALL_CREAT: trace_exit_open(t, (I32)result); return;
    case OS_TRACE_CALL_MKDIR:
    case OS_TRACE_CALL_MKNOD: path_address = a[0]; break;
    case OS_TRACE_CALL_MKDIRAT:
    case OS_TRACE_CALL_MKNODAT:
        dirfd = (I32)a[0];
        path_address = a[1];
        break;
    case OS_TRACE_CALL_SYMLINK: path_address = a[1]; break;
    case OS_TRACE_CALL_SYMLINKAT:
        dirfd = (I32)a[1];
        path_address = a[2];
        break;
    case OS_TRACE_CALL_TRUNCATE:
        if (trace_read_string(t->tid, a[0], path) && trace_path_resolve(p, t->tid, AT_FDCWD, path, true, resolved)) {
            trace_send_path(p, ES_EVENT_TYPE_NOTIFY_TRUNCATE, resolved, 0);
        }
        return;
    case OS_TRACE_CALL_FTRUNCATE:
        if (trace_readlink_fd(t->tid, (I32)a[0], resolved) && resolved->bytes[0] == '/') {
            trace_send_path(p, ES_EVENT_TYPE_NOTIFY_TRUNCATE, resolved, 0);
        }
        return;
    case OS_TRACE_CALL_LINK:
    case OS_TRACE_CALL_LINKAT: {
        bool at = call == OS_TRACE_CALL_LINKAT;
        I32 old_dirfd = at ? (I32)a[0] : AT_FDCWD;
        I32 new_dirfd = at ? (I32)a[2] : AT_FDCWD;
        U64 flags = at ? a[4] : 0;
        TracePath *source = &g_trace.path_a;
        if (!trace_read_string(t->tid, at ? a[1] : a[0], path)) return;
        if (path->length == 0 && !(flags & AT_EMPTY_PATH)) return;
        if (!trace_path_resolve(p, t->tid, old_dirfd, path, (flags & AT_SYMLINK_FOLLOW) != 0, source)) return;
        if (!trace_read_string(t->tid, at ? a[3] : a[1], path)) return;
        if (!trace_path_resolve(p, t->tid, new_dirfd, path, false, resolved)) return;
        trace_send_link(p, source, resolved);
        return;
    }
    default: return;
    }
    if (trace_read_string(t->tid, path_address, path) && trace_path_resolve(p, t->tid, dirfd, path, false, resolved)) {
        trace_send_path(p, ES_EVENT_TYPE_NOTIFY_CREATE, resolved, 0);
    }
}

static void trace_syscall_stop(TraceThread *t) {
    struct ptrace_syscall_info info;
    long n = trace_ptrace(PTRACE_GET_SYSCALL_INFO, t->tid, sizeof(info), (U64)&info);
    if (n > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        // Kernels before 4.8 stop at the entry after the seccomp stop, and an open the
        // listener sent back stops at the entry of the call made again.
        if (t->call && !t->entry_seen && info.entry.nr == t->nr) {
            t->entry_seen = true;
            trace_ptrace(PTRACE_SYSCALL, t->tid, 0, 0);
            return;
        }
        t->call = 0;
    } else if (n > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT && t->call) {
        U16 call = t->call;
        t->call = 0;
        if (!info.exit.is_error && t->process) trace_syscall_exit(t, call, info.exit.rval);
    } else {
        t->call = 0;
    }
    trace_thread_end_retrace(t); // a call sent back that was not made again (a signal's handler ended it)
    trace_resume(t, 0);
}

static void trace_dispatch(TraceThread *t, int status);

// `child` was named by the fork/vfork/clone stop of `parent_thread`.
static void trace_new_child(TraceThread *parent_thread, int event) {
    unsigned long message = 0;
    if (trace_ptrace(PTRACE_GETEVENTMSG, parent_thread->tid, 0, (U64)&message) != 0) return;
    I32 child_tid = (I32)message;
    TraceProcess *parent = parent_thread->process;
    if (!parent || child_tid <= 0) return;
    TraceThread *c = trace_thread_find(child_tid);
    if (c && c->state != TRACE_THREAD_UNCLAIMED) return; // released already (see trace_release_held)
    // The message of a parent killed at its fork stop need not name a child any more:
    // believe only a child that is our tracee (held already, or waitable by us).
    siginfo_t info;
    if (!c && waitid(P_PID, (id_t)child_tid, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL | __WNOTHREAD) != 0) return;

    bool is_thread = false;
    if (event == PTRACE_EVENT_CLONE) {
        char task[96];
        fmt_snprintf(task, sizeof(task), "/proc/%d/task/%d", parent->pid, child_tid);
        struct stat st;
        is_thread = stat(task, &st) == 0;
    }
    bool held = c != NULL;
    if (held) {
        trace_unclaimed_unlink(c);
        c->state = TRACE_THREAD_LIVE;
    } else {
        c = trace_thread_new(child_tid);
    }
    if (is_thread) {
        trace_thread_attach(c, parent);
    } else {
        TraceProcess *p = trace_process_new(child_tid, parent->pid, parent->exe, parent->exe_length, parent->client);
        // A child sees files as its parent does and has its rights, unless it was
        // made in namespaces of its own (clone with CLONE_NEWNS or CLONE_NEWUSER).
        p->user_ns = trace_read_ns(child_tid, "user");
        p->mount_ns = trace_read_ns(child_tid, "mnt");
        if (p->mount_ns != g_trace.mount_ns_ours && p->client) __atomic_store_n(&p->client->views_mixed, 1, __ATOMIC_RELAXED);
        if (p->user_ns && p->user_ns == parent->user_ns && p->mount_ns == parent->mount_ns) {
            p->access = parent->access;
            p->view = parent->view;
            p->ptrace_differs = parent->ptrace_differs;
        }
        trace_thread_attach(c, p);
        trace_send_fork(parent, p);
    }
    if (held) trace_dispatch(c, c->held_status);
}

static void trace_timer_arm(void) {
    if (g_trace.timer_armed || g_trace.waker_timer_fd < 0) return;
    // Due before the waker can start its sleep: taken after the write, the time could
    // fall after the waker's signal, which would then not count and leave held
    // children held for good.
    U64 due = trace_now_ns() + TRACE_HOLD_LIMIT_NS;
    if (write(g_trace.waker_timer_fd, "t", 1) != 1) return;
    g_trace.timer_armed = true;
    g_trace.timer_due_ns = due;
}

// A child held for long without its parent's fork stop lost that stop: a parent
// killed between creating the child and our wait for its stop never reports it. Let
// the child go rather than hold it forever, under the process that is its parent now
// (the forking one, or the one that adopted it) when that one is traced, else
// silently. Released early, it still gets its true parent: nothing is lost.
static void trace_release_held(TraceThread *u) {
    trace_unclaimed_unlink(u);
    u->state = TRACE_THREAD_LIVE;
    if (!WIFSTOPPED(u->held_status)) {
        trace_thread_free(u); // died unclaimed long ago: nothing to tell about it
        return;
    }
    I32 tgid = u->tid, ppid = 0;
    trace_read_tgid_ppid(u->tid, &tgid, &ppid);
    TraceThread *leader = tgid != u->tid ? trace_thread_find(tgid) : NULL;
    if (leader && leader->process && leader->state == TRACE_THREAD_LIVE) {
        trace_thread_attach(u, leader->process);
    } else {
        TraceThread *parent = trace_thread_find(ppid);
        TraceProcess *owner = parent && parent->state == TRACE_THREAD_LIVE && parent->process &&
                                      parent->process->pid == ppid
                                  ? parent->process
                                  : NULL;
        TraceProcess *p = owner ? trace_process_new(u->tid, owner->pid, owner->exe, owner->exe_length, owner->client)
                                : trace_process_new(u->tid, ppid, "", 0, NULL);
        trace_thread_attach(u, p);
        if (owner) trace_send_fork(owner, p);
    }
    trace_dispatch(u, u->held_status);
}

static void trace_timer_fired(void) {
    g_trace.timer_armed = false;
    U64 now = trace_now_ns();
    TraceThread *next;
    for (TraceThread *u = g_trace.unclaimed; u; u = next) {
        next = u->next_unclaimed;
        // A dead one is kept longer: its parent's stop may only be late, and
        // releasing it costs nothing while it waits.
        U64 limit = WIFSTOPPED(u->held_status) ? TRACE_HOLD_LIMIT_NS : 10 * TRACE_HOLD_LIMIT_NS;
        if (now - u->held_since_ns >= limit) {
            trace_release_held(u);
            next = g_trace.unclaimed; // the list may have changed; released ones are gone from it
        }
    }
    if (g_trace.unclaimed) trace_timer_arm();
}

static void trace_thread_died(TraceThread *t, int status) {
    TraceProcess *p = t->process;
    if (p && t->tid == p->pid) {
        // The leader reports its death only after every other thread: the process has ended.
        trace_send_exit(p, status);
        trace_thread_free(t);
        trace_process_free(p);
        return;
    }
    trace_thread_free(t);
}

static void trace_dispatch(TraceThread *t, int status) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        trace_thread_died(t, status);
        return;
    }
    if (!WIFSTOPPED(status)) return;
    int signal = WSTOPSIG(status);
    int event = (status >> 16) & 0xff;
    switch (event) {
    case 0:
        if (signal == (SIGTRAP | 0x80)) trace_syscall_stop(t);
        else trace_resume(t, signal); // a signal on its way: deliver it unchanged
        return;
    case PTRACE_EVENT_STOP:
        // A group-stop carries the stop signal and must stay stopped (job control);
        // anything else (a new tracee's first stop: SIGTRAP) runs on.
        if (signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU) {
            trace_ptrace(PTRACE_LISTEN, t->tid, 0, 0);
        } else {
            trace_resume(t, 0);
        }
        return;
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        trace_new_child(t, event);
        trace_resume(t, 0);
        return;
    case PTRACE_EVENT_EXEC: {
        unsigned long former = 0;
        trace_ptrace(PTRACE_GETEVENTMSG, t->tid, 0, (U64)&former);
        TraceThread *execer = t;
        if ((I32)former != t->tid) {
            // A non-leader thread called execve and took over the leader's pid; its
            // own id is gone without a death report.
            TraceThread *other = trace_thread_find((I32)former);
            if (other && other->process == t->process) execer = other;
        }
        t->call = 0;
        if (t->process) trace_exec(t, execer);
        if (execer != t) trace_thread_free(execer);
        else trace_thread_forget_exec(t);
        trace_resume(t, 0);
        return;
    }
    case PTRACE_EVENT_SECCOMP:
        if (t->process) trace_seccomp_stop(t);
        else trace_resume(t, 0);
        return;
    default: trace_resume(t, 0); return;
    }
}

static void trace_report(I32 tid, int status) {
    TraceThread *t = trace_thread_find(tid);
    if (!t) {
        // A child or thread we have not met: its parent's fork stop has not come yet.
        t = trace_thread_new(tid);
        t->state = TRACE_THREAD_UNCLAIMED;
        t->held_status = status;
        t->held_since_ns = trace_now_ns();
        t->next_unclaimed = g_trace.unclaimed;
        if (g_trace.unclaimed) g_trace.unclaimed->prev_unclaimed = t;
        g_trace.unclaimed = t;
        trace_timer_arm();
        return;
    }
    if (t->state == TRACE_THREAD_UNCLAIMED) {
        t->held_status = status; // a held child that died meanwhile
        t->held_since_ns = trace_now_ns();
        return;
    }
    trace_dispatch(t, status); // orphaned threads too: without a process they produce nothing
}

// ---- Requests -------------------------------------------------------------------

static EsNewClientResult trace_start_client(TraceRequest *r) {
    if (r->pid == 0) return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED; // every process: not by following
    if (r->pid < 0 || r->pid > 0x7fffffff) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    I32 pid = (I32)r->pid;
    if (trace_ptrace(PTRACE_SEIZE, pid, 0, TRACE_OPTIONS) != 0) {
        return errno == EPERM ? ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED : ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    }
    // A record left for this pid belongs to a task that is gone (we could seize it).
    TraceThread *stale = trace_thread_find(pid);
    if (stale) {
        TraceProcess *gone = stale->process && stale->process->pid == pid ? stale->process : NULL;
        trace_thread_free(stale);
        if (gone) trace_process_free(gone);
    }

    // Not a shared path buffer: a handler may start a client in the middle of an event.
    char exe[TRACE_PATH_MAX + 1];
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    ssize_t exe_length = readlink(link, exe, sizeof(exe) - 1);
    if (exe_length < 0 || exe_length >= (ssize_t)sizeof(exe) - 1) exe_length = 0;
    exe[exe_length] = 0;
    TraceProcess *p = trace_process_new(pid, trace_read_ppid(pid), exe, exe_length, r->client);
    TraceThread *t = trace_thread_new(pid);
    trace_thread_attach(t, p);
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

static void trace_delete_client(EsClient *client) {
    client->deleted = true;
    trace_client_free_if_done(client);
}

// A child that waits for signals and does nothing else; all descriptors closed but
// `timer_fd`: for each byte read from it, it sleeps TRACE_HOLD_LIMIT_NS and signals
// itself.
//
// It leaves the signal dispositions it inherited alone. The waker is made known to
// requesters once it is seized, which may be before the child has run at all; from
// then on every signal but SIGKILL stops it, whatever the disposition, and the tracer
// thread discards the signal at that stop. Setting SIGUSR1 to SIG_IGN here would
// discard a SIGUSR1 pending at that moment, blocked or not: a request's wake-up sent
// meanwhile would be lost, and the request would wait for good.
static pid_t trace_fork_idle_child(const char *name, int timer_fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    if (timer_fd < 0) {
        syscall(SYS_close_range, 0, ~0u, 0);
        for (;;) pause();
    }
    if (timer_fd > 0) syscall(SYS_close_range, 0, (unsigned)timer_fd - 1, 0);
    syscall(SYS_close_range, (unsigned)timer_fd + 1, ~0u, 0);
    for (;;) {
        char byte;
        ssize_t n = read(timer_fd, &byte, 1);
        if (n == 0) _exit(0);
        if (n < 0) continue;
        struct timespec delay = {0, (long)TRACE_HOLD_LIMIT_NS};
        while (nanosleep(&delay, &delay) != 0) {
        }
        kill(getpid(), SIGUSR1); // a stop, where the tracer thread discards it
    }
}

static EsNewClientResult trace_probe(void) {
    pid_t helper = trace_fork_idle_child("qrl-trace-probe", -1);
    if (helper < 0) return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
    bool traced = trace_ptrace(PTRACE_SEIZE, helper, 0, PTRACE_O_EXITKILL) == 0;
    kill(helper, SIGKILL);
    int status;
    while (waitpid(helper, &status, __WALL) < 0 && errno == EINTR) {
    }
    return traced ? ES_NEW_CLIENT_RESULT_SUCCESS : ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
}

static void trace_run_request(TraceRequest *r) {
    switch (r->kind) {
    case TRACE_REQUEST_NEW_CLIENT: r->result = trace_start_client(r); break;
    case TRACE_REQUEST_DELETE_CLIENT: trace_delete_client(r->client); break;
    case TRACE_REQUEST_PROBE: r->result = trace_probe(); break;
    }
}

static void trace_run_requests(void) {
    pthread_mutex_lock(&g_trace.lock);
    TraceRequest *list = g_trace.first_request;
    g_trace.first_request = g_trace.last_request = NULL;
    __atomic_store_n(&g_trace.requests_pending, 0, __ATOMIC_RELAXED);
    // Threads the listener sent back to the stops (trace_listener_retrace), still
    // waiting for their answer: interrupted, they make their call again.
    for (U32 i = 0; i < g_trace.interrupt_count; i++) {
        TraceThread *t = trace_thread_find(g_trace.interrupts[i]);
        if (t && t->retrace) trace_ptrace(PTRACE_INTERRUPT, t->tid, 0, 0);
    }
    g_trace.interrupt_count = 0;
    pthread_mutex_unlock(&g_trace.lock);
    U64 drained;
    while (read(g_trace.wake_fd, &drained, sizeof(drained)) > 0) {
    }
    while (list) {
        TraceRequest *next = list->next;
        trace_run_request(list);
        pthread_mutex_lock(&g_trace.lock);
        list->done = true;
        pthread_cond_broadcast(&g_trace.cond);
        pthread_mutex_unlock(&g_trace.lock);
        list = next;
    }
}

// ---- The tracer thread ------------------------------------------------------------

static void trace_waker_start(void) {
    int timer[2];
    if (pipe2(timer, O_CLOEXEC) != 0) return;
    pid_t waker = trace_fork_idle_child("qrl-trace-wake", timer[0]);
    close(timer[0]);
    if (waker < 0 || trace_ptrace(PTRACE_SEIZE, waker, 0, PTRACE_O_EXITKILL) != 0) {
        // Nothing can be traced here; requests wake the thread through the eventfd.
        close(timer[1]);
        if (waker > 0) {
            kill(waker, SIGKILL);
            while (waitpid(waker, NULL, __WALL) < 0 && errno == EINTR) {
            }
        }
        return;
    }
    int pidfd = (int)syscall(SYS_pidfd_open, waker, 0);
    g_trace.waker_timer_fd = timer[1];
    g_trace.timer_armed = false;
    pthread_mutex_lock(&g_trace.lock);
    g_trace.waker_pid = waker;
    g_trace.waker_pidfd = pidfd;
    pthread_mutex_unlock(&g_trace.lock);
    if (g_trace.unclaimed) trace_timer_arm();
}

static void trace_waker_report(int status) {
    if (WIFSTOPPED(status)) {
        // A request's or the timer's signal: swallow it; the loop serves the requests.
        trace_ptrace(PTRACE_CONT, g_trace.waker_pid, 0, 0);
        if (g_trace.timer_armed && trace_now_ns() >= g_trace.timer_due_ns) trace_timer_fired();
        return;
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) return;
    close(g_trace.waker_timer_fd);
    g_trace.waker_timer_fd = -1;
    g_trace.timer_armed = false;
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.waker_pidfd >= 0) close(g_trace.waker_pidfd);
    g_trace.waker_pid = 0;
    g_trace.waker_pidfd = -1;
    pthread_mutex_unlock(&g_trace.lock);
    trace_waker_start();
}

// What decides which files we open and where our paths lead, and our mount table,
// before anything is traced (the tracer thread, holding the state lock). Listener
// threads share these: they open files as this thread does, but for trace_become.
static void trace_know_ourselves(void) {
    I32 self = (I32)g_trace.tracer_tid;
    if (!trace_read_credentials(self, &g_trace.ours)) {
        // Nothing will be found to open files as we do: every look is unsure.
        g_trace.ours = TraceCredentials{};
        g_trace.ours.ids.fsuid = g_trace.ours.ids.fsgid = ~0u;
    }
    // CAP_SETGID and CAP_SETUID: the ids of any caller may be taken for a look.
    g_trace.may_become = (g_trace.ours.capabilities & ((1ull << 6) | (1ull << 7))) == ((1ull << 6) | (1ull << 7));
    g_trace.mount_ns_ours = trace_read_ns(self, "mnt");
    if (!trace_read_root(self, &g_trace.root_dev_ours, &g_trace.root_ino_ours)) g_trace.mount_ns_ours = 0;
    TraceMounts *m = &g_trace.mounts;
    pthread_mutex_init(&m->lock, NULL);
    m->fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m->fd >= 0) trace_mounts_load(m);
}

static void *trace_thread_main(void *) {
    g_trace.tracer_tid = (pid_t)syscall(SYS_gettid);
    trace_state_lock();
    trace_know_ourselves();
    trace_waker_start();
    trace_state_unlock();
    pthread_mutex_lock(&g_trace.lock);
    g_trace.ready = true;
    pthread_cond_broadcast(&g_trace.cond);
    pthread_mutex_unlock(&g_trace.lock);

    for (;;) {
        if (__atomic_load_n(&g_trace.requests_pending, __ATOMIC_RELAXED)) {
            trace_state_lock();
            trace_run_requests();
            trace_state_unlock();
        }
        I32 waker = __atomic_load_n(&g_trace.waker_pid, __ATOMIC_RELAXED);
        int status = 0;
        pid_t pid;
        if (waker > 0) {
            // __WNOTHREAD: only our tracees (and our own idle children), never the
            // children of other threads of this process.
            pid = waitpid(-1, &status, __WALL | __WNOTHREAD);
        } else {
            pid = waitpid(-1, &status, __WALL | __WNOTHREAD | WNOHANG);
            if (pid <= 0) {
                // No waker: poll the eventfd, and look at the tracees now and then.
                struct pollfd pfd = {g_trace.wake_fd, POLLIN, 0};
                poll(&pfd, 1, g_trace.thread_count ? 5 : -1);
                continue;
            }
        }
        if (pid <= 0) continue;
        trace_state_lock();
        if (pid == waker) trace_waker_report(status);
        else trace_report(pid, status);
        trace_state_unlock();
    }
    return NULL;
}

static void trace_start_thread(void) {
    pthread_mutex_init(&g_trace.state_lock, NULL);
    pthread_mutex_init(&g_trace.lock, NULL);
    pthread_cond_init(&g_trace.cond, NULL);
    g_trace.waker_pidfd = -1;
    g_trace.waker_timer_fd = -1;
    g_trace.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Assert(g_trace.wake_fd >= 0);
    hash_map_init(&g_trace.threads.internal, hash_map_hash_pid, hash_map_equal_pid, sizeof(I64), sizeof(TraceThread *));

    // The thread takes no process signals: they belong to the rest of the program.
    // Except SIGCHLD: every stop of a tracee sends one to this thread, and were it
    // blocked here the kernel would queue it and wake another thread of the program
    // to discard it, at every stop. Not blocked, a SIGCHLD with the default action is
    // dropped when sent.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int created = pthread_create(&thread, NULL, trace_thread_main, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    Assert(created == 0);
    pthread_detach(thread);

    pthread_mutex_lock(&g_trace.lock);
    while (!g_trace.ready) pthread_cond_wait(&g_trace.cond, &g_trace.lock);
    pthread_mutex_unlock(&g_trace.lock);
}

static bool trace_on_tracer_thread(void) { return (pid_t)syscall(SYS_gettid) == g_trace.tracer_tid; }

// Wakes the tracer thread for a request (g_trace.lock held): its waker stops, which
// ends the tracer's waitpid, or its eventfd when it has no waker.
static void trace_wake_tracer(void) {
    U64 one = 1;
    ssize_t written = write(g_trace.wake_fd, &one, sizeof(one));
    (void)written;
    if (g_trace.waker_pidfd >= 0) syscall(SYS_pidfd_send_signal, g_trace.waker_pidfd, SIGUSR1, NULL, 0);
    else if (g_trace.waker_pid > 0) kill(g_trace.waker_pid, SIGUSR1);
}

// Runs `r` on the tracer thread and waits until it is done.
static void trace_request(TraceRequest *r) {
    pthread_once(&g_trace_once, trace_start_thread);
    if (trace_on_tracer_thread()) {
        trace_run_request(r); // from inside a handler
        return;
    }
    if (t_trace_holds_state) {
        // From inside a handler on a listener thread, which holds the state the tracer
        // thread would need: a deletion needs no ptrace call and runs here; a start or
        // a probe cannot.
        if (r->kind == TRACE_REQUEST_DELETE_CLIENT) trace_run_request(r);
        else r->result = ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
        return;
    }
    r->done = false;
    r->next = NULL;
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.last_request) g_trace.last_request->next = r;
    else g_trace.first_request = r;
    g_trace.last_request = r;
    __atomic_store_n(&g_trace.requests_pending, 1, __ATOMIC_RELAXED);
    trace_wake_tracer();
    while (!r->done) pthread_cond_wait(&g_trace.cond, &g_trace.lock);
    pthread_mutex_unlock(&g_trace.lock);
}

// ---- The interface ------------------------------------------------------------------

EsNewClientResult es_new_client(EsClient **client, EsHandler *handler, void *context, I64 root_pid) {
    if (!client || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    *client = NULL;
    EsClient *c = (EsClient *)calloc(1, sizeof(EsClient));
    if (!c) return ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    c->handler = handler;
    c->context = context;
    c->root_pid = (I32)root_pid;
    TraceRequest r = {};
    r.kind = TRACE_REQUEST_NEW_CLIENT;
    r.pid = root_pid;
    r.client = c;
    trace_request(&r);
    if (r.result != ES_NEW_CLIENT_RESULT_SUCCESS) {
        free(c);
        return r.result;
    }
    *client = c;
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

EsReturn es_subscribe(EsClient *client, const U32 *events, U32 count) {
    if (!client || (count > 0 && !events)) return ES_RETURN_ERROR;
    U64 bits = 0;
    for (U32 i = 0; i < count; i++) {
        if (events[i] >= 64) return ES_RETURN_ERROR;
        bits |= 1ull << events[i];
    }
    __atomic_fetch_or(&client->subscribed, bits, __ATOMIC_RELAXED);
    return ES_RETURN_SUCCESS;
}

void es_delete_client(EsClient *client) {
    if (!client) return;
    TraceRequest r = {};
    r.kind = TRACE_REQUEST_DELETE_CLIENT;
    r.client = client;
    trace_request(&r);
}

U32 es_traced_process_count(void) {
    pthread_once(&g_trace_once, trace_start_thread);
    trace_state_lock();
    U32 count = g_trace.process_count;
    trace_state_unlock();
    return count;
}

EsNewClientResult es_probe(void) {
    TraceRequest r = {};
    r.kind = TRACE_REQUEST_PROBE;
    trace_request(&r);
    return r.result;
}
