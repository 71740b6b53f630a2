// An AppState for viewer tests: an empty recording, the UI state made current, at its
// first frame, measuring text with `measure`.
#pragma once

#include <math.h>
#include <string.h>

#include "viewer/viewer.h"

// 8 points a character (a UTF-8 sequence), lines of 14; wrapped text is as wide as the
// limit and as many lines high as it needs.
inline Vec2F32 test_measure_fixed(Str text, bool wrap, F32 max_width) {
    F32 w = 0;
    for (I64 i = 0; i < text.count; i++) {
        if ((text.ptr[i] & 0xC0) != 0x80) w += 8;
    }
    F32 h = 14;
    if (wrap && max_width > 0 && w > max_width) {
        h = 14 * ceilf(w / max_width);
        w = max_width;
    }
    return Vec2F32{{w, h}};
}

inline void test_app_start(AppState *app, UI_TextMeasureFunc *measure) {
    memset(app, 0, sizeof(*app));
    capture_init(&app->capture);
    ui_init(&app->uistate);
    g_ui = &app->uistate;
    app->uistate.build_index = 1;
    app->uistate.text_measure_func = measure;
}

inline void test_app_end(AppState *app) {
    ui_free(&app->uistate);
    g_ui = NULL;
    capture_free(&app->capture);
}
