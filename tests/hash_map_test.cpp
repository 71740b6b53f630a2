/*
 * Checks a hash map from the inside: besides looking keys up, the tests read its capacity, its
 * tombstone count and the place of a value in the values array. Keys go in and out through the
 * typed wrapper, while set-up, freeing and the checks use its untyped `internal` part. Exact
 * capacities and slots are asserted, so a changed growth rule or hash shows up here even when
 * lookups still work.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/hash_map.h"

struct PidMap : ::testing::Test {
    HashMap(I64, I64) map;
    void SetUp() override { hash_map_init(&map.internal, hash_map_hash_pid, hash_map_equal_pid, 8, 8); }
    void TearDown() override { hash_map_free(&map.internal); }
    void put(I64 k, I64 v) {
        HashMapSlot slot = hm_get_or_put(&map, &k);
        *(I64 *)slot.value = v;
    }
    // The slot index holding key k, or -1.
    I64 slot_of(I64 k) {
        I64 *v = hm_get(&map, &k);
        // Values lie side by side, 8 bytes each, so a value 24 bytes in is in slot 3. The index
        // holds until the table next grows.
        return v ? ((U8 *)v - map.internal.values) / 8 : -1;
    }
};

TEST_F(PidMap, EmptyMapLooksUpWithoutAllocating) {
    I64 k = 5;
    EXPECT_EQ(hm_get(&map, &k), nullptr);
    EXPECT_EQ(hm_remove(&map, &k), nullptr);
    EXPECT_EQ(map.internal.capacity, 0u);
    EXPECT_EQ(map.internal.control, nullptr);
}

TEST_F(PidMap, GrowsAtHalfFull) {
    put(1, 10);
    EXPECT_EQ(map.internal.capacity, 16u);
    for (I64 k = 2; k <= 7; k++) put(k, k * 10);
    EXPECT_EQ(map.internal.capacity, 16u);
    put(8, 80);
    EXPECT_EQ(map.internal.capacity, 32u);
    for (I64 k = 1; k <= 8; k++) EXPECT_EQ(*hm_get(&map, &k), k * 10);
    // A present key still grows the table when the threshold would be reached.
    for (I64 k = 9; k <= 15; k++) put(k, k);
    EXPECT_EQ(map.internal.capacity, 32u);
    I64 present = 1;
    // With 15 keys in 32 slots, one more would make 16, half the table. Growth is decided as if
    // the key were new, so even finding key 1 doubles the capacity.
    HashMapSlot slot = hm_get_or_put(&map, &present);
    EXPECT_TRUE(slot.found);
    EXPECT_EQ(map.internal.capacity, 64u);
}

TEST_F(PidMap, RemovalLeavesTombstoneOnlyWhenNeeded) {
    // Find two keys sharing a home slot in a 16-slot table so one follows the other.
    put(1000, 0);
    I64 a = -1, b = -1;
    for (I64 k = 1; k < 100000 && b < 0; k++) {
        // Recomputes the home slot for a table of 16 (hence & 15). It has to change along with the
        // map's own hashing, or a and b no longer collide.
        U64 home = hash_mix64(hash_mix64((U64)k)) & 15;
        if (a < 0 && home == 3) a = k;
        else if (a >= 0 && home == 3) b = k;
    }
    ASSERT_GE(b, 0);
    put(a, 1);
    put(b, 2);
    ASSERT_EQ(slot_of(b), slot_of(a) + 1);
    I64 last = b;
    // Removing the last of the run (next slot empty) leaves no tombstone.
    EXPECT_NE(hm_remove(&map, &last), nullptr);
    EXPECT_EQ(map.internal.tombstone_count, 0u);
    put(b, 2);
    // Removing the first (next slot full) leaves one, and a later insert reuses it.
    I64 first_slot = slot_of(a);
    EXPECT_EQ(*hm_remove(&map, &a), 1);
    EXPECT_EQ(map.internal.tombstone_count, 1u);
    // The search for b starts at the home slot it shares with a, and gets past a's old slot
    // because that holds a tombstone and is not empty.
    EXPECT_EQ(*hm_get(&map, &b), 2);
    put(a, 3);
    EXPECT_EQ(map.internal.tombstone_count, 0u);
    EXPECT_EQ(slot_of(a), first_slot);
    // Removing b now empties its slot and clears nothing else; removing a afterwards as well.
    hm_remove(&map, &b);
    hm_remove(&map, &a);
    EXPECT_EQ(map.internal.tombstone_count, 0u);
    EXPECT_EQ(map.internal.value_count, 1u);
}

TEST_F(PidMap, ChurnKeepsCapacityConstantAndMatchesAReference) {
    std::mt19937_64 rng(42);
    std::map<I64, I64> ref;
    I64 next = 1;
    for (int i = 0; i < 64; i++) {
        put(next, next);
        ref[next] = next;
        next++;
    }
    U32 capacity = map.internal.capacity;
    // Each round removes one key and adds a new one, so 64 stay live; the tombstones of 200000
    // removals must not push the table into growing.
    for (int round = 0; round < 200000; round++) {
        auto it = ref.begin();
        std::advance(it, (long)(rng() % ref.size()));
        I64 k = it->first;
        ASSERT_EQ(*hm_remove(&map, &k), k);
        ref.erase(it);
        put(next, next);
        ref[next] = next;
        next++;
    }
    EXPECT_EQ(map.internal.capacity, capacity);
    EXPECT_EQ(map.internal.value_count, ref.size());
    for (auto [k, v] : ref) ASSERT_EQ(*hm_get(&map, &k), v);
    I64 gone = 1;
    EXPECT_EQ(hm_get(&map, &gone), nullptr);
}

TEST(HashSet, ValuePointerIsNullAndGetAsserts) {
    HashSet(I64) set;
    // Value size 0 makes this a set. Equality is NULL, yet the second insert of 3 must still be
    // recognised as present.
    hash_map_init(&set.internal, hash_map_hash_pid, NULL, 8, 0);
    I64 k = 3;
    HashMapSlot slot = hm_get_or_put(&set, &k);
    EXPECT_FALSE(slot.found);
    EXPECT_EQ(slot.value, nullptr);
    EXPECT_TRUE(hm_get_or_put(&set, &k).found);
    // The death test runs its statement in a child process, so the set is intact here and can
    // still be freed.
    EXPECT_DEATH(hash_map_get(&set.internal, &k), "assert failed 'hm->value_size > 0'");
    hash_map_free(&set.internal);
    EXPECT_EQ(set.internal.hash, nullptr);
}

TEST(HashMapPrepare, RefusesMoreThanTheMaximum) {
    HashMap(I64, I64) map;
    hash_map_init(&map.internal, hash_map_hash_pid, NULL, 8, 8);
    // A refused request leaves the capacity at 0, and the same map then accepts a smaller one.
    EXPECT_FALSE(_hash_map_prepare_for_additions(&map.internal, HASH_MAP_MAX_KEYS + 1));
    EXPECT_EQ(map.internal.capacity, 0u);
    EXPECT_TRUE(_hash_map_prepare_for_additions(&map.internal, 100));
    EXPECT_EQ(map.internal.capacity, 512u);
    hash_map_free(&map.internal);
}
