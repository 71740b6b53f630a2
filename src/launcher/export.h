// Exports other tools read, written from a recording.
//
// `qrl --export-trace OUT.json FILE.qrl` writes the recording as a trace in the Trace
// Event Format (the JSON object form) that Perfetto and chrome://tracing open, laid out
// as the timeline lays it out: one thread per row, each shown process a complete event
// on its row, each later exec an instant on it. `qrl --compile-commands OUT.json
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

// ---- What the exports and the report share --------------------------------------

// The time of the recording's earliest event; 0 when it has none.
I64 recording_first_event_time(Capture *capture);
// Where a process's lifetime ends: its exit, or the recording's last event for one
// that never ended (still running or stopped when the recording ended).
I64 recording_process_end(Capture *capture, Process *p);
// b - a, saturating instead of overflowing on extreme times from a file.
I64 time_between(I64 a, I64 b);
// How a process ended, as people say it: "exit 0", "exit 3", "signal 9", "stopped 19",
// "running". A static text or one in `arena`.
Str process_exit_text(Arena *arena, Process *p);

// ---- Compiles ---------------------------------------------------------------------

// What each argument of a compiler driver's command line is.
enum CompileArg : U8 {
    COMPILE_ARG_OTHER,  // an option, or an option's value
    COMPILE_ARG_SOURCE, // a source the command compiles
    COMPILE_ARG_OUTPUT, // -o and its value (-oFILE is one argument)
    COMPILE_ARG_INPUT,  // any other input: an object, an archive, a library
};

// What a compiler driver's command line compiles. `sources` are indices into the
// image's args, in order; `output` is the -o value (empty without one); `arg_kinds` has
// one CompileArg per arg. `links` when it also links (no -c, -S or -fsyntax-only).
struct CompileCommand {
    U32 *sources;
    U32 source_count;
    Str output;
    U8 *arg_kinds;
    bool links;
};

// Whether `image` runs a compiler driver of the summarizer's families (cc, gcc, g++,
// c++, clang, clang++, emcc, em++; also with a target prefix or a version suffix, as
// x86_64-linux-gnu-gcc-12) that compiles at least one source: not a link of objects
// only, not a preprocessing (-E, -M, -MM), not clang's own -cc1 front end. `sources`
// is allocated in `arena`.
bool compile_command_of(Arena *arena, Capture *capture, ProcessImage *image, CompileCommand *out);
