// The default name a recording is offered to be saved under.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "app/app.h"
#include "support/capture_events.h"

// 2024-03-05 14:07:09 UTC, with some nanoseconds.
static const I64 T0 = 1709647629ll * 1000000000ll + 123456789;

// One capture to build and the exact name expected for it. The `os` value goes into the capture,
// so Windows paths are split the same way whichever system the test runs on.
struct SaveNameCase {
    const char *name;
    U8 os;
    const char *cwd;        // NULL: no root process at all
    const char *executable;
    const char *expected;
};

// TZ is pinned to UTC, so T0's whole seconds, 1709647629, read as 14-07-09. The nanoseconds do not
// show in the name.
TEST(DefaultSaveName, IsDirectoryProgramAndLocalStartTime) {
    const char *old_tz = getenv("TZ");
    setenv("TZ", "UTC", 1);
    tzset();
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
            // The root process is attached as `sh` in `/`, then execs under the same pid. The
            // expected names carry the program and directory of the exec, not those of the attach.
            CaptureEvent attach = test_known(&capture, CAPTURE_EVENT_ATTACH, T0, 100, 0, "/bin/sh", "sh", "/");
            capture_add_event(&capture, &attach);
            CaptureEvent exec = test_exec(&capture, T0 + 5, 100, c.executable, {"x"}, c.cwd);
            capture_add_event(&capture, &exec);
        } else {
            // With no process the directory part falls back to `untitled` and the program part is
            // empty, which leaves two spaces in a row. The time still comes from this event.
            CaptureEvent exit = test_exit(T0, 100, 0); // an event, but no process from it
            capture_add_event(&capture, &exit);
        }
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str name = app_default_save_name(scratch.arena, &capture);
        EXPECT_EQ(std::string((const char *)name.ptr, (size_t)name.count), c.expected);
        scratch_end(scratch);
        capture_free(&capture);
    }
    if (old_tz) setenv("TZ", old_tz, 1);
    else unsetenv("TZ");
    tzset();
}

// 14:07:09 UTC plus 05:30 gives 19-37-09. The root process has no exec here, so program and
// directory come from the attach itself.
TEST(DefaultSaveName, UsesTheLocalTimeZone) {
    const char *old_tz = getenv("TZ");
    setenv("TZ", "Asia/Kolkata", 1); // +05:30, no daylight saving
    tzset();
    Capture capture;
    capture_init(&capture);
    CaptureEvent attach = test_known(&capture, CAPTURE_EVENT_ATTACH, T0, 7, 0, "/usr/bin/make", "make", "/w/proj");
    capture_add_event(&capture, &attach);
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str name = app_default_save_name(scratch.arena, &capture);
    EXPECT_EQ(std::string((const char *)name.ptr, (size_t)name.count), "proj make 2024-03-05_19-37-09.qrl");
    scratch_end(scratch);
    capture_free(&capture);
    if (old_tz) setenv("TZ", old_tz, 1);
    else unsetenv("TZ");
    tzset();
}
