#include "extension/extension_log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Formats on the stack (or the heap for a long line) rather than in scratch
// arenas: connection threads log too, and a thread's scratch memory is not
// given back when it ends.
void ext_log(const char *format, ...) {
    char small[2048];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    I64 n = fmt_vsnprintf(small, sizeof(small) - 1, format, args);
    va_end(args);
    char *line = small;
    if (n >= (I64)sizeof(small) - 1) {
        line = (char *)malloc((size_t)n + 2);
        if (!line) {
            va_end(again);
            return;
        }
        fmt_vsnprintf(line, n + 1, format, again);
    }
    va_end(again);
    if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
    fflush(stderr);
    for (I64 at = 0; at < n;) {
        ssize_t written = write(2, line + at, (size_t)(n - at));
        if (written <= 0) break;
        at += written;
    }
    if (line != small) free(line);
}

Str current_thread_description(Arena *arena) {
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return str_pushf(arena, "thread %s (tid %d)", name, (int)gettid());
}
