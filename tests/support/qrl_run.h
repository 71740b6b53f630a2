// Running the real qrl from a test, its output and errors captured.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/ipc_socket.h"
#include "support/test_files.h"

struct QrlRun {
    int status; // exit status; 137 when the time-out killed it
    std::string out;
    std::string err;
};

// Ends the recorder that listens on `socket` (one a test or its launcher started), if
// one answers there: it is found by the peer credentials of a connection to it.
inline void test_stop_recorder(const std::string &socket, int signal_number = SIGTERM) {
    int fd = ipc_connect(Str{(U8 *)socket.c_str(), (I64)socket.size()});
    IpcPeer peer;
    if (fd >= 0 && ipc_peer_credentials(fd, &peer) && peer.pid > 0) kill(peer.pid, signal_number);
    if (fd >= 0) close(fd);
}

// A suite's own recorder: a scratch directory `/tmp/qrl-NAME-XXXXXX` with the
// recorder's socket in it (QRL_EXTENSION_SOCKET), so that the launcher starts a
// recorder of this build there; the end stops it and removes the directory.
inline void test_private_recorder_start(const char *name, std::string *dir, std::string *socket) {
    std::string pattern = std::string("/tmp/qrl-") + name + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    *dir = mkdtemp(buffer.data());
    *socket = *dir + "/recorder.sock";
    setenv("QRL_EXTENSION_SOCKET", socket->c_str(), 1);
}

inline void test_private_recorder_end(const std::string &dir, const std::string &socket) {
    // The launcher started the recorder detached; end it.
    test_stop_recorder(socket);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// Text split at its line ends (a last line without one is kept).
inline std::vector<std::string> test_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

inline std::string test_shell_quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// `prefix` runs in the same shell first (limits, traps); `pipe_to` reads qrl's
// standard output instead of the test; a run longer than `timeout_seconds` (when
// given) is killed.
inline QrlRun test_run_qrl(const std::vector<std::string> &args, const std::string &prefix = "",
                           const std::string &pipe_to = "", int timeout_seconds = 0) {
    std::string cmd = prefix;
    if (timeout_seconds > 0) cmd += "timeout -s KILL " + std::to_string(timeout_seconds) + " ";
    cmd += test_shell_quoted(QRL_BUILD_DIR "/qrl");
    for (const std::string &a : args) cmd += " " + test_shell_quoted(a);
    std::string err_file = "/tmp/qrl-test-err-" + std::to_string(getpid());
    cmd += " 2>" + err_file;
    if (!pipe_to.empty()) cmd += " | " + pipe_to;
    QrlRun r;
    FILE *p = popen(cmd.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (p && (n = fread(buffer, 1, sizeof(buffer), p)) > 0) r.out.append(buffer, n);
    int status = p ? pclose(p) : -1;
    r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = test_read_file(err_file);
    unlink(err_file.c_str());
    return r;
}
