// Comparing two recordings: the matching on hand-made recordings, and `qrl --compare`
// and `qrl --compare-json` on real builds recorded with `qrl -o`.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analysis/compare.h"
#include "base/base_allocator.h"
#include "support/capture_events.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

static const I64 S = 1000000000ll;

// A hand-made recording: events gathered in any order and added by time.
struct Recording {
    Capture c;
    std::vector<CaptureEvent> pending;
    Recording() { capture_init(&c); }
    ~Recording() { capture_free(&c); }
    // A child of `parent` (1: none recorded) running `args` in `cwd` from `start` to `end`.
    void run(I64 parent, I64 pid, I64 start, I64 end, std::vector<const char *> args, I64 status = 0,
             const char *cwd = "/w") {
        pending.push_back(test_fork(start, parent, pid));
        std::string exe = std::string("/usr/bin/") + args[0];
        CaptureEvent e = test_exec(&c, start, pid, exe.c_str(), {}, cwd);
        e.exec.arg_count = (U32)args.size();
        e.exec.args = push_array(&c.arena, U32, args.size());
        for (size_t i = 0; i < args.size(); i++) e.exec.args[i] = test_string(&c, args[i]);
        pending.push_back(e);
        pending.push_back(test_exit(end, pid, status));
    }
    void done() {
        std::stable_sort(pending.begin(), pending.end(),
                         [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
        for (const CaptureEvent &e : pending) capture_add_event(&c, &e);
        pending.clear();
    }
};

static std::string text(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }

// What a comparison found, in words a table can hold.
struct Found {
    std::map<I64, I64> pairs;         // before pid -> after pid
    std::vector<std::string> slower;  // summaries, largest change first
    std::vector<std::string> faster;
    std::vector<std::string> only_before; // compiles by source, then "step:" + summary of the others
    std::vector<std::string> only_after;
    std::vector<std::string> exit_changed; // "summary: before -> after"
};

static std::vector<std::string> only_names(Capture *c, const CompareOnly *only) {
    std::vector<std::string> names;
    for (U32 i = 0; i < only->compile_count; i++) names.push_back(text(compare_compile_source(c, only->compiles[i])));
    for (U32 i = 0; i < only->other_count; i++) {
        names.push_back("step:" + text(process_image_summary(c, only->others[i]->last_image)));
    }
    return names;
}

static Found compare(Recording *before, Recording *after) {
    Found f;
    Arena arena = {};
    arena_start(&arena);
    Comparison cmp;
    compare_recordings(&arena, &before->c, &after->c, &cmp);
    for (Process *p = before->c.first_root; p;) {
        if (cmp.before.match[p->serial]) f.pairs[p->pid] = cmp.before.match[p->serial]->pid;
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
    EXPECT_EQ(cmp.matched, f.pairs.size());
    for (U32 i = 0; i < cmp.slower_count; i++) f.slower.push_back(text(process_image_summary(&before->c, cmp.slower[i].before->last_image)));
    for (U32 i = 0; i < cmp.faster_count; i++) f.faster.push_back(text(process_image_summary(&before->c, cmp.faster[i].before->last_image)));
    f.only_before = only_names(&before->c, &cmp.only_before);
    f.only_after = only_names(&after->c, &cmp.only_after);
    for (U32 i = 0; i < cmp.exit_changed_count; i++) {
        CompareStep *s = &cmp.exit_changed[i];
        f.exit_changed.push_back(text(process_image_summary(&before->c, s->before->last_image)) + ": " +
                                 std::to_string(s->before->exit_value) + " -> " + std::to_string(s->after->exit_value));
    }
    arena_release(&arena);
    return f;
}

// A make with one compile through a shell: make 10, sh 11, cc 12, cc1 13, as 14, each pid
// moved by `pid_offset`; times from `t0`, the front end taking `cc1_seconds`.
static void small_build(Recording *r, I64 pid_offset, I64 t0, I64 cc1_seconds, const char *temporary) {
    I64 o = pid_offset, end = t0 + (cc1_seconds + 4) * S;
    r->run(1, 10 + o, t0, end, {"make", "-j2"});
    r->run(10 + o, 11 + o, t0 + 1 * S, end - S / 2, {"sh", "-c", "cc -c a.c -o a.o"});
    r->run(11 + o, 12 + o, t0 + 2 * S, end - S, {"cc", "-c", "a.c", "-o", "a.o"});
    r->run(12 + o, 13 + o, t0 + 2 * S, t0 + (2 + cc1_seconds) * S, {"cc1", "a.c", "-o", temporary});
    r->run(12 + o, 14 + o, t0 + (2 + cc1_seconds) * S, end - S - S / 10, {"as", "-o", "a.o", temporary});
    r->done();
}

struct MatchCase {
    const char *name;
    std::function<void(Recording *before, Recording *after)> build;
    std::map<I64, I64> pairs; // empty: not checked
    std::vector<std::string> slower, faster, only_before, only_after, exit_changed;
};

TEST(Compare, ProcessesMatchByWhatTheyDid) {
    MatchCase cases[] = {
        {"the same build with other pids at another time",
         [](Recording *b, Recording *a) {
             small_build(b, 0, 0, 2, "/tmp/ccAbC123.s");
             small_build(a, 1000, 50 * S, 2, "/tmp/ccAbC123.s");
         },
         {{10, 1010}, {11, 1011}, {12, 1012}, {13, 1013}, {14, 1014}}, {}, {}, {}, {}, {}},
        {"temporary names differ, directly in /tmp and deeper",
         [](Recording *b, Recording *a) {
             small_build(b, 0, 0, 2, "/tmp/ccAbC123.s");
             small_build(a, 500, 0, 2, "/tmp/ccXq9zLm.s");
             b->run(10, 20, 1 * S, 2 * S, {"touch", "/tmp/tmp.k3JdLq9X/out.4711"});
             a->run(510, 520, 1 * S, 2 * S, {"touch", "/tmp/tmp.Zu8vBc1W/out.5302"});
             // A generated part that reads as a word finds its partner among the leftovers.
             b->run(10, 21, 1 * S, 2 * S, {"rm", "-f", "/tmp/ccabc123.o"});
             a->run(510, 521, 1 * S, 2 * S, {"rm", "-f", "/tmp/ccwordy.o"});
             b->done();
             a->done();
         },
         {{10, 510}, {11, 511}, {12, 512}, {13, 513}, {14, 514}, {20, 520}, {21, 521}}, {}, {}, {}, {}, {}},
        {"names of a project kept under /tmp are not mistaken for generated ones",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 9 * S, {"make"}, 0, "/tmp/project");
             b->run(10, 11, 1 * S, 2 * S, {"cc", "-c", "file12.c"}, 0, "/tmp/project");
             b->run(10, 12, 2 * S, 3 * S, {"cc", "-c", "/tmp/project/Main.c"}, 0, "/tmp/project");
             a->run(1, 10, 0, 9 * S, {"make"}, 0, "/tmp/project");
             a->run(10, 11, 1 * S, 2 * S, {"cc", "-c", "file13.c"}, 0, "/tmp/project");
             a->run(10, 12, 2 * S, 3 * S, {"cc", "-c", "/tmp/project/Help.c"}, 0, "/tmp/project");
             b->done();
             a->done();
         },
         {{10, 10}}, {}, {}, {"file12.c", "/tmp/project/Main.c"}, {"file13.c", "/tmp/project/Help.c"}, {}},
        {"a key met twice is matched in start order, a child under its parent's match",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 20 * S, {"sh", "build.sh"});
             b->run(10, 11, 1 * S, 2 * S, {"gen", "--all"});
             b->run(10, 12, 3 * S, 6 * S, {"gen", "--all"});
             b->run(10, 13, 7 * S, 12 * S, {"sh", "x.sh"});
             b->run(13, 14, 8 * S, 9 * S, {"true"});
             b->run(10, 15, 13 * S, 18 * S, {"sh", "y.sh"});
             b->run(15, 16, 14 * S, 15 * S, {"true"});
             // After: the pids in another order, y.sh now before x.sh.
             a->run(1, 30, 0, 20 * S, {"sh", "build.sh"});
             a->run(30, 39, 1 * S, 2 * S, {"gen", "--all"});
             a->run(30, 38, 3 * S, 6 * S, {"gen", "--all"});
             a->run(30, 37, 13 * S, 18 * S, {"sh", "x.sh"});
             a->run(37, 36, 14 * S, 15 * S, {"true"});
             a->run(30, 35, 7 * S, 12 * S, {"sh", "y.sh"});
             a->run(35, 34, 8 * S, 9 * S, {"true"});
             b->done();
             a->done();
         },
         {{10, 30}, {11, 39}, {12, 38}, {13, 37}, {14, 36}, {15, 35}, {16, 34}}, {}, {}, {}, {}, {}},
        {"an incremental build: the compiles that did not run, named by source",
         [](Recording *b, Recording *a) {
             const char *sources[] = {"a.c", "b.c", "c.c"};
             const char *lines[] = {"cc -c a.c", "cc -c b.c", "cc -c c.c"};
             for (int i = 0; i < 3; i++) {
                 I64 t = (1 + 3 * i) * S;
                 b->run(10, 20 + 3 * i, t, t + 2 * S, {"sh", "-c", lines[i]});
                 b->run(20 + 3 * i, 21 + 3 * i, t, t + 2 * S, {"cc", "-c", sources[i]});
                 b->run(21 + 3 * i, 22 + 3 * i, t, t + S, {"cc1", sources[i]});
             }
             b->run(1, 10, 0, 12 * S, {"make"});
             b->run(10, 40, 10 * S, 11 * S, {"ld", "-o", "prog"});
             b->run(10, 41, 11 * S, 12 * S, {"strip", "prog"});
             a->run(1, 10, 0, 6 * S, {"make"});
             a->run(10, 20, 1 * S, 3 * S, {"sh", "-c", "cc -c b.c"});
             a->run(20, 21, 1 * S, 3 * S, {"cc", "-c", "b.c"});
             a->run(21, 22, 1 * S, 2 * S, {"cc1", "b.c"});
             a->run(10, 40, 4 * S, 5 * S, {"ld", "-o", "prog"});
             a->run(10, 42, 5 * S, 6 * S, {"install", "prog", "/usr/local/bin"});
             b->done();
             a->done();
         },
         {}, {}, {"make"}, {"a.c", "c.c", "step:strip"}, {"step:install"}, {}},
        {"an exit status that changed, with both",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 5 * S, {"make", "check"});
             b->run(10, 11, 1 * S, 2 * S, {"test-one"});
             b->run(10, 12, 2 * S, 3 * S, {"test-two"}, 1 << 8);
             a->run(1, 10, 0, 5 * S, {"make", "check"}, 2 << 8);
             a->run(10, 11, 1 * S, 2 * S, {"test-one"}, 1 << 8);
             a->run(10, 12, 2 * S, 3 * S, {"test-two"}, 1 << 8);
             b->done();
             a->done();
         },
         {}, {}, {}, {}, {}, {"make: 0 -> 2", "test-one: 0 -> 1"}},
        {"a compile slower by its front end is one step, not also its front end, shell or make",
         [](Recording *b, Recording *a) {
             small_build(b, 0, 0, 2, "/tmp/ccAbC123.s");
             small_build(a, 0, 0, 5, "/tmp/ccAbC123.s");
         },
         {}, {"a.c"}, {}, {}, {}, {}},
        {"a parent slower by two children stays listed, with each",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 10 * S, {"sh", "all.sh"});
             b->run(10, 11, 1 * S, 3 * S, {"gen-one"});
             b->run(10, 12, 4 * S, 6 * S, {"gen-two"});
             a->run(1, 10, 0, 14 * S, {"sh", "all.sh"});
             a->run(10, 11, 1 * S, 5 * S, {"gen-one"});
             a->run(10, 12, 6 * S, 8 * S + S / 1000, {"gen-two"}); // below the threshold: 1 ms of 2 s
             a->run(10, 13, 9 * S, 10 * S, {"gen-three"});
             b->done();
             a->done();
         },
         {}, {"sh", "gen-one"}, {}, {}, {"step:gen-three"}, {}},
    };
    for (MatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        Recording before, after;
        c.build(&before, &after);
        Found f = compare(&before, &after);
        if (!c.pairs.empty()) {
            EXPECT_EQ(f.pairs, c.pairs);
        }
        EXPECT_EQ(f.slower, c.slower);
        EXPECT_EQ(f.faster, c.faster);
        EXPECT_EQ(f.only_before, c.only_before);
        EXPECT_EQ(f.only_after, c.only_after);
        EXPECT_EQ(f.exit_changed, c.exit_changed);
    }
}
