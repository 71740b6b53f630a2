/*
 * Finds a key by walking control bytes from its hashed slot; keys and values sit in arrays indexed
 * by that same slot. A control byte is 0 for empty, 1 for a tombstone, or 0x80 and up for a full
 * slot, whose low seven bits come from the key's hash. Lookup, insertion and removal share probe,
 * which relies on insertion having grown the table first. Returned pointers point into the arrays,
 * so a rebuild or hash_map_free makes them stale.
 */
#include "base/hash_map.h"

#include <stdlib.h>
#include <string.h>

U64 hash_mix64(U64 h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Hashes eight bytes while hash_map_equal_pid compares four, so two keys for one pid must agree in
// the upper bytes too, or the lookup can miss.
U64 hash_map_hash_pid(const void *key) {
    U64 k;
    memcpy(&k, key, 8);
    return hash_mix64(k);
}

bool hash_map_equal_pid(const void *a, const void *b) {
    I32 x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x == y;
}

void hash_map_init(HashMapRaw *hm, HashMapHash *hash, HashMapEqual *equal, U32 key_size, U32 value_size) {
    Assert(hash && key_size > 0);
    *hm = HashMapRaw{};
    hm->hash = hash;
    hm->equal = equal;
    hm->key_size = key_size;
    hm->value_size = value_size;
}

static inline bool keys_equal(HashMapRaw *hm, const void *a, const void *b) {
    if (hm->equal) return hm->equal(a, b);
    return memcmp(a, b, hm->key_size) == 0;
}

// Returns the slot holding the key, else the first tombstone passed, else the empty slot reached.
static U32 probe(HashMapRaw *hm, const void *key, U8 *tag_out) {
    Assert(hm->key_size > 0);
    // At least one empty slot must remain, since that is what ends the loop for an absent key.
    Assert(hm->capacity > hm->value_count + hm->tombstone_count);
    U64 h = hash_mix64(hm->hash(key));
    U32 mask = hm->capacity - 1;
    U8 tag = (U8)((h >> 57) | 0x80);
    *tag_out = tag;
    U32 i = (U32)(h & mask);
    U32 tombstone = UINT32_MAX;
    for (;;) {
        U8 c = hm->control[i];
        if (c == tag && keys_equal(hm, hm->keys + (U64)i * hm->key_size, key)) return i;
        // The key may sit beyond a tombstone, so the search goes on; the first one is kept for an
        // insertion to reuse.
        if (c == HASH_MAP_TOMBSTONE && tombstone == UINT32_MAX) tombstone = i;
        if (c == HASH_MAP_EMPTY) return tombstone != UINT32_MAX ? tombstone : i;
        i = (i + 1) & mask;
    }
}

void *hash_map_get(HashMapRaw *hm, const void *key) {
    Assert(hm);
    Assert(hm->key_size > 0);
    Assert(hm->value_size > 0);
    if (hm->capacity == 0) return NULL;
    U8 tag;
    U32 slot = probe(hm, key, &tag);
    if (hm->control[slot] < 0x80) return NULL;
    return hm->values + (U64)slot * hm->value_size;
}

HashMapSlot hash_map_get_or_put(HashMapRaw *hm, const void *key) {
    Assert(hm);
    // Growing comes before the probe because a rebuild moves slots. At capacity 16 the threshold
    // is 8, so a call that finds seven keys in place rebuilds to 32, even if its own key is
    // already present.
    if ((U64)hm->tombstone_count + hm->value_count + 1 >= hm->grow_threshold) {
        Assert(_hash_map_prepare_for_additions(hm, 1));
    }
    U8 tag;
    U32 slot = probe(hm, key, &tag);
    Assert(slot < hm->capacity);
    bool found = hm->control[slot] >= 0x80;
    if (!found) {
        if (hm->control[slot] == HASH_MAP_TOMBSTONE) hm->tombstone_count--;
        hm->value_count++;
        hm->control[slot] = tag;
        memcpy(hm->keys + (U64)slot * hm->key_size, key, hm->key_size);
    }
    HashMapSlot result;
    result.key = hm->keys + (U64)slot * hm->key_size;
    // A new entry's value bytes are not set here; the caller must write them when found is false.
    result.value = hm->value_size ? hm->values + (U64)slot * hm->value_size : NULL;
    result.found = found;
    return result;
}

void *hash_map_remove(HashMapRaw *hm, const void *key) {
    Assert(hm);
    if (hm->capacity == 0) return NULL;
    U8 tag;
    U32 i = probe(hm, key, &tag);
    Assert(i < hm->capacity);
    if (hm->control[i] < 0x80) return NULL;
    Assert(hm->value_count >= 1);
    hm->value_count--;
    U32 mask = hm->capacity - 1;
    // With an empty slot next, no probe needs to pass through slot i, so it and the tombstones
    // just before it can become empty. With 4 a tombstone, 5 the key and 6 empty, both 4 and 5 end
    // up empty.
    if (hm->control[(i + 1) & mask] == HASH_MAP_EMPTY) {
        hm->control[i] = HASH_MAP_EMPTY;
        U32 j = (i - 1) & mask;
        while (hm->control[j] == HASH_MAP_TOMBSTONE) {
            hm->control[j] = HASH_MAP_EMPTY;
            hm->tombstone_count--;
            j = (j - 1) & mask;
        }
    } else {
        hm->control[i] = HASH_MAP_TOMBSTONE;
        hm->tombstone_count++;
    }
    return hm->value_size ? hm->values + (U64)i * hm->value_size : NULL;
}

bool _hash_map_prepare_for_additions(HashMapRaw *hm, U32 n) {
    U64 needed = (U64)hm->value_count + n;
    if (needed + hm->tombstone_count < hm->grow_threshold) return true;
    if (needed > HASH_MAP_MAX_KEYS) return false;
    U64 want = needed * 3 < 16 ? 16 : needed * 3;
    U64 new_capacity = 16;
    while (new_capacity < want) new_capacity <<= 1;
    // The table does not shrink: at capacity 64 with 5 keys and 26 tombstones, adding one wants
    // 32, so it is rebuilt at 64 just to drop the tombstones.
    if (new_capacity < hm->capacity) new_capacity = hm->capacity;
    Assert((new_capacity & (new_capacity - 1)) == 0 && new_capacity >= 16);
    Assert(new_capacity > hm->value_count);

    U8 *control = (U8 *)calloc(new_capacity, 1);
    U8 *keys = (U8 *)malloc(new_capacity * hm->key_size);
    U8 *values = hm->value_size ? (U8 *)malloc(new_capacity * hm->value_size) : NULL;
    if (!control || !keys || (hm->value_size && !values)) {
        free(control);
        free(keys);
        free(values);
        return false;
    }

    U8 *old_control = hm->control, *old_keys = hm->keys, *old_values = hm->values;
    U32 old_capacity = hm->capacity;
    hm->control = control;
    hm->keys = keys;
    hm->values = values;
    hm->capacity = (U32)new_capacity;
    hm->tombstone_count = 0;
    hm->grow_threshold = hm->capacity / 2;

    U32 mask = hm->capacity - 1;
    for (U32 s = 0; s < old_capacity; s++) {
        if (old_control[s] < 0x80) continue;
        const U8 *key = old_keys + (U64)s * hm->key_size;
        // Must match the slot and tag computed in probe. The keys are already distinct, so the
        // first empty slot will do without comparing.
        U64 h = hash_mix64(hm->hash(key));
        U32 i = (U32)(h & mask);
        while (control[i] != HASH_MAP_EMPTY) i = (i + 1) & mask;
        control[i] = (U8)((h >> 57) | 0x80);
        memcpy(keys + (U64)i * hm->key_size, key, hm->key_size);
        if (hm->value_size) memcpy(values + (U64)i * hm->value_size, old_values + (U64)s * hm->value_size, hm->value_size);
    }
    free(old_control);
    free(old_keys);
    free(old_values);
    return true;
}

void hash_map_free(HashMapRaw *hm) {
    free(hm->control);
    free(hm->keys);
    free(hm->values);
    *hm = HashMapRaw{};
}
