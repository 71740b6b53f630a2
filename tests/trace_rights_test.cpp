// A recorder given CAP_SYS_PTRACE (the README's advice for Yama's ptrace_scope 2) is
// one under which the kernel lets a set-uid program keep its privilege while traced.
// For a user other than root it must not follow such a process. Its client here is
// hand-written (the socket protocol spoken directly, without the no_new_privs that qrl
// sets), so that a tree may raise its rights by an exec, or hold raised rights at the
// start; qrl, whose builds cannot raise theirs, records as before.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipc/ipc_client.h"
#include "ipc/ipc_protocol.h"
#include "model/save_open.h"
#include "os/os.h"
#include "support/user_sandbox.h"

// How a copy of sleep is made privileged, and how its process shows it.
enum Raise { RAISE_SET_UID, RAISE_SET_GID, RAISE_FILE_CAPABILITY };

static const char *raise_name(Raise raise) {
    switch (raise) {
    case RAISE_SET_UID: return "set-uid";
    case RAISE_SET_GID: return "set-gid";
    case RAISE_FILE_CAPABILITY: return "capable";
    }
    return "?";
}

// One number of a /proc/<pid>/status line ("Uid:\t65534\t0\t0\t0"), hexadecimal for the
// capability sets; -1 when it cannot be read.
static long long status_field(pid_t pid, const char *key, int index) {
    std::string status = test_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\n" + std::string(key) + ":");
    if (at == std::string::npos) return -1;
    const char *cursor = status.c_str() + at + strlen(key) + 2;
    long long value = -1;
    for (int i = 0; i <= index; i++) value = strtoll(cursor, (char **)&cursor, key[0] == 'C' ? 16 : 10);
    return value;
}

static bool holds_raised_rights(pid_t pid, Raise raise) {
    switch (raise) {
    case RAISE_SET_UID: return status_field(pid, "Uid", 1) == 0;
    case RAISE_SET_GID: return status_field(pid, "Gid", 1) == 0;
    case RAISE_FILE_CAPABILITY: return status_field(pid, "CapPrm", 0) > 0;
    }
    return false;
}

// Polls, for at most five seconds, until `pid` is traced by no one.
static bool becomes_untraced(pid_t pid) {
    for (int waited = 0; waited < 5000 && status_field(pid, "TracerPid", 0) != 0; waited += 5) usleep(5000);
    return status_field(pid, "TracerPid", 0) == 0;
}

// Runs `argv` as the sandbox's user; returns once its program runs. `input`, when given,
// receives the write end of a pipe on its standard input.
static pid_t spawn_as_user(const UserSandbox &sandbox, const std::vector<std::string> &argv, int *input = nullptr) {
    int ran[2], in[2];
    if (pipe2(ran, O_CLOEXEC) != 0 || pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back((char *)a.c_str());
        args.push_back(nullptr);
        if (sandbox.become_user() && chdir(sandbox.dir.c_str()) == 0) execv(args[0], args.data());
        _exit(127);
    }
    close(ran[1]);
    close(in[0]);
    char byte;
    while (read(ran[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ran[0]);
    if (input) *input = in[1];
    else close(in[1]);
    return pid;
}

static void end_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

// A client of the recorder written by hand, in a process of the sandbox's user: it
// asks the recorder to follow `root` and reports, one line each, the start's reply
// ("start 3"), every exec ("exec PID PATH") and every notice of lost events
// ("dropped N"), until the test ends it.
static int g_report_fd = -1;

static void report_line(const char *format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0) (void)!write(g_report_fd, line, (size_t)std::min(n, (int)sizeof(line) - 1));
}

static void report_event(const Event *e, void *) {
    if (e->type == EVENT_EXEC) {
        report_line("exec %d %.*s\n", e->pid, (int)e->exec_dyld_exec_path.count, (const char *)e->exec_dyld_exec_path.ptr);
    }
}

static void report_dropped(I32 count, void *) { report_line("dropped %d\n", count); }

struct HandClient {
    pid_t pid = -1;
    int report = -1, control = -1;
    std::string pending;

    HandClient(const UserSandbox &sandbox, pid_t root) {
        int report_pipe[2], control_pipe[2];
        if (pipe(report_pipe) != 0 || pipe(control_pipe) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(report_pipe[0]);
            close(control_pipe[1]);
            g_report_fd = report_pipe[1];
            if (!sandbox.become_user()) _exit(120);
            IpcClientHandlers handlers = {report_event, report_dropped, NULL, NULL};
            IpcClient *c = ipc_client_connect(Str{(U8 *)sandbox.socket.c_str(), (I64)sandbox.socket.size()}, &handlers);
            if (!c) _exit(121);
            report_line("start %d\n", ipc_client_start_capture(c, root, 5000));
            char byte;
            (void)!read(control_pipe[0], &byte, 1);
            ipc_client_stop_capture(c);
            ipc_client_close(c);
            _exit(0);
        }
        close(report_pipe[1]);
        close(control_pipe[0]);
        report = report_pipe[0];
        control = control_pipe[1];
    }

    ~HandClient() {
        if (control >= 0) close(control); // its end
        if (pid > 0) waitpid(pid, NULL, 0);
        if (report >= 0) close(report);
    }

    // The next line it reported (without its newline); empty after ten seconds of nothing.
    std::string next_line() {
        for (;;) {
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            struct pollfd p = {report, POLLIN, 0};
            char buffer[4096];
            ssize_t n = poll(&p, 1, 10000) == 1 ? read(report, buffer, sizeof(buffer)) : 0;
            if (n <= 0) return "";
            pending.append(buffer, (size_t)n);
        }
    }
};

struct RaisedRights : ::testing::Test {
    static UserSandbox *sandbox;
    static pid_t recorder;
    static std::string log, why_skip;

    static std::string program(Raise raise) { return sandbox->bin + "/" + raise_name(raise) + "-sleep"; }

    static void SetUpTestSuite() {
        sandbox = new UserSandbox(true);
        if (!sandbox->usable()) {
            why_skip = sandbox->why_not;
            return;
        }
        for (Raise raise : {RAISE_SET_UID, RAISE_SET_GID, RAISE_FILE_CAPABILITY}) make_program(program(raise), "/bin/sleep", raise);
        make_program(sandbox->bin + "/set-uid-id", "/usr/bin/id", RAISE_SET_UID);
        if (sandbox->run_as_user({sandbox->bin + "/set-uid-id", "-u"}, sandbox->dir).out != "0\n") {
            why_skip = "set-uid programs take no effect here (a nosuid mount?)";
            return;
        }
        log = sandbox->dir + "/recorder.log";
        recorder = fork();
        if (recorder == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 2);
            if (!sandbox->become_user()) _exit(120);
            setenv(IPC_SOCKET_ENV, sandbox->socket.c_str(), 1);
            execl((sandbox->bin + "/qrl-extension").c_str(), "qrl-extension", (char *)NULL);
            _exit(127);
        }
        for (int waited = 0; waited < 5000 && test_read_file(log).find("listening on") == std::string::npos; waited += 5) {
            usleep(5000);
        }
    }

    static void TearDownTestSuite() {
        end_process(recorder);
        delete sandbox;
    }

    void SetUp() override {
        if (!why_skip.empty()) GTEST_SKIP() << why_skip;
        ASSERT_NE(test_read_file(log).find("listening on"), std::string::npos) << test_read_file(log);
    }

    // A root-owned copy of `source` that raises the rights of whoever runs it.
    static void make_program(const std::string &path, const char *source, Raise raise) {
        std::string copy = "cp " + std::string(source) + " '" + path + "'";
        if (system(copy.c_str()) != 0) ADD_FAILURE() << copy;
        switch (raise) {
        case RAISE_SET_UID: chmod(path.c_str(), 04755); break;
        case RAISE_SET_GID: chmod(path.c_str(), 02755); break;
        case RAISE_FILE_CAPABILITY: {
            struct vfs_cap_data data = {};
            data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
            data.data[0].permitted = 1u << CAP_NET_RAW;
            if (setxattr(path.c_str(), "security.capability", &data, XATTR_CAPS_SZ_2, 0) != 0) ADD_FAILURE() << path;
            break;
        }
        }
    }
};
UserSandbox *RaisedRights::sandbox;
pid_t RaisedRights::recorder = -1;
std::string RaisedRights::log, RaisedRights::why_skip;

static const Raise g_raises[] = {RAISE_SET_UID, RAISE_SET_GID, RAISE_FILE_CAPABILITY};

// A process of the tree executes a program that raises its rights: the recorder lets it
// go at that exec (its exec is its last event), and the recording is told events are
// missing. The process runs on, as untraced, with the rights its program gives.
TEST_F(RaisedRights, AnExecThatRaisesTheRightsEndsTheFollowing) {
    for (Raise raise : g_raises) {
        SCOPED_TRACE(raise_name(raise));
        int go = -1;
        pid_t tree = spawn_as_user(*sandbox, {"/bin/sh", "-c", "read go; " + program(raise) + " 30; true"}, &go);
        HandClient client(*sandbox, tree);
        ASSERT_EQ(client.next_line(), "start 3") << test_read_file(log);
        ASSERT_EQ(write(go, "go\n", 3), 3);
        close(go);
        pid_t raised = -1;
        bool dropped = false;
        while (raised < 0) {
            std::string line = client.next_line();
            if (line.empty()) break;
            dropped |= line.rfind("dropped ", 0) == 0;
            if (line.rfind("exec ", 0) == 0 && line.substr(line.find(' ', 5) + 1) == program(raise)) {
                raised = (pid_t)atoi(line.c_str() + 5);
            }
        }
        ASSERT_GT(raised, 0) << test_read_file(log);
        EXPECT_TRUE(holds_raised_rights(raised, raise));
        EXPECT_TRUE(becomes_untraced(raised)) << "TracerPid " << status_field(raised, "TracerPid", 0);
        EXPECT_TRUE(dropped);
        EXPECT_NE(test_read_file(log).find("pid " + std::to_string(raised) + " is no longer followed"), std::string::npos)
            << test_read_file(log);
        end_process(raised);
        end_process(tree);
    }
}

// A process that holds raised rights already (set-uid ones the recorder's owner check
// refuses by its ids) is not followed at all: the start is refused, and the process,
// seized for the look, is let go alive.
TEST_F(RaisedRights, AProcessHoldingRaisedRightsIsNotFollowed) {
    for (Raise raise : {RAISE_SET_GID, RAISE_FILE_CAPABILITY}) {
        SCOPED_TRACE(raise_name(raise));
        pid_t root = spawn_as_user(*sandbox, {program(raise), "30"});
        ASSERT_TRUE(holds_raised_rights(root, raise));
        {
            HandClient client(*sandbox, root);
            EXPECT_EQ(client.next_line(), "start " + std::to_string(EXTENSION_REPLY_NOT_PERMITTED)) << test_read_file(log);
        }
        EXPECT_TRUE(becomes_untraced(root)) << "TracerPid " << status_field(root, "TracerPid", 0);
        EXPECT_EQ(waitpid(root, NULL, WNOHANG), 0); // still running
        EXPECT_NE(test_read_file(log).find("pid " + std::to_string(root) + " is not followed"), std::string::npos)
            << test_read_file(log);
        end_process(root);
    }
}

// qrl sets no_new_privs before its command runs: a set-uid program in its build runs
// with its user's rights, and is recorded like any other, with nothing missing; so is
// a program in a user namespace the build made, where it holds capabilities.
TEST_F(RaisedRights, QrlStillRecordsAsBefore) {
    struct Row {
        const char *label;
        std::vector<std::string> command;
        std::string out;
        std::string last_program; // of the process that ran last
    } rows[] = {
        {"set-uid", {sandbox->bin + "/set-uid-id"}, "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n",
         sandbox->bin + "/set-uid-id"},
        {"user namespace", {"/usr/bin/unshare", "-U", "-r", "/usr/bin/id", "-u"}, "0\n", "/usr/bin/id"},
    };
    bool user_namespaces = sandbox->run_as_user({"/usr/bin/unshare", "-U", "-r", "/bin/true"}, sandbox->dir).status == 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        if (row.command[0] == "/usr/bin/unshare" && !user_namespaces) {
            printf("note: no user namespace for an ordinary user here; the %s row is skipped\n", row.label);
            continue;
        }
        std::string file = sandbox->dir + "/recording.qrl";
        SandboxResult r = sandbox->record(file, row.command, sandbox->dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_NE(r.err.find(", no events dropped"), std::string::npos) << r.err;
        Capture c;
        ASSERT_EQ(capture_open(Str{(U8 *)file.c_str(), (I64)file.size()}, &c), 0) << r.err;
        EXPECT_FALSE(c.has_dropped_events);
        Process *last = c.first_root;
        while (last->first_child) last = last->first_child;
        Str exe = capture_string(&c, last->last_image->executable);
        EXPECT_EQ(std::string((const char *)exe.ptr, (size_t)exe.count), row.last_program);
        EXPECT_EQ(last->exit_kind, EXIT_KIND_EXITED);
        capture_free(&c);
    }
}
