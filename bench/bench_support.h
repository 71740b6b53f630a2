// What the benchmarks share: the main thread's CPU clock, and a count of the heap
// allocations of the whole process (ours and the GL driver's) while counting is on.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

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
