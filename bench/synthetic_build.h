// The synthetic large build of the benchmarks: by default 25,000 compiles, 100,001
// processes and 1,000,002 events (make -> sh -> cc -> cc1/as, realistic command lines,
// header reads, object writes, exits), interleaved in time as a -j8 build would be.
// Its size is a parameter: the number of compiles (four processes each) and the number
// of headers each compile reads, so that a build can grow in processes, in events per
// process (a real compile may read hundreds of headers), or both. With `linked`, also
// what ties the jobs together through files and what each process cost: a generator
// per source directory writes a header every compile of that directory reads, an
// archive reads every object and a link reads the archive (about 50,000 events more
// at the default size), and every exit carries processor time and peak memory.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "model/capture.h"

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
    void exit(I64 t, I64 pid, I64 status, I64 cpu_ns = -1, I64 peak_rss = -1) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_EXIT, e.time = t, e.pid = pid, e.exit.status = status;
        ProcessResources r = {cpu_ns >= 0 ? cpu_ns * 9 / 10 : -1, cpu_ns >= 0 ? cpu_ns / 10 : -1, peak_rss, -1, -1};
        e.exit.resources = capture_push_resources(c, &r);
        events.push_back(e);
    }
};

// How large the synthetic build is.
struct SyntheticBuildShape {
    I64 compiles;            // each one sh -> cc -> cc1, as: four processes
    I64 headers_per_compile; // header reads of each cc1
};

// The size every figure in bench/README.md was measured at until builds of any size
// could be made: 100,001 processes and 1,000,002 events.
static const SyntheticBuildShape SYNTHETIC_BUILD_DEFAULT = {25000, 23};

// The limits of a shape the generator takes, far beyond what fits in memory (the
// generator's list alone holds 64 bytes an event) and well inside what string ids,
// pids and times can hold.
#define SYNTHETIC_BUILD_MAX_COMPILES 10000000ll
#define SYNTHETIC_BUILD_MAX_HEADERS 100000ll
// The largest size a command line may ask for, in events or processes; the compiles it
// makes are then held to SYNTHETIC_BUILD_MAX_COMPILES.
#define SYNTHETIC_BUILD_MAX_SIZE 1000000000000ll

// Events of a compile besides its header reads: sh, cc, cc1 and as forked, executed
// and ended, the specs file and the source read, the assembly written and read, the
// object written.
#define SYNTHETIC_BUILD_EVENTS_PER_COMPILE 17ll
// The attach event and make's exec.
#define SYNTHETIC_BUILD_EVENTS_OF_MAKE 2ll
// One generator for every hundred compiles (a source directory).
#define SYNTHETIC_BUILD_COMPILES_PER_DIRECTORY 100

static inline I64 synthetic_build_directories(SyntheticBuildShape shape) {
    return (shape.compiles + SYNTHETIC_BUILD_COMPILES_PER_DIRECTORY - 1) / SYNTHETIC_BUILD_COMPILES_PER_DIRECTORY;
}

// The number of events synthetic_build_generate returns for `shape`.
static inline I64 synthetic_build_event_count(SyntheticBuildShape shape, bool linked = false) {
    I64 events = SYNTHETIC_BUILD_EVENTS_OF_MAKE + shape.compiles * (SYNTHETIC_BUILD_EVENTS_PER_COMPILE + shape.headers_per_compile);
    if (linked) {
        // Each cc1 reads its directory's generated header; each generator forks, execs,
        // writes and exits; the archive reads every object (and forks, execs, writes,
        // exits), the link forks, execs, reads, writes and exits.
        events += shape.compiles + 4 * synthetic_build_directories(shape) + shape.compiles + 4 + 5;
    }
    return events;
}

// The number of processes of the recording, make included.
static inline I64 synthetic_build_process_count(SyntheticBuildShape shape, bool linked = false) {
    I64 processes = 1 + 4 * shape.compiles;
    if (linked) processes += synthetic_build_directories(shape) + 2;
    return processes;
}

// The shape whose event count (unlinked) is nearest `events`, each compile reading
// `headers_per_compile` headers; at least one compile.
static inline SyntheticBuildShape synthetic_build_shape_for_events(I64 events, I64 headers_per_compile) {
    I64 per_compile = SYNTHETIC_BUILD_EVENTS_PER_COMPILE + headers_per_compile;
    I64 compiles = (events - SYNTHETIC_BUILD_EVENTS_OF_MAKE + per_compile / 2) / per_compile;
    return SyntheticBuildShape{std::max<I64>(compiles, 1), headers_per_compile};
}

// The shape whose process count (unlinked) is nearest `processes`; at least one compile.
static inline SyntheticBuildShape synthetic_build_shape_for_processes(I64 processes, I64 headers_per_compile) {
    I64 compiles = (processes - 1 + 2) / 4;
    return SyntheticBuildShape{std::max<I64>(compiles, 1), headers_per_compile};
}

// Reads a whole decimal count in [min, max]; false when `text` is anything else.
static inline bool synthetic_build_parse_count(const char *text, I64 min, I64 max, I64 *out) {
    if (!text || *text < '0' || *text > '9') return false; // no sign, no leading space
    char *end = NULL;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != 0 || value < min || value > max) return false;
    *out = value;
    return true;
}

// Reads a benchmark's command line: `--SIZE N`, where SIZE is `size_option` ("events"
// or "processes") and N the build's size in those, and `--headers H`, the header reads
// of each compile. Without them the build is SYNTHETIC_BUILD_DEFAULT. A bad argument is
// said on standard error with the usage, and gives false.
static inline bool synthetic_build_parse_args(int argc, char **argv, const char *size_option, SyntheticBuildShape *shape) {
    const char *program = argc > 0 ? argv[0] : "bench";
    I64 size = -1, headers = SYNTHETIC_BUILD_DEFAULT.headers_per_compile;
    char message[512] = "";
    for (int i = 1; i < argc && !message[0]; i += 2) {
        const char *arg = argv[i];
        bool is_size = strncmp(arg, "--", 2) == 0 && strcmp(arg + 2, size_option) == 0;
        bool is_headers = strcmp(arg, "--headers") == 0;
        I64 min = is_size ? 1 : 0, max = is_size ? SYNTHETIC_BUILD_MAX_SIZE : SYNTHETIC_BUILD_MAX_HEADERS;
        if (!is_size && !is_headers) {
            snprintf(message, sizeof(message), "unknown argument '%s'", arg);
        } else if (i + 1 >= argc) {
            snprintf(message, sizeof(message), "%s needs a number", arg);
        } else if (!synthetic_build_parse_count(argv[i + 1], min, max, is_size ? &size : &headers)) {
            snprintf(message, sizeof(message), "%s takes a whole number from %lld to %lld, not '%s'", arg,
                     (long long)min, (long long)max, argv[i + 1]);
        }
    }
    if (message[0]) {
        fprintf(stderr, "%s: %s\nusage: %s [--%s N] [--headers H]\n", program, message, program, size_option);
        return false;
    }
    *shape = SYNTHETIC_BUILD_DEFAULT;
    shape->headers_per_compile = headers;
    if (size >= 0) {
        bool by_events = strcmp(size_option, "events") == 0;
        *shape = by_events ? synthetic_build_shape_for_events(size, headers) : synthetic_build_shape_for_processes(size, headers);
    }
    if (shape->compiles > SYNTHETIC_BUILD_MAX_COMPILES) {
        fprintf(stderr, "%s: --%s %lld makes more than %lld compiles\n", program, size_option, (long long)size,
                SYNTHETIC_BUILD_MAX_COMPILES);
        return false;
    }
    return true;
}

// Builds the synthetic build's strings into `c` and returns its events in time order.
static std::vector<CaptureEvent> synthetic_build_generate(Capture *c, SyntheticBuildShape shape, bool linked = false) {
    Assert(shape.compiles >= 1 && shape.compiles <= SYNTHETIC_BUILD_MAX_COMPILES);
    Assert(shape.headers_per_compile >= 0 && shape.headers_per_compile <= SYNTHETIC_BUILD_MAX_HEADERS);
    Gen g = {c, {}};
    const I64 ms = 1000000;
    const I64 t0 = 1765000000000000000ll;
    const I64 jobs = shape.compiles;
    const I64 header_reads = shape.headers_per_compile;
    g.events.reserve((size_t)synthetic_build_event_count(shape, linked));

    CaptureEvent attach = {};
    attach.kind = CAPTURE_EVENT_ATTACH, attach.time = t0, attach.pid = 1000;
    attach.attach.executable = g.str("/usr/bin/qrl") + 1;
    attach.attach.command_line = g.str("qrl make -j8") + 1;
    attach.attach.cwd = g.str("/home/dev/project/build") + 1;
    g.events.push_back(attach);
    g.exec(t0 + 1 * ms, 1000, g.str("/usr/bin/make"), {g.str("make"), g.str("-j8")});

    // The project's headers: 2,000, or as many as a compile reads. A compile's reads
    // walk the pool in steps of 13, so the pool's size is kept prime to 13 and no
    // compile reads one header twice.
    I64 pool = std::max<I64>(2000, header_reads);
    while (pool % 13 == 0) pool++;
    std::vector<U32> headers;
    for (I64 h = 0; h < pool; h++) headers.push_back(g.strf("/home/dev/project/include/module%lld/header%lld.h", h / 50, h));
    U32 sh = g.str("/bin/sh"), cc = g.str("/usr/bin/cc"), cc1 = g.str("/usr/lib/gcc/x86_64-linux-gnu/12/cc1");
    U32 as = g.str("/usr/bin/as");
    std::vector<U32> cc_flags = {g.str("-O2"), g.str("-g"), g.str("-Wall"), g.str("-Wextra"), g.str("-fPIC"),
                                 g.str("-DNDEBUG"), g.str("-DPROJECT_VERSION=\"1.2.3\""), g.str("-I"),
                                 g.str("../include"), g.str("-I"), g.str("../third_party/include"),
                                 g.str("-std=c11"), g.str("-MD"), g.str("-MF")};
    // -1 (unknown) unless linked: processor time and peak memory.
    auto cost = [&](I64 cpu_ns) { return linked ? cpu_ns : -1; };
    const I64 mb = 1 << 20;
    I64 pid = 2000;
    // A compile's header reads lie 10 us apart between its source read and its
    // assembly's write, closer when there are too many for that.
    const I64 header_step = header_reads > 0 ? std::min<I64>(10000, 29 * ms / header_reads) : 0;
    for (I64 j = 0; j < jobs; j++) {
        I64 start = t0 + 2 * ms + (I64)j * 5 * ms;
        U32 config = linked ? g.strf("/home/dev/project/build/obj/dir%lld/config.h", j / 100, 0) : 0;
        if (linked && j % 100 == 0) {
            I64 p_gen = pid++;
            g.fork(start - 900000, 1000, p_gen);
            g.exec(start - 850000, p_gen, g.str("/usr/bin/python3"),
                   {g.str("python3"), g.str("../tools/gen_config.py"), g.strf("dir%lld", j / 100, 0)});
            g.file(start - 500000, p_gen, config, true);
            g.exit(start - 200000, p_gen, 0, cost(600000), cost(9 * mb));
        }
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
        if (linked) g.file(start + 850000, p_cc1, config, false);
        for (I64 h = 0; h < header_reads; h++) {
            g.file(start + 900000 + h * header_step, p_cc1, headers[(size_t)((j * 7 + h * 13) % pool)], false);
        }
        g.file(start + 30 * ms, p_cc1, tmp, true);
        g.exit(start + 31 * ms, p_cc1, 0, cost(29 * ms), cost((40 + j % 60) * mb));
        g.fork(start + 31 * ms + 100000, p_cc, p_as);
        g.exec(start + 31 * ms + 200000, p_as, as, {g.str("as"), g.str("--64"), g.str("-o"), obj, tmp});
        g.file(start + 32 * ms, p_as, tmp, false);
        g.file(start + 35 * ms, p_as, obj_abs, true);
        g.exit(start + 36 * ms, p_as, 0, cost(4 * ms), cost(6 * mb));
        g.exit(start + 37 * ms, p_cc, 0, cost(1 * ms), cost(3 * mb));
        g.exit(start + 38 * ms, p_sh, 0, cost(300000), cost(2 * mb));
    }
    if (linked) {
        // The archive of every object, then the link of the archive.
        I64 end = t0 + 2 * ms + (I64)jobs * 5 * ms + 40 * ms;
        I64 p_ar = pid++, p_ld = pid++;
        U32 archive = g.str("/home/dev/project/build/libproject.a");
        g.fork(end, 1000, p_ar);
        g.exec(end + 100000, p_ar, g.str("/usr/bin/ar"), {g.str("ar"), g.str("rcs"), g.str("libproject.a")});
        for (I64 j = 0; j < jobs; j++) {
            g.file(end + 200000 + (I64)j * 10000, p_ar, g.strf("/home/dev/project/build/obj/dir%lld/file%lld.o", j / 100, j), false);
        }
        end += 200000 + (I64)jobs * 10000;
        g.file(end, p_ar, archive, true);
        g.exit(end + 100000, p_ar, 0, cost(200 * ms), cost(80 * mb));
        end += 200000;
        g.fork(end, 1000, p_ld);
        g.exec(end + 100000, p_ld, g.str("/usr/bin/ld"), {g.str("ld"), g.str("-o"), g.str("project"), g.str("libproject.a")});
        g.file(end + 200000, p_ld, archive, false);
        g.file(end + 900 * ms, p_ld, g.str("/home/dev/project/build/project"), true);
        g.exit(end + 1000 * ms, p_ld, 0, cost(950 * ms), cost(300 * mb));
    }
    std::stable_sort(g.events.begin(), g.events.end(),
                     [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
    return g.events;
}

// The build at its default size.
static inline std::vector<CaptureEvent> synthetic_build_generate(Capture *c, bool linked = false) {
    return synthetic_build_generate(c, SYNTHETIC_BUILD_DEFAULT, linked);
}

