// Text: measures and draws UTF-8 in one built-in typeface (Inter Regular, embedded in
// the program) at 14 points, with greedy word wrapping, left, centre or right
// alignment and clipping. Glyphs are rasterised at device resolution by our glyph
// cache (draw_font.h) into an R8 atlas that follows the backing scale, and drawn as
// textured instances of the renderer (draw.h). Sizes in and out are points. Main
// thread only.
//
// Start-up: text_init, then draw_init. Per frame: text_set_scale before the UI is
// built; text_upload_atlas inside the pass, before draw_end_frame.
#pragma once

#include "base/base_core.h"
#include "draw/draw.h"
#include "draw/draw_gpu.h"

// ---- Types ---------------------------------------------------------------------

enum TextAlign : U8 {
    TEXT_ALIGN_LEFT = 0,
    TEXT_ALIGN_CENTER = 1,
    TEXT_ALIGN_RIGHT = 2,
};

struct Vec2F32 {
    F32 x, y;
};

struct FontCache; // draw_font.h

struct TextState {
    FontCache *ctx; // NULL until text_init
    I32 font;       // the built-in typeface; -1 when it could not be added
    F32 scale;      // the backing scale the atlas was built for
    GpuImage atlas; // 0 when none
    bool atlas_dirty;
};

extern TextState g_text;

// A line of [start, end) whose width is `width` device pixels; false stops breaking.
typedef bool TextLineFunc(const U8 *start, const U8 *end, F32 width, void *state);

// ---- Functions -----------------------------------------------------------------

void text_init(void);
void text_set_scale(F32 scale);
void text_upload_atlas(void);
void text_draw(Str text, U8 align, bool wrap, F32 x, F32 y, F32 w, F32 h, Vec4F32 color);
Vec2F32 text_measure(Str text, bool wrap, F32 max_width);
void text_break_lines(Str text, F32 wrap_width, TextLineFunc *emit, void *state);

// Called when the atlas was rebuilt for a new scale and the view must be drawn again
// (the frame loop installs it; NULL: nobody is told).
void text_set_redraw_hook(void (*hook)(void));
