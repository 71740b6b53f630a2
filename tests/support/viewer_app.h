// An AppState for viewer tests: an empty recording, the UI state made current, at its
// first frame, measuring text with `measure`.
#pragma once

#include <string.h>

#include "viewer/viewer.h"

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
