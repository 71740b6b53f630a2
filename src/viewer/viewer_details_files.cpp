// The file pane of the details panel: the splitter beside the sections, the lists of
// files read and written with their sticky headers, rows built only where the pane
// shows them, and directories shortened in the middle to fit.
#include "viewer/viewer_details.h"

#include <float.h>
#include <stdint.h>

#include "ui/ui_elements.h"


static F32 files_text_width(Str text) { return g_ui->text_measure_func(text, false, FLT_MAX).x; }

static bool files_is_continuation(U8 byte) { return (byte & 0xC0) == 0x80; }

// Binary search on the number of bytes kept, about half before the "…" and half after;
// each cut moves to the start of a UTF-8 sequence: the head's back, the tail's forward.
Str ui_elide_middle(Str text, F32 width) {
    if (files_text_width(text) <= width) return text;
    Str ellipsis = str_lit("…");
    if (files_text_width(ellipsis) > width) return str_empty();
    Str best = ellipsis;
    I64 length = text.count;
    const U8 *bytes = text.ptr;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    if (length >= 2) {
        I64 lo = 0, hi = length;
        while (hi - lo > 1) {
            I64 s = lo + hi;
            I64 head = s / 4;
            if (s >= 4) {
                while (files_is_continuation(bytes[head])) {
                    if (head > 1) {
                        head--;
                    } else {
                        head = 0;
                        break;
                    }
                }
            }
            I64 mid = s / 2;
            I64 tail = length - mid + head;
            I64 steps_left = mid - head;
            while (tail < length && files_is_continuation(bytes[tail])) {
                if (steps_left == 0) {
                    tail = length;
                    break;
                }
                tail++;
                steps_left--;
            }
            Str candidate = str_pushf(scratch.arena, "%v%v%v", str_prefix(text, head), ellipsis, str_skip(text, tail));
            if (files_text_width(candidate) <= width) {
                best = candidate;
                lo = mid;
            } else {
                hi = mid;
            }
        }
    }
    Str result = ui_str_pushf("%v", best);
    scratch_end(scratch);
    return result;
}

static void files_row(AppState *app, FileNode *node, U64 i, F32 top, F32 number_width, F32 path_width) {
    Capture *c = &app->capture;
    Str path = string_set_get(&c->strings, node->path);
    Str base = str_after_last(path, os_path_separator(c->os));
    Str dir = str_prefix(path, path.count - base.count);
    Str dir_text = ui_elide_middle(dir, path_width - files_text_width(base));

    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fixed, DETAILS_FILE_ROW_HEIGHT);
    desc.has_y = true;
    desc.y = top;
    desc.layout_axis = 0;
    desc.child_align_y = 1;
    desc.key_site = UI_KEY_SITE;
    desc.key_index = (U64)(uintptr_t)node;
    UI_Box *row = ui_box_make(&desc);
    U32 signal = ui_signal(row);
    row->background_color = (signal & UI_Signal_Pressed)   ? ui_grey(0.85f)
                            : (signal & UI_Signal_Hovered) ? ui_grey(0.92f)
                            : (i % 2 == 1)                 ? ui_grey(1)
                                                           : ui_grey(0.98f);
    ui_push_parent(row);

    UI_BoxDesc number = ui_desc_base();
    number.size.width = ui_size(UI_SizeKind_Fixed, number_width);
    number.size.height = ui_size(UI_SizeKind_Fit, 0);
    number.text = ui_str_pushf("%llu", (unsigned long long)i);
    number.text_color = ui_grey(0.5f);
    number.text_align = TEXT_ALIGN_RIGHT;
    ui_box_make(&number);
    ui_spacer(6);

    UI_BoxDesc path_desc = ui_desc_base();
    path_desc.size.width = ui_size(UI_SizeKind_Fit, 0);
    path_desc.size.height = ui_size(UI_SizeKind_Fit, 0);
    path_desc.padding = 4;
    path_desc.layout_axis = 0;
    ui_push_parent(ui_box_make(&path_desc));
    ui_label(dir_text, ui_grey(0.5f), 0);
    ui_label(base, ui_grey(0), 0);
    // A click anywhere on the row copies the whole path; the overlay covers the path.
    ui_copy_feedback(app, row, path);
    ui_pop_parent();

    ui_pop_parent();
}

static void files_header_line(F32 y) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fixed, 1);
    desc.background_color = ui_grey(0.875f);
    desc.has_x = desc.has_y = true;
    desc.x = 0;
    desc.y = y;
    ui_box_make(&desc);
}

void ui_file_list(AppState *app, Str name, F32 *y, FileNode *first, F32 pane_width) {
    UI_Box *pane = g_ui->top_parent;
    F32 top = pane->view_offset.y;
    F32 bottom = top + g_ui->root->final_size.y;

    F32 header_top = *y;
    *y += DETAILS_FILE_HEADER_HEIGHT;
    U64 n = 0;
    for (FileNode *node = first; node; node = node->next) n++;

    if (n > 0) {
        F32 number_width = files_text_width(ui_str_pushf("%llu", (unsigned long long)n)) + 10;
        F32 path_width = pane_width - number_width - 24;
        U64 i = 1;
        for (FileNode *node = first; node; node = node->next, i++) {
            F32 row_top = *y;
            *y += DETAILS_FILE_ROW_HEIGHT;
            if (row_top + DETAILS_FILE_ROW_HEIGHT > top && bottom > row_top) {
                files_row(app, node, i, row_top, number_width, path_width);
            }
        }
    }

    // After the rows, so that it is drawn over them: it sticks to the pane's top while
    // its list scrolls under it, and the end of the list pushes it up.
    F32 h = header_top;
    if (!(header_top > top)) {
        h = *y - DETAILS_FILE_HEADER_HEIGHT;
        if (top < h) h = top;
    }
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fill, 0);
    desc.size.height = ui_size(UI_SizeKind_Fixed, DETAILS_FILE_HEADER_HEIGHT);
    desc.has_y = true;
    desc.y = h;
    desc.background_color = ui_grey(0.96f);
    if (h > header_top) desc.flags |= UI_BoxFlag_DropShadow;
    desc.layout_axis = 0;
    desc.child_align_y = 1;
    desc.key_site = UI_KEY_SITE;
    desc.key_index = str_hash(name);
    ui_push_parent(ui_box_make(&desc));
    ui_spacer(6);
    ui_label(ui_str_pushf("%llu %s %v", (unsigned long long)n, n == 1 ? "file" : "files", name), ui_grey(0), 4);
    files_header_line(-1);
    files_header_line(DETAILS_FILE_HEADER_HEIGHT - 1);
    ui_pop_parent();
}

void ui_file_pane(AppState *app, Process *p) {
    UI_Box *area = g_ui->top_parent; // as laid out in the previous frame
    UI_Box *splitter = ui_splitter(UI_KEY_SITE, 0);
    if (splitter->key != 0 && splitter->key == g_ui->mouse_down_box) {
        F32 area_width = area->final_size.x;
        F32 w = area_width - (g_ui->mouse.x - area->position.x) - 4;
        if (w < 0) w = 0;
        else if (w > area_width - DETAILS_FILE_PANE_MIN) w = area_width - DETAILS_FILE_PANE_MIN;
        if (w < DETAILS_FILE_PANE_MIN) w = DETAILS_FILE_PANE_MIN;
        app->file_io_split_width = (I32)w;
    } else if (app->file_io_split_width < DETAILS_FILE_PANE_MIN) {
        app->file_io_split_width = DETAILS_FILE_PANE_MIN;
    }
    F32 width = (F32)app->file_io_split_width;

    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = ui_size(UI_SizeKind_Fixed, width);
    desc.size.height = ui_size(UI_SizeKind_Fill, 0);
    desc.flags = UI_BoxFlag_OverflowY;
    // Not keyed with the process: the scroll offset carries over to the next one.
    ui_scroll_area(UI_KEY_SITE, 0, &desc);
    F32 y = 0;
    ui_file_list(app, str_lit("read"), &y, p->files_read, width);
    ui_file_list(app, str_lit("written"), &y, p->files_written, width);
    // The pane's content reaches the end of both lists, built rows or not.
    UI_BoxDesc end = ui_desc_base();
    end.has_y = true;
    end.y = y;
    ui_box_make(&end);
    ui_pop_parent(); // the inner box
    ui_pop_parent(); // the clipping outer box
}
