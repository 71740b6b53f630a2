// The main screen: the start card for each recorder state with the launcher instructions
// and the version lines, the waiting card while a recording has no process yet, and,
// over a hand-made recording, the top bar's collapse and zoom controls, selecting bars
// and the splitter over the details area. Frames go through viewer_frame (drawn into
// the renderer's instances offscreen); boxes are found by their text after a frame.
#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "snoop/capture_session.h"
#include "support/capture_events.h"
#include "support/offscreen_frame.h"
#include "support/viewer_app.h"
#include "viewer/viewer.h"
#include "viewer/viewer_details.h"

static const I64 T0 = 1700000000000000000ll;
static const I64 MS = 1000000;
static const char *const MINUS = "\xE2\x88\x92";

static std::string s_pasteboard;
static void pasteboard_hook(Str text) { s_pasteboard.assign((const char *)text.ptr, (size_t)text.count); }

static std::vector<U8> s_states_set;
static void record_state(U8 state) { s_states_set.push_back(state); }

static std::string text_of(const UI_Box *b) { return std::string((const char *)b->text.ptr, (size_t)b->text.count); }

static void collect(UI_Box *b, std::vector<UI_Box *> *out) {
    if (ui_box_is_nil(b)) return;
    out->push_back(b);
    for (UI_Box *c = b->first; !ui_box_is_nil(c); c = c->next) collect(c, out);
}

static bool grey_is(Vec4F32 c, F32 g) {
    return fabsf(c.x - g) < 1e-6f && fabsf(c.y - g) < 1e-6f && fabsf(c.z - g) < 1e-6f && c.w == 1;
}

class Screen : public ::testing::Test {
  protected:
    AppState app;
    F32 width = 1000, height = 600;
    ViewerShell saved_shell;
    bool saved_recording = false;

    void SetUp() override {
        std::string error;
        if (!test_offscreen_start(&error)) GTEST_SKIP() << error;
        test_app_start(&app, test_measure_fixed);
        app.scale_x = 1e-6; // a point a millisecond
        saved_shell = g_viewer_shell;
        saved_recording = g_capture_session.recording;
        g_viewer_shell.extension_state = ExtensionStateReady;
        g_viewer_shell.launcher_path = str_lit("/opt/quorlin/bin/qrl");
        g_viewer_shell.set_extension_state = record_state;
        g_copy_feedback = CopyFeedback{};
        s_states_set.clear();
        s_pasteboard.clear();
        os_set_pasteboard_hook(pasteboard_hook);
    }
    void TearDown() override {
        if (!g_ui) return; // skipped
        os_set_pasteboard_hook(NULL);
        g_capture_session.recording = saved_recording;
        g_viewer_shell = saved_shell;
        test_app_end(&app);
    }

    // make (1) from 0 to 1000 ms runs cc (2) from 200 to 400 ms and ld (3) from 500 to
    // 900 ms, which runs as (4) from 600 to 800 ms.
    void record_build(I64 collapsed = 0) {
        std::vector<CaptureEvent> events = {
            test_known(&app.capture, CAPTURE_EVENT_ATTACH, T0, 1, 0, "/usr/bin/make", "make", "/w"),
            test_fork(T0 + 200 * MS, 1, 2),
            test_exec(&app.capture, T0 + 200 * MS, 2, "/usr/bin/cc"),
            test_exit(T0 + 400 * MS, 2, 0),
            test_fork(T0 + 500 * MS, 1, 3),
            test_exec(&app.capture, T0 + 500 * MS, 3, "/usr/bin/ld"),
            test_fork(T0 + 600 * MS, 3, 4),
            test_exec(&app.capture, T0 + 600 * MS, 4, "/usr/bin/as"),
            test_exit(T0 + 800 * MS, 4, 0),
            test_exit(T0 + 900 * MS, 3, 0),
            test_exit(T0 + 1000 * MS, 1, 0),
        };
        for (const CaptureEvent &e : events) capture_add_event(&app.capture, &e);
        if (collapsed) process(collapsed)->flags |= PROCESS_FLAG_COLLAPSED;
        capture_layout(&app.capture);
    }
    static Process *find_in(Process *p, I64 pid) {
        for (; p; p = p->next_sibling) {
            if (p->pid == pid) return p;
            if (Process *q = find_in(p->first_child, pid)) return q;
        }
        return NULL;
    }
    Process *process(I64 pid) {
        if (pid == 0) return NULL;
        Process *p = find_in(app.capture.first_root, pid);
        EXPECT_TRUE(p) << pid;
        return p;
    }

    void frame() {
        draw_begin_frame();
        viewer_frame(&app, width, height);
    }
    // Two frames: the second sees the first one's sizes.
    void settle() {
        frame();
        frame();
    }
    std::vector<UI_Box *> boxes() {
        std::vector<UI_Box *> all;
        collect(g_ui->root, &all);
        return all;
    }
    UI_Box *with(const std::string &text) {
        for (UI_Box *b : boxes()) {
            if (text_of(b) == text) return b;
        }
        return NULL;
    }
    bool has(const std::string &text) { return with(text) != NULL; }
    // The splitter under the timeline: the keyed bar with the up-down cursor.
    UI_Box *splitter() {
        for (UI_Box *b : boxes()) {
            if (b->key && b->cursor == UI_Cursor_ResizeUpDown) return b;
        }
        return NULL;
    }
    bool has_top_bar() {
        for (UI_Box *b : boxes()) {
            Vec4F32 c = b->background_color;
            if (fabsf(c.x - 0.965f) < 1e-6f && fabsf(c.y - 0.961f) < 1e-6f && fabsf(c.z - 0.953f) < 1e-6f) return true;
        }
        return false;
    }
    static Vec2F32 centre(const UI_Box *b) {
        return Vec2F32{{b->position.x + b->final_size.x / 2, b->position.y + b->final_size.y / 2}};
    }
    // A press and a release on the box with this text as last frame laid it out.
    void click(const std::string &text) {
        UI_Box *b = with(text);
        ASSERT_TRUE(b) << text;
        Vec2F32 p = centre(b);
        ui_add_mouse_event(true, p);
        ui_add_mouse_event(false, p);
        frame();
    }
    void drag_splitter_to(F32 y) {
        UI_Box *s = splitter();
        ASSERT_TRUE(s);
        Vec2F32 p = centre(s);
        ui_add_mouse_event(true, p);
        frame();
        ui_add_mouse_event(true, Vec2F32{{p.x, y}});
        frame();
        ui_add_mouse_event(false, Vec2F32{{p.x, y}});
        settle();
    }
};

// ---- Without processes ------------------------------------------------------------

TEST_F(Screen, StartCardFollowsTheRecorderState) {
    struct Row {
        U8 state;
        const char *message;
        bool start_button; // with the launcher instructions
        U8 state_after;
        const char *logged;
    } rows[] = {
        {ExtensionStateReady, "Start recording and then start your build", true, ExtensionStateReady, ""},
        {ExtensionStateActivated, "Start recording and then start your build", true, ExtensionStateActivated, ""},
        {ExtensionStateNeedsFullDiskAccess,
         "The recorder is not permitted to trace processes on this system. See Permissions in the README.", false,
         ExtensionStateNeedsFullDiskAccess, ""},
        {ExtensionStateError, "There was an error. Check the terminal output.", false, ExtensionStateError, ""},
        {6, "There was an error. Check the terminal output.", false, ExtensionStateError,
         "error unknown state: 6\n"},
        {200, "There was an error. Check the terminal output.", false, ExtensionStateError,
         "error unknown state: 200\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        g_viewer_shell.extension_state = row.state;
        g_viewer_shell.extension_detail = str_lit("the recorder's reason");
        s_states_set.clear();
        testing::internal::CaptureStderr();
        settle();
        std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(row.message)) << (int)row.state;
        EXPECT_EQ(has("Start Recording"), row.start_button) << (int)row.state;
        EXPECT_EQ(has("Start recording from the terminal with:"), row.start_button) << (int)row.state;
        EXPECT_FALSE(has("Open System Settings"));
        // No system recorder answers here: the button says what it needs. A reason the
        // shell has goes under a message that is not the ready one.
        const char *needs = "Start Recording records every process on the machine, which needs the system recorder "
                            "(sudo qrl-extension --system; see the README).";
        EXPECT_EQ(has(needs), row.start_button) << (int)row.state;
        EXPECT_EQ(has("the recorder's reason"), !row.start_button) << (int)row.state;
        EXPECT_EQ(g_viewer_shell.extension_state, row.state_after);
        // Reset once, on the first frame; the second frame sees state 5.
        std::vector<U8> expected_sets;
        if (row.state != row.state_after) expected_sets.push_back(row.state_after);
        EXPECT_EQ(s_states_set, expected_sets) << (int)row.state;
        EXPECT_EQ(logged, row.logged);
        EXPECT_FALSE(has_top_bar());
        EXPECT_FALSE(has("Stop Recording"));
        EXPECT_EQ(splitter(), nullptr);
    }
}

// The card is 600 points wide, the waiting card 460, both 16 points inside a narrower
// window on either side.
TEST_F(Screen, CardsNarrowWithTheWindow) {
    struct Row {
        F32 width;
        bool recording;
        const char *text; // in the card
        F32 card_width;
    } rows[] = {
        {1000, false, "Start recording and then start your build", 600},
        {632, false, "Start recording and then start your build", 600},
        {400, false, "Start recording and then start your build", 368},
        {1000, true, "Waiting for a process to start", 460},
        {300, true, "Waiting for a process to start", 268},
    };
    for (const Row &row : rows) {
        width = row.width;
        g_capture_session.recording = row.recording;
        settle();
        UI_Box *text = with(row.text);
        ASSERT_TRUE(text) << row.text;
        UI_Box *card = text->parent;
        EXPECT_EQ(card->final_size.x, row.card_width) << row.width << " " << row.text;
        // Centred in the window.
        EXPECT_NEAR(card->position.x, (row.width - row.card_width) / 2, 0.5) << row.width;
    }
}

TEST_F(Screen, VersionLinesSitInTheBottomLeftCorner) {
    settle();
    UI_Box *first = NULL;
    for (UI_Box *b : boxes()) {
        if (!first && text_of(b).rfind("Version ", 0) == 0) first = b;
    }
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(text_of(first),
                                 std::regex("Version (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                            "[0-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << text_of(first);
    UI_Box *second = first->next;
    ASSERT_FALSE(ui_box_is_nil(second));
    std::string revision = text_of(second);
    std::string git_dir = std::string(QRL_SOURCE_DIR) + "/.git";
    if (access(git_dir.c_str(), F_OK) == 0) {
        EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{40}"))) << revision;
    } else {
        EXPECT_FALSE(revision.empty());
    }
    for (UI_Box *line : {first, second}) EXPECT_TRUE(grey_is(line->text_color, 0.85f)) << text_of(line);
    // 5 points from the main area's left and bottom edges, one line above the other.
    UI_Box *main_area = first->parent->parent;
    EXPECT_EQ(first->position.x, main_area->position.x + 5);
    EXPECT_EQ(second->position.x, main_area->position.x + 5);
    EXPECT_EQ(second->position.y, first->position.y + first->final_size.y);
    EXPECT_NEAR(second->position.y + second->final_size.y, main_area->position.y + main_area->final_size.y - 5, 0.01);
    // Clicking a line copies that line alone.
    click(revision);
    EXPECT_EQ(s_pasteboard, revision);
}

TEST_F(Screen, LauncherCommandEscapesSpacesOnly) {
    struct Row {
        const char *path;
        const char *shown;
        const char *copied;
    } rows[] = {
        {"/opt/quorlin/bin/qrl", "/opt/quorlin/bin/qrl <your build command>", "/opt/quorlin/bin/qrl"},
        {"/home/ann/My Apps/qrl", "/home/ann/My\\ Apps/qrl <your build command>", "/home/ann/My\\ Apps/qrl"},
        {"/a  b/c d/qrl", "/a\\ \\ b/c\\ d/qrl <your build command>", "/a\\ \\ b/c\\ d/qrl"},
        {"/home/o'n\t\"x\"/qrl", "/home/o'n\t\"x\"/qrl <your build command>", "/home/o'n\t\"x\"/qrl"},
        {"", " <your build command>", ""},
    };
    for (const Row &row : rows) {
        g_viewer_shell.launcher_path = str_from_cstr(row.path);
        g_copy_feedback = CopyFeedback{};
        s_pasteboard = "untouched";
        settle();
        ASSERT_TRUE(has(row.shown)) << row.path;
        click(row.shown);
        EXPECT_EQ(s_pasteboard, row.copied) << row.path;
    }
}

// The request only: applying it would start or stop a real recording.
TEST_F(Screen, StartAndStopButtonsAskToToggleTheRecording) {
    struct Row {
        bool recording;
        const char *target;
        bool click; // else the mouse only moves there
        bool toggle;
    } rows[] = {
        {false, "Start Recording", true, true},
        {false, "Start Recording", false, false},
        {false, "Start recording and then start your build", true, false},
        {true, "Stop Recording", true, true},
        {true, "Stop Recording", false, false},
        {true, "Waiting for a process to start", true, false},
    };
    for (const Row &row : rows) {
        g_capture_session.recording = row.recording;
        for (int i = 0; i < 3; i++) {
            if (i == 2) {
                UI_Box *b = with(row.target);
                ASSERT_TRUE(b) << row.target;
                if (row.click) ui_add_mouse_event(true, centre(b));
                ui_add_mouse_event(false, centre(b));
            }
            g_frame_requests = FrameRequests{};
            ui_begin_frame();
            ui_main_screen(&app, width, height);
            ui_layout();
            ui_end_frame();
        }
        EXPECT_EQ(g_frame_requests.toggle_recording, row.toggle) << row.target << " " << row.click;
    }
}

TEST_F(Screen, RecordingWithoutAProcessWaits) {
    g_capture_session.recording = true;
    app.frames_to_draw = 0;
    settle();
    EXPECT_TRUE(has_top_bar());
    EXPECT_TRUE(has("Stop Recording"));
    EXPECT_TRUE(has("Recording"));
    EXPECT_TRUE(has("Waiting for a process to start"));
    EXPECT_EQ(app.frames_to_draw, 0); // the window paces a recording's frames: the dot asks for none
    for (const char *absent : {"Start Recording", "Start recording and then start your build", "Zoom",
                               "Collapse Process", "Selected"}) {
        EXPECT_FALSE(has(absent)) << absent;
    }
    EXPECT_EQ(splitter(), nullptr);
    for (UI_Box *b : boxes()) EXPECT_NE(text_of(b).rfind("Version ", 0), 0u) << "version lines while recording";
    // The first process replaces the card with the timeline.
    record_build();
    settle();
    EXPECT_FALSE(has("Waiting for a process to start"));
    EXPECT_TRUE(has("Stop Recording"));
    EXPECT_TRUE(has("Zoom"));
    EXPECT_NE(splitter(), nullptr);
}

// ---- With processes -----------------------------------------------------------------

TEST_F(Screen, CollapseAndSelectedFollowTheSelection) {
    struct Row {
        I64 selected; // 0: none
        I64 collapsed; // 0: none
        const char *collapse_text;
        bool collapse_enabled;
        bool selected_enabled;
    } rows[] = {
        {0, 0, "Collapse Process", false, false},
        {0, 3, "Collapse Process", false, false},
        {0, 1, "Collapse Process", false, false},
        {2, 0, "Collapse Process", false, true}, // no children
        {2, 3, "Collapse Process", false, true},
        {3, 0, "Collapse Process", true, true},
        {3, 3, "Expand Process", true, true},
        {1, 3, "Collapse Process", true, true},
        {1, 1, "Expand Process", true, true},
        {4, 0, "Collapse Process", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.selected) + " selected, " + std::to_string(row.collapsed) + " collapsed");
        capture_free(&app.capture);
        capture_init(&app.capture);
        record_build(row.collapsed);
        app.selected_process = process(row.selected);
        settle();
        EXPECT_FALSE(has("Stop Recording"));
        EXPECT_FALSE(has("Start Recording"));
        UI_Box *collapse = with(row.collapse_text);
        ASSERT_TRUE(collapse);
        EXPECT_FALSE(has(row.collapse_text[0] == 'C' ? "Expand Process" : "Collapse Process"));
        EXPECT_TRUE(grey_is(collapse->text_color, row.collapse_enabled ? 0.15f : 0.7f));
        UI_Box *selected = with("Selected");
        ASSERT_TRUE(selected);
        EXPECT_TRUE(grey_is(selected->text_color, row.selected_enabled ? 0.15f : 0.7f));
        for (const char *always : {"+", MINUS, "All"}) EXPECT_TRUE(grey_is(with(always)->text_color, 0.15f)) << always;
        // Only an enabled button lights up under the mouse.
        for (const char *text : {"Selected", row.collapse_text}) {
            ui_add_mouse_event(false, centre(with(text)));
            frame();
            bool enabled = text[0] == 'S' ? row.selected_enabled : row.collapse_enabled;
            Vec4F32 background = with(text)->parent->background_color;
            EXPECT_EQ(background.w > 0 && background.x < 1, enabled) << text;
        }

        // A click on the button flips the selected process when enabled, else nothing.
        Process *p = process(row.selected ? row.selected : 3);
        U8 before = p->flags & PROCESS_FLAG_COLLAPSED;
        click(row.collapse_text);
        U8 after = p->flags & PROCESS_FLAG_COLLAPSED;
        EXPECT_EQ(after != before, row.collapse_enabled);
        frame();
        EXPECT_TRUE(has(row.selected && after ? "Expand Process" : "Collapse Process"));
        EXPECT_EQ(app.selected_process, process(row.selected));
    }
}

TEST_F(Screen, ZoomButtonsMoveTheCamera) {
    const F64 s200 = 200.0 / 150.0;
    const F64 smin = TIMELINE_SCALE_MIN / 3e-13;
    struct Row {
        const char *button;
        I64 selected;
        F64 scale, scroll;       // before
        bool prevent;            // before
        F64 new_scale, new_scroll;
        bool new_prevent;
        I64 auto_zoom; // after; before it is ld (3)
    } rows[] = {
        // About the window's centre (x = 500).
        {"+", 0, 1e-6, 100, false, 2e-6, 700, true, 0},
        {MINUS, 0, 1e-6, 100, false, 0.5e-6, -200, true, 0},
        {"+", 2, 1e-6, 100, false, 2e-6, 700, true, 0},
        // At the limits.
        {"+", 0, 150, 0, false, 200, s200 * 500 - 500, true, 0},
        {"+", 0, 200, 10, false, 200, 10, true, 0},
        {MINUS, 0, 3e-13, 0, false, TIMELINE_SCALE_MIN, smin * 500 - 500, true, 0},
        {MINUS, 0, TIMELINE_SCALE_MIN, -100, false, TIMELINE_SCALE_MIN, -100, true, 0},
        // The whole recording, 1000 ms over 1000 points; automatic zoom back on.
        {"All", 0, 5e-6, 300, true, 1e-6, 0, false, 0},
        {"All", 2, 5e-6, 300, true, 1e-6, 0, false, 0},
        // cc, 200 ms from 200 ms on; automatic zoom follows it.
        {"Selected", 2, 1e-6, 100, true, 5e-6, 1000, false, 2},
        // as, 200 ms from 600 ms on.
        {"Selected", 4, 1e-6, 100, true, 5e-6, 3000, false, 4},
        // Disabled without a selection.
        {"Selected", 0, 2e-6, 100, true, 2e-6, 100, true, 3},
    };
    record_build();
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.button) + " from " + std::to_string(row.scale));
        app.selected_process = process(row.selected);
        app.scale_x = row.scale, app.scroll_x = row.scroll;
        settle();
        app.scale_x = row.scale, app.scroll_x = row.scroll;
        app.prevent_auto_zoom = row.prevent;
        app.auto_zoom_process = process(3);
        click(row.button);
        EXPECT_NEAR(app.scale_x, row.new_scale, row.new_scale * 1e-6);
        EXPECT_NEAR(app.scroll_x, row.new_scroll, 1e-3);
        EXPECT_EQ(app.prevent_auto_zoom, row.new_prevent);
        EXPECT_EQ(app.auto_zoom_process, process(row.auto_zoom));
        EXPECT_EQ(app.selected_process, process(row.selected)); // a button is not a bar
    }
}

TEST_F(Screen, ClickingABarSelectsItAndOpensTheDetails) {
    struct Row {
        I32 split_before;
        I64 selected_before;
        const char *bar;
        I64 selected_after;
        I32 split_after;
    } rows[] = {
        {0, 0, "cc", 2, 200}, // the details were at their 50-point minimum
        {50, 0, "cc", 2, 200},
        {50, 2, "cc", 0, 50}, // the selected bar again: deselected, nothing opens
        {120, 2, "cc", 0, 120},
        {50, 2, "ld", 3, 200}, // another bar
        {120, 2, "ld", 3, 120}, // already open
        {51, 0, "make", 1, 51},
    };
    record_build();
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.bar) + " from " + std::to_string(row.split_before));
        app.split_height = row.split_before;
        app.selected_process = process(row.selected_before);
        settle();
        EXPECT_EQ(app.split_height, std::max(row.split_before, 50));
        click(row.bar);
        EXPECT_EQ(app.selected_process, process(row.selected_after));
        EXPECT_EQ(app.split_height, row.split_after);
        frame();
        UI_Box *details = g_ui->root->last;
        EXPECT_EQ(details->final_size.y, (F32)row.split_after);
        EXPECT_EQ(grey_is(with("Selected")->text_color, 0.15f), row.selected_after != 0);
    }
}

TEST_F(Screen, SplitterKeepsBothAreasInTheWindow) {
    struct Row {
        F32 height;
        F32 mouse_y;
        I32 split_min, split_max; // the details area's height
    } rows[] = {
        {600, 300, 296, 296}, // the splitter follows the mouse
        {600, 100, 496, 496},
        // To the top: about 50 points are left for the timeline under the top bar.
        {600, 0, 500, 515},
        {600, -200, 500, 515},
        {800, 0, 700, 715},
        // To the bottom: the details keep 50 points.
        {600, 560, 50, 50},
        {600, 600, 50, 50},
        {600, 900, 50, 50},
        // Too low a window for both: the details still keep 50.
        {120, 0, 50, 50},
    };
    record_build();
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.height) + " " + std::to_string(row.mouse_y));
        height = row.height;
        app.split_height = 50;
        settle();
        drag_splitter_to(row.mouse_y);
        EXPECT_GE(app.split_height, row.split_min);
        EXPECT_LE(app.split_height, row.split_max);
        UI_Box *details = g_ui->root->last;
        EXPECT_EQ(details->final_size.y, (F32)app.split_height);
        if (row.mouse_y <= 0 && row.height >= 600) {
            // The timeline keeps about 50 points between the top bar and the splitter.
            UI_Box *s = splitter();
            UI_Box *main_area = s->prev;
            EXPECT_NEAR(main_area->final_size.y, 50, 3);
            EXPECT_NEAR(main_area->position.y, with("Zoom")->parent->parent->final_size.y + 1, 0.01);
        }
        // Released: the split stays.
        frame();
        EXPECT_GE(app.split_height, row.split_min);
        EXPECT_LE(app.split_height, row.split_max);
    }
}

// A recording cut short says so in the top bar, shorter in a narrower window rather than
// cut off; a whole one says nothing.
TEST_F(Screen, ARecordingCutShortSaysSoInTheTopBar) {
    record_build();
    auto starting = [&](const std::string &prefix) {
        for (UI_Box *b : boxes()) {
            if (text_of(b).rfind(prefix, 0) == 0) return text_of(b);
        }
        return std::string();
    };
    settle();
    EXPECT_EQ(starting("Cut short"), "");
    capture_mark_cut_short(&app.capture, T0 + 500 * MS);
    struct Row {
        F32 width;
        const char *text;
    } rows[] = {
        {1000, "Cut short: the recorder went away at 500"},
        {700, "Cut short at 500"},
        {500, "Cut short"},
    };
    for (const Row &row : rows) {
        width = row.width;
        settle();
        std::string shown = starting("Cut short");
        EXPECT_EQ(shown.rfind(row.text, 0), 0u) << row.width << ": " << shown;
        if (row.width == 500) {
            EXPECT_EQ(shown, "Cut short");
        }
    }
}
