// Black-box tests of `qrl --check`: real builds recorded under make -j2, then checked.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/qrl_run.h"
#include "support/test_files.h"

static int run_shell(const std::string &command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A directory of its own with a recorder of its own, removed at the end.
struct CheckBuild : ::testing::Test {
    std::string dir;
    void SetUp() override {
        if (run_shell("command -v make >/dev/null && command -v cc >/dev/null") != 0) {
            GTEST_SKIP() << "make or cc is missing";
        }
        char pattern[] = "/tmp/qrl-check-XXXXXX";
        dir = mkdtemp(pattern);
        setenv("QRL_EXTENSION_SOCKET", (dir + "/recorder.sock").c_str(), 1);
    }
    void TearDown() override {
        if (dir.empty()) return;
        test_stop_recorder(dir + "/recorder.sock");
        run_shell("rm -rf '" + dir + "'");
    }
    // Records `make -j2` in `project` (the build's products removed first) into
    // `recording`; false, with the reason in `why`, when it could not be recorded.
    bool record(const std::string &project, const std::string &recording, std::string *why) {
        run_shell("make -s -C '" + project + "' clean >/dev/null 2>&1");
        std::string log = dir + "/record.log";
        int status = run_shell("'" QRL_BUILD_DIR "/qrl' -o '" + recording + "' -- make -s -j2 -C '" + project + "' >'" +
                               log + "' 2>&1");
        *why = test_read_file(log);
        return status == 0;
    }
};

// gen.h is written by one rule and read by another that does not depend on it; the
// reader waits longer, so the build succeeds every time.
static const char *racy_makefile = "prog: gen.h use.o\n\tcc use.o -o prog\n"
                                   "gen.h:\n\tsleep 0.2; printf '#define N 1\\n' > gen.h\n"
                                   "use.o:\n\tsleep 0.6; cc -Imissing -I. -c use.c -o use.o\n"
                                   "clean:\n\trm -f gen.h use.o prog\n";

TEST_F(CheckBuild, AMissingDependencyIsFoundEveryTimeAndItsFixIsClean) {
    struct Row {
        const char *name;
        std::string makefile;
        int runs;
        int status;
    } rows[] = {
        {"the racy build", racy_makefile, 3, 1},
        // The same with the dependency stated; the compile also probes gen.h in an
        // include directory that does not exist first.
        {"the fixed build", std::string(racy_makefile) + "use.o: gen.h\n", 1, 0},
    };
    for (const Row &row : rows) {
        std::string project = dir + "/project";
        run_shell("rm -rf '" + project + "' && mkdir -p '" + project + "'");
        test_write_file(project + "/Makefile", row.makefile);
        test_write_file(project + "/use.c", "#include <gen.h>\nint main(void) { return N - 1; }\n");
        for (int run = 0; run < row.runs; run++) {
            std::string recording = dir + "/build" + std::to_string(run) + ".qrl";
            std::string why;
            if (!record(project, recording, &why)) GTEST_SKIP() << "the build could not be recorded: " << why;
            QrlRun r = test_run_qrl({"--check", recording});
            EXPECT_EQ(r.status, row.status) << row.name << " run " << run << ": " << r.out << r.err;
            EXPECT_EQ(r.err, "");
            if (row.status == 0) {
                EXPECT_EQ(r.out.rfind("No hazards found in ", 0), 0u) << r.out;
                continue;
            }
            // Counts first, of the kinds found only, then the file with the rule that
            // wrote it, the compile that read it and the two jobs of make that hold them.
            EXPECT_EQ(r.out.rfind("1 hazard in 1 file (", 0), 0u) << r.out;
            EXPECT_NE(r.out.find(" processes): 1 read without depending on its writer\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\n" + project + "/gen.h\n  read without depending on its writer:\n"),
                      std::string::npos)
                << r.out;
            const std::string writer = "sh -c 'sleep 0.2; printf '\\''#define N 1\\n'\\'' > gen.h'";
            EXPECT_NE(r.out.find("    written       at +"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" " + writer + "\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("    read          at +"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" cc1 (for use.c)\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\n    jobs of make (pid "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(") that nothing orders: `" + writer +
                                 "` and `sh -c 'sleep 0.6; cc -Imissing -I. -c use.c -o use.o'`\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("/missing/"), std::string::npos) << r.out;
            // The writer's rule as shown, pasted into a shell, makes the header again.
            size_t from = r.out.find("orders: `"), to = r.out.find("` and `");
            ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << r.out;
            from += strlen("orders: `");
            unlink((project + "/gen.h").c_str());
            EXPECT_EQ(run_shell("cd '" + project + "' && " + r.out.substr(from, to - from)), 0);
            EXPECT_EQ(test_read_file(project + "/gen.h"), "#define N 1\n") << r.out;
        }
    }
}

// A generated C project of a few sources with a library, as bench/build_overhead.sh
// builds it: clean under make -j2.
TEST_F(CheckBuild, AGeneratedProjectIsClean) {
    if (run_shell("command -v ar >/dev/null") != 0) GTEST_SKIP() << "ar is missing";
    std::string project = dir + "/demo";
    ASSERT_EQ(run_shell("'" QRL_SOURCE_DIR "/scripts/demo-project' '" + project + "' 8 >/dev/null"), 0);
    std::string recording = dir + "/demo.qrl";
    std::string why;
    if (!record(project, recording, &why)) GTEST_SKIP() << "the build could not be recorded: " << why;
    QrlRun r = test_run_qrl({"--check", recording});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("No hazards found in ", 0), 0u) << r.out;
}

TEST(Check, ARecordingThatCannotBeOpenedIsSaid) {
    std::string not_recording = "/tmp/qrl-check-" + std::to_string(getpid()) + ".qrl";
    test_write_file(not_recording, "not a recording\n");
    for (const std::string &path : {std::string("/tmp/qrl-check-missing-file.qrl"), not_recording}) {
        QrlRun r = test_run_qrl({"--check", path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    unlink(not_recording.c_str());
}
