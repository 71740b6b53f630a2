/*
 * Checks how a failing Assert ends a process. The failure runs in a forked child with standard
 * error on a pipe, so the exact text and the signal in the wait status can both be compared.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base_core.h"

static void failing(int x) { Assert(x == 2 && "x must be two"); }
// The minus one relies on this line sitting directly below the Assert.
static const int failing_line = __LINE__ - 1;

// Runs fn in a child with standard error on a pipe; returns what it printed and its wait status.
static std::string run_child(void (*fn)(), int *status) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        fn();
        _exit(0);
    }
    // The parent's write end has to go first: while it stays open, the read below would not see
    // end of file and would block.
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, (size_t)n);
    close(fds[0]);
    waitpid(pid, status, 0);
    return out;
}

TEST(Assert, PrintsExactlyOneLineThenTraps) {
    int status = 0;
    std::string out = run_child([] { failing(1); }, &status);
    EXPECT_EQ(out, std::string(__FILE__) + ":" + std::to_string(failing_line) +
                       ": assert failed 'x == 2 && \"x must be two\"'\n");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGILL);
}

TEST(Assert, UnreachableAndPassingConditions) {
    EXPECT_DEATH(Unreachable(), "assert failed 'Unreachable!'");
    failing(2);
}
