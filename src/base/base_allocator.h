// Arenas: bump allocators over a chain of heap regions, and the two per-thread
// scratch arenas.
//
// A recording keeps everything in one arena and frees it at once; short-lived work
// takes a scratch mark (`scratch_begin`) and ends it before returning. A function
// that returns memory takes its output arena first and passes that arena as a
// conflict to `scratch_begin`, so rewinding its scratch can never free its result.
#pragma once

#include "base/base_core.h"

#define ARENA_REGION_SIZE 65536ull

struct Region {
    Region *next;
    U64 capacity; // usable bytes after this 16-byte header
};

struct Arena {
    Region *first;
    Region *current;
    U64 memory_position; // bytes used in `current`
};

struct ArenaTemp {
    Arena *arena;
    Region *region;
    U64 position;
};

void arena_start(Arena *arena); // no-op when already started
void *arena_push(Arena *arena, U64 size, U64 alignment);
void *arena_push_zero(Arena *arena, U64 size, U64 alignment);
void arena_pop(Arena *arena, U64 bytes);
ArenaTemp arena_temp_begin(Arena *arena);
void arena_temp_end(ArenaTemp temp);
void arena_release(Arena *arena);

// `count` elements of `size` bytes; asserts that the product does not overflow.
void *arena_push_array(Arena *arena, U64 count, U64 size, U64 alignment);

ArenaTemp scratch_begin(Arena **conflicts, U64 count);
inline void scratch_end(ArenaTemp temp) { arena_temp_end(temp); }

// Scratch arena `index` (0 or 1) of the calling thread, for tests and diagnostics.
Arena *scratch_arena_of_thread(int index);

#define push_struct(arena, T) ((T *)arena_push((arena), sizeof(T), alignof(T)))
#define push_struct_zero(arena, T) ((T *)arena_push_zero((arena), sizeof(T), alignof(T)))
#define push_array(arena, T, n) ((T *)arena_push_array((arena), (U64)(n), sizeof(T), alignof(T)))
#define push_array_zero(arena, T, n)                                                               \
    ((T *)memset(push_array((arena), T, (n)), 0, (U64)(n) * sizeof(T)))
