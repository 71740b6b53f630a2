// The glyph cache: rasterises glyphs of a typeface with stb_truetype into one R8
// atlas and lays text out as glyph quads. Text (draw_text.h) is its one user: it
// backs the atlas with a GPU image through the callbacks and turns the quads into
// renderer instances.
//
// Positions are device pixels with the origin at the top-left and y down; the y
// given for a text is the top of its line, the baseline lies `ascender` lower. A
// size is the height from descender to ascender in pixels. Glyphs are rasterised on
// first use at the current size, on whole pixels, with a one-pixel empty ring so that
// linear sampling never reaches a neighbour, and kept by (codepoint, size) until the
// atlas is reset. Text is UTF-8: an invalid byte, or a codepoint the font lacks,
// draws the replacement glyph (U+FFFD, else the font's missing-glyph box); a tab
// takes a space's width and other control characters take none and draw nothing.
//
// A full atlas empties itself and rasterises again what is drawn next; the glyphs
// drawn before in the same frame then point at cleared pixels, which is why the
// `atlas_full` callback exists. Main thread only.
#pragma once

#include "base/base_core.h"

// The built-in typeface's bytes, embedded at build time (draw_font_data.cpp).
extern "C" const U8 g_font_data[];
extern "C" const U8 g_font_data_end[];

// ---- Types ---------------------------------------------------------------------

struct FontCache;

#define FONT_MAX_FONTS 4
// Vertices handed to `draw` at most at once: 128 glyphs of six.
#define FONT_VERTEX_CAPACITY (6 * 128)

// The owner's side of the atlas. `create` runs once in font_cache_create, `resize`
// on each reset, `update` before a draw whenever pixels changed (rect: x, y, w, h of
// what changed; `pixels` is the whole atlas, one byte per texel, rows of its width),
// `destroy` in font_cache_destroy. `draw` receives glyphs as groups of six
// vertices, two triangles per glyph: the first vertex is the quad's top-left
// corner, the second its bottom-right; `positions` and `uvs` hold x, y pairs
// (uvs normalised to the atlas), `colors` one packed colour a vertex. Any
// callback may be NULL.
struct FontCacheDesc {
    I32 width, height; // of the first atlas
    void *user;
    bool (*create)(void *user, I32 width, I32 height);
    bool (*resize)(void *user, I32 width, I32 height);
    void (*update)(void *user, const I32 rect[4], const U8 *pixels);
    void (*draw)(void *user, const F32 *positions, const F32 *uvs, const U32 *colors, I32 vertex_count);
    void (*destroy)(void *user);
    void (*atlas_full)(void *user); // the atlas emptied itself: draw the frame again
};

// ---- Functions -----------------------------------------------------------------

// NULL when the atlas cannot be created (`create` returned false).
FontCache *font_cache_create(const FontCacheDesc *desc);
void font_cache_destroy(FontCache *cache);

// Reads the font where it lies: the bytes must outlive the cache. The font's id, or
// -1 when the bytes are not a font stb_truetype reads or no slot is left.
I32 font_cache_add_font(FontCache *cache, const U8 *data, I64 size);

// The state the following calls use. The colour is packed red in the lowest byte,
// alpha in the highest.
void font_cache_set_font(FontCache *cache, I32 font);
void font_cache_set_size(FontCache *cache, F32 size);
void font_cache_set_color(FontCache *cache, U32 rgba);

// Of the current font at the current size; the descender is negative.
void font_cache_vert_metrics(FontCache *cache, F32 *ascender, F32 *descender, F32 *line_height);
// How far the pen moves over `text` (kerning included); rasterises nothing.
F32 font_cache_text_advance(FontCache *cache, Str text);
// The advance of one character alone (no kerning): what the line breaker measures.
F32 font_cache_codepoint_advance(FontCache *cache, U32 codepoint);
// Emits the glyphs of `text` through `draw`, the pen starting at x on the line whose
// top is y; returns the pen's x after the text.
F32 font_cache_draw_text(FontCache *cache, F32 x, F32 y, Str text);

// Empties the cache and gives it a cleared atlas of width x height (through
// `resize`). False, leaving the cache as it was, when a side is not positive or
// above 16384.
bool font_cache_reset_atlas(FontCache *cache, I32 width, I32 height);
const U8 *font_cache_atlas_pixels(FontCache *cache, I32 *width, I32 *height);
// Glyphs rasterised into the atlas since its last reset.
I32 font_cache_glyph_count(FontCache *cache);
