// The single-line text field: its editing (keys, typed and pasted text, UTF-8
// boundaries, the length limit) as tables of cases; the keyboard focus as the window
// drives it (clicks, drags, keys and text between frames); and the element drawn
// offscreen with the real typeface, its caret, selection and click placement read
// back from the pixels.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/offscreen_frame.h"
#include "ui/ui_text_field.h"

static std::string s_clipboard;
static void clipboard_write(Str text) { s_clipboard.assign((const char *)text.ptr, (size_t)text.count); }
static Str clipboard_read(Arena *arena) { return str_copy(arena, s_clipboard.data(), (I64)s_clipboard.size()); }

static std::string text_of(UI_TextEdit *edit) {
    Str s = ui_text_edit_str(edit);
    return std::string((const char *)s.ptr, (size_t)s.count);
}

static void edit_start(UI_TextEdit *edit, const char *text, U32 caret, U32 anchor) {
    *edit = UI_TextEdit{};
    ui_text_edit_set(edit, str_from_cstr(text));
    edit->caret = caret;
    edit->anchor = anchor;
}

// A UI state with the clipboard hooked to `s_clipboard`, measuring 8 points a byte.
class TextFieldState : public ::testing::Test {
  protected:
    UI_State state;
    void SetUp() override {
        ui_init(&state);
        g_ui = &state;
        state.build_index = 1;
        state.text_measure_func = [](Str text, bool, F32) { return Vec2F32{{8.0f * (F32)text.count, 14}}; };
        state.clipboard_write_func = clipboard_write;
        state.clipboard_read_func = clipboard_read;
        s_clipboard.clear();
    }
    void TearDown() override {
        ui_free(&state);
        g_ui = NULL;
    }
};

// ---- Editing ---------------------------------------------------------------------------

#define E_ACUTE "\xC3\xA9"       // é, 2 bytes
#define EURO "\xE2\x82\xAC"      // €, 3 bytes
#define GRINNING "\xF0\x9F\x98\x80" // 😀, 4 bytes

enum { A_NONE = UI_TextAction_None, HANDLED = UI_TextAction_Handled, EDITED = UI_TextAction_Edited, MOVED = UI_TextAction_Moved };

struct EditCase {
    const char *name;
    const char *text;
    U32 caret, anchor;
    U32 key;            // 0: insert `insert` instead
    U8 mods;
    const char *insert; // typed text
    const char *clipboard;
    const char *want_text;
    U32 want_caret, want_anchor;
    U32 want_action;    // for an insert: EDITED or A_NONE (nothing changed)
    const char *want_clipboard;
};

static const U8 SHIFT = UI_MOD_SHIFT, CTRL = UI_MOD_CTRL;

static const EditCase EDIT_CASES[] = {
    // Typed text.
    {"typed at the caret", "ac", 1, 1, 0, 0, "b", "", "abc", 2, 2, EDITED, ""},
    {"typed over the selection", "hello world", 11, 6, 0, 0, "there", "", "hello there", 11, 11, EDITED, ""},
    {"controls and line breaks dropped", "", 0, 0, 0, 0, "a\nb\tc\r\x7f" "d\xC2\x85", "", "abcd", 4, 4, EDITED, ""},
    {"invalid bytes dropped", "", 0, 0, 0, 0, "a\xFF\xC3z", "", "az", 2, 2, EDITED, ""},
    {"only a newline: the selection stays", "abc", 0, 3, 0, 0, "\n", "", "abc", 0, 3, A_NONE, ""},
    // The keys that edit, across characters of every width.
    {"Backspace removes a 2-byte character", "a" E_ACUTE, 3, 3, UI_KEY_BACKSPACE, 0, NULL, "", "a", 1, 1, EDITED, ""},
    {"Backspace removes a 4-byte character", "a" GRINNING "b", 5, 5, UI_KEY_BACKSPACE, 0, NULL, "", "ab", 1, 1, EDITED, ""},
    {"Backspace removes the selection", "abcd", 1, 3, UI_KEY_BACKSPACE, 0, NULL, "", "ad", 1, 1, EDITED, ""},
    {"Backspace at the start", "abc", 0, 0, UI_KEY_BACKSPACE, 0, NULL, "", "abc", 0, 0, HANDLED, ""},
    {"Ctrl+Backspace removes a word", "src/main.c", 8, 8, UI_KEY_BACKSPACE, CTRL, NULL, "", "src/.c", 4, 4, EDITED, ""},
    {"Delete removes the 3-byte character after", EURO "a", 0, 0, UI_KEY_DELETE, 0, NULL, "", "a", 0, 0, EDITED, ""},
    {"Delete at the end", "abc", 3, 3, UI_KEY_DELETE, 0, NULL, "", "abc", 3, 3, HANDLED, ""},
    {"Ctrl+Delete removes to the word's end", "gcc -c foo.c", 3, 3, UI_KEY_DELETE, CTRL, NULL, "", "gcc foo.c", 3, 3, EDITED, ""},
    // Moving.
    {"Left steps over a 2-byte character", "a" E_ACUTE, 3, 3, UI_KEY_LEFT, 0, NULL, "", "a" E_ACUTE, 1, 1, MOVED, ""},
    {"Right steps over a 3-byte character", EURO "x", 0, 0, UI_KEY_RIGHT, 0, NULL, "", EURO "x", 3, 3, MOVED, ""},
    {"Right steps over a 4-byte character", GRINNING, 0, 0, UI_KEY_RIGHT, 0, NULL, "", GRINNING, 4, 4, MOVED, ""},
    {"Left collapses a selection to its start", "abcd", 3, 1, UI_KEY_LEFT, 0, NULL, "", "abcd", 1, 1, MOVED, ""},
    {"Right collapses a selection to its end", "abcd", 1, 3, UI_KEY_RIGHT, 0, NULL, "", "abcd", 3, 3, MOVED, ""},
    {"Shift+Left extends", "abcd", 3, 3, UI_KEY_LEFT, SHIFT, NULL, "", "abcd", 2, 3, MOVED, ""},
    {"Shift+Right shrinks", "abcd", 1, 3, UI_KEY_RIGHT, SHIFT, NULL, "", "abcd", 2, 3, MOVED, ""},
    {"Left at the start", "abc", 0, 0, UI_KEY_LEFT, 0, NULL, "", "abc", 0, 0, HANDLED, ""},
    {"Home", "abcd", 2, 2, UI_KEY_HOME, 0, NULL, "", "abcd", 0, 0, MOVED, ""},
    {"Shift+Home selects to the start", "abcd", 2, 2, UI_KEY_HOME, SHIFT, NULL, "", "abcd", 0, 2, MOVED, ""},
    {"End", "abcd", 0, 0, UI_KEY_END, 0, NULL, "", "abcd", 4, 4, MOVED, ""},
    {"Shift+End selects to the end", "abcd", 1, 1, UI_KEY_END, SHIFT, NULL, "", "abcd", 4, 1, MOVED, ""},
    {"Ctrl+Left to the word's start", "gcc -c foo.c", 10, 10, UI_KEY_LEFT, CTRL, NULL, "", "gcc -c foo.c", 7, 7, MOVED, ""},
    {"Ctrl+Right to the next word's end", "gcc -c foo.c", 3, 3, UI_KEY_RIGHT, CTRL, NULL, "", "gcc -c foo.c", 6, 6, MOVED, ""},
    {"Ctrl+Shift+Left selects a word", "a b" E_ACUTE "c", 5, 5, UI_KEY_LEFT, CTRL | SHIFT, NULL, "", "a b" E_ACUTE "c", 2, 5, MOVED, ""},
    // Selecting all and the clipboard.
    {"Ctrl+A selects all", "abc", 1, 1, 'a', CTRL, NULL, "", "abc", 3, 0, MOVED, ""},
    {"Ctrl+C copies the selection", "abcd", 3, 1, 'c', CTRL, NULL, "", "abcd", 3, 1, HANDLED, "bc"},
    {"Ctrl+C without a selection copies nothing", "abcd", 2, 2, 'c', CTRL, NULL, "old", "abcd", 2, 2, HANDLED, "old"},
    {"Ctrl+X cuts", "abcd", 1, 3, 'x', CTRL, NULL, "", "ad", 1, 1, EDITED, "bc"},
    {"Ctrl+V pastes over the selection", "abcd", 1, 3, 'v', CTRL, NULL, "XY", "aXYd", 3, 3, EDITED, "XY"},
    {"Ctrl+V drops the pasted line breaks", "", 0, 0, 'v', CTRL, NULL, "one\ntwo\r\nthree\n", "onetwothree", 11, 11, EDITED,
     "one\ntwo\r\nthree\n"},
    {"Ctrl+V of an empty clipboard", "ab", 1, 1, 'v', CTRL, NULL, "", "ab", 1, 1, HANDLED, ""},
    // What the owner gets, and what goes on to the window.
    {"Return submits", "ab", 1, 1, UI_KEY_RETURN, 0, NULL, "", "ab", 1, 1, UI_TextAction_Submit, ""},
    {"Shift+Return submits backwards", "ab", 1, 1, UI_KEY_RETURN, SHIFT, NULL, "", "ab", 1, 1, UI_TextAction_SubmitBack, ""},
    {"Escape cancels", "ab", 1, 1, UI_KEY_ESCAPE, 0, NULL, "", "ab", 1, 1, UI_TextAction_Cancel, ""},
    {"a printable key is swallowed, its text comes apart", "ab", 1, 1, 'c', 0, NULL, "", "ab", 1, 1, HANDLED, ""},
    {"Space is swallowed", "ab", 1, 1, ' ', 0, NULL, "", "ab", 1, 1, HANDLED, ""},
    {"Shift+letter is swallowed", "ab", 1, 1, 'c', SHIFT, NULL, "", "ab", 1, 1, HANDLED, ""},
    {"Ctrl+S is the window's", "ab", 1, 1, 's', CTRL, NULL, "", "ab", 1, 1, A_NONE, ""},
    {"Tab is the window's", "ab", 1, 1, UI_KEY_TAB, 0, NULL, "", "ab", 1, 1, A_NONE, ""},
    {"Down is the window's", "ab", 1, 1, UI_KEY_DOWN, 0, NULL, "", "ab", 1, 1, A_NONE, ""},
};

TEST_F(TextFieldState, EditingCases) {
    for (const EditCase &c : EDIT_CASES) {
        SCOPED_TRACE(c.name);
        UI_TextEdit edit;
        edit_start(&edit, c.text, c.caret, c.anchor);
        s_clipboard = c.clipboard;
        U64 version = edit.version;
        U32 action;
        if (c.key == 0) action = ui_text_edit_insert(&edit, str_from_cstr(c.insert)) ? EDITED : A_NONE;
        else action = ui_text_edit_key(&edit, c.key, c.mods);
        EXPECT_EQ(text_of(&edit), c.want_text);
        EXPECT_EQ(edit.caret, c.want_caret);
        EXPECT_EQ(edit.anchor, c.want_anchor);
        EXPECT_EQ(action, c.want_action);
        EXPECT_EQ(s_clipboard, c.want_clipboard);
        // The owner learns of every change of the text, and only of those.
        EXPECT_EQ(edit.version != version, text_of(&edit) != c.text);
    }
}

// The limit is in bytes and never cuts a character: what does not fit whole is left out.
TEST_F(TextFieldState, LengthLimitNeverCutsACodePoint) {
    struct LimitCase {
        const char *name;
        U32 free_bytes; // room left in the field
        const char *insert;
        const char *want_inserted;
    } cases[] = {
        {"a 2-byte character in 1 byte", 1, E_ACUTE, ""},
        {"ASCII then a 2-byte character in 2 bytes", 2, "a" E_ACUTE, "a"},
        {"a 4-byte character in 3 bytes", 3, GRINNING, ""},
        {"a 4-byte character in 4 bytes", 4, GRINNING "x", GRINNING},
        {"controls take no room", 2, "\n\n\na\nb", "ab"},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string start(UI_TEXT_EDIT_MAX - c.free_bytes, 'x');
        UI_TextEdit edit;
        edit_start(&edit, start.c_str(), 0, 0); // the caret at the start: the text after it moves
        ui_text_edit_insert(&edit, str_from_cstr(c.insert));
        EXPECT_EQ(text_of(&edit), c.want_inserted + start);
        EXPECT_LE(edit.count, (U32)UI_TEXT_EDIT_MAX);
        EXPECT_EQ(edit.caret, (U32)strlen(c.want_inserted));
    }
    // Replacing a selection frees its bytes first: a full field takes text over one.
    std::string full(UI_TEXT_EDIT_MAX, 'x');
    UI_TextEdit edit;
    edit_start(&edit, full.c_str(), 2, 0);
    EXPECT_TRUE(ui_text_edit_insert(&edit, str_lit(E_ACUTE)));
    EXPECT_EQ(text_of(&edit), E_ACUTE + full.substr(2));
    // And a full field takes nothing more.
    EXPECT_FALSE(ui_text_edit_insert(&edit, str_lit("y")));
}

// ---- The focus, as the window drives it -------------------------------------------------

// Frames of a 300-point field at the root's (0, 0), text from x = 6 (its 1-point border
// and 5-point inset), each byte 8 points wide.
class TextFieldFocus : public TextFieldState {
  protected:
    UI_TextEdit edit = {};
    U32 field_result = 0;

    // One frame: a 400 x 100 root, the field, and a keyed button-sized box right of it.
    UI_Box *frame(Str trailing = str_empty()) {
        ui_begin_frame();
        UI_BoxDesc desc = ui_desc_base();
        desc.has_x = desc.has_y = true;
        desc.size.width = UI_Size{UI_SizeKind_Fixed, 400};
        desc.size.height = UI_Size{UI_SizeKind_Fixed, 100};
        desc.layout_axis = 0;
        desc.key_site = UI_KEY_SITE;
        UI_Box *root = ui_box_make(&desc);
        ui_push_parent(root);
        field_result = ui_text_field(UI_KEY_SITE, 0, &edit, str_lit("Search"), 300, trailing);
        UI_BoxDesc other = ui_desc_base();
        other.size.width = UI_Size{UI_SizeKind_Fixed, 50};
        other.size.height = UI_Size{UI_SizeKind_Fixed, 24};
        other.key_site = UI_KEY_SITE;
        ui_box_make(&other);
        ui_pop_parent();
        ui_layout();
        ui_end_frame();
        return root;
    }
    void mouse(bool down, F32 x) { ui_add_mouse_event(down, Vec2F32{{x, 12}}); }
    static F32 at_byte(U32 i) { return 6.0f + 8.0f * (F32)i; }
};

TEST_F(TextFieldFocus, AClickFocusesAndPlacesTheCaretAtTheNearestBoundary) {
    ui_text_edit_set(&edit, str_lit("abcdef"));
    frame();
    EXPECT_EQ(state.text_focus, nullptr);
    struct {
        const char *name;
        F32 x;
        U32 caret;
    } clicks[] = {
        {"left half of 'c'", at_byte(2) + 3, 2},
        {"right half of 'c'", at_byte(2) + 5, 3},
        {"left of the text", 2, 0},
        {"past the text", 250, 6},
    };
    for (auto &c : clicks) {
        SCOPED_TRACE(c.name);
        mouse(true, c.x);
        mouse(false, c.x);
        frame();
        EXPECT_EQ(state.text_focus, &edit);
        EXPECT_EQ(edit.caret, c.caret);
        EXPECT_EQ(edit.anchor, c.caret);
    }
}

TEST_F(TextFieldFocus, ADragSelectsAndAClickElsewhereTakesTheKeyboardAway) {
    ui_text_edit_set(&edit, str_lit("abcdef"));
    frame();
    mouse(true, at_byte(1) + 1);
    frame();
    EXPECT_TRUE(field_result & UI_TextField_Focused);
    mouse(true, at_byte(4) + 1);
    frame();
    EXPECT_EQ(edit.anchor, 1u);
    EXPECT_EQ(edit.caret, 4u);
    mouse(false, at_byte(4) + 1);
    frame();
    EXPECT_EQ(edit.caret, 4u) << "the release keeps the selection";
    EXPECT_EQ(field_result, 0u);

    // A click on the box beside it, pressed and released between two frames.
    mouse(true, 320);
    mouse(false, 320);
    frame();
    EXPECT_EQ(state.text_focus, nullptr);
    EXPECT_TRUE(field_result & UI_TextField_Blurred);
    U32 action = 99;
    EXPECT_FALSE(ui_text_focus_key(UI_KEY_BACKSPACE, 0, &action));
    EXPECT_EQ(action, (U32)UI_TextAction_None);
    EXPECT_FALSE(ui_text_focus_insert(str_lit("x")));
    EXPECT_EQ(text_of(&edit), "abcdef");
}

TEST_F(TextFieldFocus, KeysAndTextGoToTheFocusedFieldBetweenFrames) {
    frame();
    ui_text_edit_focus(&edit); // as Ctrl+F would
    EXPECT_TRUE(ui_text_focus_insert(str_lit("ab")));
    U32 action = 0;
    EXPECT_TRUE(ui_text_focus_key('c', 0, &action)) << "swallowed while focused";
    EXPECT_EQ(action, (U32)UI_TextAction_Handled);
    EXPECT_TRUE(ui_text_focus_key(UI_KEY_LEFT, 0, &action));
    EXPECT_EQ(action, (U32)UI_TextAction_Moved);
    EXPECT_TRUE(ui_text_focus_insert(str_lit("X")));
    EXPECT_EQ(text_of(&edit), "aXb");
    frame();
    EXPECT_EQ(field_result, (U32)(UI_TextField_Focused | UI_TextField_Edited));
    frame();
    EXPECT_EQ(field_result, 0u) << "reported once";

    // A frame that does not build the field ends its focus: no key reaches it after.
    ui_begin_frame();
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = desc.size.height = UI_Size{UI_SizeKind_Fixed, 10};
    ui_box_make(&desc);
    ui_layout();
    ui_end_frame();
    EXPECT_EQ(state.text_focus, nullptr);
    EXPECT_FALSE(ui_text_focus_key('c', 0, &action));
}

// The caret stays in view: the text scrolls left as it grows past the field and comes
// back as it is deleted; the trailing label takes its room from the text's.
TEST_F(TextFieldFocus, TheTextScrollsToKeepTheCaretInView) {
    // 300 points less the border (2) and insets (10): 288 points of text, 36 bytes.
    frame();
    ui_text_edit_focus(&edit);
    std::string long_text(50, 'w');
    ui_text_focus_insert(str_from_cstr(long_text.c_str()));
    frame();
    EXPECT_FLOAT_EQ(edit.scroll, 50 * 8 - 288);
    ui_text_focus_key(UI_KEY_HOME, 0, NULL);
    frame();
    EXPECT_FLOAT_EQ(edit.scroll, 0);
    ui_text_focus_key(UI_KEY_END, 0, NULL);
    frame(str_lit("3 of 12")); // 56 points and a 6-point margin
    EXPECT_FLOAT_EQ(edit.scroll, 50 * 8 - (288 - 62));
    for (int i = 0; i < 30; i++) ui_text_focus_key(UI_KEY_BACKSPACE, 0, NULL);
    frame();
    EXPECT_FLOAT_EQ(edit.scroll, 0) << "20 bytes fit again";
    // A click lands where the scrolled text shows: on the 51st byte's right half.
    ui_text_focus_insert(str_from_cstr(long_text.c_str()));
    frame();
    F32 scroll = edit.scroll;
    ASSERT_GT(scroll, 0);
    mouse(true, at_byte(50) + 6 - scroll);
    mouse(false, at_byte(50) + 6 - scroll);
    frame();
    EXPECT_EQ(edit.caret, 51u);
}

// ---- Drawn -----------------------------------------------------------------------------------

static std::string g_gl_error;
static bool g_gl_ready;

class TextFieldRenderEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { g_gl_ready = test_offscreen_start(&g_gl_error); }
};
static ::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new TextFieldRenderEnvironment);

static bool selection_blue(const U8 *px) { return px[2] > 240 && px[0] < 200 && px[0] > 150; }

// Text and caret are black, unlike the blue focus ring, the grey border and the selection.
static std::vector<I32> ink_box(const Picture &p) {
    std::vector<I32> box = {-1, -1, -1, -1};
    for (I32 y = 0; y < p.height; y++) {
        for (I32 x = 0; x < p.width; x++) {
            const U8 *px = p.at(x, y);
            if (px[0] >= 128 || px[1] >= 128 || px[2] >= 128) continue;
            if (box[0] < 0) box = {x, y, x + 1, y + 1};
            box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
        }
    }
    return box;
}

// The field at (10, 10) in a white 300 x 50 view, with the real typeface.
class TextFieldRender : public ::testing::Test {
  protected:
    UI_State state;
    UI_TextEdit edit = {};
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
        return test_render(300, 50, 1, [&] {
            ui_begin_frame();
            UI_BoxDesc root = ui_desc_base();
            root.size.width = UI_Size{UI_SizeKind_Fixed, 300};
            root.size.height = UI_Size{UI_SizeKind_Fixed, 50};
            root.has_x = root.has_y = true;
            root.background_color = Vec4F32{1, 1, 1, 1};
            root.border_thickness = 0;
            root.padding = 10;
            root.key_site = UI_KEY_SITE;
            ui_push_parent(ui_box_make(&root));
            ui_text_field(UI_KEY_SITE, 0, &edit, str_empty(), 200, str_empty());
            ui_pop_parent();
            ui_layout();
            ui_render(g_ui->root, 0, 0, 32000, 32000);
            ui_end_frame();
        });
    }
    // The text's ink without caret or selection: the dark pixels' box inside the field.
    std::vector<I32> ink(const char *text) {
        ui_text_edit_blur(&edit);
        ui_text_edit_set(&edit, str_from_cstr(text));
        frame();
        return ink_box(frame());
    }
    void click(F32 x) {
        ui_add_mouse_event(true, Vec2F32{{x, 22}});
        ui_add_mouse_event(false, Vec2F32{{x, 22}});
        frame();
    }
};

TEST_F(TextFieldRender, TheCaretIsDrawnWhereTheTextEnds) {
    const char *texts[] = {"hello", "Type AVA to.", "AVAVAVAVAVAVl", "make -j2 posix"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        std::vector<I32> box = ink(text);
        ASSERT_GE(box[0], 0) << "the text is drawn";
        ui_text_edit_focus(&edit); // the caret at the end
        Picture p = frame();
        std::vector<I32> with_caret = ink_box(p);
        // The caret is the dark column that now ends the ink: after the last glyph, by
        // no more than its right side bearing (a period's is the widest here). Kerned
        // pairs (AV, Ty, to) pull the glyphs left of where characters measured one by
        // one would end.
        EXPECT_GE(with_caret[2], box[2]) << "the caret is at or right of the last glyph";
        EXPECT_LE(with_caret[2], box[2] + 3) << "and not past the text's end";
        I32 caret_x = with_caret[2] - 1;
        I32 dark_rows = 0;
        for (I32 y = box[1]; y < box[3]; y++) dark_rows += p.at(caret_x, y)[2] < 128 ? 1 : 0;
        EXPECT_GE(dark_rows, box[3] - box[1] - 1) << "a full-height caret";
    }
}

TEST_F(TextFieldRender, TheSelectionCoversTheSelectedGlyphs) {
    std::vector<I32> hello = ink("hello ");
    std::vector<I32> whole = ink("hello world");
    ASSERT_GE(hello[0], 0);
    struct {
        const char *name;
        U32 start, end;
        I32 x0_min, x0_max, x1_min, x1_max; // where the blue may start and end
    } cases[] = {
        {"world", 6, 11, hello[2], hello[2] + 8, whole[2], whole[2] + 3},
        {"hello", 0, 5, hello[0] - 3, hello[0], hello[2], hello[2] + 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ui_text_edit_focus(&edit);
        edit.anchor = c.start;
        edit.caret = c.end;
        Picture p = frame();
        // The blue shows wherever no stroke covers it: above and below the glyphs at least.
        I32 x0 = -1, x1 = -1;
        for (I32 y = 0; y < p.height; y++) {
            for (I32 x = 0; x < p.width; x++) {
                if (!selection_blue(p.at(x, y))) continue;
                if (x0 < 0 || x < x0) x0 = x;
                if (x + 1 > x1) x1 = x + 1;
            }
        }
        ASSERT_GE(x0, 0) << "a selection is drawn";
        EXPECT_GE(x0, c.x0_min);
        EXPECT_LE(x0, c.x0_max);
        EXPECT_GE(x1, c.x1_min);
        EXPECT_LE(x1, c.x1_max);
    }
}

TEST_F(TextFieldRender, AClickOnAGlyphsRightHalfPlacesTheCaretAfterIt) {
    std::vector<I32> first = ink("W");
    std::vector<I32> both = ink("WW");
    ASSERT_GE(first[0], 0);
    // The second W's ink: from where the first one's ends to where both end.
    I32 second_left = first[2], second_right = both[2];
    frame();
    click((F32)second_right - 2);
    EXPECT_EQ(state.text_focus, &edit);
    EXPECT_EQ(edit.caret, 2u) << "right half of the second W";
    click((F32)second_left + 2);
    EXPECT_EQ(edit.caret, 1u) << "left half of the second W";
    click((F32)first[0] + 2);
    EXPECT_EQ(edit.caret, 0u) << "left half of the first W";
}
