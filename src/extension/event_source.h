// The event-source layer of the recorder: the kernel's process and file activity
// delivered as messages, one client per recording.
//
// Shaped like an endpoint-security client: create a client with a handler, subscribe
// to event types by number, receive messages on the source's own thread, retain a
// message to keep it past the handler and release it when done. The follow source
// (ptrace, extension/trace) records one process tree per client, rooted at the pid
// given at creation.
//
// Callers: the recorder's server creates one client per connection that starts a
// recording, and probes with `source_probe` for the reachability check.
//
// Threads: every function may be called from any thread, source_delete_client also
// from inside a handler, source_new_client from inside a handler on the tracer thread.
// Handlers run one at a time, on the tracer thread, which services every traced
// process, or on a thread serving a recorded tree's seccomp listener (its read-only
// opens): a handler must return quickly (retain the message and hand it on) and must
// never wait for a thread that may be inside source_new_client, source_delete_client
// or source_probe.
//
// Glossary: the protocol between the recorder and its clients keeps the names it was
// first written with on macOS, where the event source is an Endpoint Security client
// ("ES"); those names travel on the wire and stay. Here:
//   checkESClientCompletion:   asks source_probe (IPC_METHOD_CHECK_ES_CLIENT)
//   startCaptureForPid:...     source_new_client, then source_subscribe
//   EXEC_DYLD_EXEC_PATH_KEY    an exec's SourceExec.exec_path (the Event field
//                              exec_dyld_exec_path); dyld is macOS's program loader
//   the event type numbers     SOURCE_EVENT_* keep the numbers of es_event_type_t, and
//                              SourceResult the order of es_new_client_result_t, so
//                              the service's log lines name them as on macOS
//   "extension"                the recorder service, qrl-extension
#pragma once

#include <time.h>

#include "base/base_core.h"

// Event types, by the numbers the recorder's protocol uses.
#define SOURCE_EVENT_EXEC 9
#define SOURCE_EVENT_OPEN 10
#define SOURCE_EVENT_FORK 11
#define SOURCE_EVENT_CREATE 13
#define SOURCE_EVENT_EXIT 15
#define SOURCE_EVENT_LINK 19
#define SOURCE_EVENT_MMAP 20
#define SOURCE_EVENT_WRITE 33
#define SOURCE_EVENT_TRUNCATE 41
#define SOURCE_EVENT_CLONE 61

#define SOURCE_DESTINATION_EXISTING_FILE 0
#define SOURCE_DESTINATION_NEW_PATH 1

#define SOURCE_MESSAGE_VERSION 7

enum SourceResult {
    SOURCE_RESULT_SUCCESS = 0,
    SOURCE_RESULT_ERR_INVALID_ARGUMENT,
    SOURCE_RESULT_ERR_INTERNAL,
    SOURCE_RESULT_ERR_NOT_ENTITLED,
    SOURCE_RESULT_ERR_NOT_PERMITTED, // the kernel refuses to let us trace (EPERM)
    SOURCE_RESULT_ERR_NOT_PRIVILEGED,
    SOURCE_RESULT_ERR_TOO_MANY_CLIENTS,
};

enum SourceReturn {
    SOURCE_RETURN_SUCCESS = 0,
    SOURCE_RETURN_ERROR = 1,
};

// Exact bytes (not necessarily UTF-8, not necessarily NUL-terminated). `data` null = absent.
struct SourceString {
    const char *data;
    size_t length;
};

struct SourceFile {
    SourceString path; // absolute path
};

struct SourceProcess {
    I32 pid;
    I32 original_ppid;
    SourceFile executable; // the program the process runs (before an exec: the old one)
};

struct SourceExec {
    SourceString *args;           // the full argument vector, argument 0 included
    U32 arg_count;
    SourceFile cwd;               // working directory at the exec (data null if unreadable)
    SourceString exec_path;  // the executed path as given, made absolute, symlinks not resolved;
                              // for a "#!" script the interpreter named on its first line
    SourceFile *script;           // for a "#!" script: the script; null otherwise
};

struct SourceFork {
    SourceProcess child;
};

// What the process cost, as the kernel kept it when the process ended; -1 when unknown.
struct SourceCost {
    I64 cpu_user_ns;    // processor time in user mode, every thread
    I64 cpu_system_ns;  // processor time in the kernel, every thread
    I64 peak_rss_bytes; // peak resident memory
    I64 read_bytes;     // bytes read by read-like calls
    I64 written_bytes;  // bytes written by write-like calls
};

struct SourceExit {
    I32 stat; // raw wait status
    SourceCost cost;
};

// An open's fflag: FAPPEND as on macOS. Both sources set it only with write, and not
// for an open that also truncated (O_TRUNC): that one empties the file, a log does not.
#define SOURCE_OPEN_APPEND 0x8

struct SourceOpen {
    SourceFile file;
    I32 fflag; // 0x1 read, 0x2 write, SOURCE_OPEN_APPEND
};

struct SourceCreate {
    U32 destination_type;
    SourceFile existing_file; // SOURCE_DESTINATION_EXISTING_FILE
    struct {
        SourceFile dir;
        SourceString filename;
    } new_path;           // SOURCE_DESTINATION_NEW_PATH
};

struct SourceTruncate {
    SourceFile target;
};

struct SourceLink {
    SourceFile source;            // the existing file
    SourceFile target_dir;        // directory of the new name
    SourceString target_filename; // the new name's last component
};

struct SourceWrite {
    SourceFile target;
};

struct SourceMmap {
    I32 protection;
    I32 max_protection;
    I32 flags;
    SourceFile source;
};

struct SourceClone {
    SourceFile source;
    SourceFile target_dir;
    SourceString target_name;
};

struct SourceMessage {
    U32 version;            // SOURCE_MESSAGE_VERSION
    struct timespec time;   // wall clock
    U64 global_seq_num;     // per client, counts every message from 1; a gap (before the first
                            // message too) means messages were lost
    SourceProcess process;      // the process the event is about (for a fork, the parent)
    U32 event_type;
    union {
        SourceExec exec;
        SourceFork fork;
        SourceExit exit;
        SourceOpen open;
        SourceCreate create;
        SourceTruncate truncate;
        SourceLink link;
        SourceWrite write;
        SourceMmap mmap;
        SourceClone clone;
    } event;
};

struct SourceClient;

// Called on the source's own thread, once per message, in order. The message is
// valid until the handler returns unless retained.
typedef void SourceHandler(SourceClient *client, const SourceMessage *message, void *context);

// Creates a client that records the tree rooted at `root_pid` (0 = every process,
// which the follow source refuses with ERR_NOT_PERMITTED). Returns quickly: the
// root is seized before it returns, well within a second. Results: SUCCESS;
// ERR_NOT_PERMITTED for pid 0 or when the kernel refuses (EPERM: Yama, another
// tracer, our own process); ERR_INVALID_ARGUMENT for a null `client` or `handler`
// or a pid out of range; ERR_INTERNAL otherwise (no such process, for one).
// The root must be single-threaded; it and everything it starts are followed.
SourceResult source_new_client(SourceClient **client, SourceHandler *handler, void *context, I64 root_pid);
// Adds event types (numbers below 64; others make it fail) to what the handler
// receives; a new client receives nothing until it subscribes. Types the source
// never produces (write, mmap, clone) may be subscribed.
SourceReturn source_subscribe(SourceClient *client, const U32 *events, U32 count);
// After this returns the handler is never called again. The traced processes keep
// being serviced, silently, until they exit: stopping a recording never breaks a build.
void source_delete_client(SourceClient *client);
// A retained message stays valid, on any thread, until released as often.
void source_retain_message(const SourceMessage *message);
void source_release_message(const SourceMessage *message);

// Whether a client could trace now (forks a helper, seizes it and lets it go):
// SUCCESS, or ERR_NOT_PERMITTED.
SourceResult source_probe(void);
// How many processes the source still serves, recorded or not (those of deleted
// clients included: they need the source until they exit).
U32 source_traced_process_count(void);

// ---- The two sources -------------------------------------------------------------------
// The server works through one of these tables: the follow source above (ptrace, one
// tree per client, no privileges), or the system source (eBPF, root), which sees every
// process on the machine and gives a client either all of them (pid 0) or the tree of
// its root pid, with no stops at all. Messages of either are the same.

struct SourceOps {
    const char *name;
    SourceResult (*new_client)(SourceClient **client, SourceHandler *handler, void *context, I64 root_pid);
    SourceReturn (*subscribe)(SourceClient *client, const U32 *events, U32 count);
    void (*delete_client)(SourceClient *client);
    void (*retain_message)(const SourceMessage *message);
    void (*release_message)(const SourceMessage *message);
    SourceResult (*probe)(void);
    U32 (*traced_process_count)(void);
};

extern const SourceOps g_follow_source;
extern const SourceOps g_system_source;
