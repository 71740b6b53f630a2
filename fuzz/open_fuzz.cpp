// Feeds arbitrary bytes to the recording reader: nothing may crash, hang, assert or
// allocate without bound. A recording that opens is laid out again and every
// image's summary is computed, as the viewer would; its critical path, costs and
// hazards are found, as the report and the window would; it is searched, and
// compared with a second opening of itself.
#include "analysis/compare.h"
#include "analysis/costs.h"
#include "analysis/dependencies.h"
#include "analysis/hazards.h"
#include "analysis/search.h"
#include "model/save_open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Capture capture;
    if (capture_open_bytes(Str{(U8 *)data, (I64)size}, &capture) != 0) return 0;
    capture_layout(&capture);
    for (U64 i = 0; i < capture.events_count; i++) {
        CaptureEvent *e = capture_event_at(&capture, i);
        if (e->kind != CAPTURE_EVENT_FORK && e->kind != CAPTURE_EVENT_EXEC) continue;
        Process **p = hm_get(&capture.process_for_pid_map, &e->pid);
        if (!p) continue;
        for (ProcessImage *image = &(*p)->first_image; image; image = image->next) process_image_summary(&capture, image);
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    critical_path_of_capture(scratch.arena, &capture);
    CostTotals totals;
    costs_totals(&capture, &totals);
    F64 busy[8];
    costs_cores_busy(&capture, totals.origin, totals.wall_ns, 8, busy);
    HotFile hot[4];
    costs_hot_files(&capture, hot, 4);
    hazards_find(scratch.arena, &capture);
    SearchIndex search;
    search_index_init(&search);
    search_index_update(&search, &capture);
    const char *queries[] = {"a", "/", "c.c", ""};
    for (const char *q : queries) {
        search_set_query(&search, str_from_cstr(q));
        Process *p = search_step(&search, NULL, false);
        if (p) search_rank(&search, search_step(&search, p, true));
    }
    search_index_free(&search);
    Capture again;
    if (capture_open_bytes(Str{(U8 *)data, (I64)size}, &again) == 0) {
        Comparison comparison;
        compare_recordings(scratch.arena, &capture, &again, &comparison);
        capture_free(&again);
    }
    scratch_end(scratch);
    capture_free(&capture);
    return 0;
}
