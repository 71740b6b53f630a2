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
    IpcOutFrame *last;
    U64 waiting_bytes; // of the queued frames and those being sent
    bool closing;
};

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
    bool was_closing = c->closing;
    c->closing = true;
    pthread_cond_signal(&c->wake_writer);
    pthread_mutex_unlock(&c->mutex);
    // Wakes the reader (its read returns 0) and a writer blocked in a send.
    if (!was_closing) shutdown(c->fd, SHUT_RDWR);
}

// Queues `frame` unless the connection closed, or `limit` would be passed.
static bool ipc_connection_queue(IpcConnection *c, IpcBuffer *frame, U64 limit) {
    IpcOutFrame *node = (IpcOutFrame *)malloc(sizeof(IpcOutFrame));
    Assert(node && "out of memory for an outgoing frame");
    node->next = NULL;
    node->buffer = *frame;
    *frame = IpcBuffer{};
    U64 size = (U64)node->buffer.count;
    pthread_mutex_lock(&c->mutex);
    if (c->closing || c->waiting_bytes + size > limit) {
        pthread_mutex_unlock(&c->mutex);
        ipc_out_frames_free(node);
        return false;
    }
    if (c->last) {
        c->last->next = node;
    } else {
        c->first = node;
    }
    c->last = node;
    c->waiting_bytes += size;
    pthread_cond_signal(&c->wake_writer);
    pthread_mutex_unlock(&c->mutex);
    return true;
}

void ipc_connection_send(IpcConnection *c, IpcBuffer *frame) { ipc_connection_queue(c, frame, ~0ull); }

bool ipc_connection_send_bounded(IpcConnection *c, IpcBuffer *frame, U64 limit) {
    return ipc_connection_queue(c, frame, limit);
}

U64 ipc_connection_waiting_bytes(IpcConnection *c) {
    pthread_mutex_lock(&c->mutex);
    U64 bytes = c->waiting_bytes;
    pthread_mutex_unlock(&c->mutex);
    return bytes;
}

// Sends a chain of frames in order, many per system call; false when the socket failed.
static bool ipc_send_frames(IpcConnection *c, IpcOutFrame *frames) {
    enum { BATCH = 64 };
    struct iovec iov[BATCH];
    IpcOutFrame *next = frames;
    while (next) {
        int n = 0;
        while (next && n < BATCH) {
            iov[n].iov_base = next->buffer.data;
            iov[n].iov_len = next->buffer.count;
            n++;
            next = next->next;
        }
        int at = 0;
        while (at < n) {
            struct msghdr message = {};
            message.msg_iov = iov + at;
            message.msg_iovlen = (size_t)(n - at);
            ssize_t sent = sendmsg(c->fd, &message, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            U64 left = (U64)sent;
            while (at < n && left >= iov[at].iov_len) {
                left -= iov[at].iov_len;
                at++;
            }
            if (at < n) {
                iov[at].iov_base = (U8 *)iov[at].iov_base + left;
                iov[at].iov_len -= left;
            }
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
        c->first = c->last = NULL;
        pthread_mutex_unlock(&c->mutex);
        bool ok = ipc_send_frames(c, frames);
        int saved = errno;
        U64 sent = 0;
        for (IpcOutFrame *f = frames; f; f = f->next) sent += (U64)f->buffer.count;
        ipc_out_frames_free(frames);
        pthread_mutex_lock(&c->mutex);
        c->waiting_bytes -= sent;
        pthread_mutex_unlock(&c->mutex);
        if (!ok) {
            if (!ipc_connection_is_closed(c)) print_stderr("%s: error: %s\n", c->name, strerror(saved));
            ipc_connection_close(c);
        }
        pthread_mutex_lock(&c->mutex);
    }
    // Frames still queued when the connection closes are dropped.
    IpcOutFrame *rest = c->first;
    c->first = c->last = NULL;
    pthread_mutex_unlock(&c->mutex);
    ipc_out_frames_free(rest);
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
    ipc_connection_close(c);
    arena_release(&arena);
    ipc_frame_reader_free(&reader);
    c->handlers.closed(c, c->handlers.context);
    return NULL;
}

IpcConnection *ipc_connection_open(int fd, const char *name, IpcConnectionHandlers handlers) {
    Assert(handlers.message && handlers.closed);
    IpcConnection *c = (IpcConnection *)calloc(1, sizeof(IpcConnection));
    Assert(c && "out of memory for a connection");
    c->fd = fd;
    fmt_snprintf(c->name, sizeof(c->name), "%s", name);
    c->handlers = handlers;
    pthread_mutex_init(&c->mutex, NULL);
    pthread_cond_init(&c->wake_writer, NULL);
    // Out of threads (a limit on the user's processes, say) refuses this connection
    // with a line, and whoever serves or uses it goes on.
    int r = pthread_create(&c->writer_thread, NULL, ipc_writer_main, c);
    if (r == 0) {
        r = pthread_create(&c->reader_thread, NULL, ipc_reader_main, c);
        if (r != 0) {
            ipc_connection_close(c);
            pthread_join(c->writer_thread, NULL);
        }
    }
    if (r != 0) {
        print_stderr("%s: cannot start its threads: %s; closing it\n", c->name, strerror(r));
        close(fd);
        ipc_out_frames_free(c->first);
        pthread_cond_destroy(&c->wake_writer);
        pthread_mutex_destroy(&c->mutex);
        free(c);
        return NULL;
    }
    pthread_setname_np(c->writer_thread, "qrl-ipc-write");
    pthread_setname_np(c->reader_thread, "qrl-ipc-read");
    return c;
}

void ipc_connection_destroy(IpcConnection *c) {
    Assert(!pthread_equal(pthread_self(), c->reader_thread));
    ipc_connection_close(c);
    pthread_join(c->reader_thread, NULL);
    pthread_join(c->writer_thread, NULL);
    close(c->fd);
    ipc_out_frames_free(c->first);
    pthread_cond_destroy(&c->wake_writer);
    pthread_mutex_destroy(&c->mutex);
    free(c);
}
