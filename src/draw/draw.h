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

struct DrawInstanceChunk {
    DrawInstanceChunk *next;
    DrawInstance instances[DRAW_CHUNK_INSTANCES];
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
