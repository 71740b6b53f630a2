// The private X server, xdotool and xwd runs, and the XWD decoder: see x_display.h.
#include "support/x_display.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "draw/draw_offscreen.h"

// The DISPLAY value x_display_setenv set last; x_run runs nothing unless DISPLAY
// still has it, so a harness bug cannot click on a developer's desktop.
static char g_x_display_set[16];

// ---- Processes -----------------------------------------------------------------------

static long long now_ms(void) {
    struct timespec t;
    // The monotonic clock does not jump when the system time is set, so deadlines computed as
    // `now_ms() + timeout` stay true.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void sleep_ms(int ms) {
    // Splits the wait into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns. An
    // interrupted nanosleep writes the time left back into `t`, so the loop sleeps only the
    // remainder.
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// A descriptor that becomes readable when the child ends; -1 on kernels without
// pidfd_open, where the waits below poll instead.
static int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Called by number, so a libc without a wrapper will do. A running kernel that lacks the call
    // also gives -1 here, which callers treat like the branch below.
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

// Reaps the child if it has ended by `deadline`; false, with it still running, if not.
static bool wait_until(pid_t pid, int pidfd, long long deadline, int *status) {
    // The child is checked before the clock, so one that has already ended is reaped even when the
    // deadline has passed. A waitpid error other than EINTR also returns true, because there is
    // nothing left to wait for; `status` then keeps the caller's value.
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            // The result of poll does not matter: child exit, timeout and signal all lead back to
            // waitpid, which decides.
            poll(&p, 1, (int)left);
        } else {
            // Without a pidfd the child is looked at every 5 ms, or sooner when less than that is
            // left.
            sleep_ms(left < 5 ? (int)left : 5);
        }
    }
}

// Blocks without a limit, so it is used only after SIGKILL has been sent.
static void reap(pid_t pid, int *status) {
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// Runs in a freshly forked child: dies with the thread that forked it, which is the
// test's, so a crashed test leaves nothing running.
static void child_dies_with_parent(pid_t parent) {
    // The setting survives execve, so it still holds once the tool or server runs, but processes
    // that one forks do not inherit it.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) _exit(126); // the parent ended before prctl took effect
}

// Runs in a freshly forked child once its standard descriptors are set: closes every
// descriptor from `first` on, so that no pipe of the test stays open in a server or a
// tool (a test reading to the end of one would wait for them).
static void child_close_from(int first) {
    // On kernels without close_range the call fails and the loop closes the descriptors up to 4095
    // one by one; closing a number that is not open only returns an error.
    if (close_range((unsigned)first, ~0u, 0) != 0) {
        for (int fd = first; fd < 4096; fd++) close(fd);
    }
}

static void child_say(const char *a, const char *b) {
    // Only async-signal-safe calls after fork.
    (void)!write(2, a, strlen(a));
    (void)!write(2, b, strlen(b));
    (void)!write(2, "\n", 1);
}

// Walks PATH by hand so that a missing tool can be reported before anything is forked. Empty
// entries, as in "/bin::/usr/bin", are skipped, and so are candidates that do not fit the buffer.
bool x_have_program(const char *program) {
    const char *path = getenv("PATH");
    if (!path) path = "/usr/bin:/bin";
    char candidate[4096];
    while (*path) {
        size_t len = strcspn(path, ":");
        if (len > 0 &&
            snprintf(candidate, sizeof(candidate), "%.*s/%s", (int)len, path, program) < (int)sizeof(candidate)) {
            struct stat st;
            // A searchable directory also passes access(X_OK), hence the test for a regular file.
            if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) return true;
        }
        path += len;
        if (*path == ':') path++;
    }
    return false;
}

// What a run's standard output goes into: a fixed buffer (the rest dropped) or a
// growing one.
struct RunOutput {
    // `len` leaves out the terminating zero and `cap` includes it. A `cap` of 0 with `grows` false
    // means that the output is read and thrown away.
    char *data;
    size_t len, cap;
    bool grows;
};

static void output_append(RunOutput *o, const char *bytes, size_t n) {
    // The extra byte is for the terminating zero. With 60000 bytes held in 65536 and 10000 more
    // coming, 70001 are needed, so the capacity doubles to 131072.
    if (o->grows && o->len + n + 1 > o->cap) {
        size_t cap = o->cap ? o->cap : 65536;
        while (o->len + n + 1 > cap) cap *= 2;
        char *data = (char *)realloc(o->data, cap);
        if (!data) return;
        o->data = data;
        o->cap = cap;
    }
    if (o->cap == 0) return;
    // A fixed buffer takes what fits and drops the rest: with a capacity of 8 and 5 bytes held, 2
    // more go in and the last byte stays for the zero.
    size_t room = o->cap - 1 - o->len;
    if (n > room) n = room;
    memcpy(o->data + o->len, bytes, n);
    o->len += n;
    o->data[o->len] = 0;
}

// Forks the tool, collects its standard output until it closes the pipe, exits or runs out of
// time, and returns its exit status, 128 plus the signal that ended it, or -1 if it could not be
// started or was killed for taking too long. Standard error is left alone, so the tool's own
// messages appear in the test's output.
static int run_program(const char *const *argv, RunOutput *o, int timeout_ms) {
    // Done before any early return, so a caller with a buffer finds an empty string there even
    // when nothing was run.
    if (o->cap > 0) o->data[0] = 0;
    const char *display = getenv("DISPLAY");
    // Both halves matter: a display must have been set up, and DISPLAY must still name it. A test
    // that changed DISPLAY afterwards is refused here as well.
    if (!g_x_display_set[0] || !display || strcmp(display, g_x_display_set) != 0) {
        fprintf(stderr, "x_run: %s: no private X display is set up (x_display_start)\n", argv[0]);
        return -1;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before fork so that the child can tell whether its parent is still the same process.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        child_dies_with_parent(parent);
        setpgid(0, 0); // a timeout then ends whatever it started too
        dup2(null_fd, 0);
        // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec while
        // the originals do not.
        dup2(pipe_fds[1], 1);
        child_close_from(3);
        execvp(argv[0], (char *const *)argv);
        child_say("x_run: cannot run ", argv[0]);
        // 127 is the shell's status for a command that cannot be run. _exit skips the stdio
        // buffers and exit handlers the child inherited from the test.
        _exit(127);
    }
    // As long as the parent held the write end open, the read below would never reach end of file.
    close(pipe_fds[1]);
    if (null_fd >= 0) close(null_fd);
    if (pid < 0) {
        close(pipe_fds[0]);
        return -1;
    }
    // Lets the inner loop drain the pipe until EAGAIN instead of blocking in read. It affects only
    // this end; the child's writes still block when the pipe is full.
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    int pidfd = open_pidfd(pid);
    long long deadline = now_ms() + timeout_ms;
    bool eof = false, exited = false, timed_out = false;
    int status = 0;
    char buffer[65536];
    // Exit has to end the loop too: if the tool left a process behind that holds the pipe open,
    // end of file might not come before the deadline.
    while (!eof && !exited) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd p[2] = {{pipe_fds[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        // With a pidfd, poll wakes by itself when the child ends. Without one it may sleep 5 ms at
        // most, so that the waitpid below notices the exit soon.
        int wait = pidfd >= 0 ? (int)left : (left < 5 ? (int)left : 5);
        poll(p, pidfd >= 0 ? 2 : 1, wait);
        for (;;) {
            ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
            if (n > 0) {
                output_append(o, buffer, (size_t)n);
                continue;
            }
            // EAGAIN means the pipe is empty for now: it leaves the inner loop without setting
            // `eof`. EINTR does neither and retries the read. Any other error counts as the end of
            // the output.
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
            if (n == 0 || errno != EINTR) break;
        }
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) exited = true;
    }
    if (exited && !eof) {
        // Whatever it wrote is in the pipe by now; a process it left running may hold
        // the pipe open, so take what is there and no more.
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) output_append(o, buffer, (size_t)n);
    }
    // Reached when the child closed its output but still runs; it gets what is left of the same
    // deadline, not a fresh one.
    if (!exited && !timed_out && !wait_until(pid, pidfd, deadline, &status)) timed_out = true;
    if (timed_out) {
        // The negative pid addresses the whole process group. The second kill covers a child that
        // has not reached its setpgid yet, when that group does not exist.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        reap(pid, &status);
        fprintf(stderr, "x_run: %s took longer than %d ms and was killed\n", argv[0], timeout_ms);
    }
    close(pipe_fds[0]);
    if (pidfd >= 0) close(pidfd);
    if (timed_out) return -1;
    // A run ended by SIGSEGV (11) gives 139, which keeps it apart from ordinary exit codes and
    // from the -1 of a run that failed here.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Returns what run_program returns. With `out` NULL the capacity is 0: the output is still read,
// so the tool cannot block on a full pipe, but nothing is kept.
int x_run(const char *const *argv, char *out, size_t out_cap, int timeout_ms) {
    RunOutput o = {out, 0, out ? out_cap : 0, false};
    return run_program(argv, &o, timeout_ms);
}

// ---- The server ----------------------------------------------------------------------

// An .Xauthority entry (big-endian lengths) for any address and any display number, so
// the file can be written before Xvfb picks its number.
static bool write_cookie_file(const char *path) {
    unsigned char cookie[16];
    // A fresh random cookie for each server; a client must present the same bytes, which it finds
    // through XAUTHORITY.
    if (getrandom(cookie, sizeof(cookie), 0) != (ssize_t)sizeof(cookie)) return false;
    static const char name[] = "MIT-MAGIC-COOKIE-1";
    unsigned char entry[64];
    size_t n = 0;
    entry[n++] = 0xff; // FamilyWild
    entry[n++] = 0xff;
    for (int empty = 0; empty < 2; empty++) { // address, display number
        entry[n++] = 0;
        entry[n++] = 0;
    }
    // Each length is two bytes, high byte first, and these are below 256, so the high byte is 0.
    // The entry comes to 2 + 2 + 2 + 2 + 18 + 2 + 16 = 44 bytes of the 64.
    entry[n++] = 0;
    entry[n++] = sizeof(name) - 1;
    memcpy(entry + n, name, sizeof(name) - 1);
    n += sizeof(name) - 1;
    entry[n++] = 0;
    entry[n++] = sizeof(cookie);
    memcpy(entry + n, cookie, sizeof(cookie));
    n += sizeof(cookie);
    // Mode 0600 because the cookie is the key to the display.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, entry, n) == (ssize_t)n;
    // close stands first so that the descriptor is released even when the write fell short.
    return close(fd) == 0 && ok;
}

// Prints the first 2047 bytes of the log. It has to run before remove_dir, which deletes the file.
static void print_server_log(const XDisplay *d) {
    char path[128];
    snprintf(path, sizeof(path), "%s/xvfb.log", d->dir);
    FILE *f = fopen(path, "r");
    if (!f) return;
    char text[2048];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = 0;
    if (n > 0) fprintf(stderr, "Xvfb said:\n%s\n", text);
}

// rmdir removes only an empty directory, so the log and the cookie file go first. Unlinking one
// that was not created yet just fails, which suits a start that stopped halfway. Clearing `dir`
// turns a second call into a no-op.
static void remove_dir(XDisplay *d) {
    if (!d->dir[0]) return;
    char path[128];
    snprintf(path, sizeof(path), "%s/xvfb.log", d->dir);
    unlink(path);
    unlink(d->auth);
    rmdir(d->dir);
    d->dir[0] = 0;
}

static char *save_env(const char *name) {
    const char *value = getenv(name);
    // NULL records that the variable was not set, which is different from set but empty;
    // restore_env unsets it in that case.
    return value ? strdup(value) : NULL;
}

static void restore_env(const char *name, char **saved) {
    if (*saved) {
        setenv(name, *saved, 1);
    } else {
        unsetenv(name);
    }
    free(*saved);
    *saved = NULL;
}

// Points this process, and what it starts from now on, at the private display. The Wayland
// variable is removed so that a program which prefers Wayland does not open its window in the
// developer's session. The earlier values are not saved here; x_display_start does that before
// calling.
void x_display_setenv(const XDisplay *d) {
    setenv("DISPLAY", d->name, 1);
    setenv("XAUTHORITY", d->auth, 1);
    unsetenv("WAYLAND_DISPLAY");
    // This is the value run_program and open_private_display compare with DISPLAY before they do
    // anything.
    snprintf(g_x_display_set, sizeof(g_x_display_set), "%s", d->name);
}

// Starts Xvfb in a directory of its own, waits for it to report the display number, and then
// switches the environment to it. On failure the reason is printed, the environment is left as it
// was, and the directory and any process are gone.
bool x_display_start(XDisplay *d, int width, int height) {
    // With everything zero, x_display_stop can be called at whatever point the start fails: pid 0
    // means no process and an empty name means no environment to restore.
    memset(d, 0, sizeof(*d));
    if (!x_have_program("Xvfb")) {
        fprintf(stderr, "x_display_start: Xvfb is not installed (Debian: xvfb)\n");
        return false;
    }
    snprintf(d->dir, sizeof(d->dir), "/tmp/qrl-x-XXXXXX");
    if (!mkdtemp(d->dir)) {
        fprintf(stderr, "x_display_start: cannot make a directory: %s\n", strerror(errno));
        // mkdtemp failed, so no directory belongs to us; the leftover name must not reach
        // remove_dir.
        d->dir[0] = 0;
        return false;
    }
    snprintf(d->auth, sizeof(d->auth), "%s/auth", d->dir);
    if (!write_cookie_file(d->auth)) {
        fprintf(stderr, "x_display_start: cannot write %s: %s\n", d->auth, strerror(errno));
        remove_dir(d);
        return false;
    }
    char log_path[128];
    snprintf(log_path, sizeof(log_path), "%s/xvfb.log", d->dir);
    int log_fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int ready[2];
    // The pipe is made last, so when this condition holds there is no pipe end to close, only the
    // two files.
    if (log_fd < 0 || null_fd < 0 || pipe2(ready, O_CLOEXEC) != 0) {
        fprintf(stderr, "x_display_start: %s\n", strerror(errno));
        if (log_fd >= 0) close(log_fd);
        if (null_fd >= 0) close(null_fd);
        remove_dir(d);
        return false;
    }
    // Everything the child needs is made before fork: after it, only exec-safe calls.
    char screen[48];
    snprintf(screen, sizeof(screen), "%dx%dx24", width, height);
    // -noreset: the server would otherwise reset whenever its last client leaves,
    // between two xdotool runs. -br: a black root window, the same on every version.
    const char *argv[] = {"Xvfb", "-screen", "0",     screen,       "-nolisten", "tcp", "-noreset",
                          "-br",  "-auth",   d->auth, "-displayfd", "3",         NULL};
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        child_dies_with_parent(parent);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        // The one descriptor Xvfb keeps besides them, as fd 3.
        if (ready[1] == 3) {
            // dup2 of a descriptor onto itself changes nothing and would leave close-on-exec set,
            // so the flag is cleared by hand and Xvfb still finds fd 3 after the exec.
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(ready[1], 3);
        }
        child_close_from(4);
        execvp(argv[0], (char *const *)argv);
        child_say("x_display_start: cannot run ", argv[0]);
        _exit(127);
    }
    // With the parent's copy closed, Xvfb holds the last write end, and its early death shows up
    // below as end of file instead of a ten-second wait.
    close(ready[1]);
    close(log_fd);
    close(null_fd);
    if (pid < 0) {
        fprintf(stderr, "x_display_start: fork: %s\n", strerror(errno));
        close(ready[0]);
        remove_dir(d);
        return false;
    }
    d->pid = pid;
    // Xvfb writes its display number and a newline once it accepts connections.
    char number[16] = {0};
    size_t got = 0;
    long long deadline = now_ms() + 10000;
    const char *why = NULL;
    // The number may arrive in pieces, so reading goes on until a newline has been seen.
    while (!why && !memchr(number, '\n', got)) {
        long long left = deadline - now_ms();
        struct pollfd p = {ready[0], POLLIN, 0};
        // Once the deadline has passed, 0 stands in for a poll that timed out, and both cases
        // share the message below.
        int polled = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            why = "Xvfb did not report a display within 10 s";
            break;
        }
        // One byte is held back so that the text stays zero-terminated for strtol.
        ssize_t n = read(ready[0], number + got, sizeof(number) - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) why = "Xvfb ended before it was ready";
        if (n > 0) got += (size_t)n;
        if (got == sizeof(number) - 1 && !memchr(number, '\n', got)) why = "Xvfb reported no display number";
    }
    close(ready[0]);
    char *end = NULL;
    long n = why ? -1 : strtol(number, &end, 10);
    // Accepts only digits followed directly by the newline: "99\n" gives 99 with `end` at the
    // newline, while an empty line or "9x\n" is refused.
    if (!why && (end == number || *end != '\n' || n < 0)) why = "Xvfb reported no display number";
    if (why) {
        fprintf(stderr, "x_display_start: %s\n", why);
        // The log is printed before x_display_stop, which deletes it together with the directory.
        print_server_log(d);
        x_display_stop(d);
        return false;
    }
    d->number = (int)n;
    snprintf(d->name, sizeof(d->name), ":%d", d->number);
    d->width = width;
    d->height = height;
    // Saved only after the last point of failure and before x_display_setenv overwrites them.
    // x_display_stop takes over these copies and frees them.
    d->saved_display = save_env("DISPLAY");
    d->saved_xauthority = save_env("XAUTHORITY");
    d->saved_wayland = save_env("WAYLAND_DISPLAY");
    x_display_setenv(d);
    return true;
}

// Also cleans up a start that failed halfway. The server goes first, then the environment is put
// back, then the files are removed.
void x_display_stop(XDisplay *d) {
    if (d->pid > 0) {
        // SIGTERM lets it remove its socket and lock file.
        int status = 0;
        int pidfd = open_pidfd(d->pid);
        kill(d->pid, SIGTERM);
        // Five seconds to end in an orderly way, then SIGKILL. Either way the child is reaped and
        // leaves no zombie.
        if (!wait_until(d->pid, pidfd, now_ms() + 5000, &status)) {
            kill(d->pid, SIGKILL);
            reap(d->pid, &status);
        }
        if (pidfd >= 0) close(pidfd);
    }
    // The name is filled in only by a successful start, so a failed one leaves the caller's
    // variables untouched.
    if (d->name[0]) {
        // The guard is cleared only if it still names this display; another one may have been made
        // current with x_display_setenv since.
        if (strcmp(g_x_display_set, d->name) == 0) g_x_display_set[0] = 0;
        restore_env("DISPLAY", &d->saved_display);
        restore_env("XAUTHORITY", &d->saved_xauthority);
        restore_env("WAYLAND_DISPLAY", &d->saved_wayland);
    }
    remove_dir(d);
    // Makes a second stop harmless: no pid to signal, no name to restore, no directory to remove.
    memset(d, 0, sizeof(*d));
}

// ---- Windows ---------------------------------------------------------------------------

// How many top-level windows are titled exactly `name`, the first of them in `first`;
// -1 when the list cannot be read. The list comes from xwininfo: xdotool's search
// misses windows whose title is only set as UTF-8 (SDL's dialogs).
static int search_windows(const char *name, unsigned long *first) {
    const char *argv[] = {"xwininfo", "-root", "-children", NULL};
    // Static to keep 64 KiB off the stack, so two threads must not search at once. Output beyond
    // the buffer is dropped.
    static char out[1 << 16];
    int status = x_run(argv, out, sizeof(out), X_TIMEOUT_MS);
    if (status != 0) return -1;
    size_t length = strlen(name);
    int count = 0;
    *first = 0;
    // Cuts the output into lines in place by overwriting each newline with a zero.
    for (char *line = out; *line;) {
        char *end = strchr(line, '\n');
        if (end) *end = 0;
        char *p = line + strspn(line, " ");
        if (strncmp(p, "0x", 2) == 0) {
            char *rest = NULL;
            unsigned long id = strtoul(p, &rest, 16);
            // A line looks like `0x200003 "qrl": (...)`. Requiring the closing quote and colon
            // right after the name makes the match exact: searching for qrl does not find a window
            // titled "qrl 2".
            if (rest && strncmp(rest, " \"", 2) == 0 && strncmp(rest + 2, name, length) == 0 &&
                strncmp(rest + 2 + length, "\":", 2) == 0) {
                if (count++ == 0) *first = id;
            }
        }
        if (!end) break;
        line = end + 1;
    }
    return count;
}

// The search comes before the clock, so a timeout of 0 still looks once. A list that could not be
// read (-1) is retried like an empty one; 0 means not found in time.
unsigned long x_find_window(const char *name, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        unsigned long window = 0;
        if (search_windows(name, &window) > 0) return window;
        if (now_ms() >= deadline) return 0;
        sleep_ms(20);
    }
}

int x_count_windows(const char *name) {
    unsigned long first = 0;
    // Passes -1 through when the list cannot be read, so a caller can tell that from no such
    // window.
    return search_windows(name, &first);
}

// "NAME=value" lines of xdotool's --shell output.
static bool shell_value(const char *out, const char *key, int *value) {
    size_t len = strlen(key);
    for (const char *line = out; *line;) {
        // The "=" directly after the key keeps "X" from matching a longer name that begins with X.
        if (strncmp(line, key, len) == 0 && line[len] == '=') {
            char *end = NULL;
            long v = strtol(line + len + 1, &end, 10);
            // strtol consumed nothing, so the value is not a number.
            if (end == line + len + 1) return false;
            *value = (int)v;
            return true;
        }
        const char *next = strchr(line, '\n');
        if (!next) break;
        line = next + 1;
    }
    return false;
}

static void format_id(unsigned long window, char *text, size_t cap) { snprintf(text, cap, "%lu", window); }

bool x_window_geometry(unsigned long window, int *x, int *y, int *w, int *h) {
    char id[32], out[512];
    format_id(window, id, sizeof(id));
    const char *argv[] = {"xdotool", "getwindowgeometry", "--shell", id, NULL};
    if (x_run(argv, out, sizeof(out), X_TIMEOUT_MS) != 0) return false;
    // Stops at the first missing value; after false some of the outputs may already be set, so
    // none should be used.
    return shell_value(out, "X", x) && shell_value(out, "Y", y) && shell_value(out, "WIDTH", w) &&
           shell_value(out, "HEIGHT", h);
}

bool x_focus(unsigned long window) {
    char id[32];
    format_id(window, id, sizeof(id));
    // --sync makes xdotool wait until the window has the focus, so that keys sent by the next run
    // go there. If it never gets it, the timeout of x_run ends the wait.
    const char *argv[] = {"xdotool", "windowfocus", "--sync", id, NULL};
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

// ---- Windows through Xlib --------------------------------------------------------------

// A window that went away between the listing and a question about it is an X error,
// whose default handler ends the whole process: here it only fails that question.
static int ignore_x_error(Display *, XErrorEvent *) { return 0; }

// A connection to the private display; NULL (with the reason printed) when none is set up,
// so that nothing here ever reaches a developer's desktop.
static Display *open_private_display(const char *who) {
    const char *display = getenv("DISPLAY");
    if (!g_x_display_set[0] || !display || strcmp(display, g_x_display_set) != 0) {
        fprintf(stderr, "%s: no private X display is set up (x_display_start)\n", who);
        return NULL;
    }
    // The handler applies to the whole process and stays in place after the connection is closed.
    XSetErrorHandler(ignore_x_error);
    Display *dpy = XOpenDisplay(display);
    if (!dpy) fprintf(stderr, "%s: cannot connect to %s\n", who, display);
    return dpy;
}

// The property as bytes (8-bit formats) or 32-bit values (which Xlib hands out as longs);
// NULL when the window lacks it. XFree the result.
static unsigned char *window_property(Display *dpy, Window window, const char *name, Atom type, unsigned long *count) {
    Atom actual_type;
    int format;
    unsigned long items = 0, after;
    unsigned char *data = NULL;
    *count = 0;
    // The length limit counts 32-bit units, so up to 256 KiB are read. Passing False to
    // XInternAtom creates the atom if the server does not know the name yet.
    if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 65536, False, type, &actual_type, &format,
                           &items, &after, &data) != Success) {
        return NULL;
    }
    // The call also reports success when the property is missing or has another type, so the type
    // that came back must be compared. Data Xlib allocated all the same is freed here.
    if (!data || actual_type == None || (type != AnyPropertyType && actual_type != type)) {
        if (data) XFree(data);
        return NULL;
    }
    *count = items;
    return data;
}

static pid_t window_pid(Display *dpy, Window window) {
    unsigned long count = 0;
    unsigned char *data = window_property(dpy, window, "_NET_WM_PID", XA_CARDINAL, &count);
    // Format 32 values come as an array of unsigned long, 8 bytes each on 64-bit Linux, so the
    // cast must be to that type. 0 means that the window states no pid.
    pid_t pid = data && count == 1 ? (pid_t)((unsigned long *)data)[0] : 0;
    if (data) XFree(data);
    return pid;
}

static bool window_viewable(Display *dpy, Window window) {
    XWindowAttributes attributes;
    // XGetWindowAttributes returns 0 for a window that has just gone away, which counts as not
    // viewable. IsViewable requires the window and all its ancestors to be mapped.
    return XGetWindowAttributes(dpy, window, &attributes) && attributes.map_state == IsViewable;
}

// The top-level windows in stacking order, bottom first (XFree them); their number in `count`.
static Window *top_level_windows(Display *dpy, unsigned int *count) {
    Window root, parent, *children = NULL;
    *count = 0;
    // NULL stands for a failed query as well as for no windows; `count` is then 0, so callers loop
    // zero times.
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, count)) return NULL;
    return children;
}

unsigned long x_find_window_of_pid(pid_t pid, int timeout_ms) {
    Display *dpy = open_private_display("x_find_window_of_pid");
    if (!dpy) return 0;
    long long deadline = now_ms() + timeout_ms;
    unsigned long found = 0;
    // One connection serves all the rounds. A window that exists but is not mapped yet is passed
    // over and seen again 20 ms later.
    for (;;) {
        unsigned int count = 0;
        Window *windows = top_level_windows(dpy, &count);
        // `!found` stops at the first match, the lowest in the stacking order when the process has
        // several windows.
        for (unsigned int i = 0; i < count && !found; i++) {
            if (window_pid(dpy, windows[i]) == pid && window_viewable(dpy, windows[i])) found = windows[i];
        }
        if (windows) XFree(windows);
        if (found || now_ms() >= deadline) break;
        sleep_ms(20);
    }
    XCloseDisplay(dpy);
    return found;
}

int x_count_viewable_windows(void) {
    Display *dpy = open_private_display("x_count_viewable_windows");
    if (!dpy) return -1;
    unsigned int count = 0;
    Window *windows = top_level_windows(dpy, &count);
    int viewable = 0;
    // Each viewable window adds 1 (true). The -1 above means no connection, which is not the same
    // as 0 windows.
    for (unsigned int i = 0; i < count; i++) viewable += window_viewable(dpy, windows[i]);
    if (windows) XFree(windows);
    XCloseDisplay(dpy);
    return viewable;
}

bool x_window_title(unsigned long window, char *title, size_t cap) {
    if (cap > 0) title[0] = 0;
    Display *dpy = open_private_display("x_window_title");
    if (!dpy) return false;
    unsigned long count = 0;
    // The UTF-8 title is preferred; the older WM_NAME, in whatever encoding it has, is read only
    // when that one is missing.
    unsigned char *data = window_property(dpy, window, "_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False), &count);
    if (!data) data = window_property(dpy, window, "WM_NAME", AnyPropertyType, &count);
    bool ok = data != NULL && cap > 0;
    // The precision bounds the read to the property's length, and `cap` bounds the write, so a
    // long title is cut to `cap` - 1 bytes.
    if (ok) snprintf(title, cap, "%.*s", (int)count, (const char *)data);
    if (data) XFree(data);
    XCloseDisplay(dpy);
    return ok;
}

// Asks the window to close the way a window manager does when its close button is clicked, so the
// program runs its own closing code. True means that the request was sent, not that the window is
// gone.
bool x_close_window(unsigned long window) {
    Display *dpy = open_private_display("x_close_window");
    if (!dpy) return false;
    XEvent event;
    memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask, the event goes to the client that created the window.
    bool sent = XSendEvent(dpy, window, False, NoEventMask, &event) != 0;
    // Makes sure the server has handled the event before the connection closes.
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return sent;
}

bool x_resize_window(unsigned long window, int width, int height) {
    char id[32], w[16], h[16];
    snprintf(id, sizeof(id), "%lu", window);
    snprintf(w, sizeof(w), "%d", width);
    snprintf(h, sizeof(h), "%d", height);
    const char *argv[] = {"xdotool", "windowsize", "--sync", id, w, h, NULL};
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

// ---- Input ---------------------------------------------------------------------------

// Appends xdotool's "mousemove" to (x, y) relative to `window` (or the screen).
static void add_move(const char **argv, int *n, unsigned long window, char *id, char *xs, char *ys, int x, int y) {
    // The 16 and 32 are the sizes of the caller's buffers. `argv` keeps only pointers to them, so
    // they must live until x_run returns, and every move in one command needs a set of its own.
    snprintf(xs, 16, "%d", x);
    snprintf(ys, 16, "%d", y);
    argv[(*n)++] = "mousemove";
    // Adds 5 arguments with a window and 3 without; the callers' arrays are sized for the larger
    // number.
    if (window) {
        format_id(window, id, 32);
        argv[(*n)++] = "--window";
        argv[(*n)++] = id;
    }
    argv[(*n)++] = xs;
    argv[(*n)++] = ys;
}

bool x_mouse_move(unsigned long window, int x, int y) {
    char id[32], xs[16], ys[16];
    const char *argv[16] = {"xdotool"};
    int n = 1;
    add_move(argv, &n, window, id, xs, ys, x, y);
    argv[n] = NULL;
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

bool x_click_button(unsigned long window, int x, int y, int button) {
    char id[32], xs[16], ys[16], b[16];
    // Move and click go into one xdotool run, so no other command of the test comes between them.
    // The longest form takes 9 entries with the final NULL.
    const char *argv[16] = {"xdotool"};
    int n = 1;
    add_move(argv, &n, window, id, xs, ys, x, y);
    snprintf(b, sizeof(b), "%d", button);
    argv[n++] = "click";
    argv[n++] = b;
    argv[n] = NULL;
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

bool x_click(unsigned long window, int x, int y) { return x_click_button(window, x, y, 1); }

bool x_drag(unsigned long window, int x0, int y0, int x1, int y1) {
    // Two sets of buffers, because both moves stand in the same argument list.
    char id0[32], x0s[16], y0s[16], id1[32], x1s[16], y1s[16];
    const char *argv[24] = {"xdotool"};
    int n = 1;
    add_move(argv, &n, window, id0, x0s, y0s, x0, y0);
    argv[n++] = "mousedown";
    argv[n++] = "1";
    add_move(argv, &n, window, id1, x1s, y1s, x1, y1);
    argv[n++] = "mouseup";
    argv[n++] = "1";
    argv[n] = NULL;
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

bool x_wheel(unsigned long window, int x, int y, int button, int steps) {
    char id[32], xs[16], ys[16], b[16], n_steps[16];
    const char *argv[24] = {"xdotool"};
    int n = 1;
    add_move(argv, &n, window, id, xs, ys, x, y);
    // X reports the wheel as buttons: 4 is up and 5 is down. One step is one click, repeated below
    // without a delay.
    snprintf(b, sizeof(b), "%d", button);
    snprintf(n_steps, sizeof(n_steps), "%d", steps);
    argv[n++] = "click";
    argv[n++] = "--repeat";
    argv[n++] = n_steps;
    argv[n++] = "--delay";
    argv[n++] = "0";
    argv[n++] = b;
    argv[n] = NULL;
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

// The key stays down after xdotool has exited, until x_key_up releases it. With `window` 0 it goes
// to whatever has the focus.
bool x_key_down(unsigned long window, const char *key) {
    if (window && !x_focus(window)) return false;
    const char *argv[] = {"xdotool", "keydown", key, NULL};
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

bool x_key_up(const char *key) {
    const char *argv[] = {"xdotool", "keyup", key, NULL};
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

bool x_key(unsigned long window, const char *keys) {
    if (window && !x_focus(window)) return false;
    // strtok_r writes into its input, so the keys are split in a copy.
    char copy[512];
    snprintf(copy, sizeof(copy), "%s", keys);
    const char *argv[40] = {"xdotool", "key"};
    int n = 2;
    // Slots 2 to 38 hold up to 37 keys, and slot 39 is left for the NULL.
    for (char *save = NULL, *k = strtok_r(copy, " ", &save); k && n < 39; k = strtok_r(NULL, " ", &save)) {
        argv[n++] = k;
    }
    argv[n] = NULL;
    // A string without a key leaves `n` at 2 and gives false without running xdotool.
    return n > 2 && x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

bool x_type_text(unsigned long window, const char *text) {
    if (window && !x_focus(window)) return false;
    // The "--" ends the options, so a text that starts with a dash is typed, not parsed.
    const char *argv[] = {"xdotool", "type", "--", text, NULL};
    return x_run(argv, NULL, 0, X_TIMEOUT_MS) == 0;
}

// ---- Screenshots ---------------------------------------------------------------------

bool x_screenshot(unsigned long window, XImageRGBA *out) {
    // Zeroed first so that x_image_free can be called after a failure too. On success the pixels
    // belong to the caller, who releases them with x_image_free.
    memset(out, 0, sizeof(*out));
    char id[32];
    snprintf(id, sizeof(id), "0x%lx", window);
    const char *by_id[] = {"xwd", "-silent", "-id", id, NULL};
    const char *root[] = {"xwd", "-silent", "-root", NULL};
    // Starts with no buffer and grows, since the size of an image is not known beforehand. If xwd
    // wrote nothing, the parser gets length 0 and refuses it before touching the pointer.
    RunOutput o = {NULL, 0, 0, true};
    int status = run_program(window ? by_id : root, &o, X_TIMEOUT_MS);
    bool ok = false;
    if (status != 0) {
        fprintf(stderr, "x_screenshot: xwd failed (%d)\n", status);
    } else {
        ok = x_parse_xwd((const unsigned char *)o.data, o.len, out);
    }
    free(o.data);
    return ok;
}

static uint32_t read_be32(const unsigned char *p) {
    // The casts come before the shifts because a byte would otherwise be promoted to int, and 0x80
    // << 24 does not fit one.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// One channel's mask as a shift and its largest value; false for an empty or broken
// mask.
static bool mask_channel(uint32_t mask, int *shift, uint32_t *max) {
    // __builtin_ctz is undefined for 0.
    if (mask == 0) return false;
    *shift = __builtin_ctz(mask);
    *max = mask >> *shift;
    // A run of ones plus one shares no bit with it. 0x00ff00 gives shift 8 and 255, and 255 & 256
    // is 0; 0x5 gives 5, and 5 & 6 is 4, so it is refused for its gap.
    return (*max & (*max + 1)) == 0; // contiguous
}

// The XWD header: 25 big-endian 32-bit fields.
enum {
    // The position in this list is the field's index in the file, so the order must not change.
    // The three masks must stay adjacent, because the parser walks them as XWD_RED_MASK + c. The
    // last five fields are read but have no names.
    XWD_HEADER_SIZE,
    XWD_FILE_VERSION,
    XWD_PIXMAP_FORMAT,
    XWD_PIXMAP_DEPTH,
    XWD_PIXMAP_WIDTH,
    XWD_PIXMAP_HEIGHT,
    XWD_XOFFSET,
    XWD_BYTE_ORDER,
    XWD_BITMAP_UNIT,
    XWD_BITMAP_BIT_ORDER,
    XWD_BITMAP_PAD,
    XWD_BITS_PER_PIXEL,
    XWD_BYTES_PER_LINE,
    XWD_VISUAL_CLASS,
    XWD_RED_MASK,
    XWD_GREEN_MASK,
    XWD_BLUE_MASK,
    XWD_BITS_PER_RGB,
    XWD_COLORMAP_ENTRIES,
    XWD_NCOLORS,
    XWD_FIELDS = 25,
};
enum { XWD_TRUE_COLOR = 4, XWD_DIRECT_COLOR = 5 };

// Checks the whole header first, so that the pixel loop can index without tests of its own, then
// converts to 8-bit RGBA. `out` is filled only at the very end and stays zeroed on failure.
bool x_parse_xwd(const unsigned char *bytes, size_t n, XImageRGBA *out) {
    memset(out, 0, sizeof(*out));
    const char *why = NULL;
    uint32_t h[XWD_FIELDS];
    if (n < XWD_FIELDS * 4) {
        why = "shorter than its header";
    } else {
        for (int i = 0; i < XWD_FIELDS; i++) h[i] = read_be32(bytes + 4 * i);
    }
    int shifts[3] = {0, 0, 0};
    uint32_t maxes[3] = {0, 0, 0};
    // 64-bit, so that products and sums of 32-bit header fields cannot wrap in the checks below.
    uint64_t width = 0, height = 0, pixel_bytes = 0, image_at = 0;
    if (!why) {
        width = h[XWD_PIXMAP_WIDTH];
        height = h[XWD_PIXMAP_HEIGHT];
        pixel_bytes = h[XWD_BITS_PER_PIXEL] / 8;
        // The pixels follow the header, whose stated size includes the window name, and a table of
        // 12-byte colour entries: a header of 104 bytes and 256 colours put them at 104 + 3072 =
        // 3176.
        image_at = (uint64_t)h[XWD_HEADER_SIZE] + (uint64_t)h[XWD_NCOLORS] * 12;
        uint32_t all = h[XWD_RED_MASK] | h[XWD_GREEN_MASK] | h[XWD_BLUE_MASK];
        bool masks_ok = true;
        // `&=` does not short-circuit, so shift and maximum are worked out for the later channels
        // even after a bad one.
        for (int c = 0; c < 3; c++) masks_ok &= mask_channel(h[XWD_RED_MASK + c], &shifts[c], &maxes[c]);
        if (h[XWD_HEADER_SIZE] < XWD_FIELDS * 4 || h[XWD_HEADER_SIZE] > n) {
            why = "bad header size";
        } else if (h[XWD_FILE_VERSION] != 7) {
            why = "not version 7";
        } else if (h[XWD_PIXMAP_FORMAT] != 2) {
            why = "not a ZPixmap";
        } else if (h[XWD_VISUAL_CLASS] != XWD_TRUE_COLOR && h[XWD_VISUAL_CLASS] != XWD_DIRECT_COLOR) {
            why = "not TrueColor or DirectColor";
        } else if (h[XWD_BITS_PER_PIXEL] != 24 && h[XWD_BITS_PER_PIXEL] != 32) {
            why = "not 24 or 32 bits a pixel";
        } else if (h[XWD_BYTE_ORDER] > 1) {
            why = "bad byte order";
        } else if (h[XWD_XOFFSET] != 0) {
            why = "an x offset";
        } else if (width == 0 || height == 0 || width > 32768 || height > 32768) {
            // The limit keeps the RGBA buffer at 4 GiB or less.
            why = "bad size";
        } else if (h[XWD_BYTES_PER_LINE] < width * pixel_bytes) {
            // Lines may be longer than the pixels need because of padding: 101 pixels of 3 bytes
            // take 303, and lines of 304 pass.
            why = "lines shorter than the width";
        } else if (!masks_ok || (h[XWD_RED_MASK] & h[XWD_GREEN_MASK]) || (h[XWD_RED_MASK] & h[XWD_BLUE_MASK]) ||
                   (h[XWD_GREEN_MASK] & h[XWD_BLUE_MASK]) || (pixel_bytes == 3 && (all >> 24) != 0)) {
            // Each channel needs a mask without gaps, no two may share a bit, and 24-bit pixels
            // cannot have mask bits above bit 23.
            why = "bad colour masks";
        } else if (image_at > n || (uint64_t)h[XWD_BYTES_PER_LINE] * height > n - image_at) {
            // `image_at > n` is tested first, so the subtraction cannot wrap.
            why = "cut short";
        } else if (h[XWD_VISUAL_CLASS] == XWD_DIRECT_COLOR &&
                   (maxes[0] >= h[XWD_NCOLORS] || maxes[1] >= h[XWD_NCOLORS] || maxes[2] >= h[XWD_NCOLORS])) {
            // The largest value a mask allows must be a valid entry; the lookup below relies on
            // this.
            why = "a colour table too small for its masks";
        }
    }
    if (why) {
        fprintf(stderr, "x_parse_xwd: %s\n", why);
        return false;
    }
    unsigned char *rgba = (unsigned char *)malloc(width * height * 4);
    if (!rgba) {
        fprintf(stderr, "x_parse_xwd: out of memory\n");
        return false;
    }
    bool msb_first = h[XWD_BYTE_ORDER] == 1;
    // DirectColor (what GLX gives the GL windows on Xvfb) looks every channel up in the
    // colour table, whose entry i xwd writes for the index i of each channel.
    const unsigned char *table = h[XWD_VISUAL_CLASS] == XWD_DIRECT_COLOR ? bytes + h[XWD_HEADER_SIZE] : NULL;
    for (uint64_t y = 0; y < height; y++) {
        // Steps by the stated line length, not by width times pixel size, so padding is skipped.
        const unsigned char *line = bytes + image_at + y * h[XWD_BYTES_PER_LINE];
        for (uint64_t x = 0; x < width; x++) {
            const unsigned char *p = line + x * pixel_bytes;
            uint32_t pixel = 0;
            for (uint64_t b = 0; b < pixel_bytes; b++) {
                // Takes the most significant byte first in either order. The bytes 10 20 30 00
                // (hex), least significant first, are read from the end and give 0x00302010; a red
                // mask of 0xff0000 then yields 0x30.
                uint32_t byte = p[msb_first ? b : pixel_bytes - 1 - b];
                pixel = pixel << 8 | byte;
            }
            unsigned char *o = rgba + (y * width + x) * 4;
            for (int c = 0; c < 3; c++) {
                uint32_t v = (pixel >> shifts[c]) & maxes[c];
                if (table) {
                    // An entry is a 4-byte pixel value, then red, green and blue of 2 bytes each,
                    // then 2 more bytes. Green (c = 1) of entry 3 is at 36 + 4 + 2 = 42.
                    o[c] = table[v * 12 + 4 + 2 * c]; // the high byte of a 16-bit channel
                } else {
                    // Scales to 0..255 and rounds to nearest: 16 of 31 gives (4080 + 15) / 31 =
                    // 132. With a maximum of 255 the value is unchanged.
                    o[c] = (unsigned char)(((uint64_t)v * 255 + maxes[c] / 2) / maxes[c]);
                }
            }
            // The image is opaque throughout; alpha is never taken from the file.
            o[3] = 255;
        }
    }
    out->width = (int)width;
    out->height = (int)height;
    out->rgba = rgba;
    return true;
}

void x_image_free(XImageRGBA *image) {
    free(image->rgba);
    // Clearing the pointer and the size makes a second free do nothing and x_image_pixel return
    // NULL.
    memset(image, 0, sizeof(*image));
}

// Points at the four bytes R, G, B, A inside the image, valid until x_image_free; NULL outside the
// image or without pixels.
const unsigned char *x_image_pixel(const XImageRGBA *image, int x, int y) {
    if (!image->rgba || x < 0 || y < 0 || x >= image->width || y >= image->height) return NULL;
    return image->rgba + ((size_t)y * image->width + x) * 4;
}

long x_image_count(const XImageRGBA *image, int x, int y, int w, int h,
                   bool (*match)(const unsigned char *rgba, void *context), void *context) {
    // The rectangle is clipped to the image. The right edge comes from the unclipped x: x = -5
    // with w = 10 covers columns 0 to 4. An empty or outside rectangle counts 0, and `match` is
    // never handed a NULL pixel.
    long x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    long x1 = (long)x + w, y1 = (long)y + h;
    if (x1 > image->width) x1 = image->width;
    if (y1 > image->height) y1 = image->height;
    long count = 0;
    for (long py = y0; py < y1; py++) {
        for (long px = x0; px < x1; px++) count += match(x_image_pixel(image, (int)px, (int)py), context);
    }
    return count;
}

static bool is_dark(const unsigned char *rgba, void *context) {
    int threshold = *(int *)context;
    // All three channels must be below the threshold, so a saturated red is not dark.
    return rgba[0] < threshold && rgba[1] < threshold && rgba[2] < threshold;
}

long x_image_count_dark(const XImageRGBA *image, int x, int y, int w, int h, int threshold) {
    return x_image_count(image, x, y, w, h, is_dark, &threshold);
}

long x_image_diff(const XImageRGBA *a, const XImageRGBA *b, int tolerance) {
    // -1 sets images of different sizes apart from a count of 0, which means equal within the
    // tolerance.
    if (a->width != b->width || a->height != b->height) return -1;
    long count = 0;
    size_t pixels = (size_t)a->width * a->height;
    for (size_t i = 0; i < pixels; i++) {
        const unsigned char *p = a->rgba + i * 4, *q = b->rgba + i * 4;
        for (int c = 0; c < 3; c++) {
            // A difference equal to the tolerance still passes: with 8, 100 and 108 match but 100
            // and 109 do not. The break counts a pixel once however many channels differ.
            if (abs((int)p[c] - (int)q[c]) > tolerance) {
                count++;
                break;
            }
        }
    }
    return count;
}

bool x_image_write_png(const XImageRGBA *image, const char *path) {
    return image->rgba && offscreen_write_png(path, image->rgba, image->width, image->height);
}
