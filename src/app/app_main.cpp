// quorlin: the application. Opens the window (or hands a launch URL to the window
// that runs already), or draws a picture of a recording without a window.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "base/base_allocator.h"
#include "os/os.h"
#include "viewer/viewer.h"
#include "app/app.h"
#include "app/app_launch.h"
#include "app/app_window.h"
#include "snoop/snoop.h"
#include "viewer/viewer_screenshot.h"

// Runs the program in one of three ways, chosen by the arguments: it prints the usage, draws a
// picture of a recording, or becomes the window. The picture path parses its options into one
// ScreenshotOptions, sets up `g_app` without opening a window and leaves the drawing to
// viewer_screenshot. The window path first tries to hand its URL or file to an instance already
// listening on the user's socket, and only when that does not succeed sets up `g_app` and opens a
// window. It starts listening only once that window is open, so URLs handed over later have
// somewhere to go.
static const char *const g_usage =
    "usage: quorlin [FILE.qrl] [quorlin://URL]\n"
    "       quorlin --screenshot OUT.png [--size WxH] [--scale S] [--select PID] [--mouse X,Y]\n"
    "               [--critical-path] [--failed] [--search TEXT] [--sheet save] [--alert TITLE [--alert-detail TEXT]]\n"
    "               [--notice TEXT] FILE.qrl\n"
    "\n"
    "Opens the window, with the recording FILE.qrl (a path or a file:// URI) when one is\n"
    "given. A quorlin:// URL is a request of the command-line tool qrl. When Quorlin\n"
    "already runs for this user, the URL or the file is handed to that window and this\n"
    "program exits.\n"
    "\n"
    "--screenshot draws what the window shows for the recording FILE.qrl, without a\n"
    "window or a display, and writes it to OUT.png.\n"
    "  --size WxH     the window's size in points (default 1280x800)\n"
    "  --scale S      device pixels a point, as on a high-density display (default 1)\n"
    "  --select PID   the process shown selected, its details below the timeline\n"
    "  --mouse X,Y    where the mouse is, in points from the top-left corner\n"
    "  --critical-path\n"
    "                 the critical path shown: its processes outlined, the rest faded,\n"
    "                 its length on the ruler\n"
    "  --failed       only the failed processes (and their ancestors) in full, the rest faded\n"
    "  --search TEXT  the search open with TEXT: its matches in full, the rest faded\n"
    "  --sheet save   the prompt before an unsaved recording is lost, over the window\n"
    "  --alert TITLE  an alert over the window (--alert-detail: its second line)\n"
    "  --notice TEXT  the notice under the top bar\n";

// Returns the exit status 2, so that a caller can end with `return usage_error(...)`. A NULL
// `value` leaves out the colon and the value.
static int usage_error(const char *message, const char *value) {
    print_stderr("quorlin: %s%s%#s\n%s", message, value ? ": " : "", value ? value : "", g_usage);
    return 2;
}

// A whole decimal number in [lo, hi], nothing after it but `end` (0 for none).
static bool parse_long(const char *s, char end, long lo, long hi, long *out, const char **rest) {
    char *stop = NULL;
    // strtol reports overflow only through errno and does not clear it on success, so an older
    // error would otherwise reject a good number.
    errno = 0;
    long v = strtol(s, &stop, 10);
    // `stop == s` means no digits were read. With `end` 0 the string's own terminator has to
    // follow, so "12a" is refused; `*out` and `*rest` stay untouched on failure.
    if (stop == s || errno != 0 || *stop != end || v < lo || v > hi) return false;
    *out = v;
    // Steps over the separator: for "1280x800" with `end` 'x', `rest` points at "800". Without a
    // separator it stays on the NUL, never past it.
    if (rest) *rest = stop + (end ? 1 : 0);
    return true;
}

// The same contract as parse_long, for fractions.
static bool parse_float(const char *s, char end, double lo, double hi, double *out, const char **rest) {
    char *stop = NULL;
    errno = 0;
    double v = strtod(s, &stop);
    // The range test is written as a negated "inside" because strtod accepts "nan", for which both
    // comparisons are false; `v < lo || v > hi` would let it through.
    if (stop == s || errno != 0 || *stop != end || !(v >= lo && v <= hi)) return false;
    *out = v;
    if (rest) *rest = stop + (end ? 1 : 0);
    return true;
}

// <directory of this program>/qrl when it is there, for the start card and the menu.
static void app_find_launcher(void) {
    // Static because `g_viewer_shell.launcher_path` goes on pointing here after the scratch arena
    // is given back.
    static U8 path[4096];
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str launcher = str_pushf(scratch.arena, "%v/qrl", os_program_directory(scratch.arena));
    g_viewer_shell.launcher_path = str_empty();
    // Strictly less leaves room for the NUL: at most 4095 bytes of path plus the terminator copied
    // below. If the file is absent or not executable, the launcher path stays empty.
    if (launcher.count < (I64)sizeof(path) && access((const char *)launcher.ptr, X_OK) == 0) {
        memcpy(path, launcher.ptr, (size_t)launcher.count + 1);
        g_viewer_shell.launcher_path = Str{path, launcher.count};
    }
    scratch_end(scratch);
}

static int screenshot_main(int argc, char **argv) {
    ScreenshotOptions o;
    memset(&o, 0, sizeof(o));
    o.width = 1280, o.height = 800, o.scale = 1;
    bool sheet_save = false;
    const char *alert_title = NULL, *alert_detail = NULL, *notice = NULL;
    if (argc < 3) return usage_error("--screenshot needs the picture's file name", NULL);
    o.output_path = str_from_cstr(argv[2]);
    int i = 3;
    // Stops at the first argument not starting with "--", so options must come before the
    // recording. An option's value is skipped along with it and may itself start with dashes.
    while (i < argc && argv[i][0] == '-' && argv[i][1] == '-') {
        const char *option = argv[i];
        bool *flag = strcmp(option, "--critical-path") == 0 ? &o.critical_path
                     : strcmp(option, "--failed") == 0      ? &o.failed
                                                            : NULL;
        if (flag) { // the options without a value
            *flag = true;
            i++;
            continue;
        }
        if (i + 1 >= argc) return usage_error("this option needs a value", option);
        const char *value = argv[i + 1];
        long a, b;
        double x, y;
        const char *rest = NULL;
        if (strcmp(option, "--size") == 0) {
            // "1280x800" gives a = 1280 and leaves `rest` at "800" for the second call, which runs
            // only when the first succeeded and set `rest`.
            if (!parse_long(value, 'x', 1, 8192, &a, &rest) || !parse_long(rest, 0, 1, 8192, &b, NULL)) {
                return usage_error("--size takes WIDTHxHEIGHT, each 1 to 8192", value);
            }
            o.width = (I32)a, o.height = (I32)b;
        } else if (strcmp(option, "--scale") == 0) {
            if (!parse_float(value, 0, 0.25, 4, &x, NULL)) return usage_error("--scale takes a number from 0.25 to 4", value);
            o.scale = (F32)x;
        } else if (strcmp(option, "--select") == 0) {
            if (!parse_long(value, 0, 1, 0x7fffffffl, &a, NULL)) return usage_error("--select takes a process id", value);
            o.select_pid = a;
        } else if (strcmp(option, "--sheet") == 0) {
            if (strcmp(value, "save") != 0) return usage_error("--sheet takes save", value);
            sheet_save = true;
        } else if (strcmp(option, "--alert") == 0) {
            alert_title = value;
        } else if (strcmp(option, "--alert-detail") == 0) {
            alert_detail = value;
        } else if (strcmp(option, "--notice") == 0) {
            notice = value;
        } else if (strcmp(option, "--search") == 0) {
            o.search = str_from_cstr(value);
        } else if (strcmp(option, "--mouse") == 0) {
            if (!parse_float(value, ',', -100000, 100000, &x, &rest) || !parse_float(rest, 0, -100000, 100000, &y, NULL)) {
                return usage_error("--mouse takes X,Y in points", value);
            }
            o.has_mouse = true, o.mouse_x = (F32)x, o.mouse_y = (F32)y;
        } else {
            return usage_error("unknown option", option);
        }
        i += 2;
    }
    // Exactly one argument must be left. With "a.qrl --failed" the loop stops at a.qrl while two
    // remain, which ends here.
    if (i != argc - 1) return usage_error("--screenshot needs exactly one recording file, last", NULL);
    // Checked after the loop because --size and --scale may come in either order. 8192 at scale 2
    // is 16384 and passes; 8192 at scale 4 would be 32768 and is refused.
    if ((double)o.width * o.scale > 16384 || (double)o.height * o.scale > 16384) {
        return usage_error("the picture would be larger than 16384 pixels a side", NULL);
    }
    o.recording_path = str_from_cstr(argv[i]);
    // The launcher the start screen tells of: `qrl` beside this program.
    app_find_launcher();
    app_menu_connect(); // the picture shows the window's menu button, closed
    app_recovery_connect();
    app_init(&g_app);
    g_app.recovered_listed = true; // the picture shows no recovery folder of this machine
    if (sheet_save) app_sheet_prompt_save(&g_app, APP_THEN_NOTHING, APP_THEN_NOTHING);
    if (alert_title) app_alert(&g_app, str_from_cstr(alert_title), str_from_cstr(alert_detail));
    if (notice) app_set_notice(&g_app, str_from_cstr(notice));
    int status = viewer_screenshot(&o);
    app_free(&g_app);
    return status;
}

// Runs on the listener's thread. The malloc'd `url` passes on to app_window_post_url, so it is not
// freed here.
static void on_handed_url(char *url, void *) { app_window_post_url(url); }

int main(int argc, char **argv) {
    // Help and --screenshot count only as the first argument; further on they are unknown options.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(g_usage, stdout);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--screenshot") == 0) return screenshot_main(argc, argv);
    const char *url = NULL, *file = NULL;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "quorlin:", 8) == 0) {
            if (!url) url = argv[i]; // the first URL decides; the others are ignored
        } else if (argv[i][0] == '-' && argv[i][1] != 0) {
            return usage_error("unknown option", argv[i]);
        } else if (!file) {
            file = argv[i];
        } else {
            return usage_error("the window shows one recording at a time; give one file", NULL);
        }
    }
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str socket_path = str_empty(), error;
    // Not fatal: `socket_path` stays empty, which skips both the handing over and the listening
    // below.
    if (!app_instance_socket_path(scratch.arena, &socket_path, &error)) print_stderr("quorlin: %#v\n", error);
    // A request or a file for the window that runs already goes to it.
    Str hand_off = url ? str_from_cstr(url) : str_empty();
    if (!url && file) {
        Str path, why;
        if (app_path_from_argument(scratch.arena, str_from_cstr(file), &path, &why)) {
            char cwd[4096];
            // The running window may have another working directory, so a relative path is made
            // absolute here: "a.qrl" in /tmp becomes "/tmp/a.qrl". If getcwd fails, the path stays
            // relative and is not handed over.
            if (path.count > 0 && path.ptr[0] != '/' && getcwd(cwd, sizeof(cwd))) path = str_pushf(scratch.arena, "%s/%v", cwd, path);
            if (path.count > 0 && path.ptr[0] == '/') hand_off = app_file_url_from_path(scratch.arena, path);
        }
    }
    // Comes before any setup, so a successful hand-over leaves nothing to undo.
    if (hand_off.count > 0 && socket_path.count > 0 && app_instance_hand_off(socket_path, hand_off)) {
        scratch_end(scratch);
        return 0;
    }

    snoop_init();
    app_init(&g_app);
    app_connect_shell();
    app_menu_connect();
    app_recovery_connect();
    app_find_launcher();
    if (!app_window_open()) {
        // A launcher waiting for this window is told at once that nothing records.
        AppLaunchRequest request = url ? app_launch_parse_url(str_from_cstr(url)) : AppLaunchRequest{};
        // Only a request to record has a launcher waiting for an answer; an end request, or a pid
        // of 0, gets none.
        if (request.kind == APP_LAUNCH_PID && request.pid > 0) app_launch_answer(request.pid, false);
        scratch_end(scratch);
        return 1;
    }
    // Later URLs of this user reach this window; when another window listens already,
    // this one goes on without them.
    if (socket_path.count > 0) app_instance_listen(socket_path, on_handed_url, NULL);
    app_install_extension(&g_app);
    // Passes the argument as it was typed, not the absolute path built for the hand-over.
    if (file) app_open_file_request(&g_app, file);
    // A heap copy, as on_handed_url also passes one; `url` itself points into argv and must not be
    // freed.
    if (url) app_window_post_url(strdup(url));
    scratch_end(scratch);
    app_window_run();
    app_free(&g_app);
    app_window_close();
    return 0;
}
