/*
 * Turns the per-process resource figures of a recording into totals, a timeline of busy processors
 * and two rankings. Four of the functions walk the process tree through next_process, without
 * recursion, and a negative figure means unknown. costs_totals fills the CostTotals that
 * costs_parallelism then divides. Both rankings insert into the caller's array, which stays sorted
 * and holds at most `capacity` entries.
 */
#include "analysis/costs.h"

#include "analysis/recording.h"

// Every process, parents before children.
static Process *next_process(Process *p) {
    if (p->first_child) return p->first_child;
    while (p && !p->next_sibling) p = p->parent;
    return p ? p->next_sibling : NULL;
}

// Both known (not negative); values come from files.
static I64 add_saturating(I64 a, I64 b) {
    I64 sum;
    // With neither operand negative, overflow can only be upward, so the largest value stands in
    // for the sum.
    return __builtin_add_overflow(a, b, &sum) ? I64_MAX : sum;
}

static bool process_is_running(Process *p) {
    return p->exit_kind == EXIT_KIND_RUNNING || p->exit_kind == EXIT_KIND_STOPPED;
}

void costs_totals(Capture *capture, CostTotals *out) {
    *out = CostTotals{};
    out->origin = recording_first_event_time(capture);
    I64 wall = capture->events_count > 0 ? time_between(out->origin, capture->last_event_time_or_current_time) : 0;
    out->wall_ns = wall > 0 ? wall : 0;
    for (Process *p = capture->first_root; p; p = next_process(p)) {
        out->processes++;
        // Resources are read only once the time is known; the other processes are counted as
        // running or unknown, so the three counts add up to `processes`.
        if (process_resources_cpu_ns(p->resources) >= 0) {
            out->known++;
            out->cpu_user_ns = add_saturating(out->cpu_user_ns, p->resources->cpu_user_ns);
            out->cpu_system_ns = add_saturating(out->cpu_system_ns, p->resources->cpu_system_ns);
        } else if (process_is_running(p)) {
            out->running++;
        } else {
            out->unknown++;
            if (p->exit_kind == EXIT_KIND_EXITED) out->unknown_exited++;
        }
    }
}

bool costs_kept_by_maker(const Capture *capture) {
    const CaptureVersion *v = &capture->app_version;
    // The minor version matters only on an equal major: 0.14 fails, 0.15 and 1.0 pass.
    if (v->major != COSTS_KEPT_SINCE_MAJOR) return v->major > COSTS_KEPT_SINCE_MAJOR;
    return v->minor >= COSTS_KEPT_SINCE_MINOR;
}

F64 costs_parallelism(const CostTotals *totals) {
    if (totals->known == 0 || totals->wall_ns <= 0) return 0;
    // Converted before adding, since two saturated sums would overflow an I64.
    return ((F64)totals->cpu_user_ns + (F64)totals->cpu_system_ns) / (F64)totals->wall_ns;
}

void costs_cores_busy(Capture *capture, I64 origin, I64 wall, U32 count, F64 *out) {
    for (U32 i = 0; i < count; i++) out[i] = 0;
    if (count == 0 || wall <= 0) return;
    F64 slice = (F64)wall / count;
    for (Process *p = capture->first_root; p; p = next_process(p)) {
        I64 cpu = process_resources_cpu_ns(p->resources);
        if (cpu <= 0) continue;
        F64 start = (F64)time_between(origin, process_start_time(p));
        F64 end = (F64)time_between(origin, recording_process_end(capture, p));
        if (start < 0) start = 0;
        if (end > (F64)wall) end = (F64)wall;
        if (end <= start) {
            // Too short to spread: all of it in the slice it falls in.
            I64 i = (I64)(start / slice);
            // A start at or past the end of the wall time gives index `count` or more; it goes to
            // the last slice.
            if (i >= (I64)count) i = count - 1;
            if (i >= 0) out[i] += (F64)cpu / slice;
            continue;
        }
        // Uses the clipped span. With a wall of 100 in 4 slices, 100 of processor time from 10 to
        // 60 is a rate of 2: the slices get 1.2, 2, 0.8 and 0, which times 25 is 100 again.
        F64 rate = (F64)cpu / (end - start); // processors busy while it ran
        for (I64 i = (I64)(start / slice); i < (I64)count; i++) {
            F64 from = i * slice, to = from + slice;
            if (from >= end) break;
            F64 a = start > from ? start : from, b = end < to ? end : to;
            if (b > a) out[i] += rate * (b - a) / slice;
        }
    }
}

static I64 cost_value(Process *p, U8 key) {
    if (key == COST_KEY_CPU) return process_resources_cpu_ns(p->resources);
    return p->resources ? p->resources->peak_rss_bytes : -1;
}

U32 costs_top(Capture *capture, U8 key, Process **out, U32 capacity) {
    U32 n = 0;
    if (capacity == 0) return 0;
    for (Process *p = capture->first_root; p; p = next_process(p)) {
        I64 v = cost_value(p, key);
        if (v < 0) continue;
        // A full list turns away a value that only equals its last, so the process met first
        // stays.
        if (n == capacity && v <= cost_value(out[n - 1], key)) continue;
        // A full list gives up its last slot, whose entry the shifting below overwrites.
        U32 at = n < capacity ? n++ : n - 1;
        while (at > 0 && cost_value(out[at - 1], key) < v) {
            out[at] = out[at - 1];
            at--;
        }
        out[at] = p;
    }
    return n;
}

static bool hot_file_before(const HotFile *a, const HotFile *b) {
    if (a->readers != b->readers) return a->readers > b->readers;
    return a->readers_cpu_ns > b->readers_cpu_ns;
}

U32 costs_hot_files(Capture *capture, HotFile *out, U32 capacity) {
    U32 path_count = string_set_count(&capture->strings);
    if (capacity == 0 || path_count == 0) return 0;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    // One zeroed counter per string of the recording, because a path is an index into that set.
    HotFile *files = push_array_zero(scratch.arena, HotFile, path_count);
    for (Process *p = capture->first_root; p; p = next_process(p)) {
        I64 cpu = process_resources_cpu_ns(p->resources);
        // A process reads each file once in the list: each reader counts once.
        for (FileNode *f = p->files_read; f; f = f->next) {
            Assert(f->path < path_count);
            files[f->path].readers++;
            if (cpu > 0) files[f->path].readers_cpu_ns = add_saturating(files[f->path].readers_cpu_ns, cpu);
        }
    }
    U32 n = 0;
    for (U32 i = 0; i < path_count; i++) {
        HotFile f = files[i];
        if (f.readers < 2) continue;
        // Set only here: the counting pass identifies a file by its position alone.
        f.path = i;
        if (n == capacity && !hot_file_before(&f, &out[n - 1])) continue;
        U32 at = n < capacity ? n++ : n - 1;
        while (at > 0 && hot_file_before(&f, &out[at - 1])) {
            out[at] = out[at - 1];
            at--;
        }
        out[at] = f;
    }
    scratch_end(scratch);
    return n;
}
