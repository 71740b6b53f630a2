// The renderer: everything on screen (boxes, outlines, shadows, glyphs) as instances
// of one unit quad, drawn with one instanced draw per frame.
//
// Each instance is an axis-aligned rectangle that the fragment stage turns into an
// anti-aliased rounded rectangle, an outline of one, or a textured glyph. Instances
// go into 256-record chunks of the renderer's arena, thrown away at the start of each
// frame; clipping is a stack of rectangles recorded in every instance and applied by
// the quad's geometry. Coordinates are points, origin top-left, y down; colours are
// straight-alpha RGBA floats. Main thread only.
//
// Per frame: draw_begin_frame; the UI adds rectangles and pushes and pops clips;
// when the frame is presented: gpu_begin_pass, text_upload_atlas, draw_end_frame,
// gpu_end_pass, gpu_commit, then draw_check_frame_closed.
#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "base/base_allocator.h"
#include "draw/draw_gpu.h"

// ---- Types ---------------------------------------------------------------------

struct Vec4F32 {
    F32 x, y, z, w;
};

struct RectF32 {
    F32 x, y, w, h;
};

// One instance: the exact layout of instance buffer slot 1.
struct DrawInstance {
    F32 dst[4];          // x0, y0, x1, y1
    F32 src[4];          // atlas left, top, right, bottom; zero when untextured
    F32 clip[4];         // x0, y0, x1, y1
    F32 color[4];        // r, g, b, a
    F32 corner_radii[4]; // top-left, top-right, bottom-right, bottom-left
    F32 border_thickness; // 0 fills; > 0 draws only a ring this wide inside the edge
    F32 tex_weight;       // 0 ignores the texture; 1 multiplies coverage by its red channel
    F32 edge_softness;    // half-width of the anti-aliasing ramp, points
    F32 padding;
};
static_assert(sizeof(DrawInstance) == 96, "the instance layout is the shader's");

#define DRAW_CHUNK_INSTANCES 256
#define DRAW_SCISSOR_STACK 100

// The instances start on a cache line, so that copying them into the instance buffer
// reads whole lines, none split across two.
struct DrawInstanceChunk {
    DrawInstanceChunk *next;
    alignas(64) DrawInstance instances[DRAW_CHUNK_INSTANCES];
};

struct DrawState {
    Arena arena;
    DrawInstanceChunk *first_chunk, *last_chunk;
    U32 inst_count;
    GpuShader shader;
    GpuPipeline pipeline;
    GpuBuffer quad_vbuf;
    GpuBuffer inst_vbuf; // 0 until the first frame with instances
    U32 inst_capacity;
    GpuImage white_image;
    GpuSampler sampler;
    GpuImage bound_image; // 0: the white image
    RectF32 scissor_stack[DRAW_SCISSOR_STACK];
    I32 scissor_top;
    RectF32 current_scissor;
};

extern DrawState g_draw;

DrawInstance *draw_instance_in_new_chunk(void); // the first instance of a new chunk

// The next instance of the frame; not cleared: the caller writes every field.
inline DrawInstance *draw_instance_alloc(void) {
    U32 i = g_draw.inst_count % DRAW_CHUNK_INSTANCES;
    if (i == 0) return draw_instance_in_new_chunk();
    Assert(g_draw.last_chunk && "chunk");
    g_draw.inst_count++;
    return &g_draw.last_chunk->instances[i];
}

// For the renderer's own writers (rectangles, glyphs): an instance is six vector
// stores, and a rectangle is culled by one comparison of its corners with the clip's.

// The current clip as corners: x0, y0, x1, y1 (a zero of either sign comes out as +0).
inline F32x4 draw_clip_corners(void) {
    static_assert(sizeof(RectF32) == sizeof(F32x4), "a rectangle is four floats");
    F32x4 c;
    memcpy(&c, &g_draw.current_scissor, sizeof(c));
    return c + __builtin_shufflevector(c, F32x4{}, 4, 5, 0, 1);
}

// The instance's last four floats: border_thickness, tex_weight, edge_softness, padding.
inline void draw_store_tail(DrawInstance *inst, F32 thickness, F32 tex_weight, F32 softness) {
    static_assert(offsetof(DrawInstance, padding) == offsetof(DrawInstance, border_thickness) + 12, "four floats");
    f32x4_store(&inst->border_thickness, F32x4{thickness, tex_weight, softness, 0});
}

// Whether the corners `dst` (x0, y0, x1, y1) grown by `margin` miss the clip's.
inline bool draw_culled(F32x4 dst, F32x4 clip, F32 margin) {
    F32x4 grown = dst + F32x4{-margin, -margin, margin, margin};
    // Any of: clip x0 > grown x1, clip y0 > grown y1, grown x0 > clip x1, grown y0 > clip y1.
    I32x4 outside = __builtin_shufflevector(clip, grown, 0, 1, 4, 5) > __builtin_shufflevector(grown, clip, 2, 3, 6, 7);
#if defined(__SSE__)
    return _mm_movemask_ps((__m128)outside) != 0;
#else
    return (outside[0] | outside[1] | outside[2] | outside[3]) != 0;
#endif
}

// ---- Functions -----------------------------------------------------------------

// Once, with a GL context current, after text_init.
void draw_init(void);
void draw_begin_frame(void);
void draw_rect(F32 x, F32 y, F32 w, F32 h, F32 corner_radius, F32 edge_softness, Vec4F32 color);
void draw_rect_border(I32 thickness, F32 x, F32 y, F32 w, F32 h, F32 corner_radius, Vec4F32 color);
void draw_push_scissor(RectF32 rect);
void draw_pop_scissor(void);
void draw_set_texture(GpuImage image);
// Inside an open pass: uploads the frame's instances and draws them. A frame without
// instances makes no GPU call.
void draw_end_frame(F32 view_width, F32 view_height, F32 scale);
// After the frame: every pushed clip was popped.
void draw_check_frame_closed(void);

// The intersection of two rectangles, each normalised first (a negative size moves
// the origin to the other edge); disjoint ones give a zero size at the larger edge.
RectF32 draw_rect_intersect(RectF32 a, RectF32 b);
