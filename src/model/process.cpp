#include "model/process.h"

#include "model/capture.h"
#include "os/os.h"

// The sibling test of the list operations, written as the assertion reports it.
#define CheckNil(nil, p) ((p) == (nil))

struct SiblingList {
    Process **first;
    Process **last;
};

static SiblingList sibling_list_of(Capture *capture, Process *p) {
    if (p->parent) return SiblingList{&p->parent->first_child, &p->parent->last_child};
    return SiblingList{&capture->first_root, &capture->last_root};
}

static void sibling_unlink(SiblingList list, Process *p) {
    if (p->prev_sibling) p->prev_sibling->next_sibling = p->next_sibling;
    else *list.first = p->next_sibling;
    if (p->next_sibling) p->next_sibling->prev_sibling = p->prev_sibling;
    else *list.last = p->prev_sibling;
    p->prev_sibling = NULL;
    p->next_sibling = NULL;
}

// Inserts p after insert_after, or at the front of the list when insert_after is null.
static void sibling_insert_after(SiblingList list, Process *insert_after, Process *p) {
    if (!insert_after) {
        p->prev_sibling = NULL;
        p->next_sibling = *list.first;
        if (*list.first) (*list.first)->prev_sibling = p;
        else *list.last = p;
        *list.first = p;
    } else if (insert_after == *list.last) {
        p->prev_sibling = insert_after;
        p->next_sibling = NULL;
        insert_after->next_sibling = p;
        *list.last = p;
    } else {
        Assert(!CheckNil( ((void*)0), (insert_after)->next_sibling));
        p->prev_sibling = insert_after;
        p->next_sibling = insert_after->next_sibling;
        insert_after->next_sibling->prev_sibling = p;
        insert_after->next_sibling = p;
    }
}

void process_init(Process *p, I64 pid) {
    *p = Process{};
    p->first_image.time = I64_MAX;
    p->end_time = I64_MIN;
    p->layout_end_below = I64_MIN;
    p->last_image = &p->first_image;
    p->pid = pid;
}

void process_clear_final_upwards(Process *p) {
    while (p && (p->flags & PROCESS_FLAG_LAYOUT_FINAL)) {
        p->flags &= (U8)~PROCESS_FLAG_LAYOUT_FINAL;
        p = p->parent;
    }
}

void process_clear_final_to_root(Process *p) {
    for (; p; p = p->parent) p->flags &= (U8)~PROCESS_FLAG_LAYOUT_FINAL;
}

void process_add_child(Process *parent, Process *child) {
    Assert(parent && child);
    Assert(child->next_sibling == NULL);
    Assert(child->prev_sibling == NULL);
    Assert(child->parent == NULL);
    child->parent = parent;
    child->prev_sibling = parent->last_child;
    if (parent->last_child) parent->last_child->next_sibling = child;
    else parent->first_child = child;
    parent->last_child = child;
    // Events add children only to running processes. Below an ended process (only done
    // through this interface) a kept block may sit above an outlived child whose bit is
    // clear, so the walk cannot stop early there.
    if (parent->exit_kind == EXIT_KIND_EXITED || parent->exit_kind == EXIT_KIND_SIGNALED) {
        process_clear_final_to_root(parent);
    } else {
        process_clear_final_upwards(parent);
    }
}

void process_reposition(Capture *capture, Process *p) {
    I64 start = process_start_time(p);
    // The new place is found first and p moved once: the same place that moving it one
    // sibling at a time would reach. Equal start times never move, so the order is stable.
    // A move past every sibling (events arriving in reverse order) skips the walk.
    if (p->prev_sibling && process_start_time(p->prev_sibling) > start) {
        SiblingList list = sibling_list_of(capture, p);
        Process *before = NULL;
        if (process_start_time(*list.first) <= start) {
            before = p->prev_sibling;
            while (process_start_time(before) > start) {
                before = before->prev_sibling;
                capture->reposition_steps++;
            }
        }
        sibling_unlink(list, p);
        sibling_insert_after(list, before, p);
        process_clear_final_upwards(p->parent);
    } else if (p->next_sibling && process_start_time(p->next_sibling) < start) {
        SiblingList list = sibling_list_of(capture, p);
        Process *after = *list.last;
        if (process_start_time(after) >= start) {
            after = p->next_sibling;
            while (process_start_time(after->next_sibling) < start) {
                after = after->next_sibling;
                capture->reposition_steps++;
            }
        }
        sibling_unlink(list, p);
        sibling_insert_after(list, after, p);
        process_clear_final_upwards(p->parent);
    }
}

void process_touch(Capture *capture, Process *p, I64 time) {
    if (time > p->end_time) p->end_time = time;
    if (time < p->first_image.time) {
        p->first_image.time = time;
        process_reposition(capture, p);
    }
    process_clear_final_upwards(p->parent);
}
