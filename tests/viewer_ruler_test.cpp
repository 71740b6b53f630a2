// The timeline area driven frame by frame without a window: a hand-made recording,
// mouse events and wheel deltas queued between frames as the view queues them, the
// main area built, laid out, and the camera, the ruler's boxes and the measured range
// read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_events.h"
#include "support/viewer_app.h"
#include "viewer/viewer_ruler.h"

static const I64 T0 = 1700000000000000000ll; // the first root's start
static const F32 W = 1000, H = 600;          // the window; the main area fills it

// As the text module measures without its typeface: 8 points a byte, 14 tall.
static Vec2F32 measure_fixed(Str text, bool, F32) { return Vec2F32{8.0f * (F32)text.count, 14}; }

// The copy goes by count, so the text needs no terminating zero.
static std::string text_of(const UI_Box *box) { return std::string((const char *)box->text.ptr, (size_t)box->text.count); }

// Walks the sibling links and stops at the nil box, so an index past the last child returns nil
// rather than running off the list. Callers that index by position assert the child count first
// where the number of boxes can vary.
static UI_Box *child(UI_Box *parent, int index) {
    UI_Box *box = parent->first;
    for (int i = 0; i < index && !ui_box_is_nil(box); i++) box = box->next;
    return box;
}

// The sibling list ends in a nil box, not a NULL pointer, so the loop has to test with
// ui_box_is_nil.
static int child_count(UI_Box *parent) {
    int n = 0;
    for (UI_Box *box = parent->first; !ui_box_is_nil(box); box = box->next) n++;
    return n;
}

class Ruler : public ::testing::Test {
  protected:
    AppState app;
    UI_Box *main_area = NULL;
    Vec2F32 wheel_left = {}; // the wheel delta the area left for the rest of the screen
    F32 rows_height = 0;     // the content height of the track region

    void add(CaptureEvent e) { capture_add_event(&app.capture, &e); }

    void SetUp() override {
        test_app_start(&app, measure_fixed);
        // make runs 4 s; its 99 jobs run side by side, a row each, from 1 s on.
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0, 1, 0, "/bin/make", "make", "/w"));
        // Job 2 starts at 1.002 s and job 100 at 1.1 s, and all of them exit at 3.9 s, so every
        // job overlaps every other and none can reuse a row.
        for (I64 pid = 2; pid <= 100; pid++) add(test_fork(T0 + 1000000000ll + pid * 1000000, 1, pid));
        for (I64 pid = 2; pid <= 100; pid++) add(test_exit(T0 + 3900000000ll, pid, 0));
        add(test_exit(T0 + 4000000000ll, 1, 0));
        capture_layout(&app.capture);
        // Read after capture_layout, which assigns the tracks. With 100 tracks this is 2504
        // points, far more than the 577 the region shows, so the vertical scroll tests have room
        // to move.
        rows_height = (F32)app.capture.track_count * 25 + 4;
        app.scale_x = 1e-6; // a point a millisecond: the recording is 4000 points long
    }
    void TearDown() override {
        test_app_end(&app);
    }

    // One frame as the main screen builds it: a window-sized root holding the main area.
    void frame() {
        // The order matters: the boxes are built between begin and end, each push has its pop, and
        // ui_layout runs after the last box exists. Tests read positions and sizes only after this
        // returns.
        ui_begin_frame();
        UI_BoxDesc desc = ui_desc_base();
        desc.key_site = UI_KEY_SITE;
        desc.has_x = desc.has_y = true;
        desc.size.width = UI_Size{UI_SizeKind_Fixed, W};
        desc.size.height = UI_Size{UI_SizeKind_Fixed, H};
        UI_Box *root = ui_box_make(&desc);
        // Written by hand because ui_layout has not run yet while the area is being built, and a
        // size read from the root at that point would otherwise not be this frame's.
        root->final_size = Vec2F32{W, H};
        ui_push_parent(root);
        desc = ui_desc_base();
        desc.key_site = UI_KEY_SITE;
        desc.size.width = UI_Size{UI_SizeKind_Fill, 0};
        desc.size.height = UI_Size{UI_SizeKind_Fill, 0};
        main_area = ui_box_make(&desc);
        ui_push_parent(main_area);
        ui_timeline_area(&app, Vec2F32{W, H});
        // Taken straight after the area is built, so it holds what the area left over, whatever
        // the end of the frame does with the delta.
        wheel_left = app.uistate.mouse_wheel_delta;
        ui_pop_parent();
        ui_pop_parent();
        ui_layout();
        ui_end_frame();
    }
    // An event carries the button state and the position. A false event with no press before it is
    // a plain move, and two true events at different points make a drag. Nothing is handled until
    // the next frame().
    void mouse(bool down, F32 x, F32 y) { ui_add_mouse_event(down, Vec2F32{x, y}); }

    // These look boxes up by build order: ruler 0, separator 1, track region 2, overlays from 3
    // on. They go through main_area, so they need a frame() first, and a box added or reordered in
    // the area shifts every index.
    UI_Box *ruler() { return child(main_area, 0); }
    UI_Box *outer() { return child(main_area, 2); }
    UI_Box *tracks() { return child(outer(), 0); }
    // Boxes after the ruler, the separator and the track region.
    int overlay_count() { return child_count(main_area) - 3; }
};

// ---- The scale -------------------------------------------------------------------

TEST(RulerScale, StepAndPrecisionFollowTheZoom) {
    // The step is a base of one second doubled or halved until the marks are a readable distance
    // apart. At 1e-7, 1 s is 100 points and 2 s is 200, both too tight, so it goes on to 4 s at
    // 400. At 1e-3, twelve halvings of 1 s give 244140.6 ns, kept as 244140. In the last row
    // another doubling of 8589934592 s would no longer fit in an I64 of nanoseconds.
    struct Row {
        const char *what;
        F64 scale_x;
        I64 t_right, step;
        U8 units;
    } rows[] = {
        {"300 points a second", 3e-7, T0, 1000000000ll, 3},
        {"100 points a second: doubled", 1e-7, T0, 4000000000ll, 2},
        {"1000 points a second: halved", 1e-6, T0, 250000000ll, 3},
        {"10 points a second", 1e-8, T0, 32000000000ll, 2},
        {"1 point a second", 1e-9, T0, 256000000000ll, 1},
        {"hours apart", 1e-11, T0, 32768000000000ll, 0},
        {"the widest zoom", TIMELINE_SCALE_MIN, T0, 2097152000000000ll, 0},
        {"halving drops the fractions", 1e-3, T0, 244140, 4},
        {"the closest zoom bottoms out at 1 ns", TIMELINE_SCALE_MAX, T0, 1, 5},
        {"before one second the base is 1 ns", 1e-6, 500, 268435456ll, 3},
        {"beyond the zoom limits the step stops doubling", 1e-300, T0, 8589934592000000000ll, 0},
    };
    for (const Row &row : rows) {
        RulerScale scale = ruler_scale(row.scale_x, row.t_right);
        EXPECT_EQ(scale.step, row.step) << row.what;
        EXPECT_EQ(scale.units, row.units) << row.what;
    }
    // A scale of 0 gives a spacing that no amount of doubling would widen, so the function asserts
    // instead of looping. The second argument is matched against what the dying process prints.
    EXPECT_DEATH(ruler_scale(0, T0), "pixel_spacing > 0");
}

// Each pair straddles a limit: two hours, two minutes, two seconds, two milliseconds and two
// microseconds. A step of exactly the limit already takes the finer precision, and one nanosecond
// more takes the coarser.
TEST(RulerScale, PrecisionChangesJustAboveEachStep) {
    struct Row {
        I64 step;
        U8 units;
    } rows[] = {
        {7200000000001ll, 0}, {7200000000000ll, 1}, {120000000001ll, 1}, {120000000000ll, 2},
        {2000000001ll, 2},    {2000000000ll, 3},    {2000001ll, 3},      {2000000ll, 4},
        {2001, 4},            {2000, 5},            {1, 5},
    };
    for (const Row &row : rows) EXPECT_EQ(ruler_units_from_step(row.step), row.units) << row.step;
}

TEST_F(Ruler, LabelsAndTicksFromOneStepBeforeTheLeftEdgeToOneAfterTheRight) {
    // x is the time times the scale, less scroll_x: panned by 1234 at 300 points a second, 3s
    // lands at 900 - 1234 = -334. In the last row the fifth step is 1220700 ns, where the label
    // drops the rest and says 220µs while the mark rounds 1220.7 to 1221.
    struct Row {
        const char *what;
        F64 scale_x, scroll_x;
        std::vector<std::string> labels;
        std::vector<F32> xs;
    } rows[] = {
        {"300 points a second", 3e-7, 0, {"-1s", "0", "1s", "2s", "3s", "4s"}, {-300, 0, 300, 600, 900, 1200}},
        {"100 points a second", 1e-7, 0, {"-4s", "0", "4s", "8s", "12s"}, {-400, 0, 400, 800, 1200}},
        {"1000 points a second",
         1e-6,
         0,
         {"-250ms", "0", "250ms", "500ms", "750ms", "1s"},
         {-250, 0, 250, 500, 750, 1000}},
        {"panned later", 3e-7, 1234, {"3s", "4s", "5s", "6s", "7s", "8s"}, {-334, -34, 266, 566, 866, 1166}},
        {"the origin right of the left edge", 3e-7, -500, {"-2s", "-1s", "0", "1s", "2s"}, {-100, 200, 500, 800, 1100}},
        {"microseconds, x rounded",
         1e-3,
         0,
         {"-244µs", "0", "244µs", "488µs", "732µs", "976µs", "1ms 220µs"},
         {-244, 0, 244, 488, 732, 977, 1221}},
    };
    app.capture.max_visible_time = T0 + 100000000000ll; // no pan limit on the right
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        app.scale_x = row.scale_x;
        app.scroll_x = row.scroll_x;
        frame();
        frame();
        // The area may clamp the camera while building. If it did, the expected positions below
        // would belong to another scroll, so the row stops here.
        ASSERT_EQ(app.scroll_x, row.scroll_x);
        UI_Box *r = ruler();
        EXPECT_EQ(r->final_size.y, RULER_HEIGHT);
        // Every step adds two boxes, the label and then its tick, hence the 2 * i and 2 * i + 1
        // below.
        ASSERT_EQ(child_count(r), 2 * (int)row.labels.size());
        for (size_t i = 0; i < row.labels.size(); i++) {
            UI_Box *label = child(r, 2 * (int)i), *mark = child(r, 2 * (int)i + 1);
            EXPECT_EQ(text_of(label), row.labels[i]);
            EXPECT_EQ(label->position.x, row.xs[i]);
            EXPECT_EQ(label->position.y, 0);
            EXPECT_EQ(label->padding, 5);
            EXPECT_EQ(mark->position.x, row.xs[i]);
            // The tick fills the lower half of the 22-point ruler.
            EXPECT_EQ(mark->position.y, 11);
            EXPECT_EQ(mark->final_size.x, 1);
            EXPECT_EQ(mark->final_size.y, 11);
            EXPECT_EQ(mark->background_color.x, 0.2f);
        }
    }
}

// ---- Pan limits ------------------------------------------------------------------

TEST(TimelinePan, LimitsKeepTheRecordingOnScreen) {
    // At 1e-6 a second is 1000 points. Scrolling to -950 puts t0 at x = 950 in a 1000-point
    // window, and scrolling to 950 puts the latest time at x = 50. In the last row the window is
    // 60 wide and the recording 1 point long: the left limit asks for at least -10, the right one
    // for at most -49, and -49 is kept.
    struct Row {
        const char *what;
        F64 scroll_x;
        F32 root_width;
        I64 max_visible_time;
        F64 clamped;
    } rows[] = {
        {"within", 100, 1000, T0 + 1000000000ll, 100},
        {"t0 stops 50 points from the right edge", -2000, 1000, T0 + 1000000000ll, -950},
        {"the latest time stops at x = 50", 5000, 1000, T0 + 1000000000ll, 950},
        {"no right limit before anything is visible", 1e6, 1000, I64_MIN, 1e6},
        {"the latest time wins when both cannot hold", 0, 60, T0 + 1000000ll, -49},
    };
    for (const Row &row : rows)
        EXPECT_EQ(timeline_clamp_scroll_x(row.scroll_x, row.root_width, T0, row.max_visible_time, 1e-6), row.clamped)
            << row.what;
}

TEST(TimelinePan, ScrollBarCoversTheRecordingAndTheViewWhereverTheOriginIs) {
    // The view is 500 points wide. The offset is scroll_x when that is negative and otherwise 0,
    // the value is measured from it, and the content reaches to the later of the recording's end
    // and the view's end. For -300 that is 1000 + 300 = 1300 with the value at 0; for 800 it is
    // 800 + 500 = 1300.
    struct Row {
        const char *what;
        F64 scroll_x;
        I64 max_visible_time;
        F64 offset, value, content;
    } rows[] = {
        {"inside the recording", 200, T0 + 1000000000ll, 0, 200, 1000},
        {"the origin right of x = 0", -300, T0 + 1000000000ll, -300, 0, 1300},
        {"the view past the latest time", 800, T0 + 1000000000ll, 0, 800, 1300},
        {"nothing laid out yet: the view alone", 200, I64_MIN, 0, 200, 700},
    };
    for (const Row &row : rows) {
        TimelineScrollBar bar = timeline_scroll_bar_x(row.scroll_x, T0, row.max_visible_time, 1e-6, 500);
        EXPECT_EQ(bar.offset, row.offset) << row.what;
        EXPECT_EQ(bar.value, row.value) << row.what;
        EXPECT_EQ(bar.content, row.content) << row.what;
    }
}

// ---- Wheel and trackpad ------------------------------------------------------------

TEST_F(Ruler, WheelZoomsAboutTheMouseAndGesturesPanAndScroll) {
    // scroll_type 0 zooms and 1 pans. The zoom rows fit a factor of 1 + dy / 100 worked out in
    // F32, which is why 1.1f is widened instead of writing 1.1. A gesture subtracts its delta: dx
    // -40 adds 40 to scroll_x, and dy -30 takes the rows from 100 to 130. Only sideways movement
    // or an actual zoom turns automatic zoom off.
    struct Row {
        const char *what;
        U8 scroll_type;
        F32 x, y;   // the mouse
        F32 dx, dy; // the wheel
        F64 zoom;   // factor applied to scale_x
        F64 pan;    // added to scroll_x when not zooming
        F32 rows_y; // the rows' offset after the frame, from 100; -1: the last
        bool prevent_auto_zoom, consumed;
    } rows[] = {
        {"wheel up zooms in", 0, 300, 200, 0, 10, (F64)1.1f, 0, 100, true, true},
        {"wheel down zooms out", 0, 300, 200, 0, -10, (F64)0.9f, 0, 100, true, true},
        {"no turn: nothing", 0, 300, 200, 0, 0, 1, 0, 100, false, true},
        {"a factor of 0 is ignored", 0, 300, 200, 0, -100, 1, 0, 100, false, true},
        {"gesture pans and scrolls", 1, 300, 200, -40, -30, 1, 40, 130, true, true},
        {"a vertical gesture leaves automatic zoom on", 1, 300, 200, 0, 25, 1, 0, 75, false, true},
        {"rows stop at the top", 1, 300, 200, 0, 500, 1, 0, 0, false, true},
        {"rows stop at the last track plus 4", 1, 300, 200, 0, -5000, 1, 0, -1, false, true},
        {"over the ruler: left for others", 0, 300, 10, 0, -10, 1, 0, 100, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        app.scale_x = 1e-6;
        app.scroll_x = 500;
        app.prevent_auto_zoom = false;
        mouse(false, row.x, row.y);
        frame();
        frame();
        // Set after the settling frames, so that each row starts from 100 wherever the previous
        // one left the rows.
        tracks()->view_offset.y = 100;
        // The time under the mouse before the zoom has to be under it afterwards. At x = 300 that
        // is 800 ms; zooming by 1.1 puts it 880 points in, so scroll_x has to become 580.
        I64 anchored = timeline_time_from_x(&app, row.x);
        app.uistate.scroll_type = row.scroll_type;
        app.uistate.mouse_wheel_delta = Vec2F32{row.dx, row.dy};
        frame();
        EXPECT_DOUBLE_EQ(app.scale_x, 1e-6 * row.zoom);
        if (row.zoom != 1) EXPECT_NEAR(timeline_x_from_time(&app, anchored), row.x, 1e-3);
        else EXPECT_EQ(app.scroll_x, 500 + row.pan);
        // 577 is the region's height, 600 less the ruler's 22 and the separator's 1, so the last
        // offset shows the end of the content at the region's bottom edge.
        EXPECT_EQ(tracks()->view_offset.y, row.rows_y < 0 ? rows_height - 577 : row.rows_y);
        EXPECT_EQ(app.prevent_auto_zoom, row.prevent_auto_zoom);
        EXPECT_EQ(wheel_left.x == 0 && wheel_left.y == 0, row.consumed);
        EXPECT_EQ(tracks()->content_size.y, rows_height);
    }
}

// ---- Drags -------------------------------------------------------------------------

TEST_F(Ruler, DraggingTheTracksPansAndScrollsWithinTheLimits) {
    // The content follows the mouse, so scroll_x grows by from_x - to_x and the rows' offset by
    // from_y - to_y: 400 to 350 gives 500 + 50 = 550. The two long drags would reach -4100 and
    // 6490 and stop at the limits, -950 and 4000 - 50 = 3950. A purely vertical drag leaves
    // automatic zoom on.
    struct Row {
        const char *what;
        F64 scroll_x;
        F32 from_x, from_y, to_x, to_y;
        bool on_bar;
        F64 scrolled_x;
        F32 rows_y;
        bool prevent_auto_zoom;
    } rows[] = {
        {"on make's bar", 500, 400, 40, 350, 20, true, 550, 120, true},
        {"on a job's bar", 500, 700, 300, 650, 280, true, 550, 120, true},
        {"on the region left of the recording", -500, 200, 400, 250, 400, false, -550, 100, true},
        {"only vertically", 500, 400, 400, 400, 380, true, 500, 120, false},
        {"right until t0 is 50 points from the right edge", 500, 400, 400, 5000, 400, true, -950, 100, true},
        {"left until the latest time is at x = 50", 500, 990, 400, -5000, 400, true, 3950, 100, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        app.scroll_x = row.scroll_x;
        app.prevent_auto_zoom = false;
        mouse(false, row.from_x, row.from_y);
        frame();
        frame();
        tracks()->view_offset.y = 100;
        mouse(true, row.from_x, row.from_y);
        // The press gets a frame of its own, so the pressed box is recorded before the mouse moves
        // away from it.
        frame();
        UI_Box *pressed = ui_box_from_key(app.uistate.mouse_down_box);
        // A press on a bar is taken by the bar's box, a child of the tracks, and the drag must pan
        // from there just as it does from empty space.
        EXPECT_EQ(pressed != tracks(), row.on_bar);
        EXPECT_EQ(pressed->parent, row.on_bar ? tracks() : outer());
        mouse(true, row.to_x, row.to_y);
        frame();
        EXPECT_EQ(app.scroll_x, row.scrolled_x);
        EXPECT_EQ(tracks()->view_offset.y, row.rows_y);
        EXPECT_EQ(app.prevent_auto_zoom, row.prevent_auto_zoom);
        // Without the release the next row would begin in the middle of this drag.
        mouse(false, row.to_x, row.to_y);
        frame();
    }

    // A drag on the ruler measures; it does not pan.
    app.scroll_x = 500;
    mouse(true, 400, 10);
    frame();
    mouse(true, 300, 12);
    frame();
    EXPECT_EQ(app.scroll_x, 500);
    // The drag runs leftwards, yet the range is stored with its earlier time as the start.
    EXPECT_LT(app.timeline_selection_start_time, app.timeline_selection_end_time);
    mouse(false, 300, 12);
    frame();
}

TEST_F(Ruler, DraggingTheHorizontalThumbMovesTheCameraNotTheRows) {
    // The region is 1000 x 577 under the ruler (22) and the separator (1); 4000 points of
    // recording give a 250-point thumb on a 748-point track, at y 567 in the region.
    app.scroll_x = 0;
    // 23 is the ruler plus the separator, and 571 lies within the bar, which begins at 567 in the
    // region. The mouse rests there for two frames before the press.
    mouse(false, 100, 23 + 571);
    frame();
    frame();
    tracks()->view_offset.y = 100;
    mouse(true, 100, 23 + 571);
    frame();
    // Pressing the thumb must not make the camera jump; only the movement after it counts.
    EXPECT_EQ(app.scroll_x, 0);
    // The mouse also goes 20 points down, to show that a drag begun on the horizontal thumb leaves
    // the rows at 100.
    mouse(true, 150, 23 + 591);
    frame();
    // The 3000 is the 4000 points of recording less the 1000 in view, so 50 points of mouse travel
    // move the camera about 200.8.
    EXPECT_NEAR(app.scroll_x, 3000.0 * 50 / 747, 1e-9);
    EXPECT_TRUE(app.prevent_auto_zoom);
    EXPECT_EQ(tracks()->view_offset.y, 100);
    mouse(false, 150, 23 + 591);
    frame();
}

// ---- The measured range and the time under the mouse --------------------------------

TEST_F(Ruler, MeasuredRangeIsShownMeasuredAgainAndClearedByAClick) {
    app.scale_x = 2e-7; // 200 points a second
    app.scroll_x = 0;
    app.timeline_selection_start_time = T0 + 1000000000ll;
    app.timeline_selection_end_time = T0 + 2500000000ll;
    // The mouse stays off the ruler, because over it the red line and the time would add two more
    // overlays.
    mouse(false, 300, 300);
    frame();
    frame();
    ASSERT_EQ(overlay_count(), 3);
    UI_Box *band = child(main_area, 3), *ruler_band = child(main_area, 4), *label = child(main_area, 5);
    // At 200 points a second the range from 1 s to 2.5 s runs from x = 200 to 500.
    EXPECT_NEAR(band->position.x, 200, 1e-3);
    EXPECT_EQ(band->position.y, 0);
    EXPECT_NEAR(band->final_size.x, 300, 1e-3);
    EXPECT_EQ(band->final_size.y, H);
    EXPECT_EQ(band->background_color.w, 55 / 255.0f);
    EXPECT_NEAR(ruler_band->final_size.x, 300, 1e-3);
    EXPECT_EQ(ruler_band->final_size.y, 22);
    EXPECT_EQ(ruler_band->background_color.x, 215 / 255.0f);
    EXPECT_EQ(text_of(label), "1s 500ms");
    EXPECT_EQ(label->position.y, 3);
    EXPECT_EQ(label->text_align, TEXT_ALIGN_CENTER);

    // A drag that starts on the band measures a new range.
    mouse(true, 300, 10);
    frame();
    mouse(true, 600, 10);
    frame();
    // Compared with the conversion at the same x, which holds only because the drag has left the
    // scale and the scroll alone.
    EXPECT_EQ(app.timeline_selection_start_time, timeline_time_from_x(&app, 300));
    EXPECT_EQ(app.timeline_selection_end_time, timeline_time_from_x(&app, 600));
    EXPECT_EQ(app.scroll_x, 0) << "a drag on the ruler does not pan";
    mouse(false, 600, 10);
    frame();

    // A click on the band clears it.
    mouse(true, 400, 10);
    mouse(false, 401, 10);
    frame();
    // An empty range, with start equal to end, is how no measurement is stored.
    EXPECT_EQ(app.timeline_selection_start_time, app.timeline_selection_end_time);
    // Moved off the ruler so that only a leftover band could be counted.
    mouse(false, 400, 300);
    frame();
    EXPECT_EQ(overlay_count(), 0);

    // A click on the ruler without a range measures nothing; a drag on it does.
    mouse(true, 400, 10);
    mouse(false, 402, 10);
    frame();
    EXPECT_EQ(app.timeline_selection_start_time, app.timeline_selection_end_time);
    mouse(true, 100, 10);
    frame();
    mouse(true, 50, 12);
    frame();
    // Dragged from 100 back to 50, so the release side becomes the start.
    EXPECT_EQ(app.timeline_selection_start_time, timeline_time_from_x(&app, 50));
    EXPECT_EQ(app.timeline_selection_end_time, timeline_time_from_x(&app, 100));
}

TEST_F(Ruler, TheMouseOverTheRulerShowsARedLineAndThePaddedTime) {
    // With scroll_x at 1000 and a point a millisecond, x = 500.5 is 1500.5 ms. The line is drawn
    // at the rounded x, 501, but the time comes from the exact one and keeps its 500µs. Unlike the
    // ruler's labels, the seconds are padded to two digits.
    struct Row {
        F32 x;
        F32 line_x;
        const char *time;
    } rows[] = {
        {500, 500, "01s 500ms"},
        {500.5f, 501, "01s 500ms 500µs"},
        {999.25f, 999, "01s 999ms 250µs"},
    };
    app.scroll_x = 1000;
    app.capture.max_visible_time = T0 + 100000000000ll;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.time);
        mouse(false, row.x, 10);
        frame();
        frame();
        // No range is measured here, so the only overlays are the line and its label.
        ASSERT_EQ(overlay_count(), 2);
        UI_Box *line = child(main_area, 3), *label = child(main_area, 4);
        EXPECT_EQ(line->position.x, row.line_x);
        EXPECT_EQ(line->final_size.x, 1);
        EXPECT_EQ(line->final_size.y, H);
        EXPECT_EQ(line->background_color.x, 1);
        EXPECT_EQ(line->background_color.y, 0);
        // The label begins just right of the one-point line, so the two do not overlap.
        EXPECT_EQ(label->position.x, row.line_x + 1);
        EXPECT_EQ(label->final_size.y, 22);
        EXPECT_EQ(text_of(label), row.time);
    }
    mouse(false, 500, 300);
    frame();
    frame();
    EXPECT_EQ(overlay_count(), 0) << "not over the ruler";
}
