// The kernel side of recording every process: eBPF programs on tracepoints that see
// each fork, exec and exit on the machine and each successful open of a file, and a
// reader of their ring buffer that hands each record on as a SystemEvent. Needs root
// (CAP_BPF and CAP_PERFMON) and a kernel with BTF; tracefs is mounted at
// /sys/kernel/tracing when it is missing.
//
// One probe per process: system_probe_start loads and attaches the programs and starts
// the reader thread; system_probe_stop detaches them and ends the thread.
#pragma once

#include <stddef.h>
#include <time.h>

#include "extension/event_source.h"

#define SYSTEM_EVENT_FORK 1
#define SYSTEM_EVENT_EXEC 2
#define SYSTEM_EVENT_EXIT 3
#define SYSTEM_EVENT_OPEN 4

// One record. Strings are exact bytes, valid only during the callback.
struct SystemEvent {
    U8 kind;                  // SYSTEM_EVENT_*
    struct timespec time;     // wall clock (CLOCK_REALTIME) of the event
    I32 pid;                  // the process (thread-group id); for a fork, the parent
    I32 ppid;                 // the process's parent at the event (its real parent's tgid)
    I32 child_pid;            // fork: the new process (threads make no fork event)
    I32 status;               // exit: the raw wait status its parent sees (once per process)
    SourceCost cost;          // exit: what the process cost, its own, every thread (see
                              //   exit_cost in system.bpf.c); -1 where unknown
    SourceString executable;  // the process's program at the event (absolute; exec: the new one)
    SourceString path;        // exec: the executed path, absolute, symlinks not resolved (for a
                              //   "#!" script: the interpreter); open: the file's absolute path
    SourceString script;      // exec of a "#!" script: the script's absolute path; else absent
    SourceString cwd;         // exec: the working directory at the exec
    SourceString args;        // exec: the whole argument area, each argument NUL-terminated
    I32 flags;                // open: 0x1 read, 0x2 write (O_TRUNC counts as write),
                              //   SOURCE_OPEN_APPEND
    U64 lost_before;          // records lost before this one was written (the ring buffer was full,
                              //   or a record made no sense), counted from the start; never less
                              //   than an earlier event's
};

typedef void SystemEventFunc(const SystemEvent *event, void *context);

// Whether this build has the probe (it is left out where clang, bpftool or libbpf were
// missing at build time).
bool system_probe_built(void);
// Loads and attaches the programs and starts the reader thread, which calls `on_event`
// for every record in order. False, with the reason in `error`, when it cannot.
bool system_probe_start(SystemEventFunc *on_event, void *context, char *error, size_t error_capacity);
// Whether the programs record (on after a start). Off, they return at once, and ten
// seconds later they are detached: the machine pays nothing for a probe that nobody
// records with. False when turning them on failed to attach them.
bool system_probe_set_recording(bool on);
// Whether the exit record of `pid` wakes the reader at once rather than on its timer
// (a tenth of a second): for the roots of recorded commands, whose end their launcher
// waits for. At most 4096 pids at once; false when the pid could not be added.
bool system_probe_wake_on_exit(I32 pid, bool on);
// Detaches the programs and ends the reader thread; no callback runs after it returns.
void system_probe_stop(void);
// Records lost so far, and records delivered. Losses after this call are numbered above
// what it returns: with it, a client that starts now tells later losses from earlier ones
// in the events' `lost_before`.
U64 system_probe_lost(void);
U64 system_probe_delivered(void);

// ---- The probe the system source reads ----------------------------------------------------
// The real one above by default. Tests hand the source one of their own, to feed it
// events and losses in an order of their choosing; only before its first client.
struct SystemProbeOps {
    bool (*start)(SystemEventFunc *on_event, void *context, char *error, size_t error_capacity);
    bool (*set_recording)(bool on);
    bool (*wake_on_exit)(I32 pid, bool on);
    U64 (*lost)(void);
};

void system_source_use_probe(const SystemProbeOps *probe);
