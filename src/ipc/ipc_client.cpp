/*
 * Sends calls to the recorder over one connection and matches each reply to the call that waits
 * for it. A call puts an IpcPending in the client's list before its frame is queued; the
 * connection's reader thread later finds it there by reply id and wakes the blocked caller or runs
 * the handler. The list, the id counter and `closed` are shared with that thread under `mutex`.
 * When the connection ends, the same thread answers whatever still waits with IPC_NO_REPLY, and
 * later calls fail at once.
 */
#include "ipc/ipc_client.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "ipc/ipc_connection.h"
#include "ipc/ipc_protocol.h"
#include "ipc/ipc_socket.h"

// A call waiting for its reply: either a blocked caller (`waiter`) or a handler.
struct IpcPending {
    IpcPending *next;
    U32 reply_id;
    bool waiter;
    bool done;
    I32 code;
    IpcReplyHandler *reply;
    void *context;
};

struct IpcClient {
    IpcConnection *connection;
    IpcPeer recorder; // who listens on the socket, read when connecting
    IpcClientHandlers handlers;
    pthread_mutex_t mutex;
    pthread_cond_t replied;
    IpcPending *pending;
    U32 last_reply_id;
    bool closed;
};

// Setting `closed` and taking the list in one locked step means that no call can register in
// between and be left without an answer.
static void ipc_client_finish_all(IpcClient *client) {
    pthread_mutex_lock(&client->mutex);
    client->closed = true;
    IpcPending *handlers = NULL;
    IpcPending *p = client->pending;
    client->pending = NULL;
    while (p) {
        IpcPending *next = p->next;
        if (p->waiter) {
            p->done = true;
            p->code = IPC_NO_REPLY;
        } else {
            // The list is newest first, so moving its entries one by one turns it round: calls 1,
            // 2, 3 stand as 3, 2, 1 and their handlers run as 1, 2, 3.
            p->next = handlers;
            handlers = p;
        }
        p = next;
    }
    pthread_cond_broadcast(&client->replied);
    pthread_mutex_unlock(&client->mutex);
    // Handlers run without the mutex, so one may call the client again; it then finds `closed`
    // set.
    while (handlers) {
        IpcPending *next = handlers->next;
        handlers->reply(IPC_NO_REPLY, handlers->context);
        free(handlers);
        handlers = next;
    }
}

static void ipc_client_deliver_reply(IpcClient *client, U32 reply_id, U8 code) {
    pthread_mutex_lock(&client->mutex);
    IpcPending **link = &client->pending;
    while (*link && (*link)->reply_id != reply_id) link = &(*link)->next;
    IpcPending *p = *link;
    if (!p) {
        // A reply that came after its caller gave up.
        pthread_mutex_unlock(&client->mutex);
        return;
    }
    *link = p->next;
    // A waiter's entry lives on the stack of the blocked caller, which may return as soon as the
    // mutex is free, so nothing here touches it after the unlock.
    if (p->waiter) {
        p->done = true;
        p->code = code;
        // All blocked callers share one condition, so every one is woken and checks its own
        // `done`; a single signal could wake the wrong one.
        pthread_cond_broadcast(&client->replied);
        pthread_mutex_unlock(&client->mutex);
        return;
    }
    pthread_mutex_unlock(&client->mutex);
    p->reply(code, p->context);
    free(p);
}

// Returns true in every case, so an unknown call or an event without its object is logged and
// skipped while the connection stays open.
static bool ipc_client_on_message(IpcConnection *, const IpcMessage *message, Arena *arena, void *context) {
    IpcClient *client = (IpcClient *)context;
    if (message->kind == IPC_MESSAGE_REPLY) {
        ipc_client_deliver_reply(client, message->reply_id, message->code);
        return true;
    }
    switch (ipc_call_of_method(message->method)) {
    case IPC_CALL_EVENT_OCCURED: {
        IpcArchive object;
        if (!ipc_archive_get_object(arena, &message->args, IPC_KEY_EVENT, EVENT_CLASS_NAME, &object)) {
            print_stderr("recorder connection: eventOccured: without an event; ignored\n");
            return true;
        }
        Event event;
        event_decode(arena, &object, &event);
        if (client->handlers.event_occured) client->handlers.event_occured(&event, client->handlers.context);
        return true;
    }
    case IPC_CALL_EVENTS_DROPPED: {
        I32 count = ipc_archive_get_i32(&message->args, IPC_KEY_COUNT);
        if (client->handlers.events_dropped) client->handlers.events_dropped(count, client->handlers.context);
        return true;
    }
    default:
        print_stderr("recorder connection: unknown call %#v ignored\n", message->method);
        return true;
    }
}

static void ipc_client_on_closed(IpcConnection *, void *context) {
    IpcClient *client = (IpcClient *)context;
    ipc_client_finish_all(client);
    if (client->handlers.invalidated) client->handlers.invalidated(client->handlers.context);
}

IpcClient *ipc_client_connect(Str socket_path, const IpcClientHandlers *handlers) {
    int fd = ipc_connect(socket_path);
    if (fd < 0) return NULL;
    IpcPeer recorder;
    if (!ipc_peer_credentials(fd, &recorder)) {
        // Until ipc_connection_open takes `fd`, a failure here must close it; that function closes
        // it itself when it fails.
        close(fd);
        return NULL;
    }
    IpcClient *client = (IpcClient *)calloc(1, sizeof(IpcClient));
    Assert(client && "out of memory for a client");
    client->recorder = recorder;
    if (handlers) client->handlers = *handlers;
    pthread_mutex_init(&client->mutex, NULL);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The waits measure their deadline on this clock, so a change of the wall clock neither
    // shortens nor stretches a time-out.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&client->replied, &attributes);
    pthread_condattr_destroy(&attributes);
    IpcConnectionHandlers connection_handlers = {ipc_client_on_message, ipc_client_on_closed, client};
    client->connection = ipc_connection_open(fd, "recorder connection", connection_handlers);
    if (!client->connection) {
        pthread_cond_destroy(&client->replied);
        pthread_mutex_destroy(&client->mutex);
        free(client);
        // pthread_create reports failure by its return value, so `errno` is set here for the
        // caller.
        errno = EAGAIN;
        return NULL;
    }
    return client;
}

I32 ipc_client_recorder_pid(IpcClient *client) { return client->recorder.pid; }

void ipc_client_close(IpcClient *client) {
    if (!client) return;
    // Waits for the reader thread, which runs ipc_client_on_closed before it ends and so leaves
    // the list empty. No other thread may still be inside a call on this client, since its mutex
    // is destroyed next.
    ipc_connection_destroy(client->connection);
    Assert(client->pending == NULL);
    pthread_cond_destroy(&client->replied);
    pthread_mutex_destroy(&client->mutex);
    free(client);
}

bool ipc_client_is_connected(IpcClient *client) {
    pthread_mutex_lock(&client->mutex);
    bool closed = client->closed;
    pthread_mutex_unlock(&client->mutex);
    return !closed;
}

// Registers `pending` and returns its reply id; 0 when the connection is closed.
static U32 ipc_client_register(IpcClient *client, IpcPending *pending) {
    pthread_mutex_lock(&client->mutex);
    if (client->closed) {
        pthread_mutex_unlock(&client->mutex);
        return 0;
    }
    client->last_reply_id++;
    // Zero is the answer for a closed connection, so the counter skips it when it wraps: after
    // 4294967295 comes 1.
    if (client->last_reply_id == 0) client->last_reply_id = 1;
    pending->reply_id = client->last_reply_id;
    pending->next = client->pending;
    client->pending = pending;
    pthread_mutex_unlock(&client->mutex);
    return pending->reply_id;
}

static void ipc_client_build_call(IpcBuffer *frame, int call, U32 reply_id, I64 pid) {
    if (call == IPC_CALL_START_CAPTURE) {
        ipc_frame_start_capture(frame, reply_id, pid);
    } else {
        Assert(call == IPC_CALL_CHECK_ES_CLIENT);
        ipc_frame_check_es_client(frame, reply_id);
    }
}

// Must not run on the reader thread, in a handler for instance: that thread reads the reply, so
// the call would wait out its whole time-out.
static I32 ipc_client_call_blocking(IpcClient *client, int call, I64 pid, U64 timeout_ms) {
    IpcPending pending = {};
    pending.waiter = true;
    U32 reply_id = ipc_client_register(client, &pending);
    if (reply_id == 0) return IPC_NO_REPLY;
    IpcBuffer frame = {};
    ipc_client_build_call(&frame, call, reply_id, pid);
    ipc_connection_send(client->connection, &frame);

    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(timeout_ms / 1000);
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 700000000 ns plus a time-out of
    // 1500 ms gives 1200000000 ns, which becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&client->mutex);
    while (!pending.done) {
        if (pthread_cond_timedwait(&client->replied, &client->mutex, &deadline) == ETIMEDOUT) break;
    }
    I32 code = IPC_NO_REPLY;
    if (pending.done) {
        code = pending.code;
    } else {
        // The entry is still in the list, since whoever unlinks a waiter sets `done` under the
        // mutex. It must come out before this function returns, because it lies in this stack
        // frame.
        IpcPending **link = &client->pending;
        while (*link != &pending) link = &(*link)->next;
        *link = pending.next;
    }
    pthread_mutex_unlock(&client->mutex);
    return code;
}

static void ipc_client_call_async(IpcClient *client, int call, I64 pid, IpcReplyHandler *reply, void *context) {
    IpcPending *pending = (IpcPending *)calloc(1, sizeof(IpcPending));
    Assert(pending && "out of memory for a call");
    pending->reply = reply;
    pending->context = context;
    U32 reply_id = ipc_client_register(client, pending);
    // Nothing was registered, so the entry is still this function's to free, and the handler gets
    // its one answer here.
    if (reply_id == 0) {
        free(pending);
        reply(IPC_NO_REPLY, context);
        return;
    }
    IpcBuffer frame = {};
    ipc_client_build_call(&frame, call, reply_id, pid);
    ipc_connection_send(client->connection, &frame);
}

I32 ipc_client_start_capture(IpcClient *client, I64 pid, U64 timeout_ms) {
    return ipc_client_call_blocking(client, IPC_CALL_START_CAPTURE, pid, timeout_ms);
}

I32 ipc_client_check_es_client(IpcClient *client, U64 timeout_ms) {
    return ipc_client_call_blocking(client, IPC_CALL_CHECK_ES_CLIENT, 0, timeout_ms);
}

void ipc_client_start_capture_async(IpcClient *client, I64 pid, IpcReplyHandler *reply, void *context) {
    ipc_client_call_async(client, IPC_CALL_START_CAPTURE, pid, reply, context);
}

void ipc_client_check_es_client_async(IpcClient *client, IpcReplyHandler *reply, void *context) {
    ipc_client_call_async(client, IPC_CALL_CHECK_ES_CLIENT, 0, reply, context);
}

// Carries no reply id and registers nothing: it returns once the frame is handed to the
// connection, without telling whether the recorder acted on it.
void ipc_client_stop_capture(IpcClient *client) {
    IpcBuffer frame = {};
    ipc_frame_stop_capture(&frame);
    ipc_connection_send(client->connection, &frame);
}
