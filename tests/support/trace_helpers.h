// The programs the follow source's tests record: this test binary itself, started as
// "trace_test --trace-helper NAME ARGS...", runs one of them (before gtest sees the
// arguments) and exits with its status. Each prints what its calls returned, so a
// traced run can be compared with an untraced one. Included by trace_test.cpp alone.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/fuse.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extension/event_source.h"

extern char **environ;

static void helper_report(const char *what, long result) {
    printf("%s %ld\n", what, result < 0 ? -(long)errno : result);
}

static int helper_spawn(void) {
    pid_t child;
    char *argv[] = {(char *)"echo", (char *)"spawned", NULL};
    if (posix_spawn(&child, "/bin/echo", NULL, NULL, argv, environ) != 0) return 1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

static void *helper_thread_open(void *) {
    int fd = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return NULL;
}

static void *helper_thread_exec(void *) {
    char *argv[] = {(char *)"echo", (char *)"from-thread", NULL};
    execv("/bin/echo", argv);
    _exit(126);
}

// Threads that create no process, then a non-leader thread that execs.
static int helper_threads(void) {
    pthread_t threads[4];
    for (pthread_t &t : threads) pthread_create(&t, NULL, helper_thread_open, NULL);
    for (pthread_t &t : threads) pthread_join(t, NULL);
    fflush(stdout);
    pthread_t execer;
    pthread_create(&execer, NULL, helper_thread_exec, NULL);
    pthread_join(execer, NULL);
    return 125;
}

static volatile sig_atomic_t g_helper_usr1;
static void helper_on_usr1(int) { g_helper_usr1 = 1; }

// Job control inside the traced tree, and a signal with a handler.
static int helper_jobctl(void) {
    signal(SIGUSR1, helper_on_usr1);
    raise(SIGUSR1);
    printf("usr1 handled %d\n", (int)g_helper_usr1);
    fflush(stdout);
    int ran[2];
    if (pipe2(ran, O_NONBLOCK) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        raise(SIGSTOP);
        if (write(ran[1], "x", 1) != 1) _exit(1);
        _exit(7);
    }
    int status = 0;
    waitpid(child, &status, WUNTRACED);
    printf("first %s %d\n", WIFSTOPPED(status) ? "stopped" : "other", WIFSTOPPED(status) ? WSTOPSIG(status) : status);
    usleep(100000);
    char byte;
    printf("ran while stopped: %s\n", read(ran[0], &byte, 1) == 1 ? "yes" : "no");
    kill(child, SIGCONT);
    waitpid(child, &status, 0);
    printf("then %s %d\n", WIFEXITED(status) ? "exited" : "other", WIFEXITED(status) ? WEXITSTATUS(status) : status);
    return 0;
}

// Many quick processes; some open a file, some fork again.
static int helper_burst(int count) {
    for (int i = 0; i < count; i++) {
        pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            if (i % 2) {
                int fd = open("/dev/null", O_RDONLY);
                if (fd >= 0) close(fd);
            }
            if (i % 5 == 0) {
                pid_t grandchild = fork();
                if (grandchild == 0) _exit(0);
                waitpid(grandchild, NULL, 0);
            }
            _exit(0);
        }
    }
    int reaped = 0;
    while (wait(NULL) > 0) reaped++;
    printf("reaped %d\n", reaped);
    return 0;
}

static void helper_service_handler(SourceClient *, const SourceMessage *, void *) {}

// A stand-in for the recorder service: traces the root it is given, then waits to be killed.
static int helper_service(int root) {
    SourceClient *client = nullptr;
    if (source_new_client(&client, helper_service_handler, nullptr, root) != SOURCE_RESULT_SUCCESS) return 1;
    printf("tracing\n");
    fflush(stdout);
    for (;;) pause();
}

// Processes killed while they fork (a SIGKILL can skip the fork stop); this helper
// adopts the orphans as a subreaper and must be able to reap every one of them.
static int helper_killfork(int rounds) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    alarm(60);
    for (int i = 0; i < rounds; i++) {
        pid_t forker = fork();
        if (forker == 0) {
            for (;;) {
                pid_t c = fork();
                if (c == 0) _exit(0);
                if (c < 0) pause();
            }
        }
        usleep(100 + (i * 37) % 900);
        kill(forker, SIGKILL);
    }
    while (wait(NULL) > 0 || errno == EINTR) {
    }
    printf("all reaped\n");
    return 0;
}

// Every traced file call, in the current directory; each result is printed so a
// traced run can be compared with an untraced one. With `i386`, also a call through
// the i386 system-call ABI, which only kernels that have it survive.
static int helper_files(bool i386) {
    helper_report("mkdir sub", mkdir("sub", 0755));
    int fd = open("in.txt", O_RDONLY);
    helper_report("open in", fd);
    close(fd);
    fd = open("new.txt", O_WRONLY | O_CREAT, 0644);
    helper_report("create new", fd);
    close(fd);
    fd = open("new.txt", O_WRONLY | O_CREAT, 0644);
    helper_report("reopen new", fd);
    close(fd);
    fd = open("new.txt", O_RDWR | O_TRUNC);
    helper_report("trunc-open new", fd);
    close(fd);
    fd = creat("c.txt", 0644);
    helper_report("creat c", fd);
    close(fd);
    int dirfd = open("sub", O_RDONLY | O_DIRECTORY);
    helper_report("open sub", dirfd);
    fd = openat(dirfd, "rel.txt", O_CREAT | O_EXCL | O_RDWR, 0644);
    helper_report("openat excl", fd);
    close(fd);
    fd = openat(dirfd, "../in.txt", O_RDONLY);
    helper_report("openat up", fd);
    close(fd);
    helper_report("mkdirat", mkdirat(dirfd, "d2", 0755));
    helper_report("mknod fifo", mknod("fifo", S_IFIFO | 0644, 0));
    helper_report("symlink", symlink("in.txt", "sym"));
    helper_report("symlinkat", symlinkat("in.txt", dirfd, "sym2"));
    helper_report("link", link("in.txt", "hard"));
    helper_report("linkat", linkat(dirfd, "rel.txt", AT_FDCWD, "hard2", 0));
    helper_report("truncate", truncate("new.txt", 0));
    fd = open("c.txt", O_WRONLY);
    helper_report("open c", fd);
    helper_report("ftruncate", ftruncate(fd, 0));
    close(fd);
    helper_report("open missing", open("missing.txt", O_RDONLY));
    helper_report("mkdir again", mkdir("sub", 0755));
    helper_report("truncate missing", truncate("missing.txt", 0));
    helper_report("link missing", link("missing.txt", "nowhere"));
    fd = open(".", O_RDONLY);
    helper_report("open dot", fd);
    close(fd);
    fd = open("sym", O_RDONLY);
    helper_report("open sym", fd);
    close(fd);
    struct open_how how = {};
    how.flags = O_CREAT | O_WRONLY;
    how.mode = 0644;
    fd = (int)syscall(SYS_openat2, AT_FDCWD, "o2.txt", &how, sizeof(how));
    helper_report("openat2", fd);
    close(fd);
    fd = open("in.txt", O_PATH);
    helper_report("open path", fd);
    close(fd);
    fd = open("in.txt", O_RDONLY | O_CREAT, 0644);
    helper_report("open existing creat", fd);
    close(fd);
    helper_report("symlink dangling", symlink("target.txt", "dangle"));
    fd = open("dangle", O_WRONLY | O_CREAT, 0644);
    helper_report("create through dangling", fd);
    close(fd);
    fd = open("log.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    helper_report("append-create log", fd);
    close(fd);
    fd = open("log.txt", O_RDWR | O_APPEND);
    helper_report("read-append log", fd);
    close(fd);
    fd = open("log.txt", O_WRONLY | O_APPEND | O_TRUNC);
    helper_report("append-trunc log", fd);
    close(fd);
    fd = open("log.txt", O_RDONLY | O_APPEND);
    helper_report("read-only append log", fd);
    close(fd);
    close(dirfd);

    // Paths the recorder reads from this process in pieces: a long one across a page
    // end, and one that ends where the mapping does.
    char *pages = (char *)mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return 1;
    std::string dots;
    for (int i = 0; i < 300; i++) dots += "./";
    dots += "in.txt";
    char *across = pages + 4096 - 100;
    memcpy(across, dots.c_str(), dots.size() + 1);
    fd = open(across, O_RDONLY);
    helper_report("open long", fd);
    close(fd);
    munmap(pages + 4096, 4096);
    char *at_end = pages + 4096 - sizeof("in.txt");
    memcpy(at_end, "in.txt", sizeof("in.txt"));
    fd = open(at_end, O_RDONLY);
    helper_report("open at the end of a mapping", fd);
    close(fd);

    // The i386 system-call ABI from this 64-bit program (int 0x80), and x32 (ENOSYS
    // where the kernel has no x32): traced or not, the results must be the same.
    if (i386) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd))) return 1;
        char *low = (char *)mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (low == MAP_FAILED) return 1;
        snprintf(low, 8192, "%s/i386.txt", cwd);
        long result;
        asm volatile("int $0x80" : "=a"(result) : "a"(5), "b"(low), "c"(O_WRONLY | O_CREAT | O_EXCL), "d"(0644) : "memory");
        printf("i386 open %s\n", result >= 0 ? "ok" : "failed");
        if (result >= 0) close((int)result);
    }
    long x32 = syscall(0x40000000 | SYS_openat, AT_FDCWD, "in.txt", O_RDONLY);
    helper_report("x32 openat", x32 >= 0 ? 0 : x32);
    if (x32 >= 0) close((int)x32);
    return 0;
}

// Reads a file only root may read, gives up root, and reads it and a file anyone may
// read again: the second read of the secret fails, and must leave no event.
static int helper_drop(void) {
    int fd = open("secret.txt", O_RDONLY);
    helper_report("open secret as root", fd);
    close(fd);
    if (setgroups(0, NULL) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 1;
    fd = open("secret.txt", O_RDONLY);
    helper_report("open secret as nobody", fd);
    if (fd >= 0) close(fd);
    fd = open("in.txt", O_RDONLY);
    helper_report("open in as nobody", fd);
    close(fd);
    return 0;
}

// Opens files through the links that name the opener's own: with in.txt as its
// standard input, each of these reads in.txt or a file of its own /proc directory.
static int helper_self(void) {
    int fd = open("in.txt", O_RDONLY);
    if (fd < 0 || dup2(fd, 0) != 0) return 1;
    close(fd);
    for (const char *path : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "/proc/self/status", "/etc/mtab"}) {
        fd = open(path, O_RDONLY);
        helper_report(path, fd < 0 ? fd : 0);
        if (fd >= 0) close(fd);
    }
    return 0;
}

// Installs a seccomp listener of its own (for a call nobody makes) and truncates it,
// which fails on such a descriptor: the recorder must not take it for its handover.
static int helper_own_listener(void) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4095, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)ARRAY_COUNT(code), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
    int fd = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    helper_report("own listener", fd < 0 ? fd : 0);
    if (fd >= 0) helper_report("truncate it", ftruncate(fd, 0));
    return 0;
}

// Opens and creates files where only this process sees them: in a mount namespace of
// its own, on a tmpfs over "mnt", and then in a root of its own, "root". The paths
// are absolute, so only a recorder that looks through the process's own root and
// mounts (or asks the call's result) finds the files.
static int helper_views(void) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) return 1;
    std::string mnt = std::string(cwd) + "/mnt";
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("qrl-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
        helper_report("private mount", -1);
        return 1;
    }
    int fd = open((mnt + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
    helper_report("create", fd < 0 ? fd : 0);
    if (fd >= 0 && write(fd, "x\n", 2) != 2) return 1;
    close(fd);
    fd = open((mnt + "/f").c_str(), O_RDONLY);
    helper_report("read", fd < 0 ? fd : 0);
    close(fd);
    fd = open((mnt + "/f").c_str(), O_RDWR);
    helper_report("read and write", fd < 0 ? fd : 0);
    close(fd);
    helper_report("mkdir", mkdir((mnt + "/d").c_str(), 0755));
    if (chroot("root") != 0 || chdir("/") != 0) {
        helper_report("chroot", -1);
        return 1;
    }
    fd = open("/in.txt", O_RDONLY);
    helper_report("read in the root", fd < 0 ? fd : 0);
    close(fd);
    fd = open("/new.txt", O_WRONLY | O_CREAT, 0644);
    helper_report("create in the root", fd < 0 ? fd : 0);
    close(fd);
    fd = open("in.txt", O_RDONLY);
    helper_report("relative read in the root", fd < 0 ? fd : 0);
    close(fd);
    return 0;
}

// A file system served from inside the build: a FUSE daemon of one file, "file", that
// at every lookup first appends a line to "lookups.txt" (a call that stops for the
// recorder), then answers. A recorder that looked into the file system from its tracer
// thread would wait for the daemon while the daemon waits for it.
static void fuse_reply(int fd, const struct fuse_in_header *in, int error, const void *body, size_t size) {
    struct fuse_out_header out = {};
    out.len = (uint32_t)(sizeof(out) + (error ? 0 : size));
    out.error = error;
    out.unique = in->unique;
    struct iovec parts[2] = {{&out, sizeof(out)}, {(void *)body, error ? 0 : size}};
    if (writev(fd, parts, error || size == 0 ? 1 : 2) < 0) _exit(3);
}

static void fuse_fill_attr(struct fuse_attr *attr, uint64_t node, size_t size) {
    memset(attr, 0, sizeof(*attr));
    attr->ino = node;
    attr->mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attr->nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr->size = size;
    attr->blksize = 4096;
}

[[noreturn]] static void fuse_serve(int fd, const std::string &log) {
    static const char content[] = "fuse data\n";
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < (ssize_t)sizeof(struct fuse_in_header)) _exit(0); // unmounted
        const struct fuse_in_header *in = (const struct fuse_in_header *)buffer.data();
        const char *arg = buffer.data() + sizeof(*in);
        switch (in->opcode) {
        case FUSE_INIT: {
            const struct fuse_init_in *init = (const struct fuse_init_in *)arg;
            struct fuse_init_out out = {};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init->max_readahead;
            out.max_write = 4096;
            fuse_reply(fd, in, 0, &out, sizeof(out));
            break;
        }
        case FUSE_LOOKUP: {
            int logged = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (logged >= 0) {
                dprintf(logged, "lookup %s\n", arg);
                close(logged);
            }
            if (in->nodeid != FUSE_ROOT_ID || strcmp(arg, "file") != 0) {
                fuse_reply(fd, in, -ENOENT, NULL, 0);
                break;
            }
            struct fuse_entry_out out = {}; // valid for no time: every walk asks again
            out.nodeid = 2;
            out.generation = 1;
            fuse_fill_attr(&out.attr, 2, sizeof(content) - 1);
            fuse_reply(fd, in, 0, &out, sizeof(out));
            break;
        }
        case FUSE_GETATTR: {
            struct fuse_attr_out out = {};
            fuse_fill_attr(&out.attr, in->nodeid, sizeof(content) - 1);
            fuse_reply(fd, in, 0, &out, sizeof(out));
            break;
        }
        case FUSE_OPEN: {
            struct fuse_open_out out = {};
            out.fh = 1;
            fuse_reply(fd, in, 0, &out, sizeof(out));
            break;
        }
        case FUSE_READ: {
            const struct fuse_read_in *read_in = (const struct fuse_read_in *)arg;
            size_t from = read_in->offset < sizeof(content) - 1 ? (size_t)read_in->offset : sizeof(content) - 1;
            size_t count = sizeof(content) - 1 - from;
            if (count > read_in->size) count = read_in->size;
            fuse_reply(fd, in, 0, content + from, count);
            break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE: fuse_reply(fd, in, 0, NULL, 0); break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: break;
        default: fuse_reply(fd, in, -ENOSYS, NULL, 0); break;
        }
    }
}

// Mounts the daemon above on "mnt" and opens its file for writing (a tracer stop) and
// for reading (the listener), reads it, and unmounts. A watchdog ends the daemon after
// 15 s, should the recording hang.
static int helper_fuse(void) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) return 1;
    std::string mnt = std::string(cwd) + "/mnt", file = mnt + "/file";
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    char options[256];
    snprintf(options, sizeof(options), "fd=%d,rootmode=40000,user_id=0,group_id=0,default_permissions,allow_other", fd);
    if (fd < 0 || mount("qrl-test", mnt.c_str(), "fuse.qrltest", MS_NOSUID | MS_NODEV, options) != 0) {
        helper_report("mount", -1);
        return 1;
    }
    pid_t daemon = fork();
    if (daemon == 0) fuse_serve(fd, std::string(cwd) + "/lookups.txt");
    close(fd);
    pid_t watchdog = fork();
    if (watchdog == 0) {
        struct timespec delay = {15, 0};
        while (nanosleep(&delay, &delay) != 0) {
        }
        kill(daemon, SIGKILL);
        printf("watchdog ended the daemon\n");
        fflush(stdout);
        _exit(0);
    }
    fd = open(file.c_str(), O_WRONLY);
    helper_report("open for writing", fd < 0 ? fd : 0);
    close(fd);
    fd = open(file.c_str(), O_RDONLY);
    helper_report("open for reading", fd < 0 ? fd : 0);
    char text[64] = {};
    if (fd >= 0 && read(fd, text, sizeof(text) - 1) > 0) printf("read %s", text);
    close(fd);
    helper_report("missing", open((mnt + "/missing").c_str(), O_RDONLY));
    umount2(mnt.c_str(), MNT_DETACH);
    kill(watchdog, SIGKILL);
    waitpid(watchdog, NULL, 0);
    kill(daemon, SIGKILL);
    waitpid(daemon, NULL, 0);
    return 0;
}

// Runs a helper when this program was started as one, before gtest sees the arguments.
struct HelperDispatch {
    HelperDispatch() {
        FILE *f = fopen("/proc/self/cmdline", "rb");
        if (!f) return;
        std::vector<std::string> args;
        std::string arg;
        int c;
        while ((c = fgetc(f)) != EOF) {
            if (c == 0) {
                args.push_back(arg);
                arg.clear();
            } else {
                arg.push_back((char)c);
            }
        }
        fclose(f);
        if (args.size() < 3 || args[1] != "--trace-helper") return;
        const std::string &name = args[2];
        int code = 2;
        if (name == "spawn") code = helper_spawn();
        else if (name == "threads") code = helper_threads();
        else if (name == "jobctl") code = helper_jobctl();
        else if (name == "burst") code = helper_burst(atoi(args.at(3).c_str()));
        else if (name == "files") code = helper_files(args.size() > 3 && args[3] == "i386");
        else if (name == "drop") code = helper_drop();
        else if (name == "self") code = helper_self();
        else if (name == "own-listener") code = helper_own_listener();
        else if (name == "views") code = helper_views();
        else if (name == "fuse") code = helper_fuse();
        else if (name == "killfork") code = helper_killfork(atoi(args.at(3).c_str()));
        else if (name == "service") code = helper_service(atoi(args.at(3).c_str()));
        fflush(stdout);
        _exit(code);
    }
};
static HelperDispatch g_helper_dispatch;
