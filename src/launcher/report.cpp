#include "launcher/report.h"

#include "launcher/inspect.h"

#include <string.h>

#include "analysis/compile.h"
#include "analysis/recording.h"
#include "launcher/export.h"
#include "model/arg_parse.h"

// ---- Output ------------------------------------------------------------------------------

static void file_sink(void *ctx, const U8 *bytes, I64 count) { fwrite(bytes, 1, (size_t)count, (FILE *)ctx); }

static void put(FILE *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fmt_format(file_sink, out, format, args);
    va_end(args);
}

// Recorded text (a summary, a path) on one line: control characters, which could move
// the cursor or end the line, are escaped.
static void put_text(FILE *out, Str s) { fmt_escaped(file_sink, out, s); }

// Right-aligned in `width` characters (UTF-8 sequences count once).
static void put_right(FILE *out, Str s, I64 width) {
    I64 characters = 0;
    for (I64 i = 0; i < s.count; i++) characters += (s.ptr[i] & 0xC0) != 0x80;
    for (I64 i = characters; i < width; i++) fputc(' ', out);
    put_text(out, s);
}

static void put_duration(FILE *out, I64 ns, I64 width) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    put_right(out, format_duration_readable(scratch.arena, ns), width);
    scratch_end(scratch);
}

// ---- The longest (or earliest) few ---------------------------------------------------------

#define REPORT_LONGEST 20
#define REPORT_COMPILES 10
#define REPORT_FAILED 20

struct Ranked {
    Process *p;
    I64 key;
};

// The `capacity` entries of largest key, largest first; on equal keys the one offered first.
struct TopList {
    Ranked items[REPORT_LONGEST];
    I32 count;
    I32 capacity;
};

static void top_offer(TopList *top, Process *p, I64 key) {
    if (top->count == top->capacity && key <= top->items[top->count - 1].key) return;
    I32 at = top->count < top->capacity ? top->count++ : top->count - 1;
    while (at > 0 && top->items[at - 1].key < key) {
        top->items[at] = top->items[at - 1];
        at--;
    }
    top->items[at] = Ranked{p, key};
}

// ---- Work over time ---------------------------------------------------------------------------

#define REPORT_SLICES 20
#define REPORT_BAR_WIDTH 40

// The recording's span cut into equal slices; each adds up the time processes were at
// work in it.
struct Slices {
    I64 origin;
    I64 wall;
    I32 count;
    F64 busy[REPORT_SLICES];
};

static I64 slice_start(Slices *s, I32 i) { return s->origin + (I64)((__int128)s->wall * i / s->count); }

static void slices_add(Slices *s, I64 a, I64 b) {
    if (s->count == 0) return;
    I64 end = s->origin + s->wall;
    if (a < s->origin) a = s->origin;
    if (b > end) b = end;
    if (b <= a) return;
    I32 i = (I32)((__int128)(a - s->origin) * s->count / s->wall);
    if (i >= s->count) i = s->count - 1;
    for (; i < s->count; i++) {
        I64 from = slice_start(s, i), to = i + 1 < s->count ? slice_start(s, i + 1) : end;
        if (from >= b) break;
        I64 x = a > from ? a : from, y = b < to ? b : to;
        if (y > x) s->busy[i] += (F64)(y - x);
    }
}

// ---- The walk --------------------------------------------------------------------------------

#define TOOL_KIND_COUNT 4

struct KindTotals {
    U64 processes;
    I64 total; // sum of lifetimes
    I64 work;  // sum of the time at work: running with no child running
};

struct ReportData {
    Slices slices;
    KindTotals kinds[TOOL_KIND_COUNT];
    TopList longest;
    TopList compiles;
    TopList failed; // key: the negated end time, so the earliest failures rank first
    U64 failed_count;
    I64 work_total;
};

static inline I64 add_saturating(I64 a, I64 b) {
    I64 sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? I64_MAX : I64_MIN;
    return sum;
}

static inline I64 lifetime_of(Capture *capture, Process *p) {
    I64 d = time_between(process_start_time(p), recording_process_end(capture, p));
    return d > 0 ? d : 0;
}

// The time p runs while none of its children does; the gaps go into the slices. The
// children are in start order, so one pass merges their lifetimes.
static I64 work_time(ReportData *data, Capture *capture, Process *p) {
    I64 start = process_start_time(p), end = recording_process_end(capture, p);
    if (end < start) return 0;
    I64 cursor = start, work = 0;
    for (Process *c = p->first_child; c && cursor < end; c = c->next_sibling) {
        I64 c_start = process_start_time(c), c_end = recording_process_end(capture, c);
        if (c_start > end) break;
        if (c_start > cursor) {
            work = add_saturating(work, time_between(cursor, c_start));
            slices_add(&data->slices, cursor, c_start);
        }
        if (c_end > cursor) cursor = c_end;
    }
    if (cursor < end) {
        work = add_saturating(work, time_between(cursor, end));
        slices_add(&data->slices, cursor, end);
    }
    return work;
}

static bool process_failed(Process *p) {
    return (p->exit_kind == EXIT_KIND_EXITED && p->exit_value != 0) || p->exit_kind == EXIT_KIND_SIGNALED;
}

static void report_walk(ReportData *data, Capture *capture) {
    Process *p = capture->first_root;
    while (p) {
        I64 lifetime = lifetime_of(capture, p);
        I64 work = work_time(data, capture, p);
        U8 kind = p->last_image->tool_kind < TOOL_KIND_COUNT ? p->last_image->tool_kind : TOOL_KIND_OTHER;
        data->kinds[kind].processes++;
        data->kinds[kind].total = add_saturating(data->kinds[kind].total, lifetime);
        data->kinds[kind].work = add_saturating(data->kinds[kind].work, work);
        data->work_total = add_saturating(data->work_total, work);
        top_offer(&data->longest, p, lifetime);

        ArenaTemp scratch = scratch_begin(NULL, 0);
        CompileCommand compile;
        if (compile_command_of(scratch.arena, capture, p->last_image, &compile)) top_offer(&data->compiles, p, lifetime);
        scratch_end(scratch);

        if (process_failed(p)) {
            data->failed_count++;
            I64 end = recording_process_end(capture, p);
            top_offer(&data->failed, p, end == I64_MIN ? I64_MAX : -end);
        }

        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
}

// ---- Sections ----------------------------------------------------------------------------------

static void put_work_over_time(FILE *out, ReportData *data) {
    Slices *s = &data->slices;
    if (s->count == 0) return;
    F64 average[REPORT_SLICES], most = 0;
    for (I32 i = 0; i < s->count; i++) {
        I64 to = i + 1 < s->count ? slice_start(s, i + 1) : s->origin + s->wall;
        I64 width = to - slice_start(s, i);
        average[i] = width > 0 ? s->busy[i] / (F64)width : 0;
        if (average[i] > most) most = average[i];
    }
    put(out, "\nProcesses at work over time (average in each slice of the wall time)\n");
    for (I32 i = 0; i < s->count; i++) {
        I64 to = i + 1 < s->count ? slice_start(s, i + 1) : s->origin + s->wall;
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str from_text = format_duration_readable(scratch.arena, slice_start(s, i) - s->origin);
        Str to_text = format_duration_readable(scratch.arena, to - s->origin);
        put(out, "  ");
        put_right(out, str_pushf(scratch.arena, "%v - %v", from_text, to_text), 24);
        put(out, "  %6.1f  ", average[i]);
        scratch_end(scratch);
        I32 bar = most > 0 ? (I32)(average[i] / most * REPORT_BAR_WIDTH + 0.5) : 0;
        for (I32 k = 0; k < bar; k++) fputc('#', out);
        fputc('\n', out);
    }
}

static void put_kinds(FILE *out, ReportData *data) {
    static const char *names[TOOL_KIND_COUNT] = {"other", "utility", "build", "interpreter"};
    I32 order[TOOL_KIND_COUNT] = {0, 1, 2, 3};
    for (I32 i = 1; i < TOOL_KIND_COUNT; i++) {
        for (I32 k = i; k > 0 && data->kinds[order[k]].total > data->kinds[order[k - 1]].total; k--) {
            I32 t = order[k];
            order[k] = order[k - 1];
            order[k - 1] = t;
        }
    }
    put(out, "\nTime by tool kind  (total: lifetimes added up; at work: without a child running)\n");
    put(out, "  kind          processes       total     at work\n");
    for (I32 i = 0; i < TOOL_KIND_COUNT; i++) {
        KindTotals *k = &data->kinds[order[i]];
        if (k->processes == 0) continue;
        put(out, "  %-12s %10llu  ", names[order[i]], (unsigned long long)k->processes);
        put_duration(out, k->total, 10);
        put(out, "  ");
        put_duration(out, k->work, 10);
        fputc('\n', out);
    }
}

static void put_longest(FILE *out, Capture *capture, ReportData *data) {
    put(out, "\nLongest processes\n");
    put(out, "    duration       pid  process\n");
    for (I32 i = 0; i < data->longest.count; i++) {
        Process *p = data->longest.items[i].p;
        put(out, "  ");
        put_duration(out, data->longest.items[i].key, 10);
        put(out, "  %8lld  ", (long long)p->pid);
        put_text(out, process_image_summary(capture, p->last_image));
        fputc('\n', out);
    }
}

static void put_compiles(FILE *out, Capture *capture, ReportData *data) {
    if (data->compiles.count == 0) {
        put(out, "\nSlowest compiles: no compiler ran\n");
        return;
    }
    put(out, "\nSlowest compiles\n");
    put(out, "    duration       pid  source\n");
    for (I32 i = 0; i < data->compiles.count; i++) {
        Process *p = data->compiles.items[i].p;
        ArenaTemp scratch = scratch_begin(NULL, 0);
        CompileCommand compile;
        compile_command_of(scratch.arena, capture, p->last_image, &compile);
        put(out, "  ");
        put_duration(out, data->compiles.items[i].key, 10);
        put(out, "  %8lld  ", (long long)p->pid);
        put_text(out, p->last_image->args[compile.sources[0]]);
        if (compile.source_count > 1) put(out, " (and %u more)", compile.source_count - 1);
        fputc('\n', out);
        scratch_end(scratch);
    }
}

static void put_failed(FILE *out, Capture *capture, ReportData *data, I64 origin) {
    if (data->failed_count == 0) {
        put(out, "\nFailed processes: none\n");
        return;
    }
    put(out, "\nFailed processes: %llu%s\n", (unsigned long long)data->failed_count,
        data->failed_count > (U64)data->failed.count ? ", the first to end:" : "");
    put(out, "        pid  status           ended  process\n");
    for (I32 i = 0; i < data->failed.count; i++) {
        Process *p = data->failed.items[i].p;
        ArenaTemp scratch = scratch_begin(NULL, 0);
        put(out, "  %9lld  %-10v  ", (long long)p->pid, process_exit_text(scratch.arena, p));
        put_duration(out, time_between(origin, recording_process_end(capture, p)), 10);
        put(out, "  ");
        put_text(out, process_image_summary(capture, p->last_image));
        fputc('\n', out);
        scratch_end(scratch);
    }
}

// Longer paths show their first and last steps.
#define REPORT_PATH_ENDS 30

static void put_critical_path(FILE *out, Capture *capture) {
    Process *root = capture->first_root;
    if (!root) return;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    SegArray(Process *) steps = {};
    for (Process *p = root; p;) {
        sa_push(&steps, scratch.arena, &p, 1);
        Process *last = NULL;
        I64 last_end = I64_MIN;
        for (Process *c = p->first_child; c; c = c->next_sibling) {
            I64 end = recording_process_end(capture, c);
            if (!last || end > last_end) {
                last = c;
                last_end = end;
            }
        }
        p = last;
    }
    U32 count = sa_count(&steps);
    put(out, "\nCritical path: %u step%s from pid %lld, at each step the child that ends last\n", count,
        count == 1 ? "" : "s", (long long)root->pid);
    put(out, "(own time: the step's duration less the part of it its child's lifetime covers)\n");
    put(out, "    step    duration    own time       pid  process\n");
    for (U32 i = 0; i < count; i++) {
        if (count > 2 * REPORT_PATH_ENDS && i == REPORT_PATH_ENDS) {
            put(out, "  ... %u steps ...\n", count - 2 * REPORT_PATH_ENDS);
            i = count - REPORT_PATH_ENDS;
        }
        Process *p = *sa_at(&steps, i);
        I64 start = process_start_time(p), end = recording_process_end(capture, p);
        I64 own = lifetime_of(capture, p);
        if (i + 1 < count) {
            Process *c = *sa_at(&steps, i + 1);
            I64 c_start = process_start_time(c), c_end = recording_process_end(capture, c);
            I64 from = c_start > start ? c_start : start, to = c_end < end ? c_end : end;
            if (to > from) own -= time_between(from, to);
            if (own < 0) own = 0;
        }
        put(out, "  %6u  ", i + 1);
        put_duration(out, lifetime_of(capture, p), 10);
        put(out, "  ");
        put_duration(out, own, 10);
        put(out, "  %8lld  ", (long long)p->pid);
        put_text(out, process_image_summary(capture, p->last_image));
        fputc('\n', out);
    }
    scratch_end(scratch);
}

void report_print(Capture *capture, Str title, FILE *out) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    ReportData *data = push_struct_zero(scratch.arena, ReportData);
    data->longest.capacity = REPORT_LONGEST;
    data->compiles.capacity = REPORT_COMPILES;
    data->failed.capacity = REPORT_FAILED;
    I64 origin = recording_first_event_time(capture);
    I64 wall = capture->events_count > 0 ? time_between(origin, capture->last_event_time_or_current_time) : 0;
    if (wall < 0) wall = 0;
    data->slices.origin = origin;
    data->slices.wall = wall;
    data->slices.count = wall >= REPORT_SLICES ? REPORT_SLICES : (I32)wall;
    report_walk(data, capture);

    put(out, "Build report: ");
    put_text(out, title);
    put(out, "\n  wall time     ");
    put_duration(out, wall, 0);
    put(out, "\n  processes     %llu, %llu failed\n", (unsigned long long)capture->process_count,
        (unsigned long long)data->failed_count);
    put(out, "  events        %llu\n", (unsigned long long)capture->events_count);
    if (wall > 0) {
        put(out, "  parallelism   %.1f processes at work on average (running with no child running)\n",
            (F64)data->work_total / (F64)wall);
    }
    if (capture->process_count > 0) {
        put_work_over_time(out, data);
        put_kinds(out, data);
        put_longest(out, capture, data);
        put_compiles(out, capture, data);
        put_failed(out, capture, data, origin);
        put_critical_path(out, capture);
    }
    if (capture->cut_short) {
        put(out, "\nDropped events: yes. The recording was cut short: the recorder went away at +");
        put_duration(out, time_between(origin, capture->cut_short_time), 0);
        put(out, ", so what ran after is missing and the figures above fall short.\n");
    } else if (capture->has_dropped_events) {
        put(out, "\nDropped events: yes. The recorder lost events, so processes or files may be missing "
                 "and the figures above may fall short.\n");
    } else {
        put(out, "\nDropped events: none\n");
    }
    fflush(out);
    scratch_end(scratch);
}

int report_print_file(Str path, FILE *out) {
    Capture capture;
    if (!inspect_open_or_report(path, &capture)) return 1;
    report_print(&capture, path, out);
    capture_free(&capture);
    return 0;
}
