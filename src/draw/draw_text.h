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

union Vec2F32 {
    struct {
        F32 x, y;
    };
    F32 v[2]; // by axis: 0 is x, 1 is y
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

// Once, after gpu_setup and before draw_init: the glyph cache with a 512 x 512 atlas
// image and the built-in typeface. When either fails, nothing is drawn and text
// measures 8 points a byte by 14.
void text_init(void);
// Each frame, with the window's backing scale (<= 0 counts as 1). A new scale
// rebuilds the atlas at the smallest power of two >= 512 x scale (512 at least),
// logs "resetting font atlas" and asks for a redraw through the hook.
void text_set_scale(F32 scale);
// Uploads the whole atlas, only when glyphs were added since the last upload.
void text_upload_atlas(void);
// Draws the text into the box in lines of 14 points: wrapped at the box's width
// or broken only at newlines, each line aligned within the width (on whole device
// pixels), no line drawn that would end below the box. Without wrapping only the
// first line is drawn.
void text_draw(Str text, U8 align, bool wrap, F32 x, F32 y, F32 w, F32 h, Vec4F32 color);
// The width of the widest line and the height of the lines, as text_draw would lay
// them out in a box `max_width` wide; without wrapping, always one line high. An
// empty text measures (0, 14).
Vec2F32 text_measure(Str text, bool wrap, F32 max_width);
// The width of `text` drawn as one line from the left: how far the pen moves, kerning
// included (text_measure adds characters one by one). Where a caret goes after it.
F32 text_line_width(Str text);
// Greedy breaking, in device pixels at the current size: at '\n'; before the last
// space or tab of a line that would grow wider than `wrap_width`, else between
// characters, a single too-wide character getting a line of its own. Spaces and
// tabs at the start of a wrapped line are skipped, '\r' takes no width, a trailing
// '\n' gives a last empty line. Characters are measured one by one, without
// kerning. Nothing is emitted when `wrap_width` <= 0.
void text_break_lines(Str text, F32 wrap_width, TextLineFunc *emit, void *state);

// Called when the atlas was rebuilt or emptied and the view must be drawn again
// (the frame loop installs it; NULL: nobody is told).
void text_set_redraw_hook(void (*hook)(void));
