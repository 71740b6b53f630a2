// OS layer: whole-file read, the file operations of an atomic save, the system
// version, a monotonic clock, alerts and the clipboard, plus the two per-platform
// rules of the recording model (path separator, exit-status decoding), which
// depend on the system a recording was made on, not the one it is viewed on.
//
// Alerts and the clipboard reach the application through hooks it installs at
// start-up; without an alert hook the text goes to standard error.
#pragma once

#include <stdio.h>

#include "base/base_allocator.h"

#define OS_WINDOWS 0
#define OS_MACOS 1
#define OS_LINUX 2
#define OS_OTHER 3

#define EXIT_KIND_RUNNING 0
#define EXIT_KIND_EXITED 1
#define EXIT_KIND_SIGNALED 2
#define EXIT_KIND_STOPPED 3

struct OsExitStatus {
    U8 kind;
    I64 value;
};

struct OsVersion {
    U16 major;
    U16 minor;
    U16 patch;
};

struct OsTempFile {
    FILE *file;   // null on failure
    Str path;     // empty on failure
    I32 os_errno; // why it failed
};

// Why os_read_entire_file returned nothing; all zero when it read the file or found it empty.
struct OsReadError {
    I32 os_errno;   // the system refused: the errno of the step that failed
    bool directory; // a directory (never opened)
    bool special;   // a device, a FIFO or a socket (never opened, so never waited on)
};

typedef void OsTextHook(Str text);
// The clipboard's text, copied into `arena`; empty when it holds none.
typedef Str OsPasteboardReadHook(Arena *arena);

U8 os_path_separator(U8 os);
OsExitStatus os_decode_exit_status(U8 os, I64 status);
OsVersion os_parse_version(const char *text); // "%d.%d.%d"; missing parts stay 0
OsVersion os_product_version(void);
U64 os_now_us(void);
I64 os_now_unix_ns(void); // wall clock, nanoseconds since the Unix epoch; 0 if unavailable

// The directory part of a path up to and including its last "/", or "." when it has none (a slice).
Str os_path_directory(Str path);
// The directory of this program's executable (no trailing "/"), or "." when unknown.
Str os_program_directory(Arena *arena);

// Reads exactly `size` bytes from `fd`; false at the end of the stream or on an error.
bool os_read_exactly(int fd, void *buffer, U64 size);
// The bytes of a regular file; nil for anything else (never waiting on a FIFO or a
// device), for a file that cannot be read, and for an empty one. `error` (optional)
// tells these apart.
Str os_read_entire_file(Arena *arena, Str path, OsReadError *error = NULL);

// ---- /proc: what the kernel tells of a process (pid 0: this one) ----

// /proc/<pid>/<name> (a small file: "status", "stat") into
// `buffer`, NUL-terminated, at most `capacity` - 1 bytes; its length, or -1 when it
// cannot be read (the process is gone).
I64 os_proc_read(I32 pid, const char *name, char *buffer, I64 capacity);
// The whole of /proc/<pid>/<name>, whatever its length ("cmdline"), into the heap
// buffer `*buffer` of `*capacity` bytes, grown as needed; its length, or -1.
I64 os_proc_read_all(I32 pid, const char *name, char **buffer, I64 *capacity);
// Where the link /proc/<pid>/<name> ("exe", "cwd") leads, into `buffer`,
// NUL-terminated; its length, or -1 (unreadable, or longer than `capacity` - 1).
I64 os_proc_read_link(I32 pid, const char *name, char *buffer, I64 capacity);
// The numbers after "key:" on their line of a /proc status text, into `values`; how
// many were read (at most `count`).
I32 os_proc_status_numbers(const char *status, const char *key, U64 *values, I32 count);
// The parent pid of process `pid` from /proc/<pid>/stat (read past the command name,
// which may hold anything, parentheses included); 0 when unknown.
I32 os_proc_parent_pid(I32 pid);
OsTempFile os_create_temp_file(Arena *arena, Str directory);
bool os_rename_file(Str from, Str to); // false with errno set
bool os_delete_file(Str path);

// Starts the program `argv[0]` (a path) fully detached: in a session of its own,
// never a child of ours, standard input and output on /dev/null, standard error
// appended to `log_path` (started afresh when larger than `log_limit` bytes; 0: no
// limit) or on /dev/null when null, signals as at a fresh start. False when it could
// not be started at all; a failing exec goes unseen.
bool os_spawn_detached(char *const *argv, const char *log_path, I64 log_limit);
// Starts the program `argv[0]` (a path) as a child with standard input and error on
// /dev/null and standard output into a pipe, in a session of its own when
// `new_session`; its pid and the pipe's reading end (close-on-exec), which the caller
// reads to its end, closes and waits for. 0, with the spawn's error, or -1 when the
// pipe could not be made (errno).
int os_spawn_with_output(char *const *argv, bool new_session, I32 *pid, int *output_fd);

void os_show_alert(Str message);
void os_copy_to_pasteboard(Str text);
// The clipboard's text in `arena` (as the system gives it: any bytes, any length);
// empty without a hook or when the clipboard holds no text.
Str os_read_pasteboard(Arena *arena);
void os_set_alert_hook(OsTextHook *hook);
void os_set_pasteboard_hook(OsTextHook *hook);
void os_set_pasteboard_read_hook(OsPasteboardReadHook *hook);
