/*
 * Maps times to horizontal positions and back, and moves that mapping for zooms, pans and live
 * recordings. The camera is two fields of AppState: scale_x, points a nanosecond, and scroll_x,
 * the points between the first root's start and the left edge. viewer_update follows or fits the
 * recording only while prevent_auto_zoom is clear; menu zooms and pans set that flag, and
 * timeline_zoom_all clears it.
 */
#include <math.h>

#include "os/os.h"
#include "snoop/capture_session.h"
#include "snoop/snoop_connection.h"
#include "snoop/snoop.h"
#include "viewer/viewer.h"

// Holds process pointers, which viewer_start_recording clears before it drops the recording they
// point into.
FrameRequests g_frame_requests;

// ---- The camera ----------------------------------------------------------------------

static I64 timeline_origin(const AppState *app) {
    const Capture *c = &app->capture;
    // Conversions between time and x need at least one root. The first root need not be the
    // earliest, so positions left of the origin are possible.
    Assert(c->first_root != NULL && "c->first_root != NULL");
    return process_start_time(c->first_root);
}

// A process not known to have ended reaches to the capture's latest time, so its end moves while
// recording.
I64 timeline_process_end(const AppState *app, const Process *p) {
    bool ended = p->exit_kind == EXIT_KIND_EXITED || p->exit_kind == EXIT_KIND_SIGNALED;
    return ended ? p->end_time : app->capture.last_event_time_or_current_time;
}

// Subtracts as integers first. Unix times in nanoseconds are near 1.7e18, where doubles lie 256
// apart, so converting first would lose short spans. Only an overflowing difference takes the
// rounded path.
F64 timeline_span(I64 a, I64 b) {
    I64 d;
    if (__builtin_sub_overflow(a, b, &d)) return (F64)a - (F64)b;
    return (F64)d;
}

// Saturates instead of wrapping, so the sign still tells which time is later.
I64 timeline_difference(I64 a, I64 b) {
    I64 d;
    if (__builtin_sub_overflow(a, b, &d)) return a < b ? I64_MIN : I64_MAX;
    return d;
}

// With scale_x 1e-7 and scroll_x 100, a time 3 s after the origin is at 3e9 * 1e-7 - 100 = 200.
F64 timeline_x_from_time(const AppState *app, I64 t) {
    return timeline_span(t, timeline_origin(app)) * app->scale_x - app->scroll_x;
}

I64 timeline_time_from_x(const AppState *app, F64 x) {
    I64 origin = timeline_origin(app);
    F64 offset = trunc((x + app->scroll_x) / app->scale_x);
    F64 t = (F64)origin + offset;
    // Far outside what a recording spans: the nearest representable time.
    if (!(t > -9.2e18)) return I64_MIN;
    // Both tests are negated so that a NaN returns early (the first one catches it) instead of
    // reaching a cast to I64, which is undefined for it.
    if (!(t < 9.2e18)) return I64_MAX;
    I64 result;
    // The integer sum keeps the origin's exact nanoseconds; the rounded `t` serves only when the
    // offset or the sum does not fit.
    if (!(fabs(offset) < 9.2e18) || __builtin_add_overflow(origin, (I64)offset, &result)) return (I64)t;
    return result;
}

static F64 timeline_clamp_scale(F64 s) {
    if (s < TIMELINE_SCALE_MIN) return TIMELINE_SCALE_MIN;
    if (s > TIMELINE_SCALE_MAX) return TIMELINE_SCALE_MAX;
    return s;
}

// The time under `anchor_x` stays under it.
static void timeline_zoom_about(AppState *app, F64 factor, F64 anchor_x) {
    F64 s = timeline_clamp_scale(app->scale_x * factor);
    // Uses the ratio of the scales, not `factor`, because the clamp may have cut the zoom short.
    // For a ratio of 2, scroll 100 and anchor 50: 2 * 150 - 50 = 250, and the content at 150, now
    // at 300, is still drawn at 50.
    app->scroll_x = s / app->scale_x * (app->scroll_x + anchor_x) - anchor_x;
    app->scale_x = s;
}

void timeline_zoom(AppState *app, F64 factor, F64 anchor_x) {
    Assert(factor > 0 && "factor > 0");
    timeline_zoom_about(app, factor, anchor_x);
}

void timeline_show_range(AppState *app, I64 start, I64 end, F32 width) {
    // An empty range or a zero width keeps the scale, and only the scroll moves to `start`.
    if (end > start && width > 0) app->scale_x = (F64)(width / (F32)timeline_span(end, start));
    app->scroll_x = timeline_span(start, timeline_origin(app)) * app->scale_x;
}

void timeline_zoom_all(AppState *app, F32 width) {
    app->auto_zoom_process = NULL;
    app->prevent_auto_zoom = false;
    Process *first = app->capture.first_root;
    if (!first) return;
    // Reversed extremes, so the first root replaces both. Every root is looked at, as a later one
    // may start earlier or end last.
    I64 start = I64_MAX, end = I64_MIN;
    for (Process *root = first; root; root = root->next_sibling) {
        I64 s = process_start_time(root), e = timeline_process_end(app, root);
        if (s < start) start = s;
        if (e > end) end = e;
    }
    if (start < end) timeline_show_range(app, start, end, width);
}

void timeline_follow(AppState *app, I64 now, F32 width) {
    // A process chosen for auto zoom takes precedence over following the whole recording up to
    // `now`.
    Process *p = app->auto_zoom_process;
    if (p) {
        timeline_show_range(app, process_start_time(p), timeline_process_end(app, p), width);
        return;
    }
    Assert(app->capture.first_root != NULL && "c->first_root != NULL");
    timeline_show_range(app, process_start_time(app->capture.first_root), now, width);
}

void timeline_update_selection_range(AppState *app) {
    const UI_State *ui = &app->uistate;
    F32 dx = ui->mouse.x - ui->mouse_down_pos.x, dy = ui->mouse.y - ui->mouse_down_pos.y;
    // Up to 3 points of movement still counts as a click and leaves the range alone: (2, 2) gives
    // 8 and is ignored, (3, 1) gives 10 and selects.
    if (dx * dx + dy * dy <= 9) return;
    I64 a = timeline_time_from_x(app, ui->mouse_down_pos.x), b = timeline_time_from_x(app, ui->mouse.x);
    // Sorted, so a drag to the left also gives start <= end.
    app->timeline_selection_start_time = a < b ? a : b;
    app->timeline_selection_end_time = a < b ? b : a;
}

// ---- Menu zooms ------------------------------------------------------------------------

static void viewer_menu_zoom(AppState *app, F64 factor, F32 view_width) {
    // Zooms about the middle of the view. Without prevent_auto_zoom, the next viewer_update of a
    // live recording would undo it.
    app->auto_zoom_process = NULL;
    timeline_zoom_about(app, factor, (F64)view_width * 0.5);
    app->prevent_auto_zoom = true;
    app->frames_to_draw = 4;
}

void viewer_zoom_in(AppState *app, F32 view_width) { viewer_menu_zoom(app, 2, view_width); }
void viewer_zoom_out(AppState *app, F32 view_width) { viewer_menu_zoom(app, 0.5, view_width); }

void viewer_zoom_all(AppState *app, F32 view_width) {
    // Clears prevent_auto_zoom too, so a live recording is followed again.
    timeline_zoom_all(app, view_width);
    app->frames_to_draw = 4;
}

void viewer_pan(AppState *app, F64 dx) {
    if (!app->capture.first_root) return;
    app->scroll_x += dx; // the timeline keeps it within its limits
    app->auto_zoom_process = NULL;
    app->prevent_auto_zoom = true;
    app->frames_to_draw = 4;
}

void viewer_scroll_rows(AppState *app, F32 dy) {
    app->pending_row_scroll += dy;
    app->frames_to_draw = 4;
}

void viewer_clear_selection(AppState *app) {
    app->selected_process = NULL;
    app->show_zoom_message = false;
    // Equal ends make the range empty.
    app->timeline_selection_end_time = app->timeline_selection_start_time;
    app->frames_to_draw = 4;
}

// ---- Recording -------------------------------------------------------------------------

static void viewer_alert_status(U8 status) {
    if (status != CAPTURE_STATUS_OK) os_show_alert(capture_status_message(status));
}

void viewer_start_recording(AppState *app, I64 pid) {
    // These pointers lead into the old recording, so they go before it is forgotten.
    app->selected_process = NULL;
    app->auto_zoom_process = NULL;
    app->timeline_selection_end_time = app->timeline_selection_start_time;
    g_frame_requests.hovered_process = NULL;
    g_frame_requests.clicked_process = NULL;
    viewer_forget_recording(app); // the recording starts empty
    U8 status = capture_session_start(&app->capture, pid);
    if (pid == 0 && status == CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS && !snoop_recorder_is_system()) {
        // This user's recorder follows trees only: what is missing is the system one.
        os_show_alert(str_lit("Couldn't start recording: recording every process needs the system recorder, and none "
                              "is running.\nStart it as root with `sudo qrl-extension --system` (or enable "
                              "qrl-extension.service); see \xE2\x80\x9CThe system recorder\xE2\x80\x9D in the README."));
    } else {
        viewer_alert_status(status);
    }
    app->prevent_auto_zoom = false;
    app->split_height = 50;
    app->frames_to_draw = 4;
}

void viewer_stop_recording(AppState *app, F32 width) {
    capture_session_stop();
    // What the recorder delivered before the stop still belongs to the recording.
    while (snoop_take()) {
    }
    // Cleared only after the loop above has taken the remaining events.
    g_capture_session.capture = NULL;
    // A view the user has moved, or one held on a process, is left as it is.
    if (!app->prevent_auto_zoom && !app->auto_zoom_process) timeline_zoom_all(app, width);
    app->frames_to_draw = 4;
}

void viewer_update(AppState *app, F32 width) {
    // Read before the update, which can itself end the recording; comparing the two values finds
    // that change.
    bool was_recording = g_capture_session.recording;
    CaptureSessionUpdate update = capture_session_update();
    bool recording = g_capture_session.recording;
    if (!app->prevent_auto_zoom) {
        // timeline_follow asserts a root, and a recording just started may have none yet.
        if (recording && app->capture.first_root) {
            timeline_follow(app, os_now_unix_ns(), width);
        } else if (was_recording && !recording && !app->auto_zoom_process) {
            timeline_zoom_all(app, width);
        }
    }
    // While recording the window decides how often the growing picture is drawn.
    if (update.changed || was_recording != recording) app->frames_to_draw = 4;
    viewer_alert_status(update.status);
}
