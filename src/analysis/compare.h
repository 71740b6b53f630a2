// What changed between two recordings of a build: totals side by side, the steps that
// got slower or faster, the steps that ran in only one of them and the processes whose
// exit status changed.
//
// Processes are matched by what they did, never by pid: a process's key is the
// program, working directory and arguments of each image it ran after its start
// (those make its summary; one that never ran a program keys by its fork's), with the
// generated parts of temporary names ("/tmp/ccAbC123.s", "/tmp/tmp.k3JdLq9X",
// "/tmp/build.4711") replaced so that the same compile in two runs gets the same key.
// When the two recordings' build directories differ (compare_root_of), each one's is
// replaced too wherever it begins a path, in the working directory, the program and the
// arguments ("-I/home/a/p/include"), so that a checkout in /home/a/p and one in
// /tmp/b/p match.
// Processes sharing a key (a script run twice) are matched in order of their start
// relative to their recording's start, one whose parent is matched preferably with a
// child of its parent's match. What stays unmatched is matched again with a looser
// key, one that also treats any part of six characters or more, or with a digit, of a
// name right in the temporary directory as generated: a generated name that happens to
// read as a word ("/tmp/ccabc123.s") then still finds its partner among the leftovers.
//
// A step is a process not run by a compiler driver: a compile or a link by the driver
// (analysis/compile.h) stands for its front end, assembler and linker, whose changes it
// includes. The slower and faster steps leave out containers whose change their steps
// say: a process whose matched children changed the same way by nearly as much added
// up, and one with a descendant that ran in one recording only. A step whose exit
// status changed is listed there only.
#pragma once

#include "model/capture.h"

// Changes below this, or below COMPARE_MIN_PERMILLE thousandths of the step's longer
// duration, are left out of the slower and faster steps.
// duration, are left out of the slower and faster steps: a compile's time wanders by
// that much from one run to the next.
#define COMPARE_MIN_DIFFERENCE_NS 10000000ll
#define COMPARE_MIN_PERMILLE 50
// A process whose matched children changed, added up in the same direction, by at
// least this share (in thousandths) of its own change is left out of the lists: the
// children say it more precisely.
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
    Str root;             // the build's directory: where the command qrl ran started
    Str key_root;         // root when the two recordings' differ, else empty: keys hold it as a placeholder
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
    // The other unmatched steps, in depth-first order: unmatched processes, neither a
    // compile nor run by a compiler driver, that are not a wholly unmatched shell of an
    // unmatched compile (it is part of the compile), and whose parent is not listed for
    // them. A process stands for its descendants only when none of them matched.
    Process **others;
    bool *other_holds_matched; // [other_count]: a descendant matched: it ran a different command than its match would have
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

// A recording's build directory: the working directory of the command qrl ran (its
// first top-level process's first program after the recorder's own).
Str compare_root_of(Capture *capture);

// Compares two recordings; everything in `arena`. Work memory is scratch. Summaries of
// both recordings are filled in (process_image_summary) as a side effect.
void compare_recordings(Arena *arena, Capture *before, Capture *after, Comparison *out);

// The source a compile names first (its first source argument, as written).
Str compare_compile_source(Capture *capture, Process *compile);
