/*
 * Answers small questions about a capture's events, its processes and its times, and turns the
 * answers into text. The functions share no state and change neither the capture nor the process:
 * each works from its arguments alone, so they can be called in any order. Times are signed
 * nanosecond counts that may hold extreme values, so the difference and the duration code avoid
 * signed overflow.
 */
#include "analysis/recording.h"

I64 recording_first_event_time(Capture *capture) {
    if (capture->events_count == 0) return 0;
    I64 first = I64_MAX;
    U64 i = 0;
    // Looks at every event, so the events need not be stored in time order. `i` runs on across
    // chunks and stops the scan at the last event in use, as the final chunk may be only partly
    // filled.
    for (EventsChunk *chunk = capture->first_event_chunk; chunk && i < capture->events_count; chunk = chunk->next) {
        for (U32 k = 0; k < EVENTS_PER_CHUNK && i < capture->events_count; k++, i++) {
            if (chunk->events[k].time < first) first = chunk->events[k].time;
        }
    }
    return first;
}

I64 recording_process_end(Capture *capture, Process *p) {
    if (p->exit_kind == EXIT_KIND_RUNNING || p->exit_kind == EXIT_KIND_STOPPED) {
        // The later of the two times, so the end never falls before the process's own `end_time`.
        return p->end_time > capture->last_event_time_or_current_time ? p->end_time
                                                                      : capture->last_event_time_or_current_time;
    }
    return p->end_time;
}

I64 time_between(I64 a, I64 b) {
    I64 d;
    // Only operands of opposite sign can overflow, so comparing them gives the direction: a = -1,
    // b = I64_MAX yields I64_MAX.
    if (__builtin_sub_overflow(b, a, &d)) return b > a ? I64_MAX : I64_MIN;
    return d;
}

Str process_exit_text(Arena *arena, Process *p) {
    switch (p->exit_kind) {
    case EXIT_KIND_EXITED: return str_pushf(arena, "exit %lld", (long long)p->exit_value);
    case EXIT_KIND_SIGNALED: return str_pushf(arena, "signal %lld", (long long)p->exit_value);
    case EXIT_KIND_STOPPED: return str_pushf(arena, "stopped %lld", (long long)p->exit_value);
    default: return str_lit("running");
    }
}

// ---- Durations ---------------------------------------------------------------------------

Str format_duration_readable(Arena *arena, I64 nanoseconds) {
    if (nanoseconds == 0) return str_lit("0 s");
    const char *sign = nanoseconds < 0 ? "-" : "";
    // Negated as unsigned, because -I64_MIN does not fit in an I64.
    U64 n = nanoseconds < 0 ? (U64)0 - (U64)nanoseconds : (U64)nanoseconds;
    if (n < 1000) return str_pushf(arena, "%s%llu ns", sign, (unsigned long long)n);

    // Three significant digits in the largest unit that keeps the value at 1 or more;
    // a value that rounds up to the next unit is shown in it.
    static const struct {
        U64 unit;
        U64 limit; // in units: where the next unit takes over
        const char *name;
    } units[] = {{1000ull, 1000, "µs"}, {1000000ull, 1000, "ms"}, {1000000000ull, 60, "s"}};
    for (I64 u = 0; u < ARRAY_COUNT(units); u++) {
        U64 unit = units[u].unit;
        if (n >= unit * units[u].limit) continue;
        // `scale` is 1, 10 or 100, for zero, one or two decimals: 12,345 ns gets 10, then 123,
        // shown as "12.3 µs".
        U64 scale = n >= 100 * unit ? 1 : n >= 10 * unit ? 10 : 100;
        U64 rounded = (n * scale + unit / 2) / unit;
        // 999,600 ns rounds to 1000 µs, so it moves on and becomes "1 ms"; 59.96 s leaves the loop
        // and becomes "1 min".
        if (rounded >= units[u].limit * scale) continue;
        U64 whole = rounded / scale, fraction = rounded % scale;
        if (fraction == 0) return str_pushf(arena, "%s%llu %s", sign, (unsigned long long)whole, units[u].name);
        // Drops a trailing zero: 1.20 is shown as 1.2.
        if (scale == 100 && fraction % 10 == 0) {
            return str_pushf(arena, "%s%llu.%llu %s", sign, (unsigned long long)whole, (unsigned long long)fraction / 10,
                             units[u].name);
        }
        // Two decimals need the zero padding: 1,050 ns has fraction 5 and must read "1.05 µs", not
        // "1.5 µs".
        return str_pushf(arena, scale == 100 ? "%s%llu.%02llu %s" : "%s%llu.%llu %s", sign, (unsigned long long)whole,
                         (unsigned long long)fraction, units[u].name);
    }
    U64 seconds = (n + 500000000ull) / 1000000000ull;
    if (seconds < 3600) {
        U64 minutes = seconds / 60, rest = seconds % 60;
        if (rest == 0) return str_pushf(arena, "%s%llu min", sign, (unsigned long long)minutes);
        return str_pushf(arena, "%s%llu min %llu s", sign, (unsigned long long)minutes, (unsigned long long)rest);
    }
    // Rounded from `n`, not from `seconds`, to avoid rounding twice: 3629.6 s gives 60 minutes,
    // while its rounded 3630 s would give 61.
    U64 minutes = (n + 30000000000ull) / 60000000000ull;
    U64 hours = minutes / 60, rest = minutes % 60;
    if (rest == 0) return str_pushf(arena, "%s%llu h", sign, (unsigned long long)hours);
    return str_pushf(arena, "%s%llu h %llu min", sign, (unsigned long long)hours, (unsigned long long)rest);
}

