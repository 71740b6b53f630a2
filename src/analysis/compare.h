// What changed between two recordings of a build: totals side by side, the steps that
// got slower or faster, the steps that ran in only one of them and the processes whose
// exit status changed.
//
// Processes are matched by what they did, never by pid: a process's key is the
// program, working directory and arguments of each image it ran after its start
// (those make its summary; one that never ran a program keys by its fork's), with the
// generated parts of temporary names ("/tmp/ccAbC123.s", "/tmp/tmp.k3JdLq9X",
// "/tmp/build.4711") replaced so that the same compile in two runs gets the same key.
// Processes sharing a key (a script run twice) are matched in order of their start
// relative to their recording's start, one whose parent is matched preferably with a
// child of its parent's match. What stays unmatched is matched again with a looser
// key, one that also treats any part of six characters or more, or with a digit, of a
// name right in the temporary directory as generated: a generated name that happens to
// read as a word ("/tmp/ccabc123.s") then still finds its partner among the leftovers.
//
// A step is a process not run by a compiler driver: a compile or a link by the driver
// (analysis/compile.h) stands for its front end, assembler and linker, whose changes it
// includes.
#pragma once

#include "model/capture.h"

// Changes below this, or below COMPARE_MIN_PERMILLE thousandths of the step's longer
// duration, are left out of the slower and faster steps.
#define COMPARE_MIN_DIFFERENCE_NS 1000000ll
#define COMPARE_MIN_PERMILLE 20
// A process whose change one child has to at least this share (in thousandths, same
// direction) is left out of the lists: the child says it more precisely.
#define COMPARE_EXPLAINED_PERMILLE 800

// One recording's totals and its side of the matching.
struct CompareSide {
    Capture *capture;
    I64 origin;           // its first event
    I64 wall_ns;          // from its first event to its last
    I64 cpu_ns;           // processor time added up; -1 when no process's is known
    I64 critical_path_ns; // critical_path_total of its critical path
    U64 processes;
    Process **match;      // by serial: the process of the other recording it matched, or null
};

// A process matched in both recordings, with its lifetime in each.
struct CompareStep {
    Process *before;
    Process *after;
    I64 before_ns;
    I64 after_ns;
};

inline I64 compare_step_difference(const CompareStep *s) { return s->after_ns - s->before_ns; }

// What ran in one recording only.
struct CompareOnly {
    U64 processes;      // every unmatched process
    Process **compiles; // the unmatched compiles, in depth-first order
    U32 compile_count;
    // The other unmatched steps: outermost unmatched processes, neither a compile nor
    // run by a compiler driver, without an unmatched compile below them (a compile's shell is part of
    // the compile), in depth-first order.
    Process **others;
    U32 other_count;
};

struct Comparison {
    CompareSide before;
    CompareSide after;
    U64 matched;              // processes matched (in each recording)
    CompareStep *slower;      // the steps that got slower, the largest change first
    U32 slower_count;
    CompareStep *faster;      // the steps that got faster, the largest change first
    U32 faster_count;
    CompareOnly only_before;
    CompareOnly only_after;
    CompareStep *exit_changed; // matched processes that ended differently, in the before's start order
    U32 exit_changed_count;
};

// Compares two recordings; everything in `arena`. Work memory is scratch. Summaries of
// both recordings are filled in (process_image_summary) as a side effect.
void compare_recordings(Arena *arena, Capture *before, Capture *after, Comparison *out);

// The source a compile names first (its first source argument, as written).
Str compare_compile_source(Capture *capture, Process *compile);
