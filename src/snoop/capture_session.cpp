/*
 * Drives one live recording from start to stop through a single global session. Starting ends the
 * previous session, empties the capture, starts the snoop source and seeds the capture with the
 * processes found in /proc. The caller then polls for updates: queued snoop records are taken,
 * converted into capture events and added in order, with an attach event put ahead of the root
 * process's first one. Recording ends on an explicit stop, when the source reports that it
 * stopped, or when the root process exits.
 */
#include "snoop/capture_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "os/os.h"
#include "snoop/snoop.h"
#include "snoop/snoop_connection.h"

// Holds the caller's capture by pointer and keeps it after a stop, so the capture has to outlive
// its use here.
CaptureSession g_capture_session;

#define PROC_PATH_MAX 4096
#define PROC_CMDLINE_MAX (1 << 20)

// Discards records left over from an earlier recording, so that they cannot land in the next
// capture.
static void drain_queue(void) {
    while (snoop_take()) {
    }
}

// Adds an EXISTING event for each process whose executable link can be read, all stamped with the
// same time. String references are stored as index + 1, which leaves 0 to mean "none".
void capture_session_scan_processes(Capture *capture) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    DIR *proc = opendir("/proc");
    I64 now = os_now_unix_ns();
    struct dirent *entry;
    while (proc && (entry = readdir(proc)) != NULL) {
        char *end = NULL;
        long long pid = strtoll(entry->d_name, &end, 10);
        // The whole name has to be a positive number: "12" passes, while "self" and "12a" are
        // skipped.
        if (pid <= 0 || !end || *end != 0) continue;
        // Each process takes over 1 MiB of scratch buffers; rewinding per process keeps a long
        // /proc listing from piling them up.
        ArenaTemp per_process = arena_temp_begin(scratch.arena);
        I32 ppid = os_proc_parent_pid((I32)pid);
        // Pid 1 is named separately because its parent pid is 0.
        if (ppid > 0 || pid == 1) {
            char *exe_bytes = (char *)arena_push(scratch.arena, PROC_PATH_MAX, 1);
            char *cwd_bytes = (char *)arena_push(scratch.arena, PROC_PATH_MAX, 1);
            char *cmdline_bytes = (char *)arena_push(scratch.arena, PROC_CMDLINE_MAX, 1);
            I64 exe_length = os_proc_read_link((I32)pid, "exe", exe_bytes, PROC_PATH_MAX);
            I64 cwd_length = os_proc_read_link((I32)pid, "cwd", cwd_bytes, PROC_PATH_MAX);
            I64 cmdline_length = os_proc_read((I32)pid, "cmdline", cmdline_bytes, PROC_CMDLINE_MAX);
            Str exe = exe_length > 0 ? Str{(U8 *)exe_bytes, exe_length} : str_empty();
            Str cwd = cwd_length > 0 ? Str{(U8 *)cwd_bytes, cwd_length} : str_empty();
            Str cmdline = cmdline_length > 0 ? Str{(U8 *)cmdline_bytes, cmdline_length} : str_empty();
            StrList args = {};
            I64 start = 0;
            // Arguments are separated by NUL bytes. Running i up to count itself also pushes a
            // last piece without a terminator: the 5 bytes "ls", NUL, "-l" are cut at i = 2 and i
            // = 5, and join to "ls -l".
            for (I64 i = 0; i <= cmdline.count; i++) {
                if (i == cmdline.count || cmdline.ptr[i] == 0) {
                    str_list_push(&args, scratch.arena, Str{cmdline.ptr + start, i - start});
                    start = i + 1;
                }
            }
            Str command_line = str_list_join(&args, scratch.arena, StrJoin{str_empty(), str_lit(" "), str_empty()});
            if (exe.count > 0) {
                CaptureEvent e;
                memset(&e, 0, sizeof(e));
                e.kind = CAPTURE_EVENT_EXISTING;
                e.pid = pid;
                e.time = now;
                e.ppid = 0;
                e.attach.parent_pid = ppid;
                e.attach.executable = string_set_add_str(&capture->strings, &capture->arena, exe) + 1;
                e.attach.command_line =
                    command_line.count > 0 ? string_set_add_str(&capture->strings, &capture->arena, command_line) + 1 : 0;
                e.attach.cwd = cwd.count > 0 ? string_set_add_str(&capture->strings, &capture->arena, cwd) + 1 : 0;
                capture_add_event(capture, &e);
            }
        }
        arena_temp_end(per_process);
    }
    if (proc) closedir(proc);
    scratch_end(scratch);
}

// The old session is stopped before the pointer is replaced, so the closing time goes to the old
// capture. If the source fails to start, the capture stays empty and recording stays false.
U8 capture_session_start(Capture *capture, I64 pid) {
    capture_session_stop();
    drain_queue();
    g_capture_session.capture = capture;
    g_capture_session.root_pid = pid;
    capture_free(capture);
    capture_init(capture);
    U8 status = snoop_start(pid);
    if (status != CAPTURE_STATUS_OK) return status;
    // Scanning after the source has started lets a process born during the scan still arrive as an
    // event.
    capture_session_scan_processes(capture);
    capture_layout(capture);
    g_capture_session.recording = true;
    return CAPTURE_STATUS_OK;
}

// Returns index + 1, or 0 for a missing or empty string, so the string at index 0 gives 1.
static U32 add_if_present(Capture *capture, Str s) {
    if (!s.ptr || s.count == 0) return 0;
    return string_set_add_str(&capture->strings, &capture->arena, s) + 1;
}

// Copies strings and arguments into the capture's own storage, so the event does not lean on the
// record's text.
static CaptureEvent convert(Capture *capture, SnoopEvent *record) {
    CaptureEvent e;
    memset(&e, 0, sizeof(e));
    e.pid = record->pid;
    e.time = record->time;
    e.ppid = record->ppid;
    switch (record->type) {
    case SNOOP_FORK:
        e.kind = CAPTURE_EVENT_FORK;
        e.fork.parent_pid = record->ppid;
        break;
    case SNOOP_EXEC:
        e.kind = CAPTURE_EVENT_EXEC;
        e.exec.executable = add_if_present(capture, record->executable);
        e.exec.cwd = add_if_present(capture, record->cwd);
        e.exec.script = add_if_present(capture, record->script);
        e.exec.arg_count = record->arg_count;
        e.exec.args = push_array(&capture->arena, U32, record->arg_count);
        for (U32 i = 0; i < record->arg_count; i++) {
            // Arguments are plain indexes without the + 1, as an empty argument still counts as
            // one.
            e.exec.args[i] = string_set_add_str(&capture->strings, &capture->arena, record->args[i]);
        }
        break;
    case SNOOP_EXIT:
        e.kind = CAPTURE_EVENT_EXIT;
        e.exit.status = record->status_value;
        e.exit.resources = capture_push_resources(capture, &record->resources);
        break;
    case SNOOP_FILE:
        e.kind = CAPTURE_EVENT_FILE;
        e.file.path = string_set_add_str(&capture->strings, &capture->arena, record->path);
        e.file.read = record->read;
        e.file.write = record->write;
        // Append without write is dropped.
        e.file.append = record->write && record->append;
        break;
    default: Unreachable();
    }
    return e;
}

// The recorded command's own process enters the tree with its first event.
static void apply_root_rule(Capture *capture, const CaptureEvent *e) {
    I64 root = g_capture_session.root_pid;
    if (root == 0 || e->kind == CAPTURE_EVENT_EXIT) return;
    // A fork's pid is the child, so the parent is compared: when root 100 forks 101, the key is
    // 100 and the root is attached before the fork is added.
    I64 key = e->kind == CAPTURE_EVENT_FORK ? e->fork.parent_pid : e->pid;
    if (key != root || hm_get(&capture->process_for_pid_map, &root)) return;
    CaptureEvent attach;
    memset(&attach, 0, sizeof(attach));
    attach.kind = CAPTURE_EVENT_ATTACH;
    attach.pid = root;
    attach.time = e->time;
    attach.ppid = 0;
    attach.attach.parent_pid = 0;
    // The snapshot taken at the start supplies what the root was running; without an entry these
    // fields stay 0.
    ExistingProcess **existing = hm_get(&capture->existing_process_for_pid_map, &root);
    if (existing) {
        attach.attach.executable = (*existing)->executable;
        attach.attach.cwd = (*existing)->cwd;
        if ((*existing)->arg_count > 0 && (*existing)->args[0].count > 0) {
            attach.attach.command_line = string_set_add_str(&capture->strings, &capture->arena, (*existing)->args[0]) + 1;
        }
    }
    capture_add_event(capture, &attach);
}

// Records that arrive while not recording are taken off the queue and dropped, with changed left
// false.
CaptureSessionUpdate capture_session_update(void) {
    CaptureSessionUpdate result = {false, CAPTURE_STATUS_OK};
    CaptureSession *s = &g_capture_session;
    SnoopEvent *list = snoop_take();
    if (list && s->capture) {
        if (!s->recording) return result;
        Capture *capture = s->capture;
        // Rechecking the flag ends the loop once a record stops the session; later records in the
        // list are ignored.
        for (SnoopEvent *record = list; record && s->recording; record = record->next) {
            switch (record->message) {
            case SNOOP_MESSAGE_DROPPED: capture->has_dropped_events = true; break;
            case SNOOP_MESSAGE_STOPPED:
                // The connection is gone while the recorded processes may still run.
                capture_mark_cut_short(capture, record->time ? record->time : os_now_unix_ns());
                result.status = record->status;
                capture_session_stop();
                break;
            case SNOOP_MESSAGE_EVENT: {
                CaptureEvent e = convert(capture, record);
                apply_root_rule(capture, &e);
                capture_add_event(capture, &e);
                // Checked after the event is added, so the root's exit is part of the capture.
                if (e.kind == CAPTURE_EVENT_EXIT && s->root_pid != 0 && e.pid == s->root_pid) capture_session_stop();
            } break;
            default: break;
            }
        }
        result.changed = true;
        // Laid out once per batch rather than once per event.
        if (!s->without_layout) capture_layout(capture);
    }
    if (s->recording && s->capture) {
        I64 now = os_now_unix_ns();
        // Moves forward even when no records came, but never back: with 500 stored, a clock
        // reading of 480 changes nothing.
        if (now > s->capture->last_event_time_or_current_time) s->capture->last_event_time_or_current_time = now;
    }
    return result;
}

// May be called repeatedly: once recording is false, the capture's end time is left alone.
void capture_session_stop(void) {
    CaptureSession *s = &g_capture_session;
    snoop_stop();
    if (s->capture && s->recording) {
        I64 now = os_now_unix_ns();
        if (now > s->capture->last_event_time_or_current_time) s->capture->last_event_time_or_current_time = now;
    }
    s->recording = false;
}
