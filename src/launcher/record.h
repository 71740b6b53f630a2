// Recording a build from the launcher.
//
// Headless (`qrl -o FILE.qrl cmd...`): the launcher is itself a client of the
// recorder. It forks the build's root, starts a capture session for it, releases it,
// applies events as they come and saves the recording when the root exits.
// App mode (`qrl cmd...`): asks the Quorlin application to record this process,
// waits for its answer on the continue pipe, then becomes the build.
// Both return the exit status for the launcher (the command's; 128 + N for a
// command killed by signal N; 127/126 when it cannot be run).
#pragma once

#include "base/base_core.h"

// Called first: the launcher outlives a closed pipe (and says so); commands still get
// the SIGPIPE disposition it was started with.
void record_ignore_sigpipe(void);
// With `report`, prints the build report (launcher/report.h) on standard output once
// the recording is saved.
int record_headless(Str output_path, char **command, bool report);
int record_with_app(char **command);
// Records every process on the machine (the system recorder's) until Ctrl-C, SIGTERM
// or `seconds` (0: no limit), then saves to `output_path`; 0 when saved.
int record_all(Str output_path, I64 seconds);
