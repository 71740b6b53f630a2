// Black-box: a real command recorded by the real `qrl` and the follow recorder (started
// cold on a private socket), and the saved recording opened again: a file the command
// opened for appending is a log there, a file it overwrote is not.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "extension/event_source.h"
#include "model/save_open.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

static std::string g_dir;    // per-suite scratch directory
static std::string g_socket; // the private recorder socket

struct FileAppend : ::testing::Test {
    static void SetUpTestSuite() { test_private_recorder_start("file-append-test", &g_dir, &g_socket); }
    static void TearDownTestSuite() { test_private_recorder_end(g_dir, g_socket); }
    void SetUp() override {
        if (g_follow_source.probe() != SOURCE_RESULT_SUCCESS) {
            GTEST_SKIP() << "this machine does not let a process trace its children (ptrace)";
        }
    }
};

static std::string text(Str s) { return std::string((const char *)s.ptr, (size_t)s.count); }

// Every file written by any process of the recording at `file`, with its node's flags
// (the flags of all its writers or-ed), and every file read, with its flags likewise.
struct Files {
    std::map<std::string, U8> written, read;
};

static Files files_of(const std::string &file) {
    Files out;
    Capture c;
    if (capture_open(str_from_cstr(file.c_str()), &c) != 0) {
        ADD_FAILURE() << "cannot open " << file;
        return out;
    }
    std::vector<Process *> todo = {c.first_root};
    while (!todo.empty()) {
        Process *p = todo.back();
        todo.pop_back();
        if (!p) continue;
        for (FileNode *f = p->files_written; f; f = f->next) out.written[text(capture_string(&c, f->path + 1))] |= f->flags;
        for (FileNode *f = p->files_read; f; f = f->next) out.read[text(capture_string(&c, f->path + 1))] |= f->flags;
        todo.push_back(p->next_sibling);
        todo.push_back(p->first_child);
    }
    capture_free(&c);
    return out;
}

TEST_F(FileAppend, TheFollowRecorderTellsAppendedFilesFromOverwrittenOnes) {
    std::string work = g_dir + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::string file = g_dir + "/run.qrl";
    QrlRun run = test_run_qrl({"-o", file, "--", "sh", "-c", "echo a >> log.txt; echo b > out.txt; cat out.txt >/dev/null"},
                              "cd " + test_shell_quoted(work) + " && ", "", 120);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.err.find("qrl: saved"), std::string::npos) << run.err;
    EXPECT_EQ(test_read_file(work + "/log.txt"), "a\n");
    Files files = files_of(file);
    ASSERT_TRUE(files.written.count(work + "/log.txt")) << "the appended file is not recorded as written";
    ASSERT_TRUE(files.written.count(work + "/out.txt")) << "the overwritten file is not recorded as written";
    EXPECT_EQ(files.written[work + "/log.txt"], FILE_NODE_APPEND);
    EXPECT_EQ(files.written[work + "/out.txt"], 0);
    ASSERT_TRUE(files.read.count(work + "/out.txt")) << "cat's read is not recorded";
    EXPECT_EQ(files.read[work + "/out.txt"], 0);
}
