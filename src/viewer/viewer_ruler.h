// The timeline area of the main screen: a time ruler across the top and, under it, the
// scrollable track region that hosts one track per process. It turns wheel, trackpad
// and drag input over the tracks into panning, zooming and row scrolling, keeps the pan
// within limits, draws both scroll bars, labels the ruler with a scale that follows the
// zoom, shows the time under the mouse over the ruler, shows and edits the measured
// range, and tells the critical path's length while it is shown. Built once per drawn
// frame by the main screen, only while the recording has a first root. Main thread only.
//
// The computations that need no boxes (tick step and label precision, the first tick,
// the pan limits, the horizontal scroll bar's figures, the wheel's zoom factor) are
// exposed for tests.
#pragma once

#include "viewer/viewer.h"

// ---- Types ---------------------------------------------------------------------

#define RULER_HEIGHT 22.0f
#define RULER_TICK_HEIGHT 11.0f
#define RULER_MIN_SPACING 222.0 // points between ticks while the step can still halve
#define RULER_MAX_SPACING 444.0
#define TIMELINE_PAN_MARGIN 50.0 // points of the recording kept on screen at either end
#define TIMELINE_TRACK_HEIGHT 25 // points a row
#define TIMELINE_TRACKS_BOTTOM 4 // points below the last row

struct RulerScale {
    I64 step;  // nanoseconds between ticks
    U8 units;  // precision of the labels (format_duration's units)
};

// The horizontal scroll bar over a pan that may put the time origin right of x = 0:
// scroll_x = offset + value, value in [0, content].
struct TimelineScrollBar {
    F64 offset;
    F64 value;
    F64 content;
};

// ---- Functions -----------------------------------------------------------------

// The tick step for `scale_x` points per nanosecond, t_right being the time at the
// ruler's right edge: one second (one nanosecond for times below one second) doubled
// or halved until ticks are 222 to 444 points apart, and the labels' precision.
RulerScale ruler_scale(F64 scale_x, I64 t_right);
U8 ruler_units_from_step(I64 step);
// The first tick: one step before the multiple of `step` (counted from t0) at or
// towards t0 from t_left.
I64 ruler_first_tick(I64 t_left, I64 t0, I64 step);

// scroll_x within its limits: t0 no closer than 50 points to the right edge of a
// `root_width` window, the latest visible time no further left than x = 50 (this one
// wins when both cannot hold).
F64 timeline_clamp_scroll_x(F64 scroll_x, F32 root_width, I64 t0, I64 max_visible_time, F64 scale_x);
TimelineScrollBar timeline_scroll_bar_x(F64 scroll_x, I64 t0, I64 max_visible_time, F64 scale_x, F32 area_width);
// The zoom factor of a plain wheel turn: above 1 (in) for a turn up, a positive delta;
// 1 (no zoom) when the factor would not be positive.
F32 timeline_wheel_zoom_factor(F32 wheel_dy);

// Builds the ruler, the track region and the measured range into the current parent
// (the main area: a column of Fill width and height). Requires a first root.
void ui_timeline_area(AppState *app, Vec2F32 window_size);
