/*
 * Hands out memory by moving a position forward through a chain of malloc'd regions. An arena
 * needs arena_start before its first push. Restoring a saved region and position drops everything
 * pushed since, but the regions stay linked for later pushes; arena_release frees them. Each
 * thread has two scratch arenas that work this way.
 */
#include "base/base_allocator.h"

#include <stdlib.h>
#include <string.h>

static thread_local Arena t_scratch[2];

static Region *region_create(U64 capacity) {
    Region *r = (Region *)malloc(capacity + sizeof(Region));
    Assert(r && "arena couldn't get a new region");
    r->next = NULL;
    r->capacity = capacity;
    return r;
}

static inline U8 *region_base(Region *r) { return (U8 *)r + sizeof(Region); }

void arena_start(Arena *a) {
    if (a->first) return;
    a->first = region_create(ARENA_REGION_SIZE);
    a->current = a->first;
    a->memory_position = 0;
}

void *arena_push(Arena *a, U64 size, U64 alignment) {
    Assert(a->current);
    Assert(alignment > 0 && (alignment & (alignment - 1)) == 0);
    for (;;) {
        uintptr_t base = (uintptr_t)region_base(a->current);
        // Aligns the address, not the offset: base 0x1008, position 5 and alignment 16 give
        // 0x1010, so 32 bytes leave the position at 40.
        uintptr_t candidate = (base + a->memory_position + alignment - 1) & ~(uintptr_t)(alignment - 1);
        // A request fits only when it ends strictly before the region's end.
        if (candidate >= base && size < a->current->capacity &&
            candidate - base < a->current->capacity - size) {
            a->memory_position = candidate + size - base;
            return (void *)candidate;
        }
        // The rest of this region is skipped; a following one, left from before a rewind, is
        // reused from its start.
        a->memory_position = 0;
        if (a->current->next) {
            a->current = a->current->next;
            continue;
        }
        Assert(size <= UINT64_MAX - sizeof(Region) - alignment);
        U64 capacity = ARENA_REGION_SIZE;
        // Padding is at most alignment - 1, so the strict test above passes on the next turn.
        if (size + alignment >= ARENA_REGION_SIZE + 1) capacity = size + alignment;
        Region *r = region_create(capacity);
        r->next = NULL;
        a->current->next = r;
        a->current = r;
    }
}

void *arena_push_zero(Arena *a, U64 size, U64 alignment) {
    void *p = arena_push(a, size, alignment);
    memset(p, 0, size);
    return p;
}

void *arena_push_array(Arena *a, U64 count, U64 size, U64 alignment) {
    Assert(size == 0 || count <= UINT64_MAX / size);
    return arena_push(a, count * size, alignment);
}

// Reaches back only within the current region, and bytes must include any alignment padding.
void arena_pop(Arena *a, U64 bytes) {
    Assert(a->current);
    Assert(bytes <= a->memory_position);
    a->memory_position -= bytes;
}

ArenaTemp arena_temp_begin(Arena *a) { return ArenaTemp{a, a->current, a->memory_position}; }

void arena_temp_end(ArenaTemp t) {
    if (!t.region) return;
    t.arena->current = t.region;
    t.arena->memory_position = t.position;
}

void arena_release(Arena *a) {
    Region *r = a->first;
    while (r) {
        Region *next = r->next;
        free(r);
        r = next;
    }
    *a = Arena{};
}

// List the scratch arenas whose results must outlive this scope: a nested call without them gets
// the same arena, and its end rewinds over later pushes.
ArenaTemp scratch_begin(Arena **conflicts, U64 count) {
    Arena *chosen = NULL;
    for (int i = 0; i < 2 && !chosen; i++) {
        bool conflicting = false;
        for (U64 j = 0; j < count; j++) {
            if (conflicts[j] == &t_scratch[i]) conflicting = true;
        }
        if (!conflicting) chosen = &t_scratch[i];
    }
    if (!chosen) Assert(false && "no scratch arenas that don't conflict");
    arena_start(chosen);
    return arena_temp_begin(chosen);
}

Arena *scratch_arena_of_thread(int index) {
    Assert(index == 0 || index == 1);
    return &t_scratch[index];
}
