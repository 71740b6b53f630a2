// Writes seed streams for socket_fuzz into the directory given as argv[1], built by
// the real encoder: a client's calls, the recorder's replies and calls with every
// event type, a frame larger than the reader's buffer, a run of frames across it,
// frames larger than its first allocation (ending in zeros that the peer adds), and
// objects nested to the limit. Each file is a control byte (socket_control.h), then the stream.
#include <stdio.h>
#include <string.h>

#include "ipc/ipc_protocol.h"
#include "socket_control.h"

static bool seed_write(const char *dir, const char *name, U8 control, const IpcBuffer *stream, U64 count) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE *f = fopen(path, "wb");
    bool ok = f && fwrite(&control, 1, 1, f) == 1 && fwrite(stream->data, 1, count, f) == count;
    if (f && fclose(f) != 0) ok = false;
    if (!ok) fprintf(stderr, "make_socket_seeds: cannot write %s\n", path);
    return ok;
}

static Str cstr(const char *s) { return str_from_cstr(s); }

static void client_calls(IpcBuffer *out) {
    ipc_frame_check_es_client(out, 1);
    ipc_frame_start_capture(out, 2, 4242);
    ipc_frame_start_capture(out, 3, 0);
    ipc_frame_stop_capture(out);
}

static void event_frame(IpcBuffer *out, U8 type, I32 pid, I64 time) {
    Event e;
    event_init(&e);
    e.type = type, e.pid = pid, e.timestamp = time, e.original_ppid = 1;
    e.process_executable_path = cstr("/usr/bin/make");
    static Str args[] = {cstr("cc"), cstr("-c"), str_empty(), Str{(U8 *)"\xff\xfe a", 4}, cstr("a.c")};
    switch (type) {
    case EVENT_FORK: e.fork_child_pid = pid + 1; break;
    case EVENT_EXIT: e.exit_status = 2 << 8; break;
    case EVENT_EXEC:
        e.exec_args2 = StrArray{args, ARRAY_COUNT(args)};
        e.exec_cwd = pid % 2 ? cstr("/src") : str_empty();
        e.exec_dyld_exec_path = cstr("/usr/bin/cc");
        e.exec_script_path = pid % 2 ? cstr("/src/configure") : str_nil();
        break;
    case EVENT_FILE:
        e.path = cstr("/src/a.o");
        e.io_read = true, e.io_write = pid % 2;
        break;
    default: break;
    }
    ipc_frame_event_occured(out, &e);
}

static void recorder_calls(IpcBuffer *out) {
    ipc_frame_reply(out, 1, EXTENSION_REPLY_SUCCESS);
    ipc_frame_reply(out, 2, EXTENSION_REPLY_NOT_PERMITTED);
    for (U8 type = EVENT_FORK; type <= EVENT_FILE + 1; type++) {
        event_frame(out, type, 100 + type, 1000 + type);
        event_frame(out, type, 101 + type, 2000 + type);
    }
    ipc_frame_events_dropped(out, 17);
    U64 start = out->count;
    ipc_frame_begin_call(out, "eventOccuredLater:", 0);
    ipc_archive_put_i32(out, IPC_KEY_COUNT, 1);
    ipc_frame_finish(out, start);
    ipc_frame_reply(out, 3, EXTENSION_REPLY_OUTDATED);
}

// An exec whose arguments make its frame larger than the reader's buffer.
static void large_exec(IpcBuffer *out) {
    static U8 bytes[100];
    static Str args[2000];
    memset(bytes, 'x', sizeof(bytes));
    for (I64 i = 0; i < ARRAY_COUNT(args); i++) args[i] = Str{bytes, (I64)(i % ARRAY_COUNT(bytes)) + 1};
    Event e;
    event_init(&e);
    e.type = EVENT_EXEC, e.pid = 7, e.exec_args2 = StrArray{args, ARRAY_COUNT(args)};
    e.exec_cwd = cstr("/src"), e.exec_dyld_exec_path = cstr("/usr/bin/ld");
    Assert(ipc_event_frame_size(&e) > IPC_READER_BUFFER_SIZE);
    ipc_frame_event_occured(out, &e);
    ipc_frame_reply(out, 9, EXTENSION_REPLY_SUCCESS);
}

// An exec whose script path, its last string, is `length` zeros: the frame without
// them is the seed, and the zeros the peer adds complete it.
static U64 zero_tail_exec(IpcBuffer *out, U64 length) {
    static U8 zeros[1 << 20];
    Assert(length <= sizeof(zeros));
    Event e;
    event_init(&e);
    e.type = EVENT_EXEC, e.pid = 8, e.exec_dyld_exec_path = cstr("/bin/sh");
    e.exec_script_path = Str{zeros, (I64)length};
    ipc_frame_event_occured(out, &e);
    return out->count - length;
}

// Every tag, a key twice, objects within objects to the deepest an archive may hold.
static void nested_objects(IpcBuffer *out) {
    U64 start = out->count;
    ipc_frame_begin_call(out, IPC_METHOD_EVENT_OCCURED, 0);
    U64 marks[IPC_OBJECT_DEPTH_MAX];
    for (int depth = 0; depth < IPC_OBJECT_DEPTH_MAX; depth++) {
        marks[depth] = ipc_archive_begin_object(out, IPC_KEY_EVENT, EVENT_CLASS_NAME);
        ipc_archive_put_i32(out, EVENT_KEY_TYPE, EVENT_FILE);
        ipc_archive_put_i32(out, EVENT_KEY_TYPE, EVENT_EXEC);
        ipc_archive_put_i64(out, EVENT_KEY_TIME, -1);
        ipc_archive_put_bool(out, EVENT_KEY_IO_WRITE, true);
        ipc_archive_put_string(out, EVENT_KEY_PATH, cstr("/tmp/x"));
        ipc_archive_put_string(out, EVENT_KEY_EXEC_CWD, str_nil());
        ipc_archive_put_string_array(out, EVENT_KEY_EXEC_ARGS, str_array_empty());
        ipc_archive_put_i64(out, EVENT_KEY_PID, 5); // the wrong type
    }
    for (int depth = IPC_OBJECT_DEPTH_MAX - 1; depth >= 0; depth--) ipc_archive_end_object(out, marks[depth]);
    ipc_frame_finish(out, start);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_socket_seeds DIR\n");
        return 2;
    }
    const char *dir = argv[1];
    bool ok = true;
    IpcBuffer s = {};

    client_calls(&s);
    ok &= seed_write(dir, "client", SOCKET_SPLIT_WHOLE, &s, s.count);
    ok &= seed_write(dir, "client-bytes", SOCKET_SPLIT_BYTES | SOCKET_INTERRUPTED, &s, s.count);
    ipc_buffer_free(&s);

    recorder_calls(&s);
    ok &= seed_write(dir, "recorder", SOCKET_SPLIT_WHOLE, &s, s.count);
    ok &= seed_write(dir, "recorder-reset", SOCKET_SPLIT_FEW | SOCKET_ENDS_RESET, &s, s.count - 3);
    U8 failing = SOCKET_SPLIT_PAGES | SOCKET_INTERRUPTED | SOCKET_ENDS_FAILED;
    ok &= seed_write(dir, "recorder-failed", failing, &s, s.count - 30);
    ipc_buffer_free(&s);

    large_exec(&s);
    ok &= seed_write(dir, "large", SOCKET_SPLIT_WHOLE, &s, s.count);
    ok &= seed_write(dir, "large-split", SOCKET_SPLIT_PAGES, &s, s.count);
    ipc_buffer_free(&s);

    while (s.count < IPC_READER_BUFFER_SIZE + 20000) event_frame(&s, EVENT_EXEC, (I32)s.count, (I64)s.count);
    ok &= seed_write(dir, "many", SOCKET_SPLIT_BUFFER, &s, s.count);
    ipc_buffer_free(&s);

    U64 count = zero_tail_exec(&s, 280000);
    ok &= seed_write(dir, "zeros-grown", SOCKET_ZEROS_300000, &s, count);
    ipc_buffer_free(&s);

    count = zero_tail_exec(&s, 1000000);
    ok &= seed_write(dir, "zeros-split", SOCKET_ZEROS_1MIB | SOCKET_SPLIT_FEW | SOCKET_INTERRUPTED, &s, count);
    ipc_buffer_free(&s);

    nested_objects(&s);
    ok &= seed_write(dir, "nested", SOCKET_SPLIT_WHOLE, &s, s.count);
    ipc_buffer_free(&s);
    return ok ? 0 : 1;
}
