// End-to-end tests of the launcher: real builds recorded headless through the real
// recorder (started cold by the launcher on a private socket), opened with capture_open.
#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <algorithm>
#include <map>
#include <tuple>
#include <set>

#include "ipc/ipc_socket.h"
#include "model/save_open.h"
#include "support/qrl_run.h"
#include "support/fake_recorder.h"
#include "support/kernel_probe.h"
#include "support/test_files.h"
#include "support/user_sandbox.h"

static std::string g_dir;    // per-suite scratch directory
static std::string g_socket; // the private recorder socket

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// Runs argv with stdout and stderr captured; `group` puts it in a process group of its own.
static pid_t spawn(const std::vector<std::string> &argv, const std::string &tag, bool group = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if (group) setpgid(0, 0);
        int out = open((g_dir + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((g_dir + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back((char *)a.c_str());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(126);
    }
    return pid;
}

static Result finish(pid_t pid, const std::string &tag) {
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = test_read_file(g_dir + "/" + tag + ".out");
    r.err = test_read_file(g_dir + "/" + tag + ".err");
    return r;
}

static std::string qrl() { return std::string(QRL_BUILD_DIR) + "/qrl"; }

static Result record(const std::string &file, std::vector<std::string> command, const std::string &tag = "run") {
    std::vector<std::string> argv = {qrl(), "-o", file, "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return finish(spawn(argv, tag), tag);
}

struct Opened {
    Capture c;
    bool ok;
    explicit Opened(const std::string &path) { ok = capture_open(Str{(U8 *)path.c_str(), (I64)path.size()}, &c) == 0; }
    ~Opened() {
        if (ok) capture_free(&c);
    }
    std::vector<Process *> all() {
        std::vector<Process *> out, stack;
        for (Process *p = c.first_root; p; p = p->next_sibling) stack.push_back(p);
        while (!stack.empty()) {
            Process *p = stack.back();
            stack.pop_back();
            out.push_back(p);
            for (Process *k = p->first_child; k; k = k->next_sibling) stack.push_back(k);
        }
        return out;
    }
    std::string text(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }
    std::string exe(ProcessImage *i) { return text(capture_string(&c, i->executable)); }
    std::string base(ProcessImage *i) {
        std::string e = exe(i);
        return e.substr(e.rfind('/') + 1);
    }
    std::string summary(ProcessImage *i) { return text(process_image_summary(&c, i)); }
    std::set<std::string> files(FileNode *f) {
        std::set<std::string> s;
        for (; f; f = f->next) s.insert(text(string_set_get(&c.strings, f->path)));
        return s;
    }
    std::vector<std::string> args(ProcessImage *i) {
        std::vector<std::string> a;
        for (U32 k = 0; k < i->arg_count; k++) a.push_back(text(i->args[k]));
        return a;
    }
};

struct Launcher : ::testing::Test {
    static void SetUpTestSuite() { test_private_recorder_start("launcher-test", &g_dir, &g_socket); }
    static void TearDownTestSuite() { test_private_recorder_end(g_dir, g_socket); }
};

// ---- A real C project built by make -j2 ----------------------------------------------

static const int kSources = 30;

static void write_project(const std::string &dir, bool failing) {
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/include").c_str(), 0755);
    mkdir((dir + "/src").c_str(), 0755);
    test_write_file(dir + "/include/a.h", "#pragma once\n#define A_VALUE 1\n");
    test_write_file(dir + "/include/b.h", "#pragma once\n#include \"a.h\"\n#define B_VALUE (A_VALUE + 1)\n");
    test_write_file(dir + "/include/c.h", "#pragma once\nint util_sum(int);\n");
    std::string objects, lib_objects, decls, calls;
    for (int i = 0; i < kSources; i++) {
        std::string headers = i % 3 == 0 ? "#include \"a.h\"\n" : i % 3 == 1 ? "#include \"b.h\"\n" : "#include \"b.h\"\n#include \"c.h\"\n";
        std::string body = "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + " + A_VALUE; }\n";
        if (failing && i == 5) body = "int f5(void) { return this does not compile; }\n";
        test_write_file(dir + "/src/f" + std::to_string(i) + ".c", headers + body);
        (i < 10 ? lib_objects : objects) += " f" + std::to_string(i) + ".o";
        decls += "int f" + std::to_string(i) + "(void);\n";
        calls += " + f" + std::to_string(i) + "()";
    }
    test_write_file(dir + "/src/main.c", "#include \"b.h\"\n" + decls + "int main(void) { return (0" + calls + ") == 0; }\n");
    test_write_file(dir + "/Makefile",
         "CC = cc\nCFLAGS = -O0 -Iinclude\n"
         "app: main.o" + objects + " libutil.a\n\t$(CC) -o app main.o" + objects + " libutil.a\n"
         "libutil.a:" + lib_objects + "\n\tar rcs libutil.a" + lib_objects + "\n"
         "%.o: src/%.c\n\t$(CC) $(CFLAGS) -c src/$*.c -o $@\n"
         "clean:\n\trm -f *.o libutil.a app\n");
}

// Processes a command runs, counted independently: every pid strace sees exec or exit.
static size_t count_processes_with_strace(const std::vector<std::string> &command, const std::string &tag) {
    std::string trace = g_dir + "/" + tag + ".strace";
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve,exit_group", "-o", trace};
    argv.insert(argv.end(), command.begin(), command.end());
    finish(spawn(argv, tag), tag);
    std::set<long> pids;
    std::string text = test_read_file(trace);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        if (line.find("execve(") != std::string::npos || line.find("exit_group(") != std::string::npos ||
            line.find("+++ killed") != std::string::npos)
            pids.insert(atol(line.c_str()));
        at = nl + 1;
    }
    return pids.size();
}

TEST_F(Launcher, RecordsACProjectFaithfully) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    std::string project = g_dir + "/project";
    write_project(project, false);
    std::vector<std::string> make = {"/usr/bin/make", "-s", "-j2", "-C", project};
    std::string file = g_dir + "/project.qrl";
    Result r = record(file, make);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("qrl: saved " + file + ": "), std::string::npos) << r.err;
    ASSERT_EQ(access((project + "/app").c_str(), X_OK), 0);

    Opened o(file);
    ASSERT_TRUE(o.ok);
    std::vector<std::string> clean = {"/usr/bin/make", "-s", "-C", project, "clean"};
    finish(spawn(clean, "clean"), "clean");
    size_t expected = count_processes_with_strace(make, "strace");
    EXPECT_EQ(o.c.process_count, expected);
    EXPECT_FALSE(o.c.has_dropped_events);

    Process *root = o.c.first_root;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->next_sibling, nullptr);
    EXPECT_EQ(o.base(root->last_image), "make");
    EXPECT_EQ(root->exit_kind, EXIT_KIND_EXITED);
    EXPECT_EQ(root->exit_value, 0);

    int compiles = 0, links = 0, archives = 0;
    for (Process *p : o.all()) {
        EXPECT_EQ(p->exit_kind, EXIT_KIND_EXITED) << p->pid;
        EXPECT_EQ(p->exit_value, 0) << p->pid;
        ProcessImage *image = p->last_image;
        if (image == &p->first_image) continue;
        std::vector<std::string> args = o.args(image);
        std::string base = o.base(image);
        if (base == "cc" && std::find(args.begin(), args.end(), "-c") != args.end()) {
            compiles++;
            std::string source = args[args.size() - 3]; // ... -c src/fN.c -o fN.o
            std::string name = source.substr(source.rfind('/') + 1);
            EXPECT_EQ(o.summary(image), name);
            // Within the compile's subtree (cc1 and as), the source and its headers are read
            // and the object written.
            std::set<std::string> read, written;
            std::vector<Process *> stack = {p};
            while (!stack.empty()) {
                Process *q = stack.back();
                stack.pop_back();
                for (auto &f : o.files(q->files_read)) read.insert(f);
                for (auto &f : o.files(q->files_written)) written.insert(f);
                for (Process *k = q->first_child; k; k = k->next_sibling) stack.push_back(k);
            }
            std::string stem = name.substr(0, name.size() - 2);
            EXPECT_TRUE(read.count(project + "/src/" + name)) << name;
            EXPECT_TRUE(read.count(project + "/include/a.h")) << name;
            int n = stem == "main" ? -1 : atoi(stem.c_str() + 1);
            if (n < 0 || n % 3 != 0) {
                EXPECT_TRUE(read.count(project + "/include/b.h")) << name;
            }
            if (n % 3 == 2) {
                EXPECT_TRUE(read.count(project + "/include/c.h")) << name;
            }
            EXPECT_TRUE(written.count(project + "/" + stem + ".o")) << name;
        } else if (base == "cc") {
            links++;
            EXPECT_EQ(o.summary(image), "cc " + std::to_string(kSources - 10 + 2) + " Files → app");
        } else if (base == "ar") {
            archives++;
            EXPECT_EQ(o.summary(image), "ar");
            EXPECT_TRUE(o.files(p->files_written).count(project + "/libutil.a"));
        }
    }
    EXPECT_EQ(compiles, kSources + 1);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(archives, 1);
}

TEST_F(Launcher, AFailingStepIsRecordedWithItsExitCodes) {
    std::string project = g_dir + "/failing";
    write_project(project, true);
    std::string file = g_dir + "/failing.qrl";
    Result r = record(file, {"/usr/bin/make", "-s", "-k", "-j2", "-C", project});
    EXPECT_EQ(r.status, 2) << r.err;
    Opened o(file);
    ASSERT_TRUE(o.ok);
    ASSERT_NE(o.c.first_root, nullptr);
    EXPECT_EQ(o.c.first_root->exit_kind, EXIT_KIND_EXITED);
    EXPECT_EQ(o.c.first_root->exit_value, 2);
    int failed_compiles = 0;
    for (Process *p : o.all()) {
        ProcessImage *image = p->last_image;
        if (image == &p->first_image || o.base(image) != "cc") continue;
        if (o.summary(image) == "f5.c") {
            failed_compiles++;
            EXPECT_EQ(p->exit_kind, EXIT_KIND_EXITED);
            EXPECT_EQ(p->exit_value, 1);
        } else if (o.summary(image).size() <= 8) {
            EXPECT_EQ(p->exit_value, 0) << o.summary(image);
        }
    }
    EXPECT_EQ(failed_compiles, 1);
}

TEST_F(Launcher, BackgroundJobSignalAndMissingCommand) {
    struct Row {
        std::vector<std::string> command;
        int status;
        U8 root_kind;
        I64 root_value;
        size_t processes;
        const char *err;
    };
    Row rows[] = {
        {{"/bin/sh", "-c", "sleep 1 & wait"}, 0, EXIT_KIND_EXITED, 0, 2, nullptr},
        {{"/bin/sh", "-c", "kill -9 $$"}, 137, EXIT_KIND_SIGNALED, 9, 1, nullptr},
        // A root that never runs a program enters no process (only its exit arrives), but the
        // recording is still saved.
        {{"no-such-command-qrl"}, 127, 0, 0, 0, "qrl: no-such-command-qrl: command not found\n"},
        {{"/tmp"}, 126, 0, 0, 0, "qrl: /tmp: Permission denied\n"},
    };
    for (const Row &row : rows) {
        std::string file = g_dir + "/row.qrl";
        unlink(file.c_str());
        Result r = record(file, row.command);
        EXPECT_EQ(r.status, row.status) << row.command[0];
        if (row.err) {
            EXPECT_EQ(r.err.substr(0, strlen(row.err)), row.err);
        }
        // A command that could not be run leaves no exit to wait for.
        EXPECT_EQ(r.err.find("waiting for the recorder"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no events dropped"), std::string::npos) << r.err;
        Opened o(file);
        ASSERT_TRUE(o.ok) << row.command[0];
        EXPECT_EQ(o.c.process_count, row.processes) << row.command[0];
        if (row.processes == 0) continue;
        ASSERT_NE(o.c.first_root, nullptr);
        EXPECT_EQ(o.c.first_root->exit_kind, row.root_kind) << row.command[0];
        EXPECT_EQ(o.c.first_root->exit_value, row.root_value) << row.command[0];
        if (row.processes == 2) {
            Process *sleeper = o.c.first_root->first_child;
            ASSERT_NE(sleeper, nullptr);
            EXPECT_EQ(o.base(sleeper->last_image), "sleep");
            EXPECT_GE(sleeper->end_time - process_start_time(sleeper), 900000000ll);
        }
    }
}

TEST_F(Launcher, TwoRecordingsAtOnceEachGetTheirOwnTree) {
    std::string a = g_dir + "/a.qrl", b = g_dir + "/b.qrl";
    pid_t pa = spawn({qrl(), "-o", a, "/bin/sh", "-c", "for i in 1 2 3 4 5; do /bin/echo alpha$i; done"}, "a");
    pid_t pb = spawn({qrl(), "-o", b, "/bin/sh", "-c", "for i in 1 2 3 4 5; do /bin/echo beta$i; done"}, "b");
    Result ra = finish(pa, "a"), rb = finish(pb, "b");
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    for (auto [file, word, other] : {std::tuple{a, "alpha", "beta"}, std::tuple{b, "beta", "alpha"}}) {
        Opened o(file);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.c.process_count, 6u);
        int echoes = 0;
        for (Process *p : o.all()) {
            for (ProcessImage *i = &p->first_image; i; i = i->next) {
                for (auto &arg : o.args(i)) {
                    EXPECT_EQ(arg.find(other), std::string::npos) << file;
                    if (arg.rfind(word, 0) == 0) echoes++;
                }
            }
        }
        EXPECT_EQ(echoes, 5) << file;
    }
}

TEST_F(Launcher, InterruptReachesTheBuildAndTheRecordingIsSaved) {
    std::string file = g_dir + "/interrupted.qrl";
    pid_t pid = spawn({qrl(), "-o", file, "/bin/sh", "-c", "sleep 30; echo not reached"}, "int", true);
    // Wait until the recorder follows sleep, then interrupt the whole group as a terminal would.
    for (int i = 0; i < 100 && system(("pgrep -g " + std::to_string(pid) + " -x sleep >/dev/null").c_str()) != 0; i++)
        usleep(50000);
    usleep(200000);
    kill(-pid, SIGINT);
    Result r = finish(pid, "int");
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, "");
    Opened o(file);
    ASSERT_TRUE(o.ok) << r.err;
    EXPECT_EQ(o.c.process_count, 2u);
    ASSERT_NE(o.c.first_root, nullptr);
    EXPECT_EQ(o.c.first_root->exit_kind, EXIT_KIND_SIGNALED);
    EXPECT_EQ(o.c.first_root->exit_value, SIGINT);
}

// A recorder that lags (busy starting another recording, say) delivers the root's exit
// late: the launcher waits for it, and the root is saved as the process that ended it
// was, not as one still running.
TEST_F(Launcher, ARootsLateExitIsWaitedFor) {
    std::string socket = g_dir + "/lagging.sock", file = g_dir + "/late.qrl";
    FakeRecorder fake(socket);
    setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
    pid_t pid = spawn({qrl(), "-o", file, "/bin/sh", "-c", "exit 5"}, "late");
    setenv("QRL_EXTENSION_SOCKET", g_socket.c_str(), 1);
    fake.accept_one();
    IpcMessage start = fake.next_call();
    ASSERT_EQ(method(start), IPC_METHOD_START_CAPTURE);
    I32 root = (I32)ipc_archive_get_i64(&start.args, IPC_KEY_PID);
    fake.reply(start.reply_id, EXTENSION_REPLY_SUCCESS);
    Event e;
    event_init(&e);
    e.type = EVENT_EXEC, e.pid = root, e.timestamp = os_now_unix_ns();
    Str args[] = {str_lit("sh"), str_lit("-c"), str_lit("exit 5")};
    e.exec_args2 = StrArray{args, 3};
    e.exec_dyld_exec_path = str_lit("/bin/sh");
    fake.event(e);
    // The root is gone (the launcher reaped it) well before its exit event comes.
    for (int i = 0; i < 500 && kill(root, 0) == 0; i++) usleep(10000);
    sleep(3);
    event_init(&e);
    e.type = EVENT_EXIT, e.pid = root, e.timestamp = os_now_unix_ns(), e.exit_status = 5 << 8;
    fake.event(e);
    Result r = finish(pid, "late");
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("waiting for the recorder to deliver its last events"), std::string::npos) << r.err;
    Opened o(file);
    ASSERT_TRUE(o.ok) << r.err;
    ASSERT_NE(o.c.first_root, nullptr);
    EXPECT_EQ(o.c.first_root->exit_kind, EXIT_KIND_EXITED);
    EXPECT_EQ(o.c.first_root->exit_value, 5);
}

// Ctrl-C during the start ends the command before the launcher lets it run: the
// launcher says so, saves what there is, and exits as the command did, where a write
// to the ended command's pipe would have ended it silently (SIGPIPE).
TEST_F(Launcher, ACommandEndedDuringTheStartIsReported) {
    std::string socket = g_dir + "/interrupting.sock", file = g_dir + "/interrupted-start.qrl";
    FakeRecorder fake(socket);
    setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
    pid_t pid = spawn({qrl(), "-o", file, "/bin/echo", "never"}, "start");
    setenv("QRL_EXTENSION_SOCKET", g_socket.c_str(), 1);
    fake.accept_one();
    IpcMessage start = fake.next_call();
    ASSERT_EQ(method(start), IPC_METHOD_START_CAPTURE);
    I32 root = (I32)ipc_archive_get_i64(&start.args, IPC_KEY_PID);
    kill(root, SIGINT);
    for (int i = 0; i < 500 && kill(root, 0) == 0; i++) {
        // Ended once the launcher reaps it; it cannot before the reply, so look at its state.
        if (test_read_file("/proc/" + std::to_string(root) + "/stat").find(") Z ") != std::string::npos) break;
        usleep(10000);
    }
    fake.reply(start.reply_id, EXTENSION_REPLY_SUCCESS);
    Event e;
    event_init(&e);
    e.type = EVENT_EXIT, e.pid = root, e.timestamp = os_now_unix_ns(), e.exit_status = SIGINT;
    fake.event(e);
    Result r = finish(pid, "start");
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("qrl: the command was ended before it started\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    Opened o(file);
    EXPECT_TRUE(o.ok) << r.err;
}

TEST_F(Launcher, UnwritableOutputStopsBeforeAnythingRuns) {
    std::string marker = g_dir + "/marker";
    struct Row {
        std::string output;
        const char *err;
    };
    Row rows[] = {
        {"/nonexistent-dir/x.qrl", "qrl: cannot write the recording to '/nonexistent-dir/x.qrl': No such file or directory\n"},
        {g_dir, nullptr},
    };
    for (const Row &row : rows) {
        Result r = record(row.output, {"/usr/bin/touch", marker});
        EXPECT_EQ(r.status, 1);
        if (row.err) {
            EXPECT_EQ(r.err, row.err);
        }
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
    Result usage = finish(spawn({qrl(), "-o"}, "usage"), "usage");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "qrl: -o needs a file name (see qrl --help)\n");
}

// A program name, an argument or a path can hold what sets a terminal's title, clears its
// screen or makes up a line: what qrl and quorlin say of them, and qrl --print of what a
// real recording holds, show it escaped.
TEST_F(Launcher, QuotedTextCannotActOnTheTerminal) {
    const std::string evil = "\x1B]0;owned\x07\x1B[2J\n", shown = "\\x1b]0;owned\\x07\\x1b[2J\\n";
    std::string program = g_dir + "/" + evil, file = g_dir + "/" + evil + ".qrl";
    ASSERT_EQ(symlink("/bin/true", program.c_str()), 0);
    std::string quorlin = std::string(QRL_BUILD_DIR) + "/quorlin";
    struct Row {
        std::vector<std::string> argv;
        int status;
        std::string said; // on standard output for --print, else on standard error
    };
    Row rows[] = {
        {{qrl(), "-o", file, "/bin/sh", "-c", "\"$0\"", program}, 0, "qrl: saved " + g_dir + "/" + shown + ".qrl: "},
        {{qrl(), "--print", file}, 0, "  fork of sh | " + shown + "\n"},
        {{qrl(), "-o", g_dir + "/row.qrl", "no-such-" + evil}, 127, "qrl: no-such-" + shown + ": command not found\n"},
        {{qrl(), "-o", "/nonexistent-" + evil + "/x.qrl", "/bin/true"}, 1,
         "qrl: cannot write the recording to '/nonexistent-" + shown + "/x.qrl': No such file or directory\n"},
        {{quorlin, "--bogus" + evil}, 2, "quorlin: unknown option: --bogus" + shown + "\nusage: "},
        // An alert's detail keeps its lines; the title is one line.
        {{quorlin, "--screenshot", g_dir + "/shot.png", "--alert", evil, "--alert-detail", evil, file}, 0,
         "quorlin: " + shown + " \\x1b]0;owned\\x07\\x1b[2J\n"},
        {{quorlin, "--screenshot", g_dir + "/shot.png", g_dir + "/missing-" + evil + ".qrl"}, 1,
         "Couldn't open \xE2\x80\x9Cmissing-" + shown + ".qrl\xE2\x80\x9D: No such file or directory\n"},
        {{qrl(), "--export-trace", "/nonexistent-" + evil + "/t.json", file}, 1,
         "qrl: cannot write '/nonexistent-" + shown + "/t.json': "},
        {{std::string(QRL_BUILD_DIR) + "/qrl-extension", "--x" + evil}, 2,
         "qrl-extension: unknown argument '--x" + shown + "'"},
    };
    for (const Row &row : rows) {
        Result r = finish(spawn(row.argv, "quoted"), "quoted");
        EXPECT_EQ(r.status, row.status) << row.argv[1] << "\n" << r.err;
        const std::string &said = row.argv[1] == "--print" ? r.out : r.err;
        EXPECT_NE(said.find(row.said), std::string::npos) << row.argv[1] << "\n" << said;
        EXPECT_EQ(said.find_first_of("\x1B\x07"), std::string::npos) << row.argv[1] << "\n" << said;
    }
}

// The recording goes to a new file in the temporary directory when the target cannot be
// written at the end (its directory went away meanwhile). Another user could make the
// names qrl used there first (the launcher's pid was in it); the file qrl makes is its
// own, under a name no one can take first, and readable by its user only.
TEST_F(Launcher, ARecordingThatCannotBeSavedWhereAskedGoesToAFileOfItsOwn) {
    std::string tmp = g_dir + "/tmp", vanishing = g_dir + "/vanishing", file = vanishing + "/x.qrl";
    ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(vanishing.c_str(), 0755), 0);
    setenv("TMPDIR", tmp.c_str(), 1);
    // $PPID is the launcher: the command takes the name qrl would have used, then removes
    // the target's directory.
    Result r = record(file, {"/bin/sh", "-c", "mkdir \"$TMPDIR/qrl-recording-$PPID.qrl\"; rm -r \"$0\"", vanishing});
    unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string said = "qrl: could not save the recording to '" + file + "' (No such file or directory); saved it to '";
    size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    size_t from = at + said.size(), to = r.err.find("' instead\n", from);
    ASSERT_NE(to, std::string::npos) << r.err;
    std::string saved = r.err.substr(from, to - from);
    std::string prefix = tmp + "/qrl-recording-";
    ASSERT_EQ(saved.rfind(prefix, 0), 0u) << saved;
    EXPECT_EQ(saved.size(), prefix.size() + 6 + 4) << saved; // six random characters, then ".qrl"
    EXPECT_EQ(saved.substr(saved.size() - 4), ".qrl");
    EXPECT_NE(r.err.find("qrl: saved " + saved + ": "), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(saved.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Opened o(saved);
    ASSERT_TRUE(o.ok);
    ASSERT_NE(o.c.first_root, nullptr);
    EXPECT_EQ(o.c.first_root->exit_kind, EXIT_KIND_EXITED);
    // Nothing else was left in the temporary directory: the taken name and the recording.
    EXPECT_EQ(system(("test $(ls -A '" + tmp + "' | wc -l) -eq 2").c_str()), 0) << test_read_file(saved);
}

// ---- The recorder going away mid-recording ----------------------------------------------

static I64 now_ns(void) { return os_now_unix_ns(); }

// Starts `qrl-extension ARGS` on `socket`, as a child of this test that it does not reap
// until asked: killed, it stays a zombie meanwhile. Its pid once its socket answers, else 0.
static pid_t start_recorder(const std::vector<std::string> &args, const std::string &socket, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> argv = {(char *)QRL_BUILD_DIR "/qrl-extension"};
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int i = 0; i < 1500; i++) {
        int fd = ipc_connect(Str{(U8 *)socket.c_str(), (I64)socket.size()});
        if (fd >= 0) {
            close(fd);
            return pid;
        }
        if (waitpid(pid, NULL, WNOHANG) == pid) return 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return 0;
}

// Waits (up to 60 s) until the file holds `text`.
static bool wait_for_text(const std::string &path, const std::string &text) {
    for (int i = 0; i < 6000; i++) {
        if (test_read_file(path).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// Waits (up to 60 s) for a line on the FIFO: the command has come that far.
static std::string read_fifo(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    std::string got;
    struct pollfd p = {fd, POLLIN, 0};
    if (fd >= 0 && poll(&p, 1, 60000) > 0) {
        char buffer[64];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) got.assign(buffer, (size_t)n);
    }
    if (fd >= 0) close(fd);
    return got;
}

// Opens the FIFO for writing once its reader is there (up to 60 s) and writes a line.
static bool write_fifo(const std::string &path) {
    for (int i = 0; i < 6000; i++) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            bool ok = write(fd, "go\n", 3) == 3;
            close(fd);
            return ok;
        }
        usleep(10000);
    }
    return false;
}

// SIGKILL of the recorder while it records (a command waits on a FIFO meanwhile; `qrl
// --all` records every process). The follow recorder's death ends what it followed
// (exit-kill), though its pid, a zombie, still answers kill(pid, 0); the system recorder
// follows nothing with stops, and the command goes on. Either way the recording is cut
// short where the recorder went away, and says so.
TEST_F(Launcher, ARecorderKilledMidRecordingCutsTheRecordingShort) {
    struct Row {
        const char *label;
        bool system, all;
        const char *fate;
        int status;
        bool marker; // the command went on to its end
    } rows[] = {
        {"the follow recorder", false, false, " The recording ends here; the recorder stopped, and the command was ended with it.\n", 137, false},
        {"the system recorder", true, false, " The recording ends here; the command goes on unrecorded.\n", 0, true},
        {"the system recorder, every process", true, true, " The recording ends here.\n", 0, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        std::string tag = "killed" + std::to_string(n++);
        std::string socket = g_dir + "/" + tag + ".sock", file = g_dir + "/" + tag + ".qrl";
        std::string started = g_dir + "/" + tag + ".started", go = g_dir + "/" + tag + ".go", marker = g_dir + "/" + tag + ".marker";
        if (row.system && geteuid() != 0) {
            test_note_skipped(row.label, "the system recorder needs root");
            continue;
        }
        pid_t recorder = start_recorder(row.system ? std::vector<std::string>{"--system"} : std::vector<std::string>{}, socket,
                                        g_dir + "/" + tag + ".log");
        if (!recorder && row.system) {
            test_note_skipped(row.label, "the system recorder does not start here: " + test_read_file(g_dir + "/" + tag + ".log"));
            continue;
        }
        ASSERT_NE(recorder, 0) << row.label << ": " << test_read_file(g_dir + "/" + tag + ".log");
        ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
        setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
        pid_t qrl_pid = row.all ? spawn({qrl(), "--all", "-o", file}, tag)
                                : spawn({qrl(), "-o", file, "/bin/sh", "-c", "echo started > \"$0\"; read x < \"$1\"; touch \"$2\"",
                                         started, go, marker},
                                        tag);
        setenv("QRL_EXTENSION_SOCKET", g_socket.c_str(), 1);
        if (row.all) {
            EXPECT_TRUE(wait_for_text(g_dir + "/" + tag + ".err", "qrl: recording every process")) << row.label;
        } else {
            EXPECT_EQ(read_fifo(started), "started\n") << row.label;
        }
        I64 killed_at = now_ns();
        kill(recorder, SIGKILL);
        // The command goes on, or not, once qrl has said which.
        if (row.marker) {
            EXPECT_TRUE(wait_for_text(g_dir + "/" + tag + ".err", "The recording ends here")) << row.label;
            EXPECT_TRUE(write_fifo(go)) << row.label;
        }
        Result r = finish(qrl_pid, tag);
        I64 ended_at = now_ns();
        waitpid(recorder, NULL, 0);
        EXPECT_EQ(r.status, row.status) << row.label << ": " << r.err;
        EXPECT_NE(r.err.find("qrl: Couldn't connect to the recorder (qrl-extension)." + std::string(row.fate)), std::string::npos)
            << row.label << ": " << r.err;
        EXPECT_NE(r.err.find(", cut short by the recorder going away\n"), std::string::npos) << row.label << ": " << r.err;
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, row.marker) << row.label;
        Opened o(file);
        ASSERT_TRUE(o.ok) << row.label << ": " << r.err;
        EXPECT_TRUE(o.c.has_dropped_events) << row.label;
        EXPECT_TRUE(o.c.cut_short) << row.label;
        EXPECT_GE(o.c.cut_short_time, killed_at - 1000000) << row.label; // the file keeps milliseconds
        EXPECT_LE(o.c.cut_short_time, ended_at) << row.label;
        QrlRun print = test_run_qrl({"--print", file});
        EXPECT_NE(print.out.find(", dropped events: yes (the recorder went away at +"), std::string::npos) << print.out;
    }
}

// ---- As an ordinary user -------------------------------------------------------------------

// Every file the recording's processes read, with the process's last program's name.
static std::multiset<std::pair<std::string, std::string>> reads_of(Opened &o) {
    std::multiset<std::pair<std::string, std::string>> reads;
    for (Process *p : o.all()) {
        for (const std::string &f : o.files(p->files_read)) reads.insert({o.base(p->last_image), f});
    }
    return reads;
}

// A recorder given CAP_SYS_PTRACE as a file capability (the README's advice where Yama
// allows tracing only with it) cannot be looked at by its own user: the launcher knows
// it by the pid its socket tells, installs the filter, and files are recorded.
TEST(AsAUser, ARecorderWithTheFileCapabilityRecordsFiles) {
    UserSandbox sandbox(true);
    if (!sandbox.usable()) GTEST_SKIP() << sandbox.why_not;
    std::string work = sandbox.dir + "/work", file = sandbox.dir + "/cat.qrl";
    mkdir(work.c_str(), 0755);
    sandbox.write_file(work + "/in.txt", "hello\n");
    SandboxResult r = sandbox.record(file, {"/bin/cat", "in.txt"}, work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_NE(r.err.find(", no events dropped"), std::string::npos) << r.err;
    Opened o(file);
    ASSERT_TRUE(o.ok) << r.err;
    EXPECT_FALSE(o.c.has_dropped_events);
    ASSERT_EQ(o.c.process_count, 1u);
    EXPECT_EQ(o.exe(o.c.first_root->last_image), "/bin/cat"); // the path given, not the one /proc resolves
    EXPECT_EQ(reads_of(o).count({"cat", work + "/in.txt"}), 1u);
}

// A process with other credentials than the recorder's (here in a user namespace of
// its own, as bwrap and rootless containers make) has its reads recorded too: those
// the recorder could judge by itself, and one only the namespace's root may make,
// which only the call's own result tells.
TEST(AsAUser, ReadsInAUserNamespaceAreRecorded) {
    UserSandbox sandbox;
    if (!sandbox.usable()) GTEST_SKIP() << sandbox.why_not;
    std::string work = sandbox.dir + "/work", file = sandbox.dir + "/userns.qrl";
    mkdir(work.c_str(), 0755);
    if (sandbox.run_as_user({"/usr/bin/unshare", "-U", "-r", "/bin/true"}, work).status != 0) {
        GTEST_SKIP() << "this kernel lets no ordinary user make a user namespace";
    }
    sandbox.write_file(work + "/in.txt", "hello\n");
    sandbox.write_file(work + "/secret.txt", "secret\n", 0000);
    SandboxResult r = sandbox.record(
        file, {"/bin/sh", "-c", "cat in.txt; unshare -U -r cat in.txt; unshare -U -r cat secret.txt"}, work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\nhello\nsecret\n");
    EXPECT_NE(r.err.find(", no events dropped"), std::string::npos) << r.err;
    Opened o(file);
    ASSERT_TRUE(o.ok) << r.err;
    EXPECT_FALSE(o.c.has_dropped_events);
    auto reads = reads_of(o);
    EXPECT_EQ(reads.count({"cat", work + "/in.txt"}), 2u);
    EXPECT_EQ(reads.count({"cat", work + "/secret.txt"}), 1u);
}

// ---- The application's contract, with a stand-in for the window -------------------------

struct AppMode : Launcher {
    std::string bin;
    void SetUp() override {
        bin = g_dir + "/app-bin";
        mkdir(bin.c_str(), 0755);
        std::string copy = "cp '" + qrl() + "' '" + bin + "/qrl'";
        ASSERT_EQ(system(copy.c_str()), 0);
    }
    // A stand-in `quorlin` that logs each URL and answers `answer` on the continue pipe.
    void install_app(const std::string &answer) {
        std::string script =
            "#!/bin/sh\n"
            "echo \"$1\" >> '" + g_dir + "/urls'\n"
            "pid=${1#*pid=}\n"
            "case \"$1\" in *pid=*) " + (answer.empty() ? std::string(":") : "printf " + answer + " > /tmp/.qrl-continue-$pid") +
            ";; esac\n";
        test_write_file(bin + "/quorlin", script);
        chmod((bin + "/quorlin").c_str(), 0755);
        unlink((g_dir + "/urls").c_str());
    }
    std::string urls() {
        for (int i = 0; i < 50 && test_read_file(g_dir + "/urls").empty(); i++) usleep(20000);
        return test_read_file(g_dir + "/urls");
    }
};

// The real quorlin, which cannot open its window without a display, refuses at once
// instead of leaving the launcher to wait for an answer. (A runtime directory of its
// own: a window the developer has open must not take the request.)
TEST_F(AppMode, QuorlinWithoutADisplayRefusesAtOnce) {
    std::string copy = "cp '" + std::string(QRL_BUILD_DIR) + "/quorlin' '" + bin + "/quorlin'";
    ASSERT_EQ(system(copy.c_str()), 0);
    std::string runtime = g_dir + "/app-runtime";
    mkdir(runtime.c_str(), 0700);
    std::string marker = g_dir + "/not-run";
    // The launcher and the window it starts inherit this environment.
    std::string saved[3];
    const char *names[3] = {"XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"};
    bool had[3];
    for (int i = 0; i < 3; i++) {
        const char *v = getenv(names[i]);
        had[i] = v != NULL;
        if (v) saved[i] = v;
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto started = std::chrono::steady_clock::now();
    Result r = finish(spawn({bin + "/qrl", "/usr/bin/touch", marker}, "real-app"), "real-app");
    for (int i = 0; i < 3; i++) {
        if (had[i]) setenv(names[i], saved[i].c_str(), 1);
        else unsetenv(names[i]);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not start recording"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(AppMode, YesRunsTheCommandInPlace) {
    install_app("y");
    std::string marker = g_dir + "/app-marker";
    pid_t pid = spawn({bin + "/qrl", "/bin/sh", "-c", "echo $$ > " + marker}, "app");
    Result r = finish(pid, "app");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(urls(), "quorlin://record?pid=" + std::to_string(pid) + "\n");
    // The command ran as the launcher's own process: it is the recorded root.
    EXPECT_EQ(test_read_file(marker), std::to_string(pid) + "\n");
    EXPECT_NE(access(("/tmp/.qrl-continue-" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST_F(AppMode, NoRunsNothingAndAFailedExecEndsTheRecording) {
    install_app("n");
    std::string marker = g_dir + "/never";
    pid_t pid = spawn({bin + "/qrl", "/usr/bin/touch", marker}, "no");
    Result r = finish(pid, "no");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qrl: Quorlin could not start recording; nothing was run\n"
                     "qrl: to record without the window, use: qrl -o FILE.qrl COMMAND...\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_NE(access(("/tmp/.qrl-continue-" + std::to_string(pid)).c_str(), F_OK), 0);

    install_app("y");
    pid = spawn({bin + "/qrl", "no-such-command-qrl"}, "exec");
    r = finish(pid, "exec");
    EXPECT_EQ(r.status, 127);
    usleep(200000);
    EXPECT_EQ(urls(), "quorlin://record?pid=" + std::to_string(pid) + "\nquorlin://record?end=1&pid=" +
                          std::to_string(pid) + "\n");
}

TEST_F(AppMode, AStrangerAtThePipePathIsRefused) {
    install_app("y");
    // The launcher's pid is not known in advance; occupy the path of the next likely pids.
    pid_t probe = fork();
    if (probe == 0) _exit(0);
    waitpid(probe, NULL, 0);
    std::vector<std::string> planted;
    for (int k = 1; k <= 20; k++) {
        std::string path = "/tmp/.qrl-continue-" + std::to_string(probe + k);
        if (symlink("/etc/passwd", path.c_str()) == 0) planted.push_back(path);
    }
    pid_t pid = spawn({bin + "/qrl", "/bin/true"}, "stranger");
    Result r = finish(pid, "stranger");
    std::string mine = "/tmp/.qrl-continue-" + std::to_string(pid);
    bool was_planted = std::find(planted.begin(), planted.end(), mine) != planted.end();
    for (auto &p : planted) unlink(p.c_str());
    if (!was_planted) GTEST_SKIP() << "the launcher's pid was not among the planted paths";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qrl: " + mine + " exists and is not a pipe of this user; remove it and try again\n");
}
