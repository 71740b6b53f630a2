// The build report: `qrl --report FILE.qrl`, and `qrl -o FILE.qrl --report COMMAND...`
// after recording. Plain text that reads the same on a terminal and in a CI log; recorded
// text (summaries, paths) has its control characters escaped. In order:
//
// - the header: wall time, processes, events; the processor time (user and system) and
//   how many processors were busy on average (processor time ÷ wall time); how many
//   processes were at work on average (running with no child running, which is not
//   processors); and for how many processes the costs are unknown and why (still
//   running, or the recorder could not read them). A recording made before costs were
//   recorded says so in one line and has no cost sections;
// - processors busy over time (each process's processor time spread over its
//   lifetime) and processes at work over time, in the same slices of the wall time;
// - time by tool kind: lifetimes, time at work and processor time added up;
// - the longest processes; the most processor time and the highest peak memory;
// - the slowest compiles; the hot files (read by the most processes, with their
//   readers' processor time; the shared libraries and locale data every program reads
//   as it starts left out); the failed processes;
// - the critical path (analysis/dependencies.h), grouped as analysis/path_groups.h
//   says: one line per job of the coordinating process (a compile with its front end
//   and assembler, an archive, a link) with the time it added and when it started, a
//   long path shortened to its first and last jobs, and the coordinator's own steps
//   and the way in and out added up in a last line;
// - the hazards (analysis/hazards.h): files that processes nothing orders both wrote,
//   or one wrote and the other read, and files two steps produced; their counts by
//   kind and the first few, most severe first (`qrl --check FILE.qrl` lists them all);
// - whether events were dropped.
#pragma once

#include <stdio.h>

#include "model/capture.h"

// 0, or 1 after a one-line error when the recording cannot be opened.
int report_print_file(Str path, FILE *out);
// `title` names the recording in the first line. `costs_recorded`: false for a recording
// made before costs were recorded (file versions 4 to 8).
void report_print(Capture *capture, Str title, FILE *out, bool costs_recorded = true);
