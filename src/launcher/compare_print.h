// `qrl --compare BEFORE.qrl AFTER.qrl` and `qrl --compare-json`: what changed between
// two recordings of a build.
#pragma once

#include <stdio.h>

#include "base/base_core.h"

// 0, or 1 after a one-line error when a recording cannot be opened.
int compare_print_files(Str before, Str after, FILE *out, bool json);
