// The X harness of the end-to-end tests: the XWD decoder and image helpers on
// hand-made files, then a real private Xvfb with xdotool and xwd.
#include "support/test_files.h"
#include "support/x_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// ---- Hand-made XWD files --------------------------------------------------------------

struct XwdShape {
    // 24 or 32 here: make_xwd writes whole bytes for each pixel.
    unsigned bits_per_pixel;
    bool msb_first;
    // Each mask is one non-empty run of bits in the pixel's value, before the byte order is
    // applied. make_xwd shifts a channel up to its mask's lowest set bit.
    unsigned red_mask, green_mask, blue_mask;
    bool direct_colour; // DirectColor, with the table below; TrueColor otherwise
};

static const int kWidth = 3, kHeight = 2;
// Rows from the top, each colour as 0xRRGGBB. The first has three different channel values, so
// swapped channels or a wrong byte order cannot go unnoticed.
static const unsigned kColours[kHeight][kWidth] = {{0x102030, 0xff0000, 0x00ff00}, {0x0000ff, 0xffffff, 0x000000}};

// The DirectColor table: a different map for each channel, so mixing them up shows.
static unsigned table_value(int channel, unsigned index) {
    // Index 0x10 gives 239 in red, 16 in green and 17 in blue. Blue wraps, so index 255 gives 0.
    return channel == 0 ? 255 - index : channel == 1 ? index : (index + 1) & 0xff;
}

// Appends the low `bytes` bytes of v, highest first: 0x1234 in two bytes becomes 0x12, 0x34.
// Header and colour table are big-endian whatever byte order the pixels use.
static void put_be(std::vector<unsigned char> *b, unsigned v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) b->push_back((unsigned char)(v >> shift));
}

// A 3x2 image of kColours as xwd would write it, with a name, a colour table (two
// unused entries for TrueColor) and two bytes of padding at the end of each line. With
// DirectColor, kColours are the indices into the table.
static std::vector<unsigned char> make_xwd(const XwdShape &s) {
    // sizeof counts the terminating NUL, so the name takes 5 bytes and the header size comes to
    // 105.
    const char name[] = "test";
    // With 32 bits a line is 3 * 4 + 2 = 14 bytes, with 24 bits 3 * 3 + 2 = 11.
    unsigned pixel_bytes = s.bits_per_pixel / 8, bytes_per_line = kWidth * pixel_bytes + 2;
    unsigned colours = s.direct_colour ? 256 : 2;
    // Twenty-five fields of four bytes make the fixed 100. RejectsMalformedFiles overwrites fields
    // by their index here, so the order and count must stay as they are.
    unsigned header[25] = {
        100 + (unsigned)sizeof(name), // header size
        7,                            // version
        2,                            // ZPixmap
        24,                           // depth
        kWidth,
        kHeight,
        0,                     // x offset
        s.msb_first ? 1u : 0u, // byte order
        32,                    // bitmap unit
        0,                     // bitmap bit order
        32,                    // bitmap pad
        s.bits_per_pixel,
        bytes_per_line,
        s.direct_colour ? 5u : 4u, // visual class
        s.red_mask,
        s.green_mask,
        s.blue_mask,
        8,       // bits per RGB
        256,     // colour map entries
        colours, // colours written
        kWidth,  // window width, height, x, y, border
        kHeight,
        0,
        0,
        0,
    };
    std::vector<unsigned char> b;
    for (unsigned field : header) put_be(&b, field, 4);
    b.insert(b.end(), name, name + sizeof(name));
    for (unsigned i = 0; i < colours; i++) {
        put_be(&b, i << 16 | i << 8 | i, 4);
        // Multiplying by 257 repeats the byte, 0xab becoming 0xabab, so the 8-bit value fills the
        // 16-bit entry and 255 becomes 65535.
        for (int c = 0; c < 3; c++) put_be(&b, table_value(c, i) * 257, 2);
        put_be(&b, 7, 2); // flags, pad
    }
    const unsigned masks[3] = {s.red_mask, s.green_mask, s.blue_mask};
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            unsigned pixel = 0;
            for (int c = 0; c < 3; c++) {
                unsigned v = (kColours[y][x] >> (16 - 8 * c)) & 0xff;
                // The mask's trailing zeros give the channel's place: with red mask 0xff000000,
                // 0x10 becomes 0x10000000. A zero mask must not get here, as __builtin_ctz is
                // undefined for 0.
                pixel |= (v << __builtin_ctz(masks[c])) & masks[c];
            }
            for (unsigned k = 0; k < pixel_bytes; k++) {
                // For a 32-bit pixel the first byte written is the one at shift 24 when the most
                // significant comes first, and at shift 0 otherwise.
                unsigned shift = 8 * (s.msb_first ? pixel_bytes - 1 - k : k);
                b.push_back((unsigned char)(pixel >> shift));
            }
        }
        // The padding is not zero, so a decoder that works out the line length from the width
        // instead of reading it from the header gets wrong pixels in the second row.
        b.insert(b.end(), 2, 0xee);
    }
    return b;
}

// The plain shape that the malformed-file and image tests start from.
static const XwdShape kRgb32 = {32, false, 0xff0000, 0x00ff00, 0x0000ff, false};

TEST(XwdParse, DecodesTrueAndDirectColourInBothByteOrders) {
    const XwdShape shapes[] = {
        kRgb32,
        {32, true, 0xff0000, 0x00ff00, 0x0000ff, false},
        {24, false, 0xff0000, 0x00ff00, 0x0000ff, false},
        {24, true, 0xff0000, 0x00ff00, 0x0000ff, false},
        {32, false, 0x0000ff, 0x00ff00, 0xff0000, false},      // BGR
        {32, true, 0xff000000, 0x00ff0000, 0x0000ff00, false}, // RGBX
        {32, false, 0xff0000, 0x00ff00, 0x0000ff, true},
        {24, true, 0x0000ff, 0x00ff00, 0xff0000, true},
    };
    for (const XwdShape &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.bits_per_pixel << " bits, msb " << s.msb_first << ", red mask " << std::hex
                                        << s.red_mask << (s.direct_colour ? ", DirectColor" : ""));
        std::vector<unsigned char> file = make_xwd(s);
        XImageRGBA image;
        ASSERT_TRUE(x_parse_xwd(file.data(), file.size(), &image));
        ASSERT_EQ(image.width, kWidth);
        ASSERT_EQ(image.height, kHeight);
        for (int y = 0; y < kHeight; y++) {
            for (int x = 0; x < kWidth; x++) {
                const unsigned char *p = x_image_pixel(&image, x, y);
                for (int c = 0; c < 3; c++) {
                    unsigned v = (kColours[y][x] >> (16 - 8 * c)) & 0xff;
                    // With DirectColor each stored byte is an index into its own channel's table,
                    // so 0x102030 must come out as 239, 32, 49. With TrueColor the byte is the
                    // value.
                    EXPECT_EQ(p[c], s.direct_colour ? table_value(c, v) : v) << x << "," << y << " channel " << c;
                }
                EXPECT_EQ(p[3], 255);
            }
        }
        x_image_free(&image);
        // Freeing also clears the pointer, so a freed image can be recognised.
        EXPECT_EQ(image.rgba, nullptr);
    }
}

// Decodes `n` bytes of `file`, which must be refused with a reason.
static void expect_refused(const std::vector<unsigned char> &file, size_t n) {
    // The image starts with junk, including a pointer that is not null, so the checks below pass
    // only if a refused file resets the fields. The pointer is not from the heap and must never be
    // freed.
    XImageRGBA image = {7, 7, (unsigned char *)&image};
    testing::internal::CaptureStderr();
    // An empty input is passed as a null pointer, to cover that case together with the zero
    // length.
    bool ok = x_parse_xwd(n ? file.data() : NULL, n, &image);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(image.rgba, nullptr);
    EXPECT_EQ(image.width, 0);
    EXPECT_NE(said.find("x_parse_xwd: "), std::string::npos) << said;
}

TEST(XwdParse, RejectsMalformedFiles) {
    const std::vector<unsigned char> good = make_xwd(kRgb32);
    // The name ends at byte 105 and the two 12-byte colour entries at 129. Two lines of 14 bytes
    // bring the whole file to 157, and most cuts below fall right at or one byte before such a
    // border.
    const size_t header = 105, image_at = header + 2 * 12;
    struct {
        const char *what;
        size_t keep;
    } cuts[] = {
        {"empty", 0},
        {"half a header", 50},
        {"fixed fields only", 100},
        {"name cut", header - 1},
        {"colours cut", image_at - 1},
        {"no pixels", image_at},
        {"last line cut", good.size() - 1},
    };
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.what);
        expect_refused(good, c.keep);
    }
    // Each row spoils one field of an otherwise good file, so the refusal can only come from that
    // field. The big values aim at size sums: 0xffffffff colours of 12 bytes wrap to 0xfffffff4 in
    // 32 bits, and adding the header's 105 wraps again to a harmless-looking 93.
    struct {
        const char *what;
        int field;
        unsigned value;
    } fields[] = {
        {"header size below the fields", 0, 99},
        {"header size past the end", 0, 0xfffffff0},
        {"version 6", 1, 6},
        {"XYPixmap", 2, 1},
        {"zero width", 4, 0},
        {"zero height", 5, 0},
        {"huge width", 4, 0x7fffffff},
        {"huge height", 5, 100000},
        {"x offset", 6, 1},
        {"byte order 2", 7, 2},
        {"16 bits a pixel", 11, 16},
        {"lines too short", 12, kWidth * 4 - 1},
        {"PseudoColor", 13, 3},
        {"DirectColor with two colours", 13, 5},
        {"no red mask", 14, 0},
        {"green overlaps red", 15, 0xff8000},
        {"blue mask with a gap", 16, 0x0f0f},
        {"colour count overflowing", 19, 0xffffffff},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.what);
        std::vector<unsigned char> file = good;
        // Header fields are big-endian: field 12 fills bytes 48 to 51, highest byte first.
        for (int i = 0; i < 4; i++) file[f.field * 4 + i] = (unsigned char)(f.value >> (24 - 8 * i));
        expect_refused(file, file.size());
    }
}

static bool is_pure_red(const unsigned char *rgba, void *) { return rgba[0] == 255 && rgba[1] == 0 && rgba[2] == 0; }

TEST(XImage, CountsAndCompares) {
    std::vector<unsigned char> file = make_xwd(kRgb32);
    XImageRGBA a, b;
    ASSERT_TRUE(x_parse_xwd(file.data(), file.size(), &a));
    ASSERT_TRUE(x_parse_xwd(file.data(), file.size(), &b));
    // Coordinates outside the image give null rather than a neighbouring pixel.
    EXPECT_EQ(x_image_pixel(&a, -1, 0), nullptr);
    EXPECT_EQ(x_image_pixel(&a, kWidth, 0), nullptr);
    EXPECT_EQ(x_image_pixel(&a, 0, kHeight), nullptr);
    EXPECT_EQ(x_image_count(&a, 0, 0, kWidth, kHeight, is_pure_red, NULL), 1);
    // The rectangle reaches past the right and bottom edges. The only red pixel is at x = 1, left
    // of where it starts.
    EXPECT_EQ(x_image_count(&a, 2, 0, 5, 5, is_pure_red, NULL), 0);
    // Dark: 0x102030 and black; the rectangle is clipped to the image.
    EXPECT_EQ(x_image_count_dark(&a, -10, -10, 100, 100, 0x40), 2);
    EXPECT_EQ(x_image_count_dark(&a, 0, 1, kWidth, 1, 0x40), 1);
    // With the limit at 0x10, the colour 0x102030 no longer counts as dark and only black is left.
    EXPECT_EQ(x_image_count_dark(&a, 0, 0, kWidth, kHeight, 0x10), 1);

    EXPECT_EQ(x_image_diff(&a, &b, 0), 0);
    // Byte 4 * 4 + 1 is the green of pixel 4, which is column 1 of row 1 in an image 3 wide.
    b.rgba[4 * 4 + 1] -= 3; // white's green
    b.rgba[0] += 1;
    // The two pixels differ by 3 and by 1. A pixel counts only when it differs by more than the
    // tolerance, so 2 leaves one of them and 3 leaves none.
    EXPECT_EQ(x_image_diff(&a, &b, 0), 2);
    EXPECT_EQ(x_image_diff(&a, &b, 2), 1);
    EXPECT_EQ(x_image_diff(&a, &b, 3), 0);
    // Only the field is changed, which is enough to make the sizes disagree; that gives -1,
    // distinct from any count.
    b.width = 2;
    EXPECT_EQ(x_image_diff(&a, &b, 0), -1);

    std::string png = testing::TempDir() + "x_image.png";
    ASSERT_TRUE(x_image_write_png(&a, png.c_str()));
    EXPECT_EQ(test_read_file(png).substr(0, 4), "\x89PNG");
    unlink(png.c_str());
    x_image_free(&a);
    x_image_free(&b);
}

// ---- A real server ----------------------------------------------------------------------

#define SKIP_WITHOUT(...)                                                                                              \
    do {                                                                                                               \
        for (const char *program : {__VA_ARGS__}) {                                                                    \
            if (!x_have_program(program)) {                                                                            \
                printf("skipped: %s is not installed\n", program);                                                     \
                GTEST_SKIP() << program << " is not installed";                                                        \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

// The NAME=value of xdotool's --shell output; -1 when missing.
static int shell_value(const char *out, const char *name) {
    // A newline is put before both the name and the text, so the name matches only at the start of
    // a line and the first line is found too. atoi then stops at the end of that line.
    std::string key = std::string("\n") + name + "=";
    std::string text = std::string("\n") + out;
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

static void pointer_at(int *x, int *y) {
    const char *argv[] = {"xdotool", "getmouselocation", "--shell", NULL};
    char out[256];
    // A failed ASSERT leaves only this helper, not the test calling it. The caller's -1 values
    // then stay and fail its own comparisons.
    ASSERT_EQ(x_run(argv, out, sizeof(out), X_TIMEOUT_MS), 0);
    *x = shell_value(out, "X");
    *y = shell_value(out, "Y");
}

static bool gone(pid_t pid) {
    char path[64], stat_line[256] = {0};
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    // Without a stat file there is no such process any more.
    if (!f) return true;
    (void)!fread(stat_line, 1, sizeof(stat_line) - 1, f);
    fclose(f);
    // The program's name stands in parentheses and may itself contain spaces or a ')', so the
    // state is looked for after the last one: "12 (Xvfb) Z 1" gives Z.
    const char *state = strrchr(stat_line, ')');
    return state && state[1] == ' ' && state[2] == 'Z'; // a zombie nobody reaps yet
}

static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The inode of a path, 0 when there is none: tests run side by side, and another
// test's server may take a display number (and its socket path) as soon as it is free.
static ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(XDisplay, RootScreenshotPointerAndStop) {
    // The skip returns from the function it is written in, so the macro has to stand in the test's
    // own body, before anything that needs cleaning up.
    SKIP_WITHOUT("Xvfb", "xdotool", "xwd");
    const char *before = getenv("DISPLAY");
    // Copied into a string, because starting the display changes the environment and the pointer
    // from getenv need not survive that.
    std::string display_before = before ? before : "(unset)";
    XDisplay d;
    ASSERT_TRUE(x_display_start(&d, 640, 480));
    EXPECT_STREQ(getenv("DISPLAY"), d.name);
    EXPECT_STREQ(getenv("XAUTHORITY"), d.auth);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(d.number);
    EXPECT_TRUE(exists(socket)) << socket;
    // Kept for the check after the stop, where a path that exists again may belong to another
    // server.
    ino_t socket_inode = inode_of(socket);

    // The root window: the screen's size, one colour (black) all over.
    XImageRGBA screen;
    // Window 0 means the root window.
    ASSERT_TRUE(x_screenshot(0, &screen));
    EXPECT_EQ(screen.width, 640);
    EXPECT_EQ(screen.height, 480);
    // With a limit of 1 only zero channels are dark, so all 307200 pixels have to be black.
    EXPECT_EQ(x_image_count_dark(&screen, 0, 0, 640, 480, 1), 640 * 480);

    // The same window by its id, and its geometry.
    const char *root_search[] = {"xdotool", "search", "--maxdepth", "0", "--name", "", NULL};
    char out[256];
    ASSERT_EQ(x_run(root_search, out, sizeof(out), X_TIMEOUT_MS), 0);
    unsigned long root = strtoul(out, NULL, 10);
    ASSERT_NE(root, 0u) << out;
    int x = -1, y = -1, w = -1, h = -1;
    ASSERT_TRUE(x_window_geometry(root, &x, &y, &w, &h));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    XImageRGBA by_id;
    ASSERT_TRUE(x_screenshot(root, &by_id));
    EXPECT_EQ(x_image_diff(&screen, &by_id, 0), 0);
    x_image_free(&screen);
    x_image_free(&by_id);

    // The pointer goes where it is sent, on the screen or relative to a window.
    struct {
        unsigned long window;
        int x, y;
        bool click;
    } moves[] = {{0, 10, 20, false}, {0, 639, 479, true}, {root, 320, 1, false}, {root, 0, 0, true}};
    for (const auto &m : moves) {
        SCOPED_TRACE(testing::Message() << m.x << "," << m.y << (m.click ? " click" : ""));
        EXPECT_TRUE(m.click ? x_click(m.window, m.x, m.y) : x_mouse_move(m.window, m.x, m.y));
        int px = -1, py = -1;
        pointer_at(&px, &py);
        EXPECT_EQ(px, m.x);
        EXPECT_EQ(py, m.y);
    }
    EXPECT_EQ(x_count_windows("No such window"), 0);
    EXPECT_EQ(x_find_window("No such window", 50), 0u);

    // Copied first, because stopping sets d.pid to 0.
    pid_t server = d.pid;
    x_display_stop(&d);
    EXPECT_TRUE(gone(server));
    // Either the path is gone, giving 0, or it now has another inode from another test's server.
    // Both pass; only the old socket still being there fails.
    EXPECT_NE(inode_of(socket), socket_inode) << socket << " outlived its server";
    EXPECT_EQ(d.pid, 0);
    const char *after = getenv("DISPLAY");
    EXPECT_EQ(after ? after : "(unset)", display_before);
    // With no private display, nothing runs (nothing may reach a real desktop).
    testing::internal::CaptureStderr();
    EXPECT_EQ(x_run(root_search, out, sizeof(out), X_TIMEOUT_MS), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no private X display"), std::string::npos);
}

TEST(XDisplay, RunsProgramsPrivatelyAndWithinTheirTime) {
    SKIP_WITHOUT("Xvfb", "xdotool");
    XDisplay d;
    ASSERT_TRUE(x_display_start(&d, 64, 48));
    const char *location[] = {"xdotool", "getmouselocation", NULL};
    const char *echo[] = {"sh", "-c", "echo hello; exit 3", NULL};
    const char *killed[] = {"sh", "-c", "kill -9 $$", NULL};
    // The shell leaves a second sleep in the background that shares its output pipe. Ending only
    // the shell could leave a reader waiting 30 seconds for the pipe to close.
    const char *sleeper[] = {"sh", "-c", "sleep 30 & sleep 30", NULL};
    const char *missing[] = {"/nonexistent/program", NULL};
    // All runs get 300 ms. The pointer starts at the middle of the 64x48 screen, so at 32,24. A
    // buffer of 3 keeps "he" and the NUL without changing the exit status. Death by signal 9 is
    // reported as 128 + 9 = 137, a timeout as -1 and a program that cannot be started as 127.
    struct {
        const char *const *argv;
        size_t cap;
        int status;
        const char *out;
    } runs[] = {
        {location, 256, 0, "x:32 y:24 screen:0 window:"},
        {echo, 256, 3, "hello\n"},
        {echo, 3, 3, "he"},
        {killed, 16, 128 + SIGKILL, ""},
        {sleeper, 16, -1, ""},
        {missing, 16, 127, ""},
    };
    for (const auto &r : runs) {
        std::string command;
        for (const char *const *a = r.argv; *a; a++) command += std::string(" ") + *a;
        SCOPED_TRACE(command);
        char out[256];
        // Filled with letters, so the terminating NUL has to come from x_run and not from a buffer
        // that was already zero.
        memset(out, 'x', sizeof(out));
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        testing::internal::CaptureStderr();
        int status = x_run(r.argv, out, r.cap, 300);
        testing::internal::GetCapturedStderr();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(std::string(out).substr(0, strlen(r.out)), r.out);
        EXPECT_LE(strlen(out), r.cap - 1);
        // Far above the 300 ms limit to allow for a busy machine, yet far below the 30 seconds of
        // the sleeper.
        EXPECT_LT((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 5000);
    }
    // Without the cookie the server turns a client away.
    std::string auth = d.auth;
    // An empty authority file holds no cookie for the client to present.
    setenv("XAUTHORITY", "/dev/null", 1);
    testing::internal::CaptureStderr();
    EXPECT_NE(x_run(location, NULL, 0, X_TIMEOUT_MS), 0);
    testing::internal::GetCapturedStderr();
    setenv("XAUTHORITY", auth.c_str(), 1);
    // The same command works again with the cookie back, so the failure before was down to the
    // cookie and not to the server.
    EXPECT_EQ(x_run(location, NULL, 0, X_TIMEOUT_MS), 0);
    x_display_stop(&d);
}

// A test that dies without stopping its display takes the server with it.
TEST(XDisplay, ServerEndsWithACrashedTest) {
    SKIP_WITHOUT("Xvfb");
    int report[2];
    // Close-on-exec keeps the server from inheriting the write end. Otherwise the parent's read
    // would not see the end of the pipe while the server lives.
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t test = fork();
    if (test == 0) {
        close(report[0]);
        XDisplay d;
        // _exit skips the exit handlers and buffered output that the fork copied from the parent.
        // The parent recognises this case by the missing signal.
        if (!x_display_start(&d, 64, 48)) _exit(1);
        // dprintf writes straight to the descriptor, so the line is in the pipe before the kill; a
        // stdio buffer would be lost with the process.
        dprintf(report[1], "%d %d %s\n", (int)d.pid, d.number, d.dir);
        // SIGKILL cannot be caught, so no destructor or handler gets a chance to stop the display.
        raise(SIGKILL);
    }
    // The parent's own copy of the write end must go, or the read loop below would never reach the
    // end of the pipe.
    close(report[1]);
    char line[256] = {0};
    size_t got = 0;
    ssize_t n;
    while ((n = read(report[0], line + got, sizeof(line) - 1 - got)) > 0) got += (size_t)n;
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(test, &status, 0), test);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the crashing test could not start a display";
    int server = 0, number = -1;
    char dir[128] = {0};
    // The width 127 leaves room for the NUL in the 128-byte buffer.
    ASSERT_EQ(sscanf(line, "%d %d %127s", &server, &number, dir), 3) << line;

    bool ended = false;
    // Looks every 10 ms for up to about 10 seconds. `ended` is assigned before the time is
    // checked, so it holds the result of the last look either way.
    for (int waited = 0; !(ended = gone(server)) && waited < 10000; waited += 10) usleep(10000);
    EXPECT_TRUE(ended) << "Xvfb " << server << " outlived its test";
    // Even when the test fails, no server is left running.
    if (!ended) kill(server, SIGKILL);
    // A killed server leaves its socket and lock behind; they are removed only while the
    // lock still names it (another test's server may have taken the number since).
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing, and this cleanup does not
    // depend on the result.
    std::filesystem::remove_all(dir, ignored);
    std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    FILE *f = fopen(lock.c_str(), "r");
    int holder = 0;
    if (f) {
        // The lock file holds its server's pid as text, and %d skips padding in front of it. An
        // unreadable or absent lock leaves 0, which matches no server.
        if (fscanf(f, "%d", &holder) != 1) holder = 0;
        fclose(f);
    }
    if (holder == server) {
        // The socket goes before the lock: while the lock exists the display number stays taken,
        // so no new server can have its fresh socket removed here.
        unlink(("/tmp/.X11-unix/X" + std::to_string(number)).c_str());
        unlink(lock.c_str());
    }
}
