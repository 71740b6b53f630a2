// The formatter: a printf-compatible engine with "%v" for `Str`.
//
// Literal text, "%v", "%s" (escaped with '#') and "%c" are produced here; every other conversion is
// rebuilt as a single-conversion format (flags, resolved width and precision,
// length modifier) and handed to the C library, so numbers and floats print
// exactly as printf prints them. Output reaches the sink in pieces of at most
// FMT_PIECE_MAX bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/base_allocator.h"
#include "base/base_core.h"

// Carries the destination through one formatting call. `total` counts bytes handed to the sink,
// whether or not the sink keeps them, which is what lets one engine both measure and write.
struct FmtOut {
    FmtSink *sink;
    void *ctx;
    I64 total;
};

// Every byte sent to a sink passes through here, which is how the piece limit and `total` stay
// right. 1300 bytes go out as 512, 512 and 276; a cut may fall inside a UTF-8 character, so a sink
// must not treat a piece as whole text.
static void out_bytes(FmtOut *out, const U8 *bytes, I64 count) {
    while (count > 0) {
        I64 n = count < FMT_PIECE_MAX ? count : FMT_PIECE_MAX;
        out->sink(out->ctx, bytes, n);
        out->total += n;
        bytes += n;
        count -= n;
    }
}

static void out_fill(FmtOut *out, U8 c, I64 count) {
    U8 fill[FMT_PIECE_MAX];
    memset(fill, c, sizeof(fill));
    while (count > 0) {
        I64 n = count < FMT_PIECE_MAX ? count : FMT_PIECE_MAX;
        out_bytes(out, fill, n);
        count -= n;
    }
}

// Width counts bytes, not characters, so "µ" uses up two columns' worth. A width of -1, meaning
// none was given, never pads.
static void out_padded(FmtOut *out, const U8 *bytes, I64 count, I64 width, bool left) {
    if (!left && width > count) out_fill(out, ' ', width - count);
    out_bytes(out, bytes, count);
    if (left && width > count) out_fill(out, ' ', width - count);
}

// ---- Escaping outside text ----------------------------------------------------

// The length of the character at p when it may be shown as it is, else 0.
static I64 shown_as_is(const U8 *p, I64 available) {
    if (p[0] < 0x80) return p[0] >= 0x20 && p[0] != 0x7F ? 1 : 0;
    I64 length = utf8_valid_length(p, available);
    // These two-byte sequences are valid UTF-8, so the length check alone would let C1 controls
    // through.
    if (length == 2 && p[0] == 0xC2 && p[1] < 0xA0) return 0; // C1: U+0080-U+009F
    return length;
}

static void out_escaped(FmtOut *out, const U8 *p, I64 n) {
    static const char hex[] = "0123456789abcdef";
    I64 i = 0;
    while (i < n) {
        // `run` moves over everything that can be shown, and that stretch goes out in one call.
        // For "a", ESC, "[0m" the output is "a", then "\x1b", then "[0m".
        I64 run = i, length;
        while (run < n && (length = shown_as_is(p + run, n - run)) > 0) run += length;
        out_bytes(out, p + i, run - i);
        if (run >= n) break;
        // A control character's bytes (one, or two for C1), or one byte of invalid UTF-8.
        I64 end = p[run] < 0x80 ? run + 1 : run + (utf8_valid_length(p + run, n - run) == 2 ? 2 : 1);
        // Leaves `i` at `end`, where the outer loop resumes. Both bytes of a C1 character are
        // escaped together, so C2 85 prints as "\xc2\x85"; escaping only the first would leave a
        // stray 85 to be judged on its own.
        for (i = run; i < end; i++) {
            U8 c = p[i];
            U8 escape[4] = {'\\', 'x', (U8)hex[c >> 4], (U8)hex[c & 15]};
            if (c == '\n' || c == '\r' || c == '\t') {
                escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
                out_bytes(out, escape, 2);
            } else {
                out_bytes(out, escape, 4);
            }
        }
    }
}

// Discards the bytes; the length is read from the `total` that `out_bytes` keeps.
static void sink_count(void *, const U8 *, I64) {}

static void out_padded_escaped(FmtOut *out, const U8 *bytes, I64 count, I64 width, bool left) {
    I64 escaped = 0;
    // Padding depends on the escaped length, so the text is first run through a counting sink. A
    // newline at width 4 becomes the two bytes "\n" and gets two spaces. Without a width this
    // extra pass is skipped.
    if (width > 0) {
        FmtOut counter = {sink_count, NULL, 0};
        out_escaped(&counter, bytes, count);
        escaped = counter.total;
    }
    if (!left && width > escaped) out_fill(out, ' ', width - escaped);
    out_escaped(out, bytes, count);
    if (left && width > escaped) out_fill(out, ' ', width - escaped);
}

I64 fmt_escaped(FmtSink *sink, void *ctx, Str s) {
    FmtOut out = {sink, ctx, 0};
    if (s.ptr && s.count > 0) out_escaped(&out, s.ptr, s.count);
    return out.total;
}

// ---- Formatting -----------------------------------------------------------------

enum FmtLength { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T, LEN_BIG_L };

// Formats one conversion through the C library into a stack buffer, or a heap
// buffer for the rare output that does not fit.
template <typename T>
static void out_libc(FmtOut *out, const char *spec, T value) {
    char stack[FMT_PIECE_MAX];
    // `snprintf` returns the length it needed without the NUL, so a result of 512 already
    // overflows the stack buffer and takes the heap path. `spec` must hold exactly one conversion
    // whose type matches T. A negative result prints nothing.
    int n = snprintf(stack, sizeof(stack), spec, value);
    if (n < 0) return;
    if ((size_t)n < sizeof(stack)) {
        out_bytes(out, (const U8 *)stack, n);
        return;
    }
    char *heap = (char *)malloc((size_t)n + 1);
    // The string literal is always true; it is there only so that its text appears in the failure
    // message.
    Assert(heap && "formatter couldn't get memory for a long conversion");
    snprintf(heap, (size_t)n + 1, spec, value);
    out_bytes(out, (const U8 *)heap, n);
    free(heap);
}

// Walks the format once, sending literal runs and finished conversions to the sink in order, and
// returns the full byte count. The argument types must match the format, since each `va_arg`
// advances by the type read here.
I64 fmt_format(FmtSink *sink, void *ctx, const char *format, va_list args) {
    FmtOut out = {sink, ctx, 0};
    va_list ap;
    // Working on a copy leaves the caller's `args` where it was.
    va_copy(ap, args);
    const char *p = format;
    while (*p) {
        if (*p != '%') {
            const char *run = p;
            while (*p && *p != '%') p++;
            out_bytes(&out, (const U8 *)run, p - run);
            continue;
        }
        const char *conversion_start = p;
        p++;
        if (*p == '%') {
            out_bytes(&out, (const U8 *)"%", 1);
            p++;
            continue;
        }

        // Flags.
        bool left = false, alternate = false;
        // Repeats are dropped, so at most the five distinct flags are stored. That bound also
        // keeps the rebuilt `spec` short.
        char flags[8];
        int flag_count = 0;
        for (;;) {
            char c = *p;
            if (c == '-' || c == '+' || c == ' ' || c == '#' || c == '0') {
                if (c == '-') left = true;
                if (c == '#') alternate = true;
                if (flag_count < 7 && !memchr(flags, c, flag_count)) flags[flag_count++] = c;
                p++;
            } else {
                break;
            }
        }
        // Width.
        I64 width = -1;
        if (*p == '*') {
            int w = va_arg(ap, int);
            // As in C, a negative `*` width means left alignment with the absolute value. Widening
            // before the negation keeps the smallest int from overflowing.
            if (w < 0) {
                left = true;
                if (flag_count < 7 && !memchr(flags, '-', flag_count)) flags[flag_count++] = '-';
                width = -(I64)w;
            } else {
                width = w;
            }
            p++;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') {
                // Once the value reaches 1000000000, further digits are read but ignored, so
                // `width` has at most ten digits and cannot overflow.
                if (width < 1000000000) width = width * 10 + (*p - '0');
                p++;
            }
        }
        // Precision.
        I64 precision = -1;
        if (*p == '.') {
            p++;
            // A dot without digits means precision 0, while -1 means that none was given. A
            // negative `*` precision counts as not given, as in C.
            precision = 0;
            if (*p == '*') {
                int pr = va_arg(ap, int);
                precision = pr < 0 ? -1 : pr;
                p++;
            } else {
                while (*p >= '0' && *p <= '9') {
                    if (precision < 1000000000) precision = precision * 10 + (*p - '0');
                    p++;
                }
            }
        }
        // Length modifier.
        FmtLength length = LEN_NONE;
        const char *length_text = "";
        // Two-letter modifiers are tested first; otherwise "hh" would be read as "h" with a
        // conversion named 'h'.
        if (p[0] == 'h' && p[1] == 'h') {
            length = LEN_HH, length_text = "hh", p += 2;
        } else if (p[0] == 'h') {
            length = LEN_H, length_text = "h", p += 1;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = LEN_LL, length_text = "ll", p += 2;
        } else if (p[0] == 'l') {
            length = LEN_L, length_text = "l", p += 1;
        } else if (p[0] == 'q') {
            length = LEN_LL, length_text = "ll", p += 1;
        } else if (p[0] == 'j') {
            length = LEN_J, length_text = "j", p += 1;
        } else if (p[0] == 'z') {
            length = LEN_Z, length_text = "z", p += 1;
        } else if (p[0] == 't') {
            length = LEN_T, length_text = "t", p += 1;
        } else if (p[0] == 'L') {
            length = LEN_BIG_L, length_text = "L", p += 1;
        }

        char conv = *p;
        // Tested before `p` moves on, because stepping over the NUL would send the loop past the
        // end of the format.
        if (conv == 0) {
            // A format that ends inside a conversion prints the conversion text as it stands.
            out_bytes(&out, (const U8 *)conversion_start, p - conversion_start);
            break;
        }
        p++;

        switch (conv) {
        case 'v': {
            // The argument must be a `Str` by value, not a pointer to one. A null pointer or a
            // count below 1 prints as empty text but is still padded to the width.
            Str s = va_arg(ap, Str);
            I64 count = s.count;
            if (count > 2147483647) count = 2147483647;
            if (!s.ptr || count <= 0) count = 0;
            if (alternate) out_padded_escaped(&out, s.ptr, count, width, left);
            else out_padded(&out, s.ptr, count, width, left);
        } break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s) s = "null";
            // With a precision, `strnlen` reads no further than that many bytes, so the text need
            // not end in a NUL. A null pointer prints "null", which a precision also cuts: "%.2s"
            // gives "nu".
            I64 count = precision >= 0 ? (I64)strnlen(s, (size_t)precision) : (I64)strlen(s);
            if (alternate) out_padded_escaped(&out, (const U8 *)s, count, width, left);
            else out_padded(&out, (const U8 *)s, count, width, left);
        } break;
        case 'c': {
            // Variadic calls promote a char to int, so it has to be read as int.
            U8 c = (U8)va_arg(ap, int);
            out_padded(&out, &c, 1, width, left);
        } break;
        case 'n': {
            // Writing through a pointer from a format is never wanted here; consume and ignore.
            (void)va_arg(ap, void *);
        } break;
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
            // The longest spec is '%', five flags, ten width digits, a dot with ten precision
            // digits, two modifier letters, the conversion and the NUL: 31 bytes.
            char spec[64];
            int at = 0;
            spec[at++] = '%';
            for (int i = 0; i < flag_count; i++) spec[at++] = flags[i];
            if (width >= 0) at += snprintf(spec + at, sizeof(spec) - at, "%lld", (long long)width);
            if (precision >= 0) at += snprintf(spec + at, sizeof(spec) - at, ".%lld", (long long)precision);
            bool is_float = strchr("fFeEgGaA", conv) != NULL;
            // "%lf" is rebuilt as "%f", since 'l' changes nothing for a double. Only 'L' must
            // stay, because it selects long double in both the spec and the `va_arg` below.
            if (conv != 'p' && (!is_float || length == LEN_BIG_L)) {
                at += snprintf(spec + at, sizeof(spec) - at, "%s", length_text);
            }
            spec[at++] = conv;
            spec[at] = 0;
            if (conv == 'p') {
                out_libc(&out, spec, va_arg(ap, void *));
            } else if (is_float) {
                if (length == LEN_BIG_L) out_libc(&out, spec, va_arg(ap, long double));
                else out_libc(&out, spec, va_arg(ap, double));
            } else {
                bool is_signed = conv == 'd' || conv == 'i';
                // The type read must agree with the modifier copied into `spec`. Arguments for
                // "hh" and "h" arrive promoted to int, and the C library narrows them again when
                // printing.
                switch (length) {
                case LEN_NONE: case LEN_HH: case LEN_H:
                    if (is_signed) out_libc(&out, spec, va_arg(ap, int));
                    else out_libc(&out, spec, va_arg(ap, unsigned int));
                    break;
                case LEN_L:
                    if (is_signed) out_libc(&out, spec, va_arg(ap, long));
                    else out_libc(&out, spec, va_arg(ap, unsigned long));
                    break;
                case LEN_LL: case LEN_BIG_L:
                    if (is_signed) out_libc(&out, spec, va_arg(ap, long long));
                    else out_libc(&out, spec, va_arg(ap, unsigned long long));
                    break;
                case LEN_J:
                    if (is_signed) out_libc(&out, spec, va_arg(ap, intmax_t));
                    else out_libc(&out, spec, va_arg(ap, uintmax_t));
                    break;
                case LEN_Z:
                    if (is_signed) out_libc(&out, spec, va_arg(ap, ssize_t));
                    else out_libc(&out, spec, va_arg(ap, size_t));
                    break;
                case LEN_T:
                    out_libc(&out, spec, va_arg(ap, ptrdiff_t));
                    break;
                }
            }
        } break;
        default:
            // An unknown conversion prints as written and consumes no argument.
            out_bytes(&out, (const U8 *)conversion_start, p - conversion_start);
            break;
        }
    }
    va_end(ap);
    return out.total;
}

// ---- Sinks ------------------------------------------------------------------

struct BufferSink {
    // Fixed destination for `sink_buffer`. `used` never exceeds `capacity`, and the owner keeps
    // one more byte beyond it for the NUL.
    char *buffer;
    I64 capacity; // bytes available for text (capacity - 1 of the caller's)
    I64 used;
};

static void sink_buffer(void *ctx, const U8 *bytes, I64 count) {
    BufferSink *b = (BufferSink *)ctx;
    I64 room = b->capacity - b->used;
    // Bytes that do not fit are dropped without an error; `fmt_format` still counts them, so its
    // return value shows the cut.
    I64 n = count < room ? count : room;
    if (n > 0) {
        memcpy(b->buffer + b->used, bytes, (size_t)n);
        b->used += n;
    }
}

static void sink_stderr(void *, const U8 *bytes, I64 count) { fwrite(bytes, 1, (size_t)count, stderr); }

// Returns the length of the whole text, so a result of `capacity` or more means it was cut.
// "hello" into 4 bytes stores "hel" and a NUL and returns 5. With a null buffer or no capacity it
// only measures.
I64 fmt_vsnprintf(char *buffer, I64 capacity, const char *format, va_list args) {
    if (!buffer || capacity <= 0) return fmt_format(sink_count, NULL, format, args);
    BufferSink b = {buffer, capacity - 1, 0};
    I64 n = fmt_format(sink_buffer, &b, format, args);
    buffer[b.used] = 0;
    return n;
}

I64 fmt_snprintf(char *buffer, I64 capacity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    I64 n = fmt_vsnprintf(buffer, capacity, format, args);
    va_end(args);
    return n;
}

Str str_pushfv(Arena *arena, const char *format, va_list args) {
    va_list counting;
    va_copy(counting, args);
    // Formats twice: this pass finds the length, then one allocation of that size plus the NUL is
    // filled. The pointed-to arguments must not change between the passes.
    I64 n = fmt_format(sink_count, NULL, format, counting);
    va_end(counting);
    if (n <= 0) return str_empty();
    char *p = (char *)arena_push(arena, (U64)n + 1, 1);
    BufferSink b = {p, n, 0};
    // `capacity` is `n` itself here, because the extra byte for the NUL was added in the push
    // above.
    fmt_format(sink_buffer, &b, format, args);
    p[b.used] = 0;
    return Str{(U8 *)p, b.used};
}

Str str_pushf(Arena *arena, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Str s = str_pushfv(arena, format, args);
    va_end(args);
    return s;
}

void print_stderr(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fmt_format(sink_stderr, NULL, format, args);
    va_end(args);
    // One call can reach stderr in several writes; the flush pushes out anything a buffered stream
    // still holds, which `assert_fail` needs before it traps.
    fflush(stderr);
}
