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
