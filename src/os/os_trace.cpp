#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/os.h"
#include "os/os_trace.h"

#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif
#ifndef PR_SET_PTRACER_ANY
#define PR_SET_PTRACER_ANY ((unsigned long)-1)
#endif

bool os_trace_allow_tracing(void) {
    if (prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) == 0) return true;
    // Without Yama the option does not exist, and nothing restricts tracing.
    return errno == EINVAL;
}

I32 os_trace_tracer_pid(void) { return os_trace_tracer_pid_of(0); }

I32 os_trace_tracer_pid_of(I32 pid) {
    // TracerPid names the tracing thread; its process is what the recorder's socket
    // tells. Its status is world-readable, even for a recorder with a file capability.
    char status[8192];
    U64 thread = 0, process = 0;
    if (os_proc_read(pid, "status", status, sizeof(status)) < 0 || os_proc_status_numbers(status, "TracerPid", &thread, 1) != 1) {
        return -1;
    }
    if (thread == 0) return 0;
    if (os_proc_read((I32)thread, "status", status, sizeof(status)) < 0 || os_proc_status_numbers(status, "Tgid", &process, 1) != 1) {
        return -1;
    }
    return (I32)process;
}

#if defined(__x86_64__)

struct OsTraceFilterEntry {
    U32 nr;
    U16 call;
};

// x86_64 numbers; x32 uses the same ones with __X32_SYSCALL_BIT set (cleared before
// the comparison), except for its own execve (520) and execveat (545). On x86_64
// proper, 520 and 545 fail with ENOSYS, so tracing them costs nothing.
static const OsTraceFilterEntry g_os_trace_filter_x86_64[] = {
    {257, OS_TRACE_CALL_OPENAT},   {2, OS_TRACE_CALL_OPEN},       {59, OS_TRACE_CALL_EXECVE},
    {322, OS_TRACE_CALL_EXECVEAT}, {520, OS_TRACE_CALL_EXECVE},   {545, OS_TRACE_CALL_EXECVEAT},
    {437, OS_TRACE_CALL_OPENAT2},  {85, OS_TRACE_CALL_CREAT},     {83, OS_TRACE_CALL_MKDIR},
    {258, OS_TRACE_CALL_MKDIRAT},  {133, OS_TRACE_CALL_MKNOD},    {259, OS_TRACE_CALL_MKNODAT},
    {88, OS_TRACE_CALL_SYMLINK},   {266, OS_TRACE_CALL_SYMLINKAT}, {76, OS_TRACE_CALL_TRUNCATE},
    {77, OS_TRACE_CALL_FTRUNCATE}, {86, OS_TRACE_CALL_LINK},      {265, OS_TRACE_CALL_LINKAT},
    {105, OS_TRACE_CALL_CREDS},    {106, OS_TRACE_CALL_CREDS},    {113, OS_TRACE_CALL_CREDS},
    {114, OS_TRACE_CALL_CREDS},    {116, OS_TRACE_CALL_CREDS},    {117, OS_TRACE_CALL_CREDS},
    {119, OS_TRACE_CALL_CREDS},    {122, OS_TRACE_CALL_CREDS},    {123, OS_TRACE_CALL_CREDS},
    {126, OS_TRACE_CALL_CREDS},    {272, OS_TRACE_CALL_CREDS},    {308, OS_TRACE_CALL_CREDS},
    {161, OS_TRACE_CALL_CREDS},    {155, OS_TRACE_CALL_CREDS},    {231, OS_TRACE_CALL_EXIT_GROUP},
};

// i386 programs, and 64-bit programs calling through int 0x80.
static const OsTraceFilterEntry g_os_trace_filter_i386[] = {
    {295, OS_TRACE_CALL_OPENAT},    {5, OS_TRACE_CALL_OPEN},        {11, OS_TRACE_CALL_EXECVE},
    {358, OS_TRACE_CALL_EXECVEAT},  {437, OS_TRACE_CALL_OPENAT2},   {8, OS_TRACE_CALL_CREAT},
    {39, OS_TRACE_CALL_MKDIR},      {296, OS_TRACE_CALL_MKDIRAT},   {14, OS_TRACE_CALL_MKNOD},
    {297, OS_TRACE_CALL_MKNODAT},   {83, OS_TRACE_CALL_SYMLINK},    {304, OS_TRACE_CALL_SYMLINKAT},
    {92, OS_TRACE_CALL_TRUNCATE},   {93, OS_TRACE_CALL_FTRUNCATE},  {193, OS_TRACE_CALL_TRUNCATE},
    {194, OS_TRACE_CALL_FTRUNCATE}, {9, OS_TRACE_CALL_LINK},        {303, OS_TRACE_CALL_LINKAT},
    {23, OS_TRACE_CALL_CREDS},      {46, OS_TRACE_CALL_CREDS},      {70, OS_TRACE_CALL_CREDS},
    {71, OS_TRACE_CALL_CREDS},      {81, OS_TRACE_CALL_CREDS},      {138, OS_TRACE_CALL_CREDS},
    {139, OS_TRACE_CALL_CREDS},     {164, OS_TRACE_CALL_CREDS},     {170, OS_TRACE_CALL_CREDS},
    {185, OS_TRACE_CALL_CREDS},     {203, OS_TRACE_CALL_CREDS},     {204, OS_TRACE_CALL_CREDS},
    {206, OS_TRACE_CALL_CREDS},     {208, OS_TRACE_CALL_CREDS},     {210, OS_TRACE_CALL_CREDS},
    {213, OS_TRACE_CALL_CREDS},     {214, OS_TRACE_CALL_CREDS},     {215, OS_TRACE_CALL_CREDS},
    {216, OS_TRACE_CALL_CREDS},     {310, OS_TRACE_CALL_CREDS},     {346, OS_TRACE_CALL_CREDS},
    {61, OS_TRACE_CALL_CREDS},      {217, OS_TRACE_CALL_CREDS},     {252, OS_TRACE_CALL_EXIT_GROUP},
};

#define OS_TRACE_X32_SYSCALL_BIT 0x40000000u
#define OS_TRACE_FILTER_MAX 256

struct OsTraceFilterBuilder {
    struct sock_filter code[OS_TRACE_FILTER_MAX];
    U32 count;
};

static void os_trace_filter_emit(OsTraceFilterBuilder *b, struct sock_filter instruction) {
    Assert(b->count < OS_TRACE_FILTER_MAX);
    b->code[b->count++] = instruction;
}

// For each entry: "if nr == entry.nr return TRACE | call", then allow everything else.
static void os_trace_filter_emit_table(OsTraceFilterBuilder *b, const OsTraceFilterEntry *entries, I64 count) {
    for (I64 i = 0; i < count; i++) {
        os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, entries[i].nr, 0, 1));
        os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | entries[i].call));
    }
    os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

// For the x86_64 open (`nr`, flags in argument `flags_arg`) that OS_TRACE_CALL `call`
// names: O_PATH and O_DIRECTORY opens produce no event and run freely; opens that
// may write or create are traced; read-only opens go to the listener when there is
// one. Every path of the block returns.
static void os_trace_filter_emit_open(OsTraceFilterBuilder *b, U32 nr, U32 flags_arg, U16 call, bool listener) {
    U32 read_only_verdict = listener ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_TRACE | call;
    os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 6));
    os_trace_filter_emit(b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (U32)(offsetof(struct seccomp_data, args) + 8 * flags_arg)));
    os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_PATH | O_DIRECTORY, 2, 0));
    os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_ACCMODE | O_CREAT | O_TRUNC, 2, 0));
    os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, read_only_verdict));
    os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | call));
}

static void os_trace_filter_build(OsTraceFilterBuilder *b, bool listener) {
    b->count = 0;
    os_trace_filter_emit(b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 1));
    U32 jump_to_x86_64 = b->count;
    os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 1));
    U32 jump_to_i386 = b->count;
    os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)); // any other ABI

    b->code[jump_to_x86_64].k = b->count - (jump_to_x86_64 + 1);
    // The opens proper and execve before the x32 bit is cleared: x32 calls stay traced
    // (they fail with ENOSYS on kernels without x32, which only the exit stop tells).
    os_trace_filter_emit(b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    os_trace_filter_emit_open(b, 2, 1, OS_TRACE_CALL_OPEN, listener);
    os_trace_filter_emit_open(b, 257, 2, OS_TRACE_CALL_OPENAT, listener);
    if (listener) {
        // execve only notes its path for the exec stop, which the tracer gets anyway,
        // the calls that change access rights only mark the caller's as unknown
        // (a build's make calls two for every job), and exit_group only has what the
        // process cost read.
        os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 59, 0, 1));
        os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 231, 0, 1));
        os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        for (const OsTraceFilterEntry &entry : g_os_trace_filter_x86_64) {
            if (entry.call != OS_TRACE_CALL_CREDS) continue;
            os_trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, entry.nr, 0, 1));
            os_trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        }
    }
    os_trace_filter_emit(b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    os_trace_filter_emit(b, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~OS_TRACE_X32_SYSCALL_BIT));
    os_trace_filter_emit_table(b, g_os_trace_filter_x86_64, ARRAY_COUNT(g_os_trace_filter_x86_64));

    b->code[jump_to_i386].k = b->count - (jump_to_i386 + 1);
    os_trace_filter_emit(b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    os_trace_filter_emit_table(b, g_os_trace_filter_i386, ARRAY_COUNT(g_os_trace_filter_i386));
}

// Keeps a listener the recorder did not take answered: a process that lets every
// notified call go on, outside the recorded tree (CLONE_UNTRACED, and detached by a
// second clone so the build never sees a child it did not make), until `root` ends.
// Without it those calls would fail with ENOSYS.
static void os_trace_listener_guard(int listener, I32 root) {
    long child = syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0);
    if (child < 0) return;
    if (child == 0) {
        int root_fd = (int)syscall(SYS_pidfd_open, root, 0);
        if (syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0) != 0) _exit(0);
        for (int fd = 0; fd < 1024; fd++) {
            if (fd != listener && fd != root_fd) close(fd);
        }
        for (;;) {
            struct pollfd fds[2] = {{listener, POLLIN, 0}, {root_fd, POLLIN, 0}};
            if (poll(fds, root_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) _exit(0);
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) _exit(0);
            if (root_fd >= 0 && fds[1].revents) _exit(0);
            if (!(fds[0].revents & POLLIN)) continue;
            struct seccomp_notif request;
            memset(&request, 0, sizeof(request));
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
            struct seccomp_notif_resp response;
            memset(&response, 0, sizeof(response));
            response.id = request.id;
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    }
    while (waitpid((pid_t)child, NULL, __WALL) < 0 && errno == EINTR) {
    }
}

static OsTraceFilterResult os_trace_filter_install(bool listener) {
    OsTraceFilterBuilder b;
    struct sock_fprog program;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return OS_TRACE_FILTER_FAILED;
    if (listener) {
        os_trace_filter_build(&b, true);
        program.len = (unsigned short)b.count;
        program.filter = b.code;
        // Fails where the kernel lacks listeners or one exists above us already.
        int fd = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (fd >= 0) {
            // The handover: the recorder, at this call's stop, takes its own copy of the
            // listener and answers 0 in place of the call, which would fail on it.
            OsTraceFilterResult result = OS_TRACE_FILTER_INSTALLED;
            if (ftruncate(fd, 0) != 0) {
                os_trace_listener_guard(fd, (I32)getpid());
                result = OS_TRACE_FILTER_NO_READS;
            }
            close(fd);
            return result;
        }
    }
    os_trace_filter_build(&b, false);
    program.len = (unsigned short)b.count;
    program.filter = b.code;
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return OS_TRACE_FILTER_FAILED;
    return OS_TRACE_FILTER_INSTALLED;
}

#else

static OsTraceFilterResult os_trace_filter_install(bool) { return OS_TRACE_FILTER_UNSUPPORTED; }

#endif

OsTraceFilterResult os_trace_install_filter(I32 recorder_pid, OsTraceReads reads) {
    I32 tracer = os_trace_tracer_pid();
    if (tracer < 0) return OS_TRACE_FILTER_FAILED;
    if (tracer == 0) return OS_TRACE_FILTER_NOT_TRACED;
    if (recorder_pid <= 0 || tracer != recorder_pid) return OS_TRACE_FILTER_OTHER_TRACER;
    // The recorder takes the listener with pidfd_getfd (Linux 5.6, which has user
    // notifications and their CONTINUE answer too). A build that installs a listener
    // of its own cannot under ours (EBUSY): QRL_TRACE_READS=stops leaves it to it.
    const char *choice = getenv("QRL_TRACE_READS");
    if (choice && strcmp(choice, "stops") == 0) reads = OS_TRACE_READS_STOPS;
    bool listener = reads == OS_TRACE_READS_LISTENER && syscall(SYS_pidfd_getfd, -1, 0, 0) < 0 && errno == EBADF;
    return os_trace_filter_install(listener);
}

const char *os_trace_filter_result_text(OsTraceFilterResult result, int error, char *buffer, I64 capacity) {
    const char *lacking = "its file events and the exact paths of the programs it runs are not recorded";
    switch (result) {
    case OS_TRACE_FILTER_INSTALLED: fmt_snprintf(buffer, capacity, "the recorder's filter is installed"); break;
    case OS_TRACE_FILTER_NOT_TRACED:
        fmt_snprintf(buffer, capacity, "the recorder does not follow the command (it is not traced); nothing it does is recorded");
        break;
    case OS_TRACE_FILTER_OTHER_TRACER:
        fmt_snprintf(buffer, capacity, "the command is traced by another program than the recorder (a debugger, or strace?); %s",
                     lacking);
        break;
    case OS_TRACE_FILTER_UNSUPPORTED:
        fmt_snprintf(buffer, capacity, "this build of qrl has no system-call filter for this machine's architecture; %s", lacking);
        break;
    case OS_TRACE_FILTER_FAILED:
        fmt_snprintf(buffer, capacity, "the recorder's system-call filter could not be installed (%s); %s", strerror(error),
                     lacking);
        break;
    case OS_TRACE_FILTER_NO_READS:
        fmt_snprintf(buffer, capacity,
                     "the recorder did not take over the reads (is an older qrl-extension still running? stop it and "
                     "record again); the files the command reads are not recorded");
        break;
    }
    return buffer;
}
