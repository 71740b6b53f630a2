// The system source: every process on the machine, from the eBPF probe, as the
// messages of the event-source layer. One probe serves every client; a client with
// root pid 0 receives everything but the recorder's own activity, any other client
// the tree of its root (the root and every process forked below it, as the follow
// source would deliver it). Nothing is ever stopped: a client costs its filtering.
//
// Clients are dispatched on the probe's reader thread under one recursive lock, so a
// deleted client is never called again, also when it is deleted from its own handler.
//
// Lost records are gaps in the numbering of every client that recorded when they were
// lost: nobody knows whose they were. A client counts from the probe's losses at its
// start, so earlier ones are not its own, even when the reader reaches them later.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "extension/extension_log.h"
#include "extension/system/system_probe.h"

// A set of pids, open addressing; 0 marks an empty slot (pid 0 is never followed).
struct PidSet {
    I32 *slots;
    U32 capacity; // a power of two
    U32 count;
};

static U32 pid_slot(I32 pid, U32 capacity) { return ((U32)pid * 2654435761u) & (capacity - 1); }

static bool pid_set_has(const PidSet *s, I32 pid) {
    if (s->count == 0) return false;
    for (U32 i = pid_slot(pid, s->capacity);; i = (i + 1) & (s->capacity - 1)) {
        if (s->slots[i] == pid) return true;
        if (s->slots[i] == 0) return false;
    }
}

static void pid_set_add(PidSet *s, I32 pid);

static void pid_set_grow(PidSet *s) {
    PidSet bigger = {};
    bigger.capacity = s->capacity ? s->capacity * 2 : 64;
    bigger.slots = (I32 *)calloc(bigger.capacity, sizeof(I32));
    Assert(bigger.slots && "out of memory for followed pids");
    for (U32 i = 0; i < s->capacity; i++) {
        if (s->slots[i] > 0) pid_set_add(&bigger, s->slots[i]);
    }
    free(s->slots);
    *s = bigger;
}

static void pid_set_add(PidSet *s, I32 pid) {
    if (pid <= 0 || pid_set_has(s, pid)) return;
    if ((s->count + 1) * 2 > s->capacity) pid_set_grow(s);
    U32 i = pid_slot(pid, s->capacity);
    while (s->slots[i] > 0) i = (i + 1) & (s->capacity - 1);
    s->slots[i] = pid;
    s->count++;
}

// Removal keeps probe chains whole: the following entries of the chain move up.
static void pid_set_remove(PidSet *s, I32 pid) {
    if (s->count == 0) return;
    U32 mask = s->capacity - 1;
    U32 i = pid_slot(pid, s->capacity);
    while (s->slots[i] != pid) {
        if (s->slots[i] == 0) return;
        i = (i + 1) & mask;
    }
    s->slots[i] = 0;
    s->count--;
    for (U32 j = (i + 1) & mask; s->slots[j] != 0; j = (j + 1) & mask) {
        I32 moved = s->slots[j];
        s->slots[j] = 0;
        s->count--;
        pid_set_add(s, moved);
    }
}

struct SourceClient {
    SourceClient *next;
    SourceHandler *handler;
    void *context;
    I64 root_pid; // 0: every process
    U64 subscribed; // bit per event type
    U64 seq_num;      // of the last message; the first is 1
    U64 lost_counted; // the probe's lost records up to here are in seq_num (or before the start)
    PidSet followed;
    bool deleted;
};

// A message with its strings in one allocation, counted.
struct SystemMessage {
    SourceMessage message; // first: the message pointer is the allocation
    I32 refcount;
    SourceFile script;
};

static pthread_mutex_t g_lock;
static pthread_once_t g_lock_once = PTHREAD_ONCE_INIT;
static SourceClient *g_clients;
static bool g_dispatching; // the reader thread is inside the client loop
static bool g_probe_running;
static char g_probe_error[512];

static const SystemProbeOps g_real_probe = {system_probe_start, system_probe_set_recording, system_probe_wake_on_exit,
                                            system_probe_lost};
static const SystemProbeOps *g_probe_ops = &g_real_probe;

void system_source_use_probe(const SystemProbeOps *probe) {
    Assert(!g_clients && !g_probe_running && "the probe is chosen before the first client");
    g_probe_ops = probe;
}

static void system_lock_init(void) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

static void system_lock(void) {
    pthread_once(&g_lock_once, system_lock_init);
    pthread_mutex_lock(&g_lock);
}

static void system_unlock(void) { pthread_mutex_unlock(&g_lock); }

static U32 g_client_count; // clients not deleted

static void system_client_free(SourceClient *client) {
    free(client->followed.slots);
    free(client);
}

// The probe records while some client does (under the lock); false when it could not
// be turned on.
static bool system_count_client(I32 change) {
    bool was = g_client_count > 0;
    g_client_count = (U32)((I32)g_client_count + change);
    if (g_probe_running && was != (g_client_count > 0)) return g_probe_ops->set_recording(g_client_count > 0);
    return true;
}

// ---- Messages ----------------------------------------------------------------------------

static U64 system_bit(U32 event_type) { return event_type < 64 ? 1ull << event_type : 0; }

static U32 system_event_type(U8 kind) {
    switch (kind) {
    case SYSTEM_EVENT_FORK: return SOURCE_EVENT_FORK;
    case SYSTEM_EVENT_EXEC: return SOURCE_EVENT_EXEC;
    case SYSTEM_EVENT_EXIT: return SOURCE_EVENT_EXIT;
    case SYSTEM_EVENT_OPEN: return SOURCE_EVENT_OPEN;
    default: return 0;
    }
}

// Copies `s` to `*at`, advancing it; absent stays absent.
static SourceString system_copy(char **at, SourceString s) {
    if (!s.data) return SourceString{NULL, 0};
    memcpy(*at, s.data, s.length);
    SourceString copy = {*at, s.length};
    *at += s.length;
    return copy;
}

static U32 system_arg_count(SourceString args) {
    U32 count = 0;
    for (size_t i = 0; i < args.length; i++) count += args.data[i] == 0;
    if (args.length > 0 && args.data[args.length - 1] != 0) count++; // an unterminated last argument
    return count;
}

static SystemMessage *system_message_make(const SystemEvent *e, U32 event_type, U64 seq_num) {
    U32 arg_count = event_type == SOURCE_EVENT_EXEC ? system_arg_count(e->args) : 0;
    size_t bytes = sizeof(SystemMessage) + arg_count * sizeof(SourceString) + e->executable.length + e->path.length +
                   e->script.length + e->cwd.length + e->args.length;
    SystemMessage *m = (SystemMessage *)calloc(1, bytes);
    Assert(m && "out of memory for a message");
    m->refcount = 1;
    SourceString *args = (SourceString *)(m + 1);
    char *at = (char *)(args + arg_count);
    SourceMessage *s = &m->message;
    s->version = SOURCE_MESSAGE_VERSION;
    s->time = e->time;
    s->global_seq_num = seq_num;
    s->process.pid = e->pid;
    s->process.original_ppid = e->ppid;
    s->process.executable.path = system_copy(&at, e->executable);
    s->event_type = event_type;
    switch (event_type) {
    case SOURCE_EVENT_FORK:
        s->event.fork.child.pid = e->child_pid;
        s->event.fork.child.original_ppid = e->pid;
        s->event.fork.child.executable = s->process.executable;
        break;
    case SOURCE_EVENT_EXEC: {
        s->event.exec.exec_path = system_copy(&at, e->path);
        s->event.exec.cwd.path = system_copy(&at, e->cwd);
        if (e->script.data) {
            m->script.path = system_copy(&at, e->script);
            s->event.exec.script = &m->script;
        }
        SourceString all = system_copy(&at, e->args);
        U32 n = 0;
        size_t start = 0;
        for (size_t i = 0; i <= all.length && n < arg_count; i++) {
            if (i == all.length || all.data[i] == 0) {
                if (i == all.length && i == start) break;
                args[n++] = SourceString{all.data + start, i - start};
                start = i + 1;
            }
        }
        s->event.exec.args = args;
        s->event.exec.arg_count = n;
    } break;
    case SOURCE_EVENT_EXIT:
        s->event.exit.stat = e->status;
        s->event.exit.cost = e->cost;
        break;
    case SOURCE_EVENT_OPEN:
        s->event.open.file.path = system_copy(&at, e->path);
        s->event.open.fflag = e->flags;
        break;
    default: Unreachable();
    }
    return m;
}

static void system_retain_message(const SourceMessage *message) {
    SystemMessage *m = (SystemMessage *)message;
    __atomic_add_fetch(&m->refcount, 1, __ATOMIC_RELAXED);
}

static void system_release_message(const SourceMessage *message) {
    SystemMessage *m = (SystemMessage *)message;
    if (__atomic_sub_fetch(&m->refcount, 1, __ATOMIC_ACQ_REL) == 0) free(m);
}

// ---- Dispatch ------------------------------------------------------------------------------

// Whether the client records the event's process, following its tree as it grows.
static bool system_client_wants(SourceClient *client, const SystemEvent *e) {
    if (client->root_pid == 0) return e->pid != (I32)getpid();
    bool followed = pid_set_has(&client->followed, e->pid);
    if (followed && e->kind == SYSTEM_EVENT_FORK) pid_set_add(&client->followed, e->child_pid);
    return followed;
}

static void system_on_event(const SystemEvent *e, void *) {
    U32 event_type = system_event_type(e->kind);
    system_lock();
    g_dispatching = true;
    for (SourceClient *client = g_clients; client; client = client->next) {
        if (client->deleted) continue;
        if (e->lost_before > client->lost_counted) {
            client->seq_num += e->lost_before - client->lost_counted;
            client->lost_counted = e->lost_before;
        }
        if (event_type == 0 || !system_client_wants(client, e)) continue;
        if (e->kind == SYSTEM_EVENT_EXIT && client->root_pid != 0) {
            pid_set_remove(&client->followed, e->pid);
            if (e->pid == client->root_pid) g_probe_ops->wake_on_exit(e->pid, false);
        }
        if (!(client->subscribed & system_bit(event_type))) continue;
        SystemMessage *m = system_message_make(e, event_type, ++client->seq_num);
        client->handler(client, &m->message, client->context);
        system_release_message(&m->message);
    }
    g_dispatching = false;
    // Clients deleted meanwhile (from a handler, or waiting on the lock) go now.
    for (SourceClient **link = &g_clients; *link;) {
        SourceClient *client = *link;
        if (client->deleted) {
            *link = client->next;
            system_client_free(client);
        } else {
            link = &client->next;
        }
    }
    system_unlock();
}

// ---- The source ------------------------------------------------------------------------------

// Starts the probe once; later calls say whether it runs.
static bool system_ensure_probe(void) {
    system_lock();
    if (!g_probe_running) {
        g_probe_running = g_probe_ops->start(system_on_event, NULL, g_probe_error, sizeof(g_probe_error));
        if (!g_probe_running) ext_log("every-process recording is not available: %s", g_probe_error);
        else g_probe_ops->set_recording(g_client_count > 0);
    }
    bool running = g_probe_running;
    system_unlock();
    return running;
}

static SourceResult system_new_client(SourceClient **out, SourceHandler *handler, void *context, I64 root_pid) {
    if (!out || !handler || root_pid < 0 || root_pid > 0x7fffffff) return SOURCE_RESULT_ERR_INVALID_ARGUMENT;
    *out = NULL;
    if (root_pid != 0 && kill((pid_t)root_pid, 0) != 0 && errno == ESRCH) return SOURCE_RESULT_ERR_INTERNAL;
    if (!system_ensure_probe()) return geteuid() == 0 ? SOURCE_RESULT_ERR_INTERNAL : SOURCE_RESULT_ERR_NOT_PERMITTED;
    SourceClient *client = (SourceClient *)calloc(1, sizeof(SourceClient));
    Assert(client && "out of memory for a client");
    client->handler = handler;
    client->context = context;
    client->root_pid = root_pid;
    if (root_pid != 0) pid_set_add(&client->followed, (I32)root_pid);
    system_lock();
    client->lost_counted = g_probe_ops->lost();
    if (!system_count_client(+1)) {
        system_count_client(-1);
        system_unlock();
        system_client_free(client);
        return SOURCE_RESULT_ERR_INTERNAL;
    }
    client->next = g_clients;
    g_clients = client;
    // The launcher waits for its root's exit event: it comes without the timer's delay.
    if (root_pid != 0) g_probe_ops->wake_on_exit((I32)root_pid, true);
    system_unlock();
    *out = client;
    return SOURCE_RESULT_SUCCESS;
}

static SourceReturn system_subscribe(SourceClient *client, const U32 *events, U32 count) {
    if (!client) return SOURCE_RETURN_ERROR;
    U64 bits = 0;
    for (U32 i = 0; i < count; i++) {
        if (events[i] >= 64) return SOURCE_RETURN_ERROR;
        bits |= 1ull << events[i];
    }
    system_lock();
    client->subscribed |= bits;
    system_unlock();
    return SOURCE_RETURN_SUCCESS;
}

// Whether another live client records the same root (under the lock).
static bool system_root_shared(SourceClient *client) {
    for (SourceClient *other = g_clients; other; other = other->next) {
        if (other != client && !other->deleted && other->root_pid == client->root_pid) return true;
    }
    return false;
}

static void system_delete_client(SourceClient *client) {
    if (!client) return;
    system_lock();
    if (!client->deleted) {
        system_count_client(-1);
        if (client->root_pid != 0 && !system_root_shared(client)) g_probe_ops->wake_on_exit((I32)client->root_pid, false);
    }
    client->deleted = true;
    if (!g_dispatching) {
        for (SourceClient **link = &g_clients; *link; link = &(*link)->next) {
            if (*link == client) {
                *link = client->next;
                system_client_free(client);
                break;
            }
        }
    }
    system_unlock();
}

static SourceResult system_probe_check(void) {
    if (system_ensure_probe()) return SOURCE_RESULT_SUCCESS;
    return geteuid() == 0 ? SOURCE_RESULT_ERR_INTERNAL : SOURCE_RESULT_ERR_NOT_PERMITTED;
}

static U32 system_traced_process_count(void) { return 0; } // nothing is stopped, nothing waits on us

const SourceOps g_system_source = {
    "system",           system_new_client,   system_subscribe,
    system_delete_client, system_retain_message, system_release_message,
    system_probe_check, system_traced_process_count,
};
