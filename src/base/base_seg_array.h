// Segmented array: up to 26 segments of doubling size, each allocated once from an
// arena. Elements never move, so pointers to them stay valid while the array grows.
//
// Segments 0 and 1 hold 64 elements each, segment k >= 1 holds 64 * 2^(k-1); 26
// segments hold 2^31 elements. Typed front end: `SegArray(T) a = {};` then
// `sa_push(&a, arena, items, n)`, `sa_at(&a, i)`, `sa_count(&a)`.
#pragma once

#include "base/base_allocator.h"

#define SA_MAX_SEGMENTS 26

struct SegArrayRaw {
    U32 count;
    U32 used_segments;
    void *segments[SA_MAX_SEGMENTS];
};

U32 seg_array_reserve(SegArrayRaw *sa, Arena *arena, U32 n, U32 item_size, bool zero);
void seg_array_push(SegArrayRaw *sa, Arena *arena, const void *items, U32 n, U32 item_size);
U64 seg_array_capacity(U32 used_segments);

// Segment and position of element i.
inline U32 seg_array_segment_of(U32 i) { return i < 64 ? 0 : (U32)(31 - __builtin_clz(i)) - 5; }
inline U32 seg_array_position_of(U32 i) { return i < 64 ? i : i - (1u << (31 - __builtin_clz(i))); }

inline void *seg_array_at(SegArrayRaw *sa, U32 i, U32 item_size) {
    return (U8 *)sa->segments[seg_array_segment_of(i)] + (U64)seg_array_position_of(i) * item_size;
}

#define SegArray(T)                                                                                \
    union {                                                                                        \
        SegArrayRaw internal;                                                                      \
        T *_item;                                                                                  \
    }

#define sa_count(a) ((a)->internal.count)
#define sa_at(a, i) ((decltype((a)->_item))seg_array_at(&(a)->internal, (i), sizeof(*(a)->_item)))
template <typename T> inline const T *sa_item_check(T *, const T *items) { return items; }

#define sa_push(a, arena, items, n)                                                                \
    seg_array_push(&(a)->internal, (arena), sa_item_check((a)->_item, (items)), (n), sizeof(*(a)->_item))
#define sa_reserve(a, arena, n, zero) seg_array_reserve(&(a)->internal, (arena), (n), sizeof(*(a)->_item), (zero))
