// The client side of the recorder connection against a hand-driven recorder on a
// private socket (replies with chosen codes and timings the real one never gives),
// and once against the real recorder started cold.
#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "model/capture.h"
#include "ipc/ipc_frame.h"
#include "ipc/ipc_protocol.h"
#include "ipc/ipc_socket.h"
#include "snoop/snoop.h"
#include "snoop/snoop_connection.h"
#include "support/fake_recorder.h"


static std::vector<SnoopEvent> take_all() {
    std::vector<SnoopEvent> out;
    for (SnoopEvent *e = snoop_take(); e; e = e->next) out.push_back(*e);
    return out;
}

struct SnoopConnection : ::testing::Test {
    static std::string dir;
    static void SetUpTestSuite() {
        snoop_init();
        char pattern[] = "/tmp/qrl-snoop-test-XXXXXX";
        dir = mkdtemp(pattern);
    }
    static void TearDownTestSuite() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
};
std::string SnoopConnection::dir;

// Starts snoop_start on a thread while the fake recorder answers the start with `code`
// after `delay_ms`; returns the status.
static U8 start_with_reply(FakeRecorder *fake, bool accept, U8 code, int delay_ms, I64 pid = 77) {
    U8 status = 255;
    std::thread client([&] { status = snoop_start(pid); });
    if (accept) fake->accept_one();
    IpcMessage start = fake->next_call();
    EXPECT_EQ(method(start), IPC_METHOD_START_CAPTURE);
    EXPECT_EQ(ipc_archive_get_i64(&start.args, IPC_KEY_PID), pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    fake->reply(start.reply_id, code);
    client.join();
    return status;
}

TEST_F(SnoopConnection, RepliesBecomeStatusesAndGateTheQueue) {
    std::string socket = dir + "/fake.sock";
    setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
    FakeRecorder fake(socket);

    struct Row { U8 code; U8 status; };
    Row rows[] = {{1, CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS}, {2, CAPTURE_STATUS_TOO_MANY_CLIENTS},
                  {0, CAPTURE_STATUS_FAILED}, {4, CAPTURE_STATUS_EXTENSION_OUTDATED}, {9, CAPTURE_STATUS_FAILED}};
    bool first = true;
    for (Row r : rows) {
        EXPECT_EQ(start_with_reply(&fake, first, r.code, 0), r.status) << (int)r.code;
        first = false;
    }
    // Not capturing: events are not queued.
    Event e;
    event_init(&e);
    e.type = EVENT_FORK, e.pid = 1, e.fork_child_pid = 2;
    fake.event(e);

    EXPECT_EQ(start_with_reply(&fake, false, 3, 0), CAPTURE_STATUS_OK);
    e.type = EVENT_EXEC, e.pid = 2, e.original_ppid = 1;
    e.exec_dyld_exec_path = str_lit("/bin/echo");
    Str args[] = {str_lit("echo"), str_empty()};
    e.exec_args2 = StrArray{args, 2};
    e.exec_cwd = Str{NULL, 0}; // nil
    fake.event(e);
    event_init(&e);
    e.type = 6; // a type this client does not know
    fake.event(e);
    IpcBuffer out = {};
    ipc_frame_events_dropped(&out, 3);
    fake.send(&out);
    event_init(&e);
    e.type = EVENT_FORK, e.pid = 2, e.fork_child_pid = 3;
    fake.event(e);

    std::vector<SnoopEvent> got;
    for (int i = 0; i < 200 && got.size() < 4; i++) {
        for (auto &x : take_all()) got.push_back(x);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, (U32)SNOOP_EXEC);
    EXPECT_EQ(got[0].pid, 2);
    EXPECT_EQ(got[0].ppid, 1);
    EXPECT_EQ(got[0].cwd.count, 0);
    ASSERT_EQ(got[0].arg_count, 2u);
    EXPECT_EQ(got[0].args[1].count, 0);
    EXPECT_EQ(got[1].message, (U32)SNOOP_MESSAGE_DROPPED);
    EXPECT_EQ(got[2].message, (U32)SNOOP_MESSAGE_DROPPED);
    EXPECT_EQ(got[3].type, (U32)SNOOP_FORK);
    EXPECT_EQ(got[3].pid, 3); // the child
    EXPECT_EQ(got[3].ppid, 2); // the parent

    // After a stop nothing is queued, and the recorder is told.
    snoop_stop();
    IpcMessage stop = fake.next_call();
    EXPECT_EQ(method(stop), IPC_METHOD_STOP_CAPTURE);
    fake.event(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(take_all().empty());
}

TEST_F(SnoopConnection, ALateReplyChangesNothing) {
    std::string socket = dir + "/late.sock";
    setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
    FakeRecorder fake(socket);
    // The recorder answers only after the client gave up waiting: the answer comes too
    // late to count.
    U8 status = 255;
    std::thread client([&] { status = snoop_start(77); });
    fake.accept_one();
    IpcMessage start = fake.next_call();
    EXPECT_EQ(method(start), IPC_METHOD_START_CAPTURE);
    client.join();
    fake.reply(start.reply_id, 3);
    EXPECT_EQ(status, CAPTURE_STATUS_NO_CONNECTION);
    // The client gave up and told the recorder to stop in case it started late.
    EXPECT_EQ(method(fake.next_call()), IPC_METHOD_STOP_CAPTURE);
    Event e;
    event_init(&e);
    e.type = EVENT_FORK, e.pid = 1, e.fork_child_pid = 2;
    fake.event(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(take_all().empty());
}

TEST_F(SnoopConnection, InvalidationStopsTheRecordingAndTheNextStartReconnects) {
    std::string socket = dir + "/late.sock"; // same recorder socket as before, new fake
    setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
    unlink(socket.c_str());
    FakeRecorder fake(socket);
    EXPECT_EQ(start_with_reply(&fake, true, 3, 0), CAPTURE_STATUS_OK);
    I64 before = os_now_unix_ns();
    fake.drop(); // the recorder goes away mid-recording
    std::vector<SnoopEvent> got;
    for (int i = 0; i < 200 && got.empty(); i++) {
        got = take_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, (U32)SNOOP_MESSAGE_STOPPED);
    EXPECT_EQ(got[0].status, CAPTURE_STATUS_NO_CONNECTION);
    // When the connection went: the recording is cut short there.
    EXPECT_GE(got[0].time, before);
    EXPECT_LE(got[0].time, os_now_unix_ns());
    // A fresh connection on the next start.
    EXPECT_EQ(start_with_reply(&fake, true, 3, 0), CAPTURE_STATUS_OK);
    snoop_stop();
}

static U8 g_check_status = 255;
static void on_check(U8 status, void *) { g_check_status = status; }

TEST_F(SnoopConnection, ColdStartsTheRealRecorderWhenNoneAnswers) {
    std::string socket = dir + "/real.sock";
    setenv("QRL_EXTENSION_SOCKET", socket.c_str(), 1);
    // The previous test's connection has closed; a check on it fails and drops it, and the
    // next one reconnects, starting the recorder beside this program.
    for (int attempt = 0; attempt < 3 && g_check_status != CAPTURE_STATUS_OK; attempt++) {
        g_check_status = 255;
        snoop_check_es_client(on_check, NULL);
        for (int i = 0; i < 500 && g_check_status == 255; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_check_status, CAPTURE_STATUS_OK);
    int fd = ipc_connect(str_of(socket));
    ASSERT_GE(fd, 0) << "the recorder was not started";
    IpcPeer peer;
    ASSERT_TRUE(ipc_peer_credentials(fd, &peer));
    close(fd);
    kill(peer.pid, SIGTERM);
}
