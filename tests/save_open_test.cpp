/*
 * Checks that recordings survive being saved and reopened, and that unusable files and failed
 * saves are reported precisely. Two routes lead into the tests: a Builder records live events,
 * saves them and compares the reopened capture with the original, while a RawFile lays out file
 * bytes by hand so that a test can make one field wrong and open the result from memory. Open and
 * save return 0 for success and 1 for failure, and the reason is in a CaptureFileError. After a
 * failed open the tests require a capture of zero bytes; after a successful one they free it.
 * Tests that touch the disk use a temporary directory made for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "model/save_open.h"
#include "support/capture_events.h"
#include "support/test_files.h"

// ---- Raw file building ------------------------------------------------------------

struct Bytes {
    std::vector<U8> b;
    void u8(U8 v) { b.push_back(v); }
    void u16(U16 v) { for (int i = 0; i < 2; i++) b.push_back((U8)(v >> (8 * i))); }
    void u32(U32 v) { for (int i = 0; i < 4; i++) b.push_back((U8)(v >> (8 * i))); }
    void u64(U64 v) { for (int i = 0; i < 8; i++) b.push_back((U8)(v >> (8 * i))); }
    void text(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
    // The 17 bytes that start a record: kind, time, then pid. Signed values keep their bit pattern
    // through the cast, and the caller must append the payload that belongs to the kind and the
    // file version.
    void prefix(U8 kind, I64 time, I64 pid) { u8(kind); u64((U64)time); u64((U64)pid); }
};

// A recording described field by field, valid as it stands with no strings and no events. Nothing
// ties the fields together: events_count is whatever the test sets, which is how a test can
// promise more records than it writes.
struct RawFile {
    // Spelled out and not taken from QRL_FILE_VERSION, because the records in these tests are
    // written by hand in a given version's layout. Changing the version here does not convert the
    // events.
    U32 version = 9;
    U8 os = OS_LINUX;
    U8 arch = 1;
    std::vector<std::string> strings;
    Bytes events;
    U64 events_count = 0;
    U32 dropped = 0;
    // build() copies exactly four bytes from this pointer, so a replacement needs at least four
    // characters.
    const char *magic = "QRLB";

    // Writes the header, the string bytes back to back, one offset and size pair for each string,
    // and then the records. The header comes to 46 bytes, with the version at offset 4, the
    // dropped-events field at 8, the string count at 20 and the string bytes total at 24. Tests
    // that patch or read raw offsets depend on this order.
    std::vector<U8> build() const {
        Bytes f;
        U64 string_bytes = 0;
        for (auto &s : strings) string_bytes += s.size();
        f.b.insert(f.b.end(), magic, magic + 4);
        f.u32(version);
        f.u32(dropped);
        f.u64(events_count);
        f.u32((U32)strings.size());
        f.u64(string_bytes);
        // The fields before these take 32 bytes, so these six bytes place os at offset 38 and arch
        // at 39, where the empty recording test looks for them.
        f.u16(0); f.u16(14); f.u16(0);
        f.u8(os);
        f.u8(arch);
        f.u16(6); f.u16(1); f.u16(0);
        for (auto &s : strings) f.text(s);
        // Offsets count from the start of the string bytes, not of the file. For "/bin/cc" and
        // "cc" the pairs are (0, 7) and (7, 2), and string_bytes is 9.
        U64 offset = 0;
        for (auto &s : strings) {
            f.u64(offset);
            f.u64(s.size());
            offset += s.size();
        }
        f.b.insert(f.b.end(), events.b.begin(), events.b.end());
        return f.b;
    }
};

// Opens a recording from memory. The Str only borrows the vector, and several tests pass a
// temporary that is destroyed before they read the capture, so they count on the capture not
// needing those bytes after the call.
static int open_bytes(const std::vector<U8> &bytes, Capture *c, CaptureFileError *error = NULL) {
    return capture_open_bytes(Str{(U8 *)bytes.data(), (I64)bytes.size()}, c, error);
}

static Str str_of(const std::string &s) { return Str{(U8 *)s.data(), (I64)s.size()}; }

static std::string text_of(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }

// Looks at the whole object representation, padding included, so a failed open passes only if it
// cleared the entire struct. The tests hand over captures they have not initialised, so the zeros
// have to come from the open itself.
static bool all_zero(const Capture &c) {
    const U8 *p = (const U8 *)&c;
    for (size_t i = 0; i < sizeof(c); i++) {
        if (p[i]) return false;
    }
    return true;
}

// ---- Live captures ----------------------------------------------------------------

struct Builder {
    Capture c;
    Builder() { capture_init(&c); }
    ~Builder() { capture_free(&c); }
    void add(CaptureEvent e) { capture_add_event(&c, &e); }
    void fork(I64 t, I64 parent, I64 child) { add(test_fork(t, parent, child)); }
    void exec(I64 t, I64 pid, const char *exe, std::initializer_list<const char *> args) {
        add(test_exec(&c, t, pid, exe, args, "/src"));
    }
    void file(I64 t, I64 pid, const char *path, bool read, bool write, bool append = false) {
        add(test_file(&c, t, pid, path, read, write, append));
    }
    void exit(I64 t, I64 pid, I64 status) { add(test_exit(t, pid, status)); }
    // The costs are pushed into the capture first, because the event refers to them through the
    // pointer that the push returns. An event from plain exit() is added without this step.
    void exit_costs(I64 t, I64 pid, I64 status, ProcessResources r) {
        CaptureEvent e = test_exit(t, pid, status);
        e.exit.resources = capture_push_resources(&c, &r);
        add(e);
    }
    void existing(I64 t, I64 pid, const char *exe, const char *cmd) {
        add(test_known(&c, CAPTURE_EVENT_EXISTING, t, pid, 1, exe, cmd, NULL));
    }
    void attach(I64 t, I64 pid, const char *exe, const char *cmd, const char *cwd) {
        add(test_known(&c, CAPTURE_EVENT_ATTACH, t, pid, 0, exe, cmd, cwd));
    }
};

// A small build with every event kind.
static void small_build(Builder *b) {
    // Times rise from call to call, and pid 50 is only known as already running. That matters for
    // the fork at 7500: its child 102 is expected as a root beside 100, not as a child of 50.
    b->existing(1000, 50, "/bin/bash", "bash -l");
    b->attach(2000, 100, "/usr/bin/qrl", "qrl make", "/src");
    b->exec(3000, 100, "/usr/bin/make", {"make", "-j2"});
    b->fork(4000, 100, 101);
    b->exec(5000, 101, "/usr/bin/cc", {"cc", "-c", "main.c", "-o", "main.o"});
    b->file(6000, 101, "/src/main.c", true, false);
    b->file(6500, 101, "/src/main.o", false, true);
    // The -1 is there on purpose: it is the lowest cost a file may hold, and the round trip must
    // bring it back unchanged.
    b->exit_costs(7000, 101, 0, ProcessResources{2500000, 500000, 8 << 20, -1, 4096});
    b->fork(7500, 50, 102);
    b->fork(8000, 100, 103);
    b->exec(8100, 103, "/usr/bin/cc", {"cc", "-o", "app", "main.o", "util.o"});
    // A wait status holds the exit code in its second byte, so 2 << 8 means a normal exit with
    // code 2.
    b->exit(9000, 103, 2 << 8);
    b->exit(9500, 100, 2 << 8);
}

// Reads in binary until fread returns nothing. A file that cannot be opened gives an empty vector,
// so callers check the size before they index into it.
static std::vector<U8> read_file(const std::string &path) {
    std::vector<U8> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    U8 buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}

// Gives each test its own directory, so that counting leftover temporary files sees only what that
// test's saves left behind.
struct SaveOpen : ::testing::Test {
    std::string dir;
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qrl-save-test-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override {
        // The save failure test takes write permission from a subdirectory, and rm could not empty
        // that one without the chmod before it.
        std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    Str path(const std::string &name) {
        // The returned Str points into this shared string, so it is valid only until the next call
        // of path(). Use it at once and do not hold two of them together; str_of() suits a string
        // the test keeps itself.
        static std::string keep;
        keep = dir + "/" + name;
        return Str{(U8 *)keep.c_str(), (I64)keep.size()};
    }
    int leftover_temp_files() {
        int n = 0;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d)) n += strncmp(e->d_name, ".quorlin-save-", 14) == 0;
        closedir(d);
        return n;
    }
};

TEST_F(SaveOpen, EmptyRecordingIsExactlyTheHeader) {
    Builder b;
    ASSERT_EQ(capture_save(path("empty.qrl"), &b.c), 0);
    std::vector<U8> bytes = read_file(dir + "/empty.qrl");
    ASSERT_EQ(bytes.size(), (size_t)QRL_FILE_HEADER_SIZE);
    // Four magic bytes followed by version 9, lowest byte first. Raising the file version means
    // changing this literal too.
    EXPECT_EQ(memcmp(bytes.data(), "QRLB\x09\0\0\0", 8), 0);
    EXPECT_EQ(bytes[38], OS_LINUX);
    EXPECT_EQ(bytes[39], 1);
    Capture c;
    ASSERT_EQ(capture_open(path("empty.qrl"), &c), 0);
    EXPECT_EQ(c.events_count, 0u);
    EXPECT_EQ(c.os, OS_LINUX);
    capture_free(&c);
    // A successful save must leave no temporary file beside the target.
    EXPECT_EQ(leftover_temp_files(), 0);
}

TEST_F(SaveOpen, RoundTripKeepsEveryEventAndTheForest) {
    Builder b;
    small_build(&b);
    // Set by hand, since none of the events in small_build sets it, to show that the mark travels
    // through the file as well.
    b.c.has_dropped_events = true;
    ASSERT_EQ(capture_save(path("build.qrl"), &b.c), 0);
    // A successful save records how many events are now on disk. The reopened capture must
    // likewise count all its events as saved.
    EXPECT_EQ(b.c.saved_events_count, b.c.events_count);

    Capture c;
    ASSERT_EQ(capture_open(path("build.qrl"), &c), 0);
    EXPECT_EQ(c.saved_events_count, c.events_count);
    EXPECT_TRUE(c.has_dropped_events);
    ASSERT_EQ(c.events_count, b.c.events_count);
    EXPECT_EQ(c.process_count, b.c.process_count);
    ASSERT_EQ(string_set_count(&c.strings), string_set_count(&b.c.strings));
    // Compared position by position, not as sets. The event checks below compare string ids
    // directly, and equal ids mean equal text only if both captures number their strings alike.
    for (U32 i = 0; i < string_set_count(&c.strings); i++) {
        EXPECT_TRUE(str_equal(string_set_get(&c.strings, i), string_set_get(&b.c.strings, i)));
    }
    for (U64 i = 0; i < c.events_count; i++) {
        CaptureEvent *x = capture_event_at(&c, i), *y = capture_event_at(&b.c, i);
        ASSERT_EQ(x->kind, y->kind) << i;
        EXPECT_EQ(x->time, y->time) << i;
        EXPECT_EQ(x->pid, y->pid) << i;
        switch (x->kind) {
        case CAPTURE_EVENT_FORK: EXPECT_EQ(x->fork.parent_pid, y->fork.parent_pid); break;
        case CAPTURE_EVENT_EXIT:
            EXPECT_EQ(x->exit.status, y->exit.status);
            // Presence has to match before the contents are compared. This assertion stops the
            // test before memcmp could be given one null pointer.
            ASSERT_EQ(x->exit.resources == NULL, y->exit.resources == NULL) << i;
            if (x->exit.resources) {
                EXPECT_EQ(memcmp(x->exit.resources, y->exit.resources, sizeof(ProcessResources)), 0) << i;
            }
            break;
        case CAPTURE_EVENT_EXEC:
            EXPECT_EQ(x->exec.executable, y->exec.executable);
            EXPECT_EQ(x->exec.cwd, y->exec.cwd);
            ASSERT_EQ(x->exec.arg_count, y->exec.arg_count);
            for (U32 a = 0; a < x->exec.arg_count; a++) EXPECT_EQ(x->exec.args[a], y->exec.args[a]);
            break;
        case CAPTURE_EVENT_FILE:
            EXPECT_EQ(x->file.path, y->file.path);
            EXPECT_EQ(x->file.read, y->file.read);
            EXPECT_EQ(x->file.write, y->file.write);
            break;
        // Attach and existing events share the attach member, so both end up here.
        default:
            EXPECT_EQ(x->attach.parent_pid, y->attach.parent_pid);
            EXPECT_EQ(x->attach.executable, y->attach.executable);
            EXPECT_EQ(x->attach.command_line, y->attach.command_line);
            EXPECT_EQ(x->attach.cwd, y->attach.cwd);
        }
    }
    // The forest: qrl root (attach, then make) with two children; a root forked from bash.
    ASSERT_NE(c.first_root, nullptr);
    Process *root = c.first_root;
    EXPECT_EQ(root->pid, 100);
    ASSERT_NE(root->first_child, nullptr);
    EXPECT_EQ(root->first_child->pid, 101);
    EXPECT_EQ(root->last_child->pid, 103);
    EXPECT_EQ(root->exit_kind, EXIT_KIND_EXITED);
    // The status 2 << 8 of process 100 has been decoded into a kind and the value 2.
    EXPECT_EQ(root->exit_value, 2);
    EXPECT_EQ(root->next_sibling->pid, 102);
    capture_free(&c);
}

// The written files of every process, each with its append mark, in forest order.
static std::vector<std::string> appends_of(Capture *c) {
    std::vector<std::string> out;
    // Walks the forest with an explicit stack. The sibling is pushed before the child, so the
    // child is popped first and a whole subtree is listed before the next sibling. Null links are
    // pushed too and skipped when popped.
    std::vector<Process *> todo = {c->first_root};
    while (!todo.empty()) {
        Process *p = todo.back();
        todo.pop_back();
        if (!p) continue;
        for (FileNode *f = p->files_written; f; f = f->next) {
            out.push_back(std::to_string(p->pid) + " " + text_of(string_set_get(&c->strings, f->path)) +
                          (f->flags & FILE_NODE_APPEND ? " append" : ""));
        }
        todo.push_back(p->next_sibling);
        todo.push_back(p->first_child);
    }
    return out;
}

// Appending opens survive saving: each event keeps its mark, and the reopened forest
// has the marks the live one had, whichever order plain and appending writes came in.
TEST_F(SaveOpen, AppendsComeBackAsTheLiveRecordingHadThem) {
    Builder b;
    small_build(&b);
    b.fork(9100, 100, 104);
    b.file(9200, 104, "/src/build.log", false, true);        // created plain
    b.file(9300, 104, "/src/build.log", false, true, true);  // then appended: a log
    b.file(9400, 104, "/src/main.o", false, true);
    b.fork(9500, 100, 105);
    b.file(9600, 105, "/src/build.log", true, true, true);   // appended
    b.file(9700, 105, "/src/build.log", false, true);        // then plain: still a log
    b.file(9800, 105, "/src/out.txt", false, true);
    ASSERT_EQ(capture_save(path("log.qrl"), &b.c), 0);
    Capture c;
    ASSERT_EQ(capture_open(path("log.qrl"), &c), 0);
    // The live capture is the reference. The counts below then check the reference itself, so that
    // two equally wrong lists cannot pass. A count of 1 also shows that a plain and an appending
    // write by one process to one path share a single entry.
    std::vector<std::string> live = appends_of(&b.c);
    EXPECT_EQ(appends_of(&c), live);
    EXPECT_EQ(std::count(live.begin(), live.end(), "104 /src/build.log append"), 1);
    EXPECT_EQ(std::count(live.begin(), live.end(), "105 /src/build.log append"), 1);
    EXPECT_EQ(std::count(live.begin(), live.end(), "105 /src/out.txt"), 1);
    ASSERT_EQ(c.events_count, b.c.events_count);
    // The forest holds one combined mark for each path, which could hide a lost or moved mark, so
    // the events are compared one by one as well.
    for (U64 i = 0; i < c.events_count; i++) {
        CaptureEvent *x = capture_event_at(&c, i), *y = capture_event_at(&b.c, i);
        if (x->kind == CAPTURE_EVENT_FILE) {
            EXPECT_EQ(x->file.append, y->file.append) << i;
        }
    }
    capture_free(&c);
}

// Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
// fit in a signed int.
static U32 u32_at(const std::vector<U8> &bytes, size_t at) {
    return (U32)bytes[at] | (U32)bytes[at + 1] << 8 | (U32)bytes[at + 2] << 16 | (U32)bytes[at + 3] << 24;
}

// A recording cut short by its recorder going away keeps the mark and its time in the
// header's dropped-events field, whose bit 0 (all that earlier readers look at) says
// that events were dropped.
TEST_F(SaveOpen, ACutShortRecordingKeepsItsMarkInTheDroppedEventsField) {
    const I64 first = 1000; // small_build's first event
    const I64 ms = 1000000;
    // Bit 0 means events were dropped, bit 1 means the recording was cut short, and the upper 30
    // bits hold whole milliseconds since the first event. At +1.5 s the field is 3 + 1500 * 4 =
    // 6003, and the extra 999 ns are gone after reopening. An offset below zero becomes 0. Twenty
    // days are 1,728,000,000 ms, above the 30-bit limit of 1,073,741,823, so all bits end up set.
    struct Row {
        const char *label;
        bool dropped, cut;
        I64 cut_time;
        U32 field;
        I64 opened_cut_time;
    } rows[] = {
        {"complete", false, false, 0, 0, 0},
        {"dropped events", true, false, 0, 1, 0},
        {"cut short at +1.5 s", false, true, first + 1500 * ms + 999, 1 | 2 | 1500u << 2, first + 1500 * ms},
        {"dropped, then cut short", true, true, first + 7 * ms, 1 | 2 | 7u << 2, first + 7 * ms},
        {"cut short before the first event (a clock set back)", false, true, first - 5 * ms, 1 | 2, first},
        {"cut short after 20 days: the time saturates", false, true, first + 20ll * 86400 * 1000 * ms,
         0xFFFFFFFFu, first + ((1ll << 30) - 1) * ms},
    };
    for (const Row &row : rows) {
        Builder b;
        small_build(&b);
        b.c.has_dropped_events = row.dropped;
        // The mark is left out for the other rows altogether, which keeps their expected cut time
        // at 0.
        if (row.cut) capture_mark_cut_short(&b.c, row.cut_time);
        ASSERT_EQ(capture_save(path("cut.qrl"), &b.c), 0) << row.label;
        std::vector<U8> bytes = read_file(dir + "/cut.qrl");
        ASSERT_GE(bytes.size(), (size_t)QRL_FILE_HEADER_SIZE);
        // Checked in the raw bytes before the file is opened, so that a mistake made alike by the
        // writer and the reader cannot cancel out.
        EXPECT_EQ(u32_at(bytes, 8), row.field) << row.label;
        EXPECT_EQ(u32_at(bytes, 4), (U32)QRL_FILE_VERSION) << row.label;
        Capture c;
        ASSERT_EQ(capture_open(path("cut.qrl"), &c), 0) << row.label;
        EXPECT_EQ(c.has_dropped_events, row.dropped || row.cut) << row.label;
        EXPECT_EQ(c.cut_short, row.cut) << row.label;
        EXPECT_EQ(c.cut_short_time, row.opened_cut_time) << row.label;
        // What still ran when the recorder went away ran until then at least.
        EXPECT_EQ(c.last_event_time_or_current_time, std::max<I64>(9500, row.opened_cut_time)) << row.label;
        EXPECT_EQ(c.events_count, b.c.events_count) << row.label;
        capture_free(&c);
    }
}

TEST_F(SaveOpen, EveryTruncationFailsAndLeavesNothing) {
    Builder b;
    small_build(&b);
    ASSERT_EQ(capture_save(path("build.qrl"), &b.c), 0);
    std::vector<U8> bytes = read_file(dir + "/build.qrl");
    // Covers each length from 0 to one byte short of the whole file, so cuts fall inside the
    // header, the string table and the records, as well as exactly between two records.
    for (size_t n = 0; n < bytes.size(); n++) {
        std::vector<U8> cut(bytes.begin(), bytes.begin() + (long)n);
        Capture c;
        CaptureFileError error;
        ASSERT_EQ(open_bytes(cut, &c, &error), 1) << n;
        ASSERT_TRUE(all_zero(c)) << n;
        // Less than the magic is not a recording yet; anything longer is one cut short.
        ASSERT_EQ(error.kind, n < 4 ? CAPTURE_FILE_NOT_RECORDING : CAPTURE_FILE_TRUNCATED) << n;
    }
    // Bytes after the last record are ignored.
    bytes.push_back(0xEE);
    Capture c;
    ASSERT_EQ(open_bytes(bytes, &c), 0);
    capture_free(&c);
}

TEST(OpenValidation, HeaderAndReferenceChecks) {
    struct Row {
        const char *name;
        U8 expect;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*edit)(RawFile *);
    };
    // A fork that introduces pid 10, then an exec with one argument. With two strings, ids for the
    // executable run from 0 to 2, where 0 means none and 1 is the first string, while argument
    // indexes start at 0 and end at 1. So 2 is valid as an executable and out of range as an
    // argument.
    auto exec_with = [](RawFile *f, U32 exe, U32 arg) {
        f->strings = {"/bin/cc", "cc"};
        f->events.prefix(CAPTURE_EVENT_FORK, 1, 10);
        f->events.u64(1);
        f->events.prefix(CAPTURE_EVENT_EXEC, 2, 10);
        f->events.u32(exe); f->events.u32(0); f->events.u32(0); f->events.u32(1); f->events.u32(arg);
        f->events_count = 2;
    };
    // A static variable can be used inside a lambda without being captured, which lets the table
    // entries call the helper and still convert to function pointers.
    static decltype(exec_with) *ew = &exec_with;
    // Each row changes one aspect of a file that otherwise opens, and neighbouring rows sit on
    // both sides of a limit. Versions 4 to 9 are readable, 10 to 65535 count as newer, and from
    // 65536 on the number is taken for damage. Wrong values give DAMAGED, while records that run
    // past the end of the file give TRUNCATED.
    Row rows[] = {
        {"valid", CAPTURE_FILE_OK, [](RawFile *) {}},
        {"wrong magic", CAPTURE_FILE_NOT_RECORDING, [](RawFile *f) { f->magic = "QRLX"; }},
        {"version 3", CAPTURE_FILE_OLDER_VERSION, [](RawFile *f) { f->version = 3; }},
        {"version 10", CAPTURE_FILE_NEWER_VERSION, [](RawFile *f) { f->version = 10; }},
        {"version 65535", CAPTURE_FILE_NEWER_VERSION, [](RawFile *f) { f->version = 65535; }},
        {"version 65536", CAPTURE_FILE_DAMAGED, [](RawFile *f) { f->version = 65536; }},
        {"version 4", CAPTURE_FILE_OK, [](RawFile *f) { f->version = 4; }},
        {"os 4", CAPTURE_FILE_DAMAGED, [](RawFile *f) { f->os = 4; }},
        {"os 0", CAPTURE_FILE_OK, [](RawFile *f) { f->os = 0; }},
        {"arch 5", CAPTURE_FILE_DAMAGED, [](RawFile *f) { f->arch = 5; }},
        {"duplicate strings", CAPTURE_FILE_DAMAGED, [](RawFile *f) { f->strings = {"a", "a"}; }},
        {"exec executable id == count", CAPTURE_FILE_OK, [](RawFile *f) { (*ew)(f, 2, 1); }},
        {"exec executable id > count", CAPTURE_FILE_DAMAGED, [](RawFile *f) { (*ew)(f, 3, 1); }},
        {"exec argument index == count", CAPTURE_FILE_DAMAGED, [](RawFile *f) { (*ew)(f, 1, 2); }},
        {"kind 6", CAPTURE_FILE_DAMAGED, [](RawFile *f) { f->events.prefix(6, 1, 1); f->events.u64(0); f->events_count = 1; }},
        {"existing before version 8", CAPTURE_FILE_DAMAGED, [](RawFile *f) {
             f->version = 7;
             f->events.prefix(CAPTURE_EVENT_EXISTING, 1, 1);
             f->events.u64(0); f->events.u32(0); f->events.u32(0); f->events.u32(0);
             f->events_count = 1;
         }},
        {"file path index == count", CAPTURE_FILE_DAMAGED, [](RawFile *f) {
             f->strings = {"/a"};
             f->events.prefix(CAPTURE_EVENT_FILE, 1, 1); f->events.u32(1); f->events.u8(1);
             f->events_count = 1;
         }},
        {"exit with costs", CAPTURE_FILE_OK, [](RawFile *f) {
             f->events.prefix(CAPTURE_EVENT_EXIT, 1, 1); f->events.u64(0);
             // Version 9 puts five 64-bit costs after the status. The third is -1 here, which is
             // accepted; the next row uses -2 to show that anything lower is not.
             for (int i = 0; i < 5; i++) f->events.u64(i == 2 ? (U64)-1 : 1000);
             f->events_count = 1;
         }},
        {"exit cost below -1", CAPTURE_FILE_DAMAGED, [](RawFile *f) {
             f->events.prefix(CAPTURE_EVENT_EXIT, 1, 1); f->events.u64(0);
             for (int i = 0; i < 5; i++) f->events.u64(i == 1 ? (U64)-2 : 0);
             f->events_count = 1;
         }},
        {"exit without its costs", CAPTURE_FILE_TRUNCATED, [](RawFile *f) {
             f->events.prefix(CAPTURE_EVENT_EXIT, 1, 1); f->events.u64(0);
             f->events_count = 1;
         }},
        {"version 8 exit, no costs", CAPTURE_FILE_OK, [](RawFile *f) {
             f->version = 8;
             f->events.prefix(CAPTURE_EVENT_EXIT, 1, 1); f->events.u64(0);
             f->events_count = 1;
         }},
        {"more events than records", CAPTURE_FILE_TRUNCATED, [](RawFile *f) { f->events_count = 1; }},
        {"argument count beyond the file", CAPTURE_FILE_TRUNCATED, [](RawFile *f) {
             f->events.prefix(CAPTURE_EVENT_EXEC, 1, 1);
             // The record ends right after the count, so no argument follows. The count has to be
             // compared with the bytes that remain before it is used as a size.
             f->events.u32(0); f->events.u32(0); f->events.u32(0); f->events.u32(0xFFFFFFFFu);
             f->events_count = 1;
         }},
    };
    for (const Row &row : rows) {
        RawFile f;
        row.edit(&f);
        Capture c;
        CaptureFileError error;
        EXPECT_EQ(open_bytes(f.build(), &c, &error), row.expect != CAPTURE_FILE_OK) << row.name;
        EXPECT_EQ(error.kind, row.expect) << row.name;
        // Only a successful open leaves something to free.
        if (row.expect == CAPTURE_FILE_OK) capture_free(&c);
        else EXPECT_TRUE(all_zero(c)) << row.name;
    }

    // Sizes in the header are checked against the file before anything is reserved.
    RawFile f;
    std::vector<U8> bytes = f.build();
    U64 huge = 1ull << 40;
    // Offset 24 is the string bytes total. The file claims 2^40 bytes of text but ends after its
    // header.
    memcpy(&bytes[24], &huge, 8); // string_bytes
    Capture c;
    CaptureFileError error;
    EXPECT_EQ(open_bytes(bytes, &c, &error), 1);
    EXPECT_EQ(error.kind, CAPTURE_FILE_TRUNCATED);
    // Built afresh so that the string total is 0 again and only the count is wrong. At 16 bytes
    // for each offset and size pair, this many strings would need about 68 GB of table.
    bytes = f.build();
    U32 many = 0xFFFFFFF0u;
    memcpy(&bytes[20], &many, 4); // string_count
    EXPECT_EQ(open_bytes(bytes, &c, &error), 1);
    EXPECT_EQ(error.kind, CAPTURE_FILE_TRUNCATED);
}

TEST(OpenValidation, OlderVersions) {
    // Version 4: a fork stores the parent in the prefix and the child in the payload.
    RawFile v4;
    v4.version = 4;
    // Read in the version 9 order, these records would make 77 a child of 88 and 88 a child of 99,
    // so the checks on the root and its child tell the two layouts apart.
    v4.events.prefix(CAPTURE_EVENT_FORK, 1, 77);
    v4.events.u64(88);
    v4.events.prefix(CAPTURE_EVENT_FORK, 2, 88);
    v4.events.u64(99);
    v4.events_count = 2;
    Capture c;
    ASSERT_EQ(open_bytes(v4.build(), &c), 0);
    ASSERT_NE(c.first_root, nullptr);
    EXPECT_EQ(c.first_root->pid, 88); // parent 77 is unknown: 88 is a root
    ASSERT_NE(c.first_root->first_child, nullptr);
    EXPECT_EQ(c.first_root->first_child->pid, 99);
    capture_free(&c);

    // Attach records carry a cwd from version 7; versions 4 to 6 have none.
    for (U32 version : {6u, 7u}) {
        RawFile f;
        f.version = version;
        f.strings = {"/usr/bin/qrl", "qrl make", "/work"};
        f.events.prefix(CAPTURE_EVENT_ATTACH, 1, 5);
        // The parent, then the executable and command line as ids that start at 1. With three
        // strings, 3 is the last valid id, and a version 6 file must give 0, meaning no working
        // directory.
        f.events.u64(0); f.events.u32(1); f.events.u32(2);
        if (version >= 7) f.events.u32(3);
        f.events_count = 1;
        ASSERT_EQ(open_bytes(f.build(), &c), 0) << version;
        ASSERT_NE(c.first_root, nullptr);
        EXPECT_EQ(c.first_root->first_image.cwd, version >= 7 ? 3u : 0u);
        EXPECT_EQ(c.first_root->first_image.executable, 1u);
        capture_free(&c);
    }
}

// A file record's flags byte in version 9: read 1, write 2, append 4 (with write only).
// Files written before append existed never have the bit; other bits mean nothing yet
// and are ignored, as older readers of version 9 ignore the append bit.
TEST(OpenValidation, TheFileFlagsByte) {
    // 0x4 and 0x5 have the append bit without the write bit, so no append is expected. 0xFB is all
    // bits except append and 0xFE all except read, which shows that the unknown high bits change
    // nothing.
    struct Row {
        U8 byte;
        bool read, written, appended;
    } rows[] = {
        {0x1, true, false, false},  {0x2, false, true, false}, {0x3, true, true, false},
        {0x6, false, true, true},   {0x7, true, true, true},   {0x4, false, false, false},
        {0x5, true, false, false},  {0xFB, true, true, false}, {0xFE, false, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.byte);
        RawFile f;
        f.strings = {"/w/build.log"};
        // The fork comes first so that pid 2 exists and can own the file. Its parent 1 is not in
        // the recording, which makes pid 2 the first root.
        f.events.prefix(CAPTURE_EVENT_FORK, 1, 2);
        f.events.u64(1);
        f.events.prefix(CAPTURE_EVENT_FILE, 2, 2);
        f.events.u32(0);
        f.events.u8(row.byte);
        f.events_count = 2;
        Capture c;
        ASSERT_EQ(open_bytes(f.build(), &c), 0);
        ASSERT_NE(c.first_root, nullptr);
        Process *p = c.first_root;
        EXPECT_EQ(p->files_read != NULL, row.read);
        // An assertion, because the flags are read through this pointer next.
        ASSERT_EQ(p->files_written != NULL, row.written);
        if (p->files_written) {
            EXPECT_EQ(p->files_written->flags, row.appended ? FILE_NODE_APPEND : 0);
        }
        // The event must agree with the forest: append without write is cleared there too, not
        // just left out of the written files. The file record is event 1, after the fork.
        EXPECT_EQ(capture_event_at(&c, 1)->file.append, row.appended ? 1 : 0);
        capture_free(&c);
    }
}

// Any value of the dropped-events field opens: the cut-short bit without bit 0 still
// means dropped events, and a time past the end of the clock saturates.
TEST(OpenValidation, TheDroppedEventsFieldTakesAnyValue) {
    // 2 | 3 << 2 is 14: the cut-short bit and an offset of 3 ms, or 3,000,000 ns after the first
    // event. With the first event 10 ns before I64_MAX that sum would overflow, so the time stops
    // at I64_MAX.
    struct Row {
        I64 first_time;
        U32 field;
        bool dropped, cut;
        I64 cut_time;
    } rows[] = {
        {5, 0, false, false, 0},
        {5, 1, true, false, 0},
        {5, 0xFFFFFFFCu, false, false, 0}, // a time without the mark means nothing
        {5, 2 | 3u << 2, true, true, 5 + 3000000},
        {I64_MAX - 10, 2 | 3u << 2, true, true, I64_MAX},
    };
    for (const Row &row : rows) {
        RawFile f;
        f.dropped = row.field;
        f.events.prefix(CAPTURE_EVENT_FORK, row.first_time, 2);
        f.events.u64(1);
        f.events_count = 1;
        Capture c;
        ASSERT_EQ(open_bytes(f.build(), &c), 0) << row.field;
        EXPECT_EQ(c.has_dropped_events, row.dropped) << row.field;
        EXPECT_EQ(c.cut_short, row.cut) << row.field;
        EXPECT_EQ(c.cut_short_time, row.cut_time) << row.field;
        capture_free(&c);
    }
}

// Events crafted to move one process after another past thousands of siblings (each
// a little earlier in time than where it started) are refused, not replayed for hours.
TEST(OpenValidation, EventsFarOutOfTimeOrderAreRefused) {
    // Large enough that moving children one at a time past thousands of others adds up to millions
    // of steps, yet the file itself stays small.
    const int siblings = 20000;
    // Children of a process never seen (roots), and a read by one of them.
    auto add_fork = [](RawFile *f, I64 time, I64 pid) {
        f->events.prefix(CAPTURE_EVENT_FORK, time, pid);
        f->events.u64(1);
    };
    auto add_read = [](RawFile *f, I64 time, I64 pid) {
        f->events.prefix(CAPTURE_EVENT_FILE, time, pid);
        f->events.u32(0);
        f->events.u8(1);
    };
    RawFile crafted, ordered;
    crafted.strings = ordered.strings = {"/a"};
    crafted.events_count = ordered.events_count = 2 * siblings;
    // Forks run from time 1000 to 20999 for pids 2 to 20001. The first read comes from pid 20001
    // at time 11000, which is 9999 before its own fork, and the pids after it go back in the same
    // way.
    for (int i = 0; i < siblings; i++) add_fork(&crafted, 1000 + i, 2 + i);
    // The latest children, one by one, read a file at a time among the earliest.
    for (int i = 0; i < siblings; i++) add_read(&crafted, 1000 + siblings / 2, 2 + siblings - 1 - i);
    Capture c;
    EXPECT_EQ(open_bytes(crafted.build(), &c), 1);
    EXPECT_TRUE(all_zero(c));

    // The same events in time order open.
    for (int i = 0; i < siblings; i++) {
        // Each child reads at the time of its own fork, so times do not go backwards. The file has
        // as many events as the crafted one, which shows that the order is refused and not the
        // size.
        add_fork(&ordered, 1000 + i, 2 + i);
        add_read(&ordered, 1000 + i, 2 + i);
    }
    ASSERT_EQ(open_bytes(ordered.build(), &c), 0);
    EXPECT_EQ(c.process_count, (U64)siblings);
    capture_free(&c);
}

TEST_F(SaveOpen, FailedSaveSaysWhyAndLeavesTheTargetUntouched) {
    Builder b;
    // The recording has to be longer than the 100-byte limit used below, or the write in that row
    // would succeed.
    small_build(&b);
    ASSERT_EQ(mkdir((dir + "/read-only").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/a-directory").c_str(), 0755), 0);
    test_write_file(dir + "/read-only/keep.qrl", "the recording before");
    test_write_file(dir + "/keep.qrl", "the recording before");
    chmod((dir + "/read-only").c_str(), 0555);
    struct Row {
        const char *target;
        rlim_t file_size_limit; // 0: none
        I32 os_errno;
    } rows[] = {
        {"no/such/dir/x.qrl", 0, ENOENT},                 // creating the temporary file
        {"read-only/keep.qrl", 0, EACCES},                // creating the temporary file
        {"keep.qrl", 100, EFBIG},                         // writing it
        {"a-directory", 0, EISDIR},                       // renaming it over the target
    };
    for (const Row &row : rows) {
        std::string target = dir + "/" + row.target;
        // Root is not bound by directory permissions, so this save would succeed. Only this row is
        // skipped and the others still run.
        if (row.os_errno == EACCES && geteuid() == 0) {
            printf("note: running as root, which ignores the directory's mode: the read-only row is skipped\n");
            continue;
        }
        std::string before = test_read_file(target);
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        struct rlimit lowered = limit;
        // Only the soft limit is lowered. An ordinary process may raise that again up to the hard
        // limit, but could not restore a lowered hard limit.
        if (row.file_size_limit) lowered.rlim_cur = row.file_size_limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with EFBIG, which the save can then report.
        sighandler_t was = signal(SIGXFSZ, SIG_IGN);
        CaptureFileError error;
        int result = capture_save(str_of(target), &b.c, &error);
        // The handler and the limit belong to the whole process, so both are put back before the
        // checks, which may print failures.
        signal(SIGXFSZ, was);
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(result, 1) << row.target;
        EXPECT_EQ(error.kind, CAPTURE_FILE_SYSTEM) << row.target;
        EXPECT_EQ(error.os_errno, row.os_errno) << row.target << ": " << strerror(error.os_errno);
        EXPECT_EQ(test_read_file(target), before) << row.target;
        EXPECT_EQ(leftover_temp_files(), 0) << row.target;
    }
    // An empty path and a null capture are plain failures. Both calls also leave out the error
    // argument, so failing must work without one.
    EXPECT_EQ(capture_save(str_empty(), &b.c), 1);
    EXPECT_EQ(capture_save(path("x.qrl"), NULL), 1);
}

TEST_F(SaveOpen, FailedOpenSaysWhy) {
    RawFile one_fork;
    one_fork.events.prefix(CAPTURE_EVENT_FORK, 1, 10);
    one_fork.events.u64(1);
    one_fork.events_count = 1;
    std::vector<U8> whole = one_fork.build();
    // Copies of the valid file with only the version changed, so the version alone decides how
    // they fail.
    RawFile v99 = one_fork, v3 = one_fork, bad_reference;
    v99.version = 99;
    v3.version = 3;
    bad_reference.strings = {"/a"};
    bad_reference.events.prefix(CAPTURE_EVENT_FILE, 1, 1);
    bad_reference.events.u32(1);
    bad_reference.events.u8(1);
    bad_reference.events_count = 1;
    auto text = [](const std::vector<U8> &bytes) { return std::string(bytes.begin(), bytes.end()); };
    // Built from the constants, so the expected messages follow when the range of readable
    // versions changes.
    std::string range = "; this version reads " + std::to_string(QRL_FILE_OLDEST_VERSION) + " to " +
                        std::to_string(QRL_FILE_VERSION) + ")";

    enum Make { NOTHING, DIRECTORY, FIFO, FILE_OF };
    // The version is expected whenever the file is long enough to hold one, even if opening fails
    // later, and is 0 otherwise. In the row with the magic and then text, the four bytes " not"
    // are read as the version. That number is above 65535, so the file is damaged and not newer,
    // and this is decided before its 15 bytes are found too short for a header.
    struct Row {
        const char *name;
        Make make;
        std::string bytes;
        U8 kind;
        I32 os_errno;
        U32 version;
        std::string text; // empty: not compared
    } rows[] = {
        {"missing path", NOTHING, "", CAPTURE_FILE_SYSTEM, ENOENT, 0, "No such file or directory"},
        {"directory", DIRECTORY, "", CAPTURE_FILE_NOT_REGULAR, EISDIR, 0, "it is a directory"},
        {"FIFO", FIFO, "", CAPTURE_FILE_NOT_REGULAR, 0, 0, "not a regular file"},
        {"empty file", FILE_OF, "", CAPTURE_FILE_NOT_RECORDING, 0, 0, "not a Quorlin recording"},
        {"text file", FILE_OF, "all: main.o\n\tcc -o app main.o\n", CAPTURE_FILE_NOT_RECORDING, 0, 0, ""},
        {"magic, then text", FILE_OF, "QRLB not really", CAPTURE_FILE_DAMAGED, 0, 0x746F6E20u /* " not" */, ""},
        {"header cut short", FILE_OF, text(whole).substr(0, 20), CAPTURE_FILE_TRUNCATED, 0, QRL_FILE_VERSION,
         "truncated (the file ends before the recording does)"},
        {"records cut short", FILE_OF, text(whole).substr(0, whole.size() - 3), CAPTURE_FILE_TRUNCATED, 0,
         QRL_FILE_VERSION, ""},
        {"version 99", FILE_OF, text(v99.build()), CAPTURE_FILE_NEWER_VERSION, 0, 99,
         "made by a newer version of Quorlin (file version 99" + range},
        {"version 3", FILE_OF, text(v3.build()), CAPTURE_FILE_OLDER_VERSION, 0, 3,
         "made by an older version of Quorlin (file version 3" + range},
        {"reference out of range", FILE_OF, text(bad_reference.build()), CAPTURE_FILE_DAMAGED, 0, QRL_FILE_VERSION,
         "damaged (its counts, references or events do not fit together)"},
    };
    // A FIFO opened for reading would wait for a writer for ever.
    alarm(10);
    int n = 0;
    for (const Row &row : rows) {
        // A fresh name for each row, because mkdir and mkfifo fail if the name already exists.
        std::string file = dir + "/open-" + std::to_string(n++);
        int made = 0;
        if (row.make == DIRECTORY) made = mkdir(file.c_str(), 0755);
        if (row.make == FIFO) made = mkfifo(file.c_str(), 0600);
        if (row.make == FILE_OF) test_write_file(file, row.bytes);
        ASSERT_EQ(made, 0) << row.name;
        Capture c;
        CaptureFileError error;
        EXPECT_EQ(capture_open(str_of(file), &c, &error), 1) << row.name;
        EXPECT_TRUE(all_zero(c)) << row.name;
        EXPECT_EQ(error.kind, row.kind) << row.name;
        EXPECT_EQ(error.os_errno, row.os_errno) << row.name;
        EXPECT_EQ(error.version, row.version) << row.name;
        if (!row.text.empty()) {
            // The message is allocated from this arena, so it is copied into a std::string and
            // compared before the arena is released.
            Arena arena = {};
            arena_start(&arena);
            EXPECT_EQ(text_of(capture_file_error_text(&arena, &error)), row.text) << row.name;
            arena_release(&arena);
        }
    }
    // Cancels the alarm, whose signal would otherwise end the test program during a later test.
    alarm(0);
    // The same file whole opens.
    test_write_file(dir + "/whole.qrl", text(whole));
    Capture c;
    CaptureFileError error;
    ASSERT_EQ(capture_open(path("whole.qrl"), &c, &error), 0);
    EXPECT_EQ(error.kind, CAPTURE_FILE_OK);
    capture_free(&c);
}
