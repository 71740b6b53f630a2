/*
 * Each widget fills a UI_BoxDesc, makes its boxes under g_ui->top_parent and, where it reacts to
 * the mouse, restyles the returned box from ui_signal. Positions and sizes read here are last
 * frame's, because ui_layout runs only after the tree is built. ui_splitter restores the parent
 * itself, while the scroll area calls leave theirs pushed for the caller to fill. Wheel movement
 * goes from g_ui->mouse_wheel_delta into the inner box's view_offset, through ui_scrollbar, which
 * a drag lets overwrite it, and then into the layout.
 */
#include "ui/ui_elements.h"

#include <math.h>

// While no thumb is dragged. One drag at a time, so all scroll bars share the offset.
#define UI_GRAB_UNSET -99999.0

// Distance along the bar from the thumb's leading edge to the mouse, taken in the first frame of a
// drag, so that the thumb keeps its place under the pointer instead of jumping to it.
static F64 s_scrollbar_grab = UI_GRAB_UNSET;

static Vec4F32 ui_rgba(F32 r, F32 g, F32 b, F32 a) { return Vec4F32{r, g, b, a}; }

// The axis the parent stacks its children on. Callers index sizes with v[axis] for along and v[1 -
// axis] for across, so one widget works in rows and columns.
static U8 ui_parent_axis(void) { return g_ui->top_parent->layout_axis; }

static U8 ui_resize_cursor(U8 axis) { return axis == 1 ? UI_Cursor_ResizeUpDown : UI_Cursor_ResizeLeftRight; }

void ui_spacer(F32 size) {
    U8 axis = ui_parent_axis();
    UI_BoxDesc desc = ui_desc_base();
    // A spacer that fills shares the remaining space equally with its Fill siblings, so one placed
    // before a widget pushes it to the far end.
    desc.size.v[axis] = size > 0 ? ui_size(UI_SizeKind_Fixed, size) : ui_size(UI_SizeKind_Fill, 0);
    desc.size.v[1 - axis] = ui_size(UI_SizeKind_Fit, 0);
    ui_box_make(&desc);
}

UI_Box *ui_separator(void) {
    U8 axis = ui_parent_axis();
    UI_BoxDesc desc = ui_desc_base();
    desc.size.v[axis] = ui_size(UI_SizeKind_Fixed, 1);
    desc.size.v[1 - axis] = ui_size(UI_SizeKind_Fill, 0);
    desc.background_color = ui_rgba(0.875f, 0.875f, 0.875f, 1);
    return ui_box_make(&desc);
}

UI_Box *ui_label(Str text, Vec4F32 color, F32 padding) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fit, 0);
    desc.size.height = ui_size(UI_SizeKind_Fit, 0);
    desc.text = text;
    desc.text_color = color;
    desc.padding = padding;
    return ui_box_make(&desc);
}

// Colours are left to the callers: they depend on the signal, which can only be asked for once the
// box exists.
static UI_Box *ui_button_box(U64 key_site, U64 key_index, Str text, F32 padding, F32 corner_radius) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fit, 0);
    desc.size.height = ui_size(UI_SizeKind_Fit, 0);
    desc.text = text;
    desc.padding = padding;
    desc.corner_radius = corner_radius;
    desc.key_site = key_site;
    desc.key_index = key_index;
    return ui_box_make(&desc);
}

bool ui_button(U64 key_site, U64 key_index, Str text) {
    UI_Box *box = ui_button_box(key_site, key_index, text, 5, 3);
    U32 signal = ui_signal(box);
    // Pressed is tested before Hovered, so it decides the look when both bits are set.
    if (signal & UI_Signal_Pressed) {
        box->background_color = ui_rgba(0.2f, 0.2f, 0.2f, 1);
        box->text_color = ui_rgba(1, 1, 1, 1);
    } else if (signal & UI_Signal_Hovered) {
        box->background_color = ui_rgba(0.7f, 0.7f, 0.7f, 1);
    } else {
        box->background_color = ui_rgba(0.5f, 0.5f, 0.5f, 0.2f);
    }
    return (signal & UI_Signal_Clicked) != 0;
}

bool ui_button_primary(U64 key_site, U64 key_index, Str text) {
    UI_Box *box = ui_button_box(key_site, key_index, text, 8, 5);
    U32 signal = ui_signal(box);
    // One factor darkens all three channels and so keeps the hue: pressed, the blue channel is
    // 0.9019608 * 0.75, about 0.68.
    F32 k = (signal & UI_Signal_Pressed) ? 0.75f : (signal & UI_Signal_Hovered) ? 0.88f : 1.0f;
    box->background_color = ui_rgba(0.1882353f * k, 0.43137255f * k, 0.9019608f * k, 1);
    box->text_color = ui_rgba(1, 1, 1, 1);
    return (signal & UI_Signal_Clicked) != 0;
}

UI_Box *ui_splitter(U64 key_site, U64 key_index) {
    U8 axis = ui_parent_axis();
    U8 cursor = ui_resize_cursor(axis);
    UI_BoxDesc desc = ui_desc_base();
    desc.size.v[axis] = ui_size(UI_SizeKind_Fixed, 5);
    desc.size.v[1 - axis] = ui_size(UI_SizeKind_Fill, 0);
    // Stacking the same way as the parent makes the separators inside run across it too. The 5
    // points divide into 1 for a line, 3 for the white middle, which fills, and 1 for the other
    // line.
    desc.layout_axis = axis;
    desc.key_site = key_site;
    desc.key_index = key_index;
    UI_Box *bar = ui_box_make(&desc);
    // The three children cover the bar completely, so each of them is given the cursor as well.
    bar->cursor = cursor;

    ui_push_parent(bar);
    ui_separator()->cursor = cursor;
    UI_BoxDesc middle_desc = ui_desc_base();
    middle_desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    middle_desc.size.height = ui_size(UI_SizeKind_Fill, 0);
    middle_desc.background_color = ui_rgba(1, 1, 1, 1);
    ui_box_make(&middle_desc)->cursor = cursor;
    ui_separator()->cursor = cursor;
    ui_pop_parent();
    return bar;
}

// Splits `desc` between two boxes: size and floating position go to the outer one, which clips;
// background, padding, gap and overflow flags go to the inner one, which fills it. Scroll bars can
// then sit beside the inner box, unmoved by its scroll offset. The layout axis is not taken over:
// the inner box is a column.
UI_Box *ui_scroll_area_begin(U64 key_site, U64 key_index, const UI_BoxDesc *desc) {
    // A key in the description replaces both key arguments, the index included.
    if (desc->key_site != 0) {
        key_site = desc->key_site;
        key_index = desc->key_index;
    }
    UI_BoxDesc outer_desc = ui_desc_base();
    outer_desc.size = desc->size;
    outer_desc.flags = (desc->flags & (UI_BoxFlag_FloatingX | UI_BoxFlag_FloatingY)) | UI_BoxFlag_Clip;
    outer_desc.has_x = desc->has_x;
    outer_desc.x = desc->x;
    outer_desc.has_y = desc->has_y;
    outer_desc.y = desc->y;
    outer_desc.border_thickness = 0;
    outer_desc.key_site = key_site;
    outer_desc.key_index = key_index;
    UI_Box *outer = ui_box_make(&outer_desc);
    ui_push_parent(outer);

    UI_BoxDesc inner_desc = ui_desc_base();
    inner_desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    inner_desc.size.height = ui_size(UI_SizeKind_Fill, 0);
    inner_desc.background_color = desc->background_color;
    inner_desc.flags = desc->flags & (UI_BoxFlag_OverflowX | UI_BoxFlag_OverflowY);
    inner_desc.padding = desc->padding;
    inner_desc.child_gap = desc->child_gap;
    inner_desc.key_site = key_site;
    inner_desc.key_index = key_index;
    return ui_box_make(&inner_desc);
}

UI_Box *ui_scroll_area(U64 key_site, U64 key_index, const UI_BoxDesc *desc) {
    UI_Box *inner = ui_scroll_area_begin(key_site, key_index, desc);
    UI_Box *outer = g_ui->top_parent;
    bool hovered = (ui_signal(outer) & UI_Signal_MouseOver) != 0;
    for (U8 axis = 0; axis < 2; axis++) {
        // Shifting the X flag by the axis gives the Y flag, which works because the two are
        // neighbouring bits.
        if (!(inner->flags & (UI_BoxFlag_OverflowX << axis))) continue;
        // Areas are built outside-in, so the outermost hovered one takes the wheel.
        if (hovered) {
            inner->view_offset.v[axis] -= g_ui->mouse_wheel_delta.v[axis];
            // Only the axis used here is consumed; movement on the other stays for an area that
            // scrolls that way.
            g_ui->mouse_wheel_delta.v[axis] = 0;
        }
        // Limits come from last frame's sizes: content of 500 in a box of 200 allows offsets from
        // 0 to 300. A box whose sizes are still zero gets 0.
        F32 max_offset = fmaxf(0, inner->content_size.v[axis] - inner->final_size.v[axis]);
        F64 value = fminf(fmaxf(inner->view_offset.v[axis], 0), max_offset);
        ui_scrollbar(inner, axis, &value, inner->content_size.v[axis]);
        inner->view_offset.v[axis] = (F32)value;
    }
    // Pushed only now, because the scroll bars above had to be made under the outer box.
    ui_push_parent(inner);
    return inner;
}

bool ui_scrollbar(UI_Box *area, U8 axis, F64 *value, F64 content_length) {
    UI_Box *parent = g_ui->top_parent;
    UI_Box *pressed = ui_box_from_key(g_ui->mouse_down_box);
    // Keeps the bar alive when a drag leaves the area. A press on any direct child of the parent
    // counts, not only one on the thumb.
    bool pressed_in_parent = !ui_box_is_nil(pressed) && pressed->parent == parent;
    if (!(ui_signal(parent) & UI_Signal_MouseOver) && !pressed_in_parent) return false;

    F64 length = area->final_size.v[axis];
    // Nothing to scroll, or no room for a thumb. Returning here also keeps content_length - length
    // above zero for the divisions below.
    if (length <= 3 || length >= content_length) return false;
    // The thumb's share of the bar is the visible share of the content, but at least 30 points
    // where they fit. With length 200, content of 1000 gives 40, and content of 4000 gives 10,
    // raised to 30.
    F64 thumb_length = fmin(fmax(fmin(30.0, length), length * length / content_length), length - 2);
    Assert(!isnan(thumb_length) && thumb_length >= 0);
    F64 track = parent->final_size.v[axis] - thumb_length - 2;

    UI_BoxDesc desc = ui_desc_base();
    desc.size.v[axis] = ui_size(UI_SizeKind_Fixed, (F32)thumb_length);
    desc.size.v[1 - axis] = ui_size(UI_SizeKind_Fixed, 8);
    desc.background_color = ui_rgba(0.4f, 0.4f, 0.4f, 0.8f);
    desc.corner_radius = 5;
    desc.flags = UI_BoxFlag_IgnoreScroll | UI_BoxFlag_NoContentSize | UI_BoxFlag_FloatingX | UI_BoxFlag_FloatingY;
    desc.key_site = UI_KEY_SITE;
    desc.key_index = axis;
    UI_Box *thumb = ui_box_make(&desc);
    U32 signal = ui_signal(thumb);
    if (signal & (UI_Signal_Pressed | UI_Signal_Hovered)) thumb->background_color = ui_rgba(0.3f, 0.3f, 0.3f, 0.9f);

    bool dragging = false;
    if (g_ui->last_mouse_primary_down) {
        if (signal & UI_Signal_Pressed) {
            // The thumb's position is still last frame's, absolute.
            if (s_scrollbar_grab == UI_GRAB_UNSET) s_scrollbar_grab = g_ui->mouse.v[axis] - thumb->position.v[axis];
            // The thumb's wanted edge relative to the parent. With length 200, content 1000 and a
            // track of 158, p = 1 gives offset 0 and p = 158 gives 800.
            F64 p = g_ui->mouse.v[axis] - s_scrollbar_grab - parent->position.v[axis];
            p = fmax(1.0, fmin(p, track));
            // A track of one point leaves no room to move: 0/0 otherwise.
            *value = track > 1 ? (content_length - length) * (p - 1) / (track - 1) : 0;
            dragging = true;
        }
    } else {
        s_scrollbar_grab = UI_GRAB_UNSET;
        *value = round(*value);
    }

    F64 fraction = fmax(0.0, fmin(*value / (content_length - length), 1.0));
    // Replaces last frame's absolute position with one relative to the parent, to which
    // ui_layout_place adds the parent's. It must follow the drag code, which reads the old value.
    // The thumb is 8 wide and starts 10 from the edge, leaving 2 points free.
    thumb->position.v[1 - axis] = area->final_size.v[1 - axis] - 10;
    thumb->position.v[axis] = (F32)(1 + track * fraction);
    return dragging;
}
