// The inspector: reading recordings without the window.
//
// `qrl --print FILE.qrl` prints the process tree, one process a line;
// `qrl --print-json FILE.qrl` prints one JSON object with every process in
// depth-first order. Both return the process exit status (0, or 1 with a one-line
// error naming the file when it cannot be opened).
#pragma once

#include <stdio.h>

#include "base/base_core.h"

struct Capture;

// Opens the recording at `path` into `capture`; false, with a one-line error naming
// the file on standard error (missing, a directory, not a recording), otherwise.
bool inspect_open_or_report(Str path, Capture *capture);
int inspect_print(Str path, FILE *out);
int inspect_print_json(Str path, FILE *out);
// `qrl --print --search TEXT FILE.qrl`: the processes that match `text` (as the
// window's search finds them, analysis/search.h), each under its ancestors.
int inspect_print_search(Str path, Str text, FILE *out);
