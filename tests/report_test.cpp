// Black-box tests of `qrl --report` on recordings written by capture_save.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "model/save_open.h"
#include "support/capture_events.h"
#include "support/qrl_run.h"
#include "support/test_files.h"


// The lines of the section whose heading starts with `heading`, up to the blank line after it.
static std::vector<std::string> section(const std::string &report, const std::string &heading) {
    // A report without the section gives an empty vector, so callers check the size with ASSERT
    // before they index into the result.
    std::vector<std::string> lines;
    // The newline put before the heading ties the match to the start of a line, so the same words
    // inside another line do not count. It also means that a heading on the very first line of the
    // report is not found.
    size_t at = report.find("\n" + heading);
    if (at == std::string::npos) return lines;
    at++;
    while (at < report.size()) {
        size_t nl = report.find('\n', at);
        // A last line without a newline ends at the end of the text; `at` then goes one past it
        // and the loop stops.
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
    // "12  exit 2  3 s  broken" gives four cells: the single spaces inside "exit 2" and "3 s" do
    // not split. Indentation is skipped first, so it makes no empty cell.
    std::vector<std::string> cells;
    size_t at = line.find_first_not_of(' ');
    while (at != std::string::npos && at < line.size()) {
        size_t end = line.find("  ", at);
        if (end == std::string::npos) end = line.size();
        cells.push_back(line.substr(at, end - at));
        // Skips padding of whatever width, so columns aligned with many spaces still give one cell
        // each. If only spaces remain this is npos and the loop ends.
        at = line.find_first_not_of(' ', end);
    }
    return cells;
}

// Times in these recordings are nanoseconds; this is one second.
static const I64 S = 1000000000ll;

// Builds a recording in memory, saves it and runs qrl on the file. Events go in by one of two
// ways: `add` and `process` put them into the capture at once, in call order, while `later`,
// `run`, `read` and `write` only gather them in `pending`. A test that uses the second way must
// call `flush` before `report`, or the saved file lacks those events.
struct Report : ::testing::Test {
    Capture c;
    std::string file;
    void SetUp() override {
        capture_init(&c);
        // The pid keeps test programs that run at the same time off each other's file. Tests
        // within one program share the name and use it one after another.
        file = "/tmp/qrl-report-" + std::to_string(getpid()) + ".qrl";
    }
    void TearDown() override {
        capture_free(&c);
        // The result is ignored because a test may never have written the file.
        unlink(file.c_str());
    }
    // Taken by value so that a temporary such as the result of `test_fork` can be passed and still
    // has an address to hand on.
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    // A child of `parent` running `name` from `start` to `end`, ending with `status`.
    void process(I64 parent, I64 pid, I64 start, I64 end, const char *name, I64 status = 0) {
        // The exit is added right away, so the next call may add an earlier time after it: in the
        // first test pid 11 ends at 2 s before pid 12 is forked at 1 s. Use `run` and `flush`
        // where the events must be in time order.
        add(test_fork(start, parent, pid));
        std::string exe = std::string("/usr/bin/") + name;
        add(test_exec(&c, start, pid, exe.c_str(), {name}));
        add(test_exit(end, pid, status));
    }
    std::string report() {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
        // string.
        EXPECT_EQ(capture_save(Str{(U8 *)file.c_str(), (I64)file.size()}, &c), 0);
        return report_of_file();
    }
    // Apart from `report` so that a test can save, change the bytes on disk and then report on the
    // changed file.
    std::string report_of_file() {
        QrlRun r = test_run_qrl({"--report", file});
        EXPECT_EQ(r.status, 0) << r.err;
        // Anything on standard error fails the calling test, even when the exit status is 0.
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // A new empty recording in place of the one built so far.
    void restart() {
        // The gathered events go too: `test_exec`, `test_file` and `capture_push_resources` built
        // them against the capture that is freed here.
        capture_free(&c);
        capture_init(&c);
        pending.clear();
    }

    // Events gathered and added in time order by `flush` (children may be described
    // before or after their parent's exit).
    std::vector<CaptureEvent> pending;
    void later(CaptureEvent e) { pending.push_back(e); }
    void flush() {
        // The sort must be stable: `run` gathers a fork and an exec with the same time, and the
        // fork has to stay first. Likewise a parent and a child that both start at 0 keep the
        // order in which the test describes them.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
        for (const CaptureEvent &e : pending) add(e);
        pending.clear();
    }
    // A child of `parent` (1: none recorded) running `args`, ending at `end` with `status`
    // (end < 0: still running), costing `cpu_ns` (-1: unknown, no costs at all) split 3:1
    // between user and system, with peak memory `rss`.
    void run(I64 parent, I64 pid, I64 start, I64 end, std::initializer_list<const char *> args, I64 status = 0,
             I64 cpu_ns = -1, I64 rss = -1) {
        later(test_fork(start, parent, pid));
        // The program name is the first argument, so `args` must not be empty.
        std::string exe = std::string("/usr/bin/") + *args.begin();
        later(test_exec(&c, start, pid, exe.c_str(), args));
        // Without an exit event there is nowhere to put costs, so `status`, `cpu_ns` and `rss`
        // have no effect for a process still running.
        if (end < 0) return;
        CaptureEvent e = test_exit(end, pid, status);
        // 2 s gives 1.5 s user and 500 ms system. A `cpu_ns` of 0 is a known cost of nothing and
        // differs from -1. The division comes first, so a value that is no multiple of 4 loses up
        // to 3 ns in each quarter.
        ProcessResources r = {cpu_ns >= 0 ? cpu_ns / 4 * 3 : -1, cpu_ns >= 0 ? cpu_ns / 4 : -1, rss, -1, -1};
        e.exit.resources = capture_push_resources(&c, &r);
        later(e);
    }
    void read(I64 t, I64 pid, const char *path) { later(test_file(&c, t, pid, path, true, false)); }
    void write(I64 t, I64 pid, const char *path) { later(test_file(&c, t, pid, path, false, true)); }
};

// The make at the top fails as well, so it is counted and listed along with its children: 3 of 4.
TEST_F(Report, FailedProcessesAreListedWithTheirStatus) {
    add(test_fork(0, 1, 10));
    add(test_exec(&c, 0, 10, "/usr/bin/make", {"make"}));
    process(10, 11, 1 * S, 2 * S, "fine");
    // Statuses are in the form wait gives: the exit code sits in the second byte, so 2 << 8 is
    // exit 2, and a bare 9 in the low bits is death by signal 9.
    process(10, 12, 1 * S, 3 * S, "broken", 2 << 8);
    process(10, 13, 1 * S, 4 * S, "killed", 9);
    add(test_exit(5 * S, 10, 2 << 8));
    std::string out = report();
    EXPECT_NE(out.find("\n  processes     4, 3 failed\n"), std::string::npos) << out;
    std::vector<std::string> failed = section(out, "Failed processes:");
    // The heading, the column heading and three processes.
    ASSERT_EQ(failed.size(), 5u) << out;
    EXPECT_EQ(failed[0], "Failed processes: 3");
    // pid, status, when it ended, process: the earliest first
    EXPECT_EQ(columns(failed[2]), (std::vector<std::string>{"12", "exit 2", "3 s", "broken"}));
    EXPECT_EQ(columns(failed[3]), (std::vector<std::string>{"13", "signal 9", "4 s", "killed"}));
    // make has the lowest pid and started first, yet comes last: the list goes by when each
    // process ended.
    EXPECT_EQ(columns(failed[4]), (std::vector<std::string>{"10", "exit 2", "5 s", "make"}));
}

TEST_F(Report, HazardsAreCountedAndTheFirstFewShown) {
    // make runs seven jobs side by side: one writes gen.h, six compiles read it
    // without waiting for it; then the link, after them all.
    run(1, 10, 0, 20 * S, {"make", "-j8"});
    run(10, 11, 1 * S, 3 * S, {"sh", "-c", "echo '#define N 1' > gen.h"});
    write(2 * S, 11, "/w/gen.h");
    // The reads fall at 4 s to 9 s, after the writer ended at 3 s, so in this run each compile did
    // find the file. They still count as hazards because the compiles started at 1 s, beside the
    // writer, and did not wait for it.
    for (I64 i = 0; i < 6; i++) {
        run(10, 20 + i, 1 * S, 10 * S, {"cc", "-c", "use.c"});
        read(4 * S + i * S, 20 + i, "/w/gen.h");
    }
    // The link reads gen.h too but starts at 11 s, after the last job ended at 10 s. It must not
    // raise the count from six to seven.
    run(10, 30, 11 * S, 12 * S, {"cc", "-o", "prog"});
    read(11 * S, 30, "/w/gen.h");
    flush();
    std::vector<std::string> lines = section(report(), "Hazards:");
    // One heading, five hazards of four lines each and the closing line: 1 + 5 * 4 + 1.
    ASSERT_EQ(lines.size(), 22u);
    // Only the kinds found are counted.
    EXPECT_EQ(lines[0], "Hazards: 6 in 1 file: 6 read without depending on its writer");
    // The earliest first, each with both processes, when, and that make ran them as jobs
    // it does not order; the script quoted as a shell would.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(lines[1 + 4 * i], "  /w/gen.h: read without depending on its writer");
        // Without the C++ escapes each quote inside the script reads '\'' : close the quotes, add
        // an escaped quote, open them again.
        EXPECT_EQ(lines[2 + 4 * i], "    written by 11 sh -c 'echo '\\''#define N 1'\\'' > gen.h' at +2 s");
        EXPECT_EQ(lines[3 + 4 * i], "    read by " + std::to_string(20 + i) + " use.c at +" + std::to_string(4 + i) + " s");
        EXPECT_EQ(lines[4 + 4 * i], "    both are jobs of make (pid 10) that nothing orders");
    }
    EXPECT_EQ(lines[21], "  … and 1 more; qrl --check " + file + " lists them all, grouped by file");

    // The link waited for every job: ordered, no hazard.
    restart();
    run(1, 10, 0, 20 * S, {"make", "-j8"});
    run(10, 11, 1 * S, 3 * S, {"sh", "-c", "echo '#define N 1' > gen.h"});
    write(2 * S, 11, "/w/gen.h");
    run(10, 30, 11 * S, 12 * S, {"cc", "-o", "prog"});
    read(11 * S, 30, "/w/gen.h");
    flush();
    EXPECT_EQ(section(report(), "Hazards:"), (std::vector<std::string>{"Hazards: none found"}));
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
        // The flag is set afresh for each row, but a cut once marked is not taken back here, so
        // the row with the cut has to stay last.
        c.has_dropped_events = row.dropped;
        // 3 * S / 2 is 1.5 s, the "+1.5 s" in the expected text.
        if (row.cut) capture_mark_cut_short(&c, 3 * S / 2);
        std::string out = report();
        EXPECT_NE(out.find(row.said), std::string::npos) << out;
    }
}

// Two compilers working side by side under make, which only waits: two at work all along.
TEST_F(Report, WorkOverTimeCountsProcessesWithoutARunningChild) {
    add(test_fork(0, 1, 10));
    add(test_exec(&c, 0, 10, "/usr/bin/make", {"make"}));
    // Both compilers live exactly as long as make. make therefore has a running child all the time
    // and adds nothing, which leaves an average of exactly 2.0.
    process(10, 11, 0, 10 * S, "cc1");
    process(10, 12, 0, 10 * S, "cc1");
    add(test_exit(10 * S, 10, 0));
    std::string out = report();
    EXPECT_NE(out.find("\n  at work       2.0 processes on average (running with no child running; not processors)\n"),
              std::string::npos)
        << out;
    std::vector<std::string> slices = section(out, "Processes at work over time");
    // The heading and twenty slices; 10 s in twenty parts makes each 500 ms long.
    ASSERT_EQ(slices.size(), 21u) << out;
    // The fullest slice gets a bar of 40 characters. The load is even here, so the first and last
    // slices both have the full bar.
    EXPECT_EQ(columns(slices[1]), (std::vector<std::string>{"0 s - 500 ms", "2.0", std::string(40, '#')}));
    EXPECT_EQ(columns(slices[20]), (std::vector<std::string>{"9.5 s - 10 s", "2.0", std::string(40, '#')}));
}

// The longest processes show their durations as people read them; --print shows the same.
TEST_F(Report, DurationsReadAsPeopleSayThem) {
    // The values sit around the places where rounding to three digits changes the unit: 999999 ns
    // would be 1000 µs and so becomes 1 ms, 999.6 ms becomes 1 s, and 59.96 s becomes 1 min.
    // 12449999999 ns must give 12.4 s: rounding twice, first to 12.45 and then to 12.5, would be
    // wrong.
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
    // make has to outlast the longest case, which ends at 3721 s, so that it is the first row of
    // the list.
    add(test_exit(2 * 3600 * S, 10, 0));
    std::string out = report();
    std::vector<std::string> longest = section(out, "Longest processes");
    // Two heading lines, make and one row for each case, so the list must be long enough to hold
    // them all.
    ASSERT_EQ(longest.size(), 2 + 1 + std::size(cases)) << out;
    EXPECT_EQ(columns(longest[2]), (std::vector<std::string>{"2 h", "10", "make"}));
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string name = "case" + std::to_string(i);
        bool found = false;
        for (const std::string &line : longest) {
            std::vector<std::string> cells = columns(line);
            // Rows are looked up by name because the list is not in the order of the table. The
            // whole cell is compared, since "case1" is also the start of "case10"; the size check
            // comes first because other lines may have fewer cells.
            if (cells.size() == 3 && cells[2] == name) {
                found = true;
                EXPECT_EQ(cells[0], cases[i].text) << cases[i].ns << " ns";
            }
        }
        EXPECT_TRUE(found) << name;
    }

    // Reads the file that `report` left on disk. Pid 102 is case2, whose 1000 ns must read 1 µs
    // here as well.
    QrlRun print = test_run_qrl({"--print", file});
    EXPECT_NE(print.out.find("\n  102  +1 s  1 µs  exit 0  fork of make | case2\n"), std::string::npos) << print.out;
}

TEST_F(Report, BadInputIsSaid) {
    // A wrong command line ends with status 2 and an unusable file with 1. /dev/null exists and
    // can be opened, which makes it the case for the check on the kind of file.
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

// ---- The critical path, grouped -------------------------------------------------------------

static const I64 MS = 1000000ll;

// The lines of the critical path section after its column heading, as columns; the
// section's first two lines in `heading`.
static std::vector<std::vector<std::string>> path_lines(const std::string &report, std::vector<std::string> *heading) {
    std::vector<std::string> lines = section(report, "Critical path:");
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i < 2) heading->push_back(lines[i]);
        else if (i > 2) rows.push_back(columns(lines[i]));
    }
    return rows;
}

TEST_F(Report, CriticalPathReadsAsJobs) {
    using Rows = std::vector<std::vector<std::string>>;
    // `build` gets the fixture as an argument and only runs in the loop below, after `restart`, so
    // each case starts from an empty recording.
    struct Case {
        const char *name;
        std::function<void(Report *)> build;
        std::vector<std::string> heading;
        // A closing line "and ..." has only single spaces, so `columns` leaves it in one piece.
        Rows rows; // time, start, pid, job (and what it ran, what it waited for); the last line as one cell
    } cases[] = {
        {"a make run by a shell: one line per job, make's own steps and the way in folded",
         [](Report *t) {
             // The times add up to the whole 10.01 s: the jobs take 2.93, 2.95 and 3.95 s, make's
             // gaps 10 + 50 + 50 + 50 = 160 ms, and the shell 10 ms at each end. The 19 steps are
             // 5 for each compile (the driver three times, with cc1 and as between), 3 for the
             // link, 4 of make and 2 of the shell.
             t->run(1, 9, 0, 10010 * MS, {"sh", "-c", "make"});
             t->run(9, 10, 10 * MS, 10000 * MS, {"make"});
             t->run(10, 20, 20 * MS, 2950 * MS, {"cc", "-c", "a.c", "-o", "a.o"});
             t->run(20, 21, 30 * MS, 2500 * MS, {"cc1", "a.c"});
             t->run(20, 22, 2510 * MS, 2900 * MS, {"as", "-o", "a.o"});
             t->run(10, 30, 3000 * MS, 5950 * MS, {"cc", "-c", "b.c", "-o", "b.o"});
             t->run(30, 31, 3010 * MS, 5500 * MS, {"cc1", "b.c"});
             t->run(30, 32, 5510 * MS, 5900 * MS, {"as", "-o", "b.o"});
             t->run(10, 40, 6000 * MS, 9950 * MS, {"cc", "-o", "prog", "a.o", "b.o"});
             t->run(40, 41, 6010 * MS, 9900 * MS, {"ld", "-o", "prog", "a.o", "b.o"});
         },
         {"Critical path: 10 s of the 10 s wall time, 19 steps: what the build waited for, first to last",
          "(each line a job of make, pid 10, with what ran below it; time: what it added to the path)"},
         {{"2.93 s", "20 ms", "20", "a.c", "(with cc1, as)"},
          {"2.95 s", "3 s", "30", "b.c", "(with cc1, as)"},
          {"3.95 s", "6 s", "40", "cc 2 Files → prog", "(with ld)"},
          {"and 160 ms in 4 steps of make itself; 20 ms in 2 steps on the way in and out (sh)"}}},
        {"no process with a child on the path: a line a process, a file between them said",
         [](Report *t) {
             // The path passes from gen to check when gen ends at 2 s, not at its write at 1.5 s.
             // check started at 1 s but is charged only from 2 s: 2 + 3 = 5 s.
             t->run(1, 50, 0, 2000 * MS, {"gen"});
             t->write(1500 * MS, 50, "/w/gen.h");
             t->run(1, 60, 1000 * MS, 5000 * MS, {"check"});
             t->read(2500 * MS, 60, "/w/gen.h");
         },
         {"Critical path: 5 s of the 5 s wall time, 2 steps: what the build waited for, first to last",
          "(each line a process; time: what it added to the path)"},
         {{"2 s", "0 s", "50", "gen"}, {"3 s", "2 s", "60", "check", "(waited for /w/gen.h)"}}},
        {"a long step of the coordinator or an ancestor is a line of its own",
         [](Report *t) {
             // Two children of slow are on the path and only one of make, and slow is the one the
             // heading names. quick1 and quick2 are off the path. quick3 ends at 3 s just as
             // slower starts, so slow has a step of no length between them: the "0 s in 1 step".
             t->run(1, 10, 0, 10 * S, {"make"});
             t->run(10, 11, 1 * S, 2 * S, {"quick1"});
             t->run(10, 12, 1 * S, 9 * S, {"slow"});
             t->run(10, 13, 2 * S, 3 * S, {"quick2"});
             t->run(12, 14, 2 * S, 3 * S, {"quick3"});
             t->run(12, 15, 3 * S, 8 * S + S / 2, {"slower"});
         },
         {"Critical path: 10 s of the 10 s wall time, 7 steps: what the build waited for, first to last",
          "(each line a job of slow, pid 12, with what ran below it; time: what it added to the path)"},
         {{"1 s", "0 s", "10", "make", "(its own steps)"},
          {"1 s", "1 s", "12", "slow", "(its own steps)"},
          {"1 s", "2 s", "14", "quick3"},
          {"5.5 s", "3 s", "15", "slower"},
          {"500 ms", "8.5 s", "12", "slow", "(its own steps)"},
          {"1 s", "9 s", "10", "make", "(its own steps)"},
          {"and 0 s in 1 step of slow itself"}}},
        {"a branch beside the coordinator is one line with all it ran",
         [](Report *t) {
             // configure is a child of the shell, as make is, so it is no job of make. Its line
             // runs from 10 ms to 4 s, 3.99 s with conftest.c inside. The shell has three steps of
             // 10 ms: before configure, between it and make, and after make.
             t->run(1, 9, 0, 10 * S, {"sh", "-c", "./configure && make"});
             t->run(9, 11, 10 * MS, 4 * S, {"configure"});
             t->run(11, 12, 1 * S, 3 * S, {"cc", "conftest.c"});
             t->run(9, 20, 4010 * MS, 9990 * MS, {"make"});
             t->run(20, 21, 4020 * MS, 6 * S, {"cc", "-c", "x.c"});
             t->run(20, 22, 6010 * MS, 8 * S, {"cc", "-c", "y.c"});
             t->run(20, 23, 8010 * MS, 9980 * MS, {"cc", "-c", "z.c"});
         },
         {"Critical path: 10 s of the 10 s wall time, 13 steps: what the build waited for, first to last",
          "(each line a job of make, pid 20, with what ran below it; time: what it added to the path)"},
         {{"3.99 s", "10 ms", "11", "configure", "(with conftest.c)"},
          {"1.98 s", "4.02 s", "21", "x.c"},
          {"1.99 s", "6.01 s", "22", "y.c"},
          {"1.97 s", "8.01 s", "23", "z.c"},
          {"and 40 ms in 4 steps of make itself; 30 ms in 3 steps on the way in and out (sh)"}}},
        {"a hidden fork and a compile still running are on the path as any process",
         [](Report *t) {
             t->run(1, 10, 0, -1, {"make"});
             t->run(10, 11, 1 * S, 3 * S, {"cc", "-c", "a.c"});
             // Forks without an exec: the process has no program of its own and is listed as "fork
             // of make".
             t->later(test_fork(3100 * MS, 10, 12));
             t->later(test_exit(3200 * MS, 12, 1));
             t->run(10, 13, 3300 * MS, -1, {"cc", "-c", "b.c"});
             // The last event of the recording. Neither make nor this compile has an exit, so this
             // read sets the wall time to 6 s and gives the compile 6 - 3.3 = 2.7 s.
             t->read(6 * S, 13, "/w/b.c");
         },
         {"Critical path: 6 s of the 6 s wall time, 7 steps: what the build waited for, first to last",
          "(each line a job of make, pid 10, with what ran below it; time: what it added to the path)"},
         {{"1 s", "0 s", "10", "make", "(its own steps)"},
          {"2 s", "1 s", "11", "a.c"},
          {"100 ms", "3.1 s", "12", "fork of make"},
          {"2.7 s", "3.3 s", "13", "b.c"},
          {"and 200 ms in 3 steps of make itself"}}},
    };
    for (const Case &k : cases) {
        restart();
        // Must come after `restart`, which clears `pending`, and before `flush`, which moves what
        // was gathered into the capture.
        k.build(this);
        flush();
        std::string out = report();
        std::vector<std::string> heading;
        Rows rows = path_lines(out, &heading);
        EXPECT_EQ(heading, k.heading) << k.name << "\n" << out;
        EXPECT_EQ(rows, k.rows) << k.name << "\n" << out;
    }
}

// A long path shows its first and last ten jobs, and what the jobs between add up to.
TEST_F(Report, LongCriticalPathShowsItsEnds) {
    run(1, 10, 0, 30 * S + 100 * MS, {"make"});
    std::vector<std::string> sources;
    // All names are in place before the first c_str() is taken, because a growing vector moves its
    // strings and leaves earlier pointers stale.
    for (int i = 0; i < 30; i++) sources.push_back("f" + std::to_string(i) + ".c");
    for (int i = 0; i < 30; i++) {
        // Job i runs from i + 0.1 s to i + 1 s: 900 ms of work after a gap of 100 ms that belongs
        // to make.
        run(10, 100 + i, i * S + 100 * MS, (i + 1) * S, {"cc", "-c", sources[(size_t)i].c_str()});
    }
    flush();
    std::string out = report();
    std::vector<std::string> heading;
    std::vector<std::vector<std::string>> rows = path_lines(out, &heading);
    // Ten jobs, the line for those left out, ten more jobs and the closing line.
    ASSERT_EQ(rows.size(), 22u) << out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"900 ms", "100 ms", "100", "f0.c"}));
    EXPECT_EQ(rows[9], (std::vector<std::string>{"900 ms", "9.1 s", "109", "f9.c"}));
    // Jobs f10 to f19 are left out: 10 * 900 ms = 9 s.
    EXPECT_EQ(rows[10], (std::vector<std::string>{"... 10 jobs, 9 s ..."}));
    EXPECT_EQ(rows[11], (std::vector<std::string>{"900 ms", "20.1 s", "120", "f20.c"}));
    EXPECT_EQ(rows[20], (std::vector<std::string>{"900 ms", "29.1 s", "129", "f29.c"}));
    // The 30 gaps before the jobs and the last 100 ms after them: 31 steps, 3.1 s.
    EXPECT_EQ(rows[21], (std::vector<std::string>{"and 3.1 s in 31 steps of make itself"}));
}

// ---- Costs ---------------------------------------------------------------------------------

// A version 8 recording of what `v9` holds: the version field set back and the costs
// taken out of each exit record (the only change between the two).
static std::string as_version_8(const std::string &v9) {
    // Reads the lowest byte first. The cast to U8 comes before the widening because char may be
    // signed: a byte of 0x90 would otherwise fill the higher bits with ones.
    auto u32 = [&](size_t at) {
        U32 v = 0;
        for (int i = 0; i < 4; i++) v |= (U32)(U8)v9[at + i] << (8 * i);
        return v;
    };
    auto u64 = [&](size_t at) {
        U64 v = 0;
        // Widened to 64 bits before the shift, since the upper bytes move by 32 bits and more.
        for (int i = 0; i < 8; i++) v |= (U64)(U8)v9[at + i] << (8 * i);
        return v;
    };
    // The offsets and sizes below hold for version 9 only, so a recording of another version fails
    // here first.
    EXPECT_EQ(u32(4), 9u);
    U64 events = u64(12);
    U32 string_count = u32(20);
    U64 string_bytes = u64(24);
    // Where the first event record starts: after 46 fixed bytes, the string bytes and 16 bytes for
    // each string. With 3 strings of 10 bytes in all that is 46 + 10 + 48 = 104.
    size_t at = 46 + string_bytes + 16ull * string_count;
    std::string out = v9.substr(0, at);
    out[4] = 8;
    for (U64 i = 0; i < events; i++) {
        U8 kind = (U8)v9[at];
        // A record is 17 bytes, the kind first, and then a payload whose size depends on the kind.
        // Only an exec varies: 4 bytes for each item of a count that lies 12 bytes into its
        // payload.
        size_t payload = kind == CAPTURE_EVENT_FORK   ? 8
                         : kind == CAPTURE_EVENT_EXIT ? 8 + 40
                         : kind == CAPTURE_EVENT_EXEC ? 16 + 4ull * u32(at + 17 + 12)
                         : kind == CAPTURE_EVENT_FILE ? 5
                                                      : 20;
        // An exit record shrinks from 65 bytes to 25, losing the 40 bytes of costs at its end;
        // other kinds are copied whole. `at` still moves on by the full size in the source.
        size_t keep = kind == CAPTURE_EVENT_EXIT ? 17 + 8 : 17 + payload;
        out += v9.substr(at, keep);
        at += 17 + payload;
    }
    // Each step relies on the size worked out for the record before it, so ending exactly at the
    // end of the data shows that the sizes fit.
    EXPECT_EQ(at, v9.size());
    return out;
}

// What the header says of the costs, and whether the cost sections are there, for
// recordings whose costs are all known, partly unknown for each reason, or absent.
TEST_F(Report, HeaderSaysWhatProcessorsDidAndWhichCostsAreUnknown) {
    // 2 s of processor time over the 4 s that make runs is 0.50.
    const std::string all_known = "  processors    0.50 busy on average: 2 s of processor time (1.5 s user, 500 ms system)\n";
    struct Case {
        const char *name;
        std::function<void(Report *)> add; // beside make (10, 0 - 4 s, no processor time) and its cc1 (1 - 3 s, 2 s)
        bool version_8;
        std::vector<std::string> said;     // lines of the header
        std::vector<std::string> not_said;
        bool sections;
    } cases[] = {
        {"every cost known", [](Report *) {}, false, {all_known}, {"  costs "}, true},
        {"a process still running",
         [](Report *t) { t->run(10, 12, 3500 * MS, -1, {"sleep"}); },
         false,
         {all_known, "  costs         unknown for 1 of 3 processes, left out of the figures: 1 still running when the "
                     "recording ended\n"},
         {},
         true},
        {"a process the recorder could not read, another still running",
         [](Report *t) {
             // Ends, but has no costs because `cpu_ns` is left at -1, while the next process never
             // ends. The two are unknown for different reasons and must be counted apart.
             t->run(10, 12, 3500 * MS, 3800 * MS, {"true"});
             t->run(10, 13, 3500 * MS, -1, {"sleep"});
         },
         false,
         {all_known, "  costs         unknown for 2 of 4 processes, left out of the figures: 1 still running when the "
                     "recording ended, 1 the recorder could not read\n"},
         {},
         true},
        {"a hidden fork counts like any process",
         [](Report *t) {
             t->later(test_fork(3500 * MS, 10, 12));
             CaptureEvent e = test_exit(3600 * MS, 12, 1);
             // 200 ms of user time on top of the 2 s makes 2.2 s, over 4 s 0.55; the user part
             // grows from 1.5 s to 1.7 s.
             ProcessResources r = {200 * MS, 0, 1 << 20, -1, -1};
             e.exit.resources = capture_push_resources(&t->c, &r);
             t->later(e);
         },
         false,
         {"  processors    0.55 busy on average: 2.2 s of processor time (1.7 s user, 500 ms system)\n"},
         {"  costs "},
         true},
        {"no cost read at all",
         [](Report *t) {
             // The same processes, their costs unread.
             t->restart();
             // `restart` has just dropped the make and cc1 that the loop gathered with costs;
             // these take their place without.
             t->run(1, 10, 0, 4 * S, {"make"});
             t->run(10, 11, 1 * S, 3 * S, {"cc1", "a.c"});
         },
         false,
         {"  costs         unknown for every process: 2 ended, yet the recorder sent none (an older qrl-extension than "
          "this qrl?)\n"},
         {"  processors "},
         false},
        {"made by a Quorlin that did not keep costs",
         [](Report *t) {
             t->restart();
             t->run(1, 10, 0, 4 * S, {"make"});
             t->run(10, 11, 1 * S, 3 * S, {"cc1", "a.c"});
             // The events equal those of the case before; only this version differs, and it alone
             // changes the explanation from a recorder that sent nothing to a recording made too
             // early. It is set after `restart`, which starts the capture over.
             t->c.app_version = CaptureVersion{0, 14, 0};
         },
         false,
         {"  costs         not in this recording: it was made before Quorlin recorded what processes cost\n"},
         {"  processors "},
         false},
        {"made before costs were recorded",
         [](Report *) {},
         true,
         {"  costs         not in this recording: it was made before Quorlin recorded what processes cost\n",
          "  at work       "},
         {"  processors "},
         false},
    };
    for (const Case &k : cases) {
        restart();
        // The processor time of make is a known 0, not -1, so make counts among the processes
        // whose costs are known.
        run(1, 10, 0, 4 * S, {"make"}, 0, 0, 2 << 20);
        run(10, 11, 1 * S, 3 * S, {"cc1", "a.c"}, 0, 2 * S, 50 << 20);
        k.add(this);
        flush();
        // Saved here and not through `report`, so that the file can be rewritten as version 8
        // before qrl reads it.
        ASSERT_EQ(capture_save(Str{(U8 *)file.c_str(), (I64)file.size()}, &c), 0);
        if (k.version_8) test_write_file(file, as_version_8(test_read_file(file)));
        std::string out = report_of_file();
        // The header ends at the first blank line. The + 1 keeps the newline of its last line,
        // because expected lines end in one. Without a blank line npos + 1 wraps to 0 and the
        // header is empty.
        std::string header = out.substr(0, out.find("\n\n") + 1);
        for (const std::string &line : k.said) EXPECT_NE(header.find(line), std::string::npos) << k.name << "\n" << out;
        for (const std::string &line : k.not_said) EXPECT_EQ(header.find(line), std::string::npos) << k.name << "\n" << out;
        for (const char *heading : {"\nProcessors busy over time", "\nMost processor time", "\nHighest peak memory"}) {
            EXPECT_EQ(out.find(heading) != std::string::npos, k.sections) << k.name << ": " << heading << "\n" << out;
        }
        // The last column of the table of tool kinds, which is there only when costs are known.
        EXPECT_EQ(out.find("   processor\n") != std::string::npos, k.sections) << k.name << "\n" << out;
        // What does not depend on costs is there in every case.
        EXPECT_NE(out.find("\nProcesses at work over time"), std::string::npos) << k.name;
        EXPECT_NE(out.find("\nCritical path: "), std::string::npos) << k.name;
    }
}

// make runs two compiles; each driver's cc1 does the work. The lists rank by processor
// time and by peak memory, the histogram spreads each process's time over its life, and
// the hot files count their readers.
TEST_F(Report, CostSectionsRankProcessesAndFiles) {
    run(1, 10, 0, 10 * S, {"make"}, 0, 100 * MS, 3 << 20);
    run(10, 11, 0, 10 * S, {"cc", "-c", "a.c"}, 0, 40 * MS, 2 << 20);
    run(11, 12, 0, 10 * S, {"cc1", "a.c"}, 0, 8 * S, 300 << 20);
    run(10, 13, 0, 5 * S, {"cc", "-c", "b.c"}, 0, 20 * MS, 2 << 20);
    run(13, 14, 0, 5 * S, {"cc1", "b.c"}, 0, 5 * S, 900 << 20);
    for (I64 pid : {12, 14}) {
        read(1 * S, pid, "/w/common.h");
        read(1 * S, pid, "/usr/include/stdio.h");
        read(1 * S, pid, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    }
    read(1 * S, 12, "/w/a.h");
    read(1 * S, 10, "/w/Makefile");
    flush();
    std::string out = report();

    std::vector<std::string> cpu = section(out, "Most processor time");
    // The heading, the column heading and all five processes.
    ASSERT_EQ(cpu.size(), 7u) << out;
    // Sizes are shown in decimal units: 300 << 20 is 314572800 bytes, so 315 MB, and 2 << 20 is
    // 2.1 MB.
    EXPECT_EQ(columns(cpu[2]), (std::vector<std::string>{"8 s", "10 s", "315 MB", "12", "cc1 (for a.c)"}));
    EXPECT_EQ(columns(cpu[3]), (std::vector<std::string>{"5 s", "5 s", "944 MB", "14", "cc1 (for b.c)"}));
    EXPECT_EQ(columns(cpu[4]), (std::vector<std::string>{"100 ms", "10 s", "3.15 MB", "10", "make"}));
    EXPECT_EQ(columns(cpu[6]), (std::vector<std::string>{"20 ms", "5 s", "2.1 MB", "13", "b.c"}));
    std::vector<std::string> memory = section(out, "Highest peak memory");
    ASSERT_EQ(memory.size(), 7u) << out;
    // Here the compile of b.c leads with 944 MB though it used less processor time, so the two
    // lists are ranked independently. The second column is processor time.
    EXPECT_EQ(columns(memory[2]), (std::vector<std::string>{"944 MB", "5 s", "14", "cc1 (for b.c)"}));
    EXPECT_EQ(columns(memory[3]), (std::vector<std::string>{"315 MB", "8 s", "12", "cc1 (for a.c)"}));

    // 8 s over 10 s and 5 s over 5 s: 1.8 processors in the first half, 0.8 in the second
    // (and the drivers' and make's 160 ms).
    std::vector<std::string> busy = section(out, "Processors busy over time");
    ASSERT_EQ(busy.size(), 21u) << out;
    EXPECT_EQ(columns(busy[1]), (std::vector<std::string>{"0 s - 500 ms", "1.8", std::string(40, '#')}));
    // Bars are scaled to the fullest slice: with the small shares included, 0.814 / 1.818 * 40 is
    // 17.9, so 18 characters.
    EXPECT_EQ(columns(busy[20]), (std::vector<std::string>{"9.5 s - 10 s", "0.8", std::string(18, '#')}));
    // 8 s + 5 s + 160 ms is 13.16 s, over 10 s 1.32. Three quarters of it is user time, 9.87 s,
    // and one quarter system time, 3.29 s.
    EXPECT_NE(out.find("\n  processors    1.32 busy on average: 13.2 s of processor time (9.87 s user, 3.29 s system)\n"),
              std::string::npos)
        << out;

    std::vector<std::string> kinds = section(out, "Time by tool kind");
    ASSERT_GE(kinds.size(), 3u) << out;
    EXPECT_EQ(kinds[1], "  kind          processes       total     at work   processor");
    // The two drivers and the two cc1: lifetimes 10 + 10 + 5 + 5 = 30 s. Only the cc1 are at work,
    // 10 + 5 = 15 s, since each driver has a child running all its life. Their processor time is
    // 13.06 s; make is not in this row.
    EXPECT_EQ(columns(kinds[2]), (std::vector<std::string>{"other", "4", "30 s", "15 s", "13.1 s"}));

    // The shared library every program loads is left out; the headers are what counts,
    // and a file only one process read is not hot.
    std::vector<std::string> hot = section(out, "Hot files");
    ASSERT_EQ(hot.size(), 4u) << out;
    // Two readers, and the 8 s and 5 s of processor time they used; their lifetimes would add up
    // to 15 s.
    EXPECT_EQ(columns(hot[2]), (std::vector<std::string>{"2", "13 s", "/w/common.h"}));
    EXPECT_EQ(columns(hot[3]), (std::vector<std::string>{"2", "13 s", "/usr/include/stdio.h"}));
}

// ---- A real build --------------------------------------------------------------------------

static int run_shell(const std::string &command) {
    // Gives the exit code of the command, or 128 when the shell did not exit normally. The callers
    // only ask whether it is 0.
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A make -j2 build whose critical path is known: gen.h takes a second to write, b.o
// needs it, the archive needs a.o and b.o, the program needs the archive. a.o is done
// long before gen.h, so the path is gen.h, b.c, ar, the link.
TEST(ReportOfARealBuild, CriticalPathIsTheChainOfJobs) {
    if (run_shell("command -v make >/dev/null && command -v cc >/dev/null && command -v ar >/dev/null") != 0) {
        GTEST_SKIP() << "make, cc or ar is missing";
    }
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
    char pattern[] = "/tmp/qrl-report-build-XXXXXX";
    std::string dir = mkdtemp(pattern);
    setenv("QRL_EXTENSION_SOCKET", (dir + "/recorder.sock").c_str(), 1); // a recorder of our own
    test_write_file(dir + "/a.c", "int a(void) { return 1; }\n");
    test_write_file(dir + "/b.c", "#include \"gen.h\"\nint b(void) { return GEN; }\n");
    test_write_file(dir + "/main.c", "int a(void); int b(void);\nint main(void) { return a() + b() - 2; }\n");
    // prog comes first, so it is what make builds when no target is named. The recipe of gen.h has
    // two commands, so make hands it to a shell; that is why the first job is called sh and has
    // sleep below it.
    test_write_file(dir + "/Makefile", "prog: main.c libab.a\n\tcc -o prog main.c libab.a\n"
                                       "libab.a: a.o b.o\n\tar rc libab.a a.o b.o\n"
                                       "a.o: a.c\n\tcc -c a.c -o a.o\n"
                                       "b.o: b.c gen.h\n\tcc -c b.c -o b.o\n"
                                       "gen.h:\n\tsleep 1; echo '#define GEN 1' > gen.h\n");
    std::string log = dir + "/record.log";
    // Records the build and prints the report in one run. Both output streams go to the log, so it
    // also holds the reason when recording fails.
    int status = run_shell("'" QRL_BUILD_DIR "/qrl' -o '" + dir + "/build.qrl' --report make -s -j2 -C '" + dir +
                           "' >'" + log + "' 2>&1");
    std::string out = test_read_file(log);
    // The order matters: the log is read before its directory goes, and the recorder is stopped
    // before its socket is deleted with it. The skip comes after the clean-up, so it leaves
    // nothing behind.
    test_stop_recorder(dir + "/recorder.sock");
    run_shell("rm -rf '" + dir + "'");
    if (status != 0) GTEST_SKIP() << "the build could not be recorded: " << out;

    std::vector<std::string> heading;
    std::vector<std::vector<std::string>> rows = path_lines(out, &heading);
    // Four jobs and the closing line about make itself.
    ASSERT_EQ(rows.size(), 5u) << out;
    ASSERT_EQ(heading.size(), 2u);
    EXPECT_EQ(heading[1].rfind("(each line a job of make, pid ", 0), 0u) << out;
    std::vector<std::string> jobs;
    // A row with too few columns gives an empty name, so the checks below fail with the report
    // printed and do not index past the end.
    for (size_t i = 0; i < 4; i++) jobs.push_back(rows[i].size() > 3 ? rows[i][3] : "");
    EXPECT_EQ(jobs[0], "sh") << out;
    EXPECT_EQ(jobs[1], "b.c") << out;
    EXPECT_EQ(jobs[2], "ar") << out;
    EXPECT_EQ(jobs[3].rfind("cc ", 0), 0u) << out;
    EXPECT_EQ(jobs[3].substr(jobs[3].size() - 4), "prog") << out;
    // The shell's line holds the second of sleep; the others less.
    EXPECT_EQ(rows[0][0].substr(rows[0][0].size() - 2), " s") << out;
    EXPECT_EQ(rows[0].back(), "(with sleep)") << out;
    EXPECT_EQ(rows[4][0].rfind("and ", 0), 0u) << out;
    EXPECT_NE(rows[4][0].find(" of make itself"), std::string::npos) << out;
    // Costs are said, or why they are not.
    EXPECT_TRUE(out.find("\n  processors    ") != std::string::npos ||
                out.find("\n  costs         unknown for every process") != std::string::npos)
        << out;
}
