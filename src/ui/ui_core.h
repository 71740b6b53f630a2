// The UI toolkit's core: an immediate-mode tree of boxes, rebuilt every frame.
//
// Each frame the application describes the whole interface as boxes; the toolkit lays
// them out (ui_layout), draws them through the renderer (ui_render) and answers, for
// any box, whether the mouse is over it, pressing it or has clicked it (ui_signal).
// Boxes with a key persist in a 4096-slot table, so last frame's rectangle, scroll
// offset and content size survive, and input that arrives between frames is matched
// to the boxes of the frame before. Boxes without a key live for the frame. Points,
// origin top-left, y down; axis 0 is x, axis 1 is y. Main thread only.
//
// A frame: ui_begin_frame; create boxes (ui_box_make, ui_push_parent/ui_pop_parent and
// the elements of ui_elements.h); ui_layout; ui_render(root, 0, 0, 32000, 32000);
// ui_end_frame.
#pragma once

#include "base/base_allocator.h"
#include "draw/draw.h"
#include "draw/draw_text.h"

// ---- Types ---------------------------------------------------------------------

enum UI_SizeKind : U8 {
    UI_SizeKind_Fit = 0,   // twice the padding plus the text and the children
    UI_SizeKind_Fixed = 1, // exactly `value` points
    UI_SizeKind_Fill = 2,  // an equal share of the parent's remaining space
};

struct UI_Size {
    U8 kind;
    F32 value;
};

union UI_Size2 {
    struct {
        UI_Size width, height;
    };
    UI_Size v[2];
};

enum : U64 {
    UI_BoxFlag_IgnoreScroll = 1ull << 15,   // the parent's scroll offset does not move this box
    UI_BoxFlag_NoContentSize = 1ull << 16,  // not counted in the parent's content size
    UI_BoxFlag_OverflowX = 1ull << 17,      // children may exceed the box on x (scrollable)
    UI_BoxFlag_OverflowY = 1ull << 18,
    UI_BoxFlag_FloatingX = 1ull << 19,      // x given by the creator, relative to the parent
    UI_BoxFlag_FloatingY = 1ull << 20,
    UI_BoxFlag_Clip = 1ull << 21,           // children clipped to the box, for drawing and hits
    UI_BoxFlag_DropShadow = 1ull << 22,
};

enum UI_Cursor : U8 {
    UI_Cursor_Arrow = 0,
    UI_Cursor_ResizeUpDown = 1,
    UI_Cursor_ResizeLeftRight = 2,
};

// Aligned so that a look-up along a table chain finds `hash_next` and `key` in one
// cache line.
struct alignas(64) UI_Box {
    UI_Box *hash_next, *hash_prev;
    UI_Box *first, *last;
    UI_Box *next, *prev;
    UI_Box *parent;
    U64 key; // 0: transient
    U64 flags;
    UI_Size2 size;
    Vec4F32 background_color;
    Vec4F32 border_color;
    Vec4F32 text_color;
    F32 padding;
    F32 child_gap;
    F32 border_thickness;
    F32 corner_radius;
    U8 layout_axis;     // 0: children in a row, 1: in a column
    U8 child_align[2];  // per axis: 0 start, 1 centre, 2 end
    U8 text_align;      // TextAlign
    U8 wrap_text;
    U8 cursor;          // UI_Cursor
    Str text;
    U64 last_build_index;
    Vec2F32 position;     // absolute after layout
    Vec2F32 final_size;
    Vec2F32 view_offset;  // scroll offset applied to the children
    Vec2F32 content_size; // extent of text and children from the box's top-left
    // Where the search for this box's next child starts: its children are made again in
    // last frame's order, so last frame's links find most of them without the table.
    UI_Box *next_child_hint;
};

// Links that are absent point here (never NULL); its links point to itself.
extern UI_Box ui_nil_box;
inline bool ui_box_is_nil(const UI_Box *box) { return box == NULL || box == &ui_nil_box; }

struct UI_BoxDesc {
    UI_Size2 size;
    Vec4F32 background_color;
    Vec4F32 text_color;
    Str text;
    U64 key_site;  // the call site; 0 or all ones: no key
    U64 key_index; // tells apart boxes of one site
    Vec4F32 border_color;
    U64 flags;
    bool has_x;
    F32 x;
    bool has_y;
    F32 y;
    F32 padding;
    F32 corner_radius;
    F32 child_gap;
    F32 border_thickness;
    U8 child_align_x, child_align_y, text_align, wrap_text;
    U8 layout_axis;
};

struct UI_MouseEvent {
    UI_MouseEvent *next, *prev;
    Vec2F32 position;
    U8 primary_down;
};

#define UI_BOX_TABLE_SIZE 4096

struct UI_BoxHashSlot {
    UI_Box *hash_first, *hash_last;
};

typedef Vec2F32 UI_TextMeasureFunc(Str text, bool wrap, F32 max_width);
// The clipboard, as the application reaches it (os_copy_to_pasteboard, os_read_pasteboard).
typedef void UI_ClipboardWriteFunc(Str text);
typedef Str UI_ClipboardReadFunc(Arena *arena);

struct UI_TextEdit; // ui_text_field.h

struct UI_State {
    Arena arena; // keyed boxes
    UI_Box *root;
    UI_Box *top_parent;
    UI_Box *first_free_box;
    UI_BoxHashSlot box_table[UI_BOX_TABLE_SIZE];
    Arena build_arenas[2]; // per frame, used alternately
    U64 build_index;       // 0: not initialised
    UI_TextMeasureFunc *text_measure_func;
    Vec2F32 mouse_wheel_delta;
    U8 scroll_type; // 1: a gesture or momentum, 0: a plain wheel
    UI_MouseEvent *first_event, *last_event;
    bool last_mouse_primary_down;
    Vec2F32 mouse;
    Vec2F32 mouse_down_pos;
    U64 mouse_down_box;
    U64 hovered_box;
    U64 clicked_box;
    Vec2F32 mouse_delta;
    // Whether a primary press began in this frame's input, and the keyed box it began
    // on (0: none); the box stays known after the release.
    bool press_began;
    U64 press_box;
    // The text field that has the keyboard (NULL: none), and the frame that last built
    // it or gave it the focus: at the end of a frame that did neither, the focus goes.
    UI_TextEdit *text_focus;
    U64 text_focus_build_index;
    UI_ClipboardWriteFunc *clipboard_write_func; // NULL: copying does nothing
    UI_ClipboardReadFunc *clipboard_read_func;   // NULL: pasting gives nothing
};

extern thread_local UI_State *g_ui;

enum : U32 {
    UI_Signal_MouseOver = 1, // the hovered keyed box is this box or inside it
    UI_Signal_Clicked = 2,
    UI_Signal_Pressed = 4,
    UI_Signal_Hovered = 8, // this box is the hovered keyed box
};

struct UI_HitResult {
    UI_Box *box;       // topmost box under the point
    UI_Box *keyed_box; // topmost keyed box under the point
};

// A key site from the call site: a file identifier above, the line below, worked out
// once per site.
#define UI_KEY_SITE                                                                                \
    ([] {                                                                                          \
        static const U64 site = ui_key_site(__FILE__, __LINE__);                                   \
        return site;                                                                               \
    }())

// ---- Functions -----------------------------------------------------------------

void ui_init(UI_State *state);
void ui_free(UI_State *state);
U64 ui_key_site(const char *file, U32 line);

void ui_add_mouse_event(bool primary_down, Vec2F32 position);
void ui_begin_frame(void);
UI_Box *ui_box_make(const UI_BoxDesc *desc);
void ui_push_parent(UI_Box *box);
void ui_pop_parent(void);
void ui_box_insert(UI_Box *box, UI_Box *parent, UI_Box *after);
UI_Box *ui_box_from_key(U64 key);
U32 ui_signal(UI_Box *box);
UI_HitResult ui_hit_test(Vec2F32 point);
// Removes the keyed boxes this frame did not make (the start of ui_layout).
void ui_prune(void);
void ui_layout(void);
void ui_layout_sizes(UI_Box *box, U8 axis);
void ui_layout_resolve(UI_Box *box, U8 axis);
void ui_layout_place(UI_Box *box, U8 axis);
void ui_render(UI_Box *box, I32 clip_x, I32 clip_y, I32 clip_w, I32 clip_h);
void ui_end_frame(void);
Str ui_str_pushf(const char *format, ...);
// The cursor for the frame just built: the pressed box's, else the one under the mouse.
U8 ui_cursor(void);

inline UI_Size ui_size(U8 kind, F32 value) { return UI_Size{kind, value}; }
inline Vec4F32 ui_grey(F32 g) { return Vec4F32{g, g, g, 1}; }

// The base description of the elements: black text, border thickness 1, a column.
inline UI_BoxDesc ui_desc_base(void) {
    UI_BoxDesc desc = {};
    desc.text_color = Vec4F32{0, 0, 0, 1};
    desc.border_thickness = 1;
    desc.layout_axis = 1;
    return desc;
}
