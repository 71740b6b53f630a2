// Finding processes by text (analysis/search.h) on hand-made recordings, and the index
// read forward while a recording grows compared with one built at its end.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/search.h"
#include "support/capture_events.h"

// The Recording helpers take times in milliseconds and multiply by this to get nanoseconds, so
// fork(10, ...) is recorded at 10000000.
static const I64 MS = 1000000;

// Ties a capture to a scope, so a test that stops early at a failed ASSERT still frees it. Pass it
// by pointer, as small_build does: a copied Recording would call capture_free in its own
// destructor too.
struct Recording {
    Capture c;
    Recording() { capture_init(&c); }
    ~Recording() { capture_free(&c); }
    // Takes the event by value so that the temporary returned by a test_ builder has an address to
    // hand to capture_add_event.
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    void fork(I64 ms, I64 parent, I64 child) { add(test_fork(ms * MS, parent, child)); }
    void exec(I64 ms, I64 pid, const char *exe, std::initializer_list<const char *> args, const char *cwd = "/work") {
        add(test_exec(&c, ms * MS, pid, exe, args, cwd));
    }
    void read(I64 ms, I64 pid, const char *path) { add(test_file(&c, ms * MS, pid, path, true, false)); }
    void write(I64 ms, I64 pid, const char *path) { add(test_file(&c, ms * MS, pid, path, false, true)); }
    void exit(I64 ms, I64 pid) { add(test_exit(ms * MS, pid, 0)); }
    // The kind is CAPTURE_EVENT_ATTACH or CAPTURE_EVENT_EXISTING. Unlike exec, the command line
    // goes in as one string, so a query with spaces can match across its words.
    void known(U8 kind, I64 ms, I64 pid, I64 parent, const char *exe, const char *command_line, const char *cwd) {
        add(test_known(&c, kind, ms * MS, pid, parent, exe, command_line, cwd));
    }
};

// Every process in depth-first order.
static std::vector<Process *> all_processes(Capture *c) {
    // An explicit stack replaces recursion. Siblings are pushed from last to first because the top
    // is popped first: under make, 14, 12 and 11 are pushed in that order and 11 comes out first,
    // followed by its whole subtree before 12.
    std::vector<Process *> out, stack;
    for (Process *p = c->last_root; p; p = p->prev_sibling) stack.push_back(p);
    while (!stack.empty()) {
        Process *p = stack.back();
        stack.pop_back();
        out.push_back(p);
        for (Process *k = p->last_child; k; k = k->prev_sibling) stack.push_back(k);
    }
    return out;
}

// The pids of the processes with `mark`, in depth-first order, as "10 11".
static std::string pids_marked(SearchIndex *index, Capture *c, U8 mark) {
    std::string out;
    for (Process *p : all_processes(c)) {
        // The marks are bits and one process can carry both. For "u/proj", 10 matches by its own
        // directory and also leads to the match 11, so it is listed for either mark.
        if (!(search_mark(index, p) & mark)) continue;
        if (!out.empty()) out += " ";
        out += std::to_string(p->pid);
    }
    return out;
}

// The Str points at the caller's bytes, with no copy. The queries passed here are string literals,
// so they outlive any index that is given them.
static Str text_of(const char *s) { return Str{(U8 *)s, (I64)strlen(s)}; }

// qrl (1, attached) -> make (10) -> cc (11), sh then python3 (12) -> a fork of it (13),
// ld (14); a process from before the recording (50) forks 51.
static void small_build(Recording *r) {
    r->known(CAPTURE_EVENT_ATTACH, 0, 1, 0, "/usr/bin/qrl", "qrl make -j8 FOO=Bar", "/home/u/Proj");
    // The rows below expect this program and directory to be found at 51 alone, with nothing
    // marked above it. So 50 is not itself in the process tree; it only lends its texts to what it
    // forks.
    r->known(CAPTURE_EVENT_EXISTING, 0, 50, 0, "/opt/tools/ExistingTool", "existingtool --serve", "/srv/existing");
    r->fork(1, 1, 10);
    r->exec(2, 10, "/usr/bin/make", {"make", "all"}, "/home/u/Proj");
    r->fork(3, 10, 11);
    r->exec(4, 11, "/usr/bin/cc", {"cc", "-c", "Alpha.c", "-o", "alpha.o"}, "/home/u/Proj/src");
    r->read(5, 11, "/usr/include/stdio.h");
    r->write(6, 11, "/tmp/obj/alpha.o");
    r->fork(7, 10, 12);
    r->exec(8, 12, "/bin/sh", {"sh", "-c", "echo hi"});
    // The literal is split before "code" because a hex escape takes in every hex digit that
    // follows and would swallow the c.
    r->exec(9, 12, "/usr/bin/python3", {"python3", "gen.py", "--out", "\xC3\x9Cn\xC3\xAF" "code-\xC3\x84.txt"});
    r->fork(10, 12, 13);
    r->fork(11, 50, 51);
    r->fork(12, 10, 14);
    r->exec(13, 14, "/usr/bin/ld", {"ld", "-o", "app", "alpha.o"});
    r->read(14, 14, "/var/lib/ld/libfoo.a");
    r->exit(15, 14);
}

TEST(Search, FindsEachKindOfTextAndMarksTheWayDown) {
    Recording r;
    small_build(&r);
    SearchIndex index;
    search_index_init(&index);
    search_index_update(&index, &r.c);
    // The pids expected for each mark, in the format of pids_marked. For "python3", 12 and 13
    // match; 1 and 10 lead down to 12, and 12 leads down to 13, so below is "1 10 12".
    struct Row {
        const char *label, *query, *matches, *below;
    } rows[] = {
        {"program path, folded", "usr/bin/CC", "11", "1 10"},
        {"an argument, folded", "ALPHA.C", "11", "1 10"},
        {"not across two arguments", "-c alpha", "", ""},
        {"working directory", "u/proj", "1 10 11", "1 10"},
        {"only its own directory", "u/proj/src", "11", "1 10"},
        {"a file read", "stdio.h", "11", "1 10"},
        {"a file written", "tmp/obj/ALPHA", "11", "1 10"},
        {"a file read by a process that ended", "libfoo", "14", "1 10"},
        {"a later exec's image, and the fork that inherits its program", "python3", "12 13", "1 10 12"},
        {"a summary", "fork of", "10 11 12 13 14 51", "1 10 12"},
        {"the attached command line as one argument", "make -j8 foo=bar", "1", ""},
        {"non-ASCII bytes as they are", "\xC3\x9Cn\xC3\xAF" "CODE-\xC3\x84", "12", "1 10"},
        {"non-ASCII letters are not folded", "\xC3\xBCn\xC3\xAF" "code", "", ""},
        {"a process from before the recording passes its program to its fork", "existingTOOL", "51", ""},
        {"and its directory", "srv/existing", "51", ""},
        {"nothing", "no such text", "", ""},
    };
    // The rows run on one index, so each query must also remove whatever the row before it marked.
    for (const Row &row : rows) {
        search_set_query(&index, text_of(row.query));
        EXPECT_TRUE(search_active(&index)) << row.label;
        EXPECT_EQ(pids_marked(&index, &r.c, SEARCH_MARK_MATCH), row.matches) << row.label;
        EXPECT_EQ(pids_marked(&index, &r.c, SEARCH_MARK_BELOW), row.below) << row.label;
        // Counted again from the tree, since match_count is kept apart from the marks and could
        // drift from them as queries replace each other.
        U32 count = 0;
        for (Process *p : all_processes(&r.c)) count += (search_mark(&index, p) & SEARCH_MARK_MATCH) ? 1 : 0;
        EXPECT_EQ(index.match_count, count) << row.label;
    }
    // An empty query matches nothing and clears every mark.
    search_set_query(&index, str_lit("python3"));
    search_set_query(&index, str_empty());
    EXPECT_FALSE(search_active(&index));
    EXPECT_EQ(index.match_count, 0u);
    // Compares the whole mark with 0 instead of testing the two known bits, so that no other bit
    // can stay behind either.
    for (Process *p : all_processes(&r.c)) EXPECT_EQ(search_mark(&index, p), 0) << p->pid;
    search_index_free(&index);
}

// Typing a character at a time, deleting one and typing something else give what each
// query gives on its own.
TEST(Search, EditingTheQueryGivesWhatEachTextGivesAlone) {
    Recording r;
    small_build(&r);
    // typed lives through all the steps and carries its state from query to query. fresh is built
    // anew for each step and is the answer to compare with.
    SearchIndex typed, fresh;
    search_index_init(&typed);
    search_index_update(&typed, &r.c);
    // The steps cover a query that grows ("a" to "alph"), one that shrinks back to "al", one
    // replaced by unrelated text ("/"), one that is cleared, and typing after the clearing.
    const char *steps[] = {"a", "al", "alp", "alph", "al", "/", "/u", "/us", "/usr/i", "", "o", "ob"};
    for (const char *q : steps) {
        search_set_query(&typed, text_of(q));
        // fresh gets its query before it reads the recording, while typed read the recording
        // first. Both orders have to give the same marks.
        search_index_init(&fresh);
        search_set_query(&fresh, text_of(q));
        search_index_update(&fresh, &r.c);
        EXPECT_EQ(pids_marked(&typed, &r.c, SEARCH_MARK_MATCH), pids_marked(&fresh, &r.c, SEARCH_MARK_MATCH)) << q;
        EXPECT_EQ(pids_marked(&typed, &r.c, SEARCH_MARK_BELOW), pids_marked(&fresh, &r.c, SEARCH_MARK_BELOW)) << q;
        EXPECT_EQ(typed.match_count, fresh.match_count) << q;
        search_index_free(&fresh);
    }
    search_index_free(&typed);
}

// Matches in start order, serial after equal starts, wrapping around; a process that
// does not match steps to its neighbours among the matches.
TEST(Search, StepsThroughMatchesInStartOrder) {
    Recording r;
    r.fork(0, 1, 2);
    r.exec(0, 2, "/usr/bin/make", {"make"});
    r.fork(10, 2, 3);  // a: starts at 10
    r.exec(10, 3, "/usr/bin/cc", {"cc", "hit.c"});
    r.fork(20, 2, 4);  // b: 20
    r.exec(20, 4, "/usr/bin/cc", {"cc", "hit.c"});
    r.fork(20, 2, 5);  // c: 20 as well, seen later
    r.exec(20, 5, "/usr/bin/cc", {"cc", "hit.c"});
    r.fork(25, 2, 6);  // x: 25, no match
    r.exec(25, 6, "/usr/bin/ld", {"ld"});
    r.fork(30, 2, 7);  // d: 30
    r.exec(30, 7, "/usr/bin/cc", {"cc", "hit.c"});
    r.fork(5, 2, 8);   // e: seen last, started first
    r.exec(5, 8, "/usr/bin/cc", {"cc", "hit.c"});
    SearchIndex index;
    search_index_init(&index);
    search_index_update(&index, &r.c);
    search_set_query(&index, str_lit("hit"));
    ASSERT_EQ(index.match_count, 5u);
    // A lookup by pid is enough here because no pid is used twice in this recording. With reused
    // pids a later process would replace an earlier one.
    std::map<I64, Process *> by_pid;
    for (Process *p : all_processes(&r.c)) by_pid[p->pid] = p;
    // The matches by start are 8 (5 ms), 3 (10), 4 and 5 (both 20, 4 seen first) and 7 (30). 6
    // does not match and starts at 25, between 5 and 7, so it steps forward to 7 and back to 5. 2
    // starts at 0, before them all, so forward gives 8. With no process to start from, forward
    // gives the first match and backward the last.
    struct Row {
        I64 from; // 0: none
        bool backward;
        I64 to;
    } rows[] = {
        {0, false, 8}, {0, true, 7}, {8, false, 3}, {3, false, 4}, {4, false, 5}, {5, false, 7}, {7, false, 8},
        {8, true, 7},  {5, true, 4}, {4, true, 3},  {6, false, 7}, {6, true, 5},  {2, false, 8},
    };
    for (const Row &row : rows) {
        Process *got = search_step(&index, row.from ? by_pid[row.from] : NULL, row.backward);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->pid, row.to) << "from " << row.from << (row.backward ? " back" : " forward");
    }
    // Ranks count from 1 in the order used for stepping, which leaves 0 free to mean that the
    // process does not match.
    I64 ranked[] = {8, 3, 4, 5, 7};
    for (U32 i = 0; i < 5; i++) EXPECT_EQ(search_rank(&index, by_pid[ranked[i]]), i + 1) << ranked[i];
    EXPECT_EQ(search_rank(&index, by_pid[6]), 0u);
    EXPECT_EQ(search_rank(&index, by_pid[2]), 0u);
    // The only match steps to itself; no match steps nowhere.
    search_set_query(&index, str_lit("/usr/bin/ld"));
    EXPECT_EQ(search_step(&index, by_pid[6], false), by_pid[6]);
    EXPECT_EQ(search_step(&index, by_pid[6], true), by_pid[6]);
    search_set_query(&index, str_lit("nothing like it"));
    EXPECT_EQ(search_step(&index, NULL, false), nullptr);
    EXPECT_EQ(search_step(&index, by_pid[6], true), nullptr);
    search_index_free(&index);
}

// ---- The index read forward ------------------------------------------------------------

// What a process matches, straight from the recording: the reference for the index.
static bool contains_folded(Str text, const std::string &query) {
    std::string t((const char *)text.ptr, (size_t)text.count), q = query;
    // Folds only A to Z, by adding 32 ('C' is 67, 'c' is 99). Bytes of multi-byte characters stay
    // as they are, which is the folding the index is expected to do.
    for (char &ch : t) ch = (ch >= 'A' && ch <= 'Z') ? (char)(ch + 32) : ch;
    for (char &ch : q) ch = (ch >= 'A' && ch <= 'Z') ? (char)(ch + 32) : ch;
    // find returns 0 for an empty string, so without the first test an empty query would match
    // every text.
    return !q.empty() && t.find(q) != std::string::npos;
}

static bool reference_matches(Capture *c, Process *p, const std::string &q) {
    // The first image is stored inside the process and the later ones are linked from it, so the
    // walk starts at its address and covers each program the process ran.
    for (ProcessImage *i = &p->first_image; i; i = i->next) {
        if (contains_folded(process_image_summary(c, i), q) || contains_folded(capture_string(c, i->executable), q) ||
            contains_folded(capture_string(c, i->cwd), q))
            return true;
        for (U32 a = 0; a < i->arg_count; a++) {
            if (contains_folded(i->args[a], q)) return true;
        }
    }
    // File paths are kept as indices into the capture's string set and have to be looked up,
    // unlike the arguments above, which are texts themselves.
    FileNode *lists[2] = {p->files_read, p->files_written};
    for (FileNode *list : lists) {
        for (FileNode *f = list; f; f = f->next) {
            if (contains_folded(string_set_get(&c->strings, f->path), q)) return true;
        }
    }
    return false;
}

// A random recording: a few pids used over and over (so pids are reused after their
// process ended), forks from live, ended and unknown parents, execs, files, attached
// processes and processes from before the recording, times now and then out of order.
struct RandomBuild {
    // The same seed gives the same sequence of numbers, so a seed named in a failure message can
    // be run again.
    std::mt19937 rng;
    // Filled by generate but not yet added to the capture, so that a test can choose the batches.
    // The events are made with the capture passed to generate and have to be added to that same
    // one.
    std::vector<CaptureEvent> events;
    U32 reused = 0;
    explicit RandomBuild(unsigned seed) : rng(seed) {}
    // A number from 0 to n - 1; n has to be above 0.
    int pick(int n) { return (int)(rng() % (unsigned)n); }
    void generate(Capture *c, int count) {
        const char *words[] = {"Alpha", "beta", "GAMMA", "delta", "alp", "ha", "Be", "ta/x", "/usr/lib", "x.o"};
        // One word, or two joined in about one case in three. Joining makes matches that cross the
        // seam: "alp" and "ha" give "alpha".
        auto word = [&]() { return std::string(words[pick(10)]) + (pick(3) ? "" : words[pick(10)]); };
        std::set<I64> live, ended;
        I64 time = 1000;
        for (int i = 0; i < count; i++) {
            // About one step in five goes back by up to 299, the others go ahead by up to 99, so
            // start order and arrival order differ.
            time += pick(5) == 0 ? -pick(300) : pick(100);
            // Event pids run from 1 to 12 but parents from 1 to 14, so parents 13 and 14 are never
            // known.
            I64 pid = 1 + pick(12);
            // Out of 20 values, 5 give a fork, 3 an exit, 4 an exec, 6 a file, and one each an
            // attached and an existing process.
            int kind = pick(20);
            CaptureEvent e;
            if (kind < 5) {
                I64 parent = 1 + pick(14);
                // Has to come before the insert below, after which the pid would always count as
                // live and no reuse would be seen.
                if (!live.count(pid) && ended.count(pid)) reused++;
                e = test_fork(time, parent, pid);
                live.insert(pid);
            } else if (kind < 8) {
                e = test_exit(time, pid, 0);
                // An exit is generated even for a pid that is not live, but only a live one is
                // noted as ended.
                if (live.erase(pid)) ended.insert(pid);
            } else if (kind < 12) {
                std::string exe = "/bin/" + word(), a1 = word(), a2 = word(), cwd = "/w/" + word();
                e = test_exec(c, time, pid, exe.c_str(), {a1.c_str(), a2.c_str()}, cwd.c_str());
            } else if (kind < 18) {
                std::string path = "/f/" + word() + "/" + word();
                // The read and write flags are drawn separately, so a file event can have both or
                // neither.
                e = test_file(c, time, pid, path.c_str(), pick(2), pick(3) == 0);
            } else {
                std::string exe = "/opt/" + word(), line = word() + " " + word(), cwd = "/k/" + word();
                U8 known = kind == 18 ? CAPTURE_EVENT_ATTACH : CAPTURE_EVENT_EXISTING;
                e = test_known(c, known, time, pid, 1 + pick(14), exe.c_str(), line.c_str(), cwd.c_str());
                if (known == CAPTURE_EVENT_ATTACH) live.insert(pid);
                else live.erase(pid);
            }
            events.push_back(e);
        }
    }
};

// Both indexes must have read all of the capture and hold the same query. A failed ASSERT leaves
// only this function; the calling test goes on.
static void expect_same_marks(SearchIndex *a, SearchIndex *b, Capture *c, const std::string &what) {
    ASSERT_EQ(a->mark_count, c->process_count) << what;
    ASSERT_EQ(b->mark_count, c->process_count) << what;
    EXPECT_EQ(a->match_count, b->match_count) << what;
    for (Process *p : all_processes(c)) {
        EXPECT_EQ(search_mark(a, p), search_mark(b, p)) << what << ": pid " << p->pid << " serial " << p->serial;
        EXPECT_EQ(search_rank(a, p), search_rank(b, p)) << what << ": pid " << p->pid;
    }
}

TEST(Search, ReadForwardGivesWhatABuildAtTheEndGives) {
    // "gamma beta" needs a text with a space, which among the generated texts only the command
    // lines of known processes have.
    const char *queries[] = {"alp", "ALPHA", "ta/", "a", "fork of", "/usr/lib", "x.o", "gamma beta"};
    U32 reused = 0;
    for (unsigned seed = 1; seed <= 40; seed++) {
        Recording r;
        RandomBuild build(seed);
        build.generate(&r.c, 400);
        reused += build.reused;
        SearchIndex live;
        search_index_init(&live);
        // The query is set before there is anything to read, so each update has to mark new
        // processes and new texts as they arrive.
        search_set_query(&live, text_of(queries[seed % 8]));
        size_t next = 0;
        std::mt19937 rng(seed * 7);
        while (next < build.events.size()) {
            // Batches of 1 to 7 events, so updates stop at many different points, such as between
            // a fork and the exec that follows it.
            size_t end = next + 1 + rng() % 7;
            for (; next < end && next < build.events.size(); next++) r.add(build.events[next]);
            search_index_update(&live, &r.c);
            // After about one batch in nine the query changes midway: what was already read must
            // be matched again, and what comes later must use the new text.
            if (rng() % 9 == 0) search_set_query(&live, text_of(queries[rng() % 8]));
        }
        for (const char *q : queries) {
            search_set_query(&live, text_of(q));
            SearchIndex fresh;
            search_index_init(&fresh);
            search_index_update(&fresh, &r.c);
            search_set_query(&fresh, text_of(q));
            std::string what = "seed " + std::to_string(seed) + " query '" + q + "'";
            expect_same_marks(&live, &fresh, &r.c, what);
            for (Process *p : all_processes(&r.c)) {
                // Only the match bit is checked against the recording itself. live needs no check
                // of its own here, having just been compared with fresh.
                EXPECT_EQ((search_mark(&fresh, p) & SEARCH_MARK_MATCH) != 0, reference_matches(&r.c, p, q))
                    << what << ": pid " << p->pid;
            }
            search_index_free(&fresh);
        }
        search_index_free(&live);
    }
    // Guards the generator: if a change made reuse rare, the comparisons above would still pass
    // without testing it.
    EXPECT_GT(reused, 40u); // pids were reused after their process ended
}

// A capture emptied and filled again (with fewer or more events than were read) is read
// from its start: nothing of the recording before stays.
TEST(Search, AnEmptiedCaptureIsReadAgain) {
    // The first recording has 300 events. An index that looked only for a shrinking event count
    // would notice a refill of 20 but not one of 600.
    for (int refill : {20, 600}) {
        Capture c;
        capture_init(&c);
        RandomBuild first(3);
        first.generate(&c, 300);
        for (const CaptureEvent &e : first.events) capture_add_event(&c, &e);
        SearchIndex index;
        search_index_init(&index);
        search_index_update(&index, &c);
        search_set_query(&index, str_lit("alp"));
        ASSERT_GT(index.match_count, 0u);

        // The same variable is emptied and filled, so its address does not change and cannot tell
        // the index that this is a new recording.
        capture_free(&c);
        capture_init(&c);
        // Generated only after capture_init, because the builders work on the capture that the
        // events will be added to.
        RandomBuild second(99);
        second.generate(&c, refill);
        for (const CaptureEvent &e : second.events) capture_add_event(&c, &e);
        search_index_update(&index, &c);
        SearchIndex fresh;
        search_index_init(&fresh);
        search_index_update(&fresh, &c);
        search_set_query(&fresh, str_lit("alp"));
        expect_same_marks(&index, &fresh, &c, "refilled with " + std::to_string(refill));
        search_index_free(&fresh);
        search_index_free(&index);
        capture_free(&c);
    }
}
