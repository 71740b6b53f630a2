// The stops of traced threads: seccomp stops of file and exec calls, their exit
// stops, exec, fork and clone stops, signals, group-stops and deaths.
#include "extension/trace/trace_internal.h"

#include "extension/extension_log.h"

#include <linux/kcmp.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/user.h>
#include <sys/wait.h>

// Whether the program process `p` just executed from the path it gave (`given`,
// relative to its working directory) was a "#!" script, and if so the interpreter
// named on its first line, into `out` (`work`: room to work in). A binary is the very
// file the process now runs, which two statx tell without opening anything; a file
// where a look would need care is taken for a binary.
static bool trace_script_interpreter(const TraceProcess *p, const TracePath *given, TracePath *work, TracePath *out) {
    struct statx executed, running;
    int path_fd = trace_open_as(p, p->pid, AT_FDCWD, given, true, work, &executed);
    if (path_fd < 0) return false;
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/exe", p->pid);
    bool binary = !S_ISREG(executed.stx_mode) ||
                  (trace_statx(AT_FDCWD, link, 0, &running) && running.stx_dev_major == executed.stx_dev_major &&
                   running.stx_dev_minor == executed.stx_dev_minor && running.stx_ino == executed.stx_ino) ||
                  (p->view == TRACE_VIEW_OTHER && trace_mounts_careful_for(p->pid, trace_mount_id(path_fd, &executed)));
    int fd = -1;
    if (!binary) {
        fmt_snprintf(link, sizeof(link), "/proc/self/fd/%d", path_fd);
        fd = open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    close(path_fd);
    if (fd < 0) return false;
    char head[256];
    ssize_t n = read(fd, head, sizeof(head));
    close(fd);
    if (n < 3 || head[0] != '#' || head[1] != '!') return false;
    I64 i = 2;
    while (i < n && (head[i] == ' ' || head[i] == '\t')) i++;
    I64 start = i;
    while (i < n && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' && head[i] != 0) i++;
    if (i == start) return false;
    trace_path_set(out, head + start, i - start);
    return true;
}

// At the exec stop of `leader` (the process's pid; `execer` is the thread that called
// execve, the same one unless a non-leader thread did).
static void trace_exec(TraceThread *leader, TraceThread *execer, TraceStopPaths *paths) {
    TraceProcess *p = leader->process;
    I32 pid = p->pid;
    if (p->client && pid == p->client->root_pid && !p->client->root_ran) {
        // A root that runs its program without a call through the filter runs without
        // it (the launcher could not install it, or is not ours): the recording lacks
        // the file events, and says so.
        p->client->root_ran = true;
        if (!p->client->filter_seen) trace_client_count_lost(p->client);
    }
    if (p->client && pid == p->client->root_pid) p->client->handover_over = true;
    TracePath *cwd = &paths->cwd;
    TracePath *executed = &paths->executed;
    TracePath *interpreter = &paths->interpreter;

    if (trace_process_wants(p, SOURCE_EVENT_EXEC)) {
        bool have_cwd = trace_readlink_fd(pid, AT_FDCWD, cwd);
        bool have_executed = false;
        if (execer->exec_path && execer->exec_path[0] == '/') {
            trace_path_set(executed, execer->exec_path, (I64)strlen(execer->exec_path));
            have_executed = true;
        } else if (execer->exec_path && (execer->exec_base || have_cwd)) {
            const char *base = execer->exec_base ? execer->exec_base : cwd->bytes;
            trace_path_set(executed, base, (I64)strlen(base));
            trace_path_append(executed, execer->exec_path, (I64)strlen(execer->exec_path));
            have_executed = true;
        } else {
            char link[64];
            fmt_snprintf(link, sizeof(link), "/proc/%d/exe", pid);
            have_executed = trace_readlink(link, executed);
        }
        // The script is looked for where the process found it: its path as given (an
        // execveat's directory is ours to name only in our own view).
        bool script = false;
        if (execer->exec_path) {
            trace_process_context(p);
            TracePath *given = &paths->given;
            if (execer->exec_base) {
                if (p->view == TRACE_VIEW_OURS) trace_path_set(given, executed->bytes, executed->length);
                else given->length = 0;
            } else {
                trace_path_set(given, execer->exec_path, (I64)strlen(execer->exec_path));
            }
            script = given->length > 0 && trace_script_interpreter(p, given, &paths->walk, interpreter);
        }

        I64 cmdline_length = trace_read_cmdline(pid);
        if (cmdline_length < 0) cmdline_length = 0;
        const char *cmdline = g_trace.cmdline;
        U32 arg_count = 0;
        for (I64 i = 0; i < cmdline_length; i++) arg_count += cmdline[i] == 0;
        if (cmdline_length > 0 && cmdline[cmdline_length - 1] != 0) arg_count++;

        U64 payload = TRACE_ARRAY_BYTES(SourceString, arg_count) + (U64)cmdline_length + arg_count;
        payload += TRACE_STRING_BYTES(have_cwd ? cwd->length : 0);
        payload += TRACE_STRING_BYTES(executed->length) + TRACE_STRING_BYTES(interpreter->length);
        payload += TRACE_ARRAY_BYTES(SourceFile, 1);
        TraceMessageBuilder b;
        SourceMessage *m = trace_message_new(p, SOURCE_EVENT_EXEC, payload, &b);
        SourceExec *e = &m->event.exec;
        e->args = (SourceString *)trace_builder_push(&b, sizeof(SourceString) * arg_count, alignof(SourceString));
        e->arg_count = arg_count;
        I64 start = 0;
        for (U32 a = 0; a < arg_count; a++) {
            I64 end = start;
            while (end < cmdline_length && cmdline[end] != 0) end++;
            e->args[a] = trace_builder_string(&b, cmdline + start, end - start);
            start = end + 1;
        }
        if (have_cwd) e->cwd.path = trace_builder_string(&b, cwd->bytes, cwd->length);
        if (script) {
            e->exec_path = trace_builder_string(&b, interpreter->bytes, interpreter->length);
            e->script = (SourceFile *)trace_builder_push(&b, sizeof(SourceFile), alignof(SourceFile));
            e->script->path = trace_builder_string(&b, executed->bytes, executed->length);
        } else if (have_executed) {
            e->exec_path = trace_builder_string(&b, executed->bytes, executed->length);
        }
        trace_deliver(p, m);
    }

    if (p->client && !p->client->deleted) {
        char link[64];
        fmt_snprintf(link, sizeof(link), "/proc/%d/exe", pid);
        TracePath *exe = &paths->resolved;
        if (trace_readlink(link, exe)) {
            free(p->exe);
            p->exe = trace_strdup(exe->bytes, exe->length);
            p->exe_length = exe->length;
        }
    }
}

// ---- Stops ----------------------------------------------------------------------

static bool trace_is_file_call(U16 call) { return call >= OS_TRACE_CALL_OPEN && call <= OS_TRACE_CALL_LINKAT; }

static U32 trace_call_event_type(U16 call) {
    switch (call) {
    case OS_TRACE_CALL_OPEN:
    case OS_TRACE_CALL_OPENAT:
    case OS_TRACE_CALL_OPENAT2:
    case OS_TRACE_CALL_CREAT: return SOURCE_EVENT_OPEN;
    case OS_TRACE_CALL_MKDIR:
    case OS_TRACE_CALL_MKDIRAT:
    case OS_TRACE_CALL_MKNOD:
    case OS_TRACE_CALL_MKNODAT:
    case OS_TRACE_CALL_SYMLINK:
    case OS_TRACE_CALL_SYMLINKAT: return SOURCE_EVENT_CREATE;
    case OS_TRACE_CALL_TRUNCATE:
    case OS_TRACE_CALL_FTRUNCATE: return SOURCE_EVENT_TRUNCATE;
    case OS_TRACE_CALL_LINK:
    case OS_TRACE_CALL_LINKAT: return SOURCE_EVENT_LINK;
    default: Unreachable();
    }
}

static bool trace_call_is_open(U16 call) {
    return call == OS_TRACE_CALL_OPEN || call == OS_TRACE_CALL_OPENAT || call == OS_TRACE_CALL_OPENAT2 ||
           call == OS_TRACE_CALL_CREAT;
}

static void trace_resume(TraceThread *t, int signal) {
    // While a file call awaits its exit stop, keep syscall stops on.
    trace_ptrace(t->call ? PTRACE_SYSCALL : PTRACE_CONT, t->tid, 0, (U64)signal);
}

// Notes the path an execve/execveat of `t` was given, for the exec stop (`path` and
// `base` are room to work in).
void trace_exec_entry(TraceThread *t, U16 call, const U64 *args, TracePath *path, TracePath *base) {
    trace_thread_forget_exec(t);
    if (!trace_process_wants(t->process, SOURCE_EVENT_EXEC)) return;
    U64 path_address = call == OS_TRACE_CALL_EXECVEAT ? args[1] : args[0];
    if (!trace_read_string(t->tid, path_address, path)) return;
    t->exec_path = trace_strdup(path->bytes, path->length);
    if (call == OS_TRACE_CALL_EXECVEAT && (I32)args[0] != AT_FDCWD && path->bytes[0] != '/') {
        // An empty path with AT_EMPTY_PATH runs the descriptor itself: its path is the base.
        if (trace_readlink_fd(t->tid, (I32)args[0], base) && base->bytes[0] == '/') {
            t->exec_base = trace_strdup(base->bytes, base->length);
        }
    }
}


// Whether an open, seen at its entry, can be let run without its exit stop, which is
// half the cost of a traced call. Three kinds need none:
// - opens that cannot produce an event: O_PATH and O_DIRECTORY opens (the filter
//   lets those run without a stop), opens that neither read nor write, and opens
//   without O_CREAT of a file that is not there (the loader and the compilers probe
//   every directory of their search paths);
// - read-only opens of a directory, which produce nothing either;
// - read-only opens of a regular file whose answer our look tells (trace_open_look,
//   trace_look_for): a read succeeds, so its event is sent here; a denied one fails.
// Together these are nearly all of a build's opens. The look and the open are not one
// step: a file created or removed in the moment between them is told wrongly, and a
// build doing that to a file it also reads is racing anyway. A process that sees other
// files than we do (another root or mount namespace) keeps every exit stop. Failures
// the look cannot foresee (the tracee out of descriptors, a security module confining
// one program) would leave a read recorded that did not happen.
static bool trace_open_needs_no_exit_stop(TraceThread *t, I32 dirfd, U64 path_address, U32 arch, TracePath *path,
                                          TracePath *walk) {
    if (!trace_call_is_open(t->call)) return false;
    U64 flags = t->open_flags;
    if (flags & (O_PATH | O_DIRECTORY)) return true;
    if ((flags & O_ACCMODE) == O_ACCMODE && !(flags & O_TRUNC)) return true;
    if (flags & O_CREAT) return false;
    TraceProcess *p = t->process;
    trace_process_context(p);
    if (p->view != TRACE_VIEW_OURS) return false;
    if (!trace_read_string(t->tid, path_address, path)) return false;
    // x32 calls fail with ENOSYS on kernels built without x32.
    bool read_only = (flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC) && !(t->nr & 0x40000000u);
    // 32-bit callers keep their exit stop: a file past 2 GiB fails their open without
    // O_LARGEFILE.
    if (!read_only || t->call == OS_TRACE_CALL_OPENAT2 || arch != AUDIT_ARCH_X86_64) {
        if (path->length == 0) return false;
        struct statx st;
        int fd = trace_open_as(p, t->tid, dirfd, path, true, walk, &st);
        if (fd >= 0) close(fd);
        return fd < 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    I32 proc_pid;
    TraceOpenLook look = trace_open_look(t->tid, dirfd, flags, false, false, path, walk, NULL, &proc_pid);
    look = trace_look_for(p, p->access, look, proc_pid);
    if (look == TRACE_LOOK_READ) trace_send_path(p, SOURCE_EVENT_OPEN, path, 0x1);
    return look != TRACE_LOOK_UNSURE;
}


// Lets the call of `t`, at its seccomp stop, not run, returning `result` instead.
static bool trace_skip_call(TraceThread *t, I64 result) {
#if defined(__x86_64__)
    struct user_regs_struct regs;
    if (trace_ptrace(PTRACE_GETREGS, t->tid, 0, (U64)&regs) != 0) return false;
    regs.orig_rax = (U64)-1;
    regs.rax = (U64)result;
    return trace_ptrace(PTRACE_SETREGS, t->tid, 0, (U64)&regs) == 0;
#else
    (void)t;
    (void)result;
    return false;
#endif
}

static void trace_seccomp_stop(TraceThread *t, TraceStopPaths *paths) {
    struct ptrace_syscall_info info;
    long n = trace_ptrace(PTRACE_GET_SYSCALL_INFO, t->tid, sizeof(info), (U64)&info);
    if (n <= 0 || info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        trace_resume(t, 0);
        return;
    }
    U16 call = (U16)info.seccomp.ret_data;
    trace_note_filter(t->process);
    if (call == OS_TRACE_CALL_EXECVE || call == OS_TRACE_CALL_EXECVEAT) {
        trace_exec_entry(t, call, (const U64 *)info.seccomp.args, &paths->given, &paths->resolved);
        trace_resume(t, 0);
        return;
    }
    if (call == OS_TRACE_CALL_FTRUNCATE && info.arch == AUDIT_ARCH_X86_64 && t->process &&
        trace_take_listener(t, (I32)info.seccomp.args[0], &paths->resolved)) {
        // Cannot fail at a seccomp stop. If it did, the call would fail, and the
        // launcher would answer its listener as well: some reads would go unrecorded.
        trace_skip_call(t, 0);
        trace_resume(t, 0);
        return;
    }
    if (call == OS_TRACE_CALL_EXIT_GROUP) {
        // The process is about to end, its memory still there: what it cost is read now
        // (see trace_internal.h), for its exit event.
        TraceProcess *p = t->process;
        if (trace_process_wants(p, SOURCE_EVENT_EXIT)) {
            I32 tids[TRACE_COST_THREADS_MAX];
            U32 count = trace_process_io_threads(p, tids);
            SourceCost cost;
            int dir = trace_cost_read(p->pid, t->tid, count ? tids : NULL, count, &cost);
            trace_process_note_cost(p, &cost, dir);
        }
        trace_resume(t, 0);
        return;
    }
    if (call == OS_TRACE_CALL_CREDS) {
        // Looked at again at the next open, after the call.
        trace_process_context_changed(t->process, trace_call_changes_view(info.arch, info.seccomp.nr));
        trace_resume(t, 0);
        return;
    }
    if (!trace_is_file_call(call) || !t->process) {
        trace_resume(t, 0);
        return;
    }
    U32 event_type = trace_call_event_type(call);
    bool wanted = trace_process_wants(t->process, event_type);
    if (event_type == SOURCE_EVENT_OPEN) wanted |= trace_process_wants(t->process, SOURCE_EVENT_CREATE);
    if (!wanted) {
        trace_resume(t, 0);
        return;
    }
    t->call = call;
    t->entry_seen = false;
    t->existed = true;
    t->nr = info.seccomp.nr;
    memcpy(t->args, info.seccomp.args, sizeof(t->args));
    t->open_flags = 0;
    I32 dirfd = AT_FDCWD;
    U64 path_address = 0;
    switch (call) {
    case OS_TRACE_CALL_OPEN:
        t->open_flags = (U32)t->args[1];
        path_address = t->args[0];
        break;
    case OS_TRACE_CALL_OPENAT:
        t->open_flags = (U32)t->args[2];
        dirfd = (I32)t->args[0];
        path_address = t->args[1];
        break;
    case OS_TRACE_CALL_OPENAT2: {
        U64 how_flags = 0;
        if (t->args[3] < sizeof(U64) || !trace_read_memory(t->tid, t->args[2], &how_flags, sizeof(how_flags))) {
            t->call = 0; // the kernel will refuse it as well
            trace_resume(t, 0);
            return;
        }
        t->open_flags = how_flags;
        dirfd = (I32)t->args[0];
        path_address = t->args[1];
        break;
    }
    case OS_TRACE_CALL_CREAT:
        t->open_flags = O_CREAT | O_WRONLY | O_TRUNC;
        path_address = t->args[0];
        break;
    default: break;
    }
    if (trace_open_needs_no_exit_stop(t, dirfd, path_address, info.arch, &paths->given, &paths->walk)) {
        t->call = 0;
        trace_resume(t, 0);
        return;
    }
    // Creation is told apart at entry: an O_CREAT open created the file when it did
    // not exist before (O_EXCL guarantees it without a look). Where the look cannot be
    // made with care, no creation is told: the open's write event names the file all
    // the same, and a recording counts both as a write of it.
    if ((t->open_flags & O_CREAT) && !(t->open_flags & O_EXCL)) {
        TracePath *path = &paths->given;
        TracePath *walk = &paths->walk;
        if (trace_read_string(t->tid, path_address, path) && path->length > 0) {
            trace_process_context(t->process);
            struct statx st;
            int fd = trace_open_as(t->process, t->tid, dirfd, path, true, walk, &st);
            if (fd >= 0) close(fd);
            t->existed = fd >= 0 || (errno != ENOENT && errno != ENOTDIR);
        }
    }
    trace_ptrace(PTRACE_SYSCALL, t->tid, 0, 0);
}

static void trace_exit_open(TraceThread *t, I32 fd, TracePath *path) {
    U64 flags = t->open_flags;
    // O_PATH reads and writes nothing; O_DIRECTORY opens a directory, or an
    // O_TMPFILE file that has no name yet.
    if (flags & (O_PATH | O_DIRECTORY)) return;
    I32 fflag = 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: fflag = 0x1; break;
    case O_WRONLY: fflag = 0x2; break;
    case O_RDWR: fflag = 0x3; break;
    default: break;
    }
    if (flags & O_TRUNC) fflag |= 0x2;
    if (fflag == 0) return;
    if ((fflag & 0x2) && (flags & O_APPEND) && !(flags & O_TRUNC)) fflag |= SOURCE_OPEN_APPEND;
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/fd/%d", t->tid, fd);
    if ((flags & O_ACCMODE) == O_RDONLY) {
        // Only a read-only open can name a directory (its type is known without asking
        // the file system).
        struct statx st;
        if (!trace_statx(AT_FDCWD, link, 0, &st) || S_ISDIR(st.stx_mode)) return;
    }
    if (!trace_readlink(link, path) || path->bytes[0] != '/') return;
    bool created = (flags & O_CREAT) && ((flags & O_EXCL) || !t->existed);
    if (created) trace_send_path(t->process, SOURCE_EVENT_CREATE, path, 0);
    trace_send_path(t->process, SOURCE_EVENT_OPEN, path, fflag);
}

// After a file call succeeded.
static void trace_syscall_exit(TraceThread *t, U16 call, I64 result, TraceStopPaths *paths) {
    TraceProcess *p = t->process;
    const U64 *a = t->args;
    TracePath *path = &paths->given;
    TracePath *resolved = &paths->resolved;
    TracePath *walk = &paths->walk;
    I32 dirfd = AT_FDCWD;
    U64 path_address = 0;
    switch (call) {
    case OS_TRACE_CALL_OPEN:
    case OS_TRACE_CALL_OPENAT:
    case OS_TRACE_CALL_OPENAT2:
    case OS_TRACE_CALL_CREAT: trace_exit_open(t, (I32)result, resolved); return;
    case OS_TRACE_CALL_MKDIR:
    case OS_TRACE_CALL_MKNOD: path_address = a[0]; break;
    case OS_TRACE_CALL_MKDIRAT:
    case OS_TRACE_CALL_MKNODAT:
        dirfd = (I32)a[0];
        path_address = a[1];
        break;
    case OS_TRACE_CALL_SYMLINK: path_address = a[1]; break;
    case OS_TRACE_CALL_SYMLINKAT:
        dirfd = (I32)a[1];
        path_address = a[2];
        break;
    case OS_TRACE_CALL_TRUNCATE:
        if (trace_read_string(t->tid, a[0], path) && trace_path_resolve(p, t->tid, AT_FDCWD, path, true, walk, resolved)) {
            trace_send_path(p, SOURCE_EVENT_TRUNCATE, resolved, 0);
        }
        return;
    case OS_TRACE_CALL_FTRUNCATE:
        if (trace_readlink_fd(t->tid, (I32)a[0], resolved) && resolved->bytes[0] == '/') {
            trace_send_path(p, SOURCE_EVENT_TRUNCATE, resolved, 0);
        }
        return;
    case OS_TRACE_CALL_LINK:
    case OS_TRACE_CALL_LINKAT: {
        bool at = call == OS_TRACE_CALL_LINKAT;
        I32 old_dirfd = at ? (I32)a[0] : AT_FDCWD;
        I32 new_dirfd = at ? (I32)a[2] : AT_FDCWD;
        U64 flags = at ? a[4] : 0;
        TracePath *source = &paths->source;
        if (!trace_read_string(t->tid, at ? a[1] : a[0], path)) return;
        if (path->length == 0 && !(flags & AT_EMPTY_PATH)) return;
        if (!trace_path_resolve(p, t->tid, old_dirfd, path, (flags & AT_SYMLINK_FOLLOW) != 0, walk, source)) return;
        if (!trace_read_string(t->tid, at ? a[3] : a[1], path)) return;
        if (!trace_path_resolve(p, t->tid, new_dirfd, path, false, walk, resolved)) return;
        trace_send_link(p, source, resolved);
        return;
    }
    default: return;
    }
    if (trace_read_string(t->tid, path_address, path) && trace_path_resolve(p, t->tid, dirfd, path, false, walk, resolved)) {
        trace_send_path(p, SOURCE_EVENT_CREATE, resolved, 0);
    }
}

static void trace_syscall_stop(TraceThread *t, TraceStopPaths *paths) {
    struct ptrace_syscall_info info;
    long n = trace_ptrace(PTRACE_GET_SYSCALL_INFO, t->tid, sizeof(info), (U64)&info);
    if (n > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        // Kernels before 4.8 stop at the entry after the seccomp stop, and an open the
        // listener sent back stops at the entry of the call made again.
        if (t->call && !t->entry_seen && info.entry.nr == t->nr) {
            t->entry_seen = true;
            trace_ptrace(PTRACE_SYSCALL, t->tid, 0, 0);
            return;
        }
        t->call = 0;
    } else if (n > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT && t->call) {
        U16 call = t->call;
        t->call = 0;
        if (!info.exit.is_error && t->process) trace_syscall_exit(t, call, info.exit.rval, paths);
    } else {
        t->call = 0;
    }
    trace_thread_end_retrace(t); // a call sent back that was not made again (a signal's handler ended it)
    trace_resume(t, 0);
}

static void trace_dispatch(TraceThread *t, int status);

// The record of the child that the fork, vfork or clone stop of `parent_thread` names,
// taken from the held ones or made; NULL when the stop names no tracee of ours that is
// still to be claimed. `*held`: its first report waits in held_status.
static TraceThread *trace_claim_child(TraceThread *parent_thread, bool *held) {
    unsigned long message = 0;
    if (trace_ptrace(PTRACE_GETEVENTMSG, parent_thread->tid, 0, (U64)&message) != 0) return NULL;
    I32 child_tid = (I32)message;
    if (child_tid <= 0) return NULL;
    TraceThread *c = trace_thread_find(child_tid);
    if (c && c->state != TRACE_THREAD_UNCLAIMED) return NULL; // released already (see trace_release_held)
    // The message of a parent killed at its fork stop need not name a child any more:
    // believe only a child that is our tracee (held already, or waitable by us).
    siginfo_t info;
    if (!c && waitid(P_PID, (id_t)child_tid, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL | __WNOTHREAD) != 0) {
        return NULL;
    }
    *held = c != NULL;
    if (c) {
        trace_unclaimed_unlink(c);
        c->state = TRACE_THREAD_LIVE;
    } else {
        c = trace_thread_new(child_tid);
    }
    return c;
}

// The child that a process being let go made before its stop was seized with it: let
// go as well, at its first stop.
static void trace_let_go_child(TraceThread *parent_thread) {
    bool held = false;
    TraceThread *c = trace_claim_child(parent_thread, &held);
    if (!c) return;
    c->letting_go = true;
    if (held) trace_dispatch(c, c->held_status);
}

// Whether new process `child` has a memory of its own rather than its parent's: a
// fork's copy, or a clone's without CLONE_VM (a vfork shares it until its exec). kcmp
// tells; where it cannot, the memory counts as shared.
static bool trace_child_owns_memory(I32 parent, I32 child, int event) {
    if (event == PTRACE_EVENT_FORK) return true;
    return syscall(SYS_kcmp, parent, child, KCMP_VM, 0, 0) > 0;
}

// `child` was named by the fork/vfork/clone stop of `parent_thread`.
static void trace_new_child(TraceThread *parent_thread, int event) {
    TraceProcess *parent = parent_thread->process;
    if (!parent) return;
    bool held = false;
    TraceThread *c = trace_claim_child(parent_thread, &held);
    if (!c) return;
    I32 child_tid = c->tid;

    bool is_thread = false;
    if (event == PTRACE_EVENT_CLONE) {
        char task[96];
        fmt_snprintf(task, sizeof(task), "/proc/%d/task/%d", parent->pid, child_tid);
        struct stat st;
        is_thread = stat(task, &st) == 0;
    }
    if (is_thread) {
        trace_thread_attach(c, parent);
    } else {
        TraceProcess *p = trace_process_new(child_tid, parent->pid, parent->exe, parent->exe_length, parent->client);
        p->own_memory = trace_child_owns_memory(parent->pid, child_tid, event);
        // A child sees files as its parent does and has its rights, unless it was
        // made in namespaces of its own (clone with CLONE_NEWNS or CLONE_NEWUSER).
        p->user_ns = trace_read_ns(child_tid, "user");
        p->mount_ns = trace_read_ns(child_tid, "mnt");
        if (p->mount_ns != g_trace.mount_ns_ours && p->client) __atomic_store_n(&p->client->views_mixed, 1, __ATOMIC_RELAXED);
        if (p->user_ns && p->user_ns == parent->user_ns && p->mount_ns == parent->mount_ns) {
            p->access = parent->access;
            p->view = parent->view;
            p->ptrace_differs = parent->ptrace_differs;
        }
        trace_thread_attach(c, p);
        trace_send_fork(parent, p);
    }
    if (held) trace_dispatch(c, c->held_status);
}

void trace_timer_arm(void) {
    if (g_trace.timer_armed || g_trace.waker_timer_fd < 0) return;
    // Due before the waker can start its sleep: taken after the write, the time could
    // fall after the waker's signal, which would then not count and leave held
    // children held for good.
    U64 due = trace_now_ns() + TRACE_HOLD_LIMIT_NS;
    if (write(g_trace.waker_timer_fd, "t", 1) != 1) return;
    g_trace.timer_armed = true;
    g_trace.timer_due_ns = due;
}

// A child held for long without its parent's fork stop lost that stop: a parent
// killed between creating the child and our wait for its stop never reports it. Let
// the child go rather than hold it forever, under the process that is its parent now
// (the forking one, or the one that adopted it) when that one is traced, else
// silently. Released early, it still gets its true parent: nothing is lost.
static void trace_release_held(TraceThread *u) {
    trace_unclaimed_unlink(u);
    u->state = TRACE_THREAD_LIVE;
    if (!WIFSTOPPED(u->held_status)) {
        trace_thread_free(u); // died unclaimed long ago: nothing to tell about it
        return;
    }
    I32 tgid = u->tid, ppid = 0;
    trace_read_tgid_ppid(u->tid, &tgid, &ppid);
    TraceThread *leader = tgid != u->tid ? trace_thread_find(tgid) : NULL;
    if (leader && leader->process && leader->state == TRACE_THREAD_LIVE) {
        trace_thread_attach(u, leader->process);
    } else {
        TraceThread *parent = trace_thread_find(ppid);
        TraceProcess *owner = parent && parent->state == TRACE_THREAD_LIVE && parent->process &&
                                      parent->process->pid == ppid
                                  ? parent->process
                                  : NULL;
        TraceProcess *p = owner ? trace_process_new(u->tid, owner->pid, owner->exe, owner->exe_length, owner->client)
                                : trace_process_new(u->tid, ppid, "", 0, NULL);
        trace_thread_attach(u, p);
        if (owner) trace_send_fork(owner, p);
    }
    trace_dispatch(u, u->held_status);
}

void trace_timer_fired(void) {
    g_trace.timer_armed = false;
    U64 now = trace_now_ns();
    TraceThread *next;
    for (TraceThread *u = g_trace.unclaimed; u; u = next) {
        next = u->next_unclaimed;
        // A dead one is kept longer: its parent's stop may only be late, and
        // releasing it costs nothing while it waits.
        U64 limit = WIFSTOPPED(u->held_status) ? TRACE_HOLD_LIMIT_NS : 10 * TRACE_HOLD_LIMIT_NS;
        if (now - u->held_since_ns >= limit) {
            trace_release_held(u);
            next = g_trace.unclaimed; // the list may have changed; released ones are gone from it
        }
    }
    if (g_trace.unclaimed) trace_timer_arm();
}

static void trace_thread_died(TraceThread *t, int status) {
    TraceProcess *p = t->process;
    if (p && t->tid == p->pid) {
        // The leader reports its death only after every other thread: the process has ended.
        trace_send_exit(p, status);
        trace_thread_free(t);
        trace_process_free(p);
        return;
    }
    if (p) p->thread_ended = true;
    trace_thread_free(t);
}

// Stops tracing the process of `t`, stopped, the last thread of it we trace; `signal`
// goes on to it (one it was stopped to receive).
static void trace_let_go(TraceThread *t, int signal) {
    I32 tid = t->tid;
    TraceProcess *p = t->process;
    trace_thread_free(t);
    if (p) trace_process_free(p);
    trace_ptrace(PTRACE_DETACH, tid, 0, (U64)signal);
}

static void trace_dispatch(TraceThread *t, int status) {
    TraceStopPaths *paths = &g_trace.paths; // the tracer thread's, with the state lock
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        trace_thread_died(t, status);
        return;
    }
    if (!WIFSTOPPED(status)) return;
    int signal = WSTOPSIG(status);
    int event = (status >> 16) & 0xff;
    if (t->letting_go) {
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
            trace_let_go_child(t);
        }
        trace_let_go(t, event == 0 && signal != (SIGTRAP | 0x80) ? signal : 0);
        return;
    }
    switch (event) {
    case 0:
        if (signal == (SIGTRAP | 0x80)) trace_syscall_stop(t, paths);
        else trace_resume(t, signal); // a signal on its way: deliver it unchanged
        return;
    case PTRACE_EVENT_STOP:
        // A group-stop carries the stop signal and must stay stopped (job control);
        // anything else (a new tracee's first stop: SIGTRAP) runs on.
        if (signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU) {
            trace_ptrace(PTRACE_LISTEN, t->tid, 0, 0);
        } else {
            trace_resume(t, 0);
        }
        return;
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        trace_new_child(t, event);
        trace_resume(t, 0);
        return;
    case PTRACE_EVENT_EXEC: {
        unsigned long former = 0;
        trace_ptrace(PTRACE_GETEVENTMSG, t->tid, 0, (U64)&former);
        TraceThread *execer = t;
        if ((I32)former != t->tid) {
            // A non-leader thread called execve and took over the leader's pid; its
            // own id is gone without a death report.
            TraceThread *other = trace_thread_find((I32)former);
            if (other && other->process == t->process) execer = other;
        }
        t->call = 0;
        // A program that raised the process's rights (set-uid, with our capability
        // keeping it so) runs on untraced: its exec is the last event of it, and the
        // gap before it marks the recording as missing events.
        const char *raised = t->process && g_trace.guards_rights ? trace_rights_raised(t->tid) : NULL;
        if (raised) {
            ext_log("pid %d is no longer followed: %s", t->tid, raised);
            trace_client_count_lost(t->process->client);
        }
        if (t->process) {
            t->process->own_memory = true; // an exec starts a memory of its own
            trace_exec(t, execer, paths);
        }
        if (execer != t) {
            if (t->process) t->process->thread_ended = true; // the former leader
            trace_thread_free(execer);
        } else {
            trace_thread_forget_exec(t);
        }
        if (raised) trace_let_go(t, 0);
        else trace_resume(t, 0);
        return;
    }
    case PTRACE_EVENT_SECCOMP:
        if (t->process) trace_seccomp_stop(t, paths);
        else trace_resume(t, 0);
        return;
    default: trace_resume(t, 0); return;
    }
}

void trace_report(I32 tid, int status) {
    TraceThread *t = trace_thread_find(tid);
    if (!t) {
        // A child or thread we have not met: its parent's fork stop has not come yet.
        t = trace_thread_new(tid);
        t->state = TRACE_THREAD_UNCLAIMED;
        t->held_status = status;
        t->held_since_ns = trace_now_ns();
        t->next_unclaimed = g_trace.unclaimed;
        if (g_trace.unclaimed) g_trace.unclaimed->prev_unclaimed = t;
        g_trace.unclaimed = t;
        trace_timer_arm();
        return;
    }
    if (t->state == TRACE_THREAD_UNCLAIMED) {
        t->held_status = status; // a held child that died meanwhile
        t->held_since_ns = trace_now_ns();
        return;
    }
    trace_dispatch(t, status); // orphaned threads too: without a process they produce nothing
}
