// Why processes waited for one another, and the chain of waits the build really took.
//
// From the recording alone: a process depends on its parent's fork of it, on each
// child it waited for (the child's end), and on each process that wrote a file it read
// later (the writer's end, when the writer had ended before the read: a file still
// being written says nothing of order). A process still running when the recording
// ended ends with the recording.
//
// The critical path is found walking back from where the build ends (the end of the
// top-level process that ends last): at a process and a time, the dependency that
// arrived last before that time is what it waited for; the step between the two is
// the process's share of the path, and the walk goes on from the dependency. The
// steps tile the path's span but for gaps where a process read a file written by one
// that had ended before it started and no fork links them.
#pragma once

#include "model/capture.h"

#define DEPENDENCY_NONE 0xffffffffu

// A file a process read, with the process it waited for to have it.
struct DependencyRead {
    I64 time;   // the process's first read of it
    I64 ready;  // the writer's end; I64_MIN without a writer
    U32 path;   // plain string index
    U32 writer; // serial of the writer that ended last before the read, or DEPENDENCY_NONE
};

// A file a process wrote.
struct DependencyWrite {
    I64 time; // the process's first write of it
    U32 path; // plain string index
    U32 writer;
};

// Everything indexed by process serial (Process::serial, 0 .. count - 1).
struct DependencyGraph {
    Capture *capture;
    U32 count;
    Process **process;
    I64 *start;
    I64 *end;               // the exit, or the recording's end for one still running
    U32 *children_begin;    // [count + 1]: children[children_begin[s] .. children_begin[s + 1])
    U32 *children;          // each process's children, by end time
    U32 *reads_begin;       // [count + 1]: reads[reads_begin[s] .. reads_begin[s + 1])
    DependencyRead *reads;  // each process's reads, by time
    U32 *reads_latest;      // [reads]: of reads[begin .. i], the one whose writer ended last
    U32 path_count;         // the recording's strings: paths are indices below it
    U32 *writes_begin;      // [path_count + 1]: writes[writes_begin[f] .. writes_begin[f + 1]) wrote f
    DependencyWrite *writes; // every write, by path, then by the writer's end
};

// How a step of the path follows the step before it.
enum PathLink : U8 {
    PATH_LINK_FIRST, // the first step
    PATH_LINK_FORK,  // started by the step before (its parent)
    PATH_LINK_CHILD, // waited for the step before (its child) to end
    PATH_LINK_FILE,  // read a file the step before wrote
};

struct PathStep {
    Process *process;
    I64 begin; // the process's share of the path: [begin, end]
    I64 end;
    U8 link;   // PathLink
    U32 file;  // PATH_LINK_FILE: the file's string index
};

struct CriticalPath {
    PathStep *steps; // first to last
    U32 step_count;
    I64 begin;       // where the first step begins
    I64 end;         // where the build ends
};

// Builds the graph of `capture` in `arena`. Sorting needs O(events) of scratch memory.
void dependency_graph_build(Arena *arena, Capture *capture, DependencyGraph *out);
// The critical path, in `arena`; no steps for an empty recording.
CriticalPath critical_path_of(Arena *arena, const DependencyGraph *graph);
// Graph and path at once, the graph in scratch memory.
CriticalPath critical_path_of_capture(Arena *arena, Capture *capture);
// The time the path's steps add up to.
I64 critical_path_total(const CriticalPath *path);
