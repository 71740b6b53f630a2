// The window's controller: its commands, the recorder's activation and the state the
// start card shows, the launcher's requests, and the work that waits on the clock.
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/app.h"
#include "app/app_launch.h"
#include "snoop/capture_session.h"
#include "snoop/snoop_connection.h"
#include "ui/ui_text_field.h"

// Both are microseconds added to os_now_us(): one second before a retried probe, and one between a
// launcher's end request and the stop it asks for.
#define APP_PROBE_INTERVAL_US 1000000
#define APP_END_DELAY_US 1000000

App g_app;

// The zero fill means no file, notice, sheet or planned probe; what follows it are the values that
// start otherwise. Pointers are overwritten without being freed, so a used App has to go through
// app_free first.
void app_init(App *a) {
    memset(a, 0, sizeof(*a));
    a->app.scale_x = 1.0;
    a->menu_focus = -1;
    capture_init(&a->app.capture);
}

// The session is stopped and its capture pointer cleared before the capture is freed, so the
// recorder's side is not left pointing into freed memory. The UI is freed only if its build index
// shows that a frame was built. The shell's extension_detail is emptied together with the string
// it was set from.
void app_free(App *a) {
    for (U32 i = 0; i < a->waiting_url_count; i++) free(a->waiting_urls[i]);
    a->waiting_url_count = 0;
    capture_session_stop();
    g_capture_session.capture = NULL;
    if (a->app.uistate.build_index != 0) ui_free(&a->app.uistate);
    viewer_free_analysis(&a->app);
    capture_free(&a->app.capture);
    free(a->pending_open_path);
    a->pending_open_path = NULL;
    free(a->document_path);
    a->document_path = NULL;
    free(a->notice);
    a->notice = NULL;
    free(a->extension_detail);
    a->extension_detail = NULL;
    g_viewer_shell.extension_detail = str_empty();
    app_sheets_free(a);
    app_recovery_free(a);
}

// Sets the count rather than adding to it, so several requests in one tick still ask for four
// frames.
void app_set_needs_redraw(App *a) { a->app.frames_to_draw = 4; }

// ---- Commands ---------------------------------------------------------------------------

static const char *const g_command_titles[APP_COMMAND_COUNT] = {
    "", "New", "Open\xE2\x80\xA6", "Save\xE2\x80\xA6", "Zoom In", "Zoom Out", "Zoom All", "Show Critical Path",
    "Show Failed Only", "Stop Recording", "Install Command Line Tool", "Quit",
};
// Indexed by AppCommand, like the titles, so a new command needs an entry at its own position in
// both. These texts are for display: the keys are matched in app_shortcut and app_timeline_key and
// have to be changed there too.
static const char *const g_command_shortcuts[APP_COMMAND_COUNT] = {
    "", "Ctrl+N", "Ctrl+O", "Ctrl+S", "Ctrl+=", "Ctrl+\xE2\x88\x92", "Ctrl+0", "C", "F", "Ctrl+.", "", "Ctrl+Q",
};

const char *app_command_title(U8 command) { return command < APP_COMMAND_COUNT ? g_command_titles[command] : ""; }
const char *app_command_shortcut(U8 command) { return command < APP_COMMAND_COUNT ? g_command_shortcuts[command] : ""; }

// The two toggles take their wording from what is shown at the moment; the other commands keep
// their fixed title.
const char *app_command_label(App *a, U8 command) {
    if (command == APP_COMMAND_CRITICAL_PATH && a->app.critical.shown) return "Hide Critical Path";
    if (command == APP_COMMAND_FAILED && a->app.failed.shown) return "Stop Showing Failed Only";
    return app_command_title(command);
}

// Menu choices and shortcuts meet the same test, as app_run_command asks here before it acts.
// Saving needs at least one event, while the view commands need a root process to show.
bool app_command_enabled(App *a, U8 command) {
    switch (command) {
    case APP_COMMAND_SAVE: return a->app.capture.events_count != 0;
    case APP_COMMAND_ZOOM_IN:
    case APP_COMMAND_ZOOM_OUT:
    case APP_COMMAND_ZOOM_ALL:
    case APP_COMMAND_CRITICAL_PATH:
    case APP_COMMAND_FAILED: return a->app.capture.first_root != NULL;
    case APP_COMMAND_STOP: return g_capture_session.recording;
    // New, Open, Install and Quit end up here and are always available; APP_COMMAND_NONE and
    // numbers past the table are refused.
    default: return command > APP_COMMAND_NONE && command < APP_COMMAND_COUNT;
    }
}

// The shells are asked on a thread of their own (an interactive shell reading its rc
// files takes a while): frames go on, and the outcome comes back as a sheet.
static void *install_thread(void *context) {
    // The thread owns this copy of the path and frees it. The report it allocates passes to the
    // main thread with the post and is freed in app_install_done.
    char *launcher = (char *)context;
    AppInstallReport *report = (AppInstallReport *)calloc(1, sizeof(AppInstallReport));
    Assert(report);
    app_install_cli_tool(str_from_cstr(launcher), report);
    free(launcher);
    app_platform_post_install_report(report);
    return NULL;
}

static void app_install_command_line_tool(App *a) {
    Str launcher = g_viewer_shell.launcher_path; // found at start, beside this program
    if (launcher.count == 0) {
        // Without the launcher there is nothing to put on the PATH.
        app_alert(a, str_lit("The command-line tool qrl is missing beside quorlin."),
                  str_lit("Install Quorlin again (cmake --install) so that qrl is in the same directory."));
        return;
    }
    if (a->installing_cli) {
        app_platform_beep();
        return;
    }
    // The thread outlives this call and wants a C string, so it gets a NUL-terminated copy of its
    // own. If the thread does not start, the copy is still this function's to free.
    char *copy = (char *)malloc((size_t)launcher.count + 1);
    Assert(copy);
    memcpy(copy, launcher.ptr, (size_t)launcher.count);
    copy[launcher.count] = 0;
    pthread_t thread;
    if (pthread_create(&thread, NULL, install_thread, copy) != 0) {
        free(copy);
        app_alert(a, str_lit("Couldn't install the command-line tool."), str_lit("A thread could not be started."));
        return;
    }
    pthread_detach(thread);
    // Set only once the thread runs, so a failed start does not block later requests. The outcome
    // cannot overtake it, because it comes through the main thread's queue and this is the main
    // thread.
    a->installing_cli = true;
}

// Title and body lie in the scratch arena, so the alert is queued before the scratch ends.
void app_install_done(App *a, AppInstallReport *report) {
    a->installing_cli = false;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str title, body;
    app_install_report_text(scratch.arena, report, &title, &body);
    app_alert(a, title, body);
    scratch_end(scratch);
    free(report);
}

// The menu closes even when the command is refused with a beep.
void app_run_command(App *a, U8 command) {
    a->menu_open = false;
    if (!app_command_enabled(a, command)) {
        app_platform_beep();
        return;
    }
    switch (command) {
    // New and Open do nothing to the recording here: the first continuation runs once it may be
    // discarded, the second when the user cancels.
    case APP_COMMAND_NEW: app_confirm_discarding_then(a, APP_THEN_RESET, APP_THEN_NOTHING); break;
    case APP_COMMAND_OPEN: app_confirm_discarding_then(a, APP_THEN_SHOW_OPEN, APP_THEN_NOTHING); break;
    case APP_COMMAND_SAVE: app_save_document_then(a, APP_THEN_NOTHING, APP_THEN_NOTHING); break;
    case APP_COMMAND_ZOOM_IN: viewer_zoom_in(&a->app, a->view_width); break;
    case APP_COMMAND_ZOOM_OUT: viewer_zoom_out(&a->app, a->view_width); break;
    case APP_COMMAND_ZOOM_ALL: viewer_zoom_all(&a->app, a->view_width); break;
    case APP_COMMAND_CRITICAL_PATH: viewer_toggle_critical_path(&a->app); break;
    case APP_COMMAND_FAILED: viewer_toggle_failed(&a->app); break;
    case APP_COMMAND_STOP: app_stop(a); break;
    case APP_COMMAND_INSTALL_CLI: app_install_command_line_tool(a); break;
    case APP_COMMAND_QUIT: app_request_quit(a); break;
    default: break;
    }
    app_set_needs_redraw(a);
}

// ---- Input ------------------------------------------------------------------------------------

#define APP_WHEEL_STEP_POINTS 10.0f
// Magnification for one wheel step: a step up with Ctrl gives 0.1, which app_magnify_factor turns
// into a zoom of 1.1.
#define APP_MAGNIFY_PER_STEP 0.1f
// The keyboard's moves: a tenth of the view in time, and a few rows.
#define APP_KEY_PAN_FRACTION 0.1
#define APP_KEY_PAGE_FRACTION 0.8
#define APP_KEY_ROW_POINTS 60.0f

// One step up (y = 1) becomes a delta of 10 points with scroll type 0; a touchpad's y = 0.5 stays
// 0.5 points with type 1.
AppWheel app_map_wheel(F32 x, F32 y, bool flipped, bool ctrl) {
    AppWheel w = {};
    // NaN and infinity give an empty event, before they can reach the integer casts below or add
    // up in the UI's delta.
    if (!isfinite(x) || !isfinite(y)) return w;
    if (flipped) x = -x, y = -y;
    // With Ctrl the delta stays zero and x is dropped, so one event does not both zoom and scroll.
    if (ctrl) {
        w.magnify = y * APP_MAGNIFY_PER_STEP;
        return w;
    }
    // Both axes must be whole numbers to count as wheel steps; a fraction on either makes the
    // event smooth scrolling.
    bool steps = x == (F32)(I32)x && y == (F32)(I32)y;
    F32 multiplier = steps ? APP_WHEEL_STEP_POINTS : 1.0f;
    // The timeline pans left for a positive x, as the scroll events it was made for do.
    w.delta = Vec2F32{-x * multiplier, y * multiplier};
    w.scroll_type = steps ? 0 : 1;
    return w;
}

// The sum of a tick is added to 1 and then clamped: 0.3 gives 1.3, 9 gives 8, and -1.5, which
// would be a negative factor, gives 0.125.
F64 app_magnify_factor(F32 magnification) {
    if (!isfinite(magnification)) return 1;
    F64 f = 1 + (F64)magnification;
    if (f < APP_MAGNIFY_MIN) return APP_MAGNIFY_MIN;
    if (f > APP_MAGNIFY_MAX) return APP_MAGNIFY_MAX;
    return f;
}

// A frame of 1000 µs gives a wait of 50000 µs; one of 100 µs would give 5000 and is raised to
// 33000; one of 10000 µs is held at 250000. Comparing with the limit divided by 50 before
// multiplying keeps a huge cost from overflowing.
U64 app_live_interval_us(U64 frame_cost_us) {
    // 50 frame costs between frames: a frame takes about 2 % of a processor.
    U64 interval = frame_cost_us > APP_LIVE_INTERVAL_MAX_US / 50 ? APP_LIVE_INTERVAL_MAX_US : frame_cost_us * 50;
    if (interval < APP_LIVE_INTERVAL_MIN_US) interval = APP_LIVE_INTERVAL_MIN_US;
    return interval;
}

// ---- The keyboard -------------------------------------------------------------------------

static U8 app_shortcut(I32 key) {
    // Keys held with Ctrl. There is no 'f' here, as app_key_press takes Ctrl+F for the search
    // before it asks this table.
    switch (key) {
    case 'n': return APP_COMMAND_NEW;
    case 'o': return APP_COMMAND_OPEN;
    case 's': return APP_COMMAND_SAVE;
    case '=':
    case '+': return APP_COMMAND_ZOOM_IN;
    case '-': return APP_COMMAND_ZOOM_OUT;
    case '0': return APP_COMMAND_ZOOM_ALL;
    case '.': return APP_COMMAND_STOP;
    case 'q': return APP_COMMAND_QUIT;
    default: return APP_COMMAND_NONE;
    }
}

// The timeline's own keys, without Ctrl.
static bool app_timeline_key(App *a, I32 key, U8 mods) {
    AppState *s = &a->app;
    F64 view = (F64)a->view_width;
    // Shift turns the sideways step from a tenth of the view into 0.8 of it: in a view 1000 points
    // wide, 100 becomes 800.
    F64 pan = view * ((mods & APP_MOD_SHIFT) ? APP_KEY_PAGE_FRACTION : APP_KEY_PAN_FRACTION);
    // A page is 0.4 of the window's height, so 320 points in a window 800 high.
    F32 page = a->view_height * (F32)APP_KEY_PAGE_FRACTION * 0.5f;
    switch (key) {
    case APP_KEY_LEFT: viewer_pan(s, -pan); break;
    case APP_KEY_RIGHT: viewer_pan(s, pan); break;
    case APP_KEY_UP: viewer_scroll_rows(s, -APP_KEY_ROW_POINTS); break;
    case APP_KEY_DOWN: viewer_scroll_rows(s, APP_KEY_ROW_POINTS); break;
    case APP_KEY_PAGE_UP: viewer_scroll_rows(s, -page); break;
    case APP_KEY_PAGE_DOWN: viewer_scroll_rows(s, page); break;
    case '+':
    case '=': viewer_zoom_in(s, a->view_width); break;
    case '-': viewer_zoom_out(s, a->view_width); break;
    case '0': viewer_zoom_all(s, a->view_width); break;
    case APP_KEY_ESCAPE: viewer_clear_selection(s); break;
    // The two toggles go through app_run_command and so get its availability check, its redraw and
    // the closing of the menu.
    case 'c': app_run_command(a, APP_COMMAND_CRITICAL_PATH); break;
    case 'f': app_run_command(a, APP_COMMAND_FAILED); break;
    case APP_KEY_F8: viewer_select_failed(s, (mods & APP_MOD_SHIFT) != 0, a->view_width); break;
    default: return false;
    }
    return true;
}

// The toolkit's code of a key (ui_text_field.h), 0 for the keys a text field never takes.
static U32 app_ui_key(I32 key) {
    // Characters pass unchanged. The named keys are shifted by a constant, so AppKey from Return
    // to Delete must keep the order of the UI_KEY_* values. F8 lies beyond that range and gives 0.
    if (key >= 0 && key < 0x100) return (U32)key;
    if (key >= APP_KEY_RETURN && key <= APP_KEY_DELETE) return UI_KEY_RETURN + (U32)(key - APP_KEY_RETURN);
    return 0;
}

// A key for the search field while it has the keyboard: its editing keys, and Return,
// Shift+Return and Escape, which step through the matches and close the search.
static bool app_search_key(App *a, I32 key, U8 mods) {
    U32 ui_key = app_ui_key(key);
    U8 ui_mods = (U8)(((mods & APP_MOD_SHIFT) ? UI_MOD_SHIFT : 0) | ((mods & APP_MOD_CTRL) ? UI_MOD_CTRL : 0));
    U32 action = UI_TextAction_None;
    // False hands the key on to the shortcuts and the timeline, which is how they keep working
    // when the field does not take a key.
    if (ui_key == 0 || !ui_text_focus_key(ui_key, ui_mods, &action)) return false;
    AppState *s = &a->app;
    switch (action) {
    case UI_TextAction_Submit: viewer_search_step(s, false, a->view_width); break;
    case UI_TextAction_SubmitBack: viewer_search_step(s, true, a->view_width); break;
    case UI_TextAction_Cancel: viewer_search_close(s); break;
    default: break; // the field changed itself; the next frame searches for its text
    }
    app_set_needs_redraw(a);
    return true;
}

// The order of the tests is the order of precedence: a sheet, the open menu, the search field,
// Ctrl shortcuts, then the timeline. The field has to come before the timeline, or typing "c" or
// "0" into it would toggle the critical path or zoom.
bool app_key_press(App *a, I32 key, U8 mods) {
    if (app_sheet_key(a, key, mods)) return true;
    if (app_menu_key(a, key, mods)) return true;
    if (app_search_key(a, key, mods)) return true;
    if ((mods & APP_MOD_CTRL) && key == 'f') {
        // Ctrl+F opens the search, or gives its field the keyboard again.
        if (!a->app.capture.first_root) return false;
        viewer_search_open(&a->app);
        app_set_needs_redraw(a);
        return true;
    }
    // A Ctrl combination that is not in the table ends here instead of falling through, so Ctrl+C
    // does not act as the timeline's plain "c".
    if (mods & APP_MOD_CTRL) {
        U8 command = app_shortcut(key);
        if (command == APP_COMMAND_NONE) return false;
        app_run_command(a, command);
        return true;
    }
    // Tab opens the menu with its first row under the keyboard.
    if (key == APP_KEY_TAB) {
        a->menu_open = true;
        a->menu_focus = -1;
        // The menu was closed when it was offered this Tab above, so it is offered the same key
        // again now that it is open.
        app_menu_key(a, key, mods);
        return true;
    }
    // With no process to show, only Escape goes on to the timeline's keys; the rest are reported
    // as unused.
    if (!a->app.capture.first_root && key != APP_KEY_ESCAPE) return false;
    return app_timeline_key(a, key, mods);
}

// ---- The title -------------------------------------------------------------------------------

Str app_window_title(Arena *arena, App *a) {
    Capture *c = &a->app.capture;
    bool recording = g_capture_session.recording;
    // The bare name is for a window with no process, no running session and no file. A running
    // session that has no process yet is titled "Recording" below.
    if (!c->first_root && !recording && !a->document_path) return str_lit("Quorlin");
    Str name;
    if (a->document_path) {
        name = str_after_last(str_from_cstr(a->document_path), '/');
    } else if (c->first_root) {
        Str file = app_default_save_name(arena, c);
        name = str_prefix(file, file.count - 4); // without ".qrl"
    } else {
        name = str_lit("Recording");
    }
    // A running session with neither a process nor a file has nothing to save yet, so it gets no
    // "*" even if it counts as unsaved.
    bool unsaved = app_has_unsaved_recording(a) && (c->first_root || a->document_path);
    return str_pushf(arena, "%s%v \xE2\x80\x93 Quorlin", unsaved ? "*" : "", name);
}

// ---- The recorder ---------------------------------------------------------------------------

void app_set_state(App *a, U8 state) {
    // The state is kept twice, in the App and in the shell that the viewer reads. Changing it
    // through this function keeps the two equal and gets the change drawn.
    a->extension_state = state;
    g_viewer_shell.extension_state = state;
    app_set_needs_redraw(a);
}

static void *activation_thread(void *) {
    // The buffer lives on this thread's stack, so the message is duplicated before it is posted.
    // The thread touches no App state; both outcomes travel to the main thread.
    char why[1024] = "";
    bool answers = snoop_activate_recorder(true, why, sizeof(why));
    if (answers) app_platform_post_check_result(APP_ACTIVATION_DONE);
    else app_platform_post_activation_failure(strdup(why[0] ? why : "the recorder (qrl-extension) could not be started"));
    return NULL;
}

// The pending flag stays up until app_extension_checked gets APP_ACTIVATION_DONE or
// app_extension_failed runs. Until then launch URLs are held back and a second request beeps.
void app_install_extension(App *a) {
    if (a->activation_pending) {
        app_platform_beep();
        return;
    }
    a->activation_pending = true;
    pthread_t thread;
    if (pthread_create(&thread, NULL, activation_thread, NULL) != 0) {
        a->activation_pending = false;
        print_stderr("quorlin: cannot start the recorder's activation\n");
        app_set_state(a, ExtensionStateError);
        return;
    }
    pthread_detach(thread);
}

// URLs are handled in the order they came and freed one by one. Callers clear activation_pending
// first, so that requests arriving from then on are handled directly.
static void app_handle_waiting_urls(App *a) {
    for (U32 i = 0; i < a->waiting_url_count; i++) {
        app_launch_from_url(a, str_from_cstr(a->waiting_urls[i]));
        free(a->waiting_urls[i]);
    }
    a->waiting_url_count = 0;
}

// Posting instead of handling the result here keeps changes to the App on the main thread,
// whichever thread makes the call.
static void on_check_result(U8 status, void *) { app_platform_post_check_result(status); }

void app_check_extension_connection(App *a) {
    // Where no recorder answers, the check would start one and wait for it on this
    // thread; the probe only asks, and asks again a second later.
    if (!snoop_activate_recorder(false, NULL, 0)) {
        // Reported as a missing connection, which leaves the shown state alone and plans the next
        // probe.
        app_extension_checked(a, CAPTURE_STATUS_NO_CONNECTION);
        return;
    }
    snoop_check_es_client(on_check_result, NULL);
}

// Takes over `why`. The old detail is freed first, and the shell is pointed at the new text in the
// same step, so it does not keep the freed one.
void app_extension_failed(App *a, char *why) {
    print_stderr("quorlin: %#s\n", why);
    free(a->extension_detail);
    a->extension_detail = why;
    g_viewer_shell.extension_detail = str_from_cstr(why);
    a->activation_pending = false;
    app_set_state(a, ExtensionStateError);
    // Held requests are handled after a failure too: a launcher found waiting is then told whether
    // its recording began, instead of waiting on.
    app_handle_waiting_urls(a);
}

// Takes both the end of an activation and the results of probes. The first clears the pending
// flag, probes the connection and only then lets the held URLs through; the others map a status to
// a state and decide whether to ask again.
void app_extension_checked(App *a, U8 status) {
    if (status == APP_ACTIVATION_DONE) {
        a->activation_pending = false;
        app_set_state(a, ExtensionStateActivated);
        app_check_extension_connection(a);
        app_handle_waiting_urls(a);
        return;
    }
    bool retry = false;
    switch (status) {
    case CAPTURE_STATUS_OK: app_set_state(a, ExtensionStateReady); break;
    case CAPTURE_STATUS_FAILED: app_set_state(a, ExtensionStateError); break;
    case CAPTURE_STATUS_NOT_AUTHORIZED:
    case CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS:
        // Asking again each second lets the start card move on by itself once the permission has
        // been granted.
        app_set_state(a, ExtensionStateNeedsFullDiskAccess);
        retry = true;
        break;
    case CAPTURE_STATUS_TOO_MANY_CLIENTS:
    // These say nothing lasting about the recorder, so the shown state stays as it was and only a
    // retry is planned.
    case CAPTURE_STATUS_NO_CONNECTION: retry = true; break;
    case CAPTURE_STATUS_EXTENSION_OUTDATED: app_set_state(a, ExtensionStateError); break;
    default: break; // results outside the table change nothing
    }
    // There is one slot for the next probe, so repeated results move it rather than piling up
    // probes. app_run_timers carries it out.
    if (retry) a->probe_at_us = os_now_us() + APP_PROBE_INTERVAL_US;
}

// The shell's callback carries no App, so this one acts on the global.
static void app_state_from_screen(U8 state) { app_set_state(&g_app, state); }

// ---- The launcher ------------------------------------------------------------------------

// A file handed over by another `quorlin FILE`, as a file URI.
static void app_receive_file_url(App *a, Str url) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str path, why;
    if (app_path_from_argument(scratch.arena, url, &path, &why)) {
        // The window comes forward before the request, since opening may have to ask about an
        // unsaved recording.
        app_platform_raise_window();
        app_open_file_request(a, (const char *)str_copy_str(scratch.arena, path).ptr);
    } else {
        print_stderr("quorlin: ignored a file handed over: %#v\n", why);
    }
    scratch_end(scratch);
}

// The string is freed on each path except the waiting list. File URLs need no recorder, so they
// are handled even while it is being started.
void app_receive_url(App *a, char *url) {
    if (strncmp(url, "file:", 5) == 0) {
        app_receive_file_url(a, str_from_cstr(url));
        free(url);
    } else if (!a->activation_pending) {
        app_launch_from_url(a, str_from_cstr(url));
        free(url);
    } else if (a->waiting_url_count < (U32)ARRAY_COUNT(a->waiting_urls)) {
        // The list owns the string from here; app_handle_waiting_urls or app_free frees it.
        a->waiting_urls[a->waiting_url_count++] = url;
    } else {
        print_stderr("quorlin: too many launch requests at once; ignored %#s\n", url);
        free(url);
    }
}

// A launcher's end request stops only what that launcher started: the recording of its
// own tree. One that names no launcher (an older qrl) stops a launcher's recording, not
// one started with Start Recording.
static void app_launcher_ended(App *a, I64 pid) {
    if (!g_capture_session.recording) return;
    I64 root = g_capture_session.root_pid;
    // A root of 0 means the session follows no launcher's tree. With root 700, a request for 500
    // is ignored, while one for 700, or one with pid 0, stops the recording.
    if (root == 0 || (pid != 0 && pid != root)) return;
    app_stop(a);
}

void app_launch_from_url(App *a, Str url) {
    AppLaunchRequest request = app_launch_parse_url(url);
    if (request.kind == APP_LAUNCH_PID) {
        // Zero and negative numbers do not name a single process.
        if (request.pid < 1) {
            print_stderr("Cannot attach to pid %li\n", (long)request.pid);
            return;
        }
        app_start_recording_pid(a, request.pid);
    } else if (request.kind == APP_LAUNCH_END) {
        if (a->stop_count == ARRAY_COUNT(a->stops)) {
            // The oldest request is due first anyway: it is carried out now.
            I64 oldest = a->stops[0].pid;
            memmove(&a->stops[0], &a->stops[1], sizeof(a->stops[0]) * (a->stop_count - 1));
            a->stop_count--;
            app_launcher_ended(a, oldest);
        }
        // Each request waits the same delay and is added at the end, which keeps the array in
        // order of due time; the removal of the first entry above relies on that.
        a->stops[a->stop_count].at_us = os_now_us() + APP_END_DELAY_US;
        // A request without a usable pid is stored as 0, which app_launcher_ended accepts for
        // whichever launcher's recording runs.
        a->stops[a->stop_count].pid = request.pid > 0 ? request.pid : 0;
        a->stop_count++;
    }
}

void app_start_recording_pid(App *a, I64 pid) {
    // A link on a web page must not make the window follow the user's browser or
    // shell: only a launcher that waits for its answer is recorded.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str why;
    // A refused pid changes nothing: this test comes before the running recording is stopped or
    // the old one set aside.
    if (!app_launch_waiting_launcher(pid, scratch.arena, &why)) {
        print_stderr("quorlin: not recording process %lld: %#v\n", (long long)pid, why);
        scratch_end(scratch);
        return;
    }
    scratch_end(scratch);

    // What runs or was recorded is kept first: a start never loses a recording, even
    // one that fails.
    if (g_capture_session.recording) app_stop(a);
    // Comes after the stop, so that what is kept is a finished recording and not one still
    // growing.
    app_keep_before_replacing(a);
    static Capture previous; // large: kept off the stack
    // The capture is moved by plain assignment and capture_init then starts a new one in its
    // place. From here two captures exist, and each branch below frees exactly one of them.
    previous = a->app.capture;
    capture_init(&a->app.capture);
    viewer_start_recording(&a->app, pid);
    // Success is read from the session's own flag, as the start call's result is not used.
    bool recording = g_capture_session.recording;
    if (recording) {
        capture_free(&previous);
        // Called only on success: after a failed start the old recording returns, and its file and
        // the flows waiting on it must still apply.
        app_recording_replaced(a);
    } else {
        capture_free(&a->app.capture);
        a->app.capture = previous;
        // The view was made for the new, empty capture, so it is fitted again to the restored one.
        viewer_zoom_all(&a->app, a->view_width);
    }
    // Its contents were either freed or handed back to the App, so the static copy must not keep
    // pointers to them.
    memset(&previous, 0, sizeof(previous));
    // The answer goes out only once the outcome is known, because the launcher holds its command
    // back until then; a failed start is answered as well.
    bool answered = app_launch_answer(pid, recording);
    // Without an answer the launcher does not run its command, so there is nothing to record and
    // the new session is ended.
    if (!answered && recording) {
        viewer_stop_recording(&a->app, a->view_width);
        app_alert(a, str_lit("Couldn't resume the build: pipe write failed."),
                  str_lit("The launcher (qrl) stopped waiting before the window answered; its command was not run."));
    }
    app_set_needs_redraw(a);
}

// ---- The clock ------------------------------------------------------------------------------

static I32 app_ms_until(U64 at, U64 now) {
    if (at <= now) return 0;
    // Rounded up, so that the loop does not wake just before the time and spin on a wait of 0:
    // 1500 µs left gives 2 ms. The test above keeps the unsigned subtraction from wrapping, and
    // the cap below keeps a distant time within I32.
    U64 ms = (at - now + 999) / 1000;
    return ms > 0x7fffffff ? 0x7fffffff : (I32)ms;
}

I32 app_run_timers(App *a) {
    U64 now = os_now_us();
    // The index moves on only past entries that are not yet due, as a removal shifts the next
    // entry into the current slot.
    for (U32 i = 0; i < a->stop_count;) {
        if (a->stops[i].at_us > now) {
            i++;
            continue;
        }
        // Read before the memmove overwrites the entry. The entry is gone from the array by the
        // time the stop runs.
        I64 pid = a->stops[i].pid;
        memmove(&a->stops[i], &a->stops[i + 1], sizeof(a->stops[0]) * (a->stop_count - i - 1));
        a->stop_count--;
        app_launcher_ended(a, pid);
    }
    if (a->probe_at_us != 0 && a->probe_at_us <= now) {
        // Cleared before the check, not after: the check can plan the next probe at once when no
        // recorder answers, and a later clear would lose it.
        a->probe_at_us = 0;
        app_check_extension_connection(a);
    }
    // Worked out after the due work, so a probe just planned counts. With a stop due in 400 ms and
    // a probe in 900 the result is 400; with neither it stays -1.
    I32 wait = -1;
    for (U32 i = 0; i < a->stop_count; i++) {
        I32 stop = app_ms_until(a->stops[i].at_us, now);
        if (wait < 0 || stop < wait) wait = stop;
    }
    if (a->probe_at_us != 0) {
        I32 probe = app_ms_until(a->probe_at_us, now);
        if (wait < 0 || probe < wait) wait = probe;
    }
    return wait;
}

// Gives the viewer's screen a way to change the recorder's state through app_set_state without
// knowing the App.
void app_connect_shell(void) { g_viewer_shell.set_extension_state = app_state_from_screen; }
