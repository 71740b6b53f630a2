#include "analysis/hazards.h"

#include <stdlib.h>
#include <string.h>

#include "analysis/compile.h"
#include "analysis/recording.h"
#include "base/base_seg_array.h"
#include "model/arg_parse.h"

#define HAZARD_NONE 0xffffffffu
// Steps of the order walk (one per pair judged, one per ancestor climbed) after which
// the search gives up: far above any real build, it bounds a hostile recording where
// every one of many processes reads and writes one file.
#define HAZARD_WORK_LIMIT (1ull << 27)

// ---- Order ---------------------------------------------------------------------------

// The process forest by serial, with what the order between two processes needs.
struct HazardForest {
    U32 count;
    Process **process;
    U32 *order;       // serials in depth-first order: every parent before its children
    U32 *parent;      // HAZARD_NONE for a top-level process
    U32 *depth;
    I64 *start;
    I64 *end;         // the exit, or the recording's end for one still running
    I64 *branch_end;  // the latest end of the process and its descendants
    U32 *driver;      // the outermost compiler driver at or above the process, or HAZARD_NONE
    U64 work;
};

static bool image_runs_driver(Capture *capture, ProcessImage *image) {
    if (compile_is_driver_name(str_after_last(capture_string(capture, image->executable), '/'))) return true;
    return image->arg_count > 0 && compile_is_driver_name(str_after_last(image->args[0], '/'));
}

static void hazard_forest_build(Arena *arena, Capture *capture, HazardForest *f) {
    Assert(capture->process_count < HAZARD_NONE);
    U32 count = (U32)capture->process_count;
    f->count = count;
    f->work = 0;
    f->process = push_array_zero(arena, Process *, count);
    f->order = push_array(arena, U32, count);
    f->parent = push_array(arena, U32, count);
    f->depth = push_array(arena, U32, count);
    f->start = push_array(arena, I64, count);
    f->end = push_array(arena, I64, count);
    f->branch_end = push_array(arena, I64, count);
    f->driver = push_array(arena, U32, count);
    U32 n = 0;
    for (Process *p = capture->first_root; p;) {
        U32 s = p->serial;
        Assert(s < count && !f->process[s]);
        f->process[s] = p;
        f->order[n++] = s;
        f->parent[s] = p->parent ? p->parent->serial : HAZARD_NONE;
        f->depth[s] = p->parent ? f->depth[p->parent->serial] + 1 : 0;
        f->start[s] = process_start_time(p);
        f->end[s] = recording_process_end(capture, p);
        f->branch_end[s] = f->end[s];
        U32 above = p->parent ? f->driver[p->parent->serial] : HAZARD_NONE;
        bool driver = false;
        for (ProcessImage *image = &p->first_image; image && !driver && above == HAZARD_NONE; image = image->next) {
            driver = image_runs_driver(capture, image);
        }
        f->driver[s] = above != HAZARD_NONE ? above : driver ? s : HAZARD_NONE;
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
    Assert(n == count);
    // Children after their parents: walking back, each has its final value when it
    // hands it up.
    for (U32 i = count; i-- > 0;) {
        U32 s = f->order[i];
        U32 up = f->parent[s];
        if (up != HAZARD_NONE && f->branch_end[s] > f->branch_end[up]) f->branch_end[up] = f->branch_end[s];
    }
}

// Whether nothing could have run `a` and `b` in the other order (see hazards.h). The
// branches that hold them go to `*branch_a` and `*branch_b`: children of their lowest
// common ancestor, or top-level processes; both HAZARD_NONE when one of the two is an
// ancestor of the other.
static bool hazard_ordered(HazardForest *f, U32 a, U32 b, U32 *branch_a, U32 *branch_b) {
    f->work++;
    *branch_a = *branch_b = HAZARD_NONE;
    if (a == b) return true;
    U32 x = a, y = b;
    while (f->depth[x] > f->depth[y]) x = f->parent[x], f->work++;
    while (f->depth[y] > f->depth[x]) y = f->parent[y], f->work++;
    if (x == y) return true; // one is an ancestor of the other
    while (f->parent[x] != f->parent[y]) x = f->parent[x], y = f->parent[y], f->work++;
    *branch_a = x, *branch_b = y;
    if (f->parent[x] == HAZARD_NONE) return f->end[a] <= f->start[b] || f->end[b] <= f->start[a];
    return f->branch_end[x] <= f->start[y] || f->branch_end[y] <= f->start[x];
}

// ---- Accesses by file ---------------------------------------------------------------------

#define ACCESS_APPEND 0x1 // its writes appended

// What one process did to one file; I64_MAX for what it did not do.
struct HazardAccess {
    U32 serial;
    U8 flags;
    I64 read;  // its first read
    I64 write; // its first write
};

struct HazardNode {
    U32 path;
    HazardAccess access;
};

// Which of the accesses wrote the file in a way that counts (not by appending).
static bool access_writes(const HazardAccess *a) { return a->write != I64_MAX && !(a->flags & ACCESS_APPEND); }

static bool path_is_excluded(Str path) {
    static const Str trees[] = {str_lit("/dev"), str_lit("/proc"), str_lit("/sys")};
    for (I64 i = 0; i < ARRAY_COUNT(trees); i++) {
        Str t = trees[i];
        if (str_starts_with(path, t) && (path.count == t.count || path.ptr[t.count] == '/')) return true;
    }
    return false;
}

// The image `p` ran at `time`.
static ProcessImage *image_at(Process *p, I64 time) {
    ProcessImage *image = &p->first_image;
    while (image->next && image->next->time <= time) image = image->next;
    return image;
}

// Whether `p` ran a build tool (make, cmake, ninja...) when it touched the file at `time`.
static bool access_by_build_tool(Process *p, I64 time) { return image_at(p, time)->tool_kind == TOOL_KIND_BUILD; }

// ---- Finding them -----------------------------------------------------------------------

struct HazardKept {
    Hazard items[HAZARD_KIND_COUNT][HAZARDS_KEPT_PER_FILE];
    U32 count[HAZARD_KIND_COUNT];
};

// When a hazard happened: when the later of its two processes touched the file.
static I64 hazard_time(const Hazard *h) { return h->first_time > h->second_time ? h->first_time : h->second_time; }

static int hazard_compare(const void *pa, const void *pb) {
    const Hazard *a = (const Hazard *)pa, *b = (const Hazard *)pb;
    if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
    I64 ta = hazard_time(a), tb = hazard_time(b);
    if (ta != tb) return ta < tb ? -1 : 1;
    if (a->second->serial != b->second->serial) return a->second->serial < b->second->serial ? -1 : 1;
    return a->first->serial < b->first->serial ? -1 : a->first->serial > b->first->serial;
}

static int file_compare(const void *pa, const void *pb) {
    const HazardFile *a = (const HazardFile *)pa, *b = (const HazardFile *)pb;
    if (a->worst != b->worst) return a->worst < b->worst ? -1 : 1;
    I64 ta = hazard_time(&a->hazards[0]), tb = hazard_time(&b->hazards[0]);
    if (ta != tb) return ta < tb ? -1 : 1;
    return a->path < b->path ? -1 : a->path > b->path;
}

// `first_branch` and `second_branch`: what hazard_ordered found for the two.
static void hazard_add(HazardFile *file, HazardKept *kept, U8 kind, HazardForest *f, const HazardAccess *first,
                       I64 first_time, const HazardAccess *second, I64 second_time, U32 first_branch,
                       U32 second_branch) {
    file->counts[kind]++;
    Hazard h = {kind, f->process[first->serial], f->process[second->serial], first_time, second_time, NULL, NULL, NULL};
    if (first_branch != HAZARD_NONE && f->parent[first_branch] != HAZARD_NONE) {
        h.ancestor = f->process[f->parent[first_branch]];
        h.first_job = f->process[first_branch];
        h.second_job = f->process[second_branch];
    }
    if (kept->count[kind] < HAZARDS_KEPT_PER_FILE) {
        kept->items[kind][kept->count[kind]++] = h;
        return;
    }
    // Full: the earliest are kept, in place of the latest kept so far.
    Hazard *latest = &kept->items[kind][0];
    for (U32 i = 1; i < HAZARDS_KEPT_PER_FILE; i++) {
        if (hazard_compare(&kept->items[kind][i], latest) > 0) latest = &kept->items[kind][i];
    }
    if (hazard_compare(&h, latest) < 0) *latest = h;
}

static int access_by_write(const void *pa, const void *pb) {
    const HazardAccess *a = (const HazardAccess *)pa, *b = (const HazardAccess *)pb;
    if (a->write != b->write) return a->write < b->write ? -1 : 1;
    return a->serial < b->serial ? -1 : a->serial > b->serial;
}

// The hazards of one file whose accesses are `accesses`; false when the work limit
// stopped the search.
static bool hazards_of_file(HazardForest *f, HazardAccess *accesses, U32 n, HazardFile *file, HazardKept *kept) {
    // The writers first, by the time of their first write; the others (readers and
    // appenders) after them.
    U32 writers = 0;
    for (U32 i = 0; i < n; i++) {
        if (!access_writes(&accesses[i])) continue;
        HazardAccess t = accesses[writers];
        accesses[writers++] = accesses[i];
        accesses[i] = t;
    }
    if (writers == 0) return true;
    // A build tool's own bookkeeping, which only build tools touch: make's jobserver
    // fifo, CMake's progress markers.
    bool tools_only = true;
    for (U32 i = 0; i < n && tools_only; i++) {
        Process *p = f->process[accesses[i].serial];
        if (accesses[i].write != I64_MAX) tools_only = access_by_build_tool(p, accesses[i].write);
        if (accesses[i].read != I64_MAX && tools_only) tools_only = access_by_build_tool(p, accesses[i].read);
    }
    if (tools_only) return true;
    // A compiler's temporaries: every process that touched it runs under one driver.
    U32 driver = f->driver[accesses[0].serial];
    bool one_driver = driver != HAZARD_NONE;
    for (U32 i = 1; i < n && one_driver; i++) one_driver = f->driver[accesses[i].serial] == driver;
    if (one_driver) return true;

    qsort(accesses, writers, sizeof(HazardAccess), access_by_write);
    for (U32 j = 0; j < writers; j++) {
        HazardAccess *w = &accesses[j];
        for (U32 i = 0; i < j; i++) {
            if (f->work > HAZARD_WORK_LIMIT) return false;
            HazardAccess *v = &accesses[i];
            U32 bv, bw;
            if (!hazard_ordered(f, v->serial, w->serial, &bv, &bw)) {
                hazard_add(file, kept, HAZARD_UNORDERED_WRITES, f, v, v->write, w, w->write, bv, bw);
            } else if (i == j - 1 && !(w->read < w->write)) {
                // Produced again by the step after the one before it; an update in place
                // reads what is there first.
                hazard_add(file, kept, HAZARD_TWO_STEPS, f, v, v->write, w, w->write, bv, bw);
            }
        }
    }
    for (U32 r = writers; r < n; r++) {
        HazardAccess *reader = &accesses[r];
        if (reader->read == I64_MAX) continue;
        for (U32 i = 0; i < writers; i++) {
            if (f->work > HAZARD_WORK_LIMIT) return false;
            HazardAccess *w = &accesses[i];
            U32 bw, br;
            if (!hazard_ordered(f, w->serial, reader->serial, &bw, &br)) {
                hazard_add(file, kept, HAZARD_UNORDERED_READ, f, w, w->write, reader, reader->read, bw, br);
            }
        }
    }
    return true;
}

HazardReport hazards_find(Arena *arena, Capture *capture) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    HazardReport report = {};
    HazardForest forest;
    hazard_forest_build(scratch.arena, capture, &forest);

    // Every read and write, one node each, then grouped by path (a counting sort, which
    // keeps each process's read and write of a file side by side) and merged.
    U32 path_count = string_set_count(&capture->strings);
    U32 *begin = push_array_zero(scratch.arena, U32, (U64)path_count + 1);
    U64 node_count = 0;
    for (U32 s = 0; s < forest.count; s++) {
        Process *p = forest.process[s];
        for (FileNode *n = p->files_read; n; n = n->next) node_count++;
        for (FileNode *n = p->files_written; n; n = n->next) node_count++;
    }
    Assert(node_count < HAZARD_NONE);
    HazardNode *nodes = push_array(scratch.arena, HazardNode, node_count);
    U32 k = 0;
    for (U32 i = 0; i < forest.count; i++) {
        U32 s = forest.order[i];
        Process *p = forest.process[s];
        for (FileNode *n = p->files_read; n; n = n->next) nodes[k++] = HazardNode{n->path, {s, 0, n->time, I64_MAX}};
        for (FileNode *n = p->files_written; n; n = n->next) {
            U8 flags = (n->flags & FILE_NODE_APPEND) ? ACCESS_APPEND : 0;
            nodes[k++] = HazardNode{n->path, {s, flags, I64_MAX, n->time}};
        }
    }
    for (U32 i = 0; i < k; i++) {
        Assert(nodes[i].path < path_count);
        begin[nodes[i].path + 1]++;
    }
    for (U32 i = 0; i < path_count; i++) begin[i + 1] += begin[i];
    HazardAccess *accesses = push_array(scratch.arena, HazardAccess, node_count);
    U32 *cursor = push_array(scratch.arena, U32, path_count);
    memcpy(cursor, begin, (U64)path_count * sizeof(U32));
    for (U32 i = 0; i < k; i++) {
        HazardAccess *a = &accesses[cursor[nodes[i].path]];
        U32 first = begin[nodes[i].path];
        if (cursor[nodes[i].path] > first && a[-1].serial == nodes[i].access.serial) {
            // The same process's other list: one access with both times.
            HazardAccess *m = &a[-1];
            if (nodes[i].access.read < m->read) m->read = nodes[i].access.read;
            if (nodes[i].access.write < m->write) m->write = nodes[i].access.write, m->flags = nodes[i].access.flags;
            continue;
        }
        *a = nodes[i].access;
        cursor[nodes[i].path]++;
    }

    SegArray(HazardFile) files = {};
    HazardKept *kept = push_struct(scratch.arena, HazardKept);
    for (U32 path = 0; path < path_count && !report.partial; path++) {
        U32 n = cursor[path] - begin[path];
        if (n == 0 || path_is_excluded(string_set_get(&capture->strings, path))) continue;
        HazardFile file = {};
        file.path = path;
        memset(kept->count, 0, sizeof(kept->count));
        report.partial = !hazards_of_file(&forest, accesses + begin[path], n, &file, kept);
        U32 total = 0;
        for (U32 kind = 0; kind < HAZARD_KIND_COUNT; kind++) total += kept->count[kind];
        if (total == 0) continue;
        file.hazards = push_array(arena, Hazard, total);
        file.worst = HAZARD_KIND_COUNT;
        for (U32 kind = 0; kind < HAZARD_KIND_COUNT; kind++) {
            memcpy(file.hazards + file.hazard_count, kept->items[kind], kept->count[kind] * sizeof(Hazard));
            file.hazard_count += kept->count[kind];
            report.counts[kind] += file.counts[kind];
            report.total += file.counts[kind];
            if (kept->count[kind] && kind < file.worst) file.worst = (U8)kind;
        }
        qsort(file.hazards, file.hazard_count, sizeof(Hazard), hazard_compare);
        sa_push(&files, scratch.arena, &file, 1);
    }
    report.file_count = sa_count(&files);
    report.files = push_array(arena, HazardFile, report.file_count);
    for (U32 i = 0; i < report.file_count; i++) report.files[i] = *sa_at(&files, i);
    qsort(report.files, report.file_count, sizeof(HazardFile), file_compare);
    scratch_end(scratch);
    return report;
}

// ---- Words ------------------------------------------------------------------------------

Str hazard_kind_text(U8 kind) {
    switch (kind) {
    case HAZARD_UNORDERED_WRITES: return str_lit("written by two unordered processes");
    case HAZARD_UNORDERED_READ: return str_lit("read without depending on its writer");
    case HAZARD_TWO_STEPS: return str_lit("produced by two steps");
    default: return str_lit("unknown");
    }
}

Str hazard_counts_text(Arena *arena, const U64 counts[HAZARD_KIND_COUNT]) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    StrList parts = {};
    for (U8 kind = 0; kind < HAZARD_KIND_COUNT; kind++) {
        if (counts[kind] == 0) continue;
        str_list_push(&parts, scratch.arena,
                      str_pushf(scratch.arena, "%llu %v", (unsigned long long)counts[kind], hazard_kind_text(kind)));
    }
    Str result = str_list_join(&parts, arena, StrJoin{{}, str_lit(", "), {}});
    scratch_end(scratch);
    return result;
}

Str hazard_jobs_text(Arena *arena, Capture *capture, const Hazard *h) {
    if (!h->ancestor || h->kind == HAZARD_TWO_STEPS) return str_empty();
    ArenaTemp scratch = scratch_begin(&arena, 1);
    if (h->first_job == h->first && h->second_job == h->second) {
        // The two processes are the jobs themselves: no need to name them again.
        Str result = str_pushf(arena, "both are jobs of %v (pid %lld) that nothing orders",
                               hazard_process_text(scratch.arena, capture, h->ancestor), (long long)h->ancestor->pid);
        scratch_end(scratch);
        return result;
    }
    Str result = str_pushf(arena, "jobs of %v (pid %lld) that nothing orders: `%v` and `%v`",
                           hazard_process_text(scratch.arena, capture, h->ancestor), (long long)h->ancestor->pid,
                           hazard_process_text(scratch.arena, capture, h->first_job),
                           hazard_process_text(scratch.arena, capture, h->second_job));
    scratch_end(scratch);
    return result;
}

#define HAZARD_SCRIPT_SHOWN 60 // bytes of a shell's -c script shown

static bool is_shell_name(Str name) {
    static const Str shells[] = {str_lit("sh"), str_lit("bash"), str_lit("dash"), str_lit("zsh"), str_lit("ksh")};
    for (I64 i = 0; i < ARRAY_COUNT(shells); i++) {
        if (str_equal(name, shells[i])) return true;
    }
    return false;
}

Str hazard_process_text(Arena *arena, Capture *capture, Process *p) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    ProcessImage *image = p->last_image;
    Str text = process_image_summary(capture, image);
    // A make rule's shell says little by its name: its script says which rule it is.
    if (is_shell_name(str_after_last(capture_string(capture, image->executable), '/'))) {
        for (U32 i = 1; i + 1 < image->arg_count; i++) {
            if (!str_equal(image->args[i], str_lit("-c"))) continue;
            Str script = image->args[i + 1];
            I64 shown = script.count;
            if (shown > HAZARD_SCRIPT_SHOWN) {
                // Cut after a word, or else at a character's start (not inside a UTF-8
                // sequence).
                shown = HAZARD_SCRIPT_SHOWN;
                while (shown > HAZARD_SCRIPT_SHOWN / 2 && script.ptr[shown] != ' ') shown--;
                if (script.ptr[shown] != ' ') shown = HAZARD_SCRIPT_SHOWN;
                while (shown > 0 && (script.ptr[shown] & 0xC0) == 0x80) shown--;
            }
            // Each ' closes the quotes, adds an escaped quote and opens them again: '\''.
            I64 quotes = 0;
            for (I64 j = 0; j < shown; j++) quotes += script.ptr[j] == '\'';
            Str quoted = {push_array(scratch.arena, U8, shown + 3 * quotes), shown + 3 * quotes};
            for (I64 j = 0, k = 0; j < shown; j++) {
                if (script.ptr[j] != '\'') {
                    quoted.ptr[k++] = script.ptr[j];
                    continue;
                }
                memcpy(quoted.ptr + k, "'\\''", 4);
                k += 4;
            }
            text = str_pushf(scratch.arena, "%v -c '%v%s'", text, quoted, shown < script.count ? "…" : "");
            break;
        }
    }
    CompileCommand compile;
    if (p->parent && !compile_command_of(scratch.arena, capture, image, &compile) &&
        compile_command_of(scratch.arena, capture, p->parent->last_image, &compile)) {
        text = str_pushf(scratch.arena, "%v (for %v)", text, process_image_summary(capture, p->parent->last_image));
    }
    Str result = str_copy_str(arena, text);
    scratch_end(scratch);
    return result;
}
