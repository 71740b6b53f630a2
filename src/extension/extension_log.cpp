#include "extension/extension_log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct LineBuffer {
    U8 *bytes;
    I64 used;
};

static void line_sink(void *ctx, const U8 *bytes, I64 count) {
    LineBuffer *line = (LineBuffer *)ctx;
    memcpy(line->bytes + line->used, bytes, (size_t)count);
    line->used += count;
}

// Formats on the stack (or the heap for a long line) rather than in scratch
// arenas: connection threads log too, and a thread's scratch memory is not
// given back when it ends. The values logged come from clients, recorded
// processes and the kernel: the line is escaped as a whole, so that none can
// end it early, forge the next one or act on a terminal that shows the log.
void ext_log(const char *format, ...) {
    char small[2048];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    I64 n = fmt_vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    char *text = small;
    if (n >= (I64)sizeof(small)) {
        text = (char *)malloc((size_t)n + 1);
        if (!text) {
            va_end(again);
            return;
        }
        fmt_vsnprintf(text, n + 1, format, again);
    }
    va_end(again);
    size_t format_length = strlen(format);
    if (n > 0 && format_length > 0 && format[format_length - 1] == '\n' && text[n - 1] == '\n') n--;

    // An escape takes at most four bytes a byte.
    U8 small_line[4 * sizeof(small) + 1];
    LineBuffer line = {small_line, 0};
    if (4 * n + 1 > (I64)sizeof(small_line)) line.bytes = (U8 *)malloc((size_t)(4 * n + 1));
    if (line.bytes) {
        fmt_escaped(line_sink, &line, Str{(U8 *)text, n});
        line.bytes[line.used++] = '\n';
        fflush(stderr);
        for (I64 at = 0; at < line.used;) {
            ssize_t written = write(2, line.bytes + at, (size_t)(line.used - at));
            if (written <= 0) break;
            at += written;
        }
        if (line.bytes != small_line) free(line.bytes);
    }
    if (text != small) free(text);
}

Str current_thread_description(Arena *arena) {
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return str_pushf(arena, "thread %s (tid %d)", name, (int)gettid());
}
