#include "viewer/viewer_ruler.h"

#include <float.h>
#include <math.h>

#include "analysis/recording.h"
#include "ui/ui_elements.h"
#include "viewer/viewer_tracks.h"

// Bounds the ruler's work when a scale outside the zoom limits (a recording spanning
// centuries shown across a few points) leaves ticks closer than they should be.
#define RULER_MAX_TICKS 256

static Vec4F32 rgba(F32 r, F32 g, F32 b, F32 a) { return Vec4F32{r, g, b, a}; }
static UI_Size size_of(U8 kind, F32 value) { return UI_Size{kind, value}; }

// ---- Computations ----------------------------------------------------------------

U8 ruler_units_from_step(I64 step) {
    if (step > 7200000000000ll) return 0; // 2 hours: hours and minutes
    if (step > 120000000000ll) return 1;  // 2 minutes
    if (step > 2000000000ll) return 2;    // 2 seconds
    if (step > 2000000ll) return 3;       // 2 ms
    if (step >= 2001) return 4;
    return 5;
}

RulerScale ruler_scale(F64 scale_x, I64 t_right) {
    // Times are epoch nanoseconds, so recordings of this system take the second.
    I64 step = t_right < 1000000000ll ? 1 : 1000000000ll;
    F64 spacing = (F64)step * scale_x;
    Assert(spacing > 0 && "pixel_spacing > 0");
    while (spacing < RULER_MIN_SPACING && step <= I64_MAX / 2) {
        spacing *= 2;
        step *= 2;
    }
    if (spacing > RULER_MAX_SPACING && step >= 2) {
        I64 old;
        do {
            spacing *= 0.5;
            old = step;
            step /= 2;
        } while (old >= 4 && spacing > RULER_MAX_SPACING);
    }
    RulerScale scale;
    scale.step = step;
    scale.units = ruler_units_from_step(step);
    return scale;
}

I64 ruler_first_tick(I64 t_left, I64 t0, I64 step) {
    // Saturating: the times of a damaged file may be anywhere in the 64-bit range.
    I64 difference, tick;
    if (__builtin_sub_overflow(t_left, t0, &difference)) difference = t_left < t0 ? I64_MIN : I64_MAX;
    I64 k = difference / step * step; // never larger than the difference
    if (__builtin_add_overflow(t0, k, &tick)) tick = k < 0 ? I64_MIN : I64_MAX;
    if (__builtin_sub_overflow(tick, step, &tick)) tick = I64_MIN;
    return tick;
}

F64 timeline_clamp_scroll_x(F64 scroll_x, F32 root_width, I64 t0, I64 max_visible_time, F64 scale_x) {
    scroll_x = fmax(scroll_x, TIMELINE_PAN_MARGIN - root_width);
    if (max_visible_time > t0) scroll_x = fmin(scroll_x, timeline_span(max_visible_time, t0) * scale_x - TIMELINE_PAN_MARGIN);
    return scroll_x;
}

TimelineScrollBar timeline_scroll_bar_x(F64 scroll_x, I64 t0, I64 max_visible_time, F64 scale_x, F32 area_width) {
    TimelineScrollBar bar;
    bar.offset = fmin(scroll_x, 0);
    bar.value = scroll_x - bar.offset;
    bar.content = fmax(timeline_span(max_visible_time, t0) * scale_x, scroll_x + area_width) - bar.offset;
    return bar;
}

F32 timeline_wheel_zoom_factor(F32 wheel_dy) {
    // A turn up (a positive delta, which scrolls a list up) zooms in, as Ctrl + wheel up
    // and the desktops' viewers do.
    F32 f = (F32)(1.0 + (F64)wheel_dy / 100.0);
    return f > 0 ? f : 1;
}

// ---- Boxes -------------------------------------------------------------------------

static bool ui_box_within(UI_Box *box, UI_Box *ancestor) {
    for (; !ui_box_is_nil(box); box = box->parent)
        if (box == ancestor) return true;
    return false;
}

// Wheel and trackpad over the tracks: a gesture pans time and scrolls the rows, a plain
// wheel zooms about the mouse (in for a turn up). The delta is consumed so that no other area sees it.
static void timeline_wheel(AppState *app, UI_Box *tracks) {
    UI_State *ui = &app->uistate;
    if (!(ui_signal(tracks) & UI_Signal_MouseOver)) return;
    if (ui->scroll_type == 1) {
        if (ui->mouse_wheel_delta.x != 0) {
            app->scroll_x -= ui->mouse_wheel_delta.x;
            app->prevent_auto_zoom = true;
        }
        tracks->view_offset.y -= ui->mouse_wheel_delta.y;
    } else {
        F32 f = timeline_wheel_zoom_factor(ui->mouse_wheel_delta.y);
        if (f != 1) {
            timeline_zoom(app, f, ui->mouse.x);
            app->prevent_auto_zoom = true;
        }
    }
    ui->mouse_wheel_delta = Vec2F32{0, 0};
}

// The row a process was brought into view on (viewer_reveal_process): the rows scroll
// only as far as it takes to show its bar, a row to spare above or below it.
static void timeline_reveal_row(AppState *app, UI_Box *tracks) {
    if (app->reveal_row_frames == 0) return;
    app->reveal_row_frames--;
    F32 top = (F32)app->reveal_row * TIMELINE_TRACK_HEIGHT - TIMELINE_TRACK_HEIGHT; // the spare row above
    F32 bottom = (F32)app->reveal_row * TIMELINE_TRACK_HEIGHT + 2 * TIMELINE_TRACK_HEIGHT;
    F32 height = tracks->final_size.y;
    if (top < tracks->view_offset.y) tracks->view_offset.y = top;
    else if (bottom > tracks->view_offset.y + height) tracks->view_offset.y = bottom - height;
}

// A drag that started on the tracks pans in time and scrolls the rows at once. Scroll
// bar thumbs ignore their parent's scroll and are left to the bars.
static void timeline_drag(AppState *app, UI_Box *tracks) {
    UI_State *ui = &app->uistate;
    UI_Box *pressed = ui_box_from_key(ui->mouse_down_box);
    if (ui_box_is_nil(pressed) || (pressed->flags & UI_BoxFlag_IgnoreScroll)) return;
    if (!ui_box_within(pressed, tracks)) return;
    if (ui->mouse_delta.x != 0) {
        app->scroll_x -= ui->mouse_delta.x;
        app->prevent_auto_zoom = true;
    }
    tracks->view_offset.y -= ui->mouse_delta.y;
    ui->mouse_delta = Vec2F32{0, 0};
}

// Keeps the pan and the row scroll within limits and builds both scroll bars under the
// region's outer box (the current parent).
static void timeline_limits_and_bars(AppState *app, UI_Box *tracks, I64 t0) {
    const Capture *c = &app->capture;
    F32 max_y = fmaxf(0, tracks->content_size.y - tracks->final_size.y);
    tracks->view_offset.y = fminf(fmaxf(tracks->view_offset.y, 0), max_y);
    app->scroll_x = timeline_clamp_scroll_x(app->scroll_x, app->uistate.root->final_size.x, t0, c->max_visible_time,
                                            app->scale_x);

    TimelineScrollBar bar = timeline_scroll_bar_x(app->scroll_x, t0, c->max_visible_time, app->scale_x,
                                                  tracks->final_size.x);
    if (ui_scrollbar(tracks, 0, &bar.value, bar.content)) {
        app->scroll_x = bar.offset + bar.value;
        app->prevent_auto_zoom = true;
    }
    F64 value_y = tracks->view_offset.y;
    ui_scrollbar(tracks, 1, &value_y, tracks->content_size.y);
    tracks->view_offset.y = (F32)value_y;
}

static void timeline_tracks(AppState *app, UI_Box *tracks, Arena *scratch) {
    ui_push_parent(tracks);
    // Gives the region its content height without measuring the tracks: the rows
    // scroll to the last one plus a margin.
    UI_BoxDesc desc = ui_desc_base();
    desc.has_x = desc.has_y = true;
    desc.size.width = size_of(UI_SizeKind_Fixed, 0);
    desc.size.height = size_of(UI_SizeKind_Fixed,
                               (F32)app->capture.track_count * TIMELINE_TRACK_HEIGHT + TIMELINE_TRACKS_BOTTOM);
    ui_box_make(&desc);

    I32 row_count = (app->capture.track_count > 0 ? app->capture.track_count : 0) + 1;
    TrackRow *rows = push_array(scratch, TrackRow, row_count);
    for (I32 i = 0; i < row_count; i++) rows[i] = TrackRow{NULL, -DBL_MAX, false};
    ui_process_tracks(app, app->capture.first_root, 0, rows, row_count, -DBL_MAX, DBL_MAX);
    ui_pop_parent();
}

// Tick labels end before `labels_end` (where the critical path's total begins, FLT_MAX
// without it); their marks go on.
static void ruler_ticks(AppState *app, UI_Box *ruler, I64 t0, F32 labels_end, Arena *scratch) {
    I64 t_right = timeline_time_from_x(app, ruler->final_size.x);
    I64 t_left = timeline_time_from_x(app, 0);
    RulerScale scale = ruler_scale(app->scale_x, t_right);
    I64 t = ruler_first_tick(t_left, t0, scale.step);
    I64 end;
    if (__builtin_add_overflow(t_right, scale.step, &end)) end = I64_MAX;

    ui_push_parent(ruler);
    for (int i = 0; i < RULER_MAX_TICKS && t < end; i++) {
        F32 x = (F32)round(timeline_x_from_time(app, t));
        ArenaTemp temp = arena_temp_begin(scratch);
        UI_BoxDesc label = ui_desc_base();
        label.text = format_duration(scratch, timeline_difference(t, t0), scale.units, false);
        label.padding = 5;
        label.has_x = true;
        label.x = x;
        if (x + 2 * label.padding + g_ui->text_measure_func(label.text, false, FLT_MAX).x <= labels_end) {
            ui_box_make(&label);
        }
        arena_temp_end(temp);

        UI_BoxDesc mark = ui_desc_base();
        mark.size.width = size_of(UI_SizeKind_Fixed, 1);
        mark.size.height = size_of(UI_SizeKind_Fixed, RULER_TICK_HEIGHT);
        mark.background_color = rgba(0.2f, 0.2f, 0.2f, 1);
        mark.has_x = mark.has_y = true;
        mark.x = x;
        mark.y = RULER_HEIGHT - RULER_TICK_HEIGHT;
        ui_box_make(&mark);
        if (__builtin_add_overflow(t, scale.step, &t)) break;
    }
    ui_pop_parent();
}

#define RULER_SWATCH 12
#define RULER_SWATCH_GAP 5
#define RULER_TOTAL_PADDING 6

// The critical path's total as the ruler shows it; empty while it is not shown.
static Str ruler_critical_text(AppState *app, Arena *scratch) {
    const CriticalPathView *v = &app->critical;
    if (!v->shown || !v->valid || v->step_count == 0) return str_empty();
    ArenaTemp temp = arena_temp_begin(scratch);
    Str text = ui_str_pushf("critical path %v", format_duration_readable(scratch, v->total));
    arena_temp_end(temp);
    return text;
}

static F32 ruler_critical_width(Str text) {
    if (text.count == 0) return 0;
    return 2 * RULER_TOTAL_PADDING + RULER_SWATCH + RULER_SWATCH_GAP + g_ui->text_measure_func(text, false, FLT_MAX).x;
}

// While the critical path is shown, its total at the ruler's right end beside a swatch
// of the bars' outline; the tick labels there give way to it.
static void ruler_critical_total(UI_Box *ruler, Str text) {
    if (text.count == 0) return;
    const F32 swatch = RULER_SWATCH, gap = RULER_SWATCH_GAP, padding = RULER_TOTAL_PADDING;
    UI_BoxDesc desc = ui_desc_base();
    desc.size.width = size_of(UI_SizeKind_Fixed, ruler_critical_width(text));
    desc.size.height = size_of(UI_SizeKind_Fixed, RULER_HEIGHT);
    desc.has_x = desc.has_y = true;
    desc.x = fmaxf(0, ruler->final_size.x - desc.size.width.value);
    desc.y = 0;
    desc.background_color = ruler->background_color;
    desc.layout_axis = 0;
    desc.child_align_y = 1;
    desc.flags = UI_BoxFlag_NoContentSize;
    ui_push_parent(ruler);
    ui_push_parent(ui_box_make(&desc));
    ui_spacer(padding);
    UI_BoxDesc mark = ui_desc_base();
    mark.size.width = size_of(UI_SizeKind_Fixed, swatch);
    mark.size.height = size_of(UI_SizeKind_Fixed, swatch);
    mark.border_color = track_color_critical;
    mark.border_thickness = TRACK_CRITICAL_OUTLINE;
    mark.corner_radius = 3;
    ui_box_make(&mark);
    ui_spacer(gap);
    ui_label(text, track_color_critical, 0);
    ui_pop_parent();
    ui_pop_parent();
}

static UI_Box *floating_box(U64 key_site, U64 flags) {
    UI_BoxDesc desc = ui_desc_base();
    desc.flags = flags;
    desc.has_x = desc.has_y = true;
    desc.key_site = key_site;
    return ui_box_make(&desc);
}

// The measured range: a translucent stripe over the ruler and tracks, a band on the
// ruler that takes clicks (clearing the range) and drags (measuring a new one), and
// the range's length.
static void timeline_measured_range(AppState *app, Arena *scratch) {
    if (app->timeline_selection_start_time >= app->timeline_selection_end_time) return;
    UI_Box *band = floating_box(0, UI_BoxFlag_NoContentSize);
    UI_Box *ruler_band = floating_box(UI_KEY_SITE, UI_BoxFlag_NoContentSize);
    U32 signal = ui_signal(ruler_band);
    if (signal & UI_Signal_Pressed) timeline_update_selection_range(app);
    if (signal & UI_Signal_Clicked) {
        app->timeline_selection_end_time = app->timeline_selection_start_time;
        return;
    }
    I64 start = app->timeline_selection_start_time, end = app->timeline_selection_end_time;
    F64 x1 = timeline_x_from_time(app, start);
    F32 w = (F32)(timeline_x_from_time(app, end) - x1);
    if (!(w > 0)) return;

    band->size.width = size_of(UI_SizeKind_Fixed, w);
    band->size.height = size_of(UI_SizeKind_Fill, 0);
    band->position = Vec2F32{(F32)x1, 0};
    band->background_color = rgba(68 / 255.0f, 125 / 255.0f, 232 / 255.0f, 55 / 255.0f);

    ruler_band->size.width = size_of(UI_SizeKind_Fixed, w);
    ruler_band->size.height = size_of(UI_SizeKind_Fixed, RULER_HEIGHT);
    ruler_band->position = Vec2F32{(F32)x1, 0};
    ruler_band->background_color = rgba(215 / 255.0f, 227 / 255.0f, 250 / 255.0f, 1);

    ArenaTemp temp = arena_temp_begin(scratch);
    UI_BoxDesc label = ui_desc_base();
    label.size.width = size_of(UI_SizeKind_Fixed, w);
    label.size.height = size_of(UI_SizeKind_Fixed, RULER_HEIGHT);
    label.has_x = label.has_y = true;
    label.x = (F32)x1;
    label.y = 3;
    label.text_align = TEXT_ALIGN_CENTER;
    label.flags = UI_BoxFlag_NoContentSize;
    label.text = format_duration(scratch, timeline_difference(end, start), 5, false);
    ui_box_make(&label);
    arena_temp_end(temp);
}

// A red line through the ruler and the tracks at the mouse, with the time there.
static void timeline_mouse_time(AppState *app, UI_Box *main_area, UI_Box *ruler, I64 t0, Arena *scratch) {
    F32 mouse_x = app->uistate.mouse.x;
    F32 xm = roundf(mouse_x);
    UI_BoxDesc line = ui_desc_base();
    line.size.width = size_of(UI_SizeKind_Fixed, 1);
    line.size.height = size_of(UI_SizeKind_Fixed, main_area->final_size.y);
    line.background_color = rgba(1, 0, 0, 1);
    line.has_x = line.has_y = true;
    line.x = xm;
    line.y = 0;
    ui_box_make(&line);

    ArenaTemp temp = arena_temp_begin(scratch);
    UI_BoxDesc label = ui_desc_base();
    label.size.width = size_of(UI_SizeKind_Fit, 0);
    label.size.height = ruler->size.height;
    label.background_color = ruler->background_color;
    label.padding = 5;
    label.has_x = label.has_y = true;
    label.x = xm + 1;
    label.y = 0;
    label.text = format_duration(scratch, timeline_difference(timeline_time_from_x(app, mouse_x), t0), 5, true);
    ui_box_make(&label);
    arena_temp_end(temp);
}

void ui_timeline_area(AppState *app, Vec2F32 window_size) {
    (void)window_size; // the pan limit reads the root's width, which the main screen sets to it
    Assert(app->capture.first_root != NULL && "c->first_root != NULL");
    I64 t0 = process_start_time(app->capture.first_root);
    UI_Box *main_area = g_ui->top_parent;
    ArenaTemp scratch = scratch_begin(NULL, 0);

    UI_BoxDesc ruler_desc = ui_desc_base();
    ruler_desc.size.width = size_of(UI_SizeKind_Fill, 0);
    ruler_desc.size.height = size_of(UI_SizeKind_Fixed, RULER_HEIGHT);
    ruler_desc.background_color = rgba(1, 1, 1, 1);
    ruler_desc.layout_axis = 0;
    ruler_desc.key_site = UI_KEY_SITE;
    UI_Box *ruler = ui_box_make(&ruler_desc);
    ui_separator();

    UI_BoxDesc area_desc = ui_desc_base();
    area_desc.size.width = size_of(UI_SizeKind_Fill, 0);
    area_desc.size.height = size_of(UI_SizeKind_Fill, 0);
    area_desc.flags = UI_BoxFlag_OverflowX | UI_BoxFlag_OverflowY;
    UI_Box *tracks = ui_scroll_area_begin(UI_KEY_SITE, 0, &area_desc);
    timeline_wheel(app, tracks);
    tracks->view_offset.y += app->pending_row_scroll; // the layout keeps it within the rows
    app->pending_row_scroll = 0;
    timeline_reveal_row(app, tracks);
    timeline_drag(app, tracks);
    timeline_limits_and_bars(app, tracks, t0);
    g_ui->top_parent = main_area;
    timeline_tracks(app, tracks, scratch.arena);
    g_ui->top_parent = main_area;

    U32 ruler_signal = ui_signal(ruler);
    if (ruler_signal & UI_Signal_Pressed) timeline_update_selection_range(app);
    Str critical = ruler_critical_text(app, scratch.arena);
    F32 labels_end = critical.count > 0 ? ruler->final_size.x - ruler_critical_width(critical) : FLT_MAX;
    ruler_ticks(app, ruler, t0, labels_end, scratch.arena);
    ruler_critical_total(ruler, critical);
    timeline_measured_range(app, scratch.arena);
    if (ruler_signal & UI_Signal_MouseOver) timeline_mouse_time(app, main_area, ruler, t0, scratch.arena);
    scratch_end(scratch);
}
