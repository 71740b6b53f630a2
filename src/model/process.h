// The recorded process forest.
//
// Every process knows its parent, children and siblings; top-level processes (whose
// parent was never seen) form the recording's root list. Every sibling list is kept
// ordered by start time as events widen lifetimes (`process_touch`). A process also
// carries the program images it ran, the files it read and wrote, how it ended and
// the result of the track layout. All records live in the recording's arena.
#pragma once

#include "base/base_core.h"

struct Capture;

#define PROCESS_FLAG_COLLAPSED 0x1    // children folded into this process's row
#define PROCESS_FLAG_LAYOUT_FINAL 0x2 // the last layout treated this subtree as one fixed block
#define PROCESS_FLAG_OUTLIVED 0x4     // a descendant's lifetime extends past this process's end

// One program image: the image a process started with, then one per exec.
struct ProcessImage {
    ProcessImage *next;
    ProcessImage *prev;
    I64 time;       // exec time; for the first image, the process's start time
    U32 executable; // string id (index + 1, 0 = none)
    U32 cwd;        // string id (index + 1, 0 = none)
    Str *args;
    U32 arg_count;
    U8 tool_kind;   // ToolKind of the executable's basename
    Str summary;    // filled on first use (process_image_summary)
};

// What a process cost, as its recorder read it when the process ended; -1 when unknown.
struct ProcessResources {
    I64 cpu_user_ns;    // processor time in user mode, every thread
    I64 cpu_system_ns;  // processor time in the kernel, every thread
    I64 peak_rss_bytes; // peak resident memory
    I64 read_bytes;     // bytes read by read-like calls
    I64 written_bytes;  // bytes written by write-like calls
};

// Processor time (user + system) in nanoseconds; -1 when either part is unknown.
// Values come from files: the sum saturates instead of overflowing.
inline I64 process_resources_cpu_ns(const ProcessResources *r) {
    if (!r || r->cpu_user_ns < 0 || r->cpu_system_ns < 0) return -1;
    I64 sum;
    if (__builtin_add_overflow(r->cpu_user_ns, r->cpu_system_ns, &sum)) return I64_MAX;
    return sum;
}

#define FILE_NODE_APPEND 0x1 // written: the process opened it for appending (a log)

struct FileNode {
    FileNode *next;
    U32 path; // plain string index
    U8 flags; // FILE_NODE_*
    I64 time; // when the process first read (or wrote) it
};

struct Process {
    Process *parent;
    Process *first_child;
    Process *last_child;
    Process *next_sibling;
    Process *prev_sibling;
    ProcessImage first_image; // first_image.time is the start time
    ProcessImage *last_image;
    FileNode *files_read;    // newest first
    FileNode *files_written; // newest first
    I64 pid;
    I64 end_time;
    U8 exit_kind; // EXIT_KIND_* of os/os.h
    I64 exit_value;
    // What it cost: null while it runs, for recordings made before costs were recorded
    // and when its recorder could not read them.
    ProcessResources *resources;
    I32 track;
    I32 track_span;
    U8 flags;
    U32 serial; // the order in which the recording first saw it: 0, 1, 2... (< process_count)
    // layout: latest end_time among the descendants the layout placed below this process
    // when it last laid out its children (I64_MIN: none). A kept block (LAYOUT_FINAL) adds
    // it to max_visible_time without visiting them.
    I64 layout_end_below;
};

inline I64 process_start_time(const Process *p) { return p->first_image.time; }

// Initialises a process: all zero except start time I64_MAX, end time and
// layout_end_below I64_MIN, last_image its own first image, and the pid.
void process_init(Process *p, I64 pid);
// Appends child (unlinked, parentless) to parent's children and clears
// PROCESS_FLAG_LAYOUT_FINAL on parent and its ancestors.
void process_add_child(Process *parent, Process *child);
// Widens p's lifetime to include time, restores the order of its sibling list and clears
// PROCESS_FLAG_LAYOUT_FINAL from p's parent upwards.
void process_touch(Capture *capture, Process *p, I64 time);
// Restores the start-time order of p's sibling list after p's start time changed.
void process_reposition(Capture *capture, Process *p);
// Clears PROCESS_FLAG_LAYOUT_FINAL on p and its ancestors, stopping at the first one
// (p included) whose bit is already clear. Used for changes made by events: events only
// reach running processes, and the layout never marks final an ancestor of a running
// process unless a collapsed process lies between them, whose block does not depend on
// what happens below it. So the walk is amortised constant time.
void process_clear_final_upwards(Process *p);
// Clears PROCESS_FLAG_LAYOUT_FINAL on p and every ancestor up to the root, whatever
// their bits. For changes to a process that may have ended, such as the user toggling
// PROCESS_FLAG_COLLAPSED: a finished parent can be final above a child that is not.
void process_clear_final_to_root(Process *p);
