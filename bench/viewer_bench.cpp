// Viewer benchmark: frames of the synthetic recording (by default 100,001 processes;
// `--processes N` for a build of about N, `--headers H` for H header reads a compile)
// drawn as the window draws them (viewer_frame: the main screen built, laid out and
// rendered into the renderer's instances) at a 1600 x 1000 window, at zoom-all and
// zoomed into a busy middle with a process selected. Prints the main thread's CPU time per frame and
// the heap allocations of a steady frame, and the process's peak memory with the
// recording open.
//
// Goal: viewer_frame under 4 ms of CPU per frame.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "bench_support.h"
#include "draw/draw_offscreen.h"
#include "synthetic_build.h"
#include "viewer/viewer.h"

#define VIEW_W 1600.0f
#define VIEW_H 1000.0f

struct Measured {
    double cpu_ms;
    double allocations;
    U32 instances;
};

static Measured measure(AppState *app, int frames) {
    for (int i = 0; i < 5; i++) { // warm: keyed boxes, arenas, glyphs
        draw_begin_frame();
        viewer_frame(app, VIEW_W, VIEW_H);
    }
    std::vector<double> times;
    U64 allocations = 0;
    for (int i = 0; i < frames; i++) {
        draw_begin_frame();
        g_allocations = 0;
        g_counting = true;
        double t0 = thread_cpu_ms();
        viewer_frame(app, VIEW_W, VIEW_H);
        double t1 = thread_cpu_ms();
        g_counting = false;
        allocations += g_allocations;
        times.push_back(t1 - t0);
    }
    return Measured{median(times), (double)allocations / frames, g_draw.inst_count};
}

static Process *find_busy_process(Process *root, I64 middle) {
    // The first compile running at the middle of the build.
    for (Process *p = root->first_child; p; p = p->next_sibling) {
        if (process_start_time(p) <= middle && p->end_time >= middle) return p;
    }
    return root;
}

int main(int argc, char **argv) {
    SyntheticBuildShape shape;
    if (!synthetic_build_parse_args(argc, argv, "processes", &shape)) return 2;
    if (!bench_offscreen_start("viewer_bench")) return 1;

    static AppState app;
    memset(&app, 0, sizeof(app));
    capture_init(&app.capture);
    std::vector<CaptureEvent> events = synthetic_build_generate(&app.capture, shape);
    for (const CaptureEvent &e : events) capture_add_event(&app.capture, &e);
    std::vector<CaptureEvent>().swap(events);
    capture_layout(&app.capture);
    ui_init(&app.uistate);
    g_ui = &app.uistate;
    app.uistate.build_index = 1;
    app.uistate.text_measure_func = text_measure;
    app.file_io_split_width = 400;
    app.split_height = 50;
    ui_add_mouse_event(false, Vec2F32{VIEW_W / 2, 300});

    const int frames = 30;
    timeline_zoom_all(&app, VIEW_W);
    Measured all = measure(&app, frames);

    // Zoomed into the middle: about fifty compiles across the window, one selected.
    Process *root = app.capture.first_root;
    I64 start = process_start_time(root), end = timeline_process_end(&app, root);
    I64 middle = start + (end - start) / 2;
    timeline_show_range(&app, middle - 125000000, middle + 125000000, VIEW_W);
    app.prevent_auto_zoom = true;
    app.selected_process = find_busy_process(root, middle);
    app.split_height = 200;
    Measured zoomed = measure(&app, frames);

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("viewer_bench: %llu processes, %llu events, a %gx%g window, %d frames each\n",
           (unsigned long long)app.capture.process_count, (unsigned long long)app.capture.events_count, VIEW_W,
           VIEW_H, frames);
    printf("  (medians; CPU time of the main thread for viewer_frame)\n");
    printf("  zoom all                   %7.3f ms  %6u instances  %6.1f allocations   goal < 4 ms\n", all.cpu_ms,
           all.instances, all.allocations);
    printf("  zoomed into the middle     %7.3f ms  %6u instances  %6.1f allocations   goal < 4 ms\n",
           zoomed.cpu_ms, zoomed.instances, zoomed.allocations);
    printf("  peak memory (max RSS) with the recording open: %.0f MB\n", (double)usage.ru_maxrss / 1024.0);
    return 0;
}
