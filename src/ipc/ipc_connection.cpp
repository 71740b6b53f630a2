/*
 * Moves whole frames both ways over one socket, with a thread for each direction. Senders append
 * frames to a list, from which the writer detaches up to 64 at a time and sends them together; the
 * reader parses each incoming frame and calls `message`. The mutex guards the list, the byte
 * counts and `closing`, and is not held during socket calls or handlers. Ending starts with
 * `closing` and a shutdown of the socket, which make both threads leave their loops;
 * ipc_connection_destroy joins them before it frees anything.
 */
#include "ipc/ipc_connection.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

struct IpcOutFrame {
    IpcOutFrame *next;
    IpcBuffer buffer;
    U64 cost;   // heap bytes, counted while it waits
    U64 weight; // the sender's
    int kind;   // IPC_FRAME_*
};

struct IpcConnection {
    int fd;
    char name[64];
    IpcConnectionHandlers handlers;
    pthread_t reader_thread;
    pthread_t writer_thread;
    pthread_mutex_t mutex;
    pthread_cond_t wake_writer;
    IpcOutFrame *first; // queued frames, oldest first
    // Null exactly when `first` is null; whoever takes frames out of the list must keep the two in
    // step.
    IpcOutFrame *last;
    U64 waiting_bytes[IPC_FRAME_KINDS]; // heap of the queued frames and those being sent
    U64 waiting_peak;
    U64 *heap_total;                    // null, or the service's count over every connection (atomic)
    // Goes from false to true once and never back.
    bool closing;
};

// glibc's chunks: the request and one size word, rounded up to 16 bytes, 32 at least.
static U64 ipc_heap_chunk(U64 request) {
    // A request of 24 gives 47, rounded down to 32, while one of 25 gives 48: with the size word,
    // 24 is the most that fits a chunk of 32.
    U64 chunk = (request + 8 + 15) & ~(U64)15;
    return chunk < 32 ? 32 : chunk;
}

U64 ipc_connection_frame_cost(U64 capacity) {
    return (capacity ? ipc_heap_chunk(capacity) : 0) + ipc_heap_chunk(sizeof(IpcOutFrame));
}

// Frees a chain of frames; under the mutex, their bytes are no longer counted.
static void ipc_out_frames_uncount(IpcConnection *c, IpcOutFrame *frame) {
    // Only the counters change here. The nodes stay allocated, and the caller passes them to
    // ipc_out_frames_free after unlocking, which keeps the heap work outside the mutex.
    U64 freed = 0;
    for (IpcOutFrame *f = frame; f; f = f->next) {
        c->waiting_bytes[f->kind] -= f->cost;
        freed += f->cost;
    }
    // Other connections change the same total under their own mutexes, so this must be atomic; it
    // is a plain count that orders no other memory, so relaxed is enough.
    if (c->heap_total && freed) __atomic_sub_fetch(c->heap_total, freed, __ATOMIC_RELAXED);
}

static void ipc_out_frames_free(IpcOutFrame *frame) {
    while (frame) {
        IpcOutFrame *next = frame->next;
        ipc_buffer_free(&frame->buffer);
        free(frame);
        frame = next;
    }
}

bool ipc_connection_is_closed(IpcConnection *c) {
    pthread_mutex_lock(&c->mutex);
    bool closing = c->closing;
    pthread_mutex_unlock(&c->mutex);
    return closing;
}

int ipc_connection_fd(IpcConnection *c) { return c->fd; }

void ipc_connection_close(IpcConnection *c) {
    pthread_mutex_lock(&c->mutex);
    // Only the first call shuts the socket down. The descriptor itself stays open, because both
    // threads may still be using it.
    bool was_closing = c->closing;
    c->closing = true;
    // Nobody will read what waits: its memory goes back now, not when the writer
    // notices (a writer blocked on a peer that does not read holds only its batch).
    IpcOutFrame *rest = c->first;
    c->first = c->last = NULL;
    // A batch the writer has already detached is not in this chain; the writer uncounts that one
    // itself.
    ipc_out_frames_uncount(c, rest);
    pthread_cond_signal(&c->wake_writer);
    pthread_mutex_unlock(&c->mutex);
    ipc_out_frames_free(rest);
    // Wakes the reader (its read returns 0) and a writer blocked in a send.
    if (!was_closing) shutdown(c->fd, SHUT_RDWR);
}

int ipc_connection_queue(IpcConnection *c, IpcBuffer *frame, int kind, U64 limit, U64 weight) {
    Assert(kind >= 0 && kind < IPC_FRAME_KINDS);
    IpcOutFrame *node = (IpcOutFrame *)malloc(sizeof(IpcOutFrame));
    Assert(node && "out of memory for an outgoing frame");
    node->next = NULL;
    node->buffer = *frame;
    node->cost = ipc_connection_frame_cost(frame->capacity);
    node->kind = kind;
    node->weight = weight;
    *frame = IpcBuffer{};
    pthread_mutex_lock(&c->mutex);
    // Closing is tested before the limit, and reaching the limit exactly is allowed: with 900
    // bytes waiting and a limit of 1000, a frame costing 100 is queued and one costing 101 is not.
    int result = c->closing ? IPC_SEND_CLOSED
                 : c->waiting_bytes[kind] + node->cost > limit ? IPC_SEND_OVER_LIMIT
                                                               : IPC_SEND_QUEUED;
    if (result != IPC_SEND_QUEUED) {
        pthread_mutex_unlock(&c->mutex);
        ipc_out_frames_free(node);
        return result;
    }
    if (c->last) {
        c->last->next = node;
    } else {
        c->first = node;
    }
    c->last = node;
    // The cost stays counted until the writer has finished with the frame, not just until it
    // leaves the list.
    c->waiting_bytes[kind] += node->cost;
    U64 waiting = c->waiting_bytes[IPC_FRAME_DROPPABLE] + c->waiting_bytes[IPC_FRAME_NEEDED];
    if (waiting > c->waiting_peak) c->waiting_peak = waiting;
    if (c->heap_total) __atomic_add_fetch(c->heap_total, node->cost, __ATOMIC_RELAXED);
    pthread_cond_signal(&c->wake_writer);
    pthread_mutex_unlock(&c->mutex);
    return IPC_SEND_QUEUED;
}

// No sum can exceed this limit, so only a closed connection refuses the frame, and the caller is
// not told.
void ipc_connection_send(IpcConnection *c, IpcBuffer *frame) { ipc_connection_queue(c, frame, IPC_FRAME_NEEDED, ~0ull, 1); }

bool ipc_connection_send_bounded(IpcConnection *c, IpcBuffer *frame, U64 limit) {
    // False also when the connection has closed, so it does not by itself mean that the peer is
    // slow.
    return ipc_connection_queue(c, frame, IPC_FRAME_DROPPABLE, limit, 1) == IPC_SEND_QUEUED;
}

U64 ipc_connection_drop_waiting(IpcConnection *c, int kind, U64 keep) {
    IpcOutFrame *dropped = NULL;
    U64 weight = 0;
    pthread_mutex_lock(&c->mutex);
    U64 waiting = c->waiting_bytes[IPC_FRAME_DROPPABLE] + c->waiting_bytes[IPC_FRAME_NEEDED];
    if (waiting > keep) {
        U64 in_list = 0;
        // The excess is taken over all waiting bytes, but only frames still in the list can go.
        // With `keep` at 500, three frames of this kind costing 200 each and 100 bytes of the
        // other kind, 200 must go and 400 may stay, so the third frame is dropped.
        for (IpcOutFrame *f = c->first; f; f = f->next) in_list += f->kind == kind ? f->cost : 0;
        // The oldest of them stay while the newest make up what must go.
        U64 may_stay = in_list > waiting - keep ? in_list - (waiting - keep) : 0;
        U64 staying = 0;
        bool dropping = false;
        IpcOutFrame **link = &c->first;
        // Rebuilt from the frames that stay, and left null when none do.
        c->last = NULL;
        while (*link) {
            IpcOutFrame *f = *link;
            // Once one frame goes, every later one of its kind goes too, so no gap is left in the
            // middle. With 300 allowed and costs of 200, 150 and 50, the last is dropped although
            // it would still fit.
            if (f->kind == kind) dropping = dropping || staying + f->cost > may_stay;
            if (f->kind == kind && dropping) {
                *link = f->next;
                f->next = dropped;
                dropped = f;
                weight += f->weight;
                continue;
            }
            if (f->kind == kind) staying += f->cost;
            c->last = f;
            link = &f->next;
        }
        ipc_out_frames_uncount(c, dropped);
    }
    pthread_mutex_unlock(&c->mutex);
    ipc_out_frames_free(dropped);
    return weight;
}

U64 ipc_connection_waiting_bytes_of(IpcConnection *c, int kind) {
    Assert(kind >= 0 && kind < IPC_FRAME_KINDS);
    pthread_mutex_lock(&c->mutex);
    U64 bytes = c->waiting_bytes[kind];
    pthread_mutex_unlock(&c->mutex);
    return bytes;
}

U64 ipc_connection_waiting_bytes(IpcConnection *c) {
    pthread_mutex_lock(&c->mutex);
    U64 bytes = 0;
    for (U64 b : c->waiting_bytes) bytes += b;
    pthread_mutex_unlock(&c->mutex);
    return bytes;
}

U64 ipc_connection_waiting_peak(IpcConnection *c) {
    pthread_mutex_lock(&c->mutex);
    U64 bytes = c->waiting_peak;
    pthread_mutex_unlock(&c->mutex);
    return bytes;
}

// Frames the writer takes at a time: one system call's worth.
#define IPC_WRITE_BATCH 64

// Sends a chain of at most IPC_WRITE_BATCH frames in order; false when the socket failed.
static bool ipc_send_frames(IpcConnection *c, IpcOutFrame *frames) {
    struct iovec iov[IPC_WRITE_BATCH];
    int n = 0;
    for (IpcOutFrame *f = frames; f; f = f->next) {
        Assert(n < IPC_WRITE_BATCH);
        iov[n].iov_base = f->buffer.data;
        iov[n].iov_len = f->buffer.count;
        n++;
    }
    int at = 0;
    while (at < n) {
        struct msghdr message = {};
        message.msg_iov = iov + at;
        message.msg_iovlen = (size_t)(n - at);
        // Without this flag, writing to a peer that has gone would raise SIGPIPE, which ends the
        // process by default; with it the call fails with EPIPE.
        ssize_t sent = sendmsg(c->fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        U64 left = (U64)sent;
        // The socket may take only part of the batch. For frames of 10, 20 and 30 bytes and 25
        // sent, the first is passed over, the second moves on by 15 with 5 left, and the next call
        // sends those 5 and the 30.
        while (at < n && left >= iov[at].iov_len) {
            left -= iov[at].iov_len;
            at++;
        }
        if (at < n) {
            iov[at].iov_base = (U8 *)iov[at].iov_base + left;
            iov[at].iov_len -= left;
        }
    }
    return true;
}

static void *ipc_writer_main(void *argument) {
    IpcConnection *c = (IpcConnection *)argument;
    pthread_mutex_lock(&c->mutex);
    for (;;) {
        while (!c->first && !c->closing) pthread_cond_wait(&c->wake_writer, &c->mutex);
        if (c->closing) break;
        IpcOutFrame *frames = c->first;
        IpcOutFrame *tail = frames;
        // With 100 frames queued this takes 64 and leaves 36, which ipc_connection_drop_waiting
        // can still reach during the send.
        for (int n = 1; n < IPC_WRITE_BATCH && tail->next; n++) tail = tail->next;
        c->first = tail->next;
        if (!c->first) c->last = NULL;
        // The batch must end here, since sending, uncounting and freeing all walk to the null;
        // otherwise they would run on into frames still queued.
        tail->next = NULL;
        pthread_mutex_unlock(&c->mutex);
        bool ok = ipc_send_frames(c, frames);
        // Kept at once, because the calls before the log line may overwrite `errno`.
        int saved = errno;
        pthread_mutex_lock(&c->mutex);
        ipc_out_frames_uncount(c, frames);
        pthread_mutex_unlock(&c->mutex);
        ipc_out_frames_free(frames);
        if (!ok) {
            if (!ipc_connection_is_closed(c)) print_stderr("%s: error: %s\n", c->name, strerror(saved));
            ipc_connection_close(c);
        }
        pthread_mutex_lock(&c->mutex);
    }
    pthread_mutex_unlock(&c->mutex);
    return NULL;
}

static void *ipc_reader_main(void *argument) {
    IpcConnection *c = (IpcConnection *)argument;
    IpcFrameReader reader;
    ipc_frame_reader_init(&reader, c->fd);
    Arena arena = {};
    arena_start(&arena);
    for (;;) {
        Str body;
        int result = ipc_frame_read(&reader, &body);
        if (result != IPC_READ_FRAME) {
            // A plain end, or a read that fails after this side began closing, is expected and
            // gets no log line.
            if (result != IPC_READ_END && !ipc_connection_is_closed(c)) {
                if (result == IPC_READ_OVERSIZED) {
                    print_stderr("%s: oversized frame (%llu bytes, the limit is %llu); closing it\n", c->name,
                                 (unsigned long long)reader.declared_length, (unsigned long long)IPC_FRAME_MAX);
                } else if (result == IPC_READ_ERROR) {
                    print_stderr("%s: error: %s; closing it\n", c->name, strerror(reader.error));
                } else {
                    print_stderr("%s: %s; closing it\n", c->name, ipc_read_result_text(result));
                }
            }
            break;
        }
        ArenaTemp temp = arena_temp_begin(&arena);
        IpcMessage message;
        bool ok = ipc_message_parse(&arena, body, &message);
        if (!ok) {
            print_stderr("%s: malformed message in a frame of %lld bytes; closing it\n", c->name,
                         (long long)body.count);
        } else {
            // The mutex is not held, so the handler may send on this connection or close it; after
            // a close, the next read ends the loop.
            ok = c->handlers.message(c, &message, &arena, c->handlers.context);
            if (!ok) print_stderr("%s: unexpected message; closing it\n", c->name);
        }
        arena_temp_end(temp);
        if (arena.first->next) {
            // A large message grew the arena; give the memory back.
            arena_release(&arena);
            arena_start(&arena);
        }
        if (!ok) break;
    }
    // Comes before the `closed` handler, so that by then new frames are refused and the writer has
    // been told to stop.
    ipc_connection_close(c);
    arena_release(&arena);
    ipc_frame_reader_free(&reader);
    // This thread does not touch `c` again, and ipc_connection_destroy frees it only after joining
    // the thread.
    c->handlers.closed(c, c->handlers.context);
    return NULL;
}

IpcConnection *ipc_connection_open(int fd, const char *name, IpcConnectionHandlers handlers) {
    return ipc_connection_open_counted(fd, name, handlers, NULL);
}

IpcConnection *ipc_connection_open_counted(int fd, const char *name, IpcConnectionHandlers handlers, U64 *heap_total) {
    // Both are called later without a null check.
    Assert(handlers.message && handlers.closed);
    IpcConnection *c = (IpcConnection *)calloc(1, sizeof(IpcConnection));
    Assert(c && "out of memory for a connection");
    c->fd = fd;
    c->heap_total = heap_total;
    fmt_snprintf(c->name, sizeof(c->name), "%s", name);
    c->handlers = handlers;
    pthread_mutex_init(&c->mutex, NULL);
    pthread_cond_init(&c->wake_writer, NULL);
    // Out of threads (a limit on the user's processes, say) refuses this connection
    // with a line, and whoever serves or uses it goes on.
    int r = pthread_create(&c->writer_thread, NULL, ipc_writer_main, c);
    if (r == 0) {
        // The reader starts last because it is the thread that runs handlers: if it cannot start,
        // the writer alone is stopped and joined, and no handler has run. Once it does start,
        // handlers may run before this function returns.
        r = pthread_create(&c->reader_thread, NULL, ipc_reader_main, c);
        if (r != 0) {
            ipc_connection_close(c);
            pthread_join(c->writer_thread, NULL);
        }
    }
    if (r != 0) {
        print_stderr("%s: cannot start its threads: %s; closing it\n", c->name, strerror(r));
        close(fd);
        pthread_cond_destroy(&c->wake_writer);
        pthread_mutex_destroy(&c->mutex);
        free(c);
        return NULL;
    }
    // Linux allows 15 characters in a thread name; a longer one is refused and not set.
    pthread_setname_np(c->writer_thread, "qrl-ipc-write");
    pthread_setname_np(c->reader_thread, "qrl-ipc-read");
    return c;
}

void ipc_connection_destroy(IpcConnection *c) {
    // On the reader thread, the join below would wait for itself.
    Assert(!pthread_equal(pthread_self(), c->reader_thread));
    ipc_connection_close(c);
    pthread_join(c->reader_thread, NULL);
    pthread_join(c->writer_thread, NULL);
    // Comes after both joins: the number of a closed descriptor can be given out again at once,
    // and a thread still running could then read or write another file.
    close(c->fd);
    pthread_cond_destroy(&c->wake_writer);
    pthread_mutex_destroy(&c->mutex);
    free(c);
}
