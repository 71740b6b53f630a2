// Failed processes in the window: a hand-made build with failures (a non-zero exit, a
// kill, one too short for a bar, one folded under a short parent, and a hung-up fork
// the timeline hides), drawn offscreen through the whole screen and read back as
// pixels: a cluster that holds a failure is red at zoom-all; the Failed toggle fades
// all but the failures and their ancestors, and with the critical path also on a bar
// is in full only when both keep it; F8 and Shift+F8 step through the failures in the
// order of start time and bring the one selected into view.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/capture_events.h"
#include "support/offscreen_frame.h"
#include "support/process_lookup.h"
#include "support/viewer_app.h"
#include "viewer/viewer.h"

static const I64 T0 = 1700000000000000000ll;
static const I64 US = 1000;
static const I64 MS = 1000000;
static const double FADED_KEEP = 0.35;
static const int SELECTED[3] = {254, 227, 39};

static bool near(const U8 *p, const int rgb[3], int tolerance) {
    return abs(p[0] - rgb[0]) <= tolerance && abs(p[1] - rgb[1]) <= tolerance && abs(p[2] - rgb[2]) <= tolerance;
}
static bool red(const U8 *p) { return p[0] > 220 && p[1] < 40 && p[2] < 40; }

class Failed : public ::testing::Test {
  protected:
    AppState app;
    F32 width = 1400, height = 420;

    void SetUp() override {
        std::string error;
        if (!test_offscreen_start(&error)) GTEST_SKIP() << error;
        test_app_start(&app, text_measure);
        app.scale_x = 1.4e-6; // 1.4 points a millisecond: make spans the view
    }
    void TearDown() override {
        if (!g_ui) return; // skipped
        test_app_end(&app);
    }

    void add(CaptureEvent e) { capture_add_event(&app.capture, &e); }
    void child(I64 time_us, I64 parent, I64 pid, const char *exe) {
        add(test_fork(T0 + time_us * US, parent, pid));
        if (exe) add(test_exec(&app.capture, T0 + time_us * US, pid, exe));
    }
    void end(I64 time_us, I64 pid, I64 status) { add(test_exit(T0 + time_us * US, pid, status)); }

    // make (1, 0-1000 ms) runs `jobs` long jobs (100+, 0-990 ms) that fill the first rows,
    // then cc (2, 10-400 ms, exit 0), cc2 (3, 50-600 ms, exit 1), sh (4, 100-900 ms),
    // which runs gen (5, 150-700 ms) and bad (6, 200 ms for 1 ms, exit 2), and forks a
    // child that is hung up on at once (7, hidden); ok (9, 450 ms for 1 ms, exit 0); ld
    // (8, 700-950 ms, killed by SIGKILL); wrap (10, 800 ms for 2 ms), which runs fail2
    // (11, exit 1); and wrap2 (12, 850 ms for 2 ms), whose only child is hung up on (13).
    void record_build(int jobs = 0) {
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0, 1, 0, "/usr/bin/make", "make", "/w"));
        for (int j = 0; j < jobs; j++) child(0, 1, 100 + j, "/usr/bin/job");
        child(10000, 1, 2, "/usr/bin/cc");
        child(50000, 1, 3, "/usr/bin/cc2");
        child(100000, 1, 4, "/bin/sh");
        child(150000, 4, 5, "/usr/bin/gen");
        child(200000, 4, 6, "/usr/bin/bad");
        end(201000, 6, 2 << 8);
        child(300000, 4, 7, NULL);
        end(300100, 7, 1); // SIGHUP
        end(400000, 2, 0);
        child(450000, 1, 9, "/usr/bin/ok");
        end(451000, 9, 0);
        end(600000, 3, 1 << 8);
        end(700000, 5, 0);
        child(700000, 1, 8, "/usr/bin/ld");
        child(800000, 1, 10, "/usr/bin/wrap");
        child(800500, 10, 11, "/usr/bin/fail2");
        end(801000, 11, 1 << 8);
        end(802000, 10, 0);
        child(850000, 1, 12, "/usr/bin/wrap2");
        child(850500, 12, 13, NULL);
        end(850600, 13, 1);
        end(852000, 12, 0);
        end(900000, 4, 0);
        end(950000, 8, 9); // SIGKILL
        for (int j = 0; j < jobs; j++) end(990000, 100 + j, 0);
        end(1000000, 1, 0);
        app.capture.last_event_time_or_current_time = T0 + 1000 * MS;
        capture_layout(&app.capture);
    }
    Process *process(I64 pid) { return test_process(&app.capture, pid); }
    void frames() {
        for (int i = 0; i < 3; i++) {
            draw_begin_frame();
            viewer_frame(&app, width, height);
        }
    }
    Picture picture() {
        frames();
        return test_render(width, height, 1, [&] { viewer_frame(&app, width, height); });
    }
    // The track area's top on screen: make's bar (row 0) is 5 points below it, its
    // label 2 points into the bar.
    F32 area_top() {
        UI_Box *make = test_box_with("make");
        EXPECT_TRUE(make);
        return make ? make->position.y - 2 - 5 : 0;
    }
    // The cluster p went into: a keyed box a bar high on p's row that spans p's start.
    UI_Box *cluster_of(Process *p) {
        F32 y = area_top() + 25 * (F32)viewer_process_row(p) + 5;
        F32 x = (F32)timeline_x_from_time(&app, process_start_time(p));
        for (UI_Box *b : test_boxes(g_ui->root)) {
            if (b->key == 0 || b->final_size.y != 24 || fabsf(b->position.y - y) > 0.5f) continue;
            if (b->position.x <= x + 0.5f && x - 0.5f <= b->position.x + b->final_size.x && b->final_size.x < 40) return b;
        }
        return NULL;
    }
    static int red_pixels(const Picture &p, const UI_Box *b) {
        int n = 0;
        for (I32 y = (I32)ceilf(b->position.y); y < (I32)(b->position.y + b->final_size.y); y++) {
            for (I32 x = (I32)ceilf(b->position.x); x < (I32)(b->position.x + b->final_size.x); x++) n += red(p.at(x, y));
        }
        return n;
    }
};

// At zoom-all the short processes are in clusters: those that hold a failure (their
// own, or a child's folded in with them) are red, the others and the one that holds
// only a hidden hung-up fork are not, whether or not the toggle is on.
TEST_F(Failed, AClusterHoldingAFailureIsRedAtZoomAll) {
    record_build();
    timeline_zoom_all(&app, width);
    struct Row {
        I64 pid;
        bool is_red;
    } rows[] = {{6, true}, {9, false}, {10, true}, {12, false}};
    for (bool shown : {false, true}) {
        if (shown) viewer_toggle_failed(&app);
        Picture p = picture();
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << "pid " << row.pid << (shown ? ", shown" : ""));
            UI_Box *c = cluster_of(process(row.pid));
            ASSERT_TRUE(c) << "no cluster";
            ASSERT_LT(c->final_size.x, 12);
            if (row.is_red) EXPECT_GE(red_pixels(p, c), 2 * (int)c->final_size.x) << "not red";
            else EXPECT_EQ(red_pixels(p, c), 0) << "red";
        }
    }
}

// With Failed on, a failed bar and its ancestors keep their colours and every other bar
// is faded; with the critical path on too, a bar is in full only when both keep it.
TEST_F(Failed, TheToggleFadesAllButFailuresAndTheirAncestorsAndCombinesWithTheCriticalPath) {
    record_build();
    Picture plain = picture();
    viewer_toggle_failed(&app);
    Picture failed = picture();
    viewer_toggle_critical_path(&app);
    Picture both = picture();

    struct Row {
        const char *label;
        I64 pid;
        bool kept; // by the Failed toggle
    } rows[] = {
        {"make", 1, true}, {"cc2", 3, true}, {"ld", 8, true}, {"sh", 4, true}, // sh: bad's parent
        {"cc", 2, false},  {"gen", 5, false},
    };
    int faded_by_path = 0, kept_by_both = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        UI_Box *label = test_box_with(row.label);
        ASSERT_TRUE(label);
        bool on_path = viewer_critical_mark(&app, process(row.pid)) & CRITICAL_MARK_ON_PATH;
        faded_by_path += row.kept && !on_path;
        kept_by_both += row.kept && on_path;
        // Inside the bar, above the label, clear of the critical path's outline.
        I32 y = (I32)label->position.y + 3;
        int checked = 0;
        for (I32 x = (I32)label->position.x + 8; x < (I32)(label->position.x + label->final_size.x) - 8; x += 7) {
            const U8 *before = plain.at(x, y);
            const struct {
                const Picture *picture;
                bool full;
            } modes[] = {{&failed, row.kept}, {&both, row.kept && on_path}};
            for (const auto &mode : modes) {
                const U8 *now = mode.picture->at(x, y);
                for (int c = 0; c < 3; c++) {
                    double expected = mode.full ? before[c] : 255 - (255 - before[c]) * FADED_KEEP;
                    EXPECT_NEAR(now[c], expected, 2.5) << "x " << x << " channel " << c << (mode.picture == &both ? " both" : "");
                }
            }
            checked++;
        }
        EXPECT_GT(checked, 2);
    }
    EXPECT_GT(faded_by_path, 0) << "nothing the critical path alone fades";
    EXPECT_GT(kept_by_both, 0) << "nothing both keep";

    // Both off again: the plain picture.
    viewer_toggle_failed(&app);
    viewer_toggle_critical_path(&app);
    EXPECT_EQ(picture().rgba, plain.rgba);
}

// F8 steps forward and Shift+F8 back through the failures in the order of start time,
// wrapping around, from whatever is selected; the hidden hung-up forks are passed.
TEST_F(Failed, StepsThroughTheFailuresInTheOrderOfStartTime) {
    record_build();
    frames();
    // The failures: cc2 (50 ms), bad (200 ms), ld (700 ms), fail2 (800.5 ms).
    struct Row {
        I64 selected; // 0: none
        bool backward;
        I64 expected;
    } rows[] = {
        {0, false, 3},  {0, true, 11}, {3, false, 6}, {6, false, 8}, {8, false, 11},
        {11, false, 3}, // wraps
        {3, true, 11},  // wraps back
        {11, true, 8},  {8, true, 6},
        {2, false, 3},  // from cc, which did not fail (10 ms)
        {4, true, 3},   // from sh (100 ms)
        {4, false, 6},  {12, false, 3}, // from wrap2 (850 ms): wraps
    };
    for (const Row &row : rows) {
        app.selected_process = row.selected ? process(row.selected) : NULL;
        viewer_select_failed(&app, row.backward, width);
        ASSERT_TRUE(app.selected_process);
        EXPECT_EQ(app.selected_process->pid, row.expected) << "from " << row.selected << (row.backward ? " back" : "");
    }
    EXPECT_EQ(app.failed.failed_count, 4u);

    // Nothing failed: nothing is selected and nothing moves.
    test_app_end(&app);
    test_app_start(&app, text_measure);
    app.scale_x = 1e-6;
    add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0, 1, 0, "/usr/bin/make", "make", "/w"));
    end(1000, 1, 0);
    capture_layout(&app.capture);
    frames();
    viewer_select_failed(&app, false, width);
    EXPECT_EQ(app.selected_process, nullptr);
}

// The one selected is brought into view: zoomed in until its bar can be seen, panned
// so that it lies inside the view, its row scrolled to; one folded into a collapsed
// parent is selected and the parent's bar brought into view.
TEST_F(Failed, TheSelectedFailureIsBroughtIntoView) {
    record_build(12); // bad's row is below the first screenful
    Process *bad = process(6), *sh = process(4);
    struct Row {
        const char *what;
        bool collapse_sh;
        Process *shown;
    } rows[] = {{"its own bar", false, bad}, {"its collapsed parent's bar", true, sh}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.collapse_sh) {
            sh->flags |= PROCESS_FLAG_COLLAPSED;
            process_clear_final_to_root(sh);
            capture_layout(&app.capture);
        }
        // Far from it: zoomed in on make's end, the rows at the top.
        app.scale_x = 1e-3;
        app.scroll_x = timeline_span(T0 + 990 * MS, T0) * app.scale_x;
        app.selected_process = process(3); // cc2, the failure before bad
        Picture before = picture();
        int yellow_before = 0;
        for (I32 y = 0; y < before.height; y++)
            for (I32 x = 0; x < before.width; x++) yellow_before += near(before.at(x, y), SELECTED, 3);
        EXPECT_EQ(yellow_before, 0) << "cc2 on screen already";

        viewer_select_failed(&app, false, width);
        ASSERT_EQ(app.selected_process, bad);
        Picture after = picture();
        F64 x0 = timeline_x_from_time(&app, process_start_time(row.shown));
        F64 x1 = timeline_x_from_time(&app, timeline_process_end(&app, row.shown));
        EXPECT_GE(x0, 0);
        EXPECT_LE(x1, width);
        EXPECT_GE(x1 - x0, 40) << "too thin to see";
        // The bar is on screen: selected, it is yellow (a collapsed parent is not; it has
        // its label on screen instead).
        if (row.shown == bad) {
            int yellow = 0;
            for (I32 y = 0; y < after.height; y++)
                for (I32 x = (I32)x0; x < (I32)x1; x++) yellow += near(after.at(x, y), SELECTED, 3);
            EXPECT_GT(yellow, 10 * (x1 - x0)) << "the bar is not on screen";
        } else {
            UI_Box *label = test_box_with("sh");
            ASSERT_TRUE(label) << "the parent's bar is not on screen";
            UI_Box *details = test_box_with("Process ID");
            EXPECT_TRUE(details) << "the details show the process";
        }
        // Inside the track area: below the ruler, above the details.
        UI_Box *label = test_box_with(row.shown == bad ? "bad" : "sh");
        ASSERT_TRUE(label);
        EXPECT_GT(label->position.y, area_top());
        EXPECT_LT(label->position.y + 20, height - app.split_height);
    }
}

// A process near the recording's start or end is brought into view without showing more
// than the margin (5 % of the view) of nothing before the start or after the end.
TEST_F(Failed, BringingIntoViewShowsNoMoreThanAMarginBeyondTheRecording) {
    record_build();
    const F64 margin = width * 0.05;
    struct Row {
        const char *what;
        I64 pid;
        bool at_start; // else at the end
    } rows[] = {{"cc, 10 ms after the start", 2, true}, {"ld, 50 ms before the end", 8, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Twice the view wide, showing the other half of the recording.
        app.scale_x = 2.8e-6;
        app.scroll_x = row.at_start ? width : 0;
        Process *p = process(row.pid);
        viewer_reveal_process(&app, p, width);
        F64 x0 = timeline_x_from_time(&app, process_start_time(p));
        F64 x1 = timeline_x_from_time(&app, timeline_process_end(&app, p));
        EXPECT_GE(x0, margin - 0.5);
        EXPECT_LE(x1, width - margin + 0.5);
        if (row.at_start) EXPECT_NEAR(timeline_x_from_time(&app, T0), margin, 0.5);
        else EXPECT_NEAR(timeline_x_from_time(&app, T0 + 1000 * MS), width - margin, 0.5);
    }
}
