// The process tracks: the boxes that show the recorded processes on the timeline.
//
// Once per drawn frame, inside the track area, every process long enough to see gets a
// bar on its row spanning its lifetime, coloured by the kind of the program it ran
// longest, with a centred label per program image, a dot at each exec, a red line when
// it ended abnormally, and an inner area under which its children are drawn on the
// following rows. Processes too short to see become grey clusters that can be clicked.
// While the critical path is shown, the bars of its processes (and a collapsed bar
// holding one) are outlined and every other bar and cluster is faded; the marks are
// read from what viewer_critical_path_refresh found, never computed here. The failed
// processes fade the rest in the same way while they are shown (their ancestors kept);
// when both are on, a bar is shown in full only when both keep it.
// Only what lies in the visible time window and rows is built. Hovering or clicking a
// bar, or clicking a cluster, is reported through g_frame_requests. Rows come from the
// track layout (capture_layout), x from the camera (timeline_x_from_time). Main thread.
#pragma once

#include "viewer/viewer.h"

// ---- Types ---------------------------------------------------------------------

// One absolute row of the track area; one table is shared by all nesting levels of a
// frame. The caller allocates track_count + 1 of them in scratch memory, each
// {NULL, -DBL_MAX}.
struct TrackRow {
    UI_Box *cluster; // the open cluster of short processes on this row, or NULL
    F64 free_x;      // nothing new may start left of this x on this row
    bool cluster_failed; // the open cluster has its red line for a failure it holds
};

// The critical path's outline, on the bars and beside the ruler's total: dark enough to
// read on every bar colour, faded or not, and apart from the black of the labels and
// the red of an abnormal end.
static const Vec4F32 track_color_critical = {0.13f, 0.16f, 0.55f, 1};
#define TRACK_CRITICAL_OUTLINE 2

// ---- Functions -----------------------------------------------------------------

// Builds, under the current parent (the track area), the sibling group starting with
// `first` and, recursively, its descendants. `base_row` is the absolute row of the
// group's track 0; x_min and x_max bound the group (its parent's inner extent). The
// top-level call passes the first root, 0, the table, track_count + 1, -DBL_MAX and
// DBL_MAX.
void ui_process_tracks(AppState *app, Process *first, I32 base_row, TrackRow *rows, I32 row_count, F64 x_min,
                       F64 x_max);
// The right edge of a box that floats on x and has a fixed width, as created.
F32 ui_box_fixed_right(UI_Box *box);
