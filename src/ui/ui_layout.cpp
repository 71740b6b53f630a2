// Layout: sizes, then fills and overflow, then positions, one axis after the other
// (x first, so the y pass knows the widths that wrapped text is measured at).
#include <float.h>
#include <math.h>

#include "ui/ui_core.h"

// Both helpers turn the X flag into the Y flag by shifting it by the axis, so each X and Y pair in
// the flag enum must stay on adjacent bits.
static inline bool ui_floats(const UI_Box *box, U8 axis) { return (box->flags & (UI_BoxFlag_FloatingX << axis)) != 0; }
static inline bool ui_overflows(const UI_Box *box, U8 axis) { return (box->flags & (UI_BoxFlag_OverflowX << axis)) != 0; }

static F32 ui_text_size(const UI_Box *box, U8 axis, F32 max_width) {
    Vec2F32 measured = g_ui->text_measure_func(box->text, box->wrap_text != 0, max_width);
    return measured.v[axis];
}

// Works from the leaves up, since a Fit box is measured from its children's sizes.
void ui_layout_sizes(UI_Box *box, U8 axis) {
    for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) ui_layout_sizes(child, axis);
    UI_Size size = box->size.v[axis];
    switch (size.kind) {
    case UI_SizeKind_Fixed: box->final_size.v[axis] = size.value; break;
    case UI_SizeKind_Fill: break; // given by the parent in the next pass
    case UI_SizeKind_Fit: {
        F32 t = 0;
        if (box->text.count > 0) {
            // On x the text is measured without a limit, giving its natural width. The resolve
            // pass may narrow the box afterwards, and on y the text is measured at the width that
            // is left inside the padding.
            F32 max_width = axis == 0 ? FLT_MAX : box->final_size.x - 2 * box->padding;
            t = ui_text_size(box, axis, max_width);
        }
        F32 sum = 0, largest = 0;
        I32 n = 0;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (ui_floats(child, axis)) continue;
            F32 s = child->final_size.v[axis];
            sum += s;
            if (s > largest) largest = s;
            n++;
        }
        // Along the layout axis text and children add up; across it the larger one counts. A row
        // with text 40 wide, children of 20 and 30, gap 5 and padding 4 is 40 + 55 + 8 = 103 wide.
        if (axis == box->layout_axis) t += sum + (n > 1 ? box->child_gap * (F32)(n - 1) : 0);
        else if (largest > t) t = largest;
        box->final_size.v[axis] = t + 2 * box->padding;
    } break;
    default: Assert(false && "unrecognized size kind");
    }
}

// Takes space from the largest fitting children first, levelling them down together,
// never below twice their own padding.
static void ui_layout_shrink(UI_Box *box, U8 axis, F32 excess) {
    // Each round lowers the largest children to the next size down, or by less if that covers the
    // excess. Sizes 100, 80 and 50 with an excess of 50 and no padding: 100 drops to 80, leaving
    // 30, then both 80s drop to 65.
    while (excess > 0.01f) {
        F32 g = 0, h = 0;
        I32 c = 0;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (ui_floats(child, axis) || child->size.v[axis].kind != UI_SizeKind_Fit) continue;
            F32 s = child->final_size.v[axis];
            if (s <= 2 * child->padding) continue;
            if (s > g) {
                // The former largest size becomes the runner-up, the level at which this round has
                // to stop.
                if (c > 0) h = g;
                g = s;
                c = 1;
            } else if (s == g) {
                c++;
            } else if (s > h) {
                h = s;
            }
        }
        // Every candidate is at its minimum; what excess remains sticks out of the box.
        if (c == 0) return;
        F32 target = g - excess / (F32)c;
        if (h > target) target = h;
        // An excess too small to change `g` in F32 arithmetic would otherwise keep the loop
        // running forever.
        if (target >= g) return;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (ui_floats(child, axis) || child->size.v[axis].kind != UI_SizeKind_Fit) continue;
            F32 s = child->final_size.v[axis];
            if (s <= 2 * child->padding || s != g) continue;
            // A child stopped by its padding gives up less than its part; the rest stays in
            // `excess` for the next round.
            F32 shrunk = target > 2 * child->padding ? target : 2 * child->padding;
            child->final_size.v[axis] = shrunk;
            excess -= s - shrunk;
        }
    }
}

// Works from the root down: a child's size is settled before the recursion, which takes it as the
// space for the child's own children.
void ui_layout_resolve(UI_Box *box, U8 axis) {
    F32 avail = box->final_size.v[axis] - 2 * box->padding;
    F32 share = avail;
    if (axis == box->layout_axis) {
        I32 fills = 0, others = 0;
        F32 others_size = 0;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            if (ui_floats(child, axis)) continue;
            if (child->size.v[axis].kind == UI_SizeKind_Fill) {
                fills++;
            } else {
                others++;
                others_size += child->final_size.v[axis];
            }
        }
        I32 count = fills + others;
        F32 rem = avail - others_size - (count > 1 ? box->child_gap * (F32)(count - 1) : 0);
        // With 300 available, two fixed children of 40, two fills and a gap of 10, the remainder
        // is 300 - 80 - 30 = 190, so each fill gets 95. The divisor is at least 1, for boxes
        // without fills.
        share = (rem > 0 ? rem : 0) / (F32)(fills > 1 ? fills : 1);
        if (rem < -0.01f && !ui_overflows(box, axis)) ui_layout_shrink(box, axis, -rem);
    }
    for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
        F32 *size = &child->final_size.v[axis];
        if (child->size.v[axis].kind == UI_SizeKind_Fill) {
            *size = ui_floats(child, axis) ? avail : share;
        } else if (axis != box->layout_axis && !ui_overflows(box, axis)) {
            // Across the layout axis a child is cut to the inner space, even a Fixed or floating
            // one, unless the box may overflow.
            if (*size > share) *size = share;
        }
        Assert(!isnan(child->final_size.v[axis]) && "!isnan(child->final_size.v[axis])");
        ui_layout_resolve(child, axis);
    }
}

// Expects the box's own position to be absolute already. Children are placed relative to it, made
// absolute and only then descended into.
void ui_layout_place(UI_Box *box, U8 axis) {
    F32 content = box->content_size.v[axis];
    if (!ui_box_is_nil(box->first)) {
        F32 start = box->padding;
        // Text takes the start of the layout axis and the children follow it, matching how the Fit
        // size adds the two.
        if (box->text.count > 0 && axis == box->layout_axis) {
            start = box->padding + ui_text_size(box, axis, box->final_size.x);
        }
        U8 align = box->child_align[axis];
        F32 f = align == 1 ? 0.5f : align == 2 ? 1.0f : 0.0f;
        F32 free = box->final_size.v[axis] - box->padding - start;
        F32 cursor = start;
        if (f > 0 && axis == box->layout_axis) {
            F32 sum = 0;
            I32 n = 0;
            for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
                if (ui_floats(child, axis)) continue;
                sum += child->final_size.v[axis];
                n++;
            }
            F32 used = sum + (n > 1 ? box->child_gap * (F32)(n - 1) : 0);
            // Centred in a box of 200 with padding 10, children of 50 and 30 with gap 10 use 90 of
            // 180, so the first starts at 45 + 10 = 55. Rounding down keeps the shift whole;
            // children too large for the space begin at `start`.
            cursor = floorf((free - used > 0 ? free - used : 0) * f) + start;
        }
        content = start;
        for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) {
            F32 *position = &child->position.v[axis];
            F32 size = child->final_size.v[axis];
            if (!ui_floats(child, axis)) {
                *position = cursor;
                // Across the layout axis each child is aligned by itself, and `cursor` stays at
                // `start`.
                if (f > 0 && axis != box->layout_axis) *position = floorf((free - size > 0 ? free - size : 0) * f) + cursor;
                if (axis == box->layout_axis) cursor += size + box->child_gap;
            }
            // Taken before the scroll offset is subtracted, so scrolling does not change the
            // content size.
            if (!(child->flags & UI_BoxFlag_NoContentSize) && *position + size > content) content = *position + size;
            if (!(child->flags & UI_BoxFlag_IgnoreScroll)) *position -= box->view_offset.v[axis];
            *position += box->position.v[axis];
            ui_layout_place(child, axis);
        }
        box->content_size.v[axis] = content;
    }
    // Limits the offset after the children were placed with it, so a correction shows in the next
    // layout. Content of 500 in a box of 200 turns an offset of 350 into 300.
    F32 overhang = content - box->final_size.v[axis];
    F32 offset = box->view_offset.v[axis];
    if (offset > (overhang > 0 ? overhang : 0)) offset = overhang > 0 ? overhang : 0;
    if (offset < 0) offset = 0;
    box->view_offset.v[axis] = offset;
}

void ui_layout(void) {
    ui_prune();
    UI_Box *root = g_ui->root;
    if (!ui_box_is_nil(root)) {
        for (U8 axis = 0; axis < 2; axis++) {
            ui_layout_sizes(root, axis);
            ui_layout_resolve(root, axis);
            ui_layout_place(root, axis);
        }
    }
    // Wheel movement that no scroll area consumed is dropped, so it cannot scroll something in a
    // later frame.
    g_ui->mouse_wheel_delta = Vec2F32{0, 0};
}
