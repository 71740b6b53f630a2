/*
 * Prints a text report on one recorded build: its time, processes, costs, failures, critical path
 * and hazards. report_print_file opens a recording and passes it to report_print, which sets up a
 * zeroed ReportData, fills it in one walk over the process tree, then writes the sections in
 * order. Some sections print what the walk gathered; the hot files, critical path and hazards come
 * from the analysis modules. The list capacities and the slices must be set before the walk,
 * because the walk reads them. Temporary texts live in scratch arenas, closed on each way out of
 * the function that opened them.
 */
#include "launcher/report.h"

#include "launcher/inspect.h"

#include <string.h>

#include "analysis/compile.h"
#include "analysis/costs.h"
#include "analysis/hazards.h"
#include "analysis/path_groups.h"
#include "analysis/recording.h"
#include "analysis/sizes.h"
#include "launcher/export.h"
#include "launcher/text_out.h"
#include "model/arg_parse.h"
#include "model/save_open.h"

// ---- Output ------------------------------------------------------------------------------

static void put_duration(FILE *out, I64 ns, I64 width) {
    // The text is built in scratch memory and written before the scratch is released. Callers pass
    // a column width inside tables and 0 where the value stands in the middle of a sentence.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    out_right(out, format_duration_readable(scratch.arena, ns), width);
    scratch_end(scratch);
}

static void put_bytes(FILE *out, I64 bytes, I64 width) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    out_right(out, format_bytes_readable(scratch.arena, bytes), width);
    scratch_end(scratch);
}

// A process as the lists name it: its summary, and for a helper of a compile (its front
// end, its assembler, its linker), whose summary says little, the compile's.
static void put_process(FILE *out, Capture *capture, Process *p) {
    out_text(out, process_image_summary(capture, p->last_image));
    // A root has no parent whose compile could be named. Returning here, before the scratch is
    // opened, leaves nothing to release.
    if (!p->parent) return;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    CompileCommand compile;
    // The suffix appears when p is not a compile itself but its parent is. Both calls serve as yes
    // or no tests; the parsed command is not used. A compile started by another compile therefore
    // keeps its plain summary.
    if (!compile_command_of(scratch.arena, capture, p->last_image, &compile) &&
        compile_command_of(scratch.arena, capture, p->parent->last_image, &compile)) {
        out_put(out, " (for ");
        out_text(out, process_image_summary(capture, p->parent->last_image));
        out_put(out, ")");
    }
    scratch_end(scratch);
}

// ---- The longest (or earliest) few ---------------------------------------------------------

#define REPORT_LONGEST 20
#define REPORT_COSTLY 10 // each of the most processor time and the highest peak memory
#define REPORT_COMPILES 10
#define REPORT_FAILED 20

struct Ranked {
    Process *p;
    I64 key;
};

// The `capacity` entries of largest key, largest first; on equal keys the one offered first.
struct TopList {
    // The array is sized by REPORT_LONGEST for all the lists, so no capacity set in report_print
    // may be larger than that. Raising one of the other limits above it means enlarging this array
    // too.
    Ranked items[REPORT_LONGEST];
    I32 count;
    I32 capacity;
};

// One step of an insertion sort into a bounded list. The capacity must be at least 1, since a full
// list looks at its last entry. With capacity 3 and keys 9, 5, 5, offering 5 changes nothing,
// while offering 7 drops the last 5 and gives 9, 7, 5.
static void top_offer(TopList *top, Process *p, I64 key) {
    if (top->count == top->capacity && key <= top->items[top->count - 1].key) return;
    // A list with room grows by one slot; a full one reuses its last slot, which drops the
    // smallest entry.
    I32 at = top->count < top->capacity ? top->count++ : top->count - 1;
    // The strict comparison stops behind entries of equal key, which keeps the one offered first
    // ahead.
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
    // REPORT_SLICES, or fewer for a wall time too short to cut that often; 0 when there is no wall
    // time, and then nothing is added or drawn.
    I32 count;
    F64 busy[REPORT_SLICES];  // time processes were at work, added up
    F64 cores[REPORT_SLICES]; // processors busy on average (costs_cores_busy)
};

// Each start is worked out from the whole span, so rounding does not build up from slice to slice.
// With a wall time of 103 and 20 slices, the starts are 0, 5, 10, 15 and, for the last, 97:
// lengths differ by at most one. The 128-bit product keeps a long wall time multiplied by i from
// overflowing.
static I64 slice_start(Slices *s, I32 i) { return s->origin + (I64)((__int128)s->wall * i / s->count); }

// Spreads the interval from a to b over the slices it touches, giving each the part that lies
// within it. What falls outside the recording's span is cut off first, and an interval left empty
// adds nothing.
static void slices_add(Slices *s, I64 a, I64 b) {
    if (s->count == 0) return;
    I64 end = s->origin + s->wall;
    if (a < s->origin) a = s->origin;
    if (b > end) b = end;
    if (b <= a) return;
    // The wall time cannot be 0 here, since a non-empty interval remains inside the span. Because
    // slice_start rounds down, this index can be one too low: with a wall time of 103, 20 slices
    // and an offset of 5, it gives 0 although slice 1 starts at 5. The loop then finds no overlap
    // in slice 0 and moves on.
    I32 i = (I32)((__int128)(a - s->origin) * s->count / s->wall);
    if (i >= s->count) i = s->count - 1;
    for (; i < s->count; i++) {
        I64 from = slice_start(s, i), to = i + 1 < s->count ? slice_start(s, i + 1) : end;
        // Slices are in time order, so the first one starting at or after the end of the interval
        // finishes the work.
        if (from >= b) break;
        I64 x = a > from ? a : from, y = b < to ? b : to;
        if (y > x) s->busy[i] += (F64)(y - x);
    }
}

// ---- The walk --------------------------------------------------------------------------------

#define TOOL_KIND_COUNT 4

// Sums for one tool kind. Lifetimes of parents and children overlap, so total can be far longer
// than the wall time; work leaves out the time a process had a child running.
struct KindTotals {
    U64 processes;
    I64 total; // sum of lifetimes
    I64 work;  // sum of the time at work: running with no child running
    I64 cpu;   // processor time, of the processes whose time is known
};

// What report_walk gathers for the sections. It must start zeroed, with the capacities of the
// lists and the span of the slices filled in, before the first process is offered.
struct ReportData {
    Slices slices;
    KindTotals kinds[TOOL_KIND_COUNT];
    TopList longest;
    TopList compiles;
    TopList failed; // key: the negated end time, so the earliest failures rank first
    TopList cpu;    // by processor time, of those whose time is known
    TopList memory; // by peak memory, of those whose peak is known
    // Counts all failures, while the failed list keeps just the first to end; put_failed compares
    // the two to tell whether its list is complete.
    U64 failed_count;
    // The time at work of all kinds together; divided by the wall time it gives the average number
    // of processes at work.
    I64 work_total;
};

// A sum that would overflow stops at the nearest limit instead of wrapping. Overflow needs both
// operands to have the same sign, so the sign of b alone tells which limit was passed.
static inline I64 add_saturating(I64 a, I64 b) {
    I64 sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? I64_MAX : I64_MIN;
    return sum;
}

// An end before the start counts as a lifetime of 0, so that it cannot lower the sums it is added
// to.
static inline I64 lifetime_of(Capture *capture, Process *p) {
    I64 d = time_between(process_start_time(p), recording_process_end(capture, p));
    return d > 0 ? d : 0;
}

// The time p runs while none of its children does; the gaps go into the slices. The
// children are in start order, so one pass merges their lifetimes.
static I64 work_time(ReportData *data, Capture *capture, Process *p) {
    I64 start = process_start_time(p), end = recording_process_end(capture, p);
    if (end < start) return 0;
    // The cursor marks the time up to which p's life is accounted for, by work or by a child. For
    // p from 0 to 100 with children from 10 to 40 and 30 to 60, the gap 0 to 10 is added, the
    // cursor goes to 40 and then 60 without a gap, and the tail 60 to 100 is added: 50 in all.
    I64 cursor = start, work = 0;
    for (Process *c = p->first_child; c && cursor < end; c = c->next_sibling) {
        I64 c_start = process_start_time(c), c_end = recording_process_end(capture, c);
        // Later siblings start no earlier than this one, so none of them can matter within p's
        // life either.
        if (c_start > end) break;
        if (c_start > cursor) {
            work = add_saturating(work, time_between(cursor, c_start));
            slices_add(&data->slices, cursor, c_start);
        }
        // The cursor moves forward only. A child that ended while an earlier sibling still ran
        // must not pull it back, or the sibling's time would count as p's work.
        if (c_end > cursor) cursor = c_end;
    }
    // The stretch after the last child ended. It is empty when a child ran until p's end or
    // outlived it.
    if (cursor < end) {
        work = add_saturating(work, time_between(cursor, end));
        slices_add(&data->slices, cursor, end);
    }
    return work;
}

// A non-zero exit status or death by a signal. Any other exit kind does not count as a failure.
static bool process_failed(Process *p) {
    return (p->exit_kind == EXIT_KIND_EXITED && p->exit_value != 0) || p->exit_kind == EXIT_KIND_SIGNALED;
}

// Visits each process once, parents before their children, by following the tree's links instead
// of recursing, so a deep tree costs no stack. Each visit adds the process to its kind's sums and
// to the slices, and offers it to the ranked lists.
static void report_walk(ReportData *data, Capture *capture) {
    Process *p = capture->first_root;
    while (p) {
        I64 lifetime = lifetime_of(capture, p);
        I64 work = work_time(data, capture, p);
        // The kind is used as an index into kinds, so a value outside the known range is counted
        // under TOOL_KIND_OTHER.
        U8 kind = p->last_image->tool_kind < TOOL_KIND_COUNT ? p->last_image->tool_kind : TOOL_KIND_OTHER;
        data->kinds[kind].processes++;
        data->kinds[kind].total = add_saturating(data->kinds[kind].total, lifetime);
        data->kinds[kind].work = add_saturating(data->kinds[kind].work, work);
        // A negative value means the processor time is not known. It is kept out of both the sum
        // and the ranking, while a known time of 0 is still ranked.
        I64 cpu = process_resources_cpu_ns(p->resources);
        if (cpu > 0) data->kinds[kind].cpu = add_saturating(data->kinds[kind].cpu, cpu);
        // Ranked as costs_top ranks them (on equal values the one met first), here in
        // the walk the report makes anyway.
        if (cpu >= 0) top_offer(&data->cpu, p, cpu);
        // The peak can be missing in two ways: no resources at all, or a negative value in them.
        if (p->resources && p->resources->peak_rss_bytes >= 0) top_offer(&data->memory, p, p->resources->peak_rss_bytes);
        data->work_total = add_saturating(data->work_total, work);
        top_offer(&data->longest, p, lifetime);

        ArenaTemp scratch = scratch_begin(NULL, 0);
        CompileCommand compile;
        // Only the fact that this is a compile is kept. The parsed command goes with the scratch,
        // and put_compiles parses it again for the few it lists, which keeps memory flat over a
        // large build.
        if (compile_command_of(scratch.arena, capture, p->last_image, &compile)) top_offer(&data->compiles, p, lifetime);
        scratch_end(scratch);

        if (process_failed(p)) {
            data->failed_count++;
            I64 end = recording_process_end(capture, p);
            // Negating turns "largest first" into "earliest first": ends at 100 and 250 become
            // -100 and -250, and -100 ranks higher. I64_MIN has no positive counterpart, so it is
            // mapped to I64_MAX by hand.
            top_offer(&data->failed, p, end == I64_MIN ? I64_MAX : -end);
        }

        // Children come first. A process without any leads to its next sibling, or to that of the
        // nearest ancestor that has one; roots are chained the same way, and climbing past the
        // last root ends the walk.
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
}

// ---- Sections ----------------------------------------------------------------------------------

// One line a slice: its span, the value and a bar scaled to the largest value.
static void put_slices(FILE *out, Slices *s, const F64 *values) {
    // The largest value sets the scale, so bars compare slices within one table but not between
    // the two tables.
    F64 most = 0;
    for (I32 i = 0; i < s->count; i++) {
        if (values[i] > most) most = values[i];
    }
    for (I32 i = 0; i < s->count; i++) {
        I64 to = i + 1 < s->count ? slice_start(s, i + 1) : s->origin + s->wall;
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str from_text = format_duration_readable(scratch.arena, slice_start(s, i) - s->origin);
        Str to_text = format_duration_readable(scratch.arena, to - s->origin);
        out_put(out, "  ");
        out_right(out, str_pushf(scratch.arena, "%v - %v", from_text, to_text), 24);
        out_put(out, "  %6.1f  ", values[i]);
        scratch_end(scratch);
        // Rounded to the nearest whole mark: with a largest value of 8, a value of 3 gives 3 / 8 *
        // 40 = 15 marks, and the largest fills all 40. When all values are 0 the test avoids a
        // division by zero and no bar is drawn.
        I32 bar = most > 0 ? (I32)(values[i] / most * REPORT_BAR_WIDTH + 0.5) : 0;
        for (I32 k = 0; k < bar; k++) fputc('#', out);
        fputc('\n', out);
    }
}

// Draws s->cores, which costs_cores_busy must have filled; report_print calls it just before.
static void put_cores_over_time(FILE *out, ReportData *data) {
    Slices *s = &data->slices;
    if (s->count == 0) return;
    out_put(out, "\nProcessors busy over time (average in each slice of the wall time; each process's processor time "
             "spread over its lifetime)\n");
    put_slices(out, s, s->cores);
}

static void put_work_over_time(FILE *out, ReportData *data) {
    Slices *s = &data->slices;
    if (s->count == 0) return;
    F64 average[REPORT_SLICES];
    for (I32 i = 0; i < s->count; i++) {
        I64 to = i + 1 < s->count ? slice_start(s, i + 1) : s->origin + s->wall;
        I64 width = to - slice_start(s, i);
        // Time at work divided by the slice's width is the average number of processes at work: 30
        // ms gathered in a slice of 10 ms gives 3.0. The width is taken per slice because rounding
        // makes some slices slightly longer than others.
        average[i] = width > 0 ? s->busy[i] / (F64)width : 0;
    }
    out_put(out, "\nProcesses at work over time (average in each slice of the wall time; running with no child running, "
             "whether on a processor or waiting)\n");
    put_slices(out, s, average);
}

static void put_kinds(FILE *out, ReportData *data, bool costs) {
    // Indexed by tool kind, so the names must stay in the order of the kind values, and a new kind
    // needs a name here, an entry in order and a higher TOOL_KIND_COUNT.
    static const char *names[TOOL_KIND_COUNT] = {"other", "utility", "build", "interpreter"};
    I32 order[TOOL_KIND_COUNT] = {0, 1, 2, 3};
    // Insertion sort of the indexes by total lifetime, longest first. The totals themselves stay
    // in place, since order[i] is also needed to find the name; kinds with equal totals keep their
    // order.
    for (I32 i = 1; i < TOOL_KIND_COUNT; i++) {
        for (I32 k = i; k > 0 && data->kinds[order[k]].total > data->kinds[order[k - 1]].total; k--) {
            I32 t = order[k];
            order[k] = order[k - 1];
            order[k - 1] = t;
        }
    }
    out_put(out, "\nTime by tool kind  (total: lifetimes added up; at work: without a child running%s)\n",
        costs ? "; processor: user and system" : "");
    out_put(out, "  kind          processes       total     at work%s\n", costs ? "   processor" : "");
    for (I32 i = 0; i < TOOL_KIND_COUNT; i++) {
        KindTotals *k = &data->kinds[order[i]];
        if (k->processes == 0) continue;
        out_put(out, "  %-12s %10llu  ", names[order[i]], (unsigned long long)k->processes);
        put_duration(out, k->total, 10);
        out_put(out, "  ");
        put_duration(out, k->work, 10);
        if (costs) {
            out_put(out, "  ");
            put_duration(out, k->cpu, 10);
        }
        fputc('\n', out);
    }
}

// The rows come out in the order top_offer left them, and each key is the lifetime itself.
static void put_longest(FILE *out, Capture *capture, ReportData *data) {
    out_put(out, "\nLongest processes\n");
    out_put(out, "    duration       pid  process\n");
    for (I32 i = 0; i < data->longest.count; i++) {
        Process *p = data->longest.items[i].p;
        out_put(out, "  ");
        put_duration(out, data->longest.items[i].key, 10);
        out_put(out, "  %8lld  ", (long long)p->pid);
        out_text(out, process_image_summary(capture, p->last_image));
        fputc('\n', out);
    }
}

// Two tables, each left out when no process had the value it ranks by. Processor time can exceed
// the lifetime beside it when several threads ran at once.
static void put_costliest(FILE *out, Capture *capture, ReportData *data) {
    if (data->cpu.count > 0) {
        out_put(out, "\nMost processor time\n");
        out_put(out, "   processor    lifetime  peak memory       pid  process\n");
        for (I32 i = 0; i < data->cpu.count; i++) {
            Process *p = data->cpu.items[i].p;
            out_put(out, "  ");
            put_duration(out, data->cpu.items[i].key, 10);
            out_put(out, "  ");
            put_duration(out, lifetime_of(capture, p), 10);
            out_put(out, "  ");
            // Time and peak are known independently of each other, so a row ranked by one may lack
            // the other and shows a question mark in its place.
            if (p->resources->peak_rss_bytes >= 0) put_bytes(out, p->resources->peak_rss_bytes, 11);
            else out_put(out, "%11s", "?");
            out_put(out, "  %8lld  ", (long long)p->pid);
            put_process(out, capture, p);
            fputc('\n', out);
        }
    }
    if (data->memory.count > 0) {
        out_put(out, "\nHighest peak memory\n");
        out_put(out, "  peak memory   processor       pid  process\n");
        for (I32 i = 0; i < data->memory.count; i++) {
            Process *p = data->memory.items[i].p;
            I64 cpu = process_resources_cpu_ns(p->resources);
            out_put(out, "  ");
            put_bytes(out, data->memory.items[i].key, 11);
            out_put(out, "  ");
            if (cpu >= 0) put_duration(out, cpu, 10);
            else out_put(out, "%10s", "?");
            out_put(out, "  %8lld  ", (long long)p->pid);
            put_process(out, capture, p);
            fputc('\n', out);
        }
    }
}

#define REPORT_HOT_FILES 20
// Of the files read by the most processes, how many are looked at for the hot files
// after those every program reads as it starts are left out.
#define REPORT_HOT_FILES_LOOKED_AT 512

// A file the dynamic loader or the C library reads as any program starts: a shared
// library (".so", ".so.N"), the loader's cache, locale data. Every process reads them,
// so they would fill the hot files and say nothing of the build.
static bool file_read_at_program_start(Str path) {
    Str name = str_after_last(path, '/');
    // Looks for ".so" at the end of the name or followed by a dot: "libm.so" and "libc.so.6"
    // match, "list.sorted" does not. The end is tested before the fourth character is read, so
    // nothing past the name is touched.
    for (I64 i = 0; i + 3 <= name.count; i++) {
        if (name.ptr[i] == '.' && name.ptr[i + 1] == 's' && name.ptr[i + 2] == 'o' &&
            (i + 3 == name.count || name.ptr[i + 3] == '.')) {
            return true;
        }
    }
    // The loader's files and the locale data are compared by their full path or its beginning, but
    // gconv-modules.cache by name alone, so it matches in any directory.
    return str_equal(path, str_lit("/etc/ld.so.cache")) || str_equal(path, str_lit("/etc/ld.so.preload")) ||
           str_equal(path, str_lit("/etc/locale.alias")) || str_equal(name, str_lit("gconv-modules.cache")) ||
           str_starts_with(path, str_lit("/usr/lib/locale/"));
}

static void put_hot_files(FILE *out, Capture *capture, bool costs) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    HotFile *files = push_array(scratch.arena, HotFile, REPORT_HOT_FILES_LOOKED_AT);
    U32 found = costs_hot_files(capture, files, REPORT_HOT_FILES_LOOKED_AT);
    U32 n = 0;
    for (U32 i = 0; i < found && n < REPORT_HOT_FILES; i++) {
        // Kept entries move to the front of the same array in their old order. n never passes i,
        // so no entry is overwritten before it is looked at: of libc.so.6, stdio.h and config.h,
        // the last two end up in slots 0 and 1.
        if (!file_read_at_program_start(string_set_get(&capture->strings, files[i].path))) files[n++] = files[i];
    }
    // Two cases end without a table, and the message tells them apart: no file had several
    // readers, or those looked at were all ones read at program start.
    if (n == 0) {
        out_put(out, found == 0 ? "\nHot files: no file was read by more than one process\n"
                            : "\nHot files: none but the shared libraries and locale data programs read as they start\n");
        scratch_end(scratch);
        return;
    }
    out_put(out, "\nHot files (read by the most processes, leaving out shared libraries and locale data%s)\n",
        costs ? "; processor: the readers' time added up" : "");
    out_put(out, "  readers%s  file\n", costs ? "   processor" : "");
    for (U32 i = 0; i < n; i++) {
        out_put(out, "  %7u", files[i].readers);
        if (costs) {
            out_put(out, "  ");
            put_duration(out, files[i].readers_cpu_ns, 10);
        }
        out_put(out, "  ");
        out_text(out, string_set_get(&capture->strings, files[i].path));
        fputc('\n', out);
    }
    scratch_end(scratch);
}

static void put_compiles(FILE *out, Capture *capture, ReportData *data) {
    if (data->compiles.count == 0) {
        out_put(out, "\nSlowest compiles: no compiler ran\n");
        return;
    }
    out_put(out, "\nSlowest compiles\n");
    out_put(out, "    duration       pid  source\n");
    for (I32 i = 0; i < data->compiles.count; i++) {
        Process *p = data->compiles.items[i].p;
        ArenaTemp scratch = scratch_begin(NULL, 0);
        CompileCommand compile;
        // The result needs no test: report_walk offered a process to this list only after the same
        // call had succeeded for the same image.
        compile_command_of(scratch.arena, capture, p->last_image, &compile);
        out_put(out, "  ");
        put_duration(out, data->compiles.items[i].key, 10);
        out_put(out, "  %8lld  ", (long long)p->pid);
        // sources holds indexes into the image's arguments, not texts. The first source stands for
        // the compile and the rest are given as a number.
        out_text(out, p->last_image->args[compile.sources[0]]);
        if (compile.source_count > 1) out_put(out, " (and %u more)", compile.source_count - 1);
        fputc('\n', out);
        scratch_end(scratch);
    }
}

static void put_failed(FILE *out, Capture *capture, ReportData *data, I64 origin) {
    if (data->failed_count == 0) {
        out_put(out, "\nFailed processes: none\n");
        return;
    }
    // The heading gives the full count even when the list is shorter: of 35 failures, 20 are
    // listed and the heading adds that these are the first to end.
    out_put(out, "\nFailed processes: %llu%s\n", (unsigned long long)data->failed_count,
        data->failed_count > (U64)data->failed.count ? ", the first to end:" : "");
    out_put(out, "        pid  status           ended  process\n");
    for (I32 i = 0; i < data->failed.count; i++) {
        Process *p = data->failed.items[i].p;
        ArenaTemp scratch = scratch_begin(NULL, 0);
        out_put(out, "  %9lld  %-10v  ", (long long)p->pid, process_exit_text(scratch.arena, p));
        // Shown as the time since the recording's first event, not as a clock time.
        put_duration(out, time_between(origin, recording_process_end(capture, p)), 10);
        out_put(out, "  ");
        out_text(out, process_image_summary(capture, p->last_image));
        fputc('\n', out);
        scratch_end(scratch);
    }
}

// Longer paths show their first and last groups.
#define REPORT_PATH_ENDS 10
// A group names at most this many of the processes it covers besides its head.
#define REPORT_GROUP_NAMES 3

// The processes of a group other than its head, by summary: the first few summaries in
// path order, each once, then how many more processes there are. `seen` (one byte a
// process, all zero) is left as it was found.
static void put_group_members(FILE *out, Capture *capture, const CriticalPath *path, const PathGroup *g, U8 *seen) {
    Str names[REPORT_GROUP_NAMES];
    U32 named = 0, more = 0;
    Str head_name = process_image_summary(capture, g->head->last_image);
    U32 end = g->first_step + g->step_count;
    for (U32 i = g->first_step; i < end; i++) {
        Process *p = path->steps[i].process;
        // A process can own several steps of the path, so the mark in seen makes it count once,
        // however many steps it has here.
        if (p == g->head || seen[p->serial]) continue;
        seen[p->serial] = 1;
        Str name = process_image_summary(capture, p->last_image);
        // A summary equal to the head's or to one already named is neither repeated nor counted.
        // With a head "make" and processes cc, cc, as, ld, sh, sh the result is "(with cc, as, ld
        // and 2 more)": the second cc vanishes, while both sh count.
        bool known = str_equal(name, head_name);
        for (U32 k = 0; k < named && !known; k++) known = str_equal(names[k], name);
        if (known) continue;
        if (named < REPORT_GROUP_NAMES) names[named++] = name;
        else more++;
    }
    // Clears the marks by going over the group's steps again, which costs less than wiping the
    // whole array for each group. Without it, a process would be missing from a later group that
    // also holds it.
    for (U32 i = g->first_step; i < end; i++) seen[path->steps[i].process->serial] = 0;
    for (U32 k = 0; k < named; k++) {
        out_put(out, k == 0 ? "  (with " : ", ");
        out_text(out, names[k]);
    }
    if (more > 0) out_put(out, " and %u more", more);
    if (named > 0) out_put(out, ")");
}

static void put_group(FILE *out, Capture *capture, const CriticalPath *path, const PathGroup *g, I64 origin,
                      U8 *seen) {
    out_put(out, "  ");
    put_duration(out, g->time, 10);
    out_put(out, "  ");
    put_duration(out, time_between(origin, g->begin), 10);
    out_put(out, "  %8lld  ", (long long)g->head->pid);
    out_text(out, process_image_summary(capture, g->head->last_image));
    if (g->kind == PATH_GROUP_FRAME) out_put(out, "  (its own steps)");
    else put_group_members(out, capture, path, g, seen);
    // The link of the group's first step tells how the path came to this group. When that was a
    // file, the line names the file waited for.
    const PathStep *first = &path->steps[g->first_step];
    if (first->link == PATH_LINK_FILE) {
        out_put(out, "  (waited for ");
        out_text(out, string_set_get(&capture->strings, first->file));
        out_put(out, ")");
    }
    fputc('\n', out);
}

// The coordinator's ancestors by summary, outermost first; a deep line of them shortened
// to its outermost few.
#define REPORT_ANCESTORS 6

static void put_ancestors(FILE *out, Capture *capture, Process *coordinator) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    U32 depth = 0;
    for (Process *a = coordinator->parent; a; a = a->parent) depth++;
    // The parent links lead from the inside out, but the text runs from the outside in. The first
    // pass counts the ancestors, and the second fills the array from its end, so that line[0] is
    // the outermost.
    Process **line = push_array(scratch.arena, Process *, depth);
    U32 i = depth;
    for (Process *a = coordinator->parent; a; a = a->parent) line[--i] = a;
    for (i = 0; i < depth && i < REPORT_ANCESTORS; i++) {
        out_put(out, i == 0 ? "" : ", ");
        out_text(out, process_image_summary(capture, line[i]->last_image));
    }
    // The ones left out are those nearest the coordinator: with 8 ancestors, the outer 6 are named
    // and " and 2 more" follows.
    if (depth > REPORT_ANCESTORS) out_put(out, " and %u more", depth - REPORT_ANCESTORS);
    scratch_end(scratch);
}

static void put_critical_path(FILE *out, Capture *capture, I64 origin, I64 wall) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    CriticalPath path = critical_path_of_capture(scratch.arena, capture);
    // Without steps the section is left out entirely, heading included.
    if (path.step_count == 0) {
        scratch_end(scratch);
        return;
    }
    PathGroups groups = path_groups_of(scratch.arena, capture, &path);
    // One byte for each process, indexed by its serial. It is shared by all the groups, and
    // put_group_members hands it back zeroed each time.
    U8 *seen = push_array_zero(scratch.arena, U8, capture->process_count);
    out_put(out, "\nCritical path: ");
    put_duration(out, groups.total, 0);
    out_put(out, " of the ");
    put_duration(out, wall, 0);
    out_put(out, " wall time, %u step%s: what the build waited for, first to last\n", path.step_count,
        path.step_count == 1 ? "" : "s");
    // The coordinator may be null. Then the lines stand for single processes instead of jobs,
    // which changes the wording below and leaves out the closing line.
    Process *c = groups.coordinator;
    if (c) {
        out_put(out, "(each line a job of ");
        out_text(out, process_image_summary(capture, c->last_image));
        out_put(out, ", pid %lld, with what ran below it; time: what it added to the path)\n", (long long)c->pid);
    } else {
        out_put(out, "(each line a process; time: what it added to the path)\n");
    }
    out_put(out, "        time       start       pid  %s\n", c ? "job" : "process");
    U32 n = groups.group_count;
    for (U32 i = 0; i < n; i++) {
        // Left out only when it hides at least two lines: one would take the same room.
        if (n > 2 * REPORT_PATH_ENDS + 1 && i == REPORT_PATH_ENDS) {
            // With 25 groups, the first 10 are printed, 5 are summed up in one line and the last
            // 10 follow. With 21, just one would be hidden, so all are shown.
            I64 skipped = 0;
            for (U32 k = i; k < n - REPORT_PATH_ENDS; k++) skipped = add_saturating(skipped, groups.groups[k].time);
            out_put(out, "  ... %u %s, ", n - 2 * REPORT_PATH_ENDS, c ? "jobs" : "processes");
            put_duration(out, skipped, 0);
            out_put(out, " ...\n");
            // Jumps to the first of the closing groups, which put_group prints in this same pass.
            i = n - REPORT_PATH_ENDS;
        }
        put_group(out, capture, &path, &groups.groups[i], origin, seen);
    }
    // Accounts for path time spent in the coordinator itself and in the processes around it.
    // Either part may be absent, and the semicolon is written only between two.
    if (c && (groups.coordinator_steps > 0 || groups.outer_steps > 0)) {
        out_put(out, "  and ");
        if (groups.coordinator_steps > 0) {
            put_duration(out, groups.coordinator_time, 0);
            out_put(out, " in %u step%s of ", groups.coordinator_steps, groups.coordinator_steps == 1 ? "" : "s");
            out_text(out, process_image_summary(capture, c->last_image));
            out_put(out, " itself");
        }
        if (groups.outer_steps > 0) {
            out_put(out, groups.coordinator_steps > 0 ? "; " : "");
            put_duration(out, groups.outer_time, 0);
            out_put(out, " in %u step%s on the way in and out (", groups.outer_steps,
                groups.outer_steps == 1 ? "" : "s");
            put_ancestors(out, capture, c);
            out_put(out, ")");
        }
        fputc('\n', out);
    }
    scratch_end(scratch);
}

// ---- Hazards ------------------------------------------------------------------------------

#define REPORT_HAZARDS 5

// Writes one side of a hazard without ending the line, so the caller decides what follows. `did`
// is the verb, and the time is counted from the recording's first event.
static void put_hazard_side(FILE *out, Capture *capture, const char *did, Process *p, I64 time, I64 origin) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    out_put(out, "%s by %lld ", did, (long long)p->pid);
    out_text(out, hazard_process_text(scratch.arena, capture, p));
    out_put(out, " at +");
    put_duration(out, time_between(origin, time), 0);
    scratch_end(scratch);
}

// The counts by kind and the first few, most severe first; `qrl --check` lists them all.
static void put_hazards(FILE *out, Capture *capture, Str title, I64 origin) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    HazardReport report = hazards_find(scratch.arena, capture);
    // A search that stopped early proves nothing about the rest, so a total of 0 is then qualified
    // in the text.
    if (report.total == 0) {
        out_put(out, "\nHazards: none found%s\n",
            report.partial ? " (the search stopped early: there may be some)" : "");
        scratch_end(scratch);
        return;
    }
    out_put(out, "\nHazards: %llu%s in %u file%s: %v\n", (unsigned long long)report.total,
        report.partial ? " or more" : "", report.file_count, report.file_count == 1 ? "" : "s",
        hazard_counts_text(scratch.arena, report.counts));
    U64 shown = 0;
    // Both loops share the count in shown, so the limit holds for the whole section and not for
    // each file: with 3 hazards in the first file and 4 in the second, 3 and 2 are printed.
    for (U32 i = 0; i < report.file_count && shown < REPORT_HAZARDS; i++) {
        HazardFile *file = &report.files[i];
        for (U32 k = 0; k < file->hazard_count && shown < REPORT_HAZARDS; k++, shown++) {
            // The file and the kind, then a line for each process and one for the jobs.
            Hazard *h = &file->hazards[k];
            out_put(out, "  ");
            out_text(out, string_set_get(&capture->strings, file->path));
            out_put(out, ": %v\n    ", hazard_kind_text(h->kind));
            put_hazard_side(out, capture, "written", h->first, h->first_time, origin);
            out_put(out, "\n    ");
            // The first side is a write in each case; the kind decides the verb of the second: a
            // read, a second write by a later step, or simply another write.
            const char *did = h->kind == HAZARD_UNORDERED_READ ? "read"
                              : h->kind == HAZARD_TWO_STEPS    ? "written again"
                                                               : "written";
            put_hazard_side(out, capture, did, h->second, h->second_time, origin);
            Str jobs = hazard_jobs_text(scratch.arena, capture, h);
            if (jobs.count > 0) {
                out_put(out, "\n    ");
                out_text(out, jobs);
            }
            out_put(out, "\n");
        }
    }
    if (report.total > shown) out_put(out, "  … and %llu more; ", (unsigned long long)(report.total - shown));
    else out_put(out, "  ");
    out_put(out, "qrl --check ");
    out_text(out, title);
    out_put(out, " lists them all, grouped by file\n");
    scratch_end(scratch);
}

// Whether the costs of the processes can be said, and if not all, why: the header line.
static bool put_costs_header(FILE *out, Capture *capture, const CostTotals *totals, bool costs_recorded) {
    // The figures can be absent for two reasons: the caller says the recording predates them, or
    // no process has any and the recording's maker did not keep them. Either way the sections on
    // costs are dropped.
    if (!costs_recorded || (totals->known == 0 && !costs_kept_by_maker(capture))) {
        out_put(out, "  costs         not in this recording: it was made before Quorlin recorded what processes cost\n");
        return false;
    }
    // With no processes there is nothing to average, so no line is written.
    if (totals->processes == 0) return false;
    F64 busy = costs_parallelism(totals);
    if (totals->known > 0) {
        out_put(out, "  processors    %.2f busy on average: ", busy);
        put_duration(out, add_saturating(totals->cpu_user_ns, totals->cpu_system_ns), 0);
        out_put(out, " of processor time (");
        put_duration(out, totals->cpu_user_ns, 0);
        out_put(out, " user, ");
        put_duration(out, totals->cpu_system_ns, 0);
        out_put(out, " system)\n");
    }
    // Past this point some processes lack figures, and the line says how many and why. For 100
    // processes with 97 known, 2 running and 1 unknown, it reads "unknown for 3 of 100 processes",
    // then gives the 2 still running and the 1 the recorder could not read.
    if (totals->known == totals->processes) return true;
    if (totals->known == 0) out_put(out, "  costs         unknown for every process: ");
    else out_put(out, "  costs         unknown for %llu of %llu processes, left out of the figures: ",
                 (unsigned long long)(totals->running + totals->unknown), (unsigned long long)totals->processes);
    if (totals->running > 0) {
        out_put(out, "%llu still running when the recording ended", (unsigned long long)totals->running);
        if (totals->unknown > 0) out_put(out, ", ");
    }
    // When no process has figures, the likelier cause is a recorder that sends none; when some do,
    // it is these few that could not be read. The wording follows that difference.
    if (totals->unknown > 0 && totals->known == 0) {
        out_put(out, "%llu ended, yet the recorder sent none (an older qrl-extension than this qrl?)",
            (unsigned long long)totals->unknown);
    } else if (totals->unknown > 0) {
        out_put(out, "%llu the recorder could not read", (unsigned long long)totals->unknown);
    }
    fputc('\n', out);
    // True once at least one process has figures. report_print uses this to decide on the
    // processor columns and the two cost sections.
    return totals->known > 0;
}

void report_print(Capture *capture, Str title, FILE *out, bool costs_recorded) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    // Zeroing sets the counts, sums and slices to their starting values; the capacities are filled
    // in next.
    ReportData *data = push_struct_zero(scratch.arena, ReportData);
    data->longest.capacity = REPORT_LONGEST;
    data->compiles.capacity = REPORT_COMPILES;
    data->failed.capacity = REPORT_FAILED;
    data->cpu.capacity = REPORT_COSTLY;
    data->memory.capacity = REPORT_COSTLY;
    I64 origin = recording_first_event_time(capture);
    // A recording without events has no last event to measure to, so its wall time is 0. A
    // negative span is also brought to 0 below.
    I64 wall = capture->events_count > 0 ? time_between(origin, capture->last_event_time_or_current_time) : 0;
    if (wall < 0) wall = 0;
    data->slices.origin = origin;
    data->slices.wall = wall;
    // A wall time shorter than REPORT_SLICES gets one slice per unit of time, and a wall time of 0
    // gets none, so no slice is ever of zero width.
    data->slices.count = wall >= REPORT_SLICES ? REPORT_SLICES : (I32)wall;
    report_walk(data, capture);
    CostTotals totals;
    costs_totals(capture, &totals);

    out_put(out, "Build report: ");
    out_text(out, title);
    out_put(out, "\n  wall time     ");
    put_duration(out, wall, 0);
    out_put(out, "\n  processes     %llu, %llu failed\n", (unsigned long long)capture->process_count,
        (unsigned long long)data->failed_count);
    out_put(out, "  events        %llu\n", (unsigned long long)capture->events_count);
    // Prints its header lines here and also settles, for the sections below, whether figures on
    // costs can be shown.
    bool costs = put_costs_header(out, capture, &totals, costs_recorded);
    if (wall > 0) {
        // Processes at work added up over the wall time: 120 s of work in a 30 s build gives 4.0.
        // The test above keeps a wall time of 0 from dividing.
        out_put(out, "  at work       %.1f processes on average (running with no child running; not processors)\n",
            (F64)data->work_total / (F64)wall);
    }
    if (capture->process_count > 0) {
        if (costs) {
            costs_cores_busy(capture, origin, wall, (U32)data->slices.count, data->slices.cores);
            put_cores_over_time(out, data);
        }
        put_work_over_time(out, data);
        put_kinds(out, data, costs);
        put_longest(out, capture, data);
        if (costs) put_costliest(out, capture, data);
        put_compiles(out, capture, data);
        put_hot_files(out, capture, costs);
        put_failed(out, capture, data, origin);
        put_critical_path(out, capture, origin, wall);
        put_hazards(out, capture, title, origin);
    }
    // A recording cut short takes precedence over lost events: the first message says from when on
    // the data is missing, which tells the reader more than the second.
    if (capture->cut_short) {
        out_put(out, "\nDropped events: yes. The recording was cut short: the recorder went away at +");
        put_duration(out, time_between(origin, capture->cut_short_time), 0);
        out_put(out, ", so what ran after is missing and the figures above fall short.\n");
    } else if (capture->has_dropped_events) {
        out_put(out, "\nDropped events: yes. The recorder lost events, so processes or files may be missing "
                 "and the figures above may fall short.\n");
    } else {
        out_put(out, "\nDropped events: none\n");
    }
    fflush(out);
    scratch_end(scratch);
}

// The file version from which recordings carry what processes cost; older ones have none.
#define REPORT_COSTS_FILE_VERSION 9

// Returns 0 once the report is printed, and 1 with a message on standard error when the path is
// empty or the recording cannot be opened.
int report_print_file(Str path, FILE *out) {
    if (path.count <= 0) {
        print_stderr("qrl: no recording file given\n");
        return 1;
    }
    Capture capture;
    CaptureFileError error;
    if (capture_open(path, &capture, &error) != 0) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        print_stderr("qrl: cannot open '%#v': %#v\n", path, capture_file_error_text(scratch.arena, &error));
        scratch_end(scratch);
        return 1;
    }
    // The error structure is read after a successful open too, for the version of the file. The
    // path doubles as the report's title and as the argument of the `qrl --check` hint.
    report_print(&capture, path, out, error.version >= REPORT_COSTS_FILE_VERSION);
    // The report reads strings and processes straight from the capture, so the capture is freed
    // only after printing. A failed open returns earlier, without this call.
    capture_free(&capture);
    return 0;
}
