// Cooperation of a recorded process with the recorder's follow source (ptrace).
//
// The launcher is the root of a recorded tree. Before it asks the recorder to start
// it calls `os_trace_allow_tracing` (so the recorder may attach under Yama's
// ptrace_scope 1) and it must still be single-threaded when the recorder seizes it.
// After the go-ahead, just before it executes the build, it calls
// `os_trace_install_filter` with the pid of the recorder it asked (as the recorder's
// socket tells it): when (and only when) its tracer is that process, that installs
// a seccomp filter sending the exec and file calls below to the tracer, so the
// recorder sees them (at one or two stops each, read-only opens through a seccomp
// listener) and every other call runs at full speed. The recorder is known by its
// pid, not by its executable: a recorder given a file capability cannot be looked
// at by its own user (/proc/<pid>/exe is closed to others).
// Under strace or gdb, or when nothing traces the process, nothing is installed: a
// filter that returns SECCOMP_RET_TRACE makes those calls fail when no tracer takes
// them, and a foreign tracer would not expect the stops.
//
// The filter sets no_new_privs: set-uid programs in a recorded build run without
// their privilege. Both functions use only the stack and plain system calls, so they
// are safe in a child forked from a multi-threaded process.
#pragma once

#include "base/base_core.h"
// What a traced call is, carried in the SECCOMP_RET_DATA of the filter's verdict, so
// the tracer needs no per-architecture syscall numbers. Arguments keep the layout of
// the x86_64 call of the same name on every ABI (i386 truncate64/ftruncate64 map to
// truncate/ftruncate: only the first argument matters).
enum OsTraceCall {
    OS_TRACE_CALL_NONE = 0,
    OS_TRACE_CALL_EXECVE,    // (path, argv, envp)
    OS_TRACE_CALL_EXECVEAT,  // (dirfd, path, argv, envp, flags)
    OS_TRACE_CALL_OPEN,      // (path, flags, mode)
    OS_TRACE_CALL_OPENAT,    // (dirfd, path, flags, mode)
    OS_TRACE_CALL_OPENAT2,   // (dirfd, path, how, size)
    OS_TRACE_CALL_CREAT,     // (path, mode)
    OS_TRACE_CALL_MKDIR,     // (path, mode)
    OS_TRACE_CALL_MKDIRAT,   // (dirfd, path, mode)
    OS_TRACE_CALL_MKNOD,     // (path, mode, dev)
    OS_TRACE_CALL_MKNODAT,   // (dirfd, path, mode, dev)
    OS_TRACE_CALL_SYMLINK,   // (target, linkpath)
    OS_TRACE_CALL_SYMLINKAT, // (target, dirfd, linkpath)
    OS_TRACE_CALL_TRUNCATE,  // (path, length)
    OS_TRACE_CALL_FTRUNCATE, // (fd, length)
    OS_TRACE_CALL_LINK,      // (oldpath, newpath)
    OS_TRACE_CALL_LINKAT,    // (olddirfd, oldpath, newdirfd, newpath, flags)
    // Calls that may change what files the caller can open, or how its paths are
    // found: the set*id calls, setgroups, capset, unshare, setns, chroot and
    // pivot_root. Only noted (make calls two for every job it starts).
    OS_TRACE_CALL_CREDS,
    // exit_group: the process is about to end, its memory still there; the recorder
    // reads what it cost (one call per process, not per thread).
    OS_TRACE_CALL_EXIT_GROUP, // (status)
    OS_TRACE_CALL_COUNT,
};

enum OsTraceFilterResult {
    OS_TRACE_FILTER_INSTALLED = 0,
    OS_TRACE_FILTER_NOT_TRACED,   // no tracer: nothing installed
    OS_TRACE_FILTER_OTHER_TRACER, // traced, but not by the recorder: nothing installed
    OS_TRACE_FILTER_UNSUPPORTED,  // this build has no filter for the machine's architecture
    OS_TRACE_FILTER_FAILED,       // reading our status or installing the filter failed (errno says why)
    // Installed, but the recorder did not take over the listener of the read-only opens
    // (a recorder of another version): those opens run unrecorded.
    OS_TRACE_FILTER_NO_READS,
};

// Lets any process of ours trace this one (PR_SET_PTRACER_ANY; needed under Yama
// scope 1, harmless elsewhere). False when the kernel refused for another reason
// than having no Yama.
bool os_trace_allow_tracing(void);

// How the filter gives the recorder the read-only opens, most of a build's traced
// calls. A listener (SECCOMP_RET_USER_NOTIF) costs a few microseconds per call where
// a tracer stop costs tens; it is used when the kernel has what it takes (Linux 5.6:
// user notifications, their CONTINUE answer and pidfd_getfd), and the recorder takes
// it over at a ftruncate of the listener; else stops. QRL_TRACE_READS=stops in the
// environment chooses stops.
enum OsTraceReads {
    OS_TRACE_READS_LISTENER,
    OS_TRACE_READS_STOPS,
};

// The launcher's call after the go-ahead: installs the filter when this process's
// tracer is `recorder_pid`. Whatever it returns, the build may go on: without the
// filter the recording only lacks file events and exact exec paths, which the
// caller must say (`os_trace_filter_result_text`).
OsTraceFilterResult os_trace_install_filter(I32 recorder_pid, OsTraceReads reads);

// What a result other than OS_TRACE_FILTER_INSTALLED means for the recording, as a
// sentence for the user (`error`: the errno of OS_TRACE_FILTER_FAILED).
const char *os_trace_filter_result_text(OsTraceFilterResult result, int error, char *buffer, I64 capacity);

// The process that traces this one (the process of its TracerPid thread): 0 when
// untraced, -1 when it cannot be read.
I32 os_trace_tracer_pid(void);
// The same for process `pid` (0: this one).
I32 os_trace_tracer_pid_of(I32 pid);
