// The synthetic large build of the benchmarks: 100,000 processes and about 1,000,000
// events (make -> sh -> cc -> cc1/as, realistic command lines, header reads, object
// writes, exits), interleaved in time as a -j8 build would be.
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
    void exit(I64 t, I64 pid, I64 status) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_EXIT, e.time = t, e.pid = pid, e.exit.status = status;
        events.push_back(e);
    }
};

// Builds the synthetic build's strings into `c` and returns its events in time order.
static std::vector<CaptureEvent> synthetic_build_generate(Capture *c) {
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

