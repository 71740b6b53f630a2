// Sheets: the window's alerts and the prompt before an unsaved recording is lost, drawn
// with the UI toolkit over the dimmed window. A sheet takes the mouse (the dimmed area
// swallows clicks) and the keyboard while it is up, and nothing else stops: frames,
// launch URLs, the launcher's answers and the recorder go on underneath. Sheets queue
// and are shown one at a time, in order.
#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "ui/ui_elements.h"

#define APP_SHEET_WIDTH 460

static char *app_strdup_str(Str s) {
    char *copy = (char *)malloc((size_t)s.count + 1);
    Assert(copy);
    if (s.count > 0) memcpy(copy, s.ptr, (size_t)s.count);
    copy[s.count] = 0;
    return copy;
}

static AppSheet *app_sheet_push(App *a, U8 kind, Str title, Str detail) {
    if (a->sheet_count == APP_SHEETS_MAX) return NULL;
    AppSheet *sheet = &a->sheets[a->sheet_count++];
    memset(sheet, 0, sizeof(*sheet));
    sheet->kind = kind;
    sheet->title = app_strdup_str(title);
    sheet->detail = detail.count > 0 ? app_strdup_str(detail) : NULL;
    app_set_needs_redraw(a);
    return sheet;
}

void app_alert(App *a, Str title, Str detail) {
    // The terminal keeps a copy: the sheet goes once it is read. The detail's lines stay
    // lines; within them, what could act on the terminal is escaped.
    print_stderr("quorlin: %#v", title);
    for (I64 start = 0, i = 0; i <= detail.count; i++) {
        if (i < detail.count && detail.ptr[i] != '\n') continue;
        print_stderr(start == 0 ? " %#v" : "\n%#v", Str{detail.ptr + start, i - start});
        start = i + 1;
    }
    print_stderr("\n");
    if (!app_sheet_push(a, APP_SHEET_ALERT, title, detail)) return; // said on the terminal only
    app_platform_raise_window();
}

void app_sheet_prompt_save(App *a, U8 then, U8 otherwise) {
    AppSheet *sheet = app_sheet_push(a, APP_SHEET_SAVE_PROMPT, str_lit("Do you want to save the recording?"),
                                     str_lit("It will be lost if you don't save it."));
    if (!sheet) {
        // No room to ask: nothing is thrown away unasked.
        app_run_then(a, otherwise);
        return;
    }
    sheet->then = then;
    sheet->otherwise = otherwise;
    sheet->focused = APP_PROMPT_SAVE;
    app_platform_raise_window();
}

static void app_sheet_free(AppSheet *sheet) {
    free(sheet->title);
    free(sheet->detail);
    memset(sheet, 0, sizeof(*sheet));
}

void app_sheets_free(App *a) {
    for (U32 i = 0; i < a->sheet_count; i++) app_sheet_free(&a->sheets[i]);
    a->sheet_count = 0;
}

// Takes the sheet at `index` out of the queue, the ones behind it moving up.
static AppSheet app_sheet_take(App *a, U32 index) {
    AppSheet sheet = a->sheets[index];
    memmove(&a->sheets[index], &a->sheets[index + 1], (a->sheet_count - index - 1) * sizeof(AppSheet));
    a->sheet_count--;
    return sheet;
}

static void app_prompt_answered(App *a, U8 then, U8 otherwise, U8 button) {
    switch (button) {
    case APP_PROMPT_DONT_SAVE: app_run_then(a, then); break;
    case APP_PROMPT_SAVE: app_save_document_then(a, then, otherwise); break;
    default: app_run_then(a, otherwise); break;
    }
}

void app_sheet_answer(App *a, U8 button) {
    if (a->sheet_count == 0) return;
    AppSheet sheet = app_sheet_take(a, 0);
    if (sheet.kind == APP_SHEET_SAVE_PROMPT) app_prompt_answered(a, sheet.then, sheet.otherwise, button);
    app_sheet_free(&sheet);
    app_set_needs_redraw(a);
}

void app_sheet_cancel_prompts(App *a) {
    for (U32 i = 0; i < a->sheet_count;) {
        if (a->sheets[i].kind != APP_SHEET_SAVE_PROMPT) {
            i++;
            continue;
        }
        AppSheet sheet = app_sheet_take(a, i);
        app_run_then(a, sheet.otherwise);
        app_sheet_free(&sheet);
    }
}

// ---- The buttons -------------------------------------------------------------------------

struct AppSheetButton {
    U8 answer;
    const char *label;
    bool primary;
};

// The buttons of a sheet, left to right (the order Tab moves in).
static U32 app_sheet_buttons(const AppSheet *sheet, AppSheetButton out[3]) {
    if (sheet->kind == APP_SHEET_SAVE_PROMPT) {
        out[0] = AppSheetButton{APP_PROMPT_DONT_SAVE, "Don't Save", false};
        out[1] = AppSheetButton{APP_PROMPT_CANCEL, "Cancel", false};
        out[2] = AppSheetButton{APP_PROMPT_SAVE, "Save\xE2\x80\xA6", true};
        return 3;
    }
    out[0] = AppSheetButton{0, "OK", true};
    return 1;
}

static U8 app_sheet_cancel_answer(const AppSheet *sheet) {
    return sheet->kind == APP_SHEET_SAVE_PROMPT ? APP_PROMPT_CANCEL : 0;
}

bool app_sheet_key(App *a, I32 key, U8 mods) {
    if (a->sheet_count == 0) return false;
    AppSheet *sheet = &a->sheets[0];
    AppSheetButton buttons[3];
    U32 count = app_sheet_buttons(sheet, buttons);
    U32 at = 0;
    for (U32 i = 0; i < count; i++) {
        if (buttons[i].answer == sheet->focused) at = i;
    }
    bool ctrl = (mods & APP_MOD_CTRL) != 0;
    if (key == APP_KEY_ESCAPE) {
        app_sheet_answer(a, app_sheet_cancel_answer(sheet));
    } else if (key == APP_KEY_RETURN || key == ' ') {
        app_sheet_answer(a, sheet->focused);
    } else if (ctrl && key == 'd' && sheet->kind == APP_SHEET_SAVE_PROMPT) {
        app_sheet_answer(a, APP_PROMPT_DONT_SAVE);
    } else if (key == APP_KEY_TAB || key == APP_KEY_LEFT || key == APP_KEY_RIGHT) {
        bool back = key == APP_KEY_LEFT || (key == APP_KEY_TAB && (mods & APP_MOD_SHIFT));
        at = back ? (at + count - 1) % count : (at + 1) % count;
        sheet->focused = buttons[at].answer;
        app_set_needs_redraw(a);
    }
    // While a sheet is up no other key reaches the window.
    return true;
}

// ---- Drawing ------------------------------------------------------------------------------

static void app_sheet_text(Str text, Vec4F32 color) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = ui_size(UI_SizeKind_Fill, 0), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.text = text;
    d.text_color = color;
    d.wrap_text = 1;
    ui_box_make(&d);
}

// True when clicked.
static bool app_sheet_button(const AppSheetButton *button, bool focused, U64 index) {
    UI_BoxDesc d = ui_desc_base();
    d.size.width = ui_size(UI_SizeKind_Fit, 0), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.corner_radius = 5;
    d.layout_axis = 0;
    d.key_site = UI_KEY_SITE;
    d.key_index = index;
    UI_Box *box = ui_box_make(&d);
    ui_push_parent(box);
    ui_padded_label(str_from_cstr(button->label), 14, 5, button->primary ? Vec4F32{1, 1, 1, 1} : ui_grey(0.1f));
    ui_pop_parent();
    U32 signal = ui_signal(box);
    F32 k = (signal & UI_Signal_Pressed) ? 0.8f : (signal & UI_Signal_Hovered) ? 0.9f : 1.0f;
    box->background_color = button->primary ? Vec4F32{0.19f * k, 0.43f * k, 0.9f * k, 1} : ui_grey(0.96f * k);
    // The keyboard's button wears a ring; the others a hairline.
    box->border_color = focused ? Vec4F32{0.2f, 0.45f, 0.95f, 1} : ui_grey(0.78f);
    box->border_thickness = focused ? 2.0f : (button->primary ? 0.0f : 1.0f);
    if (focused && button->primary) box->border_color = Vec4F32{0.08f, 0.2f, 0.55f, 1};
    return (signal & UI_Signal_Clicked) != 0;
}

void app_sheet_overlay(AppState *, F32 width, F32 height) {
    App *a = &g_app;
    if (a->sheet_count == 0) return;
    AppSheet *sheet = &a->sheets[0];

    // The dimmed window takes every click that misses the sheet.
    UI_BoxDesc dim = ui_desc_base();
    dim.size.width = ui_size(UI_SizeKind_Fixed, width), dim.size.height = ui_size(UI_SizeKind_Fixed, height);
    dim.has_x = dim.has_y = true;
    dim.background_color = Vec4F32{0.1f, 0.1f, 0.12f, 0.35f};
    dim.key_site = UI_KEY_SITE;
    UI_Box *backdrop = ui_box_make(&dim);
    ui_signal(backdrop);

    F32 card_width = width - 32 < APP_SHEET_WIDTH ? width - 32 : APP_SHEET_WIDTH;
    if (card_width < 120) card_width = 120;
    UI_BoxDesc d = ui_desc_base();
    d.size.width = ui_size(UI_SizeKind_Fixed, card_width), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.has_x = d.has_y = true;
    d.key_site = UI_KEY_SITE;
    UI_Box *card = ui_box_make(&d);
    // Centred across, a third of the way down, from the height it had last frame.
    F32 card_height = card->final_size.y > 0 ? card->final_size.y : 160;
    F32 y = (height - card_height) / 3;
    card->position = Vec2F32{(width - card_width) / 2, y > 12 ? y : 12};
    card->flags |= UI_BoxFlag_FloatingX | UI_BoxFlag_FloatingY | UI_BoxFlag_DropShadow;
    card->background_color = ui_grey(1);
    card->border_color = ui_grey(0.8f);
    card->border_thickness = 1;
    card->corner_radius = 10;
    card->padding = 20;
    card->child_gap = 10;
    ui_signal(card);
    ui_push_parent(card);
    app_sheet_text(str_from_cstr(sheet->title), ui_grey(0.05f));
    if (sheet->detail) app_sheet_text(str_from_cstr(sheet->detail), ui_grey(0.35f));
    ui_spacer(6);

    UI_BoxDesc row = ui_desc_base();
    row.size.width = ui_size(UI_SizeKind_Fill, 0), row.size.height = ui_size(UI_SizeKind_Fit, 0);
    row.layout_axis = 0;
    row.child_gap = 8;
    row.child_align_y = 1;
    ui_push_parent(ui_box_make(&row));
    AppSheetButton buttons[3];
    U32 count = app_sheet_buttons(sheet, buttons);
    I32 clicked = -1;
    for (U32 i = 0; i < count; i++) {
        // "Don't Save" stands apart at the left, as destructive choices do.
        if (i == count - 2 || count == 1) ui_spacer(-1);
        if (app_sheet_button(&buttons[i], buttons[i].answer == sheet->focused, i)) clicked = buttons[i].answer;
    }
    ui_pop_parent();
    if (sheet->kind == APP_SHEET_SAVE_PROMPT) {
        // Return presses the button with the ring, whichever it is now.
        const char *focused = "";
        for (U32 i = 0; i < count; i++) {
            if (buttons[i].answer == sheet->focused) focused = buttons[i].label;
        }
        app_sheet_text(ui_str_pushf("Return: %s    Escape: Cancel    Ctrl+D: Don't Save", focused), ui_grey(0.6f));
    }
    ui_pop_parent();
    if (clicked >= 0) app_sheet_answer(a, (U8)clicked);
}
