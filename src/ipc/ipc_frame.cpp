/*
 * Builds frames in an `IpcBuffer` and reads them back from a descriptor. A call is written in
 * steps: its header with an empty length, then the caller's arguments, then the length once the
 * size is known. On the way in, the reader cuts the stream into bodies and `ipc_message_parse`
 * splits a body into its parts. The reader keeps received but unused bytes between `start` and
 * `end`, so one read can serve several frames.
 */
#include "ipc/ipc_frame.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void ipc_frame_begin_call(IpcBuffer *out, const char *method, U32 reply_id) {
    U64 n = strlen(method);
    // The length of the name travels in a single byte, and the parser rejects 0.
    Assert(n >= 1 && n <= 255);
    // Holds the place of the length. `ipc_frame_finish` overwrites it at the offset `out->count`
    // had before this call, so the caller must save that offset first.
    ipc_buffer_append_u32(out, 0);
    ipc_buffer_append_u8(out, IPC_MESSAGE_CALL);
    ipc_buffer_append_u32(out, reply_id);
    ipc_buffer_append_u8(out, (U8)n);
    ipc_buffer_append(out, method, n);
}

void ipc_frame_finish(IpcBuffer *out, U64 frame_start) {
    // The length does not count its own four bytes. A `stopCapture` frame without arguments is 4 +
    // 1 + 4 + 1 + 11 = 21 bytes, so 17 is stored.
    U64 body = out->count - frame_start - IPC_FRAME_HEADER_SIZE;
    Assert(body >= 1 && body <= IPC_FRAME_MAX);
    ipc_buffer_put_u32_at(out, frame_start, (U32)body);
}

void ipc_frame_reply(IpcBuffer *out, U32 reply_id, U8 code) {
    // A reply has a fixed size (1 + 4 + 1), so its length is written at once and
    // `ipc_frame_finish` is not needed.
    ipc_buffer_append_u32(out, IPC_REPLY_BODY_SIZE);
    ipc_buffer_append_u8(out, IPC_MESSAGE_REPLY);
    ipc_buffer_append_u32(out, reply_id);
    ipc_buffer_append_u8(out, code);
}

// The terms follow the order of `ipc_frame_begin_call`: length, kind, reply id, name length, name.
// For `eventOccured:` that is 4 + 1 + 4 + 1 + 13 = 23.
U64 ipc_frame_call_overhead(const char *method) { return IPC_FRAME_HEADER_SIZE + 1 + 4 + 1 + strlen(method); }

// `out->method` points into `body`, so the body must stay valid while the message is used. On
// false, `out` may be partly filled.
bool ipc_message_parse(Arena *arena, Str body, IpcMessage *out) {
    *out = IpcMessage{};
    if (body.count < 1 + 4) return false;
    out->kind = body.ptr[0];
    out->reply_id = ipc_read_u32(body.ptr + 1);
    switch (out->kind) {
    case IPC_MESSAGE_CALL: {
        if (body.count < 6) return false;
        U8 n = body.ptr[5];
        // With n = 11 the body needs at least 17 bytes; exactly 17 leaves an empty slice for the
        // archive.
        if (n == 0 || (I64)(6 + n) > body.count) return false;
        out->method = Str{body.ptr + 6, n};
        return ipc_archive_parse(arena, str_skip(body, 6 + n), &out->args);
    }
    case IPC_MESSAGE_REPLY:
        // Id 0 marks a one-way call, so no reply can rightly carry it.
        if (body.count != IPC_REPLY_BODY_SIZE || out->reply_id == 0) return false;
        out->code = body.ptr[5];
        return true;
    default: return false;
    }
}

// ---- Reader -------------------------------------------------------------------

void ipc_frame_reader_init(IpcFrameReader *reader, int fd) {
    *reader = IpcFrameReader{};
    reader->fd = fd;
    reader->buffer = (U8 *)malloc(IPC_READER_BUFFER_SIZE);
    Assert(reader->buffer && "out of memory for a socket buffer");
}

// Does not close `fd`. Clearing the pointers makes a second call harmless, but the reader needs a
// new init before it can read again.
void ipc_frame_reader_free(IpcFrameReader *reader) {
    free(reader->buffer);
    free(reader->large);
    *reader = IpcFrameReader{};
}

// Reads at most `capacity` bytes; 0 at the end of the stream, -1 on an error.
static I64 ipc_read_some(IpcFrameReader *reader, U8 *into, U64 capacity) {
    for (;;) {
        // `capacity` must not be 0: the read would return 0 and pass for the end of the stream.
        // Both callers make room first.
        ssize_t n = read(reader->fd, into, capacity);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return 0; // the peer closed with our data unread: an end like any other
        reader->error = errno;
        return -1;
    }
}

// Makes at least `n` bytes (n <= buffer size) available in the buffer.
static int ipc_reader_fill(IpcFrameReader *reader, U64 n, bool inside_frame) {
    if (reader->end - reader->start >= n) return IPC_READ_FRAME;
    // Moves the unread bytes to the front only when `n` bytes do not fit behind `start`. With
    // start 65530, end 65536 and n 100, six bytes move and `end` becomes 6. The ranges may
    // overlap, hence memmove.
    if (reader->start + n > IPC_READER_BUFFER_SIZE) {
        memmove(reader->buffer, reader->buffer + reader->start, reader->end - reader->start);
        reader->end -= reader->start;
        reader->start = 0;
    }
    while (reader->end - reader->start < n) {
        // Asks for all the free space, not just what is missing, so following frames may arrive
        // with this one.
        I64 got = ipc_read_some(reader, reader->buffer + reader->end, IPC_READER_BUFFER_SIZE - reader->end);
        if (got < 0) return IPC_READ_ERROR;
        // The end is clean only between frames with nothing pending; two of the four length bytes
        // followed by the end count as truncated.
        if (got == 0) return (inside_frame || reader->end > reader->start) ? IPC_READ_TRUNCATED : IPC_READ_END;
        reader->end += (U64)got;
    }
    return IPC_READ_FRAME;
}

int ipc_frame_read(IpcFrameReader *reader, Str *body) {
    *body = Str{};
    // The previous body ends here, whether it lay in `large` or in the buffer, which the fill
    // below may overwrite.
    free(reader->large);
    reader->large = NULL;
    int r = ipc_reader_fill(reader, IPC_FRAME_HEADER_SIZE, false);
    if (r != IPC_READ_FRAME) return r;
    U64 length = ipc_read_u32(reader->buffer + reader->start);
    reader->declared_length = length;
    // Neither rejection moves `start`, so another call would meet the same length again; the
    // stream cannot go on after it.
    if (length == 0) return IPC_READ_EMPTY;
    if (length > IPC_FRAME_MAX) return IPC_READ_OVERSIZED;
    reader->start += IPC_FRAME_HEADER_SIZE;
    if (length <= IPC_READER_BUFFER_SIZE) {
        r = ipc_reader_fill(reader, length, true);
        if (r != IPC_READ_FRAME) return r;
        *body = Str{reader->buffer + reader->start, (I64)length};
        // Only the index moves; the bytes stay in place until the next call.
        reader->start += length;
        return IPC_READ_FRAME;
    }
    // A large frame: what is buffered, then the rest straight from the socket, in
    // memory that grows with the bytes that came, not with the length a peer claims.
    U64 have = reader->end - reader->start;
    // Starts at 256 KiB at most and doubles up to `length`: a 1 MiB frame goes through 256 KiB,
    // 512 KiB and 1 MiB.
    U64 capacity = length < 4 * (U64)IPC_READER_BUFFER_SIZE ? length : 4 * (U64)IPC_READER_BUFFER_SIZE;
    reader->large = (U8 *)malloc(capacity);
    Assert(reader->large && "out of memory for a large frame");
    memcpy(reader->large, reader->buffer + reader->start, have);
    // The frame is longer than the whole buffer, so everything buffered belonged to it.
    reader->start = reader->end = 0;
    while (have < length) {
        if (have == capacity) {
            capacity = capacity * 2 < length ? capacity * 2 : length;
            U8 *grown = (U8 *)realloc(reader->large, capacity);
            Assert(grown && "out of memory for a large frame");
            reader->large = grown;
        }
        // `capacity` never exceeds `length`, so this cannot take bytes of the next frame.
        I64 got = ipc_read_some(reader, reader->large + have, capacity - have);
        if (got < 0) return IPC_READ_ERROR;
        if (got == 0) return IPC_READ_TRUNCATED;
        have += (U64)got;
    }
    *body = Str{reader->large, (I64)length};
    return IPC_READ_FRAME;
}

const char *ipc_read_result_text(int result) {
    switch (result) {
    case IPC_READ_FRAME: return "a frame";
    case IPC_READ_END: return "the peer closed the connection";
    case IPC_READ_TRUNCATED: return "the stream ended inside a frame (truncated frame)";
    case IPC_READ_OVERSIZED: return "frame length exceeds the 64 MiB limit (oversized frame)";
    case IPC_READ_EMPTY: return "frame of length 0 (malformed frame)";
    case IPC_READ_ERROR: return "the socket failed";
    default: Unreachable();
    }
}
