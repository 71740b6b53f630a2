/*
 * Turns one recording into one PNG. viewer_screenshot opens the recording, sets up offscreen
 * drawing and the UI state, and applies the options to an AppState through the viewer's own
 * functions. It then builds several frames of the same picture but submits GPU work once, after
 * the last, and reads the pixels back.
 */
#include "viewer/viewer_screenshot.h"

#include <stdlib.h>
#include <string.h>

#include "draw/draw.h"
#include "draw/draw_offscreen.h"
#include "draw/draw_text.h"
#include "model/save_open.h"
#include "viewer/viewer.h"

// Layout settles over a few frames (sizes come from the frame before), as it does
// while a window is drawn.
#define SCREENSHOT_SETTLING_FRAMES 4

// Depth first, a process before its children: if a pid occurs twice, the first in that order wins.
// A NULL `p`, from a leaf or an empty recording, gives NULL.
static Process *screenshot_find(Process *p, I64 pid) {
    for (; p; p = p->next_sibling) {
        if (p->pid == pid) return p;
        Process *found = screenshot_find(p->first_child, pid);
        if (found) return found;
    }
    return NULL;
}

int viewer_screenshot(const ScreenshotOptions *o) {
    static AppState app; // large: kept off the stack
    // Static storage is zeroed only at program start; this clears what an earlier call left.
    memset(&app, 0, sizeof(app));
    CaptureFileError open_error;
    if (capture_open(o->recording_path, &app.capture, &open_error) != 0) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        print_stderr("Couldn't open “%#v”: %v\n", str_after_last(o->recording_path, '/'),
                     capture_file_error_text(scratch.arena, &open_error));
        scratch_end(scratch);
        return 1;
    }
    const char *error = NULL;
    if (!offscreen_context_create(&error)) {
        print_stderr("quorlin: cannot draw offscreen: %s\n", error);
        capture_free(&app.capture);
        return 1;
    }
    if (!gpu_setup()) {
        capture_free(&app.capture);
        return 1;
    }
    text_init();
    draw_init();
    ui_init(&app.uistate);
    // Code such as ui_search_field reaches the UI state through this global, so it is set before a
    // frame is built.
    g_ui = &app.uistate;
    app.uistate.build_index = 1;
    app.uistate.text_measure_func = text_measure;
    F32 width = (F32)o->width, height = (F32)o->height;
    app.file_io_split_width = o->width < 400 ? o->width : 400;
    // One point a second. It must not be zero, since the timeline divides by it, and it stays in
    // use when there is no range to fit.
    app.scale_x = 1e-9;
    if (app.capture.first_root) timeline_zoom_all(&app, width);
    if (o->select_pid != 0) {
        app.selected_process = screenshot_find(app.capture.first_root, o->select_pid);
        // An unknown pid is not fatal: the picture is still made, with nothing selected.
        if (!app.selected_process) print_stderr("quorlin: no process %lld in the recording\n", (long long)o->select_pid);
        else app.split_height = 200;
    }
    if (o->has_mouse) ui_add_mouse_event(false, Vec2F32{o->mouse_x, o->mouse_y});
    if (o->critical_path) viewer_toggle_critical_path(&app);
    if (o->failed) viewer_toggle_failed(&app);
    if (o->search.count > 0 && app.capture.first_root) {
        // Opening first makes the index, so the text set next becomes its query at once.
        viewer_search_open(&app);
        viewer_search_set_text(&app, o->search);
        ui_text_edit_blur(&app.search.edit); // a picture of what was found, not of typing
    }

    // Fractions are dropped: 333 points at scale 1.5 give 499 pixels.
    I32 pixel_width = (I32)(width * o->scale), pixel_height = (I32)(height * o->scale);
    OffscreenTarget target = offscreen_target_create(pixel_width, pixel_height);
    for (int frame = 0; frame < SCREENSHOT_SETTLING_FRAMES; frame++) {
        text_set_scale(o->scale);
        draw_begin_frame();
        viewer_frame(&app, width, height);
        if (o->has_mouse) ui_add_mouse_event(false, Vec2F32{o->mouse_x, o->mouse_y});
    }
    gpu_begin_pass(target.framebuffer, pixel_width, pixel_height);
    text_upload_atlas();
    draw_end_frame(width, height, o->scale);
    gpu_end_pass();
    gpu_commit();
    draw_check_frame_closed();

    // Widened before multiplying, so a large picture's byte count does not overflow 32 bits.
    U8 *pixels = (U8 *)malloc((size_t)pixel_width * (size_t)pixel_height * 4);
    Assert(pixels);
    offscreen_target_read_rgba(&target, pixels);
    // The length is not passed on, so output_path must end in a NUL.
    const char *path = (const char *)o->output_path.ptr;
    bool written = offscreen_write_png(path, pixels, pixel_width, pixel_height);
    if (!written) print_stderr("quorlin: cannot write the picture to '%#s'\n", path);
    free(pixels);
    offscreen_target_destroy(&target);
    ui_free(&app.uistate);
    g_ui = NULL;
    viewer_free_analysis(&app);
    capture_free(&app.capture);
    return written ? 0 : 1;
}
