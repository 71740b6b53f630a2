#include "model/save_open.h"

#include <string.h>
#include <unistd.h>

#include "os/os.h"

// ---- Little-endian encoding ------------------------------------------------------

struct ByteWriter {
    U8 *at;
};

static inline void put_u8(ByteWriter *w, U8 v) { *w->at++ = v; }
static inline void put_u16(ByteWriter *w, U16 v) {
    for (int i = 0; i < 2; i++) *w->at++ = (U8)(v >> (8 * i));
}
static inline void put_u32(ByteWriter *w, U32 v) {
    for (int i = 0; i < 4; i++) *w->at++ = (U8)(v >> (8 * i));
}
static inline void put_u64(ByteWriter *w, U64 v) {
    for (int i = 0; i < 8; i++) *w->at++ = (U8)(v >> (8 * i));
}

struct ByteReader {
    const U8 *at;
    const U8 *end;
};

static inline bool has_bytes(ByteReader *r, U64 n) { return (U64)(r->end - r->at) >= n; }
static inline U8 get_u8(ByteReader *r) { return *r->at++; }
static inline U16 get_u16(ByteReader *r) {
    U16 v = (U16)(r->at[0] | (r->at[1] << 8));
    r->at += 2;
    return v;
}
static inline U32 get_u32(ByteReader *r) {
    U32 v = 0;
    for (int i = 0; i < 4; i++) v |= (U32)r->at[i] << (8 * i);
    r->at += 4;
    return v;
}
static inline U64 get_u64(ByteReader *r) {
    U64 v = 0;
    for (int i = 0; i < 8; i++) v |= (U64)r->at[i] << (8 * i);
    r->at += 8;
    return v;
}

// ---- Save ------------------------------------------------------------------------

// Largest record: prefix, exec payload without arguments.
#define RECORD_FIXED_MAX (17 + 20)
#define SAVE_BUFFER_SIZE (1 << 20)
// How far processes may move among their siblings while a file is opened: events
// recorded out of time order (threads of the recorder, a clock set back) move a
// process past a few siblings now and then.
#define OPEN_REPOSITION_STEPS_PER_EVENT 64ull
#define OPEN_REPOSITION_STEPS_FREE (1ull << 22)

static bool write_bytes(FILE *f, const void *bytes, U64 count) {
    return count == 0 || fwrite(bytes, 1, count, f) == count;
}

int capture_save(Str path, Capture *capture) {
    if (path.count <= 0 || !capture) return 1;

    ArenaTemp scratch = scratch_begin(NULL, 0);
    OsTempFile temp = os_create_temp_file(scratch.arena, os_path_directory(path));
    if (!temp.file) {
        scratch_end(scratch);
        return 1;
    }

    U32 n = string_set_count(&capture->strings);
    U64 e = capture->events_count;
    U64 string_bytes = 0;
    for (U32 i = 0; i < n; i++) {
        Str str = string_set_get(&capture->strings, i);
        Assert(str.count >= 0);
        string_bytes += (U64)str.count;
    }

    U8 *buffer = (U8 *)arena_push(scratch.arena, SAVE_BUFFER_SIZE, 8);
    bool ok = true;

    ByteWriter w = {buffer};
    memcpy(w.at, QRL_FILE_MAGIC, 4);
    w.at += 4;
    put_u32(&w, QRL_FILE_VERSION);
    put_u32(&w, capture->has_dropped_events ? 1 : 0);
    put_u64(&w, e);
    put_u32(&w, n);
    put_u64(&w, string_bytes);
    put_u16(&w, capture->app_version.major);
    put_u16(&w, capture->app_version.minor);
    put_u16(&w, capture->app_version.patch);
    put_u8(&w, capture->os);
    put_u8(&w, capture->arch);
    put_u16(&w, capture->os_version.major);
    put_u16(&w, capture->os_version.minor);
    put_u16(&w, capture->os_version.patch);
    Assert(w.at - buffer == QRL_FILE_HEADER_SIZE);
    ok = ok && write_bytes(temp.file, buffer, QRL_FILE_HEADER_SIZE);

    for (U32 i = 0; i < n && ok; i++) {
        Str str = string_set_get(&capture->strings, i);
        ok = write_bytes(temp.file, str.ptr, (U64)str.count);
    }

    w.at = buffer;
    U64 offset = 0;
    for (U32 i = 0; i < n && ok; i++) {
        if (w.at - buffer > SAVE_BUFFER_SIZE - 16) {
            ok = write_bytes(temp.file, buffer, (U64)(w.at - buffer));
            w.at = buffer;
        }
        Str str = string_set_get(&capture->strings, i);
        put_u64(&w, offset);
        put_u64(&w, (U64)str.count);
        offset += (U64)str.count;
    }
    ok = ok && write_bytes(temp.file, buffer, (U64)(w.at - buffer));

    w.at = buffer;
    EventsChunk *chunk = capture->first_event_chunk;
    for (U64 i = 0; i < e && ok; i++) {
        if (i > 0 && i % EVENTS_PER_CHUNK == 0) chunk = chunk->next;
        Assert(chunk);
        const CaptureEvent *ev = &chunk->events[i % EVENTS_PER_CHUNK];
        U64 need = RECORD_FIXED_MAX + (ev->kind == CAPTURE_EVENT_EXEC ? 4ull * ev->exec.arg_count : 0);
        if ((U64)(w.at - buffer) + need > SAVE_BUFFER_SIZE) {
            ok = write_bytes(temp.file, buffer, (U64)(w.at - buffer));
            w.at = buffer;
        }
        // An exec with more arguments than the buffer holds is written piecewise.
        U8 *big = NULL;
        ByteWriter rw = w;
        if (need > SAVE_BUFFER_SIZE) {
            big = (U8 *)arena_push(scratch.arena, need, 8);
            rw.at = big;
        }
        put_u8(&rw, ev->kind);
        put_u64(&rw, (U64)ev->time);
        put_u64(&rw, (U64)ev->pid);
        switch (ev->kind) {
        case CAPTURE_EVENT_FORK: put_u64(&rw, (U64)ev->fork.parent_pid); break;
        case CAPTURE_EVENT_EXIT: put_u64(&rw, (U64)ev->exit.status); break;
        case CAPTURE_EVENT_EXEC:
            put_u32(&rw, ev->exec.executable);
            put_u32(&rw, ev->exec.cwd);
            put_u32(&rw, ev->exec.script);
            put_u32(&rw, ev->exec.arg_count);
            for (U32 a = 0; a < ev->exec.arg_count; a++) put_u32(&rw, ev->exec.args[a]);
            break;
        case CAPTURE_EVENT_FILE:
            put_u32(&rw, ev->file.path);
            put_u8(&rw, (U8)(ev->file.read + (ev->file.write ? 2 : 0)));
            break;
        case CAPTURE_EVENT_ATTACH:
        case CAPTURE_EVENT_EXISTING:
            put_u64(&rw, (U64)ev->attach.parent_pid);
            put_u32(&rw, ev->attach.executable);
            put_u32(&rw, ev->attach.command_line);
            put_u32(&rw, ev->attach.cwd);
            break;
        default: Unreachable();
        }
        if (big) ok = write_bytes(temp.file, big, (U64)(rw.at - big));
        else w = rw;
    }
    ok = ok && write_bytes(temp.file, buffer, (U64)(w.at - buffer));

    // The data must be on disk before the rename makes it the recording.
    ok = fflush(temp.file) == 0 && ok;
    ok = ferror(temp.file) == 0 && ok;
    ok = fsync(fileno(temp.file)) == 0 && ok;
    ok = fclose(temp.file) == 0 && ok;

    int result = 1;
    if (ok && os_rename_file(temp.path, path)) {
        capture->saved_events_count = e;
        result = 0;
    } else {
        os_delete_file(temp.path);
    }
    scratch_end(scratch);
    return result;
}

// ---- Open ------------------------------------------------------------------------

// String id with the +1 convention: 0 or at most string_count.
static inline bool valid_id(U32 id, U32 string_count) { return id <= string_count; }
// Plain string index.
static inline bool valid_index(U32 index, U32 string_count) { return index < string_count; }

static bool open_replay(Str file, Capture *capture) {
    if (file.count < QRL_FILE_HEADER_SIZE) return false;
    ByteReader r = {file.ptr, file.ptr + file.count};
    if (memcmp(r.at, QRL_FILE_MAGIC, 4) != 0) return false;
    r.at += 4;
    U32 version = get_u32(&r);
    U32 dropped = get_u32(&r);
    U64 events_count = get_u64(&r);
    U32 string_count = get_u32(&r);
    U64 string_bytes = get_u64(&r);
    CaptureVersion app_version, os_version;
    app_version.major = get_u16(&r);
    app_version.minor = get_u16(&r);
    app_version.patch = get_u16(&r);
    U8 os = get_u8(&r);
    U8 arch = get_u8(&r);
    os_version.major = get_u16(&r);
    os_version.minor = get_u16(&r);
    os_version.patch = get_u16(&r);

    if (os > OS_OTHER || arch > 4) return false;
    if (version < QRL_FILE_OLDEST_VERSION || version > QRL_FILE_VERSION) return false;
    U64 after_header = (U64)file.count - QRL_FILE_HEADER_SIZE;
    if (string_bytes > after_header) return false;
    if ((U64)string_count * 16 > after_header - string_bytes) return false;

    capture_init(capture);
    capture->app_version = app_version;
    capture->os_version = os_version;
    capture->os = os;
    capture->arch = arch;
    capture->has_dropped_events = (dropped & 1) != 0;

    if (!string_set_reserve(&capture->strings, &capture->arena, string_count)) return false;
    if (!_hash_map_prepare_for_additions(&capture->io_event_read_dedup_map.internal, string_count)) return false;
    if (!_hash_map_prepare_for_additions(&capture->io_event_write_dedup_map.internal, string_count)) return false;

    const U8 *string_data = r.at;
    r.at += string_bytes;
    for (U32 i = 0; i < string_count; i++) {
        U64 offset = get_u64(&r);
        U64 length = get_u64(&r);
        if (offset > string_bytes || length > string_bytes - offset) return false;
        if (string_set_add(&capture->strings, &capture->arena, string_data + offset, (I64)length) != i) return false;
    }

    for (U64 i = 0; i < events_count; i++) {
        if (!has_bytes(&r, 17)) return false;
        CaptureEvent ev;
        memset(&ev, 0, sizeof(ev));
        ev.kind = get_u8(&r);
        ev.time = (I64)get_u64(&r);
        ev.pid = (I64)get_u64(&r);
        switch (ev.kind) {
        case CAPTURE_EVENT_FORK: {
            if (!has_bytes(&r, 8)) return false;
            I64 other = (I64)get_u64(&r);
            if (version == 4) {
                // Version 4 stored the parent in the prefix and the child in the payload.
                ev.fork.parent_pid = ev.pid;
                ev.pid = other;
            } else {
                ev.fork.parent_pid = other;
            }
        } break;
        case CAPTURE_EVENT_EXIT:
            if (!has_bytes(&r, 8)) return false;
            ev.exit.status = (I64)get_u64(&r);
            break;
        case CAPTURE_EVENT_EXEC: {
            if (!has_bytes(&r, 16)) return false;
            ev.exec.executable = get_u32(&r);
            ev.exec.cwd = get_u32(&r);
            ev.exec.script = get_u32(&r);
            U32 arg_count = get_u32(&r);
            if (!valid_id(ev.exec.executable, string_count) || !valid_id(ev.exec.cwd, string_count) ||
                !valid_id(ev.exec.script, string_count))
                return false;
            if (!has_bytes(&r, 4ull * arg_count)) return false;
            ev.exec.arg_count = arg_count;
            ev.exec.args = NULL;
            if (arg_count > 0) {
                ev.exec.args = push_array(&capture->arena, U32, arg_count);
                for (U32 a = 0; a < arg_count; a++) {
                    U32 index = get_u32(&r);
                    if (!valid_index(index, string_count)) return false;
                    ev.exec.args[a] = index;
                }
            }
        } break;
        case CAPTURE_EVENT_FILE: {
            if (!has_bytes(&r, 5)) return false;
            ev.file.path = get_u32(&r);
            U8 flags = get_u8(&r);
            if (!valid_index(ev.file.path, string_count)) return false;
            ev.file.read = flags & 1;
            ev.file.write = (flags >> 1) & 1;
        } break;
        case CAPTURE_EVENT_ATTACH:
        case CAPTURE_EVENT_EXISTING: {
            if (ev.kind == CAPTURE_EVENT_EXISTING && version < 8) return false;
            bool has_cwd = version >= 7;
            if (!has_bytes(&r, has_cwd ? 20 : 16)) return false;
            ev.attach.parent_pid = (I64)get_u64(&r);
            ev.attach.executable = get_u32(&r);
            ev.attach.command_line = get_u32(&r);
            ev.attach.cwd = has_cwd ? get_u32(&r) : 0;
            if (!valid_id(ev.attach.executable, string_count) || !valid_id(ev.attach.command_line, string_count) ||
                !valid_id(ev.attach.cwd, string_count))
                return false;
        } break;
        default: return false;
        }
        capture_add_event(capture, &ev);
        // Events far out of time order would move processes past many siblings each
        // (hours for a crafted file): more than a recording ever needs is refused.
        if (capture->reposition_steps > OPEN_REPOSITION_STEPS_PER_EVENT * capture->events_count + OPEN_REPOSITION_STEPS_FREE) {
            return false;
        }
    }

    capture_layout(capture);
    capture->saved_events_count = capture->events_count;
    return true;
}

int capture_open_bytes(Str bytes, Capture *capture) {
    Assert(capture);
    memset(capture, 0, sizeof(*capture));
    if (bytes.count <= 0 || !bytes.ptr) return 1;
    if (!open_replay(bytes, capture)) {
        capture_free(capture);
        return 1;
    }
    return 0;
}

int capture_open(Str path, Capture *capture) {
    Assert(capture && path.ptr && path.count > 0);
    memset(capture, 0, sizeof(*capture));
    // The file gets an arena of its own, released at once, so a large recording
    // does not stay in this thread's scratch memory for the rest of its life.
    Arena file_arena = {};
    arena_start(&file_arena);
    Str file = os_read_entire_file(&file_arena, path);
    int result = capture_open_bytes(file, capture);
    arena_release(&file_arena);
    return result;
}
