// Feeds arbitrary bytes to the viewer as a recording: one that opens is shown over a
// few frames (zoomed to all, then zoomed and panned by the bytes' last values, a
// process selected, the mouse moved and clicked where they say, the failed processes
// and a search shown and stepped through), built, laid out and
// rendered into the renderer's instances. Nothing may crash, hang or assert. No GL
// here: instances are built on the CPU only, and text falls back to its fixed measure.
#include <string.h>

#include "draw/draw.h"
#include "model/save_open.h"
#include "viewer/viewer.h"

static void ignore_text(Str) {}

// The bytes' tail as a stream of small numbers.
struct Knobs {
    const uint8_t *at;
    size_t left;
    U32 next(U32 range) {
        if (left == 0 || range == 0) return 0;
        left--;
        return (U32)at[left] % range;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static AppState app;
    memset(&app, 0, sizeof(app));
    if (capture_open_bytes(Str{(U8 *)data, (I64)size}, &app.capture) != 0) return 0;
    os_set_pasteboard_hook(ignore_text);
    // The renderer's clip at rest (what draw_init sets, without its GL objects).
    g_draw.scissor_stack[0] = g_draw.current_scissor = RectF32{0, 0, 999999, 999999};
    ui_init(&app.uistate);
    g_ui = &app.uistate;
    app.uistate.build_index = 1;
    app.uistate.text_measure_func = text_measure; // without a font: the fixed fallback
    app.split_height = 50;
    app.file_io_split_width = 400;
    app.scale_x = 1e-6;
    Knobs knobs = {data, size > 64 ? 64 : size};
    F32 width = 200 + (F32)knobs.next(1400), height = 100 + (F32)knobs.next(900);
    bool has_root = app.capture.first_root != NULL;
    if (has_root) timeline_zoom_all(&app, width);
    for (int frame = 0; frame < 6; frame++) {
        Vec2F32 mouse = {(F32)knobs.next((U32)width), (F32)knobs.next((U32)height)};
        // Without processes the start card offers "Start Recording", which would reach
        // for a recorder: the mouse only moves there.
        bool press = has_root && knobs.next(2);
        ui_add_mouse_event(press, mouse);
        if (press) ui_add_mouse_event(false, mouse);
        if (has_root && frame == 1) {
            if (knobs.next(2)) viewer_toggle_failed(&app);
            viewer_search_open(&app);
            const char *queries[] = {"c", "/", "make", "x"};
            viewer_search_set_text(&app, str_from_cstr(queries[knobs.next(4)]));
        }
        if (has_root && frame == 4) {
            viewer_select_failed(&app, knobs.next(2), width);
            viewer_search_step(&app, knobs.next(2), width);
        }
        if (has_root && frame == 3) {
            timeline_zoom(&app, 0.25 + (F64)knobs.next(64) / 8.0, mouse.x);
            app.scroll_x += (F64)knobs.next(2000) - 1000;
        }
        app.uistate.mouse_wheel_delta = Vec2F32{(F32)knobs.next(41) - 20, (F32)knobs.next(41) - 20};
        draw_begin_frame();
        viewer_frame(&app, width, height);
        draw_check_frame_closed();
    }
    viewer_free_analysis(&app);
    ui_free(&app.uistate);
    g_ui = NULL;
    capture_free(&app.capture);
    return 0;
}
