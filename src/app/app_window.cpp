// The window: SDL2 with an OpenGL 3.3 core context, and the frame loop that draws it
// on demand. Input becomes the UI's mouse events and wheel; the keyboard reaches the
// menu's commands through shortcuts. Other threads reach the loop through SDL's event
// queue (a URL handed over, the recorder's probe, the chooser's answer), which also
// wakes it when it waits. When nothing needs drawing the loop blocks in the event wait,
// so an idle window costs nothing.
#include <stdlib.h>
#include <string.h>

#include <SDL2/SDL.h>

#include "app/app.h"
#include "app/app_window.h"
#include "draw/draw.h"
#include "draw/draw_text.h"
#include "snoop/capture_session.h"

#define APP_DEFAULT_WIDTH 1280
#define APP_DEFAULT_HEIGHT 800
// At most this many frames a second where the swap does not wait for the display
// (a virtual display, vsync off).
#define APP_FRAME_INTERVAL_MS 16

enum : I32 {
    APP_EVENT_URL = 0,
    APP_EVENT_CHECKED = 1,
    APP_EVENT_CHOSEN = 2,
};

struct AppWindow {
    SDL_Window *window;
    SDL_GLContext gl;
    U32 event_type; // our messages, from SDL_RegisterEvents
    SDL_Cursor *cursors[3];
    U8 cursor_shown;
    F32 magnification_offset;
    bool force; // the next frame is drawn whatever the countdown says
    I32 pixel_width, pixel_height;
    char *alerts[8]; // waiting to be shown (malloc'd)
    I64 alert_count;
};

static AppWindow g_window;

// ---- Messages from other threads -------------------------------------------------------

static void app_post(I32 code, void *data1, void *data2) {
    SDL_Event e;
    SDL_zero(e);
    e.type = g_window.event_type;
    e.user.code = code;
    e.user.data1 = data1;
    e.user.data2 = data2;
    if (g_window.event_type == 0 || SDL_PushEvent(&e) != 1) {
        if (code == APP_EVENT_URL || code == APP_EVENT_CHOSEN) free(data1);
    }
}

void app_window_post_url(char *url) { app_post(APP_EVENT_URL, url, NULL); }
void app_platform_post_check_result(U8 status) { app_post(APP_EVENT_CHECKED, NULL, (void *)(uintptr_t)status); }
void app_platform_post_chooser_result(U8 kind, char *path) { app_post(APP_EVENT_CHOSEN, path, (void *)(uintptr_t)kind); }

// ---- Dialogs and the rest of the platform ---------------------------------------------------

void app_platform_beep(void) {
    if (g_window.window) SDL_FlashWindow(g_window.window, SDL_FLASH_BRIEFLY);
}

void app_platform_raise_window(void) {
    if (g_window.window) SDL_RaiseWindow(g_window.window);
}

I32 app_platform_prompt_save(void) {
    static const SDL_MessageBoxButtonData buttons[3] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 0, "Save\xE2\x80\xA6"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 1, "Cancel"},
        {0, 2, "Don't Save"},
    };
    SDL_MessageBoxData box;
    SDL_zero(box);
    box.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    box.window = g_window.window;
    box.title = "Do you want to save the recording?";
    box.message = "It will be lost if you don't save it.";
    box.numbuttons = 3;
    box.buttons = buttons;
    int chosen = -1;
    if (SDL_ShowMessageBox(&box, &chosen) != 0) {
        // Without a prompt nothing is thrown away unasked: the save chooser comes
        // instead, and cancelling it keeps the recording.
        print_stderr("quorlin: cannot ask whether to save (%s); offering to save instead\n", SDL_GetError());
        return 0;
    }
    g_window.force = true;
    return chosen == 0 || chosen == 2 ? chosen : 1;
}

// Alerts wait until the work that raised them is done (a launcher is answered before
// its alert is read): the loop shows them between frames, one at a time.
static void app_show_alert(Str message) {
    print_stderr("quorlin: %v\n", message);
    if (g_window.alert_count == ARRAY_COUNT(g_window.alerts)) return; // said on the terminal only
    char *text = (char *)malloc((size_t)message.count + 1);
    memcpy(text, message.ptr, (size_t)message.count);
    text[message.count] = 0;
    g_window.alerts[g_window.alert_count++] = text;
}

static void app_show_waiting_alerts(void) {
    for (I64 i = 0; i < g_window.alert_count; i++) {
        char *text = g_window.alerts[i];
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, text, text, g_window.window);
        free(text);
    }
    if (g_window.alert_count > 0) g_window.force = true;
    g_window.alert_count = 0;
}

static void app_copy_text(Str text) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    SDL_SetClipboardText((const char *)str_copy_str(scratch.arena, text).ptr);
    scratch_end(scratch);
}

static void app_text_redraw(void) { app_set_needs_redraw(&g_app); }

// ---- Start-up --------------------------------------------------------------------------

bool app_window_open(void) {
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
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
    g_window.window = SDL_CreateWindow("Quorlin", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, APP_DEFAULT_WIDTH,
                                       APP_DEFAULT_HEIGHT,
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
    return true;
}

void app_window_close(void) {
    for (I64 i = 0; i < g_window.alert_count; i++) free(g_window.alerts[i]);
    os_set_alert_hook(NULL);
    os_set_pasteboard_hook(NULL);
    for (SDL_Cursor *c : g_window.cursors) {
        if (c) SDL_FreeCursor(c);
    }
    if (g_window.gl) SDL_GL_DeleteContext(g_window.gl);
    if (g_window.window) SDL_DestroyWindow(g_window.window);
    SDL_Quit();
    memset(&g_window, 0, sizeof(g_window));
}

// ---- Input -----------------------------------------------------------------------------------

static U8 app_shortcut(const SDL_KeyboardEvent *key) {
    if (!(key->keysym.mod & KMOD_CTRL)) return APP_COMMAND_NONE;
    switch (key->keysym.sym) {
    case SDLK_n: return APP_COMMAND_NEW;
    case SDLK_o: return APP_COMMAND_OPEN;
    case SDLK_s: return APP_COMMAND_SAVE;
    case SDLK_EQUALS:
    case SDLK_PLUS:
    case SDLK_KP_PLUS: return APP_COMMAND_ZOOM_IN;
    case SDLK_MINUS:
    case SDLK_KP_MINUS: return APP_COMMAND_ZOOM_OUT;
    case SDLK_0:
    case SDLK_KP_0: return APP_COMMAND_ZOOM_ALL;
    case SDLK_PERIOD: return APP_COMMAND_STOP;
    case SDLK_q: return APP_COMMAND_QUIT;
    default: return APP_COMMAND_NONE;
    }
}

static void app_mouse(F32 x, F32 y, bool down) {
    if (g_ui) ui_add_mouse_event(down, Vec2F32{x, y});
}

static bool app_primary_down(void) { return (SDL_GetMouseState(NULL, NULL) & SDL_BUTTON_LMASK) != 0; }

static void app_wheel(const SDL_MouseWheelEvent *e) {
    AppWheel w = app_map_wheel(e->preciseX, e->preciseY, e->direction == SDL_MOUSEWHEEL_FLIPPED,
                               (SDL_GetModState() & KMOD_CTRL) != 0);
    g_window.magnification_offset += w.magnify;
    if (!g_ui || (w.delta.x == 0 && w.delta.y == 0)) return;
    g_ui->mouse_wheel_delta.x += w.delta.x;
    g_ui->mouse_wheel_delta.y += w.delta.y;
    g_ui->scroll_type = w.scroll_type;
}

static void app_handle_message(const SDL_UserEvent *e) {
    App *a = &g_app;
    switch (e->code) {
    case APP_EVENT_URL: app_receive_url(a, (char *)e->data1); break;
    case APP_EVENT_CHECKED: app_extension_checked(a, (U8)(uintptr_t)e->data2); break;
    case APP_EVENT_CHOSEN: app_chooser_done(a, (U8)(uintptr_t)e->data2, (char *)e->data1); break;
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
    switch (e->type) {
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
        case SDL_WINDOWEVENT_FOCUS_LOST: app_mouse(-1000, -1000, false); break;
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
    case SDL_KEYDOWN: {
        U8 command = app_shortcut(&e->key);
        if (command != APP_COMMAND_NONE) app_run_command(a, command);
        else if (e->key.keysym.sym == SDLK_ESCAPE) a->menu_open = false;
    } break;
    case SDL_DROPFILE:
        if (e->drop.file) {
            app_open_file_request(a, e->drop.file);
            SDL_free(e->drop.file);
        }
        break;
    default: break;
    }
    app_set_needs_redraw(a);
}

// ---- Frames --------------------------------------------------------------------------------

// One tick: the viewer's update, and a frame when one is due. True when it drew.
static bool app_tick(App *a, F32 width, F32 height) {
    AppState *s = &a->app;
    bool force = g_window.force;
    g_window.force = false;
    if (s->uistate.build_index == 0) {
        ui_init(&s->uistate);
        s->uistate.build_index = 1;
        s->uistate.text_measure_func = text_measure;
        s->file_io_split_width = (I32)(width < 400 ? width : 400);
    }
    g_ui = &s->uistate;
    g_viewer_shell.extension_state = a->extension_state;
    if (g_window.magnification_offset != 0) {
        int x, y;
        SDL_GetMouseState(&x, &y);
        timeline_zoom(s, 1 + (F64)g_window.magnification_offset, (F64)x);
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
    U8 cursor = ui_cursor();
    if (cursor > UI_Cursor_ResizeLeftRight) cursor = g_window.cursor_shown; // kinds without a system cursor
    if (cursor != g_window.cursor_shown) {
        SDL_SetCursor(g_window.cursors[cursor]);
        g_window.cursor_shown = cursor;
    }
    return true;
}

void app_window_run(void) {
    App *a = &g_app;
    U32 last_frame_ms = 0;
    while (!a->quit) {
        U32 tick_start = SDL_GetTicks();
        int window_w, window_h, pixel_w, pixel_h;
        SDL_GetWindowSize(g_window.window, &window_w, &window_h);
        SDL_GL_GetDrawableSize(g_window.window, &pixel_w, &pixel_h);
        if (pixel_w != g_window.pixel_width || pixel_h != g_window.pixel_height) {
            g_window.pixel_width = pixel_w, g_window.pixel_height = pixel_h;
            g_window.force = true;
        }
        F32 scale = window_w > 0 ? (F32)pixel_w / (F32)window_w : 1;
        a->view_width = (F32)window_w, a->view_height = (F32)window_h;

        text_set_scale(scale);
        draw_begin_frame();
        bool drawn = app_tick(a, (F32)window_w, (F32)window_h);
        if (drawn) {
            gpu_begin_pass(0, pixel_w, pixel_h);
            text_upload_atlas();
            draw_end_frame((F32)window_w, (F32)window_h, scale);
            gpu_end_pass();
            gpu_commit();
            draw_check_frame_closed();
            SDL_GL_SwapWindow(g_window.window);
        }
        if (a->quit) break;
        app_show_waiting_alerts();

        // Wait for input: until the next frame is due while frames are drawn, else for
        // as long as nothing is planned.
        if (drawn) last_frame_ms = tick_start;
        I32 timer = app_run_timers(a);
        bool busy = g_window.force || a->app.frames_to_draw > 0;
        I32 wait = timer;
        if (busy) {
            U32 now = SDL_GetTicks();
            I32 until_frame = (I32)(last_frame_ms + APP_FRAME_INTERVAL_MS - now);
            if (until_frame < 0 || until_frame > APP_FRAME_INTERVAL_MS) until_frame = 0;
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
