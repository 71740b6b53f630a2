// The launch interface against real things: launch URLs, real FIFOs as the launcher's
// continue pipe, real shells reading a temporary HOME's rc files, and real sockets for
// the single instance.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_launch.h"
#include "support/test_files.h"

// The result borrows the bytes of `s` and copies nothing, so the string must outlive every use of
// it. A temporary lasts until the end of the full call expression, which is enough for the calls
// here.
static Str str_of(const std::string &s) { return Str{(U8 *)s.data(), (I64)s.size()}; }
// Copies by count, so NUL bytes survive, no terminator is needed, and the copy stays valid after
// the arena behind `s` is released.
static std::string text_of(Str s) { return std::string((char *)s.ptr, (size_t)s.count); }

// A literal's bytes, NULs included.
template <size_t N> static std::string bytes(const char (&literal)[N]) { return std::string(literal, N - 1); }

// mkdtemp overwrites the six X's in place, which is why it gets the string's own buffer and why
// `pattern` is the finished path afterwards. The caller removes the directory with remove_tree.
static std::string make_temp_dir(const char *name) {
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    EXPECT_TRUE(mkdtemp(&pattern[0])) << strerror(errno);
    return pattern;
}

static void remove_tree(const std::string &dir) {
    // The single quotes keep the shell from splitting the path at a space or expanding a `$` in
    // it.
    std::string command = "rm -rf '" + dir + "'";
    (void)!system(command.c_str());
}

// ---- Launch URLs ------------------------------------------------------------------------

TEST(AppLaunch, ParsesTheFirstPidOrEndItemAndTheLauncherThatEnded) {
    // The first `pid` or `end` item decides the kind. After `end`, the first later `pid` names the
    // launcher: `end=1&x=2&pid=12abc&pid=5` gives 12. The fragment is cut before the items are
    // read, and items are split before percent-decoding, so `pid%3D5=1` is a key `pid=5` and
    // matches nothing. Numbers skip leading blanks, stop at the first non-digit and clamp to the
    // I64 range.
    struct Case {
        std::string url;
        U8 kind;
        I64 pid;
    } cases[] = {
        {"quorlin://record?pid=123&end=1", APP_LAUNCH_PID, 123},
        {"quorlin://record?end=1&pid=123", APP_LAUNCH_END, 123},
        {"quorlin://record?end=1", APP_LAUNCH_END, 0},
        {"quorlin://record?end", APP_LAUNCH_END, 0},
        {"quorlin://record?end=1&pid=abc", APP_LAUNCH_END, 0},
        {"quorlin://record?end=1&x=2&pid=12abc&pid=5", APP_LAUNCH_END, 12},
        {"quorlin://record?end&end=1&%70id=%207", APP_LAUNCH_END, 7},
        {"quorlin://record?end=1#&pid=5", APP_LAUNCH_END, 0},
        {"quorlin://record?x=1&&ppid=2&endx=3&pid=+42#end=1", APP_LAUNCH_PID, 42},
        {"quorlin://record?pid=0", APP_LAUNCH_PID, 0},
        {"quorlin://record?pid=-5", APP_LAUNCH_PID, -5},
        {"quorlin://record?pid=abc", APP_LAUNCH_PID, 0},
        {"quorlin://record?pid=12abc", APP_LAUNCH_PID, 12},
        {"quorlin://record?pid", APP_LAUNCH_PID, 0},
        {"quorlin://record?pid=", APP_LAUNCH_PID, 0},
        {"quorlin://record?pid=%20%0912", APP_LAUNCH_PID, 12},
        {"quorlin://record?%70id=7", APP_LAUNCH_PID, 7},
        {"quorlin://record?pid%3D5=1", APP_LAUNCH_NONE, 0},
        {"quorlin://record?pid=%zz9", APP_LAUNCH_PID, 0},
        {"quorlin://record?pid=99999999999999999999999", APP_LAUNCH_PID, I64_MAX},
        {"quorlin://record?pid=-99999999999999999999999", APP_LAUNCH_PID, I64_MIN},
        {"quorlin://record?pid=9223372036854775807", APP_LAUNCH_PID, I64_MAX},
        {"quorlin://record#?pid=5", APP_LAUNCH_NONE, 0},
        {"quorlin://record", APP_LAUNCH_NONE, 0},
        {"quorlin://record?", APP_LAUNCH_NONE, 0},
        {"", APP_LAUNCH_NONE, 0},
        {bytes("\xff\x00?&==%\x80&%"), APP_LAUNCH_NONE, 0},
        {bytes("?p\x00id=1&pid=\x00" "5"), APP_LAUNCH_PID, 0},
    };
    for (const Case &c : cases) {
        // The length travels with the text, so the cases with NUL bytes reach the parser whole. In
        // the last one the key `p\0id` is not `pid`, and a value that starts with NUL reads as 0.
        AppLaunchRequest r = app_launch_parse_url(str_of(c.url));
        EXPECT_EQ(r.kind, c.kind) << c.url;
        EXPECT_EQ(r.pid, c.pid) << c.url;
    }
}

// ---- The launcher's continue pipe ------------------------------------------------------

// Far above any real process id, so no launcher's pipe is ever touched.
static I64 unused_pid(int i) { return 3000000000ll + (I64)getpid() * 16 + i; }

// Must give the same path that the app derives from a pid, because the tests create the pipe here
// and then pass only the pid to the functions they check.
static std::string pipe_path(I64 pid) { return "/tmp/.qrl-continue-" + std::to_string(pid); }

// Uses lstat so that a symlink counts as existing by itself, whatever it points to.
static bool path_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(AppLaunch, AnswersALauncherThatWaits) {
    for (bool recording : {true, false}) {
        // The bool converts to 1 or 0, so the two rounds use different pids and so different
        // pipes.
        I64 pid = unused_pid(recording);
        std::string path = pipe_path(pid);
        // A leftover from an earlier run would make mkfifo fail with EEXIST.
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        // Without O_NONBLOCK this open would block until a writer came, and the writer is only
        // started below. The reader has to be there first, since a FIFO that nobody reads gets no
        // answer.
        int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);

        EXPECT_TRUE(app_launch_answer(pid, recording));
        char got[4];
        // The buffer has room for four bytes so that an answer longer than one byte would show up
        // in the count.
        ASSERT_EQ(read(reader, got, sizeof(got)), 1);
        EXPECT_EQ(got[0], recording ? 'y' : 'n');
        // A nonblocking read returns 0 only when no writer has the FIFO open. Were the writer
        // still there, the result would be -1 with EAGAIN.
        EXPECT_EQ(read(reader, got, sizeof(got)), 0); // the writer is gone, nothing more came
        // A successful answer also removes the pipe from the file system. The unlink below only
        // matters when this expectation fails.
        EXPECT_FALSE(path_exists(path));
        close(reader);
        unlink(path.c_str());
    }
}

// Each setup puts something at the pipe's path that must be refused, then checks that no byte went
// into it or into the file a symlink leads to.
TEST(AppLaunch, WritesNothingButALauncherPipeOfThisUser) {
    std::string dir = make_temp_dir("qrl-answer");
    std::string target = dir + "/target";
    struct Case {
        const char *what;
        int setup; // 0 nothing, 1 FIFO nobody reads, 2 regular file, 3 symlink, 4 FIFO of another user
    } cases[] = {
        {"nothing at the path", 0},
        {"a FIFO nobody reads", 1},
        {"a regular file", 2},
        {"a symlink to a file", 3},
        {"a read FIFO of another user", 4},
    };
    for (const Case &c : cases) {
        if (c.setup == 4 && geteuid() != 0) {
            printf("note: skipping '%s', which needs root to give a FIFO away\n", c.what);
            continue;
        }
        // Offsets 2 to 6 here stay clear of 0 and 1 in the test above and of those from 10 on in
        // the next one. All stay below 16, the distance between the ranges of two test processes.
        I64 pid = unused_pid(2 + c.setup);
        std::string path = pipe_path(pid);
        unlink(path.c_str());
        // Rewritten for each case, so a change made in one case cannot carry over into the next.
        test_write_file(target, "keep");
        int watch = -1; // what a write would show up in
        if (c.setup == 1 || c.setup == 4) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        }
        if (c.setup == 2) test_write_file(path, "keep");
        if (c.setup == 3) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        if (c.setup == 4) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        // Opened before the answer is tried. The other user's FIFO therefore has a reader, and its
        // owner is what is left to refuse it for. Case 1 gets no reader on purpose.
        if (c.setup == 2 || c.setup == 4) watch = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        EXPECT_FALSE(app_launch_answer(pid, true)) << c.what;
        EXPECT_EQ(test_read_file(target), "keep") << c.what;
        if (watch >= 0) {
            // The file still holds only its own bytes; the FIFO got none.
            char got[8];
            // pread looks at the regular file from offset 0 but cannot be used on a FIFO, which
            // has no offsets. An empty FIFO without a writer reads as 0 bytes, which becomes the
            // empty string expected below.
            ssize_t n = c.setup == 2 ? pread(watch, got, sizeof(got), 0) : read(watch, got, sizeof(got));
            EXPECT_EQ(std::string(got, n > 0 ? (size_t)n : 0), c.setup == 2 ? "keep" : "") << c.what;
            close(watch);
        }
        unlink(path.c_str());
    }
    remove_tree(dir);
}

TEST(AppLaunch, TellsAWaitingLauncherFromAnythingElse) {
    std::string dir = make_temp_dir("qrl-waiting");
    // A real FIFO for the symlink case to point to. A check that followed the link would find a
    // proper pipe of this user and wrongly report a launcher.
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    enum Setup { NOTHING, REGULAR_FILE, LINK_TO_A_FIFO, FIFO_OF_ANOTHER_USER, FIFO, NO_PID };
    struct Case {
        Setup setup;
        bool waiting;
        const char *why; // a part of the reason
    } cases[] = {
        {NOTHING, false, "does not exist"},
        {REGULAR_FILE, false, "is not a pipe"},
        {LINK_TO_A_FIFO, false, "is a symbolic link"},
        {FIFO_OF_ANOTHER_USER, false, "belongs to another user (uid 65534)"},
        {FIFO, true, ""},
        {NO_PID, false, "0 is not a process id"},
    };
    // Holds the reasons of all cases until the end of the test.
    Arena arena = {};
    arena_start(&arena);
    for (const Case &c : cases) {
        if (c.setup == FIFO_OF_ANOTHER_USER && geteuid() != 0) {
            printf("note: skipping the FIFO of another user, which needs root to give a FIFO away\n");
            continue;
        }
        // Pid 0 must be refused for its value alone. Its path is still built and unlinked, so
        // nothing is there during the check.
        I64 pid = c.setup == NO_PID ? 0 : unused_pid(10 + c.setup);
        std::string path = pipe_path(pid);
        unlink(path.c_str());
        // Stays true for the setups that create nothing, so the assertion below only stops on a
        // failed creation.
        bool made = true;
        if (c.setup == REGULAR_FILE) test_write_file(path, "");
        if (c.setup == LINK_TO_A_FIFO) made = symlink(fifo.c_str(), path.c_str()) == 0;
        if (c.setup == FIFO || c.setup == FIFO_OF_ANOTHER_USER) made = mkfifo(path.c_str(), 0600) == 0;
        if (c.setup == FIFO_OF_ANOTHER_USER) made = made && chown(path.c_str(), 65534, 65534) == 0;
        ASSERT_TRUE(made) << c.why << ": " << strerror(errno);

        Str why;
        EXPECT_EQ(app_launch_waiting_launcher(pid, &arena, &why), c.waiting) << c.why;
        std::string reason = text_of(why);
        // For the waiting case the part looked for is empty and is found in any text, so this line
        // proves nothing there. The next line does: the reason must be empty exactly when a
        // launcher waits.
        EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
        EXPECT_EQ(reason.empty(), c.waiting) << reason;
        // A refusal names the path it looked at, except for pid 0, where the pid itself is the
        // reason.
        EXPECT_TRUE(c.waiting || c.setup == NO_PID || reason.find(path) != std::string::npos) << reason;
        EXPECT_EQ(path_exists(path), c.setup != NOTHING && c.setup != NO_PID) << "the check leaves the path alone";
        unlink(path.c_str());
    }
    arena_release(&arena);
    remove_tree(dir);
}

// ---- Paths as file URIs ---------------------------------------------------------------

TEST(AppLaunch, ReadsAPathOrAFileUri) {
    struct Case {
        std::string argument;
        bool ok;
        std::string path; // when ok, else a part of the reason
    } cases[] = {
        {"/home/me/a b.qrl", true, "/home/me/a b.qrl"},
        {"builds/a%20b.qrl", true, "builds/a%20b.qrl"},
        {"file:relative.qrl", true, "file:relative.qrl"},
        {"file:///tmp/a%20b.qrl", true, "/tmp/a b.qrl"},
        {"file://localhost/tmp/x.qrl", true, "/tmp/x.qrl"},
        {"FILE://LocalHost/tmp/x.qrl", true, "/tmp/x.qrl"},
        {"file:///tmp/a%23b%3F.qrl?x=1#top", true, "/tmp/a#b?.qrl"},
        {"file:///tmp/100%zz%2", true, "/tmp/100%zz%2"},
        {"file:///tmp/%FF%fe", true, bytes("/tmp/\xff\xfe")},
        {"file:///", true, "/"},
        {"file://example.com/tmp/x.qrl", false, "of the host example.com"},
        {"file://localhost.example/x", false, "of the host localhost.example"},
        {"file:///tmp/a%00b", false, "NUL byte"},
        {"file://", false, "path is empty"},
        {"file://localhost", false, "path is empty"},
        {"file://?x#/y", false, "path is empty"},
    };
    Arena arena = {};
    arena_start(&arena);
    for (const Case &c : cases) {
        Str path, why;
        EXPECT_EQ(app_path_from_argument(&arena, str_of(c.argument), &path, &why), c.ok) << c.argument;
        // Both results are read whatever the outcome, so the call has to set both: an empty reason
        // on success and an empty path on failure.
        std::string got = text_of(path), reason = text_of(why);
        if (c.ok) {
            EXPECT_EQ(got, c.path) << c.argument;
            EXPECT_EQ(reason, "") << c.argument;
        } else {
            EXPECT_EQ(got, "") << c.argument;
            EXPECT_NE(reason.find(c.path), std::string::npos) << c.argument << ": " << reason;
        }
    }
    arena_release(&arena);
}

// Turns paths into URLs and back. The last path mixes invalid UTF-8, control characters, quotes
// and URL delimiters, so anything left unescaped or decoded wrongly breaks the comparison.
TEST(AppLaunch, AFileUriGivesBackItsPath) {
    std::string paths[] = {
        "/",
        "/tmp/x.qrl",
        "/home/me/my builds/100% done #2?.qrl",
        bytes("/tmp/\xff\xfe\x01\x7f/caf\xc3\xa9+&=;:@!'()*,$[]\\\"<>`{}|^\t\n"),
    };
    Arena arena = {};
    arena_start(&arena);
    for (const std::string &p : paths) {
        Str url = app_file_url_from_path(&arena, str_of(p));
        std::string text = text_of(url);
        EXPECT_EQ(text.rfind("file:///", 0), 0u) << text;
        for (char c : text.substr(7)) {
            // strchr also finds the terminating NUL of its string, so a zero byte has to be ruled
            // out before it is called. The cast keeps bytes above 0x7f in the range that isalnum
            // accepts.
            EXPECT_TRUE(isalnum((unsigned char)c) || (c != 0 && strchr("/-._~%", c))) << "'" << c << "' in " << text;
        }
        Str path, why;
        EXPECT_TRUE(app_path_from_argument(&arena, url, &path, &why)) << text;
        EXPECT_EQ(text_of(path), p) << text;
    }
    // Pins the exact spelling, which the round trip alone would not: a space becomes `%20` and a
    // percent sign `%25`.
    EXPECT_EQ(text_of(app_file_url_from_path(&arena, str_lit("/a b/%"))), "file:///a%20b/%25");
    arena_release(&arena);
}

// ---- The launcher on the shells' PATH ------------------------------------------------

// Where the current PATH finds `program`; empty when nowhere.
static std::string which(const char *program) {
    // `command -v` is built into the shell, so this works even when PATH holds nothing but bash.
    // When the program is missing nothing is printed and the result is empty.
    std::string command = std::string("command -v ") + program + " 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return "";
    char buffer[4096];
    std::string out = fgets(buffer, sizeof(buffer), p) ? buffer : "";
    pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Answers for the PATH of the moment, so the result can change once path_with_bash_only has run.
static bool have_shell(const char *shell) { return !which(shell).empty(); }

// A HOME of its own for the shells, so the user's rc files are never read or written.
struct TempHome {
    // The variables are process-wide, so their old values are kept as copies for the destructor.
    // The flags tell an unset variable from one set to an empty string.
    std::string dir, saved_home, saved_zdotdir, saved_path;
    bool had_home = false, had_zdotdir = false;

    TempHome() {
        dir = make_temp_dir("qrl-home");
        const char *home = getenv("HOME"), *zdotdir = getenv("ZDOTDIR");
        // Copied before the first setenv, because changing the environment can invalidate the
        // pointers that getenv returned.
        if ((had_home = home != nullptr)) saved_home = home;
        if ((had_zdotdir = zdotdir != nullptr)) saved_zdotdir = zdotdir;
        saved_path = getenv("PATH") ? getenv("PATH") : "";
        setenv("HOME", dir.c_str(), 1);
        unsetenv("ZDOTDIR"); // else zsh would read the .zshrc there
    }
    // PATH has to be restored before remove_tree runs: after path_with_bash_only the shell would
    // not find `rm`, and the directory would stay behind.
    ~TempHome() {
        if (had_home) setenv("HOME", saved_home.c_str(), 1);
        else unsetenv("HOME");
        // Nothing to undo when it was not set before, since the constructor leaves it unset.
        if (had_zdotdir) setenv("ZDOTDIR", saved_zdotdir.c_str(), 1);
        setenv("PATH", saved_path.c_str(), 1);
        remove_tree(dir);
    }

    // `<dir>/<name>/qrl`, an executable file when `with_qrl`.
    std::string launcher(const std::string &name, bool with_qrl = true) {
        // The returned path ends in `/qrl` even when the file is not created, which gives the
        // tests a launcher that does not exist. Each name can be used once per home, as mkdir
        // fails on a second use.
        std::string bin = dir + "/" + name;
        EXPECT_EQ(mkdir(bin.c_str(), 0755), 0) << bin;
        if (with_qrl) test_write_file(bin + "/qrl", "#!/bin/sh\n", 0755);
        return bin + "/qrl";
    }
    std::string rc(const char *shell) { return dir + "/." + shell + "rc"; }

    // PATH becomes a directory that holds nothing but bash.
    void path_with_bash_only() {
        // bash has to be looked up before PATH is replaced, because the symlink needs its real
        // location.
        std::string bin = dir + "/path", bash = which("bash");
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(symlink(bash.c_str(), (bin + "/bash").c_str()), 0) << bash;
        setenv("PATH", bin.c_str(), 1);
    }
};

// What an interactive `shell` of the current HOME finds as `qrl`.
static std::string shell_finds_qrl(const char *shell) {
    // `-i` makes the shell read its rc file, which is what is being tested. The empty stdin keeps
    // it from waiting for input, and stderr is dropped because an interactive shell without a
    // terminal may complain there.
    std::string command = std::string(shell) + " -ic 'command -v qrl' </dev/null 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    // Keeps only the last line, since the rc file may print text of its own first: `hi\n/x/qrl`
    // gives `/x/qrl`. With no newline rfind returns npos, and adding 1 wraps it to 0, so the whole
    // output is kept.
    return out.substr(out.rfind('\n') + 1);
}

// The order matters: the report lists its shells in the same order, and the `installed` and
// `lines` arrays below are indexed by it.
static const char *const g_shells[] = {"zsh", "bash"};

static AppInstallReport install(const std::string &launcher) {
    AppInstallReport report;
    app_install_cli_tool(str_of(launcher), &report);
    return report;
}

// The report's outcome of `shell`, or -1 when it has none.
static int outcome_of(const AppInstallReport &report, const char *shell) {
    // Searches by name and only up to shell_count, which is 0 when the install was refused before
    // any shell was tried.
    for (U32 i = 0; i < report.shell_count; i++) {
        if (strcmp(report.shells[i].shell, shell) == 0) return report.shells[i].outcome;
    }
    return -1;
}

// The sheet's title and body, joined by " | ".
static std::string report_text(const AppInstallReport &report) {
    // The title and body are copied into `text` before the arena is released.
    Arena arena = {};
    arena_start(&arena);
    Str title, body;
    app_install_report_text(&arena, &report, &title, &body);
    std::string text = text_of(title) + " | " + text_of(body);
    arena_release(&arena);
    return text;
}

// Installs twice into a fresh HOME for each case. The first run must add one line that a real
// shell then acts on, and the second must find the launcher and leave the files as they are. The
// noisy rc files check that their output is not mistaken for the shell's answer.
TEST(AppLaunch, PutsTheLauncherOnEachShellsPathOnce) {
    bool zsh = have_shell("zsh");
    if (!zsh) printf("note: zsh is not installed; only bash is checked\n");
    struct Case {
        const char *what;
        std::string rc; // both rc files before
        bool bash_only; // PATH finds no zsh
    } cases[] = {
        {"a quiet rc file", "# mine\n", false},
        {"an rc file that prints a word", "echo hi\n", false},
        {"an rc file that prints a banner", "echo '*****'\necho 'Welcome to this machine'\necho\necho '*****'\necho\n",
         false},
        {"an rc file that prints a long line", "printf '%20000s\\n' x\n", false},
        {"a PATH without zsh", "# mine\n", true},
    };
    for (const Case &c : cases) {
        TempHome home;
        if (c.bash_only) home.path_with_bash_only();
        std::string launcher = home.launcher("Quorlin App");
        // Drops the 4 characters of `/qrl` to get the directory that belongs on the PATH.
        std::string dir = launcher.substr(0, launcher.size() - 4);
        // Indexed like g_shells, zsh first. bash is taken to be present in every case.
        bool installed[] = {zsh && !c.bash_only, true};
        for (int i = 0; i < 2; i++) {
            // A shell that is not installed gets no rc file, so the check below can tell whether
            // the install created one.
            if (installed[i]) test_write_file(home.rc(g_shells[i]), c.rc);
        }

        // Capturing starts right before the install and ends right after it, so only the install's
        // own output is compared.
        testing::internal::CaptureStdout();
        AppInstallReport report = install(launcher);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "starting cli install\nfinished cli install\n");
        EXPECT_STREQ(report.problem, "");
        // The leading newline keeps the line apart from an rc file whose last line is not ended.
        // The quotes are needed because the directory name `Quorlin App` holds a space.
        std::string line = "\nexport PATH=\"" + dir + ":$PATH\"\n";
        std::string lines[2];
        for (int i = 0; i < 2; i++) {
            const char *shell = g_shells[i];
            if (!installed[i]) {
                EXPECT_EQ(outcome_of(report, shell), APP_SHELL_NOT_INSTALLED) << c.what;
                EXPECT_FALSE(path_exists(home.rc(shell))) << c.what;
                lines[i] = std::string(shell) + ": not installed; skipped.";
                continue;
            }
            EXPECT_EQ(outcome_of(report, shell), APP_SHELL_ADDED) << c.what << " " << shell;
            EXPECT_EQ(test_read_file(home.rc(shell)), c.rc + line) << c.what << " " << shell;
            // Starts the shell anew, so this checks that the added line works and not merely that
            // it was written.
            EXPECT_EQ(shell_finds_qrl(shell), launcher) << c.what << " " << shell;
            lines[i] = std::string(shell) + ": qrl is now on the PATH (a line was added to ~/." + shell + "rc).";
        }
        EXPECT_EQ(report_text(report), "Command-line tool installed | " + lines[0] + "\n" + lines[1]) << c.what;

        // Both files are kept as they are after the first install. A second line for the same
        // directory would show up as a difference.
        std::string zshrc = test_read_file(home.rc("zsh")), bashrc = test_read_file(home.rc("bash"));
        report = install(launcher);
        EXPECT_EQ(test_read_file(home.rc("zsh")), zshrc) << c.what;
        EXPECT_EQ(test_read_file(home.rc("bash")), bashrc) << c.what;
        EXPECT_EQ(outcome_of(report, "zsh"), installed[0] ? APP_SHELL_FOUND : APP_SHELL_NOT_INSTALLED) << c.what;
        EXPECT_EQ(outcome_of(report, "bash"), APP_SHELL_FOUND) << c.what;
        if (installed[0]) {
            EXPECT_EQ(report_text(report), "Command-line tool installed | zsh: already finds qrl.\nbash: already finds qrl.");
        }
    }
}

// The install adds its line, asks the shell, and must restore the rc file byte for byte when the
// shell still does not find the launcher.
TEST(AppLaunch, TakesOutALineThatDoesNotFindTheLauncher) {
    TempHome home;
    std::string before = "# mine\nalias ll='ls -l'\n";
    for (const char *shell : g_shells) test_write_file(home.rc(shell), before);
    // Two ways to fail: here the directory exists but holds no `qrl`, while below not even the
    // directory exists.
    std::string missing_file = home.launcher("no-qrl", false);
    std::string missing_dir = home.dir + "/nowhere/qrl";
    for (const std::string &launcher : {missing_file, missing_dir}) {
        AppInstallReport report = install(launcher);
        for (const char *shell : g_shells) {
            EXPECT_EQ(test_read_file(home.rc(shell)), before) << shell << " " << launcher;
            int expected = have_shell(shell) ? APP_SHELL_DID_NOT_HELP : APP_SHELL_NOT_INSTALLED;
            EXPECT_EQ(outcome_of(report, shell), expected) << shell;
        }
        std::string text = report_text(report);
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        EXPECT_EQ(text.rfind("Couldn't install the command-line tool | ", 0), 0u) << text;
        // The newline in front shows that bash's line comes after another one, so zsh is reported
        // too, whether or not it is installed.
        EXPECT_NE(text.find("\nbash: adding a line to ~/.bashrc did not help; it was taken out again."), std::string::npos)
            << text;
    }
}

TEST(AppLaunch, WritesNoPathLineThatAShellWouldReadAsCode) {
    TempHome home;
    for (const char *shell : g_shells) test_write_file(home.rc(shell), "# mine\n");
    // Relative paths are refused as well, since a PATH entry made from one would depend on the
    // shell's current directory.
    std::vector<std::string> launchers = {"bin/qrl", "qrl"};
    // These characters keep a meaning inside double quotes, where the rc line puts the directory.
    // The launchers really exist and are executable, so only their names can be the cause of the
    // refusal.
    for (const char *name : {"a\"b", "a\\b", "a$HOME", "a`id`"}) launchers.push_back(home.launcher(name));
    for (const std::string &launcher : launchers) {
        AppInstallReport report = install(launcher);
        for (const char *shell : g_shells) EXPECT_EQ(test_read_file(home.rc(shell)), "# mine\n") << shell << " " << launcher;
        // No shell has an outcome because the path is rejected as a whole, before any rc file is
        // touched.
        EXPECT_EQ(report.shell_count, 0u) << launcher;
        EXPECT_EQ(report_text(report), std::string("Couldn't install the command-line tool | ") + report.problem);
        // The problem must name the directory. For plain `qrl` the subtraction 3 - 4 wraps to the
        // largest size_t, and substr then keeps the whole string, so the text must hold `qrl`
        // itself.
        EXPECT_NE(strstr(report.problem, launcher.substr(0, launcher.size() - 4).c_str()), nullptr) << report.problem;
    }
}

// One shell's failure must not stop the other from being set up. Each installed shell takes a turn
// as the blocked one.
TEST(AppLaunch, GoesOnWhenAnRcFileCannotBeOpened) {
    for (const char *blocked : g_shells) {
        if (!have_shell(blocked)) continue;
        TempHome home;
        std::string launcher = home.launcher("bin");
        // A directory in place of the rc file cannot be opened for writing even by root, which
        // file permissions alone would not ensure.
        ASSERT_EQ(mkdir(home.rc(blocked).c_str(), 0755), 0);
        AppInstallReport report = install(launcher);
        struct stat st;
        EXPECT_TRUE(stat(home.rc(blocked).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        EXPECT_EQ(outcome_of(report, blocked), APP_SHELL_FAILED);
        std::string text = report_text(report);
        EXPECT_NE(text.find(std::string(blocked) + ": couldn't write ~/." + blocked + "rc: Is a directory."),
                  std::string::npos)
            << text;
        const char *other = strcmp(blocked, "zsh") == 0 ? "bash" : "zsh";
        // Without the other shell nothing was installed at all, so the title for a partial success
        // does not apply.
        if (!have_shell(other)) continue;
        EXPECT_EQ(text.rfind("Command-line tool installed for some shells only | ", 0), 0u) << text;
        // This rc file did not exist before, so it is created and holds nothing but the added
        // line.
        EXPECT_EQ(test_read_file(home.rc(other)), "\nexport PATH=\"" + home.dir + "/bin:$PATH\"\n") << other;
        EXPECT_EQ(shell_finds_qrl(other), launcher) << other;
    }
}

// ---- One instance per user ----------------------------------------------------------

// The URLs a listener was handed. Listener threads outlive their test, so inboxes are
// never freed.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> urls;

    // Waits until `count` URLs came, at most 10 s.
    std::vector<std::string> wait_for(size_t count) {
        // The predicate is checked under the lock, so URLs that came before the call count too. On
        // a timeout the URLs received so far are returned, which makes the caller's comparison
        // fail instead of hanging the test.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return urls.size() >= count; });
        return urls;
    }
};

// Runs on the listener's thread and owns `url`, which it has to free after copying it. The lock is
// released before the notification, so a woken waiter can take it at once.
static void inbox_take(char *url, void *user_data) {
    Inbox *inbox = (Inbox *)user_data;
    {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->urls.push_back(url);
    }
    free(url);
    inbox->changed.notify_all();
}

// A listener on a socket in a directory of its own, and the URLs it was handed.
struct TestInstance {
    // Members are initialised in the order they are declared, and each one uses those before it,
    // so the order must stay: directory, path, inbox, then the listener that needs both.
    std::string dir = make_temp_dir("qrl-instance");
    std::string path = dir + "/app.sock";
    Inbox *inbox = new Inbox;
    bool listening = app_instance_listen(str_of(path), inbox_take, inbox);
    // Removes only the files. The inbox is left alone because the listener's thread may still use
    // it.
    ~TestInstance() { remove_tree(dir); }
};

// A connection to the listener at `path`, whose reads give up after 10 s.
static int raw_connect(const std::string &path) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    // Limits each recv to 10 s, so a listener that keeps a peer forever makes a test fail with
    // EAGAIN instead of blocking it.
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// The listener of `instance` still takes a URL, and has acted on no other before it.
static void expect_takes_only(const TestInstance &instance, const std::string &url) {
    EXPECT_TRUE(app_instance_hand_off(str_of(instance.path), str_of(url)));
    // The whole list must equal this one URL. One wrongly acted on earlier would already stand in
    // front of it.
    EXPECT_EQ(instance.inbox->wait_for(1), std::vector<std::string>{url});
}

// A socket file that nobody listens on any more.
static void make_stale_socket(const std::string &path) {
    // bind creates the socket file and close does not remove it. Afterwards the path exists, but
    // connecting to it is refused.
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&address, sizeof(address)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);
}

static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(AppLaunch, InstanceSocketIsInTheRuntimeDir) {
    std::string dir = make_temp_dir("qrl-runtime");
    const char *saved = getenv("XDG_RUNTIME_DIR");
    // Copied because the setenv below can invalidate the pointer. `saved` itself is then only
    // tested for null.
    std::string saved_value = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    Arena arena = {};
    arena_start(&arena);
    Str path, error;
    EXPECT_TRUE(app_instance_socket_path(&arena, &path, &error));
    EXPECT_EQ(text_of(path), dir + "/quorlin-app.sock");
    arena_release(&arena);
    if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    remove_tree(dir);
}

TEST(AppLaunch, OneInstanceTakesTheUrlsInOrder) {
    std::string dir = make_temp_dir("qrl-instance");
    std::string path = dir + "/app.sock";
    Inbox *inbox = new Inbox;
    ASSERT_TRUE(app_instance_listen(str_of(path), inbox_take, inbox));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may connect, whatever the umask of the process is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // 64 KiB is the largest URL that is taken. One byte more is refused, and so is an empty one.
    std::string largest(64 * 1024, 'x');
    std::vector<std::string> urls = {"quorlin://record?pid=123", "quorlin://record?end=1", largest};
    for (const std::string &url : urls) EXPECT_TRUE(app_instance_hand_off(str_of(path), str_of(url)));
    EXPECT_FALSE(app_instance_hand_off(str_of(path), str_of(largest + "x")));
    EXPECT_FALSE(app_instance_hand_off(str_of(path), str_lit("")));
    // Each hand-off finishes before the next begins, so the order is fixed. The two refused URLs
    // must not appear in it.
    EXPECT_EQ(inbox->wait_for(urls.size()), urls);

    // A second listener on a live socket must fail without harming the first. The next hand-off
    // shows that the path still leads to the first inbox.
    Inbox *second = new Inbox;
    EXPECT_FALSE(app_instance_listen(str_of(path), inbox_take, second));
    EXPECT_TRUE(app_instance_hand_off(str_of(path), str_lit("quorlin://record?pid=9")));
    urls.push_back("quorlin://record?pid=9");
    EXPECT_EQ(inbox->wait_for(urls.size()), urls);
    EXPECT_TRUE(second->urls.empty());
    remove_tree(dir);
}

// A dead socket file may be replaced, but a regular file at the path must survive with its
// content, and listening there fails.
TEST(AppLaunch, ReplacesAStaleSocketButNotAFile) {
    std::string dir = make_temp_dir("qrl-instance");
    std::string path = dir + "/app.sock", file = dir + "/file.sock";
    make_stale_socket(path);
    Inbox *inbox = new Inbox;
    ASSERT_TRUE(app_instance_listen(str_of(path), inbox_take, inbox));
    EXPECT_TRUE(app_instance_hand_off(str_of(path), str_lit("quorlin://record?pid=1")));
    EXPECT_EQ(inbox->wait_for(1), std::vector<std::string>{"quorlin://record?pid=1"});

    test_write_file(file, "keep");
    EXPECT_FALSE(app_instance_listen(str_of(file), inbox_take, inbox));
    EXPECT_EQ(test_read_file(file), "keep");
    remove_tree(dir);
}

TEST(AppLaunch, InstanceSurvivesBadPeers) {
    TestInstance instance;
    ASSERT_TRUE(instance.listening);
    const std::string &path = instance.path;
    // A message is a 4-byte length, lowest byte first, followed by the URL. `\x0a\0\0\0abc`
    // announces 10 bytes and delivers 3, and four `\xff` bytes announce 4294967295.
    struct Peer {
        const char *what;
        std::string bytes;
        bool stays; // keeps the connection open without sending more
    } peers[] = {
        {"nothing", "", false},
        {"garbage", "\x01\x02\x03", false},
        {"a huge length", "\xff\xff\xff\xff" "abc", true},
        {"a zero length", bytes("\0\0\0\0"), true},
        {"a NUL in the URL", bytes("\x03\0\0\0a\0b"), true},
        {"less than its length, then silence", bytes("\x0a\0\0\0abc"), true},
    };
    for (const Peer &peer : peers) {
        int fd = raw_connect(path);
        ASSERT_GE(fd, 0) << peer.what;
        ASSERT_EQ(send(fd, peer.bytes.data(), peer.bytes.size(), MSG_NOSIGNAL), (ssize_t)peer.bytes.size());
        // Ends only the sending side, so the listener sees the end of the data while this peer can
        // still receive. A peer that stays relies on the listener to give up.
        if (!peer.stays) shutdown(fd, SHUT_WR);
        // The listener drops the peer (at the latest after its receive timeout), no ack.
        // Closed with bytes unread, a socket resets its peer instead of ending it.
        char got;
        // Any byte received would be an acknowledgement and gives 1. If the listener kept the
        // peer, recv would fail with EAGAIN after 10 s, which the expectation rejects as well.
        ssize_t n = recv(fd, &got, 1, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << peer.what << ": " << n << " " << strerror(errno);
        close(fd);
    }
    // After all the bad peers the listener must still work, and none of their bytes may have
    // reached the inbox as a URL.
    expect_takes_only(instance, "quorlin://record?pid=2");
}

// The listener acts on a URL only once its sender confirms it got the ack.
TEST(AppLaunch, InstanceDropsAUrlItsSenderDidNotConfirm) {
    TestInstance instance;
    ASSERT_TRUE(instance.listening);
    const std::string &path = instance.path;
    struct Sender {
        const char *what;
        std::string after_ack;
        bool leaves;
    } senders[] = {
        {"leaves after the ack", "", true},
        {"stays silent after the ack", "", false},
        {"answers the ack with another byte", "n", false},
    };
    std::string url = "quorlin://record?pid=7";
    // The URL has 22 characters, so the header is the byte 22 and three zeros. Writing the length
    // as a single byte works for URLs shorter than 256.
    std::string message = std::string(1, (char)url.size()) + bytes("\0\0\0") + url;
    for (const Sender &sender : senders) {
        int fd = raw_connect(path);
        ASSERT_GE(fd, 0) << sender.what;
        ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), (ssize_t)message.size());
        char ack = 0;
        ASSERT_EQ(recv(fd, &ack, 1, 0), 1) << sender.what;
        EXPECT_EQ(ack, 'y');
        // This is the point where a real sender confirms. Each case withholds that in its own way:
        // closing, silence, or a wrong byte.
        if (!sender.after_ack.empty()) send(fd, sender.after_ack.data(), sender.after_ack.size(), MSG_NOSIGNAL);
        // The listener gives up on one that stays (at the latest after its wait for the confirmation).
        EXPECT_TRUE(sender.leaves || recv(fd, &ack, 1, 0) == 0) << sender.what;
        close(fd);
    }
    expect_takes_only(instance, "quorlin://record?pid=8");
}

// A sender that gave up while the listener was held by others becomes a window of its
// own: the listener must not act on its URL when it gets to it.
TEST(AppLaunch, ASenderThatGaveUpIsNotActedFor) {
    TestInstance instance;
    ASSERT_TRUE(instance.listening);
    const std::string &path = instance.path;
    // Each silent peer holds the listener for its receive timeout (1 s): three outlast a
    // sender's 2 s, and free it before a sender that starts then gives up.
    int silent[3];
    // connect succeeds as soon as the kernel queues the connection, before the listener accepts
    // it. All three are therefore in the queue ahead of the hand-off below.
    for (int &fd : silent) ASSERT_GE(fd = raw_connect(path), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(app_instance_hand_off(str_of(path), str_lit("quorlin://record?pid=5")));
    // Shows that the sender waited for its time to run out, and did not fail for some quicker
    // reason such as a refused connection.
    EXPECT_GT(seconds_since(start), 1.5);
    // This sender starts at about 2 s and the listener gets free at about 3 s, within the sender's
    // own limit. The abandoned connection for pid 5 comes first in the queue and must be dropped
    // without its URL being delivered.
    expect_takes_only(instance, "quorlin://record?pid=6");
    for (int fd : silent) close(fd);
}

TEST(AppLaunch, HandOffFailsQuicklyWithoutAListener) {
    std::string dir = make_temp_dir("qrl-instance");
    std::string stale = dir + "/stale.sock";
    make_stale_socket(stale);
    // No file at all, a socket without a listener, and a name longer than the sun_path field can
    // hold.
    for (const std::string &path : {dir + "/none.sock", stale, dir + "/" + std::string(200, 'x')}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(app_instance_hand_off(str_of(path), str_lit("quorlin://record?pid=3")));
        // Well below the 2 s a sender waits for a busy listener, so none of these failures may go
        // through that wait.
        EXPECT_LT(seconds_since(start), 1.0);
    }
    remove_tree(dir);
}

TEST(AppLaunch, HandsNothingToAListenerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
    std::string dir = make_temp_dir("qrl-instance");
    // mkdtemp gives access to its owner only, and the child has to create its socket here as
    // another user.
    chmod(dir.c_str(), 0777);
    std::string path = dir + "/app.sock";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // Lets the child report that it is listening. Without it the hand-off could fail merely
    // because no socket was there yet.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    // The child leaves with _exit in its error paths, so it does not run the exit handlers or
    // flush the buffers it shares with the test process.
    if (child == 0) {
        // A listener that would take anything, as `nobody`.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Leaves the socket open to all users, so its permissions cannot be what makes the
        // hand-off fail.
        umask(0);
        if (bind(fd, (struct sockaddr *)&address, sizeof(address)) != 0 || listen(fd, 4) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) {
            int peer = accept(fd, NULL, NULL);
            char buffer[256];
            // Answers with the `y` that a real listener sends. A sender that did not look at the
            // owner would take it as an acknowledgement.
            if (read(peer, buffer, sizeof(buffer)) > 0 && write(peer, "y", 1) != 1) _exit(1);
            close(peer);
        }
    }
    // With the parent's copy closed, a child that exits early ends the pipe, and the read below
    // returns 0 instead of blocking.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_FALSE(app_instance_hand_off(str_of(path), str_lit("quorlin://record?pid=4")));
    // The child loops without end, so it has to be killed, and waitpid then collects it so that no
    // zombie is left.
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    remove_tree(dir);
}
