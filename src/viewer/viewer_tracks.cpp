#include <xxhash.h>

#include "model/arg_parse.h"
#include "viewer/viewer_tracks.h"

// Rows are 25 points apart, the first 5 points below the area's top; a bar is 24 tall.
#define TRACK_ROW_PITCH 25
#define TRACK_ROW_TOP 5
#define TRACK_BAR_HEIGHT 24
// Narrower than this on screen, a process joins a cluster instead of getting a bar.
#define TRACK_MIN_BAR_WIDTH 10
// A process ending left of this x has nothing visible left (its bar's corner included).
#define TRACK_OFF_LEFT_X -31
// Bars stop this far beyond either window edge, so extreme zooms keep coordinates small.
#define TRACK_BAR_OVERHANG 100

static const Vec4F32 track_color_of_kind[] = {
    {0.485f, 0.876f, 0.464f, 1}, // TOOL_KIND_OTHER
    {0.898f, 0.755f, 0.418f, 1}, // TOOL_KIND_UTILITY
    {0.426f, 0.833f, 0.913f, 1}, // TOOL_KIND_BUILD
    {0.705f, 0.641f, 0.972f, 1}, // TOOL_KIND_INTERPRETER
};
static const Vec4F32 track_color_selected = {0.99607843f, 0.8901961f, 0.15294118f, 1};
static const Vec4F32 track_color_cluster = {0.9f, 0.9f, 0.9f, 1};
static const Vec4F32 track_color_children = {0.99f, 0.99f, 0.99f, 1};
static const Vec4F32 track_color_collapsed = {0.5f, 0.5f, 0.5f, 1};
static const Vec4F32 track_color_black = {0, 0, 0, 1};
static const Vec4F32 track_color_abnormal_end = {1, 0, 0, 1};
// The red line along the top of a cluster that holds a failed process, in points.
#define TRACK_CLUSTER_FAILED_LINE 3
// What is off the critical path keeps this much of its colour, the rest white.
#define TRACK_FADED_KEEP 0.35f

static F64 track_max(F64 a, F64 b) { return a > b ? a : b; }
static F64 track_min(F64 a, F64 b) { return a < b ? a : b; }

static UI_Size track_fixed(F64 value) { return UI_Size{UI_SizeKind_Fixed, (F32)value}; }

F32 ui_box_fixed_right(UI_Box *box) {
    Assert((box->flags & UI_BoxFlag_FloatingX) && "box->flags & UI_BoxFlag_FloatingX");
    Assert(box->size.width.kind == UI_SizeKind_Fixed && "box->size.width.kind == UI_SizeKind_Fixed");
    return box->position.x + box->size.width.value;
}

// The kind of the image that ran longest; on equal durations the newer one.
static U8 track_longest_tool_kind(const AppState *app, const Process *p) {
    I64 end = timeline_process_end(app, p);
    F32 longest = 0;
    U8 kind = TOOL_KIND_OTHER;
    for (const ProcessImage *image = p->last_image; image; image = image->prev) {
        I64 until = image->next ? image->next->time : end;
        F32 duration = (F32)timeline_span(until, image->time);
        if (duration > longest) {
            longest = duration;
            kind = image->tool_kind;
        }
    }
    return kind;
}

static Vec4F32 track_bar_color(const AppState *app, const Process *p) {
    if (p == app->selected_process) return track_color_selected;
    U8 kind = track_longest_tool_kind(app, p);
    if (kind >= ARRAY_COUNT(track_color_of_kind)) Unreachable();
    return track_color_of_kind[kind];
}

// While the critical path or the failed processes are shown, what they leave out is faded.
static bool track_fading(const AppState *app) {
    return (app->critical.shown && app->critical.valid) || (app->failed.shown && app->failed.valid) ||
           viewer_search_fading(app);
}

// Whether p's bar or cluster stands for a step of the critical path: p is one, or p is
// collapsed over one.
static bool track_on_path(const AppState *app, const Process *p) {
    U8 mark = viewer_critical_mark(app, p);
    return (mark & CRITICAL_MARK_ON_PATH) || ((p->flags & PROCESS_FLAG_COLLAPSED) && (mark & CRITICAL_MARK_BELOW));
}

// Whether every fade that is on keeps p's bar in full, or the cluster p joins when
// `cluster`. `hides_below`: p's descendants are not drawn on their own (p is collapsed,
// or a cluster holds them with it). The critical path keeps its steps and a collapsed
// bar over one; the failed processes keep themselves and their ancestors; the search
// keeps its matches and what hides one (a collapsed bar, a cluster).
static bool track_kept(const AppState *app, const Process *p, bool hides_below) {
    if (app->critical.shown && app->critical.valid && !track_on_path(app, p)) return false;
    if (app->failed.shown && app->failed.valid && !viewer_failed_mark(app, p)) return false;
    if (viewer_search_fading(app)) {
        U8 mark = viewer_search_mark(app, p);
        if (!(mark & SEARCH_MARK_MATCH) && !(hides_below && (mark & SEARCH_MARK_BELOW))) return false;
    }
    return true;
}

// Whether p's cluster holds a failure the timeline shows: p's own, or one below it
// that the cluster holds with it.
static bool track_cluster_holds_failure(const AppState *app, const Process *p, bool hides_below) {
    U8 mark = viewer_failed_mark(app, p);
    return (mark & FAILED_MARK_FAILED) || (hides_below && (mark & FAILED_MARK_BELOW));
}

static Vec4F32 track_faded(Vec4F32 c) {
    F32 k = TRACK_FADED_KEEP;
    return Vec4F32{1 - (1 - c.x) * k, 1 - (1 - c.y) * k, 1 - (1 - c.z) * k, c.w};
}

static bool track_ended_abnormally(const Process *p) {
    return p->exit_kind == EXIT_KIND_SIGNALED || p->exit_kind == EXIT_KIND_STOPPED ||
           (p->exit_kind == EXIT_KIND_EXITED && p->exit_value != 0);
}

// A box floating at (x, y) relative to the track area, fixed on both axes.
static UI_BoxDesc track_desc(F64 x, F64 y, F64 width, F64 height, Vec4F32 background, F32 corner_radius) {
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = track_fixed(width);
    desc.size.height = track_fixed(height);
    desc.has_x = desc.has_y = true;
    desc.x = (F32)x;
    desc.y = (F32)y;
    desc.background_color = background;
    desc.corner_radius = corner_radius;
    return desc;
}

// The clusters of a process too short for a bar, on rows row..last: each row's open
// cluster is widened when it ends within 3 points of where this process would start,
// else a new one is opened and moved after `after`, below the group's bars.
// A cluster is faded unless some process in it is kept by every fade that is on; one
// that holds a failure carries the red of an abnormal end along its top, faded or not.
static void track_clusters(const AppState *app, Process *p, I32 row, I32 last, TrackRow *rows, UI_Box *after, F64 xs,
                           F64 xe, bool within_parent, F64 x_min, F64 x_max, bool hides_below) {
    UI_Box *area = g_ui->top_parent;
    // A cluster that holds a step of the critical path is outlined.
    bool on_path = track_on_path(app, p);
    bool kept = !track_fading(app) || track_kept(app, p, hides_below);
    bool failure = track_cluster_holds_failure(app, p, hides_below);
    Vec4F32 colour = kept ? track_color_cluster : track_faded(track_color_cluster);
    for (I32 r = row; r <= last; r++) {
        TrackRow *track_row = &rows[r];
        F64 lim = x_min;
        if (!track_row->cluster && track_row->free_x > lim) lim = track_row->free_x;
        F64 a = track_max(xs, lim);
        F64 c = track_max(xe, a + TRACK_MIN_BAR_WIDTH);
        if (c > x_max && within_parent) {
            // Kept inside the parent: shifted left rather than cut.
            F64 shift = c - x_max;
            c = x_max;
            a = track_max(lim, a - shift);
        }
        F64 l = track_min(a, x_max), right = c;
        if (l >= right) continue;

        UI_Box *cluster = track_row->cluster;
        if (!cluster || l - ui_box_fixed_right(cluster) > 3) {
            U64 r64 = (U64)r;
            UI_BoxDesc desc = track_desc(l, TRACK_ROW_PITCH * (F64)r + TRACK_ROW_TOP, 2, TRACK_BAR_HEIGHT, colour, 2);
            desc.key_site = UI_KEY_SITE;
            desc.key_index = XXH3_64bits_withSeed(&r64, sizeof(r64), (U64)(uintptr_t)p);
            cluster = ui_box_make(&desc);
            ui_box_insert(cluster, area, after);
            if (ui_signal(cluster) & UI_Signal_Clicked) g_frame_requests.zoom_message_clicked = true;
            track_row->cluster = cluster;
            track_row->cluster_failed = false;
        }
        if (kept) cluster->background_color = track_color_cluster;
        if (failure && !track_row->cluster_failed) {
            // As wide as the cluster however far it grows.
            UI_BoxDesc line = ui_desc_base();
            line.size.width = UI_Size{UI_SizeKind_Fill, 0};
            line.size.height = track_fixed(TRACK_CLUSTER_FAILED_LINE);
            line.has_y = true;
            line.background_color = track_color_abnormal_end;
            line.corner_radius = 2;
            ui_push_parent(cluster);
            ui_box_make(&line);
            ui_pop_parent();
            track_row->cluster_failed = true;
        }
        F64 width = track_max(cluster->size.width.value, right - cluster->position.x);
        cluster->size.width.value = (F32)width;
        if (on_path) {
            cluster->border_color = track_color_critical;
            cluster->border_thickness = TRACK_CRITICAL_OUTLINE;
        }
        track_row->free_x = track_max(track_row->free_x, (F64)ui_box_fixed_right(cluster) + 2);
    }
}

// The bar of a long process, its child area, labels, exec dots and abnormal-end line.
static void track_bar(AppState *app, Process *p, F64 y, F64 h, F64 left, F64 xe) {
    UI_State *ui = g_ui;
    F64 window_width = ui->root->final_size.x;
    F64 area_width = ui->top_parent->final_size.x;
    F64 left_b = track_max(-TRACK_BAR_OVERHANG, left);
    F64 right_b = track_min(window_width + TRACK_BAR_OVERHANG, xe);
    Vec4F32 background = track_bar_color(app, p);
    // With the critical path shown: its steps outlined, a collapsed bar outlined for the
    // steps folded into it, and every other bar but the selected one faded.
    bool outlined = track_on_path(app, p);
    bool collapsed = p->flags & PROCESS_FLAG_COLLAPSED;
    bool faded = track_fading(app) && !track_kept(app, p, collapsed) && p != app->selected_process;
    Vec4F32 ink = track_color_black, end_line = track_color_abnormal_end, folded_line = track_color_collapsed;
    if (faded) {
        background = track_faded(background);
        ink = track_faded(ink);
        end_line = track_faded(end_line);
        folded_line = track_faded(folded_line);
    }

    UI_BoxDesc desc = track_desc(left_b, y, right_b - left_b, h, background, 3);
    desc.padding = 2;
    desc.key_site = UI_KEY_SITE;
    desc.key_index = (U64)(uintptr_t)p;
    UI_Box *bar = ui_box_make(&desc);
    U32 signal = ui_signal(bar);
    if (signal & UI_Signal_MouseOver) g_frame_requests.hovered_process = p;
    if (signal & UI_Signal_Clicked) g_frame_requests.clicked_process = p == app->selected_process ? NULL : p;

    if (p->first_child) {
        UI_BoxDesc inner = ui_desc_base();
        inner.size.width = UI_Size{UI_SizeKind_Fill, 0};
        inner.has_y = true;
        inner.corner_radius = 2.5f;
        if (collapsed) {
            // A grey line standing for the hidden children.
            inner.y = 20;
            inner.size.height = track_fixed(2);
            inner.background_color = folded_line;
        } else {
            inner.y = 23;
            inner.size.height = track_fixed(h - TRACK_ROW_PITCH);
            inner.background_color = track_color_children;
        }
        ui_push_parent(bar);
        ui_box_make(&inner);
        ui_pop_parent();
    }

    I64 end = timeline_process_end(app, p);
    for (ProcessImage *image = &p->first_image; image; image = image->next) {
        F64 x0 = timeline_x_from_time(app, image->time);
        F64 x1 = timeline_x_from_time(app, image->next ? image->next->time : end);
        F64 right = track_min(track_min(x1, xe), area_width);
        if (!image->next) right -= 1;
        F64 l = track_max(0, track_max(x0, left));
        F64 width = right - l;
        if (width >= 10) {
            Vec4F32 text_color = ink;
            if (width < 20) {
                // Fades in from the bar's colour between 10 and 20 points.
                F32 t = (F32)((width - 10) / 10);
                text_color = Vec4F32{background.x * (1 - t) + ink.x * t, background.y * (1 - t) + ink.y * t,
                                     background.z * (1 - t) + ink.z * t, background.w * (1 - t) + t};
            }
            UI_BoxDesc label = track_desc(l, y + 2, width, TRACK_BAR_HEIGHT, Vec4F32{0, 0, 0, 0}, 0);
            label.padding = 3;
            label.text = process_image_summary(&app->capture, image);
            label.text_align = TEXT_ALIGN_CENTER;
            label.text_color = text_color;
            ui_box_make(&label);
        }
        if (image->next) {
            // Centred on the exec time, kept inside the bar.
            F64 dot_x = track_min(right_b - 4, track_max(x1 - 2, left_b));
            UI_BoxDesc dot = track_desc(dot_x, y + 10, 4, 4, ink, 2);
            ui_box_make(&dot);
        }
    }

    if (outlined) {
        // Around the process's own row: a parent's children keep their own outlines.
        UI_BoxDesc ring = track_desc(left_b, y, right_b - left_b, track_min(h, TRACK_BAR_HEIGHT), Vec4F32{0, 0, 0, 0}, 3);
        ring.border_color = track_color_critical;
        ring.border_thickness = TRACK_CRITICAL_OUTLINE;
        ui_box_make(&ring);
    }

    if (track_ended_abnormally(p)) {
        UI_BoxDesc line = track_desc(bar->position.x + 1, bar->position.y + 1, bar->size.width.value - 2, 2, end_line, 2);
        ui_box_make(&line);
    }
}

void ui_process_tracks(AppState *app, Process *first, I32 base_row, TrackRow *rows, I32 row_count, F64 x_min,
                       F64 x_max) {
    UI_State *ui = g_ui;
    UI_Box *area = ui->top_parent;
    UI_Box *after = area->last;
    F64 window_width = ui->root->final_size.x;
    F64 window_height = ui->root->final_size.y;
    F64 scroll_y = area->view_offset.y;

    for (Process *p = first; p; p = p->next_sibling) {
        F64 xs = timeline_x_from_time(app, process_start_time(p));
        // Siblings are in start order: every later one starts even later.
        if (xs > window_width) break;
        if (p->track_span <= 0) continue; // hidden by the layout
        I32 row = base_row + p->track;
        I32 span = p->track_span;
        I32 last = row + span - 1;
        F64 y = TRACK_ROW_PITCH * (F64)row + TRACK_ROW_TOP;
        // Its own row, its children's rows and the top of its spare row.
        F64 h = span == 1 ? TRACK_BAR_HEIGHT : TRACK_ROW_PITCH * (F64)span - 21;
        if (y - scroll_y > window_height || scroll_y > y + h) continue;
        Assert(row >= 0 && row < row_count && "first_track < tracks_count");
        Assert(row + span <= row_count && "last_track < tracks_count");

        F64 limit = x_min;
        for (I32 r = row; r <= last; r++) limit = track_max(limit, rows[r].free_x);
        F64 left = track_max(xs, limit);

        I64 end = timeline_process_end(app, p);
        F64 xe = timeline_x_from_time(app, end);
        bool within_parent = !p->parent || end <= timeline_process_end(app, p->parent);
        if (within_parent) xe = track_min(xe, x_max);
        bool outlived = p->flags & PROCESS_FLAG_OUTLIVED;
        if (!outlived && xe <= TRACK_OFF_LEFT_X) continue;

        I32 rows_last = last;
        bool group_is_wide = x_max - x_min + 6 > 10;
        if (xe > TRACK_OFF_LEFT_X && group_is_wide && left + TRACK_MIN_BAR_WIDTH >= xe) {
            // The spare row of a parent's block stays free of its clusters.
            rows_last = span >= 2 ? last - 1 : row;
            // Its descendants go into its cluster unless some outlive it (they are then
            // drawn on their own, below).
            bool hides_below = (p->flags & PROCESS_FLAG_COLLAPSED) || !outlived;
            track_clusters(app, p, row, rows_last, rows, after, xs, xe, within_parent, x_min, x_max, hides_below);
        }

        bool is_long = left + TRACK_MIN_BAR_WIDTH < xe;
        if (is_long && xe > 0) track_bar(app, p, y, h, left, xe);

        bool collapsed = p->flags & PROCESS_FLAG_COLLAPSED;
        if (!collapsed && p->first_child && (is_long || outlived)) {
            if (is_long) {
                for (I32 r = row; r <= last; r++) {
                    rows[r].free_x = track_max(rows[r].free_x, track_min(xe - 2, left + 4));
                    rows[r].cluster = NULL;
                }
            }
            // Inside the parent's bar, 3 points in from either end.
            ui_process_tracks(app, p->first_child, row + 1, rows, row_count, left + 3, xe - 3);
        }

        for (I32 r = row; r <= rows_last; r++) {
            rows[r].free_x = track_max(rows[r].free_x, xe + 2);
            if (is_long) rows[r].cluster = NULL;
        }
    }
}
