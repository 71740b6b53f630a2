// quorlin --screenshot against a real recording: a small C project built by make -j2
// and recorded by qrl, drawn at two sizes and at scale 2, with and without a process
// selected, and the pictures checked for what must be there.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "ipc/ipc_socket.h"
#include "model/save_open.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

static std::string g_dir, g_recording, g_skip;
static I64 g_compiler_pid; // a compiler driver of the build: cc -c ...

static int run(const std::string &command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
    const unsigned char *at(int x, int y) const { return &rgba[((size_t)y * width + x) * 4]; }
    // Pixels within 6 of the colour in the band of rows [y0, y1).
    int count(int y0, int y1, int r, int g, int b) const {
        int n = 0;
        for (int y = y0; y < y1 && y < height; y++) {
            for (int x = 0; x < width; x++) {
                const unsigned char *p = at(x, y);
                n += abs(p[0] - r) <= 6 && abs(p[1] - g) <= 6 && abs(p[2] - b) <= 6;
            }
        }
        return n;
    }
    int dark(int y0, int y1) const {
        int n = 0;
        for (int y = y0; y < y1 && y < height; y++) {
            for (int x = 0; x < width; x++) n += at(x, y)[0] < 90 && at(x, y)[1] < 90 && at(x, y)[2] < 90;
        }
        return n;
    }
};

class Screenshot : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qrl-screenshot-test-XXXXXX";
        g_dir = mkdtemp(pattern);
        setenv("QRL_EXTENSION_SOCKET", (g_dir + "/recorder.sock").c_str(), 1);
        std::string project = g_dir + "/project";
        if (run("command -v make >/dev/null && command -v cc >/dev/null") != 0) {
            g_skip = "make or cc is missing";
            return;
        }
        std::string generate = "FUNCTIONS=3 '" QRL_SOURCE_DIR "/scripts/demo-project' '" + project + "' 4 >/dev/null";
        g_recording = g_dir + "/build.qrl";
        std::string record = "'" QRL_BUILD_DIR "/qrl' -o '" + g_recording + "' make -s -j2 -C '" + project +
                             "' >'" + g_dir + "/record.log' 2>&1";
        if (run(generate) != 0 || run(record) != 0) {
            g_skip = "the build could not be recorded: " + test_read_file(g_dir + "/record.log");
            return;
        }
        Capture c;
        ASSERT_EQ(capture_open(str_from_cstr(g_recording.c_str()), &c), 0);
        std::vector<Process *> todo = {c.first_root};
        while (!todo.empty() && g_compiler_pid == 0) {
            Process *p = todo.back();
            todo.pop_back();
            if (!p) continue;
            Str summary = process_image_summary(&c, p->last_image);
            std::string s((const char *)summary.ptr, (size_t)summary.count);
            if (s.size() > 2 && s.compare(s.size() - 2, 2, ".c") == 0) g_compiler_pid = p->pid;
            todo.push_back(p->next_sibling);
            todo.push_back(p->first_child);
        }
        capture_free(&c);
    }
    static void TearDownTestSuite() {
        test_stop_recorder(g_dir + "/recorder.sock");
        run("rm -rf '" + g_dir + "'");
    }
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    }
    // Runs quorlin --screenshot with `options`; the picture, or an empty one on failure.
    Picture shot(const std::string &options, std::string *err = nullptr, int *exit_status = nullptr) {
        std::string png = g_dir + "/shot.png";
        unlink(png.c_str());
        std::string command = "'" QRL_BUILD_DIR "/quorlin' --screenshot '" + png + "' " + options + " 2>'" + g_dir +
                              "/shot.err'";
        int status = run(command);
        if (exit_status) *exit_status = status;
        if (err) *err = test_read_file(g_dir + "/shot.err");
        Picture p;
        if (status != 0) return p;
        int channels = 0;
        unsigned char *data = stbi_load(png.c_str(), &p.width, &p.height, &channels, 4);
        if (!data) return p;
        p.rgba.assign(data, data + (size_t)p.width * p.height * 4);
        stbi_image_free(data);
        return p;
    }
};

// The colours of bars by tool kind, and of the selected bar.
static const int BUILD_BLUE[3] = {109, 212, 233};    // make
static const int COMPILER_GREEN[3] = {124, 223, 118}; // cc and everything else
static const int SELECTED_YELLOW[3] = {254, 227, 39};

TEST_F(Screenshot, TheTimelineShowsTheRulerAndTheBarsOnTheirRows) {
    struct Row {
        const char *options;
        int width, height, scale;
    } rows[] = {
        {"--size 1000x600", 1000, 600, 1},
        {"--size 640x480", 640, 480, 1},
        {"--size 640x480 --scale 2", 640, 480, 2},
    };
    for (const Row &row : rows) {
        Picture p = shot(std::string(row.options) + " '" + g_recording + "'");
        ASSERT_EQ(p.width, row.width * row.scale) << row.options;
        ASSERT_EQ(p.height, row.height * row.scale) << row.options;
        int s = row.scale;
        // Top bar (about 38 points), then the ruler with its time labels, then the rows
        // of 25 points: make on the first, the compiler drivers below it.
        EXPECT_GT(p.dark(40 * s, 64 * s), 20 * s * s) << "ruler labels: " << row.options;
        EXPECT_GT(p.count(66 * s, 91 * s, BUILD_BLUE[0], BUILD_BLUE[1], BUILD_BLUE[2]), 200 * s * s)
            << "make's bar on the first row: " << row.options;
        EXPECT_EQ(p.count(91 * s, 200 * s, BUILD_BLUE[0], BUILD_BLUE[1], BUILD_BLUE[2]) > 0, true)
            << "make's bar encloses its children's rows: " << row.options;
        EXPECT_GT(p.count(91 * s, 200 * s, COMPILER_GREEN[0], COMPILER_GREEN[1], COMPILER_GREEN[2]), 200 * s * s)
            << "compiler bars below make: " << row.options;
        EXPECT_EQ(p.count(66 * s, 91 * s, COMPILER_GREEN[0], COMPILER_GREEN[1], COMPILER_GREEN[2]), 0)
            << "nothing green on make's row: " << row.options;
        EXPECT_EQ(p.count(0, p.height, SELECTED_YELLOW[0], SELECTED_YELLOW[1], SELECTED_YELLOW[2]), 0)
            << "nothing selected: " << row.options;
    }
}

TEST_F(Screenshot, TheSelectedProcessIsYellowWithItsDetailsBelow) {
    ASSERT_NE(g_compiler_pid, 0);
    Picture plain = shot("--size 900x600 '" + g_recording + "'");
    Picture selected = shot("--size 900x600 --select " + std::to_string(g_compiler_pid) + " '" + g_recording + "'");
    ASSERT_EQ(selected.width, 900);
    EXPECT_GT(selected.count(91, 300, SELECTED_YELLOW[0], SELECTED_YELLOW[1], SELECTED_YELLOW[2]), 100);
    // The details area (the bottom 200 points once a process is selected) fills with
    // its sections' text: far more dark pixels than the one line shown without one.
    EXPECT_GT(selected.dark(400, 600), 4 * plain.dark(400, 600) + 200);
}

// --critical-path: the path's bars outlined (make's among them: the path starts with
// it), the other compiler bars faded, and the path's length at the ruler's right end.
TEST_F(Screenshot, TheCriticalPathIsOutlinedAndTheRestFaded) {
    static const int OUTLINE[3] = {33, 41, 140};
    static const int FADED_GREEN[3] = {209, 244, 207};
    for (int s : {1, 2}) {
        std::string size = "--size 900x600 --scale " + std::to_string(s) + " ";
        Picture plain = shot(size + "'" + g_recording + "'");
        Picture path = shot(size + "--critical-path '" + g_recording + "'");
        ASSERT_EQ(path.width, 900 * s);
        SCOPED_TRACE(s);
        EXPECT_EQ(plain.count(0, plain.height, OUTLINE[0], OUTLINE[1], OUTLINE[2]), 0);
        EXPECT_GT(path.count(66 * s, 91 * s, OUTLINE[0], OUTLINE[1], OUTLINE[2]), 800 * s) << "make's outline";
        EXPECT_GT(path.count(40 * s, 62 * s, OUTLINE[0], OUTLINE[1], OUTLINE[2]), 30 * s * s) << "the ruler's total";
        // (A plain picture has some of that colour where a bar's edge meets white.)
        EXPECT_GT(path.count(91 * s, 300 * s, FADED_GREEN[0], FADED_GREEN[1], FADED_GREEN[2]),
                  plain.count(91 * s, 300 * s, FADED_GREEN[0], FADED_GREEN[1], FADED_GREEN[2]) + 2000 * s * s)
            << "faded compiler bars";
        int green = plain.count(91 * s, 300 * s, COMPILER_GREEN[0], COMPILER_GREEN[1], COMPILER_GREEN[2]);
        int still_green = path.count(91 * s, 300 * s, COMPILER_GREEN[0], COMPILER_GREEN[1], COMPILER_GREEN[2]);
        EXPECT_GT(still_green, 0) << "no compiler on the path";
        EXPECT_LT(still_green, green) << "no compiler off it";
    }
}

TEST_F(Screenshot, BadFilesAndArgumentsSayWhy) {
    std::string recording = test_read_file(g_recording);
    test_write_file(g_dir + "/notes.txt", "cc -c main.c\n");
    test_write_file(g_dir + "/cut.qrl", recording.substr(0, recording.size() / 2));
    std::string quoted = " '" + g_recording + "'";
    struct Row {
        std::string options;
        int status;
        const char *message;
    } rows[] = {
        {"'" + g_dir + "/missing.qrl'", 1, "Couldn't open “missing.qrl”: No such file or directory\n"},
        {"'" + g_dir + "/notes.txt'", 1, "Couldn't open “notes.txt”: not a Quorlin recording\n"},
        {"'" + g_dir + "/cut.qrl'", 1, "Couldn't open “cut.qrl”: truncated (the file ends before the recording does)\n"},
        {"--size 0x10" + quoted, 2, "--size takes"},
        {"--scale 9" + quoted, 2, "--scale takes"},
        {"--select abc" + quoted, 2, "--select takes"},
        {"--mouse 5" + quoted, 2, "--mouse takes"},
        {"--frobnicate 1" + quoted, 2, "unknown option"},
    };
    for (const Row &row : rows) {
        std::string err;
        int status = 0;
        Picture p = shot(row.options, &err, &status);
        EXPECT_EQ(status, row.status) << row.options;
        EXPECT_EQ(p.width, 0) << row.options;
        EXPECT_NE(err.find(row.message), std::string::npos) << row.options << ": " << err;
    }
}
