// The system recorder end to end, as root: `qrl-extension --system` on a private
// socket, every process recorded by `qrl --all` while a separate process tree works,
// a burst of processes, a launcher's tree recorded by either source alike, and the
// peers it refuses.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipc/ipc_socket.h"
#include "model/save_open.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

static std::string g_dir, g_socket, g_skip;
static pid_t g_service;

static U64 now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (U64)t.tv_sec * 1000 + (U64)t.tv_nsec / 1000000;
}

static bool socket_answers(const std::string &path) {
    int fd = ipc_connect(Str{(U8 *)path.c_str(), (I64)path.size()});
    if (fd < 0) return false;
    close(fd);
    return true;
}

// `argv` with the private system socket, output into `log`; its pid.
static pid_t start(const std::vector<std::string> &argv, const std::string &log, const std::string &socket) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv(IPC_SOCKET_ENV, socket.c_str(), 1);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back((char *)a.c_str());
        args.push_back(NULL);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

static int finish(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int sh(const std::string &command) { return system(command.c_str()); }

class SystemSource : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            g_skip = "the system recorder needs root";
            return;
        }
        char pattern[] = "/tmp/qrl-system-test-XXXXXX";
        g_dir = mkdtemp(pattern);
        chmod(g_dir.c_str(), 0755);
        g_socket = g_dir + "/system.sock";
        g_service = start({QRL_BUILD_DIR "/qrl-extension", "--system"}, g_dir + "/service.log", g_socket);
        U64 deadline = now_ms() + 15000;
        while (!socket_answers(g_socket) && now_ms() < deadline) {
            int status;
            if (waitpid(g_service, &status, WNOHANG) == g_service) {
                g_service = 0;
                break;
            }
            usleep(20000);
        }
        if (!socket_answers(g_socket)) g_skip = "the system recorder did not start here: " + test_read_file(g_dir + "/service.log");
    }
    static void TearDownTestSuite() {
        if (g_service > 0) {
            kill(g_service, SIGTERM);
            finish(g_service);
        }
        if (!g_dir.empty()) sh("rm -rf '" + g_dir + "'");
    }
    void SetUp() override {
        if (!g_skip.empty()) {
            printf("[  NOTE    ] skipped: %s\n", g_skip.c_str());
            GTEST_SKIP() << g_skip;
        }
    }
};

// What a recording holds, flattened: one entry a process.
struct Recorded {
    I64 pid;
    I64 parent_pid; // 0 for a root
    std::vector<std::string> argv; // of its last program
    std::string summary;
    I64 status;
    U8 exit_kind;
    std::set<std::string> read, written;
};

static std::string str(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }

static std::vector<Recorded> load(const std::string &path, bool *dropped) {
    std::vector<Recorded> all;
    Capture c;
    if (capture_open(str_from_cstr(path.c_str()), &c) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return all;
    }
    *dropped = c.has_dropped_events;
    std::vector<Process *> todo = {c.first_root};
    while (!todo.empty()) {
        Process *p = todo.back();
        todo.pop_back();
        if (!p) continue;
        Recorded r;
        r.pid = p->pid;
        r.parent_pid = p->parent ? p->parent->pid : 0;
        for (U32 i = 0; i < p->last_image->arg_count; i++) r.argv.push_back(str(p->last_image->args[i]));
        r.summary = str(process_image_summary(&c, p->last_image));
        r.status = p->exit_value;
        r.exit_kind = p->exit_kind;
        for (FileNode *f = p->files_read; f; f = f->next) r.read.insert(str(capture_string(&c, f->path + 1)));
        for (FileNode *f = p->files_written; f; f = f->next) r.written.insert(str(capture_string(&c, f->path + 1)));
        all.push_back(r);
        todo.push_back(p->next_sibling);
        todo.push_back(p->first_child);
    }
    capture_free(&c);
    return all;
}

// Records every process while `work` runs; what was recorded.
template <typename F>
static std::vector<Recorded> record_all_while(const std::string &name, F work, bool *dropped) {
    std::string file = g_dir + "/" + name + ".qrl", log = g_dir + "/" + name + ".log";
    pid_t qrl = start({QRL_BUILD_DIR "/qrl", "--all", "-o", file}, log, g_socket);
    U64 deadline = now_ms() + 15000;
    while (test_read_file(log).find("recording every process") == std::string::npos && now_ms() < deadline) usleep(20000);
    EXPECT_NE(test_read_file(log).find("recording every process"), std::string::npos) << test_read_file(log);
    work();
    usleep(300000); // the last records of the work reach the recorder
    kill(qrl, SIGINT);
    EXPECT_EQ(finish(qrl), 0) << test_read_file(log);
    return load(file, dropped);
}

static const Recorded *find_argv(const std::vector<Recorded> &all, const std::vector<std::string> &argv) {
    for (const Recorded &r : all) {
        if (r.argv == argv) return &r;
    }
    return NULL;
}

TEST_F(SystemSource, RecordsEveryProcessOfASeparateTree) {
    std::string work = g_dir + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/sub").c_str(), 0755), 0);
    test_write_file(work + "/in.txt", "input\n");
    std::string big(100 * 1024, 'a');
    big[50 * 1024] = 'Z';
    bool dropped = true;
    pid_t tree_pid = 0;
    std::vector<Recorded> all = record_all_while(
        "tree",
        [&] {
            // A tree of its own, started by this test and not by qrl: a relative read
            // and write from a changed directory, a failing shell, a 100 KB argument.
            pid_t tree = fork();
            if (tree == 0) {
                if (chdir((work + "/sub").c_str()) != 0) _exit(120);
                execl("/bin/sh", "sh", "-c",
                      "cat ../in.txt > out.txt; sh -c 'exit 3'; /bin/true \"$0\"; sleep 0.01", big.c_str(), (char *)NULL);
                _exit(127);
            }
            tree_pid = tree;
            finish(tree);
        },
        &dropped);
    EXPECT_FALSE(dropped) << "events were dropped at a modest rate";

    const Recorded *huge = find_argv(all, {"/bin/true", big});
    EXPECT_TRUE(huge) << "the 100 KB argument did not arrive whole";
    if (huge) {
        EXPECT_EQ(huge->status, 0);
    }
    const Recorded *failing = find_argv(all, {"sh", "-c", "exit 3"});
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 3); // exit code 3
    // Forked by the tree's shell: the process the test forked, a root of the recording
    // (its parent, the test, ran before the recording began).
    const Recorded *shell = NULL;
    for (const Recorded &r : all) {
        if (r.pid == failing->parent_pid) shell = &r;
    }
    ASSERT_TRUE(shell) << "the failing shell's parent is not recorded";
    ASSERT_FALSE(shell->argv.empty());
    EXPECT_EQ(shell->argv[0], "sh");
    EXPECT_EQ(shell->pid, (I64)tree_pid);
    const Recorded *cat = find_argv(all, {"cat", "../in.txt"});
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->read.count(work + "/in.txt")) << "the relative read is not absolute";
    bool written = false;
    for (const Recorded &r : all) written |= r.written.count(work + "/sub/out.txt") > 0;
    EXPECT_TRUE(written) << "the shell's redirection is not recorded as a write";
    EXPECT_TRUE(find_argv(all, {"sleep", "0.01"}));
}

TEST_F(SystemSource, ABurstIsRecordedWholeOrItsDropsAreReported) {
    const int count = 3000;
    bool dropped = false;
    std::vector<Recorded> all = record_all_while(
        "burst", [&] { EXPECT_EQ(sh("i=0; while [ $i -lt 3000 ]; do /bin/true burst-mark; i=$((i+1)); done"), 0); },
        &dropped);
    int seen = 0;
    for (const Recorded &r : all) seen += r.argv == std::vector<std::string>{"/bin/true", "burst-mark"};
    printf("[  NOTE    ] burst: %d of %d processes recorded%s\n", seen, count, dropped ? ", drops reported" : "");
    EXPECT_TRUE(seen == count || dropped) << seen << " of " << count << " recorded and no drop reported";
}

// The launcher's tree, recorded once by this user's follow recorder and once by the
// system recorder: the same processes, programs, statuses and sources read.
TEST_F(SystemSource, ALauncherTreeIsTheSameWhicheverRecorderServesIt) {
    if (sh("command -v make >/dev/null && command -v cc >/dev/null") != 0) GTEST_SKIP() << "make or cc is missing";
    std::string project = g_dir + "/project";
    ASSERT_EQ(sh("FUNCTIONS=3 '" QRL_SOURCE_DIR "/scripts/demo-project' '" + project + "' 4 >/dev/null"), 0);
    struct Shape {
        std::multiset<std::string> programs; // summary and how it ended
        std::set<std::string> sources;
        bool dropped;
    } shapes[2];
    const std::string sockets[2] = {g_dir + "/user.sock", g_socket};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(sh("make -s -C '" + project + "' clean >/dev/null 2>&1"), 0);
        std::string file = g_dir + "/launcher-" + std::to_string(i) + ".qrl", log = g_dir + "/launcher.log";
        pid_t qrl = start({QRL_BUILD_DIR "/qrl", "-o", file, "make", "-s", "-j2", "-C", project}, log, sockets[i]);
        ASSERT_EQ(finish(qrl), 0) << test_read_file(log);
        for (const Recorded &r : load(file, &shapes[i].dropped)) {
            shapes[i].programs.insert(r.summary + " / " + std::to_string(r.exit_kind) + ":" + std::to_string(r.status));
            for (const std::string &f : r.read) {
                // The sources of the project; the linker's temporary ones are named anew each time.
                if (f.size() > 2 && f.compare(f.size() - 2, 2, ".c") == 0 && f.compare(0, project.size(), project) == 0) {
                    shapes[i].sources.insert(f);
                }
            }
        }
    }
    // The follow recorder the launcher started for the first recording goes now.
    test_stop_recorder(sockets[0]);

    EXPECT_FALSE(shapes[0].dropped);
    EXPECT_FALSE(shapes[1].dropped);
    EXPECT_EQ(shapes[0].programs, shapes[1].programs);
    EXPECT_EQ(shapes[0].sources, shapes[1].sources);
    EXPECT_GE(shapes[1].sources.size(), 4u);
}

// Only root and the group's members are served: an ordinary user gets no answer.
TEST_F(SystemSource, AnOrdinaryUserIsRefused) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, NULL) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(120);
        int fd = ipc_connect(Str{(U8 *)g_socket.c_str(), (I64)g_socket.size()});
        if (fd < 0) _exit(0); // the socket itself is closed to it
        // A refused peer's connection is closed before any call is read.
        struct timeval timeout = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char byte;
        ssize_t n = read(fd, &byte, 1);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    EXPECT_EQ(finish(child), 0);
}
