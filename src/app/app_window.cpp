// The window: SDL2 with an OpenGL 3.3 core context, and the frame loop that draws it
// on demand. Input becomes the UI's mouse events, wheel and the controller's keys.
// Other threads reach the loop through SDL's event queue (a URL handed over, the
// recorder's probe, the chooser's answer, a signal), which also wakes it when it waits.
//
// What a frame costs decides how often it is drawn. When nothing needs drawing the loop
// blocks in the event wait, so an idle window costs nothing. While the user works in the
// window it draws at the display's rate. While a recording runs and nobody touches the
// window, the picture is drawn only as often as it moves meaningfully: a few times a
// second, spaced by what a frame costs here (on a machine without a GPU a frame is a
// processor's work), and the window runs at a lower priority, so that the build it
// records keeps the processors.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "app/app.h"
#include "app/app_window.h"
#include "draw/draw.h"
#include "draw/draw_text.h"
#include "snoop/capture_session.h"
#include "ui/ui_text_field.h"

#define APP_DEFAULT_WIDTH 1280
#define APP_DEFAULT_HEIGHT 800
// At most this many frames a second where the swap does not wait for the display
// (a virtual display, vsync off).
#define APP_FRAME_INTERVAL_MS 16
// Input this recent means the user is at the window: frames at full rate.
#define APP_INTERACTION_US 1000000
// The nice value of the window's drawing threads while a recording runs.
#define APP_RECORDING_NICE 10

enum : I32 {
    APP_EVENT_URL = 0,
    APP_EVENT_CHECKED = 1,
    APP_EVENT_CHOSEN = 2,
    APP_EVENT_ACTIVATION_FAILED = 3,
    APP_EVENT_INSTALLED = 4,
    APP_EVENT_SIGNAL = 5,
};

struct AppWindow {
    SDL_Window *window;
    SDL_GLContext gl;
    U32 event_type; // our messages, from SDL_RegisterEvents
    SDL_Cursor *cursors[3];
    U8 cursor_shown;
    F32 magnification_offset;
    F32 magnify_x;  // where the last magnify step was, in points
    bool ctrl_down; // Ctrl as the queued key events have it, not as it is by now
    bool force; // the next frame is drawn whatever the countdown says
    I32 pixel_width, pixel_height;
    char title[512];
    // Pacing.
    U64 last_input_us;
    U64 next_live_us;      // when the live view is drawn next while nobody interacts
    U64 frame_cost_us;     // processor time of a frame, averaged
    bool was_recording;
    // Priority.
    pid_t main_tid;
    int normal_nice;
    int normal_autogroup_nice; // INT32_MIN: no autogroup
    bool lowered;
    // Frame counts of the recording under way, for QRL_FRAME_STATS.
    U64 recording_frames, recording_cpu_us, recording_started_us;
    bool frame_stats;
    // QRL_SEARCH_STATE: the search's state line last printed (app_print_search_state).
    bool search_state;
    char search_line[512];
};

static AppWindow g_window;
static int g_signal_pipe[2] = {-1, -1};

static U64 app_cpu_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (U64)t.tv_sec * 1000000 + (U64)t.tv_nsec / 1000;
}

// ---- Messages from other threads -------------------------------------------------------

static void app_post(I32 code, void *data1, void *data2) {
    SDL_Event e;
    SDL_zero(e);
    e.type = g_window.event_type;
    e.user.code = code;
    e.user.data1 = data1;
    e.user.data2 = data2;
    if (g_window.event_type == 0 || SDL_PushEvent(&e) != 1) free(data1);
}

void app_window_post_url(char *url) { app_post(APP_EVENT_URL, url, NULL); }
void app_platform_post_check_result(U8 status) { app_post(APP_EVENT_CHECKED, NULL, (void *)(uintptr_t)status); }
void app_platform_post_chooser_result(U8 kind, char *path) { app_post(APP_EVENT_CHOSEN, path, (void *)(uintptr_t)kind); }
void app_platform_post_activation_failure(char *why) { app_post(APP_EVENT_ACTIVATION_FAILED, why, NULL); }
void app_platform_post_install_report(AppInstallReport *report) { app_post(APP_EVENT_INSTALLED, report, NULL); }

// ---- Signals ------------------------------------------------------------------------------

// A signal only writes its number into a pipe; a thread turns it into a message for the
// loop, which keeps an unsaved recording and quits.
static void app_on_signal(int signal_number) {
    int saved = errno;
    U8 byte = (U8)signal_number;
    ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

static void *app_signal_thread(void *) {
    for (;;) {
        U8 byte;
        ssize_t n = read(g_signal_pipe[0], &byte, 1);
        if (n == 1) app_post(APP_EVENT_SIGNAL, NULL, (void *)(uintptr_t)byte);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return NULL;
}

static void app_watch_signals(void) {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    pthread_t thread;
    if (pthread_create(&thread, NULL, app_signal_thread, NULL) != 0) return;
    pthread_detach(thread);
    struct sigaction action = {};
    action.sa_handler = app_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGHUP, &action, NULL);
    sigaction(SIGINT, &action, NULL);
}

// ---- Priority -------------------------------------------------------------------------------

static int app_read_autogroup_nice(void) {
    char text[128] = "";
    int fd = open("/proc/self/autogroup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return INT32_MIN;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return INT32_MIN;
    text[n] = 0;
    const char *at = strstr(text, " nice ");
    return at ? atoi(at + 6) : INT32_MIN;
}

static void app_write_autogroup_nice(int nice) {
    if (g_window.normal_autogroup_nice == INT32_MIN) return;
    int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[16];
    int n = snprintf(text, sizeof(text), "%d", nice);
    ssize_t ignored = write(fd, text, (size_t)n);
    (void)ignored;
    close(fd);
}

// The threads that draw: this one and the software rasteriser's (llvmpipe names them).
// The recorder's receiving thread keeps its priority: it must keep up with the build.
static bool app_drawing_thread(pid_t tid) {
    if (tid == g_window.main_tid) return true;
    char path[64], name[32] = "";
    snprintf(path, sizeof(path), "/proc/self/task/%d/comm", (int)tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, name, sizeof(name) - 1);
    close(fd);
    if (n > 0) name[n] = 0;
    return strncmp(name, "llvmpipe", 8) == 0;
}

static void app_set_drawing_nice(int nice) {
    DIR *tasks = opendir("/proc/self/task");
    struct dirent *entry;
    while (tasks && (entry = readdir(tasks)) != NULL) {
        pid_t tid = (pid_t)atoi(entry->d_name);
        // Raising it again needs a privilege most users lack: then it stays lowered,
        // which costs only while something else competes for the processors.
        if (tid > 0 && app_drawing_thread(tid)) setpriority(PRIO_PROCESS, (id_t)tid, nice);
    }
    if (tasks) closedir(tasks);
}

static void app_lower_priority(bool lower) {
    if (lower == g_window.lowered) return;
    g_window.lowered = lower;
    app_set_drawing_nice(lower ? APP_RECORDING_NICE : g_window.normal_nice);
    // Where the kernel groups the processes of a session, the window's group competes
    // with the build's as a whole: its weight goes down too (and back up, which needs
    // no privilege).
    app_write_autogroup_nice(lower ? APP_RECORDING_NICE : g_window.normal_autogroup_nice);
}

// ---- Dialogs and the rest of the platform ---------------------------------------------------

void app_platform_beep(void) {
    if (g_window.window) SDL_FlashWindow(g_window.window, SDL_FLASH_BRIEFLY);
}

void app_platform_raise_window(void) {
    if (g_window.window) SDL_RaiseWindow(g_window.window);
}

// Alerts from below the application: a title, and after a line break what to do.
static void app_show_alert(Str message) {
    I64 i = 0;
    while (i < message.count && message.ptr[i] != '\n') i++;
    app_alert(&g_app, str_prefix(message, i), str_skip(message, i + 1));
}

static void app_copy_text(Str text) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    SDL_SetClipboardText((const char *)str_copy_str(scratch.arena, text).ptr);
    scratch_end(scratch);
}

// Whatever the clipboard holds, as SDL gives it (UTF-8 text, possibly huge or empty).
static Str app_paste_text(Arena *arena) {
    char *text = SDL_GetClipboardText();
    if (!text) return str_empty();
    Str copy = str_copy(arena, text, (I64)strlen(text));
    SDL_free(text);
    return copy;
}

static void app_text_redraw(void) { app_set_needs_redraw(&g_app); }

// ---- Start-up --------------------------------------------------------------------------

bool app_window_open(void) {
    // X11 converts the title through the character type of the locale: in the C locale a
    // title with an en dash or a UTF-8 file name never reaches the window manager.
    setlocale(LC_CTYPE, "");
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0) setlocale(LC_CTYPE, "C.UTF-8");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Signals are ours: a termination keeps an unsaved recording instead of asking.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        print_stderr("quorlin: cannot open a window: %s\n", SDL_GetError());
        return false;
    }
    // With no display SDL falls back to drivers that draw nowhere: a window nobody can
    // see or close.
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!driver || strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0) {
        print_stderr("quorlin: no display to open the window on (DISPLAY or WAYLAND_DISPLAY is not set); "
                     "quorlin --screenshot draws a recording without one\n");
        SDL_Quit();
        return false;
    }
    g_window.event_type = SDL_RegisterEvents(1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    snprintf(g_window.title, sizeof(g_window.title), "Quorlin");
    g_window.window = SDL_CreateWindow(g_window.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                       APP_DEFAULT_WIDTH, APP_DEFAULT_HEIGHT,
                                       SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!g_window.window) {
        print_stderr("quorlin: cannot open a window: %s\n", SDL_GetError());
        SDL_Quit();
        return false;
    }
    g_window.gl = SDL_GL_CreateContext(g_window.window);
    if (!g_window.gl) {
        print_stderr("quorlin: cannot draw into the window (OpenGL 3.3 core): %s\n", SDL_GetError());
        SDL_DestroyWindow(g_window.window);
        SDL_Quit();
        return false;
    }
    SDL_GL_SetSwapInterval(1);
    if (!gpu_setup()) {
        SDL_GL_DeleteContext(g_window.gl);
        SDL_DestroyWindow(g_window.window);
        SDL_Quit();
        return false;
    }
    text_init();
    draw_init();
    text_set_redraw_hook(app_text_redraw);
    os_set_alert_hook(app_show_alert);
    os_set_pasteboard_hook(app_copy_text);
    os_set_pasteboard_read_hook(app_paste_text);
    // SDL starts with text input on; it runs only while a text field has the keyboard,
    // so that an input method never catches the window's keys.
    SDL_StopTextInput();
    g_window.cursors[UI_Cursor_Arrow] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    g_window.cursors[UI_Cursor_ResizeUpDown] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZENS);
    g_window.cursors[UI_Cursor_ResizeLeftRight] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEWE);
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    // The view's size is known from here on: a file opened before the first frame is
    // zoomed to it.
    int width, height;
    SDL_GetWindowSize(g_window.window, &width, &height);
    g_app.view_width = (F32)width, g_app.view_height = (F32)height;
    g_window.force = true;
    g_window.main_tid = (pid_t)syscall(SYS_gettid);
    errno = 0;
    g_window.normal_nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) g_window.normal_nice = 0;
    // The session's group holds every process of the session: lowered, it would lower
    // a build run from the terminal this window was started in. Only a window that
    // leads its own session (as qrl starts it) owns its group.
    g_window.normal_autogroup_nice = getsid(0) == getpid() ? app_read_autogroup_nice() : INT32_MIN;
    g_window.frame_stats = getenv("QRL_FRAME_STATS") != NULL;
    g_window.search_state = getenv("QRL_SEARCH_STATE") != NULL;
    app_watch_signals();
    return true;
}

void app_window_close(void) {
    app_lower_priority(false);
    os_set_alert_hook(NULL);
    os_set_pasteboard_hook(NULL);
    os_set_pasteboard_read_hook(NULL);
    for (SDL_Cursor *c : g_window.cursors) {
        if (c) SDL_FreeCursor(c);
    }
    if (g_window.gl) SDL_GL_DeleteContext(g_window.gl);
    if (g_window.window) SDL_DestroyWindow(g_window.window);
    SDL_Quit();
    memset(&g_window, 0, sizeof(g_window));
}

// ---- Input -----------------------------------------------------------------------------------

// The controller's key for an SDL key; 0 for keys it has no use for.
static I32 app_key_code(const SDL_Keysym *k) {
    switch (k->sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return APP_KEY_RETURN;
    case SDLK_ESCAPE: return APP_KEY_ESCAPE;
    case SDLK_TAB: return APP_KEY_TAB;
    case SDLK_LEFT: return APP_KEY_LEFT;
    case SDLK_RIGHT: return APP_KEY_RIGHT;
    case SDLK_UP: return APP_KEY_UP;
    case SDLK_DOWN: return APP_KEY_DOWN;
    case SDLK_PAGEUP: return APP_KEY_PAGE_UP;
    case SDLK_PAGEDOWN: return APP_KEY_PAGE_DOWN;
    case SDLK_HOME: return APP_KEY_HOME;
    case SDLK_END: return APP_KEY_END;
    case SDLK_BACKSPACE: return APP_KEY_BACKSPACE;
    case SDLK_DELETE: return APP_KEY_DELETE;
    case SDLK_F8: return APP_KEY_F8;
    case SDLK_KP_PLUS: return '+';
    case SDLK_KP_MINUS: return '-';
    case SDLK_KP_0: return '0';
    case SDLK_KP_PERIOD: return '.';
    default: break;
    }
    if (k->sym >= 'a' && k->sym <= 'z') return k->sym;
    if (k->sym == '=' || k->sym == '+' || k->sym == '-' || k->sym == '0' || k->sym == '.' || k->sym == ' ') return k->sym;
    return 0;
}

static void app_mouse(F32 x, F32 y, bool down) {
    if (g_ui) ui_add_mouse_event(down, Vec2F32{x, y});
}

static bool app_primary_down(void) { return (SDL_GetMouseState(NULL, NULL) & SDL_BUTTON_LMASK) != 0; }

static void app_wheel(const SDL_MouseWheelEvent *e) {
    // Ctrl and the mouse as they were when the step came: a burst queued behind a slow
    // frame is still a pinch about the point it was made at.
    AppWheel w = app_map_wheel(e->preciseX, e->preciseY, e->direction == SDL_MOUSEWHEEL_FLIPPED, g_window.ctrl_down);
    g_window.magnification_offset += w.magnify;
    if (w.magnify != 0) g_window.magnify_x = (F32)e->mouseX;
    if (!g_ui || (w.delta.x == 0 && w.delta.y == 0)) return;
    g_ui->mouse_wheel_delta.x += w.delta.x;
    g_ui->mouse_wheel_delta.y += w.delta.y;
    g_ui->scroll_type = w.scroll_type;
}

// Text input runs while a text field has the keyboard, and only then.
static void app_sync_text_input(void) {
    bool wanted = g_ui && g_ui->text_focus;
    if (wanted == (SDL_IsTextInputActive() == SDL_TRUE)) return;
    if (wanted) SDL_StartTextInput();
    else SDL_StopTextInput();
}

static void app_handle_message(const SDL_UserEvent *e) {
    App *a = &g_app;
    switch (e->code) {
    case APP_EVENT_URL: app_receive_url(a, (char *)e->data1); break;
    case APP_EVENT_CHECKED: app_extension_checked(a, (U8)(uintptr_t)e->data2); break;
    case APP_EVENT_CHOSEN: app_chooser_done(a, (U8)(uintptr_t)e->data2, (char *)e->data1); break;
    case APP_EVENT_ACTIVATION_FAILED: app_extension_failed(a, (char *)e->data1); break;
    case APP_EVENT_INSTALLED: app_install_done(a, (AppInstallReport *)e->data1); break;
    case APP_EVENT_SIGNAL: app_handle_signal(a, (int)(uintptr_t)e->data2); break;
    default: break;
    }
}

static void app_handle_event(const SDL_Event *e) {
    App *a = &g_app;
    if (e->type == g_window.event_type) {
        app_handle_message(&e->user);
        app_set_needs_redraw(a);
        return;
    }
    g_window.last_input_us = os_now_us();
    switch (e->type) {
    // A close from the window manager comes as both; SDL_QUIT alone asks.
    case SDL_QUIT: app_request_quit(a); break;
    case SDL_WINDOWEVENT:
        switch (e->window.event) {
        case SDL_WINDOWEVENT_CLOSE: app_request_quit(a); break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: g_window.force = true; break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            app_mouse(-1000, -1000, false);
            g_window.ctrl_down = false;
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: g_window.ctrl_down = (SDL_GetModState() & KMOD_CTRL) != 0; break;
        case SDL_WINDOWEVENT_ENTER:
        case SDL_WINDOWEVENT_LEAVE: {
            int x, y;
            SDL_GetMouseState(&x, &y);
            app_mouse((F32)x, (F32)y, app_primary_down());
        } break;
        default: break;
        }
        break;
    case SDL_MOUSEMOTION: app_mouse((F32)e->motion.x, (F32)e->motion.y, (e->motion.state & SDL_BUTTON_LMASK) != 0); break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (e->button.button == SDL_BUTTON_LEFT) app_mouse((F32)e->button.x, (F32)e->button.y, e->type == SDL_MOUSEBUTTONDOWN);
        break;
    case SDL_MOUSEWHEEL: app_wheel(&e->wheel); break;
    case SDL_KEYUP: g_window.ctrl_down = (e->key.keysym.mod & KMOD_CTRL) != 0; break;
    case SDL_KEYDOWN: {
        g_window.ctrl_down = (e->key.keysym.mod & KMOD_CTRL) != 0;
        I32 key = app_key_code(&e->key.keysym);
        U16 mod = e->key.keysym.mod;
        U8 mods = (U8)(((mod & KMOD_SHIFT) ? APP_MOD_SHIFT : 0) | ((mod & KMOD_CTRL) ? APP_MOD_CTRL : 0));
        if (key != 0 && !(mod & (KMOD_ALT | KMOD_GUI))) app_key_press(a, key, mods);
    } break;
    case SDL_TEXTINPUT: {
        // NUL-terminated within its array; one key's text, or an input method's. A sheet
        // or the menu has the keyboard while it is up, even over a focused field.
        const char *text = e->text.text;
        if (a->sheet_count == 0 && !a->menu_open) ui_text_focus_insert(Str{(U8 *)text, (I64)strnlen(text, sizeof(e->text.text))});
    } break;
    case SDL_DROPFILE:
        if (e->drop.file) {
            app_open_file_request(a, e->drop.file);
            SDL_free(e->drop.file);
        }
        break;
    default: break;
    }
    // A key may have given a field the keyboard (or closed it) before the next frame:
    // the keys after it must already come as text.
    app_sync_text_input();
    app_set_needs_redraw(a);
}

// ---- Frames --------------------------------------------------------------------------------

// One tick: the viewer's update, and a frame when one is due (or `force`). True when it drew.
static bool app_tick(App *a, F32 width, F32 height, bool force) {
    AppState *s = &a->app;
    force = force || g_window.force;
    g_window.force = false;
    if (s->uistate.build_index == 0) {
        ui_init(&s->uistate);
        s->uistate.build_index = 1;
        s->uistate.text_measure_func = text_measure;
        s->uistate.clipboard_write_func = os_copy_to_pasteboard;
        s->uistate.clipboard_read_func = os_read_pasteboard;
        s->file_io_split_width = (I32)(width < 400 ? width : 400);
    }
    g_ui = &s->uistate;
    g_viewer_shell.extension_state = a->extension_state;
    if (g_window.magnification_offset != 0) {
        timeline_zoom(s, app_magnify_factor(g_window.magnification_offset), (F64)g_window.magnify_x);
        s->prevent_auto_zoom = true;
        s->frames_to_draw = 4;
    }
    g_window.magnification_offset = 0;
    viewer_update(s, width);
    if (!force) {
        if (s->frames_to_draw <= 0) return false;
        s->frames_to_draw--;
    }
    viewer_frame(s, width, height);
    U8 command = app_menu_take_chosen();
    if (command != APP_COMMAND_NONE) app_run_command(a, command);
    app_sync_text_input();
    U8 cursor = ui_cursor();
    if (cursor > UI_Cursor_ResizeLeftRight) cursor = g_window.cursor_shown; // kinds without a system cursor
    if (cursor != g_window.cursor_shown) {
        SDL_SetCursor(g_window.cursors[cursor]);
        g_window.cursor_shown = cursor;
    }
    return true;
}

static void app_update_title(App *a) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str title = app_window_title(scratch.arena, a);
    if (title.count < (I64)sizeof(g_window.title) &&
        !(strlen(g_window.title) == (size_t)title.count && memcmp(g_window.title, title.ptr, (size_t)title.count) == 0)) {
        memcpy(g_window.title, title.ptr, (size_t)title.count);
        g_window.title[title.count] = 0;
        SDL_SetWindowTitle(g_window.window, g_window.title);
    }
    scratch_end(scratch);
}

// A recording started or ended: the priority and the counts follow.
static void app_recording_changed(bool recording, U64 now) {
    g_window.was_recording = recording;
    app_lower_priority(recording);
    if (recording) {
        g_window.recording_frames = g_window.recording_cpu_us = 0;
        g_window.recording_started_us = now;
        g_window.next_live_us = now;
    } else if (g_window.frame_stats && g_window.recording_started_us != 0) {
        F64 seconds = (F64)(now - g_window.recording_started_us) / 1e6;
        print_stderr("quorlin: frames while recording: %llu in %.1f s (%.1f a second), %.2f ms of processor time "
                     "each, %.2f s in all\n",
                     (unsigned long long)g_window.recording_frames, seconds,
                     seconds > 0 ? (F64)g_window.recording_frames / seconds : 0.0,
                     g_window.recording_frames ? (F64)g_window.recording_cpu_us / 1e3 / (F64)g_window.recording_frames : 0.0,
                     (F64)g_window.recording_cpu_us / 1e6);
    }
}

// With QRL_SEARCH_STATE set, a drawn frame that changed what the search shows prints
// one line on standard error: the field's text and count as drawn, or that the search
// is closed, and the selected process's last command line, e.g.
//   quorlin: search: "qzone" 1 of 2; selected: touch qzone-one
//   quorlin: search: closed; selected: none
// Tests of the real window read the field through it, which no screenshot can.
static void app_print_search_state(AppState *s) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Arena *arena = scratch.arena;
    Str field = str_lit("closed");
    if (s->search.open) {
        Str count = viewer_search_count_text(arena, s);
        field = str_pushf(arena, "\"%v\"%s%v", ui_text_edit_str(&s->search.edit), count.count ? " " : "", count);
    }
    Str selected = str_lit("none");
    if (s->selected_process) {
        const ProcessImage *image = s->selected_process->last_image;
        selected = str_empty();
        for (U32 i = 0; image && i < image->arg_count; i++) {
            selected = str_pushf(arena, "%v%s%v", selected, i ? " " : "", image->args[i]);
        }
    }
    Str line = str_pushf(arena, "quorlin: search: %v; selected: %v", field, selected);
    size_t n = line.count < (I64)sizeof(g_window.search_line) ? (size_t)line.count : sizeof(g_window.search_line) - 1;
    if (strlen(g_window.search_line) != n || memcmp(g_window.search_line, line.ptr, n) != 0) {
        memcpy(g_window.search_line, line.ptr, n);
        g_window.search_line[n] = 0;
        print_stderr("%s\n", g_window.search_line);
    }
    scratch_end(scratch);
}

void app_window_run(void) {
    App *a = &g_app;
    U32 last_frame_ms = 0;
    while (!a->quit) {
        U32 tick_start = SDL_GetTicks();
        U64 now = os_now_us();
        bool recording = g_capture_session.recording;
        if (recording != g_window.was_recording) app_recording_changed(recording, now);
        bool interacting = now - g_window.last_input_us < APP_INTERACTION_US || app_primary_down();
        // Untouched while recording: only the live view's own frames are drawn.
        bool live = recording && !interacting && !g_window.force;

        bool drawn = false;
        if (!live || now >= g_window.next_live_us) {
            int window_w, window_h, pixel_w, pixel_h;
            SDL_GetWindowSize(g_window.window, &window_w, &window_h);
            SDL_GL_GetDrawableSize(g_window.window, &pixel_w, &pixel_h);
            if (pixel_w != g_window.pixel_width || pixel_h != g_window.pixel_height) {
                g_window.pixel_width = pixel_w, g_window.pixel_height = pixel_h;
                g_window.force = true;
            }
            F32 scale = window_w > 0 ? (F32)pixel_w / (F32)window_w : 1;
            a->view_width = (F32)window_w, a->view_height = (F32)window_h;

            U64 cpu_start = app_cpu_us();
            text_set_scale(scale);
            draw_begin_frame();
            drawn = app_tick(a, (F32)window_w, (F32)window_h, live);
            if (drawn) {
                gpu_begin_pass(0, pixel_w, pixel_h);
                text_upload_atlas();
                draw_end_frame((F32)window_w, (F32)window_h, scale);
                gpu_end_pass();
                gpu_commit();
                draw_check_frame_closed();
                SDL_GL_SwapWindow(g_window.window);
                if (g_window.search_state) app_print_search_state(&a->app);
                U64 cost = app_cpu_us() - cpu_start;
                g_window.frame_cost_us = g_window.frame_cost_us ? (g_window.frame_cost_us * 3 + cost) / 4 : cost;
                if (recording) {
                    g_window.recording_frames++;
                    g_window.recording_cpu_us += cost;
                }
            }
            // Spaced from this frame's start, so that the live view keeps its rate.
            if (live) g_window.next_live_us = now + app_live_interval_us(g_window.frame_cost_us);
            app_update_title(a);
        }
        if (a->quit) break;

        // Wait for input: until the next frame is due while frames are drawn, the live
        // view's next frame while recording untouched, else for as long as nothing is planned.
        if (drawn) last_frame_ms = tick_start;
        I32 wait = app_run_timers(a);
        recording = g_capture_session.recording;
        now = os_now_us();
        if (recording && now - g_window.last_input_us >= APP_INTERACTION_US && !g_window.force) {
            I32 until_live = g_window.next_live_us > now ? (I32)((g_window.next_live_us - now + 999) / 1000) : 0;
            if (wait < 0 || until_live < wait) wait = until_live;
        } else if (g_window.force || a->app.frames_to_draw > 0 || recording) {
            U32 now_ms = SDL_GetTicks();
            I32 until_frame = (I32)(last_frame_ms + APP_FRAME_INTERVAL_MS - now_ms);
            if (until_frame < 0 || until_frame > APP_FRAME_INTERVAL_MS) until_frame = 0;
            if (recording && !drawn && a->app.frames_to_draw <= 0 && !g_window.force) {
                // Interacting, but nothing changed: wait until the interaction ends.
                I32 until_idle = (I32)((g_window.last_input_us + APP_INTERACTION_US - now) / 1000) + 1;
                until_frame = until_idle > 0 ? until_idle : 0;
            }
            if (wait < 0 || until_frame < wait) wait = until_frame;
        }
        SDL_Event e;
        bool got = wait < 0 ? SDL_WaitEvent(&e) != 0 : SDL_WaitEventTimeout(&e, wait) != 0;
        if (got) {
            app_handle_event(&e);
            while (!a->quit && SDL_PollEvent(&e)) app_handle_event(&e);
        }
        app_run_timers(a);
    }
}
