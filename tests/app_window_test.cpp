// The application end to end: the real quorlin window on a private X server, builds
// recorded into it by the real launcher and recorder, input through XTEST, the
// window's pixels read back. Each test has a home, a runtime directory and a recorder
// socket of its own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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

#include <string>

#include "support/qrl_run.h"
#include "support/test_files.h"

#include "ipc/ipc_socket.h"
#include "support/x_display.h"

#define WINDOW_WIDTH 1280
#define WINDOW_HEIGHT 800
#define PROMPT_TITLE "Do you want to save the recording?"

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

// A program, its output into `log` (NULL: /dev/null), in a process group of its own
// (SDL's dialogs run in a child of the window that a test ends with it), ended with
// the test.
static pid_t start_program(const std::vector<std::string> &args, const char *log) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = log ? open(log, O_WRONLY | O_CREAT | O_APPEND, 0600) : open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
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

static bool reddish(const unsigned char *p, void *) { return p[0] > 150 && p[1] < 90 && p[2] < 90; }
static bool coloured(const unsigned char *p, void *) {
    int hi = p[0] > p[1] ? (p[0] > p[2] ? p[0] : p[2]) : (p[1] > p[2] ? p[1] : p[2]);
    int lo = p[0] < p[1] ? (p[0] < p[2] ? p[0] : p[2]) : (p[1] < p[2] ? p[1] : p[2]);
    return hi - lo > 40;
}

class AppWindow : public ::testing::Test {
protected:
    static XDisplay display;
    static bool display_up;
    std::string dir, log;
    std::vector<pid_t> apps;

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

    unsigned long start_app(std::vector<std::string> args = {}) {
        args.insert(args.begin(), std::string(QRL_BUILD_DIR) + "/quorlin");
        pid_t pid = start_program(args, log.c_str());
        apps.push_back(pid);
        unsigned long window = x_find_window("Quorlin", 20000);
        if (window) {
            x_mouse_move(window, WINDOW_WIDTH - 10, WINDOW_HEIGHT - 10); // off every box
            XImageRGBA first = settled_shot(window); // drawn, so clicks find its boxes
            x_image_free(&first);
        }
        return window;
    }

    pid_t app_pid(void) { return apps.back(); }

    // `qrl ARGS...` from the build directory, as a user types it; its exit status.
    int run_launcher(std::vector<std::string> args, int timeout_ms) {
        args.insert(args.begin(), std::string(QRL_BUILD_DIR) + "/qrl");
        return wait_exit(start_program(args, (dir + "/qrl.log").c_str()), timeout_ms);
    }

    XImageRGBA shot(unsigned long window) {
        XImageRGBA image = {};
        EXPECT_TRUE(x_screenshot(window, &image));
        return image;
    }

    // The window once it has settled: the same picture twice in a row.
    XImageRGBA settled_shot(unsigned long window) {
        XImageRGBA last = shot(window);
        for (int i = 0; i < 40; i++) {
            usleep(100000);
            XImageRGBA next = shot(window);
            bool same = x_image_diff(&last, &next, 0) == 0;
            x_image_free(&last);
            last = next;
            if (same) break;
        }
        return last;
    }

    void keep_picture(const XImageRGBA *image, const char *name) {
        std::string path = std::string(QRL_BUILD_DIR) + "/" + name;
        x_image_write_png(image, path.c_str());
        printf("[  NOTE    ] picture kept: %s\n", path.c_str());
    }
};

// Presses `keys` on the dialog titled `title` until it has gone: a dialog listed may
// not take keys yet. True when it went.
static bool dismiss(unsigned long dialog, const char *title, const char *keys) {
    return wait_until(
        [&] {
            if (x_count_windows(title) == 0) return true;
            x_key(dialog, keys);
            usleep(200000);
            return x_count_windows(title) == 0;
        },
        10000);
}

XDisplay AppWindow::display;
bool AppWindow::display_up;

// The row of the first bar: the first coloured row of pixels below the top bar in the
// middle of the window; -1 when there is none.
static int first_bar_y(const XImageRGBA *image) {
    for (int y = 40; y < image->height / 2; y++) {
        if (x_image_count(image, image->width / 2 - 20, y, 40, 1, coloured, NULL) == 40) return y + 4;
    }
    return -1;
}

TEST_F(AppWindow, RecordsABuildFromTheLauncherAndSavesIt) {
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    // A few processes, one of them failing.
    int status = run_launcher({"sh", "-c", "sh -c 'exit 3'; ls / >/dev/null; sleep 0.3"}, 60000);
    ASSERT_EQ(status, 0) << test_read_file(dir + "/qrl.log");

    // The recording ends by itself: the red stop control leaves the top bar, and bars
    // fill the timeline.
    bool ended = wait_until(
        [&] {
            XImageRGBA image = shot(window);
            bool done = x_image_count(&image, 0, 0, WINDOW_WIDTH, 36, reddish, NULL) == 0 && first_bar_y(&image) > 0;
            x_image_free(&image);
            return done;
        },
        20000);
    XImageRGBA live = settled_shot(window);
    if (!ended) keep_picture(&live, "app_window_recording.png");
    ASSERT_TRUE(ended);

    // Idle, the window waits for input and draws nothing.
    U64 cpu_before = cpu_ticks(app_pid());
    usleep(2000000);
    EXPECT_LE(cpu_ticks(app_pid()) - cpu_before, 2u) << "an idle window used the processor";

    // Quitting asks first: the recording is not saved. Cancel keeps the window.
    ASSERT_TRUE(x_key(window, "ctrl+q"));
    unsigned long prompt = x_find_window(PROMPT_TITLE, 10000);
    ASSERT_NE(prompt, 0ul) << "no prompt before an unsaved recording is lost";
    EXPECT_TRUE(dismiss(prompt, PROMPT_TITLE, "Escape"));
    EXPECT_EQ(waitpid(app_pid(), NULL, WNOHANG), 0) << "Cancel quit the window";

    // Save (the chooser answers the test's path); the file holds the processes.
    std::string saved = dir + "/saved.qrl";
    ASSERT_TRUE(x_key(window, "ctrl+s"));
    ASSERT_TRUE(wait_until([&] { return access(saved.c_str(), R_OK) == 0; }, 10000));
    char print_command[512];
    snprintf(print_command, sizeof(print_command), "%s/qrl --print '%s' 2>&1", QRL_BUILD_DIR, saved.c_str());
    FILE *pipe = popen(print_command, "r");
    ASSERT_TRUE(pipe);
    std::string printed;
    char line[1024];
    while (fgets(line, sizeof(line), pipe)) printed += line;
    pclose(pipe);
    EXPECT_NE(printed.find("exit 3"), std::string::npos) << printed;
    EXPECT_NE(printed.find("| ls"), std::string::npos) << printed;
    EXPECT_NE(printed.find("| sleep"), std::string::npos) << printed;
    EXPECT_NE(printed.find("processes: 4,"), std::string::npos) << printed;

    // A click on the first bar selects its process: its details open below the
    // timeline, text where the empty timeline was.
    int y = first_bar_y(&live);
    const int details_y = WINDOW_HEIGHT - 200, details_h = 100;
    EXPECT_EQ(x_image_count_dark(&live, 0, details_y, WINDOW_WIDTH, details_h, 100), 0);
    ASSERT_TRUE(x_click(window, WINDOW_WIDTH / 2, y));
    ASSERT_TRUE(x_mouse_move(window, WINDOW_WIDTH - 10, WINDOW_HEIGHT - 10));
    XImageRGBA selected = settled_shot(window);
    long text = x_image_count_dark(&selected, 0, details_y, WINDOW_WIDTH, details_h, 100);
    if (text < 200) keep_picture(&selected, "app_window_selected.png");
    EXPECT_GE(text, 200) << "no details after a click on a bar";
    x_image_free(&selected);

    // Saved, it quits without asking.
    ASSERT_TRUE(x_key(window, "ctrl+q"));
    EXPECT_EQ(wait_exit(app_pid(), 10000), 0);
    apps.pop_back();

    // The file in a fresh window is the same picture.
    unsigned long reopened = start_app({saved});
    ASSERT_NE(reopened, 0ul);
    XImageRGBA again = settled_shot(reopened);
    long differing = x_image_diff(&live, &again, 0);
    if (differing != 0) {
        keep_picture(&live, "app_window_live.png");
        keep_picture(&again, "app_window_reopened.png");
    }
    EXPECT_EQ(differing, 0);
    x_image_free(&again);
    x_image_free(&live);
}

TEST_F(AppWindow, ASecondInvocationHandsItsUrlToTheRunningWindow) {
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    // A process to ask for, with the continue pipe a launcher would make for it.
    pid_t sleeper = start_program({"/bin/sleep", "30"}, NULL);
    char pipe_path[64];
    snprintf(pipe_path, sizeof(pipe_path), "/tmp/.qrl-continue-%d", (int)sleeper);
    unlink(pipe_path);
    ASSERT_EQ(mkfifo(pipe_path, 0600), 0);
    int fd = open(pipe_path, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    char url[64];
    snprintf(url, sizeof(url), "quorlin://record?pid=%d", (int)sleeper);
    pid_t second = start_program({std::string(QRL_BUILD_DIR) + "/quorlin", url}, log.c_str());
    EXPECT_EQ(wait_exit(second, 10000), 0) << "the second quorlin did not hand its URL over";
    EXPECT_EQ(x_count_windows("Quorlin"), 1);

    // The running window answers on the pipe: it got the request.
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
}

TEST_F(AppWindow, TheLauncherIsToldNoWhenTheRecorderCannotStart) {
    // A socket in a directory that does not exist: no recorder can listen there.
    setenv(IPC_SOCKET_ENV, (dir + "/missing/recorder.sock").c_str(), 1);
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    U64 started = now_ms();
    int status = run_launcher({"true"}, 40000);
    EXPECT_EQ(status, 1);
    EXPECT_LT(now_ms() - started, 20000u) << "the launcher waited for its time-out instead of an answer";
    std::string said = test_read_file(dir + "/qrl.log");
    EXPECT_NE(said.find("could not start recording"), std::string::npos) << said;
    // The window says why, in an alert.
    EXPECT_NE(x_find_window("Couldn't connect to the recorder (qrl-extension).", 10000), 0ul);
}

TEST_F(AppWindow, InstallCommandLineToolAddsOneLineOnceAndStartIsRefused) {
    unsigned long window = start_app();
    ASSERT_NE(window, 0ul);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(x_click(window, 30, 18)); // Menu
        usleep(300000);
        ASSERT_TRUE(x_click(window, 60, 221)); // Install Command Line Tool
        ASSERT_TRUE(wait_until([&] { return count_of(test_read_file(log), "finished cli install") == (size_t)round; }, 30000))
            << test_read_file(log);
    }
    // The start card's Start Recording asks for every process, which this user's
    // recorder may not record: the window says so.
    ASSERT_TRUE(x_click(window, WINDOW_WIDTH / 2, 358));
    const char *refused = "Couldn't start recording: the recorder is not permitted to trace these processes. "
                          "See Permissions in the README.";
    EXPECT_NE(x_find_window(refused, 10000), 0ul) << test_read_file(log);

    std::string line = std::string("export PATH=\"") + QRL_BUILD_DIR + ":$PATH\"";
    EXPECT_EQ(count_of(test_read_file(dir + "/.bashrc"), line), 1u) << test_read_file(dir + "/.bashrc");
    if (x_have_program("zsh")) EXPECT_EQ(count_of(test_read_file(dir + "/.zshrc"), line), 1u) << test_read_file(dir + "/.zshrc");
    else printf("[  NOTE    ] skipped: zsh is not installed\n");
}

TEST_F(AppWindow, AFileThatDoesNotOpenKeepsTheRecordingAndNewEmptiesTheWindow) {
    std::string good = dir + "/good.qrl", bad = dir + "/bad.qrl";
    ASSERT_EQ(run_launcher({"-o", good, "sh", "-c", "true; true"}, 60000), 0) << test_read_file(dir + "/qrl.log");
    FILE *f = fopen(bad.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("QRLB but nothing a recording holds", f);
    fclose(f);
    setenv("QRL_FILE_CHOOSER_PATH", bad.c_str(), 1);
    unsigned long window = start_app({good});
    ASSERT_NE(window, 0ul);
    XImageRGBA opened = settled_shot(window);
    ASSERT_GT(first_bar_y(&opened), 0);

    // Nothing unsaved: Open… goes straight to the chooser, whose file does not open.
    ASSERT_TRUE(x_key(window, "ctrl+o"));
    unsigned long alert = x_find_window("Couldn't open file", 10000);
    ASSERT_NE(alert, 0ul);
    EXPECT_EQ(x_count_windows(PROMPT_TITLE), 0);
    ASSERT_TRUE(dismiss(alert, "Couldn't open file", "Return"));
    ASSERT_TRUE(x_mouse_move(window, WINDOW_WIDTH - 10, WINDOW_HEIGHT - 10));
    XImageRGBA kept = settled_shot(window);
    EXPECT_EQ(x_image_diff(&opened, &kept, 0), 0) << "the recording changed";

    // New on a recording just opened asks nothing and empties the window.
    ASSERT_TRUE(x_key(window, "ctrl+n"));
    bool emptied = wait_until(
        [&] {
            // The start screen has no top bar: its background reaches the top, a
            // neutral grey where the bar is warm.
            XImageRGBA image = shot(window);
            const unsigned char *p = x_image_pixel(&image, WINDOW_WIDTH / 2, 20);
            bool empty = p && p[0] == p[2] && p[0] >= 250;
            x_image_free(&image);
            return empty;
        },
        10000);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(x_count_windows(PROMPT_TITLE), 0);
    x_image_free(&kept);
    x_image_free(&opened);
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
        bool red = x_image_count(&image, 0, 0, WINDOW_WIDTH, 36, reddish, NULL) > 0;
        x_image_free(&image);
        return red;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            if (recording()) return true;
            x_click(window, WINDOW_WIDTH / 2, 358); // Start Recording, once the recorder is ready
            usleep(300000);
            return recording();
        },
        20000))
        << test_read_file(log);
    EXPECT_EQ(system("/bin/echo system-mark >/dev/null"), 0);
    usleep(500000); // the recorder's last batch reaches the window
    ASSERT_TRUE(x_key(window, "ctrl+period"));
    ASSERT_TRUE(wait_until([&] { return !recording(); }, 10000));
    std::string saved = dir + "/saved.qrl";
    ASSERT_TRUE(x_key(window, "ctrl+s"));
    ASSERT_TRUE(wait_until([&] { return access(saved.c_str(), R_OK) == 0; }, 10000));
    usleep(200000);
    char command[512];
    snprintf(command, sizeof(command), "%s/qrl --print '%s' 2>&1 | grep -c 'echo'", QRL_BUILD_DIR, saved.c_str());
    FILE *pipe = popen(command, "r");
    ASSERT_TRUE(pipe);
    int found = 0;
    EXPECT_EQ(fscanf(pipe, "%d", &found), 1);
    pclose(pipe);
    EXPECT_GE(found, 1) << "the command run during the recording is not in it";
}
