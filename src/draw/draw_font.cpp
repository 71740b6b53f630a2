#include "draw/draw_font.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "base/base_allocator.h"
#include "base/hash_map.h"

// The one translation unit that holds stb_rect_pack and stb_truetype (rect_pack first,
// so that stb_truetype uses it rather than its own fallback packer).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

#define FONT_REPLACEMENT_CODEPOINT 0xFFFDu
// Atlas sides beyond this would not be textures any GL driver is sure to take.
#define FONT_ATLAS_MAX_SIDE 16384
#define FONT_MAX_SIZE 4096.0f
// The empty ring around each glyph's pixels, part of its quad.
#define FONT_GLYPH_RING 1

// ---- Types ---------------------------------------------------------------------

struct Font {
    stbtt_fontinfo info;
    I32 ascent, descent, line_gap; // font units
};

struct FontGlyphKey {
    U32 codepoint;
    U32 size_bits; // the pixel size's float bits
    U32 font;
    U32 zero; // keys are compared as bytes
};

struct FontGlyph {
    I32 glyph;       // the font's glyph index; -1 for a control character
    F32 advance;     // pixels
    bool rasterised; // false: only the advance is known yet
    I32 x0, y0;      // the quad's top-left from the pen on the baseline
    I32 w, h;        // the quad's size, ring included; 0 when nothing is drawn
    I32 atlas_x, atlas_y;
    F32 s0, t0, s1, t1; // the quad's corners in the atlas, normalised to its size
};

#define FONT_KERN_CACHE_BITS 12
#define FONT_KERN_CACHE (1 << FONT_KERN_CACHE_BITS)

struct FontKernEntry {
    U64 key; // font, first and second glyph, plus one; 0 when empty
    I32 kern; // font units
};

struct FontCache {
    FontCacheDesc desc;
    Arena arena; // this struct, then the atlas from `atlas_mark` on
    ArenaTemp atlas_mark;
    Font fonts[FONT_MAX_FONTS];
    I32 font_count;
    I32 font;
    F32 size;
    U32 color;
    I32 scale_font; // the font and size `scale` is for
    F32 scale_size;
    F32 scale;
    HashMap(FontGlyphKey, FontGlyph) glyphs;
    I32 glyph_count; // rasterised since the last reset
    U8 *pixels;
    I32 width, height;
    stbrp_context packer;
    stbrp_node *nodes;
    I32 dirty[4]; // x0, y0, x1, y1 of changed pixels; empty when x0 >= x1
    // Text is mostly ASCII at one size: its glyphs are kept in a plain table too, for
    // the font and size in `ascii_key` (cleared with the cache).
    FontGlyphKey ascii_key;
    bool ascii_known[128];
    FontGlyph ascii[128];
    // Kerning costs a walk of the font's tables per pair; pairs repeat.
    FontKernEntry kerns[FONT_KERN_CACHE];
    I32 vertex_count;
    F32 positions[2 * FONT_VERTEX_CAPACITY];
    F32 uvs[2 * FONT_VERTEX_CAPACITY];
    U32 colors[FONT_VERTEX_CAPACITY];
};

// ---- The atlas -----------------------------------------------------------------

static U64 font_glyph_key_hash(const void *key) {
    const FontGlyphKey *k = (const FontGlyphKey *)key;
    return hash_mix64(((U64)k->size_bits << 32 | k->codepoint) ^ ((U64)k->font << 61));
}

static void font_cache_mark_dirty(FontCache *cache, I32 x0, I32 y0, I32 x1, I32 y1) {
    I32 *d = cache->dirty;
    if (d[0] >= d[2]) {
        d[0] = x0, d[1] = y0, d[2] = x1, d[3] = y1;
        return;
    }
    if (x0 < d[0]) d[0] = x0;
    if (y0 < d[1]) d[1] = y0;
    if (x1 > d[2]) d[2] = x1;
    if (y1 > d[3]) d[3] = y1;
}

// A cleared atlas of the given size and an empty cache.
static void font_cache_clear(FontCache *cache, I32 width, I32 height) {
    Assert(width > 0 && height > 0 && width <= FONT_ATLAS_MAX_SIDE && height <= FONT_ATLAS_MAX_SIDE);
    if (width != cache->width || height != cache->height) {
        arena_temp_end(cache->atlas_mark);
        cache->pixels = push_array(&cache->arena, U8, (U64)width * (U64)height);
        cache->nodes = push_array(&cache->arena, stbrp_node, width);
        cache->width = width;
        cache->height = height;
    }
    memset(cache->pixels, 0, (U64)width * (U64)height);
    stbrp_init_target(&cache->packer, width, height, cache->nodes, width);
    hash_map_free(&cache->glyphs.internal);
    hash_map_init(&cache->glyphs.internal, font_glyph_key_hash, NULL, sizeof(FontGlyphKey), sizeof(FontGlyph));
    cache->glyph_count = 0;
    memset(cache->ascii_known, 0, sizeof(cache->ascii_known));
    font_cache_mark_dirty(cache, 0, 0, width, height);
}

static void font_cache_flush(FontCache *cache) {
    I32 *d = cache->dirty;
    if (d[0] < d[2]) {
        I32 rect[4] = {d[0], d[1], d[2] - d[0], d[3] - d[1]};
        if (cache->desc.update) cache->desc.update(cache->desc.user, rect, cache->pixels);
        d[0] = d[1] = d[2] = d[3] = 0;
    }
    if (cache->vertex_count > 0 && cache->desc.draw) {
        cache->desc.draw(cache->desc.user, cache->positions, cache->uvs, cache->colors, cache->vertex_count);
    }
    cache->vertex_count = 0;
}

// Places a w x h block in the atlas. When it is full, the glyphs drawn so far go out,
// the atlas empties itself and the owner hears of it (growing it is the owner's
// choice, at the next reset). False when the block is larger than the whole atlas.
static bool font_cache_pack(FontCache *cache, I32 w, I32 h, I32 *x, I32 *y) {
    if (w > cache->width || h > cache->height) return false;
    stbrp_rect rect = {};
    rect.w = w;
    rect.h = h;
    if (!stbrp_pack_rects(&cache->packer, &rect, 1)) {
        font_cache_flush(cache);
        font_cache_clear(cache, cache->width, cache->height);
        if (cache->desc.atlas_full) cache->desc.atlas_full(cache->desc.user);
        rect.was_packed = 0;
        if (!stbrp_pack_rects(&cache->packer, &rect, 1)) return false;
    }
    *x = rect.x;
    *y = rect.y;
    return true;
}

// ---- Glyphs --------------------------------------------------------------------

// A font to use, at a size stb_truetype can scale to.
static bool font_cache_ready(FontCache *cache) {
    bool has_font = cache->font >= 0 && cache->font < cache->font_count;
    return has_font && cache->size > 0 && cache->size <= FONT_MAX_SIZE;
}

// Font units to pixels at the current size, worked out once per font and size.
static F32 font_cache_scale(FontCache *cache) {
    if (cache->scale_font != cache->font || cache->scale_size != cache->size) {
        cache->scale_font = cache->font;
        cache->scale_size = cache->size;
        cache->scale = stbtt_ScaleForPixelHeight(&cache->fonts[cache->font].info, cache->size);
    }
    return cache->scale;
}

// The common case: an ASCII glyph already known at the current font and size (and
// rasterised, when `rasterise`), read in place; NULL otherwise.
static inline const FontGlyph *font_cache_known_ascii(const FontCache *cache, U32 codepoint, bool rasterise) {
    if (codepoint >= 128 || !cache->ascii_known[codepoint] || cache->ascii_key.font != (U32)cache->font) return NULL;
    U32 size_bits;
    memcpy(&size_bits, &cache->size, sizeof(size_bits));
    const FontGlyph *known = &cache->ascii[codepoint];
    if (size_bits != cache->ascii_key.size_bits || (rasterise && !known->rasterised)) return NULL;
    return known;
}

static FontGlyph font_cache_glyph(FontCache *cache, U32 codepoint, F32 scale, bool rasterise) {
    if (const FontGlyph *known = font_cache_known_ascii(cache, codepoint, rasterise)) return *known;
    Font *font = &cache->fonts[cache->font];
    FontGlyphKey key = {};
    key.codepoint = codepoint == UTF8_INVALID ? FONT_REPLACEMENT_CODEPOINT : codepoint;
    memcpy(&key.size_bits, &cache->size, sizeof(key.size_bits));
    key.font = (U32)cache->font;
    bool ascii = key.codepoint < 128;
    // Field by field: the key was just written field by field, and a wider read of it
    // would wait for those writes to reach memory.
    bool ascii_current = key.size_bits == cache->ascii_key.size_bits && key.font == cache->ascii_key.font;
    if (ascii && !ascii_current) {
        memcpy(&cache->ascii_key, &key, sizeof(key));
        memset(cache->ascii_known, 0, sizeof(cache->ascii_known));
    }
    if (ascii && cache->ascii_known[key.codepoint]) {
        const FontGlyph *known = &cache->ascii[key.codepoint];
        if (known->rasterised || !rasterise) return *known;
    }
    FontGlyph *known = hm_get(&cache->glyphs, &key);
    if (known && (known->rasterised || !rasterise)) return *known;

    FontGlyph g = {};
    if (known) {
        g = *known;
    } else if (key.codepoint == '\t') {
        g.glyph = -1;
        g.advance = font_cache_glyph(cache, ' ', scale, false).advance;
        g.rasterised = true;
    } else if (key.codepoint < 0x20 || key.codepoint == 0x7F) {
        g.glyph = -1;
        g.rasterised = true;
    } else {
        g.glyph = stbtt_FindGlyphIndex(&font->info, (int)key.codepoint);
        // Missing codepoints are not kept under their own key: they all share the
        // replacement's entry.
        if (g.glyph == 0 && key.codepoint != FONT_REPLACEMENT_CODEPOINT) {
            return font_cache_glyph(cache, FONT_REPLACEMENT_CODEPOINT, scale, rasterise);
        }
        int advance, lsb;
        stbtt_GetGlyphHMetrics(&font->info, g.glyph, &advance, &lsb);
        g.advance = (F32)advance * scale;
    }

    if (rasterise && !g.rasterised) {
        g.rasterised = true;
        int ix0, iy0, ix1, iy1;
        stbtt_GetGlyphBitmapBox(&font->info, g.glyph, scale, scale, &ix0, &iy0, &ix1, &iy1);
        I32 ink_w = ix1 - ix0, ink_h = iy1 - iy0;
        I32 w = ink_w + 2 * FONT_GLYPH_RING, h = ink_h + 2 * FONT_GLYPH_RING;
        I32 x, y;
        if (ink_w > 0 && ink_h > 0 && font_cache_pack(cache, w, h, &x, &y)) {
            U8 *ink = cache->pixels + (U64)(y + FONT_GLYPH_RING) * (U64)cache->width + (U64)(x + FONT_GLYPH_RING);
            stbtt_MakeGlyphBitmap(&font->info, ink, ink_w, ink_h, cache->width, scale, scale, g.glyph);
            font_cache_mark_dirty(cache, x, y, x + w, y + h);
            g.x0 = ix0 - FONT_GLYPH_RING;
            g.y0 = iy0 - FONT_GLYPH_RING;
            g.w = w;
            g.h = h;
            g.atlas_x = x;
            g.atlas_y = y;
            g.s0 = (F32)x / (F32)cache->width, g.t0 = (F32)y / (F32)cache->height;
            g.s1 = (F32)(x + w) / (F32)cache->width, g.t1 = (F32)(y + h) / (F32)cache->height;
            cache->glyph_count++;
        }
    }
    // Looked up again: packing may have emptied the map.
    *(FontGlyph *)hm_get_or_put(&cache->glyphs, &key).value = g;
    if (ascii && key.size_bits == cache->ascii_key.size_bits && key.font == cache->ascii_key.font) {
        cache->ascii[key.codepoint] = g;
        cache->ascii_known[key.codepoint] = true;
    }
    return g;
}

static void font_cache_emit_quad(FontCache *cache, const FontGlyph *g, F32 x0, F32 y0) {
    if (cache->vertex_count + 6 > FONT_VERTEX_CAPACITY) font_cache_flush(cache);
    F32x4 corners = {x0, y0, x0 + (F32)g->w, y0 + (F32)g->h}, st;
    static_assert(offsetof(FontGlyph, t1) == offsetof(FontGlyph, s0) + 12, "s0, t0, s1, t1 in a row");
    memcpy(&st, &g->s0, sizeof(st));
    I32 v = cache->vertex_count;
    cache->vertex_count = v + 6;
    // Top-left, bottom-right, top-right; top-left, bottom-left, bottom-right: the
    // corners and two reorderings of them, each one vector store.
    F32 *p = cache->positions + 2 * v, *t = cache->uvs + 2 * v;
    f32x4_store(p, corners);
    f32x4_store(p + 4, __builtin_shufflevector(corners, corners, 2, 1, 0, 1));
    f32x4_store(p + 8, __builtin_shufflevector(corners, corners, 0, 3, 2, 3));
    f32x4_store(t, st);
    f32x4_store(t + 4, __builtin_shufflevector(st, st, 2, 1, 0, 1));
    f32x4_store(t + 8, __builtin_shufflevector(st, st, 0, 3, 2, 3));
    U32 color = cache->color, *c = cache->colors + v;
    for (I32 i = 0; i < 6; i++) c[i] = color;
}

static I32 font_cache_kern(FontCache *cache, Font *font, I32 first, I32 second) {
    U64 key = ((U64)(U32)cache->font << 48 | (U64)(U32)first << 24 | (U64)(U32)second) + 1;
    // A multiplicative hash is enough for glyph indices, and cheap per pair.
    FontKernEntry *entry = &cache->kerns[(key * 0x9E3779B97F4A7C15ull) >> (64 - FONT_KERN_CACHE_BITS)];
    if (entry->key != key) {
        entry->key = key;
        entry->kern = stbtt_GetGlyphKernAdvance(&font->info, first, second);
    }
    return entry->kern;
}

// Walks `text` glyph by glyph, moving the pen by advances and kerning; with `draw`,
// rasterises what is missing and emits each glyph's quad on whole pixels.
static F32 font_cache_run(FontCache *cache, F32 x, F32 y, Str text, bool draw) {
    if (!font_cache_ready(cache) || text.count <= 0) return x;
    Font *font = &cache->fonts[cache->font];
    F32 scale = font_cache_scale(cache);
    F32 baseline = draw ? floorf(y + (F32)font->ascent * scale + 0.5f) : 0;
    F32 pen = x;
    I32 previous = -1;
    const U8 *p = text.ptr, *end = text.ptr + text.count;
    while (p < end) {
        U32 codepoint = *p;
        if (codepoint < 0x80) {
            p++;
        } else {
            Utf8Decode d = utf8_decode(p, end - p);
            p += d.advance;
            codepoint = d.codepoint;
        }
        // A known ASCII glyph is read in place; anything else goes through the cache.
        FontGlyph looked_up;
        const FontGlyph *g = font_cache_known_ascii(cache, codepoint, draw);
        if (!g) {
            looked_up = font_cache_glyph(cache, codepoint, scale, draw);
            g = &looked_up;
        }
        if (previous >= 0 && g->glyph >= 0) {
            pen += (F32)font_cache_kern(cache, font, previous, g->glyph) * scale;
        }
        if (draw && g->w > 0) font_cache_emit_quad(cache, g, floorf(pen + 0.5f) + (F32)g->x0, baseline + (F32)g->y0);
        pen += g->advance;
        previous = g->glyph;
    }
    return pen;
}

static void font_cache_free(FontCache *cache) {
    hash_map_free(&cache->glyphs.internal);
    Arena arena = cache->arena; // the cache lives in it
    arena_release(&arena);
}

// ---- Functions -----------------------------------------------------------------

FontCache *font_cache_create(const FontCacheDesc *desc) {
    bool fits = desc->width > 0 && desc->height > 0;
    fits = fits && desc->width <= FONT_ATLAS_MAX_SIDE && desc->height <= FONT_ATLAS_MAX_SIDE;
    if (!fits) return NULL;
    Arena arena = {};
    arena_start(&arena);
    FontCache *cache = push_struct_zero(&arena, FontCache);
    cache->arena = arena;
    cache->atlas_mark = arena_temp_begin(&cache->arena);
    cache->desc = *desc;
    cache->color = 0xFFFFFFFFu;
    cache->scale_font = -1;
    font_cache_clear(cache, desc->width, desc->height);
    if (desc->create && !desc->create(desc->user, desc->width, desc->height)) {
        font_cache_free(cache);
        return NULL;
    }
    return cache;
}

void font_cache_destroy(FontCache *cache) {
    if (!cache) return;
    if (cache->desc.destroy) cache->desc.destroy(cache->desc.user);
    font_cache_free(cache);
}

I32 font_cache_add_font(FontCache *cache, const U8 *data, I64 size) {
    if (cache->font_count >= FONT_MAX_FONTS || !data || size < 12) return -1;
    int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || offset >= size) return -1;
    Font *font = &cache->fonts[cache->font_count];
    if (!stbtt_InitFont(&font->info, data, offset)) return -1;
    stbtt_GetFontVMetrics(&font->info, &font->ascent, &font->descent, &font->line_gap);
    if (font->ascent - font->descent <= 0) return -1;
    return cache->font_count++;
}

void font_cache_set_font(FontCache *cache, I32 font) { cache->font = font; }
void font_cache_set_size(FontCache *cache, F32 size) { cache->size = size; }
void font_cache_set_color(FontCache *cache, U32 rgba) { cache->color = rgba; }

void font_cache_vert_metrics(FontCache *cache, F32 *ascender, F32 *descender, F32 *line_height) {
    F32 a = 0, d = 0, h = 0;
    if (font_cache_ready(cache)) {
        Font *font = &cache->fonts[cache->font];
        F32 scale = font_cache_scale(cache);
        a = (F32)font->ascent * scale;
        d = (F32)font->descent * scale;
        h = (F32)(font->ascent - font->descent + font->line_gap) * scale;
    }
    if (ascender) *ascender = a;
    if (descender) *descender = d;
    if (line_height) *line_height = h;
}

F32 font_cache_text_advance(FontCache *cache, Str text) { return font_cache_run(cache, 0, 0, text, false); }

F32 font_cache_codepoint_advance(FontCache *cache, U32 codepoint) {
    if (!font_cache_ready(cache)) return 0;
    return font_cache_glyph(cache, codepoint, font_cache_scale(cache), false).advance;
}

F32 font_cache_draw_text(FontCache *cache, F32 x, F32 y, Str text) {
    F32 pen = font_cache_run(cache, x, y, text, true);
    font_cache_flush(cache);
    return pen;
}

bool font_cache_reset_atlas(FontCache *cache, I32 width, I32 height) {
    if (width <= 0 || height <= 0 || width > FONT_ATLAS_MAX_SIDE || height > FONT_ATLAS_MAX_SIDE) return false;
    font_cache_flush(cache);
    font_cache_clear(cache, width, height);
    if (cache->desc.resize) return cache->desc.resize(cache->desc.user, width, height);
    return true;
}

const U8 *font_cache_atlas_pixels(FontCache *cache, I32 *width, I32 *height) {
    if (width) *width = cache->width;
    if (height) *height = cache->height;
    return cache->pixels;
}

I32 font_cache_glyph_count(FontCache *cache) { return cache->glyph_count; }
