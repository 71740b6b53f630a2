/*
 * Provides the string helpers, checked integer conversions, UTF-8 decoding and duration text.
 * Slicing helpers return views into the bytes they were given, so a result lives no longer than
 * its source; helpers that build new text push one byte more than the text needs and end it with a
 * NUL that the count leaves out. Counts are signed, and many helpers test for zero or less before
 * touching the pointer, which may then be null. The duration code builds on the formatter and a
 * scratch arena, and copies only the wanted part to the caller's arena.
 */
#include "base/base_core.h"

#include <stdio.h>
#include <string.h>
#include <xxhash.h>

#include "base/base_allocator.h"

// Shared by every `str_empty()` result, so this byte must stay 0: writing through an empty `Str`
// would change all of them.
U8 g_str_empty_bytes[1] = {0};

// `print_stderr` flushes before it returns, so the message is out before the trap ends the process
// without running exit handlers.
void assert_fail(const char *expression, const char *file, int line) {
    print_stderr("%s:%i: assert failed '%s'\n", file, line, expression);
    __builtin_trap();
}

I64 i64_from_u64(U64 x) {
    // The limit is converted to U64 for the comparison. Without the check, 2^63 and above would
    // come out as negative counts.
    Assert(x <= ((I64)0x7fffffffffffffffll));
    return (I64)x;
}

U64 u64_from_i64(I64 x) {
    Assert(x >= 0);
    return (U64)x;
}

Str str_from_cstr(const char *s) {
    if (!s) return Str{NULL, 0};
    return Str{(U8 *)s, (I64)strlen(s)};
}

Str str_make(const void *bytes, I64 count) { return Str{(U8 *)bytes, count}; }

Str str_copy(Arena *arena, const void *bytes, I64 count) {
    // Empty input costs no arena space and never reads `bytes`; the result is then the shared
    // static byte, not a private copy.
    if (count <= 0) return str_empty();
    U8 *p = (U8 *)arena_push(arena, (U64)count + 1, 1);
    memcpy(p, bytes, (size_t)count);
    p[count] = 0;
    return Str{p, count};
}

bool str_equal(Str a, Str b) {
    if (a.count != b.count) return false;
    // Equal pointers with equal counts need no comparison, and empty strings stop here so that
    // `memcmp` never sees their pointers.
    if (a.count < 1 || a.ptr == b.ptr) return true;
    return memcmp(a.ptr, b.ptr, (size_t)a.count) == 0;
}

bool str_equal_cstr(Str a, const char *b) { return str_equal(a, str_from_cstr(b)); }

// Bytes from 0x80 up pass unchanged, so lowering keeps multi-byte UTF-8 sequences intact and never
// changes a length.
static inline U8 ascii_lower(U8 c) { return (c >= 'A' && c <= 'Z') ? (U8)(c + ('a' - 'A')) : c; }

Str str_lower(Arena *arena, Str s) {
    if (s.count < 1) return str_empty();
    U8 *p = (U8 *)arena_push(arena, (U64)s.count + 1, 1);
    for (I64 i = 0; i < s.count; i++) p[i] = ascii_lower(s.ptr[i]);
    p[s.count] = 0;
    return Str{p, s.count};
}

// With '/', "a/b.c" gives "b.c", a string without the byte comes back whole, and "dir/" gives
// count 0 with a pointer just past the slash.
Str str_after_last(Str s, U8 c) {
    if (s.count <= 0) return Str{NULL, 0};
    for (I64 i = s.count - 1; i >= 0; i--) {
        if (s.ptr[i] == c) return Str{s.ptr + i + 1, s.count - i - 1};
    }
    return s;
}

bool str_starts_with(Str s, Str prefix) {
    if (prefix.count <= 0) return true;
    if (s.count < prefix.count) return false;
    return memcmp(s.ptr, prefix.ptr, (size_t)prefix.count) == 0;
}

bool str_ends_with(Str s, Str suffix) {
    if (suffix.count <= 0) return true;
    if (s.count < suffix.count) return false;
    return memcmp(s.ptr + s.count - suffix.count, suffix.ptr, (size_t)suffix.count) == 0;
}

bool str_equal_nocase(Str a, Str b) {
    if (a.count != b.count) return false;
    for (I64 i = 0; i < a.count; i++) {
        if (ascii_lower(a.ptr[i]) != ascii_lower(b.ptr[i])) return false;
    }
    return true;
}

bool str_ends_with_nocase(Str s, Str suffix) {
    if (suffix.count <= 0) return true;
    if (s.count < suffix.count) return false;
    return str_equal_nocase(Str{s.ptr + s.count - suffix.count, suffix.count}, suffix);
}

Str str_chop_prefix(Str s, Str prefix) {
    if (prefix.count > 0 && str_starts_with(s, prefix)) return Str{s.ptr + prefix.count, s.count - prefix.count};
    return s;
}

Str str_prefix(Str s, I64 n) {
    if (n < 0) n = 0;
    // A negative count is treated as 0 here, so the result's count always lies between 0 and the
    // source length.
    if (n > s.count) n = s.count < 0 ? 0 : s.count;
    return Str{s.ptr, n};
}

Str str_skip(Str s, I64 n) {
    if (s.count <= 0) return Str{s.ptr, 0};
    if (n < 0) n = 0;
    if (n > s.count) n = s.count;
    return Str{s.ptr + n, s.count - n};
}

// Measures first, then copies into one exact allocation. Unlike `str_copy`, an empty total still
// pushes one byte for the NUL.
Str str_concat(Arena *arena, I64 n, const Str *pieces) {
    I64 total = 0;
    for (I64 i = 0; i < n; i++) {
        if (pieces[i].count > 0) total += pieces[i].count;
    }
    U8 *p = (U8 *)arena_push(arena, (U64)total + 1, 1);
    I64 at = 0;
    for (I64 i = 0; i < n; i++) {
        if (pieces[i].count > 0) {
            memcpy(p + at, pieces[i].ptr, (size_t)pieces[i].count);
            at += pieces[i].count;
        }
    }
    p[at] = 0;
    return Str{p, total};
}

// The node keeps only the slice, so the bytes must outlive the list. Empty strings are dropped,
// hence they add no separator when joined. The list must start zeroed, since `last` decides
// whether `first` is set.
void str_list_push(StrList *list, Arena *arena, Str s) {
    if (s.count <= 0) return;
    StrNode *node = push_struct(arena, StrNode);
    node->string = s;
    node->next = NULL;
    if (list->last) list->last->next = node;
    else list->first = node;
    list->last = node;
    list->total_size += s.count;
    list->node_count += 1;
}

Str str_list_join(StrList *list, Arena *arena, StrJoin join) {
    // Separators go only between nodes. Joining "a" and "bc" with pre "[", sep ", " and post "]"
    // needs 1 + 3 + 2 + 1 = 7 bytes for "[a, bc]", plus the NUL.
    I64 sep_total = list->node_count > 0 ? (list->node_count - 1) * (join.sep.count > 0 ? join.sep.count : 0) : 0;
    I64 pre = join.pre.count > 0 ? join.pre.count : 0;
    I64 post = join.post.count > 0 ? join.post.count : 0;
    U64 n = (U64)pre + (U64)list->total_size + (U64)sep_total + (U64)post;
    I64 count = i64_from_u64(n);
    U8 *p = (U8 *)arena_push(arena, n + 1, 1);
    U8 *at = p;
    if (pre > 0) {
        memcpy(at, join.pre.ptr, (size_t)pre);
        at += pre;
    }
    for (StrNode *node = list->first; node; node = node->next) {
        memcpy(at, node->string.ptr, (size_t)node->string.count);
        at += node->string.count;
        if (node->next && join.sep.count > 0) {
            memcpy(at, join.sep.ptr, (size_t)join.sep.count);
            at += join.sep.count;
        }
    }
    if (post > 0) {
        memcpy(at, join.post.ptr, (size_t)post);
        at += post;
    }
    *at = 0;
    return Str{p, count};
}

// The fixed seed makes equal bytes hash equally from run to run. A negative count fails the
// assertion in `u64_from_i64` instead of turning into a huge size.
U64 str_hash(Str s) {
    return XXH3_64bits_withSeed(s.ptr, (size_t)u64_from_i64(s.count), 0);
}

// Checks only the shape of a sequence; overlong forms and surrogates still decode, and
// `utf8_valid_length` rejects them. A failure advances by 1 so that a caller can resume at the
// next byte.
Utf8Decode utf8_decode(const U8 *bytes, I64 available) {
    Utf8Decode bad = {1, UTF8_INVALID};
    if (available < 1) return bad;
    U8 lead = bytes[0];
    U32 length, cp;
    if (lead < 0x80) return Utf8Decode{1, lead};
    // 0x80 to 0xBF are continuation bytes and cannot start a sequence.
    if (lead < 0xC0) return bad;
    if (lead < 0xE0) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead < 0xF8) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return bad;
    }
    if (available < (I64)length) return bad;
    for (U32 i = 1; i < length; i++) {
        U8 c = bytes[i];
        if ((c & 0xC0) != 0x80) return bad;
        // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    return Utf8Decode{length, cp};
}

I64 utf8_valid_length(const U8 *bytes, I64 available) {
    Utf8Decode d = utf8_decode(bytes, available);
    if (d.codepoint == UTF8_INVALID) return 0;
    U32 cp = d.codepoint;
    // Each length has a smallest value it may carry; anything below it is overlong. C0 80 decodes
    // to 0 with advance 2 and is refused here.
    switch (d.advance) {
    case 1: return 1;
    case 2: return cp >= 0x80 ? 2 : 0;
    case 3: return (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 0;
    case 4: return (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
    default: return 0;
    }
}

// ---- Durations --------------------------------------------------------------

Str format_duration(Arena *arena, I64 ns, U8 units, bool padded) {
    // Hours, minutes, seconds, milliseconds, microseconds, nanoseconds. Hours are not split into
    // days, so they can exceed 24.
    I64 v[6];
    v[0] = ns / 3600000000000ll;
    I64 rest = ns % 3600000000000ll;
    v[1] = rest / 60000000000ll;
    rest %= 60000000000ll;
    v[2] = rest / 1000000000ll;
    rest %= 1000000000ll;
    v[3] = rest / 1000000ll;
    rest %= 1000000ll;
    v[4] = rest / 1000ll;
    v[5] = rest % 1000ll;
    for (int g = 1; g < 6; g++) {
        // `units` is the index of the finest group kept: 2 stops at seconds. Finer groups are cut
        // off, not rounded.
        if (units < g) v[g] = 0;
    }

    ArenaTemp scratch = scratch_begin(&arena, 1);
    const char *format = padded ? "%lldhr %02lldm %02llds %03lldms %03lldµs %03lldns"
                                : "%lldhr %lldm %llds %lldms %lldµs %lldns";
    Str all = str_pushf(scratch.arena, format, (long long)v[0], (long long)v[1], (long long)v[2],
                        (long long)v[3], (long long)v[4], (long long)v[5]);

    // Group g occupies [group_start[g], group_end[g]); groups are separated by one space.
    I64 group_start[6], group_end[6];
    I64 g = 0;
    group_start[0] = 0;
    for (I64 i = 0; i < all.count; i++) {
        // Splitting relies on both formats having exactly five spaces, one between each pair of
        // groups; another space would overrun the arrays of six.
        if (all.ptr[i] == ' ') {
            group_end[g] = i;
            g++;
            group_start[g] = i + 1;
        }
    }
    group_end[g] = all.count;

    // Leading and trailing zero groups are trimmed, inner ones stay. 1500000000 ns has groups 0 0
    // 1 500 0 0, so `first` is 2 and `last` is 3: "1s 500ms". If all are zero, `first` is 5 and
    // `last` is 0, which selects nothing.
    I64 first = 0;
    if (v[0] == 0) {
        first = 5;
        for (int k = 1; k <= 4; k++) {
            if (v[k] != 0) {
                first = k;
                break;
            }
        }
    }
    I64 last = 5;
    if (v[5] == 0) {
        last = 0;
        for (int k = 4; k >= 1; k--) {
            if (v[k] != 0) {
                last = k;
                break;
            }
        }
    }

    Str result;
    if (first > last) {
        result = str_empty();
    } else {
        I64 begin = group_start[first];
        I64 end = group_end[last];
        result = str_copy(arena, all.ptr + begin, end - begin);
    }
    scratch_end(scratch);
    // A real group has at least a digit and a unit letter, so fewer than two bytes means a zero
    // duration. This "0" is static, not in `arena`.
    if (result.count < 2) result = str_lit("0");
    return result;
}

Str format_duration_in_unit(Arena *arena, bool with_ns, I64 ns) {
    const char *unit;
    F64 divisor;
    // The comparisons are strict, so exactly one hour prints as "60.00 minutes". Zero and negative
    // values fall through to plain nanoseconds.
    if (ns > 3600000000000ll) {
        unit = "hours";
        divisor = 3.6e12;
    } else if (ns > 60000000000ll) {
        unit = "minutes";
        divisor = 6e10;
    } else if (ns > 1000000000ll) {
        unit = "seconds";
        divisor = 1e9;
    } else if (ns > 1000000ll) {
        unit = "milliseconds";
        divisor = 1e6;
    } else if (ns > 1000ll) {
        unit = "microseconds";
        divisor = 1e3;
    } else {
        return str_pushf(arena, "%lld nanoseconds", (long long)ns);
    }
    F64 x = (F64)ns / divisor;
    if (with_ns) return str_pushf(arena, "%.2f %s (%lld ns)", x, unit, (long long)ns);
    return str_pushf(arena, "%.2f %s", x, unit);
}
