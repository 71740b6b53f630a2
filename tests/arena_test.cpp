/*
 * Checks how a chained-region arena hands out, rewinds and frees memory, and how a thread's two
 * scratch arenas are picked. The arena tests follow first, current and memory_position from
 * arena_start through pushes to arena_release, so they depend on how regions are linked as well as
 * on returned addresses. Ending a temp mark keeps later regions linked for reuse.
 */
#include <thread>
#include <gtest/gtest.h>

#include "base/base_allocator.h"

// Usable bytes begin right after the Region header, and memory_position counts from here.
static U8 *base_of(Region *r) { return (U8 *)r + sizeof(Region); }

TEST(Arena, PushAlignsAndBumps) {
    Arena a = {};
    arena_start(&a);
    U8 *p1 = (U8 *)arena_push(&a, 3, 1);
    U64 *p2 = (U64 *)arena_push(&a, 8, 8);
    EXPECT_EQ(p1, base_of(a.first));
    EXPECT_EQ((uintptr_t)p2 % 8, 0u);
    // The position includes alignment padding: if the base is 8-aligned, p2 sits at offset 8 and
    // the position becomes 16, not 11.
    EXPECT_EQ(a.memory_position, (U64)((U8 *)p2 + 8 - base_of(a.first)));
    arena_release(&a);
    EXPECT_EQ(a.first, nullptr);
    EXPECT_EQ(a.current, nullptr);
}

TEST(Arena, PushEndingExactlyAtRegionEndMovesOn) {
    Arena a = {};
    arena_start(&a);
    Region *first = a.first;
    // The next push would bring the position exactly to the region size; the fit test is strict,
    // so equality moves on to another region.
    arena_push(&a, ARENA_REGION_SIZE - 100, 1);
    U8 *p = (U8 *)arena_push(&a, 100, 1); // would end exactly at the end
    EXPECT_NE(a.current, first);
    EXPECT_EQ(p, base_of(a.current));
    EXPECT_EQ(first->next, a.current);
    arena_release(&a);
}

TEST(Arena, LargePushGetsItsOwnRegion) {
    Arena a = {};
    arena_start(&a);
    U8 *p = (U8 *)arena_push(&a, 100000, 8);
    // The capacity is the request plus its alignment, 100000 + 8, which leaves room for padding in
    // front of the block.
    EXPECT_EQ(a.current->capacity, 100008u);
    EXPECT_GE(p, base_of(a.current));
    memset(p, 1, 100000);
    arena_release(&a);
}

TEST(Arena, RewindReusesFollowingRegionsInOrder) {
    Arena a = {};
    arena_start(&a);
    ArenaTemp mark = arena_temp_begin(&a);
    arena_push(&a, 60000, 1);
    arena_push(&a, 60000, 1); // second region
    arena_push(&a, 60000, 1); // third region
    Region *second = a.first->next;
    Region *third = second->next;
    ASSERT_NE(third, nullptr);
    // Rewinding to position 0 of the first region leaves the other two linked, so the pushes below
    // must get their bases back.
    arena_temp_end(mark);
    EXPECT_EQ(a.current, a.first);
    EXPECT_EQ(a.memory_position, 0u);
    arena_push(&a, 60000, 1);
    EXPECT_EQ((U8 *)arena_push(&a, 60000, 1), base_of(second));
    EXPECT_EQ((U8 *)arena_push(&a, 60000, 1), base_of(third));
    EXPECT_EQ(third->next, nullptr);
    arena_release(&a);
}

TEST(Arena, SmallRetainedRegionIsSkippedAndReset) {
    Arena a = {};
    arena_start(&a);
    ArenaTemp mark = arena_temp_begin(&a);
    arena_push(&a, 60000, 1);
    arena_push(&a, 10000, 1); // second region, 65536 bytes
    Region *second = a.first->next;
    arena_temp_end(mark);
    arena_push(&a, 60000, 1);
    U8 *big = (U8 *)arena_push(&a, 70000, 1); // does not fit the first or the second
    EXPECT_EQ(second->next, a.current);
    EXPECT_EQ(big, base_of(a.current));
    arena_release(&a);
}

TEST(Arena, TempEndOnUnstartedArenaChangesNothing) {
    Arena a = {};
    ArenaTemp mark = arena_temp_begin(&a);
    EXPECT_EQ(mark.region, nullptr);
    arena_start(&a);
    arena_push(&a, 10, 1);
    arena_temp_end(mark);
    EXPECT_EQ(a.current, a.first);
    EXPECT_EQ(a.memory_position, 10u);
    arena_release(&a);
}

TEST(Arena, PopExactlyPositionAndOneMore) {
    Arena a = {};
    arena_start(&a);
    arena_push(&a, 40, 1);
    arena_pop(&a, 40);
    EXPECT_EQ(a.memory_position, 0u);
    arena_push(&a, 40, 1);
    // The death statement runs in a child process, so the 40 bytes here stay pushed and the arena
    // can still be released.
    EXPECT_DEATH(arena_pop(&a, 41), "assert failed 'bytes <= a->memory_position'");
    arena_release(&a);
}

TEST(Arena, PushOnUnstartedArenaStops) {
    Arena a = {};
    EXPECT_DEATH(arena_push(&a, 1, 1), "assert failed 'a->current'");
}

TEST(Scratch, ConflictsChooseTheOtherArena) {
    ArenaTemp t0 = scratch_begin(NULL, 0);
    EXPECT_EQ(t0.arena, scratch_arena_of_thread(0));
    Arena *conflict = t0.arena;
    ArenaTemp t1 = scratch_begin(&conflict, 1);
    EXPECT_EQ(t1.arena, scratch_arena_of_thread(1));
    scratch_end(t1);
    scratch_end(t0);
    Arena *both[2] = {scratch_arena_of_thread(0), scratch_arena_of_thread(1)};
    EXPECT_DEATH(scratch_begin(both, 2), "assert failed 'false && \"no scratch arenas that don't conflict\"'");
}

TEST(Scratch, EachThreadHasItsOwn) {
    Arena *mine = scratch_begin(NULL, 0).arena;
    Arena *theirs = NULL;
    std::thread([&] { theirs = scratch_begin(NULL, 0).arena; }).join();
    // The other thread has ended, so theirs is compared but not dereferenced.
    EXPECT_NE(mine, theirs);
}
