// The capture session's per-frame update, fed through the real snoop queue.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "snoop/capture_session.h"
#include "os/os.h"
#include "snoop/snoop.h"

// Starts a test with a drained queue, an empty capture and a session that is recording with no
// root pid. The fork, exec, exit and control helpers only queue records; the capture changes when
// capture_session_update runs.
struct Session : ::testing::Test {
    Capture capture;
    static void SetUpTestSuite() { snoop_init(); }
    void SetUp() override {
        // The queue is set up once for the suite, so records left by an earlier test would
        // otherwise be applied in this one.
        while (snoop_take()) {
        }
        capture_init(&capture);
        g_capture_session = CaptureSession{true, 0, &capture, false};
    }
    void TearDown() override {
        // The global session points at capture, so it is cleared before the capture is freed.
        g_capture_session = CaptureSession{};
        capture_free(&capture);
    }
    void fork(I64 t, I64 parent, I64 child) {
        SnoopEvent e = {};
        e.type = SNOOP_FORK, e.time = t, e.pid = child, e.ppid = parent;
        snoop_push(e);
    }
    void exec(I64 t, I64 pid, const char *exe, std::vector<const char *> args) {
        std::vector<Str> a;
        for (const char *s : args) a.push_back(str_from_cstr(s));
        SnoopEvent e = {};
        e.type = SNOOP_EXEC, e.time = t, e.pid = pid, e.executable = str_from_cstr(exe);
        // args points into the local vector, which is gone when this helper returns, so the push
        // must have taken what it needs by then.
        e.cwd = str_lit("/work"), e.args = a.data(), e.arg_count = (U32)a.size();
        snoop_push(e);
    }
    void exit(I64 t, I64 pid, I64 status) {
        SnoopEvent e = {};
        e.type = SNOOP_EXIT, e.time = t, e.pid = pid, e.status_value = status;
        snoop_push(e);
    }
    void control(U32 message, U8 status = 0, I64 t = 0) {
        SnoopEvent e = {};
        e.message = message, e.status = status, e.time = t;
        snoop_push(e);
    }
    // Goes straight into the capture rather than through the queue, so it takes effect at once,
    // ahead of queued records.
    void existing(I64 pid, const char *exe, const char *command_line) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_EXISTING, e.pid = pid, e.time = 1;
        // References are stored one above the set's index, which leaves 0 to mean no string.
        e.attach.executable = string_set_add(&capture.strings, &capture.arena, exe, (I64)strlen(exe)) + 1;
        e.attach.command_line = string_set_add(&capture.strings, &capture.arena, command_line, (I64)strlen(command_line)) + 1;
        capture_add_event(&capture, &e);
    }
    // Null for an unknown pid, and also for a process whose exit has been applied.
    Process *process(I64 pid) {
        Process **p = hm_get(&capture.process_for_pid_map, &pid);
        return p ? *p : nullptr;
    }
    std::string text(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }
};

TEST_F(Session, TheRootEntersWithItsFirstEventAndItsExitEndsTheRecording) {
    g_capture_session.root_pid = 500;
    existing(500, "/usr/bin/qrl", "qrl -o x.qrl make");
    fork(100, 9, 10); // not the root's: a root of its own
    exec(200, 500, "/usr/bin/make", {"make", "-j2"});
    fork(300, 500, 501);
    exit(400, 501, 0);
    // A raw wait status: exit code 2 sits in the second byte, 2 << 8 = 512, and comes back as
    // exit_value 2 below.
    exit(500, 500, 2 << 8);
    fork(600, 500, 502); // after the root's exit: not applied
    CaptureSessionUpdate u = capture_session_update();
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.status, 0);
    EXPECT_FALSE(g_capture_session.recording);

    Process *root = process(500);
    EXPECT_EQ(root, nullptr); // exited: no longer mapped
    // Roots are in start order: pid 10 forked at 100 comes first, and pid 500, which entered with
    // its exec at 200, is the next one.
    root = capture.first_root->next_sibling;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->pid, 500);
    // The first image keeps what was known before the exec, with the whole command line as one
    // argument; the exec became the last image.
    EXPECT_EQ(text(capture_string(&capture, root->first_image.executable)), "/usr/bin/qrl");
    ASSERT_EQ(root->first_image.arg_count, 1u);
    EXPECT_EQ(text(root->first_image.args[0]), "qrl -o x.qrl make");
    EXPECT_EQ(text(process_image_summary(&capture, root->last_image)), "make");
    EXPECT_EQ(root->exit_value, 2);
    ASSERT_NE(root->first_child, nullptr);
    EXPECT_EQ(root->first_child->pid, 501);
    EXPECT_EQ(root->first_child->next_sibling, nullptr);
    // existing, fork, attach, exec, fork, exit, exit: the fork after the exit is not logged.
    EXPECT_EQ(capture.events_count, 7u);
}

TEST_F(Session, WithoutARootEveryForkMakesAProcess) {
    fork(100, 1, 10);
    fork(110, 10, 11);
    fork(120, 2, 20);
    exec(130, 11, "/bin/echo", {"echo", "", "x"});
    capture_session_update();
    // Pids 10 and 20 have unknown parents and become roots, 11 is a child of 10: three processes,
    // with no root pid to filter by.
    EXPECT_EQ(capture.process_count, 3u);
    EXPECT_TRUE(g_capture_session.recording);
    Process *p = process(11);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->last_image->arg_count, 3u);
    EXPECT_EQ(p->last_image->args[1].count, 0); // an empty argument is still an argument
}

TEST_F(Session, ControlMessages) {
    control(SNOOP_MESSAGE_DROPPED);
    fork(100, 1, 10);
    control(SNOOP_MESSAGE_STOPPED, CAPTURE_STATUS_NO_CONNECTION);
    fork(200, 1, 20); // discarded with the batch
    CaptureSessionUpdate u = capture_session_update();
    EXPECT_TRUE(capture.has_dropped_events);
    EXPECT_EQ(u.status, CAPTURE_STATUS_NO_CONNECTION);
    EXPECT_FALSE(g_capture_session.recording);
    // Records are applied in queue order: the fork of 10 precedes the stop and counts, the fork of
    // 20 follows it and does not.
    EXPECT_EQ(capture.process_count, 1u);

    // Stopped: further records are dropped unapplied.
    fork(300, 1, 30);
    u = capture_session_update();
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(capture.process_count, 1u);
}

// A lost connection (the recorder went away) cuts the recording short where it was
// lost; a recording that had ended with its root is complete, whatever follows.
TEST_F(Session, ALostConnectionCutsTheRecordingShort) {
    struct Row {
        const char *label;
        bool root_exits_first;
        U32 message;
        bool dropped, cut;
        I64 cut_time;
    } rows[] = {
        {"events lost", false, SNOOP_MESSAGE_DROPPED, true, false, 0},
        {"the recorder went away", false, SNOOP_MESSAGE_STOPPED, true, true, 250},
        {"after the root's end", true, SNOOP_MESSAGE_STOPPED, false, false, 0},
    };
    for (const Row &row : rows) {
        capture_free(&capture);
        capture_init(&capture);
        g_capture_session = CaptureSession{true, 500, &capture, false};
        exec(100, 500, "/bin/sh", {"sh"});
        // In the third row this exit at 200 ends the recording before the message at 250 is
        // reached in the same update, so neither flag is set and the cut time stays 0.
        if (row.root_exits_first) exit(200, 500, 0);
        control(row.message, CAPTURE_STATUS_NO_CONNECTION, 250);
        capture_session_update();
        EXPECT_EQ(capture.has_dropped_events, row.dropped) << row.label;
        EXPECT_EQ(capture.cut_short, row.cut) << row.label;
        EXPECT_EQ(capture.cut_short_time, row.cut_time) << row.label;
        capture_session_stop();
    }
}

TEST_F(Session, AQuietFrameStillAdvancesNow) {
    capture.last_event_time_or_current_time = 5;
    CaptureSessionUpdate u = capture_session_update();
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.status, 0);
    // The clock must have replaced the 5 set above; the margin is 10,000,000,000 ns, or ten
    // seconds.
    EXPECT_GT(capture.last_event_time_or_current_time, os_now_unix_ns() - 10000000000ll);
}

TEST_F(Session, ScanRecordsRunningProcesses) {
    capture_session_scan_processes(&capture);
    I64 me = getpid();
    ExistingProcess **mine = hm_get(&capture.existing_process_for_pid_map, &me);
    ASSERT_NE(mine, nullptr);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
    ASSERT_GT(n, 0);
    // readlink does not terminate its result, so the string is built from the returned length.
    EXPECT_EQ(text(capture_string(&capture, (*mine)->executable)), std::string(exe, (size_t)n));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(text(capture_string(&capture, (*mine)->cwd)), cwd);
    // A scanned process keeps its command line as a single string, unlike an exec, which has
    // separate arguments.
    ASSERT_EQ((*mine)->arg_count, 1u);
    EXPECT_NE(text((*mine)->args[0]).find("capture_session_test"), std::string::npos);
    EXPECT_GT(capture.events_count, 1u);
    EXPECT_EQ(capture.process_count, 0u); // known only, not yet in the tree
}
