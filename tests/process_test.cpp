/*
 * Checks how a process keeps its place among its siblings while its times change. The tests create
 * processes through a recording, touch or reposition them, then walk the sibling links and compare
 * order, parents and both ends of the list. Roots and children follow the same rules, but the ends
 * of the root list live in the recording and those of a child list in the parent. Further tests
 * cover the layout-final bit, which a change further down has to clear on the ancestors, and the
 * asserts that stop a process which is already linked from being added again.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "model/capture.h"

// A hand-built forest in a recording's arena, changed only through the process operations.
struct Forest : ::testing::Test {
    Capture cap;
    // Raised by make for each process, so the get-or-create call has no earlier process with the
    // same pid to return.
    I64 next_pid = 1;
    void SetUp() override { capture_init(&cap); }
    void TearDown() override { capture_free(&cap); }

    // A new process appended to parent's children (or to the roots), untouched.
    Process *make(Process *parent) {
        return capture_get_or_create_process(&cap, parent, next_pid++);
    }
    Process *make_at(Process *parent, I64 time) {
        Process *p = make(parent);
        // An untouched process starts at I64_MAX, so the end of the list is a sorted place for it;
        // this first touch gives it a real start and moves it to where that start belongs.
        process_touch(&cap, p, time);
        return p;
    }
    std::vector<I64> starts(Process *first) {
        std::vector<I64> v;
        for (Process *p = first; p; p = p->next_sibling) v.push_back(process_start_time(p));
        return v;
    }
    std::vector<Process *> list(Process *first) {
        std::vector<Process *> v;
        for (Process *p = first; p; p = p->next_sibling) v.push_back(p);
        return v;
    }
    // Links, parents and order of one sibling list.
    void expect_consistent(Process *parent, Process *first, Process *last) {
        Process *prev = nullptr;
        for (Process *p = first; p; p = p->next_sibling) {
            ASSERT_EQ(p->prev_sibling, prev);
            ASSERT_EQ(p->parent, parent);
            if (prev) {
                // Equal starts are allowed, and untouched processes may stand at the end because
                // their start is I64_MAX.
                ASSERT_LE(process_start_time(prev), process_start_time(p));
            }
            prev = p;
        }
        // Holds for an empty list too: the loop does not run, prev stays null, and last must then
        // be null as well.
        ASSERT_EQ(last, prev);
    }
};

TEST_F(Forest, NewProcessIsUntouched) {
    Process p;
    // Garbage in all bytes first, so that a field process_init forgot would show up below instead
    // of being zero by luck.
    memset(&p, 0xAB, sizeof(p));
    process_init(&p, 42);
    // The start is the highest value and the end the lowest, so taking the minimum and the maximum
    // with the first time seen sets both: after the touch at 7 they are 7 and 7.
    EXPECT_EQ(process_start_time(&p), I64_MAX);
    EXPECT_EQ(p.end_time, I64_MIN);
    EXPECT_EQ(p.last_image, &p.first_image);
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(p.parent, nullptr);
    EXPECT_EQ(p.first_child, nullptr);
    EXPECT_EQ(p.files_read, nullptr);
    EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(p.first_image.summary.ptr, nullptr);
    process_touch(&cap, &p, 7);
    EXPECT_EQ(process_start_time(&p), 7);
    EXPECT_EQ(p.end_time, 7);
}

TEST_F(Forest, ChildrenAreOrderedByStartTime) {
    Process *parent = make_at(nullptr, 1);
    // All three are made before any is touched, so they begin in the order c30, c10, c20 and the
    // touches have to do the sorting: c10 passes c30, then c20 passes c30 and stops behind c10.
    Process *c30 = make(parent), *c10 = make(parent), *c20 = make(parent);
    process_touch(&cap, c30, 30);
    process_touch(&cap, c10, 10);
    process_touch(&cap, c20, 20);
    EXPECT_EQ(list(parent->first_child), (std::vector<Process *>{c10, c20, c30}));
    expect_consistent(parent, parent->first_child, parent->last_child);
}

TEST_F(Forest, EqualStartTimesKeepTheirOrder) {
    Process *parent = make_at(nullptr, 1);
    Process *a = make_at(parent, 10), *b = make_at(parent, 20), *c = make_at(parent, 30);
    process_touch(&cap, c, 20); // equal to b: does not pass it
    EXPECT_EQ(list(parent->first_child), (std::vector<Process *>{a, b, c}));
    process_touch(&cap, c, 10); // equal to a: goes just after it
    EXPECT_EQ(list(parent->first_child), (std::vector<Process *>{a, c, b}));
    expect_consistent(parent, parent->first_child, parent->last_child);
}

TEST(ProcessList, MovesAtTheEndsKeepFirstAndLast) {
    // The elements start at 10, 20 and 30, and order lists their indices after the move. With
    // index 2 set to 15, for instance, it passes 20 but not 10, which gives 0, 2, 1.
    struct Row {
        bool roots;
        int moved; // index of the element whose start changes
        I64 start; // its new start
        std::vector<int> order;
    } rows[] = {
        {false, 2, 5, {2, 0, 1}},  // last moves to the front
        {false, 0, 35, {1, 2, 0}}, // first moves to the end
        {false, 1, 35, {0, 2, 1}}, // middle moves to the end
        {false, 1, 30, {0, 1, 2}}, // equal to its successor: stays
        {true, 2, 5, {2, 0, 1}},
        {true, 0, 35, {1, 2, 0}},
        {true, 2, 15, {0, 2, 1}},
    };
    for (const Row &r : rows) {
        Capture cap;
        capture_init(&cap);
        // Only the child rows need a parent. It would itself be a root, so the root rows go
        // without one and their root list holds just the three elements.
        Process *parent = r.roots ? nullptr : capture_get_or_create_process(&cap, nullptr, 1);
        Process *p[3];
        for (int i = 0; i < 3; i++) {
            p[i] = capture_get_or_create_process(&cap, parent, 10 + i);
            process_touch(&cap, p[i], 10 * (i + 1));
        }
        // Written directly because a touch inside the lifetime leaves the start alone and so
        // cannot raise it; after such a write the list is out of order until process_reposition
        // has run.
        p[r.moved]->first_image.time = r.start;
        process_reposition(&cap, p[r.moved]);
        Process *first = r.roots ? cap.first_root : parent->first_child;
        Process *last = r.roots ? cap.last_root : parent->last_child;
        std::vector<Process *> got, expected;
        for (Process *q = first; q; q = q->next_sibling) got.push_back(q);
        for (int i : r.order) expected.push_back(p[i]);
        EXPECT_EQ(got, expected) << r.roots << " " << r.moved << " " << r.start;
        EXPECT_EQ(last, expected.back());
        EXPECT_EQ(first->prev_sibling, nullptr);
        EXPECT_EQ(last->next_sibling, nullptr);
        // The order was read through next_sibling; this checks that prev_sibling tells the same
        // story backwards.
        for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i]->prev_sibling, got[i - 1]);
        capture_free(&cap);
    }
}

TEST_F(Forest, TouchWithinLifetimeChangesNothingButFinalBits) {
    Process *root = make_at(nullptr, 1);
    Process *mid = make_at(root, 10);
    Process *a = make_at(mid, 20), *b = make_at(mid, 30);
    process_touch(&cap, b, 50);
    // Set only now, since the touches above would have cleared the bits on the ancestors again.
    root->flags |= PROCESS_FLAG_LAYOUT_FINAL;
    mid->flags |= PROCESS_FLAG_LAYOUT_FINAL;
    b->flags |= PROCESS_FLAG_LAYOUT_FINAL;
    process_touch(&cap, b, 40);
    EXPECT_EQ(process_start_time(b), 30);
    EXPECT_EQ(b->end_time, 50);
    EXPECT_EQ(list(mid->first_child), (std::vector<Process *>{a, b}));
    EXPECT_EQ(mid->flags & PROCESS_FLAG_LAYOUT_FINAL, 0);
    EXPECT_EQ(root->flags & PROCESS_FLAG_LAYOUT_FINAL, 0);
    EXPECT_NE(b->flags & PROCESS_FLAG_LAYOUT_FINAL, 0); // not the process itself
}

TEST_F(Forest, AddingChildClearsFinalUpwards) {
    Process *root = make_at(nullptr, 1);
    Process *mid = make_at(root, 2);
    Process *leaf = make_at(mid, 3);
    // The second flag is there to show that clearing takes away one bit and leaves the others as
    // they are.
    for (Process *p : {root, mid, leaf}) p->flags |= PROCESS_FLAG_LAYOUT_FINAL | PROCESS_FLAG_OUTLIVED;
    Process *child = make(leaf);
    EXPECT_EQ(leaf->last_child, child);
    EXPECT_EQ(child->parent, leaf);
    for (Process *p : {root, mid, leaf}) {
        EXPECT_EQ(p->flags & PROCESS_FLAG_LAYOUT_FINAL, 0);
        EXPECT_NE(p->flags & PROCESS_FLAG_OUTLIVED, 0);
    }
}

TEST_F(Forest, ClearingUpwardsStopsAtFirstClearBit) {
    Process *root = make_at(nullptr, 1);
    Process *mid = make_at(root, 2);
    Process *leaf = make_at(mid, 3);
    // Root is set above a clear mid, which the early stop does not expect: ending at the first
    // clear bit is enough only while a clear process has no ancestor with the bit set.
    // process_clear_final_to_root goes all the way and does not depend on that rule.
    root->flags |= PROCESS_FLAG_LAYOUT_FINAL;
    leaf->flags |= PROCESS_FLAG_LAYOUT_FINAL;
    process_clear_final_upwards(leaf);
    EXPECT_EQ(leaf->flags & PROCESS_FLAG_LAYOUT_FINAL, 0);
    EXPECT_NE(root->flags & PROCESS_FLAG_LAYOUT_FINAL, 0); // mid was clear: the walk ended there
    leaf->flags |= PROCESS_FLAG_LAYOUT_FINAL;
    process_clear_final_to_root(leaf);
    for (Process *p : {root, mid, leaf}) EXPECT_EQ(p->flags & PROCESS_FLAG_LAYOUT_FINAL, 0);
    // Both accept null, so a caller may pass the parent of a root.
    process_clear_final_upwards(nullptr);
    process_clear_final_to_root(nullptr);
}

TEST_F(Forest, AddChildMisuseStops) {
    Process *a = make_at(nullptr, 1);
    Process *b = make_at(a, 2);
    Process *c = make_at(nullptr, 3);
    // The death checks run in a child process, so the forest here stays as it was for the next
    // one.
    EXPECT_DEATH(process_add_child(c, b), "assert failed 'child->parent == NULL'");
    EXPECT_DEATH(process_add_child(a, c), "assert failed 'child->prev_sibling == NULL'"); // c is a linked root
    // b also has a parent already, so this message shows that the null check comes before the
    // others.
    EXPECT_DEATH(process_add_child(nullptr, b), "assert failed 'parent && child'");
    Process *lone = make_at(nullptr, 0); // the first root
    // Being first, lone has neither a parent nor a previous sibling, so only its next link can
    // give it away.
    EXPECT_DEATH(process_add_child(b, lone), "assert failed 'child->next_sibling == NULL'");
}

// Random start-time changes keep every list sorted, linked and stable.
TEST_F(Forest, RandomRepositioningKeepsInvariants) {
    // A fixed seed, so a failure comes back at the same step.
    std::mt19937_64 rng(7);
    Process *parent = make_at(nullptr, 0);
    std::vector<Process *> kids, roots;
    for (int i = 0; i < 60; i++) {
        kids.push_back(make_at(parent, 1000 + (I64)(rng() % 500)));
        roots.push_back(make_at(nullptr, 1000 + (I64)(rng() % 500)));
    }
    for (int step = 0; step < 3000; step++) {
        std::vector<Process *> &group = step % 2 ? kids : roots;
        Process *p = group[rng() % group.size()];
        Process *owner = p->parent;
        std::vector<Process *> before = list(owner ? owner->first_child : cap.first_root);
        // From 900 to 1599, wider than the first starts of 1000 to 1499, so that moves to either
        // end occur as well.
        I64 t = 900 + (I64)(rng() % 700);
        if (rng() % 3 == 0) {
            p->first_image.time = t; // raise or lower, then restore the order
            process_reposition(&cap, p);
        } else {
            process_touch(&cap, p, t);
        }
        std::vector<Process *> after = list(owner ? owner->first_child : cap.first_root);
        ASSERT_EQ(after.size(), before.size());
        // With p taken out, the rest must read the same before and after: a move may shift p but
        // never swap two others.
        std::vector<Process *> others_before, others_after;
        for (Process *q : before) if (q != p) others_before.push_back(q);
        for (Process *q : after) if (q != p) others_after.push_back(q);
        ASSERT_EQ(others_before, others_after);
        if (owner) expect_consistent(owner, owner->first_child, owner->last_child);
        else expect_consistent(nullptr, cap.first_root, cap.last_root);
        // p moves only past elements that start strictly earlier or later than it, so a
        // place that was already in order is kept.
        size_t at = 0, was = 0;
        while (after[at] != p) at++;
        while (before[was] != p) was++;
        I64 start = process_start_time(p);
        // The others kept their starts, so the old neighbours can be compared with p's new start.
        // Equality counts as in order on both sides.
        bool in_order = (was == 0 || process_start_time(before[was - 1]) <= start) &&
                        (was + 1 == before.size() || process_start_time(before[was + 1]) >= start);
        if (in_order) {
            ASSERT_EQ(at, was);
        } else if (at < was) {
            // Moving forward, p stops behind the elements equal to it, so the one now after it
            // starts strictly later.
            ASSERT_GT(process_start_time(after[at + 1]), start);
        } else {
            ASSERT_GT(at, was);
            // Moving back, p stops in front of the elements equal to it: in 10, 20, 30, raising
            // the first to 30 gives 20, 30 (moved), 30.
            ASSERT_LT(process_start_time(after[at - 1]), start);
        }
    }
}

TEST_F(Forest, SiblingsArrivingInReverseOrderMoveInOneStep) {
    // A recording whose events run backwards in time: every new root goes to the front.
    const int n = 200000;
    // Starts at 4000000, later than the 2000000 of the first root in the loop, so it stays the
    // last root and each new root, appended behind it, has the whole list to pass.
    Process *parent = make_at(nullptr, 20 * n);
    // Passing the siblings one by one would take about 20 billion steps for each of the two lists,
    // so the test ends in reasonable time only if the front is reached directly.
    for (int i = 0; i < n; i++) {
        make_at(nullptr, 10 * n - 10 * i);
        make_at(parent, 10 * n - 10 * i);
    }
    expect_consistent(nullptr, cap.first_root, cap.last_root);
    expect_consistent(parent, parent->first_child, parent->last_child);
    EXPECT_EQ(process_start_time(cap.first_root), 10);
    EXPECT_EQ(process_start_time(cap.first_root->next_sibling), 20);
    EXPECT_EQ(cap.last_root, parent);
    EXPECT_EQ(process_start_time(parent->first_child), 10);
}
