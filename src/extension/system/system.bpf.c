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
//         EXIT  [0] the program (names)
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
    u32 size = put_program(buffer, sizeof(struct record), 0, task);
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
