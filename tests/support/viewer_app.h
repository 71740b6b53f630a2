// An AppState for viewer tests: an empty recording, the UI state made current, at its
// first frame, measuring text with `measure`.
#pragma once

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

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

inline std::string test_text_of(const UI_Box *b) { return std::string((const char *)b->text.ptr, (size_t)b->text.count); }

// Every box of the last frame under `root`, in pre-order.
inline std::vector<UI_Box *> test_boxes(UI_Box *root) {
    std::vector<UI_Box *> all, todo = {root};
    while (!todo.empty()) {
        UI_Box *b = todo.back();
        todo.pop_back();
        if (ui_box_is_nil(b)) continue;
        all.push_back(b);
        for (UI_Box *c = b->last; !ui_box_is_nil(c); c = c->prev) todo.push_back(c);
    }
    return all;
}

// The first box of the last frame with this text; NULL when there is none.
inline UI_Box *test_box_with(const std::string &text) {
    for (UI_Box *b : test_boxes(g_ui->root)) {
        if (test_text_of(b) == text) return b;
    }
    return NULL;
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
    viewer_free_analysis(app);
    ui_free(&app->uistate);
    g_ui = NULL;
    capture_free(&app->capture);
}
