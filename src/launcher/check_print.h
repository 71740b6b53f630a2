// `qrl --check FILE.qrl`: hazards that a parallel build's timing hid.
#pragma once

#include <stdio.h>

#include "base/base_core.h"

// 1 when a hazard was found, 0 when none; 2 after a one-line error when the recording
// cannot be opened.
int check_print_file(Str path, FILE *out);
