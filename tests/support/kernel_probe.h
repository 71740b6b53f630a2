// What the running kernel offers, probed in forked children so that a missing
// feature costs a child, never the test. Tests make only the rows that need a
// feature conditional, and say what they left out (`test_note_skipped`).
#pragma once

#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Runs `probe` in a child; true when the child exits with 0 (a signal, such as the
// SIGSEGV of a disabled system-call ABI, counts as "no").
template <typename F> inline bool test_probe_in_child(F probe) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(probe() ? 0 : 1);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The i386 system-call ABI from a 64-bit program (int 0x80); kernels may turn it off
// (CONFIG_IA32_EMULATION off, or ia32_emulation=0), and then the call raises SIGSEGV.
inline bool test_kernel_has_i386_abi(void) {
#if defined(__x86_64__)
    static int known = -1;
    if (known < 0) {
        known = test_probe_in_child([] {
            long result;
            asm volatile("int $0x80" : "=a"(result) : "a"(20) : "memory"); // getpid
            return result == (long)getpid();
        });
    }
    return known == 1;
#else
    return false;
#endif
}

// The x32 ABI (x86_64 calls with bit 30 set): ENOSYS on kernels built without it.
inline bool test_kernel_has_x32_abi(void) {
#if defined(__x86_64__)
    static int known = -1;
    if (known < 0) known = test_probe_in_child([] { return syscall(0x40000000 | SYS_getpid) == (long)getpid(); });
    return known == 1;
#else
    return false;
#endif
}

// openat2 (Linux 5.6).
inline bool test_kernel_has_openat2(void) {
    errno = 0;
    return syscall(SYS_openat2, -1, "", NULL, 0) < 0 && errno != ENOSYS;
}

// pidfd_getfd (Linux 5.6): without it the recorder gets read-only opens at stops, not
// through a listener.
inline bool test_kernel_has_pidfd_getfd(void) {
    errno = 0;
    return syscall(SYS_pidfd_getfd, -1, 0, 0) < 0 && errno == EBADF;
}

// Says on the test's output which rows a test left out, and why.
inline void test_note_skipped(const std::string &what, const std::string &why) {
    printf("[  NOTE    ] skipped: %s (%s)\n", what.c_str(), why.c_str());
    fflush(stdout);
}
