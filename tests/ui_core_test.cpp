// The UI toolkit's core: frames driven by hand (mouse events queued, boxes built, laid
// out, signals and rectangles read), with a fixed-width text measure unless the real
// font matters.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <vector>

#include "ui/ui_core.h"

// 8 points a byte, 14 tall a line: widths that are easy to reason about.
static Vec2F32 fixed_measure(Str text, bool wrap, F32 max_width) {
    // Width goes by bytes, not glyphs, so the tests keep to ASCII text: "abc" measures 24.
    F32 width = (F32)text.count * 8;
    // A maximum of zero or less means no limit, and text that fits stays on one line even when
    // wrapping is asked for.
    if (!wrap || width <= max_width || max_width <= 0) return Vec2F32{width, 14};
    // Rounds the limit down to whole 8-point characters: a limit of 85 gives lines of 80.
    F32 per_line = (F32)(I32)(max_width / 8) * 8;
    // At least one character goes on a line. Without this a limit of 5 would round to 0 and the
    // division below would have a zero divisor.
    if (per_line < 8) per_line = 8;
    // A partly filled last line counts in full: 88 points at 80 a line make 2 lines, 28 tall.
    F32 lines = ceilf(width / per_line);
    return Vec2F32{per_line, 14 * lines};
}

static UI_Size fixed(F32 v) { return UI_Size{UI_SizeKind_Fixed, v}; }
static UI_Size fit() { return UI_Size{UI_SizeKind_Fit, 0}; }
static UI_Size fill() { return UI_Size{UI_SizeKind_Fill, 0}; }

// Each test gets its own UI_State. The box and frame calls take no state argument, so g_ui has to
// point at this one before any of them runs.
class Ui : public ::testing::Test {
  protected:
    UI_State state;
    void SetUp() override {
        ui_init(&state);
        g_ui = &state;
        // These two are set after ui_init, so nothing it writes can replace them.
        state.build_index = 1;
        state.text_measure_func = fixed_measure;
    }
    void TearDown() override {
        ui_free(&state);
        // The state is a member and dies with the fixture, so the global must not keep pointing at
        // it.
        g_ui = NULL;
    }
    // One frame: input processed, a 400 x 300 root floating at (0, 0), `build` under
    // it, laid out; the frame is ended by the next call (or by hand).
    UI_Box *frame(const std::function<void()> &build, F32 width = 400, F32 height = 300) {
        ui_begin_frame();
        UI_BoxDesc root = ui_desc_base();
        root.size.width = fixed(width);
        root.size.height = fixed(height);
        root.has_x = root.has_y = true;
        // A constant site gives the root the same key in every frame. The hover test relies on
        // that: it compares the root returned by its first frame with the box hovered in later
        // ones.
        root.key_site = 1234;
        UI_Box *r = ui_box_make(&root);
        ui_push_parent(r);
        build();
        ui_pop_parent();
        // Sizes and positions are known only from here on, after `build` has returned. The frame
        // stays open so that the caller can read them, and the signals, before calling end().
        ui_layout();
        return r;
    }
    void end() { ui_end_frame(); }
};

// Axis 1 stacks the children downwards and 0 puts them side by side. Tests pass site 0 for boxes
// they need not find again in a later frame.
static UI_Box *box(U64 site, UI_Size w, UI_Size h, F32 padding = 0, U8 axis = 1) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = w;
    d.size.height = h;
    d.key_site = site;
    d.padding = padding;
    d.layout_axis = axis;
    return ui_box_make(&d);
}

// ---- Layout -----------------------------------------------------------------------------

TEST_F(Ui, LayoutSizesFillsShrinksAndAligns) {
    UI_Box *column = NULL, *a = NULL, *b = NULL, *row = NULL, *big = NULL, *mid = NULL, *small = NULL;
    UI_Box *fixed_one = NULL, *tiny = NULL, *centred = NULL, *centre_row = NULL;
    // The boxes are captured by reference and checked after frame() returns, because layout runs
    // only once this lambda is done.
    frame([&] {
        // A fitting column of three fixed 20-point children, gap 5, padding 4.
        UI_BoxDesc d = ui_desc_base();
        d.size.width = fit(), d.size.height = fit(), d.padding = 4, d.child_gap = 5, d.layout_axis = 1;
        column = ui_box_make(&d);
        ui_push_parent(column);
        for (int i = 0; i < 3; i++) box(0, fixed(10), fixed(20));
        ui_pop_parent();

        // Two fills beside a fixed 40 in a 100-point row: 30 each.
        row = box(0, fixed(100), fixed(20), 0, 0);
        ui_push_parent(row);
        // The fixed box takes 40 of the 100 points, and the 60 left are split evenly between the
        // two fills, whichever side of it they stand on.
        a = box(0, fill(), fill());
        fixed_one = box(0, fixed(40), fixed(10));
        b = box(0, fill(), fill());
        ui_pop_parent();

        // Fitting children of 80, 60 and 10 in a 100-point row: 45, 45, 10.
        UI_Box *shrink_row = box(0, fixed(100), fixed(20), 0, 0);
        ui_push_parent(shrink_row);
        // The fitting wrappers are what shrinks; the fixed box inside each only sets the width it
        // asks for. Together they want 150, 50 too much: bringing 80 down to 60 takes 20, and the
        // other 30 comes evenly off both, giving 45 each. The 10 is already smaller and loses
        // nothing.
        big = box(0, fit(), fixed(10), 0);
        ui_push_parent(big), box(0, fixed(80), fixed(5)), ui_pop_parent();
        mid = box(0, fit(), fixed(10), 0);
        ui_push_parent(mid), box(0, fixed(60), fixed(5)), ui_pop_parent();
        small = box(0, fit(), fixed(10), 0);
        ui_push_parent(small), box(0, fixed(10), fixed(5)), ui_pop_parent();
        ui_pop_parent();
        // Never below twice its padding.
        UI_Box *padded_row = box(0, fixed(20), fixed(20), 0, 0);
        ui_push_parent(padded_row);
        // Padding of 30 on both sides needs 60 points, so this box stays wider than the 20-point
        // row around it.
        tiny = box(0, fit(), fixed(10), 30);
        ui_pop_parent();

        // A 50-point child centred in a 101-point row starts 25 in.
        UI_BoxDesc c = ui_desc_base();
        // Half of the spare 51 points is 25.5; the exact 25 expected below pins the start to a
        // whole point.
        c.size.width = fixed(101), c.size.height = fixed(10), c.layout_axis = 0, c.child_align_x = 1;
        centre_row = ui_box_make(&c);
        ui_push_parent(centre_row);
        centred = box(0, fixed(50), fixed(10));
        ui_pop_parent();
    });
    EXPECT_EQ(column->final_size.y, 2 * 4 + 60 + 10);
    EXPECT_EQ(column->final_size.x, 2 * 4 + 10);
    // The second child starts below the padding of 4, the first child's 20 and one gap of 5.
    EXPECT_EQ(column->first->next->position.y, column->position.y + 4 + 25);
    EXPECT_EQ(a->final_size.x, 30);
    EXPECT_EQ(b->final_size.x, 30);
    EXPECT_EQ(b->position.x, row->position.x + 70);
    EXPECT_EQ(a->final_size.y, 20) << "a fill across takes the whole inner size";
    EXPECT_EQ(fixed_one->final_size.y, 10);
    // The shrunken widths come out of divisions, so they are compared with a small float tolerance
    // instead of exactly.
    EXPECT_FLOAT_EQ(big->final_size.x, 45);
    EXPECT_FLOAT_EQ(mid->final_size.x, 45);
    EXPECT_FLOAT_EQ(small->final_size.x, 10);
    EXPECT_EQ(tiny->final_size.x, 60) << "twice its padding";
    EXPECT_EQ(centred->position.x - centre_row->position.x, 25);
}

TEST_F(Ui, OverflowKeepsSizesAndScrollIsClamped) {
    // The content is 200 tall in a 100-point view, so valid offsets run from 0 to 100. Values
    // below or above are pulled to the nearer end: -20 becomes 0 and 150 becomes 100.
    struct Row {
        F32 offset, want;
    } rows[] = {{-20, 0}, {0, 0}, {50, 50}, {150, 100}, {1000, 100}};
    for (const Row &row : rows) {
        UI_Box *column = NULL, *child = NULL;
        auto build = [&] {
            UI_BoxDesc d = ui_desc_base();
            d.size.width = fixed(50), d.size.height = fixed(100), d.flags = UI_BoxFlag_OverflowY | UI_BoxFlag_Clip;
            // The key lets the box, and the offset written to it between frames, carry over into
            // the next frame.
            d.key_site = 77;
            column = ui_box_make(&d);
            ui_push_parent(column);
            child = box(0, fixed(50), fixed(200));
            ui_pop_parent();
        };
        // This first frame only makes the box, so that there is something to write the offset to.
        frame(build);
        end();
        column->view_offset.y = row.offset;
        frame(build);
        EXPECT_EQ(child->final_size.y, 200) << "an overflowing child keeps its size";
        EXPECT_EQ(column->content_size.y, 200);
        EXPECT_EQ(column->view_offset.y, row.want) << row.offset;
        end();
        frame(build); // children move by the offset as it was clamped
        // Scrolling moves the content up: an offset of 150, clamped to 100, puts the child 100
        // points above the column's top.
        EXPECT_EQ(child->position.y, column->position.y - row.want) << row.offset;
        end();
    }
}

TEST_F(Ui, TextIsMeasuredAtTheWidthFoundOnX) {
    UI_Box *wrapped = NULL, *labelled = NULL, *after_text = NULL;
    frame([&] {
        UI_BoxDesc d = ui_desc_base();
        // The padding is added to the width so that exactly 80 points, ten characters, remain for
        // the text.
        d.size.width = fixed(80 + 2 * 5), d.size.height = fit(), d.padding = 5, d.wrap_text = 1;
        d.text = str_lit("0123456789abcdefghijklmnopqrst"); // 240 points of text in 80
        wrapped = ui_box_make(&d);
        UI_BoxDesc l = ui_desc_base();
        l.size.width = fit(), l.size.height = fit(), l.padding = 2, l.layout_axis = 0, l.text = str_lit("abc");
        labelled = ui_box_make(&l);
        ui_push_parent(labelled);
        after_text = box(0, fixed(10), fixed(10));
        ui_pop_parent();
    });
    // The 30 characters wrap to 3 lines, 42 + 10 = 52. Measured without the width from x they
    // would be a single line, and the box only 24 tall.
    EXPECT_EQ(wrapped->final_size.y, 3 * 14 + 2 * 5);
    // In a row the label's text takes space like a first child: 4 of padding, 24 of text and 10
    // for the box make 38.
    EXPECT_EQ(labelled->final_size.x, 2 * 2 + 24 + 10);
    EXPECT_EQ(after_text->position.x - labelled->position.x, 2 + 24) << "children begin after the text";
}

// ---- Keys, persistence and input ---------------------------------------------------------

TEST_F(Ui, KeyedBoxesPersistUntilAFrameLeavesThemOut) {
    UI_Box *first = NULL, *twin = NULL, *under_a = NULL, *under_b = NULL;
    auto build = [&](bool with_first) {
        // The flag is captured by value because this inner lambda is called after the outer one
        // has returned, when its parameter no longer exists.
        return [&, with_first] {
            if (with_first) {
                first = box(500, fixed(30), fixed(30));
                twin = box(500, fixed(40), fixed(40));
            }
            UI_Box *a = box(600, fixed(10), fixed(10));
            // Site 700 is used under both a and b in one frame. It is not a duplicate, since the
            // parent's key goes into the child's.
            ui_push_parent(a), under_a = box(700, fixed(1), fixed(1)), ui_pop_parent();
            UI_Box *b = box(601, fixed(10), fixed(10));
            ui_push_parent(b), under_b = box(700, fixed(1), fixed(1)), ui_pop_parent();
        };
    };
    frame(build(true));
    // Zero is the key of a transient box, so a box that persists must have another value.
    EXPECT_NE(first->key, 0u);
    EXPECT_EQ(twin->key, 0u) << "a key met twice in a frame gives a transient box";
    EXPECT_NE(under_a->key, under_b->key) << "the same site under two keyed parents";
    UI_Box *kept = first;
    first->content_size.x = 100; // a box without children keeps the content size it has
    first->view_offset.x = 7;
    end();
    frame(build(true));
    EXPECT_EQ(first, kept);
    EXPECT_EQ(first->view_offset.x, 7) << "state survives the frame";
    EXPECT_EQ(ui_box_from_key(first->key), first);
    // The key is saved because the next build leaves `first` unassigned: it would still point at
    // the box that was dropped, and only a lookup by key can tell that it is gone.
    U64 key = first->key;
    end();
    frame(build(false));
    EXPECT_TRUE(ui_box_is_nil(ui_box_from_key(key))) << "pruned at the layout of a frame without it";
    end();
    frame(build(true));
    EXPECT_EQ(first->view_offset.x, 0) << "made again, it starts from zero";
    EXPECT_EQ(first->final_size.x, 30);
}

TEST_F(Ui, ClicksNeedThePressAndReleaseOnOneBoxWithinThreePoints) {
    // In the bar below, a covers x 0 to 50 and b 50 to 100. A release at 19 is therefore still on
    // a, and only the distance of 4 denies the click; one at 65 lands on b.
    struct Row {
        const char *what;
        Vec2F32 press, release;
        bool clicked_a;
    } rows[] = {
        {"in place", {15, 15}, {15, 15}, true},
        {"moved 2 points", {15, 15}, {17, 15}, true},
        {"moved 4 points", {15, 15}, {19, 15}, false},
        {"released on another box", {15, 15}, {65, 15}, false},
    };
    for (const Row &row : rows) {
        UI_Box *a = NULL, *b = NULL;
        auto again = [&] {
            UI_BoxDesc d = ui_desc_base();
            d.size.width = fixed(200), d.size.height = fixed(40), d.layout_axis = 0;
            UI_Box *bar = ui_box_make(&d);
            ui_push_parent(bar);
            a = box(1, fixed(50), fixed(40));
            b = box(2, fixed(50), fixed(40));
            ui_pop_parent();
        };
        frame(again); // the boxes exist before the input that refers to them
        end();
        // The event is only queued here. The next frame takes it in as it begins, before the boxes
        // are built again.
        ui_add_mouse_event(true, row.press);
        frame(again);
        EXPECT_TRUE(ui_signal(a) & UI_Signal_Pressed) << row.what;
        EXPECT_FALSE(ui_signal(a) & UI_Signal_Clicked) << row.what;
        end();
        // The pointer first moves with the button still held and is then released at the same
        // point, both within one frame.
        ui_add_mouse_event(true, row.release);
        ui_add_mouse_event(false, row.release);
        frame(again);
        EXPECT_EQ((ui_signal(a) & UI_Signal_Clicked) != 0, row.clicked_a) << row.what;
        // Being released on is not enough for b, since the press went to a.
        EXPECT_FALSE(ui_signal(b) & UI_Signal_Clicked) << row.what;
        // The pressed box is forgotten on release even when the pointer has left it, so no press
        // lingers into the next row.
        EXPECT_EQ(state.mouse_down_box, 0u) << row.what;
        // The delta spans both queued events: the move gives 2 for a release at 17, and the
        // release at the same point adds nothing.
        EXPECT_FLOAT_EQ(state.mouse_delta.x, row.release.x - row.press.x) << row.what;
        end();
        frame(again);
        EXPECT_FALSE(ui_signal(a) & UI_Signal_Clicked) << "a click lasts one frame";
        end();
    }
}

TEST_F(Ui, HoverAndHitsRespectClippingParents) {
    UI_Box *clipper = NULL, *inside = NULL, *sticking_out = NULL, *plain = NULL, *plain_child = NULL;
    auto build = [&] {
        UI_BoxDesc d = ui_desc_base();
        d.size.width = fixed(100), d.size.height = fixed(100), d.flags = UI_BoxFlag_Clip, d.key_site = 10;
        d.layout_axis = 0;
        clipper = ui_box_make(&d);
        ui_push_parent(clipper);
        inside = box(11, fixed(50), fixed(50));
        sticking_out = box(12, fixed(200), fixed(50)); // x 50 to 250: past the clip from 100
        ui_pop_parent();
        UI_BoxDesc p = ui_desc_base();
        p.size.width = fixed(100), p.size.height = fixed(20), p.key_site = 20, p.layout_axis = 0;
        plain = ui_box_make(&p);
        ui_push_parent(plain);
        plain_child = box(21, fixed(300), fixed(20)); // past its parent, which does not clip
        ui_pop_parent();
    };
    UI_Box *root = frame(build);
    end();
    struct Row {
        Vec2F32 point;
        // A pointer to the variable, not to the box: `build` assigns the variables again in each
        // frame, and the row must see the current one.
        UI_Box **hovered;
    } rows[] = {
        {{10, 10}, &inside},
        {{60, 10}, &sticking_out},
        {{150, 10}, &root}, // in the child, outside its clipping parent: neither is hit
        {{250, 110}, &plain_child},
    };
    for (const Row &row : rows) {
        // The button is up, so this is a plain move of the pointer.
        ui_add_mouse_event(false, row.point);
        frame(build);
        UI_Box *want = *row.hovered;
        EXPECT_EQ(ui_box_from_key(state.hovered_box), want) << row.point.x;
        // The root is left out because the checks below also look at the parent of the hovered
        // box.
        if (*row.hovered != root) {
            EXPECT_TRUE(ui_signal(*row.hovered) & UI_Signal_Hovered);
            UI_Box *parent = (*row.hovered)->parent;
            // Only the hit box is Hovered, while its parent gets MouseOver. At (250, 110) the
            // pointer is outside the 100-point parent's own rectangle, so the flag has to come up
            // from the child.
            EXPECT_EQ(ui_signal(parent) & (UI_Signal_MouseOver | UI_Signal_Hovered), (U32)UI_Signal_MouseOver);
        }
        end();
    }
}

TEST_F(Ui, MovingBoxesKeepsTheTreeLinked) {
    frame([&] {
        UI_Box *p = box(0, fixed(10), fixed(10));
        ui_push_parent(p);
        UI_Box *a = box(0, fixed(1), fixed(1));
        UI_Box *b = box(0, fixed(1), fixed(1));
        UI_Box *c = box(0, fixed(1), fixed(1));
        ui_pop_parent();
        // The last argument is the sibling to insert after, and the nil box stands for the front.
        // The box is already a child of p, so it must also leave its old place for the links to
        // stay right.
        ui_box_insert(c, p, &ui_nil_box); // to the front: c a b
        EXPECT_EQ(p->first, c);
        EXPECT_EQ(c->next, a);
        ui_box_insert(c, p, a); // between: a c b
        EXPECT_EQ(p->first, a);
        EXPECT_EQ(a->next, c);
        EXPECT_EQ(c->next, b);
        EXPECT_EQ(b->prev, c);
        // Moving the first child to the end changes both `first` and `last` of the parent, and
        // must leave no sibling after it.
        ui_box_insert(a, p, b); // at the end: c b a
        EXPECT_EQ(p->first, c);
        EXPECT_EQ(p->last, a);
        EXPECT_TRUE(ui_box_is_nil(a->next));
    });
}

// Children are found again by last frame's links first: reordered, removed, added and
// duplicated children must still each get their own box.
TEST_F(Ui, ChildrenMadeInAnotherOrderKeepTheirOwnState) {
    std::vector<UI_Box *> made;
    auto build = [&](std::vector<U64> sites) {
        // The sites are copied into the inner lambda, which runs after the outer call has ended.
        return [&, sites] {
            // Emptied on each build, so that an index into `made` is the position in this frame's
            // list of sites.
            made.clear();
            UI_Box *parent = box(900, fixed(100), fixed(100));
            ui_push_parent(parent);
            for (U64 site : sites) made.push_back(box(site, fixed(1), fixed(1)));
            ui_pop_parent();
        };
    };
    frame(build({1, 2, 3, 4, 5}));
    // The marker is a distance between box pointers, so the five new boxes must lie side by side
    // in one array, in the order they were made: site 3 is 2 past the first and gets 30.
    for (UI_Box *b : made) b->content_size.x = (F32)(b - made[0] + 1) * 10; // a marker a box
    std::vector<U64> first_keys;
    for (UI_Box *b : made) first_keys.push_back(b->key);
    end();

    // Against the frame before, 4 is missing, 3 comes twice, 6 is new and the rest change places.
    // The markers show which box each site was given: 5 must come back with 50, although it is now
    // first.
    frame(build({5, 3, 3, 1, 2, 6}));
    EXPECT_EQ(made[0]->content_size.x, 50);
    EXPECT_EQ(made[1]->content_size.x, 30);
    EXPECT_EQ(made[2]->key, 0u) << "the second 3 of the frame is transient";
    EXPECT_EQ(made[3]->content_size.x, 10);
    EXPECT_EQ(made[4]->content_size.x, 20);
    EXPECT_EQ(made[5]->content_size.x, 0) << "a new box starts from zero";
    // Index 2, the transient box, has no key to be found by and is skipped.
    for (size_t i : {0, 1, 3, 4}) EXPECT_EQ(ui_box_from_key(made[i]->key), made[i]);
    end();

    frame(build({1, 2, 3, 4, 5}));
    EXPECT_EQ(made[0]->content_size.x, 10);
    EXPECT_EQ(made[3]->content_size.x, 0) << "4 was left out a frame: made again from zero";
    // The key depends on the site and its parent, not on the box's history, so 4 gets its old key
    // back along with fresh state.
    EXPECT_EQ(made[3]->key, first_keys[3]);
    EXPECT_EQ(ui_box_from_key(made[3]->key), made[3]);
    // Site 5 was present in all three frames, so its marker survives the move to the front and
    // back.
    EXPECT_EQ(made[4]->content_size.x, 50);
}
