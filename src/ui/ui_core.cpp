/*
 * Builds a tree of UI boxes anew each frame, while keyed boxes live on in a hash table and keep
 * their geometry. ui_begin_frame resolves queued mouse events against the previous tree and then
 * clears the root; ui_box_make adds boxes under the current parent, and ui_signal reports input by
 * key. ui_prune frees keyed boxes that were not built and must run before ui_end_frame, which
 * moves on the build index. Two build arenas take turns, so the last frame's unkeyed boxes and
 * texts stay readable during the next.
 */
#include "ui/ui_core.h"

#include <stdarg.h>
#include <string.h>
#include <xxhash.h>

// The links of the nil box point back to itself, so code can follow parent or next from it without
// a NULL test and just stays on nil. Taking the global's address is fine before its initialiser
// has finished.
static UI_Box ui_nil_box_make(void) {
    UI_Box box;
    memset(&box, 0, sizeof(box));
    box.hash_next = box.hash_prev = box.first = box.last = box.next = box.prev = box.parent = &ui_nil_box;
    return box;
}

UI_Box ui_nil_box = ui_nil_box_make();
thread_local UI_State *g_ui;

// The low bit of the build index picks the arena: build 6 uses arena 0, build 7 arena 1, build 8
// arena 0 again.
static Arena *ui_build_arena(void) { return &g_ui->build_arenas[g_ui->build_index & 1]; }

static void ui_arena_rewind(Arena *arena) {
    arena->current = arena->first; // regions are kept for the frames to come
    arena->memory_position = 0;
}

// ---- State ---------------------------------------------------------------------------

void ui_init(UI_State *state) {
    memset(state, 0, sizeof(*state));
    // These pointers start at the nil box, while the hash slots stay NULL from the memset;
    // ui_box_is_nil is relied on to accept both.
    state->root = state->top_parent = state->first_free_box = &ui_nil_box;
    arena_start(&state->arena);
    arena_start(&state->build_arenas[0]);
    arena_start(&state->build_arenas[1]);
}

void ui_free(UI_State *state) {
    arena_release(&state->arena);
    arena_release(&state->build_arenas[0]);
    arena_release(&state->build_arenas[1]);
    memset(state, 0, sizeof(*state));
}

U64 ui_key_site(const char *file, U32 line) {
    // The file's name hashed: stable for the run, and never 0 or all ones with the line.
    U32 file_id = (U32)XXH3_64bits(file, strlen(file)) | 1u;
    // The low bit set above makes the id odd and so never 0. All ones steps down to another odd
    // number, because a site of ~0 means "no key" to ui_box_make.
    if (file_id == 0xFFFFFFFFu) file_id = 0xFFFFFFFDu;
    return (U64)file_id << 32 | line;
}

// The string lives in the current build arena, so it lasts until the end of the next frame, when
// that arena is rewound.
Str ui_str_pushf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Str result = str_pushfv(ui_build_arena(), format, args);
    va_end(args);
    return result;
}

// ---- Boxes ---------------------------------------------------------------------------

static void ui_append_child(UI_Box *parent, UI_Box *box) {
    box->parent = parent;
    box->next = &ui_nil_box;
    box->prev = parent->last;
    if (ui_box_is_nil(parent->last)) parent->first = box;
    else parent->last->next = box;
    parent->last = box;
}

// The key stays 0, so the box never enters the table, and its memory goes when its build arena is
// rewound.
static UI_Box *ui_box_transient(void) {
    UI_Box *box = push_struct_zero(ui_build_arena(), UI_Box);
    box->hash_next = box->hash_prev = &ui_nil_box;
    return box;
}

// The nearest keyed ancestor seeds the key, so one call site under two keyed parents gives two
// keys. Unkeyed parents are skipped: wrapping a box in one does not change its key.
static U64 ui_key_seed(void) {
    for (UI_Box *b = g_ui->top_parent; !ui_box_is_nil(b); b = b->parent) {
        if (b->key != 0) return b->key;
    }
    return 0;
}

UI_Box *ui_box_from_key(U64 key) {
    if (key == 0) return &ui_nil_box;
    // Masking picks the slot, which requires UI_BOX_TABLE_SIZE to be a power of two.
    UI_BoxHashSlot *slot = &g_ui->box_table[key & (UI_BOX_TABLE_SIZE - 1)];
    for (UI_Box *b = slot->hash_first; !ui_box_is_nil(b); b = b->hash_next) {
        if (b->key == key) return b;
    }
    return &ui_nil_box;
}

// Takes the box of an earlier frame if the key is known, else a new one for the table, else one
// for this frame only. A reused box keeps what is not assigned below, such as final_size, and its
// old position unless x or y is given.
UI_Box *ui_box_make(const UI_BoxDesc *desc) {
    UI_Box *box = NULL;
    bool keyed = desc->key_site != 0 && desc->key_site != ~0ull;
    if (keyed) {
        U64 source[2] = {desc->key_site, desc->key_index};
        U64 key = XXH3_64bits_withSeed(source, sizeof(source), ui_key_seed());
        // 0 marks an unkeyed box, so a hash of 0 has to become another value.
        if (key == 0) key = 1;
        // Boxes in the table carry their key, and boxes leaving it lose it (ui_prune),
        // so a hint with the key is the table's box.
        UI_Box *parent = g_ui->top_parent;
        // The hint guesses that children come in last frame's order. With old children A, B, C it
        // starts at A and moves on with each match, so an unchanged list needs no table search; a
        // miss falls back to the table.
        UI_Box *hint = ui_box_is_nil(parent) ? NULL : parent->next_child_hint;
        UI_Box *existing = !ui_box_is_nil(hint) && hint->key == key ? hint : ui_box_from_key(key);
        if (!ui_box_is_nil(existing)) {
            // A key met twice in one frame: the second box lives for the frame only.
            if (existing->last_build_index != g_ui->build_index) {
                box = existing;
                // Last frame's links are read before they are cleared below: next is the sibling
                // expected after this box, first is the child expected once this box is a parent.
                if (!ui_box_is_nil(parent)) parent->next_child_hint = box->next;
                box->next_child_hint = box->first;
                box->first = box->last = box->next = box->prev = box->parent = &ui_nil_box;
            }
        } else {
            box = g_ui->first_free_box;
            // Pruned boxes are chained through `next` and used up before the arena grows. They
            // hold old contents, hence the memset for both sources.
            if (!ui_box_is_nil(box)) g_ui->first_free_box = box->next;
            else box = push_struct(&g_ui->arena, UI_Box);
            memset(box, 0, sizeof(*box));
            box->key = key;
            UI_BoxHashSlot *slot = &g_ui->box_table[key & (UI_BOX_TABLE_SIZE - 1)];
            box->hash_next = &ui_nil_box;
            box->hash_prev = ui_box_is_nil(slot->hash_last) ? &ui_nil_box : slot->hash_last;
            if (ui_box_is_nil(slot->hash_last)) slot->hash_first = box;
            else slot->hash_last->hash_next = box;
            slot->hash_last = box;
            box->first = box->last = box->next = box->prev = box->parent = &ui_nil_box;
        }
    }
    if (!box) {
        box = ui_box_transient();
        box->first = box->last = box->next = box->prev = box->parent = &ui_nil_box;
    }

    // Marks the box as built in this frame: ui_prune spares it, and a second use of its key gets a
    // transient box.
    box->last_build_index = g_ui->build_index;
    if (!ui_box_is_nil(g_ui->top_parent)) ui_append_child(g_ui->top_parent, box);
    // ui_begin_frame reset the root, so the first box made in a frame becomes it.
    if (ui_box_is_nil(g_ui->root)) g_ui->root = box;

    box->flags = desc->flags;
    box->size = desc->size;
    box->background_color = desc->background_color;
    box->border_color = desc->border_color;
    box->text_color = desc->text_color;
    box->padding = desc->padding;
    box->corner_radius = desc->corner_radius;
    box->child_gap = desc->child_gap;
    box->border_thickness = desc->border_thickness;
    box->child_align[0] = desc->child_align_x;
    box->child_align[1] = desc->child_align_y;
    box->text_align = desc->text_align;
    box->wrap_text = desc->wrap_text;
    box->layout_axis = desc->layout_axis;
    box->cursor = UI_Cursor_Arrow;
    box->text = desc->text.count > 0 ? str_copy_str(ui_build_arena(), desc->text) : str_empty();
    // A given coordinate makes the box float on that axis alone. This has to follow the assignment
    // of flags above, which would wipe the bit.
    if (desc->has_x) {
        box->position.x = desc->x;
        box->flags |= UI_BoxFlag_FloatingX;
    }
    if (desc->has_y) {
        box->position.y = desc->y;
        box->flags |= UI_BoxFlag_FloatingY;
    }
    return box;
}

void ui_push_parent(UI_Box *box) { g_ui->top_parent = box; }

// There is no separate stack: popping goes to the parent link, so a pushed box must already hang
// under the parent that was current before.
void ui_pop_parent(void) { g_ui->top_parent = g_ui->top_parent->parent; }

// Moves a box, or adds a loose one, under `parent` right behind `after`; a nil `after` puts it
// first.
void ui_box_insert(UI_Box *box, UI_Box *parent, UI_Box *after) {
    Assert(box && parent && "box && parent");
    Assert((ui_box_is_nil(after) || after->parent == parent) && "!sibling || sibling->parent == parent");
    UI_Box *old = box->parent;
    if (!ui_box_is_nil(old)) {
        // The old neighbours are joined while the box's own links are still intact; clearing those
        // links comes afterwards.
        if (old->first == box) old->first = box->next;
        if (old->last == box) old->last = box->prev;
        if (!ui_box_is_nil(box->prev)) box->prev->next = box->next;
        if (!ui_box_is_nil(box->next)) box->next->prev = box->prev;
    }
    box->next = box->prev = &ui_nil_box;
    if (ui_box_is_nil(parent->first)) {
        parent->first = parent->last = box;
    } else if (ui_box_is_nil(after)) {
        box->next = parent->first;
        parent->first->prev = box;
        parent->first = box;
    } else if (after == parent->last) {
        box->prev = after;
        after->next = box;
        parent->last = box;
    } else {
        Assert(!ui_box_is_nil(after->next) && "!CheckNil( &ui_nil_box, (sibling)->next)");
        box->prev = after;
        box->next = after->next;
        after->next->prev = box;
        after->next = box;
    }
    box->parent = parent;
}

// ---- Input ---------------------------------------------------------------------------

void ui_add_mouse_event(bool primary_down, Vec2F32 position) {
    // g_ui is per thread, so events on a thread without a current state are dropped.
    if (!g_ui) return;
    UI_MouseEvent *event = push_struct_zero(ui_build_arena(), UI_MouseEvent);
    event->position = position;
    event->primary_down = primary_down ? 1 : 0;
    event->prev = g_ui->last_event;
    if (g_ui->last_event) g_ui->last_event->next = event;
    else g_ui->first_event = event;
    g_ui->last_event = event;
}

// The left and top edges belong to the box, the right and bottom ones do not: of two boxes meeting
// at x = 100, only the right one contains 100.
static bool ui_box_contains(const UI_Box *box, Vec2F32 p) {
    return box->position.x <= p.x && p.x < box->position.x + box->final_size.x && box->position.y <= p.y &&
           p.y < box->position.y + box->final_size.y;
}

static void ui_hit_visit(UI_Box *box, Vec2F32 p, UI_HitResult *result) {
    bool inside = ui_box_contains(box, p);
    if (inside) {
        // Children are visited after their parent and later siblings after earlier ones, the order
        // ui_render draws in, so the last hit is the one on top.
        result->box = box;
        if (box->key != 0) result->keyed_box = box;
    } else if (box->flags & UI_BoxFlag_Clip) {
        // A clipping box hides children outside it, so they cannot be hit. Without the flag the
        // search goes on, since children may stick out of their parent.
        return;
    }
    for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) ui_hit_visit(child, p, result);
}

UI_HitResult ui_hit_test(Vec2F32 point) {
    UI_HitResult result = {&ui_nil_box, &ui_nil_box};
    if (!ui_box_is_nil(g_ui->root)) ui_hit_visit(g_ui->root, point, &result);
    return result;
}

void ui_begin_frame(void) {
    UI_State *s = g_ui;
    s->clicked_box = 0;
    s->mouse_delta = Vec2F32{0, 0};
    s->press_began = false;
    for (UI_MouseEvent *e = s->first_event; e; e = e->next) {
        bool down = e->primary_down != 0;
        // Only movement with the button held before and after counts, summed over the batch: a
        // drag from x 10 to 14 to 17 gives 4 + 3 = 7.
        if (down && s->last_mouse_primary_down) {
            s->mouse_delta.x += e->position.x - s->mouse.x;
            s->mouse_delta.y += e->position.y - s->mouse.y;
        }
        if (down && !s->last_mouse_primary_down) {
            s->mouse_down_pos = e->position;
            s->mouse_down_box = ui_hit_test(e->position).keyed_box->key;
            s->press_began = true;
            // press_began and press_box outlast a release in the same batch, which sets
            // mouse_down_box back to 0.
            s->press_box = s->mouse_down_box;
        }
        if (!down && s->last_mouse_primary_down) {
            F32 dx = e->position.x - s->mouse_down_pos.x, dy = e->position.y - s->mouse_down_pos.y;
            // A click allows a drift of 3 units between press and release: (2, 2) gives 8 and
            // passes, (3, 1) gives 10 and does not. The release must also hit the box that was
            // pressed.
            if (s->mouse_down_box != 0 && dx * dx + dy * dy <= 9) {
                if (ui_hit_test(e->position).keyed_box->key == s->mouse_down_box) s->clicked_box = s->mouse_down_box;
            }
            s->mouse_down_box = 0;
        }
        s->mouse = e->position;
        s->last_mouse_primary_down = down;
    }
    s->first_event = s->last_event = NULL;
    s->hovered_box = ui_hit_test(s->mouse).keyed_box->key;
    // Cleared last, because the hit tests above need the previous frame's tree.
    s->root = s->top_parent = &ui_nil_box;
}

U32 ui_signal(UI_Box *box) {
    U32 signal = 0;
    // MouseOver also holds when a descendant is hovered, so the walk climbs from the hovered box
    // towards the root; Hovered below needs the box itself.
    for (UI_Box *b = ui_box_from_key(g_ui->hovered_box); !ui_box_is_nil(b); b = b->parent) {
        if (b == box) {
            signal |= UI_Signal_MouseOver;
            break;
        }
    }
    // Unkeyed boxes stop here: a stored key of 0 means "none" and would otherwise match them.
    if (box->key == 0) return signal;
    if (box->key == g_ui->clicked_box) signal |= UI_Signal_Clicked;
    if (box->key == g_ui->mouse_down_box) signal |= UI_Signal_Pressed;
    if (box->key == g_ui->hovered_box) signal |= UI_Signal_Hovered;
    return signal;
}

U8 ui_cursor(void) {
    // While a press lasts, the pressed box decides the cursor even if the pointer has left it.
    // Otherwise the topmost box does, keyed or not.
    UI_Box *box = ui_box_from_key(g_ui->mouse_down_box);
    if (ui_box_is_nil(box)) box = ui_hit_test(g_ui->mouse).box;
    return ui_box_is_nil(box) ? (U8)UI_Cursor_Arrow : box->cursor;
}

// ---- The frame's end -------------------------------------------------------------------

// Keyed boxes not made this frame leave the table for the free list.
void ui_prune(void) {
    UI_State *s = g_ui;
    for (UI_BoxHashSlot &slot : s->box_table) {
        UI_Box *next;
        for (UI_Box *box = slot.hash_first; !ui_box_is_nil(box); box = next) {
            next = box->hash_next;
            Assert(box->key != 0 && "box->key != 0");
            // Boxes built in this frame carry the current index. After ui_end_frame has raised it,
            // they would all look stale.
            if (box->last_build_index >= s->build_index) continue;
            if (!ui_box_is_nil(box->hash_prev)) box->hash_prev->hash_next = box->hash_next;
            else slot.hash_first = ui_box_is_nil(box->hash_next) ? NULL : box->hash_next;
            if (!ui_box_is_nil(box->hash_next)) box->hash_next->hash_prev = box->hash_prev;
            else slot.hash_last = ui_box_is_nil(box->hash_prev) ? NULL : box->hash_prev;
            box->key = 0;
            box->next = s->first_free_box;
            s->first_free_box = box;
        }
    }
}

void ui_end_frame(void) {
    // A field the frame did not build has left the screen: it no longer takes keys.
    if (g_ui->text_focus && g_ui->text_focus_build_index != g_ui->build_index) g_ui->text_focus = NULL;
    g_ui->build_index++;
    // With the index raised, this is the older arena: ending build 6 empties arena 1, from build
    // 5, and keeps build 6's boxes in arena 0 for the coming hit tests and hints.
    ui_arena_rewind(ui_build_arena());
}

// ---- Drawing -------------------------------------------------------------------------

void ui_render(UI_Box *box, I32 cx, I32 cy, I32 cw, I32 ch) {
    // The four integers are the clip rectangle handed down by the ancestors; an empty one ends the
    // recursion.
    if (cw < 1 || ch < 1) return;
    F32 x = box->position.x, y = box->position.y, w = box->final_size.x, h = box->final_size.y;
    bool visible = w > 0 && h > 0 && x <= (F32)(cx + cw) && x + w >= (F32)cx && y <= (F32)(cy + ch) && y + h >= (F32)cy;
    if (visible) {
        if (box->flags & UI_BoxFlag_DropShadow) draw_rect(x, y + 4, w, h, box->corner_radius, 12, Vec4F32{0, 0, 0, 0.12f});
        draw_rect(x, y, w, h, box->corner_radius, 0, box->background_color);
        if (box->text.count > 0) {
            draw_push_scissor(RectF32{x, y, w, h});
            text_draw(box->text, box->text_align, box->wrap_text != 0, x + box->padding, y + box->padding, w - box->padding,
                      h - box->padding, box->text_color);
            draw_pop_scissor();
        }
    }
    bool clip = (box->flags & UI_BoxFlag_Clip) != 0;
    // A box out of view still visits its children, which may lie outside it, unless it clips them.
    if (!(clip && !visible)) {
        I32 nx = cx, ny = cy, nw = cw, nh = ch;
        if (clip) {
            I32 x0 = (I32)x, y0 = (I32)y, x1 = (I32)(x + w), y1 = (I32)(y + h);
            // Intersects the box with the inherited clip: a box from x 60 to 140 in a clip from 0
            // to 100 leaves 60 to 100, so nw is 40. Without overlap the result is zero or negative
            // and the children are skipped.
            I32 ix0 = x0 > cx ? x0 : cx, iy0 = y0 > cy ? y0 : cy;
            I32 ix1 = x1 < cx + cw ? x1 : cx + cw, iy1 = y1 < cy + ch ? y1 : cy + ch;
            nx = ix0, ny = iy0, nw = ix1 - ix0, nh = iy1 - iy0;
        }
        if (!clip || (nw > 0 && nh > 0)) {
            if (clip) draw_push_scissor(RectF32{(F32)nx, (F32)ny, (F32)nw, (F32)nh});
            for (UI_Box *child = box->first; !ui_box_is_nil(child); child = child->next) ui_render(child, nx, ny, nw, nh);
            if (clip) draw_pop_scissor();
        }
    }
    // Drawn after the children so that they do not cover the border.
    if (visible) draw_rect_border((I32)box->border_thickness, x, y, w, h, box->corner_radius, box->border_color);
}
