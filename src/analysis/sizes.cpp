/*
 * Turns a signed byte count into text in the caller's arena: counts below 1000 stay whole bytes,
 * and larger ones go through the decimal units upward until the rounded value fits below 1000 or
 * the units run out.
 */
#include "analysis/sizes.h"

Str format_bytes_readable(Arena *arena, I64 bytes) {
    const char *sign = bytes < 0 ? "-" : "";
    // Negating as unsigned gives 2^63 for the smallest I64, which has no positive counterpart as a
    // signed value.
    U64 n = bytes < 0 ? (U64)0 - (U64)bytes : (U64)bytes;
    if (n < 1000) return str_pushf(arena, "%s%llu B", sign, (unsigned long long)n);
    static const char *const names[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    U64 unit = 1000;
    for (I64 u = 0; u < ARRAY_COUNT(names); u++, unit *= 1000) {
        bool last = u + 1 == ARRAY_COUNT(names);
        if (!last && n / unit >= 1000) continue;
        // Three significant digits; the arithmetic in 128 bits, as n may be near 2^64.
        U64 scale = n / unit >= 100 ? 1 : n / unit >= 10 ? 10 : 100;
        unsigned __int128 rounded = ((unsigned __int128)n * scale + unit / 2) / unit;
        if (!last && rounded >= (unsigned __int128)1000 * scale) continue; // rounds up into the next unit
        U64 whole = (U64)(rounded / scale), fraction = (U64)(rounded % scale);
        if (fraction == 0) return str_pushf(arena, "%s%llu %s", sign, (unsigned long long)whole, names[u]);
        if (scale == 100 && fraction % 10 == 0) {
            return str_pushf(arena, "%s%llu.%llu %s", sign, (unsigned long long)whole, (unsigned long long)fraction / 10,
                             names[u]);
        }
        // Hundredths keep a leading zero: 1050 bytes round to 105 at scale 100, so whole 1 and
        // fraction 5 print as "1.05 kB".
        return str_pushf(arena, scale == 100 ? "%s%llu.%02llu %s" : "%s%llu.%llu %s", sign, (unsigned long long)whole,
                         (unsigned long long)fraction, names[u]);
    }
    Unreachable();
}
