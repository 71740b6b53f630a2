/*
 * Connects to a recorder process over a socket, asks it to capture a process tree and turns its
 * callbacks into records on the snoop queue. The system socket is tried first, then the user's,
 * where a service is spawned if nobody listens. Starts and checks both go through
 * snoop_connection, which caches the client and replaces it once the receiver has marked it
 * invalid. The capturing flag, the start handshake and the pushes share one mutex, so stopping
 * cuts off late events.
 */
#include "snoop/snoop_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include "model/capture_status.h"
#include "ipc/ipc_client.h"
#include "ipc/ipc_protocol.h"
#include "ipc/ipc_socket.h"
#include "os/os.h"
#include "snoop/snoop.h"

#define START_TIMEOUT_NS 1000000000ll
#define SERVICE_START_TIMEOUT_US 5000000
#define SYSTEM_PROBE_TIMEOUT_MS 1000
#define SERVICE_LOG_LIMIT (8 << 20)

// Guards `capturing`, the start wait and every push into the queue from the connection.
static pthread_mutex_t g_state_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_start_cond = PTHREAD_COND_INITIALIZER;
// Turned on by a successful start reply, off by snoop_stop or a lost connection.
static bool g_capturing;
// The start being waited for; a late reply of an earlier start finds another number.
static U64 g_start_generation;
// This flag and the status below belong to the current generation; snoop_start resets both before
// it sends a request.
static bool g_start_replied;
static U8 g_start_status;

static IpcClient *g_connection;       // changed on the calling (main) thread only
static volatile bool g_connection_invalid; // set by the receiver thread when the connection closed

U8 snoop_status_of_reply(I32 code) {
    switch (code) {
    case EXTENSION_REPLY_FAILED: return CAPTURE_STATUS_FAILED;
    case EXTENSION_REPLY_NOT_PERMITTED: return CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS;
    case EXTENSION_REPLY_TOO_MANY_CLIENTS: return CAPTURE_STATUS_TOO_MANY_CLIENTS;
    case EXTENSION_REPLY_SUCCESS: return CAPTURE_STATUS_OK;
    case EXTENSION_REPLY_OUTDATED: return CAPTURE_STATUS_EXTENSION_OUTDATED;
    case IPC_NO_REPLY: return CAPTURE_STATUS_NO_CONNECTION;
    default: return CAPTURE_STATUS_FAILED; // a code this client does not know
    }
}

// ---- Receiving ------------------------------------------------------------------------

static void push_control(U32 message, U8 status) {
    // Callers hold g_state_mutex, so the message keeps its place among the events pushed under the
    // same lock.
    SnoopEvent record;
    memset(&record, 0, sizeof(record));
    record.message = message;
    record.status = status;
    record.time = os_now_unix_ns(); // for a lost connection: when the recording was cut short
    snoop_push(record);
}

// The record is built without the lock and only borrows the event's strings and argument array;
// snoop_push makes the deep copies before this callback returns.
static void on_event(const Event *event, void *) {
    SnoopEvent record;
    memset(&record, 0, sizeof(record));
    record.message = SNOOP_MESSAGE_EVENT;
    record.time = event->timestamp;
    record.pid = event->pid;
    record.ppid = event->original_ppid;
    bool dropped = false;
    switch (event->type) {
    case EVENT_FORK:
        record.type = SNOOP_FORK;
        // The recorder reports a fork with the parent as the acting process, so the pids shift:
        // parent 100 forking 101 gives pid 101 and ppid 100.
        record.pid = event->fork_child_pid;
        record.ppid = event->pid;
        break;
    case EVENT_EXIT:
        record.type = SNOOP_EXIT;
        record.status_value = event->exit_status;
        record.resources = ProcessResources{event->cpu_user_ns, event->cpu_system_ns, event->peak_rss_bytes,
                                            event->read_bytes, event->written_bytes};
        break;
    case EVENT_EXEC:
        record.type = SNOOP_EXEC;
        record.executable = event->exec_dyld_exec_path;
        record.cwd = event->exec_cwd;
        record.script = event->exec_script_path;
        record.arg_count = (U32)event->exec_args2.count;
        record.args = event->exec_args2.items;
        break;
    case EVENT_FILE:
        record.type = SNOOP_FILE;
        record.path = event->path;
        record.read = event->io_read ? 1 : 0;
        record.write = event->io_write ? 1 : 0;
        // Append counts only together with write; a read-only open with the append flag gives 0.
        record.append = event->io_write && event->io_append ? 1 : 0;
        break;
    default:
        // Types this client does not know stand for events it cannot show.
        dropped = true;
        break;
    }
    pthread_mutex_lock(&g_state_mutex);
    // Tested under the lock: once snoop_stop has cleared the flag, no event still in flight can
    // reach the queue.
    if (g_capturing) {
        if (dropped) push_control(SNOOP_MESSAGE_DROPPED, 0);
        else snoop_push(record);
    }
    pthread_mutex_unlock(&g_state_mutex);
}

static void on_dropped(I32, void *) {
    pthread_mutex_lock(&g_state_mutex);
    if (g_capturing) push_control(SNOOP_MESSAGE_DROPPED, 0);
    pthread_mutex_unlock(&g_state_mutex);
}

// The stopped message is queued only if a recording was on, so the flag is tested before it is
// cleared. The broadcast wakes a waiting snoop_start at once instead of leaving it to its
// deadline.
static void on_invalidated(void *) {
    pthread_mutex_lock(&g_state_mutex);
    if (g_capturing) push_control(SNOOP_MESSAGE_STOPPED, CAPTURE_STATUS_NO_CONNECTION);
    g_capturing = false;
    g_connection_invalid = true;
    pthread_cond_broadcast(&g_start_cond);
    pthread_mutex_unlock(&g_state_mutex);
}

// ---- Connecting -----------------------------------------------------------------------

static const IpcClientHandlers g_handlers = {on_event, on_dropped, on_invalidated, NULL};

// Empty when there is no runtime directory; start_service then passes NULL as the log path.
static Str service_log_path(Arena *arena) {
    Str runtime_dir, error;
    if (!ipc_runtime_dir(arena, &runtime_dir, &error)) return str_empty();
    return str_pushf(arena, "%v/qrl-extension.log", runtime_dir);
}

// Starts qrl-extension from this program's directory as a detached per-user service
// logging to `<runtime dir>/qrl-extension.log`. False, with why in `why`, when it could
// not be run.
static bool start_service(Arena *arena, char *why, U64 why_size) {
    Str directory = os_program_directory(arena);
    Str service = str_pushf(arena, "%v/qrl-extension", directory);
    if (access((const char *)service.ptr, X_OK) != 0) {
        // Saved because print_stderr may change errno before the second message needs it.
        int error = errno;
        print_stderr("qrl: the recorder %#v cannot be run: %s\n", service, strerror(error));
        if (why) snprintf(why, why_size, "The recorder %s cannot be run: %s.", (const char *)service.ptr, strerror(error));
        return false;
    }
    Str log_path = service_log_path(arena);
    char *argv[] = {(char *)service.ptr, NULL};
    bool started = os_spawn_detached(argv, log_path.count > 0 ? (const char *)log_path.ptr : NULL, SERVICE_LOG_LIMIT);
    if (!started && why) {
        snprintf(why, why_size, "The recorder %s could not be started: %s.", (const char *)service.ptr, strerror(errno));
    }
    return started;
}

static IpcClient *connect_user_service(void) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str path, error;
    IpcClient *client = NULL;
    if (!ipc_user_socket_path(scratch.arena, &path, &error)) {
        print_stderr("qrl: %#v\n", error);
    } else {
        client = ipc_client_connect(path, &g_handlers);
        // A missing socket file (ENOENT) or one without a listener (ECONNREFUSED) means no service
        // is running. Other errors, such as a denied permission, would not go away by starting
        // one.
        if (!client && (errno == ENOENT || errno == ECONNREFUSED) && start_service(scratch.arena, NULL, 0)) {
            U64 deadline = os_now_us() + SERVICE_START_TIMEOUT_US;
            while (!client && os_now_us() < deadline) {
                // The new process needs time to open its socket, so the connect is retried every
                // 20 ms, at most about 250 times in the five seconds.
                usleep(20000);
                client = ipc_client_connect(path, &g_handlers);
            }
        }
    }
    scratch_end(scratch);
    return client;
}

// Connects and hangs up at once, which shows that something is listening without exchanging a
// message. On failure the callers go on to read errno.
static bool socket_answers(Str path) {
    int fd = ipc_connect(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool snoop_activate_recorder(bool start, char *why, U64 why_size) {
    // When the socket variable is set, the system recorder is passed over, as in snoop_connection.
    if (!getenv(IPC_SOCKET_ENV) && socket_answers(str_lit(IPC_SYSTEM_SOCKET_PATH))) return true;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str path, error;
    bool answers = false;
    if (why && why_size > 0) why[0] = 0;
    if (!ipc_user_socket_path(scratch.arena, &path, &error)) {
        print_stderr("quorlin: %#v\n", error);
        if (why) snprintf(why, why_size, "There is no place for the recorder's socket: %.*s.", (int)error.count, (const char *)error.ptr);
    } else if (socket_answers(path)) {
        answers = true;
    } else if (!start) {
        // Only asked.
    } else if (errno != ENOENT && errno != ECONNREFUSED) {
        // errno is still that of the failed socket_answers call, since the branches between only
        // test values.
        if (why) snprintf(why, why_size, "The recorder's socket %s does not answer: %s.", (const char *)path.ptr, strerror(errno));
    } else if (start_service(scratch.arena, why, why_size)) {
        // When start_service fails it has filled `why` itself, so this branch deals only with a
        // service that was started but stays silent.
        U64 deadline = os_now_us() + SERVICE_START_TIMEOUT_US;
        while (!answers && os_now_us() < deadline) {
            usleep(20000);
            answers = socket_answers(path);
        }
        if (!answers) {
            print_stderr("quorlin: the recorder did not answer on %#v\n", path);
            Str log_path = service_log_path(scratch.arena);
            if (why) {
                snprintf(why, why_size, "The recorder (qrl-extension) was started but did not answer on %s within %d s; its log is %s.",
                         (const char *)path.ptr, (int)(SERVICE_START_TIMEOUT_US / 1000000),
                         log_path.count > 0 ? (const char *)log_path.ptr : "not kept (no runtime directory)");
            }
        }
    }
    scratch_end(scratch);
    return answers;
}

// The system service when it answers and accepts us, else the per-user one.
static bool g_connection_is_system;

bool snoop_recorder_is_system(void) { return g_connection && g_connection_is_system; }

// Returns the cached client while it is valid, else closes it and makes a new one; NULL when no
// recorder can be reached. The receiver thread only sets the invalid mark, and the client is
// closed here, on the calling thread.
static IpcClient *snoop_connection(void) {
    if (g_connection && !g_connection_invalid) return g_connection;
    if (g_connection) {
        ipc_client_close(g_connection);
        g_connection = NULL;
    }
    g_connection_invalid = false;
    IpcClient *client = NULL;
    if (!getenv(IPC_SOCKET_ENV)) {
        struct stat st;
        if (stat(IPC_SYSTEM_SOCKET_PATH, &st) == 0) {
            client = ipc_client_connect(str_lit(IPC_SYSTEM_SOCKET_PATH), &g_handlers);
            // An open connection does not prove that the service accepts us, so it is asked and
            // given 1000 ms. Any reply, even a refusal such as "not permitted", keeps the system
            // client; only silence leads to the per-user one.
            if (client && ipc_client_check_es_client(client, SYSTEM_PROBE_TIMEOUT_MS) == IPC_NO_REPLY) {
                ipc_client_close(client);
                client = NULL;
            }
            // The mark may stem from the system client just given up; left on, it would condemn
            // the user connection made next.
            g_connection_invalid = false;
        }
    }
    g_connection_is_system = client != NULL;
    if (!client) client = connect_user_service();
    g_connection = client;
    return client;
}

// ---- Calls ----------------------------------------------------------------------------

static void on_start_reply(I32 code, void *context) {
    // The generation number itself travels as the context pointer, so there is nothing to allocate
    // or free for a request.
    U64 generation = (U64)(uintptr_t)context;
    pthread_mutex_lock(&g_state_mutex);
    // Only the first reply to the start still being waited for counts. If start 7 times out, the
    // number moves to 8 and a late reply carrying 7 is ignored.
    if (generation == g_start_generation && !g_start_replied) {
        g_capturing = code == EXTENSION_REPLY_SUCCESS;
        g_start_status = snoop_status_of_reply(code);
        g_start_replied = true;
        pthread_cond_broadcast(&g_start_cond);
    }
    pthread_mutex_unlock(&g_state_mutex);
}

// Sends the request and then blocks until on_start_reply or on_invalidated signals the condition,
// or the deadline passes. Capturing is switched on by the reply callback, not here, so events that
// follow the reply closely are not lost.
U8 snoop_start(I64 root_pid) {
    IpcClient *client = snoop_connection();
    if (!client) return CAPTURE_STATUS_NO_CONNECTION;

    pthread_mutex_lock(&g_state_mutex);
    // Done before the request is sent, because the reply can arrive on another thread before the
    // wait below begins.
    U64 generation = ++g_start_generation;
    g_start_replied = false;
    g_start_status = CAPTURE_STATUS_NO_CONNECTION;
    pthread_mutex_unlock(&g_state_mutex);

    ipc_client_start_capture_async(client, root_pid, on_start_reply, (void *)(uintptr_t)generation);

    struct timespec deadline;
    // pthread_cond_timedwait takes an absolute time, by default on the realtime clock.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += START_TIMEOUT_NS / 1000000000ll;
    pthread_mutex_lock(&g_state_mutex);
    // Condition waits can wake without cause, so both reasons to stop are tested again each time
    // round.
    while (!g_start_replied && !g_connection_invalid) {
        if (pthread_cond_timedwait(&g_start_cond, &g_state_mutex, &deadline) == ETIMEDOUT) break;
    }
    bool replied = g_start_replied;
    U8 status = g_start_status;
    if (!replied) g_start_generation++; // a late reply changes nothing
    pthread_mutex_unlock(&g_state_mutex);
    if (!replied) {
        // The recorder may have begun capturing although its reply did not come in time, so it is
        // told to stop. snoop_stop takes the mutex itself and must be called after the unlock.
        snoop_stop();
        return CAPTURE_STATUS_NO_CONNECTION;
    }
    return status;
}

// The flag is cleared before the request goes out, so events sent meanwhile are dropped. The
// connection stays open for the next start.
void snoop_stop(void) {
    pthread_mutex_lock(&g_state_mutex);
    g_capturing = false;
    pthread_mutex_unlock(&g_state_mutex);
    if (g_connection && !g_connection_invalid) ipc_client_stop_capture(g_connection);
}

I32 snoop_recorder_pid(void) { return g_connection ? ipc_client_recorder_pid(g_connection) : 0; }

struct CheckRequest {
    SnoopCheckCallback *callback;
    void *user_data;
};

// Holds one request; on_check_reply reads it when the reply comes, so a check made before then
// takes its place.
static CheckRequest g_check;

static void on_check_reply(I32 code, void *) {
    U8 status = snoop_status_of_reply(code);
    if (status == CAPTURE_STATUS_NO_CONNECTION) g_connection_invalid = true; // reconnect next time
    g_check.callback(status, g_check.user_data);
}

void snoop_check_es_client(SnoopCheckCallback *callback, void *user_data) {
    IpcClient *client = snoop_connection();
    if (!client) {
        callback(CAPTURE_STATUS_NO_CONNECTION, user_data);
        return;
    }
    // Stored before sending, because the reply may come before the call below returns.
    g_check.callback = callback;
    g_check.user_data = user_data;
    ipc_client_check_es_client_async(client, on_check_reply, NULL);
}
