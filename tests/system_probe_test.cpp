// The every-process probe against the real kernel: a process tree of real commands is
// run while the probe records the whole machine, its events are picked out by
// descent from the tree's root, and compared with what the tree did.
//
// The multi-threaded process is this binary itself, re-executed as
// "system_probe_test --system-probe-threads" and handled before gtest starts.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extension/system/system_probe.h"
#include "support/test_files.h"

// ---- The multi-threaded helper ------------------------------------------------------

static void *helper_block(void *) {
    for (;;) pause();
    return NULL;
}

// Four threads that never end, then exit(5) from main: the group dies together, and
// its last thread need not be the leader.
struct ThreadsHelper {
    ThreadsHelper() {
        FILE *f = fopen("/proc/self/cmdline", "rb");
        if (!f) return;
        char buffer[8192];
        size_t n = fread(buffer, 1, sizeof(buffer) - 1, f);
        fclose(f);
        buffer[n] = 0;
        const char *second = buffer + strlen(buffer) + 1;
        if (second >= buffer + n || strcmp(second, "--system-probe-threads") != 0) return;
        for (int i = 0; i < 4; i++) {
            pthread_t thread;
            if (pthread_create(&thread, NULL, helper_block, NULL) != 0) _exit(1);
        }
        exit(5);
    }
};
static ThreadsHelper g_threads_helper;

// ---- Recording --------------------------------------------------------------------------

struct Ev {
    U8 kind;
    I64 time_ns;
    I32 pid, ppid, child_pid, status, flags;
    std::string executable, path, script, cwd, args;
    bool has_script, has_cwd;
    U64 lost_before;
    SourceCost cost;
};

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Ev> events; // every process's, in order
    U64 lost_seen = 0;      // the last event's `lost_before`
    bool lost_went_back = false;
    bool hold = false;      // the reader waits while set (to fill the ring buffer)
};

static std::string text(SourceString s) { return s.data ? std::string(s.data, s.length) : std::string(); }

static void on_event(const SystemEvent *e, void *context) {
    Recorder *r = (Recorder *)context;
    std::unique_lock<std::mutex> guard(r->lock);
    r->changed.wait(guard, [&] { return !r->hold; });
    Ev ev;
    ev.kind = e->kind;
    ev.time_ns = (I64)e->time.tv_sec * 1000000000 + e->time.tv_nsec;
    ev.pid = e->pid;
    ev.ppid = e->ppid;
    ev.child_pid = e->child_pid;
    ev.status = e->status;
    ev.flags = e->flags;
    ev.executable = text(e->executable);
    ev.path = text(e->path);
    ev.script = text(e->script);
    ev.has_script = e->script.data != NULL;
    ev.cwd = text(e->cwd);
    ev.has_cwd = e->cwd.data != NULL;
    ev.args = text(e->args);
    ev.lost_before = e->lost_before;
    ev.cost = e->cost;
    r->lost_went_back |= e->lost_before < r->lost_seen;
    r->lost_seen = e->lost_before;
    r->events.push_back(std::move(ev));
    r->changed.notify_all();
}

static I64 wall_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (I64)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Starts the probe, or says why the test cannot run here. A kernel new enough for
// everything the programs use must start it.
static bool start_probe(Recorder *recorder) {
    if (geteuid() != 0) {
        printf("skipped: the probe needs root\n");
        return false;
    }
    if (!system_probe_built()) {
        printf("skipped: this build has no every-process probe\n");
        return false;
    }
    char error[1024];
    if (system_probe_start(on_event, recorder, error, sizeof(error))) return true;
    struct utsname name;
    int major = 0, minor = 0;
    if (uname(&name) == 0) sscanf(name.release, "%d.%d", &major, &minor);
    bool kernel_capable = (major > 5 || (major == 5 && minor >= 17)) && access("/sys/kernel/btf/vmlinux", F_OK) == 0;
    if (kernel_capable) ADD_FAILURE() << "the probe did not start: " << error;
    else printf("skipped: %s\n", error);
    return false;
}

// Forks `argv` (with a clean environment) in `directory` and waits until the probe
// has delivered its exit; reaps it. Returns its pid.
static pid_t run_tree(Recorder *recorder, const std::string &directory, const std::vector<std::string> &argv) {
    pid_t root = fork();
    if (root == 0) {
        if (chdir(directory.c_str()) != 0) _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back((char *)a.c_str());
        args.push_back(NULL);
        char *env[] = {(char *)"PATH=/usr/bin:/bin", NULL};
        execve(args[0], args.data(), env);
        _exit(127);
    }
    EXPECT_GT(root, 0);
    int status = 0;
    while (waitpid(root, &status, 0) < 0 && errno == EINTR) {
    }
    std::unique_lock<std::mutex> guard(recorder->lock);
    bool exited = recorder->changed.wait_for(guard, std::chrono::seconds(15), [&] {
        for (const Ev &e : recorder->events) {
            if (e.kind == SYSTEM_EVENT_EXIT && e.pid == root) return true;
        }
        return false;
    });
    EXPECT_TRUE(exited) << "no exit event for the tree's root " << root;
    return root;
}

// The events of the tree under `root` (its own fork included), by descent: a process
// joins at its fork and leaves at its exit, so a reused pid is not taken for it.
static std::vector<Ev> tree_events(Recorder *recorder, pid_t root) {
    std::lock_guard<std::mutex> guard(recorder->lock);
    std::vector<Ev> out;
    std::set<I32> live;
    for (const Ev &e : recorder->events) {
        if (e.kind == SYSTEM_EVENT_FORK && (e.child_pid == root || live.count(e.pid))) {
            live.insert(e.child_pid);
            out.push_back(e);
            continue;
        }
        if (!live.count(e.pid)) continue;
        out.push_back(e);
        if (e.kind == SYSTEM_EVENT_EXIT) live.erase(e.pid);
    }
    return out;
}

static std::string joined_args(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += a + std::string(1, '\0');
    return s;
}

static std::string self_path(void) {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

// A fresh directory, by its real path (the kernel's paths have no symlinks in them).
struct TempDirectory {
    std::string path;
    TempDirectory() {
        char name[] = "/tmp/qrl-system-probe-XXXXXX";
        EXPECT_TRUE(mkdtemp(name));
        char *real = realpath(name, NULL);
        path = real ? real : name;
        free(real);
    }
    ~TempDirectory() {
        std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
};

// ---- A tree of real commands -----------------------------------------------------------

TEST(SystemProbe, RecordsATreeOfRealCommands) {
    TempDirectory temp;
    const std::string d = temp.path;
    const std::string sub = d + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    test_write_file(sub + "/data.txt", "data\n");
    test_write_file(sub + "/hello.sh", "#!/bin/sh\necho hi > out.txt\necho > /dev/null\n", 0755);
    ASSERT_EQ(symlink("/bin/true", (sub + "/linked").c_str()), 0);
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    const std::string self = self_path();
    char *resolved = realpath("/bin/sh", NULL);
    const std::string shell = resolved ? resolved : "";
    free(resolved);
    const std::string script = "cd sub\n"
                               "exec 3<> rw.txt\n"
                               "/bin/cat data.txt > /dev/null\n"
                               "./hello.sh\n"
                               "./linked\n"
                               "/bin/true \"$1\"\n"
                               "/bin/sh -c 'exit 3'\n"
                               "{ /bin/sh -c 'kill -9 $$'; } 2>/dev/null\n"
                               "'" + self + "' --system-probe-threads\n"
                               "exit 0\n";
    const std::vector<std::string> root_argv = {"/bin/sh", "-c", script, "sh", big};

    struct ExecRow {
        std::string path, script, cwd;
        std::vector<std::string> args;
        I32 status;
        std::vector<std::pair<std::string, I32>> opens; // path, flags
    };
    const std::vector<ExecRow> rows = {
        {"/bin/sh", "", d, root_argv, 0, {{sub + "/rw.txt", 0x3}}},
        {"/bin/cat", "", sub, {"/bin/cat", "data.txt"}, 0, {{sub + "/data.txt", 0x1}}},
        {"/bin/sh", sub + "/hello.sh", sub, {"/bin/sh", "./hello.sh"}, 0,
         {{sub + "/out.txt", 0x2}, {"/dev/null", 0x2}}},
        {sub + "/linked", "", sub, {"./linked"}, 0, {}},
        {"/bin/true", "", sub, {"/bin/true", big}, 0, {}},
        {"/bin/sh", "", sub, {"/bin/sh", "-c", "exit 3"}, 3 << 8, {}},
        {"/bin/sh", "", sub, {"/bin/sh", "-c", "kill -9 $$"}, SIGKILL, {}},
        {self, "", sub, {self, "--system-probe-threads"}, 5 << 8, {}},
    };

    // Exec on the raw tracepoint (with the bprm), and on the plain one, where a
    // script's interpreter is read from its first line.
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain exec tracepoint" : "raw exec tracepoint");
        if (plain) setenv("QRL_SYSTEM_PROBE_PLAIN_EXEC", "1", 1);
        Recorder recorder;
        bool started = start_probe(&recorder);
        unsetenv("QRL_SYSTEM_PROBE_PLAIN_EXEC");
        if (!started) GTEST_SKIP();
        char error[256];
        EXPECT_FALSE(system_probe_start(on_event, &recorder, error, sizeof(error)));
        EXPECT_NE(strstr(error, "already"), nullptr) << error;

        I64 before = wall_ns();
        pid_t root = run_tree(&recorder, d, root_argv);
        I64 after = wall_ns();
        system_probe_stop();
        std::vector<Ev> events = tree_events(&recorder, root);

        // Processes: each exec'd one found by its row, each with one fork and one exit.
        std::map<I32, size_t> row_of;
        std::map<I32, int> forks_of, exits_of, forks_by;
        I64 previous = 0;
        for (const Ev &e : events) {
            EXPECT_GE(e.time_ns, previous) << "times in order";
            EXPECT_GT(e.time_ns, before - 1000000000);
            EXPECT_LT(e.time_ns, after + 1000000000);
            previous = e.time_ns;
            if (e.kind == SYSTEM_EVENT_FORK) {
                forks_of[e.child_pid]++;
                forks_by[e.pid]++;
            }
            if (e.kind == SYSTEM_EVENT_EXIT) exits_of[e.pid]++;
            if (e.kind != SYSTEM_EVENT_EXEC) continue;
            EXPECT_EQ(row_of.count(e.pid), 0u) << "one exec per process here";
            for (size_t i = 0; i < rows.size(); i++) {
                if (e.args == joined_args(rows[i].args)) row_of[e.pid] = i;
            }
            ASSERT_EQ(row_of.count(e.pid), 1u) << "an exec nobody made: " << e.path << " args " << e.args.size();
            const ExecRow &row = rows[row_of[e.pid]];
            EXPECT_EQ(e.path, row.path);
            EXPECT_EQ(e.executable, row.path);
            EXPECT_EQ(e.has_script, !row.script.empty()) << e.path;
            EXPECT_EQ(e.script, row.script);
            EXPECT_TRUE(e.has_cwd);
            EXPECT_EQ(e.cwd, row.cwd) << e.path;
        }
        ASSERT_EQ(row_of.size(), rows.size());
        for (const auto &[pid, index] : row_of) {
            const ExecRow &row = rows[index];
            SCOPED_TRACE(row.path + " " + row.args.back().substr(0, 40));
            EXPECT_EQ(forks_of[pid], 1);
            EXPECT_EQ(exits_of[pid], 1);
            EXPECT_EQ(forks_by[pid], pid == root ? (int)rows.size() - 1 : 0) << "threads make no forks";
            for (const Ev &e : events) {
                if (e.kind == SYSTEM_EVENT_EXIT && e.pid == pid) {
                    EXPECT_EQ(e.status, row.status);
                    // Known for every one here, killed or with threads: none had both
                    // threads that ended and a child it reaped. The processor time may be
                    // zero: the kernel books what the last thread ran since it was last
                    // accounted only at its final switch, after the tracepoint, and a
                    // short command may never have been switched out nor ticked.
                    EXPECT_GE(e.cost.cpu_user_ns, 0);
                    EXPECT_GE(e.cost.cpu_system_ns, 0);
                    EXPECT_GT(e.cost.peak_rss_bytes, 0);
                    EXPECT_GT(e.cost.read_bytes, 0); // the dynamic loader reads libc
                    EXPECT_GE(e.cost.written_bytes, 0);
                }
                if (e.kind == SYSTEM_EVENT_FORK && e.child_pid == pid) {
                    EXPECT_EQ(e.pid, pid == root ? getpid() : root);
                    EXPECT_EQ(e.executable, pid == root ? self : shell) << "the parent's program";
                }
                if (e.kind != SYSTEM_EVENT_FORK && e.pid == pid) {
                    EXPECT_EQ(e.ppid, pid == root ? getpid() : root);
                }
            }
            for (const auto &[path, flags] : row.opens) {
                bool found = false;
                for (const Ev &e : events) {
                    found |= e.kind == SYSTEM_EVENT_OPEN && e.pid == pid && e.path == path && e.flags == flags;
                }
                EXPECT_TRUE(found) << "open of " << path << " with flags " << flags;
            }
        }
        EXPECT_LE(recorder.lost_seen, system_probe_lost());
    }
}

// ---- Bursts ------------------------------------------------------------------------------

// Thousands of short processes: all recorded, or the loss reported. With a small buffer
// and the reader held up through a burst of opens, records are lost for certain, and
// the events after say how many.
TEST(SystemProbe, BurstsAreRecordedOrTheirLossReported) {
    TempDirectory temp;
    const std::string d = temp.path;
    test_write_file(d + "/data.txt", "data\n");
    ASSERT_EQ(system(("cp /bin/true '" + d + "/burst-true'").c_str()), 0);
    struct Case {
        const char *name;
        const char *buffer_mib;
        bool hold;
        int count;
        std::string loop;
        U8 kind;
        std::string path;
    } cases[] = {
        // A program of this test's own: the probe sees the whole machine, and other
        // tests may run /bin/true meanwhile.
        {"3000 processes", NULL, false, 3000, "do '" + d + "/burst-true'", SYSTEM_EVENT_EXEC, d + "/burst-true"},
        {"20000 opens into 1 MiB, reader held up", "1", true, 20000, "do : < data.txt", SYSTEM_EVENT_OPEN,
         d + "/data.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.buffer_mib) setenv("QRL_SYSTEM_PROBE_BUFFER_MIB", c.buffer_mib, 1);
        Recorder recorder;
        recorder.hold = c.hold;
        bool started = start_probe(&recorder);
        unsetenv("QRL_SYSTEM_PROBE_BUFFER_MIB");
        if (!started) GTEST_SKIP();

        const std::string loop =
            "i=0; while [ $i -lt " + std::to_string(c.count) + " ]; " + c.loop + "; i=$((i+1)); done";
        auto begin = std::chrono::steady_clock::now();
        if (c.hold) {
            // The reader is let go once the burst is over (its root reaped).
            pid_t root = fork();
            if (root == 0) {
                if (chdir(d.c_str()) != 0) _exit(127);
                char *env[] = {(char *)"PATH=/usr/bin:/bin", NULL};
                execle("/bin/sh", "sh", "-c", loop.c_str(), (char *)NULL, env);
                _exit(127);
            }
            waitpid(root, NULL, 0);
            std::lock_guard<std::mutex> guard(recorder.lock);
            recorder.hold = false;
            recorder.changed.notify_all();
        } else {
            run_tree(&recorder, d, {"/bin/sh", "-c", loop});
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (c.hold) {
            // Any event after the burst reports the loss; the probe's own stop makes none.
            std::unique_lock<std::mutex> guard(recorder.lock);
            recorder.changed.wait_for(guard, std::chrono::seconds(10), [&] { return recorder.lost_seen > 0; });
        }
        system_probe_stop();

        int matching = 0;
        {
            std::lock_guard<std::mutex> guard(recorder.lock);
            for (const Ev &e : recorder.events) matching += e.kind == c.kind && e.path == c.path;
        }
        U64 lost = system_probe_lost();
        printf("%s: %d of %d in %.2f s, %llu events in all, %llu lost\n", c.name, matching, c.count, seconds,
               (unsigned long long)system_probe_delivered(), (unsigned long long)lost);
        if (lost == 0) {
            EXPECT_EQ(matching, c.count);
        }
        if (c.hold) {
            EXPECT_GT(lost, 0u);
            EXPECT_LT(matching, c.count);
            EXPECT_GT(recorder.lost_seen, 0u) << "an event after the loss reports it";
        }
        EXPECT_LE(recorder.lost_seen, lost) << "events report no more than was lost";
        EXPECT_FALSE(recorder.lost_went_back);
        EXPECT_EQ(system_probe_delivered(), recorder.events.size());
    }
}

// ---- Where a loss is placed ---------------------------------------------------------------

static void open_close(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd >= 0) close(fd);
}

static char read_byte(int fd) {
    char c = 0;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

// The reader held up from the first record while a process opens a few marker files,
// then floods a 1 MiB buffer: the markers were written before any loss and must say
// none, however late they are read; a file opened after the reader caught up says all.
TEST(SystemProbe, ALossIsPlacedBeforeTheFirstRecordWrittenAfterIt) {
    TempDirectory temp;
    const std::string before = temp.path + "/before.txt", burst = temp.path + "/burst.txt",
                      after = temp.path + "/after.txt";
    for (const std::string &path : {before, burst, after}) test_write_file(path, "x\n");
    const int markers = 5, flood = 30000; // 30000 open records take more than 2 MiB
    setenv("QRL_SYSTEM_PROBE_BUFFER_MIB", "1", 1);
    Recorder recorder;
    recorder.hold = true;
    bool started = start_probe(&recorder);
    unsetenv("QRL_SYSTEM_PROBE_BUFFER_MIB");
    if (!started) GTEST_SKIP();

    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < markers; i++) open_close(before.c_str());
        for (int i = 0; i < flood; i++) open_close(burst.c_str());
        if (write(done[1], "b", 1) != 1) _exit(1);
        // One more marker each time it is asked: until the reader has room again,
        // a marker may be lost too.
        while (read_byte(go[0]) == 'a') open_close(after.c_str());
        _exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(read_byte(done[0]), 'b');
    U64 lost_in_flood = system_probe_lost();
    {
        std::lock_guard<std::mutex> guard(recorder.lock);
        recorder.hold = false;
        recorder.changed.notify_all();
    }
    bool after_seen = false;
    for (int attempt = 0; attempt < 20 && !after_seen; attempt++) {
        EXPECT_EQ(write(go[1], "a", 1), 1);
        std::unique_lock<std::mutex> guard(recorder.lock);
        after_seen = recorder.changed.wait_for(guard, std::chrono::milliseconds(500), [&] {
            for (const Ev &e : recorder.events) {
                if (e.kind == SYSTEM_EVENT_OPEN && e.pid == child && e.path == after) return true;
            }
            return false;
        });
    }
    EXPECT_EQ(write(go[1], "q", 1), 1);
    waitpid(child, NULL, 0);
    system_probe_stop();
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);

    EXPECT_GT(lost_in_flood, 0u) << "the flood did not overflow the buffer";
    ASSERT_TRUE(after_seen) << "no marker after the flood was recorded";
    int before_seen = 0;
    bool first_after = true;
    for (const Ev &e : recorder.events) {
        if (e.kind != SYSTEM_EVENT_OPEN || e.pid != child) continue;
        if (e.path == before) {
            before_seen++;
            EXPECT_EQ(e.lost_before, 0u) << "a record written before the flood";
        }
        if (e.path == after && first_after) {
            first_after = false;
            EXPECT_GE(e.lost_before, lost_in_flood) << "a record written after the flood";
        }
    }
    EXPECT_EQ(before_seen, markers);
    EXPECT_FALSE(recorder.lost_went_back);
    EXPECT_LE(recorder.lost_seen, system_probe_lost());
    printf("%llu records lost in the flood, %zu events in all\n", (unsigned long long)lost_in_flood,
           recorder.events.size());
}
