/*
 * Checks that a process event survives being encoded into an archive and decoded again, and how
 * the decoder treats absent or mistyped entries. Cases are written as plain values, turned into an
 * Event whose strings live in the test's arena, encoded into a buffer, parsed back into an archive
 * and decoded into a second Event. Nil and empty are kept apart throughout, for strings as well as
 * for the argument array. Each test releases its buffer after the last look at the archive and the
 * decoded event, and the fixture releases the arena at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/ipc_event.h"

// An event as plain values, so cases read as rows and compare with ==.
struct EventValues {
    I64 timestamp;
    I32 pid;
    I32 original_ppid;
    U8 type;
    const char *process_executable_path; // null = nil
    std::string path;                    // "<nil>" = nil
    I32 fork_child_pid;
    // I64_MAX means that there is no status, as event_init sets it. Zero cannot serve for that,
    // since it is the status of a successful exit.
    I64 exit_status;
    std::vector<std::string> args;       // {"<nil>"} = nil array
    std::string cwd;
    std::string dyld_exec_path;
    std::string script;
    bool io_read;
    bool io_write;
    // Last and with a default, so rows that do not care about appending can leave it out.
    bool io_append = false;
};

// Stands for nil in rows and in comparisons, because a std::string has no null state of its own. A
// case can therefore not use this exact text as real data.
static const std::string NIL = "<nil>";

// An empty input gives an empty string that is not nil. The size is passed along, so zero bytes
// inside the text are copied too.
static Str str_of(Arena *arena, const std::string &s) {
    if (s == NIL) return str_nil();
    return str_copy(arena, s.data(), (I64)s.size());
}

// The reverse of str_of. Comparing its results tells nil from empty and shows readable text when a
// test fails.
static std::string string_of(Str s) { return str_is_nil(s) ? NIL : std::string((const char *)s.ptr, (size_t)s.count); }

// The strings and the argument array are allocated in the arena, so the returned event is usable
// only until the arena is released.
static Event event_of(Arena *arena, const EventValues &v) {
    Event e;
    // Sets the fields that EventValues does not carry, such as the costs of an exit, which would
    // otherwise be uninitialised when encoded.
    event_init(&e);
    e.timestamp = v.timestamp;
    e.pid = v.pid;
    e.original_ppid = v.original_ppid;
    e.type = v.type;
    // The null check has to come first, because building a std::string from a null pointer is
    // undefined.
    e.process_executable_path = v.process_executable_path ? str_of(arena, v.process_executable_path) : str_nil();
    e.path = str_of(arena, v.path);
    e.fork_child_pid = v.fork_child_pid;
    e.exit_status = v.exit_status;
    // Three cases: a single "<nil>" gives a nil array, an empty list gives an array that is
    // present but has no items, and the rest are copied item by item.
    if (v.args.size() == 1 && v.args[0] == NIL) {
        e.exec_args2 = str_array_nil();
    } else if (v.args.empty()) {
        e.exec_args2 = str_array_empty();
    } else {
        e.exec_args2.items = push_array(arena, Str, v.args.size());
        e.exec_args2.count = (I64)v.args.size();
        for (size_t i = 0; i < v.args.size(); i++) e.exec_args2.items[i] = str_of(arena, v.args[i]);
    }
    e.exec_cwd = str_of(arena, v.cwd);
    e.exec_dyld_exec_path = str_of(arena, v.dyld_exec_path);
    e.exec_script_path = str_of(arena, v.script);
    e.io_read = v.io_read;
    e.io_write = v.io_write;
    e.io_append = v.io_append;
    return e;
}

// Compares the fields that EventValues describes. The costs of an exit are not among them and have
// their own test.
static void expect_same(const Event &a, const Event &b, const char *label) {
    EXPECT_EQ(a.timestamp, b.timestamp) << label;
    EXPECT_EQ(a.pid, b.pid) << label;
    EXPECT_EQ(a.original_ppid, b.original_ppid) << label;
    EXPECT_EQ(a.type, b.type) << label;
    EXPECT_EQ(string_of(a.process_executable_path), string_of(b.process_executable_path)) << label;
    EXPECT_EQ(string_of(a.path), string_of(b.path)) << label;
    EXPECT_EQ(a.fork_child_pid, b.fork_child_pid) << label;
    EXPECT_EQ(a.exit_status, b.exit_status) << label;
    // ASSERT leaves this helper but not the calling test. It is needed here and for the count
    // below, because the loop indexes both arrays by the first one's count.
    ASSERT_EQ(a.exec_args2.items == NULL, b.exec_args2.items == NULL) << label << ": nil array vs empty";
    ASSERT_EQ(a.exec_args2.count, b.exec_args2.count) << label;
    for (I64 i = 0; i < a.exec_args2.count; i++) {
        EXPECT_EQ(string_of(a.exec_args2.items[i]), string_of(b.exec_args2.items[i])) << label << " arg " << i;
    }
    EXPECT_EQ(string_of(a.exec_cwd), string_of(b.exec_cwd)) << label;
    EXPECT_EQ(string_of(a.exec_dyld_exec_path), string_of(b.exec_dyld_exec_path)) << label;
    EXPECT_EQ(string_of(a.exec_script_path), string_of(b.exec_script_path)) << label;
    EXPECT_EQ(a.io_read, b.io_read) << label;
    EXPECT_EQ(a.io_write, b.io_write) << label;
    EXPECT_EQ(a.io_append, b.io_append) << label;
}

// Gives each test its own arena, which holds the input strings as well as what parsing and
// decoding allocate.
struct EventCoding : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_start(&arena); }
    void TearDown() override { arena_release(&arena); }

    // Parses what was written to the buffer. Callers free the buffer only once they are done with
    // the archive. The check is an EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    IpcArchive archive_of(IpcBuffer *buffer) {
        IpcArchive archive;
        EXPECT_TRUE(ipc_archive_parse(&arena, Str{buffer->data, (I64)buffer->count}, &archive));
        return archive;
    }
};

TEST_F(EventCoding, InitialValues) {
    Event e;
    event_init(&e);
    EXPECT_EQ(e.exit_status, I64_MAX);
    EXPECT_EQ(e.type, 0);
    EXPECT_TRUE(str_is_nil(e.path) && str_is_nil(e.exec_cwd) && str_is_nil(e.process_executable_path));
    EXPECT_EQ(e.exec_args2.items, nullptr);
    EXPECT_FALSE(e.io_read || e.io_write);
}

// Covers the awkward values: the smallest and largest status, negative ids, nil beside empty, and
// bytes that are no UTF-8. The status 0x300 is a raw wait status with exit code 3 in its second
// byte, and it has to come back unshifted.
TEST_F(EventCoding, RoundTripsKeepEveryField) {
    struct Row {
        const char *label;
        EventValues values;
    };
    // The length is given explicitly: three letters, one byte, a space and two more bytes make 7.
    const std::string not_utf8 = std::string("caf\xe9 \xff\xfe", 7);
    Row rows[] = {
        {"fork", {1700000000123456789, 10, 1, EVENT_FORK, "/bin/sh", NIL, 11, I64_MAX, {NIL}, NIL, NIL, NIL, false, false}},
        {"exit keeps the largest i64", {5, 10, 1, EVENT_EXIT, "/bin/sh", NIL, 0, I64_MAX, {NIL}, NIL, NIL, NIL, false, false}},
        {"exit status 3", {5, 10, 1, EVENT_EXIT, "/bin/sh", NIL, 0, 0x300, {NIL}, NIL, NIL, NIL, false, false}},
        {"exit negative status", {-5, -1, -2, EVENT_EXIT, NULL, NIL, 0, I64_MIN, {NIL}, NIL, NIL, NIL, false, false}},
        {"file, write only", {7, 12, 10, EVENT_FILE, "/usr/bin/cc", "/tmp/out.o", 0, I64_MAX, {NIL}, NIL, NIL, NIL, false, true}},
        {"file, read only", {7, 12, 10, EVENT_FILE, "/usr/bin/cc", "/tmp/in.c", 0, I64_MAX, {NIL}, NIL, NIL, NIL, true, false}},
        {"file, appended", {7, 12, 10, EVENT_FILE, "/bin/sh", "/tmp/build.log", 0, I64_MAX, {NIL}, NIL, NIL, NIL, false, true, true}},
        {"exec with nil cwd", {8, 13, 12, EVENT_EXEC, "/bin/sh", NIL, 0, I64_MAX, {"cc", "-c", "a.c"}, NIL, "/usr/bin/cc", NIL, false, false}},
        {"exec with empty args", {8, 13, 12, EVENT_EXEC, "/bin/sh", NIL, 0, I64_MAX, {}, "/src", "/usr/bin/cc", NIL, false, false}},
        {"exec with empty strings", {8, 13, 12, EVENT_EXEC, "", NIL, 0, I64_MAX, {"", "x", ""}, "", "", "", false, false}},
        {"exec of a script", {8, 13, 12, EVENT_EXEC, "/bin/sh", NIL, 0, I64_MAX, {"/bin/sh", "./build.sh"}, "/src", "/bin/sh", "/src/build.sh", false, false}},
        {"non-UTF-8 bytes pass unchanged", {9, 14, 13, EVENT_EXEC, not_utf8.c_str(), NIL, 0, I64_MAX, {"echo", not_utf8, std::string("a\0b", 3)}, "/tmp/" + not_utf8, "/bin/" + not_utf8, NIL, false, false}},
        {"file with non-UTF-8 path", {9, 14, 13, EVENT_FILE, "/bin/cat", "/tmp/" + not_utf8, 0, I64_MAX, {NIL}, NIL, NIL, NIL, true, true}},
    };
    for (const Row &row : rows) {
        Event in = event_of(&arena, row.values);
        IpcBuffer buffer = {};
        event_encode(&buffer, &in);
        // The size computed in advance must equal the bytes really written, so a field added to
        // only one of the two functions shows up here.
        EXPECT_EQ(buffer.count, event_encoded_size(&in)) << row.label;
        IpcArchive archive = archive_of(&buffer);
        Event out;
        event_decode(&arena, &archive, &out);
        expect_same(in, out, row.label);
        ipc_buffer_free(&buffer);
    }
}

// Reads the keys back in archive order. The twelve fixed ones are there even though most values of
// this event are nil or zero, while the io keys follow only for flags that are set.
TEST_F(EventCoding, KeysInTableOrderAndIoKeysOnlyWhenSet) {
    struct Row {
        bool read, write;
        std::vector<std::string> io_keys;
        bool append = false;
    };
    Row rows[] = {{false, false, {}},
                  {true, false, {"IO_READ_KEY"}},
                  {false, true, {"IO_WRITE_KEY"}},
                  {true, true, {"IO_READ_KEY", "IO_WRITE_KEY"}},
                  {false, true, {"IO_WRITE_KEY", "IO_APPEND_KEY"}, true}};
    for (const Row &row : rows) {
        Event e;
        event_init(&e);
        e.type = EVENT_FILE;
        e.io_read = row.read;
        e.io_write = row.write;
        e.io_append = row.append;
        IpcBuffer buffer = {};
        event_encode(&buffer, &e);
        IpcArchive archive = archive_of(&buffer);
        std::vector<std::string> keys;
        for (I64 i = 0; i < archive.count; i++) keys.push_back(string_of(archive.entries[i].key));
        std::vector<std::string> expected = {
            "TIME_NANOSECONDS_KEY", "CHILD_PID_KEY", "PID_KEY", "PPID_KEY", "TYPE_KEY", "PATH_KEY",
            "EXEC_ARGS_KEY2", "EXEC_CWD_KEY", "PROCESS_EXECUTABLE_PATH_KEY", "EXIT_STATUS_KEY",
            "EXEC_DYLD_EXEC_PATH_KEY", "EXEC_SCRIPT_KEY"};
        expected.insert(expected.end(), row.io_keys.begin(), row.io_keys.end());
        EXPECT_EQ(keys, expected);
        // The type byte travels widened to 32 bits.
        EXPECT_EQ(archive.entries[4].tag, IPC_TAG_I32);
        ipc_buffer_free(&buffer);
    }
}

TEST_F(EventCoding, AbsentKeysDecodeAsZeroNoAndNil) {
    IpcArchive empty = {};
    // Left uninitialised on purpose: with an empty archive, the values checked below can only come
    // from event_decode itself.
    Event e;
    event_decode(&arena, &empty, &e);
    EXPECT_EQ(e.exit_status, 0); // only init gives the "no status" value
    EXPECT_EQ(e.timestamp, 0);
    EXPECT_EQ(e.pid, 0);
    EXPECT_EQ(e.type, 0);
    EXPECT_TRUE(str_is_nil(e.path) && str_is_nil(e.exec_cwd) && str_is_nil(e.exec_dyld_exec_path) &&
                str_is_nil(e.exec_script_path) && str_is_nil(e.process_executable_path));
    EXPECT_EQ(e.exec_args2.items, nullptr);
    EXPECT_FALSE(e.io_read || e.io_write);
}

// Mixes entries of the wrong type with two of the right one, the parent id and the type, so the
// test also shows that a bad entry does not stop the others from being read.
TEST_F(EventCoding, WrongTypesCountAsAbsentAndTypeIsTruncatedToAByte) {
    IpcBuffer buffer = {};
    ipc_archive_put_string(&buffer, EVENT_KEY_TIME, str_lit("12"));
    ipc_archive_put_i64(&buffer, EVENT_KEY_PID, 77);          // 64-bit where 32 is expected
    ipc_archive_put_i32(&buffer, EVENT_KEY_PPID, 5);
    // Only the low byte is kept: 0x103 is 259, and 259 - 256 = 3.
    ipc_archive_put_i32(&buffer, EVENT_KEY_TYPE, 0x103);
    ipc_archive_put_i32(&buffer, EVENT_KEY_PATH, 1);
    ipc_archive_put_string(&buffer, EVENT_KEY_EXEC_ARGS, str_lit("not an array"));
    ipc_archive_put_bool(&buffer, EVENT_KEY_EXEC_CWD, true);
    // The status is expected as 64 bits, so this 32-bit 9 is ignored and decodes as 0. Integers
    // are not widened to fit.
    ipc_archive_put_i32(&buffer, EVENT_KEY_EXIT_STATUS, 9);
    // A 1 stored as an integer is not accepted as a boolean, so the flag stays off.
    ipc_archive_put_i32(&buffer, EVENT_KEY_IO_READ, 1);
    ipc_archive_put_string(&buffer, EVENT_KEY_IO_WRITE, str_lit("yes"));
    IpcArchive archive = archive_of(&buffer);
    Event e;
    event_decode(&arena, &archive, &e);
    EXPECT_EQ(e.timestamp, 0);
    EXPECT_EQ(e.pid, 0);
    EXPECT_EQ(e.original_ppid, 5);
    EXPECT_EQ(e.type, 3);
    EXPECT_TRUE(str_is_nil(e.path));
    EXPECT_EQ(e.exec_args2.items, nullptr);
    EXPECT_TRUE(str_is_nil(e.exec_cwd));
    EXPECT_EQ(e.exit_status, 0);
    EXPECT_FALSE(e.io_read);
    EXPECT_FALSE(e.io_write);
    ipc_buffer_free(&buffer);
}

// An exit's costs travel only when known, each under its own key after the others, and a
// peer that sends none (or a negative value) leaves them unknown.
TEST_F(EventCoding, ExitCostsTravelOnlyWhenKnown) {
    // -1 marks a cost as unknown, while 0 is a known value and must be sent. That is why the
    // second row expects all five keys.
    struct Row {
        const char *label;
        I64 user, system, rss, read, written;
        std::vector<std::string> cost_keys;
    } rows[] = {
        {"unknown", -1, -1, -1, -1, -1, {}},
        {"all known, zero counts", 0, 0, 0, 0, 0,
         {"CPU_USER_NS_KEY", "CPU_SYSTEM_NS_KEY", "PEAK_RSS_BYTES_KEY", "READ_BYTES_KEY", "WRITTEN_BYTES_KEY"}},
        {"processor time and memory", 1234567891, 42, 64ll << 20, -1, -1,
         {"CPU_USER_NS_KEY", "CPU_SYSTEM_NS_KEY", "PEAK_RSS_BYTES_KEY"}},
    };
    for (const Row &row : rows) {
        Event in;
        event_init(&in);
        in.type = EVENT_EXIT;
        in.exit_status = 0;
        in.cpu_user_ns = row.user, in.cpu_system_ns = row.system, in.peak_rss_bytes = row.rss;
        in.read_bytes = row.read, in.written_bytes = row.written;
        IpcBuffer buffer = {};
        event_encode(&buffer, &in);
        EXPECT_EQ(buffer.count, event_encoded_size(&in)) << row.label;
        IpcArchive archive = archive_of(&buffer);
        std::vector<std::string> keys;
        // Skips the twelve fixed keys at indexes 0 to 11. No io flag is set on this event, so what
        // follows can only be cost keys.
        for (I64 i = 12; i < archive.count; i++) keys.push_back(string_of(archive.entries[i].key));
        EXPECT_EQ(keys, row.cost_keys) << row.label;
        Event out;
        event_decode(&arena, &archive, &out);
        EXPECT_EQ(out.cpu_user_ns, row.user) << row.label;
        EXPECT_EQ(out.cpu_system_ns, row.system) << row.label;
        EXPECT_EQ(out.peak_rss_bytes, row.rss) << row.label;
        EXPECT_EQ(out.read_bytes, row.read) << row.label;
        EXPECT_EQ(out.written_bytes, row.written) << row.label;
        ipc_buffer_free(&buffer);
    }

    IpcBuffer buffer = {};
    // The expected result is -1 and not -7: any negative value is brought to the one marker for
    // unknown.
    ipc_archive_put_i64(&buffer, EVENT_KEY_CPU_USER_NS, -7);
    ipc_archive_put_i32(&buffer, EVENT_KEY_PEAK_RSS_BYTES, 4096); // wrong type
    IpcArchive archive = archive_of(&buffer);
    Event out;
    // Costs that are missing or mistyped become -1, unlike the other numbers, which fall back to
    // 0. For a cost, 0 would claim a measurement.
    event_decode(&arena, &archive, &out);
    EXPECT_EQ(out.cpu_user_ns, -1);
    EXPECT_EQ(out.peak_rss_bytes, -1);
    EXPECT_EQ(out.cpu_system_ns, -1);
    ipc_buffer_free(&buffer);
}
