// The event-source layer of the recorder: the kernel's process and file activity
// delivered as messages, one client per recording.
//
// Shaped like an endpoint-security client: create a client with a handler, subscribe
// to event types by number, receive messages on the source's own thread, retain a
// message to keep it past the handler and release it when done. The follow source
// (ptrace) records one process tree per client, rooted at the pid given at creation.
//
// Callers: the recorder's server creates one client per connection that starts a
// recording, and probes with `es_probe` for the reachability check.
//
// Threads: every function may be called from any thread, es_delete_client also from
// inside a handler, es_new_client from inside a handler on the tracer thread. Handlers
// run one at a time, on the tracer thread, which services every traced process, or on
// a thread serving a recorded tree's seccomp listener (its read-only opens): a
// handler must return quickly (retain the message and hand it on) and must never wait
// for a thread that may be inside es_new_client, es_delete_client or es_probe.
#pragma once

#include <time.h>

#include "base/base_core.h"

// Event types, by the numbers the recorder's protocol uses.
#define ES_EVENT_TYPE_NOTIFY_EXEC 9
#define ES_EVENT_TYPE_NOTIFY_OPEN 10
#define ES_EVENT_TYPE_NOTIFY_FORK 11
#define ES_EVENT_TYPE_NOTIFY_CREATE 13
#define ES_EVENT_TYPE_NOTIFY_EXIT 15
#define ES_EVENT_TYPE_NOTIFY_LINK 19
#define ES_EVENT_TYPE_NOTIFY_MMAP 20
#define ES_EVENT_TYPE_NOTIFY_WRITE 33
#define ES_EVENT_TYPE_NOTIFY_TRUNCATE 41
#define ES_EVENT_TYPE_NOTIFY_CLONE 61

#define ES_DESTINATION_TYPE_EXISTING_FILE 0
#define ES_DESTINATION_TYPE_NEW_PATH 1

#define ES_MESSAGE_VERSION 7

enum EsNewClientResult {
    ES_NEW_CLIENT_RESULT_SUCCESS = 0,
    ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT,
    ES_NEW_CLIENT_RESULT_ERR_INTERNAL,
    ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED, // the kernel refuses to let us trace (EPERM)
    ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED,
    ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS,
};

enum EsReturn {
    ES_RETURN_SUCCESS = 0,
    ES_RETURN_ERROR = 1,
};

// Exact bytes (not necessarily UTF-8, not necessarily NUL-terminated). `data` null = absent.
struct EsString {
    const char *data;
    size_t length;
};

struct EsFile {
    EsString path; // absolute path
};

struct EsProcess {
    I32 pid;
    I32 original_ppid;
    EsFile executable; // the program the process runs (before an exec: the old one)
};

struct EsEventExec {
    EsString *args;           // the full argument vector, argument 0 included
    U32 arg_count;
    EsFile cwd;               // working directory at the exec (data null if unreadable)
    EsString dyld_exec_path;  // the executed path as given, made absolute, symlinks not resolved;
                              // for a "#!" script the interpreter named on its first line
    EsFile *script;           // for a "#!" script: the script; null otherwise
};

struct EsEventFork {
    EsProcess child;
};

struct EsEventExit {
    I32 stat; // raw wait status
};

struct EsEventOpen {
    EsFile file;
    I32 fflag; // 0x1 read, 0x2 write
};

struct EsEventCreate {
    U32 destination_type;
    EsFile existing_file; // ES_DESTINATION_TYPE_EXISTING_FILE
    struct {
        EsFile dir;
        EsString filename;
    } new_path;           // ES_DESTINATION_TYPE_NEW_PATH
};

struct EsEventTruncate {
    EsFile target;
};

struct EsEventLink {
    EsFile source;            // the existing file
    EsFile target_dir;        // directory of the new name
    EsString target_filename; // the new name's last component
};

struct EsEventWrite {
    EsFile target;
};

struct EsEventMmap {
    I32 protection;
    I32 max_protection;
    I32 flags;
    EsFile source;
};

struct EsEventClone {
    EsFile source;
    EsFile target_dir;
    EsString target_name;
};

struct EsMessage {
    U32 version;            // ES_MESSAGE_VERSION
    struct timespec time;   // wall clock
    U64 global_seq_num;     // per client, counts every message; a gap means messages were lost
    EsProcess process;      // the process the event is about (for a fork, the parent)
    U32 event_type;
    union {
        EsEventExec exec;
        EsEventFork fork;
        EsEventExit exit;
        EsEventOpen open;
        EsEventCreate create;
        EsEventTruncate truncate;
        EsEventLink link;
        EsEventWrite write;
        EsEventMmap mmap;
        EsEventClone clone;
    } event;
};

struct EsClient;

// Called on the source's own thread, once per message, in order. The message is
// valid until the handler returns unless retained.
typedef void EsHandler(EsClient *client, const EsMessage *message, void *context);

// Creates a client that records the tree rooted at `root_pid` (0 = every process,
// which the follow source refuses with ERR_NOT_PERMITTED). Returns quickly: the
// root is seized before it returns, well within a second. Results: SUCCESS;
// ERR_NOT_PERMITTED for pid 0 or when the kernel refuses (EPERM: Yama, another
// tracer, our own process); ERR_INVALID_ARGUMENT for a null `client` or `handler`
// or a pid out of range; ERR_INTERNAL otherwise (no such process, for one).
// The root must be single-threaded; it and everything it starts are followed.
EsNewClientResult es_new_client(EsClient **client, EsHandler *handler, void *context, I64 root_pid);
// Adds event types (numbers below 64; others make it fail) to what the handler
// receives; a new client receives nothing until it subscribes. Types the source
// never produces (write, mmap, clone) may be subscribed.
EsReturn es_subscribe(EsClient *client, const U32 *events, U32 count);
// After this returns the handler is never called again. The traced processes keep
// being serviced, silently, until they exit: stopping a recording never breaks a build.
void es_delete_client(EsClient *client);
// A retained message stays valid, on any thread, until released as often.
void es_retain_message(const EsMessage *message);
void es_release_message(const EsMessage *message);

// Whether a client could trace now (forks a helper, seizes it and lets it go):
// SUCCESS, or ERR_NOT_PERMITTED.
EsNewClientResult es_probe(void);
// How many processes the source still serves, recorded or not (those of deleted
// clients included: they need the source until they exit).
U32 es_traced_process_count(void);
