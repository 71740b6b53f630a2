// Base types, strings, the formatter, duration formatting and assertions.
//
// Every module includes this first. Text is a length-counted byte slice (`Str`)
// whose bytes live in an arena or in static storage; functions here that allocate
// a new string write a NUL after the last byte so it can go to C interfaces.
// The formatter is printf-compatible with one addition, "%v", which prints a
// `Str` passed by value; with the '#' flag, "%#v" and "%#s" print outside text
// escaped (fmt_escaped).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;
typedef uint64_t U64;
typedef int8_t I8;
typedef int16_t I16;
typedef int32_t I32;
typedef int64_t I64;
typedef float F32;
typedef double F64;

// Four floats (or ints) in one register, with the compilers' vector arithmetic and
// comparisons; loads and stores take any float-aligned address.
typedef F32 F32x4 __attribute__((vector_size(16)));
typedef I32 I32x4 __attribute__((vector_size(16)));

inline F32x4 f32x4_load(const F32 *from) {
    F32x4 v;
    memcpy(&v, from, sizeof(v));
    return v;
}

inline void f32x4_store(F32 *to, F32x4 v) { memcpy(to, &v, sizeof(v)); }

#define I64_MAX ((I64)0x7fffffffffffffffll)
#define I64_MIN (-I64_MAX - 1)
#define ARRAY_COUNT(a) ((I64)(sizeof(a) / sizeof((a)[0])))

// ---- Assertions -------------------------------------------------------------
// Active in every build type. A failure prints "file:line: assert failed 'expr'"
// to standard error and traps at once.

[[noreturn]] void assert_fail(const char *expression, const char *file, int line);

#define Assert(c)                                                                                  \
    do {                                                                                           \
        if (__builtin_expect(!(c), 0)) assert_fail(#c, __FILE__, __LINE__);                        \
    } while (0)
#define Unreachable() assert_fail("Unreachable!", __FILE__, __LINE__)

// ---- Strings ----------------------------------------------------------------

struct Arena;

struct Str {
    U8 *ptr;
    I64 count;
};

struct StrNode {
    Str string;
    StrNode *next;
};

struct StrList {
    I64 total_size;
    I64 node_count;
    StrNode *first;
    StrNode *last;
};

struct StrJoin {
    Str pre;
    Str sep;
    Str post;
};

struct Utf8Decode {
    U32 advance;
    U32 codepoint; // 0xFFFFFFFF for an invalid sequence
};

#define UTF8_INVALID 0xFFFFFFFFu

// A slice of a string literal (no allocation).
#define str_lit(s) (Str{(U8 *)(s), (I64)(sizeof(s) - 1)})

extern U8 g_str_empty_bytes[1];
// The static empty string: a valid pointer to a NUL, count 0.
inline Str str_empty() { return Str{g_str_empty_bytes, 0}; }

Str str_from_cstr(const char *s); // slice of a C string, no copy; null gives count 0
Str str_make(const void *bytes, I64 count);
Str str_copy(Arena *arena, const void *bytes, I64 count);
inline Str str_copy_str(Arena *arena, Str s) { return str_copy(arena, s.ptr, s.count); }
bool str_equal(Str a, Str b);
bool str_equal_cstr(Str a, const char *b);
Str str_lower(Arena *arena, Str s);
Str str_after_last(Str s, U8 c);
Str str_chop_prefix(Str s, Str prefix);
bool str_starts_with(Str s, Str prefix);
bool str_ends_with(Str s, Str suffix);
bool str_ends_with_nocase(Str s, Str suffix); // ASCII A-Z folded only
bool str_equal_nocase(Str a, Str b);          // ASCII A-Z folded only
Str str_prefix(Str s, I64 n);                 // first n bytes (clamped)
Str str_skip(Str s, I64 n);                   // without the first n bytes (clamped)
Str str_concat(Arena *arena, I64 n, const Str *pieces);
void str_list_push(StrList *list, Arena *arena, Str s);
Str str_list_join(StrList *list, Arena *arena, StrJoin join);
U64 str_hash(Str s);
Utf8Decode utf8_decode(const U8 *bytes, I64 available);
// The length of the valid UTF-8 sequence at `bytes` (no overlong forms, surrogates or
// values above U+10FFFF), or 0.
I64 utf8_valid_length(const U8 *bytes, I64 available);

I64 i64_from_u64(U64 x);
U64 u64_from_i64(I64 x);

// ---- Formatter --------------------------------------------------------------
// Output goes to a sink in pieces of at most FMT_PIECE_MAX bytes.

#define FMT_PIECE_MAX 512

typedef void FmtSink(void *ctx, const U8 *bytes, I64 count);

I64 fmt_format(FmtSink *sink, void *ctx, const char *format, va_list args);
I64 fmt_snprintf(char *buffer, I64 capacity, const char *format, ...);
I64 fmt_vsnprintf(char *buffer, I64 capacity, const char *format, va_list args);
Str str_pushf(Arena *arena, const char *format, ...);
Str str_pushfv(Arena *arena, const char *format, va_list args);
void print_stderr(const char *format, ...);
// Writes outside text (a recorded argument or path, a file name, a peer's call) so that it
// can neither act on a terminal nor break a line: every control character (C0, DEL, the
// C1 range U+0080-U+009F) and every byte that is not part of valid UTF-8 becomes a
// visible escape, "\n", "\r", "\t" or "\xHH" for each of its bytes. All else, a backslash
// included, passes as it is: the escapes are for reading, not for undoing. Returns the
// bytes written.
I64 fmt_escaped(FmtSink *sink, void *ctx, Str s);

// ---- Durations --------------------------------------------------------------

Str format_duration(Arena *arena, I64 nanoseconds, U8 units, bool padded);
Str format_duration_in_unit(Arena *arena, bool with_ns, I64 nanoseconds);
