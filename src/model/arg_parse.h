// Tool classification and the command summarizer.
//
// Every executed program is sorted into a ToolKind by its basename, and every exec
// gets a short summary derived from its path and arguments: the source a compiler
// compiles, what a linker or archiver produces, the crate rustc builds, or else the
// program's own name. Pure functions apart from the caller's scratch arenas.
#pragma once

#include "base/base_allocator.h"

#define TOOL_KIND_OTHER 0
#define TOOL_KIND_UTILITY 1
#define TOOL_KIND_BUILD 2
#define TOOL_KIND_INTERPRETER 3

// `name` is a basename; nothing further is stripped.
U8 tool_kind_from_name(Str name);
// `path` is the full executable path as recorded; `separator` the recording's path separator.
bool tool_is_rustc(Str path, U8 separator);
// The summary lives in `arena` or is a slice of `path` (the program's name).
Str summarize_command(Arena *arena, U8 separator, Str path, const Str *args, U32 count);
