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

#include "model/capture.h"
#include "ui/ui_core.h"

// ---- Types ---------------------------------------------------------------------

#define TIMELINE_SCALE_MIN 1.99999996490334e-13 // points per nanosecond
#define TIMELINE_SCALE_MAX 200.0

struct AppState {
    Capture capture;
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
};

// What the screen and the tracks asked for during the current frame, applied after it.
struct FrameRequests {
    Process *hovered_process;
    Process *clicked_process; // reset to the selected process
    bool toggle_recording;
    bool zoom_message_clicked;
    bool relayout_tracks;
    bool toggle_collapse;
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

// The per-drawn-frame driver: resets the requests, builds, lays out and draws the
// screen into the renderer's instances, then applies the requests.
void viewer_frame(AppState *app, F32 view_width, F32 view_height);
void ui_main_screen(AppState *app, F32 width, F32 height);
bool ui_toolbar_button(U64 key_site, Str text, bool enabled);
void ui_padded_label(Str text, F32 outer, F32 inner, Vec4F32 color);
