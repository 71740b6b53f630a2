/*
 * Encodes calls into keyed archives and decodes them again. Writers append entries to a heap
 * buffer through one growing append path; an object's length is not known until its entries are
 * in, so it is written as a placeholder and patched afterwards. Reading goes through a
 * bounds-checked cursor: a parse validates the whole archive, nested objects included, and only
 * then builds an index of slices into the input. The getters rely on that validation and read
 * values without checking lengths again, so they need an archive filled by a successful parse, or
 * an empty one, and input bytes that stay alive and unchanged.
 */
#include "ipc/ipc_archive.h"

#include <stdlib.h>
#include <string.h>

// Only the address matters: it gives an empty array a non-null items pointer, which sets it apart
// from a nil one. It is shared, so it must not be freed.
Str g_str_array_empty_item;

// ---- Buffer -------------------------------------------------------------------

static void ipc_buffer_reserve(IpcBuffer *buffer, U64 extra) {
    // Keeps the sum below from wrapping to a small number, which would pass the capacity test and
    // let the append write past the block.
    Assert(extra <= UINT64_MAX - buffer->count);
    U64 needed = buffer->count + extra;
    if (needed <= buffer->capacity) return;
    // Capacity doubles from 256: a need of 1000 bytes goes 256, 512, 1024. Past half the U64 range
    // it jumps straight to the need, since doubling would wrap and the loop might not end.
    U64 capacity = buffer->capacity ? buffer->capacity : 256;
    while (capacity < needed) capacity = capacity > UINT64_MAX / 2 ? needed : capacity * 2;
    // With null data this allocates afresh, so a zeroed IpcBuffer is a valid start. The block may
    // move: hold offsets into the buffer across appends, not pointers.
    U8 *data = (U8 *)realloc(buffer->data, capacity);
    Assert(data && "out of memory for an IPC buffer");
    buffer->data = data;
    buffer->capacity = capacity;
}

void ipc_buffer_append(IpcBuffer *buffer, const void *bytes, U64 count) {
    // An empty append leaves the buffer untouched, and memcpy is not handed the null pointer that
    // may come with a zero count.
    if (count == 0) return;
    ipc_buffer_reserve(buffer, count);
    memcpy(buffer->data + buffer->count, bytes, count);
    buffer->count += count;
}

void ipc_buffer_append_u8(IpcBuffer *buffer, U8 value) { ipc_buffer_append(buffer, &value, 1); }

void ipc_buffer_append_u32(IpcBuffer *buffer, U32 value) {
    // Shifts fix the order as little-endian whatever the host's: 0x01020304 is written as 04 03 02
    // 01.
    U8 b[4] = {(U8)value, (U8)(value >> 8), (U8)(value >> 16), (U8)(value >> 24)};
    ipc_buffer_append(buffer, b, 4);
}

void ipc_buffer_append_u64(IpcBuffer *buffer, U64 value) {
    U8 b[8];
    for (int i = 0; i < 8; i++) b[i] = (U8)(value >> (8 * i));
    ipc_buffer_append(buffer, b, 8);
}

void ipc_buffer_put_u32_at(IpcBuffer *buffer, U64 offset, U32 value) {
    // Overwrites bytes that were already appended; the count does not change.
    Assert(offset + 4 <= buffer->count);
    U8 *p = buffer->data + offset;
    p[0] = (U8)value;
    p[1] = (U8)(value >> 8);
    p[2] = (U8)(value >> 16);
    p[3] = (U8)(value >> 24);
}

void ipc_buffer_free(IpcBuffer *buffer) {
    // Clearing the struct afterwards makes a second free harmless and lets the buffer be used
    // again.
    free(buffer->data);
    *buffer = IpcBuffer{};
}

// The casts come before the shifts because a U8 promotes to int, where a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
U32 ipc_read_u32(const U8 *b) { return (U32)b[0] | (U32)b[1] << 8 | (U32)b[2] << 16 | (U32)b[3] << 24; }

U64 ipc_read_u64(const U8 *b) {
    U64 v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | b[i];
    return v;
}

// ---- Writing ------------------------------------------------------------------

static U64 ipc_key_length(const char *key) {
    U64 n = strlen(key);
    // The length is stored in one byte, and the reader refuses a length of 0. Class names go
    // through this check too.
    Assert(n >= 1 && n <= 255);
    return n;
}

static void ipc_archive_put_key(IpcBuffer *out, const char *key, U8 tag) {
    U64 n = ipc_key_length(key);
    ipc_buffer_append_u8(out, (U8)n);
    ipc_buffer_append(out, key, n);
    ipc_buffer_append_u8(out, tag);
}

void ipc_archive_put_i32(IpcBuffer *out, const char *key, I32 value) {
    ipc_archive_put_key(out, key, IPC_TAG_I32);
    ipc_buffer_append_u32(out, (U32)value);
}

void ipc_archive_put_i64(IpcBuffer *out, const char *key, I64 value) {
    ipc_archive_put_key(out, key, IPC_TAG_I64);
    ipc_buffer_append_u64(out, (U64)value);
}

void ipc_archive_put_bool(IpcBuffer *out, const char *key, bool value) {
    ipc_archive_put_key(out, key, IPC_TAG_BOOL);
    ipc_buffer_append_u8(out, value ? 1 : 0);
}

static void ipc_put_bytes(IpcBuffer *out, Str s) {
    // The limit also ensures that the cast to U32 loses nothing.
    Assert(s.count >= 0 && (U64)s.count <= IPC_FRAME_MAX);
    ipc_buffer_append_u32(out, (U32)s.count);
    ipc_buffer_append(out, s.ptr, (U64)s.count);
}

void ipc_archive_put_string(IpcBuffer *out, const char *key, Str value) {
    // Nil is a bare key and tag. An empty string goes on to be written as IPC_TAG_STRING with
    // length 0, so the two stay distinct.
    if (str_is_nil(value)) {
        ipc_archive_put_key(out, key, IPC_TAG_NIL);
        return;
    }
    ipc_archive_put_key(out, key, IPC_TAG_STRING);
    ipc_put_bytes(out, value);
}

void ipc_archive_put_string_array(IpcBuffer *out, const char *key, StrArray value) {
    if (!value.items) {
        ipc_archive_put_key(out, key, IPC_TAG_NIL);
        return;
    }
    Assert(value.count >= 0 && (U64)value.count <= IPC_FRAME_MAX);
    ipc_archive_put_key(out, key, IPC_TAG_STRING_ARRAY);
    ipc_buffer_append_u32(out, (U32)value.count);
    // Elements have no tag of their own, so a nil element is written with length 0 and reads back
    // as the empty string.
    for (I64 i = 0; i < value.count; i++) ipc_put_bytes(out, value.items[i]);
}

U64 ipc_archive_begin_object(IpcBuffer *out, const char *key, const char *class_name) {
    ipc_archive_put_key(out, key, IPC_TAG_OBJECT);
    U64 n = ipc_key_length(class_name);
    ipc_buffer_append_u8(out, (U8)n);
    ipc_buffer_append(out, class_name, n);
    // The mark is the offset of the length field, which holds 0 until ipc_archive_end_object fills
    // it in. An offset stays valid when the buffer moves.
    U64 mark = out->count;
    ipc_buffer_append_u32(out, 0);
    return mark;
}

void ipc_archive_end_object(IpcBuffer *out, U64 mark) {
    // The length runs from after its own 4 bytes to the current end of the buffer, so end the
    // object before appending anything that belongs outside it. With mark 20 and count 28 the
    // nested archive is 4 bytes.
    U64 length = out->count - mark - 4;
    Assert(length <= IPC_FRAME_MAX);
    ipc_buffer_put_u32_at(out, mark, (U32)length);
}

// The size functions must change together with the matching put functions. An i32 under the key
// "pid" takes 1 + 3 + 1 + 4 = 9 bytes.
static U64 ipc_entry_header_size(const char *key) { return 1 + ipc_key_length(key) + 1; }

U64 ipc_archive_size_i32(const char *key) { return ipc_entry_header_size(key) + 4; }
U64 ipc_archive_size_i64(const char *key) { return ipc_entry_header_size(key) + 8; }
U64 ipc_archive_size_bool(const char *key) { return ipc_entry_header_size(key) + 1; }

U64 ipc_archive_size_string(const char *key, Str value) {
    if (str_is_nil(value)) return ipc_entry_header_size(key);
    return ipc_entry_header_size(key) + 4 + (U64)value.count;
}

U64 ipc_archive_size_string_array(const char *key, StrArray value) {
    if (!value.items) return ipc_entry_header_size(key);
    U64 size = ipc_entry_header_size(key) + 4;
    for (I64 i = 0; i < value.count; i++) size += 4 + (U64)value.items[i].count;
    return size;
}

// Covers the object up to and including its length field; the caller adds the sizes of the nested
// entries.
U64 ipc_archive_size_object_header(const char *key, const char *class_name) {
    return ipc_entry_header_size(key) + 1 + ipc_key_length(class_name) + 4;
}

// ---- Reading ------------------------------------------------------------------

struct IpcCursor {
    const U8 *at;
    U64 left;
};

static bool ipc_cursor_take(IpcCursor *c, U64 n, const U8 **bytes) {
    // Comparing with what is left, before moving the pointer, cannot overflow however large n is.
    // A refused take leaves the cursor where it was.
    if (n > c->left) return false;
    *bytes = c->at;
    c->at += n;
    c->left -= n;
    return true;
}

static bool ipc_cursor_u8(IpcCursor *c, U8 *value) {
    const U8 *b;
    if (!ipc_cursor_take(c, 1, &b)) return false;
    *value = b[0];
    return true;
}

static bool ipc_cursor_u32(IpcCursor *c, U32 *value) {
    const U8 *b;
    if (!ipc_cursor_take(c, 4, &b)) return false;
    *value = ipc_read_u32(b);
    return true;
}

static bool ipc_cursor_bytes(IpcCursor *c, Str *s) {
    U32 n;
    const U8 *b;
    if (!ipc_cursor_u32(c, &n) || !ipc_cursor_take(c, n, &b)) return false;
    *s = Str{(U8 *)b, (I64)n};
    return true;
}

// Declared ahead because checking a value and checking an archive call each other for nested
// objects.
static bool ipc_archive_check(Str bytes, int depth, I64 *entry_count);

// Skips one value of `tag`; false when malformed.
static bool ipc_cursor_value(IpcCursor *c, U8 tag, int depth) {
    const U8 *b;
    switch (tag) {
    case IPC_TAG_I32: return ipc_cursor_take(c, 4, &b);
    case IPC_TAG_I64: return ipc_cursor_take(c, 8, &b);
    case IPC_TAG_BOOL: return ipc_cursor_take(c, 1, &b);
    case IPC_TAG_NIL: return true;
    case IPC_TAG_STRING: {
        Str s;
        return ipc_cursor_bytes(c, &s);
    }
    case IPC_TAG_STRING_ARRAY: {
        U32 count;
        if (!ipc_cursor_u32(c, &count)) return false;
        // Every element takes at least its 4-byte length: refuse counts the bytes cannot hold.
        if ((U64)count > c->left / 4) return false;
        // The count test only bounds this loop; each element's length is still checked against the
        // bytes left.
        for (U32 i = 0; i < count; i++) {
            Str s;
            if (!ipc_cursor_bytes(c, &s)) return false;
        }
        return true;
    }
    case IPC_TAG_OBJECT: {
        U8 name_length;
        Str nested;
        I64 nested_count;
        if (!ipc_cursor_u8(c, &name_length) || name_length == 0) return false;
        if (!ipc_cursor_take(c, name_length, &b)) return false;
        if (!ipc_cursor_bytes(c, &nested)) return false;
        // The outermost archive has depth 0, so objects nest up to four levels and a fifth is
        // refused. This also bounds the recursion.
        if (depth + 1 > IPC_OBJECT_DEPTH_MAX) return false;
        return ipc_archive_check(nested, depth + 1, &nested_count);
    }
    default: return false;
    }
}

static bool ipc_cursor_entry(IpcCursor *c, int depth, IpcArchiveEntry *entry) {
    U8 key_length;
    const U8 *key;
    if (!ipc_cursor_u8(c, &key_length) || key_length == 0) return false;
    if (!ipc_cursor_take(c, key_length, &key)) return false;
    if (!ipc_cursor_u8(c, &entry->tag)) return false;
    const U8 *value_start = c->at;
    if (!ipc_cursor_value(c, entry->tag, depth)) return false;
    entry->key = Str{(U8 *)key, key_length};
    // The value keeps its own length or count prefix, which the getters decode later; for a nil
    // entry it is empty.
    entry->value = Str{(U8 *)value_start, (I64)(c->at - value_start)};
    return true;
}

static bool ipc_archive_check(Str bytes, int depth, I64 *entry_count) {
    IpcCursor c = {bytes.ptr, (U64)bytes.count};
    // Entries are counted per archive: a nested one starts again from 0. No bytes at all is a
    // valid archive with no entries.
    I64 n = 0;
    while (c.left > 0) {
        // A frame of 3-byte entries would otherwise cost 40 bytes of index per 3 it sends.
        if (n == IPC_ARCHIVE_ENTRIES_MAX) return false;
        IpcArchiveEntry entry;
        if (!ipc_cursor_entry(&c, depth, &entry)) return false;
        n++;
    }
    *entry_count = n;
    return true;
}

bool ipc_archive_parse(Arena *arena, Str bytes, IpcArchive *out) {
    *out = IpcArchive{};
    I64 count;
    // The first pass allocates nothing, so malformed input costs no arena memory and the index can
    // be sized exactly. A negative count must be stopped here, as it would turn into a huge
    // unsigned length.
    if (bytes.count < 0 || !ipc_archive_check(bytes, 0, &count)) return false;
    if (count == 0) return true;
    out->entries = push_array(arena, IpcArchiveEntry, count);
    IpcCursor c = {bytes.ptr, (U64)bytes.count};
    for (I64 i = 0; i < count; i++) {
        bool ok = ipc_cursor_entry(&c, 0, &out->entries[i]);
        // The second pass reads the same bytes at the same depth, so it can fail only if they
        // changed in between.
        Assert(ok);
    }
    out->count = count;
    return true;
}

static const IpcArchiveEntry *ipc_archive_find(const IpcArchive *archive, const char *key, U8 tag) {
    Str k = str_from_cstr(key);
    for (I64 i = 0; i < archive->count; i++) {
        const IpcArchiveEntry *e = &archive->entries[i];
        // The search ends at the first entry with this key even if its tag differs. If "x" occurs
        // as a string and then as an i32, asking for the i32 finds nothing.
        if (str_equal(e->key, k)) return e->tag == tag ? e : NULL;
    }
    return NULL;
}

I32 ipc_archive_get_i32(const IpcArchive *archive, const char *key) {
    const IpcArchiveEntry *e = ipc_archive_find(archive, key, IPC_TAG_I32);
    return e ? (I32)ipc_read_u32(e->value.ptr) : 0;
}

I64 ipc_archive_get_i64(const IpcArchive *archive, const char *key) {
    const IpcArchiveEntry *e = ipc_archive_find(archive, key, IPC_TAG_I64);
    return e ? (I64)ipc_read_u64(e->value.ptr) : 0;
}

I64 ipc_archive_get_i64_or(const IpcArchive *archive, const char *key, I64 absent) {
    const IpcArchiveEntry *e = ipc_archive_find(archive, key, IPC_TAG_I64);
    // Lets a caller tell a stored 0 from a missing entry, which ipc_archive_get_i64 cannot do.
    return e ? (I64)ipc_read_u64(e->value.ptr) : absent;
}

bool ipc_archive_get_bool(const IpcArchive *archive, const char *key) {
    const IpcArchiveEntry *e = ipc_archive_find(archive, key, IPC_TAG_BOOL);
    return e ? e->value.ptr[0] != 0 : false;
}

Str ipc_archive_get_string(const IpcArchive *archive, const char *key) {
    const IpcArchiveEntry *e = ipc_archive_find(archive, key, IPC_TAG_STRING);
    if (!e) return str_nil();
    // The value begins with its 4-byte length, so the text starts at offset 4.
    U32 n = ipc_read_u32(e->value.ptr);
    // A non-null pointer even for the empty string: empty is not nil.
    return n ? Str{e->value.ptr + 4, (I64)n} : str_empty();
}

StrArray ipc_archive_get_string_array(Arena *arena, const IpcArchive *archive, const char *key) {
    const IpcArchiveEntry *e = ipc_archive_find(archive, key, IPC_TAG_STRING_ARRAY);
    // A nil array carries IPC_TAG_NIL, which does not match the wanted tag, so it comes back as
    // nil by this same path.
    if (!e) return str_array_nil();
    IpcCursor c = {e->value.ptr, (U64)e->value.count};
    U32 count = 0; // checked when the archive was parsed
    ipc_cursor_u32(&c, &count);
    if (count == 0) return str_array_empty();
    // Only the Str items go into the arena; their characters stay in the parsed bytes.
    StrArray a = {push_array(arena, Str, count), (I64)count};
    for (U32 i = 0; i < count; i++) {
        ipc_cursor_bytes(&c, &a.items[i]);
        if (a.items[i].count == 0) a.items[i] = str_empty();
    }
    return a;
}

bool ipc_archive_get_object(Arena *arena, const IpcArchive *archive, const char *key,
                            const char *class_name, IpcArchive *out) {
    *out = IpcArchive{};
    const IpcArchiveEntry *e = ipc_archive_find(archive, key, IPC_TAG_OBJECT);
    if (!e) return false;
    IpcCursor c = {e->value.ptr, (U64)e->value.count};
    U8 name_length = 0;
    const U8 *name = NULL;
    Str nested = {};
    // Walks the same fields in the same order as the object case of ipc_cursor_value, which has
    // already accepted them, so the results need no test.
    ipc_cursor_u8(&c, &name_length);
    ipc_cursor_take(&c, name_length, &name);
    ipc_cursor_bytes(&c, &nested);
    // Another class is treated like a missing key, with the output left empty.
    if (!str_equal(Str{(U8 *)name, name_length}, str_from_cstr(class_name))) return false;
    // Already checked when the enclosing archive was parsed.
    bool ok = ipc_archive_parse(arena, nested, out);
    // This parse starts again at depth 0, which permits more nesting than the earlier check did,
    // so what passed then passes now.
    Assert(ok);
    return true;
}
