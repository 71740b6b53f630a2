// A small screen of the UI toolkit (boxes, buttons, a scroll area with text rows)
// built, laid out, rendered through the renderer and the real text, drawn offscreen
// through Mesa and checked at sampled pixels.
#include <gtest/gtest.h>

#include "support/offscreen_frame.h"
#include "ui/ui_core.h"
#include "ui/ui_elements.h"

static std::string g_gl_error;
static bool g_gl_ready;

class UiRenderEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { g_gl_ready = test_offscreen_start(&g_gl_error); }
};
static ::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new UiRenderEnvironment);

static const Vec4F32 ROW_A = {1, 0, 0, 1};
static const Vec4F32 ROW_B = {0, 0, 1, 1};

// 300 x 200: a row of two buttons on top, then a 120-point scroll area of 20 rows of
// 20 points, alternately red and blue, each labelled.
static void build_screen(void) {
    UI_BoxDesc root = ui_desc_base();
    root.size.width = UI_Size{UI_SizeKind_Fixed, 300};
    root.size.height = UI_Size{UI_SizeKind_Fixed, 200};
    root.has_x = root.has_y = true;
    root.background_color = Vec4F32{1, 1, 1, 1};
    root.padding = 10;
    root.child_gap = 10;
    root.key_site = UI_KEY_SITE;
    UI_Box *r = ui_box_make(&root);
    ui_push_parent(r);

    UI_BoxDesc bar = ui_desc_base();
    bar.size.width = UI_Size{UI_SizeKind_Fill, 0};
    bar.size.height = UI_Size{UI_SizeKind_Fit, 0};
    bar.layout_axis = 0;
    bar.child_gap = 10;
    UI_Box *b = ui_box_make(&bar);
    ui_push_parent(b);
    ui_button_primary(UI_KEY_SITE, 0, str_lit("Start Recording"));
    ui_button(UI_KEY_SITE, 0, str_lit("Open"));
    ui_pop_parent();

    UI_BoxDesc area = ui_desc_base();
    area.size.width = UI_Size{UI_SizeKind_Fixed, 200};
    area.size.height = UI_Size{UI_SizeKind_Fixed, 120};
    area.flags = UI_BoxFlag_OverflowY;
    UI_Box *inner = ui_scroll_area(UI_KEY_SITE, 0, &area);
    for (U64 i = 0; i < 20; i++) {
        UI_BoxDesc row = ui_desc_base();
        row.size.width = UI_Size{UI_SizeKind_Fill, 0};
        row.size.height = UI_Size{UI_SizeKind_Fixed, 20};
        row.background_color = i % 2 ? ROW_B : ROW_A;
        row.text_color = Vec4F32{1, 1, 1, 1};
        row.text = ui_str_pushf("row %llu", (unsigned long long)i);
        row.padding = 3;
        ui_box_make(&row);
    }
    (void)inner;
    ui_push_parent(r); // back to the root from the scroll area
    ui_pop_parent();
}

class UiRender : public ::testing::Test {
  protected:
    UI_State state;
    void SetUp() override {
        if (!g_gl_ready) GTEST_SKIP() << "no offscreen OpenGL: " << g_gl_error;
        ui_init(&state);
        g_ui = &state;
        state.build_index = 1;
        state.text_measure_func = text_measure;
    }
    void TearDown() override {
        if (!g_gl_ready) return;
        ui_free(&state);
        g_ui = NULL;
    }
    Picture frame() {
        return test_render(300, 200, 1, [] {
            ui_begin_frame();
            build_screen();
            ui_layout();
            ui_render(g_ui->root, 0, 0, 32000, 32000);
            ui_end_frame();
        });
    }
};

static bool near(const U8 *px, int r, int g, int b) {
    return abs(px[0] - r) <= 3 && abs(px[1] - g) <= 3 && abs(px[2] - b) <= 3;
}

// White text on a coloured background: some pixel in the region is nearly white.
static bool any_light(const Picture &p, int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
            const U8 *px = p.at(x, y);
            if (px[0] > 200 && px[1] > 200 && px[2] > 200) return true;
        }
    }
    return false;
}

TEST_F(UiRender, AScreenOfBoxesButtonsAndAScrollArea) {
    frame(); // layout settles: sizes known from the frame before
    Picture p = frame();

    // The primary button: blue, with white text somewhere inside.
    EXPECT_TRUE(near(p.at(14, 14), 48, 110, 230)) << "primary button background";
    EXPECT_TRUE(any_light(p, 14, 100, 14, 32)) << "the primary button's label";

    // The scroll area starts below the buttons: red row 0, then blue row 1.
    UI_Box *area = NULL;
    for (UI_Box *c = g_ui->root->first; !ui_box_is_nil(c); c = c->next) {
        if (c->flags & UI_BoxFlag_Clip) area = c;
    }
    ASSERT_NE(area, nullptr);
    I32 top = (I32)area->position.y;
    EXPECT_TRUE(near(p.at(180, top + 5), 255, 0, 0)) << "row 0";
    EXPECT_TRUE(near(p.at(180, top + 25), 0, 0, 255)) << "row 1";
    // Rows past the area's 120 points are clipped: the root's white shows below it.
    EXPECT_TRUE(p.white(180, top + 125)) << "clipped below the area";
    EXPECT_TRUE(p.white(250, top + 5)) << "right of the area";
    // The labels are drawn in white on the rows.
    EXPECT_TRUE(any_light(p, 10, 60, top, top + 20)) << "row 0's label";
    EXPECT_FALSE(any_light(p, 100, 200, top, top + 20)) << "nothing but the row past its label";

    // The wheel over the area scrolls it by one row: row 1 (blue) is now on top.
    ui_add_mouse_event(false, Vec2F32{60, (F32)top + 30});
    frame();
    state.mouse_wheel_delta = Vec2F32{0, -20};
    Picture scrolled = frame();
    EXPECT_TRUE(near(scrolled.at(180, top + 5), 0, 0, 255)) << "scrolled by a row";
}
