// The recorder service: its translation of source messages, and the real
// `qrl-extension` process driven over a private socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension/extension_log.h"
#include "extension/extension_server.h"
#include "os/os_trace.h"
#include "extension/extension_translate.h"
#include "ipc/ipc_client.h"
#include "ipc/ipc_protocol.h"
#include "ipc/ipc_socket.h"
#include "support/kernel_probe.h"
#include "support/test_files.h"
#include "support/user_sandbox.h"

// These tests check the recorder in two ways: by handing built source messages straight to the
// translation code, and by running the real service as a child process on a socket in a temporary
// directory. In the first half a sink copies what the translator emits, and each test compares
// that copy with expected rows. In the second half a test starts the service, connects a client,
// forks a process tree that waits on a pipe, starts the capture and then lets the tree run. That
// order matters, because the tree must be followed before it executes anything. Events reach the
// client outside the test's own flow, so tests wait for the root's exit event or poll the
// service's log before they check results.
static std::string string_of(Str s) { return s.ptr ? std::string((const char *)s.ptr, (size_t)s.count) : "<nil>"; }

// ---- Translation of source messages ------------------------------------------------------------

// What the sink received, in order: events (their scalar fields; the strings
// copied, since an event is valid only during the call) and drop notices.
struct Sent {
    // Entry i of events, paths and args describes the same event, so sent_event must push to all
    // three every time. The dropped list is separate and has its own indices.
    std::vector<Event> events;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> args; // {"<nil>"} for a nil array
    std::vector<I32> dropped;
};

static void sent_event(const Event *event, void *context) {
    Sent *s = (Sent *)context;
    s->events.push_back(*event);
    // The argument array belongs to the translator and ends with the call, so the stored copy
    // gives up its pointer. The arguments themselves are read below from the original event, not
    // from this copy.
    s->events.back().exec_args2 = str_array_nil();
    s->paths.push_back(string_of(event->path));
    std::vector<std::string> args;
    // A nil array becomes one "<nil>" entry while an array of length 0 stays an empty vector, so
    // tests can tell "no array" from "no arguments".
    if (!event->exec_args2.items) args.push_back("<nil>");
    for (I64 i = 0; i < event->exec_args2.count; i++) args.push_back(string_of(event->exec_args2.items[i]));
    s->args.push_back(args);
}

static void sent_dropped(I32 count, void *context) { ((Sent *)context)->dropped.push_back(count); }

// Keeps the pointer and copies nothing, so the characters must outlive the message. A null pointer
// gives a null string of length 0, which is how the rows below build a nil path.
static SourceString es_string(const char *s) { return SourceString{s, s ? strlen(s) : 0}; }

// Gives every test a fresh capture state and a sink that writes into `sent`. Assigning `sent =
// Sent{}` in the middle of a test clears the results but keeps the object's address, so the sink's
// context pointer stays valid.
struct Translate : ::testing::Test {
    ExtensionCaptureState state;
    Sent sent;
    ExtensionEventSink sink = {sent_event, sent_dropped, &sent};
    // Each built message takes the next number, which keeps the sequence free of gaps. A test that
    // wants a gap overwrites global_seq_num after calling message().
    U64 seq = 0;
    void SetUp() override { extension_capture_state_init(&state); }
    void TearDown() override { extension_capture_state_free(&state); }

    SourceMessage message(U32 type, I32 pid) {
        // Zeroing first means that a field a test does not set reads as null or 0; the exec test
        // relies on this for a message without arguments, directory or script.
        SourceMessage m = {};
        m.version = SOURCE_MESSAGE_VERSION;
        m.time.tv_sec = 1700000000;
        m.time.tv_nsec = 5;
        m.global_seq_num = ++seq;
        m.process.pid = pid;
        m.process.original_ppid = 1;
        m.process.executable.path = es_string("/bin/sh");
        m.event_type = type;
        return m;
    }
    void handle(const SourceMessage &m) { extension_handle_message(&state, &m, &sink); }
    // Besides producing an event, this is how a test gets a process followed: after fork(1, 70),
    // messages from pid 70 pass the translator's filter.
    void fork(I32 parent, I32 child) {
        SourceMessage m = message(SOURCE_EVENT_FORK, parent);
        m.event.fork.child.pid = child;
        handle(m);
    }
    void open(I32 pid, const char *path, I32 fflag) {
        SourceMessage m = message(SOURCE_EVENT_OPEN, pid);
        m.event.open.file.path = es_string(path);
        m.event.open.fflag = fflag;
        handle(m);
    }
};

TEST_F(Translate, CommonFields) {
    // Pid 10 was never seen before, yet its fork is delivered; forks pass even when the parent is
    // not followed.
    fork(10, 11);
    ASSERT_EQ(sent.events.size(), 1u);
    Event &e = sent.events[0];
    EXPECT_EQ(e.type, EVENT_FORK);
    EXPECT_EQ(e.pid, 10);
    EXPECT_EQ(e.fork_child_pid, 11);
    EXPECT_EQ(e.original_ppid, 1);
    // Seconds and nanoseconds join into one count: 1700000000 s and 5 ns give 1700000000000000005.
    // The ll suffix makes the expected product 64 bits wide, since it would overflow an int.
    EXPECT_EQ(e.timestamp, 1700000000ll * 1000000000 + 5);
    EXPECT_EQ(string_of(e.process_executable_path), "/bin/sh");
    // An event that is not an exit carries I64_MAX, so a reader can tell "no status" from a real
    // status, including 0 and -1.
    EXPECT_EQ(e.exit_status, I64_MAX);
    EXPECT_TRUE(str_is_nil(e.path));
}

TEST_F(Translate, SequenceGapsReportDrops) {
    struct Row {
        U64 seq;
        std::vector<I32> dropped;
    };
    // Numbered from 1: the first message after a start tells of the 9 before it; 10 -> 15 lost 4.
    Row rows[] = {{10, {9}}, {15, {4}}, {16, {}}, {16, {}}, {100, {83}}};
    // The count is new - last - 1, so 100 after 16 leaves out 17 to 99, which is 83. The repeated
    // 16 must give no notice: done unsigned, 16 - 16 - 1 would wrap to a huge number.
    for (const Row &row : rows) {
        sent.dropped.clear();
        SourceMessage m = message(SOURCE_EVENT_OPEN, 999); // not followed: still counted
        m.global_seq_num = row.seq;
        m.event.open.file.path = es_string("/x");
        handle(m);
        EXPECT_EQ(sent.dropped, row.dropped) << row.seq;
        // The state moves on to the latest number even for a message whose event is filtered out;
        // otherwise the next message would report the same gap again.
        EXPECT_EQ(state.seq_num, row.seq);
    }
    EXPECT_TRUE(sent.events.empty());
}

TEST_F(Translate, FollowsForkedAndExecedProcessesUntilTheyExit) {
    open(50, "/before", 1);               // existed before the recording, never exec'd
    EXPECT_TRUE(sent.events.empty());
    fork(50, 51);                         // its forks pass
    open(51, "/child/read", 1);           // and its child is followed
    SourceMessage exit = message(SOURCE_EVENT_EXIT, 51);
    // The status is a 32-bit field widened to 64 bits. Read as unsigned, -1 would arrive as
    // 4294967295.
    exit.event.exit.stat = -1;
    handle(exit);
    open(51, "/after/exit", 2);           // no longer followed
    SourceMessage exec = message(SOURCE_EVENT_EXEC, 60);
    exec.event.exec.exec_path = es_string("/bin/true");
    handle(exec);
    open(60, "/exec/write", 2);
    // Seven messages went in and five events come out: fork, read, exit, exec, write. The two left
    // out are the opens of pid 50 before any exec and of pid 51 after its exit.
    ASSERT_EQ(sent.events.size(), 5u);
    EXPECT_EQ(sent.events[0].type, EVENT_FORK);
    EXPECT_EQ(sent.paths[1], "/child/read");
    EXPECT_TRUE(sent.events[1].io_read && !sent.events[1].io_write);
    EXPECT_EQ(sent.events[2].type, EVENT_EXIT);
    EXPECT_EQ(sent.events[2].exit_status, -1); // widened with sign
    EXPECT_EQ(sent.events[3].type, EVENT_EXEC);
    EXPECT_EQ(sent.paths[4], "/exec/write");
    EXPECT_TRUE(!sent.events[4].io_read && sent.events[4].io_write);
    EXPECT_FALSE(extension_capture_state_watches(&state, 51));
    // Clearing drops pid 60, which is still running, whereas pid 51 had already left the set
    // through its own exit.
    extension_capture_state_clear_watched(&state);
    EXPECT_FALSE(extension_capture_state_watches(&state, 60));
}

TEST_F(Translate, FileNotifications) {
    fork(1, 70);
    // The fork above was needed to have pid 70 followed; its event is thrown away here so that it
    // does not count in the rows.
    sent = Sent{};
    struct Row {
        const char *label;
        // Runs after message() has set the type and the pid, and fills just the part of the
        // message that belongs to the row's type.
        std::function<void(SourceMessage *)> fill;
        U32 type;
        std::vector<std::string> paths;
        // One pair of read and write per expected event, in order, matching `paths` entry by
        // entry. An empty list means that the message must produce nothing.
        std::vector<std::pair<bool, bool>> read_write;
    };
    Row rows[] = {
        {"open read+write", [](SourceMessage *m) { m->event.open.file.path = es_string("/rw"); m->event.open.fflag = 3; },
         SOURCE_EVENT_OPEN, {"/rw"}, {{true, true}}},
        {"open with empty path", [](SourceMessage *m) { m->event.open.file.path = es_string(""); m->event.open.fflag = 1; },
         SOURCE_EVENT_OPEN, {}, {}},
        {"open with nil path", [](SourceMessage *m) { m->event.open.file.path = es_string(NULL); },
         SOURCE_EVENT_OPEN, {}, {}},
        {"write", [](SourceMessage *m) { m->event.write.target.path = es_string("/w"); },
         SOURCE_EVENT_WRITE, {"/w"}, {{false, true}}},
        {"create existing", [](SourceMessage *m) { m->event.create.destination_type = 0; m->event.create.existing_file.path = es_string("/dir/new"); },
         SOURCE_EVENT_CREATE, {"/dir/new"}, {{false, true}}},
        {"create new path gives the name only", [](SourceMessage *m) {
             // With destination type 1 the directory is set but does not show in the result: the
             // path is "name.o", not "/dir/name.o". Code that uses the event must cope with a
             // relative name here.
             m->event.create.destination_type = 1;
             m->event.create.new_path.dir.path = es_string("/dir");
             m->event.create.new_path.filename = es_string("name.o");
         }, SOURCE_EVENT_CREATE, {"name.o"}, {{false, true}}},
        {"create of unknown destination", [](SourceMessage *m) { m->event.create.destination_type = 7; m->event.create.existing_file.path = es_string("/x"); },
         SOURCE_EVENT_CREATE, {}, {}},
        {"mmap flags 0x1", [](SourceMessage *m) { m->event.mmap.source.path = es_string("/m"); m->event.mmap.flags = 0x1; m->event.mmap.protection = 0x1; },
         SOURCE_EVENT_MMAP, {"/m"}, {{false, false}}},
        {"mmap flags 0x2 protection 0x1", [](SourceMessage *m) { m->event.mmap.source.path = es_string("/m"); m->event.mmap.flags = 0x2; m->event.mmap.protection = 0x1; },
         SOURCE_EVENT_MMAP, {"/m"}, {{true, true}}},
        {"mmap flags 0x4", [](SourceMessage *m) { m->event.mmap.source.path = es_string("/m"); m->event.mmap.flags = 0x4; m->event.mmap.protection = 0x1; },
         SOURCE_EVENT_MMAP, {"/m"}, {{true, false}}},
        {"clone: source read, then target dir written", [](SourceMessage *m) {
             // One message becomes two events. The order is part of the check: the source is read
             // first, then the target directory is written.
             m->event.clone.source.path = es_string("/src");
             m->event.clone.target_dir.path = es_string("/dst");
         }, SOURCE_EVENT_CLONE, {"/src", "/dst"}, {{true, false}, {false, true}}},
        {"truncate", [](SourceMessage *m) { m->event.truncate.target.path = es_string("/t"); },
         SOURCE_EVENT_TRUNCATE, {"/t"}, {{false, true}}},
        {"link writes the existing file", [](SourceMessage *m) {
             // The directory and name of the new link are filled in to show that they are ignored;
             // the single event names the file that already existed.
             m->event.link.source.path = es_string("/existing");
             m->event.link.target_dir.path = es_string("/d");
             m->event.link.target_filename = es_string("n");
         }, SOURCE_EVENT_LINK, {"/existing"}, {{false, true}}},
        {"unknown type", [](SourceMessage *) {}, 99, {}, {}},
    };
    for (const Row &row : rows) {
        sent = Sent{};
        SourceMessage m = message(row.type, 70);
        row.fill(&m);
        handle(m);
        EXPECT_EQ(sent.paths, row.paths) << row.label;
        // Stops the test on a wrong count, because the loop below indexes read_write by the
        // event's position.
        ASSERT_EQ(sent.events.size(), row.read_write.size()) << row.label;
        for (size_t i = 0; i < sent.events.size(); i++) {
            EXPECT_EQ(sent.events[i].type, EVENT_FILE) << row.label;
            EXPECT_EQ(sent.events[i].io_read, row.read_write[i].first) << row.label;
            EXPECT_EQ(sent.events[i].io_write, row.read_write[i].second) << row.label;
        }
        // Rows that emit nothing, such as the unknown type 99, still advance the sequence number,
        // so a skipped message is not later reported as dropped.
        EXPECT_EQ(state.seq_num, m.global_seq_num) << row.label;
    }
}

// An open's append flag travels with its write, and only there: the other writes (a
// creation, a truncation) are never appends.
TEST_F(Translate, AnAppendingOpenIsAnAppendingWrite) {
    fork(1, 70);
    struct Row {
        const char *label;
        U32 type;
        // Used by the open rows alone; the creation and truncation rows leave it 0. Bit 0x1 asks
        // for reading and 0x2 for writing, so 0x1 with the append flag must come out as a plain
        // read.
        I32 fflag;
        bool read, write, append;
    } rows[] = {
        {"write, appending", SOURCE_EVENT_OPEN, 0x2 | SOURCE_OPEN_APPEND, false, true, true},
        {"read and write, appending", SOURCE_EVENT_OPEN, 0x3 | SOURCE_OPEN_APPEND, true, true, true},
        {"read only with the flag", SOURCE_EVENT_OPEN, 0x1 | SOURCE_OPEN_APPEND, true, false, false},
        {"write", SOURCE_EVENT_OPEN, 0x2, false, true, false},
        {"create", SOURCE_EVENT_CREATE, 0, false, true, false},
        {"truncate", SOURCE_EVENT_TRUNCATE, 0, false, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        sent = Sent{};
        SourceMessage m = message(row.type, 70);
        if (row.type == SOURCE_EVENT_OPEN) {
            m.event.open.file.path = es_string("/w/build.log");
            m.event.open.fflag = row.fflag;
        } else if (row.type == SOURCE_EVENT_CREATE) {
            m.event.create.destination_type = SOURCE_DESTINATION_EXISTING_FILE;
            m.event.create.existing_file.path = es_string("/w/build.log");
        } else {
            m.event.truncate.target.path = es_string("/w/build.log");
        }
        handle(m);
        ASSERT_EQ(sent.events.size(), 1u);
        EXPECT_EQ(sent.events[0].io_read, row.read);
        EXPECT_EQ(sent.events[0].io_write, row.write);
        EXPECT_EQ(sent.events[0].io_append, row.append);
    }
}

TEST_F(Translate, ExecCarriesArgumentsCwdPathAndScript) {
    // The list holds an empty argument and one of two bytes that are not valid UTF-8. Both must
    // survive in place, since dropping or converting an argument would change the recorded command
    // line.
    SourceString args[] = {es_string("/bin/sh"), es_string("./build.sh"), es_string(""), SourceString{"\xff\xfe", 2}};
    // The message holds a pointer to this object, so it has to stay alive until handle() returns.
    SourceFile script = {es_string("/src/build.sh")};
    SourceMessage m = message(SOURCE_EVENT_EXEC, 80);
    m.event.exec.args = args;
    m.event.exec.arg_count = 4;
    m.event.exec.cwd.path = es_string("/src");
    m.event.exec.exec_path = es_string("/bin/sh");
    m.event.exec.script = &script;
    handle(m);
    m = message(SOURCE_EVENT_EXEC, 81);
    m.event.exec.exec_path = es_string("/usr/bin/cc");
    handle(m);
    ASSERT_EQ(sent.events.size(), 2u);
    Event &e = sent.events[0];
    EXPECT_EQ(e.type, EVENT_EXEC);
    EXPECT_EQ(sent.args[0], (std::vector<std::string>{"/bin/sh", "./build.sh", "", "\xff\xfe"}));
    EXPECT_EQ(string_of(e.exec_cwd), "/src");
    EXPECT_EQ(string_of(e.exec_dyld_exec_path), "/bin/sh");
    EXPECT_EQ(string_of(e.exec_script_path), "/src/build.sh");
    Event &f = sent.events[1];
    EXPECT_TRUE(sent.args[1].empty()); // no arguments: an empty array, not nil
    EXPECT_TRUE(str_is_nil(f.exec_cwd));
    EXPECT_TRUE(str_is_nil(f.exec_script_path));
    // No fork of pid 80 was ever seen; its exec alone is enough to have it followed.
    EXPECT_TRUE(extension_capture_state_watches(&state, 80));
}

TEST_F(Translate, ExecBelowVersion7StopsTheService) {
    // message() stamps the current version, so the older one is set by hand. EXPECT_DEATH runs the
    // call in a child process, which leaves this test's own state as it was. The expected text
    // names the assertion's position in its source as well as its condition, so moving that
    // assertion means changing this pattern too.
    SourceMessage m = message(SOURCE_EVENT_EXEC, 90);
    m.version = 6;
    EXPECT_DEATH(handle(m), "assert failed line 323: 'msg->version >= 7");
}

TEST(ExtensionFrames, OversizedExecKeepsTheLeadingArgumentsThatFit) {
    // All 70 arguments point at the same 1 MiB of memory, so the event claims 70 MiB without
    // allocating it. The frame limit is 64 MiB.
    std::string chunk(1 << 20, 'a');
    std::vector<Str> args(70, Str{(U8 *)chunk.data(), (I64)chunk.size()});
    Event e;
    event_init(&e);
    e.type = EVENT_EXEC;
    e.pid = 5;
    e.exec_args2 = StrArray{args.data(), (I64)args.size()};
    e.exec_cwd = str_lit("/src");
    ASSERT_GT(ipc_event_frame_size(&e), IPC_FRAME_MAX);
    ASSERT_TRUE(extension_fit_event_to_frame(&e));
    // 64 arguments of 1 MiB would fill the 64 MiB limit by themselves and leave nothing for
    // lengths, the directory and the other fields, so 63 is the largest count that fits.
    EXPECT_EQ(e.exec_args2.count, 63); // 63 MiB of arguments and the rest of the event fit
    EXPECT_LE(ipc_event_frame_size(&e), IPC_FRAME_MAX);
    // Putting one argument back must exceed the limit, which proves that the cut removed no more
    // than needed. This works because fitting lowers the count and leaves the items in place.
    e.exec_args2.count++;
    EXPECT_GT(ipc_event_frame_size(&e), IPC_FRAME_MAX);
    e.exec_args2.count--;
    IpcBuffer frame = {};
    ipc_frame_event_occured(&frame, &e);
    // The computed size has to equal the bytes really written, since the decision to cut arguments
    // rests on the computation alone.
    EXPECT_EQ(frame.count, ipc_event_frame_size(&e));
    ipc_buffer_free(&frame);

    Event small;
    event_init(&small);
    EXPECT_TRUE(extension_fit_event_to_frame(&small));
    Event huge_path;
    event_init(&huge_path);
    // The path fills the whole limit on its own, and there are no arguments to give up, so the
    // function has to report failure instead of shortening the path.
    std::string path(IPC_FRAME_MAX, '/');
    huge_path.path = Str{(U8 *)path.data(), (I64)path.size()};
    EXPECT_FALSE(extension_fit_event_to_frame(&huge_path));
}

// ---- The real service --------------------------------------------------------------------------

static bool wait_until(std::function<bool()> done, int timeout_ms = 5000) {
    // Checks before the first sleep, then every 5 ms, and once more after the last sleep: 5000 ms
    // makes 1000 rounds. Only the sleeps are counted, so a slow condition, such as one that reads
    // a log, can make the whole wait longer than asked.
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (done()) return true;
        usleep(5000);
    }
    return done();
}

// Waits for a child; -1 when it did not exit in time.
static int wait_exit(pid_t pid, int timeout_ms = 5000) {
    int status = 0;
    // Success reaps the child, so its status can be fetched once. A later call for the same pid
    // finds no child and returns -1 after the full timeout.
    bool exited = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    return exited ? status : -1;
}

// Runs one service process. There is no destructor, so whoever starts it must stop or reap it; the
// fixture's TearDown does so while pid is above 0. Tests that reap the process themselves set pid
// to -1.
struct Service {
    std::string socket_path;
    // Receives the service's standard error in append mode, so it gathers the output of successive
    // starts on the same path.
    std::string log_path;
    std::string events_waiting_max; // EXTENSION_EVENTS_WAITING_ENV when not empty
    bool system = false;            // the system service (root)
    pid_t pid = -1;

    // Starts qrl-extension on `socket_path`; returns once it listens (or exits).
    void start() {
        // Remembers where the log ends now. After a restart the file still holds the earlier
        // "listening on", and searching from the beginning would return before the new process is
        // ready.
        size_t from = log().size();
        pid = fork();
        if (pid == 0) {
            int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 2);
            setenv(IPC_SOCKET_ENV, socket_path.c_str(), 1);
            if (!events_waiting_max.empty()) setenv(EXTENSION_EVENTS_WAITING_ENV, events_waiting_max.c_str(), 1);
            // Without the system flag the first null already ends the argument list and the second
            // is ignored. The cast is needed because a variadic function gives a bare NULL no
            // pointer type.
            execl(QRL_BUILD_DIR "/qrl-extension", "qrl-extension", system ? "--system" : (char *)NULL, (char *)NULL);
            // If exec fails, the child is still a copy of the test program; _exit ends it without
            // running the tests' cleanup or flushing their buffered output a second time.
            _exit(127);
        }
        wait_until([&] { return log().find("listening on", from) != std::string::npos || exited(); }, 15000);
    }
    bool exited() {
        // WNOWAIT only looks at the child and leaves it to be reaped, so stop() or wait_exit() can
        // still fetch the status. A child that is still running makes waitid return 0 with a zero
        // si_pid, which is why the pid is compared too.
        siginfo_t info = {};
        return pid > 0 && waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    std::string log() { return test_read_file(log_path); }
    // SIGTERM, then the exit status.
    int stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int status = wait_exit(pid);
        // The process ignored SIGTERM for the whole timeout. It is killed so that nothing outlives
        // the test, and the returned -1 still reports the failure.
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
        pid = -1;
        return status;
    }
};

// One received event, its strings copied.
struct Received {
    U8 type;
    I32 pid;
    I32 child;
    // Holds the raw wait status and not the exit code: `exit 3` arrives as 3 << 8, that is 768.
    I64 status;
    std::string path;
    std::vector<std::string> args;
    std::string cwd;
    std::string exec_path;
    std::string script;
    bool read, write;
};

// Collects what a client receives.
struct Client {
    // Guards events, dropped and invalidated, which the handlers fill while the test waits. The
    // handlers get `this` as their context, so a connected Client must stay at the same address.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> events;
    std::vector<I32> dropped;
    bool invalidated = false;
    IpcClient *client = NULL;

    static void on_event(const Event *e, void *context) {
        Client *c = (Client *)context;
        // The braces fill the members in the order in which Received declares them, so the two
        // lists have to be changed together. The strings are copied before the lock is taken,
        // while the event is still valid.
        Received r = {e->type, e->pid, e->fork_child_pid, e->exit_status, string_of(e->path), {},
                      string_of(e->exec_cwd), string_of(e->exec_dyld_exec_path), string_of(e->exec_script_path),
                      e->io_read, e->io_write};
        for (I64 i = 0; i < e->exec_args2.count; i++) r.args.push_back(string_of(e->exec_args2.items[i]));
        std::lock_guard<std::mutex> lock(c->mutex);
        c->events.push_back(r);
        c->changed.notify_all();
    }
    static void on_dropped(I32 count, void *context) {
        Client *c = (Client *)context;
        std::lock_guard<std::mutex> lock(c->mutex);
        // No waiter is woken here, because neither wait below looks at the drop notices.
        c->dropped.push_back(count);
    }
    static void on_invalidated(void *context) {
        Client *c = (Client *)context;
        std::lock_guard<std::mutex> lock(c->mutex);
        c->invalidated = true;
        c->changed.notify_all();
    }
    bool connect(const std::string &path) {
        IpcClientHandlers handlers = {on_event, on_dropped, on_invalidated, this};
        client = ipc_client_connect(Str{(U8 *)path.data(), (I64)path.size()}, &handlers);
        return client != NULL;
    }
    bool wait_invalidated(int seconds = 5) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before sleeping, so an invalidation that arrived earlier is
        // noticed at once.
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return invalidated; });
    }
    bool wait_for(std::function<bool(const Received &)> match, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        // Each wake-up searches the list from the start, so an event received before the call
        // counts as well. `match` runs with the mutex held and must not call back into a method
        // that locks it.
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (const Received &r : events) {
                if (match(r)) return true;
            }
            return false;
        });
    }
    // Waits for the exit event of `pid`, then returns a copy of everything received.
    std::vector<Received> until_exit_of(I32 pid) {
        // The result is ignored: on a timeout the caller gets whatever has arrived. Tests that
        // depend on the exit must look for it in the returned list.
        wait_for([&](const Received &r) { return r.type == EVENT_EXIT && r.pid == pid; });
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // A test that closes its connection early sets `client` to NULL, so that the same connection
    // is not closed a second time here.
    ~Client() { ipc_client_close(client); }
};

struct ServiceTest : ::testing::Test {
    std::string dir;
    Service service;
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
        // The short path also keeps the socket's name within the length limit of a Unix socket
        // address.
        char pattern[] = "/tmp/qrl-service-test-XXXXXX";
        dir = mkdtemp(pattern);
        service.socket_path = dir + "/recorder.sock";
        service.log_path = dir + "/service.log";
    }
    void TearDown() override {
        // A clean exit on SIGTERM and the removal of the socket are checked after every test that
        // leaves its service running. Tests that kill the service or wait for its end set pid to
        // -1 and skip this.
        if (service.pid > 0) {
            int status = service.stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << service.log();
            struct stat st;
            EXPECT_NE(lstat(service.socket_path.c_str(), &st), 0) << "the socket is removed at exit";
        }
        system(("rm -rf '" + dir + "'").c_str());
    }
    // Returns a bare descriptor that the caller must close, for tests that send bytes the client
    // library would not produce.
    int raw_connect() { return ipc_connect(Str{(U8 *)service.socket_path.data(), (I64)service.socket_path.size()}); }
};

// Collects standard output alone, so a command whose errors matter has to redirect them with 2>&1.
// The status is a wait status and needs WEXITSTATUS.
static std::string run_capture(const std::string &command, int *status) {
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    *status = pclose(p);
    return out;
}

TEST(ServiceCommandLine, HelpSaysWhatTheServiceIsFor) {
    int status;
    std::string out = run_capture(QRL_BUILD_DIR "/qrl-extension --help", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("recorder service"), std::string::npos) << out;
    EXPECT_NE(out.find("QRL_EXTENSION_SOCKET"), std::string::npos) << out;
    out = run_capture(QRL_BUILD_DIR "/qrl-extension --frobnicate 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(out.find("unknown argument"), std::string::npos) << out;
}

TEST_F(ServiceTest, ProbeStartAndUnknownCallsGetTheirReplyCodes) {
    service.start();
    ASSERT_FALSE(service.exited()) << service.log();
    EXPECT_NE(service.log().find("started (pid"), std::string::npos);
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    EXPECT_EQ(ipc_client_check_es_client(c.client, 5000), EXTENSION_REPLY_SUCCESS);
    // Every process needs the system source; the follow source refuses.
    EXPECT_EQ(ipc_client_start_capture(c.client, 0, 5000), EXTENSION_REPLY_NOT_PERMITTED);
    // Asked twice to show that a refused start leaves the connection idle: had the first one
    // counted as a recording, this answer would be a different code.
    EXPECT_EQ(ipc_client_start_capture(c.client, 0, 5000), EXTENSION_REPLY_NOT_PERMITTED);
    // Nothing is being recorded, so this stop has nothing to end; the probe after it shows that
    // the connection still answers.
    ipc_client_stop_capture(c.client);
    EXPECT_EQ(ipc_client_check_es_client(c.client, 5000), EXTENSION_REPLY_SUCCESS);
    std::string log = service.log();
    EXPECT_NE(log.find("GOT A NEW CONNECTION 1 thread"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to create ESClient: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED"), std::string::npos) << log;

    // A call the service does not know is answered "outdated", in order with the rest.
    int fd = raw_connect();
    ASSERT_GE(fd, 0);
    IpcBuffer frames = {};
    // Both frames share one buffer. ipc_frame_finish needs to know where its frame starts, here
    // offset 0, and the probe's frame is appended behind it.
    U64 start = frames.count;
    ipc_frame_begin_call(&frames, "startCaptureWithTeleport:", 41);
    ipc_frame_finish(&frames, start);
    ipc_frame_check_es_client(&frames, 42);
    ASSERT_EQ(write(fd, frames.data, frames.count), (ssize_t)frames.count);
    ipc_buffer_free(&frames);
    U8 replies[2 * (4 + IPC_REPLY_BODY_SIZE)];
    size_t got = 0;
    // A stream socket may deliver the two replies in pieces, so the loop goes on until both are
    // complete.
    while (got < sizeof(replies)) {
        ssize_t n = read(fd, replies + got, sizeof(replies) - got);
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    // A reply is 10 bytes: a length of 4, a kind of 1, the call's number of 4 and a code of 1. The
    // first therefore has its number at 5 and its code at 9; the second begins at 10 and has them
    // at 15 and 19.
    EXPECT_EQ(ipc_read_u32(replies + 5), 41u);
    EXPECT_EQ(replies[9], EXTENSION_REPLY_OUTDATED);
    EXPECT_EQ(ipc_read_u32(replies + 15), 42u);
    EXPECT_EQ(replies[19], EXTENSION_REPLY_SUCCESS);
    close(fd);
    ipc_client_close(c.client);
    c.client = NULL;
    EXPECT_TRUE(wait_until([&] { return service.log().find("CONNECTION invalidated 1") != std::string::npos; }));
}

static std::string u32_bytes(U32 v) {
    // Lowest byte first, as the frames store their numbers: 0x04000001 becomes 01 00 00 04. The
    // braces build the string from four characters, so zero bytes are kept.
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF), (char)(v >> 24)};
}

TEST_F(ServiceTest, BrokenFramesCloseOnlyTheirConnection) {
    service.start();
    Client good;
    ASSERT_TRUE(good.connect(service.socket_path));
    ASSERT_EQ(ipc_client_check_es_client(good.client, 5000), EXTENSION_REPLY_SUCCESS);

    // The head of a start call's body, up to its method name. The two archive rows add 4 bytes (a
    // key without a value) or 9 (a key, a type byte and a length of 900 with no data). The frame's
    // own length matches in both, so the content alone is at fault.
    std::string start_call = std::string("\x01", 1) + u32_bytes(5) + "\x1e" + IPC_METHOD_START_CAPTURE;
    struct Row {
        const char *label;
        std::string bytes;
        // The truncated row promises 100 bytes and sends 10. Without the end of the stream the
        // service could not tell this from a slow sender and would go on waiting.
        bool half_close; // end the stream after the bytes
        const char *log;
    };
    Row rows[] = {
        {"oversized", u32_bytes((U32)IPC_FRAME_MAX + 1) + "xxxx", false, "oversized frame (67108865 bytes"},
        {"zero length", u32_bytes(0), false, "frame of length 0"},
        {"truncated", u32_bytes(100) + "0123456789", true, "truncated frame"},
        {"unknown message kind", u32_bytes(6) + "\x09" + u32_bytes(1) + "\x03", false, "malformed message"},
        {"malformed archive", u32_bytes((U32)(start_call.size() + 4)) + start_call + "\x03pid", false, "malformed message"},
        {"archive with a length past its end", u32_bytes((U32)(start_call.size() + 9)) + start_call + "\x03pid\x05" + u32_bytes(900), false, "malformed message"},
        {"a reply sent to the service", u32_bytes(6) + "\x02" + u32_bytes(1) + "\x03", false, "unexpected message"},
    };
    for (const Row &row : rows) {
        int fd = raw_connect();
        ASSERT_GE(fd, 0) << row.label;
        ASSERT_EQ(write(fd, row.bytes.data(), row.bytes.size()), (ssize_t)row.bytes.size()) << row.label;
        if (row.half_close) shutdown(fd, SHUT_WR);
        // The service closes this connection: the read ends rather than timing out.
        struct timeval timeout = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char byte;
        // 0 means that the service closed the stream. With the receive timeout set above, a
        // connection left open would give -1 after five seconds instead of hanging the test.
        EXPECT_EQ(read(fd, &byte, 1), 0) << row.label;
        close(fd);
        EXPECT_TRUE(wait_until([&] { return service.log().find(row.log) != std::string::npos; })) << row.label << "\n" << service.log();
        // ... and goes on serving the other one.
        EXPECT_EQ(ipc_client_check_es_client(good.client, 5000), EXTENSION_REPLY_SUCCESS) << row.label;
    }

    // A frame of exactly the limit is accepted.
    int fd = raw_connect();
    IpcBuffer frame = {};
    ipc_frame_begin_call(&frame, IPC_METHOD_CHECK_ES_CLIENT, 77);
    // Pads the body to exactly the limit: the limit, less the body so far (frame.count without its
    // 4 length bytes), less the cost of the "fill" entry when empty. The assertion on frame.count
    // below confirms the sum.
    U64 filler = IPC_FRAME_MAX - (frame.count - 4) - ipc_archive_size_string("fill", str_empty());
    std::string fill(filler, 'f');
    ipc_archive_put_string(&frame, "fill", Str{(U8 *)fill.data(), (I64)fill.size()});
    ipc_frame_finish(&frame, 0);
    ASSERT_EQ(frame.count, 4 + IPC_FRAME_MAX);
    // 64 MiB do not fit in the socket's buffers, so write() has to wait for the service to read. A
    // thread of its own lets the test read the reply meanwhile; it uses `frame`, which may be
    // freed only after the join.
    std::thread writer([&] {
        for (U64 at = 0; at < frame.count;) {
            ssize_t n = write(fd, frame.data + at, frame.count - at);
            if (n <= 0) break;
            at += (U64)n;
        }
    });
    U8 reply[4 + IPC_REPLY_BODY_SIZE];
    size_t got = 0;
    while (got < sizeof(reply)) {
        ssize_t n = read(fd, reply + got, sizeof(reply) - got);
        // If the service refuses the frame, both loops end on their failed calls and the size
        // check after the join reports it, so the test does not hang.
        if (n <= 0) break;
        got += (size_t)n;
    }
    writer.join();
    ASSERT_EQ(got, sizeof(reply));
    EXPECT_EQ(ipc_read_u32(reply + 5), 77u);
    EXPECT_EQ(reply[9], EXTENSION_REPLY_SUCCESS);
    close(fd);
    ipc_buffer_free(&frame);
    EXPECT_FALSE(good.invalidated);
}

TEST_F(ServiceTest, PeerOfAnotherUserIsRefused) {
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to act as nobody";
    service.start();
    // Let nobody reach the socket, so that only the credential check stands in its way.
    chmod(dir.c_str(), 0755);
    chmod(service.socket_path.c_str(), 0666);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the process has given up root through setuid, it may no
        // longer change its group.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
        Client c;
        if (!c.connect(service.socket_path)) _exit(11);
        I32 code = ipc_client_check_es_client(c.client, 5000);
        // The connection itself succeeds, since the kernel accepts it before the service looks at
        // the peer. The refusal shows as a call without a reply, followed by the invalidation.
        if (code != IPC_NO_REPLY) _exit(12);
        if (!c.wait_invalidated()) _exit(13);
        _exit(0);
    }
    // Ten seconds, because the child may spend up to five on the call and another five on waiting
    // for the invalidation.
    int status = wait_exit(child, 10000);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 connect, 12 got a reply, 13 not invalidated";
    std::string log = service.log();
    EXPECT_NE(log.find("refused a connection from pid " + std::to_string(child) + " (uid " +
                       std::to_string(nobody->pw_uid) + ")"), std::string::npos) << log;
    // A refused peer must be turned away before it is registered as a connection.
    EXPECT_EQ(log.find("GOT A NEW CONNECTION"), std::string::npos) << log;
    // The owner still gets in.
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    EXPECT_EQ(ipc_client_check_es_client(c.client, 5000), EXTENSION_REPLY_SUCCESS);
}

TEST_F(ServiceTest, OneInstancePerSocket) {
    service.start();
    // The copy keeps the socket path. It gets a log of its own, so that its messages are not mixed
    // with the first one's, and start() gives it a new pid.
    Service second = service;
    second.log_path = dir + "/second.log";
    second.start();
    // start() returned because it saw the process exit, but it did not reap it, so the status is
    // still there to collect.
    int status = wait_exit(second.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(second.log().find("another instance is already serving " + service.socket_path), std::string::npos)
        << second.log();
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    EXPECT_EQ(ipc_client_check_es_client(c.client, 5000), EXTENSION_REPLY_SUCCESS);
}

TEST_F(ServiceTest, StaleSocketOfADeadInstanceIsReplaced) {
    service.start();
    kill(service.pid, SIGKILL); // dies without cleaning up
    // Reaped here because start() below overwrites pid with that of the new process.
    waitpid(service.pid, NULL, 0);
    struct stat st;
    ASSERT_EQ(lstat(service.socket_path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    service.start();
    ASSERT_FALSE(service.exited()) << service.log();
    EXPECT_NE(service.log().find("replaced the stale socket"), std::string::npos) << service.log();
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    EXPECT_EQ(ipc_client_check_es_client(c.client, 5000), EXTENSION_REPLY_SUCCESS);
}

TEST_F(ServiceTest, SomethingElseAtTheSocketPathIsLeftAlone) {
    close(open(service.socket_path.c_str(), O_CREAT | O_WRONLY, 0600));
    service.start();
    // The service has to give up by itself. Its status is collected here and pid is cleared, or
    // TearDown would signal a finished process and expect the status 0.
    int status = wait_exit(service.pid);
    service.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(service.log().find("is not a socket"), std::string::npos) << service.log();
    struct stat st;
    ASSERT_EQ(lstat(service.socket_path.c_str(), &st), 0);
    // The service removes a leftover socket at this path, but a regular file may be somebody's
    // data and has to stay.
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---- Recording real process trees through the service ------------------------------------------

// A process tree to record: a forked child that lets the recorder trace it, waits
// for the go-ahead, installs the recorder's filter and runs `sh -c command`, as
// the launcher does.
struct Tree {
    // Above 0 while the child is not yet reaped. The destructor kills and reaps such a child and
    // closes `go`, so a Tree must not be copied.
    pid_t pid = -1;
    int go = -1;

    // `recorder`: the pid of the service that will trace it.
    void fork_command(const std::string &command, const std::string &cwd, pid_t recorder) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            // Leaves the parent with the only write end. If the parent closes it or dies, the read
            // below returns 0 and the child exits with 97 instead of waiting for good.
            close(fds[1]);
            if (!os_trace_allow_tracing()) _exit(96);
            char byte = 0;
            // Blocks until go_ahead(). The test starts the capture in between, so that the filter
            // and the exec below take place in a process that is already followed.
            if (read(fds[0], &byte, 1) != 1 || byte != 'y') _exit(97);
            // Each step that can fail has its own exit code, from 96 to 99, and 127 stands for a
            // failed exec, so the tree's status tells where the setup broke.
            if (os_trace_install_filter(recorder, OS_TRACE_READS_LISTENER) != OS_TRACE_FILTER_INSTALLED) _exit(98);
            if (chdir(cwd.c_str()) != 0) _exit(99);
            execl("/bin/sh", "sh", "-c", command.c_str(), (char *)NULL);
            _exit(127);
        }
        close(fds[0]);
        go = fds[1];
    }
    void go_ahead() {
        ASSERT_EQ(write(go, "y", 1), 1);
        close(go);
        go = -1;
    }
    int wait() {
        int status = wait_exit(pid, 20000);
        // After a timeout pid is kept, so that the destructor still kills the child. After success
        // it becomes -1, which is why tests save the root's pid before they call this.
        if (status != -1) pid = -1;
        return status;
    }
    ~Tree() {
        // A child still waiting for the go-ahead sees the pipe end.
        if (go >= 0) close(go);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
    }
};

// Every process's first event comes after the fork that created it (the root
// excepted), and every pid belongs to the tree: returns the tree's pids.
static std::vector<I32> check_tree_order(const std::vector<Received> &events, I32 root) {
    // Starts with the root and gains each forked child as its event comes by, so an event that
    // arrives ahead of its process's fork fails the check at that point.
    std::vector<I32> known = {root};
    auto is_known = [&](I32 pid) { return std::find(known.begin(), known.end(), pid) != known.end(); };
    for (size_t i = 0; i < events.size(); i++) {
        const Received &e = events[i];
        EXPECT_TRUE(is_known(e.pid)) << "event " << i << " of type " << (int)e.type << " of pid " << e.pid
                                     << " before the fork that created it";
        if (e.type == EVENT_FORK) {
            EXPECT_FALSE(is_known(e.child)) << "pid " << e.child << " forked twice";
            known.push_back(e.child);
        }
    }
    return known;
}

// Returns the first match as a pointer into `events`, valid while that vector lives unchanged, or
// NULL; callers assert on the result before they use it.
static const Received *find_event(const std::vector<Received> &events, std::function<bool(const Received &)> match) {
    for (const Received &e : events) {
        if (match(e)) return &e;
    }
    return NULL;
}

TEST_F(ServiceTest, RecordsAShellPipeline) {
    service.start();
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    Tree tree;
    // The last echo is called by its path, so that it is executed as a program and not handled
    // inside the shell. Its arguments hold bytes that are not valid UTF-8, and an empty string.
    std::string command = "echo hello | tr a-z A-Z > out.txt; /bin/echo 'caf\xe9 \xff' '' > /dev/null; exit 3";
    tree.fork_command(command, dir, service.pid);
    ASSERT_EQ(ipc_client_start_capture(c.client, tree.pid, 1000), EXTENSION_REPLY_SUCCESS);
    tree.go_ahead();
    // Saved now, because wait() sets tree.pid to -1.
    I32 root = (I32)tree.pid;
    int status = tree.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(test_read_file(dir + "/out.txt"), "HELLO\n");

    std::vector<Received> events = c.until_exit_of(root);
    std::vector<I32> pids = check_tree_order(events, root);
    EXPECT_GE(pids.size(), 2u) << "the pipeline forks";

    const Received *sh = find_event(events, [&](const Received &e) { return e.type == EVENT_EXEC && e.pid == root; });
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(sh->args, (std::vector<std::string>{"sh", "-c", command}));
    EXPECT_EQ(sh->exec_path, "/bin/sh");
    EXPECT_EQ(sh->cwd, dir);
    const Received *tr = find_event(events, [](const Received &e) {
        return e.type == EVENT_EXEC && e.args == std::vector<std::string>{"tr", "a-z", "A-Z"};
    });
    ASSERT_NE(tr, nullptr);
    // The shell finds tr through PATH, which differs between systems, so only the end of the path
    // is checked.
    EXPECT_TRUE(tr->exec_path.size() > 3 && tr->exec_path.substr(tr->exec_path.size() - 3) == "/tr") << tr->exec_path;
    const Received *echo = find_event(events, [](const Received &e) { return e.type == EVENT_EXEC && e.exec_path == "/bin/echo"; });
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->args, (std::vector<std::string>{"/bin/echo", "caf\xe9 \xff", ""})) << "bytes pass unchanged";
    const Received *out = find_event(events, [&](const Received &e) { return e.type == EVENT_FILE && e.path == dir + "/out.txt"; });
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->write);
    EXPECT_EQ(out->pid, tr->pid) << "the shell opens the redirection in the child that becomes tr";

    const Received *root_exit = find_event(events, [&](const Received &e) { return e.type == EVENT_EXIT && e.pid == root; });
    ASSERT_NE(root_exit, nullptr);
    EXPECT_EQ(root_exit->status, 3 << 8);
    // The shell waits for these children before it exits, so by the time the root's exit event has
    // arrived theirs must be in the list too.
    for (I32 pid : pids) {
        EXPECT_NE(find_event(events, [&](const Received &e) { return e.type == EVENT_EXIT && e.pid == pid; }), nullptr)
            << "exit of " << pid;
    }
    EXPECT_TRUE(c.dropped.empty());
    std::string log = service.log();
    EXPECT_NE(log.find("Started ES Client"), std::string::npos) << log;
}

// The resident memory of a process, in bytes, but for the eBPF maps it shares with
// the kernel (the system recorder's ring buffer is resident as far as records
// have passed through it).
static I64 rss_bytes(pid_t pid) {
    std::string smaps = test_read_file("/proc/" + std::to_string(pid) + "/smaps");
    I64 kib = 0;
    // Says whether the mapping being read counts. It is set at a mapping's first line and applies
    // to the lines below it, up to the next mapping.
    bool counted = true;
    for (size_t at = 0; at < smaps.size();) {
        size_t end = smaps.find('\n', at);
        if (end == std::string::npos) end = smaps.size();
        std::string line = smaps.substr(at, end - at);
        at = end + 1;
        // A mapping's first line begins with an address range such as 55d0-55e0. Testing the first
        // character is not enough: a field like AnonHugePages also begins with a hexadecimal
        // digit, but has no '-'.
        if (!line.empty() && isxdigit((unsigned char)line[0]) && line.find('-') != std::string::npos) {
            counted = line.find("bpf") == std::string::npos; // a mapping's first line
        } else if (counted && line.compare(0, 4, "Rss:") == 0) {
            // Comparing from the start of the line takes Rss and leaves out fields such as Pss.
            // atoll skips the padding and stops at the unit.
            kib += atoll(line.c_str() + 4);
        }
    }
    return kib * 1024;
}

// A client of our own over the bare socket, which reads only when told to.
struct RawClient {
    // Owned by the object and closed in the destructor, so a RawClient must not be copied.
    int fd = -1;

    explicit RawClient(int connected) : fd(connected) {
        int small = 4096; // so that the service's frames wait in its memory, not in the socket
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    ~RawClient() {
        if (fd >= 0) close(fd);
    }
    // The reply code of a start, or -1.
    int start_capture(I64 pid) {
        IpcBuffer start = {};
        ipc_frame_start_capture(&start, 7, pid);
        ssize_t sent = write(fd, start.data, start.count);
        ipc_buffer_free(&start);
        if (sent <= 0) return -1;
        U8 reply[4 + IPC_REPLY_BODY_SIZE];
        // Reads exactly one reply and not a byte more, so event frames that follow stay in the
        // socket for read_all().
        for (size_t got = 0; got < sizeof(reply);) {
            ssize_t n = read(fd, reply + got, sizeof(reply) - got);
            if (n <= 0) return -1;
            got += (size_t)n;
        }
        return reply[9];
    }
    // Reads everything there is, until nothing comes for a while or the service closes.
    void read_all(int *events, int *dropped, bool *closed) {
        *events = *dropped = 0;
        // One second without data ends the reading, so call this after the recorded work is done;
        // a pause in the middle would look like the end.
        struct timeval timeout = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        IpcFrameReader reader;
        ipc_frame_reader_init(&reader, fd);
        Arena arena = {};
        arena_start(&arena);
        Str body;
        int result;
        // Two things end the loop: the service closed the stream, which gives IPC_READ_END, or the
        // timeout passed. `closed` is true for the first alone, and that is how tests tell a
        // disconnected client from a quiet one.
        while ((result = ipc_frame_read(&reader, &body)) == IPC_READ_FRAME) {
            IpcMessage message;
            ASSERT_TRUE(ipc_message_parse(&arena, body, &message));
            int call = ipc_call_of_method(message.method);
            if (call == IPC_CALL_EVENT_OCCURED) (*events)++;
            if (call == IPC_CALL_EVENTS_DROPPED) (*dropped)++;
        }
        *closed = result == IPC_READ_END;
        ipc_frame_reader_free(&reader);
        arena_release(&arena);
    }
};

// A client that stops reading: the events waiting for it stay within the limit, the
// rest are left out, and the client is told so once it reads again.
TEST_F(ServiceTest, AClientThatStopsReadingMissesEventsAndIsTold) {
    // Has to be set before start(), which passes it to the child through the environment.
    service.events_waiting_max = "65536";
    service.start();
    RawClient client(raw_connect());
    ASSERT_GE(client.fd, 0);
    Tree tree;
    tree.fork_command("i=0; while [ $i -lt 300 ]; do cat /etc/hostname; i=$((i+1)); done >/dev/null", dir, service.pid);
    ASSERT_EQ(client.start_capture(tree.pid), EXTENSION_REPLY_SUCCESS);
    tree.go_ahead();
    int status = tree.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(wait_until([&] { return service.log().find("does not read its events") != std::string::npos; }))
        << service.log();

    // Now read everything there is.
    int events, dropped;
    bool closed;
    client.read_all(&events, &dropped, &closed);
    // Not reading events costs the client events but not its connection.
    EXPECT_FALSE(closed);
    EXPECT_GT(events, 0);
    // Told once for every stretch of events left out (before the socket's buffers
    // filled, the queue may have emptied into them once).
    EXPECT_GE(dropped, 1) << events << " events";
    // 300 processes make more than 3,000 events; far fewer fit in 64 KiB and the
    // socket's buffers.
    EXPECT_LT(events, 2000);
}

// Calls that a client sends without reading the answers: the service keeps the
// answers waiting only up to a bound, then disconnects the client and says who it
// was; its memory does not follow the calls. Whether the calls come faster than the
// service runs them, or the answers pile up, is the same fault.
TEST_F(ServiceTest, AClientThatSendsCallsWithoutReadingIsDisconnected) {
    struct Row {
        const char *label;
        int calls_per_write;
        int pause_us;  // between writes
        U64 calls_max; // the most sent when the service never disconnects
    };
    Row rows[] = {
        {"all at once", 4096, 0, 400000},
        {"paced", 32, 2000, 100000},
    };
    for (const Row &row : rows) {
        service.start();
        // A baseline for each row, taken before the client connects; every row runs against a new
        // service process.
        I64 before = rss_bytes(service.pid);
        RawClient client(raw_connect());
        ASSERT_GE(client.fd, 0) << row.label;
        std::string calls;
        for (int i = 0; i < row.calls_per_write; i++) {
            IpcBuffer frame = {};
            ipc_frame_begin_call(&frame, IPC_METHOD_STOP_CAPTURE, (U32)(i + 1));
            ipc_frame_finish(&frame, 0);
            calls.append((const char *)frame.data, frame.count);
            ipc_buffer_free(&frame);
        }
        U64 sent = 0;
        bool refused = false;
        while (sent < row.calls_max && !refused) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // would kill the test program. An error or a partial write both count as the service
            // having cut the client off.
            refused = send(client.fd, calls.data(), calls.size(), MSG_NOSIGNAL) != (ssize_t)calls.size();
            // Counted per batch, whether or not it was accepted whole. Without a disconnection the
            // first row ends after 98 batches of 4096 and the second after 3125 batches of 32,
            // which takes at least 6.25 s of pauses.
            sent += (U64)row.calls_per_write;
            if (row.pause_us) usleep((useconds_t)row.pause_us);
        }
        I64 grown = rss_bytes(service.pid) - before;
        EXPECT_TRUE(refused) << row.label << ": " << sent << " calls sent, the service grew by " << grown << " bytes";
        EXPECT_LT(grown, 8 << 20) << row.label << ": " << sent << " calls sent";
        std::string who = "(pid " + std::to_string(getpid()) + ", uid " + std::to_string(getuid()) + ") disconnected";
        EXPECT_TRUE(wait_until([&] { return service.log().find(who) != std::string::npos; })) << row.label << "\n"
                                                                                              << service.log();
        // Others are served as before.
        Client good;
        ASSERT_TRUE(good.connect(service.socket_path));
        EXPECT_EQ(ipc_client_check_es_client(good.client, 5000), EXTENSION_REPLY_SUCCESS) << row.label;
        ipc_client_close(good.client);
        good.client = NULL;
        // stop() also sets pid to -1, so the next row can start a new service and TearDown has
        // nothing left to do.
        EXPECT_EQ(service.stop(), 0) << row.label;
    }
}

// Starts a recording on one client for process `pid` (0: every process); its reply code.
typedef std::function<int(I64 pid)> StartRecording;
// Runs a workload recorded by each of `starts`; the pid of its root process, which has exited.
typedef std::function<I32(const std::vector<StartRecording> &starts)> RecordedWork;

// The exec events of this command make some 10 MiB, each of some 128 KiB.
static const char *const g_large_execs =
    "A=$(head -c 65700 /dev/zero | tr '\\0' a); i=0; while [ $i -lt 80 ]; do /bin/true $A $A; i=$((i+1)); done";

// Four clients that record and never read: what waits for them together stays
// within twice one client's bound, counted as the heap holds it; a client past its
// share of that loses its newest events and is told so, and its recording goes on.
// When they leave, the memory goes back to the system. The memory is measured from
// a first run with a client that reads, which leaves the service with what the
// work itself needs.
static void check_clients_that_do_not_read(Service *service, RecordedWork work) {
    // 8388608 bytes. One run of the large commands makes 80 execs with two arguments of 65700
    // bytes, 10512000 in all, so the events of a single tree already exceed what one client may
    // leave waiting.
    const U64 bound = 8 << 20;
    ASSERT_EQ(service->events_waiting_max, std::to_string(bound));
    {
        Client reader;
        ASSERT_TRUE(reader.connect(service->socket_path));
        I32 root = work({[&](I64 pid) { return ipc_client_start_capture(reader.client, pid, 5000); }});
        // Waits for the last event of the root, so that nothing is queued for the reading client
        // when the baseline is taken.
        reader.until_exit_of(root);
    }
    I64 before = rss_bytes(service->pid);
    // Held through pointers, since the vector may move its elements as it grows and a copied
    // RawClient would close its descriptor. The start functions keep the raw pointers, which stay
    // valid until the reset below.
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<StartRecording> starts;
    for (int i = 0; i < 4; i++) {
        clients.emplace_back(new RawClient(ipc_connect(Str{(U8 *)service->socket_path.data(), (I64)service->socket_path.size()})));
        RawClient *client = clients.back().get();
        starts.push_back([client](I64 pid) { return client->start_capture(pid); });
    }
    work(starts);
    std::string log;
    // The reading client was connection 1, so the four silent ones are numbers 2 to 5. This holds
    // only when the service has been started freshly for the check.
    for (int number = 2; number <= 5; number++) {
        std::string line = "connection " + std::to_string(number) + ": the client does not read its events";
        EXPECT_TRUE(wait_until([&] { return (log = service->log()).find(line) != std::string::npos; }, 20000)) << log;
    }
    // Twice the bound waits, and the heap and the kernel's buffers around it move by a few
    // MiB from run to run on a busy machine: three bounds in all. Unbounded, four clients
    // grew it by 35 to 46 MB.
    I64 grown = rss_bytes(service->pid) - before;
    // Three times 8 MiB, which is 25165824 bytes.
    EXPECT_LT(grown, (I64)(3 * bound)) << log;
    for (std::unique_ptr<RawClient> &client : clients) {
        int events, dropped;
        bool closed;
        client->read_all(&events, &dropped, &closed);
        EXPECT_FALSE(closed) << "the recording goes on";
        EXPECT_GT(events, 0);
        EXPECT_GE(dropped, 1);
        // Closes this connection at once, so that after the loop none of the four is left to hold
        // memory in the service.
        client.reset();
    }
    // Without giving the memory back, 33 MB or more stayed.
    I64 kept = 0;
    // The memory is given back some time after the connections close, so the measurement is
    // repeated for up to five seconds; `kept` holds the last value, for the message below.
    wait_until([&] { return (kept = rss_bytes(service->pid) - before) < (I64)bound; });
    EXPECT_LT(kept, (I64)bound) << "kept after the clients left (it had grown by " << grown << ")";
}

TEST_F(ServiceTest, ClientsThatDoNotReadShareTheServiceMemory) {
    service.events_waiting_max = std::to_string(8 << 20);
    service.start();
    check_clients_that_do_not_read(&service, [&](const std::vector<StartRecording> &starts) {
        // Created at its full size in one step, because a Tree owns a process and a pipe and must
        // not be copied while the vector grows.
        std::vector<Tree> trees(starts.size());
        for (size_t i = 0; i < starts.size(); i++) {
            trees[i].fork_command(g_large_execs, dir, service.pid);
            // Client i records tree i. All the trees run side by side, and the calls to wait()
            // begin after the last has its go-ahead.
            EXPECT_EQ(starts[i](trees[i].pid), EXTENSION_REPLY_SUCCESS);
            trees[i].go_ahead();
        }
        // Taken before the loop below, in which wait() clears the pid.
        I32 root = trees[0].pid;
        for (Tree &tree : trees) {
            int status = tree.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        return root;
    });
}

// The same for the system recorder, whose clients a member of its group may open.
// They record the work's tree rather than every process, so that other work on the
// machine does not change what they get.
TEST_F(ServiceTest, SystemRecordingsThatDoNotReadShareTheServiceMemory) {
    if (geteuid() != 0) {
        test_note_skipped("the system recorder's memory", "it needs root");
        GTEST_SKIP();
    }
    service.system = true;
    service.events_waiting_max = std::to_string(8 << 20);
    service.start();
    if (service.log().find("listening on") == std::string::npos) {
        test_note_skipped("the system recorder's memory", "it did not start here (eBPF): " + service.log());
        // Collects the process and clears pid, so that TearDown does not demand a clean exit from
        // a service that could not start.
        service.stop();
        GTEST_SKIP();
    }
    check_clients_that_do_not_read(&service, [&](const std::vector<StartRecording> &starts) {
        int go[2];
        EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
        // A plain child is enough here: unlike Tree, it neither permits tracing nor installs a
        // filter before the exec.
        pid_t pid = fork();
        if (pid == 0) {
            char byte;
            if (read(go[0], &byte, 1) != 1) _exit(97);
            execl("/bin/sh", "sh", "-c", g_large_execs, (char *)NULL);
            _exit(127);
        }
        close(go[0]);
        // All clients follow the same pid, so one run of the command fills each client's queue.
        // The child stays blocked on the pipe until the last start has been answered.
        for (const StartRecording &start : starts) EXPECT_EQ(start(pid), EXTENSION_REPLY_SUCCESS);
        EXPECT_EQ(write(go[1], "y", 1), 1);
        close(go[1]);
        EXPECT_EQ(wait_exit(pid, 20000), 0);
        return (I32)pid;
    });
}

TEST_F(ServiceTest, TwoClientsRecordTwoTreesAtOnce) {
    service.start();
    Client a, b;
    ASSERT_TRUE(a.connect(service.socket_path));
    ASSERT_TRUE(b.connect(service.socket_path));
    Tree tree_a, tree_b;
    tree_a.fork_command("for i in 1 2 3 4 5; do /bin/echo treeA$i > /dev/null; done", dir, service.pid);
    tree_b.fork_command("for i in 1 2 3 4 5; do /bin/echo treeB$i > /dev/null; done", dir, service.pid);
    ASSERT_EQ(ipc_client_start_capture(a.client, tree_a.pid, 1000), EXTENSION_REPLY_SUCCESS);
    ASSERT_EQ(ipc_client_start_capture(b.client, tree_b.pid, 1000), EXTENSION_REPLY_SUCCESS);
    tree_a.go_ahead();
    tree_b.go_ahead();
    // Both are saved before the waits clear them; they are needed to find each tree's exit event.
    I32 root_a = (I32)tree_a.pid, root_b = (I32)tree_b.pid;
    EXPECT_EQ(tree_a.wait(), 0);
    EXPECT_EQ(tree_b.wait(), 0);

    struct Side {
        Client *client;
        I32 root;
        const char *mine;
        const char *other;
    };
    Side sides[] = {{&a, root_a, "treeA", "treeB"}, {&b, root_b, "treeB", "treeA"}};
    std::vector<I32> pids[2];
    for (int i = 0; i < 2; i++) {
        std::vector<Received> events = sides[i].client->until_exit_of(sides[i].root);
        pids[i] = check_tree_order(events, sides[i].root);
        int mine = 0;
        for (const Received &e : events) {
            // Counts the echo commands alone. The shell's own exec has three arguments, and the
            // last of them contains the same marker, so it has to be left out.
            if (e.type != EVENT_EXEC || e.args.size() != 2) continue;
            if (e.args[1].find(sides[i].mine) == 0) mine++;
            EXPECT_NE(e.args[1].find(sides[i].other), 0u) << sides[i].mine << " saw " << e.args[1];
        }
        EXPECT_EQ(mine, 5) << sides[i].mine;
    }
    // The two recordings must not share a single process.
    for (I32 pid : pids[0]) EXPECT_EQ(std::find(pids[1].begin(), pids[1].end(), pid), pids[1].end()) << pid;
}

TEST_F(ServiceTest, EndingARecordingMidwayLeavesTheTreeRunning) {
    service.start();
    struct Row {
        const char *label;
        bool disconnect; // else stopCapture
    };
    Row rows[] = {{"client disconnects", true}, {"client stops the capture", false}};
    for (const Row &row : rows) {
        Client c;
        ASSERT_TRUE(c.connect(service.socket_path));
        Tree tree;
        // Removes the file left by the previous row, so that finding it again proves that this
        // row's command ran to its end.
        unlink((dir + "/done.txt").c_str());
        tree.fork_command("/bin/sleep 0.3; echo finished > done.txt; cat done.txt > copy.txt; exit 0", dir, service.pid);
        ASSERT_EQ(ipc_client_start_capture(c.client, tree.pid, 1000), EXTENSION_REPLY_SUCCESS) << row.label;
        tree.go_ahead();
        // The sleep is now running, which leaves about 0.3 s to end the recording before the tree
        // goes on to write its files.
        ASSERT_TRUE(c.wait_for([](const Received &e) { return e.type == EVENT_EXEC && !e.args.empty() && e.args[0] == "/bin/sleep"; }))
            << row.label;
        if (row.disconnect) {
            ipc_client_close(c.client);
            c.client = NULL;
        } else {
            ipc_client_stop_capture(c.client);
        }
        // The remaining commands open and write files after the recording has ended. They have to
        // work as in an unrecorded process, or the build would fail because its recorder left.
        int status = tree.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.label << " status " << status;
        EXPECT_EQ(test_read_file(dir + "/done.txt"), "finished\n") << row.label;
        EXPECT_EQ(test_read_file(dir + "/copy.txt"), "finished\n") << row.label;
    }
    std::string log = service.log();
    EXPECT_NE(log.find("CONNECTION invalidated 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping ES Client"), std::string::npos) << log;
    EXPECT_NE(log.find("Finished Stopping ES Client"), std::string::npos) << log;
    Client after;
    ASSERT_TRUE(after.connect(service.socket_path));
    EXPECT_EQ(ipc_client_check_es_client(after.client, 5000), EXTENSION_REPLY_SUCCESS);
}

// A start on a connection that already records would follow nothing: it is refused,
// and the recording under way goes on.
TEST_F(ServiceTest, ASecondStartWhileRecordingIsRefused) {
    service.start();
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    Tree tree;
    tree.fork_command("/bin/sleep 0.2; exit 3", dir, service.pid);
    ASSERT_EQ(ipc_client_start_capture(c.client, tree.pid, 1000), EXTENSION_REPLY_SUCCESS);
    // Both further starts are refused, whether they name the tree already followed or another
    // process, here the test itself.
    EXPECT_EQ(ipc_client_start_capture(c.client, tree.pid, 1000), EXTENSION_REPLY_FAILED);
    EXPECT_EQ(ipc_client_start_capture(c.client, getpid(), 1000), EXTENSION_REPLY_FAILED);
    tree.go_ahead();
    I32 root = (I32)tree.pid;
    // The tree is not waited for in this test; its destructor reaps it.
    std::vector<Received> events = c.until_exit_of(root);
    const Received *root_exit = find_event(events, [&](const Received &e) { return e.type == EVENT_EXIT && e.pid == root; });
    ASSERT_NE(root_exit, nullptr) << service.log();
    EXPECT_EQ(root_exit->status, 3 << 8);
    EXPECT_NE(service.log().find("while recording is refused"), std::string::npos) << service.log();
}

// Stopping the service ends no build: it takes no new recording, lets the one under
// way end, and serves what a build left running (a process of a finished recording,
// whose calls would fail without the service) until it exits, then exits too.
TEST_F(ServiceTest, StoppingTheServiceLetsBuildsFinish) {
    service.start();
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    Tree tree;
    test_write_file(dir + "/in.txt", "copied\n");
    // The shell exits after about 0.3 s, while the background process it leaves behind writes its
    // file after 1 s. The stop signal arrives during the first sleep, so the service has to
    // outlast both.
    tree.fork_command("(sleep 1; echo survived > survived.txt) & sleep 0.3; cat in.txt > copy.txt; exit 0", dir, service.pid);
    ASSERT_EQ(ipc_client_start_capture(c.client, tree.pid, 1000), EXTENSION_REPLY_SUCCESS);
    tree.go_ahead();
    ASSERT_TRUE(c.wait_for([](const Received &e) { return e.type == EVENT_EXEC && e.args.size() == 2 && e.args[0] == "sleep"; }));
    kill(service.pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return service.log().find("stopping on signal 15") != std::string::npos; })) << service.log();
    struct stat st;
    EXPECT_NE(lstat(service.socket_path.c_str(), &st), 0) << "a new instance may take the socket at once";
    // The recording under way goes on to its end.
    I32 root = (I32)tree.pid;
    std::vector<Received> events = c.until_exit_of(root);
    EXPECT_NE(find_event(events, [&](const Received &e) { return e.type == EVENT_EXIT && e.pid == root; }), nullptr);
    EXPECT_NE(find_event(events, [&](const Received &e) { return e.type == EVENT_FILE && e.path == dir + "/copy.txt"; }), nullptr);
    int status = tree.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ipc_client_stop_capture(c.client);
    // The process the build left behind finishes its work, then the service exits.
    EXPECT_TRUE(wait_until([&] { return test_read_file(dir + "/survived.txt") == "survived\n"; }, 10000)) << service.log();
    status = wait_exit(service.pid, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << service.log();
    // When the wait succeeded the process is already reaped and TearDown must not touch it. When
    // it timed out, pid is kept so that TearDown ends the service.
    if (status != -1) service.pid = -1;
    EXPECT_NE(service.log().find("no recording and no traced process is left"), std::string::npos) << service.log();
}

// A recorder that may trace more than its user (given CAP_SYS_PTRACE, as the README
// advises for Yama's scope 2) follows for a client only the client's own processes.
TEST(ServiceAsAUser, AProcessOfAnotherUserIsNotFollowed) {
    UserSandbox sandbox(true);
    if (!sandbox.usable()) GTEST_SKIP() << sandbox.why_not;
    std::string log = sandbox.dir + "/service.log";
    pid_t service = fork();
    if (service == 0) {
        // The log is opened before the change of user, while the process may still create files in
        // the sandbox's directory; the open descriptor stays usable afterwards.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 2);
        if (!sandbox.become_user()) _exit(120);
        setenv(IPC_SOCKET_ENV, sandbox.socket.c_str(), 1);
        execl((sandbox.bin + "/qrl-extension").c_str(), "qrl-extension", (char *)NULL);
        _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return test_read_file(log).find("listening on") != std::string::npos; })) << test_read_file(log);
    // Two processes that wait: one of root, one of the sandbox's user.
    pid_t roots = fork();
    if (roots == 0) {
        for (;;) pause();
    }
    pid_t own = fork();
    if (own == 0) {
        if (!sandbox.become_user()) _exit(1);
        for (;;) pause();
    }
    usleep(20000); // the second one has given up root
    int replies[2];
    ASSERT_EQ(pipe(replies), 0);
    pid_t client = fork();
    if (client == 0) {
        if (!sandbox.become_user()) _exit(120);
        // No handlers are passed, since this client looks at the reply codes and not at events.
        IpcClient *c = ipc_client_connect(Str{(U8 *)sandbox.socket.c_str(), (I64)sandbox.socket.size()}, NULL);
        if (!c) _exit(121);
        I32 codes[2];
        codes[0] = ipc_client_start_capture(c, roots, 5000);
        // Ends the first recording in case it was wrongly granted. Otherwise the second start
        // would be refused for being the second, and would hide which check had failed.
        ipc_client_stop_capture(c);
        codes[1] = ipc_client_start_capture(c, own, 5000);
        ipc_client_stop_capture(c);
        ipc_client_close(c);
        _exit(write(replies[1], codes, sizeof(codes)) == sizeof(codes) ? 0 : 122);
    }
    // With the parent's write end closed, the read returns at once when the client dies before it
    // reports; the codes then stay at -2.
    close(replies[1]);
    I32 codes[2] = {-2, -2};
    EXPECT_EQ(read(replies[0], codes, sizeof(codes)), (ssize_t)sizeof(codes));
    close(replies[0]);
    waitpid(client, NULL, 0);
    // All three are killed before the codes are checked, and the read above uses EXPECT, so that a
    // failing check leaves no process behind.
    for (pid_t pid : {roots, own, service}) {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
    EXPECT_EQ(codes[0], EXTENSION_REPLY_NOT_PERMITTED) << test_read_file(log);
    EXPECT_EQ(codes[1], EXTENSION_REPLY_SUCCESS) << test_read_file(log);
    EXPECT_NE(test_read_file(log).find("may not have pid " + std::to_string(roots) + " followed"), std::string::npos)
        << test_read_file(log);
}

TEST_F(ServiceTest, ServiceDeathEndsTheTracedTree) {
    service.start();
    Client c;
    ASSERT_TRUE(c.connect(service.socket_path));
    Tree tree;
    // Sleeps longer than the 20 s that wait() allows, so a tree that survives shows up as a
    // timeout and is not mistaken for one that ended.
    tree.fork_command("/bin/sleep 30; echo survived > survived.txt", dir, service.pid);
    ASSERT_EQ(ipc_client_start_capture(c.client, tree.pid, 1000), EXTENSION_REPLY_SUCCESS);
    tree.go_ahead();
    ASSERT_TRUE(c.wait_for([](const Received &e) { return e.type == EVENT_EXEC && !e.args.empty() && e.args[0] == "/bin/sleep"; }));
    kill(service.pid, SIGKILL);
    waitpid(service.pid, NULL, 0);
    service.pid = -1;
    // Rather than being left with calls that fail without their tracer, the tree is killed.
    int status = tree.wait();
    ASSERT_NE(status, -1) << "the tree outlived the service";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(c.wait_invalidated());
    struct stat st;
    // The file is written by the command after the sleep, so its absence shows that the shell died
    // along with the sleep.
    EXPECT_NE(stat((dir + "/survived.txt").c_str(), &st), 0);
}

// ---- The log ---------------------------------------------------------------------------------

// What the log function writes to standard error for one call.
static std::string logged(const char *format, Str value) {
    // Redirects the standard error of the whole test process until the text is fetched, so
    // captures cannot be nested.
    testing::internal::CaptureStderr();
    ext_log(format, value);
    return testing::internal::GetCapturedStderr();
}

// The values logged come from clients and recorded processes: none may end its line, make
// up another or act on a terminal that shows the log.
TEST(ExtensionLog, ALoggedValueCannotForgeALine) {
    // The long value has to come out whole, with the control characters after its 3000 letters
    // still escaped.
    std::string long_value = std::string(3000, 'a') + "\nFAKE LINE\x1B[2J";
    struct Row { const char *format; std::string value; std::string line; };
    Row rows[] = {
        {"connection 1: unknown call %v", "x\nFAKE LINE\x1B[2J", "connection 1: unknown call x\\nFAKE LINE\\x1b[2J\n"},
        {"script path: %v\n", "/tmp/s\r\nFAKE LINE\n", "script path: /tmp/s\\r\\nFAKE LINE\\n\n"},
        {"%v", std::string("\x1B]0;owned\x07\0\x7F\xC2\x9B\xFF", 15), "\\x1b]0;owned\\x07\\x00\\x7f\\xc2\\x9b\\xff\n"},
        {"caf\xC3\xA9 %v", "\xE2\x86\x92 \\n", "caf\xC3\xA9 \xE2\x86\x92 \\n\n"},
        {"%v", "", "\n"},
        {"%v", long_value, std::string(3000, 'a') + "\\nFAKE LINE\\x1b[2J\n"},
    };
    // A line ends with one newline whether or not the format has its own. Valid UTF-8 text such as
    // the arrow passes unchanged, and so does a backslash followed by n. Bytes C2 9B are valid
    // UTF-8 too, but encode a control character and are escaped. The third value is given a length
    // of 15, because it contains a zero byte.
    for (const Row &row : rows) {
        EXPECT_EQ(logged(row.format, Str{(U8 *)row.value.data(), (I64)row.value.size()}), row.line) << row.format;
    }
}

// A member of the group that may use the system recorder, or the user of a per-user one,
// names the method of a call: the service logs unknown ones.
TEST_F(ServiceTest, AMethodNameCannotForgeALogLine) {
    service.start();
    ASSERT_FALSE(service.exited()) << service.log();
    int fd = raw_connect();
    ASSERT_GE(fd, 0);
    IpcBuffer call = {};
    // The name holds a newline and an escape character. Written raw, the newline would start a
    // second log line that looks like the service's own message.
    ipc_frame_begin_call(&call, "x\nFAKE LINE: qrl-extension stopped\x1B[2J", 7);
    ipc_frame_finish(&call, 0);
    EXPECT_EQ(write(fd, call.data, call.count), (ssize_t)call.count);
    ipc_buffer_free(&call);
    EXPECT_TRUE(wait_until([&] { return service.log().find("unknown call") != std::string::npos; })) << service.log();
    close(fd);
    std::string log = service.log();
    // The whole name stands on one line with both characters spelled out; the two checks below
    // make sure that no raw copy was written elsewhere in the log.
    EXPECT_NE(log.find("unknown call x\\nFAKE LINE: qrl-extension stopped\\x1b[2J\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nFAKE LINE"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1B'), std::string::npos) << log;
}
