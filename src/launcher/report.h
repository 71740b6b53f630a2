// The build report: `qrl --report FILE.qrl`, and `qrl -o FILE.qrl --report COMMAND...`
// after recording. Plain text that reads the same on a terminal and in a CI log: wall
// time, processes, how many were at work over time, time by tool kind, the longest
// processes, the slowest compiles, the failed processes, the critical path and whether
// events were dropped. Computed in one walk over the recording.
#pragma once

#include <stdio.h>

#include "model/capture.h"

// 0, or 1 after a one-line error when the recording cannot be opened.
int report_print_file(Str path, FILE *out);
// `title` names the recording in the first line.
void report_print(Capture *capture, Str title, FILE *out);

// A duration as people read it: three significant digits below a minute ("850 ns",
// "1.23 µs", "45 µs", "310 ms", "12.4 s"), whole seconds below an hour ("2 min 5 s"),
// whole minutes above ("1 h 3 min"); zero is "0 s", a negative one has a "-".
Str format_duration_readable(Arena *arena, I64 nanoseconds);
