// Black-box tests of `qrl --print`, `qrl --print-json` (and what `qrl --report` shows of
// recorded text) on recordings written by capture_save.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "model/save_open.h"
#include "support/capture_events.h"
#include "support/qrl_run.h"


// Builds a recording in memory from single events, saves it to a file and leaves it to the tests
// to run qrl on that file. The helpers only shorten the events; times are in nanoseconds, and
// events are added in the order of the calls.
struct Inspect : ::testing::Test {
    Capture c;
    std::string file;
    void SetUp() override {
        capture_init(&c);
        // The pid in the name keeps test processes that run at the same time from writing to each
        // other's file.
        file = "/tmp/qrl-inspect-" + std::to_string(getpid()) + ".qrl";
    }
    void TearDown() override {
        capture_free(&c);
        // The result is ignored because some tests never create the file.
        unlink(file.c_str());
    }
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    void fork(I64 t, I64 parent, I64 child) { add(test_fork(t, parent, child)); }
    void exec(I64 t, I64 pid, const char *exe, std::initializer_list<const char *> args) {
        add(test_exec(&c, t, pid, exe, args, "/src"));
    }
    void exit(I64 t, I64 pid, I64 status) { add(test_exit(t, pid, status)); }
    void file_event(I64 t, I64 pid, const char *path, bool read, bool write) { add(test_file(&c, t, pid, path, read, write)); }
    // May be called again after the recording has changed; the path stays the same, so the newer
    // state replaces the older one. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void save() { ASSERT_EQ(capture_save(Str{(U8 *)file.c_str(), (I64)file.size()}, &c), 0); }

    // make (10) -> cc (11, exit 0), cc (12, killed by 9), sh (13, still running), a stopped child (14)
    void build() {
        const I64 s = 1000000000ll;
        // Pid 1 is named as the parent but has no events of its own, so 10 becomes a root and is
        // shown as a fork of unknown.
        fork(1 * s, 1, 10);
        exec(1 * s + 1000, 10, "/usr/bin/make", {"make", "-j2"});
        fork(2 * s, 10, 11);
        exec(2 * s + 500, 11, "/usr/bin/cc", {"cc", "-c", "src/a.c", "-o", "a.o"});
        file_event(2 * s + 600, 11, "/src/src/a.c", true, false);
        file_event(2 * s + 700, 11, "/src/a.o", false, true);
        exit(3 * s, 11, 0);
        fork(3 * s, 10, 12);
        exec(3 * s + 10, 12, "/usr/bin/cc", {"cc", "-o", "app", "a.o", "b.o"});
        // Exit statuses are in the form wait gives them: a plain 9 is death by signal 9, while an
        // exit code sits in the second byte, as in the 2 << 8 of make below.
        exit(4 * s, 12, 9);
        fork(4 * s, 10, 13);
        fork(5 * s, 13, 14);
        // The low byte 0x7F means stopped, and the byte above it, 0x13, is signal 19. This does
        // not end the process, so its time runs on to the end of the recording: from 5 s to 6 s,
        // printed as 1 s.
        exit(5 * s + 100, 14, 0x137F);
        exit(6 * s, 10, 2 << 8);
    }
};

TEST_F(Inspect, PrintShowsTheTreeAndTotals) {
    build();
    save();
    QrlRun r = test_run_qrl({"--print", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = test_lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    // Here rfind with position 0 tests for a prefix, as the rest of the line is not fixed by this
    // test. Times count from the first process: make runs from 1 s to 6 s, hence +0 s and 5 s.
    EXPECT_EQ(lines[0].rfind("10  +0 s  5 s  exit 2  fork of unknown | make", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "  11  +1 s  1 s  exit 0  fork of make | a.c");
    EXPECT_EQ(lines[2], "  12  +2 s  1 s  signal 9  fork of make | cc 2 Files → app");
    // 13 has no exit event, so the line is checked in two pieces around its duration.
    EXPECT_EQ(lines[3].rfind("  13  +3 s  ", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("  running  fork of make"), std::string::npos) << lines[3];
    // 13 never ran exec, so its summary is still "fork of make", and its own child becomes a fork
    // of that.
    EXPECT_EQ(lines[4], "    14  +4 s  1 s  stopped 19  fork of fork of make"); // a stopped process still lives
    EXPECT_EQ(lines[5], "processes: 5, events: 14, dropped events: no");
}

// The totals say whether events were dropped and, for a recording cut short, when the
// recorder went away (timed as the lines above are, from the first process).
TEST_F(Inspect, PrintSaysWhetherTheRecordingIsComplete) {
    build();
    struct Row {
        bool dropped, cut;
        I64 cut_time;
        const char *totals;
    } rows[] = {
        {false, false, 0, "processes: 5, events: 14, dropped events: no"},
        {true, false, 0, "processes: 5, events: 14, dropped events: yes"},
        {false, true, 3500000000ll,
         "processes: 5, events: 14, dropped events: yes (the recorder went away at +2.5 s; what ran after is missing)"},
    };
    for (const Row &row : rows) {
        // The rows share one recording, so both flags are set anew for each. The cut row starts
        // with dropped as false and still expects "yes": marking the recording as cut short is
        // enough to count as dropped.
        c.has_dropped_events = row.dropped;
        c.cut_short = false;
        // The cut is at 3.5 s and the first process starts at 1 s, which gives the +2.5 s in the
        // message.
        if (row.cut) capture_mark_cut_short(&c, row.cut_time);
        save();
        QrlRun r = test_run_qrl({"--print", file});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = test_lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), row.totals);
    }
}

TEST_F(Inspect, JsonIsValidAndComplete) {
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    build();
    // A second root, so that a parent of -1 is also seen beyond the first entry. Its two events
    // bring the total from 14 to 16.
    fork(7000000000ll, 1, 20);
    // The argument mixes what a JSON writer can get wrong: a two-byte character, two bytes that
    // are not UTF-8, quotes, a backslash and a line end.
    exec(7000000001ll, 20, "/bin/echo", {"echo", "caf\xC3\xA9 \xFF\xFE end \"q\" \\ \n"});
    save();
    // Python checks the structure and prints facts to compare.
    std::string check =
        std::string("python3 -c '\n"
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "assert d[\"version\"] == 9 and d[\"os\"] == 2 and d[\"arch\"] == 1 and d[\"app_version\"] == [") +
        std::to_string(QRL_VERSION_MAJOR) + ", " + std::to_string(QRL_VERSION_MINOR) + ", " +
        std::to_string(QRL_VERSION_PATCH) + "]\n"
        "assert len(d[\"os_version\"]) == 3 and d[\"has_dropped_events\"] is False\n"
        "ps = d[\"processes\"]\n"
        "assert d[\"process_count\"] == len(ps) == 6\n"
        "for i, p in enumerate(ps):\n"
        "    assert p[\"index\"] == i\n"
        "    assert p[\"parent\"] < i\n"
        "print(\",\".join(str(p[\"pid\"]) + \":\" + str(p[\"parent\"]) for p in ps))\n"
        "cc = ps[1]\n"
        "print(cc[\"files_read\"], cc[\"files_written\"], cc[\"exit_kind\"], cc[\"exit_value\"])\n"
        "print([i[\"summary\"] for i in cc[\"images\"]], cc[\"images\"][1][\"args\"], cc[\"images\"][1][\"executable\"])\n"
        "print(ps[2][\"exit_kind\"], ps[2][\"exit_value\"], ps[4][\"exit_kind\"], ps[4][\"exit_value\"], ps[3][\"exit_kind\"])\n"
        "print(ascii(ps[5][\"images\"][1][\"args\"][1]))\n"
        "print(d[\"events_count\"], d[\"track_count\"] > 0, ps[0][\"track_span\"] > 1, ps[0][\"collapsed\"])\n"
        "'";
    QrlRun r = test_run_qrl({"--print-json", file}, "", check);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::vector<std::string> lines = test_lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    // Each pair is a pid and the index of its parent in the list, not the parent's pid: 14:3
    // points to the entry of pid 13. Parents come before their children, which is why the script
    // can ask for a parent index below the entry's own.
    EXPECT_EQ(lines[0], "10:-1,11:0,12:0,13:0,14:3,20:-1");
    EXPECT_EQ(lines[1], "['/src/src/a.c'] ['/src/a.o'] 1 0");
    // The first image is what the process was after the fork and the second what exec made of it,
    // so the arguments are read from image 1.
    EXPECT_EQ(lines[2], "['fork of make', 'a.c'] ['cc', '-c', 'src/a.c', '-o', 'a.o'] /usr/bin/cc");
    // Kind and value for pid 12 (signal 9) and pid 14 (stopped by 19), then the kind of pid 13,
    // which is 0 while it still runs. An ordinary exit, as for pid 11 above, is kind 1.
    EXPECT_EQ(lines[3], "2 9 3 19 0");
    // Each of the two invalid bytes becomes one U+FFFD. Python's ascii() escapes the rest, so the
    // comparison does not depend on the locale's encoding.
    EXPECT_EQ(lines[4], "'caf\\xe9 \\ufffd\\ufffd end \"q\" \\\\ \\n'");
    EXPECT_EQ(lines[5], "16 True True False");
}

// Bytes a terminal acts on: C0 but the line ends, DEL, C1 (also as a lone 8-bit byte), and
// anything else that is not UTF-8.
static std::string terminal_controls_in(const std::string &text) {
    std::string found;
    const U8 *p = (const U8 *)text.data();
    for (I64 i = 0, n = (I64)text.size(); i < n;) {
        I64 length = utf8_valid_length(p + i, n - i);
        // The length is tested first: once it is not 0, a lead byte 0xC2 has its second byte
        // inside the text and p[i + 1] can be read. C2 80 to C2 9F are the C1 controls, so C2 9B
        // is reported while the micro sign, C2 B5, passes.
        bool control = length == 0 || (p[i] < 0x20 && p[i] != '\n') || p[i] == 0x7F || (p[i] == 0xC2 && p[i + 1] < 0xA0);
        if (control) found += "[" + std::to_string(i) + "]";
        // An invalid byte has length 0; stepping over it alone keeps the loop moving and lets the
        // next byte start a character of its own.
        i += length > 0 ? length : 1;
    }
    return found;
}

// A recorded program name or argument can hold anything: sequences that set the title,
// clear the screen, write the clipboard, or a line break that makes up a line.
TEST_F(Inspect, RecordedTextCannotActOnTheTerminal) {
    fork(1000, 1, 10);
    exec(2000, 10, "/usr/bin/cc", {"cc", "-c", "\x1B]0;owned\x07.c"});
    fork(3000, 10, 11);
    // The line break is followed by text shaped like a process line of --print. The literal is
    // split after \x9B because the 1 that follows is a hex digit and would otherwise be read as
    // part of the escape.
    exec(4000, 11, "/tmp/\x1B[2J\n12  +0 s  forged\xC2\x9B" "1m\xFF\x7F", {"x"});
    exit(5000, 11, 1 << 8);
    exit(6000, 10, 1 << 8);
    save();
    struct Row {
        // A lines value of 0 means that the number of lines is not checked. For --print it is 3,
        // two processes and the totals, so the recorded line break must not have added one.
        const char *mode;
        size_t lines;
        std::string shown;
    };
    Row rows[] = {
        {"--print", 3, "  11  +2 µs  2 µs  exit 1  fork of \\x1b]0;owned\\x07.c | \\x1b[2J\\n12  +0 s  forged\\xc2\\x9b1m\\xff\\x7f\n"},
        {"--report", 0, "  \\x1b[2J\\n12  +0 s  forged\\xc2\\x9b1m\\xff\\x7f\n"},
    };
    for (const Row &row : rows) {
        // The parent's summary is repeated in the child's "fork of" text, so one printed line
        // shows the escaping of both recorded names. The times are small on purpose of the units:
        // 3000 - 1000 ns is +2 µs.
        QrlRun r = test_run_qrl({row.mode, file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(terminal_controls_in(r.out), "") << row.mode << "\n" << r.out;
        EXPECT_NE(r.out.find(row.shown), std::string::npos) << row.mode << "\n" << r.out;
        if (row.lines > 0) {
            EXPECT_EQ(test_lines(r.out).size(), row.lines) << r.out;
        }
    }
    // JSON keeps every byte, in its own escapes.
    QrlRun json = test_run_qrl({"--print-json", file});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"args\":[\"cc\",\"-c\",\"\\u001b]0;owned\\u0007.c\"]"), std::string::npos) << json.out;
}

TEST_F(Inspect, JsonNamesTheFileFormatVersion) {
    // An empty recording written in format version 5 by an older application.
    unsigned char header[46] = {'Q', 'R', 'L', 'B', 5};
    header[32] = 0, header[34] = 9, header[38] = OS_MACOS, header[39] = 1;
    FILE *f = fopen(file.c_str(), "wb");
    fwrite(header, 1, sizeof(header), f);
    fclose(f);
    QrlRun r = test_run_qrl({"--print-json", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"version\":5,\"os\":1,\"arch\":1,\"app_version\":[0,9,0],", 0), 0u) << r.out;
    // With no processes the list still has its line break between the brackets, so the text must
    // match exactly that.
    EXPECT_NE(r.out.find("\"process_count\":0,\"track_count\":0,\"processes\":[\n],\"critical_path\":[],"), std::string::npos) << r.out;
}

TEST_F(Inspect, DeepChainPrintsWithoutRecursion) {
    // Each process forks the next: pids 2 to 200001, every one a child of the one before. Pid 2 is
    // the root at depth 0, which puts 200001 at depth 199999. One call per level could use up the
    // stack on such a chain.
    for (I64 i = 1; i <= 200000; i++) fork(i, i, i + 1);
    save();
    QrlRun r = test_run_qrl({"--print", file}, "", "tail -n 2");
    ASSERT_EQ(r.status, 0) << r.err;
    // At this depth the line begins with the depth as a number. Two spaces per level would add up
    // to about 40 GB over the whole chain. Only the last process and the totals pass through tail.
    EXPECT_NE(r.out.find("[depth 199999] 200001  +"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("processes: 200000, events: 200000"), std::string::npos) << r.out;
}

TEST_F(Inspect, ErrorsNameTheFileAndSayWhy) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    FILE *f = fopen(file.c_str(), "w");
    // A file that opens but does not begin with the QRLB of a real header, so it is refused for
    // its content.
    fputs("not a recording at all, not even close, but long enough for a header", f);
    fclose(f);
    std::string newer = file + ".newer";
    // One above the current version, the lowest number that must be refused as too new.
    unsigned char header[QRL_FILE_HEADER_SIZE] = {'Q', 'R', 'L', 'B', QRL_FILE_VERSION + 1};
    f = fopen(newer.c_str(), "wb");
    fwrite(header, 1, sizeof(header), f);
    fclose(f);
    // Status 1 means that the recording could not be opened and 2 that the command line was wrong.
    // --check differs: it gives 2 for a missing file as well. In the row with --print --search x,
    // the x is taken as the text, so it is the file that is missing.
    Row rows[] = {
        {{"--print", "/nonexistent/x.qrl"}, 1, "qrl: cannot open '/nonexistent/x.qrl': No such file or directory\n"},
        {{"--print-json", "/tmp"}, 1, "qrl: cannot open '/tmp': it is a directory\n"},
        {{"--print", file}, 1, "qrl: cannot open '" + file + "': not a Quorlin recording\n"},
        {{"--print-json", newer}, 1,
         "qrl: cannot open '" + newer + "': made by a newer version of Quorlin (file version " +
             std::to_string(QRL_FILE_VERSION + 1) + "; this version reads " + std::to_string(QRL_FILE_OLDEST_VERSION) +
             " to " + std::to_string(QRL_FILE_VERSION) + ")\n"},
        {{"--print"}, 2, "qrl: --print takes one recording file (see qrl --help)\n"},
        {{"--bogus"}, 2, "qrl: unknown option '--bogus' (see qrl --help)\n"},
        {{"--print", "--search", "x"}, 2, "qrl: --print --search takes a text and one recording file (see qrl --help)\n"},
        {{"--print", "--search", "", file}, 2, "qrl: --print --search needs a text to look for (see qrl --help)\n"},
        {{"--compare", file}, 2, "qrl: --compare takes two recording files, before and after (see qrl --help)\n"},
        {{"--compare-json", file, file, file}, 2,
         "qrl: --compare-json takes two recording files, before and after (see qrl --help)\n"},
        {{"--check"}, 2, "qrl: --check takes one recording file (see qrl --help)\n"},
        {{"--search", "x", file}, 2, "qrl: --search goes after --print: qrl --print --search TEXT FILE.qrl (see qrl --help)\n"},
        {{"--check", "/nonexistent/x.qrl"}, 2, "qrl: cannot open '/nonexistent/x.qrl': No such file or directory\n"},
        // What is quoted cannot act on the terminal.
        {{"--print", "/nonexistent/\x1B]0;owned\x07\n.qrl"}, 1,
         "qrl: cannot open '/nonexistent/\\x1b]0;owned\\x07\\n.qrl': No such file or directory\n"},
        {{"--report", "/nonexistent/\x1B[2J"}, 1, "qrl: cannot open '/nonexistent/\\x1b[2J': No such file or directory\n"},
        {{"--bogus\x1B[2J"}, 2, "qrl: unknown option '--bogus\\x1b[2J' (see qrl --help)\n"},
        {{"--all", "-o", "x.qrl", "\x1B]52;c;b3duZWQ=\x07"}, 2,
         "qrl: --all takes -o FILE.qrl and --seconds N only, not '\\x1b]52;c;b3duZWQ=\\x07' (see qrl --help)\n"},
    };
    for (const Row &row : rows) {
        QrlRun r = test_run_qrl(row.args);
        EXPECT_EQ(r.status, row.status) << row.args[0];
        // Errors go to standard error alone, so a script reading the output never takes a message
        // for data.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    unlink(newer.c_str());
}

// Nothing but a regular file is read: a FIFO with no writer would wait for ever, a device has no recording.
TEST_F(Inspect, NonRegularFilesAreRefusedAtOnce) {
    std::string fifo = file + ".fifo";
    // Opening a FIFO for reading blocks until a writer comes, so the kind of file has to be known
    // before an ordinary open or read.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> rows[] = {
        {"--print", fifo},
        {"--print-json", fifo},
        {"--print", "/dev/null"},
        {"--print-json", "/dev/zero"},
    };
    for (const std::vector<std::string> &args : rows) {
        QrlRun r = test_run_qrl(args, "", "", 10);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
        EXPECT_EQ(r.err, "qrl: cannot open '" + args[1] + "': not a regular file\n");
    }
    unlink(fifo.c_str());
}

// ---- --print --search on a real recording -------------------------------------------------

static std::string g_search_dir, g_search_recording, g_search_skip;

struct InspectSearch : ::testing::Test {
    static void SetUpTestSuite() {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        // The directory is part of the script's path and so of sh's arguments; a name with
        // "search" in it would make sh match too.
        char pattern[] = "/tmp/qrl-inspect-q-XXXXXX"; // no text looked for below
        g_search_dir = mkdtemp(pattern);
        // A recorder of our own, ended with the suite.
        setenv("QRL_EXTENSION_SOCKET", (g_search_dir + "/recorder.sock").c_str(), 1);
        // sh runs a script, so that its own arguments hold none of the texts looked for.
        std::string script = g_search_dir + "/run.sh";
        FILE *f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Full paths make the shell start a program for each echo; its built-in echo would leave
        // no process to find. The output is thrown away so that it does not mix with qrl's.
        fputs("/bin/echo Hello-Search >/dev/null\n/bin/cat /etc/hostname >/dev/null\n/bin/echo Search-Again >/dev/null\n", f);
        fclose(f);
        g_search_recording = g_search_dir + "/run.qrl";
        QrlRun r = test_run_qrl({"-o", g_search_recording, "--", "/bin/sh", script});
        if (r.status != 0) g_search_skip = "the script could not be recorded: " + r.err;
    }
    static void TearDownTestSuite() {
        // Stopped first, because its socket lies in the directory removed next.
        test_stop_recorder(g_search_dir + "/recorder.sock");
        std::string cmd = "rm -rf '" + g_search_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_search_dir.c_str());
    }
    void SetUp() override {
        if (!g_search_skip.empty()) GTEST_SKIP() << g_search_skip;
    }
};

// Lines as --print has them after a column: "* " for a match, "  " for an ancestor on
// the way to one; the ancestor shared by two matches once; then the count.
TEST_F(InspectSearch, PrintsMatchesUnderTheirAncestors) {
    QrlRun all = test_run_qrl({"--print", g_search_recording});
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<std::string> tree = test_lines(all.out);
    ASSERT_EQ(tree.size(), 5u) << all.out; // sh, echo, cat, echo, totals
    // Pids and times differ from run to run, so the lines of a plain --print serve as the expected
    // text. The checks on echo and cat make sure that each name stands for the right line before
    // it is used.
    const std::string &sh = tree[0], &echo1 = tree[1], &cat = tree[2], &echo2 = tree[3];
    ASSERT_NE(echo1.find("| echo"), std::string::npos) << all.out;
    ASSERT_NE(cat.find("| cat"), std::string::npos) << all.out;

    struct Row {
        const char *label, *query;
        // Expected output in full. The last line counts matches only: an ancestor shown for
        // context is not included, so "1 of 4" goes with two process lines.
        std::vector<std::string> lines;
        // 0 when something matched and 1 when nothing did, as grep does it.
        int status;
    } rows[] = {
        {"an argument, any case", "HELLO-search", {"  " + sh, "* " + echo1, "1 of 4 processes match \"HELLO-search\""}, 0},
        {"two matches share their ancestor", "search",
         {"  " + sh, "* " + echo1, "* " + echo2, "2 of 4 processes match \"search\""}, 0},
        {"a file read", "etc/HOSTNAME", {"  " + sh, "* " + cat, "1 of 4 processes match \"etc/HOSTNAME\""}, 0},
        {"a match above a match", "/bin/",
         {"* " + sh, "* " + echo1, "* " + cat, "* " + echo2, "4 of 4 processes match \"/bin/\""}, 0},
        {"nothing", "no-such-text", {"0 of 4 processes match \"no-such-text\""}, 1},
        {"text that could act on a terminal is shown escaped", "\x1B[2J", {"0 of 4 processes match \"\\x1b[2J\""}, 1},
    };
    for (const Row &row : rows) {
        QrlRun r = test_run_qrl({"--print", "--search", row.query, g_search_recording});
        EXPECT_EQ(r.status, row.status) << row.label;
        EXPECT_EQ(r.err, "") << row.label;
        EXPECT_EQ(test_lines(r.out), row.lines) << row.label << "\n" << r.out;
    }
    // A missing file gives status 1 as well, so only the message and the empty output tell it from
    // a search without matches.
    QrlRun missing = test_run_qrl({"--print", "--search", "x", g_search_dir + "/missing.qrl"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "qrl: cannot open '" + g_search_dir + "/missing.qrl': No such file or directory\n");
}
