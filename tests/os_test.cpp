/*
 * Tests the os layer: exit-status decoding, path separators, version parsing, clocks, file
 * reading, temporary files and alerts. The OsFiles tests work on the real file system, each in its
 * own scratch directory, and take their path strings and file contents from one arena that is
 * released afterwards. The other tests need no fixture, though the alert test changes the
 * installed hook and puts it back to NULL at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "os/os.h"

TEST(Os, DecodeExitStatus) {
    struct Row { U8 os; I64 status; U8 kind; I64 value; };
    // The same status can decode differently by system: 0x137F has low byte 0x7F and high byte
    // 0x13, which gives kind 3 with value 19 on Linux but kind 0 on macOS. An exit code sits in
    // the high byte (0x0300 gives 3), a signal in the low seven bits (0x0086 gives 6). Windows
    // values pass through whole, negative ones included, except 259.
    Row rows[] = {
        {OS_MACOS, 0x0100, 1, 1},   {OS_MACOS, 0x0009, 2, 9},    {OS_MACOS, 0x137F, 0, 0},
        {OS_MACOS, 0x117F, 3, 17},  {OS_MACOS, 0, 1, 0},
        {OS_LINUX, 0xFFFF, 0, 0},   {OS_LINUX, 0x137F, 3, 19},   {OS_LINUX, 0x0300, 1, 3},
        {OS_LINUX, 0x0009, 2, 9},   {OS_LINUX, 0x0086, 2, 6},    // core-dump bit set
        {OS_WINDOWS, 259, 0, 0},    {OS_WINDOWS, 1, 1, 1},       {OS_WINDOWS, -1073741819, 1, -1073741819},
        {OS_OTHER, 77, 1, 77},
    };
    for (Row r : rows) {
        OsExitStatus e = os_decode_exit_status(r.os, r.status);
        // The cast makes the U8 print as a number, not as a character.
        EXPECT_EQ(e.kind, r.kind) << (int)r.os << " " << r.status;
        EXPECT_EQ(e.value, r.value) << (int)r.os << " " << r.status;
    }
}

TEST(Os, UnknownKindIsUnreachable) {
    EXPECT_EQ(os_path_separator(OS_WINDOWS), '\\');
    EXPECT_EQ(os_path_separator(OS_LINUX), '/');
    // The death check runs the call in a child process, so the abort does not end the test run.
    EXPECT_DEATH(os_path_separator(4), "assert failed 'Unreachable!'");
    EXPECT_DEATH(os_decode_exit_status(4, 0), "assert failed 'Unreachable!'");
}

TEST(Os, VersionParsing) {
    OsVersion v = os_parse_version("6.18.44-fc-v2633");
    EXPECT_EQ(v.major, 6);
    EXPECT_EQ(v.minor, 18);
    EXPECT_EQ(v.patch, 44);
    v = os_parse_version("5.10");
    EXPECT_EQ(v.major, 5);
    EXPECT_EQ(v.minor, 10);
    // A missing part reads as 0, and text after the third number is ignored.
    EXPECT_EQ(v.patch, 0);
    v = os_parse_version("garbage");
    EXPECT_EQ(v.major, 0);
    OsVersion running = os_product_version();
    EXPECT_GT(running.major, 0);
}

TEST(Os, MonotonicClockAdvances) {
    U64 a = os_now_us();
    usleep(2000);
    EXPECT_GE(os_now_us() - a, 2000u);
    // The bound also checks the unit: the present time in seconds or microseconds would be far
    // below it.
    EXPECT_GT(os_now_unix_ns(), 1600000000000000000ll);
}

struct OsFiles : ::testing::Test {
    Arena arena = {};
    std::string dir;
    void SetUp() override {
        arena_start(&arena);
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/qrl-os-test-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        arena_release(&arena);
    }
    Str path(const std::string &p) { return str_copy(&arena, p.data(), (I64)p.size()); }
};

TEST_F(OsFiles, ReadEntireFile) {
    std::string file = dir + "/data";
    FILE *f = fopen(file.c_str(), "wb");
    // The 11 bytes include a NUL in the middle, so a read that stopped there would return 5.
    fwrite("hello\0world", 1, 11, f);
    fclose(f);
    Str got = os_read_entire_file(&arena, path(file));
    ASSERT_EQ(got.count, 11);
    EXPECT_EQ(memcmp(got.ptr, "hello\0world", 11), 0);

    // Built before the position is noted, because path() itself allocates from the arena.
    Str missing_path = path(dir + "/missing");
    U64 before = arena.memory_position;
    Str missing = os_read_entire_file(&arena, missing_path);
    EXPECT_EQ(missing.ptr, nullptr);
    EXPECT_EQ(missing.count, 0);
    EXPECT_EQ(arena.memory_position, before);

    Str directory = os_read_entire_file(&arena, path(dir)); // not a regular file
    EXPECT_EQ(directory.ptr, nullptr);
    fclose(fopen((dir + "/empty").c_str(), "wb"));
    EXPECT_EQ(os_read_entire_file(&arena, path(dir + "/empty")).count, 0);
}

// A FIFO with no writer and devices are refused at once: opening the FIFO must not wait.
TEST_F(OsFiles, ReadEntireFileRefusesFifosAndDevicesWithoutWaiting) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &p : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        Str name = path(p);
        // Starts out non-empty, so the checks below fail if the result is never assigned.
        Str got = str_lit("not read");
        std::atomic<bool> done{false};
        std::thread reader([&] {
            got = os_read_entire_file(&arena, name);
            done = true;
        });
        for (int i = 0; i < 500 && !done; i++) usleep(10000);
        bool waited = !done;
        // With O_NONBLOCK this open fails at once when no reader is there, so it cannot hang the
        // test itself.
        if (waited) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // lets a reader stuck in open go
        reader.join();
        EXPECT_FALSE(waited) << p << ": still reading after 5 s";
        EXPECT_EQ(got.ptr, nullptr) << p;
        EXPECT_EQ(got.count, 0) << p;
    }
}

TEST_F(OsFiles, TempFileRenameAndDelete) {
    OsTempFile with_slash = os_create_temp_file(&arena, path(dir + "/"));
    OsTempFile without = os_create_temp_file(&arena, path(dir));
    ASSERT_NE(with_slash.file, nullptr);
    ASSERT_NE(without.file, nullptr);
    std::string prefix = dir + "/.quorlin-save-";
    EXPECT_EQ(std::string((char *)with_slash.path.ptr, (size_t)with_slash.path.count).substr(0, prefix.size()), prefix);
    EXPECT_EQ(std::string((char *)without.path.ptr, (size_t)without.path.count).substr(0, prefix.size()), prefix);
    EXPECT_EQ(without.path.count, (I64)prefix.size() + 6);
    fputs("x", without.file);
    fclose(without.file);
    fclose(with_slash.file);
    struct stat st;
    // stat needs a C string, so this relies on the returned path ending in a NUL beyond its count.
    ASSERT_EQ(stat((char *)without.path.ptr, &st), 0);
    // umask can only be read by setting it, hence the second call to restore it. With a mask of
    // 022 the expected mode is 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~(unsigned)mask); // the mode any new file gets

    Str target = path(dir + "/target.qrl");
    EXPECT_TRUE(os_rename_file(without.path, target));
    // The one byte is the "x" written above, so the content moved with the name.
    EXPECT_EQ(os_read_entire_file(&arena, target).count, 1);
    EXPECT_TRUE(os_delete_file(with_slash.path));
    EXPECT_FALSE(os_delete_file(with_slash.path));
    EXPECT_FALSE(os_delete_file(str_empty()));
    EXPECT_FALSE(os_rename_file(path(dir + "/nope"), target));

    OsTempFile none = os_create_temp_file(&arena, str_empty());
    EXPECT_EQ(none.file, nullptr);
    EXPECT_EQ(none.path.count, 0);
    OsTempFile bad = os_create_temp_file(&arena, path(dir + "/no/such/dir"));
    EXPECT_EQ(bad.file, nullptr);
}

static std::string g_last_alert;
// The hook receives only the text, so a global carries it back to the test.
static void alert_hook(Str text) { g_last_alert.assign((char *)text.ptr, (size_t)text.count); }

TEST(Os, AlertsGoToTheHookOrStandardError) {
    testing::internal::CaptureStderr();
    os_show_alert(str_lit("Recording failed."));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Recording failed.\n");
    os_set_alert_hook(alert_hook);
    os_show_alert(str_lit("hello"));
    EXPECT_EQ(g_last_alert, "hello");
    os_set_alert_hook(NULL);
}
