#include "extension/extension_server.h"

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extension/event_source.h"
#include "extension/extension_log.h"
#include "extension/extension_queue.h"
#include "extension/extension_translate.h"
#include "ipc/ipc_connection.h"
#include "ipc/ipc_protocol.h"
#include "os/os.h"

// One client of the service and its recording. Main loop only, except
// `refcount` and `source_generation`, which the event source's thread reads.
struct ExtensionConnection {
    ExtensionServer *server;
    IpcConnection *ipc;          // null once the connection is invalidated
    I32 number;                  // the connection counter's value at accept
    IpcPeer peer;                // its credentials, checked at accept
    SourceClient *client;            // null when not recording
    ExtensionCaptureState capture;
    U64 generation;              // counts the recordings started on this connection
    U64 source_generation;       // = generation while a client exists (atomic)
    I64 refcount;                // the open connection + queued source messages (atomic)
    bool events_behind;          // events are left out until the client reads again
    U64 events_left_out;         // since it fell behind
    U64 events_untold;           // of those, not told yet
    U64 calls_waiting;           // calls posted to the main loop, not yet run (atomic)
    bool calls_refused;          // too many calls waited: the rest are ignored (reader thread)
    ExtensionConnection *next;
    ExtensionConnection **prev_next;
};

struct ExtensionServer {
    ExtensionQueue queue;
    IpcListener listener;
    IpcPeerPolicy policy;
    const SourceOps *source;
    ExtensionConnection *connections;
    I32 connection_counter; // accept thread only
    pthread_t accept_thread;
    U64 events_waiting_max; // bytes of events a connection may have waiting to be sent
    U64 heap_waiting;       // heap held by every connection's waiting frames (atomic)
    U64 heap_waiting_max;   // the bound of that total
    U32 connection_count;   // of `connections`
    U64 freed_since_trim;   // the most that waited for each client that left since then
    bool stopping;          // told to stop: no new recordings; main loop only
};

// ---- Results of the event source ------------------------------------------------------

// The reply code for a failed client creation, with its log line.
static U8 extension_reply_for_failure(SourceResult result) {
    switch (result) {
    case SOURCE_RESULT_ERR_INVALID_ARGUMENT:
        ext_log("Failed to create ESClient: ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT");
        return EXTENSION_REPLY_FAILED;
    case SOURCE_RESULT_ERR_INTERNAL:
        ext_log("Failed to create ESClient: ES_NEW_CLIENT_RESULT_ERR_INTERNAL");
        return EXTENSION_REPLY_FAILED;
    case SOURCE_RESULT_ERR_NOT_ENTITLED:
        ext_log("Failed to create ESClient: ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED");
        return EXTENSION_REPLY_FAILED;
    case SOURCE_RESULT_ERR_NOT_PERMITTED:
        ext_log("Failed to create ESClient: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED");
        return EXTENSION_REPLY_NOT_PERMITTED;
    case SOURCE_RESULT_ERR_NOT_PRIVILEGED:
        ext_log("Failed to create ESClient: ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED");
        return EXTENSION_REPLY_FAILED;
    case SOURCE_RESULT_ERR_TOO_MANY_CLIENTS:
        ext_log("Failed to create ESClient: ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS");
        return EXTENSION_REPLY_TOO_MANY_CLIENTS;
    default: ext_log("Failed to create ES client: %d", (int)result); return EXTENSION_REPLY_FAILED;
    }
}

// ---- Sending -------------------------------------------------------------------------------

bool extension_fit_event_to_frame(Event *event) {
    U64 size = ipc_event_frame_size(event);
    if (size <= IPC_FRAME_MAX) return true;
    StrArray *args = &event->exec_args2;
    if (args->items) {
        U64 args_size = 0;
        for (I64 i = 0; i < args->count; i++) args_size += 4 + (U64)args->items[i].count;
        U64 total = size - args_size;
        if (total <= IPC_FRAME_MAX) {
            I64 keep = 0;
            while (keep < args->count && total + 4 + (U64)args->items[keep].count <= IPC_FRAME_MAX) {
                total += 4 + (U64)args->items[keep].count;
                keep++;
            }
            ext_log("exec of pid %d: sending %lld of its %lld arguments; the rest would exceed the 64 MiB "
                    "frame limit",
                    event->pid, (long long)keep, (long long)args->count);
            args->count = keep;
            return true;
        }
    }
    ext_log("event of type %d of pid %d dropped: it does not fit in a 64 MiB frame", (int)event->type, event->pid);
    return false;
}

// Events wait for a client in memory at most this much (EXTENSION_EVENTS_WAITING_ENV
// may say otherwise); a client that stops reading misses those that come meanwhile,
// and is told so. Every client's waiting frames together hold at most twice that.
#define EXTENSION_EVENTS_WAITING_MAX (256ull << 20)
// Replies and notices (which cannot be left out) waiting for one client: a client
// waits for each answer, so only one that sends calls without reading its answers
// comes near this. It is disconnected.
#define EXTENSION_REPLIES_WAITING_MAX (64ull << 10)
// Calls read from one client and not yet run by the main loop, for the same reason.
#define EXTENSION_CALLS_WAITING_MAX 256
// Once clients that left had this much waiting for them, the allocator is asked to
// give the memory back to the system (it keeps freed memory for reuse, and the
// service would stay that large for good). It costs the main loop some
// milliseconds per hundred MiB.
#define EXTENSION_TRIM_AFTER (1ull << 20)

// A frame's buffer of exactly its size: a buffer that grows by doubling would hold
// up to twice the frame while it waits.
static IpcBuffer extension_frame_buffer(U64 size) {
    IpcBuffer buffer = {};
    buffer.data = (U8 *)malloc(size);
    Assert(buffer.data && "out of memory for a frame");
    buffer.capacity = size;
    return buffer;
}

static U64 extension_heap_waiting(ExtensionServer *server) {
    return __atomic_load_n(&server->heap_waiting, __ATOMIC_RELAXED);
}

// What each connection may hold of the service's total when that is full.
static U64 extension_share(ExtensionServer *server) {
    return server->heap_waiting_max / (server->connection_count ? server->connection_count : 1);
}

static void extension_disconnect(ExtensionConnection *c, const char *why, U64 held, U64 bound) {
    ext_log("connection %i (pid %d, uid %u) disconnected: %s (%llu bytes wait for it; the bound is %llu)", c->number,
            c->peer.pid, c->peer.uid, why, (unsigned long long)held, (unsigned long long)bound);
    ipc_connection_close(c->ipc);
}

// Queues a frame that must arrive, within the connection's bound for such frames.
static void extension_queue_needed(ExtensionConnection *c, IpcBuffer *frame) {
    if (!c->ipc) {
        ipc_buffer_free(frame);
        return;
    }
    if (ipc_connection_queue(c->ipc, frame, IPC_FRAME_NEEDED, EXTENSION_REPLIES_WAITING_MAX, 1) == IPC_SEND_OVER_LIMIT) {
        extension_disconnect(c, "it does not read the answers to its calls",
                             ipc_connection_waiting_bytes_of(c->ipc, IPC_FRAME_NEEDED), EXTENSION_REPLIES_WAITING_MAX);
    }
}

static IpcBuffer extension_dropped_frame(U64 count) {
    IpcBuffer frame = extension_frame_buffer(ipc_frame_call_overhead(IPC_METHOD_EVENTS_DROPPED) +
                                             ipc_archive_size_i32(IPC_KEY_COUNT));
    ipc_frame_events_dropped(&frame, (I32)(count > INT32_MAX ? INT32_MAX : count));
    return frame;
}

static void extension_tell_dropped(ExtensionConnection *c, U64 count) {
    IpcBuffer frame = extension_dropped_frame(count);
    extension_queue_needed(c, &frame);
}

// Events that `c` will not get: told at once when they start a stretch of such
// events, and the rest when the client reads again.
static void extension_leave_out(ExtensionConnection *c, U64 events) {
    if (!c->ipc || ipc_connection_is_closed(c->ipc)) return; // no client to tell any more
    if (!c->events_behind) {
        ext_log("connection %i: the client does not read its events; they are left out until it does", c->number);
        c->events_behind = true;
        c->events_left_out = 0;
        c->events_untold = 0;
        extension_tell_dropped(c, events);
    } else {
        c->events_untold += events;
    }
    c->events_left_out += events;
}

// Brings what waits for `c` down to `keep` bytes by dropping its newest events
// (it is told, as of events left out); disconnects it when the events already in
// its writer's hands alone hold more.
static void extension_shed(ExtensionConnection *c, U64 keep, ExtensionConnection *for_whom) {
    U64 held = ipc_connection_waiting_bytes(c->ipc);
    U64 dropped = ipc_connection_drop_waiting(c->ipc, IPC_FRAME_DROPPABLE, keep);
    if (dropped > 0) {
        ext_log("connection %i (pid %d, uid %u): its newest %llu events waiting were dropped: it held %llu bytes, more "
                "than its share of %llu, when connection %i needed room",
                c->number, c->peer.pid, c->peer.uid, (unsigned long long)dropped, (unsigned long long)held,
                (unsigned long long)keep, for_whom->number);
        extension_leave_out(c, dropped);
    }
    held = ipc_connection_waiting_bytes_of(c->ipc, IPC_FRAME_DROPPABLE);
    if (held > keep) extension_disconnect(c, "it holds more than its share of a full service", held, keep);
}

// Room for `cost` more bytes waiting for `c` within the service's total. When the
// total is full, the clients holding more than their share (the total divided
// among the connections) give way: a new event of such a client is left out, and
// for anything else their newest events waiting are dropped. False when `c` gets
// no room (it may have been disconnected).
static bool extension_make_room(ExtensionConnection *c, U64 cost, bool needed) {
    ExtensionServer *server = c->server;
    if (extension_heap_waiting(server) + cost <= server->heap_waiting_max) return true;
    U64 share = extension_share(server);
    if (!needed && ipc_connection_waiting_bytes(c->ipc) + cost > share) return false;
    for (ExtensionConnection *x = server->connections; x; x = x->next) {
        if ((x == c && !needed) || !x->ipc || ipc_connection_is_closed(x->ipc)) continue;
        U64 keep = x != c ? share : share > cost ? share - cost : 0;
        if (ipc_connection_waiting_bytes(x->ipc) <= keep) continue;
        extension_shed(x, keep, c);
        if (extension_heap_waiting(server) + cost <= server->heap_waiting_max) break;
    }
    // What is still over is in writers' hands, and freed as their sends fail or finish.
    return !ipc_connection_is_closed(c->ipc);
}

// A reply, or a notice that cannot wait behind events.
static void extension_send_needed(ExtensionConnection *c, IpcBuffer *frame) {
    if (c->ipc && !extension_make_room(c, ipc_connection_frame_cost(frame->capacity), true)) {
        ipc_buffer_free(frame);
        return;
    }
    extension_queue_needed(c, frame);
}

// Whether a frame of the event stream costing `cost` may wait for `c`. A client that
// fell behind gets frames again once what waits for it has come down to half its
// bound, so that reading at the bound's edge does not cost a notice per event.
static bool extension_stream_has_room(ExtensionConnection *c, U64 cost) {
    if (ipc_connection_is_closed(c->ipc)) return false;
    ExtensionServer *server = c->server;
    U64 waiting = ipc_connection_waiting_bytes_of(c->ipc, IPC_FRAME_DROPPABLE);
    U64 limit = server->events_waiting_max;
    U64 share = extension_share(server);
    if (c->events_behind) {
        if (waiting > (limit < share ? limit : share) / 2) return false;
        ext_log("connection %i: the client reads again; %llu events were left out", c->number,
                (unsigned long long)c->events_left_out);
        c->events_behind = false;
        if (c->events_untold > 0) extension_tell_dropped(c, c->events_untold);
    }
    if (waiting + cost > limit) return false;
    return extension_make_room(c, cost, false);
}

// Queues a frame of the event stream that stands for `events` events.
static void extension_offer(ExtensionConnection *c, IpcBuffer *frame, U64 events) {
    if (!extension_stream_has_room(c, ipc_connection_frame_cost(frame->capacity))) {
        ipc_buffer_free(frame);
        extension_leave_out(c, events);
        return;
    }
    ipc_connection_queue(c->ipc, frame, IPC_FRAME_DROPPABLE, ~0ull, events);
}

static void extension_sink_event(const Event *event, void *context) {
    ExtensionConnection *c = (ExtensionConnection *)context;
    Event fitted = *event;
    if (!extension_fit_event_to_frame(&fitted) || !c->ipc) return;
    IpcBuffer frame = extension_frame_buffer(ipc_event_frame_size(&fitted));
    ipc_frame_event_occured(&frame, &fitted);
    extension_offer(c, &frame, 1);
}

static void extension_sink_dropped(I32 count, void *context) {
    ExtensionConnection *c = (ExtensionConnection *)context;
    if (!c->ipc || count <= 0) return;
    if (c->events_behind) {
        extension_leave_out(c, (U64)count);
        return;
    }
    IpcBuffer frame = extension_dropped_frame((U64)count);
    extension_offer(c, &frame, (U64)count);
}

static void extension_reply(ExtensionConnection *c, U32 reply_id, U8 code) {
    if (reply_id == 0) return;
    IpcBuffer frame = extension_frame_buffer(IPC_FRAME_HEADER_SIZE + IPC_REPLY_BODY_SIZE);
    ipc_frame_reply(&frame, reply_id, code);
    extension_send_needed(c, &frame);
}

// ---- Recordings ----------------------------------------------------------------------------

static void extension_connection_retain(ExtensionConnection *c) { __atomic_add_fetch(&c->refcount, 1, __ATOMIC_RELAXED); }

static void extension_connection_release(ExtensionConnection *c) {
    if (__atomic_sub_fetch(&c->refcount, 1, __ATOMIC_ACQ_REL) > 0) return;
    Assert(!c->client && !c->ipc);
    extension_capture_state_free(&c->capture);
    free(c);
}

// The event source's thread: keep the message and hand it to the main loop.
static void extension_source_handler(SourceClient *, const SourceMessage *message, void *context) {
    ExtensionConnection *c = (ExtensionConnection *)context;
    c->server->source->retain_message(message);
    extension_connection_retain(c);
    ExtensionWork work = {};
    work.kind = EXTENSION_WORK_MESSAGE;
    work.connection = c;
    work.generation = __atomic_load_n(&c->source_generation, __ATOMIC_ACQUIRE);
    work.message = message;
    extension_queue_post(&c->server->queue, &work);
}

// Whether the peer of `c` may have process `pid` followed: root may follow anyone, any
// other user only processes that are wholly its own (every uid of the process its own,
// as the kernel asks of a tracer without privilege). A recorder with CAP_SYS_PTRACE, or
// one of root, would otherwise follow what its peer could not. A process that cannot
// be read is left to the start, which fails on it.
static bool extension_peer_may_follow(const IpcPeer *peer, I64 pid) {
    if (peer->uid == 0 || pid <= 0 || pid > 0x7fffffff) return true;
    char status[4096];
    if (os_proc_read((I32)pid, "status", status, sizeof(status)) < 0) return true;
    U64 uids[4];
    if (os_proc_status_numbers(status, "Uid", uids, 4) != 4) return false;
    for (U64 uid : uids) {
        if (uid != peer->uid) return false;
    }
    return true;
}

static U8 extension_start_capture(ExtensionConnection *c, I64 pid) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    ext_log("connection %i: recording the process tree of pid %lld", c->number, (long long)pid);
    ext_log("Starting ES Client %v", current_thread_description(scratch.arena));
    scratch_end(scratch);
    c->capture.seq_num = 0;
    c->generation++;
    __atomic_store_n(&c->source_generation, c->generation, __ATOMIC_RELEASE);
    SourceClient *client = NULL;
    SourceResult result = c->server->source->new_client(&client, extension_source_handler, c, pid);
    if (result != SOURCE_RESULT_SUCCESS) {
        c->client = NULL;
        return extension_reply_for_failure(result);
    }
    c->client = client;
    if (c->server->source->subscribe(client, g_extension_subscribed_events, ARRAY_COUNT(g_extension_subscribed_events)) !=
        SOURCE_RETURN_SUCCESS) {
        ext_log("Failed to subscribe to events");
        c->server->source->delete_client(client);
        c->client = NULL;
        return EXTENSION_REPLY_FAILED;
    }
    ext_log("Started ES Client");
    return EXTENSION_REPLY_SUCCESS;
}

static void extension_stop_capture(ExtensionConnection *c) {
    extension_capture_state_clear_watched(&c->capture);
    if (!c->client) return;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    ext_log("Stopping ES Client %v", current_thread_description(scratch.arena));
    scratch_end(scratch);
    c->server->source->delete_client(c->client);
    c->client = NULL;
    ext_log("Finished Stopping ES Client");
}

static U8 extension_check_source(const SourceOps *source) {
    SourceResult result = source->probe();
    if (result == SOURCE_RESULT_SUCCESS) return EXTENSION_REPLY_SUCCESS;
    return extension_reply_for_failure(result);
}

// ---- Connections ---------------------------------------------------------------------------

// The reader thread of a connection: pass calls on to the main loop.
static bool extension_on_message(IpcConnection *connection, const IpcMessage *message, Arena *, void *context) {
    ExtensionConnection *c = (ExtensionConnection *)context;
    if (message->kind != IPC_MESSAGE_CALL) return false; // the service asks nothing of its clients
    if (c->calls_refused) return true;
    U64 waiting = __atomic_add_fetch(&c->calls_waiting, 1, __ATOMIC_RELAXED);
    if (waiting > EXTENSION_CALLS_WAITING_MAX) {
        ext_log("connection %i (pid %d, uid %u) disconnected: it sends calls faster than they are answered (%llu wait; "
                "the bound is %d)",
                c->number, c->peer.pid, c->peer.uid, (unsigned long long)waiting - 1, EXTENSION_CALLS_WAITING_MAX);
        c->calls_refused = true;
        ipc_connection_close(connection);
        return true;
    }
    ExtensionWork work = {};
    work.kind = EXTENSION_WORK_CALL;
    work.connection = c;
    work.call = ipc_call_of_method(message->method);
    work.reply_id = message->reply_id;
    switch (work.call) {
    case IPC_CALL_START_CAPTURE: work.pid = ipc_archive_get_i64(&message->args, IPC_KEY_PID); break;
    case IPC_CALL_STOP_CAPTURE:
    case IPC_CALL_CHECK_ES_CLIENT: break;
    default:
        ext_log("connection %i: unknown call %v", c->number, message->method);
        work.call = IPC_CALL_UNKNOWN;
        break;
    }
    extension_queue_post(&c->server->queue, &work);
    return true;
}

static void extension_on_closed(IpcConnection *, void *context) {
    ExtensionConnection *c = (ExtensionConnection *)context;
    ExtensionWork work = {};
    work.kind = EXTENSION_WORK_CLOSED;
    work.connection = c;
    extension_queue_post(&c->server->queue, &work);
}

static void extension_open_connection(ExtensionServer *server, int fd, I32 number, IpcPeer peer) {
    ExtensionConnection *c = (ExtensionConnection *)calloc(1, sizeof(ExtensionConnection));
    Assert(c && "out of memory for a connection");
    c->server = server;
    c->number = number;
    c->peer = peer;
    c->refcount = 1;
    extension_capture_state_init(&c->capture);
    char name[32];
    fmt_snprintf(name, sizeof(name), "connection %d", number);
    IpcConnectionHandlers handlers = {extension_on_message, extension_on_closed, c};
    c->ipc = ipc_connection_open_counted(fd, name, handlers, &server->heap_waiting);
    if (!c->ipc) {
        extension_capture_state_free(&c->capture);
        free(c);
        return;
    }
    c->next = server->connections;
    if (c->next) c->next->prev_next = &c->next;
    c->prev_next = &server->connections;
    server->connections = c;
    server->connection_count++;
    if (server->stopping) ipc_connection_close(c->ipc); // accepted just before the socket went
}

static void extension_close_connection(ExtensionConnection *c) {
    ExtensionServer *server = c->server;
    ext_log("CONNECTION invalidated %i", c->number);
    extension_stop_capture(c);
    *c->prev_next = c->next;
    if (c->next) c->next->prev_next = c->prev_next;
    c->server->connection_count--;
    U64 peak = ipc_connection_waiting_peak(c->ipc);
    ipc_connection_destroy(c->ipc);
    c->ipc = NULL;
    extension_connection_release(c);
    server->freed_since_trim += peak;
    if (server->freed_since_trim >= EXTENSION_TRIM_AFTER) {
        malloc_trim(0);
        server->freed_since_trim = 0;
    }
}

static void extension_run_call(ExtensionWork *work) {
    ExtensionConnection *c = work->connection;
    __atomic_sub_fetch(&c->calls_waiting, 1, __ATOMIC_RELAXED);
    switch (work->call) {
    case IPC_CALL_START_CAPTURE: {
        // A start while recording would follow nothing new: refused, and the recording
        // goes on.
        if (c->client) {
            ext_log("connection %i: a start for pid %lld while recording is refused", c->number, (long long)work->pid);
            extension_reply(c, work->reply_id, EXTENSION_REPLY_FAILED);
            break;
        }
        if (c->server->stopping) {
            ext_log("connection %i: the service is stopping; a start for pid %lld is refused", c->number,
                    (long long)work->pid);
            extension_reply(c, work->reply_id, EXTENSION_REPLY_FAILED);
            break;
        }
        if (!extension_peer_may_follow(&c->peer, work->pid)) {
            ext_log("connection %i: uid %u may not have pid %lld followed (a process of another user); refused",
                    c->number, c->peer.uid, (long long)work->pid);
            extension_reply(c, work->reply_id, EXTENSION_REPLY_NOT_PERMITTED);
            break;
        }
        U8 code = extension_start_capture(c, work->pid);
        if (code != EXTENSION_REPLY_SUCCESS) extension_stop_capture(c);
        extension_reply(c, work->reply_id, code);
        break;
    }
    case IPC_CALL_STOP_CAPTURE:
        extension_stop_capture(c);
        extension_reply(c, work->reply_id, EXTENSION_REPLY_SUCCESS);
        // While the service stops, a client whose recording is over is let go.
        if (c->server->stopping && c->ipc) ipc_connection_close(c->ipc);
        break;
    case IPC_CALL_CHECK_ES_CLIENT: extension_reply(c, work->reply_id, extension_check_source(c->server->source)); break;
    default: extension_reply(c, work->reply_id, EXTENSION_REPLY_OUTDATED); break;
    }
}

static void extension_run_message(ExtensionWork *work) {
    ExtensionConnection *c = work->connection;
    // Messages of a recording that has since stopped are not forwarded.
    if (c->ipc && c->client && work->generation == c->generation) {
        ExtensionEventSink sink = {extension_sink_event, extension_sink_dropped, c};
        extension_handle_message(&c->capture, work->message, &sink);
    }
    c->server->source->release_message(work->message);
    extension_connection_release(c);
}

// ---- Accepting -------------------------------------------------------------------------------

static void *extension_accept_main(void *argument) {
    ExtensionServer *server = (ExtensionServer *)argument;
    for (;;) {
        int fd = accept4(server->listener.fd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EBADF || errno == EINVAL) return NULL; // the listener was closed
            ext_log("accepting a connection failed: %s", strerror(errno));
            usleep(100 * 1000); // e.g. out of file descriptors: try again later
            continue;
        }
        IpcPeer peer;
        if (!ipc_peer_credentials(fd, &peer)) {
            ext_log("refused a connection: cannot read its credentials: %s", strerror(errno));
            close(fd);
            continue;
        }
        if (!ipc_peer_allowed(&server->policy, &peer)) {
            ext_log("refused a connection from pid %d (uid %u): only uid %u may use this recorder", peer.pid,
                    peer.uid, server->policy.uid);
            close(fd);
            continue;
        }
        server->connection_counter++;
        ArenaTemp scratch = scratch_begin(NULL, 0);
        ext_log("GOT A NEW CONNECTION %i %v", server->connection_counter, current_thread_description(scratch.arena));
        scratch_end(scratch);
        ExtensionWork work = {};
        work.kind = EXTENSION_WORK_ACCEPTED;
        work.fd = fd;
        work.number = server->connection_counter;
        work.peer = peer;
        extension_queue_post(&server->queue, &work);
    }
}

int extension_server_start(Arena *arena, Str path, IpcPeerPolicy policy, const SourceOps *source, ExtensionServer **out,
                           Str *error) {
    *out = NULL;
    IpcListener listener;
    int result = ipc_listen(arena, path, &listener, error);
    if (result != IPC_LISTEN_OK) return result;
    if (listener.replaced_stale) ext_log("replaced the stale socket %v left by an earlier instance", path);
    ExtensionServer *server = (ExtensionServer *)calloc(1, sizeof(ExtensionServer));
    Assert(server && "out of memory for the server");
    server->listener = listener;
    server->policy = policy;
    server->source = source;
    server->events_waiting_max = EXTENSION_EVENTS_WAITING_MAX;
    const char *waiting = getenv(EXTENSION_EVENTS_WAITING_ENV);
    if (waiting && *waiting) {
        char *end = NULL;
        unsigned long long bytes = strtoull(waiting, &end, 10);
        if (*end == 0 && bytes > 0) {
            server->events_waiting_max = bytes;
        } else {
            ext_log("ignoring %s=%s: not a number of bytes", EXTENSION_EVENTS_WAITING_ENV, waiting);
        }
    }
    server->heap_waiting_max = server->events_waiting_max > UINT64_MAX / 2 ? UINT64_MAX : 2 * server->events_waiting_max;
    extension_queue_init(&server->queue);
    int r = pthread_create(&server->accept_thread, NULL, extension_accept_main, server);
    Assert(r == 0 && "cannot start the accept thread");
    pthread_setname_np(server->accept_thread, "qrl-accept");
    *out = server;
    return IPC_LISTEN_OK;
}

// How long the main loop lets events gather after a batch of them.
#define EXTENSION_GATHER_NS 2000000

// How many connections still record.
static U32 extension_recordings(ExtensionServer *server) {
    U32 count = 0;
    for (ExtensionConnection *c = server->connections; c; c = c->next) count += c->client != NULL;
    return count;
}

// Told to stop: no new recordings (the socket goes, so a new instance may take it),
// clients that record nothing are let go, and the recordings under way and the
// processes builds left running go on: those need the service (their calls would fail
// without it), and the service exits once the last of them has.
static void extension_begin_stopping(ExtensionServer *server, int signal_number) {
    if (server->stopping) {
        ext_log("signal %d: still serving %u recordings and %u processes; SIGKILL ends them with the service",
                signal_number, extension_recordings(server), server->source->traced_process_count());
        return;
    }
    server->stopping = true;
    shutdown(server->listener.fd, SHUT_RDWR); // ends the accept thread's wait
    pthread_join(server->accept_thread, NULL);
    ipc_listener_close(&server->listener);
    for (ExtensionConnection *c = server->connections; c; c = c->next) {
        if (!c->client && c->ipc) ipc_connection_close(c->ipc);
    }
    ext_log("stopping on signal %d: no new recordings; %u recordings and %u traced processes go on until they end",
            signal_number, extension_recordings(server), server->source->traced_process_count());
}

// While stopping, how often the main loop looks whether all is over.
#define EXTENSION_STOPPING_POLL_MS 100

void extension_server_run(ExtensionServer *server) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    Assert(signal_fd >= 0 && "cannot create the signalfd");

    for (;;) {
        if (server->stopping && extension_recordings(server) == 0 && server->source->traced_process_count() == 0) {
            ext_log("no recording and no traced process is left");
            break;
        }
        struct pollfd fds[2] = {{server->queue.event_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int n = poll(fds, 2, server->stopping ? EXTENSION_STOPPING_POLL_MS : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            ext_log("poll failed: %s", strerror(errno));
            break;
        }
        if (fds[1].revents) {
            struct signalfd_siginfo info;
            ssize_t got = read(signal_fd, &info, sizeof(info));
            extension_begin_stopping(server, got == (ssize_t)sizeof(info) ? (int)info.ssi_signo : 0);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        ExtensionWork *items;
        U64 count = extension_queue_take(&server->queue, &items);
        bool had_messages = false;
        for (U64 i = 0; i < count; i++) {
            had_messages |= items[i].kind == EXTENSION_WORK_MESSAGE;
            ExtensionWork *work = &items[i];
            switch (work->kind) {
            case EXTENSION_WORK_ACCEPTED: extension_open_connection(server, work->fd, work->number, work->peer); break;
            case EXTENSION_WORK_CALL: extension_run_call(work); break;
            case EXTENSION_WORK_CLOSED: extension_close_connection(work->connection); break;
            case EXTENSION_WORK_MESSAGE: extension_run_message(work); break;
            default: Unreachable();
            }
        }
        if (had_messages) {
            // Let a recording's events gather for a moment: woken for each one, this
            // thread, the writers and the clients would take a processor from the build
            // for every event. A moment is far below what a viewer notices.
            struct timespec pause = {0, EXTENSION_GATHER_NS};
            nanosleep(&pause, NULL);
        }
    }
    for (ExtensionConnection *c = server->connections; c; c = c->next) extension_stop_capture(c);
    if (!server->stopping) ipc_listener_close(&server->listener);
    close(signal_fd);
}
