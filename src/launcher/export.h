// Exports other tools read, written from a recording.
//
// `qrl --export-trace OUT.json FILE.qrl` writes the recording as a trace in the Trace
// Event Format (the JSON object form) that Perfetto and chrome://tracing open, laid out
// as the timeline lays it out: one thread per row, each shown process a complete event
// on its row (its args: pid, program, directory, command, how it ended, files, and the
// costs the recorder read: cpu_user_ns, cpu_system_ns, peak_rss_bytes, read_bytes,
// written_bytes, only those known), each later exec an instant on it. The critical path
// (analysis/dependencies.h) is a chain of flows, one from each step to the next: an "s"
// inside the slice of the step before and an "f" with "bp":"e" inside the slice of the
// step after (its args say how it follows: fork, child or file), both strictly inside
// their slice and off the instants; a step of a process not shown is drawn on its
// nearest shown ancestor. A counter track ("C", "processors" with "busy") gives the
// processors busy over time (analysis/costs.h), where processor times are known.
// `qrl --compile-commands OUT.json
// FILE.qrl` writes a compile_commands.json with one entry per compiled source, whose
// arguments compile that source alone: a compile of several sources, or one that also
// links, gives entries without the other sources and inputs, with -c and without the -o.
//
// Both stream through a buffer into a temporary file beside OUT and rename it over OUT
// only when everything was written; OUT "-" is standard output. Any byte of a recording
// gives valid JSON (bytes that are not UTF-8 become U+FFFD). Both return 0, or 1 after a
// one-line error.
#pragma once

#include "model/capture.h"

int export_trace(Str recording_path, Str output_path);
int export_compile_commands(Str recording_path, Str output_path);

// The same on a recording already open (and laid out, as opening does). Counts of what
// was written go to the out-parameters that are not null.
int export_trace_of(Capture *capture, Str output_path, U64 *bytes_written, U64 *events_written);
int export_compile_commands_of(Capture *capture, Str output_path, U64 *entries_written);
