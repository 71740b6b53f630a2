// End-to-end tests of the real window: a private X server (Xvfb) per test, input
// through xdotool, screenshots through xwd read back as RGBA pixels.
//
// Access: the server runs with `-auth` on a random MIT-MAGIC-COOKIE-1 in a file (0600)
// of a private temporary directory, and listens on its unix socket only (-nolisten
// tcp). The cookie entry is a wildcard (any address, any display number), so the file
// is written before the server picks its display; DISPLAY and XAUTHORITY point
// children at it. Other users' programs cannot connect, and the tests never touch the
// developer's own desktop.
//
// Input without a window manager: nothing raises or focuses windows but the clients
// themselves. Pointer input (x_click, x_mouse_move, x_drag) goes through XTEST to the
// window under the pointer, like a real mouse; clicking does not raise a window, so a
// dialog stacked over the point gets the click. Keys (x_key, x_type_text) first give
// the window the input focus (`xdotool windowfocus --sync`), then go through XTEST to
// the focused window. SDL2 focuses each window it maps, so once a dialog is open, keys
// meant for the main window need that window passed. `xdotool key --window` would send
// with XSendEvent instead: SDL2 takes such events, but many toolkits drop them and the
// server's keyboard state never sees them, so the harness does not use it.
//
// Windows are looked up by their exact title among the top-level ones (xwininfo), or
// through Xlib by the process that made them (_NET_WM_PID); Xlib also reads a window's
// title and sends it the window manager's close request, which no command-line tool
// here does without a window manager.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// A running Xvfb and what it needs. Zeroed when not running.
struct XDisplay {
    pid_t pid;     // the Xvfb process
    int number;    // N of ":N"
    char name[16]; // ":N", the value of DISPLAY
    int width, height;
    char dir[64];  // private temporary directory: the cookie file and the server's log
    char auth[96]; // the cookie file, the value of XAUTHORITY
    // The environment before x_display_start, put back by x_display_stop (NULL: unset).
    char *saved_display, *saved_xauthority, *saved_wayland;
};

// RGBA pixels, top row first, 4 bytes each; `rgba` is malloc'd (x_image_free).
struct XImageRGBA {
    int width, height;
    unsigned char *rgba;
};

// Timeout of the harness's own xdotool and xwd runs.
#define X_TIMEOUT_MS 10000

// ---- The server --------------------------------------------------------------------

// Whether `program` is an executable file in one of PATH's directories.
bool x_have_program(const char *program);

// Starts `Xvfb -screen 0 WxHx24` on a display it picks itself (-displayfd), waiting
// up to 10 s for it to be ready, and points this process's environment at it
// (x_display_setenv). The server gets SIGKILL when the thread that started it ends, so
// a crashed or killed test leaves no server behind. False, with the reason printed,
// when Xvfb is missing or does not come up.
bool x_display_start(XDisplay *d, int width, int height);

// Ends the server (SIGTERM, SIGKILL if it lingers), reaps it, removes its directory and
// puts DISPLAY, XAUTHORITY and WAYLAND_DISPLAY back as they were before its start
// (with two displays, stop them in the reverse order). Safe on a zeroed or already
// stopped display.
void x_display_stop(XDisplay *d);

// Sets DISPLAY and XAUTHORITY to the display and unsets WAYLAND_DISPLAY (so toolkits
// that prefer Wayland cannot reach a desktop) in this process. Every child started
// afterwards inherits them: x_run's programs and the application a test starts alike.
// x_display_start calls it; call it again only to switch between two displays.
void x_display_setenv(const XDisplay *d);

// ---- Programs ----------------------------------------------------------------------

// Runs `argv` (argv[0] looked up in PATH; NULL-terminated) against the current private
// display, with no standard input, its standard output captured into `out` (up to
// `out_cap` - 1 bytes, always NUL-terminated; `out` may be NULL) and its standard error
// passed through. Returns the exit status, 128 + the signal when one ended it, or -1
// when it could not start, when no private display is set up (so it never acts on a
// real desktop), or when it outlived `timeout_ms` (it and its process group are then
// killed).
int x_run(const char *const *argv, char *out, size_t out_cap, int timeout_ms);

// ---- Windows -----------------------------------------------------------------------

// The first top-level window titled exactly `name`, waiting up to `timeout_ms` for one
// to appear; 0 when none did.
unsigned long x_find_window(const char *name, int timeout_ms);

// How many top-level windows are titled `name` now (0 or more); -1 when xwininfo fails.
int x_count_windows(const char *name);

// The window's position on the screen and its size.
bool x_window_geometry(unsigned long window, int *x, int *y, int *w, int *h);

// Gives the window the keyboard focus and waits until the server reports it has it.
bool x_focus(unsigned long window);

// The first viewable top-level window of process `pid` (its _NET_WM_PID), waiting up to
// `timeout_ms` for one to appear; 0 when none did.
unsigned long x_find_window_of_pid(pid_t pid, int timeout_ms);

// How many top-level windows are viewable now, whoever made them; -1 when the server
// cannot be asked.
int x_count_viewable_windows(void);

// The window's title as UTF-8 (_NET_WM_NAME, else WM_NAME) into `title` (always
// NUL-terminated); false, with `title` empty, when the window has none or is gone.
bool x_window_title(unsigned long window, char *title, size_t cap);

// What a window manager's close button does: a WM_DELETE_WINDOW client message to the
// window (WM_PROTOCOLS). False when it could not be sent.
bool x_close_window(unsigned long window);

// Resizes the window (no window manager is there to refuse) and waits until it has the size.
bool x_resize_window(unsigned long window, int width, int height);

// ---- Input -------------------------------------------------------------------------
// (x, y) are relative to `window`'s top-left corner; window 0 means the whole screen.

bool x_mouse_move(unsigned long window, int x, int y);
// Moves the pointer to (x, y) and presses and releases `button` (1 left, 2 middle,
// 3 right, 4 and 5 wheel up and down).
bool x_click_button(unsigned long window, int x, int y, int button);
bool x_click(unsigned long window, int x, int y); // button 1
// Presses button 1 at (x0, y0), moves to (x1, y1) and releases there.
bool x_drag(unsigned long window, int x0, int y0, int x1, int y1);

// Moves the pointer to (x, y), then turns the wheel `steps` notches (button 4 up, 5
// down) at once: a burst as a fast wheel or a touchpad sends.
bool x_wheel(unsigned long window, int x, int y, int button, int steps);

// Focuses `window` (when not 0) and presses `key` ("ctrl") without releasing it, or
// releases it: for a modifier held while the pointer works. A toolkit may read the
// modifiers when it handles a pointer event rather than as they were when it came, so
// release the key only once the window has shown what the pointer did.
bool x_key_down(unsigned long window, const char *key);
bool x_key_up(const char *key);

// Focuses `window` (when not 0) and presses key combinations given in xdotool's
// notation, several separated by spaces: "ctrl+s", "Escape", "ctrl+o Return".
bool x_key(unsigned long window, const char *keys);
// Focuses `window` (when not 0) and types `text` as key presses.
bool x_type_text(unsigned long window, const char *text);

// ---- Screenshots -------------------------------------------------------------------

// The window's pixels (the whole screen when `window` is 0) as xwd reads them: what is
// on screen there, so any window above it shows too. False, with the reason printed,
// on failure; `out` is then zeroed.
bool x_screenshot(unsigned long window, XImageRGBA *out);

// Decodes an XWD file: a ZPixmap of 24 or 32 bits a pixel in either byte order, of a
// TrueColor visual or a DirectColor one (which GL windows on Xvfb have).
// False, with the reason printed and `out` zeroed, for anything else or anything
// malformed or cut short.
bool x_parse_xwd(const unsigned char *bytes, size_t n, XImageRGBA *out);

void x_image_free(XImageRGBA *image);

// The pixel's 4 bytes (R, G, B, A); NULL outside the image.
const unsigned char *x_image_pixel(const XImageRGBA *image, int x, int y);

// How many pixels of the rectangle (clipped to the image) satisfy `match`.
long x_image_count(const XImageRGBA *image, int x, int y, int w, int h,
                   bool (*match)(const unsigned char *rgba, void *context), void *context);
// How many pixels of the rectangle have red, green and blue all below `threshold`.
long x_image_count_dark(const XImageRGBA *image, int x, int y, int w, int h, int threshold);

// How many pixels differ between two images of one size by more than `tolerance` in
// some channel of red, green and blue; -1 when the sizes differ.
long x_image_diff(const XImageRGBA *a, const XImageRGBA *b, int tolerance);

// Writes the image as a PNG, to look at when a test fails.
bool x_image_write_png(const XImageRGBA *image, const char *path);
