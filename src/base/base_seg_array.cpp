/*
 * Grows segmented arrays by adding arena segments, leaving existing elements in place. A push
 * reserves room first, then copies in runs that stop at segment boundaries.
 */
#include "base/base_seg_array.h"

#include <string.h>

U64 seg_array_capacity(U32 used_segments) {
    if (used_segments == 0) return 0;
    return 64ull << (used_segments - 1);
}

U32 seg_array_reserve(SegArrayRaw *sa, Arena *arena, U32 n, U32 item_size, bool zero) {
    // Reserving leaves `count` alone. The sum is taken in 64 bits so it cannot wrap.
    while (seg_array_capacity(sa->used_segments) < (U64)sa->count + n) {
        Assert(sa->used_segments < SA_MAX_SEGMENTS);
        // Sizes run 64, 64, 128, 256, so each segment after the first doubles the capacity.
        U64 elements = sa->used_segments < 2 ? 64 : 64ull << (sa->used_segments - 1);
        U64 bytes = elements * item_size;
        void *segment = arena_push(arena, bytes, 8);
        if (zero) memset(segment, 0, bytes);
        sa->segments[sa->used_segments] = segment;
        sa->used_segments++;
    }
    return sa->used_segments;
}

void seg_array_push(SegArrayRaw *sa, Arena *arena, const void *items, U32 n, U32 item_size) {
    seg_array_reserve(sa, arena, n, item_size, false);
    const U8 *from = (const U8 *)items;
    U32 i = sa->count;
    U32 left = n;
    while (left > 0) {
        U32 segment = seg_array_segment_of(i);
        U32 position = seg_array_position_of(i);
        U32 segment_size = segment == 0 ? 64 : 64u << (segment - 1);
        // Pushing 10 items at count 60 copies 4 into segment 0, then 6 into segment 1.
        U32 take = segment_size - position;
        if (take > left) take = left;
        memcpy((U8 *)sa->segments[segment] + (U64)position * item_size, from, (U64)take * item_size);
        from += (U64)take * item_size;
        i += take;
        left -= take;
    }
    sa->count += n;
}
