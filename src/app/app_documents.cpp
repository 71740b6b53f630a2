// The window's one recording as a document: New, Open…, Save…, the prompt before an
// unsaved recording is lost, and loading an opened file into the viewer.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "app/app.h"
#include "model/save_open.h"
#include "snoop/capture_session.h"
#include "snoop/snoop.h"

bool app_has_unsaved_recording(App *a) { return a->app.capture.events_count != a->app.capture.saved_events_count; }

// The last component of a path, as a file manager names it: trailing separators do
// not count, and a path of separators only is the separator.
static Str path_last_component(Str path, U8 separator) {
    I64 n = path.count;
    while (n > 1 && path.ptr[n - 1] == separator) n--;
    Str trimmed = str_prefix(path, n);
    if (n == 1 && trimmed.ptr[0] == separator) return trimmed;
    return str_after_last(trimmed, separator);
}

Str app_default_save_name(Arena *arena, Capture *capture) {
    Str directory = str_lit("untitled"), program = str_empty();
    Process *root = capture->first_root;
    if (root) {
        U8 separator = os_path_separator(capture->os);
        directory = path_last_component(capture_string(capture, root->last_image->cwd), separator);
        program = path_last_component(capture_string(capture, root->last_image->executable), separator);
    }
    I64 ns = capture->events_count > 0 ? capture_event_at(capture, 0)->time : os_now_unix_ns();
    time_t seconds = (time_t)(ns / 1000000000);
    if (ns < 0 && ns % 1000000000 != 0) seconds--; // floor, as a date of the time is
    struct tm local;
    char date[64] = "";
    if (localtime_r(&seconds, &local)) strftime(date, sizeof(date), "%Y-%m-%d_%H-%M-%S", &local);
    return str_pushf(arena, "%v %v %s.qrl", directory, program, date);
}

void app_run_then(App *a, U8 then) {
    switch (then) {
    case APP_THEN_NOTHING: break;
    case APP_THEN_RESET: app_reset_recorded_data(a); break;
    case APP_THEN_SHOW_OPEN: app_show_open_panel(a); break;
    case APP_THEN_OPEN_PATH:
        if (a->pending_open_path) {
            char *path = a->pending_open_path;
            a->pending_open_path = NULL;
            app_open_path(a, str_from_cstr(path));
            free(path);
        }
        break;
    case APP_THEN_QUIT: a->quit = true; break;
    default: Unreachable();
    }
}

void app_confirm_discarding_then(App *a, U8 then, U8 otherwise) {
    if (!app_has_unsaved_recording(a)) {
        app_run_then(a, then);
        return;
    }
    app_platform_raise_window();
    switch (app_platform_prompt_save()) {
    case 2: app_run_then(a, then); break;                    // Don't Save
    case 0: app_save_document_then(a, then, otherwise); break; // Save…
    default: app_run_then(a, otherwise); break;             // Cancel
    }
}

void app_save_document_then(App *a, U8 then, U8 otherwise) {
    if (a->chooser != APP_CHOOSER_NONE) {
        // One chooser at a time: the first one's flow goes on, this one is cancelled.
        app_platform_beep();
        app_run_then(a, otherwise);
        return;
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    a->chooser = APP_CHOOSER_SAVE;
    a->save_then = then;
    a->save_otherwise = otherwise;
    app_platform_choose_file(APP_CHOOSER_SAVE, app_default_save_name(scratch.arena, &a->app.capture));
    scratch_end(scratch);
}

void app_show_open_panel(App *a) {
    if (a->chooser != APP_CHOOSER_NONE) {
        app_platform_beep();
        return;
    }
    a->chooser = APP_CHOOSER_OPEN;
    app_platform_choose_file(APP_CHOOSER_OPEN, str_empty());
}

void app_chooser_done(App *a, U8 kind, char *path) {
    if (kind != a->chooser) { // not the chooser this flow waits for
        free(path);
        return;
    }
    a->chooser = APP_CHOOSER_NONE;
    if (kind == APP_CHOOSER_SAVE) {
        U8 then = a->save_then, otherwise = a->save_otherwise;
        a->save_then = a->save_otherwise = APP_THEN_NOTHING;
        if (!path) {
            app_run_then(a, otherwise);
            return;
        }
        int result = capture_save(str_from_cstr(path), &a->app.capture);
        free(path);
        if (result != 0) {
            app_platform_beep();
            os_show_alert(str_lit("Unable to save document"));
            app_run_then(a, otherwise);
        } else {
            app_run_then(a, then);
        }
        app_set_needs_redraw(a);
    } else if (kind == APP_CHOOSER_OPEN) {
        if (path) app_open_path(a, str_from_cstr(path));
        free(path);
    }
}

bool app_open_path(App *a, Str path) {
    static Capture loaded; // large: kept off the stack
    memset(&loaded, 0, sizeof(loaded));
    if (capture_open(path, &loaded) != 0) {
        os_show_alert(str_lit("Couldn't open file"));
        app_set_needs_redraw(a);
        return false;
    }
    app_set_capture(a, &loaded);
    return true;
}

void app_set_capture(App *a, Capture *loaded) {
    app_reset_recorded_data(a);
    capture_free(&a->app.capture);
    a->app.capture = *loaded; // takes over its arena and maps
    memset(loaded, 0, sizeof(*loaded));
    viewer_zoom_all(&a->app, a->view_width);
}

void app_reset_recorded_data(App *a) {
    AppState *s = &a->app;
    capture_session_stop();
    while (snoop_take()) {
    }
    g_capture_session.capture = NULL;
    capture_free(&s->capture);
    capture_init(&s->capture);
    s->scale_x = 1.0;
    s->scroll_x = 0;
    s->selected_process = NULL;
    s->auto_zoom_process = NULL;
    s->timeline_selection_end_time = s->timeline_selection_start_time;
    s->prevent_auto_zoom = false;
    app_set_needs_redraw(a);
}

void app_stop(App *a) { viewer_stop_recording(&a->app, a->view_width); }

void app_open_file_request(App *a, const char *path) {
    free(a->pending_open_path);
    a->pending_open_path = strdup(path);
    app_confirm_discarding_then(a, APP_THEN_OPEN_PATH, APP_THEN_NOTHING);
}

void app_request_quit(App *a) {
    if (!app_has_unsaved_recording(a)) {
        a->quit = true;
        return;
    }
    app_confirm_discarding_then(a, APP_THEN_QUIT, APP_THEN_NOTHING);
}
