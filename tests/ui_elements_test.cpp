// The UI elements driven frame by frame without a window: mouse events and wheel deltas
// queued between frames as the view queues them, the tree built, laid out, and the
// signals, colours and rectangles read back.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

#include "ui/ui_elements.h"

// Checks buttons, spacers, separators, splitters, scroll areas and scroll bars through tables of
// cases, with no window or typeface. Mouse events and wheel deltas are put into one UI state, then
// a frame builds a small tree under a fixed root, lays it out and leaves its boxes to be read.
// Clicks and drags are returned while the tree is being built, before that frame's layout, so they
// rest on rectangles from an earlier frame; tests that use the mouse therefore need a frame that
// has laid the element out first. Keyed boxes carry their state between frames, so a case that
// must not inherit any restarts the state.
static Vec2F32 v2(F32 x, F32 y) {
    Vec2F32 v;
    v.x = x, v.y = y;
    return v;
}

// As the text module measures without its typeface: 8 points a byte, 14 tall.
static Vec2F32 measure_fixed(Str text, bool, F32) { return v2(8.0f * (F32)text.count, 14); }

static const Vec4F32 BLACK = {0, 0, 0, 1};
static const Vec4F32 WHITE = {1, 1, 1, 1};
static const Vec4F32 SEPARATOR_GREY = {0.875f, 0.875f, 0.875f, 1};
static const Vec4F32 THUMB_NORMAL = {0.4f, 0.4f, 0.4f, 0.8f};
static const Vec4F32 THUMB_ACTIVE = {0.3f, 0.3f, 0.3f, 0.9f};

// Scales red, green and blue alike and keeps alpha at 1, so the darker looks are factors of one
// colour: 0.88 turns the blue channel 0.902 into about 0.794.
static Vec4F32 primary_blue(F32 k) { return Vec4F32{0.1882353f * k, 0.43137255f * k, 0.9019608f * k, 1}; }

// Each argument is evaluated once, into a local, and the do-while makes the macro a single
// statement. The tolerance absorbs the float rounding of scaled colours.
#define EXPECT_COLOR(got, want)                                                                    \
    do {                                                                                           \
        Vec4F32 g_ = (got), w_ = (want);                                                           \
        EXPECT_NEAR(g_.x, w_.x, 1e-6);                                                             \
        EXPECT_NEAR(g_.y, w_.y, 1e-6);                                                             \
        EXPECT_NEAR(g_.z, w_.z, 1e-6);                                                             \
        EXPECT_NEAR(g_.w, w_.w, 1e-6);                                                             \
    } while (0)

// The box joins the current parent but is not pushed, so whatever is built next becomes its
// sibling. It has no key of its own set here.
static UI_Box *fixed_box(F32 w, F32 h) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = UI_Size{UI_SizeKind_Fixed, w};
    desc.size.height = UI_Size{UI_SizeKind_Fixed, h};
    return ui_box_make(&desc);
}

struct MouseEvent {
    // The state of the button, not a change: two events in a row with `down` true are a press
    // followed by a move with the button held.
    bool down;
    F32 x, y;
};

class Elements : public ::testing::Test {
  protected:
    // Elements reach this state through the global `g_ui`, so only one fixture state can be
    // current at a time.
    UI_State state;

    void SetUp() override { start(); }
    void TearDown() override {
        ui_free(&state);
        // Leaves no pointer to the freed state behind for a later test.
        g_ui = NULL;
    }
    void start() {
        ui_init(&state);
        g_ui = &state;
        state.build_index = 1;
        state.text_measure_func = measure_fixed;
    }
    // Forgets what earlier frames left, such as scroll offsets, a held button and the last mouse
    // position. `g_ui` still points at the same object afterwards.
    void restart() {
        ui_free(&state);
        start();
    }

    // One frame under a fixed root at (0, 0) of the given layout axis; laid out on return.
    UI_Box *frame(const std::function<void()> &build, U8 axis = 1, F32 width = 400, F32 height = 300) {
        // Input queued before this call is what the frame acts on.
        ui_begin_frame();
        UI_BoxDesc desc = ui_desc_base();
        desc.has_x = desc.has_y = true;
        desc.size.width = UI_Size{UI_SizeKind_Fixed, width};
        desc.size.height = UI_Size{UI_SizeKind_Fixed, height};
        // Axis 0 lays children out along x, axis 1 along y; the same numbers index the `v` arrays
        // of sizes and positions.
        desc.layout_axis = axis;
        UI_Box *root = ui_box_make(&desc);
        ui_push_parent(root);
        // `build` must pop every parent it pushes, since the single pop after it is meant for the
        // root.
        build();
        ui_pop_parent();
        // Sizes and positions of this frame's boxes exist only from here on; code inside `build`
        // cannot read them yet.
        ui_layout();
        ui_end_frame();
        return root;
    }
    void mouse(bool down, F32 x, F32 y) { ui_add_mouse_event(down, v2(x, y)); }
};

// ---- Buttons -----------------------------------------------------------------------

struct ButtonKind {
    const char *name;
    // Key site, key index and label: one signature for both kinds lets the same steps run over
    // each.
    bool (*make)(U64, U64, Str);
    Vec4F32 normal, hovered, pressed;
    // Kept apart because the plain button turns its text from black to white while pressed; the
    // primary one stays white.
    Vec4F32 text, pressed_text;
};

static const ButtonKind BUTTON_KINDS[] = {
    {"button", ui_button, {0.5f, 0.5f, 0.5f, 0.2f}, {0.7f, 0.7f, 0.7f, 1}, {0.2f, 0.2f, 0.2f, 1}, BLACK, WHITE},
    {"primary", ui_button_primary, primary_blue(1), primary_blue(0.88f), primary_blue(0.75f), WHITE, WHITE},
};

enum ButtonLook { NORMAL, HOVERED, PRESSED };

// The button sits at (0, 0); (10, 10) is inside it, (200, 200) outside.
struct ButtonStep {
    const char *what;
    // How many of `events` are real. The unused entries are zeroed and would otherwise read as a
    // release at (0, 0).
    int event_count;
    MouseEvent events[2];
    // Expected from the very frame that takes in this step's events, and from no later one.
    bool clicked;
    ButtonLook look;
};

// One continuous session, so the order matters: each step starts from the mouse position and
// button state the previous one left. The release 2 points away clicks only because the step
// before pressed the button, and the last step ends the hold begun inside.
static const ButtonStep BUTTON_STEPS[] = {
    {"first frame", 0, {}, false, NORMAL},
    {"mouse over", 1, {{false, 10, 10}}, false, HOVERED},
    {"pressed", 1, {{true, 10, 10}}, false, PRESSED},
    {"released 2 points away", 1, {{false, 12, 10}}, true, HOVERED},
    {"the frame after the click", 0, {}, false, HOVERED},
    {"pressed and released between two frames", 2, {{true, 10, 10}, {false, 10, 10}}, true, HOVERED},
    {"pressed, then held outside", 2, {{true, 10, 10}, {true, 200, 200}}, false, PRESSED},
    {"released outside", 1, {{false, 200, 200}}, false, NORMAL},
};

TEST_F(Elements, ButtonClicksAndLooks) {
    for (const ButtonKind &kind : BUTTON_KINDS) {
        // Both kinds are built at the same key site below, so without this the second would take
        // over the first one's keyed state.
        restart();
        for (const ButtonStep &step : BUTTON_STEPS) {
            SCOPED_TRACE(std::string(kind.name) + ": " + step.what);
            for (int i = 0; i < step.event_count; i++) mouse(step.events[i].down, step.events[i].x, step.events[i].y);
            bool clicked = false;
            UI_Box *root = frame([&] { clicked = kind.make(UI_KEY_SITE, 0, str_lit("OK")); });
            UI_Box *button = root->first;
            EXPECT_EQ(clicked, step.clicked);
            // A held button keeps the pressed look even with the mouse outside it, as the step
            // held at (200, 200) expects.
            Vec4F32 background = step.look == PRESSED ? kind.pressed : step.look == HOVERED ? kind.hovered : kind.normal;
            EXPECT_COLOR(button->background_color, background);
            EXPECT_COLOR(button->text_color, step.look == PRESSED ? kind.pressed_text : kind.text);
        }
    }
}

TEST_F(Elements, ButtonSizeIsTextPlusTwicePadding) {
    struct Case {
        bool (*make)(U64, U64, Str);
        const char *text;
        // Padding is 5 for the plain button and 8 for the primary: "OK" gives 2 * 8 + 10 = 26 by
        // 14 + 10 = 24, and 16 + 16 = 32 by 14 + 16 = 30. An empty label adds no height either, so
        // only the padding is left: 10 or 16 each way.
        F32 width, height;
    } cases[] = {
        {ui_button, "", 10, 10},
        {ui_button, "OK", 26, 24},
        {ui_button_primary, "", 16, 16},
        {ui_button_primary, "OK", 32, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        UI_Box *root = frame([&] { c.make(UI_KEY_SITE, 0, str_from_cstr(c.text)); });
        EXPECT_EQ(root->first->final_size.x, c.width);
        EXPECT_EQ(root->first->final_size.y, c.height);
    }
}

// ---- Spacers, separators, splitters --------------------------------------------------

// Parents are 200 x 100 with a fixed 50 x 50 box before the element.
TEST_F(Elements, SpacerIsFixedOrFillsAlongAndEmptyAcross) {
    struct Case {
        U8 parent_axis;
        F32 size;
        // A size of zero or less fills what the fixed box leaves: 200 - 50 = 150 along x, 100 - 50
        // = 50 along y.
        F32 along;
    } cases[] = {
        {0, 12, 12}, {0, 0, 150}, {0, -3, 150}, {1, 12, 12}, {1, 0, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << (int)c.parent_axis << ", size " << c.size);
        UI_Box *root = frame(
            [&] {
                fixed_box(50, 50);
                ui_spacer(c.size);
            },
            c.parent_axis, 200, 100);
        UI_Box *spacer = root->last;
        EXPECT_EQ(spacer->final_size.v[c.parent_axis], c.along);
        // Across the parent the spacer takes nothing, so it cannot make a fitted parent thicker.
        EXPECT_EQ(spacer->final_size.v[1 - c.parent_axis], 0);
        EXPECT_EQ(spacer->position.v[c.parent_axis], 50);
    }
}

TEST_F(Elements, SeparatorLiesAcrossItsParent) {
    struct Case {
        U8 parent_axis;
        // One point thick along the parent's axis and as long as the parent across it: 1 x 100 in
        // a row, 200 x 1 in a column.
        F32 width, height;
    } cases[] = {{0, 1, 100}, {1, 200, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << (int)c.parent_axis);
        UI_Box *separator = NULL;
        frame([&] { separator = ui_separator(); }, c.parent_axis, 200, 100);
        EXPECT_EQ(separator->final_size.x, c.width);
        EXPECT_EQ(separator->final_size.y, c.height);
        EXPECT_COLOR(separator->background_color, SEPARATOR_GREY);
    }
}

// A splitter after a fixed 50 x 50 box in a 200 x 100 parent: pointing at its white
// middle shows the resize cursor, and pressing there presses the bar.
TEST_F(Elements, SplitterIsLineWhiteLineWithResizeCursor) {
    struct Case {
        U8 parent_axis;
        U8 cursor;
        F32 bar_width, bar_height;
        // The bar starts at 50 with a 1-point grey line, so the white runs from 51 to 54 and 52
        // falls inside it.
        F32 middle_x, middle_y; // a point on the white middle
    } cases[] = {
        {0, UI_Cursor_ResizeLeftRight, 5, 100, 52, 20},
        {1, UI_Cursor_ResizeUpDown, 200, 5, 20, 52},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << (int)c.parent_axis);
        restart();
        U8 a = c.parent_axis;
        UI_Box *bar = NULL;
        U32 signal = 0;
        // One lambda serves all three frames, so the key site is the same and the bar keeps its
        // identity from the hover to the press.
        auto build = [&] {
            fixed_box(50, 50);
            bar = ui_splitter(UI_KEY_SITE, 0);
            signal = ui_signal(bar);
        };
        frame(build, a, 200, 100);
        EXPECT_NE(bar->key, 0u);
        EXPECT_EQ(bar->final_size.x, c.bar_width);
        EXPECT_EQ(bar->final_size.y, c.bar_height);
        EXPECT_EQ(bar->position.v[a], 50);
        EXPECT_EQ(bar->cursor, c.cursor);
        const F32 lengths[3] = {1, 3, 1};
        const Vec4F32 colors[3] = {SEPARATOR_GREY, WHITE, SEPARATOR_GREY};
        UI_Box *child = bar->first;
        for (int i = 0; i < 3; i++, child = child->next) {
            // Stops the test if there are fewer than three children, before a nil box is measured.
            ASSERT_FALSE(ui_box_is_nil(child));
            EXPECT_EQ(child->final_size.v[a], lengths[i]) << "child " << i;
            EXPECT_EQ(child->final_size.v[1 - a], bar->final_size.v[1 - a]) << "child " << i;
            EXPECT_COLOR(child->background_color, colors[i]);
            EXPECT_EQ(child->cursor, c.cursor) << "child " << i;
        }
        EXPECT_TRUE(ui_box_is_nil(child));
        // The white middle has no key, so a press there is credited to the bar, which the last
        // part checks.
        EXPECT_EQ(bar->first->next->key, 0u);

        // The first frame gave the bar its rectangle; only now can a point be found to lie on it.
        mouse(false, c.middle_x, c.middle_y);
        frame(build, a, 200, 100);
        EXPECT_EQ(ui_cursor(), c.cursor);
        mouse(true, c.middle_x, c.middle_y);
        frame(build, a, 200, 100);
        EXPECT_TRUE(signal & UI_Signal_Pressed);
        EXPECT_EQ(ui_cursor(), c.cursor);
    }
}

// ---- Scroll areas --------------------------------------------------------------------

static UI_BoxDesc area_desc(F32 width, F32 height, U64 flags) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = UI_Size{UI_SizeKind_Fixed, width};
    desc.size.height = UI_Size{UI_SizeKind_Fixed, height};
    // Replaces whatever flags the base description carries.
    desc.flags = flags;
    return desc;
}

TEST_F(Elements, ScrollAreaOuterClipsInnerOverflows) {
    UI_BoxDesc desc = area_desc(120, 80, UI_BoxFlag_OverflowY | UI_BoxFlag_DropShadow);
    desc.has_x = desc.has_y = true;
    desc.x = 30, desc.y = 40;
    desc.padding = 4;
    desc.background_color = WHITE;
    // This pair takes precedence over the `UI_KEY_SITE, 0` passed below; the second frame shows it
    // by finding the same boxes with 77 and 7 as arguments.
    desc.key_site = 77;
    desc.key_index = 7;
    UI_Box *outer = NULL, *inner = NULL;
    UI_Box *parent_after_begin = NULL;
    frame([&] {
        inner = ui_scroll_area_begin(UI_KEY_SITE, 0, &desc);
        parent_after_begin = g_ui->top_parent;
        outer = inner->parent;
        // `ui_scroll_area_begin` leaves the outer box as parent, so one pop closes it.
        // `ui_scroll_area` goes on to push the inner box and needs two.
        ui_pop_parent();
    });
    EXPECT_EQ(parent_after_begin, outer);
    EXPECT_NE(outer->key, 0u);
    EXPECT_NE(inner->key, 0u);
    EXPECT_NE(inner->key, outer->key);
    // Scrolling stays with the inner box and clipping with the outer one, while the drop shadow
    // ends up on neither.
    EXPECT_EQ(outer->flags & (UI_BoxFlag_Clip | UI_BoxFlag_OverflowX | UI_BoxFlag_OverflowY | UI_BoxFlag_DropShadow),
              UI_BoxFlag_Clip);
    EXPECT_EQ(inner->flags, UI_BoxFlag_OverflowY);
    EXPECT_EQ(outer->position.x, 30);
    EXPECT_EQ(outer->position.y, 40);
    EXPECT_EQ(inner->position.x, 30);
    EXPECT_EQ(inner->position.y, 40);
    EXPECT_EQ(inner->final_size.x, 120);
    EXPECT_EQ(inner->final_size.y, 80);
    EXPECT_EQ(inner->padding, 4);
    EXPECT_COLOR(inner->background_color, WHITE);
    EXPECT_EQ(outer->background_color.w, 0);

    // The description's key pair stands in for the arguments.
    UI_BoxDesc unkeyed = desc;
    unkeyed.key_site = 0;
    UI_Box *again = NULL;
    frame([&] {
        again = ui_scroll_area(77, 7, &unkeyed);
        EXPECT_EQ(g_ui->top_parent, again);
        ui_pop_parent();
        ui_pop_parent();
    });
    // Pointer equality holds because a keyed box is the same object from frame to frame.
    EXPECT_EQ(again, inner);
    EXPECT_EQ(again->parent, outer);
}

// An outer area of 200 x 200 holds an inner area of 150 x 100 (content 300 x 500) and a
// 600 x 600 box below it; the mouse is over the inner area unless stated.
TEST_F(Elements, WheelMovesOutermostHoveredAreaOnEachAxis) {
    const U64 X = UI_BoxFlag_OverflowX, Y = UI_BoxFlag_OverflowY;
    struct Case {
        const char *what;
        U64 outer_flags, inner_flags;
        F32 mouse_x, mouse_y;
        F32 wheel_x, wheel_y;
        // A negative wheel delta moves the offset forward: -30 gives 30. The outer content is 100
        // + 600 = 700 tall in a view of 200, so its offset stops at 500.
        F32 outer_x, outer_y, inner_x, inner_y; // offsets after the wheel
    } cases[] = {
        {"both scroll on y: the outer one moves", Y, Y, 50, 50, 0, -30, 0, 30, 0, 0},
        {"the outer one scrolls on x only: the inner one moves on y", X, Y, 50, 50, 0, -30, 0, 0, 0, 30},
        {"each takes its own axis", X, Y, 50, 50, -20, -30, 20, 0, 0, 30},
        {"the inner one does not scroll at all", Y, 0, 50, 50, 0, -30, 0, 30, 0, 0},
        {"past the end: clamped to the overhang", Y, Y, 50, 50, 0, -10000, 0, 500, 0, 0},
        {"before the start: clamped to 0", Y, Y, 50, 50, 0, 30, 0, 0, 0, 0},
        {"mouse outside both: nothing moves", X | Y, X | Y, 300, 250, -20, -30, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        UI_Box *outer = NULL, *inner = NULL;
        Vec2F32 outer_while_built = {}, inner_while_built = {};
        auto build = [&] {
            UI_BoxDesc outer_desc = area_desc(200, 200, c.outer_flags);
            outer = ui_scroll_area(UI_KEY_SITE, 0, &outer_desc);
            // Taken before layout, to show that the wheel has already been applied and clamped
            // when the area is made.
            outer_while_built = outer->view_offset;
            UI_BoxDesc inner_desc = area_desc(150, 100, c.inner_flags);
            inner = ui_scroll_area(UI_KEY_SITE, 0, &inner_desc);
            inner_while_built = inner->view_offset;
            fixed_box(300, 500);
            // Two pops leave the inner area, so the 600 x 600 box goes into the outer one; the two
            // after it leave the outer area.
            ui_pop_parent();
            ui_pop_parent();
            fixed_box(600, 600);
            ui_pop_parent();
            ui_pop_parent();
        };
        // Establishes the rectangles to hover and the overhang to clamp against before the wheel
        // turns.
        frame(build);
        mouse(false, c.mouse_x, c.mouse_y);
        state.mouse_wheel_delta = v2(c.wheel_x, c.wheel_y);
        frame(build);
        EXPECT_EQ(outer->view_offset.x, c.outer_x);
        EXPECT_EQ(outer->view_offset.y, c.outer_y);
        EXPECT_EQ(inner->view_offset.x, c.inner_x);
        EXPECT_EQ(inner->view_offset.y, c.inner_y);
        // Callers choose what to build from the offset, before layout clamps it again.
        EXPECT_EQ(outer_while_built.x, c.outer_x);
        EXPECT_EQ(outer_while_built.y, c.outer_y);
        EXPECT_EQ(inner_while_built.x, c.inner_x);
        EXPECT_EQ(inner_while_built.y, c.inner_y);
    }
}

// ---- Scroll bars ---------------------------------------------------------------------

// One area at (0, 0) scrolling on one axis over a fixed box `content` long.
TEST_F(Elements, ThumbLengthAndPlacement) {
    struct Case {
        const char *what;
        U8 axis;
        F32 width, height, content;
        bool mouse_inside;
        bool shown;
        // The length is area * area / content, raised to 30, then capped at the area minus 2: 100
        // * 100 / 1000 = 10 becomes 30, and an area of 20 gets 18. Across, the 8-point thumb ends
        // 2 points before the edge: 120 - 8 - 2 = 110.
        F32 thumb_x, thumb_y, thumb_width, thumb_height;
    } cases[] = {
        {"ten times the area: raised to 30", 1, 120, 100, 1000, true, true, 110, 1, 8, 30},
        {"one and a half times: proportional", 1, 120, 100, 150, true, true, 110, 1, 8, 100.0f * 100 / 150},
        {"one point more: the area minus 2", 1, 120, 100, 101, true, true, 110, 1, 8, 98},
        {"a short area: the area minus 2", 1, 120, 20, 1000, true, true, 110, 1, 8, 18},
        {"on x", 0, 100, 60, 1000, true, true, 1, 50, 30, 8},
        {"content as long as the area: none", 1, 120, 100, 100, true, false, 0, 0, 0, 0},
        {"content shorter than the area: none", 1, 120, 100, 60, true, false, 0, 0, 0, 0},
        {"an area of 3 points: none", 1, 120, 3, 1000, true, false, 0, 0, 0, 0},
        {"mouse outside the area: none", 1, 120, 100, 1000, false, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        UI_Box *outer = NULL;
        auto build = [&] {
            // Relies on the overflow flag for y being the bit just above the one for x.
            UI_BoxDesc desc = area_desc(c.width, c.height, UI_BoxFlag_OverflowX << c.axis);
            outer = ui_scroll_area(UI_KEY_SITE, 0, &desc)->parent;
            if (c.axis == 0) fixed_box(c.content, 2);
            else fixed_box(2, c.content);
            ui_pop_parent();
            ui_pop_parent();
        };
        frame(build);
        if (c.mouse_inside) mouse(false, 1, 1);
        else mouse(false, 300, 250);
        frame(build);
        // A thumb is added after the inner box; with none, the last child is the inner box itself.
        UI_Box *thumb = outer->last;
        if (!c.shown) {
            EXPECT_EQ(thumb, outer->first) << "only the inner box";
            continue;
        }
        ASSERT_NE(thumb, outer->first);
        EXPECT_NEAR(thumb->final_size.x, c.thumb_width, 1e-3);
        EXPECT_NEAR(thumb->final_size.y, c.thumb_height, 1e-3);
        EXPECT_EQ(thumb->position.x, c.thumb_x);
        EXPECT_EQ(thumb->position.y, c.thumb_y);
        EXPECT_COLOR(thumb->background_color, THUMB_NORMAL);
    }
}

// Mostly a 200 x 133 area with 1133 points of content: a 30-point thumb on a 101-point
// track, so each point the thumb moves is 10 points of offset. The thumb starts at y 1
// and is pressed at y 10, dragged by dy and released there.
TEST_F(Elements, DraggingTheThumb) {
    struct Case {
        const char *what;
        F32 height;
        F64 content;
        F32 dy;
        // The offset follows the mouse in fractions during the drag and becomes a whole number on
        // release, so 12.5 ends as 13.
        F64 while_dragged, after_release;
    } cases[] = {
        {"to the middle", 133, 1133, 50, 500, 500},
        {"past the far end", 133, 1133, 1000, 1000, 1000},
        {"past the near end", 133, 1133, -1000, 0, 0},
        {"a half point rounds away from zero", 133, 1133, 1.25f, 12.5, 13},
        {"under a half point rounds down", 133, 1133, 0.34f, 3.4, 3},
        {"a track of one point: no room to move", 33, 1000, 10, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // The caller owns the offset; the scroll bar reads and writes it through the pointer.
        F64 value = 0;
        bool dragging = false;
        UI_Box *outer = NULL;
        auto build = [&] {
            UI_BoxDesc desc = area_desc(200, c.height, UI_BoxFlag_OverflowY);
            UI_Box *inner = ui_scroll_area_begin(UI_KEY_SITE, 0, &desc);
            outer = inner->parent;
            // The content length is passed in, as nothing is built inside the inner box. The outer
            // box is the parent here, which makes the thumb a sibling of the inner one.
            dragging = ui_scrollbar(inner, 1, &value, c.content);
            ui_pop_parent();
        };
        mouse(false, 194, 10);
        frame(build);
        // The second frame is needed for the thumb: the first only gives the area a rectangle for
        // the mouse to be over. The thumb then covers x 190 to 198 and y 1 to 31, so (194, 10)
        // hits it.
        frame(build);
        ASSERT_NE(outer->last, outer->first) << "the thumb shows with the mouse over the area";
        UI_Box *thumb = outer->last;
        EXPECT_EQ(thumb->final_size.y, 30);
        EXPECT_COLOR(thumb->background_color, THUMB_NORMAL);

        mouse(true, 194, 10);
        frame(build);
        EXPECT_TRUE(dragging);
        // Pressing alone must not move the content, wherever on the thumb the grab is.
        EXPECT_EQ(value, 0);
        EXPECT_COLOR(thumb->background_color, THUMB_ACTIVE);

        // `down` stays true, so this is a move of the held mouse, far outside the area in some
        // cases.
        mouse(true, 194, 10 + c.dy);
        frame(build);
        EXPECT_TRUE(dragging);
        EXPECT_NEAR(value, c.while_dragged, 1e-3);
        ASSERT_EQ(outer->last, thumb) << "the dragged thumb shows wherever the mouse is";
        // Placement uses the whole track: at offset 500 the thumb is at 1 + 101 * 500 / 1000 =
        // 51.5. The drag's expected 10 points of offset per point match 1000 / (101 - 1), which
        // also leaves no movement on a track of 1.
        F64 track = c.height - 30 - 2;
        EXPECT_NEAR(thumb->position.y, 1 + track * c.while_dragged / (c.content - c.height), 1e-3);

        // The grab is kept from the first frame, not taken again from the moved thumb.
        frame(build);
        EXPECT_NEAR(value, c.while_dragged, 1e-3);

        mouse(false, 194, 10 + c.dy);
        frame(build);
        EXPECT_FALSE(dragging);
        // Compared exactly, since the released offset is a whole number.
        EXPECT_EQ(value, c.after_release);
    }
}
