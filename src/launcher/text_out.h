// Plain text out of qrl's listings (the report, --check, --compare): formatted writes,
// recorded text with its control characters escaped, and right-aligned columns.
#pragma once

#include <stdio.h>

#include "base/base_core.h"

// Formatted as str_pushf formats.
void out_put(FILE *out, const char *format, ...);
// Recorded text (a summary, a path) on one line: control characters, which could move
// the cursor or end the line, are escaped.
void out_text(FILE *out, Str s);
// The characters of s as a terminal shows them (a UTF-8 sequence counts once).
I64 out_characters(Str s);
// Right-aligned in `width` characters (a UTF-8 sequence counts once), escaped.
void out_right(FILE *out, Str s, I64 width);
