// Cooperation of a recorded process with the recorder's follow source (ptrace).
//
// The launcher is the root of a recorded tree. Before it asks the recorder to start
// it calls `os_trace_allow_tracing` (so the recorder may attach under Yama's
// ptrace_scope 1) and it must still be single-threaded when the recorder seizes it.
// After the go-ahead, just before it executes the build, it calls
// `os_trace_install_filter`: when (and only when) its tracer is the recorder, that
// installs a seccomp filter sending the exec and file calls below to the tracer, so
// the recorder sees them (at one or two stops each, read-only opens through a
// seccomp listener) and every other call runs at full speed.
// Under strace or gdb, or when nothing traces the process, nothing is installed: a
// filter that returns SECCOMP_RET_TRACE makes those calls fail when no tracer takes
// them, and a foreign tracer would not expect the stops.
//
// The filter sets no_new_privs: set-uid programs in a recorded build run without
// their privilege. Both functions use only the stack and plain system calls, so they
// are safe in a child forked from a multi-threaded process.
#pragma once

#include "base/base_core.h"

// The tracer executable the launcher cooperates with.
#define OS_TRACE_RECORDER_NAME "qrl-extension"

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
    // Calls that may change what files the caller can open: the set*id calls,
    // setgroups, capset, unshare and setns. Only noted (make calls two for every
    // job it starts).
    OS_TRACE_CALL_CREDS,
    OS_TRACE_CALL_COUNT,
};

enum OsTraceFilterResult {
    OS_TRACE_FILTER_INSTALLED = 0,
    OS_TRACE_FILTER_NOT_TRACED,   // no tracer: nothing installed
    OS_TRACE_FILTER_OTHER_TRACER, // traced, but not by the recorder: nothing installed
    OS_TRACE_FILTER_UNSUPPORTED,  // this build has no filter for the machine's architecture
    OS_TRACE_FILTER_FAILED,       // reading our status or installing the filter failed
};

// Lets any process of ours trace this one (PR_SET_PTRACER_ANY; needed under Yama
// scope 1, harmless elsewhere). False when the kernel refused for another reason
// than having no Yama.
bool os_trace_allow_tracing(void);

// The launcher's call after the go-ahead: installs the filter when the tracer's
// executable is `qrl-extension`. Whatever it returns, the build may go on: without
// the filter the recording only lacks file events and exact exec paths.
OsTraceFilterResult os_trace_install_filter(void);

// How the filter gives the recorder the read-only opens, most of a build's traced
// calls. A listener (SECCOMP_RET_USER_NOTIF) costs a few microseconds per call where
// a tracer stop costs tens; it is used when the kernel has what it takes and the
// tracer is the recorder of this very build (`<our directory>/<tracer name>`), which
// takes it over at a ftruncate of the listener, and else stops.
enum OsTraceReads {
    OS_TRACE_READS_LISTENER,
    OS_TRACE_READS_STOPS,
};
// The same for a tracer whose executable has the file name `tracer_name` (tests and
// benchmarks trace from their own program).
OsTraceFilterResult os_trace_install_filter_for(const char *tracer_name, OsTraceReads reads);

// The TracerPid of this process: 0 when untraced, -1 when it cannot be read.
I32 os_trace_tracer_pid(void);
