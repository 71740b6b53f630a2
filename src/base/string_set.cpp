/*
 * Keeps one arena copy of each distinct text, with a map from text to index and a list from index
 * back to text. Adding and interning both go through intern_slot, which stores a new text with
 * index -1; string_set_add then replaces a negative index with the text's position in the list, so
 * an interned text can be numbered later without a second copy.
 */
#include "base/string_set.h"

static U64 str_key_hash(const void *key) { return str_hash(*(const Str *)key); }
static bool str_key_equal(const void *a, const void *b) { return str_equal(*(const Str *)a, *(const Str *)b); }

void string_set_init(StringSet *set) {
    *set = StringSet{};
    hash_map_init(&set->map.internal, str_key_hash, str_key_equal, sizeof(Str), sizeof(I32));
}

void string_set_free(StringSet *set) { hash_map_free(&set->map.internal); }

static HashMapSlot intern_slot(StringSet *set, Arena *arena, const void *bytes, I64 count) {
    Str text = count <= 0 ? str_empty() : Str{(U8 *)bytes, count};
    HashMapSlot slot = hm_get_or_put(&set->map, &text);
    if (!slot.found) {
        // The new map key still points at the caller's bytes, so it must be replaced by the arena
        // copy before those bytes go away.
        Str stored = str_copy_str(arena, text);
        *(Str *)slot.key = stored;
        *(I32 *)slot.value = -1;
    }
    return slot;
}

Str string_set_intern(StringSet *set, Arena *arena, const void *bytes, I64 count) {
    return *(Str *)intern_slot(set, arena, bytes, count).key;
}

U32 string_set_add(StringSet *set, Arena *arena, const void *bytes, I64 count) {
    HashMapSlot slot = intern_slot(set, arena, bytes, count);
    I32 *value = (I32 *)slot.value;
    I64 index = *value;
    if (index < 0) {
        index = sa_count(&set->strings);
        *value = (I32)index;
        sa_reserve(&set->strings, arena, 1, false);
        *sa_at(&set->strings, sa_count(&set->strings)) = *(Str *)slot.key;
        sa_count(&set->strings) += 1;
    }
    Assert(index >= 0);
    Assert(index < sa_count(&set->strings));
    return (U32)index;
}

bool string_set_reserve(StringSet *set, Arena *arena, U32 n) {
    // Keeps indices within the I32 that the map stores.
    if ((U64)sa_count(&set->strings) + n >= 2147483648ull) return false;
    if (!_hash_map_prepare_for_additions(&set->map.internal, n)) return false;
    sa_reserve(&set->strings, arena, n, true);
    return true;
}

Str string_set_get(StringSet *set, U32 index) {
    Assert(index < sa_count(&set->strings));
    return *sa_at(&set->strings, index);
}
