// The details panel: which process it shows, the texts of its sections, copying with
// the overlay, the file pane's lists, rows, sticky headers and splitter, and the
// middle elision of directories on UTF-8 boundaries.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "snoop/capture_session.h"
#include "support/capture_events.h"
#include "support/viewer_app.h"
#include "support/offscreen_frame.h"
#include "viewer/viewer_details.h"

// Feeds made-up capture events into an AppState, builds the details panel from it without a
// window, and checks the resulting box tree by text, place and colour. A test adds events and
// picks a process, calls frame(), then finds boxes through boxes(), with(), value() or section(),
// which read the tree that frame left. Mouse events are queued before a frame and take effect in
// it, so a click needs a frame before it for positions and one after it for its result. The app,
// the copy feedback, the pasteboard text and the capture session outlive a frame, so the fixture
// or the test resets them.
static const I64 T0 = 1700000000000000000ll;

// The last text copied. It is at file level because the hook is a plain function with no place for
// a fixture pointer; SetUp clears it.
static std::string s_pasteboard;
// Takes a copy of exactly count bytes, so a test can compare the text after the frame that copied
// it.
static void pasteboard_hook(Str text) { s_pasteboard.assign((const char *)text.ptr, (size_t)text.count); }

static std::string text_of(const UI_Box *b) { return std::string((const char *)b->text.ptr, (size_t)b->text.count); }

// Appends a box and then its children, depth first, so a list follows the tree's order with
// parents before children. The nth lookups and the joined texts depend on that order. A child list
// ends in a nil box, not in NULL.
static void collect(UI_Box *b, std::vector<UI_Box *> *out) {
    out->push_back(b);
    for (UI_Box *c = b->first; !ui_box_is_nil(c); c = c->next) collect(c, out);
}

class Details : public ::testing::Test {
  protected:
    AppState app;
    // Passed to the panel with each frame; the tests use it to name the hovered process.
    FrameRequests requests;
    // The window in points. frame() gives the root box this size, and expected numbers such as the
    // splitter's 850 (900 less 50) are derived from it.
    F32 width = 900, height = 600;

    void SetUp() override {
        // A fixed advance of 8 points a character lets the tests work out text widths by hand.
        test_app_start(&app, test_measure_fixed);
        app.split_height = 300;
        app.file_io_split_width = 400;
        memset(&requests, 0, sizeof(requests));
        // The feedback is global and lasts a second, so one left by an earlier test could still
        // show its overlay here.
        g_copy_feedback = CopyFeedback{};
        s_pasteboard.clear();
        os_set_pasteboard_hook(pasteboard_hook);
    }
    void TearDown() override {
        // Taken out before the app ends, so that nothing outside this fixture writes to the test's
        // string.
        os_set_pasteboard_hook(NULL);
        test_app_end(&app);
    }
    // Starts an empty recording in the same app, for tests that run a table of cases. The system
    // is a parameter because the titles of the sections and the names of signals depend on it.
    void fresh_capture(U8 os = CAPTURE_OS) {
        // Both pointers lead into the capture's processes, so they are dropped before the capture
        // is freed.
        app.selected_process = NULL;
        requests.hovered_process = NULL;
        capture_free(&app.capture);
        capture_init(&app.capture);
        // The viewer keeps answers about a recording, such as whether it lacks costs; without this
        // call they would carry over to the new one.
        viewer_forget_recording(&app);
        app.capture.os = os;
    }
    void add(CaptureEvent e) { capture_add_event(&app.capture, &e); }
    // Adds a process that was there when recording began. Its parent is 0, so it becomes a root,
    // from which find_in can reach the children forked later.
    void root(I64 pid, I64 time, const char *exe = "/bin/make", const char *command = "make") {
        add(test_known(&app.capture, CAPTURE_EVENT_ATTACH, time, pid, 0, exe, command, "/w"));
    }
    // Walks the siblings in a loop and goes down into the children by recursion, finishing one
    // subtree before the next sibling. The first match in that order is returned, NULL if there is
    // none.
    Process *find_in(Process *p, I64 pid) {
        for (; p; p = p->next_sibling) {
            if (p->pid == pid) return p;
            if (Process *q = find_in(p->first_child, pid)) return q;
        }
        return NULL;
    }
    // A missing pid is reported as a failure but does not stop the test; the caller then gets
    // NULL, which for show() means that nothing is selected.
    Process *process(I64 pid) {
        Process *p = find_in(app.capture.first_root, pid);
        EXPECT_TRUE(p) << pid;
        return p;
    }
    void show(I64 pid) { app.selected_process = process(pid); }

    // Builds and lays out one frame with nothing but the panel in it. Nothing is drawn; the tests
    // read the boxes themselves.
    void frame() {
        ui_begin_frame();
        UI_BoxDesc desc = ui_desc_base();
        desc.size.width = UI_Size{UI_SizeKind_Fixed, width};
        desc.size.height = UI_Size{UI_SizeKind_Fixed, height};
        desc.key_site = UI_KEY_SITE;
        UI_Box *r = ui_box_make(&desc);
        // Layout runs only after the panel is built, so the root's size is set by hand for code
        // that reads it during the build.
        r->final_size = Vec2F32{{width, height}};
        ui_push_parent(r);
        ui_details_panel(&app, &requests);
        ui_pop_parent();
        ui_layout();
        ui_end_frame();
    }
    std::vector<UI_Box *> boxes() {
        std::vector<UI_Box *> all;
        collect(g_ui->root, &all);
        return all;
    }
    // Matches the whole text, and keeps every match in tree order, so a test can also count them,
    // as for the single "Copied!" overlay.
    std::vector<UI_Box *> all_with(const std::string &text) {
        std::vector<UI_Box *> found;
        for (UI_Box *b : boxes()) {
            if (text_of(b) == text) found.push_back(b);
        }
        return found;
    }
    // The nth match counts from 0; NULL when there are fewer.
    UI_Box *with(const std::string &text, size_t nth = 0) {
        std::vector<UI_Box *> found = all_with(text);
        return nth < found.size() ? found[nth] : NULL;
    }
    // The texts in a row's value cell, the nth row so labelled, joined by "|"; "-"
    // when there is no such row.
    std::string value(const std::string &label, size_t nth = 0) {
        size_t seen = 0;
        for (UI_Box *b : boxes()) {
            // A label is known by its fixed width of 140 as well as its text, so a value that
            // happens to read the same is not taken for a label.
            if (text_of(b) != label || b->size.width.kind != UI_SizeKind_Fixed || b->size.width.value != 140) continue;
            // Counts the matching labels passed so far: for nth = 1 the first match is skipped and
            // the second is used.
            if (seen++ != nth) continue;
            std::vector<UI_Box *> inside;
            // The value cell is the label's next sibling. If it holds no text the result is "",
            // which tells an empty cell from a missing row, "-".
            collect(b->next, &inside);
            return joined(inside);
        }
        return "-";
    }
    // The texts of the section so titled, joined by "|"; "-" when there is none.
    std::string section(const std::string &title) {
        for (UI_Box *b : boxes()) {
            // The title is the text of the section's own box, so a box with the same text but no
            // children is passed over. Only the children are collected below, which keeps the
            // title out of the result.
            if (text_of(b) != title || ui_box_is_nil(b->first)) continue;
            std::vector<UI_Box *> inside;
            for (UI_Box *c = b->first; !ui_box_is_nil(c); c = c->next) collect(c, &inside);
            return joined(inside);
        }
        return "-";
    }
    static std::string joined(const std::vector<UI_Box *> &boxes) {
        std::string out;
        for (UI_Box *c : boxes) {
            // Boxes that only arrange others have no text and add no separator: a container
            // holding "a" and "b" gives "a|b".
            if (c->text.count == 0) continue;
            if (!out.empty()) out += "|";
            out += text_of(c);
        }
        return out;
    }
    // The section titles in tree order, for checking which sections are there and how they are
    // ordered. Cost is left out, so the expected lists do not name it.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (UI_Box *b : boxes()) {
            std::string t = text_of(b);
            if (t == "Exit" || t == "Exec" || t == "Fork" || t == "Process Start") out.push_back(t);
        }
        return out;
    }
    static Vec2F32 centre(const UI_Box *b) {
        return Vec2F32{{b->position.x + b->final_size.x / 2, b->position.y + b->final_size.y / 2}};
    }
    // A mouse event with the button up only moves the mouse. The box must have been laid out,
    // since its centre is taken from its final position and size.
    void hover(const UI_Box *b) { ui_add_mouse_event(false, centre(b)); }
    // Press and release are both queued before the next frame, which therefore sees the whole
    // click.
    void click(const UI_Box *b) {
        Vec2F32 p = centre(b);
        ui_add_mouse_event(true, p);
        ui_add_mouse_event(false, p);
    }
    // The splitter has no text, so it is found as the keyed box with the left-right resize cursor.
    // NULL means that there is no file pane.
    UI_Box *file_splitter() {
        for (UI_Box *b : boxes()) {
            if (b->key != 0 && b->cursor == UI_Cursor_ResizeLeftRight) return b;
        }
        return NULL;
    }
};

// ---- Which process, and the status lines ----------------------------------------

TEST_F(Details, StatusLinesWithoutAProcess) {
    root(1, T0);
    // The zoom message replaces the first line, while dropped events add a third one. The lists
    // are compared whole, so an extra line fails too.
    struct Row {
        bool zoom_message, dropped;
        std::vector<std::string> lines;
    } rows[] = {
        {false, false, {"Select or hover a process for details", "1 processes in recording"}},
        {true, false, {"Short process in this range, Zoom in to see it", "1 processes in recording"}},
        {false, true, {"Select or hover a process for details", "1 processes in recording", "Events were dropped"}},
    };
    for (const Row &row : rows) {
        app.show_zoom_message = row.zoom_message;
        app.capture.has_dropped_events = row.dropped;
        frame();
        // The root's first child is the panel's own area, as high as split_height.
        UI_Box *area = g_ui->root->first;
        std::vector<std::string> lines;
        for (UI_Box *b = area->first; !ui_box_is_nil(b); b = b->next) {
            lines.push_back(text_of(b));
            EXPECT_EQ(b->text_align, TEXT_ALIGN_CENTER);
        }
        EXPECT_EQ(lines, row.lines);
        EXPECT_EQ(area->final_size.y, 300);
    }
}

TEST_F(Details, TheSelectionIsShownOverTheHoveredProcess) {
    root(1, T0);
    add(test_fork(T0 + 10, 1, 2));
    struct Row {
        // A pid of 0 stands for no process. In the row {1, 2} both are set and the selection wins.
        I64 selected, hovered;
        const char *pid; // "-": the status lines
    } rows[] = {{0, 2, "2"}, {1, 2, "1"}, {2, 0, "2"}, {0, 0, "-"}};
    for (const Row &row : rows) {
        app.selected_process = row.selected ? process(row.selected) : NULL;
        requests.hovered_process = row.hovered ? process(row.hovered) : NULL;
        frame();
        EXPECT_EQ(value("Process ID"), row.pid) << row.selected << " " << row.hovered;
    }
}

// ---- Sections ---------------------------------------------------------------------

TEST_F(Details, ExitStatusAndLifetime) {
    // Linux wait statuses; a running or stopped process is timed to the recording's now.
    struct Row {
        // In a wait status the low seven bits hold the signal and the next byte the exit code: 3
        // << 8 is exit code 3, and 11 | 0x80 is signal 11 with the core dump bit. A low byte of
        // 0x7f means stopped, with the signal in the byte above: 0x137f gives 0x13, which is 19.
        I64 status; // -1: still running
        U8 forced_kind; // set by hand when non-zero
        const char *exit_status, *lifetime;
        U8 os = OS_LINUX; // the system the recording was made on
    } rows[] = {
        {-1, 0, "Has Not Exited", "5.00 seconds"},
        {0, 0, "0", "2.00 microseconds"},
        {3 << 8, 0, "3", "2.00 microseconds"},
        // Signals by their Linux names; real-time ones, and another system's, by number.
        {9, 0, "Terminated with signal: 9 (SIGKILL)", "2.00 microseconds"},
        {11 | 0x80, 0, "Terminated with signal: 11 (SIGSEGV)", "2.00 microseconds"}, // with a core dump
        {1, 0, "Terminated with signal: 1 (SIGHUP)", "2.00 microseconds"},
        {31, 0, "Terminated with signal: 31 (SIGSYS)", "2.00 microseconds"},
        {40, 0, "Terminated with signal: 40", "2.00 microseconds"},
        {0x137f, 0, "Stopped with Signal 19 (SIGSTOP)", "5.00 seconds"},
        {9, 0, "Terminated with signal: 9", "2.00 microseconds", OS_MACOS},
        {0, 7, "", "-"}, // a kind we do not know: the value cell stays empty
    };
    for (const Row &row : rows) {
        fresh_capture();
        app.capture.os = row.os;
        root(1, T0);
        if (row.status >= 0) add(test_exit(T0 + 2000, 1, row.status));
        // Set after the events, so a process that has not ended is timed to exactly five seconds,
        // whatever times the events had.
        app.capture.last_event_time_or_current_time = T0 + 5000000000ll;
        // Overwrites the kind after the event has been taken in, since no status in the table
        // leads to this one.
        if (row.forced_kind) process(1)->exit_kind = row.forced_kind;
        show(1);
        frame();
        EXPECT_EQ(value("Exit Status"), row.exit_status) << row.status;
        // Here "-" means that the lifetime is not compared, unlike in the results of value(),
        // where it means a missing row.
        if (strcmp(row.lifetime, "-") != 0) {
            EXPECT_EQ(value("Process Lifetime"), row.lifetime) << row.status;
        }
        EXPECT_EQ(value("Note"), "-");
    }
    // Still running: the lifetime grows with the recording's current time.
    fresh_capture();
    root(1, T0);
    show(1);
    app.capture.last_event_time_or_current_time = T0 + 7500000000ll;
    frame();
    EXPECT_EQ(value("Process Lifetime"), "7.50 seconds");
}

// What a process cost: processor time and its split, how many processors it kept busy
// over its lifetime, peak memory, the bytes it moved when they are known; and, where
// nothing is known, why.
TEST_F(Details, WhatAProcessCostOrWhyThatIsNotKnown) {
    // Both count nanoseconds when used for times, and M doubles as a million bytes for memory: 312
    // * M is 312 MB, and 7 * 1000 * M is 7 GB.
    const I64 S = 1000000000ll, M = 1000000ll;
    // The fields are user time, system time, peak memory, bytes read and bytes written, and -1 is
    // unknown. Use is processor time over lifetime: 1200 + 300 ms in 1 s is 1.5 processors, 40 + 5
    // ms in 100 ms is 45%, and 2010 ms in 2 s is 1.005, still shown as 100%.
    const ProcessResources none = {-1, -1, -1, -1, -1};
    struct Row {
        const char *name;
        I64 lifetime;           // -1: still running at the recording's end (10 s after its start)
        ProcessResources costs; // all -1: none recorded
        bool others_have_costs; // another process of the recording has some
        bool live;              // the recording is still being made
        const char *time, *use, *memory, *read, *written; // the rows; "-": no such row
        const char *cost;       // the whole section
        bool old_maker = false; // made by a Quorlin that did not keep costs
    } rows[] = {
        {"multi-threaded", 1 * S, {1200 * M, 300 * M, 312 * M, 2500000, -1}, true, false,
         "1.5 s (user 1.2 s, system 300 ms)", "1.5 processors", "312 MB", "2.5 MB", "-", nullptr},
        {"a share of one processor", 100 * M, {40 * M, 5 * M, 1234, 0, 999999}, true, false,
         "45 ms (user 40 ms, system 5 ms)", "45%", "1.23 kB", "0 B", "1 MB", nullptr},
        {"hardly busy, memory unknown", 1 * S, {1 * M, 0, -1, -1, -1}, false, false, "1 ms (user 1 ms, system 0 s)",
         "0.1%", "not known", "-", "-", nullptr},
        {"one processor, rounded", 2 * S, {2010 * M, 0, 7 * 1000 * M, -1, -1}, false, false,
         "2.01 s (user 2.01 s, system 0 s)", "100%", "7 GB", "-", "-", nullptr},
        {"processor time unknown", 1 * S, {-1, -1, 5000, -1, -1}, false, false, "not known", "-", "5 kB", "-", "-",
         nullptr},
        {"still running", -1, none, true, false, "-", "-", "-", "-", "-", "Still running when the recording ended"},
        {"still running, live", -1, none, true, true, "-", "-", "-", "-", "-", "Still running"},
        {"an old recording", 1 * S, none, false, false, "-", "-", "-", "-", "-",
         "Not recorded: this recording was made before Quorlin kept what processes cost", true},
        {"none sent by the recorder", 1 * S, none, false, false, "-", "-", "-", "-", "-",
         "Not recorded: the recorder sent none (an older qrl-extension than this Quorlin?)"},
        {"the recorder could not read it", 1 * S, none, true, false, "-", "-", "-", "-", "-",
         "Not known: the recorder could not read it"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh_capture();
        if (row.old_maker) app.capture.app_version = CaptureVersion{0, 14, 0};
        root(1, T0);
        // The second process is there only to give the recording costs or not. That decides
        // between "the recorder could not read it" and "the recorder sent none" for the first one.
        add(test_fork(T0 + 10, 1, 2));
        if (row.others_have_costs) {
            ProcessResources some = {1000, 1000, 4096, -1, -1};
            CaptureEvent e = test_exit(T0 + 20, 2, 0);
            // The numbers are stored in the capture and the event carries what the push returns,
            // so this must follow fresh_capture().
            e.exit.resources = capture_push_resources(&app.capture, &some);
            add(e);
        } else {
            add(test_exit(T0 + 20, 2, 0));
        }
        // A process that is still running gets no exit event, and so no place for its costs.
        if (row.lifetime >= 0) {
            CaptureEvent e = test_exit(T0 + row.lifetime, 1, 0);
            e.exit.resources = capture_push_resources(&app.capture, &row.costs);
            add(e);
        }
        app.capture.last_event_time_or_current_time = T0 + 10 * S;
        // The recording counts as live when the session is recording into this very capture, so
        // both fields are set.
        g_capture_session.recording = row.live;
        g_capture_session.capture = row.live ? &app.capture : NULL;
        show(1);
        frame();
        // Cleared before the checks, so the next row and later tests do not find a session
        // pointing at this capture. The checks read boxes that are already built.
        g_capture_session = CaptureSession{};
        EXPECT_EQ(value("Processor Time"), row.time);
        EXPECT_EQ(value("Processor Use"), row.use);
        EXPECT_EQ(value("Peak Memory"), row.memory);
        EXPECT_EQ(value("Bytes Read"), row.read);
        EXPECT_EQ(value("Bytes Written"), row.written);
        // The whole section is compared only where it holds a reason instead of rows.
        if (row.cost) {
            EXPECT_EQ(section("Cost"), row.cost);
        }
    }
}

TEST_F(Details, WhetherTheRecordingHasCostsIsLearntAsEventsCome) {
    // Ended processes without costs: an old recording, until one with costs comes.
    root(1, T0);
    add(test_fork(T0 + 10, 1, 2));
    add(test_exit(T0 + 20, 2, 0));
    EXPECT_TRUE(viewer_recording_lacks_costs(&app));
    add(test_fork(T0 + 30, 1, 3));
    // One known number is enough for the recording to count as having costs.
    ProcessResources some = {1000, -1, -1, -1, -1};
    CaptureEvent e = test_exit(T0 + 40, 3, 0);
    e.exit.resources = capture_push_resources(&app.capture, &some);
    add(e);
    // The first answer was given before this event came, so it must not be kept as final.
    EXPECT_FALSE(viewer_recording_lacks_costs(&app));
    // Another recording is read afresh, and one where nothing ended lacks nothing yet.
    fresh_capture();
    root(1, T0);
    EXPECT_FALSE(viewer_recording_lacks_costs(&app));
    add(test_exit(T0 + 20, 1, 0));
    EXPECT_TRUE(viewer_recording_lacks_costs(&app));
}

TEST_F(Details, OutlivedParentProcess) {
    // The note needs proof that the child was there after its parent's end: its own later exit or,
    // while it runs, a later event.
    struct Row {
        const char *name;
        I64 parent_exit, child_exit, child_late_file; // 0: none
        bool note;
    } rows[] = {
        {"parent ended first", T0 + 1000, T0 + 2000, 0, true},
        {"parent ended last", T0 + 3000, T0 + 2000, 0, false},
        {"parent running", 0, T0 + 2000, 0, false},
        {"child running, seen after the parent's end", T0 + 1000, 0, T0 + 5000, true},
        {"child running, not seen after it", T0 + 1000, 0, 0, false},
    };
    for (const Row &row : rows) {
        fresh_capture();
        root(1, T0);
        add(test_fork(T0 + 100, 1, 2));
        if (row.parent_exit) add(test_exit(row.parent_exit, 1, 0));
        if (row.child_late_file) add(test_file(&app.capture, row.child_late_file, 2, "/tmp/x", true, false));
        if (row.child_exit) add(test_exit(row.child_exit, 2, 0));
        // The clock is past the parent's end in every row, yet the last row expects no note: time
        // going by does not show that a running child was still there.
        app.capture.last_event_time_or_current_time = T0 + 9000;
        show(2);
        frame();
        EXPECT_EQ(value("Note"), row.note ? "Outlived Parent Process" : "-") << row.name;
    }
}

TEST_F(Details, ExecSectionsNewestFirstThenFork) {
    root(1, T0);
    add(test_fork(T0 + 1000, 1, 2));
    add(test_exec(&app.capture, T0 + 2000, 2, "/bin/sh", {"sh", "-c", "x"}));
    add(test_exec(&app.capture, T0 + 5000, 2, "/usr/bin/cc", {"cc", "a.c"}));
    add(test_exec(&app.capture, T0 + 9000, 2, "/usr/bin/ld", {}, NULL));
    add(test_exit(T0 + 20000, 2, 0));
    show(2);
    frame();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Exit", "Exec", "Exec", "Exec", "Fork"}));
    // A program's time runs to the next exec, and the newest one's to the exit: 20000 - 9000 is 11
    // microseconds, 9000 - 5000 is 4 and 5000 - 2000 is 3. The fork at 1000 leaves 1000 ns to the
    // first exec.
    struct Row {
        const char *duration, *cwd, *executable, *command;
    } rows[] = {
        {"11.00 microseconds", "-", "/usr/bin/ld", "-"}, // newest: to the process's end
        {"4.00 microseconds", "/work", "/usr/bin/cc", "cc a.c"},
        {"3.00 microseconds", "/work", "/bin/sh", "sh -c x"},
    };
    // Rows left out shift the later sections' rows of the same label: count them.
    size_t cwd_n = 0, command_n = 0;
    for (size_t i = 0; i < 3; i++) {
        const Row &row = rows[i];
        EXPECT_EQ(value("Duration", i), row.duration) << i;
        EXPECT_EQ(value("Executable", i), row.executable) << i;
        if (strcmp(row.cwd, "-") != 0) {
            // Advances only for sections that have the row. The newest section has no working
            // directory, so the second section's is number 0.
            EXPECT_EQ(value("Working Directory", cwd_n++), row.cwd) << i;
        }
        if (strcmp(row.command, "-") != 0) {
            EXPECT_EQ(value("Command", command_n++), row.command) << i;
        }
    }
    // Only two of the three sections have these rows, so a third is not found. This is what shows
    // that the newest section left its own out.
    EXPECT_EQ(value("Working Directory", 2), "-");
    EXPECT_EQ(value("Command", 2), "-");
    EXPECT_EQ(value("Time To First Exec"), "1000 nanoseconds");
    EXPECT_EQ(value("Forking Executable"), "/bin/make"); // inherited from the parent
    EXPECT_EQ(value("Process ID"), "2");

    // No exec: no "Exec" section, no "Time To First Exec"; no executable: "unknown".
    fresh_capture();
    root(1, T0, NULL, "make");
    show(1);
    frame();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Exit", "Fork"}));
    EXPECT_EQ(value("Time To First Exec"), "-");
    EXPECT_EQ(value("Forking Executable"), "unknown");
}

TEST_F(Details, ProcessStartAndTheTruncatedCommand) {
    // Only a length of exactly 1024 is marked as truncated; one more or one less is shown as it
    // is.
    struct Row {
        I64 length;
        bool truncated;
    } rows[] = {{1023, false}, {1024, true}, {1025, false}, {5, false}};
    for (const Row &row : rows) {
        fresh_capture(OS_WINDOWS);
        std::string command(row.length, 'c');
        root(1, T0, "C:\\bin\\cl.exe", command.c_str());
        add(test_exec(&app.capture, T0 + 10, 1, "C:\\bin\\link.exe", {"link"})); // no "Exec" on this system
        show(1);
        frame();
        EXPECT_EQ(titles(), (std::vector<std::string>{"Exit", "Process Start"})) << row.length;
        EXPECT_EQ(value("Executable"), "C:\\bin\\cl.exe");
        EXPECT_EQ(value("Working Directory"), "/w");
        // The remark is a second text in the same value cell, hence the "|" between them.
        EXPECT_EQ(value("Command"), row.truncated ? command + "|(command truncated)" : command) << row.length;
        EXPECT_EQ(value("Process ID"), "1");
    }
    // An empty command leaves its row out.
    fresh_capture(OS_WINDOWS);
    root(1, T0, "C:\\bin\\cl.exe", NULL);
    show(1);
    frame();
    EXPECT_EQ(value("Command"), "-");
}

TEST_F(Details, DurationsShowTheirNanosecondsWhileHovered) {
    // A duration already shown in nanoseconds gains nothing when hovered, so 1000 ns reads the
    // same both ways.
    struct Row {
        I64 lifetime;
        const char *plain, *hovered;
    } rows[] = {
        {1500, "1.50 microseconds", "1.50 microseconds (1500 ns)"},
        {1000, "1000 nanoseconds", "1000 nanoseconds"},
        {2500000000ll, "2.50 seconds", "2.50 seconds (2500000000 ns)"},
    };
    for (const Row &row : rows) {
        fresh_capture();
        root(1, T0);
        add(test_exit(T0 + row.lifetime, 1, 0));
        show(1);
        frame();
        EXPECT_EQ(value("Process Lifetime"), row.plain);
        // The mouse goes over the value cell, the label's next sibling, not over the label.
        hover(with("Process Lifetime")->next);
        frame();
        frame();
        EXPECT_EQ(value("Process Lifetime"), row.hovered);
        // Near the bottom of the 600 point window, off the value, so the next row of the table
        // starts with nothing hovered.
        ui_add_mouse_event(false, Vec2F32{{0, 590}}); // away
        frame();
    }
}

// ---- Copying ----------------------------------------------------------------------

TEST_F(Details, ClickingAValueCopiesItUnderTheOverlayForASecond) {
    root(1, T0);
    add(test_fork(T0 + 10, 1, 42));
    add(test_exec(&app.capture, T0 + 20, 42, "/usr/bin/cc", {"cc", "-c", "a.c"}));
    show(42);
    app.split_height = 580; // every section in view
    frame();
    EXPECT_EQ(with("Copied!"), nullptr);

    click(with("42"));
    frame();
    EXPECT_EQ(s_pasteboard, "42");
    UI_Box *pid = all_with("42").back();
    EXPECT_EQ(pid->text_color.w, 0); // hidden, keeping its place
    ASSERT_EQ(all_with("Copied!").size(), 1u);
    // The overlay lies two levels below the value's box, which keeps its size and place in the
    // row.
    EXPECT_EQ(with("Copied!")->parent->parent, pid);
    // More frames are asked for, so the overlay can go away even when no input comes.
    EXPECT_GE(app.frames_to_draw, 1);

    // Another value takes the overlay.
    click(with("cc -c a.c"));
    frame();
    EXPECT_EQ(s_pasteboard, "cc -c a.c");
    // There is one feedback for the whole panel, so a second copy moves the overlay and the first
    // value's text comes back.
    ASSERT_EQ(all_with("Copied!").size(), 1u);
    EXPECT_EQ(with("Copied!")->parent->parent, with("cc -c a.c"));
    EXPECT_EQ(with("42")->text_color.w, 1);

    // Gone from the first frame after its second.
    g_copy_feedback.copied_at_us -= DETAILS_COPIED_US + 1;
    frame();
    EXPECT_EQ(with("Copied!"), nullptr);
    EXPECT_EQ(with("cc -c a.c")->text_color.w, 1);
}

TEST_F(Details, HideTextReachesEveryDescendant) {
    ui_begin_frame();
    UI_BoxDesc desc = ui_desc_base();
    UI_Box *top = ui_box_make(&desc);
    ui_push_parent(top);
    // The inner box holds two more and a third follows beside it, so with the top there are five
    // boxes on three levels. Hiding only the direct children would miss the innermost two.
    ui_push_parent(ui_box_make(&desc));
    ui_box_make(&desc);
    ui_box_make(&desc);
    ui_pop_parent();
    ui_box_make(&desc);
    ui_pop_parent();
    UI_Box *sibling = ui_box_make(&desc); // a sibling of `top` keeps its text
    // Works on the children already there, so it is called after they are made.
    ui_hide_text(top);
    std::vector<UI_Box *> inside;
    collect(top, &inside);
    EXPECT_EQ(inside.size(), 5u);
    for (UI_Box *b : inside) EXPECT_EQ(b->text_color.w, 0);
    EXPECT_EQ(sibling->text_color.w, 1);
    ui_end_frame();
}

// ---- The file pane ----------------------------------------------------------------

TEST_F(Details, FileListHeadersCountTheirFiles) {
    // One file is enough to show the pane, and then both headers appear, the empty list's with a
    // count of 0. A count of one takes the singular.
    struct Row {
        int reads, writes;
        const char *read_header, *written_header; // NULL: no pane at all
    } rows[] = {
        {1, 0, "1 file read", "0 files written"},
        {0, 3, "0 files read", "3 files written"},
        {2, 1, "2 files read", "1 file written"},
        {0, 0, NULL, NULL},
    };
    for (const Row &row : rows) {
        fresh_capture();
        root(1, T0);
        for (int i = 0; i < row.reads; i++) {
            add(test_file(&app.capture, T0 + 1 + i, 1, ("/src/r" + std::to_string(i)).c_str(), true, false));
        }
        for (int i = 0; i < row.writes; i++) {
            add(test_file(&app.capture, T0 + 1 + i, 1, ("/out/w" + std::to_string(i)).c_str(), false, true));
        }
        show(1);
        frame();
        if (!row.read_header) {
            EXPECT_EQ(file_splitter(), nullptr);
            EXPECT_EQ(with("0 files read"), nullptr);
            continue;
        }
        ASSERT_NE(file_splitter(), nullptr);
        UI_Box *read = with(row.read_header), *written = with(row.written_header);
        ASSERT_TRUE(read && written) << row.read_header;
        // Headers at 0 and after the read rows, relative to the pane.
        EXPECT_EQ(written->parent->position.y - read->parent->position.y, 28 + 24 * row.reads);
    }
}

TEST_F(Details, OnlyVisibleRowsAreBuiltAndHeadersStick) {
    root(1, T0);
    for (int i = 0; i < 1000; i++) {
        add(test_file(&app.capture, T0 + 1 + i, 1, ("/src/f" + std::to_string(i) + ".c").c_str(), true, false));
    }
    for (int i = 0; i < 20; i++) {
        add(test_file(&app.capture, T0 + 1 + i, 1, ("/out/o" + std::to_string(i)).c_str(), false, true));
    }
    show(1);
    frame();
    frame();
    auto numbers = [&]() {
        std::vector<int> out;
        for (UI_Box *b : boxes()) {
            // A file row is a keyed box with a fixed height of 24; its first child holds the row's
            // number.
            if (b->key != 0 && b->size.height.kind == UI_SizeKind_Fixed && b->size.height.value == 24) {
                out.push_back(atoi(text_of(b->first).c_str()));
            }
        }
        return out;
    };
    UI_Box *header = with("1000 files read")->parent;
    UI_Box *pane = header->parent;
    std::vector<int> shown = numbers();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 1);
    // 600 / 24 is 25 rows in the window's height, and two more allow for rows cut off at the top
    // and the bottom.
    EXPECT_LE(shown.size(), (size_t)(600 / 24 + 2)); // the window's height, not a thousand rows
    EXPECT_FALSE(header->flags & UI_BoxFlag_DropShadow);

    // Row n starts at 28 + 24 * (n - 1). At 2400 the top lies in row 99, which spans 2380 to 2404.
    // At 24010 it lies in row 1000, and the next header, at 24028, is only 18 points down, so the
    // stuck header of 28 is pushed up by 10.
    struct Row {
        F32 offset;
        int first_row;     // the first row built
        F32 header_y;      // of "1000 files read", relative to the pane's top
        bool shadow;
    } rows[] = {
        {2400, 99, 0, true},       // rows 99.. under the header stuck at the top
        {24010, 1000, -10, true},  // the end of its list pushes it up
        {0, 1, 0, false},
    };
    for (const Row &row : rows) {
        // The offset is stored on the box, which takes it into the next frame; that frame decides
        // from it which rows to build.
        pane->view_offset.y = row.offset;
        frame();
        // Looked up again, since the checks need the boxes of the frame just built.
        header = with("1000 files read")->parent;
        pane = header->parent;
        shown = numbers();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), row.first_row) << row.offset;
        EXPECT_EQ(header->position.y - pane->position.y, row.header_y) << row.offset;
        EXPECT_EQ((header->flags & UI_BoxFlag_DropShadow) != 0, row.shadow) << row.offset;
        // Counts the rows that were not built as well: two headers of 28, 1000 rows read and 20
        // rows written (480 points). Scrolling therefore covers the full lists.
        EXPECT_EQ(pane->content_size.y, 28 + 24000 + 28 + 480);
    }
}

TEST_F(Details, RowsAlternateAndFollowTheMouse) {
    // The pid is 7 so that the texts "1", "2" and "3" find the row numbers and not the process ID.
    root(7, T0);
    for (int i = 0; i < 3; i++) {
        add(test_file(&app.capture, T0 + 1 + i, 7, ("/src/f" + std::to_string(i)).c_str(), true, false));
    }
    show(7);
    frame();
    auto row = [&](const char *number) { return with(number)->parent; };
    EXPECT_EQ(row("1")->background_color.x, 1.0f);
    EXPECT_EQ(row("2")->background_color.x, 0.98f);
    EXPECT_EQ(row("3")->background_color.x, 1.0f);
    hover(row("2"));
    frame();
    EXPECT_EQ(row("2")->background_color.x, 0.92f);
    EXPECT_EQ(row("1")->background_color.x, 1.0f);
    // The button goes down without being released, so the frame sees the row held.
    ui_add_mouse_event(true, centre(row("2")));
    frame();
    EXPECT_EQ(row("2")->background_color.x, 0.85f);
}

TEST_F(Details, ThePaneKeepsItsScrollAcrossProcessesTheSectionsDoNot) {
    root(1, T0);
    add(test_fork(T0 + 1, 1, 2));
    // Both processes have the same number of files, so an offset of 500 is within range for either
    // and would not change by being clamped.
    for (I64 pid = 1; pid <= 2; pid++) {
        for (int i = 0; i < 100; i++) {
            add(test_file(&app.capture, T0 + 2 + i, pid, ("/src/f" + std::to_string(i)).c_str(), true, false));
        }
    }
    app.split_height = 100; // the sections overflow too
    show(1);
    frame();
    frame();
    // From the header's text the first parent is the header and the second the scrolling pane.
    with("100 files read")->parent->parent->view_offset.y = 500;
    with("Exit")->parent->view_offset.y = 40;
    frame();
    // Shows that an offset of 40 survives a frame, so the 0 found below comes from the change of
    // process.
    EXPECT_EQ(with("Exit")->parent->view_offset.y, 40);
    show(2);
    frame();
    EXPECT_EQ(value("Process ID"), "2");
    EXPECT_EQ(with("100 files read")->parent->parent->view_offset.y, 500);
    EXPECT_EQ(with("Exit")->parent->view_offset.y, 0);
}

TEST_F(Details, FileSplitterKeepsBothSidesFiftyPointsWide) {
    root(1, T0);
    add(test_file(&app.capture, T0 + 1, 1, "/src/a.c", true, false));
    show(1);
    app.file_io_split_width = 10; // raised when not dragged
    frame();
    EXPECT_EQ(app.file_io_split_width, 50);
    frame();
    UI_Box *splitter = file_splitter();
    ASSERT_NE(splitter, nullptr);
    // The press on the splitter starts the drag. The later events keep the button down and only
    // move the mouse.
    ui_add_mouse_event(true, centre(splitter));
    struct Row {
        // The pane is on the right, so its width shrinks as the mouse moves right: at 500 it is
        // 396. At 880 too little would be left and it stays at 50; at 10 it stops at 850, leaving
        // 50 for the sections.
        F32 mouse_x;
        I32 width;
    } rows[] = {{2000, 50}, {-100, 850}, {500, 396}, {880, 50}, {10, 850}};
    for (const Row &row : rows) {
        ui_add_mouse_event(true, Vec2F32{{row.mouse_x, 100}});
        frame();
        EXPECT_EQ(app.file_io_split_width, row.width) << row.mouse_x;
        // The drag sets the width in one frame; this second one is laid out with it.
        frame();
        EXPECT_EQ(with("1 file read")->parent->parent->final_size.x, row.width) << row.mouse_x;
    }
    ui_add_mouse_event(false, Vec2F32{{10, 100}});
    frame();
    EXPECT_EQ(app.file_io_split_width, 850); // kept after the release
}

TEST_F(Details, FileRowsShortenTheDirectoryAndCopyTheWholePath) {
    root(7, T0);
    const char *path = "/home/user/projects/quorlin/src/viewer/viewer_details.cpp";
    add(test_file(&app.capture, T0 + 1, 7, path, true, false));
    show(7);
    // The directory gets the pane less the number (8 + 10), 24 and the base (18 x 8).
    struct Row {
        I32 pane;
        const char *dir;
    } rows[] = {
        {600, "/home/user/projects/quorlin/src/viewer/"},
        {210, "/…/"}, // 24 points
        {200, "…"}, // 14 points
        {190, ""},  // 4 points: not even "…"
        {50, ""},
    };
    for (const Row &row : rows) {
        app.file_io_split_width = row.pane;
        frame();
        UI_Box *base = with("viewer_details.cpp");
        ASSERT_NE(base, nullptr);
        // The directory's box comes just before the base name's and is there even when its text is
        // empty.
        EXPECT_EQ(text_of(base->prev), row.dir) << row.pane;
        EXPECT_EQ(base->text_color.x, 0);
        EXPECT_EQ(base->prev->text_color.x, 0.5f);
    }
    UI_Box *number = with("1");
    ASSERT_NE(number, nullptr);
    click(number); // anywhere on the row
    frame();
    // The pane is still 50 wide here, with no directory shown, yet the whole path is copied.
    EXPECT_EQ(s_pasteboard, path);
    UI_Box *copied = with("Copied!");
    ASSERT_NE(copied, nullptr);
    // The overlay covers the path only. The box two levels above it holds the directory and then
    // the base name, while the number lies outside and keeps its colour.
    UI_Box *path_box = copied->parent->parent;
    EXPECT_EQ(path_box->first->next->text.count > 0 ? text_of(path_box->first->next) : "", "viewer_details.cpp");
    EXPECT_EQ(path_box->first->next->text_color.w, 0);
    EXPECT_EQ(with("1")->text_color.w, 1); // the number stays
}

// ---- Elision ----------------------------------------------------------------------

static F32 width_of(Str s) { return g_ui->text_measure_func(s, false, 1e9f).x; }

static bool valid_utf8(Str s) {
    for (I64 i = 0; i < s.count;) {
        Utf8Decode d = utf8_decode(s.ptr + i, s.count - i);
        // An advance of 0 counts as invalid too; without that check the loop would not end.
        if (d.codepoint == UTF8_INVALID || d.advance == 0) return false;
        i += d.advance;
    }
    return true;
}

// Every width from nothing to the whole: the result fits, never splits a sequence, and
// is a head of the text, "…", and a tail of it.
static void check_elision(const char *text) {
    Str dir = str_from_cstr(text);
    Str ellipsis = str_lit("…");
    // Measured with the function now in use, so the same check serves the fixed widths and the
    // real typeface.
    F32 full = width_of(dir);
    // Goes a little past the full width, to cover the widths at which the text is returned
    // unchanged.
    for (F32 w = 0; w <= full + 8; w += 1) {
        Str out = ui_elide_middle(dir, w);
        std::string o((const char *)out.ptr, (size_t)out.count);
        if (full <= w) {
            EXPECT_EQ(o, text);
            continue;
        }
        // When not even "…" fits, the result is empty and there is no head or tail to compare.
        if (width_of(ellipsis) > w) {
            EXPECT_EQ(o, "") << text << " at " << w;
            continue;
        }
        EXPECT_LE(width_of(out), w) << text << " at " << w;
        EXPECT_TRUE(valid_utf8(out)) << text << " at " << w << ": " << o;
        size_t at = o.find("…");
        ASSERT_NE(at, std::string::npos) << text << " at " << w;
        // "…" takes three bytes in UTF-8, so the tail begins three bytes after it. None of the
        // texts contains one of its own, so the first one found is the cut.
        std::string head = o.substr(0, at), tail = o.substr(at + 3);
        EXPECT_EQ(std::string(text).substr(0, head.size()), head) << text << " at " << w;
        // The length is checked first, because the subtraction is unsigned and would wrap around
        // for a tail longer than the text.
        EXPECT_TRUE(tail.size() <= strlen(text) && std::string(text).substr(strlen(text) - tail.size()) == tail)
            << text << " at " << w << ": " << o;
    }
}

static const char *k_elision_texts[] = {
    "/home/user/projects/",
    "/ααααααα/ββββββ/",         // two-byte sequences all through
    "/home/日本語のディレクトリ/", // three-byte
    "/x/😀😀😀😀😀/y/",             // four-byte
    "é/é/é/é/é/é/é/é/é/",
    "/a/ü/",
    "ab",
};

TEST_F(Details, ElisionCutsOnlyBetweenSequences) {
    for (const char *text : k_elision_texts) check_elision(text);
    // A short text that still fits after "…" gets no longer, and a long one keeps
    // about as much of its head as of its tail.
    Str out = ui_elide_middle(str_lit("/0123456789/abcdefghij/"), 8 * 11);
    // 88 points hold eleven characters of 8: one for "…" and five on each side.
    EXPECT_EQ(std::string((const char *)out.ptr, (size_t)out.count), "/0123…ghij/");
}

TEST_F(Details, ElisionOfBrokenBytesNeverCrashes) {
    // Continuation bytes with no lead, bytes that UTF-8 does not use, and sequences cut short, at
    // the end of the text and in the middle.
    const char *texts[] = {"\x80\x80\x80\x80\x80\x80\x80\x80", "/\xff\xfe/\xc3/\xe2\x82/", "\xf0\x9f\x98/abc/\x80\x80"};
    for (const char *text : texts) {
        Str dir = str_from_cstr(text);
        for (F32 w = 0; w <= 80; w += 1) {
            Str out = ui_elide_middle(dir, w);
            // Elision takes bytes away and adds at most the three of "…". Nothing more is asked of
            // the result, since such input has no proper characters to keep whole.
            EXPECT_LE(out.count, dir.count + 3);
        }
    }
}

TEST_F(Details, ElisionWithTheRealTypeface) {
    std::string error;
    if (!test_offscreen_start(&error)) GTEST_SKIP() << error;
    // Real glyphs differ in width, so a cut cannot be checked by counting characters; each result
    // is measured instead.
    app.uistate.text_measure_func = text_measure;
    for (const char *text : k_elision_texts) check_elision(text);
}
