#include "extension/extension_log.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

void ext_log(const char *format, ...) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    va_list args;
    va_start(args, format);
    Str line = str_pushfv(scratch.arena, format, args);
    va_end(args);
    if (line.count == 0 || line.ptr[line.count - 1] != '\n') line = str_pushf(scratch.arena, "%v\n", line);
    fflush(stderr);
    for (I64 at = 0; at < line.count;) {
        ssize_t n = write(2, line.ptr + at, (size_t)(line.count - at));
        if (n <= 0) break;
        at += n;
    }
    scratch_end(scratch);
}

Str current_thread_description(Arena *arena) {
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return str_pushf(arena, "thread %s (tid %d)", name, (int)gettid());
}
