// Frames and messages on the recorder's socket.
//
// A frame is a U32 little-endian body length (1..IPC_FRAME_MAX) and the body.
// A body is one message:
//
//     call:  U8 IPC_MESSAGE_CALL, U32 reply id, U8 method length (1..255), method, archive
//     reply: U8 IPC_MESSAGE_REPLY, U32 reply id, U8 code
//
// A call with reply id 0 is one-way; any other id asks for exactly one reply
// carrying the same id and a one-byte code. The archive (ipc_archive.h) holds the
// call's arguments and runs to the end of the body.
//
// `IpcFrameReader` reads frames from a socket through its own buffer; a frame
// that is oversized, empty or cut off by the end of the stream is reported, so
// the caller can close the connection.
#pragma once

#include "ipc/ipc_archive.h"

#define IPC_MESSAGE_CALL 1
#define IPC_MESSAGE_REPLY 2

#define IPC_FRAME_HEADER_SIZE 4
#define IPC_REPLY_BODY_SIZE 6

struct IpcMessage {
    U8 kind;
    U32 reply_id;
    Str method;         // calls
    IpcArchive args;    // calls
    U8 code;            // replies
};

// Starts a frame holding a call; put the arguments, then `ipc_frame_finish`.
void ipc_frame_begin_call(IpcBuffer *out, const char *method, U32 reply_id);
// Fills in the length of the frame that starts at `frame_start`.
void ipc_frame_finish(IpcBuffer *out, U64 frame_start);
void ipc_frame_reply(IpcBuffer *out, U32 reply_id, U8 code);
// Size of a call frame without its arguments.
U64 ipc_frame_call_overhead(const char *method);

// False when the body is not a well-formed message.
bool ipc_message_parse(Arena *arena, Str body, IpcMessage *out);

#define IPC_READ_FRAME 0
#define IPC_READ_END 1        // the peer closed between frames
#define IPC_READ_TRUNCATED 2  // the stream ended inside a frame
#define IPC_READ_OVERSIZED 3  // the length exceeds IPC_FRAME_MAX
#define IPC_READ_EMPTY 4      // a zero length
#define IPC_READ_ERROR 5      // the socket failed (errno kept in `error`)

#define IPC_READER_BUFFER_SIZE (64u << 10)

struct IpcFrameReader {
    int fd;
    int error;
    U8 *buffer; // IPC_READER_BUFFER_SIZE bytes
    U64 start;
    U64 end;
    U8 *large;  // a frame too big for the buffer, until the next read
    U64 declared_length;
};

void ipc_frame_reader_init(IpcFrameReader *reader, int fd);
void ipc_frame_reader_free(IpcFrameReader *reader);
// Reads the next frame; on IPC_READ_FRAME `*body` holds its body until the next call.
int ipc_frame_read(IpcFrameReader *reader, Str *body);
const char *ipc_read_result_text(int result);
