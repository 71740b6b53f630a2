// The GPU layer on OpenGL 3.3 core, loaded through libepoxy.
#include "draw/draw_gpu.h"

#include <epoxy/gl.h>
#include <string.h>

// ---- Checks ------------------------------------------------------------------------
// GL reports misuse only when asked: after every call of this layer it is asked, and
// the first error stops the program, in every build that keeps assertions (ours all
// do; a build with NDEBUG trusts the calls).

#ifdef NDEBUG
#define GPU_CHECK() ((void)0)
#else
// glGetError hands back one recorded error and clears it, so an error raised by GL calls outside
// this layer shows up at the next check in here, blamed on that line.
static void gpu_check(const char *file, int line) {
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        print_stderr("GL error 0x%x\n", (unsigned)error);
        assert_fail("glGetError() == GL_NO_ERROR", file, line);
    }
}
// A macro, so that __FILE__ and __LINE__ name the place of the check and not the helper.
#define GPU_CHECK() gpu_check(__FILE__, __LINE__)
#endif

// ---- State ---------------------------------------------------------------------------

#define GPU_MAX_BUFFERS 32
#define GPU_MAX_IMAGES 32
#define GPU_MAX_PIPELINES 8

// One slot of the buffer table. A `name` of 0 marks the slot free, and `appended` stays at or
// below `size`.
struct GpuBufferInfo {
    GLuint name;
    GpuUsage usage;
    U64 size;
    U64 appended; // bytes appended since the last commit
    // Set by an append that did not fit and kept until gpu_commit, even if a smaller append fits
    // afterwards.
    bool overflow;
    U8 *mapped;       // while appending: the buffer's storage from `mapped_from` on
    U64 mapped_from;
};

struct GpuImageInfo {
    GLuint name;
    I32 width, height;
};

// Slots are handed out in order and stay taken until gpu_setup clears the whole state. A
// GpuPipeline handle is the slot's index plus one.
struct GpuPipelineInfo {
    GLuint vertex_array;
    GpuPipelineDesc desc;
};

struct GpuState {
    GpuBufferInfo buffers[GPU_MAX_BUFFERS];
    GpuImageInfo images[GPU_MAX_IMAGES];
    GpuPipelineInfo pipelines[GPU_MAX_PIPELINES];
    U32 pipeline_count;
    // Points into `pipelines` between gpu_apply_pipeline and gpu_end_pass. gpu_apply_bindings
    // reads the vertex layout through it.
    GpuPipelineInfo *applied;
    // One buffer of 256 bytes serves the uniforms of all pipelines.
    GLuint uniform_buffer;
    bool labels; // GL 4.3 or KHR_debug: objects carry names for debuggers
    // Counts entries into this layer's functions, not GL calls. Set-up and the two queries leave
    // it alone.
    U64 calls;
};

static GpuState g_gpu;

// The handle is the GL name itself, found by a scan of the table. Zero has to be refused, because
// it would match the first free slot.
static GpuBufferInfo *gpu_buffer_info(GpuBuffer buffer) {
    for (GpuBufferInfo &info : g_gpu.buffers) {
        if (info.name == buffer && buffer != 0) return &info;
    }
    Assert(false && "not a buffer of the GPU layer");
    return NULL;
}

static GpuImageInfo *gpu_image_info(GpuImage image) {
    for (GpuImageInfo &info : g_gpu.images) {
        if (info.name == image && image != 0) return &info;
    }
    Assert(false && "not an image of the GPU layer");
    return NULL;
}

// A length of -1 tells GL that the label ends at its null byte. GL accepts only names whose object
// already exists, so callers bind or use a generated name before they label it.
static void gpu_label(GLenum type, GLuint name, const char *label) {
    if (label && g_gpu.labels) glObjectLabel(type, name, -1, label);
}

// ---- Set-up ----------------------------------------------------------------------------

bool gpu_setup(void) {
    // The context must be current by now. The version comes as ten times the major number plus the
    // minor: 3.3 is 33.
    int version = epoxy_gl_version();
    if (epoxy_is_desktop_gl() == 0 || version < 33) {
        print_stderr("OpenGL 3.3 core is needed; this context offers %s %d.%d\n",
                     epoxy_is_desktop_gl() ? "OpenGL" : "OpenGL ES", version / 10, version % 10);
        return false;
    }
    // Zeroing makes every slot free, since a name of 0 means free. It happens after the version
    // check, so a refused context leaves the old state alone.
    memset(&g_gpu, 0, sizeof(g_gpu));
    g_gpu.labels = version >= 43 || epoxy_has_gl_extension("GL_KHR_debug");
    glGenBuffers(1, &g_gpu.uniform_buffer);
    glBindBuffer(GL_UNIFORM_BUFFER, g_gpu.uniform_buffer);
    glBufferData(GL_UNIFORM_BUFFER, 256, NULL, GL_STREAM_DRAW);
    // Image rows are packed without padding. With GL's default alignment of 4, a 5-pixel row of
    // one-byte pixels would be read as 8 bytes and each later row would come out shifted.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GPU_CHECK();
    return true;
}

U64 gpu_call_count(void) { return g_gpu.calls; }

// ---- Buffers -------------------------------------------------------------------------

// Appends are copies into the buffer's storage, mapped once for all the appends up to
// the next draw: a call into the driver for each would cost it a transfer each.
static void gpu_unmap(GpuBufferInfo *info) {
    // Slots that are free or not mapped end here, which lets gpu_unmap_all pass every slot without
    // looking at it.
    if (!info->mapped) return;
    glBindBuffer(GL_ARRAY_BUFFER, info->name);
    // False only when the storage was lost meanwhile (a display change): that frame
    // shows wrong instances, the next one is right again.
    glUnmapBuffer(GL_ARRAY_BUFFER);
    GPU_CHECK();
    // The next append sees NULL and maps again from wherever `appended` then stands.
    info->mapped = NULL;
}

// GL refuses to draw from a buffer that is still mapped, so gpu_apply_bindings calls this before
// each draw's set-up, and gpu_commit before it rewinds the offsets.
static void gpu_unmap_all(void) {
    for (GpuBufferInfo &info : g_gpu.buffers) gpu_unmap(&info);
}

GpuBuffer gpu_make_buffer(GpuUsage usage, const void *data, U64 size, const char *label) {
    g_gpu.calls++;
    GpuBufferInfo *info = NULL;
    for (GpuBufferInfo &slot : g_gpu.buffers) {
        if (slot.name == 0) {
            info = &slot;
            break;
        }
    }
    Assert(info && "too many GPU buffers");
    // A stream buffer may start without contents, as appends fill it. A static one has no other
    // way to get its data.
    Assert(usage == GPU_USAGE_STREAM || data);
    glGenBuffers(1, &info->name);
    glBindBuffer(GL_ARRAY_BUFFER, info->name);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)size, data, usage == GPU_USAGE_STREAM ? GL_STREAM_DRAW : GL_STATIC_DRAW);
    gpu_label(GL_BUFFER, info->name, label);
    GPU_CHECK();
    // `mapped` needs no reset: a free slot is all zero, from gpu_setup or from gpu_destroy_buffer.
    info->usage = usage;
    info->size = size;
    info->appended = 0;
    info->overflow = false;
    return info->name;
}

void gpu_destroy_buffer(GpuBuffer buffer) {
    g_gpu.calls++;
    GpuBufferInfo *info = gpu_buffer_info(buffer);
    gpu_unmap(info);
    glDeleteBuffers(1, &info->name);
    GPU_CHECK();
    // Deleting does not change the stored name; clearing the slot is what frees it for
    // gpu_make_buffer.
    memset(info, 0, sizeof(*info));
}

// Returns the byte offset at which the copy starts, usable as a vertex buffer offset in the
// bindings. When the data does not fit, nothing is copied, the current end comes back, and only
// gpu_query_buffer_overflow tells the difference.
U32 gpu_append_buffer(GpuBuffer buffer, const void *data, U64 size) {
    g_gpu.calls++;
    GpuBufferInfo *info = gpu_buffer_info(buffer);
    Assert(info->usage == GPU_USAGE_STREAM);
    U64 offset = info->appended;
    // Comparing with the room left, instead of adding, cannot wrap around. With a size of 1000 and
    // 900 appended, 200 more bytes exceed the 100 left: the flag is set and 900 is returned.
    if (size > info->size - offset) {
        info->overflow = true;
        return (U32)offset;
    }
    if (!info->mapped) {
        glBindBuffer(GL_ARRAY_BUFFER, info->name);
        // Only the part from `offset` on is invalidated, because draws already issued may read the
        // bytes before it. Mapping is left synchronised, so GL keeps earlier draws intact even
        // after gpu_commit has rewound the buffer to 0.
        info->mapped = (U8 *)glMapBufferRange(GL_ARRAY_BUFFER, (GLintptr)offset, (GLsizeiptr)(info->size - offset),
                                              GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT);
        GPU_CHECK();
        Assert(info->mapped && "a stream buffer maps");
        info->mapped_from = offset;
    }
    // `mapped` stands for byte `mapped_from` of the buffer, not byte 0. Mapped at 100 and
    // appending at 160, the copy goes to `mapped` + 60.
    memcpy(info->mapped + (offset - info->mapped_from), data, size);
    info->appended = offset + size;
    return (U32)offset;
}

bool gpu_query_buffer_overflow(GpuBuffer buffer) { return gpu_buffer_info(buffer)->overflow; }

// ---- Images and samplers ---------------------------------------------------------------

GpuImage gpu_make_image(I32 width, I32 height, const char *label) {
    g_gpu.calls++;
    Assert(width > 0 && height > 0);
    GpuImageInfo *info = NULL;
    for (GpuImageInfo &slot : g_gpu.images) {
        if (slot.name == 0) {
            info = &slot;
            break;
        }
    }
    Assert(info && "too many GPU images");
    glGenTextures(1, &info->name);
    glBindTexture(GL_TEXTURE_2D, info->name);
    // Only level 0 is ever filled. Without this limit the texture would be incomplete under a
    // mipmapping filter, which is what a new texture starts with.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // NULL reserves storage only: the pixels are undefined until gpu_update_image.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, NULL);
    gpu_label(GL_TEXTURE, info->name, label);
    GPU_CHECK();
    info->width = width;
    info->height = height;
    return info->name;
}

// `pixels` must hold width * height bytes, one per pixel and rows tightly packed, for the size
// given at creation. The whole image is replaced.
void gpu_update_image(GpuImage image, const U8 *pixels) {
    g_gpu.calls++;
    GpuImageInfo *info = gpu_image_info(image);
    glBindTexture(GL_TEXTURE_2D, info->name);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, info->width, info->height, GL_RED, GL_UNSIGNED_BYTE, pixels);
    GPU_CHECK();
}

void gpu_destroy_image(GpuImage image) {
    g_gpu.calls++;
    GpuImageInfo *info = gpu_image_info(image);
    glDeleteTextures(1, &info->name);
    GPU_CHECK();
    memset(info, 0, sizeof(*info));
}

// Samplers have no slot in g_gpu; the GL name is all there is. While bound, a sampler's filters
// override those of the texture.
GpuSampler gpu_make_sampler_linear(const char *label) {
    g_gpu.calls++;
    GLuint sampler = 0;
    glGenSamplers(1, &sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gpu_label(GL_SAMPLER, sampler, label);
    GPU_CHECK();
    return sampler;
}

// ---- Shaders and pipelines ------------------------------------------------------------

static GLuint gpu_compile(GLenum stage, const char *source, const char *label) {
    GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 1, &source, NULL);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048];
        // GL cuts a longer log to fit the array and ends it with a null byte.
        glGetShaderInfoLog(shader, sizeof(log), NULL, log);
        print_stderr("%s: the %s stage does not compile:\n%s\n", label ? label : "shader",
                     stage == GL_VERTEX_SHADER ? "vertex" : "fragment", log);
        glDeleteShader(shader);
        // GL never gives the name 0 to a shader, so it can stand for failure.
        return 0;
    }
    return shader;
}

GpuShader gpu_make_shader(const char *vertex_source, const char *fragment_source, const char *uniform_block,
                          const char *texture_name, const char *label) {
    g_gpu.calls++;
    // Both stages are compiled before either result is looked at, so one run prints the errors of
    // both.
    GLuint vertex = gpu_compile(GL_VERTEX_SHADER, vertex_source, label);
    GLuint fragment = gpu_compile(GL_FRAGMENT_SHADER, fragment_source, label);
    if (!vertex || !fragment) {
        if (vertex) glDeleteShader(vertex);
        if (fragment) glDeleteShader(fragment);
        return 0;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    // An attached shader is only marked for deletion here and goes away with the program, so the
    // link result is not affected.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetProgramInfoLog(program, sizeof(log), NULL, log);
        print_stderr("%s: the program does not link:\n%s\n", label ? label : "shader", log);
        glDeleteProgram(program);
        return 0;
    }
    if (uniform_block) {
        // Ties the block to binding point 0, where gpu_apply_uniforms attaches its buffer. A block
        // that is not active in the program has no index, and that is accepted.
        GLuint block = glGetUniformBlockIndex(program, uniform_block);
        if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, 0);
    }
    if (texture_name) {
        // glUniform1i writes to the program in use, hence the switch. Unit 0 is where
        // gpu_apply_bindings puts the image. Afterwards no program is in use, so a pipeline has to
        // be applied again before drawing.
        glUseProgram(program);
        GLint location = glGetUniformLocation(program, texture_name);
        if (location >= 0) glUniform1i(location, 0);
        glUseProgram(0);
    }
    gpu_label(GL_PROGRAM, program, label);
    GPU_CHECK();
    return program;
}

GpuPipeline gpu_make_pipeline(const GpuPipelineDesc *desc) {
    g_gpu.calls++;
    Assert(g_gpu.pipeline_count < GPU_MAX_PIPELINES && "too many pipelines");
    Assert(desc->attribute_count <= GPU_MAX_ATTRIBUTES);
    GpuPipelineInfo *info = &g_gpu.pipelines[g_gpu.pipeline_count++];
    // Copied, so the caller's struct may go away. The attribute layout is not set into the vertex
    // array here: buffers and offsets are known only when gpu_apply_bindings runs.
    info->desc = *desc;
    glGenVertexArrays(1, &info->vertex_array);
    glBindVertexArray(info->vertex_array); // a vertex array exists once bound
    glBindVertexArray(0);
    gpu_label(GL_VERTEX_ARRAY, info->vertex_array, desc->label);
    GPU_CHECK();
    return g_gpu.pipeline_count; // 1-based: 0 is none
}

// ---- A frame -----------------------------------------------------------------------------

void gpu_begin_pass(U32 framebuffer, I32 width, I32 height) {
    g_gpu.calls++;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, width, height);
    // glClear obeys the scissor test and the colour mask. Left over from earlier drawing, they
    // would limit the clear to a rectangle or keep the alpha from being written.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    GPU_CHECK();
}

// Fills the whole framebuffer, since glClear does not look at the viewport. The scissor test stays
// off afterwards.
void gpu_clear(const F32 rgb[3]) {
    g_gpu.calls++;
    glDisable(GL_SCISSOR_TEST);
    glClearColor(rgb[0], rgb[1], rgb[2], 1);
    glClear(GL_COLOR_BUFFER_BIT);
    GPU_CHECK();
}

// Comes first for each draw set-up: the program and vertex array bound here are the ones that
// gpu_apply_bindings and gpu_draw work on.
void gpu_apply_pipeline(GpuPipeline pipeline) {
    g_gpu.calls++;
    Assert(pipeline >= 1 && pipeline <= g_gpu.pipeline_count);
    GpuPipelineInfo *info = &g_gpu.pipelines[pipeline - 1];
    g_gpu.applied = info;
    glUseProgram(info->desc.shader);
    glBindVertexArray(info->vertex_array);
    if (info->desc.blend_alpha) {
        glEnable(GL_BLEND);
        // Colour is mixed by the source's alpha: black at alpha 0.25 over white gives 0.75.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
        // The view is opaque: the cleared alpha of 1 stays, so pictures read back are
        // what the screen shows.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
    } else {
        glDisable(GL_BLEND);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
    GPU_CHECK();
}

static GLint gpu_components(GpuVertexFormat format) {
    switch (format) {
    case GPU_VERTEX_FORMAT_FLOAT: return 1;
    case GPU_VERTEX_FORMAT_FLOAT2: return 2;
    case GPU_VERTEX_FORMAT_FLOAT4: return 4;
    }
    Unreachable();
}

// Needs an applied pipeline and comes before gpu_draw. Appending to a buffer after this call maps
// it again, so bindings have to be applied once more before the next draw.
void gpu_apply_bindings(const GpuBindings *bindings) {
    g_gpu.calls++;
    GpuPipelineInfo *info = g_gpu.applied;
    Assert(info && "a pipeline is applied before its bindings");
    gpu_unmap_all();
    for (U32 i = 0; i < info->desc.attribute_count; i++) {
        const GpuVertexAttribute *attribute = &info->desc.attributes[i];
        Assert(attribute->buffer_index < GPU_MAX_VERTEX_BUFFERS);
        const GpuVertexBufferLayout *layout = &info->desc.buffers[attribute->buffer_index];
        GLuint buffer = bindings->vertex_buffers[attribute->buffer_index];
        Assert(buffer != 0);
        // Two offsets add up: where this draw's data starts in the buffer, and where the attribute
        // lies within one element. 4096 and 16 give 4112.
        U64 offset = (U64)bindings->vertex_buffer_offsets[attribute->buffer_index] + attribute->offset;
        // glVertexAttribPointer remembers the buffer bound at that moment, so the bind must come
        // first for each attribute. The index `i` is the attribute's location in the shader.
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableVertexAttribArray(i);
        glVertexAttribPointer(i, gpu_components(attribute->format), GL_FLOAT, GL_FALSE, (GLsizei)layout->stride,
                              (const void *)(uintptr_t)offset);
        // A divisor of 1 moves on once per instance, 0 once per vertex.
        glVertexAttribDivisor(i, layout->per_instance ? 1 : 0);
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, bindings->image);
    glBindSampler(0, bindings->sampler);
    GPU_CHECK();
}

void gpu_apply_uniforms(const void *data, U32 size) {
    g_gpu.calls++;
    // 256 is the storage gpu_setup reserved.
    Assert(size <= 256);
    glBindBuffer(GL_UNIFORM_BUFFER, g_gpu.uniform_buffer);
    // Draws already issued keep the values they were issued with, so one buffer can be rewritten
    // between draws.
    glBufferSubData(GL_UNIFORM_BUFFER, 0, size, data);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, g_gpu.uniform_buffer);
    GPU_CHECK();
}

// `base_element` shifts per-vertex attributes only. To start at a later instance, change the
// buffer offset in the bindings. In a strip, 4 vertices make the two triangles of a quad.
void gpu_draw(U32 base_element, U32 element_count, U32 instance_count) {
    g_gpu.calls++;
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, (GLint)base_element, (GLsizei)element_count, (GLsizei)instance_count);
    GPU_CHECK();
}

void gpu_end_pass(void) {
    g_gpu.calls++;
    glBindVertexArray(0);
    glUseProgram(0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Without this, bindings applied outside a pass would get past the assertion and use the old
    // layout.
    g_gpu.applied = NULL;
    GPU_CHECK();
}

// Ends the frame: stream buffers are filled from offset 0 again, so offsets returned before this
// call no longer hold. Read the overflow flag first, as it is cleared here too.
void gpu_commit(void) {
    g_gpu.calls++;
    gpu_unmap_all();
    for (GpuBufferInfo &info : g_gpu.buffers) {
        info.appended = 0;
        info.overflow = false;
    }
}
