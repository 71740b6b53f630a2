// The window's controller: its commands, the recorder's activation and the state the
// start card shows, the launcher's requests, and the work that waits on the clock.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/app.h"
#include "app/app_launch.h"
#include "snoop/capture_session.h"
#include "snoop/snoop_connection.h"

#define APP_PROBE_INTERVAL_US 1000000
#define APP_END_DELAY_US 1000000

App g_app;

void app_init(App *a) {
    memset(a, 0, sizeof(*a));
    a->app.scale_x = 1.0;
    capture_init(&a->app.capture);
}

void app_free(App *a) {
    for (U32 i = 0; i < a->waiting_url_count; i++) free(a->waiting_urls[i]);
    a->waiting_url_count = 0;
    capture_session_stop();
    g_capture_session.capture = NULL;
    if (a->app.uistate.build_index != 0) ui_free(&a->app.uistate);
    capture_free(&a->app.capture);
    free(a->pending_open_path);
    a->pending_open_path = NULL;
}

void app_set_needs_redraw(App *a) { a->app.frames_to_draw = 4; }

// ---- Commands ---------------------------------------------------------------------------

static const char *const g_command_titles[APP_COMMAND_COUNT] = {
    "", "New", "Open\xE2\x80\xA6", "Save\xE2\x80\xA6", "Zoom In", "Zoom Out", "Zoom All", "Stop Recording",
    "Install Command Line Tool", "Quit",
};
static const char *const g_command_shortcuts[APP_COMMAND_COUNT] = {
    "", "Ctrl+N", "Ctrl+O", "Ctrl+S", "Ctrl+=", "Ctrl+\xE2\x88\x92", "Ctrl+0", "Ctrl+.", "", "Ctrl+Q",
};

const char *app_command_title(U8 command) { return command < APP_COMMAND_COUNT ? g_command_titles[command] : ""; }
const char *app_command_shortcut(U8 command) { return command < APP_COMMAND_COUNT ? g_command_shortcuts[command] : ""; }

bool app_command_enabled(App *a, U8 command) {
    if (command == APP_COMMAND_SAVE) return a->app.capture.events_count != 0;
    return command > APP_COMMAND_NONE && command < APP_COMMAND_COUNT;
}

static void app_install_command_line_tool(void) {
    Str launcher = g_viewer_shell.launcher_path; // found at start, beside this program
    if (launcher.count == 0) {
        // Without the launcher there is nothing to put on the PATH.
        os_show_alert(str_lit("The command-line tool qrl is missing beside quorlin."));
    } else {
        app_install_cli_tool(launcher);
    }
}

void app_run_command(App *a, U8 command) {
    a->menu_open = false;
    if (!app_command_enabled(a, command)) {
        app_platform_beep();
        return;
    }
    switch (command) {
    case APP_COMMAND_NEW: app_confirm_discarding_then(a, APP_THEN_RESET, APP_THEN_NOTHING); break;
    case APP_COMMAND_OPEN: app_confirm_discarding_then(a, APP_THEN_SHOW_OPEN, APP_THEN_NOTHING); break;
    case APP_COMMAND_SAVE: app_save_document_then(a, APP_THEN_NOTHING, APP_THEN_NOTHING); break;
    case APP_COMMAND_ZOOM_IN: viewer_zoom_in(&a->app, a->view_width); break;
    case APP_COMMAND_ZOOM_OUT: viewer_zoom_out(&a->app, a->view_width); break;
    case APP_COMMAND_ZOOM_ALL: viewer_zoom_all(&a->app, a->view_width); break;
    case APP_COMMAND_STOP: app_stop(a); break;
    case APP_COMMAND_INSTALL_CLI: app_install_command_line_tool(); break;
    case APP_COMMAND_QUIT: app_request_quit(a); break;
    default: break;
    }
    app_set_needs_redraw(a);
}

// ---- Input ------------------------------------------------------------------------------------

#define APP_WHEEL_STEP_POINTS 10.0f
#define APP_MAGNIFY_PER_STEP 0.1f

AppWheel app_map_wheel(F32 x, F32 y, bool flipped, bool ctrl) {
    AppWheel w = {};
    if (flipped) x = -x, y = -y;
    if (ctrl) {
        w.magnify = y * APP_MAGNIFY_PER_STEP;
        return w;
    }
    bool steps = x == (F32)(I32)x && y == (F32)(I32)y;
    F32 multiplier = steps ? APP_WHEEL_STEP_POINTS : 1.0f;
    // The timeline pans left for a positive x, as the scroll events it was made for do.
    w.delta = Vec2F32{-x * multiplier, y * multiplier};
    w.scroll_type = steps ? 0 : 1;
    return w;
}

// ---- The recorder ---------------------------------------------------------------------------

void app_set_state(App *a, U8 state) {
    a->extension_state = state;
    g_viewer_shell.extension_state = state;
    app_set_needs_redraw(a);
}

static void *activation_thread(void *) {
    bool answers = snoop_activate_recorder(true);
    // The start's outcome travels as a probe result the table does not hold: 0xFE the
    // recorder answers, 0xFF it could not be started.
    app_platform_post_check_result(answers ? 0xFE : 0xFF);
    return NULL;
}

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

static void app_handle_waiting_urls(App *a) {
    for (U32 i = 0; i < a->waiting_url_count; i++) {
        app_launch_from_url(a, str_from_cstr(a->waiting_urls[i]));
        free(a->waiting_urls[i]);
    }
    a->waiting_url_count = 0;
}

static void on_check_result(U8 status, void *) { app_platform_post_check_result(status); }

void app_check_extension_connection(App *a) {
    // Where no recorder answers, the check would start one and wait for it on this
    // thread; the probe only asks, and asks again a second later.
    if (!snoop_activate_recorder(false)) {
        app_extension_checked(a, CAPTURE_STATUS_NO_CONNECTION);
        return;
    }
    snoop_check_es_client(on_check_result, NULL);
}

void app_extension_checked(App *a, U8 status) {
    if (status == 0xFE || status == 0xFF) {
        a->activation_pending = false;
        if (status == 0xFF) {
            print_stderr("quorlin: the recorder (qrl-extension) could not be started\n");
            app_set_state(a, ExtensionStateError);
        } else {
            app_set_state(a, ExtensionStateActivated);
            app_check_extension_connection(a);
        }
        app_handle_waiting_urls(a);
        return;
    }
    bool retry = false;
    switch (status) {
    case CAPTURE_STATUS_OK: app_set_state(a, ExtensionStateReady); break;
    case CAPTURE_STATUS_FAILED: app_set_state(a, ExtensionStateError); break;
    case CAPTURE_STATUS_NOT_AUTHORIZED:
    case CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS:
        app_set_state(a, ExtensionStateNeedsFullDiskAccess);
        retry = true;
        break;
    case CAPTURE_STATUS_TOO_MANY_CLIENTS:
    case CAPTURE_STATUS_NO_CONNECTION: retry = true; break;
    case CAPTURE_STATUS_EXTENSION_OUTDATED: app_set_state(a, ExtensionStateError); break;
    default: break; // results outside the table change nothing
    }
    if (retry) a->probe_at_us = os_now_us() + APP_PROBE_INTERVAL_US;
}

static void app_state_from_screen(U8 state) { app_set_state(&g_app, state); }

// ---- The launcher ------------------------------------------------------------------------

void app_receive_url(App *a, char *url) {
    if (!a->activation_pending) {
        app_launch_from_url(a, str_from_cstr(url));
        free(url);
    } else if (a->waiting_url_count < (U32)ARRAY_COUNT(a->waiting_urls)) {
        a->waiting_urls[a->waiting_url_count++] = url;
    } else {
        print_stderr("quorlin: too many launch requests at once; ignored %s\n", url);
        free(url);
    }
}

void app_launch_from_url(App *a, Str url) {
    AppLaunchRequest request = app_launch_parse_url(url);
    if (request.kind == APP_LAUNCH_PID) {
        if (request.pid < 1) {
            print_stderr("Cannot attach to pid %li\n", (long)request.pid);
            return;
        }
        app_start_recording_pid(a, request.pid);
    } else if (request.kind == APP_LAUNCH_END) {
        a->stop_at_us = os_now_us() + APP_END_DELAY_US;
    }
}

void app_start_recording_pid(App *a, I64 pid) {
    viewer_start_recording(&a->app, pid);
    bool recording = g_capture_session.recording;
    bool answered = app_launch_answer(pid, recording);
    if (!answered && recording) {
        viewer_stop_recording(&a->app, a->view_width);
        os_show_alert(str_lit("Couldn't resume the build: pipe write failed."));
    }
    app_set_needs_redraw(a);
}

// ---- The clock ------------------------------------------------------------------------------

static I32 app_ms_until(U64 at, U64 now) {
    if (at <= now) return 0;
    U64 ms = (at - now + 999) / 1000;
    return ms > 0x7fffffff ? 0x7fffffff : (I32)ms;
}

I32 app_run_timers(App *a) {
    U64 now = os_now_us();
    if (a->stop_at_us != 0 && a->stop_at_us <= now) {
        a->stop_at_us = 0;
        app_stop(a);
    }
    if (a->probe_at_us != 0 && a->probe_at_us <= now) {
        a->probe_at_us = 0;
        app_check_extension_connection(a);
    }
    I32 wait = -1;
    if (a->stop_at_us != 0) wait = app_ms_until(a->stop_at_us, now);
    if (a->probe_at_us != 0) {
        I32 probe = app_ms_until(a->probe_at_us, now);
        if (wait < 0 || probe < wait) wait = probe;
    }
    return wait;
}

void app_connect_shell(void) { g_viewer_shell.set_extension_state = app_state_from_screen; }
