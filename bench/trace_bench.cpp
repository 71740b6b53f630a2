// What following a process tree costs: the same loops run untraced and traced by the
// follow source (filter installed, every event type subscribed, a handler that only
// counts), in a child that cooperates like the launcher.
//
//   trace_bench [--system] [scale]   scale multiplies the loop counts (default 1)
//
// Prints the time per operation both ways and the difference, and the events the
// source delivers per second when two processes open files as fast as they can, or
// start short processes as fast as they can, with the events it lost (gaps in the
// numbering). --system measures the every-process source instead (root; the probe's
// programs in the kernel, no stops), each root's tree as the launcher records it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "extension/event_source.h"
#include "os/os_trace.h"

static U64 bench_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (U64)ts.tv_sec * 1000000000ull + (U64)ts.tv_nsec;
}

static const SourceOps *g_source = &g_follow_source;
static bool g_bench_system;

struct BenchCounter {
    U64 events;     // atomic
    U64 exits;      // atomic: exit events of the roots
    I32 roots[2];
    U64 first_seq[2], last_seq[2], received[2]; // of each client (its handler's thread only)
    SourceClient *clients[2];
};

static void bench_handler(SourceClient *client, const SourceMessage *m, void *context) {
    BenchCounter *c = (BenchCounter *)context;
    __atomic_add_fetch(&c->events, 1, __ATOMIC_RELAXED);
    int i = client == c->clients[1] ? 1 : 0;
    if (c->received[i]++ == 0) c->first_seq[i] = m->global_seq_num;
    c->last_seq[i] = m->global_seq_num;
    if (m->event_type == SOURCE_EVENT_EXIT && (m->process.pid == c->roots[0] || m->process.pid == c->roots[1])) {
        __atomic_add_fetch(&c->exits, 1, __ATOMIC_RELEASE);
    }
}

enum BenchLoop {
    BENCH_OPEN_EXISTING,
    BENCH_OPEN_MISSING,
    BENCH_OPEN_CREATE, // O_CREAT | O_TRUNC of an existing file, as a shell redirection
    BENCH_OTHER_CALL,  // a call the filter lets through
    BENCH_SHORT_PROCESS,
};

static const char *g_bench_existing = "/etc/hostname";
static char g_bench_created[64];

static void bench_loop(BenchLoop loop, int count) {
    for (int i = 0; i < count; i++) {
        switch (loop) {
        case BENCH_OPEN_EXISTING: {
            int fd = open(g_bench_existing, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
            break;
        }
        case BENCH_OPEN_MISSING: {
            int fd = open("/nonexistent/qrl-bench/file.h", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
            break;
        }
        case BENCH_OPEN_CREATE: {
            int fd = open(g_bench_created, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
            break;
        }
        case BENCH_OTHER_CALL: syscall(SYS_getppid); break;
        case BENCH_SHORT_PROCESS: {
            pid_t child = fork();
            if (child == 0) {
                char *argv[] = {(char *)"true", NULL};
                execv("/bin/true", argv);
                _exit(127);
            }
            waitpid(child, NULL, 0);
            break;
        }
        }
    }
}

struct BenchChild {
    pid_t pid;
    int go;     // write 'y' to start
    int result; // reads the loop's nanoseconds
};

// A child that waits for the go-ahead, installs the filter when we trace it, runs
// the loop and reports how long it took.
static BenchChild bench_child_start(BenchLoop loop, int count) {
    int go[2], result[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) exit(1);
    BenchChild c;
    c.pid = fork();
    if (c.pid == 0) {
        os_trace_allow_tracing();
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(1);
        if (!g_bench_system) os_trace_install_filter(getppid(), OS_TRACE_READS_LISTENER);
        bench_loop(loop, count / 20 + 1); // warm up
        U64 start = bench_now_ns();
        bench_loop(loop, count);
        U64 elapsed = bench_now_ns() - start;
        if (write(result[1], &elapsed, sizeof(elapsed)) != sizeof(elapsed)) _exit(1);
        _exit(0);
    }
    close(go[0]);
    close(result[1]);
    c.go = go[1];
    c.result = result[0];
    return c;
}

static U64 bench_child_finish(BenchChild *c, bool traced) {
    U64 elapsed = 0;
    if (read(c->result, &elapsed, sizeof(elapsed)) != sizeof(elapsed)) elapsed = 0;
    close(c->result);
    close(c->go);
    // A followed child is reaped by the tracer thread of this process; the exit event says it is gone.
    if (!traced || g_bench_system) waitpid(c->pid, NULL, 0);
    return elapsed;
}

static const U32 g_bench_events[] = {
    SOURCE_EVENT_EXEC,  SOURCE_EVENT_FORK,   SOURCE_EVENT_EXIT, SOURCE_EVENT_OPEN,
    SOURCE_EVENT_WRITE, SOURCE_EVENT_CREATE, SOURCE_EVENT_MMAP, SOURCE_EVENT_CLONE,
    SOURCE_EVENT_TRUNCATE, SOURCE_EVENT_LINK,
};

// Runs `processes` children of `loop` at once; returns the mean ns per operation
// and, when traced, the events delivered while they ran and those lost.
static F64 bench_run(BenchLoop loop, int count, bool traced, int processes, U64 *events_out, U64 *wall_out,
                     U64 *lost_out = NULL) {
    BenchCounter counter = {};
    SourceClient **clients = counter.clients;
    BenchChild children[2];
    for (int i = 0; i < processes; i++) {
        children[i] = bench_child_start(loop, count);
        counter.roots[i] = children[i].pid;
    }
    for (int i = 0; i < processes && traced; i++) {
        if (g_source->new_client(&clients[i], bench_handler, &counter, children[i].pid) != SOURCE_RESULT_SUCCESS) {
            fprintf(stderr, "trace_bench: cannot trace\n");
            exit(1);
        }
        g_source->subscribe(clients[i], g_bench_events, (U32)ARRAY_COUNT(g_bench_events));
    }
    U64 start = bench_now_ns();
    for (int i = 0; i < processes; i++) {
        if (write(children[i].go, "y", 1) != 1) exit(1);
    }
    U64 total = 0;
    for (int i = 0; i < processes; i++) total += bench_child_finish(&children[i], traced);
    U64 wall = bench_now_ns() - start;
    if (traced) {
        while (__atomic_load_n(&counter.exits, __ATOMIC_ACQUIRE) < (U64)processes) usleep(1000);
        for (int i = 0; i < processes; i++) g_source->delete_client(clients[i]);
    }
    U64 lost = 0;
    for (int i = 0; i < processes; i++) {
        if (counter.received[i] > 0) lost += counter.last_seq[i] - counter.first_seq[i] + 1 - counter.received[i];
    }
    if (lost_out) *lost_out = lost;
    if (events_out) *events_out = __atomic_load_n(&counter.events, __ATOMIC_RELAXED);
    if (wall_out) *wall_out = wall;
    return (F64)total / processes / count;
}

static void bench_compare(const char *name, BenchLoop loop, int count) {
    F64 best_plain = 1e18, best_traced = 1e18;
    for (int round = 0; round < 3; round++) {
        F64 plain = bench_run(loop, count, false, 1, NULL, NULL);
        F64 traced = bench_run(loop, count, true, 1, NULL, NULL);
        if (plain < best_plain) best_plain = plain;
        if (traced < best_traced) best_traced = traced;
    }
    printf("%-42s untraced %9.2f us   traced %9.2f us   added %9.2f us\n", name, best_plain / 1000.0,
           best_traced / 1000.0, (best_traced - best_plain) / 1000.0);
}

static void bench_saturate(const char *name, BenchLoop loop, int count) {
    U64 events = 0, wall = 0, lost = 0;
    bench_run(loop, count, true, 2, &events, &wall, &lost);
    printf("saturation: 2 processes %s: %llu events in %.3f s = %.0f events/s, %llu lost\n", name,
           (unsigned long long)events, (F64)wall / 1e9, (F64)events / ((F64)wall / 1e9), (unsigned long long)lost);
}

int main(int argc, char **argv) {
    int at = 1;
    if (at < argc && strcmp(argv[at], "--system") == 0) {
        g_bench_system = true;
        g_source = &g_system_source;
        at++;
    }
    int scale = at < argc ? atoi(argv[at]) : 1;
    if (scale < 1) scale = 1;
    if (g_source->probe() != SOURCE_RESULT_SUCCESS) {
        fprintf(stderr, "trace_bench: %s\n", g_bench_system ? "the every-process source does not run here (root, and a build with the probe)"
                                                          : "this system does not let us trace processes");
        return 1;
    }
    snprintf(g_bench_created, sizeof(g_bench_created), "/tmp/qrl-trace-bench-%d", (int)getpid());
    printf("%s source; per operation, best of 3 runs%s\n", g_source->name,
           g_bench_system ? "" : " (read-only opens through the filter's listener; other file calls: 2 stops, seccomp and syscall exit)");
    bench_compare("open+close, file exists (event)", BENCH_OPEN_EXISTING, 20000 * scale);
    bench_compare("open, file missing (no event)", BENCH_OPEN_MISSING, 20000 * scale);
    bench_compare("open O_CREAT|O_TRUNC+close (event)", BENCH_OPEN_CREATE, 10000 * scale);
    bench_compare("getppid (not stopped by the filter)", BENCH_OTHER_CALL, 200000 * scale);
    bench_compare("fork + exec /bin/true + exit + wait", BENCH_SHORT_PROCESS, 300 * scale);

    bench_saturate("opening files", BENCH_OPEN_EXISTING, 40000 * scale);
    bench_saturate("starting short processes", BENCH_SHORT_PROCESS, 1000 * scale);
    unlink(g_bench_created);
    return 0;
}
