// String set: every distinct text stored once, with dense, stable indices.
//
// A recording keeps all its texts here; events and images refer to them by index.
// `string_set_add` gives a text an index; `string_set_intern` stores it without one
// (used for summaries, which are not saved). Texts live in the arena passed to each
// call; the map's arrays are heap memory (`string_set_free`).
#pragma once

#include "base/base_seg_array.h"
#include "base/hash_map.h"

struct StringSet {
    HashMap(Str, I32) map; // stored copy -> index, or -1 for an interned text
    SegArray(Str) strings;
};

void string_set_init(StringSet *set);
void string_set_free(StringSet *set);
U32 string_set_add(StringSet *set, Arena *arena, const void *bytes, I64 count);
Str string_set_intern(StringSet *set, Arena *arena, const void *bytes, I64 count);
bool string_set_reserve(StringSet *set, Arena *arena, U32 n);
Str string_set_get(StringSet *set, U32 index);
inline U32 string_set_count(StringSet *set) { return sa_count(&set->strings); }

inline U32 string_set_add_str(StringSet *set, Arena *arena, Str s) { return string_set_add(set, arena, s.ptr, s.count); }
