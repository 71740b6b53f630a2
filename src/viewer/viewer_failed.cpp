// The failed processes as the window shows them: one mark a process (by serial) that
// the tracks read while they build a frame, and the failures in the order of start
// time for F8. Finding them walks the whole forest, so while a recording is live they
// are found again at most once a second (less often where a walk costs more than about
// 5 % of a processor); a key that steps through them finds them again at once.
// Bringing a process into view (pan, zoom and the row) is here too: F8 and the search
// share it.
#include <stdlib.h>

#include "os/os.h"
#include "snoop/capture_session.h"
#include "viewer/viewer.h"

// Narrower than this on screen, a process's bar is zoomed in on until it fills
// REVEAL_FRACTION of the view.
#define REVEAL_MIN_BAR_WIDTH 40.0
#define REVEAL_FRACTION (1.0 / 3.0)
// What is kept between a revealed bar and the view's edges.
#define REVEAL_MARGIN_FRACTION 0.05
// Frames over which the rows are scrolled to the revealed row: the details area opening
// under the timeline shrinks the track area over the next frame or two.
#define REVEAL_ROW_FRAMES 3

bool viewer_process_hidden(const Process *p) {
    if (p->exit_kind != EXIT_KIND_SIGNALED || p->exit_value != 1 || p->first_child) return false;
    // Times come from files: subtract without signed overflow.
    I64 run_time = (I64)((U64)p->end_time - (U64)process_start_time(p));
    return (F64)run_time / 1e9 < 0.5 && p->last_image == &p->first_image && p->parent;
}

// Start time, then serial.
static bool failed_before(const Process *a, const Process *b) {
    I64 sa = process_start_time(a), sb = process_start_time(b);
    return sa != sb ? sa < sb : a->serial < b->serial;
}

static int failed_compare(const void *a, const void *b) {
    const Process *p = *(Process *const *)a, *q = *(Process *const *)b;
    if (p == q) return 0;
    return failed_before(p, q) ? -1 : 1;
}

static void failed_find(AppState *app) {
    FailedView *v = &app->failed;
    Capture *c = &app->capture;
    U64 start_us = os_now_us();
    U64 count = c->process_count;
    viewer_marks_clear(&v->marks, &v->mark_capacity, count);
    v->failed_count = 0;

    // Pre-order through the links, without recursion: forests can be deep.
    Process *p = c->first_root;
    while (p) {
        Assert(p->serial < count);
        if (viewer_process_failed(p) && !viewer_process_hidden(p)) {
            v->marks[p->serial] |= FAILED_MARK_FAILED;
            // Ancestors are marked all the way up once one is: the walk stops at a marked one.
            for (Process *a = p->parent; a && !(v->marks[a->serial] & FAILED_MARK_BELOW); a = a->parent) {
                v->marks[a->serial] |= FAILED_MARK_BELOW;
            }
            if (v->failed_count == v->failed_capacity) {
                U64 capacity = v->failed_capacity < 64 ? 64 : v->failed_capacity * 2;
                Process **grown = (Process **)realloc(v->failed, capacity * sizeof(Process *));
                Assert(grown && "the failed processes");
                v->failed = grown;
                v->failed_capacity = capacity;
            }
            v->failed[v->failed_count++] = p;
        }
        if (p->first_child) {
            p = p->first_child;
            continue;
        }
        while (p && !p->next_sibling) p = p->parent;
        if (p) p = p->next_sibling;
    }
    if (v->failed_count > 1) qsort(v->failed, v->failed_count, sizeof(Process *), failed_compare);

    v->mark_count = count;
    v->events_count = c->events_count;
    v->live = g_capture_session.recording;
    v->valid = true;
    v->computations++;
    v->found_at_us = os_now_us();
    v->cost_us = v->found_at_us - start_us;
}

void viewer_failed_refresh(AppState *app, bool now) {
    FailedView *v = &app->failed;
    Capture *c = &app->capture;
    bool live = g_capture_session.recording;
    bool changed = !v->valid || v->events_count != c->events_count || (v->live && !live);
    if (now ? changed : viewer_marks_due(v->valid, changed, v->found_at_us, v->cost_us)) failed_find(app);
}

void viewer_toggle_failed(AppState *app) {
    app->failed.shown = !app->failed.shown;
    viewer_failed_refresh(app, true);
    app->frames_to_draw = 4;
}

Process *viewer_failed_step(const AppState *app, const Process *from, bool backward) {
    const FailedView *v = &app->failed;
    if (!v->valid || v->failed_count == 0) return NULL;
    U64 n = v->failed_count;
    if (!from) return v->failed[backward ? n - 1 : 0];
    // The first failure that comes after `from` (binary search: they are in order).
    U64 lo = 0, hi = n;
    while (lo < hi) {
        U64 mid = lo + (hi - lo) / 2;
        if (failed_before(from, v->failed[mid]) || v->failed[mid] == from) hi = mid;
        else lo = mid + 1;
    }
    // failed[lo] is the first at or after `from`.
    if (backward) return v->failed[lo == 0 ? n - 1 : lo - 1];
    if (lo < n && v->failed[lo] == from) lo++;
    return v->failed[lo == n ? 0 : lo];
}

I32 viewer_process_row(const Process *p) {
    I64 row = 0;
    for (const Process *a = p; a; a = a->parent) row += a->track + (a->parent ? 1 : 0);
    return row > 0x7fffffff ? 0x7fffffff : (I32)row;
}

void viewer_reveal_process(AppState *app, Process *p, F32 view_width) {
    if (!p || !app->capture.first_root) return;
    app->selected_process = p;
    app->show_zoom_message = false;
    if (app->split_height <= 50) app->split_height = 200;
    app->auto_zoom_process = NULL;
    app->prevent_auto_zoom = true;
    app->frames_to_draw = 4;

    // Folded into a collapsed ancestor: the outermost one has the row on screen.
    Process *shown = p;
    for (Process *a = p->parent; a; a = a->parent) {
        if (a->flags & PROCESS_FLAG_COLLAPSED) shown = a;
    }
    F64 width = view_width > 0 ? (F64)view_width : 1;
    I64 start = process_start_time(shown), end = timeline_process_end(app, shown);
    F64 duration = timeline_span(end, start);
    if (duration < 1) duration = 1;
    F64 margin = width * REVEAL_MARGIN_FRACTION;
    F64 scale = app->scale_x;
    // Too thin: zoomed in on; wider than the view: zoomed out until it fits.
    if (duration * scale < REVEAL_MIN_BAR_WIDTH) scale = width * REVEAL_FRACTION / duration;
    else if (duration * scale > width - 2 * margin) scale = (width - 2 * margin) / duration;
    if (scale > TIMELINE_SCALE_MAX) scale = TIMELINE_SCALE_MAX;
    if (scale < TIMELINE_SCALE_MIN) scale = TIMELINE_SCALE_MIN;
    app->scale_x = scale;
    F64 x0 = timeline_x_from_time(app, start), x1 = x0 + duration * scale;
    // Centred, unless it lies inside the view already.
    if (x0 < margin || x1 > width - margin) app->scroll_x += (x0 + x1) / 2 - width / 2;
    // Without showing more than the margin before the recording's start or after its end
    // where there is recording to show instead: the bar stays inside the margins.
    I64 first = I64_MAX, last = I64_MIN;
    for (Process *root = app->capture.first_root; root; root = root->next_sibling) {
        I64 s = process_start_time(root), e = timeline_process_end(app, root);
        if (s < first) first = s;
        if (e > last) last = e;
    }
    F64 first_x = timeline_x_from_time(app, first);
    if (first_x > margin) {
        app->scroll_x += first_x - margin;
    } else {
        F64 last_x = timeline_x_from_time(app, last);
        F64 room = (width - margin) - last_x;
        if (room > 0) app->scroll_x -= room < margin - first_x ? room : margin - first_x;
    }
    app->reveal_row = viewer_process_row(shown);
    app->reveal_row_frames = REVEAL_ROW_FRAMES;
}

void viewer_select_failed(AppState *app, bool backward, F32 view_width) {
    viewer_failed_refresh(app, true);
    Process *next = viewer_failed_step(app, app->selected_process, backward);
    if (next) viewer_reveal_process(app, next, view_width);
}
