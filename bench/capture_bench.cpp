// Recording-model benchmark on a synthetic large build: 100,000 processes and
// 1,000,000 events (make -> sh -> cc -> cc1/as, realistic command lines, header
// reads, object writes, exits), interleaved in time as a -j8 build would be.
// Prints: replay rate, save/open time and throughput, bytes per event on disk,
// memory per event, full layout time, and the layout time after one more event.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "model/save_open.h"

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct Gen {
    Capture *c;
    std::vector<CaptureEvent> events;
    U32 str(const char *s) { return string_set_add(&c->strings, &c->arena, s, (I64)strlen(s)); }
    U32 strf(const char *format, long long a, long long b = 0) {
        char buffer[512];
        int n = snprintf(buffer, sizeof(buffer), format, a, b);
        return string_set_add(&c->strings, &c->arena, buffer, n);
    }
    void fork(I64 t, I64 parent, I64 child) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_FORK, e.time = t, e.pid = child, e.fork.parent_pid = parent;
        events.push_back(e);
    }
    void exec(I64 t, I64 pid, U32 exe, std::vector<U32> args) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_EXEC, e.time = t, e.pid = pid;
        e.exec.executable = exe + 1, e.exec.cwd = str("/home/dev/project/build") + 1;
        e.exec.arg_count = (U32)args.size();
        e.exec.args = push_array(&c->arena, U32, args.size());
        memcpy(e.exec.args, args.data(), args.size() * 4);
        events.push_back(e);
    }
    void file(I64 t, I64 pid, U32 path, bool write) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_FILE, e.time = t, e.pid = pid, e.file.path = path;
        e.file.read = !write, e.file.write = write;
        events.push_back(e);
    }
    void exit(I64 t, I64 pid, I64 status) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_EXIT, e.time = t, e.pid = pid, e.exit.status = status;
        events.push_back(e);
    }
};

// Builds the synthetic build's strings into `c` and returns its events in time order.
static std::vector<CaptureEvent> generate(Capture *c) {
    Gen g = {c, {}};
    const I64 ms = 1000000;
    const I64 t0 = 1765000000000000000ll;
    const int jobs = 25000;
    g.events.reserve(1000000);

    CaptureEvent attach = {};
    attach.kind = CAPTURE_EVENT_ATTACH, attach.time = t0, attach.pid = 1000;
    attach.attach.executable = g.str("/usr/bin/qrl") + 1;
    attach.attach.command_line = g.str("qrl make -j8") + 1;
    attach.attach.cwd = g.str("/home/dev/project/build") + 1;
    g.events.push_back(attach);
    g.exec(t0 + 1 * ms, 1000, g.str("/usr/bin/make"), {g.str("make"), g.str("-j8")});

    std::vector<U32> headers;
    for (int h = 0; h < 2000; h++) headers.push_back(g.strf("/home/dev/project/include/module%lld/header%lld.h", h / 50, h));
    U32 sh = g.str("/bin/sh"), cc = g.str("/usr/bin/cc"), cc1 = g.str("/usr/lib/gcc/x86_64-linux-gnu/12/cc1");
    U32 as = g.str("/usr/bin/as");
    std::vector<U32> cc_flags = {g.str("-O2"), g.str("-g"), g.str("-Wall"), g.str("-Wextra"), g.str("-fPIC"),
                                 g.str("-DNDEBUG"), g.str("-DPROJECT_VERSION=\"1.2.3\""), g.str("-I"),
                                 g.str("../include"), g.str("-I"), g.str("../third_party/include"),
                                 g.str("-std=c11"), g.str("-MD"), g.str("-MF")};
    I64 pid = 2000;
    for (int j = 0; j < jobs; j++) {
        I64 start = t0 + 2 * ms + (I64)j * 5 * ms;
        I64 p_sh = pid++, p_cc = pid++, p_cc1 = pid++, p_as = pid++;
        U32 src = g.strf("../src/dir%lld/file%lld.c", j / 100, j);
        U32 obj = g.strf("obj/dir%lld/file%lld.o", j / 100, j);
        U32 dep = g.strf("obj/dir%lld/file%lld.d", j / 100, j);
        U32 tmp = g.strf("/tmp/cc%lldXz.s", j, 0);
        U32 src_abs = g.strf("/home/dev/project/src/dir%lld/file%lld.c", j / 100, j);
        U32 obj_abs = g.strf("/home/dev/project/build/obj/dir%lld/file%lld.o", j / 100, j);

        g.fork(start, 1000, p_sh);
        g.exec(start + 100000, p_sh, sh, {g.str("/bin/sh"), g.str("-c"), g.strf("cc -O2 -c ../src/dir%lld/file%lld.c", j / 100, j)});
        g.fork(start + 300000, p_sh, p_cc);
        std::vector<U32> args = {g.str("cc")};
        args.insert(args.end(), cc_flags.begin(), cc_flags.end());
        args.push_back(dep);
        args.push_back(g.str("-c"));
        args.push_back(src);
        args.push_back(g.str("-o"));
        args.push_back(obj);
        g.exec(start + 400000, p_cc, cc, args);
        g.file(start + 500000, p_cc, g.str("/usr/lib/gcc/x86_64-linux-gnu/12/specs"), false);
        g.fork(start + 600000, p_cc, p_cc1);
        g.exec(start + 700000, p_cc1, cc1, {g.str("cc1"), g.str("-quiet"), src, g.str("-O2"), g.str("-o"), tmp});
        g.file(start + 800000, p_cc1, src_abs, false);
        for (int h = 0; h < 23; h++) g.file(start + 900000 + h * 10000, p_cc1, headers[(size_t)((j * 7 + h * 13) % 2000)], false);
        g.file(start + 30 * ms, p_cc1, tmp, true);
        g.exit(start + 31 * ms, p_cc1, 0);
        g.fork(start + 31 * ms + 100000, p_cc, p_as);
        g.exec(start + 31 * ms + 200000, p_as, as, {g.str("as"), g.str("--64"), g.str("-o"), obj, tmp});
        g.file(start + 32 * ms, p_as, tmp, false);
        g.file(start + 35 * ms, p_as, obj_abs, true);
        g.exit(start + 36 * ms, p_as, 0);
        g.exit(start + 37 * ms, p_cc, 0);
        g.exit(start + 38 * ms, p_sh, 0);
    }
    std::stable_sort(g.events.begin(), g.events.end(),
                     [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
    return g.events;
}

static U64 arena_bytes(Arena *a) {
    U64 total = 0;
    for (Region *r = a->first; r; r = r->next) total += r->capacity + sizeof(Region);
    return total;
}

static U64 map_bytes(HashMapRaw *m) { return (U64)m->capacity * (1 + m->key_size + m->value_size); }

static U64 capture_memory(Capture *c) {
    return arena_bytes(&c->arena) + map_bytes(&c->process_for_pid_map.internal) +
           map_bytes(&c->existing_process_for_pid_map.internal) + map_bytes(&c->io_event_read_dedup_map.internal) +
           map_bytes(&c->io_event_write_dedup_map.internal) + map_bytes(&c->strings.map.internal);
}

int main(void) {
    Capture source;
    capture_init(&source);
    std::vector<CaptureEvent> events = generate(&source);

    // Replay: a fresh capture that already holds the strings applies every event.
    Capture replay;
    capture_init(&replay);
    for (U32 i = 0; i < string_set_count(&source.strings); i++) {
        Str s = string_set_get(&source.strings, i);
        string_set_add(&replay.strings, &replay.arena, s.ptr, s.count);
    }
    double t = now_seconds();
    for (const CaptureEvent &e : events) capture_add_event(&replay, &e);
    double replay_s = now_seconds() - t;
    printf("recording: %llu processes, %llu events, %u strings\n", (unsigned long long)replay.process_count,
           (unsigned long long)replay.events_count, string_set_count(&replay.strings));
    printf("replay (capture_add_event): %.1f M events/s (%.0f ms)   goal >= 5 M/s\n",
           (double)events.size() / replay_s / 1e6, replay_s * 1e3);

    t = now_seconds();
    capture_layout(&replay);
    double layout_full_s = now_seconds() - t;

    char path[] = "/tmp/qrl-bench-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    t = now_seconds();
    int saved = capture_save(str_from_cstr(path), &replay);
    double save_s = now_seconds() - t;
    FILE *f = fopen(path, "rb");
    fseek(f, 0, SEEK_END);
    double file_bytes = (double)ftell(f);
    fclose(f);
    printf("capture_save: %.0f ms, %.0f MB/s, %.1f MB, %.1f bytes/event%s\n", save_s * 1e3, file_bytes / save_s / 1e6,
           file_bytes / 1e6, file_bytes / (double)replay.events_count, saved == 0 ? "" : "  (FAILED)");

    Capture opened;
    t = now_seconds();
    int open_result = capture_open(str_from_cstr(path), &opened);
    double open_s = now_seconds() - t;
    printf("capture_open: %.0f ms, %.0f MB/s   goal < 500 ms%s\n", open_s * 1e3, file_bytes / open_s / 1e6,
           open_result == 0 ? "" : "  (FAILED)");
    unlink(path);
    U64 memory = capture_memory(&opened);
    printf("memory after open: %.0f MB, %.0f bytes/event\n", (double)memory / 1e6,
           (double)memory / (double)opened.events_count);

    printf("capture_layout, whole forest: %.2f ms\n", layout_full_s * 1e3);

    // One more event while the root (make) still runs and every job has finished.
    std::vector<double> times;
    I64 time = opened.last_event_time_or_current_time;
    U32 path_index = 0;
    for (int i = 0; i < 201; i++) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_FILE, e.time = ++time, e.pid = 1000, e.file.path = path_index, e.file.read = 1;
        capture_add_event(&opened, &e);
        t = now_seconds();
        capture_layout(&opened);
        times.push_back(now_seconds() - t);
    }
    std::sort(times.begin(), times.end());
    printf("capture_layout after one more event: %.3f ms (median of %zu)   goal < 1 ms\n", times[times.size() / 2] * 1e3,
           times.size());

    capture_free(&opened);
    capture_free(&replay);
    capture_free(&source);
    return 0;
}
