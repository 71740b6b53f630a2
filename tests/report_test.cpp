// Black-box tests of `qrl --report` on recordings written by capture_save.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model/save_open.h"
#include "support/capture_events.h"
#include "support/qrl_run.h"
#include "support/test_files.h"


// The lines of the section whose heading starts with `heading`, up to the blank line after it.
static std::vector<std::string> section(const std::string &report, const std::string &heading) {
    std::vector<std::string> lines;
    size_t at = report.find("\n" + heading);
    if (at == std::string::npos) return lines;
    at++;
    while (at < report.size()) {
        size_t nl = report.find('\n', at);
        if (nl == std::string::npos) nl = report.size();
        std::string line = report.substr(at, nl - at);
        if (line.empty()) break;
        lines.push_back(line);
        at = nl + 1;
    }
    return lines;
}

// The columns of a table line: separated by two spaces or more (a duration has single spaces).
static std::vector<std::string> columns(const std::string &line) {
    std::vector<std::string> cells;
    size_t at = line.find_first_not_of(' ');
    while (at != std::string::npos && at < line.size()) {
        size_t end = line.find("  ", at);
        if (end == std::string::npos) end = line.size();
        cells.push_back(line.substr(at, end - at));
        at = line.find_first_not_of(' ', end);
    }
    return cells;
}

static const I64 S = 1000000000ll;

struct Report : ::testing::Test {
    Capture c;
    std::string file;
    void SetUp() override {
        capture_init(&c);
        file = "/tmp/qrl-report-" + std::to_string(getpid()) + ".qrl";
    }
    void TearDown() override {
        capture_free(&c);
        unlink(file.c_str());
    }
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    // A child of `parent` running `name` from `start` to `end`, ending with `status`.
    void process(I64 parent, I64 pid, I64 start, I64 end, const char *name, I64 status = 0) {
        add(test_fork(start, parent, pid));
        std::string exe = std::string("/usr/bin/") + name;
        add(test_exec(&c, start, pid, exe.c_str(), {name}));
        add(test_exit(end, pid, status));
    }
    std::string report() {
        EXPECT_EQ(capture_save(Str{(U8 *)file.c_str(), (I64)file.size()}, &c), 0);
        QrlRun r = test_run_qrl({"--report", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
};

// make (10) with two quick children and one slow one (12); the slow one has a quick child
// and a slow one (15). The path goes make, 12, 15.
TEST_F(Report, CriticalPathFollowsTheChildThatEndsLast) {
    add(test_fork(0, 1, 10));
    add(test_exec(&c, 0, 10, "/usr/bin/make", {"make"}));
    process(10, 11, 1 * S, 2 * S, "quick1");
    add(test_fork(1 * S, 10, 12));
    add(test_exec(&c, 1 * S, 12, "/usr/bin/slow", {"slow"}));
    process(10, 13, 2 * S, 3 * S, "quick2");
    process(12, 14, 2 * S, 3 * S, "quick3");
    process(12, 15, 3 * S, 8 * S + S / 2, "slower");
    add(test_exit(9 * S, 12, 0));
    add(test_exit(10 * S, 10, 0));
    std::string out = report();

    std::vector<std::string> path = section(out, "Critical path:");
    ASSERT_EQ(path.size(), 6u) << out;
    EXPECT_EQ(path[0], "Critical path: 3 steps from pid 10, at each step the child that ends last");
    // step, duration, own time (the duration less what the next step covers), pid, process
    std::vector<std::vector<std::string>> expected = {
        {"1", "10 s", "2 s", "10", "make"},
        {"2", "8 s", "2.5 s", "12", "slow"},
        {"3", "5.5 s", "5.5 s", "15", "slower"},
    };
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(columns(path[3 + i]), expected[i]) << path[3 + i];
}

TEST_F(Report, FailedProcessesAreListedWithTheirStatus) {
    add(test_fork(0, 1, 10));
    add(test_exec(&c, 0, 10, "/usr/bin/make", {"make"}));
    process(10, 11, 1 * S, 2 * S, "fine");
    process(10, 12, 1 * S, 3 * S, "broken", 2 << 8);
    process(10, 13, 1 * S, 4 * S, "killed", 9);
    add(test_exit(5 * S, 10, 2 << 8));
    std::string out = report();
    EXPECT_NE(out.find("\n  processes     4, 3 failed\n"), std::string::npos) << out;
    std::vector<std::string> failed = section(out, "Failed processes:");
    ASSERT_EQ(failed.size(), 5u) << out;
    EXPECT_EQ(failed[0], "Failed processes: 3");
    // pid, status, when it ended, process: the earliest first
    EXPECT_EQ(columns(failed[2]), (std::vector<std::string>{"12", "exit 2", "3 s", "broken"}));
    EXPECT_EQ(columns(failed[3]), (std::vector<std::string>{"13", "signal 9", "4 s", "killed"}));
    EXPECT_EQ(columns(failed[4]), (std::vector<std::string>{"10", "exit 2", "5 s", "make"}));
}

TEST_F(Report, DroppedEventsAreSaid) {
    add(test_fork(0, 1, 10));
    add(test_exec(&c, 0, 10, "/usr/bin/make", {"make"}));
    struct Row {
        bool dropped, cut;
        const char *said;
    } rows[] = {
        {false, false, "\nDropped events: none\n"},
        {true, false, "\nDropped events: yes. The recorder lost events, so processes or files may be missing "
                      "and the figures above may fall short.\n"},
        {false, true, "\nDropped events: yes. The recording was cut short: the recorder went away at +1.5 s, so "
                      "what ran after is missing and the figures above fall short.\n"},
    };
    for (const Row &row : rows) {
        c.has_dropped_events = row.dropped;
        if (row.cut) capture_mark_cut_short(&c, 3 * S / 2);
        std::string out = report();
        EXPECT_NE(out.find(row.said), std::string::npos) << out;
    }
}

// Two compilers working side by side under make, which only waits: two at work all along.
TEST_F(Report, WorkOverTimeCountsProcessesWithoutARunningChild) {
    add(test_fork(0, 1, 10));
    add(test_exec(&c, 0, 10, "/usr/bin/make", {"make"}));
    process(10, 11, 0, 10 * S, "cc1");
    process(10, 12, 0, 10 * S, "cc1");
    add(test_exit(10 * S, 10, 0));
    std::string out = report();
    EXPECT_NE(out.find("\n  parallelism   2.0 processes at work on average"), std::string::npos) << out;
    std::vector<std::string> slices = section(out, "Processes at work over time");
    ASSERT_EQ(slices.size(), 21u) << out;
    EXPECT_EQ(columns(slices[1]), (std::vector<std::string>{"0 s - 500 ms", "2.0", std::string(40, '#')}));
    EXPECT_EQ(columns(slices[20]), (std::vector<std::string>{"9.5 s - 10 s", "2.0", std::string(40, '#')}));
}

// The longest processes show their durations as people read them; --print shows the same.
TEST_F(Report, DurationsReadAsPeopleSayThem) {
    struct Case {
        I64 ns;
        const char *text;
    } cases[] = {
        {0, "0 s"},
        {999, "999 ns"},
        {1000, "1 µs"},
        {1234, "1.23 µs"},
        {45000, "45 µs"},
        {999999, "1 ms"},
        {1500000, "1.5 ms"},
        {310000000, "310 ms"},
        {999600000, "1 s"},
        {1050000000, "1.05 s"},
        {12400000000, "12.4 s"},
        {12449999999, "12.4 s"},
        {59960000000, "1 min"},
        {125000000000, "2 min 5 s"},
        {3599600000000, "1 h"},
        {3720000000000, "1 h 2 min"},
    };
    add(test_fork(0, 1, 10));
    add(test_exec(&c, 0, 10, "/usr/bin/make", {"make"}));
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string name = "case" + std::to_string(i);
        process(10, 100 + (I64)i, S, S + cases[i].ns, name.c_str());
    }
    add(test_exit(2 * 3600 * S, 10, 0));
    std::string out = report();
    std::vector<std::string> longest = section(out, "Longest processes");
    ASSERT_EQ(longest.size(), 2 + 1 + std::size(cases)) << out;
    EXPECT_EQ(columns(longest[2]), (std::vector<std::string>{"2 h", "10", "make"}));
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string name = "case" + std::to_string(i);
        bool found = false;
        for (const std::string &line : longest) {
            std::vector<std::string> cells = columns(line);
            if (cells.size() == 3 && cells[2] == name) {
                found = true;
                EXPECT_EQ(cells[0], cases[i].text) << cases[i].ns << " ns";
            }
        }
        EXPECT_TRUE(found) << name;
    }

    QrlRun print = test_run_qrl({"--print", file});
    EXPECT_NE(print.out.find("\n  102  +1 s  1 µs  exit 0  fork of make | case2\n"), std::string::npos) << print.out;
}

TEST_F(Report, BadInputIsSaid) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{"--report"}, 2, "qrl: --report takes one recording file (see qrl --help)\n"},
        {{"--report", "/nonexistent/x.qrl"}, 1, "qrl: cannot open '/nonexistent/x.qrl': No such file or directory\n"},
        {{"--report", "/dev/null"}, 1, "qrl: cannot open '/dev/null': not a regular file\n"},
    };
    for (const Row &row : rows) {
        QrlRun r = test_run_qrl(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
}
