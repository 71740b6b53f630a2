// What the analyses, the reports, the exports and the window say of a recording in the
// same words: its first event, a process's end, time differences and durations, how a
// process ended.
#pragma once

#include "model/capture.h"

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

// A duration as people read it: three significant digits below a minute ("850 ns",
// "1.23 µs", "45 µs", "310 ms", "12.4 s"), whole seconds below an hour ("2 min 5 s"),
// whole minutes above ("1 h 3 min"); zero is "0 s", a negative one has a "-".
Str format_duration_readable(Arena *arena, I64 nanoseconds);
