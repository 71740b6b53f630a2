// The kernel side of recording every process (see system_probe.h): tracepoint programs
// that turn each fork, exec, exit and successful open on the machine into records on
// one ring buffer, which system_probe.cpp reads.
//
// Everything a record names is read in the kernel at the event, because the process
// may be gone by the time user space looks: the argument area of a new image, the
// working directory and the path of an opened file (walked up dentries and mounts to
// the task's root, nearest name first; user space reverses them).
//
// Records have a fixed header and up to three variable fields. They are built in a
// per-CPU scratch buffer and copied out with bpf_ringbuf_output, so a record takes only
// the bytes it has (a reservation would need a constant size). An exec's argument area
// goes first, as RECORD_ARGS chunks, then the RECORD_EXEC itself. Programs on a
// tracepoint do not nest on one CPU, so one scratch buffer per CPU is enough.
//
// Every record that does not fit is counted in `lost_records`, which user space reads
// through the skeleton's mapping, and each record carries the count as it was written:
// user space places each loss in the stream, before the first record written after it.
//
// The layout below is repeated in system_probe.cpp; change both together.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

#define RECORD_FORK 1
#define RECORD_EXEC 2
#define RECORD_EXIT 3
#define RECORD_OPEN 4
#define RECORD_ARGS 5

// record.flags
#define RECORD_TRUNCATED(field) (1u << (field))    // the field hit its size limit
#define RECORD_ABSENT(field) (1u << (4 + (field))) // the field has no value
#define RECORD_INTERP_UNKNOWN (1u << 8)            // exec seen without its bprm

// Fields: FORK  [0] the parent's program (names)
//         EXEC  [0] the filename given to exec (string) [1] bprm->interp (string)
//               [2] the working directory (names)
//         EXIT  [0] the program (names), after a struct record_cost
//         OPEN  [0] the opened file (names) [1] the program (names)
//         ARGS  [0] bytes of the argument area, from offset `value`
// "names": the path's components from the leaf up, each NUL-terminated; none for "/".
// "string": NUL-terminated.
struct record {
    u32 kind;
    u32 size;  // header and fields
    u64 time;  // CLOCK_BOOTTIME, ns
    u64 aux;   // EXEC, ARGS: length of the whole argument area
    s32 pid;   // thread-group id
    s32 ppid;  // real parent's thread-group id
    s32 tid;   // the thread
    s32 value; // FORK: child pid; EXIT: wait status; OPEN: 0x1 read 0x2 write; ARGS: offset
    u32 flags;
    u32 lengths[3];
    u64 lost;  // lost_records when the record was written
};

#define COST_UNKNOWN ((u64)-1)

// What an EXIT's process cost, between the header and the fields; COST_UNKNOWN where
// the kernel does not keep it. The process's own, every thread, not its children's.
// The last thread's sum_exec_runtime leaves out what it ran since the scheduler last
// accounted it (at a tick, a switch or a wake-up): the kernel books that only at the
// thread's final switch, after the tracepoint. So the time falls short by up to a tick,
// and a short command that was never switched out nor ticked shows none.
struct record_cost {
    u64 runtime_ns;   // the threads' sum_exec_runtime: processor time to the nanosecond
    u64 user_ticks;   // the threads' utime and stime as the tick sampled them (ns): only
    u64 system_ticks; //   their ratio is used, to split runtime_ns as cputime_adjust does
    u64 peak_rss_pages;
    u64 read_chars;   // ioac.rchar, ioac.wchar: bytes moved by read-like and write-like calls
    u64 written_chars;
};

#define SCRATCH_SIZE 32768
// Every write starts below WRITE_LIMIT (positions are masked with it for the verifier)
// and is at most STRING_MAX long, so it stays inside the scratch buffer.
#define WRITE_LIMIT 16384
#define STRING_MAX 4096
#define NAME_SIZE 256 // NAME_MAX and its NUL
// A path of PATH_MAX bytes fits; the last name may start just below that.
#define PATH_FIELD_MAX (STRING_MAX + NAME_SIZE)
#define PATH_STEPS_MAX 4096
#define ARGS_CHUNK 16384
#define ARGS_MAX (16u << 20) // above what exec allows (3/4 of an 8 MiB stack)

_Static_assert(sizeof(struct record) == 64, "the header is shared with user space");
_Static_assert(sizeof(struct record_cost) == 48, "the cost is shared with user space");
_Static_assert(sizeof(struct record) + 2 * STRING_MAX + PATH_FIELD_MAX <= WRITE_LIMIT, "exec fits");
_Static_assert(sizeof(struct record) + ARGS_CHUNK <= SCRATCH_SIZE - 8, "a chunk fits");
_Static_assert(WRITE_LIMIT + STRING_MAX <= SCRATCH_SIZE - 8, "writes stay inside");

#define CLONE_THREAD_FLAG 0x00010000
#define SIGNAL_GROUP_EXIT_FLAG 0x00000004
#define S_IFMT_BITS 00170000
#define S_IFDIR_BITS 0040000
#define FMODE_READ_BIT 0x1
#define FMODE_WRITE_BIT 0x2
#define O_TRUNC_FLAG 01000
#define O_CREAT_FLAG 0100
#define O_WRONLY_FLAG 01
#define O_APPEND_FLAG 02000
#define OPEN_APPEND_ACCESS 0x8 // SOURCE_OPEN_APPEND

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 32 << 20); // set by user space before loading
} events SEC(".maps");

struct scratch {
    u8 bytes[SCRATCH_SIZE - 8];
    // The path walk's write position. Kept here rather than in the walk's state on the
    // stack: the verifier then sees an unknown number, not one that grows a little with
    // each pass, and is done with the loop body after a pass or two.
    u32 walk_position;
    u32 unused;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, u32);
    __type(value, struct scratch);
} scratch SEC(".maps");

// The open flags of each thread inside an open call, from its entry to its exit. LRU:
// a thread killed inside the call leaves its entry behind.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, u64);
    __type(value, u32);
} open_flags SEC(".maps");

// Processes whose end a client waits for (the roots of recorded commands): their exit
// record wakes the reader at once rather than on its timer.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, s32);
    __type(value, u8);
} wake_on_exit SEC(".maps");

// The reader's own process: its opens (a script's first line) are not recorded.
const volatile __s32 self_tgid = 0;
// Bytes waiting in the ring buffer that make a record wake the reader.
const volatile __u64 wakeup_bytes = 1 << 20;

__u64 lost_records = 0;
// Set by user space while some client records: otherwise every program returns at
// once, so that a service nobody records with costs the machine next to nothing.
__u32 recording = 0;

// `value & mask`, done even where the compiler can prove it changes nothing: the
// verifier cannot, and wants to see the bound.
static __always_inline u64 masked(u64 value, u64 mask) {
    asm volatile("%[value] &= %[mask]" : [value] "+r"(value) : [mask] "i"(mask));
    return value;
}

static __always_inline struct scratch *scratch_get(void) {
    u32 zero = 0;
    return bpf_map_lookup_elem(&scratch, &zero);
}

static __always_inline u8 *scratch_buffer(void) {
    struct scratch *s = scratch_get();
    return s ? s->bytes : 0;
}

// Waking the reader for each record costs more than the rest of the program (an
// interrupt, often a context switch); it is woken once a good part of the buffer is
// full, and otherwise drains it on its own timer.
static __always_inline void emit(u8 *buffer, u32 size, bool wake_now) {
    ((struct record *)buffer)->lost = *(volatile __u64 *)&lost_records;
    u64 wake = wake_now || bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) >= wakeup_bytes ? BPF_RB_FORCE_WAKEUP
                                                                                          : BPF_RB_NO_WAKEUP;
    if (bpf_ringbuf_output(&events, buffer, masked(size, SCRATCH_SIZE - 1), wake) != 0)
        __sync_fetch_and_add(&lost_records, 1);
}

static __always_inline struct record *record_begin(u8 *buffer, u32 kind, struct task_struct *task, u64 now) {
    struct record *r = (struct record *)buffer;
    u64 id = bpf_get_current_pid_tgid();
    r->kind = kind;
    r->size = sizeof(struct record);
    r->time = now;
    r->aux = 0;
    r->pid = (s32)(id >> 32);
    r->ppid = BPF_CORE_READ(task, real_parent, tgid);
    r->tid = (s32)id;
    r->value = 0;
    r->flags = 0;
    r->lengths[0] = 0;
    r->lengths[1] = 0;
    r->lengths[2] = 0;
    return r;
}

// ---- Paths -------------------------------------------------------------------------

struct walk {
    struct dentry *dentry;
    struct vfsmount *vfsmnt;
    struct mount *mnt;
    struct dentry *mnt_root; // the mount's top, read once per mount
    struct dentry *root_dentry;
    struct vfsmount *root_mnt;
    u32 end;
    u32 truncated;
    u32 unreachable; // ended at a dentry that is its own parent but no mount's root
};

static __always_inline struct mount *real_mount(struct vfsmount *vfsmnt) {
    return (struct mount *)((u8 *)vfsmnt - bpf_core_field_offset(struct mount, mnt));
}

static int walk_step(u32 index, void *data) {
    struct walk *w = data;
    // Locals only: BPF_CORE_READ would relocate a field of struct walk too.
    struct dentry *dentry = w->dentry;
    struct vfsmount *vfsmnt = w->vfsmnt;
    struct mount *mnt = w->mnt;
    if (dentry == w->root_dentry && vfsmnt == w->root_mnt) return 1;
    if (dentry == w->mnt_root) {
        // The top of a mount: go on from where it is mounted.
        struct mount *parent = BPF_CORE_READ(mnt, mnt_parent);
        if (!parent || parent == mnt) return 1;
        w->dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
        w->mnt = parent;
        w->vfsmnt = &parent->mnt;
        vfsmnt = w->vfsmnt;
        w->mnt_root = BPF_CORE_READ(vfsmnt, mnt_root);
        return 0;
    }
    struct dentry *up = BPF_CORE_READ(dentry, d_parent);
    if (!up || up == dentry) {
        w->unreachable = 1;
        return 1;
    }
    u32 zero = 0;
    struct scratch *s = bpf_map_lookup_elem(&scratch, &zero);
    if (!s) return 1;
    u32 position = s->walk_position;
    if (position + NAME_SIZE > w->end || position >= WRITE_LIMIT) {
        w->truncated = 1;
        return 1;
    }
    const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
    long n = bpf_probe_read_kernel_str(s->bytes + masked(position, WRITE_LIMIT - 1), NAME_SIZE, name);
    if (n <= 0) {
        w->truncated = 1;
        return 1;
    }
    s->walk_position = position + (u32)n;
    w->dentry = up;
    return 0;
}

// Writes the names of `path` up to the task's root into field `field` at `position`;
// returns the new position. `unreachable`, when given, says whether the path ended
// outside any mount's tree (a pipe's or socket's).
static __always_inline u32 put_path(u8 *buffer, u32 position, int field, const struct path *path,
                                    struct task_struct *task, u32 *unreachable) {
    struct record *r = (struct record *)buffer;
    struct scratch *s = scratch_get();
    if (!s) return position;
    struct dentry *dentry = BPF_CORE_READ(path, dentry);
    struct vfsmount *vfsmnt = BPF_CORE_READ(path, mnt);
    if (!dentry || !vfsmnt) {
        r->flags |= RECORD_ABSENT(field);
        return position;
    }
    struct walk w = {};
    w.dentry = dentry;
    w.vfsmnt = vfsmnt;
    w.mnt = real_mount(vfsmnt);
    w.mnt_root = BPF_CORE_READ(vfsmnt, mnt_root);
    struct fs_struct *fs = BPF_CORE_READ(task, fs);
    if (fs) {
        w.root_dentry = BPF_CORE_READ(fs, root.dentry);
        w.root_mnt = BPF_CORE_READ(fs, root.mnt);
    }
    s->walk_position = position;
    w.end = position + PATH_FIELD_MAX;
    bpf_loop(PATH_STEPS_MAX, walk_step, &w, 0);
    if (w.truncated) r->flags |= RECORD_TRUNCATED(field);
    if (unreachable) *unreachable = w.unreachable;
    u32 end = s->walk_position;
    if (end < position || end > position + PATH_FIELD_MAX) end = position; // cannot happen
    r->lengths[field] = end - position;
    return end;
}

// The program file of the task (its mm's exe_file).
static __always_inline u32 put_program(u8 *buffer, u32 position, int field, struct task_struct *task) {
    struct record *r = (struct record *)buffer;
    struct file *exe = BPF_CORE_READ(task, mm, exe_file);
    if (!exe) {
        r->flags |= RECORD_ABSENT(field);
        return position;
    }
    return put_path(buffer, position, field, &exe->f_path, task, 0);
}

// A NUL-terminated kernel string into field `field`.
static __always_inline u32 put_string(u8 *buffer, u32 position, int field, const char *string) {
    struct record *r = (struct record *)buffer;
    if (!string || position >= WRITE_LIMIT) {
        r->flags |= RECORD_ABSENT(field);
        return position;
    }
    long n = bpf_probe_read_kernel_str(buffer + masked(position, WRITE_LIMIT - 1), STRING_MAX, string);
    if (n <= 0) {
        r->flags |= RECORD_ABSENT(field);
        return position;
    }
    if (n == STRING_MAX) r->flags |= RECORD_TRUNCATED(field);
    r->lengths[field] = (u32)n;
    return position + (u32)n;
}

static __always_inline void record_end(u8 *buffer, u32 position) {
    ((struct record *)buffer)->size = position;
    emit(buffer, position, false);
}

// ---- Fork ----------------------------------------------------------------------------

// task_newtask runs in the parent, before the child can run, so the child's own
// records always come after this one. It tells threads by their clone flags.
SEC("tracepoint/task/task_newtask")
int on_task_newtask(struct trace_event_raw_task_newtask *ctx) {
    if (!recording || (ctx->clone_flags & CLONE_THREAD_FLAG)) return 0;
    u8 *buffer = scratch_buffer();
    if (!buffer) return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct record *r = record_begin(buffer, RECORD_FORK, task, bpf_ktime_get_boot_ns());
    r->value = ctx->pid;
    record_end(buffer, put_program(buffer, sizeof(struct record), 0, task));
    return 0;
}

// ---- Exec ----------------------------------------------------------------------------

struct args_walk {
    u8 *buffer;
    u64 start;
    u64 total;
    u64 time;
    struct task_struct *task;
};

static int args_step(u32 index, void *data) {
    struct args_walk *a = data;
    u64 offset = (u64)index * ARGS_CHUNK;
    if (offset >= a->total) return 1;
    u64 length = a->total - offset;
    if (length > ARGS_CHUNK) length = ARGS_CHUNK;
    struct record *r = record_begin(a->buffer, RECORD_ARGS, a->task, a->time);
    r->aux = a->total;
    r->value = (s32)offset;
    r->lengths[0] = (u32)length;
    u32 n = (u32)length;
    if (n > ARGS_CHUNK) return 1;
    if (bpf_probe_read_user(a->buffer + sizeof(struct record), n, (const void *)(a->start + offset)) != 0) {
        // Pages of a brand-new stack are resident; if one is not, the rest is lost.
        __sync_fetch_and_add(&lost_records, 1);
        return 1;
    }
    record_end(a->buffer, sizeof(struct record) + n);
    return 0;
}

// The new image's arguments, cwd and names. `filename` is bprm->filename; `interp`
// is bprm->interp (which differs from it for a "#!" script), null when unknown.
static __always_inline int on_exec(const char *filename, const char *interp) {
    if (!recording) return 0;
    u8 *buffer = scratch_buffer();
    if (!buffer) return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    u64 now = bpf_ktime_get_boot_ns();

    struct mm_struct *mm = BPF_CORE_READ(task, mm);
    u64 start = BPF_CORE_READ(mm, arg_start);
    u64 end = BPF_CORE_READ(mm, arg_end);
    u64 total = end > start ? end - start : 0;
    if (total > ARGS_MAX) total = ARGS_MAX;
    struct args_walk a = {.buffer = buffer, .start = start, .total = total, .time = now, .task = task};
    bpf_loop((u32)((total + ARGS_CHUNK - 1) / ARGS_CHUNK), args_step, &a, 0);

    struct record *r = record_begin(buffer, RECORD_EXEC, task, now);
    r->aux = total;
    u32 position = put_string(buffer, sizeof(struct record), 0, filename);
    if (interp) {
        position = put_string(buffer, position, 1, interp);
    } else {
        r->flags |= RECORD_ABSENT(1) | RECORD_INTERP_UNKNOWN;
    }
    struct fs_struct *fs = BPF_CORE_READ(task, fs);
    if (fs) {
        position = put_path(buffer, position, 2, &fs->pwd, task, 0);
    } else {
        r->flags |= RECORD_ABSENT(2);
    }
    record_end(buffer, position);
    return 0;
}

// Preferred: the raw tracepoint has the bprm, and with it the interpreter of a script.
SEC("raw_tracepoint/sched_process_exec")
int on_exec_raw(struct bpf_raw_tracepoint_args *ctx) {
    struct linux_binprm *bprm = (struct linux_binprm *)ctx->args[2];
    return on_exec(BPF_CORE_READ(bprm, filename), BPF_CORE_READ(bprm, interp));
}

// Where raw tracepoints are refused: the filename from the event, no interpreter.
SEC("tracepoint/sched/sched_process_exec")
int on_exec_plain(struct trace_event_raw_sched_process_exec *ctx) {
    u32 location = ctx->__data_loc_filename;
    return on_exec((const char *)ctx + (location & 0xffff), 0);
}

// ---- Exit ----------------------------------------------------------------------------

// What the process cost, read at its last thread's exit. The kernel keeps a process's
// own counters apart from its reaped children's (cutime, cstime, cmaxrss), except for the
// I/O ones, which a reaping parent adds to its own (see exit_cost).
//
// Only the fields below are read, through these local views of the kernel's structs:
// each is checked against the running kernel's types when the programs load, and one it
// lacks leaves its value unknown and changes nothing else. The I/O counters exist only
// with CONFIG_TASK_XACCT; the views compile where the build machine's kernel lacks them.
// Every read sits behind its check and a barrier_var on its struct's pointer: without
// the barrier the compiler may compute a field's address before the check, and the
// verifier refuses the program where libbpf poisoned that computation.
struct task_io_accounting___cost {
    u64 rchar;
    u64 wchar;
} __attribute__((preserve_access_index));

struct sched_entity___cost {
    u64 sum_exec_runtime;
} __attribute__((preserve_access_index));

struct task_struct___cost {
    struct sched_entity___cost se;
    struct list_head thread_node;
    u64 utime;
    u64 stime;
    struct task_io_accounting___cost ioac;
} __attribute__((preserve_access_index));

struct signal_struct___cost {
    struct list_head thread_head;
    seqlock_t stats_lock;
    u64 utime;
    u64 stime;
    u64 cutime;
    u64 cstime;
    unsigned long maxrss;
    struct task_io_accounting___cost ioac;
    unsigned long long sum_sched_runtime;
} __attribute__((preserve_access_index));

#define COST_THREADS_MAX 65536
#define COST_PASSES 3

// Whether the threads can be walked and their processor time summed.
#define COST_CPU_FIELDS                                                                                      \
    (bpf_core_field_exists(struct task_struct___cost, thread_node) &&                                        \
     bpf_core_field_exists(struct task_struct___cost, se.sum_exec_runtime) &&                                \
     bpf_core_field_exists(struct task_struct___cost, utime) &&                                              \
     bpf_core_field_exists(struct task_struct___cost, stime) &&                                              \
     bpf_core_field_exists(struct signal_struct___cost, thread_head) &&                                      \
     bpf_core_field_exists(struct signal_struct___cost, sum_sched_runtime) &&                                \
     bpf_core_field_exists(struct signal_struct___cost, utime) &&                                            \
     bpf_core_field_exists(struct signal_struct___cost, stime))
// Whether their bytes moved can be summed too.
#define COST_IO_FIELDS                                                                                       \
    (bpf_core_field_exists(struct task_struct___cost, ioac.rchar) &&                                         \
     bpf_core_field_exists(struct task_struct___cost, ioac.wchar) &&                                         \
     bpf_core_field_exists(struct signal_struct___cost, ioac.rchar) &&                                       \
     bpf_core_field_exists(struct signal_struct___cost, ioac.wchar) &&                                       \
     bpf_core_field_exists(struct signal_struct___cost, cutime) &&                                           \
     bpf_core_field_exists(struct signal_struct___cost, cstime))

// One pass over the threads still on the process's list: those not released yet, which
// are the live ones, the one ending now, and a group leader that ended before the others
// (it stays there, a zombie, until the whole group is gone). Released threads have been
// added to the signal struct's sums.
struct cost_walk {
    struct list_head *node;
    struct list_head *head;
    u64 runtime_ns;
    u64 user_ticks;
    u64 system_ticks;
    u64 read_chars;
    u64 written_chars;
    u32 complete; // came back to the head
};

static int cost_step(u32 index, void *data) {
    struct cost_walk *w = data;
    // Locals only: BPF_CORE_READ would relocate a field of struct cost_walk too.
    struct list_head *node = w->node;
    if (!node) return 1;
    if (node == w->head) {
        w->complete = 1;
        return 1;
    }
    if (!COST_CPU_FIELDS) return 1;
    barrier_var(node);
    struct task_struct___cost *thread =
        (struct task_struct___cost *)((u8 *)node - bpf_core_field_offset(struct task_struct___cost, thread_node));
    w->runtime_ns += BPF_CORE_READ(thread, se.sum_exec_runtime);
    w->user_ticks += BPF_CORE_READ(thread, utime);
    w->system_ticks += BPF_CORE_READ(thread, stime);
    if (COST_IO_FIELDS) {
        barrier_var(thread);
        w->read_chars += BPF_CORE_READ(thread, ioac.rchar);
        w->written_chars += BPF_CORE_READ(thread, ioac.wchar);
    }
    w->node = BPF_CORE_READ(node, next);
    return 0;
}

// The signal struct's stats_lock, which the kernel holds while it moves a released
// thread's counts from the thread to the struct's sums (__exit_signal), and while a
// parent adds a reaped child's: a pass that began and ended on the same even count saw
// every thread exactly once.
static __always_inline u32 stats_sequence(struct signal_struct___cost *signal) {
    if (!bpf_core_field_exists(struct signal_struct___cost, stats_lock.seqcount.seqcount.sequence)) return 0;
    barrier_var(signal);
    return BPF_CORE_READ(signal, stats_lock.seqcount.seqcount.sequence);
}

static __always_inline void exit_cost(struct task_struct *task, struct record_cost *cost) {
    cost->runtime_ns = COST_UNKNOWN;
    cost->user_ticks = COST_UNKNOWN;
    cost->system_ticks = COST_UNKNOWN;
    cost->peak_rss_pages = COST_UNKNOWN;
    cost->read_chars = COST_UNKNOWN;
    cost->written_chars = COST_UNKNOWN;
    struct signal_struct___cost *signal = (struct signal_struct___cost *)BPF_CORE_READ(task, signal);
    if (!signal) return;
    // Pages. do_exit sets it for the group's last thread before this tracepoint, on
    // kernels that fire it before exit_mm (with group_dead) and on those that fire it
    // after. It is the peak of every image the process had: exec_mmap folds the one it
    // leaves into it, so the copy of its parent that it was forked as counts too, as in
    // getrusage's ru_maxrss; the image it ends with counts alone where it is the biggest.
    if (bpf_core_field_exists(struct signal_struct___cost, maxrss)) {
        barrier_var(signal);
        cost->peak_rss_pages = BPF_CORE_READ(signal, maxrss);
    }
    if (!COST_CPU_FIELDS) return;
    for (int pass = 0; pass < COST_PASSES; pass++) {
        u32 sequence = stats_sequence(signal);
        if (sequence & 1) continue;
        struct cost_walk w = {};
        barrier_var(signal);
        w.head = (struct list_head *)((u8 *)signal + bpf_core_field_offset(struct signal_struct___cost, thread_head));
        w.node = BPF_CORE_READ(signal, thread_head.next);
        bpf_loop(COST_THREADS_MAX, cost_step, &w, 0);
        u64 gone_runtime = BPF_CORE_READ(signal, sum_sched_runtime);
        u64 gone_user = BPF_CORE_READ(signal, utime);
        u64 gone_system = BPF_CORE_READ(signal, stime);
        u64 gone_read = 0, gone_written = 0, children = 0;
        if (COST_IO_FIELDS) {
            barrier_var(signal);
            gone_read = BPF_CORE_READ(signal, ioac.rchar);
            gone_written = BPF_CORE_READ(signal, ioac.wchar);
            children = BPF_CORE_READ(signal, cutime) | BPF_CORE_READ(signal, cstime);
        }
        if (stats_sequence(signal) != sequence) continue;
        if (!w.complete) return; // more threads than one pass takes
        cost->runtime_ns = w.runtime_ns + gone_runtime;
        cost->user_ticks = w.user_ticks + gone_user;
        cost->system_ticks = w.system_ticks + gone_system;
        if (!COST_IO_FIELDS) return;
        // The signal struct's I/O sums hold the released threads' counts and those of
        // every child the process reaped (wait_task_zombie adds them there). Without a
        // released thread (none added runtime) the threads on the list are the whole
        // process; without a reaped child (none added processor time) the sums are its
        // own; with both, the process's own share is not known.
        if (gone_runtime == 0) {
            cost->read_chars = w.read_chars;
            cost->written_chars = w.written_chars;
        } else if (children == 0) {
            cost->read_chars = w.read_chars + gone_read;
            cost->written_chars = w.written_chars + gone_written;
        }
        return;
    }
}

// Fires for every thread; the process ends with the last one. The status is the one
// its parent's wait sees: the group's exit code once the group is exiting together.
SEC("tracepoint/sched/sched_process_exit")
int on_process_exit(struct trace_event_raw_sched_process_exit *ctx) {
    if (!recording) return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    bool last;
    if (bpf_core_field_exists(ctx->group_dead)) {
        last = ctx->group_dead;
    } else {
        // Older kernels: `live` is counted down before the tracepoint (two threads
        // ending at once may both see 0 there).
        last = BPF_CORE_READ(task, signal, live.counter) == 0;
    }
    if (!last) return 0;
    u8 *buffer = scratch_buffer();
    if (!buffer) return 0;
    struct record *r = record_begin(buffer, RECORD_EXIT, task, bpf_ktime_get_boot_ns());
    struct signal_struct *signal = BPF_CORE_READ(task, signal);
    if (BPF_CORE_READ(signal, flags) & SIGNAL_GROUP_EXIT_FLAG) {
        r->value = BPF_CORE_READ(signal, group_exit_code);
    } else {
        r->value = BPF_CORE_READ(task, exit_code);
    }
    exit_cost(task, (struct record_cost *)(buffer + sizeof(struct record)));
    u32 size = put_program(buffer, sizeof(struct record) + sizeof(struct record_cost), 0, task);
    r->size = size;
    emit(buffer, size, bpf_map_lookup_elem(&wake_on_exit, &r->pid) != 0);
    return 0;
}

// ---- Open ----------------------------------------------------------------------------

static __always_inline void open_enter(u32 flags) {
    if (!recording) return;
    u64 id = bpf_get_current_pid_tgid();
    if ((s32)(id >> 32) == self_tgid) return;
    bpf_map_update_elem(&open_flags, &id, &flags, BPF_ANY);
}

// At the exit the new descriptor names the file: its path comes from the file itself,
// so relative opens and later renames of the directory do not matter.
static __always_inline void open_exit(long ret) {
    if (!recording) return;
    u64 id = bpf_get_current_pid_tgid();
    u32 *found = bpf_map_lookup_elem(&open_flags, &id);
    if (!found) return;
    u32 open_flags_value = *found;
    bpf_map_delete_elem(&open_flags, &id);
    if (ret < 0) return;

    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct fdtable *fdt = BPF_CORE_READ(task, files, fdt);
    if (!fdt || (u64)ret >= BPF_CORE_READ(fdt, max_fds)) return;
    struct file **fds = BPF_CORE_READ(fdt, fd);
    struct file *file = 0;
    if (bpf_probe_read_kernel(&file, sizeof(file), fds + ret) != 0 || !file) return;
    umode_t mode = BPF_CORE_READ(file, f_inode, i_mode);
    if ((mode & S_IFMT_BITS) == S_IFDIR_BITS) return;

    u8 *buffer = scratch_buffer();
    if (!buffer) return;
    struct record *r = record_begin(buffer, RECORD_OPEN, task, bpf_ktime_get_boot_ns());
    // The file's mode knows the access (O_PATH has none); O_TRUNC is gone from it.
    u32 f_mode = BPF_CORE_READ(file, f_mode);
    s32 access = 0;
    if (f_mode & FMODE_READ_BIT) access |= 0x1;
    if ((f_mode & FMODE_WRITE_BIT) || (open_flags_value & O_TRUNC_FLAG)) access |= 0x2;
    // Appending, from the flags the call was given: a write that does not empty the file.
    if ((access & 0x2) && (open_flags_value & (O_APPEND_FLAG | O_TRUNC_FLAG)) == O_APPEND_FLAG)
        access |= OPEN_APPEND_ACCESS;
    r->value = access;
    u32 unreachable = 0;
    u32 position = put_path(buffer, sizeof(struct record), 0, &file->f_path, task, &unreachable);
    if (unreachable) return; // a pipe or socket reopened through /proc
    record_end(buffer, put_program(buffer, position, 1, task));
}

SEC("tracepoint/syscalls/sys_enter_open")
int on_enter_open(struct trace_event_raw_sys_enter *ctx) {
    open_enter((u32)ctx->args[1]);
    return 0;
}

SEC("tracepoint/syscalls/sys_exit_open")
int on_exit_open(struct trace_event_raw_sys_exit *ctx) {
    open_exit(ctx->ret);
    return 0;
}

SEC("tracepoint/syscalls/sys_enter_openat")
int on_enter_openat(struct trace_event_raw_sys_enter *ctx) {
    open_enter((u32)ctx->args[2]);
    return 0;
}

SEC("tracepoint/syscalls/sys_exit_openat")
int on_exit_openat(struct trace_event_raw_sys_exit *ctx) {
    open_exit(ctx->ret);
    return 0;
}

SEC("tracepoint/syscalls/sys_enter_openat2")
int on_enter_openat2(struct trace_event_raw_sys_enter *ctx) {
    u64 flags = 0;
    bpf_probe_read_user(&flags, sizeof(flags), (const void *)ctx->args[2]); // open_how.flags
    open_enter((u32)flags);
    return 0;
}

SEC("tracepoint/syscalls/sys_exit_openat2")
int on_exit_openat2(struct trace_event_raw_sys_exit *ctx) {
    open_exit(ctx->ret);
    return 0;
}

SEC("tracepoint/syscalls/sys_enter_creat")
int on_enter_creat(struct trace_event_raw_sys_enter *ctx) {
    open_enter(O_CREAT_FLAG | O_WRONLY_FLAG | O_TRUNC_FLAG);
    return 0;
}

SEC("tracepoint/syscalls/sys_exit_creat")
int on_exit_creat(struct trace_event_raw_sys_exit *ctx) {
    open_exit(ctx->ret);
    return 0;
}
