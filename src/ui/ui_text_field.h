// A single-line text field: an editing state the owner keeps (UI_TextEdit), plain
// functions that edit it (table-testable, no window needed), and the element that draws
// it and takes the mouse. At most one field has the keyboard, `g_ui->text_focus`.
//
// The text is UTF-8 of at most UI_TEXT_EDIT_MAX bytes, always valid and free of control
// characters and line breaks (insertion drops them, and invalid bytes). The caret and
// the anchor are byte offsets on code point boundaries; the selection is
// [min(caret, anchor), max(caret, anchor)), empty when they are equal.
//
// How an owner uses it (a search field in a bar, say):
//
//   static UI_TextEdit edit;            // in the owner's state; zero is an empty field
//   // Ctrl+F: show the field and give it the keyboard, its old text selected.
//   ui_text_edit_select_all(&edit); ui_text_edit_focus(&edit);
//   // Each frame while the field is shown:
//   U32 r = ui_text_field(UI_KEY_SITE, 0, &edit, str_lit("Search"), 240, count_label);
//   if (r & UI_TextField_Edited) ...search again for ui_text_edit_str(&edit)...
//   if (r & UI_TextField_Blurred) ...a click elsewhere took the keyboard away...
//   // Closing it: stop building it (the focus goes at the end of that frame) or call
//   // ui_text_edit_blur(&edit) at once. Call ui_text_edit_blur before the UI_TextEdit's
//   // memory goes away: typed text is delivered to the focused field between frames.
//
// Keys. The window delivers typed text itself (SDL text input goes to
// ui_text_focus_insert while a field has the focus and neither a sheet nor the menu
// is up). The application's key handler
// offers every key press to ui_text_focus_key first; when that returns true the key was
// the field's and `*action` says what happened (UI_TextAction_*): Submit on Return,
// SubmitBack on Shift+Return, Cancel on Escape, Edited or Moved for editing keys, and
// Handled for keys taken without effect, among them plain printable keys (their text
// arrives separately as text input, so 'c' must not also run the window's command).
// False means the key is not a field key (Tab, Up, Down, Page Up/Down, Ctrl with
// other letters than A, C, X and V, or no field focused): the application handles it.
//
// The application's keys (src/app/app.h) map to the toolkit's one to one: a character
// ('a'..'z', ' ', '+', '-', '.', '0', ...) is passed as itself, and
//   APP_KEY_RETURN -> UI_KEY_RETURN      APP_KEY_ESCAPE -> UI_KEY_ESCAPE
//   APP_KEY_TAB -> UI_KEY_TAB            APP_KEY_LEFT -> UI_KEY_LEFT
//   APP_KEY_RIGHT -> UI_KEY_RIGHT        APP_KEY_UP -> UI_KEY_UP
//   APP_KEY_DOWN -> UI_KEY_DOWN          APP_KEY_PAGE_UP -> UI_KEY_PAGE_UP
//   APP_KEY_PAGE_DOWN -> UI_KEY_PAGE_DOWN APP_KEY_HOME -> UI_KEY_HOME
//   APP_KEY_END -> UI_KEY_END            APP_KEY_BACKSPACE -> UI_KEY_BACKSPACE
//   APP_KEY_DELETE -> UI_KEY_DELETE      any other AppKey -> 0 (not a field key)
// with APP_MOD_SHIFT -> UI_MOD_SHIFT and APP_MOD_CTRL -> UI_MOD_CTRL.
//
// Editing keys: Left/Right move by a code point (Ctrl: by word) and collapse a
// selection to its edge; Home/End go to the ends; Shift with any of them extends the
// selection. Backspace/Delete remove the selection, else a code point (Ctrl: a word).
// Ctrl+A selects all; Ctrl+C copies the selection, Ctrl+X cuts it, Ctrl+V pastes over
// it, through the clipboard functions of the UI state.
#pragma once

#include "ui/ui_core.h"

// ---- Types ---------------------------------------------------------------------

#define UI_TEXT_EDIT_MAX 256
// The element's height in points.
#define UI_TEXT_FIELD_HEIGHT 24

struct UI_TextEdit {
    U8 buffer[UI_TEXT_EDIT_MAX]; // not terminated
    U32 count;                   // bytes of text
    U32 caret, anchor;
    bool focused;      // whether the field had the keyboard when it was last built
    F32 scroll;        // points the text is moved left by, to keep the caret in view
    U64 version;       // bumped at every change of the text
    U64 version_built; // `version` when the field was last built
};

// Keys: characters are their own code (below 0x100); the others follow.
enum : U32 {
    UI_KEY_RETURN = 0x100,
    UI_KEY_ESCAPE,
    UI_KEY_TAB,
    UI_KEY_LEFT,
    UI_KEY_RIGHT,
    UI_KEY_UP,
    UI_KEY_DOWN,
    UI_KEY_PAGE_UP,
    UI_KEY_PAGE_DOWN,
    UI_KEY_HOME,
    UI_KEY_END,
    UI_KEY_BACKSPACE,
    UI_KEY_DELETE,
};

enum : U8 {
    UI_MOD_SHIFT = 1,
    UI_MOD_CTRL = 2,
};

// What a key did, for the field's owner.
enum UI_TextAction : U32 {
    UI_TextAction_None = 0,   // not a field key: the application handles it
    UI_TextAction_Handled,    // taken, nothing changed (a printable key, a copy, Backspace at the start)
    UI_TextAction_Edited,     // the text changed
    UI_TextAction_Moved,      // the caret or the selection moved; the text is the same
    UI_TextAction_Submit,     // Return
    UI_TextAction_SubmitBack, // Shift+Return
    UI_TextAction_Cancel,     // Escape
};

// What ui_text_field reports, as flags.
enum : U32 {
    UI_TextField_Focused = 1, // got the keyboard since the last frame (a click in it, ui_text_edit_focus)
    UI_TextField_Blurred = 2, // lost it since the last frame (a click elsewhere, another field)
    UI_TextField_Edited = 4,  // the text changed since the last frame
};

// ---- Functions -----------------------------------------------------------------

// The text (a slice of the buffer, valid until the next edit).
Str ui_text_edit_str(UI_TextEdit *edit);
// Replaces the whole text (filtered as typed text is), the caret at its end.
void ui_text_edit_set(UI_TextEdit *edit, Str text);
void ui_text_edit_select_all(UI_TextEdit *edit);
// Inserts `text` at the caret in place of the selection: control characters, line
// breaks and invalid UTF-8 dropped, cut at the last whole code point that fits. True
// when the text changed; nothing changes when nothing of `text` is left.
bool ui_text_edit_insert(UI_TextEdit *edit, Str text);
// One key press (UI_KEY_* or a character, UI_MOD_* flags) applied to the field as if it
// had the keyboard: a UI_TextAction. Ctrl+C, X and V use g_ui's clipboard functions.
U32 ui_text_edit_key(UI_TextEdit *edit, U32 key, U8 mods);

// The keyboard focus. Focusing makes `edit` the field that takes keys and text (no
// effect while g_ui is NULL); blurring takes the focus away from `edit` only if it has it.
void ui_text_edit_focus(UI_TextEdit *edit);
void ui_text_edit_blur(UI_TextEdit *edit);
// A key for the focused field, if any: true when it was the field's, with the
// UI_TextAction in `*action` (optional). False when no field is focused or the key is
// not a field key (`*action` is then UI_TextAction_None).
bool ui_text_focus_key(U32 key, U8 mods, U32 *action);
// Typed text for the focused field; true when a field took it.
bool ui_text_focus_insert(Str text);

// The element, under the current parent: a white rounded box `width` points wide and
// UI_TEXT_FIELD_HEIGHT high with a grey border, ringed in the accent colour while it
// has the keyboard. Inside, the text clipped and scrolled to keep the caret in view,
// the selection behind it, a steady caret, the placeholder in grey while it is empty,
// and `trailing` (may be empty) in grey at the right end. A press in it gives it the
// keyboard and puts the caret at the press; a drag selects; a press elsewhere takes the
// keyboard away. UI_TextField_* flags.
U32 ui_text_field(U64 key_site, U64 key_index, UI_TextEdit *edit, Str placeholder, F32 width, Str trailing);
