// Feeds arbitrary bytes to the recording reader: nothing may crash, hang, assert or
// allocate without bound. A recording that opens is laid out again and every
// image's summary is computed, as the viewer would; its critical path and costs are
// found, as the report and the window would.
#include "analysis/costs.h"
#include "analysis/dependencies.h"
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
    scratch_end(scratch);
    capture_free(&capture);
    return 0;
}
