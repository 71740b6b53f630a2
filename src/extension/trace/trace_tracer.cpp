// The tracer thread, the waker that wakes it, the requests it runs for other threads,
// and the event source's interface.
#include "extension/trace/trace_internal.h"

#include "extension/extension_log.h"
#include "os/os.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

long trace_ptrace(long request, I32 pid, U64 address, U64 data) {
    return syscall(SYS_ptrace, request, (long)pid, address, data);
}


// ---- Requests -------------------------------------------------------------------

static SourceResult trace_start_client(TraceRequest *r) {
    if (r->pid == 0) return SOURCE_RESULT_ERR_NOT_PERMITTED; // every process: not by following
    if (r->pid < 0 || r->pid > 0x7fffffff) return SOURCE_RESULT_ERR_INVALID_ARGUMENT;
    I32 pid = (I32)r->pid;
    if (trace_ptrace(PTRACE_SEIZE, pid, 0, TRACE_OPTIONS) != 0) {
        return errno == EPERM ? SOURCE_RESULT_ERR_NOT_PERMITTED : SOURCE_RESULT_ERR_INTERNAL;
    }
    // A record left for this pid belongs to a task that is gone (we could seize it).
    TraceThread *stale = trace_thread_find(pid);
    if (stale) {
        TraceProcess *gone = stale->process && stale->process->pid == pid ? stale->process : NULL;
        trace_thread_free(stale);
        if (gone) trace_process_free(gone);
    }
    // Checked once seized: from here on only an exec could raise its rights, and the
    // exec stop looks again (trace_dispatch).
    const char *raised = g_trace.guards_rights ? trace_rights_raised(pid) : NULL;
    if (raised) {
        ext_log("pid %d is not followed: %s, with more rights than its user's own processes may trace", pid, raised);
        TraceThread *t = trace_thread_new(pid);
        t->letting_go = true;
        trace_ptrace(PTRACE_INTERRUPT, pid, 0, 0);
        return SOURCE_RESULT_ERR_NOT_PERMITTED;
    }

    // Not a shared path buffer: a handler may start a client in the middle of an event.
    char exe[TRACE_PATH_MAX + 1];
    char link[64];
    fmt_snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    ssize_t exe_length = readlink(link, exe, sizeof(exe) - 1);
    if (exe_length < 0 || exe_length >= (ssize_t)sizeof(exe) - 1) exe_length = 0;
    exe[exe_length] = 0;
    TraceProcess *p = trace_process_new(pid, os_proc_parent_pid(pid), exe, exe_length, r->client);
    p->own_memory = true; // it waited for this answer: no vfork's child sharing its parent's memory
    TraceThread *t = trace_thread_new(pid);
    trace_thread_attach(t, p);
    return SOURCE_RESULT_SUCCESS;
}

static void trace_delete_client(SourceClient *client) {
    client->deleted = true;
    trace_client_free_if_done(client);
}

// A child that waits for signals and does nothing else; all descriptors closed but
// `timer_fd`: for each byte read from it, it sleeps TRACE_HOLD_LIMIT_NS and signals
// itself.
//
// It leaves the signal dispositions it inherited alone. The waker is made known to
// requesters once it is seized, which may be before the child has run at all; from
// then on every signal but SIGKILL stops it, whatever the disposition, and the tracer
// thread discards the signal at that stop. Setting SIGUSR1 to SIG_IGN here would
// discard a SIGUSR1 pending at that moment, blocked or not: a request's wake-up sent
// meanwhile would be lost, and the request would wait for good.
// Closes every descriptor but `keep` (-1: all of them): with close_range (Linux 5.9),
// else one by one up to the limit on descriptors.
static void trace_close_descriptors_but(int keep) {
    bool closed = keep < 0 ? syscall(SYS_close_range, 0, ~0u, 0) == 0
                           : (keep == 0 || syscall(SYS_close_range, 0, (unsigned)keep - 1, 0) == 0) &&
                                 syscall(SYS_close_range, (unsigned)keep + 1, ~0u, 0) == 0;
    if (closed) return;
    struct rlimit limit;
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? (int)limit.rlim_cur : 65536;
    for (int fd = 0; fd < last; fd++) {
        if (fd != keep) close(fd);
    }
}

static pid_t trace_fork_idle_child(const char *name, int timer_fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    trace_close_descriptors_but(timer_fd);
    if (timer_fd < 0) {
        for (;;) pause();
    }
    for (;;) {
        char byte;
        ssize_t n = read(timer_fd, &byte, 1);
        if (n == 0) _exit(0);
        if (n < 0) continue;
        struct timespec delay = {0, (long)TRACE_HOLD_LIMIT_NS};
        while (nanosleep(&delay, &delay) != 0) {
        }
        kill(getpid(), SIGUSR1); // a stop, where the tracer thread discards it
    }
}

static SourceResult trace_probe(void) {
    pid_t helper = trace_fork_idle_child("qrl-trace-probe", -1);
    if (helper < 0) return SOURCE_RESULT_ERR_NOT_PERMITTED;
    bool traced = trace_ptrace(PTRACE_SEIZE, helper, 0, PTRACE_O_EXITKILL) == 0;
    kill(helper, SIGKILL);
    int status;
    while (waitpid(helper, &status, __WALL) < 0 && errno == EINTR) {
    }
    return traced ? SOURCE_RESULT_SUCCESS : SOURCE_RESULT_ERR_NOT_PERMITTED;
}

static void trace_run_request(TraceRequest *r) {
    switch (r->kind) {
    case TRACE_REQUEST_NEW_CLIENT: r->result = trace_start_client(r); break;
    case TRACE_REQUEST_DELETE_CLIENT: trace_delete_client(r->client); break;
    case TRACE_REQUEST_PROBE: r->result = trace_probe(); break;
    }
}

static void trace_run_requests(void) {
    pthread_mutex_lock(&g_trace.lock);
    TraceRequest *list = g_trace.first_request;
    g_trace.first_request = g_trace.last_request = NULL;
    __atomic_store_n(&g_trace.requests_pending, 0, __ATOMIC_RELAXED);
    // Threads the listener sent back to the stops (trace_listener_retrace), still
    // waiting for their answer: interrupted, they make their call again.
    for (U32 i = 0; i < g_trace.interrupt_count; i++) {
        TraceThread *t = trace_thread_find(g_trace.interrupts[i]);
        if (t && t->retrace) trace_ptrace(PTRACE_INTERRUPT, t->tid, 0, 0);
    }
    g_trace.interrupt_count = 0;
    pthread_mutex_unlock(&g_trace.lock);
    U64 drained;
    while (read(g_trace.wake_fd, &drained, sizeof(drained)) > 0) {
    }
    while (list) {
        TraceRequest *next = list->next;
        trace_run_request(list);
        pthread_mutex_lock(&g_trace.lock);
        list->done = true;
        pthread_cond_broadcast(&g_trace.cond);
        pthread_mutex_unlock(&g_trace.lock);
        list = next;
    }
}

// ---- The tracer thread ------------------------------------------------------------

static void trace_waker_start(void) {
    int timer[2];
    if (pipe2(timer, O_CLOEXEC) != 0) return;
    pid_t waker = trace_fork_idle_child("qrl-trace-wake", timer[0]);
    close(timer[0]);
    if (waker < 0 || trace_ptrace(PTRACE_SEIZE, waker, 0, PTRACE_O_EXITKILL) != 0) {
        // Nothing can be traced here; requests wake the thread through the eventfd.
        close(timer[1]);
        if (waker > 0) {
            kill(waker, SIGKILL);
            while (waitpid(waker, NULL, __WALL) < 0 && errno == EINTR) {
            }
        }
        return;
    }
    int pidfd = (int)syscall(SYS_pidfd_open, waker, 0);
    g_trace.waker_timer_fd = timer[1];
    g_trace.timer_armed = false;
    pthread_mutex_lock(&g_trace.lock);
    g_trace.waker_pid = waker;
    g_trace.waker_pidfd = pidfd;
    pthread_mutex_unlock(&g_trace.lock);
    if (g_trace.unclaimed) trace_timer_arm();
}

static void trace_waker_report(int status) {
    if (WIFSTOPPED(status)) {
        // A request's or the timer's signal: swallow it; the loop serves the requests.
        trace_ptrace(PTRACE_CONT, g_trace.waker_pid, 0, 0);
        if (g_trace.timer_armed && trace_now_ns() >= g_trace.timer_due_ns) trace_timer_fired();
        return;
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) return;
    close(g_trace.waker_timer_fd);
    g_trace.waker_timer_fd = -1;
    g_trace.timer_armed = false;
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.waker_pidfd >= 0) close(g_trace.waker_pidfd);
    g_trace.waker_pid = 0;
    g_trace.waker_pidfd = -1;
    pthread_mutex_unlock(&g_trace.lock);
    trace_waker_start();
}



static void *trace_thread_main(void *) {
    g_trace.tracer_tid = (pid_t)syscall(SYS_gettid);
    trace_state_lock();
    trace_know_ourselves();
    trace_waker_start();
    trace_state_unlock();
    pthread_mutex_lock(&g_trace.lock);
    g_trace.ready = true;
    pthread_cond_broadcast(&g_trace.cond);
    pthread_mutex_unlock(&g_trace.lock);

    for (;;) {
        if (__atomic_load_n(&g_trace.requests_pending, __ATOMIC_RELAXED)) {
            trace_state_lock();
            trace_run_requests();
            trace_state_unlock();
        }
        I32 waker = __atomic_load_n(&g_trace.waker_pid, __ATOMIC_RELAXED);
        int status = 0;
        pid_t pid;
        if (waker > 0) {
            // __WNOTHREAD: only our tracees (and our own idle children), never the
            // children of other threads of this process.
            pid = waitpid(-1, &status, __WALL | __WNOTHREAD);
        } else {
            pid = waitpid(-1, &status, __WALL | __WNOTHREAD | WNOHANG);
            if (pid <= 0) {
                // No waker: poll the eventfd, and look at the tracees now and then.
                struct pollfd pfd = {g_trace.wake_fd, POLLIN, 0};
                poll(&pfd, 1, g_trace.thread_count ? 5 : -1);
                continue;
            }
        }
        if (pid <= 0) continue;
        trace_state_lock();
        if (pid == waker) trace_waker_report(status);
        else trace_report(pid, status);
        trace_state_unlock();
    }
    return NULL;
}

static void trace_start_thread(void) {
    pthread_mutex_init(&g_trace.state_lock, NULL);
    pthread_mutex_init(&g_trace.lock, NULL);
    pthread_cond_init(&g_trace.cond, NULL);
    g_trace.waker_pidfd = -1;
    g_trace.waker_timer_fd = -1;
    g_trace.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Assert(g_trace.wake_fd >= 0);
    hash_map_init(&g_trace.threads.internal, hash_map_hash_pid, hash_map_equal_pid, sizeof(I64), sizeof(TraceThread *));

    // The thread takes no process signals: they belong to the rest of the program.
    // Except SIGCHLD: every stop of a tracee sends one to this thread, and were it
    // blocked here the kernel would queue it and wake another thread of the program
    // to discard it, at every stop. Not blocked, a SIGCHLD with the default action is
    // dropped when sent.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int created = pthread_create(&thread, NULL, trace_thread_main, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    Assert(created == 0);
    pthread_detach(thread);

    pthread_mutex_lock(&g_trace.lock);
    while (!g_trace.ready) pthread_cond_wait(&g_trace.cond, &g_trace.lock);
    pthread_mutex_unlock(&g_trace.lock);
}

static bool trace_on_tracer_thread(void) { return (pid_t)syscall(SYS_gettid) == g_trace.tracer_tid; }

// Wakes the tracer thread for a request (g_trace.lock held): its waker stops, which
// ends the tracer's waitpid, or its eventfd when it has no waker.
void trace_wake_tracer(void) {
    U64 one = 1;
    ssize_t written = write(g_trace.wake_fd, &one, sizeof(one));
    (void)written;
    if (g_trace.waker_pidfd >= 0) syscall(SYS_pidfd_send_signal, g_trace.waker_pidfd, SIGUSR1, NULL, 0);
    else if (g_trace.waker_pid > 0) kill(g_trace.waker_pid, SIGUSR1);
}

// Runs `r` on the tracer thread and waits until it is done.
static void trace_request(TraceRequest *r) {
    pthread_once(&g_trace_once, trace_start_thread);
    if (trace_on_tracer_thread()) {
        trace_run_request(r); // from inside a handler
        return;
    }
    if (t_trace_holds_state) {
        // From inside a handler on a listener thread, which holds the state the tracer
        // thread would need: a deletion needs no ptrace call and runs here; a start or
        // a probe cannot.
        if (r->kind == TRACE_REQUEST_DELETE_CLIENT) trace_run_request(r);
        else r->result = SOURCE_RESULT_ERR_INTERNAL;
        return;
    }
    r->done = false;
    r->next = NULL;
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.last_request) g_trace.last_request->next = r;
    else g_trace.first_request = r;
    g_trace.last_request = r;
    __atomic_store_n(&g_trace.requests_pending, 1, __ATOMIC_RELAXED);
    trace_wake_tracer();
    while (!r->done) pthread_cond_wait(&g_trace.cond, &g_trace.lock);
    pthread_mutex_unlock(&g_trace.lock);
}

// ---- The interface ------------------------------------------------------------------

SourceResult source_new_client(SourceClient **client, SourceHandler *handler, void *context, I64 root_pid) {
    if (!client || !handler) return SOURCE_RESULT_ERR_INVALID_ARGUMENT;
    *client = NULL;
    SourceClient *c = (SourceClient *)calloc(1, sizeof(SourceClient));
    if (!c) return SOURCE_RESULT_ERR_INTERNAL;
    c->handler = handler;
    c->context = context;
    c->root_pid = (I32)root_pid;
    TraceRequest r = {};
    r.kind = TRACE_REQUEST_NEW_CLIENT;
    r.pid = root_pid;
    r.client = c;
    trace_request(&r);
    if (r.result != SOURCE_RESULT_SUCCESS) {
        free(c);
        return r.result;
    }
    *client = c;
    return SOURCE_RESULT_SUCCESS;
}

SourceReturn source_subscribe(SourceClient *client, const U32 *events, U32 count) {
    if (!client || (count > 0 && !events)) return SOURCE_RETURN_ERROR;
    U64 bits = 0;
    for (U32 i = 0; i < count; i++) {
        if (events[i] >= 64) return SOURCE_RETURN_ERROR;
        bits |= 1ull << events[i];
    }
    __atomic_fetch_or(&client->subscribed, bits, __ATOMIC_RELAXED);
    return SOURCE_RETURN_SUCCESS;
}

void source_delete_client(SourceClient *client) {
    if (!client) return;
    TraceRequest r = {};
    r.kind = TRACE_REQUEST_DELETE_CLIENT;
    r.client = client;
    trace_request(&r);
}

U32 source_traced_process_count(void) {
    pthread_once(&g_trace_once, trace_start_thread);
    trace_state_lock();
    U32 count = g_trace.process_count;
    trace_state_unlock();
    return count;
}

SourceResult source_probe(void) {
    TraceRequest r = {};
    r.kind = TRACE_REQUEST_PROBE;
    trace_request(&r);
    return r.result;
}
