// What a compiler driver's command line compiles: its sources, its output, and what
// each argument is. Used by the summaries of the report and by compile_commands.json.
#pragma once

#include "model/capture.h"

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

// Whether a program's basename names a compiler driver of the summarizer's families
// (below), with a target prefix or a version suffix allowed.
bool compile_is_driver_name(Str name);
// Whether `image` runs a compiler driver of the summarizer's families (cc, gcc, g++,
// c++, clang, clang++, emcc, em++; also with a target prefix or a version suffix, as
// x86_64-linux-gnu-gcc-12) that compiles at least one source: not a link of objects
// only, not a preprocessing (-E, -M, -MM), not clang's own -cc1 front end. `sources`
// is allocated in `arena`.
bool compile_command_of(Arena *arena, Capture *capture, ProcessImage *image, CompileCommand *out);
