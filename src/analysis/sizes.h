// Amounts of memory and data as people read them, for the window and the reports alike.
#pragma once

#include "base/base_core.h"

// Bytes in decimal units with three significant digits: "0 B", "850 B", "1.23 kB",
// "45.6 kB", "312 MB", "1.5 GB" (a value that rounds up to the next unit is shown in
// it: 999.96 kB is "1 MB"). A negative count has a "-". In `arena`.
Str format_bytes_readable(Arena *arena, I64 bytes);
