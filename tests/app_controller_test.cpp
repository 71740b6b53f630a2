// The window's controller without a window: the default name a recording is offered to
// be saved under, the recovery folder's names, what a wheel and a burst of magnify
// steps mean, how often a live recording is drawn, the title, and the keyboard in the
// sheets and the menu.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <math.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "snoop/capture_session.h"
#include "snoop/snoop.h"
#include "support/capture_events.h"

// The local time zone set for a test, the previous one back at its end.
struct TimeZone {
    std::string old;
    bool had;
    explicit TimeZone(const char *zone) {
        const char *tz = getenv("TZ");
        had = tz != NULL;
        if (had) old = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (had) setenv("TZ", old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

// 2024-03-05 14:07:09 UTC, with some nanoseconds.
static const I64 T0 = 1709647629ll * 1000000000ll + 123456789;

struct SaveNameCase {
    const char *name;
    U8 os;
    const char *cwd;        // NULL: no root process at all
    const char *executable;
    const char *expected;
};

TEST(DefaultSaveName, IsDirectoryProgramAndLocalStartTime) {
    TimeZone zone("UTC");
    const SaveNameCase cases[] = {
        {"root ran make", OS_LINUX, "/Users/me/proj", "/usr/bin/make", "proj make 2024-03-05_14-07-09.qrl"},
        {"trailing separators", OS_LINUX, "/home/me/proj//", "/usr/bin/ninja", "proj ninja 2024-03-05_14-07-09.qrl"},
        {"the root directory", OS_LINUX, "/", "/bin/sh", "/ sh 2024-03-05_14-07-09.qrl"},
        {"windows separators", OS_WINDOWS, "C:\\src\\game", "C:\\tools\\cl.exe", "game cl.exe 2024-03-05_14-07-09.qrl"},
        {"no root process", OS_LINUX, NULL, NULL, "untitled  2024-03-05_14-07-09.qrl"},
    };
    for (const SaveNameCase &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        capture_init(&capture);
        capture.os = c.os;
        if (c.cwd) {
            CaptureEvent attach = test_known(&capture, CAPTURE_EVENT_ATTACH, T0, 100, 0, "/bin/sh", "sh", "/");
            capture_add_event(&capture, &attach);
            CaptureEvent exec = test_exec(&capture, T0 + 5, 100, c.executable, {"x"}, c.cwd);
            capture_add_event(&capture, &exec);
        } else {
            CaptureEvent exit = test_exit(T0, 100, 0); // an event, but no process from it
            capture_add_event(&capture, &exit);
        }
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str name = app_default_save_name(scratch.arena, &capture);
        EXPECT_EQ(std::string((const char *)name.ptr, (size_t)name.count), c.expected);
        scratch_end(scratch);
        capture_free(&capture);
    }
}

TEST(DefaultSaveName, UsesTheLocalTimeZone) {
    TimeZone zone("Asia/Kolkata"); // +05:30, no daylight saving
    Capture capture;
    capture_init(&capture);
    CaptureEvent attach = test_known(&capture, CAPTURE_EVENT_ATTACH, T0, 7, 0, "/usr/bin/make", "make", "/w/proj");
    capture_add_event(&capture, &attach);
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str name = app_default_save_name(scratch.arena, &capture);
    EXPECT_EQ(std::string((const char *)name.ptr, (size_t)name.count), "proj make 2024-03-05_19-37-09.qrl");
    scratch_end(scratch);
    capture_free(&capture);
}

TEST(Wheel, StepsFractionsAndCtrlMeanWhatTheTimelineExpects) {
    struct Case {
        const char *name;
        F32 x, y;
        bool flipped, ctrl;
        F32 dx, dy;
        U8 scroll_type;
        F32 magnify;
    } cases[] = {
        // Lists scroll up for a positive delta; the timeline zooms in for it.
        {"a wheel step up", 0, 1, false, false, 0, 10, 0, 0},
        {"a wheel step down", 0, -1, false, false, 0, -10, 0, 0},
        {"a tilt to the right", 1, 0, false, false, -10, 0, 0, 0},
        {"a flipped step", 0, 2, true, false, 0, -20, 0, 0},
        {"a touchpad's fraction", 0.25f, -1.5f, false, false, -0.25f, -1.5f, 1, 0},
        {"ctrl with the wheel magnifies", 0, 2, false, true, 0, 0, 0, 0.2f},
        {"ctrl, flipped", 0, 1, true, true, 0, 0, 0, -0.1f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppWheel w = app_map_wheel(c.x, c.y, c.flipped, c.ctrl);
        EXPECT_FLOAT_EQ(w.delta.x, c.dx);
        EXPECT_FLOAT_EQ(w.delta.y, c.dy);
        EXPECT_EQ(w.scroll_type, c.scroll_type);
        EXPECT_FLOAT_EQ(w.magnify, c.magnify);
    }
}

TEST(Wheel, NoBurstOfMagnifyStepsReachesAFactorOfZero) {
    struct Case {
        const char *name;
        F32 magnification;
        F64 factor;
    } cases[] = {
        {"nothing", 0, 1},
        {"one step in", 0.1f, 1.1},
        {"five steps out", -0.5f, 0.5},
        {"ten steps out: would be zero", -1.0f, APP_MAGNIFY_MIN},
        {"thirty steps out", -3.0f, APP_MAGNIFY_MIN},
        {"a hundred steps in", 10.0f, APP_MAGNIFY_MAX},
        {"not a number", NAN, 1},
        {"infinite", INFINITY, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(app_magnify_factor(c.magnification), c.factor, 1e-6);
    }
    // Through the wheel: a burst of ctrl steps down gathered in one tick.
    F32 gathered = 0;
    for (int i = 0; i < 40; i++) gathered += app_map_wheel(0, -1, false, true).magnify;
    EXPECT_GT(app_magnify_factor(gathered), 0);
    EXPECT_EQ(app_map_wheel(NAN, 1, false, false).delta.y, 0);
}

TEST(LiveView, IsDrawnAtLeastFourTimesASecondAndAtMostTwoPercentOfAProcessor) {
    struct Case {
        U64 frame_cost_us, interval_us;
    } cases[] = {
        {0, APP_LIVE_INTERVAL_MIN_US},       // a GPU: smooth, but not more than 30 a second
        {200, APP_LIVE_INTERVAL_MIN_US},
        {1000, 50000},                        // 1 ms a frame: 20 a second
        {5000, APP_LIVE_INTERVAL_MAX_US},     // llvmpipe: 4 a second
        {80000, APP_LIVE_INTERVAL_MAX_US},    // however slow, the view still moves
        {~0ull, APP_LIVE_INTERVAL_MAX_US},
    };
    for (const auto &c : cases) EXPECT_EQ(app_live_interval_us(c.frame_cost_us), c.interval_us) << c.frame_cost_us;
}

// ---- The recovery folder's names -----------------------------------------------------------

static bool taken_in(Str name, void *user_data) {
    const std::vector<std::string> *names = (const std::vector<std::string> *)user_data;
    for (const std::string &n : *names) {
        if (n == std::string((const char *)name.ptr, (size_t)name.count)) return true;
    }
    return false;
}

TEST(RecoveryName, IsTheSaveNameMadeUniqueAndSafe) {
    struct Case {
        const char *name;
        const char *default_name;
        std::vector<std::string> taken;
        const char *expected;
    } cases[] = {
        {"free", "proj make 2024-03-05_14-07-09.qrl", {}, "proj make 2024-03-05_14-07-09.qrl"},
        {"taken once", "proj make 2024.qrl", {"proj make 2024.qrl"}, "proj make 2024 2.qrl"},
        {"taken twice", "proj make 2024.qrl", {"proj make 2024.qrl", "proj make 2024 2.qrl"}, "proj make 2024 3.qrl"},
        {"the root directory", "/ sh 2024.qrl", {}, "_ sh 2024.qrl"},
        {"a hidden name", ".config make 2024.qrl", {}, "_config make 2024.qrl"},
        {"nothing", "", {}, "recording.qrl"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str name = app_recovery_name(scratch.arena, str_from_cstr(c.default_name), taken_in, (void *)&c.taken);
        EXPECT_EQ(std::string((const char *)name.ptr, (size_t)name.count), c.expected);
        scratch_end(scratch);
    }
}

// ---- The window's state without a window ---------------------------------------------------------

// g_app holding a recording of `make` in /w/proj that is not saved.
struct UnsavedApp {
    TimeZone zone{"UTC"};
    UnsavedApp() {
        static bool queue_ready = (snoop_init(), true); // discarding a recording drains the queue
        (void)queue_ready;
        app_init(&g_app);
        setenv("QRL_FILE_CHOOSER_PATH", "", 1); // a chooser that is cancelled at once
        Capture *c = &g_app.app.capture;
        CaptureEvent attach = test_known(c, CAPTURE_EVENT_ATTACH, T0, 7, 0, "/usr/bin/make", "make", "/w/proj");
        capture_add_event(c, &attach);
        CaptureEvent exit = test_exit(T0 + 1000000000, 7, 0);
        capture_add_event(c, &exit);
        capture_layout(c);
    }
    ~UnsavedApp() {
        app_free(&g_app);
        unsetenv("QRL_FILE_CHOOSER_PATH");
    }
};

TEST(Title, NamesTheRecordingAndMarksItWhileUnsaved) {
    app_init(&g_app);
    ArenaTemp scratch = scratch_begin(NULL, 0);
    EXPECT_EQ(std::string((char *)app_window_title(scratch.arena, &g_app).ptr), "Quorlin");
    app_free(&g_app);
    {
        UnsavedApp unsaved;
        EXPECT_EQ(std::string((char *)app_window_title(scratch.arena, &g_app).ptr),
                  "*proj make 2024-03-05_14-07-09 \xE2\x80\x93 Quorlin");
        g_app.app.capture.saved_events_count = g_app.app.capture.events_count;
        g_app.document_path = strdup("/home/me/build one.qrl");
        EXPECT_EQ(std::string((char *)app_window_title(scratch.arena, &g_app).ptr), "build one.qrl \xE2\x80\x93 Quorlin");
    }
    scratch_end(scratch);
}

TEST(Sheets, ThePromptAnswersFromTheKeyboard) {
    // Keys pressed on the prompt that a quit raised, and what became of the quit.
    struct Case {
        const char *name;
        std::vector<std::pair<I32, U8>> keys;
        bool quit;
        U8 chooser; // the save chooser opened
    } cases[] = {
        {"Escape cancels", {{APP_KEY_ESCAPE, 0}}, false, APP_CHOOSER_NONE},
        {"Ctrl+D does not save", {{'d', APP_MOD_CTRL}}, true, APP_CHOOSER_NONE},
        {"Return saves", {{APP_KEY_RETURN, 0}}, false, APP_CHOOSER_SAVE},
        {"Tab wraps to Don't Save", {{APP_KEY_TAB, 0}, {APP_KEY_RETURN, 0}}, true, APP_CHOOSER_NONE},
        {"Shift+Tab goes to Cancel", {{APP_KEY_TAB, APP_MOD_SHIFT}, {APP_KEY_RETURN, 0}}, false, APP_CHOOSER_NONE},
        {"a plain d does nothing", {{'d', 0}, {APP_KEY_ESCAPE, 0}}, false, APP_CHOOSER_NONE},
        {"shortcuts do not pass a sheet", {{'q', APP_MOD_CTRL}, {'n', APP_MOD_CTRL}, {APP_KEY_ESCAPE, 0}}, false,
         APP_CHOOSER_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UnsavedApp unsaved;
        app_request_quit(&g_app);
        app_request_quit(&g_app); // the window manager's close and its quit: one prompt
        ASSERT_EQ(g_app.sheet_count, 1u);
        for (auto [key, mods] : c.keys) EXPECT_TRUE(app_key_press(&g_app, key, mods));
        EXPECT_EQ(g_app.sheet_count, 0u);
        EXPECT_EQ(g_app.quit, c.quit);
        EXPECT_EQ(g_app.chooser, c.chooser);
        EXPECT_EQ(g_app.app.capture.first_root != NULL, true) << "the recording was discarded";
    }
}

TEST(Sheets, AlertsQueueAndAStartCancelsThePrompt) {
    UnsavedApp unsaved;
    app_alert(&g_app, str_lit("first"), str_empty());
    app_request_quit(&g_app);
    app_alert(&g_app, str_lit("second"), str_lit("why"));
    ASSERT_EQ(g_app.sheet_count, 3u);
    EXPECT_STREQ(g_app.sheets[0].title, "first");
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_RETURN, 0)); // OK
    EXPECT_EQ(g_app.sheets[0].kind, APP_SHEET_SAVE_PROMPT);
    // A launcher's recording replaced this one: the prompt about it goes, the quit with it.
    app_recording_replaced(&g_app);
    ASSERT_EQ(g_app.sheet_count, 1u);
    EXPECT_STREQ(g_app.sheets[0].detail, "why");
    EXPECT_FALSE(g_app.quit);
}

TEST(Keyboard, MovesTheTimelineAndTheMenu) {
    UnsavedApp unsaved;
    AppState *s = &g_app.app;
    g_app.view_width = 1000, g_app.view_height = 600;
    timeline_zoom_all(s, 1000);
    F64 scale = s->scale_x, scroll = s->scroll_x;
    EXPECT_TRUE(app_key_press(&g_app, '+', 0));
    EXPECT_DOUBLE_EQ(s->scale_x, scale * 2);
    EXPECT_TRUE(app_key_press(&g_app, '0', 0));
    EXPECT_DOUBLE_EQ(s->scale_x, scale);
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_RIGHT, 0));
    EXPECT_DOUBLE_EQ(s->scroll_x, scroll + 100);
    EXPECT_TRUE(s->prevent_auto_zoom);
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_DOWN, 0));
    EXPECT_GT(s->pending_row_scroll, 0);
    s->selected_process = s->capture.first_root;
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_ESCAPE, 0));
    EXPECT_EQ(s->selected_process, nullptr);

    // Tab opens the menu on its first row; Tab and the arrows pass separators; Return runs.
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_TAB, 0));
    EXPECT_TRUE(g_app.menu_open);
    EXPECT_EQ(g_app.menu_focus, 0); // New
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_UP, 0));
    U8 last = g_app.menu_focus;
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_DOWN, 0));
    EXPECT_EQ(g_app.menu_focus, 0);
    EXPECT_NE(last, 0);
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_RETURN, 0)); // New asks first
    EXPECT_FALSE(g_app.menu_open);
    EXPECT_EQ(g_app.sheet_count, 1u);
    EXPECT_TRUE(app_key_press(&g_app, 'd', APP_MOD_CTRL));
    EXPECT_EQ(g_app.app.capture.first_root, nullptr);
}

TEST(Menu, GreysTheCommandsThatWouldDoNothing) {
    struct Row {
        U8 command;
        bool empty, with_recording; // enabled without a recording, and with one that stopped
    } rows[] = {
        {APP_COMMAND_NEW, true, true},          {APP_COMMAND_OPEN, true, true},
        {APP_COMMAND_SAVE, false, true},        {APP_COMMAND_ZOOM_IN, false, true},
        {APP_COMMAND_ZOOM_OUT, false, true},    {APP_COMMAND_ZOOM_ALL, false, true},
        {APP_COMMAND_CRITICAL_PATH, false, true}, {APP_COMMAND_FAILED, false, true},
        {APP_COMMAND_STOP, false, false},       {APP_COMMAND_INSTALL_CLI, true, true},
        {APP_COMMAND_QUIT, true, true},
    };
    app_init(&g_app);
    for (const Row &row : rows) EXPECT_EQ(app_command_enabled(&g_app, row.command), row.empty) << app_command_title(row.command);
    app_free(&g_app);
    UnsavedApp unsaved;
    for (const Row &row : rows) {
        EXPECT_EQ(app_command_enabled(&g_app, row.command), row.with_recording) << app_command_title(row.command);
    }
}

// C and the menu's row show and hide the critical path; the row says which it will do.
TEST(CriticalPath, TheKeyAndTheMenuToggleIt) {
    app_init(&g_app);
    EXPECT_FALSE(app_key_press(&g_app, 'c', 0)) << "without a recording";
    EXPECT_FALSE(g_app.app.critical.shown);
    app_free(&g_app);

    UnsavedApp unsaved;
    AppState *s = &g_app.app;
    EXPECT_STREQ(app_command_label(&g_app, APP_COMMAND_CRITICAL_PATH), "Show Critical Path");
    EXPECT_STREQ(app_command_shortcut(APP_COMMAND_CRITICAL_PATH), "C");
    EXPECT_TRUE(app_key_press(&g_app, 'c', 0));
    EXPECT_TRUE(s->critical.shown);
    EXPECT_TRUE(s->critical.valid) << "found when turned on";
    EXPECT_EQ(s->critical.step_count, 1u); // make alone
    EXPECT_EQ(s->critical.total, 1000000000);
    EXPECT_STREQ(app_command_label(&g_app, APP_COMMAND_CRITICAL_PATH), "Hide Critical Path");
    EXPECT_FALSE(app_key_press(&g_app, 'c', APP_MOD_CTRL)) << "Ctrl+C is no shortcut";
    EXPECT_TRUE(s->critical.shown);

    // The menu from the keyboard: Tab opens it, Up from New goes to Quit, and up again
    // past Install Command Line Tool and the greyed Stop Recording to the row.
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_TAB, 0));
    for (int i = 0; i < 3; i++) EXPECT_TRUE(app_key_press(&g_app, APP_KEY_UP, 0));
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_RETURN, 0));
    EXPECT_FALSE(g_app.menu_open);
    EXPECT_FALSE(s->critical.shown);
    EXPECT_STREQ(app_command_label(&g_app, APP_COMMAND_CRITICAL_PATH), "Show Critical Path");

    // Opening another recording forgets the path of the one before.
    EXPECT_TRUE(app_key_press(&g_app, 'c', 0));
    Capture other;
    capture_init(&other);
    CaptureEvent attach = test_known(&other, CAPTURE_EVENT_ATTACH, T0, 9, 0, "/usr/bin/ninja", "ninja", "/w");
    capture_add_event(&other, &attach);
    app_set_capture(&g_app, &other);
    EXPECT_FALSE(s->critical.valid);
    EXPECT_TRUE(s->critical.shown);
}

// F and the menu's row fade all but the failed processes; F8 and Shift+F8 select the
// next and the previous failure, which plain letters do not.
TEST(Failed, TheKeysToggleTheFadeAndStepThroughTheFailures) {
    app_init(&g_app);
    EXPECT_FALSE(app_key_press(&g_app, 'f', 0)) << "without a recording";
    EXPECT_FALSE(app_key_press(&g_app, APP_KEY_F8, 0)) << "without a recording";
    EXPECT_FALSE(g_app.app.failed.shown);
    app_free(&g_app);

    UnsavedApp unsaved;
    AppState *s = &g_app.app;
    Capture *c = &s->capture;
    // make (7) ran cc (8, exit 1) and ld (9, killed), which start in that order.
    for (I64 pid : {8, 9}) {
        CaptureEvent fork = test_fork(T0 + pid * 1000, 7, pid);
        capture_add_event(c, &fork);
        CaptureEvent exit = test_exit(T0 + 100000000, pid, pid == 8 ? 1 << 8 : 9);
        capture_add_event(c, &exit);
    }
    capture_layout(c);
    g_app.view_width = 1000;
    EXPECT_STREQ(app_command_label(&g_app, APP_COMMAND_FAILED), "Show Failed Only");
    EXPECT_STREQ(app_command_shortcut(APP_COMMAND_FAILED), "F");
    EXPECT_TRUE(app_key_press(&g_app, 'f', 0));
    EXPECT_TRUE(s->failed.shown);
    EXPECT_STREQ(app_command_label(&g_app, APP_COMMAND_FAILED), "Stop Showing Failed Only");
    app_run_command(&g_app, APP_COMMAND_FAILED);
    EXPECT_FALSE(s->failed.shown);

    struct Step {
        U8 mods;
        I64 pid;
    } steps[] = {{0, 8}, {0, 9}, {0, 8}, {APP_MOD_SHIFT, 9}, {APP_MOD_SHIFT, 8}};
    for (const Step &step : steps) {
        EXPECT_TRUE(app_key_press(&g_app, APP_KEY_F8, step.mods));
        ASSERT_TRUE(s->selected_process);
        EXPECT_EQ(s->selected_process->pid, step.pid);
    }
}

// Ctrl+F opens the search with the keyboard in its field, which then takes the keys
// first: a letter typed there runs no command; Return and Shift+Return step through the
// matches; Escape closes the search.
TEST(Search, TheFieldTakesTheKeysFirst) {
    app_init(&g_app);
    EXPECT_FALSE(app_key_press(&g_app, 'f', APP_MOD_CTRL)) << "without a recording";
    app_free(&g_app);

    UnsavedApp unsaved;
    AppState *s = &g_app.app;
    ui_init(&s->uistate);
    g_ui = &s->uistate;
    s->uistate.build_index = 1;
    for (I64 pid : {8, 9}) {
        CaptureEvent fork = test_fork(T0 + pid * 1000, 7, pid);
        capture_add_event(&s->capture, &fork);
        CaptureEvent exec = test_exec(&s->capture, T0 + pid * 1000, pid, "/usr/bin/cc", {"cc", pid == 8 ? "a.c" : "b.c"});
        capture_add_event(&s->capture, &exec);
    }
    capture_layout(&s->capture);
    g_app.view_width = 1000;

    EXPECT_TRUE(app_key_press(&g_app, 'f', APP_MOD_CTRL));
    EXPECT_TRUE(s->search.open);
    EXPECT_EQ(g_ui->text_focus, &s->search.edit);
    struct Key {
        I32 key;
        U8 mods;
    } typed[] = {{'c', 0}, {'f', 0}, {APP_KEY_BACKSPACE, 0}, {APP_KEY_LEFT, 0}};
    for (const Key &k : typed) EXPECT_TRUE(app_key_press(&g_app, k.key, k.mods)) << k.key;
    EXPECT_FALSE(s->critical.shown) << "'c' went to the field";
    EXPECT_FALSE(s->failed.shown) << "'f' went to the field";

    viewer_search_set_text(s, str_lit("cc"));
    struct Step {
        U8 mods;
        I64 pid;
    } steps[] = {{0, 8}, {0, 9}, {0, 8}, {APP_MOD_SHIFT, 9}};
    for (const Step &step : steps) {
        EXPECT_TRUE(app_key_press(&g_app, APP_KEY_RETURN, step.mods));
        ASSERT_TRUE(s->selected_process);
        EXPECT_EQ(s->selected_process->pid, step.pid);
    }
    EXPECT_TRUE(app_key_press(&g_app, APP_KEY_ESCAPE, 0));
    EXPECT_FALSE(s->search.open);
    EXPECT_EQ(g_ui->text_focus, nullptr);
    EXPECT_EQ(s->search.edit.count, 0u);
    EXPECT_FALSE(search_active(&s->search.index));
    // Closed, the keys are the timeline's again.
    EXPECT_TRUE(app_key_press(&g_app, 'c', 0));
    EXPECT_TRUE(s->critical.shown);
}

TEST(Launcher, EndRequestsStopOnlyTheirLauncherAndNoneIsForgotten) {
    UnsavedApp unsaved;
    g_capture_session.recording = true;
    g_capture_session.root_pid = 42;
    g_capture_session.capture = &g_app.app.capture;
    // Another launcher's end, and one of a launcher that is gone, are waited for.
    app_launch_from_url(&g_app, str_lit("quorlin://record?end=1&pid=41"));
    EXPECT_EQ(g_app.stop_count, 1u);
    // Eight more end requests than there is room for: the oldest is carried out at once,
    // not dropped; none of them is this recording's launcher, so it goes on.
    for (int i = 0; i < 8; i++) app_launch_from_url(&g_app, str_lit("quorlin://record?end=1&pid=7"));
    EXPECT_TRUE(g_capture_session.recording);
    // When its own launcher's request is the oldest and room runs out, it stops now.
    g_app.stop_count = 0;
    app_launch_from_url(&g_app, str_lit("quorlin://record?end=1&pid=42"));
    for (int i = 0; i < 8; i++) app_launch_from_url(&g_app, str_lit("quorlin://record?end=1&pid=7"));
    EXPECT_FALSE(g_capture_session.recording);
    g_capture_session = CaptureSession{};
}
