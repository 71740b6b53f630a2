// The search in the window: the field in the top bar, the query it sets on the index
// (analysis/search.h), the count at the field's end, and stepping through the matches.
// The tracks read the index's marks; nothing here walks the recording.
#include "ui/ui_elements.h"
#include "viewer/viewer.h"

// The field's width: what the top bar's other items leave in a window `width` wide, at
// most SEARCH_FIELD_WIDTH and at least SEARCH_FIELD_WIDTH_MIN.
#define SEARCH_FIELD_WIDTH 260
#define SEARCH_FIELD_WIDTH_MIN 120
#define SEARCH_BAR_OTHERS_WIDTH 560

// Makes the index for the recording, with the field's query, the first time it is
// needed; then reads what was added to the recording since the last frame.
void viewer_search_refresh(AppState *app) {
    SearchView *v = &app->search;
    if (!v->open) return;
    if (!v->ready) {
        search_index_init(&v->index);
        v->ready = true;
        search_index_update(&v->index, &app->capture);
        search_set_query(&v->index, ui_text_edit_str(&v->edit));
        return;
    }
    search_index_update(&v->index, &app->capture);
}

void viewer_search_open(AppState *app) {
    SearchView *v = &app->search;
    v->open = true;
    viewer_search_refresh(app);
    ui_text_edit_select_all(&v->edit);
    ui_text_edit_focus(&v->edit);
    app->frames_to_draw = 4;
}

void viewer_search_close(AppState *app) {
    SearchView *v = &app->search;
    ui_text_edit_blur(&v->edit);
    ui_text_edit_set(&v->edit, str_empty());
    if (v->ready) search_set_query(&v->index, str_empty());
    v->open = false;
    app->frames_to_draw = 4;
}

void viewer_search_set_text(AppState *app, Str text) {
    SearchView *v = &app->search;
    ui_text_edit_set(&v->edit, text);
    if (v->ready) search_set_query(&v->index, ui_text_edit_str(&v->edit));
    app->frames_to_draw = 4;
}

void viewer_search_step(AppState *app, bool backward, F32 view_width) {
    SearchView *v = &app->search;
    if (!v->open) return;
    viewer_search_refresh(app);
    Process *next = search_step(&v->index, app->selected_process, backward);
    if (next) viewer_reveal_process(app, next, view_width);
}

Str viewer_search_count_text(Arena *arena, const AppState *app) {
    const SearchView *v = &app->search;
    if (!v->ready || !search_active(&v->index)) return str_empty();
    U32 count = v->index.match_count;
    U32 rank = app->selected_process ? search_rank(&v->index, app->selected_process) : 0;
    if (rank > 0) return str_pushf(arena, "%llu of %llu", (unsigned long long)rank, (unsigned long long)count);
    if (count == 0) return str_lit("No matches");
    if (count == 1) return str_lit("1 match");
    return str_pushf(arena, "%llu matches", (unsigned long long)count);
}

void ui_search_field(AppState *app, F32 width) {
    SearchView *v = &app->search;
    if (!v->open) return;
    // Text typed since the last frame is searched for before the field and the tracks
    // are built, so that this frame shows what it found.
    if (v->edit.version != v->edit.version_built) {
        viewer_search_refresh(app);
        search_set_query(&v->index, ui_text_edit_str(&v->edit));
        app->frames_to_draw = 4;
    }
    Arena *arena = &g_ui->build_arenas[g_ui->build_index & 1];
    Str count = viewer_search_count_text(arena, app);
    F32 field_width = width - SEARCH_BAR_OTHERS_WIDTH;
    if (field_width > SEARCH_FIELD_WIDTH) field_width = SEARCH_FIELD_WIDTH;
    if (field_width < SEARCH_FIELD_WIDTH_MIN) field_width = SEARCH_FIELD_WIDTH_MIN;
    ui_text_field(UI_KEY_SITE, 0, &v->edit, str_lit("Search"), field_width, count);
}
