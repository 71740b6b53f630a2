// The default name a recording is offered to be saved under, and what a wheel means.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "app/app.h"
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
        {"a wheel step up", 0, 1, false, false, 0, 10, 0, 0},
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
