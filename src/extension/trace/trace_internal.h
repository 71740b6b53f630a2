// The follow source's own header: what its files share (trace_model.cpp,
// trace_proc.cpp, trace_paths.cpp, trace_stops.cpp, trace_listener.cpp,
// trace_tracer.cpp). Nothing outside extension/trace includes it.
//
// The follow source records process trees through ptrace, with no privileges.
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
// Read-only opens come through a seccomp listener instead (trace_listener.cpp).
//
// Order: a new child's first stop can reach us before its parent's fork stop; the
// child is then held stopped until that stop names it, so its fork event comes
// before anything it does. A process's exit event comes from its leader's death
// report, after all its threads ended; exit stops (PTRACE_EVENT_EXIT) would only cost
// a stop per thread, so they are not asked for.
//
// What a process cost (SourceCost) is read at its exit_group call, which the filter
// sends to the listener (or to a stop, without one): once per process, not per thread,
// while the caller waits for us and cannot end, its memory still there. Its processor
// time is read once more at the death report, to count the kernel's work of ending it
// (giving back its memory, closing its files: half a millisecond for the smallest
// process on a VM, more for larger ones) and what its other threads ran until they
// were stopped. The death report alone would not do: a zombie has no memory left to
// measure; the tracer's wait4 tells its time and peak together with those of the
// children it reaped; and once our wait took the report, the real parent may reap it
// and its pid pass to another process at any moment. So that second reading goes
// through the process's /proc directory, opened at the call, which stays bound to it;
// when the parent was quicker, the time stops at the exit_group call. A process that
// ends otherwise (killed by a signal; its last thread calling plain exit; a recorder
// without the launcher's filter) has its cost unknown. See trace_proc.cpp.
//
// ---- Threads and locks ------------------------------------------------------------
//
// Threads:
//   tracer thread    one per process (trace_thread_main): every ptrace call, every
//                    stop, the requests; waits only in waitpid (or, with no waker, in
//                    poll on an eventfd).
//   listener threads up to TRACE_LISTENER_THREADS_MAX per recorded tree: its seccomp
//                    notifications (execve paths, changes of rights or views,
//                    read-only opens).
//   requesters       any thread calling source_new_client, source_delete_client or
//                    source_probe: they queue a request and wait for the tracer thread.
//   the waker        a child process, not a thread: its stops end the tracer's waitpid.
//
// Locks, taken in this order:
//   g_trace.state_lock  the process model: g_trace.threads and the records it leads to
//                       (TraceProcess, TraceThread, their fields), the clients' seq,
//                       process_count, deleted, listening, handover_over, filter_seen,
//                       root_ran, the unclaimed list, the counts, g_trace.paths and
//                       g_trace.cmdline. Held by the tracer thread while it serves a
//                       stop or a request, by a listener thread while it looks up or
//                       changes a process or delivers. No holder looks into a network
//                       or user-space file system (their servers may wait for us), and
//                       none waits for the tracer thread. Handlers run with it held,
//                       one at a time.
//   g_trace.lock (+cond) the requests and interrupts queued for the tracer thread, the
//                       waker's pid and pidfd, `ready`.
//   g_trace.mounts.lock the mount table (a leaf: nothing is taken under it).
//   TraceListener.receive_lock  one receiver of a listener at a time (a leaf).
// Atomic: SourceClient.subscribed, .views_mixed, .retraces; TraceListener.threads,
//   .last_caller, .callers_mixed_until_ns; a message's refcount; requests_pending (a
//   hint read without the lock).
// Set once before anything is traced, then only read: g_trace.ours, .may_become,
//   .guards_rights, .mount_ns_ours, .root_dev_ours, .root_ino_ours, .tracer_tid.
// Tracer thread only: the waker's timer (waker_timer_fd, timer_armed, timer_due_ns).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/openat2.h>
#include <linux/ptrace.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Most threads whose reads and writes are summed for a process's cost; a process with
// more has them unknown.
#define TRACE_COST_THREADS_MAX 64

// Longest path the kernel accepts, including its NUL.
#define TRACE_PATH_MAX 4096
// How long a new child may wait for its parent's fork stop (see trace_release_held).
#define TRACE_HOLD_LIMIT_NS 200000000ull

// Room for a /proc prefix or a base directory joined in front of a path.
#define TRACE_PATH_CAPACITY (2 * TRACE_PATH_MAX + 64)

struct SourceClient {
    SourceHandler *handler;
    void *context;
    U64 subscribed;     // bit per event type; atomic (source_subscribe runs on any thread)
    U64 seq;            // global_seq_num of the last message
    U32 process_count;  // traced processes that belong to this client
    bool deleted;       // after source_delete_client: silent, freed with its last process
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
    SourceMessage message;
};

struct TraceMessageBuilder {
    U8 *cursor;
    U8 *end;
};

// Bytes to reserve for one string of a message (with its NUL) and for an array.
#define TRACE_STRING_BYTES(n) ((U64)(n) + 1)
#define TRACE_ARRAY_BYTES(T, n) ((U64)(n) * sizeof(T) + alignof(T))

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
    // Read at its exit_group call (trace_process_note_cost); -1 until then.
    SourceCost cost;
    int proc_dir; // its /proc directory from then on (trace_cost_read); -1 before
    // Its memory is its own: not shared with the process that made it (a vfork, a
    // clone with CLONE_VM), as far as we know. Until its exec, a child of unknown
    // making counts as sharing.
    bool own_memory;
    // A thread of it ended (or an exec ended all but one): the kernel keeps what that
    // thread read and wrote together with what the children it reaped did.
    bool thread_ended;
    TraceAccess access;
    TraceView view;
    bool ptrace_differs; // its right to look into other processes' /proc files differs from ours
    U64 user_ns, mount_ns; // inodes of its namespaces when its context was worked out
    I32 original_ppid;
    char *exe; // NUL-terminated, heap; the program the process runs
    I64 exe_length;
    SourceClient *client;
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

    // Seized only to be let go at its next stop (trace_start_client): no process.
    bool letting_go;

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

// Room for the paths one stop works with (tracer thread, with the state lock): each
// names its role, and a function is given the ones it works in.
struct TraceStopPaths {
    TracePath given;       // a path as the tracee gave it
    TracePath resolved;    // the path the kernel resolved, or one made absolute
    TracePath source;      // the existing file of a link
    TracePath walk;        // a name of ours that leads where the tracee's leads
    TracePath cwd;         // the working directory at an exec
    TracePath executed;    // the path an exec was given, made absolute
    TracePath interpreter; // the interpreter a "#!" script names
    TracePath spare;       // room to work in
};

struct TraceRequest {
    TraceRequestKind kind;
    bool done;
    I64 pid;
    SourceClient *client;
    SourceResult result;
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

// ---- File systems the recorder must not look into (trace_paths.cpp) ---------------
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
    // We hold CAP_SYS_PTRACE for a user other than root: a process of the user whose
    // rights rise is not followed (trace_rights_raised).
    bool guards_rights;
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
    TraceStopPaths paths;
    char *cmdline;
    I64 cmdline_capacity;
};

#ifndef RESOLVE_CACHED
#define RESOLVE_CACHED 0x20
#endif
#ifndef RESOLVE_IN_ROOT
#define RESOLVE_IN_ROOT 0x10
#endif

// What a look at an open's path before the call tells, with our own rights.
enum TraceOpenLook : U8 {
    TRACE_LOOK_MISSING, // the file is not there, whoever looks in our view: the open fails
    TRACE_LOOK_NOTHING, // the open produces no event, whoever opens it (a directory)
    TRACE_LOOK_DENIED,  // we may not open it to read
    TRACE_LOOK_READ,    // we may read the file now in `path`
    TRACE_LOOK_UNSURE,  // only the call's result tells
};

enum TraceWalk : U8 {
    TRACE_WALK_DONE,
    TRACE_WALK_FAILED,  // a link could not be read, or leads too far
    TRACE_WALK_CAREFUL, // it would read a link in a file system to be careful with
};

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
    SourceClient *client;    // its tree's; kept while the threads serve (client->listening)
    U32 threads;         // atomic: the last thread to leave closes the listener
    bool sync;           // answers may wake callers synchronously (Linux 6.6)
    bool receive_ends;   // a waiting receive ends with the filter (Linux 6.6; trace_listener_receive)
    pthread_mutex_t receive_lock; // one receiver at a time, before 6.6
    I32 last_caller;     // atomic: the thread whose call was answered last
    U64 callers_mixed_until_ns; // atomic: another caller was answered this recently
};

extern TraceState g_trace;
extern __thread bool t_trace_holds_state; // this thread holds g_trace.state_lock
extern pthread_once_t g_trace_once;

// ---- Functions the files share ----------------------------------------------------

// trace_model.cpp
void trace_state_lock(void);
void trace_state_unlock(void);
void *trace_builder_push(TraceMessageBuilder *b, U64 size, U64 alignment);
SourceString trace_builder_string(TraceMessageBuilder *b, const void *bytes, I64 length);
TraceThread *trace_thread_find(I32 tid);
TraceThread *trace_thread_new(I32 tid);
void trace_unclaimed_unlink(TraceThread *t);
void trace_thread_attach(TraceThread *t, TraceProcess *p);
void trace_thread_forget_exec(TraceThread *t);
void trace_thread_end_retrace(TraceThread *t);
void trace_thread_free(TraceThread *t);
char *trace_strdup(const char *bytes, I64 length);
TraceProcess *trace_process_new(I32 pid, I32 original_ppid, const char *exe, I64 exe_length, SourceClient *client);
void trace_client_free_if_done(SourceClient *client);
void trace_process_free(TraceProcess *p);
bool trace_process_wants(TraceProcess *p, U32 event_type);
SourceMessage *trace_message_new(TraceProcess *p, U32 event_type, U64 payload, TraceMessageBuilder *b);
void trace_client_count_lost(SourceClient *client);
void trace_note_filter(TraceProcess *p);
void trace_deliver(TraceProcess *p, SourceMessage *m);
U64 trace_now_ns(void);
void trace_send_fork(TraceProcess *parent, TraceProcess *child);
U32 trace_process_io_threads(const TraceProcess *p, I32 *tids);
void trace_process_note_cost(TraceProcess *p, const SourceCost *cost, int dir);
void trace_send_exit(TraceProcess *p, int status);
void trace_send_path(TraceProcess *p, U32 event_type, const TracePath *path, I32 fflag);
void trace_send_link(TraceProcess *p, const TracePath *source, const TracePath *target);

// trace_proc.cpp
I64 trace_read_cmdline(I32 pid);
bool trace_read_tgid_ppid(I32 tid, I32 *tgid, I32 *ppid);
U64 trace_read_ns(I32 tid, const char *kind);
bool trace_statx(int dirfd, const char *path, int flags, struct statx *out);
bool trace_read_credentials(I32 tid, TraceCredentials *out);
TraceAccess trace_access_between(const TraceCredentials *theirs, const TraceCredentials *ours);
void trace_process_context(TraceProcess *p);
void trace_process_context_changed(TraceProcess *p, bool view_too);
bool trace_become(const TraceIds *ids);
TraceCredentials trace_ours_as(const TraceIds *ids);
void trace_know_ourselves(void);
const char *trace_rights_raised(I32 pid);
int trace_cost_read(I32 pid, I32 tid, const I32 *threads, U32 thread_count, SourceCost *out);
void trace_read_final_cpu(I32 pid, int dir, SourceCost *out);

// trace_paths.cpp
bool trace_readlink(const char *link, TracePath *out);
bool trace_readlink_fd(I32 tid, I32 fd, TracePath *out);
bool trace_read_string(I32 tid, U64 address, TracePath *out);
bool trace_read_memory(I32 tid, U64 address, void *buffer, U64 size);
void trace_path_set(TracePath *out, const char *bytes, I64 length);
void trace_path_append(TracePath *out, const char *relative, I64 length);
void trace_mounts_load(TraceMounts *m);
U64 trace_mount_id(int fd, const struct statx *st);
bool trace_mounts_careful_for(I32 pid, U64 id);
int trace_open_as(const TraceProcess *p, I32 tid, I32 dirfd, const TracePath *path, bool follow, TracePath *work,
                  struct statx *st);
bool trace_path_resolve(const TraceProcess *p, I32 tid, I32 dirfd, const TracePath *path, bool follow, TracePath *walk,
                        TracePath *out);
TraceOpenLook trace_open_look(I32 tid, I32 dirfd, U64 flags, bool settle, bool user_space_only, TracePath *path,
                              TracePath *walk, TracePath *spare, I32 *proc_pid);
TraceOpenLook trace_look_for(const TraceProcess *p, TraceAccess access, TraceOpenLook look, I32 proc_pid);

// trace_stops.cpp
void trace_exec_entry(TraceThread *t, U16 call, const U64 *args, TracePath *path, TracePath *base);
void trace_timer_arm(void);
void trace_timer_fired(void);
void trace_report(I32 tid, int status);

// trace_listener.cpp
bool trace_call_changes_view(U32 arch, U64 nr);
bool trace_take_listener(TraceThread *t, I32 fd, TracePath *target);

// trace_tracer.cpp
long trace_ptrace(long request, I32 pid, U64 address, U64 data);
void trace_wake_tracer(void);
