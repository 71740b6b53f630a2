/*
 * Checks how a recording's process tree is packed into rows, where a row can be reused once the
 * process in it has ended. Feed turns short calls into capture events, and the edge case tests lay
 * the result out with capture_layout and compare tracks, spans, flags and the latest visible time.
 * ReferenceLayout computes the same layout by recursion. Twins sends one random history to several
 * Feeds so that capture_layout, layout_process and the recursion can be compared after the same
 * events. Layout state stays on the processes between calls, so event order and the moments at
 * which a layout runs are part of what is tested.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "model/capture.h"
#include "support/capture_events.h"

static const I64 T0 = 1700000000000000000ll;
// The offset is turned into an integer before T0 is added. Near T0 a double can only step in units
// of 256 ns, so adding in floating point would blur the exact comparisons in these tests.
static I64 at_s(double seconds) { return T0 + (I64)(seconds * 1e9); }

static const U8 FINAL = PROCESS_FLAG_LAYOUT_FINAL;
static const U8 OUTLIVED = PROCESS_FLAG_OUTLIVED;
static const U8 COLLAPSED = PROCESS_FLAG_COLLAPSED;

// Linux wait statuses.
static const I64 EXITED_0 = 0x0000;
// The exit code sits in the second byte of a wait status, so 0x0100 is exit code 1, while a bare
// low byte such as 0x0001 is the signal that killed the process.
static const I64 EXITED_1 = 0x0100;
static const I64 KILLED_1 = 0x0001; // SIGHUP
static const I64 KILLED_9 = 0x0009;
// A low byte of 0x7F means stopped, and the byte above it holds the stopping signal, here 0x13 or
// 19, which is SIGSTOP.
static const I64 STOPPED = 0x137F;

// Feeds events into one recording; every process is remembered in creation order.
struct Feed {
    Capture cap;
    std::vector<Process *> created;

    Feed() { capture_init(&cap); }
    ~Feed() { capture_free(&cap); }
    // The destructor frees cap, and created points at processes of that recording, so a copy would
    // free the same recording twice.
    Feed(const Feed &) = delete;

    // Notices a new process by comparing the process count before and after the event. Events for
    // a known pid leave created alone, so an index into created stands for the same process in
    // every Feed that received the same events.
    void add(CaptureEvent e) {
        U64 before = cap.process_count;
        capture_add_event(&cap, &e);
        if (cap.process_count != before) created.push_back(process(e.pid));
    }
    // Returns null for a pid the recording does not know.
    Process *process(I64 pid) {
        Process **p = hm_get(&cap.process_for_pid_map, &pid);
        return p ? *p : nullptr;
    }
    Process *fork(I64 pid, I64 parent_pid, I64 t) {
        // test_fork takes the parent before the child, the reverse of this method's own order.
        add(test_fork(t, parent_pid, pid));
        return process(pid);
    }
    void exit(I64 pid, I64 status, I64 t) { add(test_exit(t, pid, status)); }
    void exec(I64 pid, I64 t, const char *exe) { add(test_exec(&cap, t, pid, exe, {}, NULL)); }
    void file(I64 pid, I64 t) { add(test_file(&cap, t, pid, "/f", true, false)); }
    void attach(I64 pid, I64 parent_pid, I64 t, const char *exe) {
        add(test_known(&cap, CAPTURE_EVENT_ATTACH, t, pid, parent_pid, exe, NULL, NULL));
    }
    // A process from fork to exit.
    Process *run(I64 pid, I64 parent_pid, double from, double to, I64 status = EXITED_0) {
        Process *p = fork(pid, parent_pid, at_s(from));
        exit(pid, status, at_s(to));
        return p;
    }
};

// ---- The layout written as plain recursion, the way the algorithm reads -------------

struct ReferenceLayout {
    Capture *cap;

    // Places p in rows, the end times of the rows in its parent's child area, and returns the end
    // of its subtree and whether that whole subtree has finished. The track is therefore relative
    // to the parent's child area: a first child gets track 0 even though it is drawn below its
    // parent. Children are laid out first, because their rows decide how tall p is.
    std::pair<I64, bool> process(Process *p, std::vector<I64> &rows, I64 *parent_end_below) {
        // A running or stopped process may still do something, so it occupies its row up to the
        // current time rather than to its last event.
        I64 p_end = (p->exit_kind == EXIT_KIND_RUNNING || p->exit_kind == EXIT_KIND_STOPPED)
                        ? cap->last_event_time_or_current_time
                        : p->end_time;
        // Hides a short fork that died of signal 1 without children and without running another
        // program. The limit is strict: 0.2 s is hidden, exactly 0.5 s is not. Roots stay visible.
        if (p->exit_kind == EXIT_KIND_SIGNALED && p->exit_value == 1 && !p->first_child &&
            (double)(p->end_time - process_start_time(p)) / 1e9 < 0.5 && p->last_image == &p->first_image &&
            p->parent) {
            p->track = 0;
            p->track_span = 0;
            return {I64_MIN, true};
        }
        // Nothing is placed below a leaf or a collapsed process, so its one-row block is final at
        // once. Adding a child or expanding it must clear the bit, or the children would not be
        // laid out.
        if (!p->first_child || (p->flags & COLLAPSED)) {
            p->flags |= FINAL;
            p->track_span = 1;
            p->layout_end_below = I64_MIN;
        }
        bool finished = p->exit_kind == EXIT_KIND_EXITED || p->exit_kind == EXIT_KIND_SIGNALED;
        I64 subtree_end = p_end;
        std::vector<I64> child_rows;
        if (!(p->flags & FINAL)) {
            p->track_span = 1;
            // A hidden child returns I64_MIN and true, so it neither moves this end nor makes the
            // subtree count as unfinished.
            I64 children_end = 0;
            bool all_finished = true;
            I64 end_below = I64_MIN;
            for (Process *c = p->first_child; c; c = c->next_sibling) {
                auto [e, f] = process(c, child_rows, &end_below);
                children_end = std::max(children_end, e);
                all_finished = all_finished && f;
            }
            // The block holds the process's own row, the children's rows and one spare row, so two
            // overlapping children give 4. If all children are hidden, child_rows is empty and the
            // span stays 1.
            if (!child_rows.empty()) p->track_span = (I32)child_rows.size() + 2;
            // A process is outlived when it has ended while something below it still runs, or when
            // something below it ended later than it did.
            bool outlived = (finished && !all_finished) || children_end > p_end;
            subtree_end = std::max(children_end, p_end);
            // Both bits may be left over from an earlier layout and are decided afresh here.
            p->flags &= (U8) ~(FINAL | OUTLIVED);
            if (outlived) p->flags |= OUTLIVED;
            // A process that is still running can be final too, since this asks only that
            // everything below it has finished by the process's own end.
            if (all_finished && !outlived) p->flags |= FINAL;
            p->layout_end_below = end_below;
            finished = finished && all_finished;
        }
        size_t n = rows.size(), s = (size_t)p->track_span, r = 0;
        // Looks for the lowest r where s neighbouring rows are free at p's start. A row ending
        // exactly at that start is free, and rows past n do not exist yet, so they are free as
        // well.
        while (r < n) {
            bool fits = true;
            // Scanning the window from its far end finds the last busy row, and the search can
            // restart right after it. With rows ending at 3, 20 and 3, a start of 5 and a span of
            // 3, row 1 is busy, so r becomes 2 and the block extends the area to 5 rows.
            for (size_t k = std::min(r + s, n); k-- > r;) {
                if (rows[k] > process_start_time(p)) {
                    r = k + 1;
                    fits = false;
                    break;
                }
            }
            if (fits) break;
        }
        p->track = (I32)r;
        if (r + s > n) rows.resize(r + s, 0);
        for (size_t i = 0; i < s; i++) {
            // Child rows are shifted down by one because p's own row comes first. The own row and
            // the spare row end with p, and the rows between end with p or with the child,
            // whichever is later. A kept block has no child_rows, which is fine because nothing
            // inside a final block ends after p.
            I64 c = (i >= 1 && i <= child_rows.size()) ? child_rows[i - 1] : 0;
            rows[r + i] = std::max(p_end, c);
        }
        // A kept block counts the end times of the descendants it placed when it was made.
        I64 visible_end = std::max(p->end_time, p->layout_end_below);
        // Uses end_time instead of p_end, so a running process counts up to its last event and not
        // up to the clock.
        cap->max_visible_time = std::max(cap->max_visible_time, visible_end);
        *parent_end_below = std::max(*parent_end_below, visible_end);
        return {subtree_end, finished};
    }

    std::vector<I64> layout() {
        // Placing processes only raises this value, so it has to be reset before each full layout.
        cap->max_visible_time = I64_MIN;
        std::vector<I64> rows;
        // Roots have no parent to report their ends to.
        I64 ignored = I64_MIN;
        for (Process *p = cap->first_root; p; p = p->next_sibling) process(p, rows, &ignored);
        cap->track_count = (I32)rows.size();
        return rows;
    }
};

static std::vector<I64> reference_layout(Capture *cap) { return ReferenceLayout{cap}.layout(); }

// The whole forest through layout_process, the way capture_layout is described.
static std::vector<I64> layout_by_roots(Capture *cap) {
    Arena arena = {};
    arena_start(&arena);
    SegArray(I64) rows = {};
    cap->max_visible_time = I64_MIN;
    for (Process *p = cap->first_root; p; p = p->next_sibling) layout_process(cap, p, &rows.internal, &arena);
    cap->track_count = (I32)sa_count(&rows);
    // The rows live in the arena, so they are copied out before it is released.
    std::vector<I64> out;
    for (U32 i = 0; i < sa_count(&rows); i++) out.push_back(*sa_at(&rows, i));
    arena_release(&arena);
    return out;
}

// ---- Edge cases ------------------------------------------------------------------------

TEST(Layout, EmptyRecording) {
    Feed f;
    capture_layout(&f.cap);
    EXPECT_EQ(f.cap.track_count, 0);
    EXPECT_EQ(f.cap.max_visible_time, I64_MIN);
}

// The second row of the table pins the boundary: a process starting at the very moment another
// ends shares its row.
TEST(Layout, RootsShareRowsWhenTheyDoNotOverlap) {
    struct Row {
        double a_from, a_to, b_from, b_to;
        I32 b_track, track_count;
    } rows[] = {
        {1, 2, 3, 4, 0, 1},     // apart
        {1, 2, 2, 4, 0, 1},     // b starts exactly when a ends
        {1, 3, 2, 4, 1, 2},     // overlap
        {1, 4, 2, 3, 1, 2},     // b inside a
    };
    for (Row r : rows) {
        Feed f;
        Process *a = f.run(10, 1, r.a_from, r.a_to);
        Process *b = f.run(11, 1, r.b_from, r.b_to);
        capture_layout(&f.cap);
        EXPECT_EQ(a->track, 0);
        EXPECT_EQ(b->track, r.b_track) << r.b_from;
        EXPECT_EQ(f.cap.track_count, r.track_count);
        EXPECT_EQ(f.cap.max_visible_time, at_s(std::max(r.a_to, r.b_to)));
    }
}

TEST(Layout, ParentWithChildSpansThreeRows) {
    Feed f;
    Process *p = f.fork(10, 1, at_s(1));
    Process *c = f.run(11, 10, 2, 3);
    f.exit(10, EXITED_0, at_s(4));
    capture_layout(&f.cap);
    EXPECT_EQ(p->track, 0);
    EXPECT_EQ(p->track_span, 3);
    EXPECT_EQ(c->track, 0);
    EXPECT_EQ(c->track_span, 1);
    EXPECT_EQ(f.cap.track_count, 3);
    EXPECT_NE(p->flags & FINAL, 0);
    EXPECT_EQ(p->flags & OUTLIVED, 0);

    // A second root starting after the first ended reuses all three rows.
    Process *q = f.fork(20, 1, at_s(5));
    f.run(21, 20, 5.5, 6);
    f.run(22, 20, 5.6, 6);
    capture_layout(&f.cap);
    EXPECT_EQ(q->track, 0);
    // The two children overlap between 5.6 and 6, so they need two rows, plus the own and spare
    // rows. The first three are reused because they ended by 4, and the fourth is new.
    EXPECT_EQ(q->track_span, 4);
    EXPECT_EQ(f.cap.track_count, 4);
}

TEST(Layout, CollapsedParentTakesOneRowAndSkipsChildren) {
    Feed f;
    Process *p = f.fork(10, 1, at_s(1));
    // This exec is what collapses the process; nothing else in the test sets the flag.
    f.exec(10, at_s(1.1), "/usr/bin/clang++");
    std::vector<Process *> children;
    for (int i = 0; i < 10; i++) children.push_back(f.fork(100 + i, 10, at_s(2 + i)));
    for (Process *c : children) {
        // Impossible values, so that any write to a skipped child shows up below.
        c->track = -7;
        c->track_span = -7;
    }
    capture_layout(&f.cap);
    EXPECT_EQ(p->track_span, 1);
    EXPECT_NE(p->flags & FINAL, 0);
    EXPECT_EQ(f.cap.track_count, 1);
    for (Process *c : children) {
        EXPECT_EQ(c->track, -7);
        EXPECT_EQ(c->track_span, -7);
        EXPECT_EQ(c->flags & FINAL, 0);
    }
    // Expanding (the user's toggle) shows them again; all still run, so none share a row.
    f.cap.last_event_time_or_current_time = at_s(20);
    p->flags &= (U8)~COLLAPSED;
    // Clearing the collapsed flag alone is not enough. The collapsed layout marked the block
    // final, and a kept block would stay one row high.
    process_clear_final_to_root(p);
    capture_layout(&f.cap);
    // Ten children, the own row and the spare row.
    EXPECT_EQ(p->track_span, 12);
}

TEST(Layout, ShortHangupForksAreHidden) {
    struct Row {
        const char *name;
        bool root;
        double run_time;
        I64 status;
        bool execs;
        bool hidden;
    } rows[] = {
        {"hang-up after 0.2 s", false, 0.2, KILLED_1, false, true},
        {"hang-up right away", false, 0, KILLED_1, false, true},
        {"runs 0.6 s", false, 0.6, KILLED_1, false, false},
        {"runs exactly 0.5 s", false, 0.5, KILLED_1, false, false},
        {"as a root", true, 0.2, KILLED_1, false, false},
        {"killed by 9", false, 0.2, KILLED_9, false, false},
        {"exited with 1", false, 0.2, EXITED_1, false, false},
        {"ran a program", false, 0.2, KILLED_1, true, false},
    };
    for (Row r : rows) {
        Feed f;
        Process *parent = f.fork(10, 1, at_s(1));
        // Pid 2 is unknown to the recording, so a fork from it becomes a root.
        Process *p = f.fork(11, r.root ? 2 : 10, at_s(2));
        if (r.execs) f.exec(11, at_s(2.05), "/bin/true");
        f.exit(11, r.status, at_s(2 + r.run_time));
        f.exit(10, EXITED_0, at_s(10));
        capture_layout(&f.cap);
        if (r.hidden) {
            EXPECT_EQ(p->track, 0) << r.name;
            EXPECT_EQ(p->track_span, 0) << r.name;
            EXPECT_EQ(parent->track_span, 1) << r.name;
            EXPECT_EQ(f.cap.track_count, 1) << r.name;
        } else {
            EXPECT_EQ(p->track_span, 1) << r.name;
            // As a root it overlaps the childless process 10, which gives two single rows. As a
            // visible child it makes its parent three rows high.
            EXPECT_EQ(f.cap.track_count, r.root ? 2 : 3) << r.name;
        }
    }
    // A hidden process does not count for the latest visible time.
    Feed f;
    f.fork(10, 1, at_s(1));
    f.fork(11, 10, at_s(1.4));
    f.exit(10, EXITED_0, at_s(1.5));
    f.exit(11, KILLED_1, at_s(1.6));
    capture_layout(&f.cap);
    EXPECT_EQ(f.cap.max_visible_time, at_s(1.5));
}

TEST(Layout, ParentOutlivedByChildKeepsRowsBusy) {
    Feed f;
    Process *p = f.fork(10, 1, at_s(1));
    Process *c = f.fork(11, 10, at_s(2));
    f.exit(10, EXITED_0, at_s(3));
    f.cap.last_event_time_or_current_time = at_s(20);

    // layout_process is called directly here to see its result and the row ends, which
    // capture_layout does not hand back. The rows live in the scratch arena and must be read
    // before scratch_end.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    SegArray(I64) rows = {};
    f.cap.max_visible_time = I64_MIN;
    LayoutResult result = layout_process(&f.cap, p, &rows.internal, scratch.arena);
    EXPECT_EQ(result.subtree_end, at_s(20));
    EXPECT_FALSE(result.finished);
    ASSERT_EQ(sa_count(&rows), 3u);
    EXPECT_EQ(*sa_at(&rows, 0), at_s(3));  // the parent's own row ends with it
    EXPECT_EQ(*sa_at(&rows, 1), at_s(20)); // the child still runs
    EXPECT_EQ(*sa_at(&rows, 2), at_s(3));  // the spare row
    scratch_end(scratch);
    EXPECT_NE(p->flags & OUTLIVED, 0);
    EXPECT_EQ(p->flags & FINAL, 0);
    EXPECT_EQ(c->flags & OUTLIVED, 0);

    // A later root with a child cannot use the child's row until the child ends; the
    // spare row below it is free again.
    Process *q = f.fork(20, 1, at_s(5));
    f.fork(21, 20, at_s(6));
    capture_layout(&f.cap);
    // The rows end at 3, 20 and 3. The new block needs three rows free at 5, so it starts on the
    // old spare row and adds two more.
    EXPECT_EQ(q->track, 2);
    EXPECT_EQ(f.cap.track_count, 5);
    f.exit(11, EXITED_0, at_s(4));
    capture_layout(&f.cap);
    // With the child ended at 4, all three rows are free at 5. The first block was not final, so
    // it was recomputed and picked up the new end.
    EXPECT_EQ(q->track, 0);
    EXPECT_NE(p->flags & OUTLIVED, 0); // the child still ended after its parent
    EXPECT_EQ(p->flags & FINAL, 0);
}

TEST(Layout, ChildThatEndsLaterMarksParentOutlived) {
    Feed f;
    Process *p = f.fork(10, 1, at_s(1));
    f.run(11, 10, 2, 5);
    f.exit(10, EXITED_0, at_s(3));
    capture_layout(&f.cap);
    EXPECT_NE(p->flags & OUTLIVED, 0);
    EXPECT_EQ(p->flags & FINAL, 0);
    EXPECT_EQ(f.cap.max_visible_time, at_s(5));
}

TEST(Layout, FinishedSubtreeIsKeptUntilSomethingIsAddedInside) {
    Feed f;
    Process *root = f.fork(10, 1, at_s(1));
    Process *mid = f.fork(11, 10, at_s(2));
    Process *deep = f.run(12, 11, 3, 4);
    f.exit(11, EXITED_0, at_s(5));
    capture_layout(&f.cap);
    EXPECT_NE(root->flags & FINAL, 0); // still running, but nothing below it can change
    EXPECT_NE(mid->flags & FINAL, 0);
    EXPECT_NE(deep->flags & FINAL, 0);
    f.exit(10, EXITED_0, at_s(6));
    capture_layout(&f.cap);
    EXPECT_NE(root->flags & FINAL, 0);
    // Each level adds two rows around the one below: 1 for the deepest process, 3 for the middle
    // one, 5 for the root.
    EXPECT_EQ(root->track_span, 5);
    EXPECT_EQ(f.cap.track_count, 5);

    // The kept block is reused without visiting below it.
    deep->track = -3;
    capture_layout(&f.cap);
    EXPECT_EQ(deep->track, -3);
    EXPECT_EQ(root->track_span, 5);
    deep->track = 0;

    // A child added deep inside clears the bit up to the root, and the layout is redone.
    Process *late = capture_get_or_create_process(&f.cap, deep, 13);
    process_touch(&f.cap, late, at_s(3.5));
    EXPECT_EQ(deep->flags & FINAL, 0);
    EXPECT_EQ(mid->flags & FINAL, 0);
    EXPECT_EQ(root->flags & FINAL, 0);
    capture_layout(&f.cap);
    EXPECT_EQ(deep->track_span, 3);
    // The new child raises its parent from 1 row to 3, and both ancestors grow by the same two,
    // giving 5 and 7.
    EXPECT_EQ(root->track_span, 7);
    EXPECT_EQ(f.cap.track_count, 7);
    EXPECT_EQ(late->track, 0);
}

TEST(Layout, RunningProcessKeepsItsRowUntilNow) {
    Feed f;
    Process *a = f.fork(10, 1, at_s(1));
    f.file(10, at_s(2));
    f.cap.last_event_time_or_current_time = at_s(10); // the wall clock while recording
    Process *b = f.run(11, 1, 5, 6);
    capture_layout(&f.cap);
    EXPECT_EQ(a->track, 0);
    // b starts at 5, after a's last event at 2, and would share row 0 if a were not held busy
    // until the clock time of 10.
    EXPECT_EQ(b->track, 1);
    // The clock stands at 10, but a counts only up to its event at 2, so b's end at 6 is the
    // latest.
    EXPECT_EQ(f.cap.max_visible_time, at_s(6));
    // Stopped counts as running; an ended one frees the row at its end.
    f.exit(10, STOPPED, at_s(3));
    capture_layout(&f.cap);
    EXPECT_EQ(b->track, 1);
    EXPECT_EQ(a->exit_kind, EXIT_KIND_STOPPED);
}

TEST(Layout, KeptBlockOfRunningParentCountsItsChildrensEnds) {
    // A running build driver whose children have all ended after its own last event.
    Feed f;
    Process *make = f.fork(10, 1, at_s(1));
    f.run(11, 10, 2, 8);
    f.cap.last_event_time_or_current_time = at_s(9);
    capture_layout(&f.cap);
    EXPECT_EQ(f.cap.max_visible_time, at_s(8));
    EXPECT_NE(make->flags & FINAL, 0);
    // The kept block remembers the latest end below it, because the next layout takes that value
    // without visiting the child.
    EXPECT_EQ(make->layout_end_below, at_s(8));
    capture_layout(&f.cap); // the children are not visited now
    EXPECT_EQ(f.cap.max_visible_time, at_s(8));
    f.file(10, at_s(9.5)); // the driver's own later event still counts
    capture_layout(&f.cap);
    EXPECT_EQ(f.cap.max_visible_time, at_s(9.5));
}

// ---- The iterative walk against the recursion ----------------------------------------------

// Applies one random history to several recordings at once.
struct Twins {
    std::vector<Feed *> feeds;
    std::mt19937_64 rng;
    std::vector<I64> live;
    I64 next_pid = 100;
    double now = 1;

    // Feed cannot be copied, so the vector holds pointers, which the destructor deletes.
    explicit Twins(U64 seed, int count) : rng(seed) {
        for (int i = 0; i < count; i++) feeds.push_back(new Feed());
    }
    ~Twins() {
        for (Feed *f : feeds) delete f;
    }
    // Keeps the top 53 bits and divides by 2 to the power 53, giving a value from 0 up to but not
    // including 1.
    double uniform() { return (double)(rng() >> 11) / 9007199254740992.0; }
    U64 pick(U64 n) { return rng() % n; }

    // Draws one random action and applies it to every feed with the same arguments. All draws
    // happen outside the loops over feeds; a draw inside one would give the feeds different
    // histories. With no live process the action is a fork, so the other branches can index live.
    void step() {
        now += uniform() * 0.3;
        double t = now - (pick(8) == 0 ? uniform() * 2 : 0); // sometimes an earlier time
        U64 op = pick(100);
        if (live.empty() || op < 35) {
            I64 parent;
            if (live.empty() || pick(10) == 0) parent = 1 + (I64)pick(3); // unknown: a new root
            else if (pick(2)) parent = live.back();                       // deep chains
            else parent = live[pick(live.size())];
            I64 pid = next_pid++;
            for (Feed *f : feeds) f->fork(pid, parent, at_s(t));
            live.push_back(pid);
        } else if (op < 65) {
            size_t i = pick(live.size());
            if (pick(3) == 0) i = live.size() - 1;
            // KILLED_1 is listed twice to make the hidden case come up more often.
            const I64 statuses[] = {EXITED_0, EXITED_1, KILLED_1, KILLED_1, KILLED_9, STOPPED};
            I64 status = statuses[pick(ARRAY_COUNT(statuses))];
            for (Feed *f : feeds) f->exit(live[i], status, at_s(t));
            // A stopped process is dropped from live as well, so it receives no later events or
            // children and stays stopped.
            live.erase(live.begin() + (long)i);
        } else if (op < 75) {
            const char *exes[] = {"/bin/sh", "/usr/bin/clang++", "/usr/bin/cc", "/usr/bin/rustc"};
            const char *exe = exes[pick(ARRAY_COUNT(exes))];
            I64 pid = live[pick(live.size())];
            for (Feed *f : feeds) f->exec(pid, at_s(t), exe);
        } else if (op < 90) {
            I64 pid = live[pick(live.size())];
            for (Feed *f : feeds) f->file(pid, at_s(t));
        } else if (op < 93) {
            I64 pid = pick(2) ? live[pick(live.size())] : next_pid++;
            // Only a pid new to the recording is added, which keeps live free of duplicates.
            // Looking in the first feed is enough, as all feeds know the same pids.
            if (!hm_get(&feeds[0]->cap.process_for_pid_map, &pid)) live.push_back(pid);
            const char *exe = pick(2) ? "/usr/bin/rustc" : "/usr/bin/ninja";
            I64 parent = pick(2) ? live[pick(live.size())] : 0;
            for (Feed *f : feeds) f->attach(pid, parent, at_s(t), exe);
        } else if (op < 97) {
            // The user toggles a process, ended or not.
            size_t n = feeds[0]->created.size();
            if (n == 0) return;
            size_t i = pick(n);
            for (Feed *f : feeds) {
                Process *p = f->created[i];
                p->flags ^= COLLAPSED;
                process_clear_final_to_root(p);
            }
        } else {
            for (Feed *f : feeds) {
                // The clock only moves forward; an event may already have taken it past this time.
                if (f->cap.last_event_time_or_current_time < at_s(now)) f->cap.last_event_time_or_current_time = at_s(now);
            }
        }
    }
};

// Not under a collapsed or hidden ancestor: what a layout reaches when it keeps nothing.
static bool reachable(Process *p) {
    // Hidden ancestors need no check, because a process with a child is not hidden.
    for (Process *a = p->parent; a; a = a->parent) {
        if (a->flags & COLLAPSED) return false;
    }
    return true;
}

static void expect_same_layout(Twins &t, size_t x, size_t y, bool visible_only, const std::string &where) {
    Capture *a = &t.feeds[x]->cap, *b = &t.feeds[y]->cap;
    ASSERT_EQ(a->track_count, b->track_count) << where;
    ASSERT_EQ(a->max_visible_time, b->max_visible_time) << where;
    std::vector<Process *> &pa = t.feeds[x]->created, &pb = t.feeds[y]->created;
    ASSERT_EQ(pa.size(), pb.size()) << where;
    for (size_t i = 0; i < pa.size(); i++) {
        if (visible_only && !reachable(pa[i])) continue;
        ASSERT_EQ(pa[i]->track, pb[i]->track) << where << " process " << i;
        ASSERT_EQ(pa[i]->track_span, pb[i]->track_span) << where << " process " << i;
        // The feed that recomputes everything has its final bits cleared before each layout, so
        // that bit is left out when comparing against it.
        U8 mask = visible_only ? (U8)(OUTLIVED | COLLAPSED) : (U8)0xFF;
        ASSERT_EQ(pa[i]->flags & mask, pb[i]->flags & mask) << where << " process " << i;
    }
}

TEST(LayoutWalk, MatchesRecursionOnRandomHistories) {
    U32 saved = g_layout_small_rows;
    size_t most_rows = 0;
    // The setting must not influence the result, so the same seeds are run with each value and
    // held to the same reference.
    for (U32 small_rows : {64u, 1u, 3u}) {
        g_layout_small_rows = small_rows;
        for (U64 seed = 1; seed <= 30; seed++) {
            // 0: capture_layout; 1: the recursion, keeping final blocks; 2: the recursion,
            // recomputing everything each time; 3: layout_process on each root.
            Twins t(seed, 4);
            // Gives 353 steps for seed 1 and 1890 for seed 30.
            int steps = 300 + (int)(seed * 53 % 2500);
            for (int s = 0; s < steps; s++) {
                t.step();
                // Lays out after about one step in six, so that several changes pile up between
                // layouts, and after the last step in any case.
                if (t.pick(6) != 0 && s + 1 != steps) continue;
                capture_layout(&t.feeds[0]->cap);
                std::vector<I64> rows = reference_layout(&t.feeds[1]->cap);
                // Without final bits the recursion keeps no block, so a block kept wrongly by the
                // other feeds would show as a difference.
                for (Process *p : t.feeds[2]->created) p->flags &= (U8)~FINAL;
                reference_layout(&t.feeds[2]->cap);
                std::vector<I64> by_roots = layout_by_roots(&t.feeds[3]->cap);
                most_rows = std::max(most_rows, rows.size());

                std::string where = std::to_string(small_rows) + "/" + std::to_string(seed) + "/" + std::to_string(s);
                expect_same_layout(t, 0, 1, false, where);
                expect_same_layout(t, 3, 1, false, where);
                expect_same_layout(t, 0, 2, true, where);
                ASSERT_EQ(by_roots, rows) << where;
                // A failed ASSERT inside the helper returns only from the helper, so the test has
                // to stop itself.
                if (HasFatalFailure()) return;
            }
        }
    }
    g_layout_small_rows = saved;
    EXPECT_GT(most_rows, 150u); // the histories reach areas far beyond the small form
}

// The recursion is not used for comparison here, as a million nested calls could exhaust the
// stack; the expected values come from arithmetic instead.
TEST(LayoutWalk, MillionDeepChain) {
    const I64 N = 1000000;
    Feed f;
    f.created.reserve(N);
    // The first fork names the unknown pid 1 as its parent and becomes the root; each later one is
    // the child of the one before and starts 1 ns after it.
    for (I64 i = 0; i < N; i++) f.fork(i + 2, i + 1, T0 + i);
    ASSERT_EQ(f.cap.process_count, (U64)N);
    Process *root = f.cap.first_root;
    Process *leaf = f.process(N + 1);
    capture_layout(&f.cap);
    // The leaf takes one row and each of its N - 1 ancestors adds two, so the total is 1 + 2 * (N
    // - 1).
    EXPECT_EQ(f.cap.track_count, 2 * N - 1);
    EXPECT_EQ(root->track, 0);
    EXPECT_EQ(root->track_span, 2 * N - 1);
    EXPECT_EQ(root->first_child->track_span, 2 * N - 3);
    EXPECT_EQ(leaf->track, 0);
    EXPECT_EQ(leaf->track_span, 1);
    EXPECT_EQ(leaf->parent->track_span, 3);
    EXPECT_EQ(f.cap.max_visible_time, T0 + N - 1);

    // Everything ends, innermost first: the whole chain becomes one kept block.
    for (I64 i = N; i >= 1; i--) f.exit(i + 1, EXITED_0, T0 + 2 * N - i);
    capture_layout(&f.cap);
    EXPECT_NE(root->flags & FINAL, 0);
    EXPECT_NE(leaf->parent->flags & FINAL, 0);
    // The leaf ends at T0 + N and each parent 1 ns after its child, up to the root at T0 + 2 * N -
    // 1, so no process is outlived.
    EXPECT_EQ(root->flags & OUTLIVED, 0);
    EXPECT_EQ(f.cap.max_visible_time, T0 + 2 * N - 1);
    capture_layout(&f.cap); // only the root is visited now
    EXPECT_EQ(root->track_span, 2 * N - 1);

    // A process added at the bottom reopens the whole chain.
    Process *extra = capture_get_or_create_process(&f.cap, leaf, 5);
    process_touch(&f.cap, extra, T0 + N);
    EXPECT_EQ(root->flags & FINAL, 0);
    capture_layout(&f.cap);
    // The leaf grows from 1 row to 3, and the two extra rows carry through every ancestor.
    EXPECT_EQ(root->track_span, 2 * N + 1);
    EXPECT_EQ(f.cap.track_count, 2 * N + 1);
    EXPECT_EQ(leaf->track_span, 3);
    EXPECT_EQ(extra->track, 0);
}

TEST(LayoutWalk, LargeAreasKeepChildRowsRaisedToTheirParentsEnd) {
    // r ends at 10; its child a ends at 20 (outliving r) with many children ending at 15,
    // so a's rows inside r's block end at 20, not 15.
    U32 saved = g_layout_small_rows;
    for (U32 small_rows : {64u, 2u}) {
        g_layout_small_rows = small_rows;
        Feed f;
        f.fork(10, 1, at_s(1));
        f.fork(11, 10, at_s(2));
        // The starts run from 3 to 3.99 and all end at 15, so no two children can share a row.
        for (int i = 0; i < 100; i++) f.run(100 + i, 11, 3 + i * 0.01, 15);
        f.exit(10, EXITED_0, at_s(10));
        f.exit(11, EXITED_0, at_s(20));
        std::vector<I64> expected(1, at_s(10));
        expected.push_back(at_s(20)); // a's own row
        // The children end at 15, but a holds the whole of its block until its own end at 20.
        for (int i = 0; i < 100; i++) expected.push_back(at_s(20));
        expected.push_back(at_s(20)); // a's spare row
        expected.push_back(at_s(10)); // r's spare row
        EXPECT_EQ(layout_by_roots(&f.cap), expected) << small_rows;
        // One hundred child rows, two more for a and two more for r.
        EXPECT_EQ(f.cap.first_root->track_span, 104);
    }
    g_layout_small_rows = saved;
}

TEST(Layout, ChildAddedBelowOutlivedProcessReopensTheKeptBlock) {
    // r keeps its block while x (ended, outlived by its child y) has its bit clear.
    Feed f;
    Process *r = f.fork(10, 1, at_s(0));
    Process *x = f.fork(11, 10, at_s(1));
    f.fork(12, 11, at_s(2));
    f.exit(11, EXITED_0, at_s(10));
    f.exit(12, EXITED_0, at_s(20));
    f.exit(10, EXITED_0, at_s(100));
    capture_layout(&f.cap);
    ASSERT_NE(r->flags & FINAL, 0);
    // The root is final although x is not: x was outlived, yet everything below the root ended by
    // 20, well before the root's own end at 100.
    ASSERT_EQ(x->flags & FINAL, 0);
    ASSERT_NE(x->flags & OUTLIVED, 0);
    EXPECT_EQ(r->track_span, 5);

    Process *late = capture_get_or_create_process(&f.cap, x, 13);
    process_touch(&f.cap, late, at_s(3));
    f.exit(13, EXITED_0, at_s(4));
    // The bit of x was already clear before the child was added, so clearing must go on past it;
    // stopping at the first clear bit would leave the root with its old block.
    EXPECT_EQ(r->flags & FINAL, 0);
    capture_layout(&f.cap);
    EXPECT_EQ(x->track_span, 4);
    // The new child overlaps pid 12, so x needs 4 rows instead of 3 and the root 6 instead of 5.
    EXPECT_EQ(r->track_span, 6);
}

TEST(Layout, ExitOfKeptRunningParentRedoesItsBlock) {
    Feed f;
    Process *make = f.fork(10, 1, at_s(1));
    f.run(11, 10, 2, 8);
    f.cap.last_event_time_or_current_time = at_s(9);
    capture_layout(&f.cap);
    ASSERT_NE(make->flags & FINAL, 0);
    // The exit arrives late with an earlier time than the child's end.
    f.exit(10, EXITED_0, at_s(5));
    Process *q = f.fork(20, 1, at_s(6));
    f.fork(21, 20, at_s(6.5));
    capture_layout(&f.cap);
    EXPECT_NE(make->flags & OUTLIVED, 0);
    EXPECT_EQ(make->flags & FINAL, 0);
    // The redone rows end at 5, 8 and 5, so a three-row block starting at 6 can begin no higher
    // than row 2. Reusing the kept block would have ended all three rows at 5 and put q at 0.
    EXPECT_EQ(q->track, 2); // the child's row stays busy until 8
}
