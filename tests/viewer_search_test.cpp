// The search in the window: a hand-made build drawn offscreen through the whole screen
// and read back as pixels while a query is typed into the top bar's field: the matches
// keep their colours, the rest fade, a collapsed bar or a cluster that hides a match
// stays in full, the field counts the matches, and closing the search brings back the
// plain picture.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "support/capture_events.h"
#include "support/offscreen_frame.h"
#include "support/process_lookup.h"
#include "support/viewer_app.h"
#include "viewer/viewer.h"

static const I64 T0 = 1700000000000000000ll;
static const I64 MS = 1000000;
static const double FADED_KEEP = 0.35;

class Search : public ::testing::Test {
  protected:
    AppState app;
    F32 width = 1400, height = 420;

    void SetUp() override {
        std::string error;
        if (!test_offscreen_start(&error)) GTEST_SKIP() << error;
        test_app_start(&app, text_measure);
        app.scale_x = 1.4e-6; // 1.4 points a millisecond: make spans the view
    }
    void TearDown() override {
        if (!g_ui) return; // skipped
        test_app_end(&app);
    }
    void add(CaptureEvent e) { capture_add_event(&app.capture, &e); }
    void child(I64 ms, I64 parent, I64 pid, const char *exe, std::initializer_list<const char *> args) {
        add(test_fork(T0 + ms * MS, parent, pid));
        add(test_exec(&app.capture, T0 + ms * MS, pid, exe, args));
    }
    // make (1, 0-1000 ms) runs cc on lua.c (2, 10-400 ms), cc on lapi.c (3, 50-600 ms),
    // and sh (4, 100-900 ms), which runs ar (5, 150-700 ms) and a short cc on lua.c
    // (6, 200 ms for 1 ms).
    void record_build() {
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0, 1, 0, "/usr/bin/make", "make", "/w"));
        child(10, 1, 2, "/usr/bin/cc", {"cc", "-c", "lua.c"});
        child(50, 1, 3, "/usr/bin/cc", {"cc", "-c", "lapi.c"});
        child(100, 1, 4, "/bin/sh", {"sh"});
        child(150, 4, 5, "/usr/bin/ar", {"ar"});
        child(200, 4, 6, "/usr/bin/cc", {"cc", "-c", "lua.c"});
        add(test_exit(T0 + 201 * MS, 6, 0));
        add(test_exit(T0 + 400 * MS, 2, 0));
        add(test_exit(T0 + 600 * MS, 3, 0));
        add(test_exit(T0 + 700 * MS, 5, 0));
        add(test_exit(T0 + 900 * MS, 4, 0));
        add(test_exit(T0 + 1000 * MS, 1, 0));
        app.capture.last_event_time_or_current_time = T0 + 1000 * MS;
        capture_layout(&app.capture);
    }
    Picture picture() {
        for (int i = 0; i < 3; i++) {
            draw_begin_frame();
            viewer_frame(&app, width, height);
        }
        return test_render(width, height, 1, [&] { viewer_frame(&app, width, height); });
    }
    // Whether the bar whose label is `label` has its colour from `plain` (full) or that
    // colour faded toward white, just above the label.
    void expect_bar(const Picture &plain, const Picture &now, const char *label, bool full) {
        SCOPED_TRACE(label);
        UI_Box *l = test_box_with(label);
        ASSERT_TRUE(l);
        I32 y = (I32)l->position.y + 3;
        int checked = 0;
        for (I32 x = (I32)l->position.x + 6; x < (I32)(l->position.x + l->final_size.x) - 6; x += 7, checked++) {
            for (int c = 0; c < 3; c++) {
                double expected = full ? plain.at(x, y)[c] : 255 - (255 - plain.at(x, y)[c]) * FADED_KEEP;
                EXPECT_NEAR(now.at(x, y)[c], expected, 2.5) << "x " << x << " channel " << c;
            }
        }
        EXPECT_GT(checked, 1);
    }
};

// Typed into the field: the bars of the matches keep their colours, the others fade;
// the field counts the matches; a collapsed bar over a match stays in full.
TEST_F(Search, TypingFadesAllButTheMatchesAndCountsThem) {
    record_build();
    Picture plain = picture();
    viewer_search_open(&app);
    picture();
    ASSERT_EQ(g_ui->text_focus, &app.search.edit) << "the field has the keyboard";
    ASSERT_TRUE(ui_text_focus_insert(str_lit("LUA.c"))); // case does not matter
    Picture found = picture();
    EXPECT_TRUE(test_box_with("2 matches"));
    expect_bar(plain, found, "lua.c", true);
    expect_bar(plain, found, "lapi.c", false);
    expect_bar(plain, found, "make", false);
    expect_bar(plain, found, "ar", false);

    // A selected match is counted among them.
    app.selected_process = test_process(&app.capture, 6);
    picture();
    EXPECT_TRUE(test_box_with("2 of 2"));
    app.selected_process = test_process(&app.capture, 3);
    picture();
    EXPECT_TRUE(test_box_with("2 matches"));
    app.selected_process = NULL;

    // sh folded over the short match: its bar stays in full.
    Process *sh = test_process(&app.capture, 4);
    sh->flags |= PROCESS_FLAG_COLLAPSED;
    process_clear_final_to_root(sh);
    capture_layout(&app.capture);
    Picture sh_plain;
    {
        viewer_search_close(&app);
        sh_plain = picture();
        viewer_search_open(&app);
        ui_text_focus_insert(str_lit("lua.c"));
    }
    Picture folded = picture();
    expect_bar(sh_plain, folded, "sh", true);
    viewer_search_set_text(&app, str_lit("nothing like it"));
    Picture none = picture();
    EXPECT_TRUE(test_box_with("No matches"));
    expect_bar(sh_plain, none, "sh", false);

    // Closed: the plain picture again.
    viewer_search_close(&app);
    EXPECT_EQ(picture().rgba, sh_plain.rgba);
}

// With the Failed toggle on too, a match is in full only when it failed (or is an
// ancestor of a failure).
TEST_F(Search, CombinesWithTheOtherFades) {
    record_build();
    add(test_fork(T0 + 950 * MS, 1, 7));
    add(test_exec(&app.capture, T0 + 950 * MS, 7, "/usr/bin/cc", {"cc", "-c", "broken.c"}));
    add(test_exit(T0 + 990 * MS, 7, 1 << 8));
    capture_layout(&app.capture);
    Picture plain = picture();
    viewer_search_open(&app);
    viewer_search_set_text(&app, str_lit("cc"));
    viewer_toggle_failed(&app);
    Picture both = picture();
    expect_bar(plain, both, "lua.c", false); // matches, did not fail
    expect_bar(plain, both, "make", false);        // an ancestor of a failure, no match
}

// The field takes what the top bar's other items leave: in a narrow window the zoom
// buttons stay whole and inside it.
TEST_F(Search, ANarrowWindowKeepsTheZoomButtons) {
    record_build();
    viewer_search_open(&app);
    viewer_search_set_text(&app, str_lit("lua.c"));
    F32 wide_all = 0;
    for (F32 w : {1400.0f, 700.0f}) {
        SCOPED_TRACE(w);
        width = w;
        picture();
        UI_Box *all = test_box_with("All");
        ASSERT_TRUE(all);
        EXPECT_LE(all->position.x + all->final_size.x, w);
        // Not squeezed: as wide as in the wide window.
        if (wide_all == 0) wide_all = all->final_size.x;
        EXPECT_NEAR(all->final_size.x, wide_all, 0.5);
        UI_Box *zoom = test_box_with("Zoom");
        ASSERT_TRUE(zoom);
        UI_Box *count = test_box_with("2 matches");
        ASSERT_TRUE(count);
        EXPECT_LT(count->position.x + count->final_size.x, zoom->position.x) << "the count runs into the zoom buttons";
    }
}
