// The application: one window around the viewer. This is the controller of the
// window's recording: the document commands (New, Open, Save, the prompt before an
// unsaved recording is lost), the recorder's activation and its state, the launcher's
// requests, and the menu commands. The platform below it (app_window.cpp) gives it a
// window, frames, input, dialogs and a main-thread queue of messages; everything here
// runs on the main thread.
#pragma once

#include "app/app_launch.h"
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

// What a sheet asks. A sheet is drawn by the window over its dimmed content and takes
// the keyboard while it is up; frames, launch URLs and the recorder go on underneath.
enum AppSheetKind : U8 {
    APP_SHEET_ALERT = 0,    // a title, a detail and "OK"
    APP_SHEET_SAVE_PROMPT,  // "Save…" (Return), "Cancel" (Escape), "Don't Save" (Ctrl+D)
};

// The prompt's buttons, in the order its answer numbers them.
enum : U8 {
    APP_PROMPT_SAVE = 0,
    APP_PROMPT_CANCEL = 1,
    APP_PROMPT_DONT_SAVE = 2,
};

struct AppSheet {
    U8 kind;
    char *title;   // malloc'd
    char *detail;  // malloc'd; may be NULL
    U8 then, otherwise; // the prompt's continuations
    U8 focused;    // the button the keyboard is on
};

#define APP_SHEETS_MAX 8

// A finished recording that a start replaced, kept in the recovery folder; told to the
// user on a notice until dismissed.
struct AppRecovered {
    char *name;    // the file's name (malloc'd)
    I64 modified_ns;
    I64 bytes;
};

#define APP_RECOVERED_SHOWN 5

// The menu's commands, for the shortcuts and the in-window menu.
enum AppCommand : U8 {
    APP_COMMAND_NONE = 0,
    APP_COMMAND_NEW,
    APP_COMMAND_OPEN,
    APP_COMMAND_SAVE,
    APP_COMMAND_ZOOM_IN,
    APP_COMMAND_ZOOM_OUT,
    APP_COMMAND_ZOOM_ALL,
    APP_COMMAND_CRITICAL_PATH, // shows or hides the critical path
    APP_COMMAND_FAILED,        // fades all but the failed processes, or stops fading them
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
    // The chooser on screen, and what its save leads to.
    U8 chooser;
    U8 save_then, save_otherwise;
    U64 chooser_generation;  // the recording the save chooser was opened for
    char *pending_open_path; // APP_THEN_OPEN_PATH's file (malloc'd)
    // Launch URLs that came while the recorder was being started, handled once it
    // answers (malloc'd).
    char *waiting_urls[8];
    U32 waiting_url_count;
    bool quit;               // leave the frame loop
    bool menu_open;
    I32 menu_focus;          // the menu row the keyboard is on; -1 none
    // Sheets waiting, the first one on screen.
    AppSheet sheets[APP_SHEETS_MAX];
    U32 sheet_count;
    // The file the recording was opened from or saved to (malloc'd); NULL for a
    // recording that has none yet.
    char *document_path;
    // Bumped whenever the recording is replaced, so that a flow that outlived its
    // recording (a chooser left open) can tell.
    U64 generation;
    // A notice under the top bar (malloc'd; NULL: none): where a replaced recording was kept.
    char *notice;
    // Launchers whose end request came: their recordings stop when due.
    struct {
        U64 at_us;
        I64 pid; // 0: whatever launcher's recording runs
    } stops[8];
    U32 stop_count;
    // The recovery folder's recordings, newest first, for the start screen.
    AppRecovered recovered[APP_RECOVERED_SHOWN];
    U32 recovered_count, recovered_total;
    bool recovered_listed;
    // Why the recorder is unusable, for the start card (malloc'd; NULL: nothing to add).
    char *extension_detail;
    bool installing_cli; // the shells are being asked (a second request beeps)
};

extern App g_app;

void app_init(App *a);
void app_free(App *a);
void app_set_needs_redraw(App *a);
void app_run_command(App *a, U8 command);
bool app_command_enabled(App *a, U8 command);
const char *app_command_title(U8 command);
// The title as the menu shows it now: a toggle's says what choosing it does.
const char *app_command_label(App *a, U8 command);
const char *app_command_shortcut(U8 command);

// Gives the viewer's screen the menu and the controller's state setter.
void app_menu_connect(void);
void app_connect_shell(void);
// The command the menu chose in the frame just built (APP_COMMAND_NONE if none).
U8 app_menu_take_chosen(void);
// The keyboard in the open menu; false when the menu is closed or the key is not its.
bool app_menu_key(App *a, I32 key, U8 mods);

// What a wheel event means to the timeline: a plain wheel's whole steps (×10 points,
// scroll type 0: lists scroll, the timeline zooms, in for a step up), a touchpad's
// smooth fractional scrolling (points, scroll type 1), or, with Ctrl held, the magnify
// gesture. `x` positive scrolls the view right, `y` positive up, as the wheel reports
// them.
struct AppWheel {
    Vec2F32 delta;   // added to the UI's wheel delta
    U8 scroll_type;
    F32 magnify;     // added to the magnification of the tick (Ctrl + wheel)
};
AppWheel app_map_wheel(F32 x, F32 y, bool flipped, bool ctrl);
// The zoom factor of the magnification gathered over a tick, however large a burst of
// steps it holds: always within [APP_MAGNIFY_MIN, APP_MAGNIFY_MAX], 1 for nonsense.
#define APP_MAGNIFY_MIN 0.125
#define APP_MAGNIFY_MAX 8.0
F64 app_magnify_factor(F32 magnification);

// A key press, from the window's keyboard. `key` is a character for the keys that have
// one ('n', '+', '0', '.'), else an AppKey.
enum AppKey : I32 {
    APP_KEY_RETURN = 0x100,
    APP_KEY_ESCAPE,
    APP_KEY_TAB,
    APP_KEY_LEFT,
    APP_KEY_RIGHT,
    APP_KEY_UP,
    APP_KEY_DOWN,
    APP_KEY_PAGE_UP,
    APP_KEY_PAGE_DOWN,
    APP_KEY_HOME,
    APP_KEY_END,
    APP_KEY_BACKSPACE,
    APP_KEY_DELETE,
    APP_KEY_F8,
};
enum : U8 {
    APP_MOD_SHIFT = 1,
    APP_MOD_CTRL = 2,
};
// Runs what a key does: in a sheet, its buttons; in the open menu, its rows; else the
// shortcuts and the timeline's keys. True when the key meant something.
bool app_key_press(App *a, I32 key, U8 mods);

// How long the live view of a recording waits between frames while nobody touches the
// window, from what a frame cost (processor time): frames take about 2 % of a
// processor, and the view moves at least four times a second.
#define APP_LIVE_INTERVAL_MIN_US 33000
#define APP_LIVE_INTERVAL_MAX_US 250000
U64 app_live_interval_us(U64 frame_cost_us);

// The window's title: "Quorlin" without a recording, else "NAME – Quorlin", NAME the
// file's name or the name it would be saved under, marked "*" while unsaved.
Str app_window_title(Arena *arena, App *a);

// ---- Sheets ---------------------------------------------------------------------------

// Queues an alert: `title` says what failed, `detail` why and what to do (may be empty).
void app_alert(App *a, Str title, Str detail);
void app_sheet_prompt_save(App *a, U8 then, U8 otherwise);
// The answer to the sheet on screen: a button index (APP_PROMPT_* for the prompt, 0 for
// an alert's OK).
void app_sheet_answer(App *a, U8 button);
bool app_sheet_key(App *a, I32 key, U8 mods);
// Answers every waiting save prompt with Cancel: their recording has gone.
void app_sheet_cancel_prompts(App *a);
void app_sheets_free(App *a);
// Draws the sheet on screen over everything (a viewer overlay).
void app_sheet_overlay(AppState *app, F32 width, F32 height);

// ---- Documents ---------------------------------------------------------------------

bool app_has_unsaved_recording(App *a);
// "<cwd basename> <executable basename> <yyyy-MM-dd_HH-mm-ss>.qrl" of the first root's
// last program and the first event's local time.
Str app_default_save_name(Arena *arena, Capture *capture);
void app_confirm_discarding_then(App *a, U8 then, U8 otherwise);
void app_save_document_then(App *a, U8 then, U8 otherwise);
void app_run_then(App *a, U8 then);
void app_show_open_panel(App *a);
// Opens `path` into the window; on failure a sheet says which file and why, and the
// current recording stays.
bool app_open_path(App *a, Str path);
void app_set_capture(App *a, Capture *loaded);
// A start replaced the recording with a new, live one: it has no file yet, and flows
// that waited on the old one end.
void app_recording_replaced(App *a);
void app_reset_recorded_data(App *a);
void app_stop(App *a);
// A file given on the command line, dropped on the window or handed over (a path or a
// file:// URI): opened once the current recording may be discarded.
void app_open_file_request(App *a, const char *path);
// The window's close button or Quit: asks first when there are unsaved changes, once
// however many requests come while it asks.
void app_request_quit(App *a);
// The chooser's answer (a malloc'd path the callee frees, or NULL when cancelled).
void app_chooser_done(App *a, U8 kind, char *path);
// SIGTERM, SIGHUP or SIGINT: an unsaved recording is kept in the recovery folder, and
// the window quits at once, asking nothing.
void app_handle_signal(App *a, int signal_number);

// ---- The recovery folder ---------------------------------------------------------------

// $XDG_STATE_HOME/quorlin/unsaved (default ~/.local/state/quorlin/unsaved); false with
// `why` when neither XDG_STATE_HOME nor HOME is set.
bool app_recovery_dir(Arena *arena, Str *dir, Str *why);
// The file name a recording is kept under: its default save name, with " 2", " 3"… before
// ".qrl" when `taken` says a name is in use, and no '/' in it.
typedef bool AppNameTakenFunc(Str name, void *user_data);
Str app_recovery_name(Arena *arena, Str default_name, AppNameTakenFunc *taken, void *user_data);
// Saves the recording into the recovery folder; its path in `kept` (in `arena`). The
// recording stays unsaved. False, with the reason in `why`, when it could not be written.
bool app_keep_recording(App *a, Arena *arena, Str *kept, Str *why);
// Keeps an unsaved recording that is about to be replaced, and says where on the notice.
void app_keep_before_replacing(App *a);
// Reads the recovery folder again for the start screen.
void app_recovery_refresh(App *a);
void app_recovery_free(App *a);
void app_set_notice(App *a, Str text);
// Gives the start card the recovery folder's list and the screen the notice.
void app_recovery_connect(void);

// ---- The recorder ---------------------------------------------------------------------

void app_set_state(App *a, U8 state);
void app_install_extension(App *a);
void app_check_extension_connection(App *a);
// The probe's result, back on the main thread.
void app_extension_checked(App *a, U8 status);
// The recorder could not be started: why, for the start card (malloc'd; taken over).
void app_extension_failed(App *a, char *why);
// The probe result that says the recorder's start completed.
#define APP_ACTIVATION_DONE 0xFE

// ---- The launcher ------------------------------------------------------------------

// A URL handed to the window (malloc'd; taken over): handled now, or once the
// recorder's start has ended.
void app_receive_url(App *a, char *url);
void app_launch_from_url(App *a, Str url);
void app_start_recording_pid(App *a, I64 pid);

// ---- The time-driven work of the frame loop ---------------------------------------------

// Runs what is due (the delayed stops, the next probe); the time until the next thing
// is due in milliseconds, or -1 when nothing is planned.
I32 app_run_timers(App *a);

// ---- Platform (app_window.cpp) ------------------------------------------------------

void app_platform_beep(void);
// Runs the file chooser off the main thread; its answer arrives as app_chooser_done.
// The save chooser offers `default_name` in the window's working directory, or as it
// stands when it is an absolute path.
void app_platform_choose_file(U8 kind, Str default_name);
// From any thread: the recorder probe's result, and the chooser's answer (a malloc'd
// path or NULL), delivered to the frame loop.
void app_platform_post_check_result(U8 status);
void app_platform_post_chooser_result(U8 kind, char *path);
// From any thread: the recorder's start failed, with why (malloc'd).
void app_platform_post_activation_failure(char *why);
// From any thread: Install Command Line Tool's outcome (malloc'd; taken over).
void app_platform_post_install_report(AppInstallReport *report);
// Back on the main thread: the outcome shown on a sheet (the report is freed).
void app_install_done(App *a, AppInstallReport *report);
void app_platform_raise_window(void);
