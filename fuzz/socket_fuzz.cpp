// Feeds arbitrary bytes to the decoding of the recorder's socket as each end reads
// them: the frame reader, the message parser, and what is taken out of a message
// by the recorder (a client's calls: start, stop, check) and by a client (replies,
// and the recorder's calls: eventOccured: with its Event record, eventsDropped:).
// Nothing may crash, hang, assert or allocate without bound, and the decoding must
// agree with the encoders:
//   - the frames read are the stream's frames, and the reading ends as the stream
//     does, however the socket splits it, with interrupted reads on the way;
//   - a reply, a start, a dropped count and an Event decoded from the bytes, encoded
//     again and decoded, are what was decoded;
//   - the getters find the first entry of a key, of its type, inside the message;
//   - decoding a message takes at most 4 arena bytes per byte, and a few regions.
//
// The first byte says how the peer's socket hands out the rest, the stream (see
// socket_control.h). The target links with --wrap=read: the reader's read() of the
// peer's descriptor comes to `__wrap_read`, so every split is the same on every run.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "ipc/ipc_protocol.h"
#include "socket_control.h"

// The peer sends the input's bytes after the control byte, then `zeros` zero bytes,
// which complete frames larger than the reader's buffer and its first allocation
// from an input that only starts them (a string's length, and the zeros its bytes).
struct Peer {
    int fd;         // the reader's descriptor: /dev/null, never read for real
    Str bytes;
    U64 zeros;
    U64 count;      // of the whole stream
    U64 at;
    U64 limit;      // the most one read of the input's bytes returns, 0 = as much as asked for
    bool interrupt; // every other read fails with EINTR
    int end_errno;  // at the end of the stream: 0 (closed), ECONNRESET or EIO
    U64 reads;
};

static Peer g_peer = {-1, {}, 0, 0, 0, 0, false, 0, 0};

// How many of the `n` stream bytes from `at` on are the input's; the rest are zeros.
static U64 stream_input_part(U64 at, U64 n) {
    U64 input = at < (U64)g_peer.bytes.count ? (U64)g_peer.bytes.count - at : 0;
    return input < n ? input : n;
}

static void stream_copy(U8 *into, U64 at, U64 n) {
    U64 input = stream_input_part(at, n);
    if (input) memcpy(into, g_peer.bytes.ptr + at, input);
    memset(into + input, 0, n - input);
}

static bool stream_holds(U64 at, U64 n, Str body) {
    if (body.count != (I64)n) return false;
    U64 input = stream_input_part(at, n);
    if (input && memcmp(body.ptr, g_peer.bytes.ptr + at, input) != 0) return false;
    if (input == n) return true;
    U8 *zeros = body.ptr + input;
    return zeros[0] == 0 && memcmp(zeros, zeros + 1, n - input - 1) == 0; // every byte as the one before
}

extern "C" ssize_t __real_read(int fd, void *into, size_t capacity);

extern "C" ssize_t __wrap_read(int fd, void *into, size_t capacity) {
    if (fd != g_peer.fd) return __real_read(fd, into, capacity);
    Assert(capacity > 0 && "a read of 0 bytes returns 0, which the reader takes for the end of the stream");
    g_peer.reads++;
    if (g_peer.interrupt && g_peer.reads % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    U64 left = g_peer.count - g_peer.at;
    if (left == 0) {
        if (g_peer.end_errno == 0) return 0;
        errno = g_peer.end_errno;
        return -1;
    }
    U64 n = capacity < left ? capacity : left;
    if (g_peer.limit && g_peer.at < (U64)g_peer.bytes.count) {
        U64 limit = g_peer.limit + g_peer.reads % 3;
        if (n > limit) n = limit;
    }
    stream_copy((U8 *)into, g_peer.at, n);
    g_peer.at += n;
    return (ssize_t)n;
}

static void peer_start(U8 control, Str bytes) {
    if (g_peer.fd < 0) g_peer.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Assert(g_peer.fd >= 0);
    g_peer.bytes = bytes;
    g_peer.zeros = g_socket_zero_counts[control >> 6];
    g_peer.count = (U64)bytes.count + g_peer.zeros;
    g_peer.at = 0;
    g_peer.limit = g_socket_split_limits[control & 7];
    g_peer.interrupt = (control & SOCKET_INTERRUPTED) != 0;
    g_peer.end_errno = g_socket_end_errnos[(control >> 4) & 3];
    g_peer.reads = 0;
}

// What the reader must return next for the stream from `*at` on: a stream that ends
// reads as ended (or as the socket's error), inside a frame as truncated.
static int frame_expected(U64 *at, U64 *body_at, U64 *body_count) {
    U64 left = g_peer.count - *at;
    bool failed = g_peer.end_errno == EIO;
    if (left == 0) return failed ? IPC_READ_ERROR : IPC_READ_END;
    if (left < IPC_FRAME_HEADER_SIZE) return failed ? IPC_READ_ERROR : IPC_READ_TRUNCATED;
    U8 header[IPC_FRAME_HEADER_SIZE];
    stream_copy(header, *at, IPC_FRAME_HEADER_SIZE);
    U64 length = ipc_read_u32(header);
    if (length == 0) return IPC_READ_EMPTY;
    if (length > IPC_FRAME_MAX) return IPC_READ_OVERSIZED;
    if (left - IPC_FRAME_HEADER_SIZE < length) return failed ? IPC_READ_ERROR : IPC_READ_TRUNCATED;
    *body_at = *at + IPC_FRAME_HEADER_SIZE;
    *body_count = length;
    *at += IPC_FRAME_HEADER_SIZE + length;
    return IPC_READ_FRAME;
}

static bool str_within(Str s, Str bytes) {
    if (s.count == 0) return true;
    return s.ptr >= bytes.ptr && s.count <= bytes.count && s.ptr - bytes.ptr <= bytes.count - s.count;
}

static bool str_same(Str a, Str b) { return (a.ptr == NULL) == (b.ptr == NULL) && str_equal(a, b); }

static bool str_array_same(StrArray a, StrArray b) {
    if ((a.items == NULL) != (b.items == NULL) || a.count != b.count) return false;
    for (I64 i = 0; i < a.count; i++) {
        if (!str_same(a.items[i], b.items[i])) return false;
    }
    return true;
}

static bool event_same(const Event *a, const Event *b) {
    return a->timestamp == b->timestamp && a->pid == b->pid && a->original_ppid == b->original_ppid &&
           a->type == b->type && a->fork_child_pid == b->fork_child_pid && a->exit_status == b->exit_status &&
           a->io_read == b->io_read && a->io_write == b->io_write &&
           str_same(a->process_executable_path, b->process_executable_path) && str_same(a->path, b->path) &&
           str_same(a->exec_cwd, b->exec_cwd) && str_same(a->exec_dyld_exec_path, b->exec_dyld_exec_path) &&
           str_same(a->exec_script_path, b->exec_script_path) && str_array_same(a->exec_args2, b->exec_args2);
}

static bool event_within(const Event *e, Str bytes) {
    bool within = str_within(e->process_executable_path, bytes) && str_within(e->path, bytes) &&
                  str_within(e->exec_cwd, bytes) && str_within(e->exec_dyld_exec_path, bytes) &&
                  str_within(e->exec_script_path, bytes);
    for (I64 i = 0; i < e->exec_args2.count; i++) within = within && str_within(e->exec_args2.items[i], bytes);
    return within;
}

static U64 arena_footprint(const Arena *arena) {
    U64 bytes = 0;
    for (Region *r = arena->first; r; r = r->next) bytes += r->capacity;
    return bytes;
}

// Parses a frame built by the encoder: it must be whole and well-formed.
static void frame_parse(Arena *arena, const IpcBuffer *frame, IpcMessage *out) {
    Assert(frame->count > IPC_FRAME_HEADER_SIZE && ipc_read_u32(frame->data) == frame->count - IPC_FRAME_HEADER_SIZE);
    Str body = {frame->data + IPC_FRAME_HEADER_SIZE, (I64)(frame->count - IPC_FRAME_HEADER_SIZE)};
    bool ok = ipc_message_parse(arena, body, out);
    Assert(ok && "a frame the encoder built does not parse");
}

// What the recorder takes from a client's message (extension_on_message): a call, a start's pid.
static void service_reads(Arena *arena, const IpcMessage *m) {
    if (m->kind != IPC_MESSAGE_CALL) return; // it closes the connection
    if (ipc_call_of_method(m->method) != IPC_CALL_START_CAPTURE || m->reply_id == 0) return;
    I64 pid = ipc_archive_get_i64(&m->args, IPC_KEY_PID);
    IpcBuffer frame = {};
    ipc_frame_start_capture(&frame, m->reply_id, pid);
    IpcMessage again;
    frame_parse(arena, &frame, &again);
    Assert(ipc_call_of_method(again.method) == IPC_CALL_START_CAPTURE && again.reply_id == m->reply_id);
    Assert(ipc_archive_get_i64(&again.args, IPC_KEY_PID) == pid);
    ipc_buffer_free(&frame);
}

static void client_event_round_trip(Arena *arena, const Event *event) {
    U64 size = ipc_event_frame_size(event);
    if (size - IPC_FRAME_HEADER_SIZE > IPC_FRAME_MAX) return;
    IpcBuffer frame = {};
    ipc_frame_event_occured(&frame, event);
    Assert(frame.count == size && "ipc_event_frame_size differs from the frame built");
    IpcMessage again;
    frame_parse(arena, &frame, &again);
    IpcArchive object;
    Assert(again.kind == IPC_MESSAGE_CALL && again.reply_id == 0);
    Assert(ipc_call_of_method(again.method) == IPC_CALL_EVENT_OCCURED);
    bool found = ipc_archive_get_object(arena, &again.args, IPC_KEY_EVENT, EVENT_CLASS_NAME, &object);
    Assert(found);
    Event decoded;
    event_decode(arena, &object, &decoded);
    Assert(event_same(event, &decoded) && "an Event encoded again decodes differently");
    ipc_buffer_free(&frame);
}

// What a client takes from the recorder's message (ipc_client_on_message): a reply's
// code, an event, a dropped count.
static void client_reads(Arena *arena, const IpcMessage *m, Str body) {
    IpcBuffer frame = {};
    IpcMessage again;
    if (m->kind == IPC_MESSAGE_REPLY) {
        ipc_frame_reply(&frame, m->reply_id, m->code);
        Assert(frame.count == IPC_FRAME_HEADER_SIZE + (U64)body.count);
        Assert(memcmp(frame.data + IPC_FRAME_HEADER_SIZE, body.ptr, (size_t)body.count) == 0);
        ipc_buffer_free(&frame);
        return;
    }
    switch (ipc_call_of_method(m->method)) {
    case IPC_CALL_EVENT_OCCURED: {
        IpcArchive object;
        if (!ipc_archive_get_object(arena, &m->args, IPC_KEY_EVENT, EVENT_CLASS_NAME, &object)) return;
        Event event;
        event_decode(arena, &object, &event);
        Assert(event_within(&event, body) && "a decoded string lies outside the message");
        Assert(arena_footprint(arena) <= 4 * (U64)body.count + 3 * ARENA_REGION_SIZE &&
               "decoding took more memory than the message's bytes allow");
        client_event_round_trip(arena, &event);
        break;
    }
    case IPC_CALL_EVENTS_DROPPED: {
        I32 count = ipc_archive_get_i32(&m->args, IPC_KEY_COUNT);
        ipc_frame_events_dropped(&frame, count);
        frame_parse(arena, &frame, &again);
        Assert(ipc_archive_get_i32(&again.args, IPC_KEY_COUNT) == count);
        ipc_buffer_free(&frame);
        break;
    }
    default: break;
    }
}

// Every getter on every key, objects walked into: each finds the first entry of the
// key when it has the getter's type, and nothing else.
static void archive_walk(Arena *arena, const IpcArchive *archive, Str body) {
    for (I64 i = 0; i < archive->count; i++) {
        const IpcArchiveEntry *e = &archive->entries[i];
        Assert(e->key.count >= 1 && str_within(e->key, body) && str_within(e->value, body));
        char key[256];
        memcpy(key, e->key.ptr, (size_t)e->key.count);
        key[e->key.count] = 0;
        if ((I64)strlen(key) != e->key.count) continue; // no getter asks for a key with a NUL in it
        I64 first = 0;
        while (!str_equal(archive->entries[first].key, e->key)) first++;
        if (first != i) continue;
        I32 i32 = ipc_archive_get_i32(archive, key);
        I64 i64 = ipc_archive_get_i64(archive, key);
        bool flag = ipc_archive_get_bool(archive, key);
        Str s = ipc_archive_get_string(archive, key);
        StrArray a = ipc_archive_get_string_array(arena, archive, key);
        const U8 *v = e->value.ptr;
        Assert(i32 == (e->tag == IPC_TAG_I32 ? (I32)ipc_read_u32(v) : 0));
        Assert(i64 == (e->tag == IPC_TAG_I64 ? (I64)ipc_read_u64(v) : 0));
        Assert(flag == (e->tag == IPC_TAG_BOOL && v[0] != 0));
        Assert(str_is_nil(s) == (e->tag != IPC_TAG_STRING));
        Assert(str_is_nil(s) || (s.count == ipc_read_u32(v) && (s.count == 0 || s.ptr == v + 4)));
        Assert((a.items == NULL) == (e->tag != IPC_TAG_STRING_ARRAY));
        Assert(a.items == NULL || a.count == ipc_read_u32(v));
        for (I64 j = 0; j < a.count; j++) Assert(str_within(a.items[j], e->value));
        if (e->tag != IPC_TAG_OBJECT) continue;
        char class_name[256];
        U8 n = e->value.ptr[0];
        memcpy(class_name, e->value.ptr + 1, n);
        class_name[n] = 0;
        IpcArchive nested;
        bool found = ipc_archive_get_object(arena, archive, key, class_name, &nested);
        Assert(found == (strlen(class_name) == n));
        if (found) archive_walk(arena, &nested, e->value);
    }
}

// One arena rewound after each message, and let go of when a message grew it, as a
// connection's reader does; so every message starts with one empty region.
static void message_decode(Arena *arena, Str body) {
    arena_start(arena);
    ArenaTemp temp = arena_temp_begin(arena);
    IpcMessage message;
    if (ipc_message_parse(arena, body, &message)) {
        Assert(str_within(message.method, body));
        service_reads(arena, &message);
        client_reads(arena, &message, body);
        archive_walk(arena, &message.args, body);
    }
    arena_temp_end(temp);
    if (arena->first->next) arena_release(arena);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    peer_start(data[0], Str{(U8 *)data + 1, (I64)size - 1});
    IpcFrameReader reader;
    ipc_frame_reader_init(&reader, g_peer.fd);
    static Arena arena;
    U64 at = 0;
    for (;;) {
        Str body;
        U64 body_at = 0, body_count = 0;
        int result = ipc_frame_read(&reader, &body);
        int expected = frame_expected(&at, &body_at, &body_count);
        Assert(ipc_read_result_text(result) != NULL);
        Assert(result == expected && "the reader's result differs from the stream's");
        if (result != IPC_READ_FRAME) {
            Assert(result != IPC_READ_ERROR || reader.error == EIO);
            break;
        }
        Assert(stream_holds(body_at, body_count, body) && "the reader's frame differs from the stream's");
        message_decode(&arena, body);
    }
    ipc_frame_reader_free(&reader);
    return 0;
}
