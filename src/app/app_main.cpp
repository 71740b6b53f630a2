// quorlin: the application. For now it draws pictures of recordings without a window
// (--screenshot); the window itself comes with the application shell.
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
#include "viewer/viewer_screenshot.h"

static const char *const g_usage =
    "usage: quorlin --screenshot OUT.png [--size WxH] [--scale S] [--select PID] [--mouse X,Y] FILE.qrl\n"
    "\n"
    "Draws what the window shows for the recording FILE.qrl, without a window or a\n"
    "display, and writes it to OUT.png.\n"
    "  --size WxH     the window's size in points (default 1280x800)\n"
    "  --scale S      device pixels a point, as on a high-density display (default 1)\n"
    "  --select PID   the process shown selected, its details below the timeline\n"
    "  --mouse X,Y    where the mouse is, in points from the top-left corner\n";

static int usage_error(const char *message, const char *value) {
    fprintf(stderr, "quorlin: %s%s%s\n%s", message, value ? ": " : "", value ? value : "", g_usage);
    return 2;
}

// A whole decimal number in [lo, hi], nothing after it but `end` (0 for none).
static bool parse_long(const char *s, char end, long lo, long hi, long *out, const char **rest) {
    char *stop = NULL;
    errno = 0;
    long v = strtol(s, &stop, 10);
    if (stop == s || errno != 0 || *stop != end || v < lo || v > hi) return false;
    *out = v;
    if (rest) *rest = stop + (end ? 1 : 0);
    return true;
}

static bool parse_float(const char *s, char end, double lo, double hi, double *out, const char **rest) {
    char *stop = NULL;
    errno = 0;
    double v = strtod(s, &stop);
    if (stop == s || errno != 0 || *stop != end || !(v >= lo && v <= hi)) return false;
    *out = v;
    if (rest) *rest = stop + (end ? 1 : 0);
    return true;
}

// A launcher (`qrl COMMAND`) asks the window to record its command. Without the window
// nothing can record it: the launcher is told at once, on its continue pipe, so that it
// says so instead of waiting. The pipe is written only when it is a pipe of this user.
static int app_answer_launcher(const char *url) {
    static const char prefix[] = "quorlin://record?pid=";
    if (strncmp(url, prefix, sizeof(prefix) - 1) != 0) return 0; // "end" and the like: nothing to do
    long pid;
    if (!parse_long(url + sizeof(prefix) - 1, 0, 1, 0x7fffffffl, &pid, NULL)) {
        fprintf(stderr, "quorlin: not a recording request: %s\n", url);
        return 2;
    }
    char path[64];
    snprintf(path, sizeof(path), "/tmp/.qrl-continue-%ld", pid);
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == getuid();
    bool told = ours && write(fd, "n", 1) == 1;
    if (fd >= 0) close(fd);
    fprintf(stderr, "quorlin: the window is not built yet, so it cannot record%s\n",
            told ? "; the launcher was told" : "");
    return told ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(g_usage, stdout);
        return 0;
    }
    if (argc == 2 && strncmp(argv[1], "quorlin://", 10) == 0) return app_answer_launcher(argv[1]);
    if (argc < 2 || strcmp(argv[1], "--screenshot") != 0) {
        fputs("quorlin: the window is not built yet; pictures of recordings are, with --screenshot\n", stderr);
        fputs(g_usage, stderr);
        return 2;
    }
    ScreenshotOptions o;
    memset(&o, 0, sizeof(o));
    o.width = 1280, o.height = 800, o.scale = 1;
    if (argc < 3) return usage_error("--screenshot needs the picture's file name", NULL);
    o.output_path = str_from_cstr(argv[2]);
    int i = 3;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        const char *option = argv[i];
        if (i + 1 >= argc) return usage_error("this option needs a value", option);
        const char *value = argv[i + 1];
        long a, b;
        double x, y;
        const char *rest = NULL;
        if (strcmp(option, "--size") == 0) {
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
        } else if (strcmp(option, "--mouse") == 0) {
            if (!parse_float(value, ',', -100000, 100000, &x, &rest) || !parse_float(rest, 0, -100000, 100000, &y, NULL)) {
                return usage_error("--mouse takes X,Y in points", value);
            }
            o.has_mouse = true, o.mouse_x = (F32)x, o.mouse_y = (F32)y;
        } else {
            return usage_error("unknown option", option);
        }
    }
    if (i != argc - 1) return usage_error("--screenshot needs exactly one recording file, last", NULL);
    if ((double)o.width * o.scale > 16384 || (double)o.height * o.scale > 16384) {
        return usage_error("the picture would be larger than 16384 pixels a side", NULL);
    }
    o.recording_path = str_from_cstr(argv[i]);
    // The launcher the start screen tells of: `qrl` beside this program.
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str launcher = str_pushf(scratch.arena, "%v/qrl", os_program_directory(scratch.arena));
    g_viewer_shell.launcher_path = access((const char *)launcher.ptr, X_OK) == 0 ? launcher : str_empty();
    int status = viewer_screenshot(&o);
    scratch_end(scratch);
    return status;
}
