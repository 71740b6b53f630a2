// The application: one window around the viewer. This is the controller of the
// window's recording: the document commands (New, Open, Save, the prompt before an
// unsaved recording is lost), the recorder's activation and its state, the launcher's
// requests, and the menu commands. The platform below it (app_window.cpp) gives it a
// window, frames, input, dialogs and a main-thread queue of messages; everything here
// runs on the main thread.
#pragma once

#include "viewer/viewer.h"

// What to do once a flow (the save prompt, a save) has ended. Flows that wait on a
// dialog keep their continuations as these values.
enum AppThen : U8 {
    APP_THEN_NOTHING = 0,
    APP_THEN_RESET,      // an empty recording (New)
    APP_THEN_SHOW_OPEN,  // the open chooser (Open…)
    APP_THEN_OPEN_PATH,  // open `App::pending_open_path` (a file given or dropped)
    APP_THEN_QUIT,       // the pending quit goes ahead
};

enum AppChooserKind : U8 {
    APP_CHOOSER_NONE = 0,
    APP_CHOOSER_SAVE,
    APP_CHOOSER_OPEN,
};

// The menu's commands, for the shortcuts and the in-window menu.
enum AppCommand : U8 {
    APP_COMMAND_NONE = 0,
    APP_COMMAND_NEW,
    APP_COMMAND_OPEN,
    APP_COMMAND_SAVE,
    APP_COMMAND_ZOOM_IN,
    APP_COMMAND_ZOOM_OUT,
    APP_COMMAND_ZOOM_ALL,
    APP_COMMAND_STOP,
    APP_COMMAND_INSTALL_CLI,
    APP_COMMAND_QUIT,
    APP_COMMAND_COUNT,
};

struct App {
    AppState app; // the viewer's whole state
    F32 view_width, view_height; // points; 0 before the window exists
    U8 extension_state;
    bool activation_pending; // a recorder start is under way (a second request beeps)
    U64 probe_at_us;         // when to probe the recorder again; 0: no probe planned
    U64 stop_at_us;          // when the launcher's end request stops recording; 0: none
    // The chooser on screen, and what its save leads to.
    U8 chooser;
    U8 save_then, save_otherwise;
    char *pending_open_path; // APP_THEN_OPEN_PATH's file (malloc'd)
    // Launch URLs that came while the recorder was being started, handled once it
    // answers (malloc'd).
    char *waiting_urls[8];
    U32 waiting_url_count;
    bool quit;               // leave the frame loop
    bool menu_open;
};

extern App g_app;

void app_init(App *a);
void app_free(App *a);
void app_set_needs_redraw(App *a);
void app_run_command(App *a, U8 command);
bool app_command_enabled(App *a, U8 command);
const char *app_command_title(U8 command);
const char *app_command_shortcut(U8 command);

// Gives the viewer's screen the menu and the controller's state setter.
void app_menu_connect(void);
void app_connect_shell(void);
// The command the menu chose in the frame just built (APP_COMMAND_NONE if none).
U8 app_menu_take_chosen(void);

// What a wheel event means to the timeline: a plain wheel's whole steps (×10 points,
// scroll type 0), a touchpad's smooth fractional scrolling (points, scroll type 1), or,
// with Ctrl held, the magnify gesture. `x` positive scrolls the view right, `y`
// positive up, as the wheel reports them.
struct AppWheel {
    Vec2F32 delta;   // added to the UI's wheel delta
    U8 scroll_type;
    F32 magnify;     // added to the magnification of the tick (Ctrl + wheel)
};
AppWheel app_map_wheel(F32 x, F32 y, bool flipped, bool ctrl);

// ---- Documents ---------------------------------------------------------------------

bool app_has_unsaved_recording(App *a);
// "<cwd basename> <executable basename> <yyyy-MM-dd_HH-mm-ss>.qrl" of the first root's
// last program and the first event's local time.
Str app_default_save_name(Arena *arena, Capture *capture);
void app_confirm_discarding_then(App *a, U8 then, U8 otherwise);
void app_save_document_then(App *a, U8 then, U8 otherwise);
void app_run_then(App *a, U8 then);
void app_show_open_panel(App *a);
// Opens `path` into the window; on failure "Couldn't open file" and the current
// recording stays.
bool app_open_path(App *a, Str path);
void app_set_capture(App *a, Capture *loaded);
void app_reset_recorded_data(App *a);
void app_stop(App *a);
// A file given on the command line or dropped on the window: opened once the current
// recording may be discarded.
void app_open_file_request(App *a, const char *path);
// The window's close button or Quit: asks first when there are unsaved changes.
void app_request_quit(App *a);
// The chooser's answer (a malloc'd path the callee frees, or NULL when cancelled).
void app_chooser_done(App *a, U8 kind, char *path);

// ---- The recorder ---------------------------------------------------------------------

void app_set_state(App *a, U8 state);
void app_install_extension(App *a);
void app_check_extension_connection(App *a);
// The probe's result, back on the main thread.
void app_extension_checked(App *a, U8 status);

// ---- The launcher ------------------------------------------------------------------

// A URL handed to the window (malloc'd; taken over): handled now, or once the
// recorder's start has ended.
void app_receive_url(App *a, char *url);
void app_launch_from_url(App *a, Str url);
void app_start_recording_pid(App *a, I64 pid);

// ---- The time-driven work of the frame loop ---------------------------------------------

// Runs what is due (the delayed stop, the next probe); the time until the next thing
// is due in milliseconds, or -1 when nothing is planned.
I32 app_run_timers(App *a);

// ---- Platform (app_window.cpp) ------------------------------------------------------

void app_platform_beep(void);
// The three-button prompt: 0 "Save…", 1 "Cancel", 2 "Don't Save".
I32 app_platform_prompt_save(void);
// Runs the file chooser off the main thread; its answer arrives as app_chooser_done.
void app_platform_choose_file(U8 kind, Str default_name);
// From any thread: the recorder probe's result, and the chooser's answer (a malloc'd
// path or NULL), delivered to the frame loop.
void app_platform_post_check_result(U8 status);
void app_platform_post_chooser_result(U8 kind, char *path);
void app_platform_raise_window(void);
