// Keyed archive: the arguments of one call on the recorder's socket.
//
// An archive is a run of entries, each a key, a type tag and a value:
//
//     U8 key length (1..255), key bytes, U8 tag, value
//
// Values by tag (integers little-endian):
//     IPC_TAG_I32           4 bytes
//     IPC_TAG_I64           8 bytes
//     IPC_TAG_BOOL          1 byte, nonzero = YES
//     IPC_TAG_NIL           nothing: a nil string, array or object
//     IPC_TAG_STRING        U32 length, the bytes exactly as given (not necessarily UTF-8)
//     IPC_TAG_STRING_ARRAY  U32 count, then count times (U32 length, bytes)
//     IPC_TAG_OBJECT        U8 class-name length, class name, U32 length, a nested archive
//
// Writers append entries to an `IpcBuffer`. Readers never trust the bytes:
// `ipc_archive_parse` checks the whole archive first (a malformed one is refused
// whole), and the getters read a missing key as 0 / NO / nil and treat a key of
// the wrong type as missing. When a key occurs twice, the first entry counts.
// Decoded strings are slices of the parsed bytes, valid as long as they are.
//
// Decoding allocates in proportion to the bytes, never to counts they claim: an
// archive of more than IPC_ARCHIVE_ENTRIES_MAX entries (at any depth) is malformed,
// so an index costs at most that many 40-byte entries, and a string array one 16-byte
// Str per element of at least 4 bytes: at most 4 arena bytes per byte, plus a few KiB.
#pragma once

#include "base/base_allocator.h"

// Neither the service nor its clients ever send or accept a larger frame.
#define IPC_FRAME_MAX (64ull << 20)
#define IPC_OBJECT_DEPTH_MAX 4
// An event has 14 keys, every other call at most one; the rest is room for keys a newer peer adds.
#define IPC_ARCHIVE_ENTRIES_MAX 64

#define IPC_TAG_I32 1
#define IPC_TAG_I64 2
#define IPC_TAG_BOOL 3
#define IPC_TAG_NIL 4
#define IPC_TAG_STRING 5
#define IPC_TAG_STRING_ARRAY 6
#define IPC_TAG_OBJECT 7

// A nil string has a null pointer; the empty string (`str_empty`) does not.
inline Str str_nil() { return Str{NULL, 0}; }
inline bool str_is_nil(Str s) { return s.ptr == NULL; }

// An array of strings; `items` null = nil, an empty array has a non-null `items`.
struct StrArray {
    Str *items;
    I64 count;
};

extern Str g_str_array_empty_item;
inline StrArray str_array_nil() { return StrArray{NULL, 0}; }
inline StrArray str_array_empty() { return StrArray{&g_str_array_empty_item, 0}; }

// Growable heap bytes: a frame is built in one and handed whole to the thread that sends it.
struct IpcBuffer {
    U8 *data;
    U64 count;
    U64 capacity;
};

void ipc_buffer_append(IpcBuffer *buffer, const void *bytes, U64 count);
void ipc_buffer_append_u8(IpcBuffer *buffer, U8 value);
void ipc_buffer_append_u32(IpcBuffer *buffer, U32 value);
void ipc_buffer_append_u64(IpcBuffer *buffer, U64 value);
void ipc_buffer_put_u32_at(IpcBuffer *buffer, U64 offset, U32 value);
void ipc_buffer_free(IpcBuffer *buffer);

U32 ipc_read_u32(const U8 *bytes);
U64 ipc_read_u64(const U8 *bytes);

// ---- Writing ------------------------------------------------------------------

void ipc_archive_put_i32(IpcBuffer *out, const char *key, I32 value);
void ipc_archive_put_i64(IpcBuffer *out, const char *key, I64 value);
void ipc_archive_put_bool(IpcBuffer *out, const char *key, bool value);
void ipc_archive_put_string(IpcBuffer *out, const char *key, Str value);       // nil -> IPC_TAG_NIL
void ipc_archive_put_string_array(IpcBuffer *out, const char *key, StrArray value);
// An object: begin, put its entries, end with the mark that begin returned.
U64 ipc_archive_begin_object(IpcBuffer *out, const char *key, const char *class_name);
void ipc_archive_end_object(IpcBuffer *out, U64 mark);

// Encoded sizes of entries, for callers that must know a frame's size before building it.
U64 ipc_archive_size_i32(const char *key);
U64 ipc_archive_size_i64(const char *key);
U64 ipc_archive_size_bool(const char *key);
U64 ipc_archive_size_string(const char *key, Str value);
U64 ipc_archive_size_string_array(const char *key, StrArray value);
U64 ipc_archive_size_object_header(const char *key, const char *class_name);

// ---- Reading ------------------------------------------------------------------

struct IpcArchiveEntry {
    Str key;
    U8 tag;
    Str value; // the raw value bytes (for an object: from its class-name length on)
};

struct IpcArchive {
    IpcArchiveEntry *entries;
    I64 count;
};

// Checks and indexes `bytes` (entries in `arena`). False when malformed: a
// truncated entry, an empty key, an unknown tag, a length beyond the end,
// objects nested deeper than IPC_OBJECT_DEPTH_MAX, or an archive (at any depth)
// of more than IPC_ARCHIVE_ENTRIES_MAX entries.
bool ipc_archive_parse(Arena *arena, Str bytes, IpcArchive *out);

I32 ipc_archive_get_i32(const IpcArchive *archive, const char *key);
I64 ipc_archive_get_i64(const IpcArchive *archive, const char *key);
// The value of an i64 entry, or `absent` when the key is missing or of another type.
I64 ipc_archive_get_i64_or(const IpcArchive *archive, const char *key, I64 absent);
bool ipc_archive_get_bool(const IpcArchive *archive, const char *key);
Str ipc_archive_get_string(const IpcArchive *archive, const char *key);
StrArray ipc_archive_get_string_array(Arena *arena, const IpcArchive *archive, const char *key);
// The nested archive of an object of class `class_name`; false (and an empty
// archive) when the key is missing, nil, not an object or of another class.
bool ipc_archive_get_object(Arena *arena, const IpcArchive *archive, const char *key,
                            const char *class_name, IpcArchive *out);
