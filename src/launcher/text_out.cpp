/*
 * Formats or escapes text and passes the bytes to a FILE through one shared sink.
 */
#include "launcher/text_out.h"

static void file_sink(void *ctx, const U8 *bytes, I64 count) { fwrite(bytes, 1, (size_t)count, (FILE *)ctx); }

void out_put(FILE *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fmt_format(file_sink, out, format, args);
    va_end(args);
}

void out_text(FILE *out, Str s) { fmt_escaped(file_sink, out, s); }

I64 out_characters(Str s) {
    I64 n = 0;
    // UTF-8 continuation bytes are 10xxxxxx and add nothing: é (C3 A9) counts 1, not 2.
    for (I64 i = 0; i < s.count; i++) n += (s.ptr[i] & 0xC0) != 0x80;
    return n;
}

void out_right(FILE *out, Str s, I64 width) {
    for (I64 i = out_characters(s); i < width; i++) fputc(' ', out);
    out_text(out, s);
}
