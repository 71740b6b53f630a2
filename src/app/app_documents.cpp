// The window's one recording as a document: New, Open…, Save…, the prompt before an
// unsaved recording is lost, loading an opened file into the viewer, and what happens
// to an unsaved recording when a signal ends the window.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

// Whether a save prompt waits whose then leads to `then`.
static bool app_prompt_waits_for(App *a, U8 then) {
    for (U32 i = 0; i < a->sheet_count; i++) {
        if (a->sheets[i].kind == APP_SHEET_SAVE_PROMPT && a->sheets[i].then == then) return true;
    }
    return false;
}

static bool app_prompt_waits(App *a) {
    for (U32 i = 0; i < a->sheet_count; i++) {
        if (a->sheets[i].kind == APP_SHEET_SAVE_PROMPT) return true;
    }
    return false;
}

void app_confirm_discarding_then(App *a, U8 then, U8 otherwise) {
    if (!app_has_unsaved_recording(a)) {
        app_run_then(a, then);
        return;
    }
    if (app_prompt_waits(a) || a->chooser == APP_CHOOSER_SAVE) {
        // One question at a time: the flow already asking goes on, this one is cancelled.
        app_platform_beep();
        app_run_then(a, otherwise);
        return;
    }
    app_sheet_prompt_save(a, then, otherwise);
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
    a->chooser_generation = a->generation;
    a->save_then = then;
    a->save_otherwise = otherwise;
    // A recording that has a file is offered under that file's path.
    Str offered = a->document_path ? str_from_cstr(a->document_path) : app_default_save_name(scratch.arena, &a->app.capture);
    app_platform_choose_file(APP_CHOOSER_SAVE, offered);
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

static void app_set_document_path(App *a, Str path) {
    free(a->document_path);
    a->document_path = NULL;
    if (path.count == 0) return;
    // The absolute path: the title names the file, and a later save offers it.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str absolute = path;
    if (path.ptr[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) absolute = str_pushf(scratch.arena, "%s/%v", cwd, path);
    }
    a->document_path = (char *)malloc((size_t)absolute.count + 1);
    Assert(a->document_path);
    memcpy(a->document_path, absolute.ptr, (size_t)absolute.count);
    a->document_path[absolute.count] = 0;
    scratch_end(scratch);
}

static void app_save_chosen(App *a, U8 then, U8 otherwise, Str path) {
    CaptureFileError error = {};
    ArenaTemp scratch = scratch_begin(NULL, 0);
    if (capture_save(path, &a->app.capture, &error) != 0) {
        app_platform_beep();
        app_alert(a, str_pushf(scratch.arena, "Couldn't save \xE2\x80\x9C%v\xE2\x80\x9D", path_last_component(path, '/')),
                  str_pushf(scratch.arena, "%v: %v.", path, capture_file_error_text(scratch.arena, &error)));
        scratch_end(scratch);
        app_run_then(a, otherwise);
        return;
    }
    app_set_document_path(a, path);
    scratch_end(scratch);
    app_run_then(a, then);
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
        } else if (a->chooser_generation != a->generation) {
            // A launcher replaced the recording while the chooser was open; the one it
            // was opened for was kept in the recovery folder, the new one is not what
            // the user named.
            app_alert(a, str_lit("The recording was not saved."),
                      str_lit("A new recording replaced it while the file chooser was open; the one you were saving "
                              "was kept in the recovery folder and is listed on the start screen."));
            app_run_then(a, otherwise);
        } else {
            app_save_chosen(a, then, otherwise, str_from_cstr(path));
        }
        free(path);
        app_set_needs_redraw(a);
    } else if (kind == APP_CHOOSER_OPEN) {
        if (path) app_open_path(a, str_from_cstr(path));
        free(path);
    }
}

bool app_open_path(App *a, Str path) {
    static Capture loaded; // large: kept off the stack
    memset(&loaded, 0, sizeof(loaded));
    CaptureFileError error = {};
    if (capture_open(path, &loaded, &error) != 0) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        app_alert(a, str_pushf(scratch.arena, "Couldn't open \xE2\x80\x9C%v\xE2\x80\x9D", path_last_component(path, '/')),
                  str_pushf(scratch.arena, "%v: %v.", path, capture_file_error_text(scratch.arena, &error)));
        scratch_end(scratch);
        app_set_needs_redraw(a);
        return false;
    }
    app_set_capture(a, &loaded);
    app_set_document_path(a, path);
    return true;
}

void app_set_capture(App *a, Capture *loaded) {
    app_reset_recorded_data(a);
    capture_free(&a->app.capture);
    a->app.capture = *loaded; // takes over its arena and maps
    memset(loaded, 0, sizeof(*loaded));
    viewer_forget_recording(&a->app);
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
    viewer_forget_recording(s);
    s->scale_x = 1.0;
    s->scroll_x = 0;
    s->selected_process = NULL;
    s->auto_zoom_process = NULL;
    s->timeline_selection_end_time = s->timeline_selection_start_time;
    s->prevent_auto_zoom = false;
    app_set_document_path(a, str_empty());
    a->generation++;
    a->recovered_listed = false; // the start screen lists the recovery folder afresh
    app_set_notice(a, str_empty()); // what it told of is no longer on screen
    app_set_needs_redraw(a);
}

void app_recording_replaced(App *a) {
    app_set_document_path(a, str_empty());
    a->generation++;
    app_sheet_cancel_prompts(a);
}

void app_stop(App *a) { viewer_stop_recording(&a->app, a->view_width); }

void app_open_file_request(App *a, const char *argument) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str path, why;
    if (!app_path_from_argument(scratch.arena, str_from_cstr(argument), &path, &why)) {
        app_alert(a, str_pushf(scratch.arena, "Couldn't open %s", argument), why);
        scratch_end(scratch);
        return;
    }
    free(a->pending_open_path);
    a->pending_open_path = strdup((const char *)str_copy_str(scratch.arena, path).ptr);
    scratch_end(scratch);
    app_confirm_discarding_then(a, APP_THEN_OPEN_PATH, APP_THEN_NOTHING);
}

void app_request_quit(App *a) {
    if (!app_has_unsaved_recording(a)) {
        a->quit = true;
        return;
    }
    // The window manager's close and the quit that follows it are one request: one prompt.
    if (app_prompt_waits_for(a, APP_THEN_QUIT) || (a->chooser == APP_CHOOSER_SAVE && a->save_then == APP_THEN_QUIT)) return;
    app_confirm_discarding_then(a, APP_THEN_QUIT, APP_THEN_NOTHING);
}

void app_handle_signal(App *a, int signal_number) {
    if (g_capture_session.recording) app_stop(a);
    if (app_has_unsaved_recording(a) && a->app.capture.events_count > 0) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str kept, why;
        if (app_keep_recording(a, scratch.arena, &kept, &why)) {
            print_stderr("quorlin: %s: the unsaved recording was kept in %#v\n", strsignal(signal_number), kept);
        } else {
            print_stderr("quorlin: %s: the unsaved recording could not be kept: %#v\n", strsignal(signal_number), why);
        }
        scratch_end(scratch);
    }
    a->quit = true;
}
