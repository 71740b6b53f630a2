/*
 * Feeds hand-built events to capture_add_event and checks the process tree, the images, the file
 * lists and the event log that result. Fork and attach put a pid in process_for_pid_map and exit
 * takes it out, while the process itself stays in the tree. An existing event makes no process: it
 * stores what is known about a pid, for a later fork of that pid's children to draw on. Events are
 * logged even when their pid matches nothing. The order of the calls in a test is the order of
 * arrival, which may differ from the order of the event times.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "model/arg_parse.h"
#include "model/capture.h"
#include "support/capture_events.h"

static std::string S(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }

// A recording fed with events the way the session and file replay feed it.
struct Recording : ::testing::Test {
    Capture cap;
    void SetUp() override { capture_init(&cap); }
    void TearDown() override { capture_free(&cap); }

    // FileNode::path holds this same index, so the file tests compare against it directly.
    U32 index_of(const char *s) { return test_string(&cap, s); }
    U32 id_of(const char *s) { return test_string_id(&cap, s); }
    void add(CaptureEvent e) { capture_add_event(&cap, &e); }

    void fork(I64 pid, I64 parent_pid, I64 t) { add(test_fork(t, parent_pid, pid)); }
    void exit(I64 pid, I64 status, I64 t) { add(test_exit(t, pid, status)); }
    void exec(I64 pid, I64 t, const char *exe, std::initializer_list<const char *> args, const char *cwd = "/work") {
        add(test_exec(&cap, t, pid, exe, args, cwd));
    }
    void file(I64 pid, I64 t, const char *path, U8 read, U8 write, U8 append = 0) {
        add(test_file(&cap, t, pid, path, read, write, append));
    }
    void known(U8 kind, I64 pid, I64 parent_pid, I64 t, const char *exe, const char *command_line, const char *cwd) {
        add(test_known(&cap, kind, t, pid, parent_pid, exe, command_line, cwd));
    }
    void existing(I64 pid, const char *exe, const char *command_line, const char *cwd = "/home") {
        known(CAPTURE_EVENT_EXISTING, pid, 1, 0, exe, command_line, cwd);
    }
    void attach(I64 pid, I64 parent_pid, I64 t, const char *exe, const char *command_line, const char *cwd = "/home") {
        known(CAPTURE_EVENT_ATTACH, pid, parent_pid, t, exe, command_line, cwd);
    }

    // Finds live processes only: after an exit this gives null, so a test that checks an ended
    // process must keep the pointer from before.
    Process *process(I64 pid) {
        Process **p = hm_get(&cap.process_for_pid_map, &pid);
        return p ? *p : nullptr;
    }
    ExistingProcess *existing_of(I64 pid) {
        ExistingProcess **e = hm_get(&cap.existing_process_for_pid_map, &pid);
        return e ? *e : nullptr;
    }
    std::vector<U32> paths(FileNode *n) {
        std::vector<U32> v;
        for (; n; n = n->next) v.push_back(n->path);
        return v;
    }
    std::vector<Process *> roots() {
        std::vector<Process *> v;
        // Roots are chained through next_sibling, the same link that joins the children of one
        // parent.
        for (Process *p = cap.first_root; p; p = p->next_sibling) v.push_back(p);
        return v;
    }
};

TEST_F(Recording, InitDescribesThisSystem) {
    OsVersion v = os_product_version();
    EXPECT_EQ(cap.os, OS_LINUX);
    EXPECT_EQ(cap.arch, 1);
    EXPECT_EQ(cap.app_version.major, QRL_VERSION_MAJOR);
    EXPECT_EQ(cap.app_version.minor, QRL_VERSION_MINOR);
    EXPECT_EQ(cap.app_version.patch, QRL_VERSION_PATCH);
    EXPECT_EQ(cap.os_version.major, v.major);
    EXPECT_EQ(cap.os_version.minor, v.minor);
    EXPECT_EQ(cap.os_version.patch, v.patch);
    EXPECT_NE(cap.arena.first, nullptr);
    EXPECT_EQ(cap.events_count, 0u);
    EXPECT_EQ(cap.first_root, nullptr);
}

TEST_F(Recording, FreeReleasesEverythingAndClears) {
    fork(10, 1, 100);
    // With both bits set, one event puts an entry in the read map and in the write map, so the
    // null checks below are made on maps that had storage.
    file(10, 101, "/a", 1, 1);
    capture_free(&cap);
    EXPECT_EQ(cap.arena.first, nullptr);
    EXPECT_EQ(cap.process_for_pid_map.internal.control, nullptr);
    EXPECT_EQ(cap.io_event_read_dedup_map.internal.control, nullptr);
    EXPECT_EQ(cap.strings.map.internal.control, nullptr);
    EXPECT_EQ(cap.events_count, 0u);
    EXPECT_EQ(cap.first_root, nullptr);
    capture_init(&cap); // TearDown frees again
}

TEST_F(Recording, ForkOfUnknownParentMakesRoot) {
    // Pid 1 has neither a process nor an existing entry here, so there is no image to inherit: the
    // summary falls back to fixed text and the executable stays 0, meaning no string.
    fork(10, 1, 100);
    Process *p = process(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(roots(), std::vector<Process *>{p});
    EXPECT_EQ(p->parent, nullptr);
    EXPECT_EQ(S(p->first_image.summary), "fork of unknown");
    EXPECT_EQ(p->first_image.executable, 0u);
    EXPECT_EQ(process_start_time(p), 100);
    EXPECT_EQ(p->end_time, 100);
    EXPECT_EQ(cap.process_count, 1u);
}

TEST_F(Recording, ForkOfKnownParentInheritsItsImage) {
    fork(10, 1, 100);
    exec(10, 110, "/usr/bin/clang", {"clang", "-c", "src/a.c"});
    // The child's summary is built from the parent's last image, not its first: the exec at 110
    // compiles src/a.c, which is summarized as a.c, and the fork becomes "fork of a.c".
    fork(11, 10, 120);
    Process *parent = process(10);
    Process *child = process(11);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent, parent);
    EXPECT_EQ(parent->first_child, child);
    EXPECT_EQ(parent->last_child, child);
    EXPECT_EQ(child->first_image.executable, parent->last_image->executable);
    EXPECT_EQ(child->first_image.tool_kind, parent->last_image->tool_kind);
    EXPECT_EQ(child->first_image.cwd, 0u); // only the executable and its kind carry over
    EXPECT_EQ(S(child->first_image.summary), "fork of a.c");
    EXPECT_EQ(S(parent->last_image->summary), "a.c"); // computed once, cached in the image
    EXPECT_EQ(parent->end_time, 120);                 // the fork touched the parent too
    EXPECT_EQ(roots(), std::vector<Process *>{parent});
}

TEST_F(Recording, ForkOfPreexistingParentUsesWhatIsKnown) {
    existing(5, "/usr/bin/make", "make -j8", "/src");
    ASSERT_NE(existing_of(5), nullptr);
    EXPECT_EQ(existing_of(5)->arg_count, 1u);
    EXPECT_EQ(S(existing_of(5)->args[0]), "make -j8");
    EXPECT_EQ(existing_of(5)->tool_kind, TOOL_KIND_BUILD);
    // The summary is not computed when the entry is made; the first fork that needs it fills it
    // in.
    EXPECT_EQ(existing_of(5)->summary.ptr, nullptr);
    EXPECT_EQ(cap.first_root, nullptr); // no process yet

    fork(20, 5, 100);
    ExistingProcess *e = existing_of(5);
    ASSERT_NE(e, nullptr);
    Process *a = process(20);
    Str expected = capture_summarize(&cap, e->executable, e->args, e->arg_count);
    EXPECT_EQ(e->summary.ptr, expected.ptr); // interned once, the same stored text
    EXPECT_EQ(S(a->first_image.summary), "fork of " + S(expected));
    EXPECT_EQ(S(capture_string(&cap, a->first_image.executable)), "/usr/bin/make");
    // Unlike a fork from a process in the tree, a fork from an existing entry carries the working
    // directory over as well.
    EXPECT_EQ(S(capture_string(&cap, a->first_image.cwd)), "/src");
    EXPECT_EQ(a->first_image.tool_kind, TOOL_KIND_BUILD);
    // The parent is known but has no Process to link to, so its children become roots.
    EXPECT_EQ(a->parent, nullptr);

    Str cached = e->summary;
    fork(21, 5, 105);
    EXPECT_EQ(existing_of(5)->summary.ptr, cached.ptr);
    EXPECT_EQ(S(process(21)->first_image.summary), "fork of " + S(cached));
    EXPECT_EQ(roots(), (std::vector<Process *>{a, process(21)}));
}

TEST_F(Recording, ForkExitAndAttachForgetThePidsPreexistingInfo) {
    const U8 kinds[] = {CAPTURE_EVENT_FORK, CAPTURE_EVENT_EXIT, CAPTURE_EVENT_ATTACH};
    for (U8 kind : kinds) {
        // The entry is added again for each kind, because the event of the previous round removed
        // it.
        existing(7, "/bin/sh", "sh -c x");
        CaptureEvent e = {};
        e.kind = kind;
        e.pid = 7;
        e.time = 50;
        add(e);
        EXPECT_EQ(existing_of(7), nullptr) << (int)kind;
        // Fork and attach leave a live process 7 behind; ending it lets the next round start with
        // the pid unmapped.
        exit(7, 0, 60);
    }
    existing(8, "/bin/sh", nullptr);
    // File and exec events are the contrast to the loop above: they leave the existing entry in
    // place, though the exec rewrites its contents.
    file(8, 10, "/x", 1, 0);
    exec(8, 11, "/bin/ls", {"ls"});
    EXPECT_NE(existing_of(8), nullptr);
}

TEST_F(Recording, ExecOfUnknownPidUpdatesOnlyPreexistingInfo) {
    // Pid 30 has neither a process nor an existing entry, so the exec is logged and changes
    // nothing else.
    exec(30, 10, "/bin/true", {"true"});
    EXPECT_EQ(cap.first_root, nullptr);
    EXPECT_EQ(cap.events_count, 1u);

    existing(31, "/bin/sh", "sh");
    Str old_summary = capture_summarize(&cap, existing_of(31)->executable, existing_of(31)->args, 1);
    // Set by hand so that the exec has a summary to clear; without it the null check below would
    // pass whatever the exec did.
    existing_of(31)->summary = old_summary;
    exec(31, 20, "/usr/bin/clang", {"clang", "-c", "b.c"}, "/proj");
    ExistingProcess *e = existing_of(31);
    EXPECT_EQ(S(capture_string(&cap, e->executable)), "/usr/bin/clang");
    EXPECT_EQ(S(capture_string(&cap, e->cwd)), "/proj");
    EXPECT_EQ(e->arg_count, 3u);
    EXPECT_EQ(S(e->args[2]), "b.c");
    // The old summary described sh. Clearing it makes the next fork compute a new one, which is
    // why pid 32 reads "fork of b.c".
    EXPECT_EQ(e->summary.ptr, nullptr);
    EXPECT_EQ(cap.first_root, nullptr);
    fork(32, 31, 30);
    EXPECT_EQ(S(process(32)->first_image.summary), "fork of b.c");
}

TEST_F(Recording, ExecAppendsImage) {
    fork(10, 1, 100);
    exec(10, 150, "/usr/bin/make", {"make", "all"}, "/src");
    exec(10, 160, "/bin/sh", {"sh", "-c", "echo"});
    Process *p = process(10);
    // The first image lives inside the Process and comes from the fork; the execs at 150 and 160
    // are linked behind it, giving three images in all.
    ProcessImage *a = p->first_image.next;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->prev, &p->first_image);
    EXPECT_EQ(a->time, 150);
    EXPECT_EQ(S(capture_string(&cap, a->executable)), "/usr/bin/make");
    EXPECT_EQ(S(capture_string(&cap, a->cwd)), "/src");
    ASSERT_EQ(a->arg_count, 2u);
    EXPECT_EQ(S(a->args[0]), "make");
    EXPECT_EQ(S(a->args[1]), "all");
    EXPECT_EQ(a->tool_kind, TOOL_KIND_BUILD);
    // An exec leaves the summary empty until process_image_summary asks for it, as the last check
    // of this test does.
    EXPECT_EQ(a->summary.ptr, nullptr);
    EXPECT_EQ(p->last_image, a->next);
    EXPECT_EQ(p->last_image->prev, a);
    EXPECT_EQ(p->last_image->next, nullptr);
    EXPECT_EQ(p->last_image->tool_kind, TOOL_KIND_INTERPRETER);
    EXPECT_EQ(p->end_time, 160);
    EXPECT_EQ(S(process_image_summary(&cap, a)), "make");
}

TEST_F(Recording, ExecCollapsesSomeTools) {
    // A bare clang++ matches just as a full path does, and case counts. A suffix is judged by
    // name: clang++-17 does not match, rustc-wrapper does, and rustc2 does not.
    struct Row {
        const char *exe;
        bool collapsed;
    } rows[] = {
        {"/usr/bin/clang++", true},         {"clang++", true},
        {"/usr/bin/clang++-17", false},     {"/usr/bin/clang", false},
        {"/usr/bin/ibtool", true},          {"/usr/bin/actool", true},
        {"/home/u/.cargo/bin/rustc", true}, {"/usr/local/bin/rustc-wrapper", true},
        {"/bin/rustc2", false},             {"/usr/bin/Clang++", false},
    };
    I64 pid = 100;
    for (Row r : rows) {
        fork(pid, 1, 10);
        exec(pid, 20, r.exe, {"x"});
        EXPECT_EQ((process(pid)->flags & PROCESS_FLAG_COLLAPSED) != 0, r.collapsed) << r.exe;
        // A later exec never clears the bit.
        exec(pid, 30, "/bin/sh", {"sh"});
        EXPECT_EQ((process(pid)->flags & PROCESS_FLAG_COLLAPSED) != 0, r.collapsed) << r.exe;
        pid++;
    }
}

TEST_F(Recording, ExitDecodesStatusByTheRecordingsSystem) {
    // On Linux 0x0100 has a zero low byte, so the next byte is exit code 1, while 0x0009 is signal
    // 9. In 0x137F the low byte 0x7F means stopped and 0x13 = 19 is the signal; macOS uses that
    // same value for a continued process, so there it reads as running, and its stop signal is
    // 0x11 = 17. 0xFFFF means continued on Linux. 259 is the Windows code for a process still
    // active. For OS_OTHER the status is taken whole.
    struct Row {
        U8 os;
        I64 status;
        U8 kind;
        I64 value;
    } rows[] = {
        {OS_LINUX, 0x0100, EXIT_KIND_EXITED, 1},   {OS_LINUX, 0x0009, EXIT_KIND_SIGNALED, 9},
        {OS_LINUX, 0x137F, EXIT_KIND_STOPPED, 19}, {OS_LINUX, 0xFFFF, EXIT_KIND_RUNNING, 0},
        {OS_MACOS, 0x137F, EXIT_KIND_RUNNING, 0},  {OS_MACOS, 0x117F, EXIT_KIND_STOPPED, 17},
        {OS_WINDOWS, 259, EXIT_KIND_RUNNING, 0},   {OS_WINDOWS, 3, EXIT_KIND_EXITED, 3},
        {OS_OTHER, 0x0100, EXIT_KIND_EXITED, 0x100},
    };
    for (Row r : rows) {
        Capture c;
        capture_init(&c);
        // capture_init fills in this system, so the row's system is set after it and before the
        // exit is decoded.
        c.os = r.os;
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_FORK;
        e.pid = 10;
        e.time = 5;
        capture_add_event(&c, &e);
        e = {};
        e.kind = CAPTURE_EVENT_EXIT;
        e.pid = 10;
        e.time = 9;
        e.exit.status = r.status;
        capture_add_event(&c, &e);
        Process *p = c.first_root;
        EXPECT_EQ(p->exit_kind, r.kind) << (int)r.os << " " << r.status;
        EXPECT_EQ(p->exit_value, r.value) << (int)r.os << " " << r.status;
        EXPECT_EQ(p->end_time, 9);
        capture_free(&c);
    }
}

TEST_F(Recording, ExitOfUnknownPidIsOnlyLogged) {
    fork(10, 1, 100);
    exit(99, 0, 200);
    EXPECT_EQ(cap.events_count, 2u);
    EXPECT_EQ(capture_event_at(&cap, 1)->kind, CAPTURE_EVENT_EXIT);
    EXPECT_EQ(capture_event_at(&cap, 1)->pid, 99);
    EXPECT_EQ(cap.process_count, 1u);
    EXPECT_EQ(process(10)->end_time, 100);
    EXPECT_EQ(process(10)->exit_kind, EXIT_KIND_RUNNING);
    // An exit that matches no process still moves the recording's last time forward, from 100 to
    // 200.
    EXPECT_EQ(cap.last_event_time_or_current_time, 200);
}

TEST_F(Recording, ReusedPidGetsNewProcess) {
    fork(10, 1, 100);
    Process *first = process(10);
    exit(10, 0, 150);
    EXPECT_EQ(process(10), nullptr);
    EXPECT_EQ(first->exit_kind, EXIT_KIND_EXITED);
    // Status 0x0009 would decode as signaled, so a kind that still reads exited shows that the
    // ended process was not touched.
    exit(10, 0x0009, 160); // a second exit of the pid finds nothing
    EXPECT_EQ(first->exit_kind, EXIT_KIND_EXITED);
    EXPECT_EQ(first->end_time, 150);
    fork(10, 1, 200);
    Process *second = process(10);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(cap.process_count, 2u);
    EXPECT_EQ(roots(), (std::vector<Process *>{first, second}));
    EXPECT_EQ(second->exit_kind, EXIT_KIND_RUNNING);
}

TEST_F(Recording, ForkOfLivePidKeepsTheProcess) {
    fork(10, 1, 100);
    Process *p = process(10);
    // The time range widens in both directions: 90 is before the start of 100, so the start moves
    // back, while the end stays at 100.
    fork(10, 1, 90);
    EXPECT_EQ(process(10), p);
    EXPECT_EQ(cap.process_count, 1u);
    EXPECT_EQ(process_start_time(p), 90);
    EXPECT_EQ(p->end_time, 100);
}

TEST_F(Recording, FilesAreKeptOncePerProcess) {
    fork(10, 1, 100);
    file(10, 101, "/a.h", 1, 0);
    file(10, 102, "/a.h", 1, 0);
    file(10, 103, "/b.h", 1, 1);
    file(10, 104, "/a.h", 0, 1);
    // With neither bit set the path joins no list, but the event still moves end_time to 105.
    file(10, 105, "/c.h", 0, 0);
    file(77, 106, "/a.h", 1, 1); // no such process
    Process *p = process(10);
    U32 a = index_of("/a.h"), b = index_of("/b.h");
    EXPECT_EQ(paths(p->files_read), (std::vector<U32>{b, a}));    // newest first
    EXPECT_EQ(paths(p->files_written), (std::vector<U32>{a, b})); // newest first
    EXPECT_EQ(p->end_time, 105);                                  // every file event touches
    // Entries are kept per process and path: the two reads of /a.h count once, and /b.h makes the
    // second.
    EXPECT_EQ(cap.io_event_read_dedup_map.internal.value_count, 2u);
    EXPECT_EQ(cap.io_event_write_dedup_map.internal.value_count, 2u);

    fork(11, 1, 100);
    file(11, 107, "/a.h", 1, 0); // another process has its own set
    EXPECT_EQ(paths(process(11)->files_read), std::vector<U32>{a});

    exit(10, 0, 200);
    // The read map held three entries, two for pid 10 and one for pid 11. The exit removes those
    // of pid 10, leaving one; the write map had only its two and ends up empty.
    EXPECT_EQ(cap.io_event_read_dedup_map.internal.value_count, 1u);
    EXPECT_EQ(cap.io_event_write_dedup_map.internal.value_count, 0u);
    fork(10, 1, 300);
    // Had the old entries outlived the exit, this read would count as a repeat and the new process
    // 10 would have an empty list.
    file(10, 301, "/a.h", 1, 0);
    file(10, 302, "/a.h", 1, 0);
    EXPECT_EQ(paths(process(10)->files_read), std::vector<U32>{a});
    EXPECT_EQ(paths(p->files_read), (std::vector<U32>{b, a})); // the ended process keeps its list
}

// A written file is a log when any write of it by the process was an appending open,
// whatever came before or after; other files and the read list keep no mark. Each row is
// a process of its own, with another file written between its events, so that a later
// mark finds a node that is no longer at the front of the list.
TEST_F(Recording, AWrittenFileIsALogWhenAnyOfItsWritesAppended) {
    struct Step {
        U8 read, write, append;
    };
    struct Row {
        const char *label;
        std::vector<Step> steps;
        bool written, appended;
    } rows[] = {
        {"one appending open", {{0, 1, 1}}, true, true},
        {"plain writes only", {{0, 1, 0}, {0, 1, 0}}, true, false},
        {"created, then appended", {{0, 1, 0}, {0, 1, 1}}, true, true},
        {"appended, then truncated", {{0, 1, 1}, {0, 1, 0}}, true, true},
        {"appended twice after a plain write", {{0, 1, 0}, {0, 1, 1}, {0, 1, 1}}, true, true},
        {"read and appended at once", {{1, 1, 1}}, true, true},
        {"the append bit without a write", {{1, 0, 1}}, false, false},
    };
    I64 pid = 10, t = 100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        fork(pid, 1, t++);
        for (const Step &step : row.steps) {
            file(pid, t++, "/log", step.read, step.write, step.append);
            // t only grows, so the name is new each time and its node goes in front of /log.
            std::string other = "/other" + std::to_string(t);
            file(pid, t++, other.c_str(), 0, 1);
        }
        Process *p = process(pid);
        ASSERT_TRUE(p);
        FileNode *log = NULL;
        for (FileNode *f = p->files_written; f; f = f->next) {
            if (f->path == index_of("/log")) {
                log = f;
            } else {
                EXPECT_EQ(f->flags, 0);
            }
        }
        // In the last row the append bit comes without a write, so /log appears in the read list
        // alone and log stays null.
        EXPECT_EQ(log != NULL, row.written);
        if (log) {
            EXPECT_EQ(log->flags, row.appended ? FILE_NODE_APPEND : 0);
        }
        for (FileNode *f = p->files_read; f; f = f->next) EXPECT_EQ(f->flags, 0);
        pid++;
    }
    // Every event is logged, the repeated ones too, with its mark as it came: a reopened
    // recording replays them all and comes to the same marks.
    U64 appends = 0;
    for (U64 i = 0; i < cap.events_count; i++) {
        CaptureEvent *e = capture_event_at(&cap, i);
        if (e->kind == CAPTURE_EVENT_FILE) appends += e->file.append;
    }
    // By row the steps carry 1 + 0 + 1 + 1 + 2 + 1 + 1 = 7 append bits. The last one belongs to
    // the open that did not write: the log keeps the bit although no file node does.
    EXPECT_EQ(appends, 7u);
}

TEST_F(Recording, AttachMakesRootWithCommandLine) {
    attach(40, 0, 500, "/usr/bin/ninja", "ninja -C build", "/src");
    Process *p = process(40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(roots(), std::vector<Process *>{p});
    ASSERT_EQ(p->first_image.arg_count, 1u);
    EXPECT_EQ(S(p->first_image.args[0]), "ninja -C build");
    EXPECT_EQ(S(capture_string(&cap, p->first_image.cwd)), "/src");
    EXPECT_EQ(p->first_image.tool_kind, TOOL_KIND_BUILD);
    EXPECT_EQ(process_start_time(p), 500);
    EXPECT_EQ(p->flags & PROCESS_FLAG_COLLAPSED, 0);

    attach(41, 40, 510, "/usr/bin/rustc", nullptr);
    Process *r = process(41);
    EXPECT_EQ(r->parent, p);
    // A null command line still yields one argument, an empty one, so args[0] can be read.
    EXPECT_EQ(S(r->first_image.args[0]), "");
    EXPECT_NE(r->flags & PROCESS_FLAG_COLLAPSED, 0);
    // Attaching a child touches its parent, as a fork does: the end of pid 40 moves from 500 to
    // 510.
    EXPECT_EQ(p->end_time, 510);
    // Attaching again with another program sets the bit from scratch.
    attach(41, 40, 520, "/usr/bin/cc", "cc");
    EXPECT_EQ(r->flags & PROCESS_FLAG_COLLAPSED, 0);
    // Attaching a pid that is already live updates its process in place instead of making a second
    // one.
    EXPECT_EQ(process(41), r);
}

TEST_F(Recording, AttachThatUncollapsesDropsTheKeptBlock) {
    attach(40, 0, 100, "/usr/bin/rustc", "rustc");
    fork(41, 40, 110);
    exit(41, 0, 120);
    // This layout is taken while rustc is collapsed, so its child is hidden and the span is 1. The
    // attach at 130 has to discard that result, or the second layout would still report 1.
    capture_layout(&cap);
    Process *p = process(40);
    EXPECT_EQ(p->track_span, 1);
    attach(40, 0, 130, "/usr/bin/sh", "sh");
    capture_layout(&cap);
    EXPECT_EQ(p->track_span, 3); // the child shows again
}

TEST_F(Recording, SiblingsFollowStartTimes) {
    // Children are placed by start time, not arrival: 11 at 300 comes first, 12 at 200 goes before
    // it, 13 at 200 goes between them, and 14 at 150 goes to the front, giving 14, 12, 13, 11.
    fork(10, 1, 100);
    fork(11, 10, 300);
    fork(12, 10, 200);
    fork(13, 10, 200); // equal to 12: stays after it
    fork(14, 10, 150);
    std::vector<I64> pids;
    for (Process *c = process(10)->first_child; c; c = c->next_sibling) pids.push_back(c->pid);
    EXPECT_EQ(pids, (std::vector<I64>{14, 12, 13, 11}));
    EXPECT_EQ(process(10)->first_child->pid, 14);
    EXPECT_EQ(process(10)->last_child->pid, 11);
    // The latest time seen wins, not that of the last fork to arrive, which was 150.
    EXPECT_EQ(process(10)->end_time, 300);
}

TEST_F(Recording, LastEventTimeOnlyGrows) {
    fork(10, 1, 100);
    // An event that arrives late, at 50 after 100, leaves the recording's last time alone but
    // moves the start of its process back to 50.
    file(10, 50, "/x", 1, 0);
    EXPECT_EQ(cap.last_event_time_or_current_time, 100);
    EXPECT_EQ(process_start_time(process(10)), 50);
}

TEST_F(Recording, LogGrowsInChunks) {
    // Exactly 64 events fill the first chunk, and a second chunk is not made until another event
    // needs it.
    for (I64 i = 0; i < 64; i++) exit(1000 + i, 0, i);
    EXPECT_EQ(cap.first_event_chunk, cap.last_event_chunk);
    EXPECT_EQ(cap.first_event_chunk->next, nullptr);
    // Its time equals its index, 64, which keeps time and index the same for the whole log; the
    // check of event 999 relies on that.
    exit(5000, 0, 64); // the 65th event
    EXPECT_NE(cap.first_event_chunk, cap.last_event_chunk);
    EXPECT_EQ(cap.first_event_chunk->next, cap.last_event_chunk);
    EXPECT_EQ(cap.last_event_chunk->events[0].pid, 5000);
    for (I64 i = 65; i < 1000; i++) exit(1000 + i, 0, i);
    EXPECT_EQ(cap.events_count, 1000u);
    // Direct access agrees with the chunk chain.
    U64 i = 0;
    for (EventsChunk *c = cap.first_event_chunk; c; c = c->next) {
        // The last chunk is only partly used: 1000 events are 15 full chunks, 960 events, plus 40,
        // so the walk must also stop at events_count.
        for (U32 k = 0; k < EVENTS_PER_CHUNK && i < cap.events_count; k++, i++) {
            ASSERT_EQ(capture_event_at(&cap, i), &c->events[k]) << i;
        }
    }
    EXPECT_EQ(i, 1000u);
    EXPECT_EQ(capture_event_at(&cap, 999)->time, 999);
    EXPECT_EQ(capture_event_at(&cap, 64)->pid, 5000);
}

TEST_F(Recording, LoggedEventIsACopy) {
    // Pid 10 has no process here, and the event passed in is gone once the helper returns, so the
    // checks below read the log's own record.
    exec(10, 5, "/bin/ls", {"ls", "-l"});
    CaptureEvent *e = capture_event_at(&cap, 0);
    EXPECT_EQ(e->kind, CAPTURE_EVENT_EXEC);
    EXPECT_EQ(e->exec.arg_count, 2u);
    // Logged arguments are plain string set indices, read with string_set_get; the executable goes
    // through capture_string, where 0 stands for no string and gives empty text.
    EXPECT_EQ(S(string_set_get(&cap.strings, e->exec.args[1])), "-l");
    EXPECT_EQ(S(capture_string(&cap, e->exec.executable)), "/bin/ls");
    EXPECT_EQ(S(capture_string(&cap, 0)), "");
}

TEST_F(Recording, LogDeathOnUnknownKind) {
    CaptureEvent e = {};
    e.kind = 6;
    // EXPECT_DEATH runs the call in a child process, so the capture of this test stays as it was
    // for TearDown.
    EXPECT_DEATH(capture_add_event(&cap, &e), "assert failed 'Unreachable!'");
}

TEST(CaptureStatus, Messages) {
    const char *expected[] = {
        "",
        "Recording failed.",
        "Couldn't start recording: The application lacks authorization.",
        "Couldn't start recording: There are too many clients capturing events.",
        "Couldn't start recording: the recorder is not permitted to trace these processes. See Permissions in the "
        "README.",
        "Couldn't connect to the recorder (qrl-extension).",
        "The recorder (qrl-extension) needs to be updated.",
    };
    // The position in the array is the status code, so its seven entries cover 0 to 6 and 7 is the
    // first code that must trap. A new status needs an entry here and a higher code in the death
    // check.
    for (U8 code = 0; code < ARRAY_COUNT(expected); code++) EXPECT_EQ(S(capture_status_message(code)), expected[code]);
    EXPECT_DEATH(capture_status_message(7), "assert failed 'Unreachable!'");
}
