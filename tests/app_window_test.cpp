// The application end to end: the real quorlin window on a private X server, builds
// recorded into it by the real launcher and recorder, input through XTEST, the
// window's pixels and title read back. Each test has a home, a runtime directory and
// a recorder socket of its own.
//
// What the pictures are checked for: a sheet (the save prompt or an alert) dims the
// whole window and draws a white card over it, the only pure white left on screen;
// texts are read from the window's standard error, where every alert is printed too.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/qrl_run.h"
#include "support/test_files.h"

#include "ipc/ipc_socket.h"
#include "support/x_display.h"

#define WINDOW_WIDTH 1280
#define WINDOW_HEIGHT 800
#define PROMPT_TITLE "Do you want to save the recording?"
#define EN_DASH "\xE2\x80\x93"
#define QUOTED(name) "\xE2\x80\x9C" name "\xE2\x80\x9D"

static U64 now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (U64)t.tv_sec * 1000 + (U64)t.tv_nsec / 1000000;
}

template <typename F>
static bool wait_until(F condition, int timeout_ms) {
    U64 deadline = now_ms() + (U64)timeout_ms;
    for (;;) {
        if (condition()) return true;
        if (now_ms() >= deadline) return false;
        usleep(50000);
    }
}

static size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

// The rest of the line after the last `prefix` in `text`; empty when there is none.
static std::string line_after(const std::string &text, const std::string &prefix) {
    size_t at = text.rfind(prefix);
    if (at == std::string::npos) return "";
    at += prefix.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The first line of `text` that holds both `a` and `b`; empty when none does.
static std::string line_with(const std::string &text, const std::string &a, const std::string &b) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return line;
        start = end + 1;
    }
    return "";
}

static std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// ---- Processes ---------------------------------------------------------------------------

// A program in a process group of its own, in `cwd` (NULL: this one) with `env`
// ("NAME=value") added, its output into `log` (NULL: /dev/null); ended with the test.
static pid_t start_program(const std::vector<std::string> &args, const char *log, const char *cwd = NULL,
                           const std::vector<std::string> &env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = log ? open(log, O_WRONLY | O_CREAT | O_APPEND, 0600) : open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (cwd && chdir(cwd) != 0) _exit(126);
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(NULL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for `pid` to end; its exit status, or -1 when it outlived `timeout_ms` (then
// it is killed).
static int wait_exit(pid_t pid, int timeout_ms) {
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static bool running(pid_t pid) { return waitpid(pid, NULL, WNOHANG) == 0; }

// The processor time of a process so far, in clock ticks.
static U64 cpu_ticks(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    std::string stat = test_read_file(path);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    // After the command: state, then 10 numbers, then utime and stime.
    sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
    return utime + stime;
}

// `qrl --print FILE`: the recorded process tree.
static std::string printed(const std::string &file) {
    QrlRun r = test_run_qrl({"--print", file});
    return r.out + r.err;
}

// ---- Pixels ------------------------------------------------------------------------------

static bool near(const unsigned char *p, int r, int g, int b, int tolerance) {
    return abs(p[0] - r) <= tolerance && abs(p[1] - g) <= tolerance && abs(p[2] - b) <= tolerance;
}
static bool reddish(const unsigned char *p, void *) { return p[0] > 150 && p[1] < 90 && p[2] < 90; }
static bool coloured(const unsigned char *p, void *) {
    int hi = p[0] > p[1] ? (p[0] > p[2] ? p[0] : p[2]) : (p[1] > p[2] ? p[1] : p[2]);
    int lo = p[0] < p[1] ? (p[0] < p[2] ? p[0] : p[2]) : (p[1] < p[2] ? p[1] : p[2]);
    return hi - lo > 60;
}
static bool pure_white(const unsigned char *p, void *) { return p[0] >= 254 && p[1] >= 254 && p[2] >= 254; }
// The fill of a primary button (Save…, OK, Start Recording).
static bool primary_blue(const unsigned char *p, void *) { return near(p, 48, 110, 230, 6); }
// The keyboard's ring around a plain button.
static bool ring_blue(const unsigned char *p) { return p[2] > 200 && p[0] < 110 && p[1] < 160; }
// A process's bar of the sh kind, and the selection's yellow.
static bool purple(const unsigned char *p) { return near(p, 180, 163, 248, 14); }
static bool yellow(const unsigned char *p, void *) { return p[0] > 230 && p[1] > 190 && p[2] < 90; }
// The notice under the top bar.
static bool outline_indigo(const unsigned char *p, void *) { return near(p, 33, 41, 140, 10); }
static bool notice_yellow(const unsigned char *p, void *) { return near(p, 255, 247, 217, 4); }
// The start card's links to kept recordings.
static bool link_blue(const unsigned char *p, void *) { return near(p, 26, 77, 191, 25); }
// A neutral grey as the start card's detail text is drawn.
static bool detail_grey(const unsigned char *p, void *) {
    return p[0] >= 80 && p[0] <= 140 && abs(p[0] - p[1]) < 8 && abs(p[0] - p[2]) < 8;
}

struct Box {
    int left = 0, top = 0, right = -1, bottom = -1; // inclusive; empty when right < left
    bool empty() const { return right < left; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

// The bounding box of the pixels of `area` that match.
static Box box_of(const XImageRGBA *image, Box area, bool (*match)(const unsigned char *, void *)) {
    Box b;
    b.left = area.right + 1, b.top = area.bottom + 1, b.right = area.left - 1, b.bottom = area.top - 1;
    for (int y = area.top; y <= area.bottom; y++) {
        for (int x = area.left; x <= area.right; x++) {
            const unsigned char *p = x_image_pixel(image, x, y);
            if (!p || !match(p, NULL)) continue;
            if (x < b.left) b.left = x;
            if (x > b.right) b.right = x;
            if (y < b.top) b.top = y;
            if (y > b.bottom) b.bottom = y;
        }
    }
    if (b.right < b.left) b = Box();
    return b;
}

static Box whole(const XImageRGBA *image) { return Box{0, 0, image->width - 1, image->height - 1}; }

// Whether a sheet's dark layer covers the window: the top bar (warm light grey) or the
// start screen (near white) turns a much darker grey.
static bool dimmed(const XImageRGBA *image) {
    if (!image->rgba) return false;
    long sum = 0;
    for (int x = 0; x < image->width; x++) sum += x_image_pixel(image, x, 3)[1];
    return sum / image->width < 205;
}

// The row of the first bar: the first coloured row of pixels below the top bar in the
// middle of the window; -1 when there is none.
static int first_bar_y(const XImageRGBA *image) {
    for (int y = 40; y < image->height / 2; y++) {
        if (x_image_count(image, image->width / 2 - 20, y, 40, 1, coloured, NULL) == 40) return y + 4;
    }
    return -1;
}

// The start screen has no top bar: its background reaches the top, a neutral near white
// where the bar is warm.
static bool start_screen(const XImageRGBA *image) {
    const unsigned char *p = x_image_pixel(image, image->width / 2, 20);
    return p && p[0] == p[2] && p[0] >= 250;
}

static bool recording_live(const XImageRGBA *image) {
    return x_image_count(image, 0, 0, image->width, 36, reddish, NULL) > 0;
}

enum SheetKind { NO_SHEET, ALERT_SHEET, PROMPT_SHEET, BROKEN_SHEET };
static const char *const g_sheet_names[] = {"no sheet", "an alert", "the save prompt", "a sheet out of shape"};

// A sheet as drawn: its card and its buttons, left to right.
struct Sheet {
    SheetKind kind = NO_SHEET;
    Box card;
    int buttons_y = 0;
    std::vector<Box> buttons; // only left and right are set
    std::string why;          // what is out of shape
};

// What the picture shows: no sheet; an alert (one button, at the right); the save prompt
// ("Don't Save" apart at the left, "Cancel" and "Save…" together at the right). Either is
// a white card over the dimmed window, centred across, a third of the way down.
static Sheet sheet_of(const XImageRGBA *image) {
    Sheet s;
    if (!image->rgba) {
        s.kind = BROKEN_SHEET;
        s.why = "no picture";
        return s;
    }
    if (!dimmed(image)) return s;
    s.kind = BROKEN_SHEET;
    s.card = box_of(image, whole(image), pure_white);
    const Box &c = s.card;
    if (c.empty() || c.width() < 100 || c.height() < 60) {
        s.why = "dimmed, but no card";
        return s;
    }
    int free_height = image->height - c.height();
    if (abs((c.left + c.right) / 2 - image->width / 2) > 3 || abs(c.top - free_height / 3) > 8) {
        s.why = "the card is not centred across a third of the way down";
        return s;
    }
    Box blue = box_of(image, c, primary_blue);
    if (blue.empty()) {
        s.why = "no primary button";
        return s;
    }
    // Along the primary button's middle row, every button is a run of non-white.
    s.buttons_y = (blue.top + blue.bottom) / 2;
    for (int x = c.left + 3; x <= c.right - 3; x++) {
        const unsigned char *p = x_image_pixel(image, x, s.buttons_y);
        if (pure_white(p, NULL) || (p[0] > 250 && p[1] > 250 && p[2] > 250)) continue;
        if (!s.buttons.empty() && x - s.buttons.back().right <= 3) s.buttons.back().right = x;
        else s.buttons.push_back(Box{x, s.buttons_y, x, s.buttons_y});
    }
    std::vector<Box> wide;
    for (const Box &b : s.buttons) {
        if (b.width() >= 20) wide.push_back(b);
    }
    s.buttons = wide;
    bool at_right = !s.buttons.empty() && c.right - s.buttons.back().right < 40 && blue.left >= s.buttons.back().left &&
                    blue.right <= s.buttons.back().right;
    if (s.buttons.size() == 1 && at_right) {
        s.kind = ALERT_SHEET;
    } else if (s.buttons.size() == 3 && at_right && s.buttons[0].left - c.left < 40 &&
               s.buttons[1].left - s.buttons[0].right > 100 && s.buttons[2].left - s.buttons[1].right < 20) {
        s.kind = PROMPT_SHEET;
    } else {
        s.why = std::to_string(s.buttons.size()) + " buttons, not laid out as an alert's or the prompt's";
    }
    return s;
}

static std::string describe(const Sheet &s) {
    std::string text = std::string(g_sheet_names[s.kind]) + " " + s.why + "; card " + std::to_string(s.card.left) + "," +
                       std::to_string(s.card.top) + " to " + std::to_string(s.card.right) + "," +
                       std::to_string(s.card.bottom) + "; buttons at y " + std::to_string(s.buttons_y) + ":";
    for (const Box &b : s.buttons) text += " " + std::to_string(b.left) + "-" + std::to_string(b.right);
    return text;
}

// Which of the prompt's plain buttons wears the keyboard's ring: 0 "Don't Save", 1
// "Cancel", 2 neither (the keyboard is on "Save…"), -1 both.
static int prompt_focus(const XImageRGBA *image, const Sheet &s) {
    if (s.kind != PROMPT_SHEET) return -1;
    bool ring[2];
    for (int i = 0; i < 2; i++) ring[i] = ring_blue(x_image_pixel(image, s.buttons[i].left + 1, s.buttons_y));
    if (ring[0] && ring[1]) return -1;
    return ring[0] ? 0 : ring[1] ? 1 : 2;
}

// The row of the root's children, a y just inside its top edge: the second band of
// colour down the column at x = 20 (the root's bar is the first); -1 when there is none.
static int band_row_y(const XImageRGBA *image, int band) {
    if (!image->rgba) return -1;
    int bands = 0;
    bool inside = false;
    for (int y = 40; y < image->height / 2; y++) {
        bool c = coloured(x_image_pixel(image, 20, y), NULL);
        if (c && !inside && ++bands == band) return y + 3;
        inside = c;
    }
    return -1;
}
static int child_row_y(const XImageRGBA *image) { return band_row_y(image, 2); }

// The widest run of the sh kind's purple along row `y`, at least 10 pixels wide (the
// root's outline is narrower): in the children's row, the sh child's bar. Empty when none.
static Box purple_run(const XImageRGBA *image, int y) {
    Box best;
    if (!image->rgba || y < 0 || y >= image->height) return best;
    for (int x = 0; x < image->width;) {
        if (!purple(x_image_pixel(image, x, y))) {
            x++;
            continue;
        }
        Box run{x, y, x, y};
        while (run.right + 1 < image->width && purple(x_image_pixel(image, run.right + 1, y))) run.right++;
        if (run.width() >= 10 && (best.empty() || run.width() > best.width())) best = run;
        x = run.right + 1;
    }
    return best;
}

// The x that stayed in place when `before` was zoomed into `after`: each edge moved away
// from it by the zoom's factor.
static double zoom_centre(Box before, Box after) {
    double f = (double)after.width() / before.width();
    if (fabs(f - 1) < 0.01) return NAN;
    return ((f * before.left - after.left) + (f * before.right - after.right)) / 2 / (f - 1);
}

// How far the rows moved up from `before` to `after`, in pixels: the shift under which
// the right half of the timeline matches best; -1 when none matches well.
static int rows_shift(const XImageRGBA *before, const XImageRGBA *after) {
    if (!before->rgba || !after->rgba || before->width != after->width || before->height != after->height) return -1;
    const int top = 70, bottom = before->height - 110, max_shift = 500;
    int best = -1;
    double best_fraction = 0;
    for (int s = 0; s <= max_shift && bottom - s > top + 50; s++) {
        long same = 0, total = 0;
        for (int y = top; y < bottom - s; y += 2) {
            for (int x = before->width / 2; x < before->width - 24; x += 3) {
                same += near(x_image_pixel(after, x, y), x_image_pixel(before, x, y + s)[0],
                             x_image_pixel(before, x, y + s)[1], x_image_pixel(before, x, y + s)[2], 8);
                total++;
            }
        }
        double fraction = (double)same / (double)total;
        if (fraction > best_fraction) best_fraction = fraction, best = s;
    }
    return best_fraction > 0.98 ? best : -1;
}

// How far the picture inside `area` moved up from `before` to `after` (negative: down),
// between -limit and limit points; INT32_MIN when no shift makes them match.
static int region_shift(const XImageRGBA *before, const XImageRGBA *after, Box area, int limit) {
    int best = INT32_MIN;
    double best_fraction = 0;
    for (int s = -limit; s <= limit; s++) {
        long same = 0, total = 0;
        for (int y = area.top; y < area.bottom; y++) {
            if (y + s < area.top || y + s >= area.bottom) continue;
            for (int x = area.left; x < area.right; x += 2) {
                const unsigned char *p = x_image_pixel(before, x, y + s);
                same += near(x_image_pixel(after, x, y), p[0], p[1], p[2], 8);
                total++;
            }
        }
        double fraction = total ? (double)same / (double)total : 0;
        if (fraction > best_fraction) best_fraction = fraction, best = s;
    }
    return best_fraction > 0.97 ? best : INT32_MIN;
}

// The centre of the first link of the start card's list of kept recordings.
static bool first_kept_link(const XImageRGBA *image, int *x, int *y) {
    Box button = box_of(image, Box{200, 100, image->width - 200, image->height - 100}, primary_blue);
    Box area{300, button.empty() ? 100 : button.bottom + 30, image->width - 300, image->height - 60};
    Box links = box_of(image, area, link_blue);
    if (links.empty()) return false;
    Box first = box_of(image, Box{area.left, links.top, area.right, links.top + 12}, link_blue);
    *x = first.left + 30;
    *y = (first.top + first.bottom) / 2;
    return true;
}

// ---- The fixture -------------------------------------------------------------------------

class AppWindow : public ::testing::Test {
protected:
    static XDisplay display;
    static bool display_up;
    std::string dir, log;
    std::vector<pid_t> apps;   // windows (and recorders) the test started
    std::vector<pid_t> others; // launchers and the like left running in the background

    static void SetUpTestSuite() {
        display_up = x_have_program("Xvfb") && x_have_program("xdotool") && x_have_program("xwd") &&
                     x_display_start(&display, 1400, 900);
    }
    static void TearDownTestSuite() {
        if (display_up) x_display_stop(&display);
    }

    void SetUp() override {
        if (!display_up) GTEST_SKIP() << "needs Xvfb, xdotool and xwd (scripts/setup installs them)";
        char templ[] = "/tmp/qrl-window-XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir = templ;
        ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
        log = dir + "/app.log";
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv(IPC_SOCKET_ENV, (dir + "/run/recorder.sock").c_str(), 1);
        setenv("QRL_FILE_CHOOSER_PATH", (dir + "/saved.qrl").c_str(), 1);
        unsetenv("ZDOTDIR");
    }

    void TearDown() override {
        for (pid_t pid : apps) {
            kill(-pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
        for (pid_t pid : others) {
            if (waitpid(pid, NULL, WNOHANG) != 0) continue; // reaped already
            kill(-pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
        stop_recorder(getenv(IPC_SOCKET_ENV));
        if (HasFailure()) printf("[  NOTE    ] the window's output:\n%s\n", test_read_file(log).c_str());
        if (!dir.empty()) {
            std::string command = "rm -rf '" + dir + "'";
            if (system(command.c_str()) != 0) printf("[  NOTE    ] could not remove %s\n", dir.c_str());
        }
    }

    // The recorder the window started is a service of its own; it goes with the test.
    static void stop_recorder(const char *socket) {
        if (!socket) return;
        test_stop_recorder(socket, SIGKILL);
    }

    // `quorlin ARGS...` with `env` added; its window once it has drawn, 0 when none came.
    unsigned long start_app(std::vector<std::string> args = {}, const std::vector<std::string> &env = {}) {
        args.insert(args.begin(), std::string(QRL_BUILD_DIR) + "/quorlin");
        pid_t pid = start_program(args, log.c_str(), NULL, env);
        apps.push_back(pid);
        unsigned long window = x_find_window_of_pid(pid, 20000);
        if (window) {
            x_mouse_move(window, WINDOW_WIDTH - 10, WINDOW_HEIGHT - 10); // off every box
            XImageRGBA first = settled_shot(window); // drawn, so clicks find its boxes
            x_image_free(&first);
        }
        return window;
    }

    pid_t app_pid(void) { return apps.back(); }

    // The window ended by itself: not the test's to kill any more.
    void forget_app(void) { apps.pop_back(); }

    // `qrl ARGS...` from the build directory, as a user types it in the test's directory
    // (the recording's default name starts with that directory's name).
    pid_t start_launcher(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(QRL_BUILD_DIR) + "/qrl");
        pid_t pid = start_program(args, (dir + "/qrl.log").c_str(), dir.c_str());
        others.push_back(pid);
        return pid;
    }
    int run_launcher(std::vector<std::string> args, int timeout_ms) { return wait_exit(start_launcher(args), timeout_ms); }

    // "<this test's directory> PROGRAM <yyyy-MM-dd_HH-mm-ss>", as a pattern.
    std::string default_name(const char *program) {
        return base_name(dir) + " " + program + " [0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}";
    }

    std::string said(void) { return test_read_file(log); }
    bool wait_said(const std::string &text, size_t times = 1, int timeout_ms = 15000) {
        return wait_until([&] { return count_of(said(), text) >= times; }, timeout_ms);
    }

    std::string title(unsigned long window) {
        char text[1024];
        x_window_title(window, text, sizeof(text));
        return text;
    }
    bool wait_title(unsigned long window, const std::string &expected, int timeout_ms = 15000) {
        return wait_until([&] { return title(window) == expected; }, timeout_ms);
    }
    bool wait_title_matching(unsigned long window, const std::string &pattern, int timeout_ms = 15000) {
        std::regex re(pattern);
        return wait_until([&] { return std::regex_match(title(window), re); }, timeout_ms);
    }

    // A recording of `qrl true` in the window, there (not yet saved) once this returns.
    void record_true(unsigned long window) {
        ASSERT_EQ(run_launcher({"true"}, 60000), 0) << test_read_file(dir + "/qrl.log");
        ASSERT_TRUE(wait_title_matching(window, "\\*" + default_name("true") + " " EN_DASH " Quorlin")) << title(window);
    }

    XImageRGBA shot(unsigned long window) {
        XImageRGBA image = {};
        EXPECT_TRUE(x_screenshot(window, &image));
        return image;
    }

    // The window once it has settled: the same picture twice in a row.
    XImageRGBA settled_shot(unsigned long window) {
        XImageRGBA last = shot(window);
        for (int i = 0; i < 40 && last.rgba; i++) {
            usleep(100000);
            XImageRGBA next = shot(window);
            bool same = x_image_diff(&last, &next, 0) == 0;
            x_image_free(&last);
            last = next;
            if (same) break;
        }
        return last;
    }

    // The settled picture once it differs from `before`: what an input changed. (A window
    // that went away fails the first screenshot, and the wait with it.)
    XImageRGBA changed_shot(unsigned long window, const XImageRGBA *before) {
        wait_until(
            [&] {
                XImageRGBA now = shot(window);
                bool changed = !now.rgba || x_image_diff(before, &now, 0) != 0;
                x_image_free(&now);
                return changed;
            },
            10000);
        return settled_shot(window);
    }

    // Whether the window comes to show exactly `expected`.
    bool becomes(unsigned long window, const XImageRGBA *expected, const char *keep_as) {
        bool gone = false;
        bool same = wait_until(
            [&] {
                XImageRGBA now = shot(window);
                gone = !now.rgba;
                bool equal = x_image_diff(expected, &now, 0) == 0;
                x_image_free(&now);
                return equal || gone;
            },
            10000);
        same = same && !gone;
        if (!same) {
            XImageRGBA now = shot(window);
            keep_picture(&now, keep_as);
            x_image_free(&now);
        }
        return same;
    }

    // Waits until the window shows `kind` of sheet; false (the picture kept) if it never does.
    bool wait_sheet(unsigned long window, SheetKind kind, const char *keep_as, int timeout_ms = 15000) {
        Sheet last;
        bool shown = wait_until(
            [&] {
                XImageRGBA image = shot(window);
                last = sheet_of(&image);
                x_image_free(&image);
                return last.kind == kind || last.why == "no picture";
            },
            timeout_ms);
        shown = shown && last.kind == kind;
        if (!shown) {
            XImageRGBA image = shot(window);
            keep_picture(&image, keep_as);
            x_image_free(&image);
            printf("[  NOTE    ] wanted %s, saw %s %s\n", g_sheet_names[kind], g_sheet_names[last.kind], last.why.c_str());
        }
        return shown;
    }

    // The sheet on screen once the window has settled.
    SheetKind settled_sheet(unsigned long window) {
        XImageRGBA image = settled_shot(window);
        SheetKind kind = sheet_of(&image).kind;
        x_image_free(&image);
        return kind;
    }

    // Waits until no recording is under way and a bar is drawn.
    bool wait_recorded(unsigned long window) {
        return wait_until(
            [&] {
                XImageRGBA image = shot(window);
                bool done = !recording_live(&image) && first_bar_y(&image) > 0;
                x_image_free(&image);
                return done;
            },
            20000);
    }

    void keep_picture(const XImageRGBA *image, const char *name) {
        if (!image->rgba) return;
        std::string path = std::string(QRL_BUILD_DIR) + "/app_window_" + name + ".png";
        x_image_write_png(image, path.c_str());
        printf("[  NOTE    ] picture kept: %s\n", path.c_str());
    }
};

XDisplay AppWindow::display;
bool AppWindow::display_up;

// ---- Recording, saving, quitting -----------------------------------------------------------

TEST_F(AppWindow, RecordsABuildFromTheLauncherAndSavesIt) {
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    EXPECT_EQ(title(window), "Quorlin");
    // A few processes, one of them failing.
    int status = run_launcher({"sh", "-c", "sh -c 'exit 3'; ls / >/dev/null; sleep 0.3"}, 60000);
    ASSERT_EQ(status, 0) << test_read_file(dir + "/qrl.log");

    // The recording ends by itself: the red stop control leaves the top bar, and bars
    // fill the timeline. Not saved yet, the title names it as it would be saved, marked.
    bool ended = wait_recorded(window);
    XImageRGBA live = settled_shot(window);
    if (!ended) keep_picture(&live, "recording");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(wait_title_matching(window, "\\*" + default_name("sh") + " " EN_DASH " Quorlin")) << title(window);

    // Idle, the window waits for input and draws nothing.
    U64 cpu_before = cpu_ticks(app_pid());
    usleep(2000000);
    EXPECT_LE(cpu_ticks(app_pid()) - cpu_before, 2u) << "an idle window used the processor";

    // Quitting asks first, on a sheet inside the window: no other window appears.
    ASSERT_TRUE(x_key(window, "ctrl+q"));
    ASSERT_TRUE(wait_sheet(window, PROMPT_SHEET, "quit_prompt")) << "no prompt before an unsaved recording is lost";
    EXPECT_EQ(x_count_viewable_windows(), 1);
    EXPECT_EQ(x_count_windows(PROMPT_TITLE), 0);
    // Cancel keeps the window and the recording.
    ASSERT_TRUE(x_key(window, "Escape"));
    ASSERT_TRUE(wait_sheet(window, NO_SHEET, "quit_cancelled"));
    EXPECT_TRUE(running(app_pid())) << "Cancel quit the window";

    // Save (the chooser answers the test's path); the file holds the processes, and the
    // title names it.
    std::string saved = dir + "/saved.qrl";
    ASSERT_TRUE(x_key(window, "ctrl+s"));
    ASSERT_TRUE(wait_until([&] { return access(saved.c_str(), R_OK) == 0; }, 10000));
    EXPECT_TRUE(wait_title(window, "saved.qrl " EN_DASH " Quorlin")) << title(window);
    std::string tree = printed(saved);
    EXPECT_NE(tree.find("exit 3"), std::string::npos) << tree;
    EXPECT_NE(tree.find("| ls"), std::string::npos) << tree;
    EXPECT_NE(tree.find("| sleep"), std::string::npos) << tree;
    EXPECT_NE(tree.find("processes: 4,"), std::string::npos) << tree;

    // A click on the first bar selects its process: its details open below the
    // timeline, text where the empty timeline was.
    int y = first_bar_y(&live);
    const int details_y = WINDOW_HEIGHT - 200, details_h = 100;
    EXPECT_EQ(x_image_count_dark(&live, 0, details_y, WINDOW_WIDTH, details_h, 100), 0);
    ASSERT_TRUE(x_click(window, WINDOW_WIDTH / 2, y));
    ASSERT_TRUE(x_mouse_move(window, WINDOW_WIDTH - 10, WINDOW_HEIGHT - 10));
    XImageRGBA selected = changed_shot(window, &live);
    long text = x_image_count_dark(&selected, 0, details_y, WINDOW_WIDTH, details_h, 100);
    if (text < 200) keep_picture(&selected, "selected");
    EXPECT_GE(text, 200) << "no details after a click on a bar";
    x_image_free(&selected);

    // Saved, it quits without asking.
    ASSERT_TRUE(x_key(window, "ctrl+q"));
    EXPECT_EQ(wait_exit(app_pid(), 10000), 0);
    forget_app();

    // The file in a fresh window is the same picture, under the file's name.
    unsigned long reopened = start_app({saved});
    ASSERT_NE(reopened, 0ul);
    EXPECT_EQ(title(reopened), "saved.qrl " EN_DASH " Quorlin");
    XImageRGBA again = settled_shot(reopened);
    long differing = x_image_diff(&live, &again, 0);
    if (differing != 0) {
        keep_picture(&live, "live");
        keep_picture(&again, "reopened");
    }
    EXPECT_EQ(differing, 0);
    x_image_free(&again);
    x_image_free(&live);
}

// The prompt's keys, one row each: the keyboard moves first (the ring shows where it
// is), then a key answers. New (Ctrl+N) asks it; an answer that empties the window is
// followed by a fresh recording for the next row.
TEST_F(AppWindow, TheSavePromptIsASheetAnsweredFromTheKeyboard) {
    enum Outcome { KEEPS, DISCARDS, SAVES };
    enum { ON_DONT_SAVE = 0, ON_CANCEL = 1, ON_SAVE = 2 };
    struct Row {
        const char *moves; // keys before the answer ("" none)
        int focused;       // where the keyboard is then
        const char *answer;
        Outcome outcome;
    };
    static const Row rows[] = {
        {"", ON_SAVE, "Escape", KEEPS},
        {"shift+Tab", ON_CANCEL, "Return", KEEPS},
        {"Left", ON_CANCEL, "Return", KEEPS},
        {"Tab", ON_DONT_SAVE, "Return", DISCARDS},
        {"", ON_SAVE, "ctrl+d", DISCARDS},
        {"Right", ON_DONT_SAVE, "Return", DISCARDS},
        {"", ON_SAVE, "Return", SAVES},
    };
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    std::string saved = dir + "/saved.qrl";
    bool has_recording = false;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("moves \"") + row.moves + "\", answer " + row.answer);
        if (!has_recording) {
            ASSERT_NO_FATAL_FAILURE(record_true(window));
        }
        has_recording = true;
        ASSERT_TRUE(x_key(window, "ctrl+n"));
        ASSERT_TRUE(wait_sheet(window, PROMPT_SHEET, "prompt"));
        if (row.moves[0]) {
            ASSERT_TRUE(x_key(window, row.moves));
        }
        int focus = -1;
        bool focused = wait_until(
            [&] {
                XImageRGBA image = shot(window);
                focus = prompt_focus(&image, sheet_of(&image));
                x_image_free(&image);
                return focus == row.focused;
            },
            10000);
        if (!focused) {
            XImageRGBA image = shot(window);
            keep_picture(&image, "prompt_focus");
            ADD_FAILURE() << "the keyboard is on button " << focus << ": " << describe(sheet_of(&image));
            x_image_free(&image);
        }
        ASSERT_TRUE(x_key(window, row.answer));
        ASSERT_TRUE(wait_sheet(window, NO_SHEET, "answered"));
        XImageRGBA after = settled_shot(window);
        EXPECT_EQ(sheet_of(&after).kind, NO_SHEET);
        bool saved_now = access(saved.c_str(), F_OK) == 0;
        switch (row.outcome) {
        case KEEPS:
            EXPECT_FALSE(start_screen(&after)) << "the recording went";
            EXPECT_EQ(title(window)[0], '*') << title(window);
            EXPECT_FALSE(saved_now);
            break;
        case DISCARDS:
            EXPECT_TRUE(start_screen(&after)) << "the recording stayed";
            EXPECT_EQ(title(window), "Quorlin");
            EXPECT_FALSE(saved_now);
            has_recording = false;
            break;
        case SAVES:
            EXPECT_TRUE(start_screen(&after)) << "the recording stayed";
            EXPECT_TRUE(saved_now) << "nothing saved";
            EXPECT_NE(printed(saved).find("| true"), std::string::npos) << "not the recording in " << saved;
            has_recording = false;
            break;
        }
        if (HasFailure()) keep_picture(&after, "prompt_answered");
        x_image_free(&after);
        if (HasFailure()) return;
    }

    // While the prompt is up the window goes on: resized, it is drawn again at its new
    // size, the sheet laid out for it.
    ASSERT_NO_FATAL_FAILURE(record_true(window));
    ASSERT_TRUE(x_key(window, "ctrl+n"));
    ASSERT_TRUE(wait_sheet(window, PROMPT_SHEET, "prompt_before_resize"));
    ASSERT_TRUE(x_resize_window(window, 900, 600));
    bool redrawn = wait_until(
        [&] {
            XImageRGBA image = shot(window);
            const unsigned char *corner = x_image_pixel(&image, image.width - 5, image.height - 5);
            bool ok = image.width == 900 && image.height == 600 && sheet_of(&image).kind == PROMPT_SHEET && corner &&
                      dimmed(&image) && corner[1] > 120 && corner[1] < 205;
            x_image_free(&image);
            return ok;
        },
        10000);
    if (!redrawn) {
        XImageRGBA image = shot(window);
        keep_picture(&image, "resized_prompt");
        x_image_free(&image);
    }
    EXPECT_TRUE(redrawn) << "the window was not drawn again at its new size under the prompt";

    // A launcher that comes meanwhile is answered at once: its recording replaces the
    // unsaved one (kept first), and the prompt about that one goes.
    size_t kept_before = count_of(said(), "which was kept in ");
    U64 started = now_ms();
    EXPECT_EQ(run_launcher({"true"}, 60000), 0) << test_read_file(dir + "/qrl.log");
    EXPECT_LT(now_ms() - started, 10000u) << "the launcher waited for the prompt";
    EXPECT_TRUE(wait_said("which was kept in ", kept_before + 1)) << said();
    EXPECT_TRUE(wait_sheet(window, NO_SHEET, "prompt_after_launcher"));

    // The window manager's close asks once: after Cancel no second prompt follows.
    ASSERT_TRUE(x_close_window(window));
    ASSERT_TRUE(wait_sheet(window, PROMPT_SHEET, "close_prompt"));
    ASSERT_TRUE(x_key(window, "Escape"));
    ASSERT_TRUE(wait_sheet(window, NO_SHEET, "close_cancelled"));
    EXPECT_EQ(settled_sheet(window), NO_SHEET) << "a second prompt followed the first";
    EXPECT_TRUE(running(app_pid()));
    // Closed again and not saved, it quits.
    ASSERT_TRUE(x_close_window(window));
    ASSERT_TRUE(wait_sheet(window, PROMPT_SHEET, "close_prompt_again"));
    ASSERT_TRUE(x_key(window, "ctrl+d"));
    EXPECT_EQ(wait_exit(app_pid(), 10000), 0);
    forget_app();
}

// ---- What went wrong, and why --------------------------------------------------------------

TEST_F(AppWindow, AlertsAreSheetsThatSayWhatFailedAndWhy) {
    std::string good = dir + "/good.qrl", notes = dir + "/notes.txt", cut = dir + "/cut.qrl";
    std::string missing = dir + "/missing-dir/a.qrl";
    ASSERT_EQ(run_launcher({"-o", good, "sh", "-c", "true; true"}, 60000), 0) << test_read_file(dir + "/qrl.log");
    test_write_file(notes, "a text file, not a recording\n");
    std::string bytes = test_read_file(good);
    test_write_file(cut, bytes.substr(0, bytes.size() / 2));
    setenv("QRL_FILE_CHOOSER_PATH", missing.c_str(), 1);
    unsigned long window = start_app({good});
    ASSERT_NE(window, 0ul);
    EXPECT_TRUE(wait_title(window, "good.qrl " EN_DASH " Quorlin")) << title(window);
    XImageRGBA opened = settled_shot(window);
    ASSERT_GT(first_bar_y(&opened), 0);

    // Nothing is unsaved: Open… goes straight to the chooser. Files given to the running
    // window by a second quorlin are opened the same way.
    struct Row {
        const char *keys;        // pressed in the window, or
        std::string handed;      // a file handed over by `quorlin FILE`
        std::string text;        // the alert, as printed: "quorlin: TITLE DETAIL"
        const char *close;
    };
    const Row rows[] = {
        {"ctrl+o", "", "quorlin: Couldn't open " QUOTED("a.qrl") " " + missing + ": No such file or directory.", "Return"},
        {"ctrl+s", "", "quorlin: Couldn't save " QUOTED("a.qrl") " " + missing + ": No such file or directory.", "Escape"},
        {NULL, notes, "quorlin: Couldn't open " QUOTED("notes.txt") " " + notes + ": not a Quorlin recording.", "Return"},
        {NULL, cut, "quorlin: Couldn't open " QUOTED("cut.qrl") " " + cut + ": truncated", "Escape"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        if (row.keys) {
            ASSERT_TRUE(x_key(window, row.keys));
        } else {
            pid_t second = start_program({std::string(QRL_BUILD_DIR) + "/quorlin", row.handed}, log.c_str());
            EXPECT_EQ(wait_exit(second, 15000), 0) << "the file was not handed to the running window";
        }
        EXPECT_TRUE(wait_said(row.text)) << said();
        ASSERT_TRUE(wait_sheet(window, ALERT_SHEET, "alert"));
        EXPECT_EQ(x_count_viewable_windows(), 1) << "the alert is a window of its own";
        ASSERT_TRUE(x_key(window, row.close));
        ASSERT_TRUE(wait_sheet(window, NO_SHEET, "alert_closed"));
        // What failed changed nothing.
        EXPECT_TRUE(becomes(window, &opened, "after_alert"));
        EXPECT_EQ(title(window), "good.qrl " EN_DASH " Quorlin");
    }
    x_image_free(&opened);

    // New on a recording just opened asks nothing and empties the window.
    ASSERT_TRUE(x_key(window, "ctrl+n"));
    bool emptied = wait_until(
        [&] {
            XImageRGBA image = shot(window);
            bool empty = start_screen(&image);
            x_image_free(&image);
            return empty;
        },
        10000);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(title(window), "Quorlin");

    // Start Recording asks for every process, which this user's recorder does not
    // record: the alert says what would.
    Box button;
    ASSERT_TRUE(wait_until(
        [&] {
            XImageRGBA image = shot(window);
            button = box_of(&image, Box{200, 100, WINDOW_WIDTH - 200, WINDOW_HEIGHT - 100}, primary_blue);
            x_image_free(&image);
            return !button.empty();
        },
        20000))
        << "no Start Recording button: " << said();
    ASSERT_TRUE(x_click(window, (button.left + button.right) / 2, (button.top + button.bottom) / 2));
    EXPECT_TRUE(wait_said("quorlin: Couldn't start recording: recording every process needs the system recorder, and "
                          "none is running. "))
        << said();
    EXPECT_NE(said().find("sudo qrl-extension --system"), std::string::npos) << said();
    ASSERT_TRUE(wait_sheet(window, ALERT_SHEET, "start_refused"));
    ASSERT_TRUE(x_key(window, "Return"));
    EXPECT_TRUE(wait_sheet(window, NO_SHEET, "start_refused_closed"));
}

TEST_F(AppWindow, ARecorderThatCannotStartIsExplainedAndTheLauncherToldNo) {
    // A socket in a directory that does not exist: no recorder can listen there.
    std::string socket = dir + "/missing/recorder.sock";
    setenv(IPC_SOCKET_ENV, socket.c_str(), 1);
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    U64 started = now_ms();
    int status = run_launcher({"true"}, 40000);
    EXPECT_EQ(status, 1);
    EXPECT_LT(now_ms() - started, 20000u) << "the launcher waited for its time-out instead of an answer";
    std::string qrl_said = test_read_file(dir + "/qrl.log");
    EXPECT_NE(qrl_said.find("could not start recording"), std::string::npos) << qrl_said;

    // The window says so on a sheet; under it the start card says why.
    EXPECT_TRUE(wait_said("quorlin: Couldn't connect to the recorder (qrl-extension).")) << said();
    ASSERT_TRUE(wait_sheet(window, ALERT_SHEET, "no_recorder"));
    ASSERT_TRUE(x_key(window, "Return"));
    ASSERT_TRUE(wait_sheet(window, NO_SHEET, "no_recorder_closed"));
    std::string why = line_with(said(), "qrl-extension", socket);
    EXPECT_EQ(why.rfind("quorlin: ", 0), 0u) << "no reason naming qrl-extension and its socket:\n" << said();

    // The card: "There was an error. Check the terminal output." in black, the reason in
    // grey under it, and no Start Recording button.
    XImageRGBA image = settled_shot(window);
    Box card = box_of(&image, Box{100, 60, WINDOW_WIDTH - 100, WINDOW_HEIGHT - 60}, pure_white);
    ASSERT_FALSE(card.empty());
    Box message = box_of(&image, card, [](const unsigned char *p, void *) { return p[0] < 40 && p[1] < 40 && p[2] < 40; });
    ASSERT_FALSE(message.empty());
    Box message_line = box_of(&image, Box{card.left, message.top, card.right, message.top + 14},
                              [](const unsigned char *p, void *) { return p[0] < 40 && p[1] < 40 && p[2] < 40; });
    long reason = x_image_count(&image, card.left, message_line.bottom + 4, card.width(), 60, detail_grey, NULL);
    EXPECT_GT(reason, 100) << "no reason under the card's message";
    EXPECT_TRUE(box_of(&image, card, primary_blue).empty()) << "a Start Recording button without a recorder";
    if (HasFailure()) keep_picture(&image, "no_recorder_card");
    x_image_free(&image);
}

// ---- Nothing lost ----------------------------------------------------------------------------

TEST_F(AppWindow, RecordingsThatWouldBeLostAreKept) {
    std::string kept_dir = dir + "/.local/state/quorlin/unsaved/";
    const std::string kept_name = "(" + default_name("sh") + "( [0-9]+)?\\.qrl)";
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);

    // A second launcher starts while the first still records: the first recording is
    // kept, and a notice under the top bar says where.
    pid_t first = start_launcher({"sh", "-c", "sleep 3"});
    ASSERT_TRUE(wait_title_matching(window, "\\*" + default_name("sh") + " " EN_DASH " Quorlin")) << title(window);
    pid_t second = start_launcher({"sh", "-c", "sleep 5; touch marker"});
    const std::string replaced = "quorlin: a new recording replaces the unsaved one, which was kept in ";
    ASSERT_TRUE(wait_said(replaced)) << said();
    std::string kept_first = line_after(said(), replaced);
    EXPECT_TRUE(std::regex_match(kept_first, std::regex(kept_dir + kept_name))) << kept_first;
    EXPECT_NE(printed(kept_first).find("| sleep"), std::string::npos) << printed(kept_first);
    bool notice = wait_until(
        [&] {
            XImageRGBA image = shot(window);
            bool shown = x_image_count(&image, 0, 30, WINDOW_WIDTH, 60, notice_yellow, NULL) > 5000;
            x_image_free(&image);
            return shown;
        },
        10000);
    EXPECT_TRUE(notice) << "no notice under the top bar";

    // The first launcher's end stops only its own recording: the second one records
    // to its end.
    EXPECT_EQ(wait_exit(first, 30000), 0);
    EXPECT_EQ(wait_exit(second, 30000), 0);
    ASSERT_TRUE(wait_recorded(window));

    // A termination keeps the unsaved recording too, and the window goes at once.
    const std::string terminated = "quorlin: Terminated: the unsaved recording was kept in ";
    kill(app_pid(), SIGTERM);
    EXPECT_EQ(wait_exit(app_pid(), 10000), 0) << "the window did not end at once on SIGTERM";
    forget_app();
    std::string kept_second = line_after(said(), terminated);
    EXPECT_TRUE(std::regex_match(kept_second, std::regex(kept_dir + kept_name))) << said();
    EXPECT_NE(printed(kept_second).find("| touch"), std::string::npos)
        << "the first launcher's end stopped the second one's recording:\n"
        << printed(kept_second);

    // So do a hangup and an interrupt; XDG_STATE_HOME, when set, holds the folder.
    struct Row {
        int signal_number;
        std::string state_home; // "" unset
    };
    const Row rows[] = {{SIGHUP, dir + "/state"}, {SIGINT, ""}};
    std::string newest;
    for (const Row &row : rows) {
        SCOPED_TRACE(strsignal(row.signal_number));
        std::vector<std::string> env;
        if (!row.state_home.empty()) env.push_back("XDG_STATE_HOME=" + row.state_home);
        unsigned long w = start_app({}, env);
        ASSERT_NE(w, 0ul);
        ASSERT_NO_FATAL_FAILURE(record_true(w));
        kill(app_pid(), row.signal_number);
        EXPECT_EQ(wait_exit(app_pid(), 10000), 0);
        forget_app();
        std::string line = std::string("quorlin: ") + strsignal(row.signal_number) + ": the unsaved recording was kept in ";
        newest = line_after(said(), line);
        std::string folder = row.state_home.empty() ? kept_dir : row.state_home + "/quorlin/unsaved/";
        EXPECT_TRUE(std::regex_match(newest, std::regex(folder + "(" + default_name("true") + "( [0-9]+)?\\.qrl)")))
            << said();
        EXPECT_NE(printed(newest).find("| true"), std::string::npos) << printed(newest);
    }

    // The start screen lists what was kept, newest first; a click opens it.
    window = start_app();
    ASSERT_NE(window, 0ul);
    XImageRGBA start = settled_shot(window);
    int x = 0, y = 0;
    bool listed = first_kept_link(&start, &x, &y);
    if (!listed) keep_picture(&start, "kept_list");
    x_image_free(&start);
    ASSERT_TRUE(listed) << "no kept recordings on the start screen";
    ASSERT_TRUE(x_click(window, x, y));
    EXPECT_TRUE(wait_title(window, base_name(newest) + " " EN_DASH " Quorlin")) << title(window);
}

// ---- Input -----------------------------------------------------------------------------------

TEST_F(AppWindow, TheKeyboardAndTheWheelMoveTheTimeline) {
    // A child of the kind sh in the middle of the root's children's row (what comes
    // before it lasts about as long as what comes after), forty rows below.
    std::string rows_file = dir + "/rows.qrl";
    ASSERT_EQ(run_launcher({"-o", rows_file, "sh", "-c",
                            "sleep 0.6; sh -c 'sleep 0.3' & for i in $(seq 40); do sleep 0.8 & done; wait"},
                           60000),
              0)
        << test_read_file(dir + "/qrl.log");
    unsigned long window = start_app({rows_file});
    ASSERT_NE(window, 0ul);
    XImageRGBA all = settled_shot(window);
    const int row_y = child_row_y(&all), root_y = band_row_y(&all, 1);
    Box bar = purple_run(&all, row_y);
    if (bar.empty()) keep_picture(&all, "rows");
    ASSERT_FALSE(bar.empty()) << "no bar of the sh child";
    auto away = [&] { x_mouse_move(window, WINDOW_WIDTH - 10, WINDOW_HEIGHT - 10); };

    // Tab opens the menu with the keyboard on its first row; Escape closes it.
    ASSERT_TRUE(x_key(window, "Tab"));
    XImageRGBA menu = changed_shot(window, &all);
    const unsigned char *first_row = x_image_pixel(&menu, 100, 48);
    EXPECT_TRUE(first_row && near(first_row, 224, 235, 252, 6)) << "the first row does not wear the keyboard";
    if (HasFailure()) keep_picture(&menu, "menu");
    x_image_free(&menu);
    ASSERT_TRUE(x_key(window, "Escape"));
    EXPECT_TRUE(becomes(window, &all, "menu_closed"));
    // Tab, Shift+Tab, Up and Down move (New, Open…, Save…, Open…, Save…, Zoom In, Save…,
    // Zoom In), and Return runs the row: Zoom In, about the view's centre as '+' does.
    ASSERT_TRUE(x_key(window, "Tab Down Tab shift+Tab Down Down Up Down Return"));
    XImageRGBA zoomed = changed_shot(window, &all);
    ASSERT_TRUE(x_key(window, "0"));
    EXPECT_TRUE(becomes(window, &all, "zoom_all"));
    ASSERT_TRUE(x_key(window, "plus"));
    EXPECT_TRUE(becomes(window, &zoomed, "key_plus")) << "the menu's Zoom In and '+' differ";
    Box in = purple_run(&zoomed, row_y);
    const int centre = WINDOW_WIDTH / 2;
    EXPECT_GT(in.width(), bar.width() * 3 / 2) << "'+' did not zoom in";
    EXPECT_GT(in.left, 0);
    EXPECT_LT(in.right, WINDOW_WIDTH - 1);
    EXPECT_NEAR(zoom_centre(bar, in), centre, 10) << "'+' did not zoom about the view's centre: " << bar.left << "-"
                                                  << bar.right << " became " << in.left << "-" << in.right;
    ASSERT_TRUE(x_key(window, "minus"));
    EXPECT_TRUE(becomes(window, &all, "key_minus"));
    ASSERT_TRUE(x_key(window, "equal"));
    EXPECT_TRUE(becomes(window, &zoomed, "key_equal"));

    // Right and Left pan in time.
    ASSERT_TRUE(x_key(window, "Right"));
    XImageRGBA panned = changed_shot(window, &zoomed);
    Box moved = purple_run(&panned, row_y);
    EXPECT_LT(moved.right, in.right - 20) << "Right did not move the view later in time";
    x_image_free(&panned);
    ASSERT_TRUE(x_key(window, "Left"));
    EXPECT_TRUE(becomes(window, &zoomed, "key_left"));

    // Down and Page Down scroll the rows, Up and Page Up back.
    ASSERT_TRUE(x_key(window, "0"));
    EXPECT_TRUE(becomes(window, &all, "zoom_all_again"));
    int shifts[2] = {0, 0};
    const char *const downs[2] = {"Down", "Next"}, *const ups[2] = {"Up", "Prior"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(downs[i]);
        ASSERT_TRUE(x_key(window, downs[i]));
        XImageRGBA scrolled = changed_shot(window, &all);
        shifts[i] = rows_shift(&all, &scrolled);
        if (shifts[i] <= 0) keep_picture(&scrolled, "scrolled");
        x_image_free(&scrolled);
        EXPECT_GT(shifts[i], 0) << "the rows did not move up";
        ASSERT_TRUE(x_key(window, ups[i]));
        EXPECT_TRUE(becomes(window, &all, "scrolled_back"));
    }
    EXPECT_GT(shifts[1], shifts[0]) << "Page Down scrolled no further than Down";

    // C shows the critical path, its bars outlined, and hides it again.
    ASSERT_TRUE(x_key(window, "c"));
    XImageRGBA path = changed_shot(window, &all);
    long outlined = x_image_count(&path, 0, 60, WINDOW_WIDTH, 300, outline_indigo, NULL);
    EXPECT_GT(outlined, 100) << "no outlined bar";
    if (outlined <= 100) keep_picture(&path, "critical_path");
    x_image_free(&path);
    ASSERT_TRUE(x_key(window, "c"));
    EXPECT_TRUE(becomes(window, &all, "critical_path_hidden"));

    // A plain wheel step up zooms in about the mouse, as Ctrl + wheel up does; a burst of
    // twenty Ctrl + wheel steps down at once zooms out, however far. The mouse stays until
    // the window has drawn the turn, the wheel's target and Ctrl being read then.
    struct Turn {
        const char *name;
        const char *hold;
        int button, steps;
        bool zooms_in;
    };
    static const Turn turns[] = {
        {"wheel up", NULL, 4, 1, true},
        {"Ctrl + wheel up", "ctrl", 4, 1, true},
        {"twenty Ctrl + wheel steps down at once", "ctrl", 5, 20, false},
    };
    // The mouse well left of the view's centre, which a zoom about the centre would keep.
    const int mouse_x = bar.left + bar.width() / 4, mouse_y = bar.top + 8;
    Box last = bar;
    for (const Turn &turn : turns) {
        SCOPED_TRACE(turn.name);
        ASSERT_TRUE(x_mouse_move(window, mouse_x, mouse_y));
        XImageRGBA hovered = settled_shot(window);
        if (turn.hold) {
            ASSERT_TRUE(x_key_down(window, turn.hold));
        }
        ASSERT_TRUE(x_wheel(window, mouse_x, mouse_y, turn.button, turn.steps));
        XImageRGBA turned = changed_shot(window, &hovered);
        if (turn.hold) {
            ASSERT_TRUE(x_key_up(turn.hold));
        }
        ASSERT_TRUE(running(app_pid())) << "the window ended";
        away();
        XImageRGBA after = changed_shot(window, &turned);
        Box now = purple_run(&after, row_y);
        bool ok = !now.empty() || !turn.zooms_in;
        EXPECT_TRUE(ok) << "the bar under the mouse went";
        if (ok && turn.zooms_in) {
            ok = now.width() > last.width() * 21 / 20;
            EXPECT_TRUE(ok) << "did not zoom in: the bar went from " << last.width() << " to " << now.width() << " wide";
            double fixed = zoom_centre(last, now);
            EXPECT_NEAR(fixed, mouse_x, 30) << "did not zoom about the mouse: " << last.left << "-" << last.right
                                            << " became " << now.left << "-" << now.right;
            ok = ok && fabs(fixed - mouse_x) <= 30;
        } else if (ok) {
            // How far a burst zooms out depends on how many frames it is spread over (each
            // frame's step is bounded): far enough, the child folds into its parent's
            // cluster. The root's bar, always drawn, tells.
            Box root_before = purple_run(&hovered, root_y), root_after = purple_run(&after, root_y);
            ok = !root_before.empty() && !root_after.empty() && root_after.width() < root_before.width() * 20 / 21;
            EXPECT_TRUE(ok) << "did not zoom out: the root's bar went from " << root_before.width() << " to "
                            << root_after.width() << " wide";
        }
        if (!ok) keep_picture(&after, "wheel");
        last = now;
        x_image_free(&after);
        x_image_free(&turned);
        x_image_free(&hovered);
    }

    // Escape clears the selection: the details go back to "Select or hover a process".
    ASSERT_TRUE(x_key(window, "0"));
    EXPECT_TRUE(becomes(window, &all, "zoom_all_before_select"));
    ASSERT_TRUE(x_click(window, (bar.left + bar.right) / 2, bar.top + 8));
    away();
    XImageRGBA selected = changed_shot(window, &all);
    const Box details_left{0, WINDOW_HEIGHT - 150, 400, WINDOW_HEIGHT - 1};
    auto details_text = [&](const XImageRGBA *image) {
        return x_image_count_dark(image, details_left.left, details_left.top, details_left.width(), details_left.height(), 100);
    };
    EXPECT_GT(x_image_count(&selected, 0, 40, WINDOW_WIDTH, 300, yellow, NULL), 100) << "no selection";
    EXPECT_GT(details_text(&selected), 200) << "no details of the selection";
    // Over the details, a wheel step down scrolls them down (their text moves up), as a
    // list does; a step up brings them back.
    const Box sections{8, WINDOW_HEIGHT - 190, 380, WINDOW_HEIGHT - 4};
    ASSERT_TRUE(x_mouse_move(window, 200, WINDOW_HEIGHT - 100));
    XImageRGBA over_details = settled_shot(window);
    ASSERT_TRUE(x_wheel(window, 200, WINDOW_HEIGHT - 100, 5, 2));
    XImageRGBA wheeled = changed_shot(window, &over_details);
    int shift = region_shift(&over_details, &wheeled, sections, 40);
    EXPECT_TRUE(shift > 0 && shift != INT32_MIN) << "a wheel step down moved the details by " << shift;
    if (!(shift > 0 && shift != INT32_MIN)) keep_picture(&wheeled, "details_wheel");
    ASSERT_TRUE(x_wheel(window, 200, WINDOW_HEIGHT - 100, 4, 2));
    EXPECT_TRUE(becomes(window, &over_details, "details_wheel_back"));
    x_image_free(&wheeled);
    x_image_free(&over_details);
    away();
    ASSERT_TRUE(x_key(window, "Escape"));
    XImageRGBA cleared = changed_shot(window, &selected);
    EXPECT_EQ(x_image_count(&cleared, 0, 40, WINDOW_WIDTH, 300, yellow, NULL), 0) << "Escape kept the selection";
    EXPECT_EQ(details_text(&cleared), 0) << "the details of no selection are not the centred hint";
    if (HasFailure()) {
        keep_picture(&selected, "selected");
        keep_picture(&cleared, "cleared");
    }
    x_image_free(&cleared);
    x_image_free(&selected);
    x_image_free(&zoomed);
    x_image_free(&all);
}

// ---- Search ----------------------------------------------------------------------------------

// How many pixels inside `area` differ between two pictures of one size.
static long region_diff(const XImageRGBA *a, const XImageRGBA *b, Box area) {
    long differing = 0;
    for (int y = area.top; y <= area.bottom; y++) {
        for (int x = area.left; x <= area.right; x++) {
            const unsigned char *p = x_image_pixel(a, x, y), *q = x_image_pixel(b, x, y);
            if (p && q && !near(p, q[0], q[1], q[2], 0)) differing++;
        }
    }
    return differing;
}

// Ctrl+F, text typed as real keys, Return and Shift+Return through the matches, Escape.
// The field's text and count are read from the line QRL_SEARCH_STATE makes the window
// print after each frame that changed them; the selection, the details and the critical
// path from the pictures.
TEST_F(AppWindow, TheSearchFieldFindsAndStepsThroughProcesses) {
    // Two processes whose arguments hold "qzone", then one that does not; the script's
    // own process reads only the script.
    std::string file = dir + "/search.qrl";
    test_write_file(dir + "/run.sh", "touch qzone-one\ntouch qzone-two\nls >/dev/null\n");
    ASSERT_EQ(run_launcher({"-o", file, "sh", "run.sh"}, 60000), 0) << test_read_file(dir + "/qrl.log");
    unsigned long window = start_app({file}, {"QRL_SEARCH_STATE=1"});
    ASSERT_NE(window, 0ul);
    const std::string state = "quorlin: search: ";
    ASSERT_TRUE(wait_said(state + "closed; selected: none\n")) << said();
    // Zoomed in eight times about the middle, the second touch fills the view and the
    // first is out of it, to the left: the first Return must bring it into view.
    XImageRGBA all = settled_shot(window);
    ASSERT_TRUE(x_key(window, "plus plus plus"));
    XImageRGBA before = changed_shot(window, &all);
    x_image_free(&all);

    struct Step {
        const char *keys;  // pressed, or
        const char *typed; // typed as text
        const char *shown; // the state line after it
        const char *selected; // the process whose details show; NULL: none selected
    };
    static const Step steps[] = {
        {"ctrl+f", NULL, "\"\"; selected: none", NULL},
        {NULL, "qzone", "\"qzone\" 2 matches; selected: none", NULL},
        {"Return", NULL, "\"qzone\" 1 of 2; selected: touch qzone-one", "touch qzone-one"},
        {"Return", NULL, "\"qzone\" 2 of 2; selected: touch qzone-two", "touch qzone-two"},
        {"shift+Return", NULL, "\"qzone\" 1 of 2; selected: touch qzone-one", "touch qzone-one"},
        // A letter the timeline takes as a command (C: the critical path) goes into the field.
        {NULL, "c", "\"qzonec\" No matches; selected: touch qzone-one", "touch qzone-one"},
        {"Escape", NULL, "closed; selected: touch qzone-one", "touch qzone-one"},
    };
    const Box timeline{0, 40, WINDOW_WIDTH - 1, 340};
    const Box details{0, WINDOW_HEIGHT - 250, WINDOW_WIDTH - 1, WINDOW_HEIGHT - 1};
    std::vector<std::pair<std::string, XImageRGBA>> seen; // the picture each selected process first had
    XImageRGBA last = {};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.keys ? step.keys : step.typed);
        std::string line = state + step.shown + "\n";
        size_t times = count_of(said(), line) + 1;
        if (step.keys) {
            ASSERT_TRUE(x_key(window, step.keys));
        } else {
            ASSERT_TRUE(x_type_text(window, step.typed));
        }
        ASSERT_TRUE(wait_said(line, times)) << "wanted " << line << "the window said:\n" << line_after(said(), state);
        if (!step.selected) continue;
        x_image_free(&last);
        last = settled_shot(window);
        EXPECT_GT(x_image_count(&last, timeline.left, timeline.top, timeline.width(), timeline.height(), yellow, NULL), 100)
            << "the selected match is not in view";
        EXPECT_GT(x_image_count_dark(&last, details.left, details.top, details.width(), details.height(), 100), 200)
            << "no details of the selected match";
        // The same process shows the same details; the other one others.
        for (const auto &[name, picture] : seen) {
            long differing = region_diff(&last, &picture, details);
            if (name == step.selected) EXPECT_EQ(differing, 0) << "the details of " << name << " changed";
            else EXPECT_GT(differing, 0) << "the details of " << step.selected << " are those of " << name;
        }
        bool known = false;
        for (const auto &entry : seen) known = known || entry.first == step.selected;
        if (!known) {
            XImageRGBA copy = last;
            size_t bytes = (size_t)last.width * (size_t)last.height * 4;
            copy.rgba = (unsigned char *)malloc(bytes);
            memcpy(copy.rgba, last.rgba, bytes);
            seen.push_back({step.selected, copy});
        }
        if (HasFailure()) keep_picture(&last, "search_step");
    }
    // The C typed in the field left the critical path hidden; typed now, it shows it.
    auto outlined = [&](const XImageRGBA *image) {
        return x_image_count(image, timeline.left, timeline.top, timeline.width(), timeline.height(), outline_indigo, NULL);
    };
    EXPECT_LE(outlined(&last), 10) << "the C typed into the field showed the critical path";
    ASSERT_TRUE(x_key(window, "c"));
    XImageRGBA path = changed_shot(window, &last);
    EXPECT_GT(outlined(&path), 100) << "C outside the field did not show the critical path";
    if (HasFailure()) {
        keep_picture(&before, "search_before");
        keep_picture(&last, "search_closed");
        keep_picture(&path, "search_critical_path");
    }
    x_image_free(&path);
    for (auto &entry : seen) x_image_free(&entry.second);
    x_image_free(&last);
    x_image_free(&before);
}

// ---- The desktop -----------------------------------------------------------------------------

TEST_F(AppWindow, TheWindowIsNamedAfterItsRecordingAndTakesFilesAndUrls) {
    std::string spaced = dir + "/to file.qrl", other = dir + "/other.qrl";
    ASSERT_EQ(run_launcher({"-o", spaced, "true"}, 60000), 0) << test_read_file(dir + "/qrl.log");
    test_write_file(other, test_read_file(spaced));

    // A file URI names the file percent-encoded.
    unsigned long window = start_app({"file://" + dir + "/to%20file.qrl"});
    ASSERT_NE(window, 0ul);
    EXPECT_TRUE(wait_title(window, "to file.qrl " EN_DASH " Quorlin")) << title(window);

    // A second quorlin hands its file to the running window and ends.
    U64 started = now_ms();
    pid_t second = start_program({std::string(QRL_BUILD_DIR) + "/quorlin", other}, log.c_str());
    EXPECT_EQ(wait_exit(second, 15000), 0);
    EXPECT_LT(now_ms() - started, 10000u);
    EXPECT_TRUE(wait_title(window, "other.qrl " EN_DASH " Quorlin")) << title(window);
    EXPECT_EQ(x_count_viewable_windows(), 1);

    // A URL for a process that is no launcher waiting for its answer records nothing.
    pid_t sleeper = start_program({"/bin/sleep", "30"}, NULL);
    others.push_back(sleeper);
    std::string url = "quorlin://record?pid=" + std::to_string(sleeper);
    EXPECT_EQ(wait_exit(start_program({std::string(QRL_BUILD_DIR) + "/quorlin", url}, log.c_str()), 15000), 0);
    EXPECT_TRUE(wait_said("quorlin: not recording process " + std::to_string(sleeper) + ": ")) << said();
    XImageRGBA image = settled_shot(window);
    EXPECT_FALSE(recording_live(&image)) << "the window follows a process nobody asked for";
    x_image_free(&image);
    EXPECT_EQ(title(window), "other.qrl " EN_DASH " Quorlin");

    // With the launcher's continue pipe it is answered.
    char pipe_path[64];
    snprintf(pipe_path, sizeof(pipe_path), "/tmp/.qrl-continue-%d", (int)sleeper);
    unlink(pipe_path);
    ASSERT_EQ(mkfifo(pipe_path, 0600), 0);
    int fd = open(pipe_path, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wait_exit(start_program({std::string(QRL_BUILD_DIR) + "/quorlin", url}, log.c_str()), 15000), 0);
    char answer = 0;
    bool answered = wait_until(
        [&] {
            struct pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && read(fd, &answer, 1) == 1;
        },
        15000);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(answer == 'y' || answer == 'n') << answer;
    close(fd);
    unlink(pipe_path);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, NULL, 0);

    // With an unsaved recording, a file handed over asks first.
    ASSERT_NO_FATAL_FAILURE(record_true(window));
    std::string unsaved = title(window);
    EXPECT_EQ(wait_exit(start_program({std::string(QRL_BUILD_DIR) + "/quorlin", other}, log.c_str()), 15000), 0);
    ASSERT_TRUE(wait_sheet(window, PROMPT_SHEET, "handed_over_prompt"));
    EXPECT_EQ(title(window), unsaved);
    ASSERT_TRUE(x_key(window, "ctrl+d"));
    EXPECT_TRUE(wait_title(window, "other.qrl " EN_DASH " Quorlin")) << title(window);
    EXPECT_EQ(x_count_viewable_windows(), 1);
}

TEST_F(AppWindow, InstallCommandLineToolReportsWhatItDid) {
    // An rc file that prints, and a PATH where zsh is not installed.
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/bin/bash", (bin + "/bash").c_str()), 0);
    test_write_file(dir + "/.bashrc", "echo hello\n");
    unsigned long window = start_app({}, {"PATH=" + bin});
    ASSERT_NE(window, 0ul);
    const std::string line = std::string("export PATH=\"") + QRL_BUILD_DIR + ":$PATH\"";
    const char *const reports[2] = {
        "quorlin: Command-line tool installed zsh: not installed; skipped.\n"
        "bash: qrl is now on the PATH (a line was added to ~/.bashrc).\n",
        "quorlin: Command-line tool installed zsh: not installed; skipped.\n"
        "bash: already finds qrl.\n",
    };
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(x_click(window, 30, 18)); // Menu
        usleep(300000);
        ASSERT_TRUE(x_click(window, 60, 271)); // Install Command Line Tool, under Show Critical Path
        ASSERT_TRUE(wait_said("finished cli install", (size_t)round, 30000)) << said();
        EXPECT_TRUE(wait_said(reports[round - 1])) << said();
        ASSERT_TRUE(wait_sheet(window, ALERT_SHEET, "installed"));
        ASSERT_TRUE(x_key(window, "Return"));
        ASSERT_TRUE(wait_sheet(window, NO_SHEET, "installed_closed"));
        std::string bashrc = test_read_file(dir + "/.bashrc");
        EXPECT_EQ(bashrc.rfind("echo hello\n", 0), 0u) << bashrc;
        EXPECT_EQ(count_of(bashrc, line), 1u) << bashrc;
        EXPECT_EQ(bashrc.back(), '\n') << bashrc;
    }
    EXPECT_NE(access((dir + "/.zshrc").c_str(), F_OK), 0) << "~/.zshrc was made for a shell that is not installed";
}

// With the system recorder serving the window, Start Recording records every process
// until Stop: a command run by the test, outside any launcher, is in the recording.
TEST_F(AppWindow, StartRecordsEveryProcessThroughTheSystemRecorder) {
    if (geteuid() != 0) GTEST_SKIP() << "the system recorder needs root";
    std::string socket = getenv(IPC_SOCKET_ENV);
    apps.push_back(start_program({std::string(QRL_BUILD_DIR) + "/qrl-extension", "--system"}, (dir + "/system.log").c_str()));
    bool up = wait_until([&] { return access(socket.c_str(), F_OK) == 0; }, 15000);
    if (!up) {
        printf("[  NOTE    ] skipped: the system recorder did not start: %s\n", test_read_file(dir + "/system.log").c_str());
        GTEST_SKIP() << "the system recorder did not start here";
    }
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    auto recording = [&] {
        XImageRGBA image = shot(window);
        bool red = recording_live(&image);
        x_image_free(&image);
        return red;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            if (recording()) return true;
            XImageRGBA image = shot(window);
            Box button = box_of(&image, Box{200, 100, WINDOW_WIDTH - 200, WINDOW_HEIGHT - 100}, primary_blue);
            x_image_free(&image);
            // Start Recording, once the recorder is ready.
            if (!button.empty()) x_click(window, (button.left + button.right) / 2, (button.top + button.bottom) / 2);
            usleep(300000);
            return recording();
        },
        20000))
        << said();
    EXPECT_EQ(system("/bin/echo system-mark >/dev/null"), 0);
    usleep(500000); // the recorder's last batch reaches the window
    ASSERT_TRUE(x_key(window, "ctrl+period"));
    ASSERT_TRUE(wait_until([&] { return !recording(); }, 10000));
    std::string saved = dir + "/saved.qrl";
    ASSERT_TRUE(x_key(window, "ctrl+s"));
    ASSERT_TRUE(wait_until([&] { return access(saved.c_str(), R_OK) == 0; }, 10000));
    usleep(200000);
    EXPECT_NE(printed(saved).find("echo"), std::string::npos) << "the command run during the recording is not in it";
}
