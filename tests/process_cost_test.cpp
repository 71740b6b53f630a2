// Black-box tests of what the follow recorder records of each process's cost: real
// commands recorded by the real `qrl` (its recorder started cold on a private socket),
// read back with `qrl --print-json`, and compared with what the kernel tells of the
// same commands run untraced (wait4's rusage: the command and the children it reaped).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/kernel_probe.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

static std::string g_dir;    // per-suite scratch directory
static std::string g_socket; // the private recorder socket
static const std::string g_burn = QRL_BUILD_DIR "/qrl_test_burn";

static const I64 MiB = 1 << 20;

// One process of `qrl --print-json`: its cost as recorded, -1 for null.
struct Recorded {
    I64 pid = 0;
    std::string exe; // the last image's executable
    std::string args; // the last image's arguments, joined by spaces
    int exit_kind = -1;
    I64 user = -1, system = -1, peak = -1, read = -1, written = -1;
    I64 cpu() const { return user < 0 || system < 0 ? -1 : user + system; }
};

// The number after `"key":` in `line`; -1 for null or when absent.
static I64 json_number(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    const char *value = line.c_str() + at + key.size() + 3;
    return *value == 'n' ? -1 : strtoll(value, NULL, 10);
}

// The strings of the last `"key":` in `line` ("..." or [...]), joined by spaces; the
// commands here quote nothing.
static std::string json_last_strings(const std::string &line, const std::string &key) {
    size_t at = line.rfind("\"" + key + "\":");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    bool list = line[at] == '[';
    size_t end = list ? line.find(']', at) : line.find('"', at + 1) + 1;
    std::string out;
    for (size_t i = at; i < end; i++) {
        if (line[i] == '"') continue;
        if (line[i] == ',' && list) out += ' ';
        else if (line[i] != '[' && line[i] != ']') out += line[i];
    }
    return out;
}

// Records `command` (with `environment`, "NAME=value ...", before it) and reads it back.
static std::vector<Recorded> record(const std::vector<std::string> &command, const std::string &environment = "") {
    std::string file = g_dir + "/run.qrl";
    std::vector<std::string> args = {"-o", file, "--"};
    args.insert(args.end(), command.begin(), command.end());
    QrlRun run = test_run_qrl(args, environment.empty() ? "" : "env " + environment + " ", "", 120);
    EXPECT_NE(run.err.find("qrl: saved"), std::string::npos) << run.err;
    QrlRun json = test_run_qrl({"--print-json", file});
    EXPECT_EQ(json.status, 0) << json.err;
    std::vector<Recorded> out;
    size_t at = 0;
    while ((at = json.out.find("\n{\"index\":", at)) != std::string::npos) {
        size_t end = json.out.find('\n', at + 1);
        std::string line = json.out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        Recorded r;
        r.pid = json_number(line, "pid");
        r.exe = json_last_strings(line, "executable");
        r.args = json_last_strings(line, "args");
        r.exit_kind = (int)json_number(line, "exit_kind");
        r.user = json_number(line, "cpu_user_ns");
        r.system = json_number(line, "cpu_system_ns");
        r.peak = json_number(line, "peak_rss_bytes");
        r.read = json_number(line, "read_bytes");
        r.written = json_number(line, "written_bytes");
        out.push_back(r);
        at = end == std::string::npos ? json.out.size() : end;
    }
    unlink(file.c_str());
    return out;
}

// The recorded process whose last image runs `exe`.
static const Recorded *find(const std::vector<Recorded> &processes, const std::string &exe) {
    for (const Recorded &p : processes) {
        if (p.exe == exe) return &p;
    }
    return NULL;
}

// What the kernel counts for `command` run untraced, the children it reaped included.
struct Untraced {
    I64 cpu = -1;  // user + system, ns
    I64 peak = -1; // the largest peak of them, bytes
};

static Untraced run_untraced(const std::vector<std::string> &command) {
    Untraced u;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        std::vector<char *> argv;
        for (const std::string &a : command) argv.push_back((char *)a.c_str());
        argv.push_back(NULL);
        execv(argv[0], argv.data());
        _exit(126);
    }
    struct rusage usage;
    int status = 0;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return u;
    u.cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000ll +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000ll;
    u.peak = (I64)usage.ru_maxrss * 1024;
    return u;
}

struct ProcessCost : ::testing::Test {
    static void SetUpTestSuite() { test_private_recorder_start("process-cost-test", &g_dir, &g_socket); }
    static void TearDownTestSuite() { test_private_recorder_end(g_dir, g_socket); }
    void SetUp() override {
#if !defined(__x86_64__)
        GTEST_SKIP() << "the launcher's system-call filter, where costs are read, exists for x86_64 only";
#endif
    }
};

static I64 median_of(std::vector<I64> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// A program of known cost run by a shell: its processor time and peak memory agree with
// the kernel's account of the same command run untraced, the shell's own cost holds
// none of its child's, and the bytes it read are its own. Through the seccomp listener,
// and at stops where there is none (or the user chose them). The burn loops run by the
// process's own clock, but touching its 64 MB costs what the machine's load makes it: the
// medians of runs taken in turns are compared.
TEST_F(ProcessCost, AgreesWithTheKernelsAccountOfTheSameCommand) {
    struct Row {
        const char *label;
        const char *environment;
        bool needs_listener;
    } rows[] = {
        {"exit_group through the listener", "", true},
        {"exit_group at a stop", "QRL_TRACE_READS=stops", false},
    };
    const std::vector<std::string> command = {"/bin/sh", "-c", "'" + g_burn + "' 300 100 64; true"};
    const int runs = 3;
    for (const Row &row : rows) {
        if (row.needs_listener && !test_kernel_has_pidfd_getfd()) {
            test_note_skipped(row.label, "no seccomp listener before Linux 5.6");
            continue;
        }
        SCOPED_TRACE(row.label);
        std::vector<I64> untraced_cpu, burn_cpu, total_cpu;
        for (int run = 0; run < runs; run++) {
            Untraced untraced = run_untraced(command);
            ASSERT_GT(untraced.cpu, 0);
            untraced_cpu.push_back(untraced.cpu);

            std::vector<Recorded> processes = record(command, row.environment);
            const Recorded *burn = find(processes, g_burn);
            const Recorded *shell = find(processes, "/bin/sh");
            ASSERT_TRUE(burn && shell) << processes.size() << " processes";
            ASSERT_NE(burn->pid, shell->pid);
            EXPECT_GT(burn->user, 0);
            EXPECT_GT(burn->system, 0);
            EXPECT_NEAR(burn->peak, untraced.peak, 4 * MiB);
            EXPECT_GE(burn->peak, 64 * MiB);
            EXPECT_GE(burn->read, 100 * MiB); // its reads of /dev/zero
            EXPECT_GE(burn->written, 0);
            // The shell waited for it: none of its child's time, memory or reads is its own.
            EXPECT_GE(shell->cpu(), 0);
            EXPECT_LT(shell->cpu(), burn->cpu() / 10);
            EXPECT_GT(shell->peak, 0);
            EXPECT_LT(shell->peak, 32 * MiB);
            EXPECT_GE(shell->read, 0);
            EXPECT_LT(shell->read, MiB);
            EXPECT_GE(shell->written, 0);

            burn_cpu.push_back(burn->cpu());
            I64 total = 0; // the root's launcher before its exec included
            for (const Recorded &p : processes) total += std::max<I64>(p.cpu(), 0);
            total_cpu.push_back(total);
        }
        I64 untraced = median_of(untraced_cpu);
        I64 tolerance = std::max<I64>(untraced / 10, 10000000);
        EXPECT_NEAR(median_of(burn_cpu), untraced, tolerance);
        EXPECT_NEAR(median_of(total_cpu), untraced, tolerance);
    }
}

// Every thread's time counts towards its process: xz compresses in worker threads while
// its main thread only hands them the blocks. Their time moves with the machine's load,
// so the bound is loose; the main thread's alone would be a hundredth of it.
TEST_F(ProcessCost, ThreadsCountTowardsTheirProcess) {
    if (system("command -v xz >/dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
    std::string input = g_dir + "/input.txt";
    std::string text;
    U64 x = 88172645463325252ull;
    while (text.size() < 4 * (size_t)MiB) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        text += std::to_string(x % 100000) + (x & 1 ? " " : "\n");
    }
    test_write_file(input, text);
    std::string xz = "xz -T2 --block-size=256KiB -6 -c '" + input + "' > /dev/null; true";
    Untraced untraced = run_untraced({"/bin/sh", "-c", xz});
    ASSERT_GT(untraced.cpu, 0);
    std::vector<Recorded> processes = record({"/bin/sh", "-c", xz});
    const Recorded *compressor = NULL;
    for (const Recorded &p : processes) {
        if (p.args.rfind("xz ", 0) == 0) compressor = &p;
    }
    ASSERT_TRUE(compressor);
    EXPECT_GT(compressor->cpu(), untraced.cpu / 2);
    EXPECT_LT(compressor->cpu(), untraced.cpu * 2);
    // Its input, and the little the loader and the C library read besides.
    EXPECT_GE(compressor->read, (I64)text.size());
    EXPECT_LT(compressor->read, (I64)text.size() + MiB);
    EXPECT_GT(compressor->written, 0);
}

// Processes that end without exit_group, or whose memory is not their own, have those
// values unknown, and the rest of the recording is as ever: one killed by a signal, one
// still running when the recording ends, a child of make's posix_spawn (a vfork, which
// shares make's memory) whose exec failed.
TEST_F(ProcessCost, UnknownWhereTheKernelCannotTell) {
    std::string bad = g_dir + "/bad";
    test_write_file(bad, "\x7f" "ELF garbage", 0755);
    std::string makefile = g_dir + "/Makefile";
    test_write_file(makefile, "all:\n\t-@" + bad + "\n\t@true\n");
    struct Expect {
        const char *program; // the basename of its last executable
        bool root;           // the recorded root (qrl, then the command), or a process below it
        int exit_kind;       // EXIT_KIND_*
        bool cpu_known, peak_known;
    };
    struct Row {
        const char *label;
        std::vector<std::string> command;
        std::vector<Expect> expect;
    } rows[] = {
        {"a process killed by a signal, and the shell that killed it",
         {"/bin/sh", "-c", "'" + g_burn + "' 5000 0 1 & sleep 0.3; kill $!; wait; true"},
         {{"qrl_test_burn", false, EXIT_KIND_SIGNALED, false, false}, {"sh", true, EXIT_KIND_EXITED, true, true}}},
        {"a process still running at the end", {"/bin/sh", "-c", "sleep 3 & sleep 0.3"},
         {{"sleep", false, EXIT_KIND_RUNNING, false, false},
          {"sleep", false, EXIT_KIND_EXITED, true, true},
          {"sh", true, EXIT_KIND_EXITED, true, true}}},
        {"a spawned child whose exec failed, and make", {"/usr/bin/make", "-s", "-f", makefile},
         {{"make", false, EXIT_KIND_EXITED, true, false},
          {"make", true, EXIT_KIND_EXITED, true, true},
          {"true", false, EXIT_KIND_EXITED, true, true}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<Recorded> processes = record(row.command);
        ASSERT_FALSE(processes.empty());
        for (const Expect &e : row.expect) {
            SCOPED_TRACE(e.program);
            const Recorded *p = NULL;
            for (size_t i = 0; i < processes.size() && !p; i++) {
                const std::string &exe = processes[i].exe;
                if ((i == 0) == e.root && exe.substr(exe.rfind('/') + 1) == e.program &&
                    processes[i].exit_kind == e.exit_kind) {
                    p = &processes[i];
                }
            }
            ASSERT_TRUE(p) << processes.size() << " processes";
            EXPECT_EQ(p->cpu() >= 0, e.cpu_known) << p->user << " " << p->system;
            EXPECT_EQ(p->peak >= 0, e.peak_known) << p->peak;
            EXPECT_EQ(p->read >= 0, e.cpu_known) << p->read;
            EXPECT_EQ(p->written >= 0, e.cpu_known) << p->written;
        }
    }
}
