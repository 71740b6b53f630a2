// Track layout: every visible process gets a row relative to its parent and the number
// of rows its subtree needs; siblings that do not overlap in time share rows.
//
// The forest can be a million levels deep (a chain of processes each forking the next),
// so the walk keeps its own stack of frames instead of recursing. Frame d and the row
// array of its children live in one of the two scratch arenas, alternating with depth,
// so that placing a process into its parent's rows (in the other arena) never allocates
// above memory that is released right after.
#include "capture.h"

#include "base/base_seg_array.h"

static inline I64 *layout_row(SegArrayRaw *rows, U32 i) { return (I64 *)seg_array_at(rows, i, sizeof(I64)); }

static inline I64 layout_end_time(Capture *capture, Process *p) {
    if (p->exit_kind == EXIT_KIND_RUNNING || p->exit_kind == EXIT_KIND_STOPPED) {
        return capture->last_event_time_or_current_time;
    }
    return p->end_time;
}

// A forked child that was hung up on quickly without running anything of its own.
static inline bool layout_is_hidden(Process *p) {
    return p->exit_kind == EXIT_KIND_SIGNALED && p->exit_value == 1 && !p->first_child &&
           (F64)(p->end_time - process_start_time(p)) / 1e9 < 0.5 && p->last_image == &p->first_image &&
           p->parent;
}

// First fit of p's block of track_span rows into its sibling area, then marks the block
// busy: p's own row and the spare row until p_end, each children row until the later of
// p_end and its own end.
static void layout_place(Capture *capture, Process *p, I64 p_end, SegArrayRaw *rows, Arena *arena,
                         SegArrayRaw *child_rows) {
    U32 n = rows->count;
    U32 s = (U32)p->track_span;
    I64 start = process_start_time(p);
    U32 r = 0;
    while (r < n) {
        U32 top = (U64)r + s < n ? r + s : n;
        U32 busy = top;
        for (U32 k = top; k > r; k--) {
            if (*layout_row(rows, k - 1) > start) {
                busy = k - 1;
                break;
            }
        }
        if (busy == top) break;
        r = busy + 1;
    }
    p->track = (I32)r;
    U64 end = (U64)r + s;
    Assert(end <= 0x7FFFFFFFu);
    if (end > n) {
        U32 add = (U32)end - n;
        seg_array_reserve(rows, arena, add, sizeof(I64), false);
        rows->count += add;
    }
    U32 child_count = child_rows ? child_rows->count : 0;
    for (U32 i = 0; i < s; i++) {
        I64 row_end = p_end;
        if (i >= 1 && i <= child_count) {
            I64 c = *layout_row(child_rows, i - 1);
            if (c > row_end) row_end = c;
        }
        *layout_row(rows, r + i) = row_end;
    }
    if (p->end_time > capture->max_visible_time) capture->max_visible_time = p->end_time;
}

struct LayoutFrame {
    LayoutFrame *up;
    Process *p;
    Process *next_child;
    SegArrayRaw *child_rows; // null until the first child takes a row
    ArenaTemp mark;          // releases this frame and its children's rows
    I64 p_end;
    I64 children_end;
    bool finished;
    bool all_finished;
};

LayoutResult layout_process(Capture *capture, Process *p, SegArrayRaw *rows, Arena *arena) {
    // Each frame takes and releases its own mark; these calls only pick the two arenas.
    Arena *even = scratch_begin(&arena, 1).arena;
    Arena *odd = scratch_begin(&even, 1).arena;
    LayoutFrame *top = NULL;
    LayoutResult result;
    for (;;) {
        // Lay out p in the area of top's children (or the caller's rows when top is null).
        I64 p_end = layout_end_time(capture, p);
        if (layout_is_hidden(p)) {
            p->track = 0;
            p->track_span = 0;
            result = LayoutResult{I64_MIN, true};
        } else {
            if (!p->first_child || (p->flags & PROCESS_FLAG_COLLAPSED)) {
                p->flags |= PROCESS_FLAG_LAYOUT_FINAL;
                p->track_span = 1;
            }
            bool finished = p->exit_kind == EXIT_KIND_EXITED || p->exit_kind == EXIT_KIND_SIGNALED;
            if (!(p->flags & PROCESS_FLAG_LAYOUT_FINAL)) {
                Arena *frame_arena = top && top->mark.arena == even ? odd : even;
                ArenaTemp mark = arena_temp_begin(frame_arena);
                LayoutFrame *frame = push_struct(frame_arena, LayoutFrame);
                *frame = LayoutFrame{top, p, p->first_child->next_sibling, NULL, mark, p_end, 0, finished, true};
                p->track_span = 1;
                top = frame;
                p = p->first_child;
                continue;
            }
            if (top) {
                if (!top->child_rows) top->child_rows = push_struct_zero(top->mark.arena, SegArrayRaw);
                layout_place(capture, p, p_end, top->child_rows, top->mark.arena, NULL);
            } else {
                layout_place(capture, p, p_end, rows, arena, NULL);
            }
            result = LayoutResult{p_end, finished};
        }

        // Hand the result up through every frame whose children are all done.
        for (;;) {
            if (!top) return result;
            if (result.subtree_end > top->children_end) top->children_end = result.subtree_end;
            top->all_finished = top->all_finished && result.finished;
            if (top->next_child) break;

            LayoutFrame *frame = top;
            Process *q = frame->p;
            U32 child_row_count = frame->child_rows ? frame->child_rows->count : 0;
            if (child_row_count > 0) {
                Assert(child_row_count <= 0x7FFFFFFFu - 2);
                q->track_span = (I32)(child_row_count + 2);
            }
            bool outlived = (frame->finished && !frame->all_finished) || frame->children_end > frame->p_end;
            I64 subtree_end = frame->children_end > frame->p_end ? frame->children_end : frame->p_end;
            q->flags &= (U8) ~(PROCESS_FLAG_LAYOUT_FINAL | PROCESS_FLAG_OUTLIVED);
            if (outlived) q->flags |= PROCESS_FLAG_OUTLIVED;
            // Only an ended process can be a fixed block: a running one's descendants may
            // have ended after its own last event, and skipping them would drop their end
            // times from max_visible_time.
            if (frame->finished && frame->all_finished && !outlived) q->flags |= PROCESS_FLAG_LAYOUT_FINAL;
            result = LayoutResult{subtree_end, frame->finished && frame->all_finished};

            top = frame->up;
            if (top) {
                if (!top->child_rows) top->child_rows = push_struct_zero(top->mark.arena, SegArrayRaw);
                layout_place(capture, q, frame->p_end, top->child_rows, top->mark.arena, frame->child_rows);
            } else {
                layout_place(capture, q, frame->p_end, rows, arena, frame->child_rows);
            }
            arena_temp_end(frame->mark);
        }
        p = top->next_child;
        top->next_child = p->next_sibling;
    }
}

void capture_layout(Capture *capture) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    capture->max_visible_time = I64_MIN;
    SegArrayRaw rows = {};
    for (Process *p = capture->first_root; p; p = p->next_sibling) {
        layout_process(capture, p, &rows, scratch.arena);
    }
    capture->track_count = (I32)rows.count;
    scratch_end(scratch);
}
