// Offscreen frames: a GL context with no window and no display server (Mesa's
// surfaceless EGL platform), and a framebuffer of a given pixel size whose pixels can
// be read back and written as PNG. Pixel tests and screenshots draw through it.
#pragma once

#include "base/base_core.h"

// ---- Types ---------------------------------------------------------------------

struct OffscreenTarget {
    U32 framebuffer; // pass to gpu_begin_pass
    U32 color;       // the RGBA8 renderbuffer
    I32 width, height;
};

// ---- Functions -----------------------------------------------------------------

// Creates a GL 3.3 (or later) core context on the surfaceless platform and makes it
// current on this thread. False, with the reason in `error` (static text), when the
// platform or the context is not available.
bool offscreen_context_create(const char **error);
void offscreen_context_destroy(void);

OffscreenTarget offscreen_target_create(I32 width, I32 height);
void offscreen_target_destroy(OffscreenTarget *target);
// The target's pixels, top row first, 4 bytes each (RGBA); width * height * 4 bytes.
void offscreen_target_read_rgba(const OffscreenTarget *target, U8 *pixels);
// Writes RGBA pixels (top row first) as a PNG; false when the file cannot be written.
bool offscreen_write_png(const char *path, const U8 *pixels, I32 width, I32 height);
