// Pictures of the viewer without a window: what the window would show for a recording,
// drawn offscreen (no display needed) and written as PNG. How the tests see the
// viewer, and how a build's picture gets into a CI log.
#pragma once

#include "base/base_core.h"

struct ScreenshotOptions {
    Str output_path;     // the PNG
    Str recording_path;  // the .qrl
    I32 width, height;   // points
    F32 scale;           // device pixels a point
    I64 select_pid;      // the process selected; 0: none
    bool critical_path;  // the critical path shown
    bool failed;         // all but the failed processes (and their ancestors) faded
    Str search;          // the search open with this query; empty: closed
    bool has_mouse;
    F32 mouse_x, mouse_y;
};

// 0 on success; 1 with the reason on standard error ("Couldn't open “NAME”: REASON"
// for a recording that does not open).
int viewer_screenshot(const ScreenshotOptions *options);
