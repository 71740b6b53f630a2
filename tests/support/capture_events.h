// Recording events for tests, built the way the live session and file replay build
// them: strings go into the capture's string set, exec arguments into its arena.
#pragma once

#include <string.h>

#include <initializer_list>

#include "model/capture.h"

inline U32 test_string(Capture *c, const char *s) { return string_set_add(&c->strings, &c->arena, s, (I64)strlen(s)); }
// A string id with the +1 convention; null gives 0 (none).
inline U32 test_string_id(Capture *c, const char *s) { return s ? test_string(c, s) + 1 : 0; }

inline CaptureEvent test_event(U8 kind, I64 time, I64 pid) {
    CaptureEvent e;
    memset(&e, 0, sizeof(e));
    e.kind = kind;
    e.time = time;
    e.pid = pid;
    return e;
}

inline CaptureEvent test_fork(I64 time, I64 parent_pid, I64 child_pid) {
    CaptureEvent e = test_event(CAPTURE_EVENT_FORK, time, child_pid);
    e.fork.parent_pid = parent_pid;
    return e;
}

inline CaptureEvent test_exit(I64 time, I64 pid, I64 status) {
    CaptureEvent e = test_event(CAPTURE_EVENT_EXIT, time, pid);
    e.exit.status = status;
    return e;
}

inline CaptureEvent test_exec(Capture *c, I64 time, I64 pid, const char *executable,
                              std::initializer_list<const char *> args = {}, const char *cwd = "/work") {
    CaptureEvent e = test_event(CAPTURE_EVENT_EXEC, time, pid);
    e.exec.executable = test_string_id(c, executable);
    e.exec.cwd = test_string_id(c, cwd);
    e.exec.arg_count = (U32)args.size();
    e.exec.args = args.size() ? push_array(&c->arena, U32, args.size()) : NULL;
    U32 i = 0;
    for (const char *a : args) e.exec.args[i++] = test_string(c, a);
    return e;
}

// `append` (with write): an open for appending.
inline CaptureEvent test_file(Capture *c, I64 time, I64 pid, const char *path, bool read, bool write,
                              bool append = false) {
    CaptureEvent e = test_event(CAPTURE_EVENT_FILE, time, pid);
    e.file.path = test_string(c, path);
    e.file.read = read ? 1 : 0;
    e.file.write = write ? 1 : 0;
    e.file.append = append ? 1 : 0;
    return e;
}

// CAPTURE_EVENT_ATTACH or CAPTURE_EVENT_EXISTING.
inline CaptureEvent test_known(Capture *c, U8 kind, I64 time, I64 pid, I64 parent_pid, const char *executable,
                               const char *command_line, const char *cwd) {
    CaptureEvent e = test_event(kind, time, pid);
    e.attach.parent_pid = parent_pid;
    e.attach.executable = test_string_id(c, executable);
    e.attach.command_line = test_string_id(c, command_line);
    e.attach.cwd = test_string_id(c, cwd);
    return e;
}
