// What the benchmarks share: the main thread's CPU clock, a count of the heap
// allocations of the whole process (ours and the GL driver's) while counting is on,
// medians, and the offscreen GL set-up with text and the renderer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "draw/draw.h"
#include "draw/draw_offscreen.h"
#include "draw/draw_text.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);

static bool g_counting;
static uint64_t g_allocations;

extern "C" void *malloc(size_t size) {
    if (g_counting) g_allocations++;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    if (g_counting) g_allocations++;
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *p, size_t size) {
    if (g_counting) g_allocations++;
    return __libc_realloc(p, size);
}

static double thread_cpu_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec * 1e-6;
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// An offscreen GL context with the GPU layer, text and the renderer; false, said on
// standard error under `name`, where there is none.
static bool bench_offscreen_start(const char *name) {
    const char *error = NULL;
    if (!offscreen_context_create(&error)) {
        fprintf(stderr, "%s: no offscreen OpenGL: %s\n", name, error);
        return false;
    }
    if (!gpu_setup()) return false;
    text_init();
    draw_init();
    return true;
}
