#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/costs.h"
#include "analysis/dependencies.h"
#include "support/capture_events.h"

// A recording built event by event; times in milliseconds.
struct Recording {
    Capture c;
    Recording() { capture_init(&c); }
    ~Recording() { capture_free(&c); }
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    void fork(I64 ms, I64 parent, I64 child) { add(test_fork(ms * 1000000, parent, child)); }
    void exec(I64 ms, I64 pid, const char *name) { add(test_exec(&c, ms * 1000000, pid, name, {name})); }
    void read(I64 ms, I64 pid, const char *path) { add(test_file(&c, ms * 1000000, pid, path, true, false)); }
    void write(I64 ms, I64 pid, const char *path) { add(test_file(&c, ms * 1000000, pid, path, false, true)); }
    void exit(I64 ms, I64 pid, I64 status = 0, I64 cpu_ms = -1, I64 rss_mb = -1) {
        CaptureEvent e = test_exit(ms * 1000000, pid, status);
        ProcessResources r = {cpu_ms < 0 ? -1 : cpu_ms * 1000000, cpu_ms < 0 ? -1 : 0,
                              rss_mb < 0 ? -1 : rss_mb << 20, -1, -1};
        e.exit.resources = capture_push_resources(&c, &r);
        add(e);
    }
    // A process forked at `from` that runs `name`.
    void run(I64 parent, I64 pid, const char *name, I64 from) {
        fork(from, parent, pid);
        exec(from, pid, name);
    }
};

// The path as "name [begin-end] link", first to last (times in ms).
static std::string path_text(Recording *r) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    capture_layout(&r->c);
    CriticalPath path = critical_path_of_capture(scratch.arena, &r->c);
    static const char *links[] = {"", " fork", " wait", " file"};
    std::string text;
    for (U32 i = 0; i < path.step_count; i++) {
        PathStep *s = &path.steps[i];
        Str exe = capture_string(&r->c, s->process->last_image->executable);
        if (i > 0) text += " > ";
        text += std::string((const char *)exe.ptr, (size_t)exe.count) + " " + std::to_string(s->begin / 1000000) + "-" +
                std::to_string(s->end / 1000000) + links[s->link];
        if (s->link == PATH_LINK_FILE) {
            Str f = string_set_get(&r->c.strings, s->file);
            text += " " + std::string((const char *)f.ptr, (size_t)f.count);
        }
    }
    EXPECT_EQ(critical_path_total(&path), path.step_count ? path.end - path.begin : 0) << text;
    scratch_end(scratch);
    return text;
}

TEST(CriticalPath, FollowsWhatEachStepReallyWaitedFor) {
    struct Row {
        const char *name;
        void (*build)(Recording *);
        const char *path;
    } rows[] = {
        // make -j2: two compiles, then ar, ranlib and the link, each after the last.
        {"a make build", [](Recording *r) {
             r->run(1, 10, "make", 0);
             r->run(10, 11, "cc", 1);       r->write(30, 11, "a.o"); r->exit(40, 11);
             r->run(10, 12, "cc", 2);       r->write(50, 12, "b.o"); r->exit(60, 12);
             r->run(10, 13, "ar", 61);      r->read(62, 13, "a.o"); r->read(62, 13, "b.o"); r->write(65, 13, "lib.a");
             r->exit(70, 13);
             r->run(10, 14, "ranlib", 71);  r->read(72, 14, "lib.a"); r->write(74, 14, "lib.a"); r->exit(75, 14);
             r->run(10, 15, "ld", 76);      r->read(77, 15, "lib.a"); r->write(85, 15, "app"); r->exit(90, 15);
             r->exit(91, 10);
         },
         "make 0-2 > cc 2-60 fork > make 60-61 wait > ar 61-70 fork > make 70-71 wait > ranlib 71-75 fork > "
         "make 75-76 wait > ld 76-90 fork > make 90-91 wait"},
        // The compile does not wait for the generator through make, only through the
        // header it reads after the generator wrote it.
        {"a file written by a sibling", [](Recording *r) {
             r->run(1, 10, "make", 0);
             r->run(10, 11, "gen", 1);      r->write(40, 11, "gen.h"); r->exit(50, 11);
             r->run(10, 12, "cc", 2);       r->read(60, 12, "gen.h"); r->exit(100, 12);
             r->exit(101, 10);
         },
         "make 0-1 > gen 1-50 fork > cc 50-100 file gen.h > make 100-101 wait"},
        // Read before it was written: no dependency; nor on a writer still running.
        {"a write after the read", [](Recording *r) {
             r->run(1, 10, "make", 0);
             r->run(10, 11, "gen", 1);
             r->run(10, 12, "cc", 2);
             r->run(10, 13, "tail", 3);
             r->run(10, 14, "grep", 4);
             r->write(5, 13, "log");
             r->read(6, 14, "log");
             r->read(30, 12, "gen.h");
             r->write(40, 11, "gen.h");
             r->exit(50, 11); r->exit(60, 14); r->exit(70, 13); r->exit(100, 12);
             r->exit(101, 10);
         },
         "make 0-2 > cc 2-100 fork > make 100-101 wait"},
        // A root still running when the recording ended ends with it, and so does the
        // child it was waiting for.
        {"still running", [](Recording *r) {
             r->run(1, 10, "make", 0);
             r->run(10, 11, "cc", 1);       r->exit(20, 11);
             r->run(10, 12, "sleep", 21);
             r->read(80, 10, "Makefile");
         },
         "make 0-1 > cc 1-20 fork > make 20-21 wait > sleep 21-80 fork > make 80-80 wait"},
        // A fork hung up on at once is hidden in the timeline; the path takes it as it is.
        {"a hidden process", [](Recording *r) {
             r->run(1, 10, "sh", 0);
             r->fork(2, 10, 11);            r->exit(3, 11, 1);
             r->run(10, 12, "cc", 4);       r->exit(30, 12);
             r->exit(31, 10);
         },
         "sh 0-2 > sh 2-3 fork > sh 3-4 wait > cc 4-30 fork > sh 30-31 wait"},
        {"empty", [](Recording *) {}, ""},
    };
    for (const Row &row : rows) {
        Recording r;
        r.add(test_fork(0, 1, 10));
        row.build(&r);
        if (std::string(row.name) == "empty") {
            Recording empty;
            EXPECT_EQ(path_text(&empty), "") << row.name;
            continue;
        }
        EXPECT_EQ(path_text(&r), row.path) << row.name;
    }
}

TEST(CriticalPath, TheGraphKnowsEachReadsWriter) {
    Recording r;
    r.add(test_fork(0, 1, 10));
    r.run(1, 10, "sh", 0);
    r.run(10, 11, "gen", 1);  r.write(5, 11, "x");  r.exit(10, 11);
    r.run(10, 12, "gen", 11); r.write(15, 12, "x");
    r.run(10, 14, "use", 12); r.read(13, 14, "x");
    r.exit(20, 12);
    r.run(10, 13, "use", 21); r.read(22, 13, "x"); r.write(25, 13, "x"); r.read(23, 13, "y"); r.exit(30, 13);
    r.exit(40, 14);
    r.exit(41, 10);
    ArenaTemp scratch = scratch_begin(NULL, 0);
    DependencyGraph g;
    dependency_graph_build(scratch.arena, &r.c, &g);
    ASSERT_EQ(g.count, 5u);
    auto writer_of = [&](I64 pid, const char *path) -> I64 {
        Process *p = NULL;
        for (U32 s = 0; s < g.count; s++) {
            if (g.process[s]->pid == pid) p = g.process[s];
        }
        if (!p) return -3;
        for (U32 i = g.reads_begin[p->serial]; i < g.reads_begin[p->serial + 1]; i++) {
            Str f = string_set_get(&r.c.strings, g.reads[i].path);
            if (std::string((const char *)f.ptr, (size_t)f.count) != path) continue;
            return g.reads[i].writer == DEPENDENCY_NONE ? -1 : g.process[g.reads[i].writer]->pid;
        }
        return -2;
    };
    // The writer that ended last before the read; never the reader itself.
    EXPECT_EQ(writer_of(13, "x"), 12);
    EXPECT_EQ(writer_of(13, "y"), -1);
    // The second writer was still running at the read: the first one it is.
    EXPECT_EQ(writer_of(14, "x"), 11);
    scratch_end(scratch);
}

TEST(Costs, AddUpWhatIsKnownAndSayWhatIsNot) {
    Recording r;
    r.add(test_fork(0, 1, 10));
    r.run(1, 10, "make", 0);
    r.fork(1, 10, 11); r.exec(1, 11, "cc"); r.read(2, 11, "a.h"); r.read(2, 11, "b.h"); r.exit(101, 11, 0, 100, 50);
    r.fork(1, 10, 12); r.exec(1, 12, "cc"); r.read(2, 12, "a.h"); r.exit(101, 12, 0, 60, 80);
    r.fork(1, 10, 13); r.exec(1, 13, "sh"); r.read(2, 13, "b.h"); r.exit(51, 13); // no costs known
    r.fork(1, 10, 14); r.exec(1, 14, "sleep"); // still running
    r.read(200, 10, "Makefile");
    CostTotals t;
    costs_totals(&r.c, &t);
    EXPECT_EQ(t.processes, 5u);
    EXPECT_EQ(t.known, 2u);
    EXPECT_EQ(t.unknown, 1u);
    EXPECT_EQ(t.unknown_exited, 1u); // what qrl warns of when none is known
    EXPECT_EQ(t.running, 2u); // make and sleep
    EXPECT_EQ(t.cpu_user_ns, 160 * 1000000ll);
    EXPECT_EQ(t.wall_ns, 200 * 1000000ll);
    EXPECT_DOUBLE_EQ(costs_parallelism(&t), 0.8);

    // Spread over their lifetimes (1-101 ms): in the first half of 200 ms, 1.6 processors.
    F64 busy[2];
    costs_cores_busy(&r.c, t.origin, t.wall_ns, 2, busy);
    EXPECT_NEAR(busy[0], 1.6 * 99 / 100, 1e-9);
    EXPECT_NEAR(busy[1], 1.6 * 1 / 100, 1e-9);

    Process *top[3];
    ASSERT_EQ(costs_top(&r.c, COST_KEY_CPU, top, 3), 2u);
    EXPECT_EQ(top[0]->pid, 11);
    EXPECT_EQ(top[1]->pid, 12);
    ASSERT_EQ(costs_top(&r.c, COST_KEY_PEAK_RSS, top, 1), 1u);
    EXPECT_EQ(top[0]->pid, 12);

    // Makefile, read by one process only, is not hot however much room there is.
    HotFile hot[4];
    ASSERT_EQ(costs_hot_files(&r.c, hot, 4), 2u);
    Str first = string_set_get(&r.c.strings, hot[0].path);
    EXPECT_EQ(std::string((const char *)first.ptr, (size_t)first.count), "a.h"); // ties on readers: more time first
    EXPECT_EQ(hot[0].readers, 2u);
    EXPECT_EQ(hot[0].readers_cpu_ns, 160 * 1000000ll);
    EXPECT_EQ(hot[1].readers, 2u);
    EXPECT_EQ(hot[1].readers_cpu_ns, 100 * 1000000ll);
}

// Costs come from files: values near the largest count add up without overflowing.
TEST(Costs, HugeValuesFromAFileSaturate) {
    Recording r;
    r.add(test_fork(0, 1, 10));
    r.run(1, 10, "make", 0);
    for (I64 pid = 11; pid <= 12; pid++) {
        r.fork(1, 10, pid);
        CaptureEvent e = test_exit(2000000, pid, 0);
        ProcessResources huge = {I64_MAX - 5, I64_MAX / 2, 1, -1, -1};
        e.exit.resources = capture_push_resources(&r.c, &huge);
        r.add(e);
    }
    r.read(3, 10, "x");
    EXPECT_EQ(process_resources_cpu_ns(capture_event_at(&r.c, r.c.events_count - 2)->exit.resources), I64_MAX);
    CostTotals t;
    costs_totals(&r.c, &t);
    EXPECT_EQ(t.cpu_user_ns, I64_MAX);
    EXPECT_EQ(t.cpu_system_ns, I64_MAX / 2 * 2);
    EXPECT_GT(costs_parallelism(&t), 0);
    Process *top[2];
    EXPECT_EQ(costs_top(&r.c, COST_KEY_CPU, top, 2), 2u);
}

// Times come from files too: a path whose steps span more than the 64-bit range adds up
// to its largest value instead of overflowing.
TEST(CriticalPath, AHugeSpanFromAFileSaturates) {
    Recording r;
    const I64 far = 5000000000000000000ll;
    r.add(test_fork(-far, 1, 10));
    r.add(test_fork(0, 10, 11));
    r.add(test_exit(far, 11, 0));
    r.add(test_exit(far + 1, 10, 0));
    capture_layout(&r.c);
    ArenaTemp scratch = scratch_begin(NULL, 0);
    CriticalPath path = critical_path_of_capture(scratch.arena, &r.c);
    ASSERT_GE(path.step_count, 2u);
    EXPECT_EQ(critical_path_total(&path), I64_MAX);
    scratch_end(scratch);
}
