/*
 * Lays text out in device pixels and passes it line by line to the glyph cache, which calls back
 * here with glyph quads that become renderer instances in points. text_break_lines finds the lines
 * for both drawing and measuring and hands each to a callback, which adds up its results in a
 * TextLines. Callers give and get points; g_text.scale converts at the edges. Callbacks that touch
 * the atlas only mark it dirty, and text_upload_atlas later sends it to the GPU in one go. The
 * cache's size, font and colour are shared state, set again before use.
 */
#include "draw/draw_text.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "draw/draw_font.h"

#define TEXT_SIZE 14.0f
#define TEXT_ATLAS_SIDE 512
// Past this an atlas would outgrow the textures GL drivers are sure to take.
#define TEXT_ATLAS_MAX_SIDE 8192

TextState g_text;
static void (*s_redraw_hook)(void);

// ---- The atlas image -------------------------------------------------------------

static bool text_atlas_create(void *, I32 width, I32 height) {
    // Serves both creation and resizing: the old image is replaced, never resized. The new one has
    // no pixels yet, hence the dirty mark, and the renderer has to be given the new handle.
    if (g_text.atlas) gpu_destroy_image(g_text.atlas);
    g_text.atlas = gpu_make_image(width, height, "text atlas");
    g_text.atlas_dirty = true;
    draw_set_texture(g_text.atlas);
    return true;
}

// The changed rectangle is ignored: the whole atlas goes up with the next frame.
static void text_atlas_update(void *, const I32 *, const U8 *) { g_text.atlas_dirty = true; }

static void text_atlas_destroy(void *) {
    if (g_text.atlas) gpu_destroy_image(g_text.atlas);
    g_text.atlas = 0;
    // Keeps the renderer from holding on to the handle of a destroyed image.
    draw_set_texture(0);
}

static void text_atlas_full(void *) {
    if (s_redraw_hook) s_redraw_hook();
}

// Glyph quads in device pixels become textured instances in points.
static void text_draw_glyphs(void *, const F32 *positions, const F32 *uvs, const U32 *colors, I32 nverts) {
    // Each glyph is two triangles of three vertices.
    Assert(nverts % 6 == 0);
    F32x4 clip = draw_clip_corners();
    // At a scale of 2, a corner at device pixel (20, 40) lies at (10, 20) points.
    F32 to_points = 1.0f / g_text.scale;
    // A text has one colour: it is unpacked again only when it changes.
    U32 unpacked = nverts > 0 ? ~colors[0] : 0;
    F32x4 color = {};
    for (I32 i = 0; i < nverts; i += 6) {
        // A quad's first two vertices are its top-left and bottom-right corners.
        F32x4 dst = f32x4_load(positions + 2 * i) * to_points;
        if (draw_culled(dst, clip, 2)) continue;
        if (colors[i] != unpacked) {
            unpacked = colors[i];
            // The lowest byte is the first channel, the order in which text_draw packs them.
            for (I32 c = 0; c < 4; c++) color[c] = (F32)((unpacked >> (8 * c)) & 0xFF) / 255.0f;
        }
        DrawInstance *inst = draw_instance_alloc();
        f32x4_store(inst->dst, dst);
        f32x4_store(inst->src, f32x4_load(uvs + 2 * i));
        f32x4_store(inst->clip, clip);
        f32x4_store(inst->color, color);
        f32x4_store(inst->corner_radii, F32x4{});
        draw_store_tail(inst, 0, 1, 0);
    }
}

// ---- Lines -----------------------------------------------------------------------

struct TextLines {
    F32 origin_x, origin_y; // device pixels
    F32 box_width;
    F32 max_height;
    F32 line_height;
    U8 align;
    // Lines drawn so far, or lines counted when measuring.
    I32 line_count;
    // Used by text_measure_line only.
    F32 max_line_width;
};

static void text_apply_font(void) {
    font_cache_set_size(g_text.ctx, TEXT_SIZE * g_text.scale);
    font_cache_set_font(g_text.ctx, g_text.font);
}

// One character's advance: [start, end) is one UTF-8 sequence (or one invalid byte).
static F32 text_advance(const U8 *start, const U8 *end, U32 codepoint) {
    // Without a font each byte counts as 8 points. A three-byte character at a scale of 2 is 48
    // device pixels wide.
    if (!g_text.ctx || g_text.font == -1) return (F32)(end - start) * 8.0f * g_text.scale;
    return font_cache_codepoint_advance(g_text.ctx, codepoint);
}

static bool text_draw_line(const U8 *start, const U8 *end, F32 width, void *state) {
    Assert(start <= end);
    TextLines *lines = (TextLines *)state;
    // Stops at the first line that would end below the box. With lines of 17 in a box of 40, two
    // fit, and the third would need 51.
    if ((F32)(lines->line_count + 1) * lines->line_height > lines->max_height) return false;
    F32 x = lines->origin_x;
    if (lines->align == TEXT_ALIGN_RIGHT) x += floorf(lines->box_width - width);
    // Rounding down keeps the shift on whole pixels: a line of 40.5 in a box of 101 moves by 30,
    // not 30.25. A line wider than the box gets a negative shift and starts left of it.
    if (lines->align == TEXT_ALIGN_CENTER) x += floorf((lines->box_width - width) * 0.5f);
    F32 y = lines->origin_y + (F32)lines->line_count * lines->line_height;
    lines->line_count++;
    font_cache_draw_text(g_text.ctx, x, y, Str{(U8 *)start, end - start});
    return true;
}

static bool text_measure_line(const U8 *start, const U8 *end, F32 width, void *state) {
    Assert(start <= end);
    TextLines *lines = (TextLines *)state;
    lines->line_count++;
    if (width > lines->max_line_width) lines->max_line_width = width;
    return true;
}

// ---- Functions -----------------------------------------------------------------

void text_init(void) {
    Assert(g_text.ctx == NULL);
    // With this value text_draw does nothing and the measuring functions fall back to a fixed
    // width per byte. It stays if the cache cannot be created.
    g_text.font = -1;
    g_text.scale = 1.0f;
    FontCacheDesc desc = {};
    desc.width = TEXT_ATLAS_SIDE;
    desc.height = TEXT_ATLAS_SIDE;
    desc.create = text_atlas_create;
    desc.resize = text_atlas_create;
    desc.update = text_atlas_update;
    desc.draw = text_draw_glyphs;
    desc.destroy = text_atlas_destroy;
    desc.atlas_full = text_atlas_full;
    g_text.ctx = font_cache_create(&desc);
    if (g_text.ctx) {
        g_text.font = font_cache_add_font(g_text.ctx, g_font_data, g_font_data_end - g_font_data);
        text_apply_font();
    }
}

void text_set_redraw_hook(void (*hook)(void)) { s_redraw_hook = hook; }

void text_set_scale(F32 scale) {
    // Written as a negation so that NaN, which fails every comparison, also becomes 1.
    if (!(scale > 0) || isinf(scale)) scale = 1;
    if (scale == g_text.scale) return;
    print_stderr("resetting font atlas\n");
    // A scale of 1.25 wants 640 and gets 1024; 2 wants and gets 1024. From 16 on the side stays at
    // 8192.
    F32 want = fminf(scale * (F32)TEXT_ATLAS_SIDE, (F32)TEXT_ATLAS_MAX_SIDE);
    I32 side = 1;
    while (side < (I32)want) side <<= 1;
    if (side < TEXT_ATLAS_SIDE + 1) side = TEXT_ATLAS_SIDE;
    // Has to be stored before text_apply_font, which takes the glyph size from it.
    g_text.scale = scale;
    if (g_text.ctx) {
        font_cache_reset_atlas(g_text.ctx, side, side);
        text_apply_font();
    }
    if (s_redraw_hook) s_redraw_hook();
}

void text_upload_atlas(void) {
    // When there is no image yet, the dirty mark is kept for a later call.
    if (!g_text.atlas_dirty || !g_text.ctx || !g_text.atlas) return;
    g_text.atlas_dirty = false;
    gpu_update_image(g_text.atlas, font_cache_atlas_pixels(g_text.ctx, NULL, NULL));
}

void text_draw(Str text, U8 align, bool wrap, F32 x, F32 y, F32 w, F32 h, Vec4F32 color) {
    if (color.w <= 0 || text.count <= 0 || w <= 0 || h <= 0 || !g_text.ctx || g_text.font == -1) return;
    text_apply_font();
    F32 channels[4] = {color.x, color.y, color.z, color.w};
    U32 packed = 0;
    // Fractions are cut off: 0.5 becomes 127. Channels are expected within 0 to 1, as only the low
    // byte of the result is kept.
    for (I32 c = 0; c < 4; c++) packed |= ((U32)(I32)(channels[c] * 255.0f) & 0xFF) << (8 * c);
    font_cache_set_color(g_text.ctx, packed);
    TextLines lines = {};
    font_cache_vert_metrics(g_text.ctx, NULL, NULL, &lines.line_height);
    lines.origin_x = x * g_text.scale;
    lines.origin_y = y * g_text.scale;
    lines.box_width = w * g_text.scale;
    // Without wrapping the height is capped at one line, so text_draw_line refuses the second one.
    // A box lower than a line shows nothing.
    lines.max_height = wrap ? h * g_text.scale : fminf(lines.line_height, h * g_text.scale);
    lines.align = align;
    if (!wrap && align == TEXT_ALIGN_LEFT) {
        // Most text: one line from the left edge. Unwrapped, only the text before the
        // first newline can be drawn, and from the left its width does not matter: the
        // line is drawn without being measured first.
        const U8 *newline = (const U8 *)memchr(text.ptr, '\n', (size_t)text.count);
        // The width of 0 is never read, as only right and centre alignment use it.
        text_draw_line(text.ptr, newline ? newline : text.ptr + text.count, 0, &lines);
        return;
    }
    // No line reaches FLT_MAX, so unwrapped text breaks only at newlines.
    text_break_lines(text, wrap ? w * g_text.scale : FLT_MAX, text_draw_line, &lines);
}

Vec2F32 text_measure(Str text, bool wrap, F32 max_width) {
    if (text.count <= 0) return Vec2F32{0, TEXT_SIZE};
    if (!g_text.ctx || g_text.font == -1) return Vec2F32{(F32)text.count * 8.0f, TEXT_SIZE};
    text_apply_font();
    F32 line_height;
    font_cache_vert_metrics(g_text.ctx, NULL, NULL, &line_height);
    TextLines lines = {};
    text_break_lines(text, wrap ? max_width * g_text.scale : FLT_MAX, text_measure_line, &lines);
    I32 count = lines.line_count;
    // A wrap width of 0 or less emits no lines and still measures one line high.
    if (count <= 0 || (!wrap && count != 1)) count = 1;
    return Vec2F32{lines.max_line_width / g_text.scale, (F32)count * line_height / g_text.scale};
}

F32 text_line_width(Str text) {
    if (text.count <= 0) return 0;
    if (!g_text.ctx || g_text.font == -1) return (F32)text.count * 8.0f;
    text_apply_font();
    return font_cache_text_advance(g_text.ctx, text) / g_text.scale;
}

static bool text_is_space(U8 c) { return c == ' ' || c == '\t'; }

void text_break_lines(Str text, F32 wrap_width, TextLineFunc *emit, void *state) {
    // The negation also turns away NaN.
    if (!(wrap_width > 0)) return;
    Assert(emit);
    const U8 *start = text.ptr, *end = text.ptr + (text.count > 0 ? text.count : 0);
    const U8 *line_start = start, *p = start;
    F32 line_width = 0;
    const U8 *last_space = NULL, *after_space = NULL;
    F32 width_before_space = 0;
    while (p < end) {
        if (*p == '\n') {
            if (!emit(line_start, p, line_width, state)) return;
            p++;
            line_start = p, line_width = 0, last_space = NULL;
            continue;
        }
        if (*p == '\r') {
            p++;
            continue;
        }
        Utf8Decode decoded = utf8_decode(p, end - p);
        const U8 *q = p + decoded.advance;
        // The width is noted before the space is added, so a line broken here is measured without
        // it. A space that itself overflows counts too: the word before it stays on the line.
        if (text_is_space(*p)) last_space = p, width_before_space = line_width, after_space = q;
        F32 advance = text_advance(p, q, decoded.codepoint);
        bool overflows = line_width + advance > wrap_width;
        if (!overflows) {
            line_width += advance;
            p = q;
            continue;
        }
        const U8 *resume;
        bool go_on;
        // With a wrap width of 50 and characters of 10, "ab cde" overflows at "e": "ab" is emitted
        // with width 20 and the next line starts at "c". A space at the very start of the line
        // does not count, since breaking there would emit an empty line.
        if (last_space && last_space > line_start) {
            go_on = emit(line_start, last_space, width_before_space, state);
            resume = after_space;
        } else if (p != line_start) {
            go_on = emit(line_start, p, line_width, state);
            resume = p;
        } else {
            // One character wider than the line: it goes on a line of its own.
            go_on = emit(line_start, q, advance, state);
            resume = q;
        }
        if (!go_on) return;
        while (resume < end && text_is_space(*resume)) resume++;
        // Goes back to the break, so characters already measured after the space are measured
        // again for the new line.
        p = line_start = resume, line_width = 0, last_space = NULL;
    }
    // If the spaces skipped after a wrap reach the end of the text, no further line follows.
    if (line_start < end || (end > start && end[-1] == '\n')) emit(line_start, end, line_width, state);
}
