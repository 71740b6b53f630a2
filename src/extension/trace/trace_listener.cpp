// The listener: read-only opens (and execve paths, calls that change rights or views,
// and exit_group, where a process's cost is read) that reach the recorder through the
// seccomp listener of the launcher's filter, answered by threads of their own.
#include "extension/trace/trace_internal.h"

#include <poll.h>
#include <sys/ioctl.h>

// ---- The listener -----------------------------------------------------------------
//
// Read-only opens reach us through the seccomp listener of the launcher's filter (see
// os/os_trace.h), not as stops: the calling thread waits in the kernel until a
// listener thread answers "continue", and with the listener's synchronous wake-up the
// listener thread runs on the caller's processor in its place, a few microseconds in
// all. The answer comes after the look (trace_open_look) and its event, so the event
// still comes before anything the caller does next, and the caller's fork event came
// before it could call anything at all. The threads of a listener end when the last
// process under the filter has.


// Calls that change where the caller's paths lead: unshare, setns, chroot and
// pivot_root.
bool trace_call_changes_view(U32 arch, U64 nr) {
    if (arch == AUDIT_ARCH_I386) return nr == 310 || nr == 346 || nr == 61 || nr == 217;
    return nr == 272 || nr == 308 || nr == 161 || nr == 155;
}

// Has the tracer thread interrupt thread `tid`; with the state lock held, and never
// waits for the tracer thread.
static void trace_interrupt_later(I32 tid) {
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.interrupt_count == g_trace.interrupt_capacity) {
        U32 capacity = g_trace.interrupt_capacity ? 2 * g_trace.interrupt_capacity : 16;
        I32 *grown = (I32 *)realloc(g_trace.interrupts, sizeof(I32) * capacity);
        Assert(grown);
        g_trace.interrupts = grown;
        g_trace.interrupt_capacity = capacity;
    }
    g_trace.interrupts[g_trace.interrupt_count++] = tid;
    __atomic_store_n(&g_trace.requests_pending, 1, __ATOMIC_RELAXED);
    trace_wake_tracer();
    pthread_mutex_unlock(&g_trace.lock);
}

// Sends read-only open `request` of `t`, which the listener cannot judge, back to the
// stops (the state lock held). The tracer thread interrupts the caller, still waiting
// for its answer: that ends the wait, and the call is made again after the interrupt
// stop, now with an exit stop (t->call). Its notification comes once more and is let
// through unlooked (t->retrace); the exit stop tells what the open did.
static void trace_listener_retrace(TraceThread *t, const struct seccomp_notif *request, U64 flags) {
    t->call = request->data.nr == 257 ? OS_TRACE_CALL_OPENAT : OS_TRACE_CALL_OPEN;
    t->entry_seen = false;
    t->existed = true;
    t->nr = request->data.nr;
    memcpy(t->args, request->data.args, sizeof(t->args));
    t->open_flags = flags;
    if (!t->retrace) {
        t->retrace = true;
        __atomic_add_fetch(&t->process->client->retraces, 1, __ATOMIC_RELAXED);
    }
    trace_interrupt_later(t->tid);
}

// What a judged look of read-only open `request` of `t` comes to (the state lock
// held): a read's event, or the call sent back to the stops (false: no answer).
static bool trace_listener_conclude(TraceThread *t, const struct seccomp_notif *request, U64 flags, TraceOpenLook look,
                                    const TracePath *path) {
    if (look == TRACE_LOOK_READ) trace_send_path(t->process, SOURCE_EVENT_OPEN, path, 0x1);
    if (look != TRACE_LOOK_UNSURE) return true;
    trace_listener_retrace(t, request, flags);
    return false;
}

// At exit_group `request`: what the caller's process cost, for its exit event (see
// trace_internal.h). Read without the state, then kept only if the caller still waits
// for its answer, under the state: then it was alive all along, and every value read
// through its ids was its own.
static void trace_listener_exit_group(TraceListener *listener, const struct seccomp_notif *request) {
    I32 tid = (I32)request->pid;
    I32 tids[TRACE_COST_THREADS_MAX];
    U32 count = 0;
    I32 pid = 0;
    trace_state_lock();
    TraceThread *t = trace_thread_find(tid);
    if (t && t->state == TRACE_THREAD_LIVE && trace_process_wants(t->process, SOURCE_EVENT_EXIT)) {
        pid = t->process->pid;
        count = trace_process_io_threads(t->process, tids);
    }
    trace_state_unlock();
    if (!pid) return;
    SourceCost cost;
    int dir = trace_cost_read(pid, tid, count ? tids : NULL, count, &cost);
    U64 id = request->id;
    trace_state_lock();
    t = trace_thread_find(tid);
    if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0 && t && t->process && t->process->pid == pid) {
        trace_process_note_cost(t->process, &cost, dir);
        dir = -1;
    }
    trace_state_unlock();
    if (dir >= 0) close(dir);
}

// Serves one notification: false when the call was sent back to the stops, and must
// get no answer; true to let it go on.
static bool trace_listener_serve(TraceListener *listener, const struct seccomp_notif *request, TraceListenerBuffers *buffers) {
    // Only x86_64 calls come here: execve, the read-only open and openat, exit_group,
    // and the calls that change access rights or views.
    if (request->data.arch != AUDIT_ARCH_X86_64) return true;
    I32 tid = (I32)request->pid;
    SourceClient *client = listener->client;
    if (request->data.nr == 231) {
        trace_listener_exit_group(listener, request);
        return true;
    }
    if (request->data.nr != 59 && request->data.nr != 2 && request->data.nr != 257) {
        // Looked at again at the caller's next open, after the call, as at a tracer stop.
        bool view = trace_call_changes_view(AUDIT_ARCH_X86_64, request->data.nr);
        if (view) __atomic_store_n(&client->views_mixed, 1, __ATOMIC_RELAXED);
        trace_state_lock();
        TraceThread *t = trace_thread_find(tid);
        if (t) {
            trace_process_context_changed(t->process, view);
            trace_note_filter(t->process);
        }
        trace_state_unlock();
        return true;
    }
    if (request->data.nr == 59) {
        // Noted here for the exec stop, as at a tracer stop: the exec itself is seen
        // there, and the path probes of execvp that fail cost no stop at all.
        trace_state_lock();
        TraceThread *t = trace_thread_find(tid);
        if (t && t->state == TRACE_THREAD_LIVE && t->process) {
            trace_note_filter(t->process);
            trace_exec_entry(t, OS_TRACE_CALL_EXECVE, (const U64 *)request->data.args, &buffers->path, &buffers->walk);
            // Read from the caller, not from a process that took its id after it died.
            U64 id = request->id;
            if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) trace_thread_forget_exec(t);
        }
        trace_state_unlock();
        return true;
    }
    bool at = request->data.nr == 257;
    I32 dirfd = at ? (I32)request->data.args[0] : AT_FDCWD;
    U64 path_address = at ? request->data.args[1] : request->data.args[0];
    U64 flags = (U32)(at ? request->data.args[2] : request->data.args[1]);
    TracePath *path = &buffers->path;
    if (!trace_read_string(tid, path_address, path)) return true; // a bad address: the call fails
    TracePath *given = &buffers->given;
    trace_path_set(given, path->bytes, path->length);
    // The look comes first, with our own rights and without the state, while the tree
    // sees files as we do: a file that is not there is not there for any caller, and
    // nearly half of a build's opens are such probes of search paths. They cost
    // nothing more. No look here waits on a user-space file system: its daemon may be
    // a caller waiting for this very thread.
    bool quick = !__atomic_load_n(&client->views_mixed, __ATOMIC_RELAXED) &&
                 !__atomic_load_n(&client->retraces, __ATOMIC_RELAXED);
    I32 proc_pid = 0;
    TraceOpenLook look = TRACE_LOOK_UNSURE;
    if (quick) {
        look = trace_open_look(tid, dirfd, flags, true, true, path, &buffers->walk, &buffers->spare, &proc_pid);
        if (look == TRACE_LOOK_MISSING) return true;
    }
    // The id still valid: the path was read from the caller, not from a process that
    // took its id after it died.
    U64 id = request->id;
    if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return true;
    trace_state_lock();
    TraceThread *t = trace_thread_find(tid);
    TraceProcess *p = t && t->state == TRACE_THREAD_LIVE ? t->process : NULL;
    if (!p || !trace_process_wants(p, SOURCE_EVENT_OPEN)) {
        trace_state_unlock();
        return true;
    }
    if (t->retrace) {
        // The call made again after its interrupt: its exit stop tells.
        trace_thread_end_retrace(t);
        trace_state_unlock();
        return true;
    }
    trace_process_context(p);
    if (p->view != TRACE_VIEW_OURS) {
        trace_listener_retrace(t, request, flags);
        trace_state_unlock();
        return false;
    }
    TraceProcess judged = {};
    judged.pid = p->pid;
    judged.access = p->access;
    judged.ptrace_differs = p->ptrace_differs;
    TraceCredentials *theirs = &buffers->credentials;
    bool become = judged.access == TRACE_ACCESS_OTHER && g_trace.may_become && trace_read_credentials(tid, theirs);
    if (quick && !become) {
        // The look made already tells, most often: answered under this one hold.
        look = trace_look_for(&judged, judged.access, look, proc_pid);
        bool answer = trace_listener_conclude(t, request, flags, look, path);
        trace_state_unlock();
        return answer;
    }
    trace_state_unlock();
    // Looked at (again) now that its view is known to be ours, and with its file-system
    // ids when its rights are not ours (trace_become).
    trace_path_set(path, given->bytes, given->length);
    if (become) become = trace_become(&theirs->ids);
    look = trace_open_look(tid, dirfd, flags, true, true, path, &buffers->walk, &buffers->spare, &proc_pid);
    if (become) {
        trace_become(&g_trace.ours.ids);
        TraceCredentials as = trace_ours_as(&theirs->ids);
        judged.access = trace_access_between(theirs, &as);
    }
    look = trace_look_for(&judged, judged.access, look, proc_pid);
    if (look == TRACE_LOOK_MISSING) return true;
    trace_state_lock();
    bool answer = true;
    // Still waiting for our answer: alive, so still the thread found before.
    if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0 && (t = trace_thread_find(tid)) && t->process) {
        answer = trace_listener_conclude(t, request, flags, look, path);
    }
    trace_state_unlock();
    return answer;
}

static void trace_listener_free(TraceListener *listener) {
    close(listener->fd);
    pthread_mutex_destroy(&listener->receive_lock);
    bool locked = t_trace_holds_state; // the tracer thread when the listener was never served
    if (!locked) trace_state_lock();
    listener->client->listening = false;
    trace_client_free_if_done(listener->client);
    if (!locked) trace_state_unlock();
    free(listener);
}

// How long after a call of another caller a caller counts as not alone.
#define TRACE_LISTENER_ALONE_NS 2000000ull

// Whether `caller` is the only caller answered lately (TRACE_LISTENER_ALONE_NS).
static bool trace_listener_caller_alone(TraceListener *l, I32 caller) {
    U64 now = trace_now_ns();
    if (__atomic_exchange_n(&l->last_caller, caller, __ATOMIC_RELAXED) != caller) {
        __atomic_store_n(&l->callers_mixed_until_ns, now + TRACE_LISTENER_ALONE_NS, __ATOMIC_RELAXED);
        return false;
    }
    return now >= __atomic_load_n(&l->callers_mixed_until_ns, __ATOMIC_RELAXED);
}

// Waits for the next notification of `listener` into `request`. False when no process
// uses the filter any more. From Linux 6.6 on (the kernels that have the synchronous
// wake-up), a receive that waits is woken by that end, and threads wait in it: a
// notification wakes them all, one takes it, and the others wait on in the kernel.
// Before 6.6 only poll reports the end, and a thread waiting in a receive would stay
// for good; so there a thread receives only after poll saw a notification, and under
// `receive_lock`, having looked again.
static bool trace_listener_receive(TraceListener *listener, struct seccomp_notif *request) {
    while (listener->receive_ends) {
        memset(request, 0, sizeof(*request));
        if (ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_RECV, request) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != ENOENT) return false;
        // The caller died meanwhile, or no process uses the filter any more.
        struct pollfd pfd = {listener->fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
    }
    for (;;) {
        struct pollfd pfd = {listener->fd, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
        if (!(pfd.revents & POLLIN)) continue;
        pthread_mutex_lock(&listener->receive_lock);
        bool received = false;
        pfd.revents = 0;
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            memset(request, 0, sizeof(*request));
            // ENOENT: the caller died meanwhile.
            received = ioctl(listener->fd, SECCOMP_IOCTL_NOTIF_RECV, request) == 0;
        }
        pthread_mutex_unlock(&listener->receive_lock);
        if (received) return true;
    }
}

static void *trace_listener_main(void *argument) {
    TraceListener *listener = (TraceListener *)argument;
    int fd = listener->fd;
    TraceListenerBuffers *buffers = (TraceListenerBuffers *)malloc(sizeof(TraceListenerBuffers));
    Assert(buffers);
    for (;;) {
        struct seccomp_notif request;
        if (!trace_listener_receive(listener, &request)) break;
        if (!trace_listener_serve(listener, &request, buffers)) continue; // sent back to the stops
        struct seccomp_notif_resp response;
        memset(&response, 0, sizeof(response));
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // With several callers about, the answer wakes the caller the ordinary way.
        // The synchronous wake-up would run it on this thread's processor, and a
        // thread that served a caller of another processor would leave two callers
        // sharing one processor while another idles (the scheduler keeps them there,
        // each running only between two calls). A caller alone, as in a sequential
        // build, is answered synchronously: woken the ordinary way it would move to
        // the idle processor at every call. The wake-up of this thread by a caller
        // stays synchronous.
        bool ordinary = listener->sync && !trace_listener_caller_alone(listener, (I32)request.pid);
        if (ordinary) ioctl(fd, SECCOMP_IOCTL_NOTIF_SET_FLAGS, 0, 0);
        ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response); // ENOENT: the caller died meanwhile
        if (ordinary) ioctl(fd, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP, 0);
    }
    free(buffers);
    if (__atomic_sub_fetch(&listener->threads, 1, __ATOMIC_ACQ_REL) == 0) trace_listener_free(listener);
    return NULL;
}

// At the handover stop, a ftruncate of `fd` by `t` (os/os_trace.cpp): takes our own
// copy of the listener `fd` names and serves it. False when `fd` is not a seccomp
// listener or it cannot be taken; the call then runs, fails, and the launcher falls
// back on answering its listener itself.
bool trace_take_listener(TraceThread *t, I32 fd, TracePath *target) {
    // Only the launcher hands a listener over: the root, once, before it executes the
    // build. Any other ftruncate, a build's own listener's too, runs as untraced.
    SourceClient *client = t->process->client;
    if (!client || client->handover_over || t->process->pid != client->root_pid || t->tid != t->process->pid) {
        return false;
    }
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/fd/%d", t->tid, fd);
    static const char kind[] = "anon_inode:seccomp notify";
    if (fd < 0 || !trace_readlink(link, target) || strcmp(target->bytes, kind) != 0) return false;
    // From here on it is the handover: failing it, the launcher answers its listener
    // itself, and the reads go unrecorded.
    client->handover_over = true;
    int pidfd = (int)syscall(SYS_pidfd_open, t->process->pid, 0);
    int listener = pidfd >= 0 ? (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0) : -1;
    if (pidfd >= 0) close(pidfd);
    if (listener < 0) {
        trace_client_count_lost(client);
        return false;
    }
    // Kernels before 6.6 lack the synchronous wake-up (slower, still right) and end no
    // waiting receive (trace_listener_receive). QRL_TRACE_SYNC_WAKE=off does as there.
    const char *sync_choice = getenv("QRL_TRACE_SYNC_WAKE");
    bool sync = !(sync_choice && strcmp(sync_choice, "off") == 0) &&
                ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP, 0) == 0;
    TraceListener *l = (TraceListener *)calloc(1, sizeof(TraceListener));
    Assert(l);
    l->sync = sync;
    l->receive_ends = sync;
    l->fd = listener;
    l->client = client;
    client->listening = true;
    pthread_mutex_init(&l->receive_lock, NULL);
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    U32 wanted = processors < 1 ? 1 : processors > TRACE_LISTENER_THREADS_MAX ? TRACE_LISTENER_THREADS_MAX : (U32)processors;
    l->threads = wanted; // before any thread runs: none may see it reach 0 early
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    U32 started = 0;
    for (U32 i = 0; i < wanted; i++) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, trace_listener_main, l) != 0) break;
        pthread_setname_np(thread, "qrl-listen");
        pthread_detach(thread);
        started++;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (started == 0) {
        trace_listener_free(l);
        trace_client_count_lost(client);
        return false;
    }
    if (started < wanted && __atomic_sub_fetch(&l->threads, wanted - started, __ATOMIC_ACQ_REL) == 0) {
        trace_listener_free(l); // the threads started all left already
    }
    return true;
}

