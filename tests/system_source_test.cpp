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
#include <sys/resource.h>
#include <sys/time.h>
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

#include "extension/extension_translate.h"
#include "extension/system/system_probe.h"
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
    ProcessResources cost; // -1 where unknown
    std::set<std::string> read, written;
    std::set<std::string> appended; // written files opened for appending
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
        r.cost = p->resources ? *p->resources : ProcessResources{-1, -1, -1, -1, -1};
        for (FileNode *f = p->files_read; f; f = f->next) r.read.insert(str(capture_string(&c, f->path + 1)));
        for (FileNode *f = p->files_written; f; f = f->next) {
            r.written.insert(str(capture_string(&c, f->path + 1)));
            if (f->flags & FILE_NODE_APPEND) r.appended.insert(str(capture_string(&c, f->path + 1)));
        }
        all.push_back(r);
        todo.push_back(p->next_sibling);
        todo.push_back(p->first_child);
    }
    capture_free(&c);
    return all;
}

// Records every process while `work` runs; what was recorded.
template <typename F>
static std::vector<Recorded> record_all_while(const std::string &name, F work, bool *dropped,
                                              const std::string &socket = g_socket) {
    std::string file = g_dir + "/" + name + ".qrl", log = g_dir + "/" + name + ".log";
    pid_t qrl = start({QRL_BUILD_DIR "/qrl", "--all", "-o", file}, log, socket);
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

// A shell's `>>` is an appending open, its `>` is not; a read carries no mark.
TEST_F(SystemSource, AppendingOpensAreTold) {
    std::string work = g_dir + "/append";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::vector<std::string> argv = {"sh", "-c", "echo a >> log.txt; echo b > out.txt; cat out.txt >/dev/null"};
    bool dropped = true;
    std::vector<Recorded> all = record_all_while(
        "append",
        [&] {
            pid_t tree = fork();
            if (tree == 0) {
                if (chdir(work.c_str()) != 0) _exit(120);
                execl("/bin/sh", argv[0].c_str(), argv[1].c_str(), argv[2].c_str(), (char *)NULL);
                _exit(127);
            }
            finish(tree);
        },
        &dropped);
    EXPECT_EQ(test_read_file(work + "/log.txt"), "a\n");
    const Recorded *shell = find_argv(all, argv);
    ASSERT_TRUE(shell);
    EXPECT_TRUE(shell->written.count(work + "/log.txt"));
    EXPECT_TRUE(shell->written.count(work + "/out.txt"));
    EXPECT_EQ(shell->appended, std::set<std::string>{work + "/log.txt"});
    const Recorded *cat = find_argv(all, {"cat", "out.txt"});
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->read.count(work + "/out.txt"));
    EXPECT_TRUE(cat->appended.empty());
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

// The reviewer's case: a recorded command stops the recorder and floods its 1 MiB
// buffer. The recording of that command, the one of every process, and no later
// one, say that events were dropped.
TEST_F(SystemSource, ARecorderHeldUpTellsTheRecordingsOfTheTimeOfTheirLosses) {
    const std::string dir = g_dir + "/held", socket = dir + "/system.sock", log = dir + "/service.log";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    test_write_file(dir + "/data.txt", "data\n");
    test_write_file(dir + "/after.txt", "after\n");
    ASSERT_EQ(mkfifo((dir + "/go").c_str(), 0600), 0);
    setenv("QRL_SYSTEM_PROBE_BUFFER_MIB", "1", 1);
    pid_t service = start({QRL_BUILD_DIR "/qrl-extension", "--system"}, log, socket);
    unsetenv("QRL_SYSTEM_PROBE_BUFFER_MIB");
    U64 deadline = now_ms() + 15000;
    while (!socket_answers(socket) && now_ms() < deadline) usleep(20000);
    ASSERT_TRUE(socket_answers(socket)) << test_read_file(log);

    // 30000 open records take more than 2 MiB. The recorder catches up after the
    // flood; then, told by the test, the command opens one more file and ends.
    const std::string pid = std::to_string(service);
    const std::string command = "cd '" + dir + "'; kill -STOP " + pid +
                                "; i=0; while [ $i -lt 30000 ]; do : < data.txt; i=$((i+1)); done; kill -CONT " +
                                pid + "; read _ < go; : < after.txt";
    bool all_dropped = false, held_dropped = false, later_dropped = true;
    std::vector<Recorded> held;
    record_all_while(
        "held-all",
        [&] {
            pid_t qrl = start({QRL_BUILD_DIR "/qrl", "-o", dir + "/held.qrl", "/bin/sh", "-c", command},
                              dir + "/held.log", socket);
            U64 until = now_ms() + 60000;
            while (test_read_file(log).find("records lost") == std::string::npos && now_ms() < until) usleep(20000);
            EXPECT_NE(test_read_file(log).find("records lost"), std::string::npos) << test_read_file(log);
            int go = -1;
            while ((go = open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO && now_ms() < until) {
                usleep(20000);
            }
            EXPECT_GE(go, 0) << "the command never came to read its go-ahead";
            if (go >= 0) {
                EXPECT_EQ(write(go, "\n", 1), 1);
                close(go);
            }
            EXPECT_EQ(finish(qrl), 0) << test_read_file(dir + "/held.log");
            held = load(dir + "/held.qrl", &held_dropped);
            pid_t later = start({QRL_BUILD_DIR "/qrl", "-o", dir + "/later.qrl", "/bin/true"}, dir + "/later.log", socket);
            EXPECT_EQ(finish(later), 0) << test_read_file(dir + "/later.log");
            load(dir + "/later.qrl", &later_dropped);
        },
        &all_dropped, socket);
    kill(service, SIGTERM);
    finish(service);

    EXPECT_TRUE(held_dropped) << "the held-up command's recording says nothing was dropped";
    EXPECT_TRUE(all_dropped) << "the recording of every process says nothing was dropped";
    EXPECT_FALSE(later_dropped) << "a recording that began after the losses says it had some";
    bool after_read = false;
    for (const Recorded &r : held) after_read |= r.read.count(dir + "/after.txt") > 0;
    EXPECT_TRUE(after_read) << "the open after the flood is missing";
}

// ---- What each process cost ---------------------------------------------------------------

static I64 timeval_ns(struct timeval t) { return (I64)t.tv_sec * 1000000000 + (I64)t.tv_usec * 1000; }

static const Recorded *find_process(const std::vector<Recorded> &all, I64 pid, const std::vector<std::string> &argv) {
    for (const Recorded &r : all) {
        if (r.pid == pid && r.argv == argv) return &r;
    }
    return NULL;
}

// Commands of known cost, run by this test while the system recorder records every
// process. What it recorded of each is what wait4 tells this test of the same run (the
// kernel's processor time, its split by the tick's samples, the peak memory), its own
// threads', every one of them; the bytes read are its own threads' too. A process's
// children's cost is not in its own.
TEST_F(SystemSource, EachProcessCostsWhatItsOwnThreadsDid) {
    const std::string burn = QRL_BUILD_DIR "/qrl_test_burn", threads = QRL_BUILD_DIR "/qrl_test_burn_threads";
    const I64 MiB = 1 << 20, ms = 1000000;
    struct Row {
        const char *label;
        std::vector<std::string> argv;
        int kill_after_ms;      // 0: runs to its end
        I64 read_min, read_max; // in bytes; read_min -1: may be unknown
        bool children;          // ran children, whose cost wait4 adds to its own
    } rows[] = {
        {"user and kernel time, 64 MB", {burn, "300", "100", "64"}, 0, MiB, INT64_MAX, false},
        {"threads ended, live, and a leader gone first", {threads, "2", "2", "100"}, 0, 4 * MiB, 4 * MiB + MiB / 4,
         false},
        // The kernel adds a reaped child's bytes to those of the threads that ended:
        // the process's own are then unknown, but never the child's.
        {"threads ended and a child reaped", {threads, "1", "1", "100", "child"}, 0, -1, 2 * MiB + MiB / 4, false},
        {"a shell that ran children", {"/bin/sh", "-c", "'" + burn + "' 200 50 48; '" + threads + "' 0 2 50"}, 0, 0,
         MiB / 2, true},
        {"killed halfway", {burn, "5000", "0", "16"}, 600, 0, INT64_MAX, false},
    };
    const size_t count = sizeof(rows) / sizeof(rows[0]);
    pid_t pids[count];
    struct rusage usage[count];
    int statuses[count];
    bool dropped = true;
    std::vector<Recorded> all = record_all_while(
        "cost",
        [&] {
            for (size_t i = 0; i < count; i++) {
                pids[i] = fork();
                if (pids[i] == 0) {
                    std::vector<char *> args;
                    for (const std::string &a : rows[i].argv) args.push_back((char *)a.c_str());
                    args.push_back(NULL);
                    execv(args[0], args.data());
                    _exit(127);
                }
                if (rows[i].kill_after_ms) {
                    usleep(rows[i].kill_after_ms * 1000);
                    kill(pids[i], SIGKILL);
                }
                while (wait4(pids[i], &statuses[i], 0, &usage[i]) < 0 && errno == EINTR) {
                }
            }
        },
        &dropped);
    EXPECT_FALSE(dropped);

    for (size_t i = 0; i < count; i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.label);
        EXPECT_EQ(statuses[i], row.kill_after_ms ? SIGKILL : 0);
        const Recorded *r = find_process(all, pids[i], row.argv);
        ASSERT_TRUE(r);
        const ProcessResources &cost = r->cost;
        I64 user = timeval_ns(usage[i].ru_utime), system = timeval_ns(usage[i].ru_stime);
        I64 peak = usage[i].ru_maxrss * 1024;
        printf("[  NOTE    ] %s: user %.1f ms, system %.1f ms (wait4: %.1f, %.1f), peak %.1f MB (wait4: %.1f), "
               "read %lld, written %lld\n",
               row.label, cost.cpu_user_ns / 1e6, cost.cpu_system_ns / 1e6, user / 1e6, system / 1e6,
               cost.peak_rss_bytes / 1e6, peak / 1e6, (long long)cost.read_bytes, (long long)cost.written_bytes);
        ASSERT_GE(cost.cpu_user_ns, 0);
        ASSERT_GE(cost.cpu_system_ns, 0);
        ASSERT_GT(cost.peak_rss_bytes, 0);
        I64 cpu = cost.cpu_user_ns + cost.cpu_system_ns;
        if (row.children) {
            // wait4 counts the children too: the shell's own share is small.
            I64 children = 0;
            for (const Recorded &c : all) {
                if (c.parent_pid == r->pid) children += c.cost.cpu_user_ns + c.cost.cpu_system_ns;
            }
            EXPECT_NEAR(cpu + children, user + system, std::max((user + system) / 10, 5 * ms));
            EXPECT_LT(cpu, (user + system) / 10) << "the children's time is in the shell's";
            // Its peak counts the copy of this test it was forked as, not the child's 48 MB.
            EXPECT_LT(cost.peak_rss_bytes, 32 * MiB) << "the children's memory is in the shell's";
        } else {
            // What the process does after the kernel's exit event (freeing its memory)
            // is in wait4's and not in the recording's.
            EXPECT_NEAR(cpu, user + system, std::max((user + system) / 10, 5 * ms));
            // The split follows the tick's samples (4-10 ms each), on both sides: it is
            // only as exact as a couple of ticks, where the total is exact.
            EXPECT_NEAR(cost.cpu_user_ns, user, std::max(user / 10, 25 * ms));
            EXPECT_NEAR(cost.cpu_system_ns, system, std::max(system / 10, 25 * ms));
            EXPECT_NEAR(cost.peak_rss_bytes, peak, 2 * MiB);
        }
        if (row.read_min < 0 && cost.read_bytes == -1) {
            EXPECT_EQ(cost.written_bytes, -1);
        } else {
            EXPECT_GE(cost.read_bytes, std::max(row.read_min, (I64)0));
            EXPECT_LE(cost.read_bytes, row.read_max);
            EXPECT_GE(cost.written_bytes, 0);
        }
    }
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

// ---- Losses, client by client -------------------------------------------------------------
// The source fed by a probe of the test's own, so that records, losses and starts come
// in exactly the order a row gives; each client's messages go through the translation,
// and what it tells the recording is written down as "ok" for a message and "lostN"
// for a gap reported before it.

static SystemEventFunc *g_fed_on_event;
static U64 g_fed_lost;

static bool fed_start(SystemEventFunc *on_event, void *, char *, size_t) {
    g_fed_on_event = on_event;
    return true;
}
static bool fed_set_recording(bool) { return true; }
static bool fed_wake_on_exit(I32, bool) { return true; }
static U64 fed_lost(void) { return g_fed_lost; }
static const SystemProbeOps g_fed_probe = {fed_start, fed_set_recording, fed_wake_on_exit, fed_lost};

struct FedClient {
    SourceClient *client = NULL;
    ExtensionCaptureState state;
    std::string told;
};

static void fed_told(FedClient *c, const std::string &what) { c->told += (c->told.empty() ? "" : " ") + what; }
static void fed_event(const Event *, void *) {}
static void fed_dropped(I32 count, void *context) { fed_told((FedClient *)context, "lost" + std::to_string(count)); }
static void fed_handler(SourceClient *, const SourceMessage *message, void *context) {
    FedClient *c = (FedClient *)context;
    ExtensionEventSink sink = {fed_event, fed_dropped, c};
    extension_handle_message(&c->state, message, &sink);
    fed_told(c, "ok");
}

TEST(SystemSourceLosses, EachClientIsToldOfTheLossesWhileItRecorded) {
    // Steps: A<i> client i starts, recording every process; T<i> it starts, recording
    // the tree of `tree`; D<i> it stops; L<n> the kernel loses n records; R<n> a record
    // of another process, written after n losses in all, is read; r<n> one of the tree.
    struct Row {
        const char *label;
        const char *steps;
        std::vector<std::string> told; // by client
    } rows[] = {
        {"a loss between two records", "A0 R0 L3 R3", {"ok lost3 ok"}},
        {"a record written before a loss and read after it carries none", "A0 L4 R0 R4", {"ok lost4 ok"}},
        {"a loss before a client's start, read after it, is not its own", "L5 A0 R5", {"ok"}},
        {"a loss before the first message", "T0 L2 r2", {"lost2 ok"}},
        {"each client counts from its own start", "A0 L2 A1 L3 R5", {"lost5 ok", "lost3 ok"}},
        {"a tree is told of every loss while it records, whoever's it was", "T0 A1 R0 L6 R6 r6",
         {"lost6 ok", "ok lost6 ok ok"}},
        {"a client that stopped is told nothing more", "A0 R0 L1 D0 A1 R1 R1", {"ok", "ok ok"}},
        {"records racing from several CPUs", "A0 L2 R2 R1 L1 R3", {"lost2 ok ok lost1 ok"}},
    };
    static bool fed = false;
    if (!fed) system_source_use_probe(&g_fed_probe);
    fed = true;
    const I32 tree = (I32)getppid(), other = 999999;
    ASSERT_NE(tree, other);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        g_fed_lost = 0;
        FedClient clients[2];
        for (FedClient &c : clients) extension_capture_state_init(&c.state);
        for (const char *at = row.steps; *at;) {
            char op = *at++;
            U64 n = strtoull(at, (char **)&at, 10);
            while (*at == ' ') at++;
            FedClient &c = clients[n < 2 ? n : 0];
            if (op == 'A' || op == 'T') {
                ASSERT_EQ(g_system_source.new_client(&c.client, fed_handler, &c, op == 'T' ? tree : 0),
                          SOURCE_RESULT_SUCCESS);
                ASSERT_EQ(g_system_source.subscribe(c.client, g_extension_subscribed_events,
                                                    ARRAY_COUNT(g_extension_subscribed_events)),
                          SOURCE_RETURN_SUCCESS);
            } else if (op == 'D') {
                g_system_source.delete_client(c.client);
                c.client = NULL;
            } else if (op == 'L') {
                g_fed_lost += n;
            } else {
                SystemEvent e = {};
                e.kind = SYSTEM_EVENT_OPEN;
                e.pid = op == 'r' ? tree : other;
                e.path = SourceString{"/f", 2};
                e.flags = 0x1;
                e.lost_before = n;
                g_fed_on_event(&e, NULL);
            }
        }
        for (size_t i = 0; i < 2; i++) {
            if (i < row.told.size()) {
                EXPECT_EQ(clients[i].told, row.told[i]) << "client " << i;
            }
            if (clients[i].client) g_system_source.delete_client(clients[i].client);
            extension_capture_state_free(&clients[i].state);
        }
    }
}
