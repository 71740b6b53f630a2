// What the processes of a recording cost: processor time, processor parallelism over
// time, the most expensive processes and the files read by the most processes.
//
// Costs are known for processes that ended while a recorder that reads them was
// recording; they are unknown for processes still running when the recording ended,
// for recordings made before costs were recorded, and where the recorder could not
// read them. Every figure says how many processes it leaves out for that.
#pragma once

#include "model/capture.h"

struct CostTotals {
    U64 processes;   // every process of the recording
    U64 known;       // those whose processor time is known
    U64 running;     // still running (or stopped) when the recording ended
    U64 unknown;     // ended, but without a processor time
    U64 unknown_exited; // of those, the ones that exited rather than being killed by a signal
    I64 cpu_user_ns; // added up over the known ones
    I64 cpu_system_ns;
    I64 origin;      // the recording's first event
    I64 wall_ns;     // from its first event to its last
};

void costs_totals(Capture *capture, CostTotals *out);

// The first version of Quorlin whose recordings keep what processes cost.
#define COSTS_KEPT_SINCE_MAJOR 0
#define COSTS_KEPT_SINCE_MINOR 15
// Whether the Quorlin that made the recording kept what processes cost. When it did and
// no process that ended has them, its recorder sent none: an older qrl-extension.
bool costs_kept_by_maker(const Capture *capture);
// Processor time ÷ wall time: how many processors were busy on average; 0 without a
// known processor time or wall time.
F64 costs_parallelism(const CostTotals *totals);

// How many processors were busy in each of `count` equal slices of [origin, origin +
// wall]: each process's processor time spread evenly over its lifetime (the recording
// knows each process's total, not when it ran).
void costs_cores_busy(Capture *capture, I64 origin, I64 wall, U32 count, F64 *out);

enum CostKey : U8 {
    COST_KEY_CPU,      // processor time, user and system
    COST_KEY_PEAK_RSS, // peak resident memory
};

// The (at most) `capacity` processes with the largest known value of `key`, largest
// first; on equal values the one met first in depth-first order. Returns how many.
U32 costs_top(Capture *capture, U8 key, Process **out, U32 capacity);

struct HotFile {
    U32 path;           // plain string index
    U32 readers;        // processes that read it
    I64 readers_cpu_ns; // their processor time added up (of those whose time is known)
};

// The (at most) `capacity` files read by the most processes, most first; on equal
// counts the one whose readers used more processor time. A file only one process read
// (a compiler's temporary, a source) is not hot. Returns how many.
U32 costs_hot_files(Capture *capture, HotFile *out, U32 capacity);
