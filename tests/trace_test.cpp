// The follow source against real processes: each case forks a root that cooperates
// like the launcher (allow tracing, wait for the go-ahead, install the filter, exec),
// records it through the source_* interface, and compares the traced run with an
// untraced one. The root's real parent is a small reaper process, as a shell would
// be, so the test sees the exit status the way a user does.
//
// Helper programs are this binary itself, re-executed as
// "trace_test --trace-helper NAME ARGS..." and handled before gtest starts
// (support/trace_helpers.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <linux/fuse.h>
#include <linux/seccomp.h>
#include <linux/filter.h>
#include <grp.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tuple>
#include <vector>

#include "extension/event_source.h"
#include "os/os.h"
#include "os/os_trace.h"
#include "support/kernel_probe.h"
#include "support/trace_helpers.h"
#include "support/test_files.h"



// ---- Recording --------------------------------------------------------------------

struct Ev {
    U32 version = 0;
    U64 seq = 0;
    U32 type = 0;
    I32 pid = 0;
    I32 original_ppid = 0;
    std::string exe;
    I32 child = 0;
    I32 child_ppid = 0;
    std::vector<std::string> args;
    std::string cwd;
    std::string exec_path;
    bool has_script = false;
    std::string script;
    I32 stat = 0;
    std::string path; // open, create, truncate, link source
    I32 fflag = 0;
    U32 destination_type = 99;
    std::string target_dir;
    std::string target_name;
};

static std::string es_str(SourceString s) { return s.data ? std::string(s.data, s.length) : std::string(); }

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Ev> events;
    const SourceMessage *retained = nullptr;
    int delete_at_exec = 0; // > 0: delete the client from inside the handler at that exec
    int execs = 0;
    bool deleted = false;

    static void handler(SourceClient *client, const SourceMessage *m, void *context) {
        Recorder *r = (Recorder *)context;
        Ev e;
        e.version = m->version;
        e.seq = m->global_seq_num;
        e.type = m->event_type;
        e.pid = m->process.pid;
        e.original_ppid = m->process.original_ppid;
        e.exe = es_str(m->process.executable.path);
        switch (m->event_type) {
        case SOURCE_EVENT_FORK:
            e.child = m->event.fork.child.pid;
            e.child_ppid = m->event.fork.child.original_ppid;
            break;
        case SOURCE_EVENT_EXEC:
            for (U32 i = 0; i < m->event.exec.arg_count; i++) e.args.push_back(es_str(m->event.exec.args[i]));
            e.cwd = es_str(m->event.exec.cwd.path);
            e.exec_path = es_str(m->event.exec.exec_path);
            e.has_script = m->event.exec.script != nullptr;
            if (e.has_script) e.script = es_str(m->event.exec.script->path);
            break;
        case SOURCE_EVENT_EXIT: e.stat = m->event.exit.stat; break;
        case SOURCE_EVENT_OPEN:
            e.path = es_str(m->event.open.file.path);
            e.fflag = m->event.open.fflag;
            break;
        case SOURCE_EVENT_CREATE:
            e.destination_type = m->event.create.destination_type;
            e.path = es_str(m->event.create.existing_file.path);
            break;
        case SOURCE_EVENT_TRUNCATE: e.path = es_str(m->event.truncate.target.path); break;
        case SOURCE_EVENT_LINK:
            e.path = es_str(m->event.link.source.path);
            e.target_dir = es_str(m->event.link.target_dir.path);
            e.target_name = es_str(m->event.link.target_filename);
            break;
        default: break;
        }
        bool delete_now = false;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            if (!r->retained) {
                source_retain_message(m);
                r->retained = m;
            }
            if (m->event_type == SOURCE_EVENT_EXEC && ++r->execs == r->delete_at_exec) {
                delete_now = true;
                r->deleted = true;
            }
            r->events.push_back(std::move(e));
        }
        r->changed.notify_all();
        if (delete_now) source_delete_client(client);
    }

    bool wait_for(std::function<bool(const std::vector<Ev> &)> done, int seconds = 30) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(events); });
    }
    bool wait_for_exit(I32 pid) {
        return wait_for([pid](const std::vector<Ev> &evs) {
            for (const Ev &e : evs) {
                if (e.type == SOURCE_EVENT_EXIT && e.pid == pid) return true;
            }
            return false;
        });
    }
    std::vector<Ev> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    ~Recorder() {
        if (retained) source_release_message(retained);
    }
};

static const U32 g_all_events[] = {
    SOURCE_EVENT_EXEC,  SOURCE_EVENT_FORK,  SOURCE_EVENT_EXIT,     SOURCE_EVENT_OPEN,
    SOURCE_EVENT_WRITE, SOURCE_EVENT_CREATE, SOURCE_EVENT_MMAP,    SOURCE_EVENT_CLONE,
    SOURCE_EVENT_TRUNCATE, SOURCE_EVENT_LINK,
};

// ---- Running a root ------------------------------------------------------------------

static std::string self_exe(void) {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

static std::string file_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// `path` with every link resolved (/bin is a link into /usr on some systems, not on others).
static std::string real_path(const char *path) {
    char buffer[4096];
    return realpath(path, buffer) ? std::string(buffer) : std::string(path);
}

struct Spec {
    Spec(std::vector<std::string> argv_, std::string cwd_ = "") : argv(std::move(argv_)), cwd(std::move(cwd_)) {}
    std::vector<std::string> argv; // argv[0] is looked up in PATH unless it holds a slash
    std::string cwd;
    bool traced = true;
    I32 recorder_pid = 0; // whom the root is told is its recorder; 0: this program, which traces it
    OsTraceReads reads = OS_TRACE_READS_LISTENER;
    std::vector<U32> subscribe = std::vector<U32>(std::begin(g_all_events), std::end(g_all_events));
};

struct Launch {
    Spec spec = Spec({});
    I32 recorder_pid = 0; // told to the root with the go-ahead
    int status = -1;
    int filter_result = -1;
    std::string out, err;
    I32 root = 0;
    pid_t reaper = 0;
    int go = -1, report = -1;
    std::string out_path, err_path;
    SourceClient *client = nullptr;
    SourceResult started = SOURCE_RESULT_ERR_INTERNAL;
    std::vector<Ev> events;
    std::unique_ptr<Recorder> recorder = std::make_unique<Recorder>();
};

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/qrl-trace-test-XXXXXX";
        char *made = mkdtemp(pattern);
        char real[4096];
        path = made && realpath(made, real) ? real : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            std::string command = "rm -rf '" + path + "'";
            if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
        }
    }
};

// The launcher's part, in the root: cooperate, wait for the go-ahead, filter, exec.
[[noreturn]] static void root_main(const Spec &spec, int go, int report, int out, int err) {
    if (!os_trace_allow_tracing()) _exit(119);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(120);
    char byte = 0;
    I32 recorder = 0;
    if (read(go, &byte, 1) != 1 || byte != 'y' || read(go, &recorder, sizeof(recorder)) != sizeof(recorder)) _exit(121);
    U8 result = (U8)os_trace_install_filter(recorder, spec.reads);
    if (write(report, &result, 1) != 1) _exit(122);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv;
    for (const std::string &a : spec.argv) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Starts the root; `before_go` runs once its pid is known, before the go-ahead.
static void run_start(Launch &run, const Spec &spec, const std::string &output_dir,
                      const std::function<void(Launch &)> &before_go = {}) {
    run.spec = spec;
    static int counter;
    counter++;
    run.out_path = output_dir + "/.out" + std::to_string(counter);
    run.err_path = output_dir + "/.err" + std::to_string(counter);
    int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int go[2], report[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    run.recorder_pid = spec.recorder_pid ? spec.recorder_pid : getpid();
    run.reaper = fork();
    ASSERT_GE(run.reaper, 0);
    if (run.reaper == 0) {
        pid_t root = fork();
        if (root == 0) root_main(spec, go[0], report[1], out, err);
        I32 root32 = root;
        if (write(report[1], &root32, sizeof(root32)) != sizeof(root32)) _exit(1);
        int status = 0;
        while (waitpid(root, &status, 0) < 0 && errno == EINTR) {
        }
        if (write(report[1], &status, sizeof(status)) != sizeof(status)) _exit(1);
        _exit(0);
    }
    close(out);
    close(err);
    close(go[0]);
    close(report[1]);
    run.go = go[1];
    run.report = report[0];
    ASSERT_TRUE(os_read_exactly(run.report, &run.root, sizeof(run.root)));
    if (spec.traced) {
        run.started = source_new_client(&run.client, Recorder::handler, run.recorder.get(), run.root);
        ASSERT_EQ(run.started, SOURCE_RESULT_SUCCESS);
        ASSERT_EQ(source_subscribe(run.client, spec.subscribe.data(), (U32)spec.subscribe.size()), SOURCE_RETURN_SUCCESS);
    }
    if (before_go) before_go(run);
    char ahead[1 + sizeof(I32)] = {'y'};
    memcpy(ahead + 1, &run.recorder_pid, sizeof(I32));
    ASSERT_EQ(write(run.go, ahead, sizeof(ahead)), (ssize_t)sizeof(ahead));
}

// Waits until the root has installed its filter (or found it could not).
static void run_wait_filter(Launch &run) {
    if (run.filter_result >= 0) return;
    U8 filter = 0;
    EXPECT_TRUE(os_read_exactly(run.report, &filter, 1));
    run.filter_result = filter;
}

static void run_finish(Launch &run) {
    run_wait_filter(run);
    EXPECT_TRUE(os_read_exactly(run.report, &run.status, sizeof(run.status)));
    close(run.report);
    close(run.go);
    waitpid(run.reaper, NULL, 0);
    if (run.client && !run.recorder->deleted) {
        EXPECT_TRUE(run.recorder->wait_for_exit(run.root)) << "no exit event for the root";
        source_delete_client(run.client);
        run.client = nullptr;
    }
    run.events = run.recorder->snapshot();
    run.out = test_read_file(run.out_path);
    run.err = test_read_file(run.err_path);
}

static Launch run_command(const Spec &spec, const std::string &output_dir) {
    Launch run;
    run_start(run, spec, output_dir);
    run_finish(run);
    return run;
}

// Checks the order rules on one client's events: numbered from 1 without gaps,
// version 7, every process is the root or was forked before any of its events,
// nothing of a process follows its exit, and (the commands here leave nothing
// behind) every process ended.
static void expect_well_formed(const std::vector<Ev> &events, I32 root) {
    std::set<I32> live = {root};
    std::set<I32> ended;
    for (size_t i = 0; i < events.size(); i++) {
        const Ev &e = events[i];
        EXPECT_EQ(e.seq, i + 1);
        EXPECT_EQ(e.version, 7u);
        if (!live.count(e.pid)) {
            ADD_FAILURE() << "event " << i << " (type " << e.type << ") of pid " << e.pid
                          << (ended.count(e.pid) ? " after its exit" : " before its fork");
            continue;
        }
        if (e.type == SOURCE_EVENT_FORK) {
            EXPECT_FALSE(live.count(e.child)) << "pid " << e.child << " forked twice";
            EXPECT_EQ(e.child_ppid, e.pid);
            live.insert(e.child);
            ended.erase(e.child);
        }
        if (e.type == SOURCE_EVENT_EXIT) {
            live.erase(e.pid);
            ended.insert(e.pid);
        }
    }
    if (!live.empty()) {
        std::string story;
        for (const Ev &e : events) {
            if (e.pid == *live.begin() || e.child == *live.begin())
                story += " [seq " + std::to_string(e.seq) + " type " + std::to_string(e.type) + " pid " + std::to_string(e.pid) + " child " + std::to_string(e.child) + "]";
        }
        ADD_FAILURE() << live.size() << " processes without an exit event, first " << *live.begin() << story;
    }
}

static std::vector<const Ev *> of_type(const std::vector<Ev> &events, U32 type) {
    std::vector<const Ev *> out;
    for (const Ev &e : events) {
        if (e.type == type) out.push_back(&e);
    }
    return out;
}

static const Ev *exit_of(const std::vector<Ev> &events, I32 pid) {
    for (const Ev &e : events) {
        if (e.type == SOURCE_EVENT_EXIT && e.pid == pid) return &e;
    }
    return nullptr;
}

// Whether, within two seconds, this program holds no seccomp listener and runs no
// thread serving one.
static bool listeners_end(void) {
    for (int tries = 0; tries < 200; tries++) {
        int left = 0;
        DIR *tasks = opendir("/proc/self/task");
        for (struct dirent *e; tasks && (e = readdir(tasks));) {
            if (e->d_name[0] != '.') left += test_read_file(std::string("/proc/self/task/") + e->d_name + "/comm") == "qrl-listen\n";
        }
        if (tasks) closedir(tasks);
        DIR *fds = opendir("/proc/self/fd");
        for (struct dirent *e; fds && (e = readdir(fds));) {
            char target[256];
            ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = 0;
                left += strcmp(target, "anon_inode:seccomp notify") == 0;
            }
        }
        if (fds) closedir(fds);
        if (left == 0) return true;
        usleep(10000);
    }
    return false;
}

struct Trace : ::testing::Test {
    TempDir dir;
    std::string exe = self_exe();

    // Runs `spec` untraced and traced and checks that the program could not tell;
    // `prepare` sets the scene before each run.
    Launch run_both(Spec spec, const std::function<void()> &prepare = {}) {
        spec.traced = false;
        if (prepare) prepare();
        Launch plain = run_command(spec, dir.path);
        spec.traced = true;
        if (prepare) prepare();
        Launch traced = run_command(spec, dir.path);
        EXPECT_EQ(plain.filter_result, OS_TRACE_FILTER_NOT_TRACED);
        EXPECT_EQ(traced.filter_result, OS_TRACE_FILTER_INSTALLED);
        EXPECT_EQ(traced.out, plain.out);
        EXPECT_EQ(traced.err, plain.err);
        EXPECT_EQ(traced.status, plain.status);
        expect_well_formed(traced.events, traced.root);
        const Ev *root_exit = exit_of(traced.events, traced.root);
        EXPECT_TRUE(root_exit);
        if (root_exit) {
            EXPECT_EQ(root_exit->stat, traced.status);
        }
        return traced;
    }
    // A fresh directory "work" holding in.txt with `text`.
    std::function<void()> fresh_work(std::string text) {
        return [this, text] {
            std::string work = dir.path + "/work";
            std::string command = "rm -rf '" + work + "'";
            ASSERT_EQ(system(command.c_str()), 0);
            ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
            test_write_file(work + "/in.txt", text);
        };
    }
    std::vector<std::string> helper(std::vector<std::string> args) {
        args.insert(args.begin(), {exe, "--trace-helper"});
        return args;
    }
};

// ---- Processes ---------------------------------------------------------------------------

TEST_F(Trace, ShellPipelineForksExecsAndExits) {
    Launch r = run_both(Spec{{"sh", "-c", "echo a | tr a b | cat"}});
    EXPECT_EQ(r.out, "b\n");
    EXPECT_EQ(r.status, 0);
    auto execs = of_type(r.events, SOURCE_EVENT_EXEC);
    auto forks = of_type(r.events, SOURCE_EVENT_FORK);
    ASSERT_GE(execs.size(), 3u);
    EXPECT_EQ(execs[0]->pid, r.root);
    EXPECT_EQ(execs[0]->args, (std::vector<std::string>{"sh", "-c", "echo a | tr a b | cat"}));
    EXPECT_EQ(execs[0]->exe, exe); // the program before the exec
    EXPECT_GE(forks.size(), 2u);
    const Ev *root_exit = exit_of(r.events, r.root);
    ASSERT_TRUE(root_exit);
    std::set<std::vector<std::string>> programs;
    for (const Ev *e : execs) {
        if (e->pid == r.root) continue;
        programs.insert(e->args);
        EXPECT_EQ(e->exe, root_exit->exe); // forked from sh: runs sh until its exec
    }
    EXPECT_TRUE(programs.count({"tr", "a", "b"}));
    EXPECT_TRUE(programs.count({"cat"}));
    for (const Ev *f : forks) {
        EXPECT_EQ(f->pid, r.root);
        const Ev *child_exit = exit_of(r.events, f->child);
        ASSERT_TRUE(child_exit) << f->child;
        EXPECT_EQ(child_exit->stat, 0);
    }
}

TEST_F(Trace, ExecArgumentsArePassedExactly) {
    std::string long_argument(100000, 'x');
    long_argument[5] = '\x80';
    std::vector<std::string> argv = {"/bin/true", "a b", "'q\"", "", "\xff\xfe bytes \xc3(", "$HOME", long_argument, ""};
    for (int i = 0; i < 40; i++) argv.push_back(std::string(2000, (char)('a' + i % 26)));
    Spec spec{argv, dir.path};
    Launch r = run_both(spec);
    auto execs = of_type(r.events, SOURCE_EVENT_EXEC);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0]->args, argv);
    EXPECT_EQ(execs[0]->cwd, dir.path);
    EXPECT_EQ(execs[0]->exec_path, "/bin/true"); // /bin is a symlink here: not resolved
    EXPECT_FALSE(execs[0]->has_script);
    EXPECT_EQ(execs[0]->exe, exe);
    EXPECT_EQ(exit_of(r.events, r.root)->exe, real_path("/bin/true")); // after the exec: the program itself
}

TEST_F(Trace, ExecutedPathIsMadeAbsoluteWithoutResolvingLinks) {
    ASSERT_EQ(symlink("/bin/true", (dir.path + "/mytrue").c_str()), 0);
    ASSERT_EQ(mkdir((dir.path + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/usr/bin/cc", (dir.path + "/bin/cc").c_str()), 0);
    struct Row {
        std::vector<std::string> argv;
        std::string executed;
    } rows[] = {
        {{"./mytrue"}, dir.path + "/mytrue"},
        {{".//./mytrue", "x"}, dir.path + "/mytrue"},
        {{"bin/../mytrue"}, dir.path + "/bin/../mytrue"},
        {{"/usr/bin/cc", "--version"}, "/usr/bin/cc"},
        {{"./bin/cc", "--version"}, dir.path + "/bin/cc"},
    };
    for (const Row &row : rows) {
        Launch r = run_both(Spec{row.argv, dir.path});
        auto execs = of_type(r.events, SOURCE_EVENT_EXEC);
        ASSERT_EQ(execs.size(), 1u) << row.argv[0];
        EXPECT_EQ(execs[0]->exec_path, row.executed);
        EXPECT_EQ(execs[0]->args, row.argv);
    }
}

TEST_F(Trace, CcFoundInPathStaysCc) {
    Launch r = run_both(Spec{{"cc", "--version"}});
    auto execs = of_type(r.events, SOURCE_EVENT_EXEC);
    ASSERT_GE(execs.size(), 1u);
    EXPECT_EQ(file_name(execs[0]->exec_path), "cc");
    EXPECT_EQ(execs[0]->exec_path[0], '/');
    const Ev *root_exit = exit_of(r.events, r.root);
    ASSERT_TRUE(root_exit);
    EXPECT_NE(file_name(root_exit->exe), "cc"); // the process itself runs the compiler driver
}

TEST_F(Trace, ScriptsReportInterpreterAndScript) {
    test_write_file(dir.path + "/script.sh", "#!/bin/sh\necho script \"$@\"\n", 0755);
    test_write_file(dir.path + "/viaenv", "#! /usr/bin/env sh\necho env-script\n", 0755);
    Launch r = run_both(Spec{{"./script.sh", "x y"}, dir.path});
    EXPECT_EQ(r.out, "script x y\n");
    auto execs = of_type(r.events, SOURCE_EVENT_EXEC);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0]->exec_path, "/bin/sh");
    EXPECT_TRUE(execs[0]->has_script);
    EXPECT_EQ(execs[0]->script, dir.path + "/script.sh");
    EXPECT_EQ(execs[0]->args, (std::vector<std::string>{"/bin/sh", "./script.sh", "x y"}));

    r = run_both(Spec{{dir.path + "/viaenv"}, dir.path});
    EXPECT_EQ(r.out, "env-script\n");
    execs = of_type(r.events, SOURCE_EVENT_EXEC);
    ASSERT_EQ(execs.size(), 2u);
    EXPECT_EQ(execs[0]->exec_path, "/usr/bin/env");
    EXPECT_EQ(execs[0]->script, dir.path + "/viaenv");
    EXPECT_EQ(execs[0]->args, (std::vector<std::string>{"/usr/bin/env", "sh", dir.path + "/viaenv"}));
    EXPECT_FALSE(execs[1]->has_script);
    EXPECT_EQ(file_name(execs[1]->exec_path), "sh");
    EXPECT_EQ(execs[1]->pid, r.root);
}

TEST_F(Trace, PosixSpawnIsAFork) {
    Launch r = run_both(Spec{helper({"spawn"})});
    EXPECT_EQ(r.out, "spawned\n");
    auto forks = of_type(r.events, SOURCE_EVENT_FORK);
    ASSERT_EQ(forks.size(), 1u);
    EXPECT_EQ(forks[0]->pid, r.root);
    bool child_exec = false;
    for (const Ev *e : of_type(r.events, SOURCE_EVENT_EXEC)) {
        if (e->pid != forks[0]->child) continue;
        child_exec = true;
        EXPECT_EQ(e->args, (std::vector<std::string>{"echo", "spawned"}));
        EXPECT_EQ(e->exec_path, "/bin/echo");
    }
    EXPECT_TRUE(child_exec);
    EXPECT_TRUE(exit_of(r.events, forks[0]->child));
}

TEST_F(Trace, ThreadsAreNotProcessesAndMayExec) {
    Launch r = run_both(Spec{helper({"threads"})});
    EXPECT_EQ(r.out, "from-thread\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(of_type(r.events, SOURCE_EVENT_FORK).empty());
    int hostname_opens = 0;
    for (const Ev *e : of_type(r.events, SOURCE_EVENT_OPEN)) {
        EXPECT_EQ(e->pid, r.root);
        if (file_name(e->path) == "hostname") hostname_opens++;
    }
    EXPECT_EQ(hostname_opens, 4);
    auto execs = of_type(r.events, SOURCE_EVENT_EXEC);
    ASSERT_EQ(execs.size(), 2u);
    EXPECT_EQ(execs[1]->pid, r.root); // the non-leader thread took over the process id
    EXPECT_EQ(execs[1]->args, (std::vector<std::string>{"echo", "from-thread"}));
    EXPECT_EQ(execs[1]->exe, exe);
    EXPECT_EQ(of_type(r.events, SOURCE_EVENT_EXIT).size(), 1u);
}

TEST_F(Trace, ExitStatusIsTheRawWaitStatus) {
    struct Row {
        const char *script;
        int status;
    } rows[] = {
        {"exit 0", 0},
        {"exit 3", 3 << 8},
        {"kill -9 $$", SIGKILL},
        {"sh -c 'exit 5'; exit $?", 5 << 8},
    };
    for (const Row &row : rows) {
        Launch r = run_both(Spec{{"sh", "-c", row.script}});
        EXPECT_EQ(r.status, row.status) << row.script;
        const Ev *root_exit = exit_of(r.events, r.root);
        ASSERT_TRUE(root_exit) << row.script;
        EXPECT_EQ(root_exit->stat, row.status) << row.script;
    }
}

TEST_F(Trace, JobControlAndSignalsPassThrough) {
    Launch r = run_both(Spec{helper({"jobctl"})});
    EXPECT_EQ(r.out, "usr1 handled 1\nfirst stopped 19\nran while stopped: no\nthen exited 7\n");
    EXPECT_EQ(r.status, 0);
    auto forks = of_type(r.events, SOURCE_EVENT_FORK);
    ASSERT_EQ(forks.size(), 1u);
    const Ev *child_exit = exit_of(r.events, forks[0]->child);
    ASSERT_TRUE(child_exit);
    EXPECT_EQ(child_exit->stat, 7 << 8);
}

TEST_F(Trace, ManyQuickForksNeverOvertakeTheirFork) {
    const int count = 2000;
    Launch r = run_both(Spec{helper({"burst", std::to_string(count)})});
    EXPECT_EQ(r.out, "reaped " + std::to_string(count) + "\n");
    int root_forks = 0, grandchild_forks = 0, dev_null_opens = 0;
    for (const Ev &e : r.events) {
        if (e.type == SOURCE_EVENT_FORK) (e.pid == r.root ? root_forks : grandchild_forks)++;
        if (e.type == SOURCE_EVENT_OPEN && e.path == "/dev/null" && e.pid != r.root) dev_null_opens++;
    }
    EXPECT_EQ(root_forks, count);
    EXPECT_EQ(grandchild_forks, count / 5);
    EXPECT_EQ(dev_null_opens, count / 2);
    EXPECT_EQ(of_type(r.events, SOURCE_EVENT_EXIT).size(), (size_t)(1 + count + count / 5));
}

TEST_F(Trace, ProcessesKilledWhileForkingNeverHangTheirChildren) {
    Launch r = run_both(Spec{helper({"killfork", "150"})});
    EXPECT_EQ(r.out, "all reaped\n");
    EXPECT_EQ(r.status, 0);
}

// ---- Files -------------------------------------------------------------------------------

TEST_F(Trace, FileCallsBecomeEventsWithAbsolutePaths) {
    // Read-only opens reach the recorder through the filter's listener or, as a
    // fallback, at stops: both must tell the same story.
    const bool i386 = test_kernel_has_i386_abi(), x32 = test_kernel_has_x32_abi(), openat2 = test_kernel_has_openat2();
    if (!i386) test_note_skipped("the i386 open rows", "this kernel has no i386 system-call ABI");
    if (!openat2) test_note_skipped("the openat2 rows", "this kernel has no openat2");
    // Kernels before 6.6 have no synchronous wake-up; QRL_TRACE_SYNC_WAKE=off does the same.
    struct Mode {
        const char *label;
        OsTraceReads reads;
        bool sync_wake;
    } modes[] = {{"listener", OS_TRACE_READS_LISTENER, true},
                 {"listener without the synchronous wake-up", OS_TRACE_READS_LISTENER, false},
                 {"stops", OS_TRACE_READS_STOPS, true}};
    for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.label);
    const OsTraceReads reads = mode.reads;
    const std::string d = dir.path + "/work";
    Spec spec{helper({"files", i386 ? "i386" : "no-i386"}), d};
    spec.reads = reads;
    if (!mode.sync_wake) setenv("QRL_TRACE_SYNC_WAKE", "off", 1);
    Launch r = run_both(spec, fresh_work("hello\n"));
    unsetenv("QRL_TRACE_SYNC_WAKE");
    if (i386) {
        EXPECT_NE(r.out.find("i386 open ok\n"), std::string::npos) << r.out;
    }
    struct Expected {
        U32 type;
        std::string path;
        I32 fflag;
        std::string target_dir, target_name;
    };
    const U32 OPEN = SOURCE_EVENT_OPEN, CREATE = SOURCE_EVENT_CREATE;
    const U32 TRUNCATE = SOURCE_EVENT_TRUNCATE, LINK = SOURCE_EVENT_LINK;
    std::vector<Expected> expected = {
        {CREATE, d + "/sub", 0, "", ""},          // mkdir
        {OPEN, d + "/in.txt", 1, "", ""},          // read
        {CREATE, d + "/new.txt", 0, "", ""},       // O_CREAT of a new file
        {OPEN, d + "/new.txt", 2, "", ""},
        {OPEN, d + "/new.txt", 2, "", ""},         // O_CREAT of an existing file: no create
        {OPEN, d + "/new.txt", 3, "", ""},         // O_RDWR | O_TRUNC
        {CREATE, d + "/c.txt", 0, "", ""},         // creat
        {OPEN, d + "/c.txt", 2, "", ""},
        {CREATE, d + "/sub/rel.txt", 0, "", ""},   // openat O_EXCL
        {OPEN, d + "/sub/rel.txt", 3, "", ""},
        {OPEN, d + "/in.txt", 1, "", ""},          // openat "../in.txt"
        {CREATE, d + "/sub/d2", 0, "", ""},        // mkdirat
        {CREATE, d + "/fifo", 0, "", ""},          // mknod
        {CREATE, d + "/sym", 0, "", ""},           // symlink: the link itself
        {CREATE, d + "/sub/sym2", 0, "", ""},      // symlinkat
        {LINK, d + "/in.txt", 0, d, "hard"},       // link
        {LINK, d + "/sub/rel.txt", 0, d, "hard2"}, // linkat
        {TRUNCATE, d + "/new.txt", 0, "", ""},     // truncate
        {OPEN, d + "/c.txt", 2, "", ""},
        {TRUNCATE, d + "/c.txt", 0, "", ""},       // ftruncate
        {OPEN, d + "/in.txt", 1, "", ""},          // through the symlink
        {CREATE, d + "/o2.txt", 0, "", ""},        // openat2
        {OPEN, d + "/o2.txt", 2, "", ""},
        {OPEN, d + "/in.txt", 1, "", ""},          // O_RDONLY | O_CREAT of an existing file
        {CREATE, d + "/dangle", 0, "", ""},
        {CREATE, d + "/target.txt", 0, "", ""},    // created through a dangling symlink
        {OPEN, d + "/target.txt", 2, "", ""},
        {CREATE, d + "/log.txt", 0, "", ""},       // O_APPEND: created, then appended
        {OPEN, d + "/log.txt", 2 | SOURCE_OPEN_APPEND, "", ""},
        {OPEN, d + "/log.txt", 3 | SOURCE_OPEN_APPEND, "", ""}, // O_RDWR | O_APPEND
        {OPEN, d + "/log.txt", 2, "", ""},         // O_APPEND | O_TRUNC empties it: no append
        {OPEN, d + "/log.txt", 1, "", ""},         // O_RDONLY | O_APPEND reads
        {OPEN, d + "/in.txt", 1, "", ""},          // a long path across a page end
        {OPEN, d + "/in.txt", 1, "", ""},          // a path at the end of a mapping
    };
    if (!openat2) {
        expected.erase(std::remove_if(expected.begin(), expected.end(),
                                      [&](const Expected &e) { return e.path == d + "/o2.txt"; }),
                       expected.end());
    }
    if (i386) {
        expected.push_back({CREATE, d + "/i386.txt", 0, "", ""}); // int 0x80 open, O_EXCL
        expected.push_back({OPEN, d + "/i386.txt", 2, "", ""});
    }
    if (x32) expected.push_back({OPEN, d + "/in.txt", 1, "", ""}); // x32 openat
    std::vector<const Ev *> got;
    for (const Ev &e : r.events) {
        if (e.type == OPEN || e.type == CREATE || e.type == TRUNCATE || e.type == LINK) {
            EXPECT_EQ(e.pid, r.root);
            EXPECT_EQ(e.path[0], '/') << e.path;
            if (e.path.compare(0, d.size() + 1, d + "/") == 0) got.push_back(&e);
        }
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]->type, expected[i].type);
        EXPECT_EQ(got[i]->path, expected[i].path);
        if (expected[i].type == OPEN) {
            EXPECT_EQ(got[i]->fflag, expected[i].fflag);
        }
        if (expected[i].type == CREATE) {
            EXPECT_EQ(got[i]->destination_type, (U32)SOURCE_DESTINATION_EXISTING_FILE);
        }
        if (expected[i].type == LINK) {
            EXPECT_EQ(got[i]->target_dir, expected[i].target_dir);
            EXPECT_EQ(got[i]->target_name, expected[i].target_name);
        }
    }
    // Once the tree is gone, so are the listener's threads and our copy of it.
    EXPECT_TRUE(listeners_end()) << "listener threads or descriptors left behind";
    }
}

// Before Linux 6.6 (forced here with QRL_TRACE_SYNC_WAKE=off) the threads serving a
// listener wait in poll, which reports the end of the filter on every kernel; a wait in
// the receive itself is ended by that only from 6.6 on, and before, each recording
// would leave its threads and a descriptor behind.
TEST_F(Trace, ListenerThreadsWaitWhereTheEndOfTheTreeReachesThem) {
    if (!test_kernel_has_pidfd_getfd()) GTEST_SKIP() << "this kernel has no pidfd_getfd: reads come at stops, no listener";
    const std::string work = dir.path + "/work";
    fresh_work("hello\n")();
    Launch r;
    setenv("QRL_TRACE_SYNC_WAKE", "off", 1);
    run_start(r, Spec{{"sh", "-c", "cat in.txt > /dev/null; while [ ! -e done ]; do sleep 0.05; done"}, work}, dir.path);
    run_wait_filter(r); // the listener is taken over by now
    unsetenv("QRL_TRACE_SYNC_WAKE");
    ASSERT_TRUE(r.recorder->wait_for([&](const std::vector<Ev> &evs) {
        for (const Ev &e : evs) {
            if (e.type == SOURCE_EVENT_OPEN && e.path == work + "/in.txt") return true;
        }
        return false;
    }));
    // Each thread, looked at until it is found waiting (not serving a call just then).
    std::set<std::string> waiting_in_poll, seen;
    for (int tries = 0; tries < 500; tries++) {
        DIR *tasks = opendir("/proc/self/task");
        for (struct dirent *e; tasks && (e = readdir(tasks));) {
            std::string task = std::string("/proc/self/task/") + e->d_name;
            if (e->d_name[0] == '.' || test_read_file(task + "/comm") != "qrl-listen\n") continue;
            seen.insert(e->d_name);
            long number = -1;
            if (sscanf(test_read_file(task + "/syscall").c_str(), "%ld", &number) == 1 &&
                (number == SYS_poll || number == SYS_ppoll)) {
                waiting_in_poll.insert(e->d_name);
            }
        }
        if (tasks) closedir(tasks);
        if (!seen.empty() && waiting_in_poll == seen) break;
        usleep(2000);
    }
    test_write_file(work + "/done", "");
    run_finish(r);
    EXPECT_FALSE(seen.empty()) << "no thread serves the listener";
    EXPECT_EQ(waiting_in_poll, seen);
    EXPECT_TRUE(listeners_end()) << "listener threads or descriptors left behind";
}

// A build with a listener of its own (possible when reads go through stops) keeps it.
TEST_F(Trace, ABuildsOwnListenerIsLeftAlone) {
    Spec spec{helper({"own-listener"}), dir.path};
    spec.reads = OS_TRACE_READS_STOPS;
    Launch r = run_both(spec);
    EXPECT_NE(r.out.find("own listener 0\ntruncate it -22\n"), std::string::npos) << r.out;
}

// A process that gives up its rights gets no read recorded for a file it then fails
// to open: the recorder looks with the process's ids, not its own.
TEST_F(Trace, ReadsAreJudgedWithTheCallersRights) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give it up";
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string d = dir.path + "/work";
    for (OsTraceReads reads : {OS_TRACE_READS_LISTENER, OS_TRACE_READS_STOPS}) {
        SCOPED_TRACE(reads == OS_TRACE_READS_LISTENER ? "listener" : "stops");
        Spec spec{helper({"drop"}), d};
        spec.reads = reads;
        Launch r = run_both(spec, [&] {
            fresh_work("hello\n")();
            test_write_file(d + "/secret.txt", "secret\n", 0600);
        });
        EXPECT_NE(r.out.find("open secret as nobody -13"), std::string::npos) << r.out;
        std::vector<std::string> reads_seen;
        for (const Ev &e : r.events) {
            if (e.type == SOURCE_EVENT_OPEN && e.path.compare(0, d.size() + 1, d + "/") == 0) {
                reads_seen.push_back(e.path.substr(d.size() + 1));
            }
        }
        EXPECT_EQ(reads_seen, (std::vector<std::string>{"secret.txt", "in.txt"}));
    }
}

// "/proc/self" names the process that walks the path: a read through it, or through
// a link leading there, is the reader's own file, not the recorder's.
TEST_F(Trace, ReadsThroughSelfAreTheReadersFiles) {
    const std::string d = dir.path + "/work";
    for (OsTraceReads reads : {OS_TRACE_READS_LISTENER, OS_TRACE_READS_STOPS}) {
        SCOPED_TRACE(reads == OS_TRACE_READS_LISTENER ? "listener" : "stops");
        Spec spec{helper({"self"}), d};
        spec.reads = reads;
        Launch r = run_both(spec, fresh_work("hello\n"));
        const std::string own = "/proc/" + std::to_string(r.root);
        std::vector<std::string> got;
        for (const Ev &e : r.events) {
            if (e.type != SOURCE_EVENT_OPEN || e.pid != r.root) continue;
            if (e.path == d + "/in.txt" || e.path.compare(0, own.size(), own) == 0) got.push_back(e.path);
            EXPECT_NE(e.path.compare(0, 6 + std::to_string(getpid()).size(), "/proc/" + std::to_string(getpid())), 0)
                << e.path;
        }
        // The helper's own start reads its command line through /proc/self too.
        std::vector<std::string> expected = {own + "/cmdline", d + "/in.txt", d + "/in.txt", d + "/in.txt",
                                             d + "/in.txt",    own + "/status"};
        // /etc/mtab is a link to /proc/self/mounts on most systems, a file of its own on some.
        if (real_path("/etc/mtab") == "/proc/" + std::to_string(getpid()) + "/mounts") expected.push_back(own + "/mounts");
        EXPECT_EQ(got, expected) << r.out;
    }
}

// A process with a mount namespace or a root of its own sees other files than the
// recorder: its opens are told by their results, under the paths our root sees.
TEST_F(Trace, FilesInAnotherRootOrMountNamespaceAreRecorded) {
    if (!test_probe_in_child([] { return unshare(CLONE_NEWNS) == 0 && chroot("/") == 0; })) {
        GTEST_SKIP() << "making a mount namespace or changing root is not permitted here";
    }
    const std::string w = dir.path + "/work";
    for (OsTraceReads reads : {OS_TRACE_READS_LISTENER, OS_TRACE_READS_STOPS}) {
        SCOPED_TRACE(reads == OS_TRACE_READS_LISTENER ? "listener" : "stops");
        Spec spec{helper({"views"}), w};
        spec.reads = reads;
        Launch r = run_both(spec, [&] {
            fresh_work("hello\n")();
            ASSERT_EQ(mkdir((w + "/mnt").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((w + "/root").c_str(), 0755), 0);
            test_write_file(w + "/root/in.txt", "in the root\n");
        });
        EXPECT_EQ(r.out.find("-"), std::string::npos) << r.out; // every call succeeded
        const U32 OPEN = SOURCE_EVENT_OPEN, CREATE = SOURCE_EVENT_CREATE;
        std::vector<std::tuple<U32, std::string, I32>> expected = {
            {CREATE, w + "/mnt/f", 0},       {OPEN, w + "/mnt/f", 2},        {OPEN, w + "/mnt/f", 1},
            {OPEN, w + "/mnt/f", 3},         {CREATE, w + "/mnt/d", 0},      {OPEN, w + "/root/in.txt", 1},
            {CREATE, w + "/root/new.txt", 0}, {OPEN, w + "/root/new.txt", 2}, {OPEN, w + "/root/in.txt", 1},
        };
        std::vector<std::tuple<U32, std::string, I32>> got;
        for (const Ev &e : r.events) {
            if ((e.type == OPEN || e.type == CREATE) && e.path.compare(0, w.size() + 1, w + "/") == 0) {
                got.push_back({e.type, e.path, e.type == OPEN ? e.fflag : 0});
            }
        }
        EXPECT_EQ(got, expected);
    }
}

// A file system whose daemon is a process of the build: the recorder never waits on
// it (a look would wait for the daemon, stopped waiting for the recorder), and its
// files are recorded from the calls' results.
TEST_F(Trace, AFileSystemServedByTheBuildNeverHangsTheRecording) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "mounting a FUSE file system needs root and /dev/fuse";
    const std::string w = dir.path + "/work";
    for (OsTraceReads reads : {OS_TRACE_READS_LISTENER, OS_TRACE_READS_STOPS}) {
        SCOPED_TRACE(reads == OS_TRACE_READS_LISTENER ? "listener" : "stops");
        Spec spec{helper({"fuse"}), w};
        spec.reads = reads;
        Launch r = run_both(spec, [&] {
            fresh_work("hello\n")();
            ASSERT_EQ(mkdir((w + "/mnt").c_str(), 0755), 0);
        });
        umount2((w + "/mnt").c_str(), MNT_DETACH); // should the helper have failed half-way
        if (r.out.find("mount -1") != std::string::npos) GTEST_SKIP() << "FUSE cannot be mounted here";
        EXPECT_EQ(r.out, "open for writing 0\nopen for reading 0\nread fuse data\nmissing -2\n");
        std::vector<std::pair<std::string, I32>> opens;
        for (const Ev &e : r.events) {
            if (e.type == SOURCE_EVENT_OPEN && e.path.compare(0, w.size() + 5, w + "/mnt/") == 0) {
                opens.push_back({e.path, e.fflag});
            }
        }
        EXPECT_EQ(opens, (std::vector<std::pair<std::string, I32>>{{w + "/mnt/file", 2}, {w + "/mnt/file", 1}}));
    }
}

TEST_F(Trace, ShellRedirectionsAndFailedOpens) {
    const std::string work = dir.path + "/work";
    Launch r = run_both(Spec{{"sh", "-c", "cat in.txt > out.txt; cat missing.txt 2>/dev/null; : > in.txt; exit 0"}, work},
                        fresh_work("data\n"));
    std::vector<std::pair<U32, std::string>> got;
    for (const Ev &e : r.events) {
        if ((e.type == SOURCE_EVENT_OPEN || e.type == SOURCE_EVENT_CREATE) &&
            e.path.compare(0, work.size(), work) == 0)
            got.push_back({e.type, e.path.substr(work.size())});
        EXPECT_EQ(e.path.find("missing"), std::string::npos);
    }
    std::vector<std::pair<U32, std::string>> expected = {
        {SOURCE_EVENT_CREATE, "/out.txt"},
        {SOURCE_EVENT_OPEN, "/out.txt"},
        {SOURCE_EVENT_OPEN, "/in.txt"},
        {SOURCE_EVENT_OPEN, "/in.txt"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(test_read_file(work + "/out.txt"), "data\n");
}

// ---- Clients -------------------------------------------------------------------------------

TEST_F(Trace, TwoClientsRecordTheirOwnTrees) {
    const char *loop = "i=0; while [ $i -lt 15 ]; do /bin/true; i=$((i+1)); done";
    Launch a, b;
    run_start(a, Spec{{"sh", "-c", loop}}, dir.path);
    run_start(b, Spec{{"sh", "-c", loop}}, dir.path);
    run_finish(a);
    run_finish(b);
    for (Launch *r : {&a, &b}) {
        EXPECT_EQ(r->status, 0);
        expect_well_formed(r->events, r->root); // only the root and its descendants
        EXPECT_EQ(of_type(r->events, SOURCE_EVENT_EXEC).size(), 16u);
        EXPECT_EQ(of_type(r->events, SOURCE_EVENT_FORK).size(), 15u);
        EXPECT_EQ(of_type(r->events, SOURCE_EVENT_EXIT).size(), 16u);
    }
}

TEST_F(Trace, DeletingAClientLeavesTheBuildRunning) {
    test_write_file(dir.path + "/in.txt", "kept\n");
    const char *build = "i=0; while [ $i -lt 40 ]; do /bin/true; i=$((i+1)); done; cat in.txt > out.txt; exit 4";
    for (bool inside_handler : {false, true}) {
        SCOPED_TRACE(inside_handler);
        unlink((dir.path + "/out.txt").c_str());
        Launch r;
        if (inside_handler) r.recorder->delete_at_exec = 5;
        run_start(r, Spec{{"sh", "-c", build}, dir.path}, dir.path);
        ASSERT_TRUE(r.recorder->wait_for([](const std::vector<Ev> &evs) {
            return of_type(evs, SOURCE_EVENT_EXEC).size() >= 5;
        }));
        if (!inside_handler) {
            source_delete_client(r.client);
            r.client = nullptr;
        }
        size_t seen = r.recorder->snapshot().size();
        run_finish(r); // the whole build has run: anything delivered after the deletion is here
        EXPECT_EQ(r.recorder->snapshot().size(), seen);
        EXPECT_LT(seen, 80u);
        EXPECT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 4);
        EXPECT_EQ(test_read_file(dir.path + "/out.txt"), "kept\n");
    }
}

TEST_F(Trace, TheTreeDiesWithItsTracer) {
    // Another process traces the root; when it dies, exit-kill ends the tree instead
    // of leaving its filtered calls failing.
    Spec spec{{"sh", "-c", "sleep 30; echo survived"}};
    spec.traced = false;
    pid_t service = 0;
    int service_out = -1;
    Launch r;
    run_start(r, spec, dir.path, [&](Launch &run) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        service = fork();
        run.recorder_pid = service;
        if (service == 0) {
            dup2(out[1], 1);
            std::string root = std::to_string(run.root);
            execl(exe.c_str(), exe.c_str(), "--trace-helper", "service", root.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        service_out = out[0];
        char line[16] = {};
        ASSERT_EQ(read(service_out, line, 8), 8);
        ASSERT_STREQ(line, "tracing\n");
    });
    run_wait_filter(r);
    // The root waits for its sleep (a service dying while a traced call waits for it
    // fails that call before exit-kill ends the caller).
    std::string children = "/proc/" + std::to_string(r.root) + "/task/" + std::to_string(r.root) + "/children";
    bool sleeping = false;
    for (int i = 0; i < 1000 && !sleeping; i++) {
        int child = atoi(test_read_file(children).c_str());
        sleeping = child > 0 && test_read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n";
        if (!sleeping) usleep(10000);
    }
    EXPECT_TRUE(sleeping);
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    close(service_out);
    run_finish(r);
    EXPECT_EQ(r.filter_result, OS_TRACE_FILTER_INSTALLED);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status;
    EXPECT_EQ(r.out, "");
}

TEST_F(Trace, FilterOnlyForTheRecorder) {
    // Traced by something that is not the recorder the root was told of: no filter, so
    // no file events, and the recording is told that it lacks them (a gap in the
    // message numbers before the root's exec); forks, execs and exits still come (the
    // path from /proc, resolved).
    Spec spec{{"/bin/sh", "-c", "cat /etc/hostname > /dev/null"}};
    spec.recorder_pid = 1;
    Launch r = run_command(spec, dir.path);
    EXPECT_EQ(r.filter_result, OS_TRACE_FILTER_OTHER_TRACER);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0].type, (U32)SOURCE_EVENT_EXEC);
    EXPECT_EQ(r.events[0].seq, 2u) << "no gap: the recording would not say what it lacks";
    for (Ev &e : r.events) e.seq--;
    expect_well_formed(r.events, r.root);
    EXPECT_TRUE(of_type(r.events, SOURCE_EVENT_OPEN).empty());
    auto execs = of_type(r.events, SOURCE_EVENT_EXEC);
    ASSERT_EQ(execs.size(), 2u);
    EXPECT_EQ(execs[0]->exec_path, real_path("/bin/sh"));
    EXPECT_EQ(execs[1]->args, (std::vector<std::string>{"cat", "/etc/hostname"}));
    EXPECT_EQ(os_trace_tracer_pid(), 0);
    EXPECT_EQ(os_trace_install_filter(getpid(), OS_TRACE_READS_LISTENER), OS_TRACE_FILTER_NOT_TRACED);
}

TEST_F(Trace, SubscriptionSelectsEventsAndRetainedMessagesStay) {
    Spec spec{{"sh", "-c", "echo x > /dev/null"}, dir.path};
    spec.subscribe = {SOURCE_EVENT_EXEC, SOURCE_EVENT_EXIT};
    Launch r;
    run_start(r, spec, dir.path);
    U32 bad = 64;
    EXPECT_EQ(source_subscribe(r.client, &bad, 1), SOURCE_RETURN_ERROR);
    run_finish(r);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].type, (U32)SOURCE_EVENT_EXEC);
    EXPECT_EQ(r.events[1].type, (U32)SOURCE_EVENT_EXIT);
    const SourceMessage *kept = r.recorder->retained;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->event_type, (U32)SOURCE_EVENT_EXEC);
    EXPECT_EQ(kept->global_seq_num, 1u);
    ASSERT_EQ(kept->event.exec.arg_count, 3u);
    EXPECT_EQ(es_str(kept->event.exec.args[2]), "echo x > /dev/null");
}

TEST(TraceClient, StartFailuresAreClean) {
    // Above any pid_max: a reaped child's pid could be taken meanwhile by a process of
    // a test running alongside, which the start would then seize.
    const I64 gone = 0x7ffffffe;
    struct Row {
        I64 pid;
        SourceResult result;
    } rows[] = {
        {0, SOURCE_RESULT_ERR_NOT_PERMITTED},       // every process: not by following
        {gone, SOURCE_RESULT_ERR_INTERNAL},         // no such process
        {getpid(), SOURCE_RESULT_ERR_NOT_PERMITTED}, // the kernel refuses (EPERM)
        {-5, SOURCE_RESULT_ERR_INVALID_ARGUMENT},
        {1ll << 40, SOURCE_RESULT_ERR_INVALID_ARGUMENT},
    };
    for (const Row &row : rows) {
        SourceClient *client = (SourceClient *)&row;
        EXPECT_EQ(source_new_client(&client, Recorder::handler, nullptr, row.pid), row.result) << row.pid;
        EXPECT_EQ(client, nullptr);
    }
    SourceClient *client = nullptr;
    EXPECT_EQ(source_new_client(&client, nullptr, nullptr, getppid()), SOURCE_RESULT_ERR_INVALID_ARGUMENT);
}

TEST(TraceClient, ProbeSucceedsHere) {
    EXPECT_EQ(source_probe(), SOURCE_RESULT_SUCCESS);
    EXPECT_EQ(source_probe(), SOURCE_RESULT_SUCCESS);
}
