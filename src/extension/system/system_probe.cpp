// The user-space side of the every-process probe: loads system.bpf.c through its
// skeleton, attaches it, and turns the ring buffer's records into SystemEvents on a
// reader thread.
//
// An exec's argument area arrives first as chunks (RECORD_ARGS) that are put back
// together per thread, then its RECORD_EXEC. Chunks of execs on other CPUs may come in
// between, so a few partial areas are kept at once; a record the ring buffer could not
// take leaves a shorter argument area, and the loss is reported in `lost_before`.
//
// Losses are placed where they happened: each record carries the kernel's count of lost
// records as it was written, so an event's `lost_before` grows at the first record
// written after a loss, never at one written before it and read after.
//
// Records mostly wake nobody (see emit in system.bpf.c): the reader drains the ring
// buffer on a short timer, and is woken early only when it fills up.
//
// Threads: system_probe_start and system_probe_stop run on the caller's thread; every
// callback runs on the reader thread, in the ring buffer's order. The counters are read
// from any thread.
//
// Settings from the environment: QRL_SYSTEM_PROBE_BUFFER_MIB, the ring buffer's size
// (default 32 MiB); QRL_SYSTEM_PROBE_PLAIN_EXEC, exec on the plain tracepoint even where
// the raw one works; QRL_SYSTEM_PROBE_DEBUG, libbpf's whole log on standard error.
#ifdef QRL_HAVE_SYSTEM_PROBE

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <bpf/libbpf.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "system.skel.h"
#pragma GCC diagnostic pop

#include "base/base_allocator.h"
#include "extension/system/system_probe.h"
#include "os/os.h"

// ---- The records (as system.bpf.c writes them) ---------------------------------------

#define RECORD_FORK 1
#define RECORD_EXEC 2
#define RECORD_EXIT 3
#define RECORD_OPEN 4
#define RECORD_ARGS 5

#define RECORD_TRUNCATED(field) (1u << (field))
#define RECORD_ABSENT(field) (1u << (4 + (field)))
#define RECORD_INTERP_UNKNOWN (1u << 8)

struct ProbeRecord {
    U32 kind;
    U32 size;
    U64 time; // CLOCK_BOOTTIME
    U64 aux;
    I32 pid;
    I32 ppid;
    I32 tid;
    I32 value;
    U32 flags;
    U32 lengths[3];
    U64 lost; // the kernel's lost records when this one was written
};
static_assert(sizeof(ProbeRecord) == 64, "the header system.bpf.c writes");

// After an EXIT's header, before its fields: what the process cost; COST_UNKNOWN where
// the kernel does not keep it.
#define COST_UNKNOWN (~0ull)
struct ProbeCost {
    U64 runtime_ns;   // every thread's sum_exec_runtime
    U64 user_ticks;   // every thread's tick-sampled utime and stime (ns), for their ratio
    U64 system_ticks;
    U64 peak_rss_pages;
    U64 read_chars;
    U64 written_chars;
};
static_assert(sizeof(ProbeCost) == 48, "the cost system.bpf.c writes");

// A field of a record: its bytes, or absent (data null).
struct ProbeField {
    const U8 *data;
    U32 length;
    bool truncated;
};

// ---- The probe's state -----------------------------------------------------------------

#define SYSTEM_PROBE_BUFFER_MIB_DEFAULT 32
// The reader's timer: most records wake nobody, and each wakeup costs the build a
// context switch or more here and in every client (at 50 a second, as much as all the
// rest of the recording). A root's exit wakes it at once (wake_on_exit).
#define SYSTEM_PROBE_POLL_MS 100
#define ARGS_SLOTS 64
#define ARGS_TOTAL_MAX (64ull << 20)
#define SCRIPT_HEAD_SIZE 256 // what the kernel reads of a "#!" line

// The argument area of one thread's exec, being put back together.
struct PendingArgs {
    I32 tid; // 0: free
    U64 total;
    U64 received;
    bool broken; // a chunk was missing: only the first `received` bytes are right
    U64 stamp;   // last use, to give the oldest slot away
    U8 *bytes;   // malloc'd
    U64 capacity;
};

struct SystemProbe {
    // Set by start, then read by the reader thread.
    system_bpf *skeleton; // under g_probe_lock when it comes or goes
    ring_buffer *ring;
    pthread_t thread;
    bool running; // the caller's thread only
    bool detached; // the programs are loaded but not attached (nobody records)
    U64 idle_since_us; // when the last recording ended; 0 while one records (under g_probe_lock)
    bool stopping; // atomic
    SystemEventFunc *on_event;
    void *context;
    bool interp_known;      // exec is seen on the raw tracepoint, with the bprm
    U32 ring_mib;
    I64 realtime_offset_ns; // CLOCK_REALTIME minus CLOCK_BOOTTIME at the start
    // The reader thread's.
    I64 last_time_ns;   // times are handed on in order
    U64 lost_stamp;     // the highest kernel count of lost records that a record carried
    U64 lost_logged;    // losses told in the log so far
    U64 lost_logged_us; // when
    bool malformed_said;
    PendingArgs args[ARGS_SLOTS];
    U64 args_stamp;
    Arena arena; // rewound after each record
    // Read from any thread.
    U64 lost_kernel_final; // under g_probe_lock: the kernel's count when the skeleton went
    U64 lost_reader;       // atomic: records that made no sense
    U64 delivered;         // atomic
};

static SystemProbe g_probe;
// Held while the skeleton (and the kernel's counter in its mapping) comes or goes.
static pthread_mutex_t g_probe_lock = PTHREAD_MUTEX_INITIALIZER;

static U64 probe_lost_total(void) {
    pthread_mutex_lock(&g_probe_lock);
    U64 kernel = g_probe.skeleton ? __atomic_load_n(&g_probe.skeleton->bss->lost_records, __ATOMIC_RELAXED)
                                  : g_probe.lost_kernel_final;
    pthread_mutex_unlock(&g_probe_lock);
    return kernel + __atomic_load_n(&g_probe.lost_reader, __ATOMIC_RELAXED);
}

static void probe_malformed(const char *what, U32 kind, U32 size) {
    __atomic_fetch_add(&g_probe.lost_reader, 1, __ATOMIC_RELAXED);
    if (g_probe.malformed_said) return;
    g_probe.malformed_said = true;
    print_stderr("system probe: dropped a record that makes no sense (%s; kind %u, %u bytes)\n", what, kind, size);
}

// ---- Paths -------------------------------------------------------------------------

static SourceString source_string(Str s) { return SourceString{(const char *)s.ptr, (size_t)s.count}; }
static const SourceString SOURCE_ABSENT = {NULL, 0};

// A path from its names, nearest first and each NUL-terminated. One cut short by the
// kernel's limit starts with "…/" instead of "/": its top is unknown.
static Str path_from_names(Arena *arena, ProbeField field) {
    if (!field.data) return Str{NULL, 0};
    U32 count = 0;
    for (U32 i = 0; i < field.length; i++) count += field.data[i] == 0;
    if (field.length && field.data[field.length - 1] != 0) count++; // an unterminated last name
    const char *top = field.truncated ? "\xe2\x80\xa6" : "";
    U64 top_length = strlen(top);
    U64 length = top_length + field.length + 1; // a '/' for each NUL, one more at most
    U8 *out = (U8 *)arena_push(arena, length + 1, 1);
    U64 at = 0;
    memcpy(out, top, top_length);
    at += top_length;
    if (count == 0) {
        out[at++] = '/';
    }
    // Walk the names from the last (the top) down to the first (the leaf).
    U32 end = field.length;
    if (end && field.data[end - 1] == 0) end--;
    for (U32 n = 0; n < count; n++) {
        U32 start = end;
        while (start > 0 && field.data[start - 1] != 0) start--;
        out[at++] = '/';
        memcpy(out + at, field.data + start, end - start);
        at += end - start;
        end = start ? start - 1 : 0;
    }
    Assert(at <= length);
    out[at] = 0;
    return Str{out, (I64)at};
}

// A NUL-terminated string field without its NUL.
static Str string_from_field(ProbeField field) {
    if (!field.data) return Str{NULL, 0};
    U32 length = 0;
    while (length < field.length && field.data[length] != 0) length++;
    return Str{(U8 *)field.data, (I64)length};
}

// `path` made absolute against `cwd`, leaving out "." names and repeated slashes of the
// relative part; ".." stays (a symlink may stand before it).
static Str absolute_path(Arena *arena, Str path, Str cwd) {
    if (!path.ptr || path.count == 0 || path.ptr[0] == '/' || !cwd.ptr) return path;
    U8 *out = (U8 *)arena_push(arena, (U64)(cwd.count + path.count + 2), 1);
    memcpy(out, cwd.ptr, (size_t)cwd.count);
    I64 at = cwd.count;
    I64 i = 0;
    while (i < path.count) {
        I64 start = i;
        while (i < path.count && path.ptr[i] != '/') i++;
        I64 name = i - start;
        bool dot = name == 1 && path.ptr[start] == '.';
        if (name > 0 && !dot) {
            if (at == 0 || out[at - 1] != '/') out[at++] = '/';
            memcpy(out + at, path.ptr + start, (size_t)name);
            at += name;
        }
        i++;
    }
    if (at == 0) out[at++] = '/';
    out[at] = 0;
    return Str{out, at};
}

// The interpreter a "#!" file names on its first line, or null. For execs seen without
// the bprm; the file may have changed or gone since.
static Str script_interpreter(Arena *arena, Str path) {
    if (!path.ptr || path.count == 0) return Str{NULL, 0};
    char *name = (char *)arena_push(arena, (U64)path.count + 1, 1);
    memcpy(name, path.ptr, (size_t)path.count);
    name[path.count] = 0;
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Str{NULL, 0};
    U8 head[SCRIPT_HEAD_SIZE];
    ssize_t n;
    do {
        n = read(fd, head, sizeof(head));
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 2 || head[0] != '#' || head[1] != '!') return Str{NULL, 0};
    I64 i = 2;
    while (i < n && (head[i] == ' ' || head[i] == '\t')) i++;
    I64 start = i;
    while (i < n && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' && head[i] != 0) i++;
    if (i == start) return Str{NULL, 0};
    return str_copy(arena, head + start, i - start);
}

// ---- Arguments -------------------------------------------------------------------------

static PendingArgs *args_find(I32 tid) {
    for (int i = 0; i < ARGS_SLOTS; i++) {
        if (g_probe.args[i].tid == tid) return &g_probe.args[i];
    }
    return NULL;
}

static void args_chunk(const ProbeRecord *r, ProbeField data) {
    U64 offset = (U64)(U32)r->value;
    PendingArgs *slot = args_find(r->tid);
    if (offset == 0) {
        if (!slot) {
            // A free slot, else the one unused longest (its exec record was lost).
            slot = &g_probe.args[0];
            for (int i = 0; i < ARGS_SLOTS; i++) {
                if (g_probe.args[i].tid == 0) {
                    slot = &g_probe.args[i];
                    break;
                }
                if (g_probe.args[i].stamp < slot->stamp) slot = &g_probe.args[i];
            }
        }
        slot->tid = r->tid;
        slot->total = r->aux;
        slot->received = 0;
        slot->broken = r->aux > ARGS_TOTAL_MAX;
    }
    if (!slot || slot->broken) return;
    slot->stamp = ++g_probe.args_stamp;
    if (offset != slot->received || r->aux != slot->total || offset + data.length > slot->total) {
        slot->broken = true;
        return;
    }
    if (slot->capacity < slot->total) {
        U64 capacity = slot->total < 4096 ? 4096 : slot->total;
        U8 *grown = (U8 *)realloc(slot->bytes, capacity);
        if (!grown) {
            slot->broken = true;
            return;
        }
        slot->bytes = grown;
        slot->capacity = capacity;
    }
    memcpy(slot->bytes + offset, data.data, data.length);
    slot->received += data.length;
}

// ---- Records to events -------------------------------------------------------------------

// The fields of a record of `size` bytes, which start at `at`.
static bool record_fields(const ProbeRecord *r, U64 size, U64 at, ProbeField fields[3]) {
    if (at > size) return false;
    for (int i = 0; i < 3; i++) {
        if (at + r->lengths[i] > size) return false;
        bool absent = (r->flags & RECORD_ABSENT(i)) != 0;
        fields[i].data = absent ? NULL : (const U8 *)r + at;
        fields[i].length = absent ? 0 : r->lengths[i];
        fields[i].truncated = (r->flags & RECORD_TRUNCATED(i)) != 0;
        at += r->lengths[i];
    }
    return true;
}

// The kernel's counts as a process's cost. Its processor time is the threads' runtime,
// split between user mode and the kernel in the ratio of the tick's samples, as
// cputime_adjust does for getrusage and wait4 (a process no tick caught counts as user
// time there too).
static SourceCost cost_from_record(const ProbeCost *c) {
    SourceCost cost = {-1, -1, -1, -1, -1};
    const U64 known_max = (U64)INT64_MAX;
    if (c->runtime_ns <= known_max && c->user_ticks <= known_max && c->system_ticks <= known_max) {
        U64 system = 0;
        if (c->user_ticks == 0) {
            system = c->system_ticks == 0 ? 0 : c->runtime_ns;
        } else if (c->system_ticks != 0) {
            unsigned __int128 scaled = (unsigned __int128)c->system_ticks * c->runtime_ns;
            system = (U64)(scaled / ((unsigned __int128)c->system_ticks + c->user_ticks));
        }
        cost.cpu_user_ns = (I64)(c->runtime_ns - system);
        cost.cpu_system_ns = (I64)system;
    }
    U64 page = (U64)sysconf(_SC_PAGESIZE);
    if (c->peak_rss_pages != COST_UNKNOWN && c->peak_rss_pages <= known_max / page) {
        cost.peak_rss_bytes = (I64)(c->peak_rss_pages * page);
    }
    if (c->read_chars <= known_max) cost.read_bytes = (I64)c->read_chars;
    if (c->written_chars <= known_max) cost.written_bytes = (I64)c->written_chars;
    return cost;
}

static void deliver(SystemEvent *event, const ProbeRecord *r) {
    I64 time = (I64)r->time + g_probe.realtime_offset_ns;
    if (time < g_probe.last_time_ns) time = g_probe.last_time_ns; // CPUs race to the buffer
    g_probe.last_time_ns = time;
    event->time.tv_sec = time / 1000000000;
    event->time.tv_nsec = time % 1000000000;
    event->pid = r->pid;
    event->ppid = r->ppid;
    event->lost_before = g_probe.lost_stamp + __atomic_load_n(&g_probe.lost_reader, __ATOMIC_RELAXED);
    g_probe.on_event(event, g_probe.context);
    __atomic_fetch_add(&g_probe.delivered, 1, __ATOMIC_RELAXED);
}

static void exec_event(Arena *arena, const ProbeRecord *r, ProbeField fields[3], SystemEvent *event) {
    Str filename = string_from_field(fields[0]);
    Str cwd = path_from_names(arena, fields[2]);
    Str path = absolute_path(arena, filename, cwd);
    Str script = Str{NULL, 0};
    Str interp = g_probe.interp_known ? string_from_field(fields[1]) : script_interpreter(arena, path);
    if (interp.ptr && interp.count && !str_equal(interp, filename)) {
        script = path;
        path = absolute_path(arena, interp, cwd);
    }
    event->path = path.ptr ? source_string(path) : SOURCE_ABSENT;
    event->executable = event->path;
    event->script = script.ptr ? source_string(script) : SOURCE_ABSENT;
    event->cwd = cwd.ptr ? source_string(cwd) : SOURCE_ABSENT;

    PendingArgs *slot = args_find(r->tid);
    if (slot && slot->total == r->aux) {
        event->args = SourceString{(const char *)slot->bytes, (size_t)slot->received};
    } else {
        event->args = SourceString{"", 0}; // no chunk came: all were lost (counted there)
    }
    deliver(event, r);
    if (slot) slot->tid = 0;
}

static int on_record(void *, void *data, size_t size) {
    if (size < sizeof(ProbeRecord)) {
        probe_malformed("shorter than a header", 0, (U32)size);
        return 0;
    }
    const ProbeRecord *r = (const ProbeRecord *)data;
    // Records from several CPUs race to the buffer: a count read before another CPU's
    // loss may land after a record that carries it.
    if (r->lost > g_probe.lost_stamp) g_probe.lost_stamp = r->lost;
    ProbeField fields[3];
    U64 fields_at = sizeof(ProbeRecord) + (r->kind == RECORD_EXIT ? sizeof(ProbeCost) : 0);
    if (r->size > size || !record_fields(r, r->size, fields_at, fields)) {
        probe_malformed("fields past its end", r->kind, (U32)size);
        return 0;
    }
    if (r->kind == RECORD_ARGS) {
        args_chunk(r, fields[0]);
        return 0;
    }
    ArenaTemp temp = arena_temp_begin(&g_probe.arena);
    Arena *arena = &g_probe.arena;
    SystemEvent event;
    memset(&event, 0, sizeof(event));
    switch (r->kind) {
    case RECORD_FORK: {
        event.kind = SYSTEM_EVENT_FORK;
        event.child_pid = r->value;
        Str program = path_from_names(arena, fields[0]);
        event.executable = program.ptr ? source_string(program) : SOURCE_ABSENT;
        deliver(&event, r);
        break;
    }
    case RECORD_EXEC:
        event.kind = SYSTEM_EVENT_EXEC;
        exec_event(arena, r, fields, &event);
        break;
    case RECORD_EXIT: {
        event.kind = SYSTEM_EVENT_EXIT;
        event.status = r->value;
        ProbeCost cost;
        memcpy(&cost, (const U8 *)data + sizeof(ProbeRecord), sizeof(cost)); // inside: checked above
        event.cost = cost_from_record(&cost);
        Str program = path_from_names(arena, fields[0]);
        event.executable = program.ptr ? source_string(program) : SOURCE_ABSENT;
        deliver(&event, r);
        break;
    }
    case RECORD_OPEN: {
        event.kind = SYSTEM_EVENT_OPEN;
        event.flags = r->value & (0x3 | SOURCE_OPEN_APPEND);
        Str path = path_from_names(arena, fields[0]);
        Str program = path_from_names(arena, fields[1]);
        if (!path.ptr) {
            probe_malformed("an open without a path", r->kind, (U32)size);
            break;
        }
        event.path = source_string(path);
        event.executable = program.ptr ? source_string(program) : SOURCE_ABSENT;
        deliver(&event, r);
        break;
    }
    default:
        probe_malformed("unknown kind", r->kind, (U32)size);
        break;
    }
    arena_temp_end(temp);
    return 0;
}

// Attached, the syscall tracepoints put every system call of every thread on the
// kernel's tracing path (about 40 ns a call here) even while the programs return at
// once: a probe nobody has recorded with for a while is detached. Not at once:
// detaching waits for the kernel's RCU grace period once per program (about half a
// second in all here), and recordings often follow one another.
#define SYSTEM_PROBE_IDLE_DETACH_US (10 * 1000000ull)

static void detach_when_idle(void) {
    pthread_mutex_lock(&g_probe_lock);
    U64 idle = g_probe.idle_since_us;
    if (g_probe.skeleton && !g_probe.detached && idle != 0 && os_now_us() - idle >= SYSTEM_PROBE_IDLE_DETACH_US) {
        system_bpf__detach(g_probe.skeleton);
        g_probe.detached = true;
    }
    pthread_mutex_unlock(&g_probe_lock);
}

// Losses go to the log as they happen, at most one line every ten seconds: under a
// sustained overload every drain loses records.
#define SYSTEM_PROBE_LOSS_LOG_US (10 * 1000000ull)

static void log_losses(void) {
    U64 lost = probe_lost_total();
    if (lost == g_probe.lost_logged) return;
    U64 now = os_now_us();
    if (g_probe.lost_logged_us != 0 && now - g_probe.lost_logged_us < SYSTEM_PROBE_LOSS_LOG_US) return;
    print_stderr("system probe: %llu records lost, %llu since the start (the ring buffer of %u MiB was full; "
                 "QRL_SYSTEM_PROBE_BUFFER_MIB sets its size)\n",
                 (unsigned long long)(lost - g_probe.lost_logged), (unsigned long long)lost, g_probe.ring_mib);
    g_probe.lost_logged = lost;
    g_probe.lost_logged_us = now;
}

static void *reader_main(void *) {
    pthread_setname_np(pthread_self(), "qrl-probe");
    while (!__atomic_load_n(&g_probe.stopping, __ATOMIC_ACQUIRE)) {
        int n = ring_buffer__poll(g_probe.ring, SYSTEM_PROBE_POLL_MS);
        if (n < 0 && n != -EINTR) {
            print_stderr("system probe: reading the ring buffer failed: %s\n", strerror(-n));
            break;
        }
        // Most records wake nobody: poll consumes only after a wakeup, the timer's
        // share is taken here.
        ring_buffer__consume(g_probe.ring);
        log_losses();
        detach_when_idle();
    }
    ring_buffer__consume(g_probe.ring); // what came before the programs were detached
    return NULL;
}

// ---- Loading -------------------------------------------------------------------------

// libbpf's first warning of a failed start, for the error; everything when debugging.
static char g_libbpf_message[512];
static bool g_libbpf_verbose;

static int libbpf_message(enum libbpf_print_level level, const char *format, va_list args) {
    if (g_libbpf_verbose) return vfprintf(stderr, format, args);
    if (level != LIBBPF_WARN || g_libbpf_message[0]) return 0;
    vsnprintf(g_libbpf_message, sizeof(g_libbpf_message), format, args);
    size_t n = strlen(g_libbpf_message);
    while (n && (g_libbpf_message[n - 1] == '\n' || g_libbpf_message[n - 1] == ' ')) g_libbpf_message[--n] = 0;
    return 0;
}

static bool tracing_event_exists(const char *name) {
    char path[256];
    snprintf(path, sizeof(path), "/sys/kernel/tracing/events/%s", name);
    return access(path, F_OK) == 0;
}

// Mounts tracefs where libbpf looks for tracepoint ids when nothing is there yet.
static bool ensure_tracefs(char *error, size_t error_capacity) {
    if (access("/sys/kernel/tracing/events", F_OK) == 0) return true;
    if (mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, NULL) != 0) {
        snprintf(error, error_capacity, "cannot mount tracefs at /sys/kernel/tracing: %s%s", strerror(errno),
                 errno == EPERM ? " (recording every process needs root)" : "");
        return false;
    }
    return true;
}

static U64 ring_buffer_bytes(void) {
    U64 mib = SYSTEM_PROBE_BUFFER_MIB_DEFAULT;
    const char *setting = getenv("QRL_SYSTEM_PROBE_BUFFER_MIB");
    if (setting && *setting) {
        char *end = NULL;
        unsigned long long value = strtoull(setting, &end, 10);
        if (end && *end == 0 && value >= 1 && value <= 1024) mib = value;
        else print_stderr("system probe: QRL_SYSTEM_PROBE_BUFFER_MIB=%s is not 1..1024; using %llu\n", setting,
                          (unsigned long long)mib);
    }
    U64 bytes = 1ull << 20;
    while (bytes < (mib << 20)) bytes <<= 1; // the kernel wants a power of two
    return bytes;
}

// One attempt at loading and attaching, with exec on the raw tracepoint or the plain one.
static system_bpf *load_programs(bool raw_exec, char *error, size_t error_capacity) {
    g_libbpf_message[0] = 0;
    system_bpf *skeleton = system_bpf__open();
    if (!skeleton) {
        snprintf(error, error_capacity, "cannot open the probe's programs: %s", strerror(errno));
        return NULL;
    }
    skeleton->rodata->self_tgid = (I32)getpid();
    U64 ring_bytes = ring_buffer_bytes();
    bpf_map__set_max_entries(skeleton->maps.events, (U32)ring_bytes);
    skeleton->rodata->wakeup_bytes = ring_bytes / 16;
    bpf_program__set_autoload(skeleton->progs.on_exec_raw, raw_exec);
    bpf_program__set_autoload(skeleton->progs.on_exec_plain, !raw_exec);
    // open and creat are missing on newer architectures; openat2 on older kernels.
    struct {
        bpf_program *enter;
        bpf_program *exit;
        const char *name;
    } optional[] = {
        {skeleton->progs.on_enter_open, skeleton->progs.on_exit_open, "syscalls/sys_enter_open"},
        {skeleton->progs.on_enter_creat, skeleton->progs.on_exit_creat, "syscalls/sys_enter_creat"},
        {skeleton->progs.on_enter_openat2, skeleton->progs.on_exit_openat2, "syscalls/sys_enter_openat2"},
    };
    for (auto &o : optional) {
        if (tracing_event_exists(o.name)) continue;
        bpf_program__set_autoload(o.enter, false);
        bpf_program__set_autoload(o.exit, false);
    }
    int result = system_bpf__load(skeleton);
    const char *stage = "load";
    if (result == 0) {
        result = system_bpf__attach(skeleton);
        stage = "attach";
    }
    if (result != 0) {
        int code = result < 0 ? -result : errno;
        snprintf(error, error_capacity, "the kernel refused to %s the probe's programs: %s%s%s%s", stage,
                 strerror(code), code == EPERM ? " (recording every process needs root)" : "",
                 g_libbpf_message[0] ? "; " : "", g_libbpf_message);
        system_bpf__destroy(skeleton);
        return NULL;
    }
    return skeleton;
}

static I64 clock_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (I64)t.tv_sec * 1000000000 + t.tv_nsec;
}

bool system_probe_built(void) { return true; }

bool system_probe_start(SystemEventFunc *on_event, void *context, char *error, size_t error_capacity) {
    if (g_probe.running) {
        snprintf(error, error_capacity, "the every-process probe is already running");
        return false;
    }
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
        snprintf(error, error_capacity, "this kernel has no BTF (/sys/kernel/btf/vmlinux: %s), which the probe needs",
                 strerror(errno));
        return false;
    }
    if (!ensure_tracefs(error, error_capacity)) return false;

    g_libbpf_verbose = getenv("QRL_SYSTEM_PROBE_DEBUG") != NULL;
    libbpf_print_fn_t previous = libbpf_set_print(libbpf_message);
    // The raw tracepoint shows a script's interpreter; the plain one is the fallback
    // (and can be asked for, to test it).
    bool raw = getenv("QRL_SYSTEM_PROBE_PLAIN_EXEC") == NULL;
    system_bpf *skeleton = raw ? load_programs(true, error, error_capacity) : NULL;
    if (!skeleton) {
        raw = false;
        skeleton = load_programs(false, error, error_capacity);
    }
    libbpf_set_print(previous);
    if (!skeleton) return false;

    ring_buffer *ring = ring_buffer__new(bpf_map__fd(skeleton->maps.events), on_record, NULL, NULL);
    if (!ring) {
        snprintf(error, error_capacity, "cannot read the probe's ring buffer: %s", strerror(errno));
        system_bpf__destroy(skeleton);
        return false;
    }

    pthread_mutex_lock(&g_probe_lock);
    memset(&g_probe, 0, sizeof(g_probe)); // a stop freed what the last run had
    arena_start(&g_probe.arena);
    g_probe.skeleton = skeleton;
    g_probe.ring = ring;
    g_probe.on_event = on_event;
    g_probe.context = context;
    g_probe.interp_known = raw;
    g_probe.ring_mib = bpf_map__max_entries(skeleton->maps.events) >> 20;
    g_probe.realtime_offset_ns = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_BOOTTIME);
    pthread_mutex_unlock(&g_probe_lock);
    int code = pthread_create(&g_probe.thread, NULL, reader_main, NULL);
    if (code != 0) {
        snprintf(error, error_capacity, "cannot start the probe's reader thread: %s", strerror(code));
        ring_buffer__free(ring);
        pthread_mutex_lock(&g_probe_lock);
        system_bpf__destroy(skeleton);
        g_probe.skeleton = NULL;
        g_probe.ring = NULL;
        pthread_mutex_unlock(&g_probe_lock);
        arena_release(&g_probe.arena);
        return false;
    }
    g_probe.running = true;
    system_probe_set_recording(true);
    print_stderr("system probe: started, with a ring buffer of %u MiB%s\n", g_probe.ring_mib,
                 raw ? "" : "; exec on the plain tracepoint (a script's interpreter is read from its first line)");
    return true;
}

bool system_probe_set_recording(bool on) {
    pthread_mutex_lock(&g_probe_lock);
    bool ok = true;
    if (g_probe.skeleton) {
        if (on && g_probe.detached) {
            int error = system_bpf__attach(g_probe.skeleton);
            if (error != 0) {
                print_stderr("qrl-extension: cannot attach the every-process probe again: %s\n", strerror(-error));
                ok = false;
            } else {
                g_probe.detached = false;
            }
        }
        __atomic_store_n(&g_probe.skeleton->bss->recording, on && ok ? 1u : 0u, __ATOMIC_RELEASE);
        // Idle, the reader thread detaches the programs a while later.
        g_probe.idle_since_us = on && ok ? 0 : os_now_us();
    }
    pthread_mutex_unlock(&g_probe_lock);
    return ok;
}

bool system_probe_wake_on_exit(I32 pid, bool on) {
    pthread_mutex_lock(&g_probe_lock);
    bool ok = false;
    if (g_probe.skeleton) {
        const bpf_map *map = g_probe.skeleton->maps.wake_on_exit;
        U8 one = 1;
        if (on) ok = bpf_map__update_elem(map, &pid, sizeof(pid), &one, sizeof(one), BPF_ANY) == 0;
        else ok = bpf_map__delete_elem(map, &pid, sizeof(pid), 0) == 0;
    }
    pthread_mutex_unlock(&g_probe_lock);
    return ok;
}

void system_probe_stop(void) {
    if (!g_probe.running) return;
    system_bpf__detach(g_probe.skeleton);
    __atomic_store_n(&g_probe.stopping, true, __ATOMIC_RELEASE);
    pthread_join(g_probe.thread, NULL);
    ring_buffer__free(g_probe.ring);
    g_probe.ring = NULL;
    pthread_mutex_lock(&g_probe_lock);
    g_probe.lost_kernel_final = g_probe.skeleton->bss->lost_records;
    system_bpf__destroy(g_probe.skeleton);
    g_probe.skeleton = NULL;
    pthread_mutex_unlock(&g_probe_lock);
    for (int i = 0; i < ARGS_SLOTS; i++) {
        free(g_probe.args[i].bytes);
        g_probe.args[i] = PendingArgs{};
    }
    arena_release(&g_probe.arena);
    g_probe.running = false;
}

U64 system_probe_lost(void) { return probe_lost_total(); }
U64 system_probe_delivered(void) { return __atomic_load_n(&g_probe.delivered, __ATOMIC_RELAXED); }

#endif
