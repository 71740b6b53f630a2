// The event record that the recorder sends to its clients, and its archive coding.
//
// The recorder builds one `Event` per kernel notification it forwards and sends
// it as the argument of `eventOccured:`; the application copies it into its event
// queue at once. Both sides compile this file, so the fields, type codes and keys
// below are the contract between them.
//
// Strings are exact bytes (not necessarily UTF-8). A nil string has a null
// pointer and differs from the empty string; likewise a nil argument array
// differs from an empty one. Decoded strings are slices of the archive's bytes.
#pragma once

#include "ipc/ipc_archive.h"

#define EVENT_FORK 0
#define EVENT_EXIT 1
#define EVENT_EXEC 2
#define EVENT_FILE 3

// `exit_status` of an event that carries none.
#define EVENT_NO_EXIT_STATUS I64_MAX
// The class name under which an event is archived.
#define EVENT_CLASS_NAME "Event"

#define EVENT_KEY_TIME "TIME_NANOSECONDS_KEY"
#define EVENT_KEY_CHILD_PID "CHILD_PID_KEY"
#define EVENT_KEY_PID "PID_KEY"
#define EVENT_KEY_PPID "PPID_KEY"
#define EVENT_KEY_TYPE "TYPE_KEY"
#define EVENT_KEY_PATH "PATH_KEY"
#define EVENT_KEY_EXEC_ARGS "EXEC_ARGS_KEY2"
#define EVENT_KEY_EXEC_CWD "EXEC_CWD_KEY"
#define EVENT_KEY_PROCESS_EXECUTABLE_PATH "PROCESS_EXECUTABLE_PATH_KEY"
#define EVENT_KEY_EXIT_STATUS "EXIT_STATUS_KEY"
#define EVENT_KEY_EXEC_DYLD_EXEC_PATH "EXEC_DYLD_EXEC_PATH_KEY"
#define EVENT_KEY_EXEC_SCRIPT "EXEC_SCRIPT_KEY"
#define EVENT_KEY_IO_READ "IO_READ_KEY"
#define EVENT_KEY_IO_WRITE "IO_WRITE_KEY"
// File: the write was an open for appending. Sent only when set: older clients skip it,
// and older recorders never send it (no appends).
#define EVENT_KEY_IO_APPEND "IO_APPEND_KEY"
// Exit: what the process cost. Sent only when known; peers that do not know them skip them.
#define EVENT_KEY_CPU_USER_NS "CPU_USER_NS_KEY"
#define EVENT_KEY_CPU_SYSTEM_NS "CPU_SYSTEM_NS_KEY"
#define EVENT_KEY_PEAK_RSS_BYTES "PEAK_RSS_BYTES_KEY"
#define EVENT_KEY_READ_BYTES "READ_BYTES_KEY"
#define EVENT_KEY_WRITTEN_BYTES "WRITTEN_BYTES_KEY"

struct Event {
    I64 timestamp;                // nanoseconds since the Unix epoch (wall clock)
    I32 pid;                      // the process the event is about; for a fork, the parent
    I32 original_ppid;            // its parent when it was created
    U8 type;                      // EVENT_*
    Str process_executable_path;  // every type: the program `pid` runs
    Str path;                     // file: the path read or written
    I32 fork_child_pid;           // fork: the new child
    I64 exit_status;              // exit: the raw wait status
    StrArray exec_args2;          // exec: the whole argument vector
    Str exec_cwd;                 // exec: working directory; nil when not reported
    Str exec_dyld_exec_path;      // exec: the path that was executed
    Str exec_script_path;         // exec: the script run through an interpreter; nil otherwise
    bool io_read;                 // file
    bool io_write;                // file
    bool io_append;               // file, with io_write: opened for appending (a log)
    // exit: what the process cost, -1 when unknown
    I64 cpu_user_ns;              // processor time in user mode
    I64 cpu_system_ns;            // processor time in the kernel
    I64 peak_rss_bytes;           // peak resident memory
    I64 read_bytes;               // bytes read by read-like calls
    I64 written_bytes;            // bytes written by write-like calls
};

// Every field at its initial value: 0, nil, false, `exit_status` EVENT_NO_EXIT_STATUS and
// the exit's costs -1.
void event_init(Event *event);
// Appends the event's entries, in key-table order (the io keys only when set, the costs
// only when known).
void event_encode(IpcBuffer *out, const Event *event);
// The number of bytes `event_encode` appends.
U64 event_encoded_size(const Event *event);
// Reads every key; absent keys and keys of the wrong type give 0 / NO / nil
// (so an absent exit status is 0, not EVENT_NO_EXIT_STATUS); an absent cost gives -1.
void event_decode(Arena *arena, const IpcArchive *archive, Event *event);
