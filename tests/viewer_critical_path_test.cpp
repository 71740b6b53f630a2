// The critical path in the window: a hand-made build whose path is known, drawn
// offscreen through the whole screen (top bar, ruler, tracks) and read back as pixels:
// the path's bars outlined in their own colours, every other bar faded, a collapsed
// bar outlined for the step folded into it, the path's length on the ruler, the top
// bar's toggle; and how often the path is found while a recording changes.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "snoop/capture_session.h"
#include "support/capture_events.h"
#include "support/offscreen_frame.h"
#include "support/process_lookup.h"
#include "support/viewer_app.h"
#include "viewer/viewer.h"

static const I64 T0 = 1700000000000000000ll;
static const I64 MS = 1000000;
// The outline's colour as drawn, and how much of its colour a faded bar keeps.
static const int OUTLINE[3] = {33, 41, 140};
static const double FADED_KEEP = 0.35;

static bool near(const U8 *p, const int rgb[3], int tolerance) {
    return abs(p[0] - rgb[0]) <= tolerance && abs(p[1] - rgb[1]) <= tolerance && abs(p[2] - rgb[2]) <= tolerance;
}

// A bar as laid out, in whole pixels at scale 1.
struct Bar {
    I32 x0, y0, x1, y1;
};

class CriticalPath : public ::testing::Test {
  protected:
    AppState app;
    F32 width = 1400, height = 420;
    bool saved_recording = false;

    void SetUp() override {
        std::string error;
        if (!test_offscreen_start(&error)) GTEST_SKIP() << error;
        test_app_start(&app, text_measure);
        app.scale_x = 1e-6; // a point a millisecond, make's start at x = 0
        saved_recording = g_capture_session.recording;
    }
    void TearDown() override {
        if (!g_ui) return; // skipped
        g_capture_session.recording = saved_recording;
        test_app_end(&app);
    }

    void add(CaptureEvent e) { capture_add_event(&app.capture, &e); }
    void child(I64 time_ms, I64 parent, I64 pid, const char *exe) {
        add(test_fork(T0 + time_ms * MS, parent, pid));
        add(test_exec(&app.capture, T0 + time_ms * MS, pid, exe));
    }
    void file(I64 time_ms, I64 pid, const char *path, bool write) {
        add(test_file(&app.capture, T0 + time_ms * MS, pid, path, !write, write));
    }
    void end(I64 time_ms, I64 pid) { add(test_exit(T0 + time_ms * MS, pid, 0)); }

    // make (1) from 0 to 1250 ms runs cc (2, 20-150 ms), which writes h; sh (4, 100-900
    // ms), which runs gen (5, 110-800 ms), which reads h at 200 ms and writes g.o; and ld
    // (6, 500-1200 ms), which reads g.o at 810 ms. Beside it, as (7, 20-300 ms) is a
    // process of its own. The path: make until 20 ms, cc until it ends at 150 ms, gen
    // from when h was there until it ends, ld from when g.o was there until it ends,
    // make to its end: 20 + 130 + 650 + 400 + 50 ms = 1.25 s. sh and as are not on it.
    void record_build() {
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0, 1, 0, "/usr/bin/make", "make", "/w"));
        child(20, 1, 2, "/usr/bin/cc");
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0 + 20 * MS, 7, 0, "/usr/bin/as", "as", "/w"));
        file(30, 2, "/w/h", true);
        child(100, 1, 4, "/bin/sh");
        child(110, 4, 5, "/usr/bin/gen");
        end(150, 2);
        file(200, 5, "/w/h", false);
        end(300, 7);
        child(500, 1, 6, "/usr/bin/ld");
        file(700, 5, "/w/g.o", true);
        end(800, 5);
        file(810, 6, "/w/g.o", false);
        end(900, 4);
        end(1200, 6);
        end(1250, 1);
        app.capture.last_event_time_or_current_time = T0 + 1250 * MS;
        capture_layout(&app.capture);
    }
    Process *process(I64 pid) { return test_process(&app.capture, pid); }

    // Frames until the layout has settled, then one drawn and read back.
    Picture picture() {
        for (int i = 0; i < 3; i++) {
            draw_begin_frame();
            viewer_frame(&app, width, height);
        }
        return test_render(width, height, 1, [&] { viewer_frame(&app, width, height); });
    }
    UI_Box *with(const std::string &text) { return test_box_with(text); }
    // The bar of the process whose program's label is `label`: the keyed box that the
    // label lies in, 2 points below its top.
    bool bar(const std::string &label, Bar *out) {
        UI_Box *l = with(label);
        if (!l) return false;
        for (UI_Box *b : test_boxes(g_ui->root)) {
            if (b->key == 0 || fabsf(b->position.y - (l->position.y - 2)) > 0.01f) continue;
            if (b->position.x > l->position.x || b->position.x + b->final_size.x < l->position.x + l->final_size.x - 1) continue;
            *out = Bar{(I32)ceilf(b->position.x), (I32)ceilf(b->position.y), (I32)(b->position.x + b->final_size.x),
                       (I32)(b->position.y + fminf(b->final_size.y, 24))};
            return true;
        }
        return false;
    }
    static int outline_pixels(const Picture &p, Bar b) {
        int n = 0;
        for (I32 y = b.y0; y < b.y1; y++) {
            for (I32 x = b.x0; x < b.x1; x++) n += near(p.at(x, y), OUTLINE, 10);
        }
        return n;
    }
    static int outline_pixels_in_rows(const Picture &p, I32 y0, I32 y1) { return outline_pixels(p, Bar{0, y0, p.width, y1}); }
};

TEST_F(CriticalPath, ItsBarsAreOutlinedTheOthersFadedAndTheRulerTellsItsLength) {
    record_build();
    Picture plain = picture();
    EXPECT_FALSE(with("critical path 1.25 s"));
    viewer_toggle_critical_path(&app);
    Picture shown = picture();
    ASSERT_TRUE(with("critical path 1.25 s")) << "the ruler's total";

    struct Row {
        const char *label;
        bool on_path;
    } rows[] = {
        {"make", true}, {"cc", true}, {"gen", true}, {"ld", true}, {"sh", false}, {"as", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Bar b;
        ASSERT_TRUE(bar(row.label, &b));
        ASSERT_GT(b.x1 - b.x0, 40);
        EXPECT_EQ(outline_pixels(plain, b), 0) << "an outline without the path shown";
        int outline = outline_pixels(shown, b);
        // Inside the bar, between the outline and the label: the bar's own colour, or
        // that colour faded toward white.
        int checked = 0;
        for (I32 x = b.x0 + 8; x < b.x1 - 8; x += 7) {
            const U8 *before = plain.at(x, b.y0 + 3), *now = shown.at(x, b.y0 + 3);
            for (int c = 0; c < 3; c++) {
                double expected = row.on_path ? before[c] : 255 - (255 - before[c]) * FADED_KEEP;
                EXPECT_NEAR(now[c], expected, 2.5) << "x " << x << " channel " << c;
            }
            checked++;
        }
        EXPECT_GT(checked, 3);
        if (row.on_path) {
            // Both long edges, the whole bar along.
            EXPECT_GE(outline, 2 * (b.x1 - b.x0 - 8)) << "no outline";
            EXPECT_TRUE(near(shown.at(b.x0 + 1, (b.y0 + b.y1) / 2), OUTLINE, 10)) << "the left edge";
        } else {
            EXPECT_EQ(outline, 0) << "an outline off the path";
        }
    }
    // The ruler: the total in the outline's colour beside a swatch of the outline.
    UI_Box *ruler_total = with("critical path 1.25 s");
    I32 ruler_y = (I32)ruler_total->position.y;
    EXPECT_GT(outline_pixels_in_rows(shown, ruler_y - 6, ruler_y + 18), 40);
    EXPECT_EQ(outline_pixels_in_rows(plain, ruler_y - 6, ruler_y + 18), 0);

    // Hidden again: the picture is the plain one.
    viewer_toggle_critical_path(&app);
    Picture hidden = picture();
    EXPECT_FALSE(with("critical path 1.25 s"));
    EXPECT_EQ(hidden.rgba, plain.rgba);
}

TEST_F(CriticalPath, ACollapsedBarStandsForTheStepsFoldedIntoIt) {
    record_build();
    viewer_toggle_critical_path(&app);
    // sh is off the path, gen under it on it: folded, sh's bar is outlined for it.
    Process *sh = process(4);
    sh->flags |= PROCESS_FLAG_COLLAPSED;
    process_clear_final_to_root(sh);
    capture_layout(&app.capture);
    Picture folded = picture();
    EXPECT_FALSE(with("gen"));
    Bar b;
    ASSERT_TRUE(bar("sh", &b));
    EXPECT_GE(outline_pixels(folded, b), 2 * (b.x1 - b.x0 - 8));

    sh->flags &= (U8)~PROCESS_FLAG_COLLAPSED;
    process_clear_final_to_root(sh);
    capture_layout(&app.capture);
    Picture open = picture();
    ASSERT_TRUE(bar("sh", &b));
    EXPECT_EQ(outline_pixels(open, b), 0);
    ASSERT_TRUE(bar("gen", &b));
    EXPECT_GE(outline_pixels(open, b), 2 * (b.x1 - b.x0 - 8));
}

// Zoomed out until cc is too short for a bar: the cluster that holds it is outlined.
TEST_F(CriticalPath, AClusterHoldingAStepIsOutlined) {
    record_build();
    app.scale_x = 5e-8; // 0.05 points a millisecond: cc is 6.5 points long, sh 40
    for (bool shown : {false, true}) {
        if (shown) viewer_toggle_critical_path(&app);
        Picture p = picture();
        int outlined_clusters = 0;
        for (UI_Box *b : test_boxes(g_ui->root)) {
            if (b->key == 0 || b->final_size.x > 12 || b->final_size.y != 24) continue; // clusters only
            Bar c = {(I32)ceilf(b->position.x), (I32)ceilf(b->position.y), (I32)(b->position.x + b->final_size.x),
                     (I32)(b->position.y + b->final_size.y)};
            outlined_clusters += outline_pixels(p, c) > 20;
        }
        EXPECT_EQ(outlined_clusters, shown ? 1 : 0) << shown;
    }
}

TEST_F(CriticalPath, TheTopBarButtonTogglesIt) {
    record_build();
    picture();
    for (bool expected : {true, false}) {
        UI_Box *button = with("Critical Path");
        ASSERT_TRUE(button);
        Vec2F32 centre = {{button->position.x + button->final_size.x / 2, button->position.y + button->final_size.y / 2}};
        ui_add_mouse_event(true, centre);
        ui_add_mouse_event(false, centre);
        picture();
        EXPECT_EQ(app.critical.shown, expected);
        EXPECT_EQ(with("critical path 1.25 s") != NULL, expected);
    }
}

// Frames only read what was found; the path is found again when the recording changed,
// while recording at most once a second, and once more when the recording stops.
TEST_F(CriticalPath, IsFoundOncePerStateOfTheRecording) {
    record_build();
    struct Step {
        const char *what;
        std::function<void()> change;
        U64 found; // how many times the path was found by then
    } steps[] = {
        {"turned on", [&] { viewer_toggle_critical_path(&app); }, 1},
        {"frames of an unchanged recording", [&] {}, 1},
        {"an event", [&] { file(1250, 1, "/w/later", false); }, 2},
        {"recording: events within the second of the last",
         [&] {
             g_capture_session.recording = true;
             file(1250, 1, "/w/a", false);
             app.critical.found_at_us = os_now_us();
         },
         2},
        {"recording: more events within the second", [&] { file(1250, 1, "/w/b", false); }, 2},
        {"recording: a second later", [&] { app.critical.found_at_us -= CRITICAL_REFRESH_US; }, 3},
        {"recording: events right after", [&] { file(1250, 1, "/w/c", false); }, 3},
        {"recording stopped", [&] { g_capture_session.recording = false; }, 4},
        {"stopped, unchanged", [&] {}, 4},
        {"turned off and changed",
         [&] {
             viewer_toggle_critical_path(&app);
             file(1250, 1, "/w/d", false);
         },
         4},
        {"turned on again", [&] { viewer_toggle_critical_path(&app); }, 5},
        {"another recording", [&] { viewer_forget_recording(&app); }, 6},
    };
    for (const Step &step : steps) {
        step.change();
        for (int i = 0; i < 3; i++) {
            draw_begin_frame();
            viewer_frame(&app, width, height);
        }
        EXPECT_EQ(app.critical.computations, step.found) << step.what;
    }
}
