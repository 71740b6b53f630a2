#include "analysis/path_groups.h"

#include "analysis/recording.h"
#include "base/base_seg_array.h"

// A frame step at least this fraction of the path is shown as a group of its own.
#define PATH_GROUP_FRAME_SHARE 20

// Times from a file can be extreme: sums saturate instead of overflowing.
static I64 add_saturating(I64 a, I64 b) {
    I64 sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? I64_MAX : I64_MIN;
    return sum;
}

// How deep p is in the forest (a root is 0). memo[s] holds depth + 1 of each process
// found so far, so that each is walked once however many ask.
static U32 process_depth(Process *p, U32 *memo) {
    U32 up = 0;
    Process *a = p;
    while (a && !memo[a->serial]) {
        a = a->parent;
        up++;
    }
    U32 depth = (a ? memo[a->serial] - 1 : (U32)-1) + up; // (U32)-1 + 1: a root's 0
    for (Process *q = p; q != a; q = q->parent, depth--) memo[q->serial] = depth + 1;
    return memo[p->serial] - 1;
}

// The coordinator: the path's process with the most children on the path; on a tie the
// shallower, then the one met first. Null when no process has a child on the path.
static Process *path_coordinator(Arena *scratch, Capture *capture, const CriticalPath *path) {
    U64 count = capture->process_count;
    U8 *on_path = push_array_zero(scratch, U8, count);
    U32 *children_on_path = push_array_zero(scratch, U32, count);
    for (U32 i = 0; i < path->step_count; i++) {
        Process *p = path->steps[i].process;
        Assert(p->serial < count);
        if (on_path[p->serial]) continue;
        on_path[p->serial] = 1;
        if (p->parent) children_on_path[p->parent->serial]++;
    }
    U32 *depth_memo = push_array_zero(scratch, U32, count);
    Process *best = NULL;
    U32 best_children = 0, best_depth = 0;
    for (U32 i = 0; i < path->step_count; i++) {
        Process *p = path->steps[i].process;
        U32 n = children_on_path[p->serial];
        if (n == 0 || n < best_children) continue;
        U32 depth = process_depth(p, depth_memo);
        if (n > best_children || depth < best_depth) {
            best = p;
            best_children = n;
            best_depth = depth;
        }
    }
    return best;
}

PathGroups path_groups_of(Arena *arena, Capture *capture, const CriticalPath *path) {
    PathGroups out = {};
    if (path->step_count == 0) return out;
    ArenaTemp scratch = scratch_begin(&arena, 1);
    U64 count = capture->process_count;
    Process *coordinator = path_coordinator(scratch.arena, capture, path);
    out.coordinator = coordinator;

    // frame[s]: 1 for the coordinator, 2 for its ancestors. head[s]: the group a
    // process's steps go to, found once per process.
    U8 *frame = push_array_zero(scratch.arena, U8, count);
    Process **head = push_array_zero(scratch.arena, Process *, count);
    if (coordinator) {
        frame[coordinator->serial] = 1;
        for (Process *a = coordinator->parent; a; a = a->parent) frame[a->serial] = 2;
    }

    I64 total = 0;
    for (U32 i = 0; i < path->step_count; i++) {
        I64 time = time_between(path->steps[i].begin, path->steps[i].end);
        if (time > 0) total = add_saturating(total, time);
    }
    out.total = total;
    SegArray(PathGroup) groups = {};
    for (U32 i = 0; i < path->step_count; i++) {
        const PathStep *step = &path->steps[i];
        Process *p = step->process;
        I64 time = time_between(step->begin, step->end);
        if (time < 0) time = 0;
        U8 in_frame = frame[p->serial];
        bool long_step = (F64)time * PATH_GROUP_FRAME_SHARE >= (F64)total && time > 0;
        if (in_frame && !long_step) {
            if (in_frame == 1) {
                out.coordinator_steps++;
                out.coordinator_time = add_saturating(out.coordinator_time, time);
            } else {
                out.outer_steps++;
                out.outer_time = add_saturating(out.outer_time, time);
            }
            continue;
        }
        Process *h = p;
        if (!in_frame && coordinator) {
            if (!head[p->serial]) {
                // Up to the last process below the frame's line; those passed on the way
                // share the answer.
                Process *top = p;
                while (top->parent && !frame[top->parent->serial] && !head[top->parent->serial]) top = top->parent;
                Process *found = top->parent && head[top->parent->serial] ? head[top->parent->serial] : top;
                for (Process *q = p; q != top->parent; q = q->parent) head[q->serial] = found;
            }
            h = head[p->serial];
        }
        U8 kind = in_frame ? PATH_GROUP_FRAME : PATH_GROUP_JOB;
        U32 n = sa_count(&groups);
        PathGroup *last = n > 0 ? sa_at(&groups, n - 1) : NULL;
        if (last && last->head == h && last->kind == kind && last->first_step + last->step_count == i) {
            last->step_count++;
            last->time = add_saturating(last->time, time);
        } else {
            PathGroup g = {h, i, 1, step->begin, time, kind};
            sa_push(&groups, scratch.arena, &g, 1);
        }
    }
    out.group_count = sa_count(&groups);
    out.groups = push_array(arena, PathGroup, out.group_count);
    for (U32 i = 0; i < out.group_count; i++) out.groups[i] = *sa_at(&groups, i);
    scratch_end(scratch);
    return out;
}
