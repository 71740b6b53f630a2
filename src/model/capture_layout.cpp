// Track layout: every visible process gets a row relative to its parent and the number
// of rows its subtree needs; siblings that do not overlap in time share rows.
//
// Two things keep this linear-ish on hostile shapes while giving exactly the rows of the
// plain recursive description:
// - The walk keeps its own stack of frames, so a chain of a million processes each
//   forking the next does not recurse on the machine stack.
// - A sibling area ("rows": until when each row is busy) is a plain array while it is
//   small and a balanced tree of row runs once it is large. Placing a process writes its
//   whole block (its row, its children's rows raised to its end, a spare row) into the
//   parent's area; with a tree the children's rows are moved in with a lazy max instead
//   of copied, so deep chains cost O(log n) per level instead of O(depth).
#include "model/capture.h"

#include <string.h>

U32 g_layout_small_rows = 64;

#define LAYOUT_NONE UINT64_MAX

// ---- Row trees: a treap keyed by position, one node per run of equal row ends ----------

struct LayoutNode {
    LayoutNode *left;
    LayoutNode *right;
    I64 value; // end time of each row of this run (own pending maxima applied)
    I64 max;   // over the subtree
    I64 min;   // over the subtree
    I64 floor; // max() still to apply to both children; I64_MIN for none
    U64 size;  // rows in the subtree
    U32 count; // rows in this run
    U32 priority;
};

// A sibling area: the rows of the roots, or of one parent's children.
struct LayoutArea {
    I64 *small;       // small form: g_layout_small_rows entries
    LayoutNode *tree; // large form
    U64 count;        // rows in use
    bool large;
};

struct LayoutFrame {
    Process *p;
    Process *next_child;
    LayoutArea area; // rows of p's children
    I64 p_end;
    I64 children_end;
    I64 end_below; // latest end_time among the placed descendants
    bool finished;
    bool all_finished;
};

struct LayoutWork {
    Arena *arena;
    SegArray(LayoutFrame) frames; // frames[0, depth) are in use; the rest are reused
    U32 depth;
    U64 random;
    I64 *free_small; // small arrays of finished areas, linked through their first slot
    U32 small_rows;
};

static inline I64 i64_max(I64 a, I64 b) { return a > b ? a : b; }
static inline I64 i64_min(I64 a, I64 b) { return a < b ? a : b; }

static U32 layout_next_priority(LayoutWork *work) {
    // splitmix64: priorities must not depend on the input, which keeps the trees shallow.
    U64 z = (work->random += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return (U32)((z ^ (z >> 31)) >> 32);
}

static inline U64 node_size(LayoutNode *n) { return n ? n->size : 0; }

static void node_pull(LayoutNode *n) {
    n->size = n->count + node_size(n->left) + node_size(n->right);
    n->max = n->value;
    n->min = n->value;
    if (n->left) {
        n->max = i64_max(n->max, n->left->max);
        n->min = i64_min(n->min, n->left->min);
    }
    if (n->right) {
        n->max = i64_max(n->max, n->right->max);
        n->min = i64_min(n->min, n->right->min);
    }
}

// Raises every row of the subtree to at least v.
static void node_apply(LayoutNode *n, I64 v) {
    if (!n) return;
    n->value = i64_max(n->value, v);
    n->max = i64_max(n->max, v);
    n->min = i64_max(n->min, v);
    n->floor = i64_max(n->floor, v);
}

static void node_push(LayoutNode *n) {
    if (n->floor == I64_MIN) return;
    node_apply(n->left, n->floor);
    node_apply(n->right, n->floor);
    n->floor = I64_MIN;
}

static LayoutNode *node_new(LayoutWork *work, I64 value, U32 count) {
    LayoutNode *n = push_struct(work->arena, LayoutNode);
    *n = LayoutNode{NULL, NULL, value, value, value, I64_MIN, count, count, layout_next_priority(work)};
    return n;
}

static LayoutNode *tree_merge(LayoutNode *a, LayoutNode *b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority >= b->priority) {
        node_push(a);
        a->right = tree_merge(a->right, b);
        node_pull(a);
        return a;
    }
    node_push(b);
    b->left = tree_merge(a, b->left);
    node_pull(b);
    return b;
}

// Splits t into its first k rows (*a) and the rest (*b), cutting a run when needed.
static void tree_split(LayoutWork *work, LayoutNode *t, U64 k, LayoutNode **a, LayoutNode **b) {
    if (!t) {
        *a = NULL;
        *b = NULL;
        return;
    }
    node_push(t);
    U64 left = node_size(t->left);
    if (k <= left) {
        tree_split(work, t->left, k, a, &t->left);
        node_pull(t);
        *b = t;
    } else if (k >= left + t->count) {
        tree_split(work, t->right, k - left - t->count, &t->right, b);
        node_pull(t);
        *a = t;
    } else {
        U32 keep = (U32)(k - left);
        LayoutNode *tail = node_new(work, t->value, t->count - keep);
        LayoutNode *right = t->right;
        t->count = keep;
        t->right = NULL;
        node_pull(t);
        *a = t;
        *b = tree_merge(tail, right);
    }
}

// Lowest row >= from whose end is <= x, or LAYOUT_NONE.
static U64 tree_first_free(LayoutNode *t, U64 from, I64 x) {
    if (!t || t->min > x || from >= t->size) return LAYOUT_NONE;
    node_push(t);
    U64 left = node_size(t->left);
    if (from < left) {
        U64 r = tree_first_free(t->left, from, x);
        if (r != LAYOUT_NONE) return r;
    }
    U64 own_end = left + t->count;
    if (t->value <= x && from < own_end) return from > left ? from : left;
    U64 r = tree_first_free(t->right, from > own_end ? from - own_end : 0, x);
    return r == LAYOUT_NONE ? LAYOUT_NONE : own_end + r;
}

// Highest row in [lo, hi) whose end is > x, or LAYOUT_NONE.
static U64 tree_last_busy(LayoutNode *t, U64 lo, U64 hi, I64 x) {
    if (!t || lo >= hi || t->max <= x) return LAYOUT_NONE;
    node_push(t);
    U64 left = node_size(t->left);
    U64 own_end = left + t->count;
    if (hi > own_end) {
        U64 r = tree_last_busy(t->right, lo > own_end ? lo - own_end : 0, hi - own_end, x);
        if (r != LAYOUT_NONE) return own_end + r;
    }
    if (t->value > x && lo < own_end && hi > left) return (hi < own_end ? hi : own_end) - 1;
    if (lo < left) return tree_last_busy(t->left, lo, hi < left ? hi : left, x);
    return LAYOUT_NONE;
}

// Writes every row of t, raised to at least floor, to rows[*at...].
static void tree_write(LayoutNode *t, I64 floor, SegArrayRaw *rows, U64 *at) {
    if (!t) return;
    I64 below = i64_max(floor, t->floor);
    tree_write(t->left, below, rows, at);
    I64 v = i64_max(t->value, floor);
    for (U32 i = 0; i < t->count; i++) *(I64 *)seg_array_at(rows, (U32)(*at)++, sizeof(I64)) = v;
    tree_write(t->right, below, rows, at);
}

static LayoutNode *tree_from_values(LayoutWork *work, const I64 *values, U64 count) {
    LayoutNode *t = NULL;
    for (U64 i = 0; i < count;) {
        U64 j = i + 1;
        while (j < count && values[j] == values[i]) j++;
        t = tree_merge(t, node_new(work, values[i], (U32)(j - i)));
        i = j;
    }
    return t;
}

// ---- Sibling areas ---------------------------------------------------------------

static I64 *area_small_new(LayoutWork *work) {
    I64 *a = work->free_small;
    if (a) {
        work->free_small = *(I64 **)a;
        return a;
    }
    return push_array(work->arena, I64, work->small_rows);
}

static void area_release(LayoutWork *work, LayoutArea *area) {
    if (area->small) {
        *(I64 **)area->small = work->free_small;
        work->free_small = area->small;
    }
    *area = LayoutArea{};
}

static void area_make_large(LayoutWork *work, LayoutArea *area) {
    if (area->large) return;
    LayoutNode *t = area->small ? tree_from_values(work, area->small, area->count) : NULL;
    area_release(work, area);
    area->tree = t;
    area->count = node_size(t);
    area->large = true;
}

// Lowest r such that every existing row in [r, r + s) ends by start (first fit).
static U64 area_first_fit(LayoutArea *area, I64 start, U64 s) {
    U64 n = area->count;
    if (!area->large) {
        U64 r = 0;
        while (r < n) {
            U64 top = r + s < n ? r + s : n;
            U64 busy = top;
            for (U64 k = top; k > r; k--) {
                if (area->small[k - 1] > start) {
                    busy = k - 1;
                    break;
                }
            }
            if (busy == top) break;
            r = busy + 1;
        }
        return r;
    }
    if (s == 0) return 0;
    // A window cannot start on a busy row, so jump from free row to free row.
    U64 r = tree_first_free(area->tree, 0, start);
    while (r != LAYOUT_NONE) {
        U64 busy = tree_last_busy(area->tree, r, r + s < n ? r + s : n, start);
        if (busy == LAYOUT_NONE) return r;
        r = tree_first_free(area->tree, busy + 1, start);
    }
    return n;
}

// The block of a placed process: s rows, the first and last (and all of them when there
// are no child rows) ending at max(p_end, 0), row i in between at max(p_end, child row i-1).
struct LayoutBlock {
    U64 s;
    I64 p_end;
    LayoutArea *children; // null or empty: no child rows
};

static inline I64 block_row(LayoutBlock *b, U64 i) {
    if (b->children && b->children->count > 0 && i >= 1 && i <= b->children->count) {
        return i64_max(b->p_end, b->children->small[i - 1]);
    }
    return i64_max(b->p_end, 0);
}

// The block as a tree; the children's rows are moved, not copied.
static LayoutNode *block_tree(LayoutWork *work, LayoutBlock *b) {
    I64 edge = i64_max(b->p_end, 0);
    if (!b->children || b->children->count == 0) return node_new(work, edge, (U32)b->s);
    area_make_large(work, b->children);
    LayoutNode *inner = b->children->tree;
    node_apply(inner, b->p_end);
    b->children->tree = NULL;
    return tree_merge(tree_merge(node_new(work, edge, 1), inner), node_new(work, edge, 1));
}

static void area_place(LayoutWork *work, LayoutArea *area, U64 r, LayoutBlock *b) {
    U64 n = area->count;
    U64 end = r + b->s > n ? r + b->s : n;
    bool children_small = !b->children || !b->children->large;
    if (!area->large && children_small && end <= work->small_rows) {
        if (!area->small) area->small = area_small_new(work);
        for (U64 i = 0; i < b->s; i++) area->small[r + i] = block_row(b, i);
        area->count = end;
        return;
    }
    area_make_large(work, area);
    LayoutNode *block = block_tree(work, b);
    LayoutNode *before, *rest, *covered, *after;
    tree_split(work, area->tree, r, &before, &rest);
    tree_split(work, rest, b->s < n - r ? b->s : n - r, &covered, &after);
    area->tree = tree_merge(tree_merge(before, block), after);
    area->count = end;
}

// ---- The walk --------------------------------------------------------------------

static inline I64 layout_end_time(Capture *capture, Process *p) {
    if (p->exit_kind == EXIT_KIND_RUNNING || p->exit_kind == EXIT_KIND_STOPPED) {
        return capture->last_event_time_or_current_time;
    }
    return p->end_time;
}

// A forked child that was hung up on quickly without running anything of its own.
static inline bool layout_is_hidden(Process *p) {
    if (p->exit_kind != EXIT_KIND_SIGNALED || p->exit_value != 1 || p->first_child) return false;
    // Times come from files: subtract without signed overflow.
    I64 run_time = (I64)((U64)p->end_time - (U64)process_start_time(p));
    return (F64)run_time / 1e9 < 0.5 && p->last_image == &p->first_image && p->parent;
}

// Where the walk's first process goes: an area of ours, or a caller's row array.
struct LayoutTarget {
    LayoutArea *area;
    SegArrayRaw *rows;
    Arena *rows_arena;
};

static void layout_place_in_rows(Process *p, LayoutBlock *b, SegArrayRaw *rows, Arena *arena) {
    U32 n = rows->count;
    U64 s = b->s;
    I64 start = process_start_time(p);
    U32 r = 0;
    while (r < n) {
        U32 top = (U64)r + s < n ? (U32)(r + s) : n;
        U32 busy = top;
        for (U32 k = top; k > r; k--) {
            if (*(I64 *)seg_array_at(rows, k - 1, sizeof(I64)) > start) {
                busy = k - 1;
                break;
            }
        }
        if (busy == top) break;
        r = busy + 1;
    }
    p->track = (I32)r;
    U64 end = r + s;
    Assert(end <= 0x7FFFFFFFu);
    if (end > n) {
        seg_array_reserve(rows, arena, (U32)end - n, sizeof(I64), false);
        rows->count = (U32)end;
    }
    if (b->children && b->children->large) {
        U64 at = r;
        *(I64 *)seg_array_at(rows, (U32)at++, sizeof(I64)) = i64_max(b->p_end, 0);
        tree_write(b->children->tree, b->p_end, rows, &at);
        *(I64 *)seg_array_at(rows, (U32)at++, sizeof(I64)) = i64_max(b->p_end, 0);
        Assert(at == end);
    } else {
        for (U64 i = 0; i < s; i++) *(I64 *)seg_array_at(rows, (U32)(r + i), sizeof(I64)) = block_row(b, i);
    }
}

static void layout_place(LayoutWork *work, Capture *capture, Process *p, LayoutBlock *b, LayoutTarget target) {
    LayoutArea *area = work->depth > 0 ? &sa_at(&work->frames, work->depth - 1)->area : target.area;
    if (area) {
        U64 r = area_first_fit(area, process_start_time(p), b->s);
        Assert(r + b->s <= 0x7FFFFFFFu);
        p->track = (I32)r;
        area_place(work, area, r, b);
    } else {
        layout_place_in_rows(p, b, target.rows, target.rows_arena);
    }
    if (b->children) area_release(work, b->children);
    I64 visible_end = i64_max(p->end_time, p->layout_end_below);
    if (visible_end > capture->max_visible_time) capture->max_visible_time = visible_end;
    if (work->depth > 0) {
        LayoutFrame *parent = sa_at(&work->frames, work->depth - 1);
        parent->end_below = i64_max(parent->end_below, visible_end);
    }
}

static LayoutResult layout_walk(LayoutWork *work, Capture *capture, Process *p, LayoutTarget target) {
    Assert(work->depth == 0);
    LayoutResult result;
    for (;;) {
        // Lay out p in the area of the top frame's children (or the target).
        I64 p_end = layout_end_time(capture, p);
        if (layout_is_hidden(p)) {
            p->track = 0;
            p->track_span = 0;
            result = LayoutResult{I64_MIN, true};
        } else {
            if (!p->first_child || (p->flags & PROCESS_FLAG_COLLAPSED)) {
                p->flags |= PROCESS_FLAG_LAYOUT_FINAL;
                p->track_span = 1;
                p->layout_end_below = I64_MIN;
            }
            bool finished = p->exit_kind == EXIT_KIND_EXITED || p->exit_kind == EXIT_KIND_SIGNALED;
            if (!(p->flags & PROCESS_FLAG_LAYOUT_FINAL)) {
                if (work->depth == sa_count(&work->frames)) {
                    sa_reserve(&work->frames, work->arena, 1, false);
                    sa_count(&work->frames)++;
                }
                LayoutFrame *frame = sa_at(&work->frames, work->depth);
                *frame = LayoutFrame{p, p->first_child->next_sibling, LayoutArea{}, p_end, 0, I64_MIN, finished, true};
                work->depth++;
                p->track_span = 1;
                p = p->first_child;
                continue;
            }
            LayoutBlock block = {(U64)p->track_span, p_end, NULL};
            layout_place(work, capture, p, &block, target);
            result = LayoutResult{p_end, finished};
        }

        // Hand the result up through every frame whose children are all done.
        LayoutFrame *top;
        for (;;) {
            if (work->depth == 0) return result;
            top = sa_at(&work->frames, work->depth - 1);
            if (result.subtree_end > top->children_end) top->children_end = result.subtree_end;
            top->all_finished = top->all_finished && result.finished;
            if (top->next_child) break;

            Process *q = top->p;
            if (top->area.count > 0) {
                Assert(top->area.count <= 0x7FFFFFFFu - 2);
                q->track_span = (I32)(top->area.count + 2);
            }
            bool outlived = (top->finished && !top->all_finished) || top->children_end > top->p_end;
            I64 subtree_end = i64_max(top->children_end, top->p_end);
            q->flags &= (U8) ~(PROCESS_FLAG_LAYOUT_FINAL | PROCESS_FLAG_OUTLIVED);
            if (outlived) q->flags |= PROCESS_FLAG_OUTLIVED;
            if (top->all_finished && !outlived) q->flags |= PROCESS_FLAG_LAYOUT_FINAL;
            q->layout_end_below = top->end_below;
            result = LayoutResult{subtree_end, top->finished && top->all_finished};

            LayoutArea children = top->area;
            LayoutBlock block = {(U64)q->track_span, top->p_end, &children};
            work->depth--;
            layout_place(work, capture, q, &block, target);
        }
        p = top->next_child;
        top->next_child = p->next_sibling;
    }
}

LayoutResult layout_process(Capture *capture, Process *p, SegArrayRaw *rows, Arena *arena) {
    ArenaTemp scratch = scratch_begin(&arena, 1);
    LayoutWork work = {};
    work.arena = scratch.arena;
    work.small_rows = g_layout_small_rows > 1 ? g_layout_small_rows : 1;
    LayoutResult result = layout_walk(&work, capture, p, LayoutTarget{NULL, rows, arena});
    scratch_end(scratch);
    return result;
}

void capture_layout(Capture *capture) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    LayoutWork work = {};
    work.arena = scratch.arena;
    work.small_rows = g_layout_small_rows > 1 ? g_layout_small_rows : 1;
    capture->max_visible_time = I64_MIN;
    LayoutArea roots = {};
    for (Process *p = capture->first_root; p; p = p->next_sibling) {
        layout_walk(&work, capture, p, LayoutTarget{&roots, NULL, NULL});
    }
    Assert(roots.count <= 0x7FFFFFFFu);
    capture->track_count = (I32)roots.count;
    scratch_end(scratch);
}
