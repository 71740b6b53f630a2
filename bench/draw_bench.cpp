// Renderer benchmark: frames of 100,000 rectangles (fills, rounded, outlines, some
// clipped) and 20,000 glyphs (1,000 lines of 20 characters), drawn offscreen through
// Mesa. Prints per frame the main thread's CPU time and heap allocations for each
// phase: building the instances, uploading them (the appends of the frame's chunks
// into a stream buffer, as draw_end_frame makes them), and the whole frame end with
// its draw call, which on llvmpipe includes the software vertex stage and binning
// that a GPU takes off the processor; then the time until the picture is finished.
//
// Goal: building and uploading under 2 ms of CPU per frame; no heap allocation in a
// steady-state frame.
#include <epoxy/gl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "bench_support.h"
#include "draw/draw.h"
#include "draw/draw_offscreen.h"
#include "draw/draw_text.h"

static double wall_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec * 1e-6;
}

#define VIEW_W 1600.0f
#define VIEW_H 1000.0f
#define RECTS 100000
#define TEXT_LINES 1000

static const char *const LINE = "compile_src/main.c-o"; // 20 glyphs

static void build_frame(void) {
    static const Vec4F32 colors[4] = {{0.9f, 0.4f, 0.6f, 1}, {0.2f, 0.4f, 0.6f, 1}, {0.5f, 0.7f, 0.1f, 1}, {0, 0, 0, 1}};
    draw_begin_frame();
    int i = 0;
    for (int row = 0; i < RECTS; row = (row + 1) % 250) {
        F32 y = (F32)row * 4.0f;
        F32 x = 0;
        for (int column = 0; column < 400 && i < RECTS; column++, i++, x += 4.0f) {
            Vec4F32 color = colors[column & 3];
            switch (i % 5) {
            case 0: draw_rect(x, y, 3.5f, 3.5f, 0, 0, color); break;
            case 1: draw_rect(x, y, 3.5f, 3.5f, 1.5f, 0.5f, color); break;
            case 2: draw_rect_border(1, x, y, 3.5f, 3.5f, 1, color); break;
            case 3:
                draw_push_scissor(RectF32{x, y, 2, 2});
                draw_rect(x, y, 3.5f, 3.5f, 0, 0, color);
                draw_pop_scissor();
                break;
            default: draw_rect(x + 0.5f, y + 0.5f, 2.5f, 2.5f, 0, 1, color); break;
            }
        }
    }
    Str line = {(U8 *)LINE, (I64)strlen(LINE)};
    for (int i = 0; i < TEXT_LINES; i++) {
        F32 x = (F32)(i % 10) * 160.0f, y = (F32)(i / 10) * 10.0f;
        text_draw(line, TEXT_ALIGN_LEFT, false, x, y, 160, 20, Vec4F32{0, 0, 0, 1});
    }
}

struct Frame {
    double build_cpu, upload_cpu, end_cpu, finish_wall, floor_cpu;
    U64 build_allocations, upload_allocations, end_allocations;
};

static GpuBuffer g_upload_buffer;

// The appends of draw_end_frame, alone: the frame's chunks into a stream buffer.
static void upload_only(void) {
    U64 bytes = (U64)g_draw.inst_count * sizeof(DrawInstance);
    if (!g_upload_buffer) g_upload_buffer = gpu_make_buffer(GPU_USAGE_STREAM, NULL, 2 * bytes, "bench upload");
    U32 left = g_draw.inst_count;
    for (DrawInstanceChunk *c = g_draw.first_chunk; c && left > 0; c = c->next) {
        U32 n = left < DRAW_CHUNK_INSTANCES ? left : DRAW_CHUNK_INSTANCES;
        gpu_append_buffer(g_upload_buffer, c->instances, (U64)n * sizeof(DrawInstance));
        left -= n;
    }
    if (gpu_query_buffer_overflow(g_upload_buffer)) abort();
}

static Frame run_frame(const OffscreenTarget *target) {
    Frame f = {};
    text_set_scale(1);
    g_allocations = 0;
    g_counting = true;
    double t0 = thread_cpu_ms();
    build_frame();
    double t1 = thread_cpu_ms();
    g_counting = false;
    f.build_allocations = g_allocations;

    g_allocations = 0;
    g_counting = true;
    double u0 = thread_cpu_ms();
    upload_only();
    double u1 = thread_cpu_ms();
    g_counting = false;
    f.upload_allocations = g_allocations;
    f.upload_cpu = u1 - u0;

    g_allocations = 0;
    g_counting = true;
    double t2 = thread_cpu_ms();
    gpu_begin_pass(target->framebuffer, target->width, target->height);
    text_upload_atlas();
    draw_end_frame(VIEW_W, VIEW_H, 1);
    gpu_end_pass();
    gpu_commit();
    draw_check_frame_closed();
    double t3 = thread_cpu_ms();
    g_counting = false;
    f.end_allocations = g_allocations;

    double w0 = wall_ms();
    glFinish();
    f.finish_wall = wall_ms() - w0;

    // The floor on this machine: the frame's instance bytes written once and copied once.
    static std::vector<U8> from, to;
    U64 bytes = (U64)g_draw.inst_count * sizeof(DrawInstance);
    from.resize(bytes);
    to.resize(bytes);
    double f0 = thread_cpu_ms();
    memset(from.data(), (int)(f0) & 0xFF, bytes);
    asm volatile("" : : "r"(from.data()) : "memory");
    memcpy(to.data(), from.data(), bytes);
    asm volatile("" : : "r"(to.data()) : "memory");
    f.floor_cpu = thread_cpu_ms() - f0;
    f.build_cpu = t1 - t0;
    f.end_cpu = t3 - t2;
    return f;
}

int main(void) {
    if (!bench_offscreen_start("draw_bench")) return 1;
    OffscreenTarget target = offscreen_target_create((I32)VIEW_W, (I32)VIEW_H);

    for (int i = 0; i < 5; i++) run_frame(&target); // warm: chunks, buffer, glyphs
    const int frames = 30;
    std::vector<double> build, upload, end, finish, floor;
    U64 build_allocations = 0, upload_allocations = 0, end_allocations = 0;
    U32 instances = 0;
    for (int i = 0; i < frames; i++) {
        Frame f = run_frame(&target);
        build.push_back(f.build_cpu);
        upload.push_back(f.upload_cpu);
        end.push_back(f.end_cpu);
        finish.push_back(f.finish_wall);
        floor.push_back(f.floor_cpu);
        build_allocations += f.build_allocations;
        upload_allocations += f.upload_allocations;
        end_allocations += f.end_allocations;
        instances = g_draw.inst_count;
    }
    const GLubyte *renderer = glGetString(GL_RENDERER);
    printf("draw_bench: %u instances a frame (%d rectangles, %d glyphs), %d frames, %s\n", instances, RECTS,
           TEXT_LINES * 20, frames, renderer ? (const char *)renderer : "?");
    printf("  (medians; CPU time of the main thread; heap allocations per frame, steady state)\n");
    printf("  build the instances        %7.3f ms CPU  %8.1f allocations\n", median(build),
           (double)build_allocations / frames);
    printf("  upload them                %7.3f ms CPU  %8.1f allocations\n", median(upload),
           (double)upload_allocations / frames);
    printf("  build + upload             %7.3f ms CPU                        goal < 2 ms, 0 allocations\n",
           median(build) + median(upload));
    printf("  floor: its bytes written and copied once   %7.3f ms CPU (build + upload = %.1f x the floor)\n",
           median(floor), (median(build) + median(upload)) / median(floor));
    printf("  frame end with the draw    %7.3f ms CPU  %8.1f allocations (the driver's vertex stage on llvmpipe)\n",
           median(end), (double)end_allocations / frames);
    printf("  rasterise (glFinish)       %7.3f ms wall\n", median(finish));
    offscreen_target_destroy(&target);
    return 0;
}
