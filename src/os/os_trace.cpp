#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Reads a small /proc file into `buffer` (NUL-terminated); returns the byte count or -1.
static I64 trace_read_small_file(const char *path, char *buffer, I64 capacity) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    I64 used = 0;
    while (used < capacity - 1) {
        ssize_t n = read(fd, buffer + used, (size_t)(capacity - 1 - used));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += n;
    }
    close(fd);
    buffer[used] = 0;
    return used;
}

I32 os_trace_tracer_pid(void) {
    char status[8192];
    if (trace_read_small_file("/proc/self/status", status, sizeof(status)) < 0) return -1;
    const char *line = strstr(status, "\nTracerPid:");
    if (!line) return -1;
    line += strlen("\nTracerPid:");
    while (*line == ' ' || *line == '\t') line++;
    if (*line < '0' || *line > '9') return -1;
    I64 pid = 0;
    while (*line >= '0' && *line <= '9' && pid < 0x7fffffff) pid = pid * 10 + (*line++ - '0');
    return (I32)pid;
}

// Whether the executable of `pid` has the file name `name` (a replaced binary reads
// "... (deleted)" and still counts).
static bool trace_exe_has_name(I32 pid, const char *name) {
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return false;
    target[n] = 0;
    const char deleted[] = " (deleted)";
    I64 deleted_length = (I64)sizeof(deleted) - 1;
    if (n > deleted_length && memcmp(target + n - deleted_length, deleted, (size_t)deleted_length) == 0) {
        n -= deleted_length;
        target[n] = 0;
    }
    const char *base = strrchr(target, '/');
    base = base ? base + 1 : target;
    return strcmp(base, name) == 0;
}

#if defined(__x86_64__)

struct TraceFilterEntry {
    U32 nr;
    U16 call;
};

// x86_64 numbers; x32 uses the same ones with __X32_SYSCALL_BIT set (cleared before
// the comparison), except for its own execve (520) and execveat (545). On x86_64
// proper, 520 and 545 fail with ENOSYS, so tracing them costs nothing.
static const TraceFilterEntry g_trace_filter_x86_64[] = {
    {257, OS_TRACE_CALL_OPENAT},   {2, OS_TRACE_CALL_OPEN},       {59, OS_TRACE_CALL_EXECVE},
    {322, OS_TRACE_CALL_EXECVEAT}, {520, OS_TRACE_CALL_EXECVE},   {545, OS_TRACE_CALL_EXECVEAT},
    {437, OS_TRACE_CALL_OPENAT2},  {85, OS_TRACE_CALL_CREAT},     {83, OS_TRACE_CALL_MKDIR},
    {258, OS_TRACE_CALL_MKDIRAT},  {133, OS_TRACE_CALL_MKNOD},    {259, OS_TRACE_CALL_MKNODAT},
    {88, OS_TRACE_CALL_SYMLINK},   {266, OS_TRACE_CALL_SYMLINKAT}, {76, OS_TRACE_CALL_TRUNCATE},
    {77, OS_TRACE_CALL_FTRUNCATE}, {86, OS_TRACE_CALL_LINK},      {265, OS_TRACE_CALL_LINKAT},
};

// i386 programs, and 64-bit programs calling through int 0x80.
static const TraceFilterEntry g_trace_filter_i386[] = {
    {295, OS_TRACE_CALL_OPENAT},    {5, OS_TRACE_CALL_OPEN},        {11, OS_TRACE_CALL_EXECVE},
    {358, OS_TRACE_CALL_EXECVEAT},  {437, OS_TRACE_CALL_OPENAT2},   {8, OS_TRACE_CALL_CREAT},
    {39, OS_TRACE_CALL_MKDIR},      {296, OS_TRACE_CALL_MKDIRAT},   {14, OS_TRACE_CALL_MKNOD},
    {297, OS_TRACE_CALL_MKNODAT},   {83, OS_TRACE_CALL_SYMLINK},    {304, OS_TRACE_CALL_SYMLINKAT},
    {92, OS_TRACE_CALL_TRUNCATE},   {93, OS_TRACE_CALL_FTRUNCATE},  {193, OS_TRACE_CALL_TRUNCATE},
    {194, OS_TRACE_CALL_FTRUNCATE}, {9, OS_TRACE_CALL_LINK},        {303, OS_TRACE_CALL_LINKAT},
};

#define TRACE_X32_SYSCALL_BIT 0x40000000u
#define TRACE_FILTER_MAX 128

struct TraceFilterBuilder {
    struct sock_filter code[TRACE_FILTER_MAX];
    U32 count;
};

static void trace_filter_emit(TraceFilterBuilder *b, struct sock_filter instruction) {
    Assert(b->count < TRACE_FILTER_MAX);
    b->code[b->count++] = instruction;
}

// For each entry: "if nr == entry.nr return TRACE | call", then allow everything else.
static void trace_filter_emit_table(TraceFilterBuilder *b, const TraceFilterEntry *entries, I64 count) {
    for (I64 i = 0; i < count; i++) {
        trace_filter_emit(b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, entries[i].nr, 0, 1));
        trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | entries[i].call));
    }
    trace_filter_emit(b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

static OsTraceFilterResult trace_filter_install(void) {
    TraceFilterBuilder b;
    b.count = 0;
    trace_filter_emit(&b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    trace_filter_emit(&b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 1));
    U32 jump_to_x86_64 = b.count;
    trace_filter_emit(&b, BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    trace_filter_emit(&b, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 1));
    U32 jump_to_i386 = b.count;
    trace_filter_emit(&b, BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    trace_filter_emit(&b, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)); // any other ABI

    b.code[jump_to_x86_64].k = b.count - (jump_to_x86_64 + 1);
    trace_filter_emit(&b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    trace_filter_emit(&b, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~TRACE_X32_SYSCALL_BIT));
    trace_filter_emit_table(&b, g_trace_filter_x86_64, ARRAY_COUNT(g_trace_filter_x86_64));

    b.code[jump_to_i386].k = b.count - (jump_to_i386 + 1);
    trace_filter_emit(&b, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    trace_filter_emit_table(&b, g_trace_filter_i386, ARRAY_COUNT(g_trace_filter_i386));

    struct sock_fprog program;
    program.len = (unsigned short)b.count;
    program.filter = b.code;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return OS_TRACE_FILTER_FAILED;
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return OS_TRACE_FILTER_FAILED;
    return OS_TRACE_FILTER_INSTALLED;
}

#else

static OsTraceFilterResult trace_filter_install(void) { return OS_TRACE_FILTER_UNSUPPORTED; }

#endif

OsTraceFilterResult os_trace_install_filter_for(const char *tracer_name) {
    I32 tracer = os_trace_tracer_pid();
    if (tracer < 0) return OS_TRACE_FILTER_FAILED;
    if (tracer == 0) return OS_TRACE_FILTER_NOT_TRACED;
    if (!trace_exe_has_name(tracer, tracer_name)) return OS_TRACE_FILTER_OTHER_TRACER;
    return trace_filter_install();
}

OsTraceFilterResult os_trace_install_filter(void) { return os_trace_install_filter_for(OS_TRACE_RECORDER_NAME); }
