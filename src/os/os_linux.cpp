/*
 * Implements the OS layer with POSIX calls and the /proc file system. File and /proc contents are
 * read through one loop, `os_read_up_to`, which hides short and interrupted reads; the callers
 * differ in how they size the buffer and what they refuse. A save runs `os_create_temp_file`, then
 * the caller's writes and close, then `os_rename_file`, or `os_delete_file` to give up. The three
 * hook pointers are the only state kept between calls, and they are plain variables without
 * locking.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "os/os.h"

extern char **environ;

static OsTextHook *g_os_alert_hook;
static OsTextHook *g_os_pasteboard_hook;
static OsPasteboardReadHook *g_os_pasteboard_read_hook;

// Takes the recording's system, so a Windows recording viewed here still splits on a backslash. A
// value outside the four OS constants must be rejected before the call.
U8 os_path_separator(U8 os) {
    switch (os) {
    case OS_WINDOWS: return '\\';
    case OS_MACOS:
    case OS_LINUX:
    case OS_OTHER: return '/';
    default: Unreachable();
    }
}

// Kinds are the EXIT_KIND values: 0 running, 1 exited, 2 signaled, 3 stopped. The wait-status
// macros of this machine can't be used, since the layout follows the recorded system. On Linux,
// 0x0100 has low bits 0 and gives exit code 1, while 9 gives signal 9.
OsExitStatus os_decode_exit_status(U8 os, I64 s) {
    I64 low = s & 0x7F;
    switch (os) {
    case OS_WINDOWS:
        if (s == 259) return OsExitStatus{0, 0};
        return OsExitStatus{1, s};
    case OS_MACOS:
        if (low == 0x7F) {
            // A stop status carrying 19 counts as running again here; other values are reported as
            // stopped with that number.
            if ((s >> 8) == 19) return OsExitStatus{0, 0};
            return OsExitStatus{3, s >> 8};
        }
        if (low != 0) return OsExitStatus{2, low};
        return OsExitStatus{1, (s >> 8) & 0xFF};
    case OS_LINUX:
        if (low == 0) return OsExitStatus{1, (s >> 8) & 0xFF};
        if (low >= 1 && low <= 126) return OsExitStatus{2, low};
        // Low seven bits of 0x7F cover two cases, told apart by bit 7: 0x137F is a stop by signal
        // 19, while 0xFFFF fails this test and falls through to running.
        if ((s & 0xFF) == 0x7F) return OsExitStatus{3, (s >> 8) & 0xFF};
        return OsExitStatus{0, 0};
    case OS_OTHER: return OsExitStatus{1, s};
    default: Unreachable();
    }
}

OsVersion os_parse_version(const char *text) {
    int parts[3] = {0, 0, 0};
    // Parsing stops at the first part that doesn't match, so "6.8" gives 6, 8, 0 and
    // "6.8.0-45-generic" gives 6, 8, 0 with the suffix ignored.
    sscanf(text, "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
    OsVersion v;
    v.major = (U16)parts[0];
    v.minor = (U16)parts[1];
    v.patch = (U16)parts[2];
    return v;
}

OsVersion os_product_version(void) {
    struct utsname u;
    if (uname(&u) != 0) return OsVersion{0, 0, 0};
    char release[256];
    snprintf(release, sizeof(release), "%s", u.release);
    return os_parse_version(release);
}

U64 os_now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds, rounded down. The monotonic clock has no calendar meaning, so only
    // differences between two results are useful.
    return (U64)ts.tv_sec * 1000000ull + (U64)ts.tv_nsec / 1000ull;
}

I64 os_now_unix_ns(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return (I64)ts.tv_sec * 1000000000ll + (I64)ts.tv_nsec;
}

// The slash stays in the result: "/a/b.qrl" gives "/a/" and "b.qrl" gives ".". The slice points
// into `path` and lives only as long as it does.
Str os_path_directory(Str path) {
    for (I64 i = path.count - 1; i >= 0; i--) {
        if (path.ptr[i] == '/') return Str{path.ptr, i + 1};
    }
    return str_lit(".");
}

Str os_program_directory(Arena *arena) {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return str_lit(".");
    // The scan uses the length `n` because readlink writes no terminator. For "/usr/bin/app" it
    // stops at index 8 and copies "/usr/bin". Index 0 is left out, so "/app" reaches the final
    // return and gives "/" instead of an empty string.
    for (ssize_t i = n - 1; i > 0; i--) {
        if (buffer[i] == '/') return str_copy(arena, buffer, i);
    }
    return str_lit("/");
}

// NUL-terminated copy of a path in scratch space that does not conflict with `keep`.
static const char *path_cstr(Arena *scratch_arena, Str path) {
    return (const char *)str_copy_str(scratch_arena, path).ptr;
}

// Reads `fd` into `buffer` until its end or `capacity` bytes; the count, -1 on an error.
static I64 os_read_up_to(int fd, char *buffer, I64 capacity) {
    I64 used = 0;
    while (used < capacity) {
        // One read may return less than asked without being at the end, hence the loop; only a
        // return of 0 means the end.
        ssize_t n = read(fd, buffer + used, (size_t)(capacity - used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        used += n;
    }
    return used;
}

bool os_read_exactly(int fd, void *buffer, U64 size) {
    // A stream that ends early yields a smaller count and an error yields -1, so both compare
    // unequal. A size of 0 succeeds without reading.
    return os_read_up_to(fd, (char *)buffer, (I64)size) == (I64)size;
}

static void os_read_refuse_type(OsReadError *error, mode_t mode) {
    error->directory = S_ISDIR(mode);
    error->special = !error->directory;
}

Str os_read_entire_file(Arena *arena, Str path, OsReadError *error) {
    OsReadError ignored;
    if (!error) error = &ignored;
    *error = OsReadError{};
    Str result = {NULL, 0};
    if (path.count <= 0) {
        error->os_errno = ENOENT;
        return result;
    }
    // Passing `arena` keeps the scratch space apart from it, so ending the scratch can't release
    // memory the caller holds.
    ArenaTemp scratch = scratch_begin(&arena, 1);
    const char *cpath = path_cstr(scratch.arena, path);
    // Only regular files. Opening a FIFO waits for a writer and opening a device may
    // do anything, so look first; O_NONBLOCK covers one put in the file's place since.
    struct stat st;
    int fd = -1;
    if (stat(cpath, &st) != 0) error->os_errno = errno;
    else if (!S_ISREG(st.st_mode)) os_read_refuse_type(error, st.st_mode);
    else if ((fd = open(cpath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0) error->os_errno = errno;
    scratch_end(scratch);
    if (fd < 0) return result;
    // The type is checked again on the open descriptor, because the path may have come to name
    // something else after stat. The size also comes from this call, so it belongs to the file
    // being read.
    if (fstat(fd, &st) != 0) {
        error->os_errno = errno;
    } else if (!S_ISREG(st.st_mode)) {
        os_read_refuse_type(error, st.st_mode);
    } else if (st.st_size > 0) {
        U64 size = (U64)st.st_size;
        U8 *bytes = (U8 *)arena_push(arena, size, 1);
        // Reads no further than the size seen above: bytes appended meanwhile are left out. On
        // failure the block is popped, so `arena` ends as it began.
        I64 got = os_read_up_to(fd, (char *)bytes, (I64)size);
        if (got == (I64)size) {
            result = Str{bytes, (I64)size};
        } else {
            // A file that shrinks while it is read is an error of the read.
            error->os_errno = got < 0 ? errno : EIO;
            arena_pop(arena, size);
        }
    }
    close(fd);
    return result;
}

static void os_proc_path(I32 pid, const char *name, char *path, I64 capacity) {
    if (pid == 0) fmt_snprintf(path, capacity, "/proc/self/%s", name);
    else fmt_snprintf(path, capacity, "/proc/%d/%s", pid, name);
}


I64 os_proc_read(I32 pid, const char *name, char *buffer, I64 capacity) {
    char path[64];
    os_proc_path(pid, name, path, sizeof(path));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One byte is held back for the terminator, so `capacity` must be at least 1. Longer contents
    // are cut without notice.
    I64 used = os_read_up_to(fd, buffer, capacity - 1);
    close(fd);
    if (used < 0) return -1;
    buffer[used] = 0;
    return used;
}

// `*buffer` must be null or come from malloc, with `*capacity` matching it; null with 0 starts at
// 65536 bytes. The caller keeps and frees the buffer, also after -1, and can pass it again. The
// text isn't NUL-terminated.
I64 os_proc_read_all(I32 pid, const char *name, char **buffer, I64 *capacity) {
    char path[64];
    os_proc_path(pid, name, path, sizeof(path));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    I64 used = 0;
    for (;;) {
        if (used == *capacity) {
            I64 grown_capacity = *capacity ? 2 * *capacity : 65536;
            char *grown = (char *)realloc(*buffer, (size_t)grown_capacity);
            Assert(grown && "out of memory for a /proc file");
            *buffer = grown;
            *capacity = grown_capacity;
        }
        I64 n = os_read_up_to(fd, *buffer + used, *capacity - used);
        if (n < 0) {
            close(fd);
            return -1;
        }
        used += n;
        // A full buffer doesn't prove the end was reached. With exactly 65536 bytes of content the
        // buffer doubles to 131072, the next read returns 0, and the loop ends here.
        if (used < *capacity) break; // the end came first
    }
    close(fd);
    return used;
}

I64 os_proc_read_link(I32 pid, const char *name, char *buffer, I64 capacity) {
    char path[64];
    os_proc_path(pid, name, path, sizeof(path));
    ssize_t n = readlink(path, buffer, (size_t)capacity - 1);
    // readlink cuts silently, so a result that fills the space counts as too long: with a capacity
    // of 16, at most 14 characters are accepted.
    if (n < 0 || n >= capacity - 1) return -1;
    buffer[n] = 0;
    return n;
}

I32 os_proc_parent_pid(I32 pid) {
    char stat[1024];
    if (os_proc_read(pid, "stat", stat, sizeof(stat)) <= 0) return 0;
    // The last parenthesis ends the command name. In "42 (a) b) S 7" the text after it is " S 7",
    // which gives state S and parent 7; searching for the first one would misread the name.
    const char *close_paren = strrchr(stat, ')');
    if (!close_paren) return 0;
    int ppid = 0;
    char state = 0;
    if (sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

I32 os_proc_status_numbers(const char *status, const char *key, U64 *values, I32 count) {
    char pattern[64];
    fmt_snprintf(pattern, sizeof(pattern), "%s:", key);
    I64 key_length = (I64)strlen(pattern);
    const char *line = status;
    // Compares only at line starts, and the colon in the pattern keeps a key from matching a
    // longer one that begins the same way.
    while (line && strncmp(line, pattern, (size_t)key_length) != 0) {
        line = strchr(line, '\n');
        if (line) line++;
    }
    if (!line) return 0;
    const char *at = line + key_length;
    I32 read = 0;
    while (read < count) {
        while (*at == ' ' || *at == '\t') at++;
        // Newlines aren't skipped, so reading stays on the key's line. "Uid:\t1000\t1001" gives
        // two numbers, and "VmRSS: 1234 kB" gives one, stopping at the unit.
        if (*at < '0' || *at > '9') break;
        char *end;
        values[read++] = strtoull(at, &end, 10);
        at = end;
    }
    return read;
}

bool os_spawn_detached(char *const *argv, const char *log_path, I64 log_limit) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The session is made in the first child, then a second fork leaves a process that doesn't
        // lead it and so can't acquire a controlling terminal. The first child exits at once,
        // which detaches the second from the caller.
        setsid();
        if (fork() != 0) _exit(0);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int log = -1;
        if (log_path) {
            struct stat st;
            int truncate = log_limit > 0 && stat(log_path, &st) == 0 && st.st_size > log_limit ? O_TRUNC : 0;
            // O_NOFOLLOW makes the open fail if the log itself is a symbolic link; standard error
            // then goes to /dev/null, as for any failed open.
            log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | truncate, 0600);
        }
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(log >= 0 ? log : null, 2);
        }
        // Blocked and ignored signals survive exec, so both are reset before the program starts.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        static const int defaults[] = {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP};
        for (int signal_number : defaults) signal(signal_number, SIG_DFL);
        execv(argv[0], argv);
        // Skips the exit handlers and stdio flushing, which belong to the parent whose memory was
        // copied.
        _exit(127);
    }
    // Collects the short-lived first child so it doesn't remain a zombie; the wait is brief
    // because that child exits right after its fork.
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    return true;
}

int os_spawn_with_output(char *const *argv, bool new_session, I32 *pid, int *output_fd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 loses close-on-exec, while both original pipe ends keep it and
    // vanish in the child.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (new_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its writing end, or a reader of `out[0]` would never see the end of the
    // output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return spawned;
    }
    *pid = (I32)child;
    *output_fd = out[0];
    return 0;
}

// The umask, read without changing it (umask() would race with other threads).
static mode_t process_umask(void) {
    mode_t mask = 022;
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return mask;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        unsigned int value;
        // The kernel prints the mask in octal. With 0022, a new file gets 0666 & ~0022 = 0644; 022
        // is also the fallback when it can't be read.
        if (sscanf(line, "Umask: %o", &value) == 1) {
            mask = (mode_t)value;
            break;
        }
    }
    fclose(f);
    return mask;
}

OsTempFile os_create_temp_file(Arena *arena, Str directory) {
    OsTempFile result = {NULL, str_empty(), 0};
    if (directory.count <= 0) {
        result.os_errno = ENOENT;
        return result;
    }
    bool has_slash = directory.ptr[directory.count - 1] == '/';
    Str path = str_pushf(arena, "%v%s.quorlin-save-XXXXXX", directory, has_slash ? "" : "/");
    // mkstemp replaces the X characters inside `path` itself, so the string returned later holds
    // the real file name.
    int fd = mkstemp((char *)path.ptr);
    if (fd < 0) {
        result.os_errno = errno;
        return result;
    }
    // mkstemp creates the file 0600; a saved recording gets the mode any new file would get.
    fchmod(fd, 0666 & ~process_umask());
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        result.os_errno = errno;
        close(fd);
        unlink((const char *)path.ptr);
        return result;
    }
    // The stream now owns the descriptor, so closing `file` closes both. Removing or renaming the
    // file is left to the caller.
    result.file = f;
    result.path = path;
    return result;
}

bool os_rename_file(Str from, Str to) {
    ArenaTemp scratch = scratch_begin(NULL, 0);
    bool ok = rename(path_cstr(scratch.arena, from), path_cstr(scratch.arena, to)) == 0;
    // Saved because releasing the scratch space might change errno, which callers read after a
    // failure.
    int rename_errno = errno;
    scratch_end(scratch);
    errno = rename_errno;
    return ok;
}

bool os_delete_file(Str path) {
    if (path.count <= 0) return false;
    ArenaTemp scratch = scratch_begin(NULL, 0);
    bool ok = unlink(path_cstr(scratch.arena, path)) == 0;
    scratch_end(scratch);
    return ok;
}

// Passing null removes a hook and brings back the behavior without one.
void os_set_alert_hook(OsTextHook *hook) { g_os_alert_hook = hook; }
void os_set_pasteboard_hook(OsTextHook *hook) { g_os_pasteboard_hook = hook; }
void os_set_pasteboard_read_hook(OsPasteboardReadHook *hook) { g_os_pasteboard_read_hook = hook; }

void os_show_alert(Str message) {
    if (g_os_alert_hook) g_os_alert_hook(message);
    else print_stderr("%v\n", message);
}

void os_copy_to_pasteboard(Str text) {
    // Without a hook the text is dropped silently, unlike alerts, which fall back to standard
    // error.
    if (g_os_pasteboard_hook) g_os_pasteboard_hook(text);
}

Str os_read_pasteboard(Arena *arena) {
    if (!g_os_pasteboard_read_hook) return str_empty();
    return g_os_pasteboard_read_hook(arena);
}
