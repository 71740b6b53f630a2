// Acting as an ordinary user in tests that run as root: a directory owned by `nobody`
// with a runtime dir of its own, copies of qrl and qrl-extension it may run (the
// recorder, if asked, with the file capability the README advises for ptrace_scope 2),
// and commands run as `nobody` with a private recorder socket. The recorder the
// launcher starts there is stopped when the sandbox goes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/ipc_socket.h"
#include "support/qrl_run.h"
#include "support/test_files.h"

struct SandboxResult {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

struct UserSandbox {
    uid_t uid = 65534;
    gid_t gid = 65534;
    std::string dir, bin, run, socket;
    std::string why_not; // not empty: the sandbox cannot be used here, and why

    // `ptrace_capability`: the copy of the recorder gets CAP_SYS_PTRACE as a file capability.
    explicit UserSandbox(bool ptrace_capability = false) {
        if (geteuid() != 0) {
            why_not = "acting as another user needs root";
            return;
        }
        char pattern[] = "/tmp/qrl-user-XXXXXX";
        if (!mkdtemp(pattern)) {
            why_not = "cannot make a directory";
            return;
        }
        dir = pattern;
        bin = dir + "/bin";
        run = dir + "/run";
        socket = run + "/recorder.sock";
        mkdir(bin.c_str(), 0755);
        mkdir(run.c_str(), 0700);
        for (const std::string &path : {dir, run}) {
            if (chown(path.c_str(), uid, gid) != 0) why_not = "cannot give the directory to nobody";
        }
        chmod(dir.c_str(), 0755);
        for (const char *program : {"qrl", "qrl-extension"}) {
            std::string copy = "cp '" QRL_BUILD_DIR "/" + std::string(program) + "' '" + bin + "/'";
            if (system(copy.c_str()) != 0) why_not = "cannot copy the programs";
        }
        if (ptrace_capability && why_not.empty()) {
            std::string recorder = bin + "/qrl-extension";
            if (!set_ptrace_capability(recorder)) {
                why_not = "cannot give a file a capability here (" + std::string(strerror(errno)) + ")";
            } else if (!capability_takes_effect()) {
                why_not = "file capabilities take no effect here (a nosuid mount?)";
            }
        }
    }

    ~UserSandbox() {
        if (dir.empty()) return;
        stop_recorder();
        std::string command = "rm -rf '" + dir + "'";
        (void)!system(command.c_str());
    }

    bool usable() const { return why_not.empty(); }

    // Makes the calling process (a forked child) the sandbox's user for good.
    bool become_user() const {
        return setgroups(0, NULL) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
    }

    // A file of the sandbox's user, with `mode`.
    void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
        test_write_file(path, text, mode);
        if (chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
        chmod(path.c_str(), mode);
    }

    // Runs `argv` (argv[0] a path) as the sandbox's user in `cwd`, with the recorder socket
    // and runtime dir of the sandbox; stdout and stderr captured.
    SandboxResult run_as_user(const std::vector<std::string> &argv, const std::string &cwd) {
        SandboxResult r;
        std::string out_path = dir + "/.out", err_path = dir + "/.err";
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (!become_user()) _exit(120);
            if (chdir(cwd.c_str()) != 0) _exit(121);
            setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            setenv(IPC_SOCKET_ENV, socket.c_str(), 1);
            setenv("HOME", dir.c_str(), 1);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back((char *)a.c_str());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = test_read_file(out_path);
        r.err = test_read_file(err_path);
        return r;
    }

    // `qrl -o file -- command...` as the sandbox's user.
    SandboxResult record(const std::string &file, const std::vector<std::string> &command, const std::string &cwd) {
        std::vector<std::string> argv = {bin + "/qrl", "-o", file, "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return run_as_user(argv, cwd);
    }

    // Ends the recorder the launcher started here, if one runs.
    void stop_recorder() {
        test_stop_recorder(socket, SIGKILL);
    }

  private:
    static bool set_ptrace_capability(const std::string &path) {
        struct vfs_cap_data data = {};
        data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
        data.data[0].permitted = 1u << CAP_SYS_PTRACE;
        return setxattr(path.c_str(), "security.capability", &data, XATTR_CAPS_SZ_2, 0) == 0;
    }

    // Whether a copy of a program with the capability gets it when `nobody` runs it.
    bool capability_takes_effect() {
        std::string probe = bin + "/capability-probe";
        std::string copy = "cp /bin/cat '" + probe + "'";
        if (system(copy.c_str()) != 0 || !set_ptrace_capability(probe)) return false;
        SandboxResult r = run_as_user({probe, "/proc/self/status"}, dir);
        unlink(probe.c_str());
        size_t at = r.out.find("\nCapEff:");
        if (at == std::string::npos) return false;
        unsigned long long effective = strtoull(r.out.c_str() + at + 8, nullptr, 16);
        return (effective >> CAP_SYS_PTRACE) & 1;
    }
};
