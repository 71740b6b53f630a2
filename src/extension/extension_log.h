// Log lines of the recorder service. They go to standard error (journald keeps
// them when the service runs under systemd), one whole line per write so that
// lines from different threads never interleave.
#pragma once

#include "base/base_allocator.h"

// Writes one line; a newline that ends `format` is not doubled. Every other control
// character in the line, the values' included, is escaped (fmt_escaped).
void ext_log(const char *format, ...);
// The calling thread, for log lines: "thread <name> (tid <id>)".
Str current_thread_description(Arena *arena);
