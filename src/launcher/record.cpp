#include "launcher/record.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "snoop/capture_session.h"
#include "ipc/ipc_socket.h"
#include "analysis/costs.h"
#include "launcher/report.h"
#include "os/os.h"
#include "os/os_trace.h"
#include "model/save_open.h"
#include "snoop/snoop.h"
#include "snoop/snoop_connection.h"

#define APP_ANSWER_TIMEOUT_MS 30000
// After the root is reaped, its exit event may still be on its way from the recorder:
// after this long the launcher says it waits, and it gives up after the bound.
#define EXIT_EVENT_NOTICE_US 2000000
#define EXIT_EVENT_WAIT_US 60000000
// The launcher takes what arrived this often: each wakeup costs the build a context
// switch. The command's end wakes it at once; then it looks for the root's exit event
// more often.
#define UPDATE_INTERVAL_US 50000
#define EXIT_EVENT_POLL_US 5000
#define STATUS_LINE_INTERVAL_US 200000
// When the connection to the recorder closes, a recorder that is dying gets this long to
// finish (a live one keeps serving the command), and then the command it followed this
// long to end by the kernel's exit-kill.
#define RECORDER_EXIT_WAIT_MS 2000
#define COMMAND_KILL_WAIT_MS 5000
#define PROCESS_STATE_POLL_US 10000

// ---- Shared pieces ----------------------------------------------------------------------

// Until the next update, or until the command ends when its pidfd is known.
static void wait_for_update(int child_pidfd, bool reaped) {
    if (reaped) {
        usleep(EXIT_EVENT_POLL_US);
    } else if (child_pidfd >= 0) {
        struct pollfd p = {child_pidfd, POLLIN, 0};
        poll(&p, 1, UPDATE_INTERVAL_US / 1000);
    } else {
        usleep(UPDATE_INTERVAL_US);
    }
}

// Whether the process has ended, or ends within `timeout_ms`. A zombie has ended,
// though kill(pid, 0) still reaches it. Without a pidfd (before Linux 5.3), its state
// in /proc says.
static bool process_ends_within(I32 pid, int pidfd, int timeout_ms) {
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        return ready > 0;
    }
    if (pid <= 0) return false;
    U64 deadline = os_now_us() + (U64)timeout_ms * 1000;
    for (;;) {
        char stat[512];
        I64 n = os_proc_read(pid, "stat", stat, sizeof(stat) - 1);
        if (n <= 0) return true;
        stat[n] = 0;
        const char *state = strrchr(stat, ')');
        if (!state || state[1] != ' ' || state[2] == 'Z' || state[2] == 'X') return true;
        if (os_now_us() >= deadline) return false;
        usleep(PROCESS_STATE_POLL_US);
    }
}

static int exit_status_of_wait(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The launcher ignores SIGPIPE (a write to a closed pipe is an error it reports, not
// its end); the command gets the disposition the launcher was started with.
static struct sigaction g_original_sigpipe;

void record_ignore_sigpipe(void) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &g_original_sigpipe);
}

// Runs the command in this process; returns only when that fails, after saying why.
static int exec_command(char **command) {
    sigaction(SIGPIPE, &g_original_sigpipe, NULL);
    execvp(command[0], command);
    int error = errno;
    if (error == ENOENT && !strchr(command[0], '/')) {
        print_stderr("qrl: %#s: command not found\n", command[0]);
        return 127;
    }
    print_stderr("qrl: %#s: %s\n", command[0], strerror(error));
    return error == ENOENT ? 127 : 126;
}

// ---- Headless ---------------------------------------------------------------------------

static volatile sig_atomic_t g_forward_signal;
static volatile sig_atomic_t g_stop_waiting;

static void on_forwarded_signal(int signal_number) { g_forward_signal = signal_number; }
static void on_stop_waiting(int) { g_stop_waiting = 1; }

// Checks that the recording can be written where asked, before anything runs.
static bool output_writable(Str path) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    const char *cpath = (const char *)str_copy_str(scratch.arena, path).ptr;
    struct stat st;
    bool ok = true;
    if (stat(cpath, &st) == 0 && S_ISDIR(st.st_mode)) {
        print_stderr("qrl: cannot write the recording to '%#v': it is a directory\n", path);
        ok = false;
    } else {
        OsTempFile probe = os_create_temp_file(scratch.arena, os_path_directory(path));
        if (!probe.file) {
            print_stderr("qrl: cannot write the recording to '%#v': %s\n", path, strerror(errno));
            ok = false;
        } else {
            fclose(probe.file);
            os_delete_file(probe.path);
        }
    }
    scratch_end(scratch);
    return ok;
}

// The live status line: the terminal's last row, kept out of the build's way by a
// scrolling region over the rows above it, so the build's own output scrolls there
// undisturbed. Every drawing is one write, so it never lands inside the build's output.
struct StatusLine {
    bool active;
    int rows;
};

static int terminal_rows(void) {
    struct winsize size;
    if (ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
}

static void status_write(const char *text, I64 count) {
    while (count > 0) {
        ssize_t n = write(2, text, (size_t)count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        count -= n;
    }
}

static void status_reserve(StatusLine *line, int rows) {
    char buffer[64];
    // A new line to make room, then the region above the last row, keeping the cursor.
    I64 n = fmt_snprintf(buffer, sizeof(buffer), "\n\x1b" "7\x1b[1;%dr\x1b" "8\x1b[1A", rows - 1);
    status_write(buffer, n);
    line->rows = rows;
    line->active = true;
}

static void status_begin(StatusLine *line) {
    line->active = false;
    if (!isatty(2)) return;
    int rows = terminal_rows();
    if (rows >= 3) status_reserve(line, rows);
}

static void status_draw(StatusLine *line, Capture *capture) {
    if (!line->active) return;
    int rows = terminal_rows();
    if (rows != line->rows) {
        if (rows < 3) return;
        status_reserve(line, rows); // the window was resized
    }
    U64 running = capture->process_for_pid_map.internal.value_count;
    U64 finished = capture->process_count > running ? capture->process_count - running : 0;
    char buffer[256];
    I64 n = fmt_snprintf(buffer, sizeof(buffer), "\x1b" "7\x1b[%d;1H\x1b[2Krecording: %llu running, %llu finished, %llu events\x1b" "8",
                         line->rows, (unsigned long long)running, (unsigned long long)finished,
                         (unsigned long long)capture->events_count);
    status_write(buffer, n < (I64)sizeof(buffer) ? n : (I64)sizeof(buffer) - 1);
}

// Gives the whole terminal back and clears the status row.
static void status_end(StatusLine *line) {
    if (!line->active) return;
    int rows = terminal_rows();
    if (rows < 1) rows = line->rows;
    char buffer[64];
    I64 n = fmt_snprintf(buffer, sizeof(buffer), "\x1b" "7\x1b[r\x1b[%d;1H\x1b[2K\x1b" "8", rows);
    status_write(buffer, n);
    line->active = false;
}

// Says what a recording lacks when the recorder's filter is not in place; false then.
static bool filter_report(OsTraceFilterResult result, int error) {
    if (result == OS_TRACE_FILTER_INSTALLED) return true;
    char text[512];
    print_stderr("qrl: %s\n", os_trace_filter_result_text(result, error, text, sizeof(text)));
    return false;
}

// Saves the recording into a new file of its own in the temporary directory, under a
// name no one can take first (qrl-recording-XXXXXX.qrl, created exclusively), readable
// by its user only: a recording holds command lines and paths. Its path (in `arena`),
// or empty with errno set.
static Str save_to_temporary_file(Arena *arena, Capture *capture) {
    const char *tmp = getenv("TMPDIR");
    Str path = str_pushf(arena, "%s/qrl-recording-XXXXXX.qrl", tmp && tmp[0] ? tmp : "/tmp");
    int fd = mkstemps((char *)path.ptr, 4);
    if (fd < 0) return str_empty();
    close(fd);
    // The save renames a temporary file of the umask's mode over this one.
    mode_t mask = umask(077);
    CaptureFileError error;
    bool saved = capture_save(path, capture, &error) == 0;
    umask(mask);
    if (saved) return path;
    unlink((const char *)path.ptr);
    errno = error.os_errno;
    return str_empty();
}

// Saves the recording and says so. When the target became unwritable meanwhile, the
// recording goes to the temporary directory instead, so that nothing recorded is lost.
// Where it was saved (in `arena`), or empty when it could be saved nowhere.
static Str save_recording(Arena *arena, Str output_path, Capture *capture, I64 duration_ns) {
    CaptureFileError error;
    if (capture_save(output_path, capture, &error) != 0) {
        Str reason = capture_file_error_text(arena, &error);
        Str fallback = save_to_temporary_file(arena, capture);
        if (fallback.count == 0) {
            print_stderr("qrl: could not save the recording to '%#v' (%#v), nor to a new file in the temporary directory (%s)\n",
                         output_path, reason, strerror(errno));
            return str_empty();
        }
        print_stderr("qrl: could not save the recording to '%#v' (%#v); saved it to '%#v' instead\n", output_path, reason,
                     fallback);
        output_path = fallback;
    }
    print_stderr("qrl: saved %#v: %llu processes, %llu events, %v%s\n", output_path,
                 (unsigned long long)capture->process_count, (unsigned long long)capture->events_count,
                 format_duration_in_unit(arena, false, duration_ns),
                 capture->cut_short             ? ", cut short by the recorder going away"
                 : capture->has_dropped_events ? ", some events were dropped"
                                               : ", no events dropped");
    // A recorder older than this qrl sends no costs: say so now, not when a report or
    // the window finds them missing.
    CostTotals totals;
    costs_totals(capture, &totals);
    if (totals.known == 0 && totals.unknown_exited > 0) {
        print_stderr("qrl: the recorder sent no processor time or memory for the %llu processes that exited: it is "
                     "likely an older qrl-extension than this qrl, still running; stop it, and qrl starts its own\n",
                     (unsigned long long)totals.unknown_exited);
    }
    return output_path;
}

// The go-ahead from the launcher to the build's root, and the root's answer.
struct GoAhead {
    char go; // 'g'
    U8 traced; // the recorder follows the root with stops (a system recorder does not)
    I32 recorder_pid;
};
struct FilterAnswer {
    U8 result; // OsTraceFilterResult
    I32 error;
};

// The build's root: allow the recorder to trace us, wait until it does, install its
// filter, tell the launcher how that went, then run.
[[noreturn]] static void run_root(int go, int answer, char **command) {
    os_trace_allow_tracing();
    GoAhead ahead = {};
    if (!os_read_exactly(go, &ahead, sizeof(ahead)) || ahead.go != 'g') _exit(1);
    close(go);
    FilterAnswer filter = {};
    // A recorder that sees every process from the kernel stops nothing: no filter.
    if (ahead.traced) {
        filter.result = (U8)os_trace_install_filter(ahead.recorder_pid, OS_TRACE_READS_LISTENER);
        filter.error = errno;
    }
    ssize_t written = write(answer, &filter, sizeof(filter));
    (void)written; // the launcher learns the same from the recorder's drop notice
    // The pipe closes on a successful exec; a byte on it says no program ran, so that
    // the launcher waits for no exit the recorder will never deliver (the recorder
    // follows a root from its first program on).
    int status = exec_command(command);
    char ran_nothing = 'n';
    written = write(answer, &ran_nothing, 1);
    _exit(status);
}

int record_headless(Str output_path, char **command, bool report) {
    if (!output_writable(output_path)) return 1;

    int go[2], answer[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) {
        print_stderr("qrl: cannot create a pipe: %s\n", strerror(errno));
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        print_stderr("qrl: cannot start the command: %s\n", strerror(errno));
        return 1;
    }
    if (child == 0) {
        close(go[1]);
        close(answer[0]);
        run_root(go[0], answer[1], command);
    }
    close(go[0]);
    close(answer[1]);

    // Ctrl-C and Ctrl-\ reach the build through the terminal; the launcher outlives
    // them to save what ran. Termination requests are passed on to the build.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction forward = {};
    forward.sa_handler = on_forwarded_signal;
    sigaction(SIGTERM, &forward, NULL);
    sigaction(SIGHUP, &forward, NULL);

    snoop_init();
    Capture capture;
    memset(&capture, 0, sizeof(capture));
    g_capture_session.without_layout = true; // nothing shows it; opening the file lays it out
    U8 status = capture_session_start(&capture, child);
    if (status != CAPTURE_STATUS_OK) {
        print_stderr("qrl: %v\n", capture_status_message(status));
        close(go[1]); // the root exits without running anything
        close(answer[0]);
        waitpid(child, NULL, 0);
        capture_free(&capture);
        return 1;
    }
    U64 started_us = os_now_us();
    // The follow recorder has seized the root before it answered; the system recorder
    // leaves it alone.
    I32 recorder = snoop_recorder_pid();
    I32 root_tracer = os_trace_tracer_pid_of(child);
    bool followed = recorder > 0 && root_tracer == recorder;
    // Opened now, while the pid is surely the recorder's: -1 before Linux 5.3.
    int recorder_pidfd = recorder > 0 ? (int)syscall(SYS_pidfd_open, recorder, 0) : -1;
    GoAhead ahead = {'g', (U8)(root_tracer != 0), recorder};
    ssize_t written = write(go[1], &ahead, sizeof(ahead));
    close(go[1]);
    FilterAnswer filter = {};
    if (written != (ssize_t)sizeof(ahead)) {
        // The root is gone (Ctrl-C during the start ends it as it waits): nothing ran.
        if (errno == EPIPE) print_stderr("qrl: the command was ended before it started\n");
        else print_stderr("qrl: cannot start the command: %s\n", strerror(errno));
    } else if (os_read_exactly(answer[0], &filter, sizeof(filter)) &&
               !filter_report((OsTraceFilterResult)filter.result, filter.error)) {
        capture.has_dropped_events = true;
    }

    StatusLine status_line;
    status_begin(&status_line);
    U64 last_status_us = 0;
    bool reaped = false, said_waiting = false;
    int wait_status = 0;
    U64 reaped_us = 0;
    int child_pidfd = (int)syscall(SYS_pidfd_open, child, 0); // -1 before Linux 5.3: the timer alone
    while (g_capture_session.recording) {
        CaptureSessionUpdate update = capture_session_update();
        if (update.status != CAPTURE_STATUS_OK) {
            status_end(&status_line);
            // A recorder that died took the processes it followed with it (exit-kill:
            // they would fail without it), perhaps before its connection closed; one that
            // lives on, or that followed nothing (the system recorder), leaves them running.
            bool sigkilled = reaped && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
            bool recorder_gone = followed && (!reaped || sigkilled) &&
                                 process_ends_within(recorder, recorder_pidfd, RECORDER_EXIT_WAIT_MS);
            if (!reaped) {
                if (recorder_gone) process_ends_within(child, child_pidfd, COMMAND_KILL_WAIT_MS);
                reaped = waitpid(child, &wait_status, WNOHANG) == child;
                sigkilled = reaped && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
            }
            const char *fate = recorder_gone && sigkilled ? "the recorder stopped, and the command was ended with it"
                               : reaped ? "the command has ended, and what the recorder had not delivered of it is missing"
                                        : "the command goes on unrecorded";
            print_stderr("qrl: %v The recording ends here; %s.\n", capture_status_message(update.status), fate);
            break;
        }
        if (g_forward_signal) {
            if (!reaped) kill(child, g_forward_signal);
            g_forward_signal = 0;
        }
        U64 now = os_now_us();
        if (!reaped && waitpid(child, &wait_status, WNOHANG) == child) {
            reaped = true;
            reaped_us = now;
            // Waiting for the last events: Ctrl-C ends the wait.
            struct sigaction stop_waiting = {};
            stop_waiting.sa_handler = on_stop_waiting;
            sigaction(SIGINT, &stop_waiting, NULL);
            char ran_nothing = 0;
            if (read(answer[0], &ran_nothing, 1) == 1 && ran_nothing == 'n') {
                // The command could not be run: nothing was recorded, nothing will be.
                capture_session_stop();
                break;
            }
        }
        // The recording ends with the root's exit event, which comes once the recorder
        // has delivered everything before it; a recorder that lags (busy starting
        // another recording, say) delivers it late, never not at all.
        if (reaped && !said_waiting && now - reaped_us > EXIT_EVENT_NOTICE_US) {
            status_end(&status_line);
            print_stderr("qrl: the command has ended; waiting for the recorder to deliver its last events (Ctrl-C stops waiting)\n");
            said_waiting = true;
        }
        if (reaped && (now - reaped_us > EXIT_EVENT_WAIT_US || g_stop_waiting)) {
            status_end(&status_line);
            print_stderr("qrl: %s; the recording ends here, and what has not arrived is missing from it\n",
                         g_stop_waiting ? "stopped waiting for the recorder"
                                        : "the recorder did not deliver the end of the command within 60 s");
            capture.has_dropped_events = true;
            capture_session_stop();
            break;
        }
        if (status_line.active && now - last_status_us > STATUS_LINE_INTERVAL_US) {
            status_draw(&status_line, &capture);
            last_status_us = now;
        }
        wait_for_update(child_pidfd, reaped);
    }
    status_end(&status_line);
    close(answer[0]);
    if (child_pidfd >= 0) close(child_pidfd);
    if (recorder_pidfd >= 0) close(recorder_pidfd);
    while (!reaped) {
        if (g_forward_signal) {
            kill(child, g_forward_signal);
            g_forward_signal = 0;
        }
        pid_t r = waitpid(child, &wait_status, 0);
        if (r == child || (r < 0 && errno != EINTR)) reaped = true;
    }
    // Drain what is still queued so nothing recorded before the stop is lost.
    while (snoop_take()) {
    }
    g_capture_session.capture = NULL;

    I64 duration_ns = (I64)(os_now_us() - started_us) * 1000;
    int exit_status = exit_status_of_wait(wait_status);
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str saved_to = save_recording(scratch.arena, output_path, &capture, duration_ns);
    if (saved_to.count == 0) {
        if (report) report_print(&capture, str_lit("(not saved)"), stdout);
        exit_status = exit_status != 0 ? exit_status : 1;
    }
    capture_free(&capture);
    // The report reads the file as saved, as `qrl --report` would.
    if (report && saved_to.count > 0) report_print_file(saved_to, stdout);
    scratch_end(scratch);
    return exit_status;
}

// ---- Every process ---------------------------------------------------------------------------

static volatile sig_atomic_t g_stop_all;
static void on_stop_all(int) { g_stop_all = 1; }

int record_all(Str output_path, I64 seconds) {
    if (!output_writable(output_path)) return 1;
    struct sigaction stop = {};
    stop.sa_handler = on_stop_all;
    sigaction(SIGINT, &stop, NULL);
    sigaction(SIGTERM, &stop, NULL);
    sigaction(SIGHUP, &stop, NULL);

    snoop_init();
    Capture capture;
    memset(&capture, 0, sizeof(capture));
    g_capture_session.without_layout = true; // nothing shows it; opening the file lays it out
    U8 status = capture_session_start(&capture, 0);
    if (status != CAPTURE_STATUS_OK) {
        print_stderr("qrl: %v\n", capture_status_message(status));
        if (status == CAPTURE_STATUS_NEEDS_FULL_DISK_ACCESS) {
            print_stderr("qrl: recording every process needs the system recorder: run `qrl-extension --system` as root "
                         "(see Permissions in the README)\n");
        }
        capture_free(&capture);
        return 1;
    }
    U64 started_us = os_now_us();
    if (seconds > 0) print_stderr("qrl: recording every process for %lld s (Ctrl-C stops sooner)\n", (long long)seconds);
    else print_stderr("qrl: recording every process until Ctrl-C\n");
    StatusLine status_line;
    status_begin(&status_line);
    U64 last_status_us = 0;
    while (g_capture_session.recording && !g_stop_all) {
        CaptureSessionUpdate update = capture_session_update();
        if (update.status != CAPTURE_STATUS_OK) {
            status_end(&status_line);
            print_stderr("qrl: %v The recording ends here.\n", capture_status_message(update.status));
            break;
        }
        U64 now = os_now_us();
        if (seconds > 0 && now - started_us >= (U64)seconds * 1000000) break;
        if (status_line.active && now - last_status_us > STATUS_LINE_INTERVAL_US) {
            status_draw(&status_line, &capture);
            last_status_us = now;
        }
        usleep(UPDATE_INTERVAL_US);
    }
    status_end(&status_line);
    // What arrived before the stop still belongs to the recording.
    capture_session_update();
    capture_session_stop();
    while (snoop_take()) {
    }
    g_capture_session.capture = NULL;

    I64 duration_ns = (I64)(os_now_us() - started_us) * 1000;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    bool saved = save_recording(scratch.arena, output_path, &capture, duration_ns).count > 0;
    scratch_end(scratch);
    capture_free(&capture);
    return saved ? 0 : 1;
}

// ---- App mode ----------------------------------------------------------------------------

static char g_pipe_path[64];

static void remove_pipe(void) {
    if (g_pipe_path[0]) unlink(g_pipe_path);
    g_pipe_path[0] = 0;
}

static volatile sig_atomic_t g_interrupted;
static void on_interrupt(int signal_number) { g_interrupted = signal_number; }

// Starts `<directory>/quorlin URL` fully detached: a new session, standard streams on
// /dev/null, never waited for, so the window is never a child of the build.
static bool open_url_in_app(Str directory, const char *url) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str app = str_pushf(scratch.arena, "%v/quorlin", directory);
    bool ok = false;
    if (access((const char *)app.ptr, X_OK) != 0) {
        print_stderr("qrl: cannot start the Quorlin application (%#v): %s\n", app, strerror(errno));
        print_stderr("qrl: to record without the window, use: qrl -o FILE.qrl COMMAND...\n");
    } else {
        char *argv[] = {(char *)app.ptr, (char *)url, NULL};
        ok = os_spawn_detached(argv, NULL, 0);
        if (!ok) print_stderr("qrl: cannot start the Quorlin application: %s\n", strerror(errno));
    }
    scratch_end(scratch);
    return ok;
}

// The pid of the recorder that traces this process for the window: the one listening
// on the system socket or on this user's, whichever is our tracer (0 when neither).
static I32 app_recorder_pid(void) {
    I32 tracer = os_trace_tracer_pid();
    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str user_socket = str_empty(), error;
    ipc_user_socket_path(scratch.arena, &user_socket, &error);
    Str sockets[] = {str_lit(IPC_SYSTEM_SOCKET_PATH), user_socket};
    I32 found = 0;
    for (Str socket : sockets) {
        if (socket.count == 0 || tracer <= 0) continue;
        int fd = ipc_connect(socket);
        IpcPeer peer;
        if (fd >= 0 && ipc_peer_credentials(fd, &peer) && peer.pid == tracer) found = tracer;
        if (fd >= 0) close(fd);
        if (found) break;
    }
    scratch_end(scratch);
    return found;
}

// Creates the continue pipe, replacing a stale pipe of ours; anything else there is an error.
static bool create_continue_pipe(const char *path) {
    for (int attempt = 0; attempt < 2; attempt++) {
        if (mkfifo(path, 0600) == 0) return true;
        if (errno != EEXIST) break;
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != getuid()) {
            print_stderr("qrl: %s exists and is not a pipe of this user; remove it and try again\n", path);
            return false;
        }
        unlink(path);
    }
    print_stderr("qrl: cannot create the pipe %s: %s\n", path, strerror(errno));
    return false;
}

int record_with_app(char **command) {
    snprintf(g_pipe_path, sizeof(g_pipe_path), "/tmp/.qrl-continue-%lld", (long long)getpid());
    if (!create_continue_pipe(g_pipe_path)) {
        g_pipe_path[0] = 0;
        return 1;
    }
    atexit(remove_pipe);
    struct sigaction interrupt = {};
    interrupt.sa_handler = on_interrupt;
    sigaction(SIGINT, &interrupt, NULL);
    sigaction(SIGTERM, &interrupt, NULL);
    sigaction(SIGHUP, &interrupt, NULL);

    int fd = open(g_pipe_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        print_stderr("qrl: cannot open the pipe %s: %s\n", g_pipe_path, strerror(errno));
        return 1;
    }
    os_trace_allow_tracing();

    ArenaTemp scratch = scratch_begin(NULL, 0);
    Str directory = os_program_directory(scratch.arena);
    char url[64];
    snprintf(url, sizeof(url), "quorlin://record?pid=%lld", (long long)getpid());
    if (!open_url_in_app(directory, url)) {
        scratch_end(scratch);
        return 1;
    }

    char answer = 0;
    U64 deadline = os_now_us() + (U64)APP_ANSWER_TIMEOUT_MS * 1000;
    for (;;) {
        if (g_interrupted) {
            print_stderr("\nqrl: interrupted while waiting for Quorlin; nothing was run\n");
            return 128 + g_interrupted;
        }
        U64 now = os_now_us();
        if (now >= deadline) break;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, (int)((deadline - now) / 1000) + 1);
        if (ready > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(fd, &answer, 1);
            if (n == 1) break;
        }
        if (ready > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) usleep(10000); // writer left without a byte
    }
    close(fd);
    remove_pipe();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);

    if (answer == 'y') {
        // Not traced after a yes: the window's recorder is the system one, which stops
        // nothing and needs no filter.
        if (os_trace_tracer_pid() != 0) {
            OsTraceFilterResult filter = os_trace_install_filter(app_recorder_pid(), OS_TRACE_READS_LISTENER);
            filter_report(filter, errno);
        }
        int status = exec_command(command);
        // The end item first, so that an older window still reads an end request.
        char end_url[64];
        snprintf(end_url, sizeof(end_url), "quorlin://record?end=1&pid=%lld", (long long)getpid());
        open_url_in_app(directory, end_url);
        scratch_end(scratch);
        return status;
    }
    scratch_end(scratch);
    if (answer == 'n') {
        print_stderr("qrl: Quorlin could not start recording; nothing was run\n");
        print_stderr("qrl: to record without the window, use: qrl -o FILE.qrl COMMAND...\n");
    } else {
        print_stderr("qrl: Quorlin did not answer within %d seconds; nothing was run\n", APP_ANSWER_TIMEOUT_MS / 1000);
    }
    return 1;
}
