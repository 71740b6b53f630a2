// The GPU layer: the few OpenGL 3.3 core objects the renderer draws with.
//
// It holds what one instanced draw per frame needs and nothing more: vertex buffers
// (immutable, or stream with appends that start over at each commit), dynamic R8
// images replaced whole, a linear sampler, shaders, a pipeline with its vertex
// layout and blend state, a pass that clears to opaque white, and the instanced
// triangle-strip draw. Handles are GL object names (0 = none). A GL context must be
// current on the calling thread (the window's, or an offscreen one of
// draw_offscreen.h); main thread only.
//
// Use per frame: gpu_begin_pass, gpu_append_buffer, gpu_apply_pipeline,
// gpu_apply_bindings, gpu_apply_uniforms, gpu_draw, gpu_end_pass, gpu_commit.
#pragma once

#include "base/base_core.h"

// ---- Types ---------------------------------------------------------------------

typedef U32 GpuBuffer;
typedef U32 GpuImage;
typedef U32 GpuSampler;
typedef U32 GpuShader;
typedef U32 GpuPipeline;

enum GpuUsage : U8 {
    GPU_USAGE_IMMUTABLE, // contents given at creation, never changed
    GPU_USAGE_STREAM,    // written with gpu_append_buffer each frame
};

enum GpuVertexFormat : U8 {
    GPU_VERTEX_FORMAT_FLOAT,
    GPU_VERTEX_FORMAT_FLOAT2,
    GPU_VERTEX_FORMAT_FLOAT4,
};

#define GPU_MAX_ATTRIBUTES 16
#define GPU_MAX_VERTEX_BUFFERS 2

struct GpuVertexAttribute {
    U8 buffer_index;
    U32 offset;
    GpuVertexFormat format;
};

struct GpuVertexBufferLayout {
    U32 stride;
    bool per_instance;
};

struct GpuPipelineDesc {
    GpuShader shader;
    GpuVertexBufferLayout buffers[GPU_MAX_VERTEX_BUFFERS];
    GpuVertexAttribute attributes[GPU_MAX_ATTRIBUTES];
    U32 attribute_count;
    bool blend_alpha; // colour: source alpha, one minus source alpha; alpha: one, zero
    const char *label;
};

struct GpuBindings {
    GpuBuffer vertex_buffers[GPU_MAX_VERTEX_BUFFERS];
    U32 vertex_buffer_offsets[GPU_MAX_VERTEX_BUFFERS];
    GpuImage image;
    GpuSampler sampler;
};

// ---- Functions -----------------------------------------------------------------

// Loads nothing (libepoxy resolves GL on first use); checks that the current context
// offers GL 3.3 core. False, with the reason on standard error, otherwise.
bool gpu_setup(void);

GpuBuffer gpu_make_buffer(GpuUsage usage, const void *data, U64 size, const char *label);
void gpu_destroy_buffer(GpuBuffer buffer);
// Writes `size` bytes after what this frame appended; returns their byte offset.
// Past the buffer's end nothing is written and the overflow flag is set until the
// next commit.
U32 gpu_append_buffer(GpuBuffer buffer, const void *data, U64 size);
bool gpu_query_buffer_overflow(GpuBuffer buffer);

// An R8 image whose whole contents are replaced by gpu_update_image.
GpuImage gpu_make_image(I32 width, I32 height, const char *label);
void gpu_update_image(GpuImage image, const U8 *pixels); // width * height bytes
void gpu_destroy_image(GpuImage image);

GpuSampler gpu_make_sampler_linear(const char *label);

// A program from GLSL 330 sources; the uniform block named `uniform_block` (may be
// NULL) is bound at slot 0, the sampler uniform `texture_name` (may be NULL) at unit 0.
// 0, with the compiler's log on standard error, when it does not build.
GpuShader gpu_make_shader(const char *vertex_source, const char *fragment_source, const char *uniform_block,
                          const char *texture_name, const char *label);
GpuPipeline gpu_make_pipeline(const GpuPipelineDesc *desc);

// Binds framebuffer `framebuffer` (0 = the window's), sets the viewport to the pixel
// size and clears to opaque white.
void gpu_begin_pass(U32 framebuffer, I32 width, I32 height);
// Clears the whole framebuffer of the pass to an opaque colour (r, g, b in 0..1).
void gpu_clear(const F32 rgb[3]);
void gpu_apply_pipeline(GpuPipeline pipeline);
void gpu_apply_bindings(const GpuBindings *bindings);
void gpu_apply_uniforms(const void *data, U32 size); // uniform slot 0
void gpu_draw(U32 base_element, U32 element_count, U32 instance_count);
void gpu_end_pass(void);
// Ends the frame: stream buffers start appending from 0 again.
void gpu_commit(void);

// Counts of GL calls that change state or draw, for tests of frames that must make
// none.
U64 gpu_call_count(void);
