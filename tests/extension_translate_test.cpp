// From source messages to Events: times exact to the nanosecond, drops told on any
// message, and log lines that an every-process recording does not flood.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extension/extension_translate.h"
#include "support/test_files.h"

// Feeds hand-built fork and exec messages straight to extension_handle_message and checks what it
// hands on. Results arrive through a sink of two callbacks that append to these vectors, so a test
// sends its messages first and compares afterwards. A Translation carries the capture state and
// the last sequence number from message to message, so the order of calls decides which gaps are
// seen. Log output is checked by pointing standard error at a temporary file while messages are
// sent.
struct Told {
    std::vector<I64> times;
    std::vector<I32> dropped;
};

static void told_event(const Event *event, void *context) { ((Told *)context)->times.push_back(event->timestamp); }
static void told_dropped(I32 count, void *context) { ((Told *)context)->dropped.push_back(count); }

struct Translation {
    ExtensionCaptureState state;
    Told told;
    // Points into this same object, so a Translation must stay where it was built: a copy's sink
    // would still fill the original's `told`.
    ExtensionEventSink sink = {told_event, told_dropped, &told};
    U64 seq = 0;
    Translation() { extension_capture_state_init(&state); }
    ~Translation() { extension_capture_state_free(&state); }

    // A fork (always forwarded), numbered `seq` (the next number when 0).
    void fork(time_t sec, long nsec, U64 number = 0) {
        SourceMessage m = {};
        m.version = SOURCE_MESSAGE_VERSION;
        m.time.tv_sec = sec;
        m.time.tv_nsec = nsec;
        // The number is remembered too, so an explicit one moves the count: after a fork numbered
        // 10, a call without a number sends 11.
        m.global_seq_num = seq = number ? number : seq + 1;
        m.process.pid = 10;
        m.event_type = SOURCE_EVENT_FORK;
        m.event.fork.child.pid = 11;
        extension_handle_message(&state, &m, &sink);
    }
};

TEST(Translation, TimesAreExactToTheNanosecond) {
    struct Row {
        time_t sec;
        long nsec;
        I64 expected;
    } rows[] = {
        // Through a double, times of today are multiples of 256 ns.
        {1700000000, 5, 1700000000000000005},
        {1700000000, 999999999, 1700000000999999999},
        {1700000000, 128, 1700000000000000128},
        {9007199, 254740993, 9007199254740993}, // 2^53 + 1: the first a double cannot hold
        {0, 0, 0},
        {0, 1, 1},
        {-1, 999999999, -1}, // a nanosecond before the epoch
        {9223372036, 854775807, I64_MAX},
    };
    Translation t;
    for (const Row &row : rows) t.fork(row.sec, row.nsec);
    // Stops the test when an event is missing, since the loop below indexes `told.times` by row.
    ASSERT_EQ(t.told.times.size(), ARRAY_COUNT(rows));
    for (size_t i = 0; i < ARRAY_COUNT(rows); i++) EXPECT_EQ(t.told.times[i], rows[i].expected) << i;
    EXPECT_EQ(extension_time_ns(timespec{1700000000, 7}) - extension_time_ns(timespec{1700000000, 6}), 1);
}

TEST(Translation, AGapIsToldOnAnyMessageTheFirstIncluded) {
    struct Row {
        const char *label;
        std::vector<U64> numbers;
        std::vector<I32> dropped;
    } rows[] = {
        {"numbered from 1, nothing lost", {1, 2, 3}, {}},
        {"a gap before the first message", {10, 11}, {9}},
        {"gaps later on", {1, 5, 6, 100}, {3, 93}},
        {"a number repeated is no loss", {1, 2, 2, 3}, {}},
        {"a gap too large to count is told as the largest", {(1ull << 40) + 1}, {INT32_MAX}},
    };
    for (const Row &row : rows) {
        // A fresh state per row, so numbering starts over: with nothing seen yet, a first message
        // 10 means 1 to 9 are lost, and 5 after 1 means three are (2, 3 and 4).
        Translation t;
        for (U64 n : row.numbers) t.fork(1700000000, 0, n);
        EXPECT_EQ(t.told.dropped, row.dropped) << row.label;
        EXPECT_EQ(t.told.times.size(), row.numbers.size()) << row.label;
    }
}

// What the translation writes to standard error while `work` runs.
template <typename F> static std::string logged_while(F work) {
    char name[] = "/tmp/qrl-translate-log-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // Text already buffered must reach the real standard error, not the file. The second flush
    // comes before descriptor 2 is restored, or what `work` left in the buffer would miss the
    // file.
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    work();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = test_read_file(name);
    unlink(name);
    return text;
}

static size_t count_lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(Translation, ExecsLogNothingAndDropsALineASecondAtMost) {
    Translation t;
    std::string execs = logged_while([&] {
        SourceString args[] = {{"sh", 2}, {"x.sh", 4}};
        SourceFile script = {{"/src/x.sh", 9}};
        for (int i = 0; i < 100; i++) {
            SourceMessage m = {};
            m.version = SOURCE_MESSAGE_VERSION;
            // Consecutive numbers, so that no gap adds a line to output that must stay empty.
            m.global_seq_num = ++t.seq;
            m.process.pid = 100 + i;
            m.event_type = SOURCE_EVENT_EXEC;
            m.event.exec.args = args;
            m.event.exec.arg_count = 2;
            m.event.exec.exec_path = {"/bin/sh", 7};
            m.event.exec.script = i % 2 ? &script : NULL;
            extension_handle_message(&t.state, &m, &t.sink);
        }
    });
    EXPECT_EQ(execs, "");
    EXPECT_EQ(t.told.times.size(), 100u);

    // A hundred gaps in a row, well within a second: one line, for the first.
    std::string drops = logged_while([&] {
        // Skips one number per call: the execs end at 100, so the first fork is 102 and 101 is
        // lost. Each gap is therefore 1, the count looked for in the log line.
        for (int i = 0; i < 100; i++) t.fork(1700000000, 0, t.seq + 2);
    });
    EXPECT_EQ(t.told.dropped.size(), 100u);
    EXPECT_EQ(count_lines(drops), 1u) << drops;
    EXPECT_NE(drops.find("dropped 1 messages"), std::string::npos) << drops;
}
