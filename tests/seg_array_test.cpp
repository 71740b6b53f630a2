/*
 * Checks the segmented array and the string set that keeps its texts in one. Elements must keep
 * their address while the array grows, and a text must keep the index it got when first added.
 * Storage comes from an arena that outlives what is built in it, so the fixture frees the set
 * before releasing the arena. The death tests match the wording of the assertions and fail if that
 * changes.
 */
#include <gtest/gtest.h>

#include "base/string_set.h"

TEST(SegArray, ElementLocations) {
    struct Row { U32 i, segment, position; };
    // From segment 1 on, segment s starts at index 32 << s and holds as many elements. So 255 lies
    // in segment 2, which starts at 128, at position 127.
    Row rows[] = {{0, 0, 0}, {63, 0, 63}, {64, 1, 0}, {127, 1, 63}, {128, 2, 0}, {255, 2, 127},
                  {256, 3, 0}, {1u << 30, 25, 0}, {0x7FFFFFFFu, 25, (1u << 30) - 1}};
    for (Row r : rows) {
        EXPECT_EQ(seg_array_segment_of(r.i), r.segment) << r.i;
        EXPECT_EQ(seg_array_position_of(r.i), r.position) << r.i;
    }
}

TEST(SegArray, PushAcrossSegmentsNeverMovesElements) {
    Arena arena = {};
    arena_start(&arena);
    SegArray(U32) a = {};
    // 65 elements need two segments of 64. Reserving adds no elements: the count below is exactly
    // the 1000 pushed.
    EXPECT_EQ(sa_reserve(&a, &arena, 65, false), 2u);
    U32 values[1000];
    for (U32 i = 0; i < 1000; i++) values[i] = i * 3;
    sa_push(&a, &arena, values, 10);
    U32 *tenth = sa_at(&a, 9);
    sa_push(&a, &arena, values + 10, 990); // one call spanning segments 0..4
    EXPECT_EQ(sa_count(&a), 1000u);
    EXPECT_EQ(a.internal.used_segments, 5u); // 64+64+128+256+512 = 1024
    EXPECT_EQ(sa_at(&a, 9), tenth);
    for (U32 i = 0; i < 1000; i++) ASSERT_EQ(*sa_at(&a, i), i * 3) << i;
    arena_release(&arena);
}

TEST(SegArray, ReserveBeyondTheLastSegmentStops) {
    SegArrayRaw raw = {};
    // The full state is written by hand, since filling the array would take 2147483647 elements.
    raw.used_segments = SA_MAX_SEGMENTS;
    raw.count = 0x7FFFFFFFu;
    Arena arena = {};
    arena_start(&arena);
    EXPECT_DEATH(seg_array_reserve(&raw, &arena, 2, 1, false), "assert failed 'sa->used_segments < SA_MAX_SEGMENTS'");
    arena_release(&arena);
}

struct StringSetTest : ::testing::Test {
    Arena arena = {};
    StringSet set;
    void SetUp() override {
        arena_start(&arena);
        string_set_init(&set);
    }
    void TearDown() override {
        string_set_free(&set);
        arena_release(&arena);
    }
};

TEST_F(StringSetTest, AddGivesDenseStableIndices) {
    EXPECT_EQ(string_set_add(&set, &arena, "a", 1), 0u);
    EXPECT_EQ(string_set_add(&set, &arena, "b", 1), 1u);
    EXPECT_EQ(string_set_add(&set, &arena, "a", 1), 0u);
    EXPECT_EQ(string_set_count(&set), 2u);
    char buffer[] = "b";
    Str stored = string_set_get(&set, 1);
    EXPECT_NE((void *)stored.ptr, (void *)buffer);
    // A zero byte follows the stored text and is not counted in its length.
    EXPECT_EQ(stored.ptr[1], 0);
}

TEST_F(StringSetTest, InternThenAddSharesTheStoredCopy) {
    Str interned = string_set_intern(&set, &arena, "x", 1);
    // Interning stores the text without giving it an index; the add below does that.
    EXPECT_EQ(string_set_count(&set), 0u);
    EXPECT_EQ(string_set_add(&set, &arena, "x", 1), 0u);
    EXPECT_EQ(string_set_get(&set, 0).ptr, interned.ptr);
    EXPECT_EQ(string_set_intern(&set, &arena, "x", 1).ptr, interned.ptr);
}

TEST_F(StringSetTest, EmptyTextIsTheStaticEmptyString) {
    U32 i = string_set_add(&set, &arena, "", 0);
    EXPECT_EQ(string_set_add(&set, &arena, NULL, -3), i);
    EXPECT_EQ(string_set_get(&set, i).ptr, g_str_empty_bytes);
    EXPECT_EQ(string_set_count(&set), 1u);
}

TEST_F(StringSetTest, ManyTextsSurviveGrowth) {
    // Overwritten on each pass, so the set has to keep its own copies.
    char text[32];
    for (int i = 0; i < 5000; i++) {
        int n = snprintf(text, sizeof(text), "text-%d", i);
        ASSERT_EQ(string_set_add(&set, &arena, text, n), (U32)i);
    }
    for (int i = 0; i < 5000; i++) {
        int n = snprintf(text, sizeof(text), "text-%d", i);
        ASSERT_TRUE(str_equal(string_set_get(&set, i), Str{(U8 *)text, n}));
        ASSERT_EQ(string_set_add(&set, &arena, text, n), (U32)i);
    }
}

TEST_F(StringSetTest, ReserveRefusesTheImpossible) {
    EXPECT_TRUE(string_set_reserve(&set, &arena, 1000));
    EXPECT_FALSE(string_set_reserve(&set, &arena, 0x80000000u));
    // Reserving room added no texts, so even index 0 is out of range.
    EXPECT_DEATH(string_set_get(&set, 0), "assert failed 'index < sa_count\\(&set->strings\\)'");
}
