// UI toolkit benchmark: a frame of 20,000 boxes (200 keyed rows of 100 keyed cells,
// every 50th with text, rows clipping, a mix of fixed, fitting and filling sizes)
// built, laid out and rendered into the renderer's instances, as the viewer's frames
// will be. Prints per frame the main thread's CPU time of each phase and the heap
// allocations of a steady-state frame.
//
// Goal: build + layout + render under 3 ms of CPU per frame, no heap allocation.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "bench_support.h"
#include "draw/draw_offscreen.h"
#include "ui/ui_core.h"

// Drives one fixed box tree through the toolkit's whole frame cycle and times the stages with the
// thread's CPU clock. main starts the offscreen renderer and points g_ui at a UI_State, which
// run_frame then relies on. Each run_frame calls build between ui_begin_frame and ui_layout, and
// renders the laid-out tree last. The allocation counter is global and switched on only inside
// run_frame, so bookkeeping between frames is not counted.
#define ROWS 200
#define CELLS 100

static void build(void) {
    UI_BoxDesc root = ui_desc_base();
    root.size.width = UI_Size{UI_SizeKind_Fixed, 1600};
    root.size.height = UI_Size{UI_SizeKind_Fixed, 1000};
    root.has_x = root.has_y = true;
    // Cells are 16 high, so 200 stacked rows need at least 3200 against the 1000 given here; the
    // content overflows and is clipped.
    root.flags = UI_BoxFlag_OverflowY | UI_BoxFlag_Clip;
    root.key_site = UI_KEY_SITE;
    UI_Box *r = ui_box_make(&root);
    ui_push_parent(r);
    for (U64 row = 0; row < ROWS; row++) {
        UI_BoxDesc d = ui_desc_base();
        d.size.width = UI_Size{UI_SizeKind_Fill, 0};
        d.size.height = UI_Size{UI_SizeKind_Fit, 0};
        d.layout_axis = 0;
        d.padding = 1;
        d.child_gap = 1;
        d.flags = UI_BoxFlag_Clip;
        d.key_site = UI_KEY_SITE;
        // All rows share one key_site, so the index is what tells them apart.
        d.key_index = row;
        d.background_color = Vec4F32{0.95f, 0.95f, 0.97f, 1};
        UI_Box *row_box = ui_box_make(&d);
        ui_push_parent(row_box);
        // The row box itself counts as one of the CELLS, so only 99 are made here: 200 * (1 + 99)
        // plus the root is the 20,001 that main prints.
        for (U64 cell = 0; cell < CELLS - 1; cell++) {
            UI_BoxDesc c = ui_desc_base();
            // True for cells 0 and 50 of each row, 400 in all. Neither ends in 9, so the Fill case
            // below never takes a labelled cell.
            bool labelled = (row * CELLS + cell) % 50 == 0;
            c.size.width = cell % 10 == 9 ? UI_Size{UI_SizeKind_Fill, 0}
                           : labelled    ? UI_Size{UI_SizeKind_Fit, 0}
                                         : UI_Size{UI_SizeKind_Fixed, 12};
            c.size.height = UI_Size{UI_SizeKind_Fixed, 16};
            c.key_site = UI_KEY_SITE;
            c.key_index = cell;
            c.corner_radius = 2;
            c.background_color = Vec4F32{0.2f + 0.1f * (F32)(cell % 5), 0.5f, 0.8f, 1};
            c.border_color = Vec4F32{0, 0, 0, cell % 3 == 0 ? 0.3f : 0};
            if (labelled) {
                c.text = ui_str_pushf("cc %llu.c", (unsigned long long)(row * CELLS + cell));
                c.padding = 2;
            }
            ui_box_make(&c);
        }
        ui_pop_parent();
    }
    ui_pop_parent();
}

struct Frame {
    double build, layout, render;
    U64 allocations;
};

static Frame run_frame(void) {
    Frame f = {};
    g_allocations = 0;
    g_counting = true;
    double t0 = thread_cpu_ms();
    ui_begin_frame();
    build();
    double t1 = thread_cpu_ms();
    ui_layout();
    double t2 = thread_cpu_ms();
    draw_begin_frame();
    ui_render(g_ui->root, 0, 0, 32000, 32000);
    draw_check_frame_closed();
    ui_end_frame();
    // Read after ui_end_frame, so the render figure also holds the closing work of the frame, as
    // the build figure holds ui_begin_frame.
    double t3 = thread_cpu_ms();
    g_counting = false;
    f.build = t1 - t0;
    f.layout = t2 - t1;
    f.render = t3 - t2;
    f.allocations = g_allocations;
    return f;
}

int main(void) {
    if (!bench_offscreen_start("ui_bench")) return 1;
    static UI_State state;
    ui_init(&state);
    g_ui = &state;
    state.build_index = 1;
    state.text_measure_func = text_measure;
    ui_add_mouse_event(false, Vec2F32{400, 300});

    for (int i = 0; i < 5; i++) run_frame(); // warm: keyed boxes, arenas, glyphs
    const int frames = 30;
    std::vector<double> build_ms, layout_ms, render_ms, total_ms;
    U64 allocations = 0;
    for (int i = 0; i < frames; i++) {
        Frame f = run_frame();
        build_ms.push_back(f.build);
        layout_ms.push_back(f.layout);
        render_ms.push_back(f.render);
        // Summed per frame before taking the median, so the printed frame time need not equal the
        // sum of the three phase medians.
        total_ms.push_back(f.build + f.layout + f.render);
        allocations += f.allocations;
    }
    printf("ui_bench: %d boxes a frame (%d rows of %d, %d with text), %u instances, %d frames\n", ROWS * CELLS + 1, ROWS,
           CELLS, ROWS * CELLS / 50, g_draw.inst_count, frames);
    printf("  (medians; CPU time of the main thread)\n");
    printf("  build the boxes      %7.3f ms\n", median(build_ms));
    printf("  lay them out         %7.3f ms\n", median(layout_ms));
    printf("  render to instances  %7.3f ms\n", median(render_ms));
    printf("  the frame            %7.3f ms   goal < 3 ms\n", median(total_ms));
    // A mean, unlike the times: 15 allocations in a single one of the 30 frames show as 0.5.
    printf("  heap allocations a steady frame: %.1f   goal 0\n", (double)allocations / frames);
    return 0;
}
