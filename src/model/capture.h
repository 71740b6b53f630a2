// One recording: its process forest, its strings and the complete event log.
//
// Everything that changes a recording goes through `capture_add_event`, which logs
// the event and applies it to the forest; opening a file replays the saved log
// through it. `capture_layout` assigns every visible process its row.
// A capture is used from one thread only.
//
// Files: a process keeps one node per file it read and one per file it wrote, from the
// first event of each; later events of the same file are still logged but add no node.
// A written node has FILE_NODE_APPEND (a log) when any of the process's write events of
// that file had `append`, the first or a later one: a shell that empties its log with
// `>` and then appends with `>>` keeps a log, and so does a file that its appending open
// created (the follow recorder tells the creation first, as a plain write). The mark is
// never taken back, so it does not depend on the order of the events, and a reopened
// file, which replays the same log, has the same marks as the live recording had.
#pragma once

#include "base/base_version.h"
#include "base/hash_map.h"
#include "base/string_set.h"
#include "os/os.h"
#include "model/capture_status.h"
#include "model/process.h"

#define CAPTURE_EVENT_FORK 0
#define CAPTURE_EVENT_EXIT 1
#define CAPTURE_EVENT_EXEC 2
#define CAPTURE_EVENT_FILE 3
#define CAPTURE_EVENT_ATTACH 4
#define CAPTURE_EVENT_EXISTING 5

#define CAPTURE_APP_VERSION_MAJOR QRL_VERSION_MAJOR
#define CAPTURE_APP_VERSION_MINOR QRL_VERSION_MINOR
#define CAPTURE_APP_VERSION_PATCH QRL_VERSION_PATCH
#define CAPTURE_ARCH 1
#define CAPTURE_OS OS_LINUX

#define EVENTS_PER_CHUNK 64

// Deepest nesting of "fork of " in a fork's summary; deeper forks reuse their parent's.
#define CAPTURE_FORK_NAME_MAX_DEPTH 32

struct CaptureEvent {
    U8 kind;
    I64 pid;  // the process the event is about (for a fork, the new child)
    I64 time; // nanoseconds since the Unix epoch
    I64 ppid; // the system's parent pid from live events; not used by capture
    union {
        struct {
            I64 parent_pid;
        } fork;
        struct {
            I64 status; // raw exit status as the recording machine reports it
            ProcessResources *resources; // in the recording's arena; null when unknown
        } exit;
        struct {
            U32 executable; // string id
            U32 cwd;        // string id
            U32 script;     // string id; recorded and saved, not applied
            U32 *args;      // arg_count plain string indices, in the recording's arena
            U32 arg_count;
        } exec;
        struct {
            U32 path; // plain string index
            U8 read;
            U8 write;
            U8 append; // with write: the open was for appending (O_APPEND, no O_TRUNC)
        } file;
        struct {
            I64 parent_pid;
            U32 executable;   // string id
            U32 command_line; // string id
            U32 cwd;          // string id
        } attach;             // also the payload of CAPTURE_EVENT_EXISTING
    };
};

struct EventsChunk {
    EventsChunk *next;
    CaptureEvent events[EVENTS_PER_CHUNK];
};

struct ExistingProcess {
    U32 executable;
    U32 cwd;
    U8 tool_kind;
    Str *args; // one element, the whole command line, or null
    U32 arg_count;
    Str summary;
};

struct IoDedupKey {
    Process *process_ptr;
    U32 path;
    // Neither hashed nor compared (12 of the 16 bytes are significant). In the write set,
    // FILE_NODE_APPEND once the key's node has it, so that only the first appending open
    // after a plain one looks for the node.
    U32 flags;
};

struct CaptureVersion {
    U16 major;
    U16 minor;
    U16 patch;
};

struct Capture {
    U64 process_count;
    I32 track_count;
    Process *first_root;
    Process *last_root;
    HashMap(I64, ExistingProcess *) existing_process_for_pid_map;
    HashMap(I64, Process *) process_for_pid_map;
    HashSet(IoDedupKey) io_event_read_dedup_map;
    HashSet(IoDedupKey) io_event_write_dedup_map;
    Arena arena;
    bool has_dropped_events;
    // The recorder went away at `cut_short_time` (nanoseconds since the Unix epoch), so
    // what ran after is missing; such a recording has dropped events too.
    bool cut_short;
    I64 cut_short_time;
    U64 events_count;
    U64 reposition_steps; // siblings passed when processes moved to their place in time
    U64 saved_events_count;
    EventsChunk *first_event_chunk;
    EventsChunk *last_event_chunk;
    I64 last_event_time_or_current_time;
    I64 max_visible_time;
    StringSet strings;
    CaptureVersion app_version;
    CaptureVersion os_version;
    U8 arch;
    U8 os;
    SegArray(EventsChunk *) event_chunks; // chunk k of the log, for direct access by index
};

void capture_init(Capture *capture);
void capture_free(Capture *capture);
// Marks the recording as ended at `time` by its recorder going away.
void capture_mark_cut_short(Capture *capture, I64 time);
// Logs the event (a copy; an exec's `args` array and an exit's `resources` are kept by
// pointer and must live in capture->arena) and applies it to the forest.
void capture_add_event(Capture *capture, const CaptureEvent *event);
// The live process of pid, or a new one appended to parent's children (to the roots when
// parent is null).
Process *capture_get_or_create_process(Capture *capture, Process *parent, I64 pid);
// For an id with the +1 convention: empty for 0, else string index id - 1.
Str capture_string(Capture *capture, U32 id);
Str process_image_summary(Capture *capture, ProcessImage *image);
// A copy of r in the recording's arena for an exit event; null when every value is unknown.
ProcessResources *capture_push_resources(Capture *capture, const ProcessResources *r);
Str capture_summarize(Capture *capture, U32 executable, const Str *args, U32 arg_count);
// Event i of the log (i < events_count), in constant time.
CaptureEvent *capture_event_at(Capture *capture, U64 i);

// ---- Track layout ----------------------------------------------------------------

struct LayoutResult {
    I64 subtree_end;
    bool finished;
};

// Lays out the whole forest: track, track_span, the LAYOUT_FINAL and OUTLIVED bits of
// every visited process, track_count and max_visible_time. Working memory comes from
// scratch arena 0 and is released before returning.
void capture_layout(Capture *capture);
// Lays out p and its descendants and places p into `rows` (the row ends of p's sibling
// area, a SegArray of I64 in `arena`). No recursion on the machine stack: any depth works.
LayoutResult layout_process(Capture *capture, Process *p, SegArrayRaw *rows, Arena *arena);

// Row count up to which a sibling area is kept as a plain array during a layout (a
// balanced tree of row runs beyond it). The results never depend on it; tests lower it
// to run both forms.
extern U32 g_layout_small_rows;
