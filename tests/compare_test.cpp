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
#include "model/save_open.h"
#include "support/capture_events.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

// Checks the comparison of two recordings at two levels. The table tests fill two hand-made
// recordings, call compare_recordings directly and reduce its result to pids and strings that a
// row can state. The other tests run the qrl program, on builds recorded from a real make, on
// hand-made recordings saved to files, or on paths that cannot be opened, and read its text and
// JSON. A hand-made recording first gathers events and takes them in only when done() is called,
// so done() has to come before comparing or saving. Times are in nanoseconds, and S is one second.
static const I64 S = 1000000000ll;

// A hand-made recording: events gathered in any order and added by time.
struct Recording {
    // Its arena holds the argument arrays that waiting events point to, so the events in `pending`
    // must not outlive it.
    Capture c;
    // Events in the order of the run() calls, not yet part of `c`; done() sorts them, hands them
    // over and empties the list.
    std::vector<CaptureEvent> pending;
    Recording() { capture_init(&c); }
    ~Recording() { capture_free(&c); }
    // A child of `parent` (1: none recorded) running `args` in `cwd` from `start` to `end`.
    void run(I64 parent, I64 pid, I64 start, I64 end, std::vector<const char *> args, I64 status = 0,
             const char *cwd = "/w") {
        // Each run becomes three events: a fork and an exec at the same `start`, then an exit at
        // `end`. The fork has to be pushed before the exec, because the sort in done() keeps the
        // order of events with equal times. `status` is in the form wait() gives, with the exit
        // status in the second byte: 2 << 8 is reported as exit 2.
        pending.push_back(test_fork(start, parent, pid));
        std::string exe = std::string("/usr/bin/") + args[0];
        CaptureEvent e = test_exec(&c, start, pid, exe.c_str(), {}, cwd);
        // test_exec was given an empty argument list; the real one is put in here, one string
        // index for each element of `args`, with the command name itself as the first.
        e.exec.arg_count = (U32)args.size();
        e.exec.args = push_array(&c.arena, U32, args.size());
        for (size_t i = 0; i < args.size(); i++) e.exec.args[i] = test_string(&c, args[i]);
        pending.push_back(e);
        pending.push_back(test_exit(end, pid, status));
    }
    void done() {
        // The sort must be stable. A fork shares its time with its exec, and in small_build the cc
        // and its cc1 start at the same moment; only the order of the run() calls keeps the parent
        // first. Across different times the call order is free, so a case may add the children
        // before their make.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
        for (const CaptureEvent &e : pending) capture_add_event(&c, &e);
        pending.clear();
    }
};

// Copies by count, so the result needs no terminating zero in the source and stays valid after the
// arena is released.
static std::string text(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }

// What a comparison found, in words a table can hold.
struct Found {
    std::map<I64, I64> pairs;         // before pid -> after pid
    std::vector<std::string> slower;  // summaries, largest change first
    std::vector<std::string> faster;
    std::vector<std::string> only_before; // compiles by source, then "step:" or "different:" + summary of the others
    std::vector<std::string> only_after;
    std::vector<std::string> exit_changed; // "summary: before -> after"
};

// Flattens one side's unmatched processes into a list whose order the tests compare too: compiles
// first, by source file, then the other steps. A prefix tells a step that is wholly unmatched from
// a process that ran another command but still has matched descendants.
static std::vector<std::string> only_names(Capture *c, const CompareOnly *only) {
    std::vector<std::string> names;
    for (U32 i = 0; i < only->compile_count; i++) names.push_back(text(compare_compile_source(c, only->compiles[i])));
    for (U32 i = 0; i < only->other_count; i++) {
        // "different:" when a descendant matched: the process ran another command there.
        names.push_back((only->other_holds_matched[i] ? "different:" : "step:") +
                        text(process_image_summary(c, only->others[i]->last_image)));
    }
    return names;
}

// Runs the comparison and turns its pointers into pids and strings. Everything is copied into the
// result, so a test can look at it without the arena or the recordings.
static Found compare(Recording *before, Recording *after) {
    Found f;
    Arena arena = {};
    arena_start(&arena);
    Comparison cmp;
    compare_recordings(&arena, &before->c, &after->c, &cmp);
    // Visits each process of the before recording depth first without recursion: down to the first
    // child if there is one, otherwise up to the nearest ancestor with a next sibling. In
    // small_build it goes 10, 11, 12, then cc's two children, then climbs past 12, 11 and 10 to
    // null and ends. `match` is indexed by serial, and a null entry means no partner.
    for (Process *p = before->c.first_root; p;) {
        if (cmp.before.match[p->serial]) f.pairs[p->pid] = cmp.before.match[p->serial]->pid;
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
    // Ties the reported count to the pairs really found. The map is keyed by the before pid, so a
    // case that used one pid twice in its before recording would fold two matches into one and
    // fail here.
    EXPECT_EQ(cmp.matched, f.pairs.size());
    // Steps are named by their command in the before recording, also where the after side used
    // another temporary name or directory.
    for (U32 i = 0; i < cmp.slower_count; i++) f.slower.push_back(text(process_image_summary(&before->c, cmp.slower[i].before->last_image)));
    for (U32 i = 0; i < cmp.faster_count; i++) f.faster.push_back(text(process_image_summary(&before->c, cmp.faster[i].before->last_image)));
    f.only_before = only_names(&before->c, &cmp.only_before);
    f.only_after = only_names(&after->c, &cmp.only_after);
    for (U32 i = 0; i < cmp.exit_changed_count; i++) {
        CompareStep *s = &cmp.exit_changed[i];
        f.exit_changed.push_back(text(process_image_summary(&before->c, s->before->last_image)) + ": " +
                                 std::to_string(s->before->exit_value) + " -> " + std::to_string(s->after->exit_value));
    }
    // Safe for `f` only because the strings above are copies; `cmp` and its lists must not be used
    // after this.
    arena_release(&arena);
    return f;
}

// A make with one compile through a shell: make 10, sh 11, cc 12, cc1 13, as 14, each pid
// moved by `pid_offset`; times from `t0`, the front end taking `cc1_seconds`.
static void small_build(Recording *r, I64 pid_offset, I64 t0, I64 cc1_seconds, const char *temporary) {
    // The 4 s on top are fixed and only the front end varies. With t0 = 0 and 2 s for cc1, make
    // runs 0 to 6 s, sh 1 to 5.5, cc 2 to 5, cc1 2 to 4 and as 4 to 4.9. With 5 s for cc1, all of
    // them but as take 3 s longer, and as keeps its 0.9 s.
    I64 o = pid_offset, end = t0 + (cc1_seconds + 4) * S;
    r->run(1, 10 + o, t0, end, {"make", "-j2"});
    r->run(10 + o, 11 + o, t0 + 1 * S, end - S / 2, {"sh", "-c", "cc -c a.c -o a.o"});
    r->run(11 + o, 12 + o, t0 + 2 * S, end - S, {"cc", "-c", "a.c", "-o", "a.o"});
    r->run(12 + o, 13 + o, t0 + 2 * S, t0 + (2 + cc1_seconds) * S, {"cc1", "a.c", "-o", temporary});
    r->run(12 + o, 14 + o, t0 + (2 + cc1_seconds) * S, end - S - S / 10, {"as", "-o", "a.o", temporary});
    r->done();
}

// One row of the table. `build` has to fill both recordings and call done() on each. Unlike
// `pairs`, the five lists are compared in every case, so an empty list says that nothing may be
// reported there.
struct MatchCase {
    const char *name;
    std::function<void(Recording *before, Recording *after)> build;
    std::map<I64, I64> pairs; // empty: not checked
    std::vector<std::string> slower, faster, only_before, only_after, exit_changed;
};

// The braces after each `build` follow the order of the MatchCase fields: pairs, slower, faster,
// only_before, only_after, exit_changed. The order inside a list counts as well, since whole
// vectors are compared.
TEST(Compare, ProcessesMatchByWhatTheyDid) {
    MatchCase cases[] = {
        {"the same build with other pids at another time",
         [](Recording *b, Recording *a) {
             // Pids are moved by 1000 and times by 50 s, so a match that leaned on either would
             // find no partner.
             small_build(b, 0, 0, 2, "/tmp/ccAbC123.s");
             small_build(a, 1000, 50 * S, 2, "/tmp/ccAbC123.s");
         },
         {{10, 1010}, {11, 1011}, {12, 1012}, {13, 1013}, {14, 1014}}, {}, {}, {}, {}, {}},
        {"temporary names differ, directly in /tmp and deeper",
         [](Recording *b, Recording *a) {
             small_build(b, 0, 0, 2, "/tmp/ccAbC123.s");
             small_build(a, 500, 0, 2, "/tmp/ccXq9zLm.s");
             // Here the generated part is a directory name and the number in the file name below
             // it differs as well; both have to be set aside for 20 to meet 520.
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
             // These names differ in the same way as generated ones do, by a number or by a word,
             // and lie under /tmp. Pairing them would hide that a different source was compiled,
             // so only the two makes may match and all four compiles must be listed.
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
             // Of the two `true` runs this one starts first, but in the after recording the first
             // to start is 34, under y.sh. Start order alone would pair 14 with 34; going by the
             // parent, 13 matches 37 and so 14 must match 36.
             b->run(13, 14, 8 * S, 9 * S, {"true"});
             b->run(10, 15, 13 * S, 18 * S, {"sh", "y.sh"});
             b->run(15, 16, 14 * S, 15 * S, {"true"});
             // After: the pids in another order, y.sh now before x.sh.
             a->run(1, 30, 0, 20 * S, {"sh", "build.sh"});
             // The pids fall here while the start times rise: pairing the two equal commands by
             // pid would send 11 to 38, by start order it goes to 39.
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
                 // The three compiles start at 1, 4 and 7 s and use the pids 20 to 22, 23 to 25
                 // and 26 to 28.
                 I64 t = (1 + 3 * i) * S;
                 b->run(10, 20 + 3 * i, t, t + 2 * S, {"sh", "-c", lines[i]});
                 b->run(20 + 3 * i, 21 + 3 * i, t, t + 2 * S, {"cc", "-c", sources[i]});
                 b->run(21 + 3 * i, 22 + 3 * i, t, t + S, {"cc1", sources[i]});
             }
             // Added after its children, but it starts at 0, so the sort in done() puts it ahead
             // of them.
             b->run(1, 10, 0, 12 * S, {"make"});
             b->run(10, 40, 10 * S, 11 * S, {"ld", "-o", "prog"});
             b->run(10, 41, 11 * S, 12 * S, {"strip", "prog"});
             a->run(1, 10, 0, 6 * S, {"make"});
             // b.c now has the pids 20 to 22, which belonged to a.c before. Matching by pid would
             // report b.c as missing instead of a.c.
             a->run(10, 20, 1 * S, 3 * S, {"sh", "-c", "cc -c b.c"});
             a->run(20, 21, 1 * S, 3 * S, {"cc", "-c", "b.c"});
             a->run(21, 22, 1 * S, 2 * S, {"cc1", "b.c"});
             a->run(10, 40, 4 * S, 5 * S, {"ld", "-o", "prog"});
             a->run(10, 42, 5 * S, 6 * S, {"install", "prog", "/usr/local/bin"});
             b->done();
             a->done();
         },
         // make is not faster: its change is the compiles that did not run.
         {}, {}, {}, {"a.c", "c.c", "step:strip"}, {"step:install"}, {}},
        {"an exit status that changed, with both",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 5 * S, {"make", "check"});
             b->run(10, 11, 1 * S, 2 * S, {"test-one"});
             // Fails with the same status on both sides, so it must not appear among the changed
             // ones.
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
             // With the front end going from 2 to 5 s, make, sh, cc and cc1 each grow by the same
             // 3 s. The one change must be reported once, under the compile, and not four times.
             small_build(b, 0, 0, 2, "/tmp/ccAbC123.s");
             small_build(a, 0, 0, 5, "/tmp/ccAbC123.s");
         },
         {}, {"a.c"}, {}, {}, {}, {}},
        {"a parent slower by two children stays listed, with each",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 10 * S, {"sh", "all.sh"});
             b->run(10, 11, 1 * S, 3 * S, {"gen-one"});
             b->run(10, 12, 4 * S, 6 * S, {"gen-two"});
             // The shell grows by 4 s, but its children's changes add up to only about 2 s,
             // gen-one's 2 s and gen-two's 1 ms. Half of the growth is its own, so it stays in the
             // list, ahead of gen-one because its change is larger.
             a->run(1, 10, 0, 14 * S, {"sh", "all.sh"});
             a->run(10, 11, 1 * S, 5 * S, {"gen-one"});
             a->run(10, 12, 6 * S, 8 * S + S / 1000, {"gen-two"}); // below the threshold: 1 ms of 2 s
             b->run(10, 13, 7 * S, 8 * S, {"gen-three"});
             a->run(10, 13, 9 * S, 10 * S, {"gen-three"});
             b->done();
             a->done();
         },
         {}, {"sh", "gen-one"}, {}, {}, {}, {}},
        {"a container whose children's changes add up to its own is not a step",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 10 * S, {"make"});
             b->run(10, 11, 1 * S, 3 * S, {"gen-one"});
             b->run(10, 12, 4 * S, 6 * S, {"gen-two"});
             // Grows by 6 s, of which the two children explain 5.9 s together. No single child
             // explains enough, so the sum has to be taken for make to drop out of the list.
             a->run(1, 10, 0, 16 * S, {"make"});
             a->run(10, 11, 1 * S, 6 * S, {"gen-one"});        // +3 s
             a->run(10, 12, 7 * S, 11 * S + 9 * S / 10, {"gen-two"}); // +2.9 s: each alone under 80 % of 6 s
             b->done();
             a->done();
         },
         {}, {"gen-one", "gen-two"}, {}, {}, {}, {}},
        {"a process faster because a step of it ran before only is not a step",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 10 * S, {"make"});
             b->run(10, 11, 1 * S, 3 * S, {"gen-one"});
             b->run(10, 12, 4 * S, 9 * S, {"gen-two"});
             // Make is 6 s shorter, and 5 s of that is gen-two, which has no partner here. The
             // time of unmatched children must be counted too, or make would be listed as faster.
             a->run(1, 10, 0, 4 * S, {"make"});
             a->run(10, 11, 1 * S, 3 * S, {"gen-one"});
             b->done();
             a->done();
         },
         {{10, 10}, {11, 11}}, {}, {}, {"step:gen-two"}, {}, {}},
        {"a step whose exit status changed is said there only, not also as faster; its front end with it",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 1 * S, {"make", "-k"}, 2 << 8);
             b->run(10, 11, S / 10, S / 10 + 200 * S / 1000, {"cc", "-c", "lexer.c"});
             b->run(11, 13, S / 10, S / 10 + 190 * S / 1000, {"cc1", "lexer.c"});
             b->run(10, 12, S / 2, S / 2 + 300 * S / 1000, {"cc", "-c", "hash.c"}, 1 << 8);
             a->run(1, 10, 0, 1 * S, {"make", "-k"}, 2 << 8);
             // The compile went from 200 to 130 ms, well beyond the noise limits, but a compile
             // that failed early is no gain. It belongs under the exit status only, and its cc1,
             // which changed in the same way, must not add a second entry.
             a->run(10, 11, S / 10, S / 10 + 130 * S / 1000, {"cc", "-c", "lexer.c"}, 1 << 8);
             a->run(11, 13, S / 10, S / 10 + 120 * S / 1000, {"cc1", "lexer.c"}, 1 << 8);
             // The opposite direction: 300 to 900 ms, but the status went from 1 to 0, so this is
             // not a slower step either.
             a->run(10, 12, S / 2, S / 2 + 900 * S / 1000, {"cc", "-c", "hash.c"});
             b->done();
             a->done();
         },
         {}, {}, {}, {}, {}, {"lexer.c: 0 -> 1", "hash.c: 1 -> 0"}},
        {"changes under 10 ms or under 5 % of the longer time are noise",
         [](Recording *b, Recording *a) {
             // A change has to pass both limits. a.c passes the 10 ms limit but not the 5 % one,
             // b.c the other way round, and neither is listed; c.c and d.c pass both. The share is
             // taken of the longer time, which is the after time for a slower step and the before
             // time for a faster one: d.c is 12 of 100 ms.
             const I64 ms = S / 1000;
             b->run(1, 10, 0, 1 * S, {"make"});
             b->run(10, 11, 0, 300 * ms, {"cc", "-c", "a.c"});
             b->run(10, 12, 300 * ms, 400 * ms, {"cc", "-c", "b.c"});
             b->run(10, 13, 400 * ms, 500 * ms, {"cc", "-c", "c.c"});
             b->run(10, 14, 500 * ms, 600 * ms, {"cc", "-c", "d.c"});
             a->run(1, 10, 0, 1 * S, {"make"});
             a->run(10, 11, 0, 314 * ms + 7 * ms / 10, {"cc", "-c", "a.c"}); // +14.7 ms, 4.7 %
             a->run(10, 12, 300 * ms, 409 * ms, {"cc", "-c", "b.c"});         // +9 ms, 8.3 %
             a->run(10, 13, 400 * ms, 512 * ms, {"cc", "-c", "c.c"});         // +12 ms, 10.7 %
             a->run(10, 14, 500 * ms, 588 * ms, {"cc", "-c", "d.c"});         // -12 ms, 12 %
             b->done();
             a->done();
         },
         {}, {"c.c"}, {"d.c"}, {}, {}, {}},
        {"a make run with other options stands only for itself: the link that ran before only is listed",
         [](Recording *b, Recording *a) {
             b->run(1, 10, 0, 10 * S, {"make", "-j2"});
             b->run(10, 11, 1 * S, 2 * S, {"sh", "-c", "sh gen.sh"});
             b->run(11, 12, 1 * S, 2 * S, {"sh", "gen.sh"});
             b->run(10, 13, 2 * S, 5 * S, {"cc", "-c", "a.c"});
             b->run(13, 14, 2 * S, 4 * S, {"cc1", "a.c"});
             b->run(10, 15, 6 * S, 9 * S, {"cc", "-o", "prog", "a.o", "b.o"});
             // Not expected in the list on its own: the unmatched cc above it stands for it.
             b->run(15, 16, 6 * S, 9 * S, {"ld", "-o", "prog", "a.o", "b.o"});
             // The different options leave this make without a partner, while its children still
             // find theirs, hence \"different:\" and not \"step:\". Its status of 2 against 0 is
             // not reported as changed, since that list holds matched pairs.
             a->run(1, 10, 0, 10 * S, {"make", "-k", "-j2"}, 2 << 8);
             a->run(10, 11, 1 * S, 2 * S, {"sh", "-c", "sh gen.sh"});
             a->run(11, 12, 1 * S, 2 * S, {"sh", "gen.sh"});
             a->run(10, 13, 2 * S, 5 * S, {"cc", "-c", "a.c"});
             a->run(13, 14, 2 * S, 4 * S, {"cc1", "a.c"});
             // A step of its own, wholly unmatched: listed once, for its child too.
             a->run(10, 17, 6 * S, 9 * S, {"sh", "docs.sh"});
             a->run(17, 18, 6 * S, 8 * S, {"doxygen"});
             b->done();
             a->done();
         },
         {{11, 11}, {12, 12}, {13, 13}, {14, 14}}, {}, {}, {"different:make", "step:cc 2 Files → prog"}, {"different:make", "step:sh"},
         {}},
        {"the same project built in another directory matches, its paths relative to it",
         [](Recording *b, Recording *a) {
             const char *roots[2] = {"/home/a/p", "/tmp/b/p"};
             Recording *r[2] = {b, a};
             for (int i = 0; i < 2; i++) {
                 std::string root = roots[i], sub = root + "/lib";
                 // The root appears in three places within an argument: after -I with a path
                 // behind it, at the start of the source path, and at the very end behind -o. All
                 // three must be recognised for the two cc runs to match.
                 std::string include = "-I" + root + "/include", source = root + "/src/x.c", object = "-o" + root;
                 std::string sibling = root + "2/y.c"; // the root followed by more than '/': another directory
                 // Pids and times are the same on both sides, so the root directory is the only
                 // difference between the two recordings.
                 r[i]->run(1, 10, 0, 10 * S, {"make"}, 0, root.c_str());
                 r[i]->run(10, 11, 1 * S, 2 * S, {"cc", include.c_str(), "-c", source.c_str(), object.c_str()}, 0,
                           root.c_str());
                 // Here the arguments name no directory at all; the working directory lies below
                 // the root, at lib on both sides.
                 r[i]->run(10, 12, 2 * S, 3 * S, {"ar", "rcs", "libz.a"}, 0, sub.c_str());
                 r[i]->run(10, 13, 3 * S, 4 * S, {"touch", sibling.c_str()}, 0, root.c_str());
                 r[i]->done();
             }
         },
         {{10, 10}, {11, 11}, {12, 12}}, {}, {}, {"step:touch"}, {"step:touch"}, {}},
        {"two empty recordings", [](Recording *b, Recording *a) { b->done(), a->done(); }, {}, {}, {}, {}, {}, {}},
        {"an empty recording before a build",
         [](Recording *b, Recording *a) {
             b->done();
             // All five processes are without a partner, yet one entry is expected: the compile
             // stands for its cc1 and as, and the make and sh around it are not listed as steps.
             small_build(a, 0, 0, 2, "/tmp/ccAbC123.s");
         },
         {}, {}, {}, {}, {"a.c"}, {}},
    };
    for (MatchCase &c : cases) {
        // Adds the case's name to each failure below, including those raised inside compare().
        SCOPED_TRACE(c.name);
        Recording before, after;
        c.build(&before, &after);
        Found f = compare(&before, &after);
        // Cases that leave `pairs` out still have the number of matches checked inside compare().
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

// ---- Real builds -----------------------------------------------------------------------------

static int run_shell(const std::string &command) {
    // system() returns a wait status, not an exit status. A shell ended by a signal, or one that
    // could not be started, gives 128, so callers can treat everything but 0 as failure.
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The line that starts with `prefix`; empty without one.
static std::string line_starting(const std::string &text, const std::string &prefix) {
    for (const std::string &line : test_lines(text)) {
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

// A C project of four sources built by make -j2, recorded three times: from clean; from
// clean again with heavy.c grown to thousands of statements; after touching a.c only.
struct RealBuilds : ::testing::Test {
    // Stays empty when SetUp skips; TearDown still runs then and uses this to know there is
    // nothing to stop or remove.
    std::string dir;
    void SetUp() override {
        if (run_shell("command -v make >/dev/null && command -v cc >/dev/null") != 0) {
            GTEST_SKIP() << "make or cc is missing";
        }
        char pattern[] = "/tmp/qrl-compare-build-XXXXXX";
        // mkdtemp writes the chosen name into its argument, so `pattern` has to be a writable
        // array and not a string literal.
        dir = mkdtemp(pattern);
        setenv("QRL_EXTENSION_SOCKET", (dir + "/recorder.sock").c_str(), 1); // a recorder of our own
        for (const char *name : {"a", "b", "c"}) {
            test_write_file(dir + "/" + name + ".c", std::string("int ") + name + "(int x) { return x * 3 + 1; }\n");
        }
        test_write_file(dir + "/heavy.c", "int heavy(int x) { return x; }\n");
        test_write_file(dir + "/main.c", "int a(int), b(int), c(int), heavy(int);\n"
                                         "int main(void) { return a(1) + b(2) + c(3) + heavy(4) == 0; }\n");
        // The objects depend on their .c files alone, so touching one source rebuilds one object
        // and the link. The link takes five objects, which is where \"cc 5 Files → prog\" in a
        // later test comes from.
        test_write_file(dir + "/Makefile", "prog: main.o a.o b.o c.o heavy.o\n\tcc -o prog $^\n"
                                           "%.o: %.c\n\tcc -O2 -c $< -o $@\n");
    }
    void TearDown() override {
        if (dir.empty()) return;
        // The recorder's socket lives in `dir`, so it has to be stopped before the directory goes.
        test_stop_recorder(dir + "/recorder.sock");
        run_shell("rm -rf '" + dir + "'");
    }
    // Records `make MAKE_ARGS` run in `project` (the build's directory) into NAME.qrl;
    // the exit status of qrl, the make's, with what they printed in `log`.
    int record_in(const std::string &project, const std::string &make_args, const std::string &name, std::string *log) {
        std::string log_file = dir + "/" + name + ".log";
        // The cd makes `project` the directory the make runs in, while the recording and the log
        // go to `dir` whichever project is built; path() relies on that.
        int status = run_shell("cd '" + project + "' && '" QRL_BUILD_DIR "/qrl' -o '" + dir + "/" + name +
                               ".qrl' make " + make_args + " >'" + log_file + "' 2>&1");
        *log = test_read_file(log_file);
        return status;
    }
    // Records make -j2 into NAME.qrl; false when recording failed (the reason in `log`).
    bool record(const std::string &name, std::string *log) { return record_in(dir, "-s -j2", name, log) == 0; }
    std::string path(const std::string &name) { return dir + "/" + name + ".qrl"; }
};

// Thousands of statements the optimiser cannot fold away.
static std::string heavy_source() {
    std::string s = "volatile int sink;\nint heavy(int x) {\n";
    // `sink` is volatile, so the compiler must keep each of the 4000 stores. The constants vary
    // from line to line: i = 8 gives `sink = x * 11 + (x >> 1);`.
    for (int i = 0; i < 4000; i++) s += "    sink = x * " + std::to_string(i + 3) + " + (x >> " + std::to_string(i % 7) + ");\n";
    return s + "    return sink;\n}\n";
}

// The JSON's facts that the text says too, printed by Python, one a line.
static const char *g_json_facts = "python3 -c '\n"
                                  "import json, sys\n"
                                  "d = json.load(sys.stdin)\n"
                                  "print(d[\"before\"][\"processes\"], d[\"after\"][\"processes\"], d[\"matched\"])\n"
                                  "print(len(d[\"slower\"]), d[\"slower\"][0][\"summary\"] if d[\"slower\"] else \"\")\n"
                                  "s = d[\"slower\"][0] if d[\"slower\"] else {\"after_ns\": 0, \"before_ns\": 0, \"difference_ns\": 1}\n"
                                  "print(s[\"after_ns\"] - s[\"before_ns\"] == s[\"difference_ns\"])\n"
                                  "print(\" \".join(c[\"source\"] for c in d[\"only_before\"][\"compiles\"]))\n"
                                  "print(len(d[\"only_after\"][\"compiles\"]) + len(d[\"only_after\"][\"others\"]))\n"
                                  "print(d[\"difference\"][\"wall_ns\"] == d[\"after\"][\"wall_ns\"] - d[\"before\"][\"wall_ns\"])\n"
                                  "'";

TEST_F(RealBuilds, SlowerCompileAndIncrementalBuildAreNamed) {
    std::string log;
    // Only the first recording may skip the test, as the machine may not allow recording. Once it
    // has worked, a later failure is a real one and is asserted.
    if (!record("clean", &log)) GTEST_SKIP() << "the build could not be recorded: " << log;
    test_write_file(dir + "/heavy.c", heavy_source());
    // Without the old objects make compiles everything again, so the two recordings hold the same
    // steps and differ in the work for heavy.c.
    ASSERT_EQ(run_shell("rm -f '" + dir + "'/*.o '" + dir + "/prog'"), 0);
    ASSERT_TRUE(record("heavy", &log)) << log;
    // make goes by file times. The pause makes a.c clearly newer than a.o even where the file
    // system keeps coarse times; otherwise a.c might not be rebuilt.
    ASSERT_EQ(run_shell("sleep 1; touch '" + dir + "/a.c'"), 0);
    ASSERT_TRUE(record("touched", &log)) << log;

    // The heavier compile is the step that got slower the most.
    QrlRun r = test_run_qrl({"--compare", path("clean"), path("heavy")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = test_lines(r.out);
    auto slower = std::find_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.rfind("Slower steps: ", 0) == 0; });
    ASSERT_NE(slower, lines.end()) << r.out;
    ASSERT_NE(slower + 1, lines.end()) << r.out;
    // The nine characters are two spaces and the name, so a longer name that merely ends in
    // heavy.c does not pass.
    EXPECT_EQ(slower[1].substr(slower[1].size() - 9), "  heavy.c") << r.out;
    EXPECT_EQ(line_starting(r.out, "Only before:"), "Only before: nothing") << r.out;
    EXPECT_EQ(line_starting(r.out, "Exit status changed:"), "Exit status changed: none") << r.out;
    // Its lines are kept to the first screen.
    EXPECT_LE(lines.size(), 24u) << r.out;

    if (run_shell("command -v python3 >/dev/null 2>&1") == 0) {
        QrlRun j = test_run_qrl({"--compare-json", path("clean"), path("heavy")}, "", g_json_facts);
        ASSERT_EQ(j.status, 0) << j.err << j.out;
        std::vector<std::string> facts = test_lines(j.out);
        // One line for each print in the script. Index 3, the compiles that ran only before, is an
        // empty line here and still has to count.
        ASSERT_EQ(facts.size(), 6u) << j.out;
        std::string processes = line_starting(r.out, "  processes ");
        std::vector<std::string> counts;
        // Splits the first line at its spaces. For \"12 12 12\" `at` goes 0, 3, 6 and then 9, past
        // the size of 8, which ends the loop.
        for (size_t at = 0; at < facts[0].size();) {
            size_t sp = facts[0].find(' ', at);
            if (sp == std::string::npos) sp = facts[0].size();
            counts.push_back(facts[0].substr(at, sp - at));
            at = sp + 1;
        }
        ASSERT_EQ(counts.size(), 3u);
        // The spaces around the number keep 12 from being found inside 112.
        EXPECT_NE(processes.find(" " + counts[0] + " "), std::string::npos) << processes;
        EXPECT_NE(processes.find(" " + counts[1] + " "), std::string::npos) << processes;
        EXPECT_NE(processes.find("; " + counts[2] + " matched"), std::string::npos) << processes;
        EXPECT_EQ(*slower, "Slower steps: " + facts[1].substr(0, facts[1].find(' ')) + " (the largest change first)");
        EXPECT_EQ(facts[1].substr(facts[1].find(' ') + 1), "heavy.c");
        EXPECT_EQ(facts[2], "True");
        EXPECT_EQ(facts[3], "");
        EXPECT_EQ(facts[4], "0");
        EXPECT_EQ(facts[5], "True");
    }

    // After touching a.c, the other compiles ran only before; nothing ran only after.
    r = test_run_qrl({"--compare", path("heavy"), path("touched")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_starting(r.out, "Only before:"), "Only before: 4 compiles: main.c b.c c.c heavy.c") << r.out;
    EXPECT_EQ(line_starting(r.out, "Only after:"), "Only after: nothing") << r.out;
    if (run_shell("command -v python3 >/dev/null 2>&1") == 0) {
        QrlRun j = test_run_qrl({"--compare-json", path("heavy"), path("touched")}, "", g_json_facts);
        ASSERT_EQ(j.status, 0) << j.err << j.out;
        std::vector<std::string> facts = test_lines(j.out);
        ASSERT_EQ(facts.size(), 6u) << j.out;
        EXPECT_EQ(facts[3], "main.c b.c c.c heavy.c");
        EXPECT_EQ(facts[4], "0");
    }
}

// The lines of the list under `title` ("Slower steps: ..."), up to the next line that
// does not start with a space.
static std::vector<std::string> list_under(const std::string &text, const std::string &title) {
    std::vector<std::string> lines = test_lines(text), list;
    auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(title, 0) == 0; });
    // A title that is absent and one without entries both give an empty list, so a caller that
    // needs an entry must ask for it, as any_of does below.
    if (at == lines.end()) return list;
    for (++at; at != lines.end() && at->rfind(" ", 0) == 0; ++at) list.push_back(*at);
    return list;
}

static bool ends_with(const std::string &s, const std::string &end) {
    // The size is compared first because the subtraction is unsigned and would wrap for a string
    // shorter than `end`.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST_F(RealBuilds, AMovedCheckoutMatchesAndAMakeWithOtherOptionsStandsForItself) {
    std::string log;
    if (!record("clean", &log)) GTEST_SKIP() << "the build could not be recorded: " << log;

    // The same sources built in another directory: everything matches.
    std::string moved = dir + "/elsewhere";
    // Only sources and the Makefile are copied, no objects, so this is a full build again. The new
    // directory lies inside the first one, so the old root is also a prefix of the new one.
    ASSERT_EQ(run_shell("mkdir '" + moved + "' && cp '" + dir + "'/*.c '" + dir + "/Makefile' '" + moved + "'"), 0);
    ASSERT_EQ(record_in(moved, "-s -j2", "moved", &log), 0) << log;
    QrlRun r = test_run_qrl({"--compare", path("clean"), path("moved")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_starting(r.out, "Only before:"), "Only before: nothing") << r.out;
    EXPECT_EQ(line_starting(r.out, "Only after:"), "Only after: nothing") << r.out;
    EXPECT_EQ(line_starting(r.out, "Few processes matched"), "") << r.out;
    if (run_shell("command -v python3 >/dev/null 2>&1") == 0) {
        QrlRun j = test_run_qrl({"--compare-json", path("clean"), path("moved")}, "",
                                "python3 -c 'import json, sys; d = json.load(sys.stdin); "
                                "print(d[\"root_before\"], d[\"root_after\"], d[\"matched\"] == "
                                "d[\"before\"][\"processes\"], d[\"few_matched\"])'");
        ASSERT_EQ(j.status, 0) << j.err << j.out;
        EXPECT_EQ(j.out, dir + " " + moved + " True False\n");
    }

    // A source broken, built with make -k: the make itself ran another command, the
    // link ran before only, the failed compile is said under its exit status only.
    test_write_file(dir + "/b.c", "int b(int x) { return x +; }\n");
    ASSERT_EQ(run_shell("rm -f '" + dir + "'/*.o '" + dir + "/prog'"), 0);
    // With -k make goes on after the error in b.c, so the other compiles run and match, but it
    // still ends with a failure; a status of 0 would mean the broken source was not compiled.
    ASSERT_NE(record_in(dir, "-s -k -j2", "broken", &log), 0) << log;
    r = test_run_qrl({"--compare", path("clean"), path("broken")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_starting(r.out, "Only before:"), "Only before: 2 steps: make -s -j2, cc 5 Files → prog") << r.out;
    EXPECT_EQ(line_starting(r.out, "Only after:"), "Only after: 1 step: make -s -k -j2 (exit 2)") << r.out;
    std::vector<std::string> exits = list_under(r.out, "Exit status changed:");
    EXPECT_TRUE(std::any_of(exits.begin(), exits.end(),
                            [](const std::string &l) { return l.rfind("  exit 0 → exit 1  b.c", 0) == 0; }))
        << r.out;
    for (const char *title : {"Slower steps:", "Faster steps:"}) {
        // No entries means no checks, which is right here: the rule is that b.c is absent from
        // both lists, not that they hold something.
        for (const std::string &line : list_under(r.out, title)) EXPECT_FALSE(ends_with(line, "  b.c")) << r.out;
    }
}

TEST(CompareFiles, AFileThatCannotBeOpenedIsNamed) {
    std::string missing = "/tmp/qrl-compare-missing-" + std::to_string(getpid()) + ".qrl";
    struct Row {
        std::vector<std::string> args;
        std::string error;
    } rows[] = {
        {{"--compare", missing, "/tmp"}, "qrl: cannot open '" + missing + "': No such file or directory\n"},
        {{"--compare-json", "/tmp", missing}, "qrl: cannot open '/tmp': it is a directory\n"},
    };
    // In both rows neither path can be opened, so stderr may hold two messages; the row's own is
    // searched for instead of comparing the whole.
    for (const Row &row : rows) {
        QrlRun r = test_run_qrl(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Both files are opened at once: each one that failed is named.
        EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    }
}

// The text on hand-made recordings saved to files: totals without processor times say
// so, and long lists are cut.
TEST(CompareFiles, LongListsAreCutAndUnknownCostsSaid) {
    Recording before, after;
    before.run(1, 10, 0, 100 * S, {"make"});
    after.run(1, 10, 0, 100 * S, {"make"});
    static const char *tools[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    for (int i = 0; i < 8; i++) { // each later one slower by more: t7 first
        before.run(10, 20 + i, (1 + i) * S, (2 + i) * S, {tools[i]});
        // Each tool takes 1 s before and (i + 1) tenths more after: t0 gains 100 ms and t7 800 ms.
        // Even t0 is above the noise limits, at about 9 % of 1.1 s, so all eight count as slower.
        after.run(10, 20 + i, (1 + i) * S, (2 + i) * S + (i + 1) * S / 10, {tools[i]});
    }
    static const char *sources[] = {"s00.c", "s01.c", "s02.c", "s03.c", "s04.c", "s05.c",
                                    "s06.c", "s07.c", "s08.c", "s09.c", "s10.c", "s11.c"};
    // All twelve start at the same moment; the stable sort keeps them in source order, which the
    // expected text relies on.
    for (int i = 0; i < 12; i++) before.run(10, 40 + i, 20 * S, 21 * S, {"cc", "-c", sources[i]});
    before.done();
    after.done();
    std::string base = "/tmp/qrl-compare-lists-" + std::to_string(getpid());
    // The 6 is the length of \"-1.qrl\", so the count covers the whole path without its
    // terminating zero. The temporary string lives until the call has returned.
    ASSERT_EQ(capture_save(Str{(U8 *)(base + "-1.qrl").c_str(), (I64)base.size() + 6}, &before.c), 0);
    ASSERT_EQ(capture_save(Str{(U8 *)(base + "-2.qrl").c_str(), (I64)base.size() + 6}, &after.c), 0);
    QrlRun r = test_run_qrl({"--compare", base + "-1.qrl", base + "-2.qrl"});
    QrlRun j = test_run_qrl({"--compare-json", base + "-1.qrl", base + "-2.qrl"});
    // Removed before the first ASSERT on the results, because a failing ASSERT leaves the test at
    // once and would leave the files behind.
    unlink((base + "-1.qrl").c_str());
    unlink((base + "-2.qrl").c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = test_lines(r.out);
    ASSERT_GE(lines.size(), 16u) << r.out;
    EXPECT_EQ(lines[3], "  processor time       unknown      unknown  unknown") << r.out;
    // Before: make, 8 tools and 12 compiles are 21; after: make and the 8 tools are 9. The 12 that
    // are gone are 57.1 % of 21.
    EXPECT_EQ(lines[5], "  processes                 21            9  -12 (-57.1 %); 9 matched") << r.out;
    EXPECT_EQ(lines[7], "Slower steps: 8 (the largest change first)") << r.out;
    EXPECT_EQ(lines[8], "         1 s →      1.8 s    +800 ms  t7") << r.out;
    EXPECT_EQ(lines[9], "         1 s →      1.7 s    +700 ms  t6") << r.out;
    EXPECT_EQ(lines[12], "         1 s →      1.4 s    +400 ms  t3") << r.out;
    EXPECT_EQ(lines[13], "  … and 3 more") << r.out;
    EXPECT_EQ(lines[14], "Faster steps: none") << r.out;
    EXPECT_EQ(lines[15], "Only before: 12 compiles: s00.c s01.c s02.c s03.c s04.c s05.c s06.c s07.c s08.c s09.c "
                         "… and 2 more")
        << r.out;
    // The JSON has the lists whole.
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.out.find("\"cpu_ns\":null"), std::string::npos) << j.out;
    size_t sources_listed = 0;
    // Moving `at` one past each hit lets the search go on to the next. No compile ran only after,
    // so the twelve found are the whole list that the text cuts at ten.
    for (size_t at = 0; (at = j.out.find("\"source\":", at)) != std::string::npos; at++) sources_listed++;
    EXPECT_EQ(sources_listed, 12u) << j.out;
}
