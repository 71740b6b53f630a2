// Open-addressing hash map with a one-byte control array.
//
// Keys and values are fixed-size raw bytes; each instance gets a hash function and
// optionally an equality function. Capacity is a power of two (0 or >= 16), probing
// is linear, and the table is rebuilt before full slots plus tombstones reach half
// of it. The arrays are heap memory owned by the map (`hash_map_free`).
//
// Typed front end: declare `HashMap(K, V) m;`, call `hash_map_init(&m.internal,
// ...)`, then use `hm_get(&m, &key)`, `hm_get_or_put(&m, &key)`, `hm_remove(&m,
// &key)`. A map with value size 0 is a set (declare with `HashSet(K)`).
#pragma once

#include "base/base_core.h"

#define HASH_MAP_EMPTY 0
#define HASH_MAP_TOMBSTONE 1
#define HASH_MAP_MAX_KEYS 715827882u

typedef U64 HashMapHash(const void *key);
typedef bool HashMapEqual(const void *a, const void *b);

struct HashMapRaw {
    U8 *control;
    U8 *keys;
    U8 *values;
    HashMapHash *hash;
    HashMapEqual *equal; // null: compare key_size bytes
    U32 key_size;
    U32 value_size;
    U32 tombstone_count;
    U32 value_count;
    U32 capacity;
    U32 grow_threshold;
};

struct HashMapSlot {
    void *key;
    void *value; // null for a set
    bool found;
};

void hash_map_init(HashMapRaw *hm, HashMapHash *hash, HashMapEqual *equal, U32 key_size, U32 value_size);
void *hash_map_get(HashMapRaw *hm, const void *key);
HashMapSlot hash_map_get_or_put(HashMapRaw *hm, const void *key);
void *hash_map_remove(HashMapRaw *hm, const void *key);
bool _hash_map_prepare_for_additions(HashMapRaw *hm, U32 n);
void hash_map_free(HashMapRaw *hm);

// The MurmurHash3 64-bit finaliser, also the hash of pid keys.
U64 hash_mix64(U64 h);
U64 hash_map_hash_pid(const void *key);  // 8-byte pid
bool hash_map_equal_pid(const void *a, const void *b); // compares the low 32 bits

#define HashMap(K, V)                                                                              \
    union {                                                                                        \
        HashMapRaw internal;                                                                       \
        K *_key;                                                                                   \
        V *_value;                                                                                 \
    }
#define HashSet(K)                                                                                 \
    union {                                                                                        \
        HashMapRaw internal;                                                                       \
        K *_key;                                                                                   \
    }

// Type check of a key pointer against the map's key type.
template <typename K> inline const K *hm_key_check(K *, const K *key) { return key; }

#define hm_get(m, k) ((decltype((m)->_value))hash_map_get(&(m)->internal, hm_key_check((m)->_key, (k))))
#define hm_get_or_put(m, k) hash_map_get_or_put(&(m)->internal, hm_key_check((m)->_key, (k)))
#define hm_remove(m, k) ((decltype((m)->_value))hash_map_remove(&(m)->internal, hm_key_check((m)->_key, (k))))
