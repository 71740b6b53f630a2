// The critical path as the window shows it: found once per state of the recording and
// kept as one mark a process (by serial), which the tracks read while they build a
// frame. Finding it walks the whole recording, so while a recording is live it is
// found again at most once a second, and less often where that would take more than
// about 5 % of a processor.
#include <stdlib.h>
#include <string.h>

#include "analysis/dependencies.h"
#include "os/os.h"
#include "snoop/capture_session.h"
#include "viewer/viewer.h"

// While recording, the path (or the failures) are found again after this many times
// what finding them cost.
#define CRITICAL_REFRESH_COST_FACTOR 20

void viewer_marks_clear(U8 **marks, U64 *capacity, U64 count) {
    if (count > *capacity) {
        U64 grown = *capacity * 2 > count ? *capacity * 2 : count;
        if (grown < 1024) grown = 1024;
        free(*marks);
        *marks = (U8 *)malloc(grown);
        Assert(*marks && "marks by process serial");
        *capacity = grown;
    }
    if (count > 0) memset(*marks, 0, count);
}

bool viewer_marks_due(bool valid, bool changed, U64 found_at_us, U64 cost_us) {
    if (!changed) return false;
    if (!g_capture_session.recording || !valid) return true;
    U64 wait = cost_us * CRITICAL_REFRESH_COST_FACTOR;
    if (wait < CRITICAL_REFRESH_US) wait = CRITICAL_REFRESH_US;
    return os_now_us() - found_at_us >= wait;
}

static void critical_find(AppState *app) {
    CriticalPathView *v = &app->critical;
    Capture *c = &app->capture;
    U64 start_us = os_now_us();
    U64 count = c->process_count;
    viewer_marks_clear(&v->marks, &v->mark_capacity, count);

    ArenaTemp scratch = scratch_begin(NULL, 0);
    CriticalPath path = critical_path_of_capture(scratch.arena, c);
    for (U32 i = 0; i < path.step_count; i++) {
        Process *p = path.steps[i].process;
        Assert(p->serial < count);
        v->marks[p->serial] |= CRITICAL_MARK_ON_PATH;
        // Ancestors are marked all the way up once one is: the walk stops at a marked one.
        for (Process *a = p->parent; a && !(v->marks[a->serial] & CRITICAL_MARK_BELOW); a = a->parent) {
            v->marks[a->serial] |= CRITICAL_MARK_BELOW;
        }
    }
    v->total = critical_path_total(&path);
    v->step_count = path.step_count;
    scratch_end(scratch);

    v->mark_count = count;
    v->events_count = c->events_count;
    v->recording_now = c->last_event_time_or_current_time;
    v->live = g_capture_session.recording;
    v->valid = true;
    v->computations++;
    v->found_at_us = os_now_us();
    v->cost_us = v->found_at_us - start_us;
}

void viewer_critical_path_refresh(AppState *app) {
    CriticalPathView *v = &app->critical;
    if (!v->shown) return;
    Capture *c = &app->capture;
    bool live = g_capture_session.recording;
    bool changed = !v->valid || v->events_count != c->events_count ||
                   v->recording_now != c->last_event_time_or_current_time || (v->live && !live);
    if (viewer_marks_due(v->valid, changed, v->found_at_us, v->cost_us)) critical_find(app);
}

void viewer_toggle_critical_path(AppState *app) {
    app->critical.shown = !app->critical.shown;
    viewer_critical_path_refresh(app);
    app->frames_to_draw = 4;
}

void viewer_forget_recording(AppState *app) {
    app->critical.valid = false;
    app->critical.mark_count = 0;
    app->failed.valid = false;
    app->failed.mark_count = 0;
    app->failed.failed_count = 0;
    // The search's index goes with its recording; the field keeps its text, and the
    // next frame makes an index of the new recording for it.
    if (app->search.ready) search_index_free(&app->search.index);
    app->search.ready = false;
    app->costs_seen = RecordingCostsSeen{};
}

void viewer_free_analysis(AppState *app) {
    free(app->critical.marks);
    app->critical.marks = NULL;
    app->critical.mark_capacity = 0;
    free(app->failed.marks);
    app->failed.marks = NULL;
    app->failed.mark_capacity = 0;
    free(app->failed.failed);
    app->failed.failed = NULL;
    app->failed.failed_capacity = 0;
    ui_text_edit_blur(&app->search.edit); // typed text must not reach it once it is gone
    viewer_forget_recording(app);
}
