// The viewer's state and its camera: the mapping between time and x on the timeline,
// zooming and panning with their limits, the automatic zoom that keeps a live
// recording (or a chosen process) in view, starting and stopping a recording, the
// per-frame requests through which the screen asks for changes, and the per-display-
// frame update that polls the live recording. The screen's parts (tracks, ruler,
// details, main screen) read and change this state. Main thread only.
//
// Times are nanoseconds since the Unix epoch, as recorded; x is in points from the
// view's left edge.
#pragma once

#include "analysis/search.h"
#include "model/capture.h"
#include "ui/ui_core.h"
#include "ui/ui_text_field.h"

// ---- Types ---------------------------------------------------------------------

#define TIMELINE_SCALE_MIN 1.99999996490334e-13 // points per nanosecond
#define TIMELINE_SCALE_MAX 200.0

// What the window shows of the recording's critical path (analysis/dependencies.h).
// The path is found once per state of the recording, never per frame: when it is
// turned on, and again when the recording changed (while recording live at most once a
// second, and once more when the recording stops). A frame only reads the marks.
#define CRITICAL_MARK_ON_PATH 0x1 // a step of the path
#define CRITICAL_MARK_BELOW 0x2   // a descendant is a step (a collapsed bar stands for it)
#define CRITICAL_REFRESH_US 1000000

struct CriticalPathView {
    bool shown;            // the toggle
    bool valid;            // the marks describe the recording as of `events_count`
    bool live;             // found while the recording was live
    U64 events_count;      // the recording's events when found
    I64 recording_now;     // its latest time then (running processes end there)
    U64 found_at_us;       // os_now_us then
    U64 cost_us;           // what finding it took
    U64 computations;      // how many times it was found (tests count them)
    U8 *marks;             // CRITICAL_MARK_* by process serial, `mark_count` of them
    U64 mark_count;
    U64 mark_capacity;
    I64 total;             // the time the steps add up to
    U32 step_count;
};

// What the window knows of the processes that failed: exited with a non-zero status or
// killed by a signal, leaving out the short forks the timeline hides (hung up on before
// they ran anything). Found like the critical path, once per state of the recording and
// at most once a second while it is live, but whether or not the Failed toggle is on: a
// cluster of short processes that holds a failure is marked red at every zoom. A frame
// only reads the marks.
#define FAILED_MARK_FAILED 0x1 // the process failed
#define FAILED_MARK_BELOW 0x2  // a descendant failed

struct FailedView {
    bool shown;        // the toggle: all but the failed processes and their ancestors faded
    bool valid;        // the marks describe the recording as of `events_count`
    bool live;         // found while the recording was live
    U64 events_count;
    U64 found_at_us;
    U64 cost_us;
    U64 computations;
    U8 *marks;         // FAILED_MARK_* by process serial, `mark_count` of them
    U64 mark_count;
    U64 mark_capacity;
    Process **failed;  // the failed processes by start time, then serial (F8's order)
    U64 failed_count;
    U64 failed_capacity;
};

// The search field of the top bar and what it found. The index is made when the search
// first opens on a recording and read forward by every frame as the recording grows
// (only the events added since); a keystroke sets the query and the marks are there for
// the same frame's tracks.
struct SearchView {
    bool open;         // the field is in the top bar
    bool ready;        // `index` is initialised (and describes `capture` as of its last update)
    UI_TextEdit edit;  // the field's text
    SearchIndex index;
};

// Whether the recording knows what its processes cost: an old recording (made before
// costs were recorded) has processes that ended but none with costs. Learnt from the
// event log as far as `events_scanned`, so that each event is read once.
struct RecordingCostsSeen {
    U64 events_scanned;
    bool any_exit;
    bool any_resources;
};

struct AppState {
    Capture capture;
    CriticalPathView critical;
    FailedView failed;
    SearchView search;
    RecordingCostsSeen costs_seen;
    bool prevent_auto_zoom;    // the user moved the camera: no automatic zoom until zoom-all
    Process *auto_zoom_process; // automatic zoom shows this process instead of everything
    F64 scale_x;               // points per nanosecond
    F64 scroll_x;              // points: the time origin is at x = -scroll_x
    I32 split_height;          // the details area below the timeline
    I32 file_io_split_width;   // the file pane in the details area
    Process *selected_process;
    I64 timeline_selection_start_time, timeline_selection_end_time; // empty when equal
    bool show_zoom_message;
    UI_State uistate;
    I32 frames_to_draw; // frames still to draw without new input
    F32 pending_row_scroll; // points the rows scroll at the next frame (the keyboard's)
    // A row the next frames scroll into view (viewer_reveal_process) while
    // reveal_row_frames counts down.
    I32 reveal_row;
    U8 reveal_row_frames;
};

// What the screen and the tracks asked for during the current frame, applied after it.
struct FrameRequests {
    Process *hovered_process;
    Process *clicked_process; // reset to the selected process
    bool toggle_recording;
    bool zoom_message_clicked;
    bool relayout_tracks;
    bool toggle_collapse;
    bool toggle_critical_path;
    bool toggle_failed;
};

extern FrameRequests g_frame_requests;

// The recorder's state as the application sees it, shown by the start card.
enum ExtensionState : U8 {
    ExtensionStateReady = 0,
    ExtensionStateAwaitingApproval = 1, // does not occur on Linux
    ExtensionStateRebootRequired = 2,   // does not occur on Linux
    ExtensionStateActivated = 3,
    ExtensionStateNeedsFullDiskAccess = 4, // on Linux: not permitted to trace
    ExtensionStateError = 5,
};

// What the application shell gives the screen every frame.
struct ViewerShell {
    U8 extension_state;
    Str launcher_path;                     // <directory of quorlin>/qrl; empty when missing
    void (*set_extension_state)(U8 state); // NULL: nobody to tell
    // The window's menu: its button, first in the top bar (or alone at the top left
    // where there is no bar), and what it shows above everything else. NULL: no menu.
    void (*menu_button)(AppState *app);
    void (*menu_overlay)(AppState *app, F32 width, F32 height);
    // Drawn at the end of the start card (the recovered recordings); NULL: nothing.
    void (*start_card_footer)(AppState *app);
    // A line under the top bar (a notice to the user); NULL: none.
    void (*notice_bar)(AppState *app);
    // More on why the recorder is unusable, under the start card's message; may be empty.
    Str extension_detail;
};

extern ViewerShell g_viewer_shell;

// ---- Functions -----------------------------------------------------------------

// a - b in nanoseconds, exact wherever the difference fits in 64 bits: the times of a
// damaged file may be anywhere in the range.
F64 timeline_span(I64 a, I64 b);
// a - b, held at the ends of the 64-bit range where it does not fit.
I64 timeline_difference(I64 a, I64 b);
// The end of a process on the timeline: its end when it ended, else the recording's
// latest time.
I64 timeline_process_end(const AppState *app, const Process *p);
F64 timeline_x_from_time(const AppState *app, I64 t);
I64 timeline_time_from_x(const AppState *app, F64 x);
void timeline_zoom(AppState *app, F64 factor, F64 anchor_x);
void timeline_show_range(AppState *app, I64 start, I64 end, F32 width);
void timeline_zoom_all(AppState *app, F32 width);
void timeline_follow(AppState *app, I64 now, F32 width);
void timeline_update_selection_range(AppState *app);

void viewer_start_recording(AppState *app, I64 pid);
void viewer_stop_recording(AppState *app, F32 width);
void viewer_update(AppState *app, F32 width);
void viewer_zoom_in(AppState *app, F32 view_width);
void viewer_zoom_out(AppState *app, F32 view_width);
void viewer_zoom_all(AppState *app, F32 view_width);
// The keyboard's moves: pan in time by `dx` points (positive: later times come into
// view), scroll the rows by `dy` points (positive: down), and forget the selected
// process and the measured range.
void viewer_pan(AppState *app, F64 dx);
void viewer_scroll_rows(AppState *app, F32 dy);
void viewer_clear_selection(AppState *app);

// The critical path (viewer_critical.cpp). The toggle finds the path when it turns on.
void viewer_toggle_critical_path(AppState *app);
// Finds the path again when it is shown and the recording changed since (while
// recording, at most once every CRITICAL_REFRESH_US). Every frame calls it first.
void viewer_critical_path_refresh(AppState *app);
// The recording was replaced (or emptied): what was learnt of the old one is forgotten.
void viewer_forget_recording(AppState *app);
// Frees what the viewer keeps beside the recording; the toggle stays as it was.
void viewer_free_analysis(AppState *app);
// CRITICAL_MARK_* of p while the path is shown; 0 when hidden or not known for p.
inline U8 viewer_critical_mark(const AppState *app, const Process *p) {
    const CriticalPathView *v = &app->critical;
    if (!v->shown || !v->valid || p->serial >= v->mark_count) return 0;
    return v->marks[p->serial];
}

// The failed processes (viewer_failed.cpp). Finds them again when the recording changed
// since (while recording, at most once every CRITICAL_REFRESH_US unless `now`). Every
// frame calls it first.
void viewer_failed_refresh(AppState *app, bool now);
void viewer_toggle_failed(AppState *app);
// FAILED_MARK_* of p, whether or not the toggle is on; 0 when not known for p.
inline U8 viewer_failed_mark(const AppState *app, const Process *p) {
    const FailedView *v = &app->failed;
    if (!v->valid || p->serial >= v->mark_count) return 0;
    return v->marks[p->serial];
}
// The failed process after `from` (before it when `backward`) in the order of start
// time, then serial, wrapping around; the first (last) when `from` is null. Null when
// none failed. Reads what the last refresh found.
Process *viewer_failed_step(const AppState *app, const Process *from, bool backward);
// F8 and Shift+F8: selects the next (previous) failed process, finding the failures
// again first if the recording changed, and brings it into view.
void viewer_select_failed(AppState *app, bool backward, F32 view_width);
// Selects p, shows it in the details and brings it into view: the timeline pans (and
// zooms in where its bar would be too thin to see, out where it is wider than the view)
// so that the bar lies inside the `view_width` points of the view, and the rows scroll
// to its row over the next frames. A
// process folded into a collapsed ancestor is shown through the outermost such one.
void viewer_reveal_process(AppState *app, Process *p, F32 view_width);
// The row the tracks draw p on, counted from the top (p's ancestors must be expanded
// and laid out).
I32 viewer_process_row(const Process *p);
// Whether the timeline leaves p out: a forked child hung up on (SIGHUP) within half a
// second without running anything of its own, as the track layout decides.
bool viewer_process_hidden(const Process *p);
// Whether p failed: exited with a non-zero status or was killed by a signal.
inline bool viewer_process_failed(const Process *p) {
    return (p->exit_kind == EXIT_KIND_EXITED && p->exit_value != 0) || p->exit_kind == EXIT_KIND_SIGNALED;
}
// The search (viewer_search.cpp). Opening shows the field with the keyboard in it (its
// text selected, so that typing replaces it); closing clears the query and the fades.
void viewer_search_open(AppState *app);
void viewer_search_close(AppState *app);
// Replaces the query (the field's text too).
void viewer_search_set_text(AppState *app, Str text);
// Return and Shift+Return: the next (previous) match after the selected process,
// selected and brought into view.
void viewer_search_step(AppState *app, bool backward, F32 view_width);
// Brings the index up to date with the recording while the search is open. Every frame
// calls it first.
void viewer_search_refresh(AppState *app);
// The field, for the top bar: the query as typed, and "N of M" at its end.
void ui_search_field(AppState *app, F32 width);
// What the field shows at its end: "N of M" (N the selected process's rank among the
// matches), else "M matches", "1 match" or "No matches"; empty without a query.
Str viewer_search_count_text(Arena *arena, const AppState *app);
// SEARCH_MARK_* of p while a query is set; 0 otherwise.
inline U8 viewer_search_mark(const AppState *app, const Process *p) {
    const SearchView *v = &app->search;
    if (!v->open || !v->ready || !search_active(&v->index)) return 0;
    return search_mark(&v->index, p);
}
inline bool viewer_search_fading(const AppState *app) {
    return app->search.open && app->search.ready && search_active(&app->search.index);
}

// Room for `count` marks by process serial in *marks (grown, never shrunk), all 0.
void viewer_marks_clear(U8 **marks, U64 *capacity, U64 count);
// Whether marks are to be found again: the recording `changed` since they were found
// (at `found_at_us`, which took `cost_us`); while it is live, not before a second has
// passed, nor before twenty times what finding them cost.
bool viewer_marks_due(bool valid, bool changed, U64 found_at_us, U64 cost_us);
// Whether the recording has processes that ended but none with costs: made before
// Quorlin kept what processes cost. Reads the events added since the last call.
bool viewer_recording_lacks_costs(AppState *app);

// The per-drawn-frame driver: resets the requests, builds, lays out and draws the
// screen into the renderer's instances, then applies the requests.
void viewer_frame(AppState *app, F32 view_width, F32 view_height);
void ui_main_screen(AppState *app, F32 width, F32 height);
bool ui_toolbar_button(U64 key_site, Str text, bool enabled);
void ui_padded_label(Str text, F32 outer, F32 inner, Vec4F32 color);
