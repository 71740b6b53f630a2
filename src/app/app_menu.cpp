// The window's menu, drawn with the UI toolkit: a "Menu" button and, while it is open,
// a list of the commands with their shortcuts over everything else. A click outside
// the list closes it; the keyboard moves in it with Tab, Shift+Tab and the arrows and
// runs a row with Return. The sheets are drawn above the menu.
#include "app/app.h"
#include "ui/ui_elements.h"

static const U8 g_menu_items[] = {
    APP_COMMAND_NEW,      APP_COMMAND_OPEN,     APP_COMMAND_SAVE,          APP_COMMAND_NONE,
    APP_COMMAND_ZOOM_IN,  APP_COMMAND_ZOOM_OUT, APP_COMMAND_ZOOM_ALL,      APP_COMMAND_FAILED,
    APP_COMMAND_CRITICAL_PATH, APP_COMMAND_NONE, APP_COMMAND_STOP,     APP_COMMAND_INSTALL_CLI,
    APP_COMMAND_NONE,     APP_COMMAND_QUIT,
};

#define APP_MENU_WIDTH 290

static U64 g_menu_button_key;
static U8 g_menu_chosen; // the command clicked this frame, run after it

static void app_menu_button(AppState *) {
    App *a = &g_app;
    UI_BoxDesc d = ui_desc_base();
    d.size.width = ui_size(UI_SizeKind_Fit, 0), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.border_color = ui_grey(0.8f);
    d.border_thickness = 1;
    d.corner_radius = 5;
    d.layout_axis = 0;
    d.key_site = UI_KEY_SITE;
    UI_Box *button = ui_box_make(&d);
    g_menu_button_key = button->key;
    ui_push_parent(button);
    ui_padded_label(str_lit("Menu"), 10, 4, ui_grey(0.15f)); // as tall as the bar's other buttons
    ui_pop_parent();
    U32 signal = ui_signal(button);
    button->background_color = (signal & UI_Signal_Pressed) || a->menu_open ? ui_grey(0.88f)
                               : (signal & UI_Signal_Hovered)                ? ui_grey(0.95f)
                                                                              : ui_grey(1);
    if (signal & UI_Signal_Clicked) {
        a->menu_open = !a->menu_open;
        a->menu_focus = -1;
    }
}

static void app_menu_item(U8 command, U64 index) {
    App *a = &g_app;
    if (command == APP_COMMAND_NONE) {
        UI_BoxDesc line = ui_desc_base();
        line.size.width = ui_size(UI_SizeKind_Fill, 0), line.size.height = ui_size(UI_SizeKind_Fixed, 1);
        line.background_color = ui_grey(0.88f);
        ui_box_make(&line);
        return;
    }
    bool enabled = app_command_enabled(a, command);
    UI_BoxDesc d = ui_desc_base();
    d.size.width = ui_size(UI_SizeKind_Fill, 0), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.layout_axis = 0;
    d.corner_radius = 4;
    d.key_site = UI_KEY_SITE;
    d.key_index = index;
    UI_Box *row = ui_box_make(&d);
    ui_push_parent(row);
    Vec4F32 color = ui_grey(enabled ? 0.1f : 0.65f);
    ui_spacer(8);
    ui_label(str_from_cstr(app_command_label(a, command)), color, 4);
    ui_spacer(-1);
    ui_label(str_from_cstr(app_command_shortcut(command)), ui_grey(enabled ? 0.5f : 0.75f), 4);
    ui_spacer(8);
    ui_pop_parent();
    if (!enabled) return;
    U32 signal = ui_signal(row);
    if (signal & UI_Signal_Pressed) row->background_color = Vec4F32{0.78f, 0.86f, 0.98f, 1};
    else if ((signal & UI_Signal_MouseOver) || (I32)index == a->menu_focus) row->background_color = Vec4F32{0.88f, 0.92f, 0.99f, 1};
    if ((I32)index == a->menu_focus) {
        // The row Return runs wears a ring, apart from the one under the mouse.
        row->border_color = Vec4F32{0.2f, 0.45f, 0.95f, 1};
        row->border_thickness = 1.5f;
    }
    if (signal & UI_Signal_Clicked) g_menu_chosen = command;
}

static void app_menu_list(F32 width, F32 height) {
    App *a = &g_app;
    if (!a->menu_open) return;
    // Under the list, a transparent box over the whole window takes the clicks that
    // miss the list: they close the menu.
    UI_BoxDesc catcher = ui_desc_base();
    catcher.size.width = ui_size(UI_SizeKind_Fixed, width), catcher.size.height = ui_size(UI_SizeKind_Fixed, height);
    catcher.has_x = catcher.has_y = true;
    catcher.key_site = UI_KEY_SITE;
    UI_Box *outside = ui_box_make(&catcher);
    if (ui_signal(outside) & UI_Signal_Clicked) a->menu_open = false;

    UI_Box *button = ui_box_from_key(g_menu_button_key);
    F32 x = 8, y = 36;
    if (!ui_box_is_nil(button)) x = button->position.x, y = button->position.y + button->final_size.y + 4;
    UI_BoxDesc d = ui_desc_base();
    // Rows fill the list's width, so the list has a width of its own.
    d.size.width = ui_size(UI_SizeKind_Fixed, APP_MENU_WIDTH), d.size.height = ui_size(UI_SizeKind_Fit, 0);
    d.has_x = d.has_y = true;
    d.x = x, d.y = y;
    d.background_color = ui_grey(1);
    d.border_color = ui_grey(0.8f);
    d.border_thickness = 1;
    d.corner_radius = 6;
    d.padding = 4;
    d.child_gap = 2;
    d.flags = UI_BoxFlag_DropShadow;
    d.key_site = UI_KEY_SITE;
    ui_push_parent(ui_box_make(&d));
    for (U64 i = 0; i < sizeof(g_menu_items); i++) app_menu_item(g_menu_items[i], i);
    ui_pop_parent();
}

static void app_menu_overlay(AppState *app, F32 width, F32 height) {
    app_menu_list(width, height);
    app_sheet_overlay(app, width, height);
}

bool app_menu_key(App *a, I32 key, U8 mods) {
    if (!a->menu_open) return false;
    I32 count = (I32)sizeof(g_menu_items);
    if (key == APP_KEY_ESCAPE) {
        a->menu_open = false;
    } else if (key == APP_KEY_RETURN || key == ' ') {
        if (a->menu_focus >= 0 && a->menu_focus < count) app_run_command(a, g_menu_items[a->menu_focus]);
    } else if (key == APP_KEY_TAB || key == APP_KEY_UP || key == APP_KEY_DOWN) {
        I32 step = key == APP_KEY_UP || (key == APP_KEY_TAB && (mods & APP_MOD_SHIFT)) ? -1 : 1;
        I32 at = a->menu_focus < 0 ? (step > 0 ? -1 : count) : a->menu_focus;
        // The next row that runs something: separators and disabled commands are passed.
        for (I32 i = 0; i < count; i++) {
            at = (at + step + count) % count;
            U8 command = g_menu_items[at];
            if (command != APP_COMMAND_NONE && app_command_enabled(a, command)) break;
        }
        a->menu_focus = at;
    } else {
        return false; // the shortcuts still work with the menu open
    }
    app_set_needs_redraw(a);
    return true;
}

void app_menu_connect(void) {
    g_viewer_shell.menu_button = app_menu_button;
    g_viewer_shell.menu_overlay = app_menu_overlay;
}

// The command the menu's list chose in the frame just built (APP_COMMAND_NONE if none).
U8 app_menu_take_chosen(void) {
    U8 command = g_menu_chosen;
    g_menu_chosen = APP_COMMAND_NONE;
    return command;
}
