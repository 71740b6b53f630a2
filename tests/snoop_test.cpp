/*
 * Tests the queue that carries events from snoop_push to snoop_take. A push copies the event with
 * its strings; a take returns what has gathered as a linked list in push order, or NULL, and swaps
 * the producer and consumer arenas. Read a list before the next take, which swaps its arena back
 * to the producer. snoop_init runs once for the suite.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "snoop/snoop.h"

// One queue per process: every test uses the same global, draining it first.
struct Snoop : ::testing::Test {
    static void SetUpTestSuite() { snoop_init(); }
    void SetUp() override {
        while (snoop_take()) {
        }
    }
    static std::string s(Str x) { return std::string((const char *)x.ptr, (size_t)x.count); }
};

TEST_F(Snoop, EmptyTakeStillRewindsTheConsumerArena) {
    SnoopEvent e = {};
    e.message = SNOOP_MESSAGE_DROPPED;
    snoop_push(e);
    ASSERT_NE(snoop_take(), nullptr); // now in the consumer arena
    EXPECT_GT(g_snoop_queue.consumer_arena.memory_position, 0u);
    EXPECT_EQ(snoop_take(), nullptr);
    // The arena just swapped out held nothing since its rewind.
    EXPECT_EQ(g_snoop_queue.consumer_arena.memory_position, 0u);
    // The rewind also has to return to the arena's first block, not just reset the position.
    EXPECT_EQ(g_snoop_queue.consumer_arena.current, g_snoop_queue.consumer_arena.first);
}

TEST_F(Snoop, RecordsComeOutInPushOrderWithCopiedStrings) {
    std::string exe = "/usr/bin/cc", cwd = "/src", arg0 = "cc", arg1 = "", path = "/src/a.c";
    Str args[2] = {Str{(U8 *)arg0.data(), (I64)arg0.size()}, Str{(U8 *)arg1.data(), 0}};
    SnoopEvent exec = {};
    exec.type = SNOOP_EXEC, exec.pid = 5, exec.time = 10, exec.args = args, exec.arg_count = 2;
    exec.executable = Str{(U8 *)exe.data(), (I64)exe.size()};
    exec.cwd = Str{(U8 *)cwd.data(), (I64)cwd.size()};
    snoop_push(exec);
    SnoopEvent file = {};
    file.type = SNOOP_FILE, file.pid = 5, file.read = 1;
    file.path = Str{(U8 *)path.data(), (I64)path.size()};
    snoop_push(file);
    SnoopEvent stopped = {};
    stopped.message = SNOOP_MESSAGE_STOPPED, stopped.status = 5;
    snoop_push(stopped);
    // The caller may free its strings at once.
    exe.assign(exe.size(), 'X');
    // The same length overwrites the bytes in place, so a queue that had kept the pointers would
    // now read X's.
    path.assign(path.size(), 'X');
    arg0.assign(arg0.size(), 'X');

    SnoopEvent *list = snoop_take();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, (U32)SNOOP_EXEC);
    EXPECT_EQ(s(list->executable), "/usr/bin/cc");
    EXPECT_EQ(s(list->cwd), "/src");
    EXPECT_EQ(list->script.count, 0);
    ASSERT_EQ(list->arg_count, 2u);
    EXPECT_EQ(s(list->args[0]), "cc");
    EXPECT_EQ(list->args[1].count, 0);
    SnoopEvent *second = list->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(s(second->path), "/src/a.c");
    ASSERT_NE(second->next, nullptr);
    EXPECT_EQ(second->next->status, 5);
    EXPECT_EQ(second->next->next, nullptr);
}

TEST_F(Snoop, ExecWithoutArgumentsHasAnEmptyArray) {
    SnoopEvent exec = {};
    exec.type = SNOOP_EXEC;
    snoop_push(exec);
    SnoopEvent *list = snoop_take();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->arg_count, 0u);
}

TEST_F(Snoop, ConcurrentProducerLosesNothing) {
    // A constant known at compile time, so the lambda can use it without capturing it.
    const int count = 200000;
    std::thread producer([] {
        for (int i = 0; i < count; i++) {
            SnoopEvent e = {};
            e.type = SNOOP_FORK, e.pid = i;
            snoop_push(e);
        }
    });
    int seen = 0;
    while (seen < count) {
        // Comparing each pid with the running count catches lost, doubled and reordered events at
        // once.
        for (SnoopEvent *e = snoop_take(); e; e = e->next) ASSERT_EQ(e->pid, seen++);
    }
    producer.join();
    EXPECT_EQ(snoop_take(), nullptr);
}

TEST_F(Snoop, InitTwiceStops) {
    // The suite's setup has already started the queue, so this second call must stop. It runs in a
    // child process and leaves the queue here as it was.
    EXPECT_DEATH(snoop_init(), "assert failed 'g_snoop_queue.producer_arena.first == NULL'");
}
