#include "analysis/dependencies.h"

#include <string.h>

#include "analysis/recording.h"
#include "base/base_seg_array.h"

// ---- Sorting -------------------------------------------------------------------------

struct SortItem {
    I64 key;
    U32 value;
};

// Stable bottom-up merge sort by key; `spare` holds n items.
static void sort_items(SortItem *items, U64 n, SortItem *spare) {
    const U64 run = 16;
    for (U64 begin = 0; begin < n; begin += run) {
        U64 end = begin + run < n ? begin + run : n;
        for (U64 i = begin + 1; i < end; i++) {
            SortItem x = items[i];
            U64 k = i;
            while (k > begin && items[k - 1].key > x.key) {
                items[k] = items[k - 1];
                k--;
            }
            items[k] = x;
        }
    }
    SortItem *from = items, *to = spare;
    for (U64 width = run; width < n; width *= 2) {
        for (U64 begin = 0; begin < n; begin += 2 * width) {
            U64 mid = begin + width < n ? begin + width : n;
            U64 end = begin + 2 * width < n ? begin + 2 * width : n;
            U64 a = begin, b = mid, out = begin;
            while (a < mid && b < end) to[out++] = from[b].key < from[a].key ? from[b++] : from[a++];
            while (a < mid) to[out++] = from[a++];
            while (b < end) to[out++] = from[b++];
        }
        SortItem *t = from;
        from = to;
        to = t;
    }
    if (from != items) memcpy(items, from, n * sizeof(SortItem));
}

// The number of entries of `keys[begin .. end)` (ascending) that are below `limit`
// (`inclusive`: at most `limit`), read through `key_of`.
template <typename KeyOf>
static U32 count_below(U32 begin, U32 end, I64 limit, bool inclusive, KeyOf key_of) {
    U32 lo = begin, hi = end;
    while (lo < hi) {
        U32 mid = lo + (hi - lo) / 2;
        I64 k = key_of(mid);
        if (k < limit || (inclusive && k == limit)) lo = mid + 1;
        else hi = mid;
    }
    return lo - begin;
}

// ---- The graph -----------------------------------------------------------------------

void dependency_graph_build(Arena *arena, Capture *capture, DependencyGraph *out) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    *out = DependencyGraph{};
    out->capture = capture;
    Assert(capture->process_count < 0xffffffffull);
    U32 count = (U32)capture->process_count;
    out->count = count;
    out->process = push_array_zero(arena, Process *, count);
    out->start = push_array(arena, I64, count);
    out->end = push_array(arena, I64, count);
    out->children_begin = push_array_zero(arena, U32, (U64)count + 1);
    out->reads_begin = push_array_zero(arena, U32, (U64)count + 1);

    // Every process, its times, its children counted, and its reads and writes copied
    // out of their lists: the lists' nodes lie scattered over the recording's arena, so
    // each is visited once and what follows reads the copies. A node comes from one file
    // event: the events bound their number. read_at[s] and write_at[s] are where process
    // s's copies start (in the order of the walk, each list newest first).
    U64 node_bound = capture->events_count;
    SortItem *read_nodes = push_array(scratch.arena, SortItem, node_bound);   // (time, path)
    SortItem *write_nodes = push_array(scratch.arena, SortItem, node_bound);  // (time, path)
    U32 *read_at = push_array(scratch.arena, U32, count);
    U32 *write_at = push_array(scratch.arena, U32, count);
    U32 *write_counts = push_array(scratch.arena, U32, count);
    U64 read_total = 0, write_total = 0;
    for (Process *p = capture->first_root; p;) {
        Assert(p->serial < count && !out->process[p->serial]);
        out->process[p->serial] = p;
        out->start[p->serial] = process_start_time(p);
        out->end[p->serial] = recording_process_end(capture, p);
        if (p->parent) out->children_begin[p->parent->serial + 1]++;
        U64 reads_before = read_total, writes_before = write_total;
        for (FileNode *f = p->files_read; f; f = f->next) {
            Assert(read_total < node_bound);
            read_nodes[read_total++] = SortItem{f->time, f->path};
        }
        for (FileNode *f = p->files_written; f; f = f->next) {
            Assert(write_total < node_bound);
            write_nodes[write_total++] = SortItem{f->time, f->path};
        }
        Assert(read_total < 0xffffffffull && write_total < 0xffffffffull);
        read_at[p->serial] = (U32)reads_before;
        out->reads_begin[p->serial + 1] = (U32)(read_total - reads_before);
        write_at[p->serial] = (U32)writes_before;
        write_counts[p->serial] = (U32)(write_total - writes_before);
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
    for (U32 s = 0; s < count; s++) {
        Assert(out->process[s]);
        out->children_begin[s + 1] += out->children_begin[s];
        out->reads_begin[s + 1] += out->reads_begin[s];
    }

    U64 most = count > read_total ? count : read_total;
    if (write_total > most) most = write_total;
    SortItem *items = push_array(scratch.arena, SortItem, most);
    SortItem *spare = push_array(scratch.arena, SortItem, most);

    // Children: every process by end, then placed under its parent in that order.
    for (U32 s = 0; s < count; s++) items[s] = SortItem{out->end[s], s};
    sort_items(items, count, spare);
    out->children = push_array(arena, U32, out->children_begin[count]);
    U32 *cursor = push_array(scratch.arena, U32, (U64)count + 1);
    memcpy(cursor, out->children_begin, ((U64)count + 1) * sizeof(U32));
    for (U32 i = 0; i < count; i++) {
        Process *parent = out->process[items[i].value]->parent;
        if (parent) out->children[cursor[parent->serial]++] = items[i].value;
    }

    // Writes: by the writer's end, then grouped by path in that order.
    U32 path_count = string_set_count(&capture->strings);
    out->path_count = path_count;
    out->writes_begin = push_array_zero(arena, U32, (U64)path_count + 1);
    DependencyWrite *unsorted = push_array(scratch.arena, DependencyWrite, write_total);
    U32 w = 0;
    for (U32 s = 0; s < count; s++) {
        for (U32 k = write_at[s], e = k + write_counts[s]; k < e; k++) {
            U32 path = write_nodes[k].value;
            Assert(path < path_count);
            unsorted[w] = DependencyWrite{write_nodes[k].key, path, s};
            items[w] = SortItem{out->end[s], w};
            out->writes_begin[path + 1]++;
            w++;
        }
    }
    sort_items(items, write_total, spare);
    for (U32 f = 0; f < path_count; f++) out->writes_begin[f + 1] += out->writes_begin[f];
    out->writes = push_array(arena, DependencyWrite, write_total);
    U32 *path_cursor = push_array(scratch.arena, U32, (U64)path_count + 1);
    memcpy(path_cursor, out->writes_begin, ((U64)path_count + 1) * sizeof(U32));
    for (U32 i = 0; i < write_total; i++) {
        DependencyWrite *from = &unsorted[items[i].value];
        out->writes[path_cursor[from->path]++] = *from;
    }

    // Reads: each process's by time, each with the writer that ended last before it.
    out->reads = push_array(arena, DependencyRead, read_total);
    out->reads_latest = push_array(arena, U32, read_total);
    for (U32 s = 0; s < count; s++) {
        U32 begin = out->reads_begin[s], n = out->reads_begin[s + 1] - begin;
        // The list is newest first; reversed it is in time order unless events came
        // out of order, which the sort mends.
        const SortItem *newest_first = read_nodes + read_at[s];
        for (U32 i = 0; i < n; i++) {
            Assert(newest_first[n - 1 - i].value < path_count);
            items[i] = newest_first[n - 1 - i];
        }
        sort_items(items, n, spare);
        U32 latest = DEPENDENCY_NONE;
        for (U32 i = 0; i < n; i++) {
            DependencyRead *r = &out->reads[begin + i];
            r->time = items[i].key;
            r->path = items[i].value;
            r->writer = DEPENDENCY_NONE;
            r->ready = I64_MIN;
            U32 wb = out->writes_begin[r->path], we = out->writes_begin[r->path + 1];
            U32 at = wb + count_below(wb, we, r->time, true, [&](U32 x) { return out->end[out->writes[x].writer]; });
            // At most one write per process and path: one step back passes the reader's own.
            while (at > wb && out->writes[at - 1].writer == s) at--;
            if (at > wb) {
                r->writer = out->writes[at - 1].writer;
                r->ready = out->end[r->writer];
            }
            if (latest == DEPENDENCY_NONE || r->ready > out->reads[latest].ready) latest = begin + i;
            out->reads_latest[begin + i] = latest;
        }
    }
    scratch_end(scratch);
}

// ---- The critical path ---------------------------------------------------------------

CriticalPath critical_path_of(Arena *arena, const DependencyGraph *g) {
    CriticalPath path = {};
    Capture *capture = g->capture;
    U32 root = DEPENDENCY_NONE;
    for (Process *p = capture->first_root; p; p = p->next_sibling) {
        if (root == DEPENDENCY_NONE || g->end[p->serial] > g->end[root]) root = p->serial;
    }
    if (root == DEPENDENCY_NONE) return path;

    ArenaTemp scratch = scratch_begin(&arena, 1);
    SegArray(PathStep) backwards = {};
    U32 s = root;
    I64 t = g->end[root];
    // Each move to a dependency goes back in time or up the tree (see the header): the
    // limit only guards against what a damaged recording could do.
    U64 moves_left = 4ull * g->count + 64;
    while (moves_left-- > 0) {
        U8 link = PATH_LINK_FIRST;
        U32 next = DEPENDENCY_NONE, file = 0;
        I64 arrival = I64_MIN;

        // A dependency that arrived at t itself qualifies unless it also began at t:
        // from there the walk could come back here at the same time.
        U32 cb = g->children_begin[s], ce = g->children_begin[s + 1];
        U32 ended = count_below(cb, ce, t, true, [&](U32 x) { return g->end[g->children[x]]; });
        while (ended > 0 && g->end[g->children[cb + ended - 1]] == t && g->start[g->children[cb + ended - 1]] >= t) {
            ended--;
        }
        if (ended > 0) {
            next = g->children[cb + ended - 1];
            arrival = g->end[next];
            link = PATH_LINK_CHILD;
        }
        U32 rb = g->reads_begin[s], re = g->reads_begin[s + 1];
        U32 read = count_below(rb, re, t, true, [&](U32 x) { return g->reads[x].time; });
        if (read > 0) {
            const DependencyRead *r = &g->reads[g->reads_latest[rb + read - 1]];
            bool at_once = r->writer != DEPENDENCY_NONE && r->ready == t && g->start[r->writer] >= t;
            if (r->writer != DEPENDENCY_NONE && !at_once && r->ready > arrival) {
                next = r->writer;
                arrival = r->ready;
                link = PATH_LINK_FILE;
                file = r->path;
            }
        }
        Process *parent = g->process[s]->parent;
        if (parent && g->start[s] > arrival) {
            next = parent->serial;
            arrival = g->start[s];
            link = PATH_LINK_FORK;
        }

        PathStep step = {g->process[s], g->start[s], t, link, file};
        if (arrival > step.begin) step.begin = arrival;
        if (step.begin > t) step.begin = t;
        sa_push(&backwards, scratch.arena, &step, 1);
        if (link == PATH_LINK_FIRST) break;
        I64 next_t = link == PATH_LINK_FORK ? g->start[s] : g->end[next];
        s = next;
        t = next_t < t ? next_t : t;
    }

    U32 n = sa_count(&backwards);
    path.steps = push_array(arena, PathStep, n);
    path.step_count = n;
    for (U32 i = 0; i < n; i++) path.steps[i] = *sa_at(&backwards, n - 1 - i);
    path.steps[0].link = PATH_LINK_FIRST;
    path.begin = path.steps[0].begin;
    path.end = path.steps[n - 1].end;
    scratch_end(scratch);
    return path;
}

CriticalPath critical_path_of_capture(Arena *arena, Capture *capture) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    DependencyGraph graph;
    dependency_graph_build(scratch.arena, capture, &graph);
    CriticalPath path = critical_path_of(arena, &graph);
    scratch_end(scratch);
    return path;
}

I64 critical_path_total(const CriticalPath *path) {
    I64 total = 0;
    // The times come from files: the steps of a damaged one may add up past the range.
    for (U32 i = 0; i < path->step_count; i++) {
        if (__builtin_add_overflow(total, time_between(path->steps[i].begin, path->steps[i].end), &total)) return I64_MAX;
    }
    return total;
}
