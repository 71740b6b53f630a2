#include "model/save_open.h"

#include <errno.h>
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

static int file_failed(CaptureFileError *error, U8 kind, I32 os_errno) {
    if (error) *error = CaptureFileError{kind, os_errno, 0};
    return 1;
}

// ---- Save ------------------------------------------------------------------------

// Largest record: prefix, exit payload (status and costs).
#define RECORD_FIXED_MAX (17 + 8 + 8 * EXIT_COST_COUNT)
// Since version 9 an exit record carries what the process cost, -1 where unknown, in
// the order of ProcessResources.
#define EXIT_COST_COUNT 5
#define EXIT_COSTS_VERSION 9
// A file record's flags byte. Append came after version 9 was out, in the same version:
// readers of version 9 take the bits they know and ignore the others, so an older qrl
// opens a newer file as before (without the appends), and a file written before has
// no appends. Append counts only with write.
#define FILE_FLAG_READ 1
#define FILE_FLAG_WRITE 2
#define FILE_FLAG_APPEND 4
#define SAVE_BUFFER_SIZE (1 << 20)
// How far processes may move among their siblings while a file is opened: events
// recorded out of time order (threads of the recorder, a clock set back) move a
// process past a few siblings now and then.
#define OPEN_REPOSITION_STEPS_PER_EVENT 64ull
#define OPEN_REPOSITION_STEPS_FREE (1ull << 22)
// The format's version grows by one with each change: a number this large was never
// written by any Quorlin, only bytes of something else that follow the magic.
#define OPEN_VERSION_IMPLAUSIBLE (1u << 16)

// The header's dropped-events field. Bit 0: events were dropped, all that readers
// before the cut-short mark look at (`& 1`), so they still open such a file and say
// that events were dropped. Bit 1: the recording was cut short; bits 2..31 then say
// when, in milliseconds after the log's first event (saturating, about 12 days).
#define DROPPED_FIELD_EVENTS 1u
#define DROPPED_FIELD_CUT_SHORT 2u
#define DROPPED_FIELD_MS_SHIFT 2
#define DROPPED_FIELD_MS_MAX ((1u << 30) - 1)

// The log's first event, which the cut-short time counts from; 0 for an empty log.
static I64 first_event_time(Capture *capture) {
    return capture->events_count > 0 ? capture_event_at(capture, 0)->time : 0;
}

static U32 dropped_field_of(Capture *capture) {
    U32 field = capture->has_dropped_events || capture->cut_short ? DROPPED_FIELD_EVENTS : 0;
    if (!capture->cut_short) return field;
    I64 ms = 0;
    I64 first = first_event_time(capture);
    if (capture->cut_short_time > first && !__builtin_sub_overflow(capture->cut_short_time, first, &ms)) ms /= 1000000;
    if (ms > (I64)DROPPED_FIELD_MS_MAX) ms = DROPPED_FIELD_MS_MAX;
    return field | DROPPED_FIELD_CUT_SHORT | (U32)ms << DROPPED_FIELD_MS_SHIFT;
}

// Keeps the errno of the first step of a save that failed: later steps (the clean-up
// of a failed write) fail too, for reasons of their own.
static bool save_step(bool ok, I32 *os_errno) {
    if (!ok && *os_errno == 0) *os_errno = errno ? errno : EIO;
    return ok;
}

static bool write_bytes(FILE *f, const void *bytes, U64 count, I32 *os_errno) {
    return count == 0 || save_step(fwrite(bytes, 1, count, f) == count, os_errno);
}

int capture_save(Str path, Capture *capture, CaptureFileError *error) {
    if (error) *error = CaptureFileError{};
    if (path.count <= 0) return file_failed(error, CAPTURE_FILE_SYSTEM, ENOENT);
    if (!capture) return file_failed(error, CAPTURE_FILE_SYSTEM, EINVAL);

    ArenaTemp scratch = scratch_begin(NULL, 0);
    OsTempFile temp = os_create_temp_file(scratch.arena, os_path_directory(path));
    if (!temp.file) {
        scratch_end(scratch);
        return file_failed(error, CAPTURE_FILE_SYSTEM, temp.os_errno);
    }
    I32 os_errno = 0;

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
    put_u32(&w, dropped_field_of(capture));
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
    ok = ok && write_bytes(temp.file, buffer, QRL_FILE_HEADER_SIZE, &os_errno);

    for (U32 i = 0; i < n && ok; i++) {
        Str str = string_set_get(&capture->strings, i);
        ok = write_bytes(temp.file, str.ptr, (U64)str.count, &os_errno);
    }

    w.at = buffer;
    U64 offset = 0;
    for (U32 i = 0; i < n && ok; i++) {
        if (w.at - buffer > SAVE_BUFFER_SIZE - 16) {
            ok = write_bytes(temp.file, buffer, (U64)(w.at - buffer), &os_errno);
            w.at = buffer;
        }
        Str str = string_set_get(&capture->strings, i);
        put_u64(&w, offset);
        put_u64(&w, (U64)str.count);
        offset += (U64)str.count;
    }
    ok = ok && write_bytes(temp.file, buffer, (U64)(w.at - buffer), &os_errno);

    w.at = buffer;
    EventsChunk *chunk = capture->first_event_chunk;
    for (U64 i = 0; i < e && ok; i++) {
        if (i > 0 && i % EVENTS_PER_CHUNK == 0) chunk = chunk->next;
        Assert(chunk);
        const CaptureEvent *ev = &chunk->events[i % EVENTS_PER_CHUNK];
        U64 need = RECORD_FIXED_MAX + (ev->kind == CAPTURE_EVENT_EXEC ? 4ull * ev->exec.arg_count : 0);
        if ((U64)(w.at - buffer) + need > SAVE_BUFFER_SIZE) {
            ok = write_bytes(temp.file, buffer, (U64)(w.at - buffer), &os_errno);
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
        case CAPTURE_EVENT_EXIT: {
            put_u64(&rw, (U64)ev->exit.status);
            const ProcessResources *r = ev->exit.resources;
            I64 costs[EXIT_COST_COUNT] = {-1, -1, -1, -1, -1};
            if (r) {
                I64 known[EXIT_COST_COUNT] = {r->cpu_user_ns, r->cpu_system_ns, r->peak_rss_bytes, r->read_bytes,
                                              r->written_bytes};
                for (int c = 0; c < EXIT_COST_COUNT; c++) costs[c] = known[c] >= 0 ? known[c] : -1;
            }
            for (int c = 0; c < EXIT_COST_COUNT; c++) put_u64(&rw, (U64)costs[c]);
        } break;
        case CAPTURE_EVENT_EXEC:
            put_u32(&rw, ev->exec.executable);
            put_u32(&rw, ev->exec.cwd);
            put_u32(&rw, ev->exec.script);
            put_u32(&rw, ev->exec.arg_count);
            for (U32 a = 0; a < ev->exec.arg_count; a++) put_u32(&rw, ev->exec.args[a]);
            break;
        case CAPTURE_EVENT_FILE:
            put_u32(&rw, ev->file.path);
            put_u8(&rw, (U8)((ev->file.read ? FILE_FLAG_READ : 0) | (ev->file.write ? FILE_FLAG_WRITE : 0) |
                             (ev->file.write && ev->file.append ? FILE_FLAG_APPEND : 0)));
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
        if (big) ok = write_bytes(temp.file, big, (U64)(rw.at - big), &os_errno);
        else w = rw;
    }
    ok = ok && write_bytes(temp.file, buffer, (U64)(w.at - buffer), &os_errno);

    // The data must be on disk before the rename makes it the recording.
    ok = save_step(fflush(temp.file) == 0, &os_errno) && ok;
    ok = save_step(ferror(temp.file) == 0, &os_errno) && ok;
    ok = save_step(fsync(fileno(temp.file)) == 0, &os_errno) && ok;
    ok = save_step(fclose(temp.file) == 0, &os_errno) && ok;

    int result = 1;
    if (ok && save_step(os_rename_file(temp.path, path), &os_errno)) {
        capture->saved_events_count = e;
        result = 0;
    } else {
        os_delete_file(temp.path);
        file_failed(error, CAPTURE_FILE_SYSTEM, os_errno);
    }
    scratch_end(scratch);
    return result;
}

// ---- Open ------------------------------------------------------------------------

// String id with the +1 convention: 0 or at most string_count.
static inline bool valid_id(U32 id, U32 string_count) { return id <= string_count; }
// Plain string index.
static inline bool valid_index(U32 index, U32 string_count) { return index < string_count; }

// The kind of error (CAPTURE_FILE_OK when the file opened); `error` gets the version
// and the errno.
static U8 open_replay(Str file, Capture *capture, CaptureFileError *error) {
    if (file.count < 4 || memcmp(file.ptr, QRL_FILE_MAGIC, 4) != 0) return CAPTURE_FILE_NOT_RECORDING;
    if (file.count < 8) return CAPTURE_FILE_TRUNCATED;
    ByteReader r = {file.ptr + 4, file.ptr + file.count};
    U32 version = get_u32(&r);
    error->version = version;
    // The rest of a newer header may mean something else, so the version comes first.
    if (version >= OPEN_VERSION_IMPLAUSIBLE) return CAPTURE_FILE_DAMAGED;
    if (version > QRL_FILE_VERSION) return CAPTURE_FILE_NEWER_VERSION;
    if (version < QRL_FILE_OLDEST_VERSION) return CAPTURE_FILE_OLDER_VERSION;
    if (file.count < QRL_FILE_HEADER_SIZE) return CAPTURE_FILE_TRUNCATED;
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

    if (os > OS_OTHER || arch > 4) return CAPTURE_FILE_DAMAGED;
    U64 after_header = (U64)file.count - QRL_FILE_HEADER_SIZE;
    if (string_bytes > after_header) return CAPTURE_FILE_TRUNCATED;
    if ((U64)string_count * 16 > after_header - string_bytes) return CAPTURE_FILE_TRUNCATED;

    capture_init(capture);
    capture->app_version = app_version;
    capture->os_version = os_version;
    capture->os = os;
    capture->arch = arch;
    capture->has_dropped_events = (dropped & DROPPED_FIELD_EVENTS) != 0;

    // The count is bounded by the file's size: what fails here is memory.
    if (!string_set_reserve(&capture->strings, &capture->arena, string_count) ||
        !_hash_map_prepare_for_additions(&capture->io_event_read_dedup_map.internal, string_count) ||
        !_hash_map_prepare_for_additions(&capture->io_event_write_dedup_map.internal, string_count)) {
        error->os_errno = ENOMEM;
        return CAPTURE_FILE_SYSTEM;
    }

    const U8 *string_data = r.at;
    r.at += string_bytes;
    for (U32 i = 0; i < string_count; i++) {
        U64 offset = get_u64(&r);
        U64 length = get_u64(&r);
        if (offset > string_bytes || length > string_bytes - offset) return CAPTURE_FILE_DAMAGED;
        if (string_set_add(&capture->strings, &capture->arena, string_data + offset, (I64)length) != i) {
            return CAPTURE_FILE_DAMAGED;
        }
    }

    for (U64 i = 0; i < events_count; i++) {
        if (!has_bytes(&r, 17)) return CAPTURE_FILE_TRUNCATED;
        CaptureEvent ev;
        memset(&ev, 0, sizeof(ev));
        ev.kind = get_u8(&r);
        ev.time = (I64)get_u64(&r);
        ev.pid = (I64)get_u64(&r);
        switch (ev.kind) {
        case CAPTURE_EVENT_FORK: {
            if (!has_bytes(&r, 8)) return CAPTURE_FILE_TRUNCATED;
            I64 other = (I64)get_u64(&r);
            if (version == 4) {
                // Version 4 stored the parent in the prefix and the child in the payload.
                ev.fork.parent_pid = ev.pid;
                ev.pid = other;
            } else {
                ev.fork.parent_pid = other;
            }
        } break;
        case CAPTURE_EVENT_EXIT: {
            bool has_costs = version >= EXIT_COSTS_VERSION;
            if (!has_bytes(&r, has_costs ? 8 + 8 * EXIT_COST_COUNT : 8)) return CAPTURE_FILE_TRUNCATED;
            ev.exit.status = (I64)get_u64(&r);
            if (!has_costs) break;
            I64 costs[EXIT_COST_COUNT];
            for (int c = 0; c < EXIT_COST_COUNT; c++) {
                costs[c] = (I64)get_u64(&r);
                if (costs[c] < -1) return CAPTURE_FILE_DAMAGED;
            }
            ProcessResources known = {costs[0], costs[1], costs[2], costs[3], costs[4]};
            ev.exit.resources = capture_push_resources(capture, &known);
        } break;
        case CAPTURE_EVENT_EXEC: {
            if (!has_bytes(&r, 16)) return CAPTURE_FILE_TRUNCATED;
            ev.exec.executable = get_u32(&r);
            ev.exec.cwd = get_u32(&r);
            ev.exec.script = get_u32(&r);
            U32 arg_count = get_u32(&r);
            if (!valid_id(ev.exec.executable, string_count) || !valid_id(ev.exec.cwd, string_count) ||
                !valid_id(ev.exec.script, string_count))
                return CAPTURE_FILE_DAMAGED;
            if (!has_bytes(&r, 4ull * arg_count)) return CAPTURE_FILE_TRUNCATED;
            ev.exec.arg_count = arg_count;
            ev.exec.args = NULL;
            if (arg_count > 0) {
                ev.exec.args = push_array(&capture->arena, U32, arg_count);
                for (U32 a = 0; a < arg_count; a++) {
                    U32 index = get_u32(&r);
                    if (!valid_index(index, string_count)) return CAPTURE_FILE_DAMAGED;
                    ev.exec.args[a] = index;
                }
            }
        } break;
        case CAPTURE_EVENT_FILE: {
            if (!has_bytes(&r, 5)) return CAPTURE_FILE_TRUNCATED;
            ev.file.path = get_u32(&r);
            U8 flags = get_u8(&r);
            if (!valid_index(ev.file.path, string_count)) return CAPTURE_FILE_DAMAGED;
            ev.file.read = (flags & FILE_FLAG_READ) != 0;
            ev.file.write = (flags & FILE_FLAG_WRITE) != 0;
            ev.file.append = (flags & FILE_FLAG_WRITE) && (flags & FILE_FLAG_APPEND);
        } break;
        case CAPTURE_EVENT_ATTACH:
        case CAPTURE_EVENT_EXISTING: {
            if (ev.kind == CAPTURE_EVENT_EXISTING && version < 8) return CAPTURE_FILE_DAMAGED;
            bool has_cwd = version >= 7;
            if (!has_bytes(&r, has_cwd ? 20 : 16)) return CAPTURE_FILE_TRUNCATED;
            ev.attach.parent_pid = (I64)get_u64(&r);
            ev.attach.executable = get_u32(&r);
            ev.attach.command_line = get_u32(&r);
            ev.attach.cwd = has_cwd ? get_u32(&r) : 0;
            if (!valid_id(ev.attach.executable, string_count) || !valid_id(ev.attach.command_line, string_count) ||
                !valid_id(ev.attach.cwd, string_count))
                return CAPTURE_FILE_DAMAGED;
        } break;
        default: return CAPTURE_FILE_DAMAGED;
        }
        capture_add_event(capture, &ev);
        // Events far out of time order would move processes past many siblings each
        // (hours for a crafted file): more than a recording ever needs is refused.
        if (capture->reposition_steps > OPEN_REPOSITION_STEPS_PER_EVENT * capture->events_count + OPEN_REPOSITION_STEPS_FREE) {
            return CAPTURE_FILE_DAMAGED;
        }
    }

    if (dropped & DROPPED_FIELD_CUT_SHORT) {
        I64 time;
        if (__builtin_add_overflow(first_event_time(capture), (I64)(dropped >> DROPPED_FIELD_MS_SHIFT) * 1000000, &time)) {
            time = I64_MAX;
        }
        capture_mark_cut_short(capture, time);
    }
    capture_layout(capture);
    capture->saved_events_count = capture->events_count;
    return CAPTURE_FILE_OK;
}

int capture_open_bytes(Str bytes, Capture *capture, CaptureFileError *error) {
    Assert(capture);
    CaptureFileError ignored;
    if (!error) error = &ignored;
    *error = CaptureFileError{};
    memset(capture, 0, sizeof(*capture));
    error->kind = bytes.ptr ? open_replay(bytes, capture, error) : (U8)CAPTURE_FILE_NOT_RECORDING;
    if (error->kind != CAPTURE_FILE_OK) {
        capture_free(capture);
        return 1;
    }
    return 0;
}

int capture_open(Str path, Capture *capture, CaptureFileError *error) {
    Assert(capture);
    memset(capture, 0, sizeof(*capture));
    // The file gets an arena of its own, released at once, so a large recording
    // does not stay in this thread's scratch memory for the rest of its life.
    Arena file_arena = {};
    arena_start(&file_arena);
    OsReadError read_error;
    Str file = os_read_entire_file(&file_arena, path, &read_error);
    int result;
    if (read_error.os_errno != 0) {
        result = file_failed(error, CAPTURE_FILE_SYSTEM, read_error.os_errno);
    } else if (read_error.directory || read_error.special) {
        result = file_failed(error, CAPTURE_FILE_NOT_REGULAR, read_error.directory ? EISDIR : 0);
    } else {
        result = capture_open_bytes(file, capture, error);
    }
    arena_release(&file_arena);
    return result;
}

Str capture_file_error_text(Arena *arena, const CaptureFileError *error) {
    switch (error->kind) {
    case CAPTURE_FILE_OK: return str_lit("no error");
    case CAPTURE_FILE_SYSTEM: return str_pushf(arena, "%s", strerror(error->os_errno ? error->os_errno : EIO));
    case CAPTURE_FILE_NOT_REGULAR:
        return error->os_errno == EISDIR ? str_lit("it is a directory") : str_lit("not a regular file");
    case CAPTURE_FILE_NOT_RECORDING: return str_lit("not a Quorlin recording");
    case CAPTURE_FILE_TRUNCATED: return str_lit("truncated (the file ends before the recording does)");
    case CAPTURE_FILE_NEWER_VERSION:
    case CAPTURE_FILE_OLDER_VERSION:
        return str_pushf(arena, "made by %s version of Quorlin (file version %u; this version reads %d to %d)",
                         error->kind == CAPTURE_FILE_NEWER_VERSION ? "a newer" : "an older", error->version,
                         QRL_FILE_OLDEST_VERSION, QRL_FILE_VERSION);
    case CAPTURE_FILE_DAMAGED: return str_lit("damaged (its counts, references or events do not fit together)");
    default: return str_lit("unknown error");
    }
}
