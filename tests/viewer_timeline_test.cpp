// The viewer's camera: time and x, zooming about a point with its limits, showing a
// range, zoom-all over finished and running roots, following a live recording, menu
// zooms, and the measured range.
#include <gtest/gtest.h>

#include "os/os.h"
#include "snoop/capture_session.h"
#include "snoop/snoop.h"
#include "support/capture_events.h"
#include "viewer/viewer.h"

// Unix time in nanoseconds. At this size neighbouring F64 values are 256 ns apart, so a time
// turned into F64 before the root's start is subtracted would already lose digits.
static const I64 T0 = 1700000000000000000ll; // the first root's start

// Each test gets its own zeroed AppState with an empty capture. No window is opened: the functions
// under test take the view's width in points as an argument, so a test can choose widths that make
// round scales.
class Timeline : public ::testing::Test {
  protected:
    AppState app;
    void SetUp() override {
        // The zeroing has to come before capture_init, as it would wipe whatever that sets up.
        memset(&app, 0, sizeof(app));
        capture_init(&app.capture);
        app.scale_x = 1e-6; // a point a millisecond
    }
    void TearDown() override { capture_free(&app.capture); }
    void add(CaptureEvent e) { capture_add_event(&app.capture, &e); }
    // A root (pid, no parent) running from `start`; `end` 0 leaves it running.
    void root(I64 pid, I64 start, I64 end) {
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, start, pid, 0, "/bin/make", "make", "/w"));
        if (end) add(test_exit(end, pid, 0));
    }
};

// x is (time - first root's start) * scale_x - scroll_x. With a scroll of 50, one millisecond
// after T0 lands at 1 - 50 = -49, and x = 950 is 1000 points, so one second, after T0.
TEST_F(Timeline, TimeAndXMapBothWays) {
    root(1, T0, T0 + 1000000000);
    app.scroll_x = 50;
    EXPECT_DOUBLE_EQ(timeline_x_from_time(&app, T0 + 1000000), 1000000 * 1e-6 - 50);
    EXPECT_EQ(timeline_time_from_x(&app, -50), T0);
    EXPECT_EQ(timeline_time_from_x(&app, 950), T0 + 1000000000);
}

TEST_F(Timeline, ZoomKeepsTheTimeUnderTheAnchorAndStopsAtItsLimits) {
    root(1, T0, T0 + 1000000000);
    // The rows are not independent: each zooms on from the scale and scroll the previous one left.
    // The scale runs through 2, 1, 3, 3.75 and 0.375 times the starting one.
    struct Row {
        F64 factor, anchor;
    } rows[] = {{2, 100}, {0.5, 100}, {3, 0}, {1.25, 640.5}, {0.1, 17}};
    for (const Row &row : rows) {
        // The anchor goes through a whole-nanosecond time and back, so that rounding is already in
        // `before` and only a shift caused by the zoom can fail the check.
        F64 before = timeline_x_from_time(&app, timeline_time_from_x(&app, row.anchor));
        I64 t = timeline_time_from_x(&app, row.anchor);
        timeline_zoom(&app, row.factor, row.anchor);
        EXPECT_NEAR(timeline_x_from_time(&app, t), before, 1e-3) << row.factor << " about " << row.anchor;
    }
    // A hundred doublings, then two hundred halvings, reach the limits from anywhere in the range.
    // The exact comparisons need the scale to be set to the limit itself, not merely to stop near
    // it.
    for (int i = 0; i < 100; i++) timeline_zoom(&app, 2, 100);
    EXPECT_EQ(app.scale_x, TIMELINE_SCALE_MAX);
    for (int i = 0; i < 200; i++) timeline_zoom(&app, 0.5, 100);
    EXPECT_EQ(app.scale_x, TIMELINE_SCALE_MIN);
    // The death test runs the call in a child process, so `app` here is unchanged. The pattern is
    // matched against what the failing assertion prints.
    EXPECT_DEATH(timeline_zoom(&app, 0, 100), "factor > 0");
}

TEST_F(Timeline, ZoomAllShowsEveryRootUntilItsEnd) {
    root(1, T0, T0 + 2000000000);
    root(2, T0 + 500000000, T0 + 5000000000);
    root(3, T0 + 100000000, 0); // still running: until the recording's latest time
    add(test_exit(T0 + 3000000000, 99, 0)); // an event of another process moves "latest"
    // A running root has no end of its own, so this field supplies it. Its 8 seconds beat root 2's
    // 5, and 800 points over 8 s give a scale of 1e-7.
    app.capture.last_event_time_or_current_time = T0 + 8000000000;
    // Set beforehand so the check after the call shows that zoom-all clears it.
    app.prevent_auto_zoom = true;
    timeline_zoom_all(&app, 800);
    EXPECT_FALSE(app.prevent_auto_zoom);
    EXPECT_NEAR(timeline_x_from_time(&app, T0), 0, 1e-3);
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 8000000000), 800, 1e-2);

    // Without the running one, the latest end is root 2's.
    AppState other;
    memset(&other, 0, sizeof(other));
    capture_init(&other.capture);
    // The filled capture moves to `other` and `app` gets the empty one. Both need freeing: `other`
    // at the end of this test, `app` in TearDown.
    std::swap(app.capture, other.capture);
    root(1, T0, T0 + 2000000000);
    root(2, T0 + 500000000, T0 + 5000000000);
    timeline_zoom_all(&app, 500);
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 5000000000), 500, 1e-2);
    capture_free(&other.capture);
}

TEST_F(Timeline, FollowShowsTheRecordingOrTheChosenProcess) {
    root(1, T0, 0);
    // With no process chosen, the view runs from the first root's start to the time passed in: 4 s
    // over 400 points.
    timeline_follow(&app, T0 + 4000000000, 400);
    EXPECT_NEAR(timeline_x_from_time(&app, T0), 0, 1e-3);
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 4000000000), 400, 1e-2);
    timeline_follow(&app, T0 + 8000000000, 400); // later: the view grows
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 8000000000), 400, 1e-2);

    add(test_fork(T0 + 1000000000, 1, 2));
    add(test_exit(T0 + 3000000000, 2, 0));
    Process *child = app.capture.first_root->first_child;
    ASSERT_NE(child, nullptr);
    app.auto_zoom_process = child;
    // The chosen child has ended, so its own 1 s to 3 s fill the 200 points and the 9 s passed in
    // plays no part.
    timeline_follow(&app, T0 + 9000000000, 200);
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 1000000000), 0, 1e-3);
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 3000000000), 200, 1e-2);
}

TEST_F(Timeline, MenuZoomsAboutTheCentreTurnOffAutomaticZoom) {
    root(1, T0, T0 + 1000000000);
    timeline_zoom_all(&app, 1000);
    // One second fills 1000 points, so the centre is half a second after T0.
    I64 centre = timeline_time_from_x(&app, 500);
    // A process to follow is set so the zoom can be seen to drop it; otherwise following would
    // pull the camera back.
    app.auto_zoom_process = app.capture.first_root;
    viewer_zoom_in(&app, 1000);
    EXPECT_TRUE(app.prevent_auto_zoom);
    EXPECT_EQ(app.auto_zoom_process, nullptr);
    EXPECT_EQ(app.frames_to_draw, 4);
    EXPECT_NEAR(timeline_x_from_time(&app, centre), 500, 1e-3);
    viewer_zoom_out(&app, 1000);
    viewer_zoom_out(&app, 1000);
    // One zoom in and two out leave half the scale. The root's end was 500 points right of the
    // centre and is now 250, so it lands at 500 + 250 = 750.
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 1000000000), 750, 1e-2);
    viewer_zoom_all(&app, 1000);
    EXPECT_FALSE(app.prevent_auto_zoom);
    EXPECT_NEAR(timeline_x_from_time(&app, T0 + 1000000000), 1000, 1e-2);
}

TEST_F(Timeline, ARulerDragOfThreePointsOrLessMeasuresNothing) {
    root(1, T0, T0 + 1000000000);
    timeline_zoom_all(&app, 1000);
    struct Row {
        F32 from, to;
        bool measured;
    } rows[] = {{100, 103, false}, {100, 104, true}, {300, 200, true}};
    for (const Row &row : rows) {
        // Equal times mean an empty selection. Resetting them for each row keeps a measured range
        // from leaking into the next.
        app.timeline_selection_start_time = app.timeline_selection_end_time = 0;
        app.uistate.mouse_down_pos = Vec2F32{row.from, 10};
        app.uistate.mouse = Vec2F32{row.to, 10};
        timeline_update_selection_range(&app);
        if (!row.measured) {
            EXPECT_EQ(app.timeline_selection_start_time, app.timeline_selection_end_time);
            continue;
        }
        // Dragging leftwards, as from 300 to 200, must still give a start before the end, so the
        // expected times come from the ordered pair.
        F32 lo = row.from < row.to ? row.from : row.to, hi = row.from < row.to ? row.to : row.from;
        EXPECT_EQ(app.timeline_selection_start_time, timeline_time_from_x(&app, lo));
        EXPECT_EQ(app.timeline_selection_end_time, timeline_time_from_x(&app, hi));
    }
}

// ---- A live recording, fed through the real event queue ---------------------------------

static void push_exec(I64 t, I64 pid) {
    Str args[1] = {str_lit("make")};
    // The braces zero every field that is not set below.
    SnoopEvent e = {};
    e.type = SNOOP_EXEC, e.time = t, e.pid = pid, e.executable = str_lit("/usr/bin/make");
    e.cwd = str_lit("/w"), e.args = args, e.arg_count = 1;
    snoop_push(e);
}

static void push_exit(I64 t, I64 pid) {
    SnoopEvent e = {};
    e.type = SNOOP_EXIT, e.time = t, e.pid = pid, e.status_value = 0;
    snoop_push(e);
}

TEST_F(Timeline, ALiveRecordingIsFollowedThenShownWhole) {
    snoop_init();
    // The event queue belongs to the process, not to the fixture, so leftovers are drained before
    // they can reach this recording.
    while (snoop_take()) {
    }
    // viewer_update takes no time argument, so the events are placed relative to the real clock.
    I64 now = os_now_unix_ns();
    struct Row {
        bool user_moved_the_camera;
    } rows[] = {{false}, {true}};
    for (const Row &row : rows) {
        capture_free(&app.capture);
        capture_init(&app.capture);
        // This stands in for starting a recording: 700 has to match the pid of the pushed events,
        // and the pointer makes them land in this fixture's capture.
        g_capture_session = CaptureSession{true, 700, &app.capture, false};
        // Following would put the root's start at x = 0, which needs a scroll of about 0. A scroll
        // still at 123 therefore proves the camera was left alone.
        app.scale_x = 1e-6, app.scroll_x = 123;
        app.prevent_auto_zoom = row.user_moved_the_camera;
        app.frames_to_draw = 0;

        push_exec(now - 2000000000, 700); // started two seconds ago
        viewer_update(&app, 600);
        ASSERT_NE(app.capture.first_root, nullptr);
        EXPECT_TRUE(g_capture_session.recording);
        EXPECT_EQ(app.frames_to_draw, 4);
        if (!row.user_moved_the_camera) {
            EXPECT_NEAR(timeline_x_from_time(&app, now - 2000000000), 0, 1e-3) << "the root's start at the left";
            // The clock moves on between the update and this check. At 600 points over 2 s, the 5
            // points allowed are about 16 ms.
            EXPECT_NEAR(timeline_x_from_time(&app, os_now_unix_ns()), 600, 5) << "now at the right";
        } else {
            EXPECT_EQ(app.scroll_x, 123) << "a camera the user moved stays";
        }

        push_exit(now - 1000000000, 700); // the root's exit ends the recording
        app.frames_to_draw = 0;
        viewer_update(&app, 600);
        EXPECT_FALSE(g_capture_session.recording);
        EXPECT_EQ(app.frames_to_draw, 4);
        if (!row.user_moved_the_camera) {
            // The root ran for one second, so its end, not the current time, is now at the right
            // edge.
            EXPECT_NEAR(timeline_x_from_time(&app, now - 1000000000), 600, 1e-2) << "zoom-all at the end";
        } else {
            EXPECT_EQ(app.scroll_x, 123);
        }
        viewer_stop_recording(&app, 600);
        EXPECT_EQ(g_capture_session.capture, nullptr) << "the session lets go of the recording";
    }
    // The session is global and outlives the fixture, so it must not keep a pointer to this test's
    // capture.
    g_capture_session = CaptureSession{};
}
