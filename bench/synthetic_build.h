// The synthetic large build of the benchmarks: 100,000 processes and about 1,000,000
// events (make -> sh -> cc -> cc1/as, realistic command lines, header reads, object
// writes, exits), interleaved in time as a -j8 build would be. With `linked`, also
// what ties the jobs together through files and what each process cost: a generator
// per source directory writes a header every compile of that directory reads, an
// archive reads every object and a link reads the archive (about 50,000 events more),
// and every exit carries processor time and peak memory.
#pragma once

#include <stdio.h>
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

// Builds the synthetic build's strings into `c` and returns its events in time order.
static std::vector<CaptureEvent> synthetic_build_generate(Capture *c, bool linked = false) {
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
    // -1 (unknown) unless linked: processor time and peak memory.
    auto cost = [&](I64 cpu_ns) { return linked ? cpu_ns : -1; };
    const I64 mb = 1 << 20;
    I64 pid = 2000;
    for (int j = 0; j < jobs; j++) {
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
        for (int h = 0; h < 23; h++) g.file(start + 900000 + h * 10000, p_cc1, headers[(size_t)((j * 7 + h * 13) % 2000)], false);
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
        for (int j = 0; j < jobs; j++) {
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

