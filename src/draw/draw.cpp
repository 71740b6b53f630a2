/*
 * Collects a frame's rectangles as instances in arena chunks and draws them with one instanced
 * call. draw_init builds the GPU objects once; a frame then runs from draw_begin_frame through the
 * rectangle calls to draw_end_frame, which uploads the chunks in order. The state shared between
 * these calls is g_draw. Clips are kept on a stack, and an instance carries its own clip, so
 * changing the clip does not split the draw.
 */
#include "draw/draw.h"

#include <math.h>
#include <string.h>

DrawState g_draw;

// The bottom of the scissor stack. It starts at 0, so clips intersected with it lose any part at
// negative coordinates.
static const RectF32 DRAW_NO_CLIP = {0, 0, 999999, 999999};

// Plain comparisons: fminf and fmaxf are library calls unless NaNs are ruled out.
static inline F32 draw_min(F32 a, F32 b) { return a < b ? a : b; }
static inline F32 draw_max(F32 a, F32 b) { return a > b ? a : b; }

// ---- The shader ------------------------------------------------------------------------
// The quad is the destination grown by the anti-aliasing ramp and cut to the clip
// rectangle, so clipping needs no scissor state and costs nothing per instance.

static const char *DRAW_VERTEX_SHADER = R"(#version 330
layout(std140) uniform ui_vs_uniforms {
    vec4 window_size; // width and height in points, backing scale, 0
};
layout(location = 0) in vec2 quad_pos;
layout(location = 1) in vec4 inst_dst;
layout(location = 2) in vec4 inst_src;
layout(location = 3) in vec4 inst_clip;
layout(location = 4) in vec4 inst_color;
layout(location = 5) in vec4 inst_corner_radii;
layout(location = 6) in float inst_border_thickness;
layout(location = 7) in float inst_tex_weight;
layout(location = 8) in float inst_edge_softness;
out vec2 v_pos;
out vec2 v_center;
out vec2 v_half_size;
out vec4 v_radii;
out vec4 v_color;
out vec2 v_uv;
out float v_tex_weight;
out float v_edge_softness;
out float v_border_thickness;
void main() {
    float soft = max(0.5 / window_size.z, inst_edge_softness);
    float pad = soft + 1.0;
    vec2 lo = max(inst_dst.xy - pad, inst_clip.xy);
    vec2 hi = max(min(inst_dst.zw + pad, inst_clip.zw), lo);
    vec2 pos = lo + (hi - lo) * quad_pos;
    vec2 size = inst_dst.zw - inst_dst.xy;
    v_pos = pos;
    v_center = (inst_dst.xy + inst_dst.zw) * 0.5;
    v_half_size = size * 0.5;
    v_radii = inst_corner_radii;
    v_color = inst_color;
    v_uv = inst_src.xy + (inst_src.zw - inst_src.xy) * ((pos - inst_dst.xy) / max(size, vec2(1e-6)));
    v_tex_weight = inst_tex_weight;
    v_edge_softness = soft;
    v_border_thickness = inst_border_thickness;
    gl_Position = vec4((pos.x / window_size.x) * 2.0 - 1.0, 1.0 - (pos.y / window_size.y) * 2.0, 0.0, 1.0);
}
)";

// sdRoundedBox gives the distance to the edge, negative inside, and smoothstep turns it into
// coverage: with soft 0.5, a distance of -0.5 gives 1, 0 gives 0.5 and 0.5 gives 0. Since y grows
// downwards, the radii run top left, top right, bottom right, bottom left. A border is the
// coverage of the full box minus that of a box shrunk by the thickness, which leaves a ring inside
// the edge. The texture's red channel scales alpha by the given weight and does not touch the
// colour.
static const char *DRAW_FRAGMENT_SHADER = R"(#version 330
uniform sampler2D ui_tex;
in vec2 v_pos;
in vec2 v_center;
in vec2 v_half_size;
in vec4 v_radii;
in vec4 v_color;
in vec2 v_uv;
in float v_tex_weight;
in float v_edge_softness;
in float v_border_thickness;
out vec4 frag_color;
float sdRoundedBox(vec2 p, vec2 half_size, vec4 radii) {
    float r = p.x > 0.0 ? (p.y > 0.0 ? radii.z : radii.y) : (p.y > 0.0 ? radii.w : radii.x);
    vec2 q = abs(p) - half_size + r;
    return min(max(q.x, q.y), 0.0) + length(max(q, 0.0)) - r;
}
void main() {
    vec2 p = v_pos - v_center;
    float soft = v_edge_softness;
    float alpha = 1.0 - smoothstep(-soft, soft, sdRoundedBox(p, v_half_size, v_radii));
    float t = v_border_thickness;
    if (t > 0.0) {
        alpha -= 1.0 - smoothstep(-soft, soft, sdRoundedBox(p, v_half_size - t, max(v_radii - t, 0.0)));
    }
    alpha *= mix(1.0, texture(ui_tex, v_uv).r, v_tex_weight);
    frag_color = vec4(v_color.rgb, v_color.a * alpha);
}
)";

// ---- Set-up ------------------------------------------------------------------------------

void draw_init(void) {
    arena_start(&g_draw.arena);
    g_draw.first_chunk = g_draw.last_chunk = NULL;
    g_draw.inst_count = 0;
    g_draw.shader = gpu_make_shader(DRAW_VERTEX_SHADER, DRAW_FRAGMENT_SHADER, "ui_vs_uniforms", "ui_tex", "ui_shader");
    Assert(g_draw.shader && "the renderer's shader builds");
    // Corners of a unit square, which the vertex shader stretches over the padded and clipped
    // rectangle.
    static const F32 quad[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    g_draw.quad_vbuf = gpu_make_buffer(GPU_USAGE_IMMUTABLE, quad, sizeof(quad), "ui quad vertices");

    GpuPipelineDesc desc;
    memset(&desc, 0, sizeof(desc));
    desc.shader = g_draw.shader;
    desc.buffers[0] = GpuVertexBufferLayout{8, false};
    desc.buffers[1] = GpuVertexBufferLayout{sizeof(DrawInstance), true};
    // The entries carry no location, so their order must follow the vertex shader's locations 0 to
    // 8, and their formats its input types.
    const GpuVertexAttribute attributes[] = {
        {0, 0, GPU_VERTEX_FORMAT_FLOAT2},
        {1, offsetof(DrawInstance, dst), GPU_VERTEX_FORMAT_FLOAT4},
        {1, offsetof(DrawInstance, src), GPU_VERTEX_FORMAT_FLOAT4},
        {1, offsetof(DrawInstance, clip), GPU_VERTEX_FORMAT_FLOAT4},
        {1, offsetof(DrawInstance, color), GPU_VERTEX_FORMAT_FLOAT4},
        {1, offsetof(DrawInstance, corner_radii), GPU_VERTEX_FORMAT_FLOAT4},
        {1, offsetof(DrawInstance, border_thickness), GPU_VERTEX_FORMAT_FLOAT},
        {1, offsetof(DrawInstance, tex_weight), GPU_VERTEX_FORMAT_FLOAT},
        {1, offsetof(DrawInstance, edge_softness), GPU_VERTEX_FORMAT_FLOAT},
    };
    memcpy(desc.attributes, attributes, sizeof(attributes));
    desc.attribute_count = (U32)ARRAY_COUNT(attributes);
    desc.blend_alpha = true;
    desc.label = "ui pipeline";
    g_draw.pipeline = gpu_make_pipeline(&desc);

    // Stands in when no texture is bound: its red channel samples as 1, so alpha is unchanged at
    // any texture weight.
    static const U8 white = 255;
    g_draw.white_image = gpu_make_image(1, 1, "ui white texture");
    gpu_update_image(g_draw.white_image, &white);
    g_draw.sampler = gpu_make_sampler_linear("ui sampler");
    g_draw.scissor_stack[0] = DRAW_NO_CLIP;
    g_draw.scissor_top = 0;
    g_draw.current_scissor = DRAW_NO_CLIP;
}

// ---- Instances -------------------------------------------------------------------------

void draw_begin_frame(void) {
    arena_start(&g_draw.arena);
    g_draw.arena.current = g_draw.arena.first; // regions are kept for the next frames
    g_draw.arena.memory_position = 0;
    g_draw.inst_count = 0;
    // The chunks lived in the arena just rewound, so the list must be dropped with them. The bound
    // texture and the scissor stack carry over from the previous frame.
    g_draw.first_chunk = g_draw.last_chunk = NULL;
}

// Opens a chunk and hands out its first instance, already counted in inst_count. Call it when
// there is no chunk or the last one is full: draw_end_frame works out each chunk's fill from the
// total alone, so a partly filled chunk in the middle would upload unwritten instances.
DrawInstance *draw_instance_in_new_chunk(void) {
    DrawInstanceChunk *chunk =
        (DrawInstanceChunk *)arena_push(&g_draw.arena, sizeof(DrawInstanceChunk), alignof(DrawInstanceChunk));
    chunk->next = NULL;
    if (g_draw.last_chunk) g_draw.last_chunk->next = chunk;
    else g_draw.first_chunk = chunk;
    g_draw.last_chunk = chunk;
    g_draw.inst_count++;
    return &chunk->instances[0];
}

static inline void draw_write(F32x4 dst, F32x4 clip, F32 radius, F32 thickness, F32 softness,
                              Vec4F32 color) {
    DrawInstance *inst = draw_instance_alloc();
    f32x4_store(inst->dst, dst);
    f32x4_store(inst->src, F32x4{});
    f32x4_store(inst->clip, clip);
    F32x4 rgba;
    memcpy(&rgba, &color, sizeof(rgba));
    f32x4_store(inst->color, rgba);
    f32x4_store(inst->corner_radii, F32x4{radius, radius, radius, radius});
    draw_store_tail(inst, thickness, 0, softness);
}

void draw_rect(F32 x, F32 y, F32 w, F32 h, F32 corner_radius, F32 edge_softness, Vec4F32 color) {
    if (h <= 0 || w <= 0 || color.w <= 0) return;
    F32x4 dst = {x, y, x + w, y + h}, clip = draw_clip_corners();
    // The margin covers the vertex shader's padding of soft + 1, so a rectangle just outside the
    // clip keeps its soft edge. With softness 0 at scale 1 the padding is 1.5, within the margin
    // of 2.
    if (draw_culled(dst, clip, edge_softness + 2)) return;
    // A radius beyond half the shorter side would make the corners overlap: 40 by 10 with radius 8
    // gets 5. A negative radius becomes 0.
    F32 radius = draw_max(0, draw_min(draw_min(w, h) * 0.5f, corner_radius));
    draw_write(dst, clip, radius, 0, edge_softness, color);
}

void draw_rect_border(I32 thickness, F32 x, F32 y, F32 w, F32 h, F32 corner_radius, Vec4F32 color) {
    // A thickness of 0 means a filled box to the fragment shader, so it must not get through as a
    // border.
    if (thickness < 1 || color.w <= 0) return;
    F32x4 dst = {x, y, x + w, y + h}, clip = draw_clip_corners();
    if (draw_culled(dst, clip, 2)) return;
    F32 radius = corner_radius < 0 ? 0 : draw_min(draw_min(w, h) * 0.5f, corner_radius);
    draw_write(dst, clip, radius, (F32)thickness, 0, color);
}

// Takes effect in draw_end_frame, so the last image set before it serves the whole frame,
// including rectangles added earlier, and stays set for later frames.
void draw_set_texture(GpuImage image) { g_draw.bound_image = image; }

// ---- Clipping --------------------------------------------------------------------------

static RectF32 draw_rect_normalized(RectF32 r) {
    if (r.w < 0) {
        r.x += r.w;
        r.w = -r.w;
    }
    if (r.h < 0) {
        r.y += r.h;
        r.h = -r.h;
    }
    return r;
}

// Inlined into draw_push_scissor, where a call cost more than the intersection itself.
static inline RectF32 draw_intersect(RectF32 a, RectF32 b) {
    a = draw_rect_normalized(a);
    b = draw_rect_normalized(b);
    // Disjoint rectangles give size 0 instead of a negative one: spans 0 to 10 and 20 to 25 give
    // x0 20, x1 10 and width 0.
    F32 x0 = draw_max(a.x, b.x), x1 = draw_min(a.x + a.w, b.x + b.w);
    F32 y0 = draw_max(a.y, b.y), y1 = draw_min(a.y + a.h, b.y + b.h);
    return RectF32{x0, y0, draw_max(x1, x0) - x0, draw_max(y1, y0) - y0};
}

RectF32 draw_rect_intersect(RectF32 a, RectF32 b) { return draw_intersect(a, b); }

void draw_push_scissor(RectF32 rect) {
    I32 old_depth = g_draw.scissor_top++;
    // Deeper than the stack holds, the deepest clip stays in force; the depth still
    // counts so pushes and pops stay paired.
    if (g_draw.scissor_top <= DRAW_SCISSOR_STACK - 1) {
        // Intersecting with the enclosing entry means a nested clip can narrow the area but not
        // widen it.
        RectF32 clip = draw_intersect(rect, g_draw.scissor_stack[old_depth]);
        g_draw.scissor_stack[g_draw.scissor_top] = clip;
        g_draw.current_scissor = clip;
    }
}

void draw_pop_scissor(void) {
    Assert(g_draw.scissor_top > 0 && "scissor_top > 0");
    I32 depth = g_draw.scissor_top--;
    // A pop from depth DRAW_SCISSOR_STACK lands on the last stored entry, one index lower. From
    // deeper down there is no entry to read, and the current clip is already that last one.
    if (depth <= DRAW_SCISSOR_STACK) g_draw.current_scissor = g_draw.scissor_stack[g_draw.scissor_top];
}

// draw_begin_frame does not reset the depth, so an unpaired push would go on clipping the next
// frame.
void draw_check_frame_closed(void) { Assert(g_draw.scissor_top == 0 && "scissor_top == 0"); }

// ---- The frame's draw ------------------------------------------------------------------

// Whether `d` paints every pixel of the view with one opaque colour: a plain rectangle,
// unclipped, over the whole view. The window's backdrop is one; a software rasteriser
// spends most of a frame shading it, where a clear to its colour costs a memset.
static bool draw_is_backdrop(const DrawInstance *d, F32 view_width, F32 view_height) {
    // Alpha must be exactly 1 because a clear replaces pixels, while a translucent rectangle has
    // to blend with them.
    return d->color[3] == 1 && d->tex_weight == 0 && d->border_thickness == 0 && d->corner_radii[0] == 0 &&
           d->corner_radii[1] == 0 && d->corner_radii[2] == 0 && d->corner_radii[3] == 0 && d->dst[0] <= 0 &&
           d->dst[1] <= 0 && d->dst[2] >= view_width && d->dst[3] >= view_height && d->clip[0] <= 0 &&
           d->clip[1] <= 0 && d->clip[2] >= view_width && d->clip[3] >= view_height;
}

void draw_end_frame(F32 view_width, F32 view_height, F32 scale) {
    if (g_draw.inst_count == 0) return;
    // A backdrop drawn first becomes the clear, and is not drawn.
    U32 skipped = 0;
    if (draw_is_backdrop(&g_draw.first_chunk->instances[0], view_width, view_height)) {
        gpu_clear(g_draw.first_chunk->instances[0].color);
        skipped = 1;
        if (g_draw.inst_count == 1) return;
    }
    if (g_draw.inst_count > g_draw.inst_capacity) {
        if (g_draw.inst_vbuf) gpu_destroy_buffer(g_draw.inst_vbuf);
        // Doubling leaves room to grow: 100 instances get space for 200, so the buffer is replaced
        // again only past 200. The old contents are not needed, as the frame's instances are
        // uploaded afresh below.
        g_draw.inst_capacity = 2 * g_draw.inst_count;
        g_draw.inst_vbuf =
            gpu_make_buffer(GPU_USAGE_STREAM, NULL, (U64)g_draw.inst_capacity * sizeof(DrawInstance), "ui instances");
    }
    U32 remaining = g_draw.inst_count;
    U32 first_offset = 0;
    bool first = true;
    for (DrawInstanceChunk *chunk = g_draw.first_chunk; chunk && remaining > 0; chunk = chunk->next) {
        U32 n = remaining < DRAW_CHUNK_INSTANCES ? remaining : DRAW_CHUNK_INSTANCES;
        // The draw gets a single starting offset, so the appended chunks must lie one after
        // another in the buffer.
        U32 offset = gpu_append_buffer(g_draw.inst_vbuf, chunk->instances, (U64)n * sizeof(DrawInstance));
        if (first) first_offset = offset;
        first = false;
        remaining -= n;
    }
    Assert(!gpu_query_buffer_overflow(g_draw.inst_vbuf) && "!gpu_query_buffer_overflow(g_draw.inst_vbuf)");
    gpu_apply_pipeline(g_draw.pipeline);
    GpuBindings bindings;
    memset(&bindings, 0, sizeof(bindings));
    bindings.vertex_buffers[0] = g_draw.quad_vbuf;
    bindings.vertex_buffers[1] = g_draw.inst_vbuf;
    // A backdrop turned into the clear is still uploaded; the start moves one instance past it and
    // the count in gpu_draw drops by the same one.
    bindings.vertex_buffer_offsets[1] = first_offset + skipped * (U32)sizeof(DrawInstance);
    bindings.image = g_draw.bound_image ? g_draw.bound_image : g_draw.white_image;
    bindings.sampler = g_draw.sampler;
    gpu_apply_bindings(&bindings);
    // The shader uses the scale to keep edges at least half a pixel soft: at scale 2 that is 0.25
    // points.
    F32 window_size[4] = {view_width, view_height, scale, 0};
    gpu_apply_uniforms(window_size, sizeof(window_size));
    gpu_draw(0, 4, g_draw.inst_count - skipped);
}
