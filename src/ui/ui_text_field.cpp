#include "ui/ui_text_field.h"

#include <math.h>
#include <string.h>

#include "ui/ui_elements.h"

// Between the box's inner edge and the text, on the left and the right.
#define UI_TEXT_FIELD_INSET 5.0f
// Right of the trailing label.
#define UI_TEXT_FIELD_TRAILING_MARGIN 6.0f

static const Vec4F32 UI_TEXT_FIELD_BORDER = {0.78f, 0.78f, 0.78f, 1};
static const Vec4F32 UI_TEXT_FIELD_RING = {0.2f, 0.45f, 0.95f, 1}; // the focus ring of the sheets' buttons
static const Vec4F32 UI_TEXT_FIELD_SELECTION = {0.7f, 0.82f, 1.0f, 1};
static const Vec4F32 UI_TEXT_FIELD_PLACEHOLDER = {0.6f, 0.6f, 0.6f, 1};
static const Vec4F32 UI_TEXT_FIELD_TRAILING = {0.45f, 0.45f, 0.45f, 1};

// ---- The text -------------------------------------------------------------------------

static bool ui_utf8_continuation(U8 byte) { return (byte & 0xC0) == 0x80; }

static U32 ui_text_edit_next(const UI_TextEdit *edit, U32 at) {
    if (at >= edit->count) return edit->count;
    at++;
    while (at < edit->count && ui_utf8_continuation(edit->buffer[at])) at++;
    return at;
}

static U32 ui_text_edit_previous(const UI_TextEdit *edit, U32 at) {
    if (at == 0) return 0;
    at--;
    while (at > 0 && ui_utf8_continuation(edit->buffer[at])) at--;
    return at;
}

// Words are runs of letters, digits, '_' and anything beyond ASCII; the rest
// (spaces, '/', '.', '-') separates them.
static bool ui_word_byte(U8 byte) {
    return byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
}

// The start of the word before `at` (separators before it skipped).
static U32 ui_text_edit_word_left(const UI_TextEdit *edit, U32 at) {
    while (at > 0 && !ui_word_byte(edit->buffer[at - 1])) at = ui_text_edit_previous(edit, at);
    while (at > 0 && ui_word_byte(edit->buffer[at - 1])) at = ui_text_edit_previous(edit, at);
    return at;
}

// The end of the word after `at` (separators before it skipped).
static U32 ui_text_edit_word_right(const UI_TextEdit *edit, U32 at) {
    while (at < edit->count && !ui_word_byte(edit->buffer[at])) at = ui_text_edit_next(edit, at);
    while (at < edit->count && ui_word_byte(edit->buffer[at])) at = ui_text_edit_next(edit, at);
    return at;
}

static U32 ui_text_edit_selection_start(const UI_TextEdit *edit) { return edit->caret < edit->anchor ? edit->caret : edit->anchor; }
static U32 ui_text_edit_selection_end(const UI_TextEdit *edit) { return edit->caret > edit->anchor ? edit->caret : edit->anchor; }

// Removes [start, end) and leaves the caret, unselected, at `start`.
static void ui_text_edit_remove(UI_TextEdit *edit, U32 start, U32 end) {
    Assert(start <= end && end <= edit->count);
    memmove(edit->buffer + start, edit->buffer + end, edit->count - end);
    edit->count -= end - start;
    edit->caret = edit->anchor = start;
    if (end > start) edit->version++;
}

Str ui_text_edit_str(UI_TextEdit *edit) { return Str{edit->buffer, (I64)edit->count}; }

void ui_text_edit_set(UI_TextEdit *edit, Str text) {
    ui_text_edit_remove(edit, 0, edit->count);
    ui_text_edit_insert(edit, text);
}

void ui_text_edit_select_all(UI_TextEdit *edit) {
    edit->anchor = 0;
    edit->caret = edit->count;
}

bool ui_text_edit_insert(UI_TextEdit *edit, Str text) {
    U32 start = ui_text_edit_selection_start(edit), end = ui_text_edit_selection_end(edit);
    U32 room = UI_TEXT_EDIT_MAX - (edit->count - (end - start));
    // What is kept of `text`, gathered first: the selection stays when nothing is.
    U8 kept[UI_TEXT_EDIT_MAX];
    U32 kept_count = 0;
    for (I64 i = 0; i < text.count;) {
        I64 length = utf8_valid_length(text.ptr + i, text.count - i);
        if (length == 0) { // an invalid byte
            i++;
            continue;
        }
        U32 codepoint = utf8_decode(text.ptr + i, length).codepoint;
        // C0 and C1 controls (newlines and tabs among them), DEL, and the Unicode line
        // and paragraph separators.
        bool control = codepoint < 0x20 || (codepoint >= 0x7F && codepoint < 0xA0) || codepoint == 0x2028 || codepoint == 0x2029;
        if (!control) {
            if (kept_count + (U32)length > room) break; // never a code point cut
            memcpy(kept + kept_count, text.ptr + i, (size_t)length);
            kept_count += (U32)length;
        }
        i += length;
    }
    if (kept_count == 0) return false;
    ui_text_edit_remove(edit, start, end);
    memmove(edit->buffer + start + kept_count, edit->buffer + start, edit->count - start);
    memcpy(edit->buffer + start, kept, kept_count);
    edit->count += kept_count;
    edit->caret = edit->anchor = start + kept_count;
    edit->version++;
    return true;
}

// Moves the caret to `to`; with Shift the anchor stays (the selection grows or shrinks),
// else it follows.
static U32 ui_text_edit_move(UI_TextEdit *edit, U32 to, bool extend) {
    U32 caret = edit->caret, anchor = edit->anchor;
    edit->caret = to;
    if (!extend) edit->anchor = to;
    return edit->caret != caret || edit->anchor != anchor ? UI_TextAction_Moved : UI_TextAction_Handled;
}

static void ui_text_edit_copy(UI_TextEdit *edit) {
    U32 start = ui_text_edit_selection_start(edit), end = ui_text_edit_selection_end(edit);
    if (end > start && g_ui && g_ui->clipboard_write_func) g_ui->clipboard_write_func(Str{edit->buffer + start, (I64)(end - start)});
}

static U32 ui_text_edit_paste(UI_TextEdit *edit) {
    if (!g_ui || !g_ui->clipboard_read_func) return UI_TextAction_Handled;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    bool edited = ui_text_edit_insert(edit, g_ui->clipboard_read_func(scratch.arena));
    scratch_end(scratch);
    return edited ? UI_TextAction_Edited : UI_TextAction_Handled;
}

U32 ui_text_edit_key(UI_TextEdit *edit, U32 key, U8 mods) {
    bool shift = (mods & UI_MOD_SHIFT) != 0, ctrl = (mods & UI_MOD_CTRL) != 0;
    U32 start = ui_text_edit_selection_start(edit), end = ui_text_edit_selection_end(edit);
    bool selected = end > start;
    U64 version = edit->version;
    switch (key) {
    case UI_KEY_RETURN: return shift ? UI_TextAction_SubmitBack : UI_TextAction_Submit;
    case UI_KEY_ESCAPE: return UI_TextAction_Cancel;
    case UI_KEY_LEFT:
        if (selected && !shift) return ui_text_edit_move(edit, start, false);
        return ui_text_edit_move(edit, ctrl ? ui_text_edit_word_left(edit, edit->caret) : ui_text_edit_previous(edit, edit->caret), shift);
    case UI_KEY_RIGHT:
        if (selected && !shift) return ui_text_edit_move(edit, end, false);
        return ui_text_edit_move(edit, ctrl ? ui_text_edit_word_right(edit, edit->caret) : ui_text_edit_next(edit, edit->caret), shift);
    case UI_KEY_HOME: return ui_text_edit_move(edit, 0, shift);
    case UI_KEY_END: return ui_text_edit_move(edit, edit->count, shift);
    case UI_KEY_BACKSPACE:
        if (selected) ui_text_edit_remove(edit, start, end);
        else ui_text_edit_remove(edit, ctrl ? ui_text_edit_word_left(edit, edit->caret) : ui_text_edit_previous(edit, edit->caret), edit->caret);
        return edit->version != version ? UI_TextAction_Edited : UI_TextAction_Handled;
    case UI_KEY_DELETE:
        if (selected) ui_text_edit_remove(edit, start, end);
        else ui_text_edit_remove(edit, edit->caret, ctrl ? ui_text_edit_word_right(edit, edit->caret) : ui_text_edit_next(edit, edit->caret));
        return edit->version != version ? UI_TextAction_Edited : UI_TextAction_Handled;
    default: break;
    }
    if (key >= 0x100) return UI_TextAction_None; // Tab, Up, Down, Page Up and Down
    if (ctrl) {
        switch (key | 0x20) { // Shift with Ctrl changes nothing here
        case 'a': {
            bool moved = edit->anchor != 0 || edit->caret != edit->count;
            ui_text_edit_select_all(edit);
            return moved ? UI_TextAction_Moved : UI_TextAction_Handled;
        }
        case 'c': ui_text_edit_copy(edit); return UI_TextAction_Handled;
        case 'x':
            ui_text_edit_copy(edit);
            ui_text_edit_remove(edit, start, end);
            return selected ? UI_TextAction_Edited : UI_TextAction_Handled;
        case 'v': return ui_text_edit_paste(edit);
        default: return UI_TextAction_None; // the window's shortcuts
        }
    }
    // A printable key: its text comes as text input.
    return key >= 0x20 && key != 0x7F ? UI_TextAction_Handled : UI_TextAction_None;
}

// ---- The focus --------------------------------------------------------------------------

void ui_text_edit_focus(UI_TextEdit *edit) {
    if (!g_ui) return; // no UI yet: nothing could deliver keys to it
    g_ui->text_focus = edit;
    g_ui->text_focus_build_index = g_ui->build_index;
}

void ui_text_edit_blur(UI_TextEdit *edit) {
    if (g_ui && g_ui->text_focus == edit) g_ui->text_focus = NULL;
}

bool ui_text_focus_key(U32 key, U8 mods, U32 *action) {
    U32 result = UI_TextAction_None;
    if (g_ui && g_ui->text_focus) result = ui_text_edit_key(g_ui->text_focus, key, mods);
    if (action) *action = result;
    return result != UI_TextAction_None;
}

bool ui_text_focus_insert(Str text) {
    if (!g_ui || !g_ui->text_focus) return false;
    ui_text_edit_insert(g_ui->text_focus, text);
    return true;
}

// ---- The element ---------------------------------------------------------------------------

// A prefix's width, where the caret after it goes. The real typeface's measure adds
// characters one by one, as the line breaker does, while a line is drawn kerned: the
// caret must land where the glyphs are, so with real text the kerned width is taken.
static F32 ui_text_field_measure(Str text) {
    if (g_ui->text_measure_func == text_measure) return text_line_width(text);
    return g_ui->text_measure_func ? g_ui->text_measure_func(text, false, 0).x : 0;
}

// The boundary nearest to `x`, points from the text's start: a point in a character's
// right half is after it.
static U32 ui_text_field_hit(UI_TextEdit *edit, F32 x) {
    F32 left = 0;
    for (U32 at = 0; at < edit->count;) {
        U32 next = ui_text_edit_next(edit, at);
        F32 right = ui_text_field_measure(Str{edit->buffer, (I64)next});
        if (x < (left + right) * 0.5f) return at;
        left = right;
        at = next;
    }
    return edit->count;
}

// A box placed by the field within its text area, `x` and `y` relative to the area.
static UI_Box *ui_text_field_piece(F32 x, F32 y, F32 w, F32 h, Vec4F32 color) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fixed, w);
    desc.size.height = ui_size(UI_SizeKind_Fixed, h);
    desc.background_color = color;
    desc.border_thickness = 0;
    desc.has_x = desc.has_y = true;
    desc.x = x, desc.y = y;
    return ui_box_make(&desc);
}

U32 ui_text_field(U64 key_site, U64 key_index, UI_TextEdit *edit, Str placeholder, F32 width, Str trailing) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fixed, width);
    desc.size.height = ui_size(UI_SizeKind_Fixed, UI_TEXT_FIELD_HEIGHT);
    desc.background_color = Vec4F32{1, 1, 1, 1};
    desc.border_color = UI_TEXT_FIELD_BORDER;
    desc.corner_radius = 4;
    desc.padding = 1;
    desc.layout_axis = 0;
    desc.child_align_y = 1;
    desc.key_site = key_site;
    desc.key_index = key_index;
    UI_Box *box = ui_box_make(&desc);

    // The mouse, against last frame's rectangle and scroll (what was on screen).
    F32 text_left = box->position.x + desc.padding + UI_TEXT_FIELD_INSET - edit->scroll;
    if (g_ui->press_began) {
        if (box->key != 0 && g_ui->press_box == box->key) {
            ui_text_edit_focus(edit);
            edit->caret = edit->anchor = ui_text_field_hit(edit, g_ui->mouse_down_pos.x - text_left);
        } else {
            ui_text_edit_blur(edit);
        }
    }
    bool focused = g_ui->text_focus == edit;
    if (focused && box->key != 0 && g_ui->mouse_down_box == box->key) edit->caret = ui_text_field_hit(edit, g_ui->mouse.x - text_left);

    U32 result = 0;
    if (focused && !edit->focused) result |= UI_TextField_Focused;
    if (!focused && edit->focused) result |= UI_TextField_Blurred;
    if (edit->version != edit->version_built) result |= UI_TextField_Edited;
    edit->focused = focused;
    edit->version_built = edit->version;
    if (focused) g_ui->text_focus_build_index = g_ui->build_index;
    if (focused) {
        box->border_color = UI_TEXT_FIELD_RING;
        box->border_thickness = 2;
    }

    // Scrolled so that the caret stays in view, and no further than the text needs.
    F32 trailing_width = trailing.count > 0 ? ui_text_field_measure(trailing) + UI_TEXT_FIELD_TRAILING_MARGIN : 0;
    F32 view = width - 2 * desc.padding - 2 * UI_TEXT_FIELD_INSET - trailing_width;
    if (view < 1) view = 1;
    Str text = ui_text_edit_str(edit);
    F32 text_width = ui_text_field_measure(text);
    F32 caret_x = ui_text_field_measure(str_prefix(text, edit->caret));
    if (caret_x - edit->scroll > view) edit->scroll = caret_x - view;
    if (caret_x < edit->scroll) edit->scroll = caret_x;
    if (edit->scroll > text_width - view) edit->scroll = text_width - view;
    if (edit->scroll < 0) edit->scroll = 0;

    F32 line_height = g_ui->text_measure_func ? g_ui->text_measure_func(str_lit("M"), false, 0).y : 14;
    F32 area_height = UI_TEXT_FIELD_HEIGHT - 2 * desc.padding;
    F32 text_y = floorf((area_height - line_height) * 0.5f);
    F32 origin = UI_TEXT_FIELD_INSET - edit->scroll;

    ui_push_parent(box);
    UI_BoxDesc area_desc = ui_desc_base();
    area_desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    area_desc.size.height = ui_size(UI_SizeKind_Fill, 0);
    area_desc.flags = UI_BoxFlag_Clip;
    area_desc.border_thickness = 0;
    ui_push_parent(ui_box_make(&area_desc));
    if (focused && edit->caret != edit->anchor) {
        F32 x0 = ui_text_field_measure(str_prefix(text, ui_text_edit_selection_start(edit)));
        F32 x1 = ui_text_field_measure(str_prefix(text, ui_text_edit_selection_end(edit)));
        ui_text_field_piece(origin + x0, text_y, x1 - x0, line_height, UI_TEXT_FIELD_SELECTION);
    }
    UI_BoxDesc text_desc = ui_desc_base();
    text_desc.size.width = ui_size(UI_SizeKind_Fit, 0);
    text_desc.size.height = ui_size(UI_SizeKind_Fit, 0);
    text_desc.border_thickness = 0;
    text_desc.has_x = text_desc.has_y = true;
    text_desc.x = text.count > 0 ? origin : UI_TEXT_FIELD_INSET;
    text_desc.y = text_y;
    text_desc.text = text.count > 0 ? text : placeholder;
    text_desc.text_color = text.count > 0 ? Vec4F32{0, 0, 0, 1} : UI_TEXT_FIELD_PLACEHOLDER;
    ui_box_make(&text_desc);
    // Steady, on a whole point: the window draws frames only on input, so it cannot blink.
    if (focused) ui_text_field_piece(floorf(origin + caret_x + 0.5f), text_y, 1, line_height, Vec4F32{0, 0, 0, 1});
    ui_pop_parent();

    if (trailing.count > 0) {
        ui_label(trailing, UI_TEXT_FIELD_TRAILING, 0)->border_thickness = 0;
        UI_BoxDesc margin = ui_desc_base();
        margin.size.width = ui_size(UI_SizeKind_Fixed, UI_TEXT_FIELD_TRAILING_MARGIN);
        margin.size.height = ui_size(UI_SizeKind_Fixed, 0);
        margin.border_thickness = 0;
        ui_box_make(&margin);
    }
    ui_pop_parent();
    return result;
}
