// From source messages to Events: drops told on any message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/extension_translate.h"

struct Told {
    std::vector<I64> times;
    std::vector<I32> dropped;
};

static void told_event(const Event *event, void *context) { ((Told *)context)->times.push_back(event->timestamp); }
static void told_dropped(I32 count, void *context) { ((Told *)context)->dropped.push_back(count); }

struct Translation {
    ExtensionCaptureState state;
    Told told;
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
        m.global_seq_num = seq = number ? number : seq + 1;
        m.process.pid = 10;
        m.event_type = SOURCE_EVENT_FORK;
        m.event.fork.child.pid = 11;
        extension_handle_message(&state, &m, &sink);
    }
};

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
        Translation t;
        for (U64 n : row.numbers) t.fork(1700000000, 0, n);
        EXPECT_EQ(t.told.dropped, row.dropped) << row.label;
        EXPECT_EQ(t.told.times.size(), row.numbers.size()) << row.label;
    }
}
