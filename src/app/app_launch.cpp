#include "app/app_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ipc/ipc_socket.h"
#include "os/os.h"

// ---- Launch URLs ------------------------------------------------------------------------

static int hex_digit_value(U8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a '%' that starts no escape stays as it is.
static Str percent_decode(Arena *arena, Str s) {
    U8 *out = push_array(arena, U8, s.count + 1);
    I64 n = 0;
    for (I64 i = 0; i < s.count; i++) {
        int hi = i + 2 < s.count ? hex_digit_value(s.ptr[i + 1]) : -1;
        int lo = i + 2 < s.count ? hex_digit_value(s.ptr[i + 2]) : -1;
        if (s.ptr[i] == '%' && hi >= 0 && lo >= 0) {
            out[n++] = (U8)(hi * 16 + lo);
            i += 2;
        } else {
            out[n++] = s.ptr[i];
        }
    }
    out[n] = 0;
    return Str{out, n};
}

// The value's leading integer, read leniently so that a sloppy URL still finds its
// launcher: blanks skipped, an optional sign, the digits that follow; 0 without digits,
// clamped to the I64 range.
static I64 leading_integer(Str s) {
    I64 i = 0;
    while (i < s.count && (s.ptr[i] == ' ' || (s.ptr[i] >= '\t' && s.ptr[i] <= '\r'))) i++;
    bool negative = false;
    if (i < s.count && (s.ptr[i] == '+' || s.ptr[i] == '-')) negative = s.ptr[i++] == '-';
    U64 magnitude = 0;
    U64 limit = negative ? (U64)I64_MAX + 1 : (U64)I64_MAX;
    for (; i < s.count && s.ptr[i] >= '0' && s.ptr[i] <= '9'; i++) {
        U64 digit = (U64)(s.ptr[i] - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) return (I64)magnitude;
    return magnitude == (U64)I64_MAX + 1 ? I64_MIN : -(I64)magnitude;
}

static I64 index_of(Str s, U8 c) {
    const void *at = s.count > 0 ? memchr(s.ptr, c, (size_t)s.count) : NULL;
    return at ? (I64)((const U8 *)at - s.ptr) : -1;
}

AppLaunchRequest app_launch_parse_url(Str url) {
    AppLaunchRequest request = {APP_LAUNCH_NONE, 0};
    // The fragment starts at the first '#'; the query is what follows the first '?' before it.
    I64 hash = index_of(url, '#');
    if (hash >= 0) url = str_prefix(url, hash);
    I64 question = index_of(url, '?');
    if (question < 0) return request;
    Str rest = str_skip(url, question + 1);

    ArenaTemp scratch = scratch_begin(NULL, 0);
    for (;;) {
        I64 amp = index_of(rest, '&');
        Str item = amp >= 0 ? str_prefix(rest, amp) : rest;
        I64 equals = index_of(item, '=');
        Str name = percent_decode(scratch.arena, equals >= 0 ? str_prefix(item, equals) : item);
        if (str_equal(name, str_lit("pid"))) {
            Str value = equals >= 0 ? percent_decode(scratch.arena, str_skip(item, equals + 1)) : str_empty();
            if (request.kind == APP_LAUNCH_NONE) request.kind = APP_LAUNCH_PID;
            request.pid = leading_integer(value);
            break;
        }
        // An end request reads on, for the launcher that ended.
        if (request.kind == APP_LAUNCH_NONE && str_equal(name, str_lit("end"))) request.kind = APP_LAUNCH_END;
        if (amp < 0) break;
        rest = str_skip(rest, amp + 1);
    }
    scratch_end(scratch);
    return request;
}

// ---- Paths as file URIs ---------------------------------------------------------------

bool app_path_from_argument(Arena *arena, Str argument, Str *path, Str *why) {
    *path = str_empty();
    *why = str_empty();
    Str scheme = str_lit("file://");
    if (!str_equal_nocase(str_prefix(argument, scheme.count), scheme)) {
        *path = argument;
        return true;
    }
    // The path ends at a query or a fragment: a '?' or '#' of a file name is written %3F or %23.
    Str rest = str_skip(argument, scheme.count);
    I64 end = 0;
    while (end < rest.count && rest.ptr[end] != '?' && rest.ptr[end] != '#') end++;
    rest = str_prefix(rest, end);
    I64 slash = index_of(rest, '/');
    Str host = slash >= 0 ? str_prefix(rest, slash) : rest;
    Str decoded = slash >= 0 ? percent_decode(arena, str_skip(rest, slash)) : str_empty();
    if (host.count > 0 && !str_equal_nocase(host, str_lit("localhost"))) {
        *why = str_pushf(arena, "%v is a file of the host %v, not of this machine", argument, host);
    } else if (decoded.count == 0) {
        *why = str_pushf(arena, "%v names no file: its path is empty", argument);
    } else if (memchr(decoded.ptr, 0, (size_t)decoded.count)) {
        *why = str_pushf(arena, "%v has a NUL byte in its path, which no file name holds", argument);
    } else {
        *path = decoded;
        return true;
    }
    return false;
}

Str app_file_url_from_path(Arena *arena, Str absolute_path) {
    Assert(absolute_path.count > 0 && absolute_path.ptr[0] == '/');
    static const char hex[] = "0123456789ABCDEF";
    Str scheme = str_lit("file://");
    U8 *out = push_array(arena, U8, scheme.count + absolute_path.count * 3 + 1);
    memcpy(out, scheme.ptr, (size_t)scheme.count);
    I64 n = scheme.count;
    for (I64 i = 0; i < absolute_path.count; i++) {
        U8 c = absolute_path.ptr[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out[n++] = c;
        } else {
            out[n++] = '%';
            out[n++] = (U8)hex[c >> 4];
            out[n++] = (U8)hex[c & 15];
        }
    }
    out[n] = 0;
    return Str{out, n};
}

// ---- The launcher's continue pipe ------------------------------------------------------

#define APP_LAUNCH_PIPE_FORMAT "/tmp/.qrl-continue-%lld"

bool app_launch_answer(I64 pid, bool recording) {
    char path[64];
    snprintf(path, sizeof(path), APP_LAUNCH_PIPE_FORMAT, (long long)pid);
    // Never blocks (no reader: ENXIO) and never follows a link planted at the path.
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int open_errno = errno;
    // The pipe is used once: whatever happens next, nobody should find it again.
    if (unlink(path) != 0) perror("unlink");
    if (fd < 0) {
        errno = open_errno;
        perror("open");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        perror("fstat");
        close(fd);
        return false;
    }
    if (!S_ISFIFO(st.st_mode) || st.st_uid != getuid()) {
        print_stderr("quorlin: %s is not a pipe of this user; not answering the launcher\n", path);
        close(fd);
        return false;
    }
    char byte = recording ? 'y' : 'n';
    ssize_t written = write(fd, &byte, 1);
    if (written != 1) {
        if (written >= 0) errno = EIO;
        perror("write");
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

bool app_launch_waiting_launcher(I64 pid, Arena *arena, Str *why) {
    *why = str_empty();
    if (pid <= 0) {
        *why = str_pushf(arena, "%lld is not a process id, so no launcher waits there", (long long)pid);
        return false;
    }
    char path[64];
    snprintf(path, sizeof(path), APP_LAUNCH_PIPE_FORMAT, (long long)pid);
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            *why = str_pushf(arena, "%s does not exist: process %lld is no launcher waiting for an answer", path,
                             (long long)pid);
        } else {
            *why = str_pushf(arena, "cannot check %s: %s", path, strerror(errno));
        }
    } else if (S_ISLNK(st.st_mode)) {
        *why = str_pushf(arena, "%s is a symbolic link, not a launcher's pipe", path);
    } else if (!S_ISFIFO(st.st_mode)) {
        *why = str_pushf(arena, "%s is not a pipe, so not a launcher's", path);
    } else if (st.st_uid != getuid()) {
        *why = str_pushf(arena, "%s belongs to another user (uid %u), not to this one", path, (unsigned)st.st_uid);
    } else {
        return true;
    }
    return false;
}

// ---- The launcher on the shells' PATH ------------------------------------------------

#define CLI_ANSWER_MAX 8192

// The last line of `text` with anything in it, without its line break.
static Str cli_last_line(Str text) {
    I64 end = text.count;
    while (end > 0 && text.ptr[end - 1] == '\n') end--;
    I64 start = end;
    while (start > 0 && text.ptr[start - 1] != '\n') start--;
    return Str{text.ptr + start, end - start};
}

// Where the PATH finds `shell` as an executable file, as the shells' own lookup does (an
// empty entry is the current directory); false when nowhere.
static bool cli_shell_path(Arena *arena, const char *shell, Str *found) {
    const char *path = getenv("PATH");
    Str rest = str_from_cstr(path ? path : "/bin:/usr/bin");
    for (;;) {
        I64 colon = index_of(rest, ':');
        Str dir = colon >= 0 ? str_prefix(rest, colon) : rest;
        *found = str_pushf(arena, "%v/%s", dir.count > 0 ? dir : str_lit("."), shell);
        const char *candidate = (const char *)found->ptr;
        struct stat st;
        if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) return true;
        if (colon < 0) return false;
        rest = str_skip(rest, colon + 1);
    }
}

// Where the shell at `shell_path` (interactive, so that it reads its rc file) finds `qrl`: the last line of
// its output, since an rc file may print text of its own before. Empty when it does not
// find it, or when the answer is not a clean one. Points into a static buffer.
static Str cli_shell_finds_qrl(Str shell_path) {
    static U8 output[CLI_ANSWER_MAX];
    // No terminal to wait on and no job-control chatter: stdin and stderr are /dev/null,
    // and the shell runs in a session of its own, so that an interactive shell never
    // stops itself taking over the terminal of a window started in the background.
    char *argv[] = {(char *)shell_path.ptr, (char *)"-ic", (char *)"command -v qrl", NULL};
    I32 child;
    int fd;
    if (os_spawn_with_output(argv, true, &child, &fd) != 0) return str_empty();
    I64 count = 0;
    bool cut = false; // the front of the output was dropped in the middle of a line
    for (;;) {
        if (count == CLI_ANSWER_MAX) {
            // Only the last line counts, and it is a path: the newer half is all that can matter.
            cut = output[CLI_ANSWER_MAX / 2 - 1] != '\n';
            memmove(output, output + CLI_ANSWER_MAX / 2, CLI_ANSWER_MAX / 2);
            count = CLI_ANSWER_MAX / 2;
        }
        ssize_t n = read(fd, output + count, (size_t)(CLI_ANSWER_MAX - count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += n;
    }
    close(fd);
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return str_empty();
    }
    Str line = cli_last_line(Str{output, count});
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || (cut && line.ptr == output)) return str_empty();
    return line;
}

// Text that stays one literal word inside double quotes in every shell's rc file.
static bool cli_safe_in_double_quotes(Str s) {
    for (I64 i = 0; i < s.count; i++) {
        U8 c = s.ptr[i];
        if (c == '"' || c == '\\' || c == '$' || c == '`' || c == '\n' || c == 0) return false;
    }
    return true;
}

// The PATH line for `directory` at the end of the rc file of the shell `report` names, if
// that shell needs it.
static void cli_install_in_shell(Arena *arena, Str launcher_path, Str directory, Str rc_path,
                                 AppShellReport *report) {
    Str shell_path;
    if (!cli_shell_path(arena, report->shell, &shell_path)) {
        report->outcome = APP_SHELL_NOT_INSTALLED;
        return;
    }
    if (str_equal(cli_shell_finds_qrl(shell_path), launcher_path)) {
        report->outcome = APP_SHELL_FOUND;
        return;
    }
    report->outcome = APP_SHELL_FAILED;
    FILE *rc = fopen((const char *)rc_path.ptr, "a");
    if (!rc) {
        fmt_snprintf(report->reason, sizeof(report->reason), "%s", strerror(errno));
        print_stderr("quorlin: cannot open %#v: %s\n", rc_path, report->reason);
        return;
    }
    long position = ftell(rc);
    const char *failed = NULL;
    if (position < 0) {
        failed = "ftell rc file";
    } else if (fprintf(rc, "\nexport PATH=\"%.*s:$PATH\"\n", (int)directory.count, (const char *)directory.ptr) < 0) {
        failed = "printing to rc file";
    } else if (fflush(rc) != 0) {
        failed = "flushing rc file";
    } else if (str_equal(cli_shell_finds_qrl(shell_path), launcher_path)) {
        report->outcome = APP_SHELL_ADDED;
    } else if (ftruncate(fileno(rc), (off_t)position) != 0) {
        failed = "Error truncating file"; // the line that did not help stays
    } else {
        report->outcome = APP_SHELL_DID_NOT_HELP;
    }
    if (failed) {
        fmt_snprintf(report->reason, sizeof(report->reason), "%s", strerror(errno));
        perror(failed);
    }
    fclose(rc);
}

void app_install_cli_tool(Str launcher_path, AppInstallReport *report) {
    fputs("starting cli install\n", stdout);
    fflush(stdout);
    AppInstallReport unread;
    if (!report) report = &unread;
    memset(report, 0, sizeof(*report));
    ArenaTemp scratch = scratch_begin(NULL, 0);
    I64 slash = launcher_path.count - 1;
    while (slash >= 0 && launcher_path.ptr[slash] != '/') slash--;
    Str directory = slash == 0 ? str_lit("/") : str_prefix(launcher_path, slash < 0 ? 0 : slash);
    const char *home = getenv("HOME");
    // A relative directory on PATH would make the shells run whatever lies in the
    // directory they happen to be in.
    if (slash < 0 || launcher_path.ptr[0] != '/') {
        fmt_snprintf(report->problem, sizeof(report->problem),
                     "The launcher's path %v is not absolute; it was not added to the shells' PATH.", launcher_path);
    } else if (!home || !home[0]) {
        fmt_snprintf(report->problem, sizeof(report->problem), "HOME is not set, so the shells' rc files are unknown.");
    } else if (!cli_safe_in_double_quotes(directory)) {
        // The directory goes into the rc files as is, inside double quotes.
        fmt_snprintf(report->problem, sizeof(report->problem),
                     "The launcher's directory %v has a character that is special inside double quotes in a shell "
                     "(\" \\ $ ` or a line break); it was not added to the shells' PATH.",
                     directory);
    } else {
        static const char *const shells[][2] = {{"zsh", "~/.zshrc"}, {"bash", "~/.bashrc"}};
        for (I64 i = 0; i < ARRAY_COUNT(shells); i++) {
            AppShellReport *shell = &report->shells[report->shell_count++];
            shell->shell = shells[i][0];
            shell->rc_file = shells[i][1];
            Str rc_path = str_pushf(scratch.arena, "%s/%s", home, shell->rc_file + 2);
            cli_install_in_shell(scratch.arena, launcher_path, directory, rc_path, shell);
        }
    }
    if (report->problem[0]) print_stderr("quorlin: %#s\n", report->problem);
    scratch_end(scratch);
    fputs("finished cli install\n", stdout);
    fflush(stdout);
}

void app_install_report_text(Arena *arena, const AppInstallReport *report, Str *title, Str *body) {
    if (report->problem[0]) {
        *title = str_lit("Couldn't install the command-line tool");
        *body = str_copy(arena, report->problem, (I64)strlen(report->problem));
        return;
    }
    StrList lines = {};
    U32 working = 0, broken = 0;
    for (U32 i = 0; i < report->shell_count; i++) {
        const AppShellReport *s = &report->shells[i];
        Str line = str_empty();
        switch (s->outcome) {
        case APP_SHELL_FOUND: line = str_pushf(arena, "%s: already finds qrl.", s->shell); break;
        case APP_SHELL_ADDED:
            line = str_pushf(arena, "%s: qrl is now on the PATH (a line was added to %s).", s->shell, s->rc_file);
            break;
        case APP_SHELL_NOT_INSTALLED: line = str_pushf(arena, "%s: not installed; skipped.", s->shell); break;
        case APP_SHELL_DID_NOT_HELP:
            line = str_pushf(arena, "%s: adding a line to %s did not help; it was taken out again.", s->shell,
                             s->rc_file);
            break;
        default: line = str_pushf(arena, "%s: couldn't write %s: %s.", s->shell, s->rc_file, s->reason); break;
        }
        working += s->outcome == APP_SHELL_FOUND || s->outcome == APP_SHELL_ADDED;
        broken += s->outcome == APP_SHELL_DID_NOT_HELP || s->outcome == APP_SHELL_FAILED;
        str_list_push(&lines, arena, line);
    }
    if (working == 0) *title = str_lit("Couldn't install the command-line tool");
    else if (broken > 0) *title = str_lit("Command-line tool installed for some shells only");
    else *title = str_lit("Command-line tool installed");
    *body = str_list_join(&lines, arena, StrJoin{str_empty(), str_lit("\n"), str_empty()});
}

// ---- One instance per user ----------------------------------------------------------

#define APP_INSTANCE_SOCKET_NAME "quorlin-app.sock"
#define APP_INSTANCE_URL_MAX (64 * 1024)
#define APP_INSTANCE_ACK 'y'
#define APP_INSTANCE_CONFIRM 'c'
#define APP_INSTANCE_HAND_OFF_MS 2000 // all a hand-off may take
#define APP_INSTANCE_RECEIVE_MS 1000  // all the listener waits for one peer's URL
#define APP_INSTANCE_CONFIRM_MS 1000  // all the listener waits for the confirmation after its ack

bool app_instance_socket_path(Arena *arena, Str *path, Str *error) {
    Str dir;
    if (!ipc_runtime_dir(arena, &dir, error)) {
        *path = str_empty();
        return false;
    }
    *path = str_pushf(arena, "%v/" APP_INSTANCE_SOCKET_NAME, dir);
    *error = str_empty();
    return true;
}

static bool instance_address(Str path, struct sockaddr_un *address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.count <= 0 || (U64)path.count >= sizeof(address->sun_path) || memchr(path.ptr, 0, (size_t)path.count)) {
        return false;
    }
    memcpy(address->sun_path, path.ptr, (size_t)path.count);
    return true;
}

static U64 now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (U64)ts.tv_sec * 1000 + (U64)ts.tv_nsec / 1000000;
}

// Blocking calls on `fd` give up at `deadline` (at least a millisecond from now).
static void socket_timeouts_until(int fd, U64 deadline) {
    U64 now = now_ms();
    U64 left = deadline > now ? deadline - now : 1;
    struct timeval tv = {(time_t)(left / 1000), (suseconds_t)(left % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A connected socket, or -1 with errno set. A listener whose backlog is full is waited
// for until `deadline` only (a stream connect honours the send timeout).
static int instance_connect(const struct sockaddr_un *address, U64 deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    for (;;) {
        socket_timeouts_until(fd, deadline);
        if (connect(fd, (const struct sockaddr *)address, sizeof(*address)) == 0) return fd;
        if (errno != EINTR || now_ms() >= deadline) break;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

static bool send_all(int fd, const void *bytes, I64 count, U64 deadline) {
    const U8 *p = (const U8 *)bytes;
    while (count > 0) {
        if (now_ms() >= deadline) return false;
        socket_timeouts_until(fd, deadline);
        ssize_t n = send(fd, p, (size_t)count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= n;
    }
    return true;
}

// False on an early end, an error or the deadline.
static bool receive_all(int fd, void *bytes, I64 count, U64 deadline) {
    U8 *p = (U8 *)bytes;
    while (count > 0) {
        if (now_ms() >= deadline) return false;
        socket_timeouts_until(fd, deadline);
        ssize_t n = recv(fd, p, (size_t)count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= n;
    }
    return true;
}

bool app_instance_hand_off(Str socket_path, Str url) {
    struct sockaddr_un address;
    if (!instance_address(socket_path, &address)) {
        print_stderr("quorlin: the instance socket path %#v is empty or too long\n", socket_path);
        return false;
    }
    if (url.count <= 0 || url.count > APP_INSTANCE_URL_MAX) {
        print_stderr("quorlin: not handing over a URL of %lld bytes (1 to %d)\n", (long long)url.count,
                     APP_INSTANCE_URL_MAX);
        return false;
    }
    if (memchr(url.ptr, 0, (size_t)url.count)) {
        print_stderr("quorlin: not handing over a URL with a NUL byte in it\n");
        return false; // the listener takes C strings and refuses it too
    }
    U64 deadline = now_ms() + APP_INSTANCE_HAND_OFF_MS;
    int fd = instance_connect(&address, deadline);
    if (fd < 0) return false; // nobody listens: no instance runs
    IpcPeer peer;
    IpcPeerPolicy policy = ipc_peer_policy_same_user();
    if (!ipc_peer_credentials(fd, &peer)) {
        print_stderr("quorlin: cannot tell who serves %#v: %s\n", socket_path, strerror(errno));
        close(fd);
        return false;
    }
    if (!ipc_peer_allowed(&policy, &peer)) {
        print_stderr("quorlin: %#v is served by another user (uid %u); not handing the URL to it\n", socket_path,
                     (unsigned)peer.uid);
        close(fd);
        return false;
    }
    U8 header[4] = {(U8)url.count, (U8)(url.count >> 8), (U8)(url.count >> 16), (U8)(url.count >> 24)};
    U8 ack = 0;
    bool acked = send_all(fd, header, 4, deadline) && send_all(fd, url.ptr, url.count, deadline) &&
                 receive_all(fd, &ack, 1, deadline) && ack == APP_INSTANCE_ACK;
    // Past the deadline this side goes on without the instance; a listener that answers
    // later gets no confirmation and drops the URL, so that only one acts on it.
    U8 confirm = APP_INSTANCE_CONFIRM;
    bool taken = acked && send(fd, &confirm, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    close(fd);
    return taken;
}

struct InstanceListener {
    int fd;
    AppInstanceUrlFunc *on_url;
    void *user_data;
};

// One peer: its URL, if it is ours, well formed and confirmed, goes to the callback.
static void instance_serve(InstanceListener *listener, int fd) {
    IpcPeer peer;
    IpcPeerPolicy policy = ipc_peer_policy_same_user();
    if (!ipc_peer_credentials(fd, &peer) || !ipc_peer_allowed(&policy, &peer)) {
        print_stderr("quorlin: ignored a connection to the instance socket from another user\n");
        return;
    }
    // A slow or silent peer holds the listener up to this deadline, not longer.
    U64 deadline = now_ms() + APP_INSTANCE_RECEIVE_MS;
    U8 header[4];
    if (!receive_all(fd, header, 4, deadline)) return; // a probe, or a peer that left
    U32 count = (U32)header[0] | (U32)header[1] << 8 | (U32)header[2] << 16 | (U32)header[3] << 24;
    if (count == 0 || count > APP_INSTANCE_URL_MAX) {
        print_stderr("quorlin: ignored a handed-over URL of %u bytes (1 to %d)\n", (unsigned)count,
                     APP_INSTANCE_URL_MAX);
        return;
    }
    char *url = (char *)malloc((size_t)count + 1);
    if (!url) return;
    if (!receive_all(fd, url, count, deadline) || memchr(url, 0, count)) {
        print_stderr("quorlin: ignored an incomplete or malformed handed-over URL\n");
        free(url);
        return;
    }
    url[count] = 0;
    // The sender may have given up while earlier peers held this thread, its URL left
    // waiting in the socket: the URL is acted on only when the sender confirms.
    U8 ack = APP_INSTANCE_ACK, confirm = 0;
    bool confirmed = send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 &&
                     receive_all(fd, &confirm, 1, now_ms() + APP_INSTANCE_CONFIRM_MS) && confirm == APP_INSTANCE_CONFIRM;
    if (!confirmed) {
        print_stderr("quorlin: ignored a handed-over URL whose sender did not confirm it\n");
        free(url);
        return;
    }
    listener->on_url(url, listener->user_data);
}

static void *instance_accept_loop(void *argument) {
    InstanceListener *listener = (InstanceListener *)argument;
    for (;;) {
        int fd = accept4(listener->fd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors and the like: wait a little rather than spin.
            if (errno != EINTR && errno != ECONNABORTED) usleep(50000);
            continue;
        }
        instance_serve(listener, fd);
        close(fd);
    }
    return NULL;
}

bool app_instance_listen(Str socket_path, AppInstanceUrlFunc *on_url, void *user_data) {
    struct sockaddr_un address;
    if (!instance_address(socket_path, &address)) {
        print_stderr("quorlin: the instance socket path %#v is empty or too long\n", socket_path);
        return false;
    }
    const char *path = address.sun_path;
    int probe = instance_connect(&address, now_ms() + APP_INSTANCE_HAND_OFF_MS);
    if (probe >= 0) {
        close(probe);
        return false; // another instance answers
    }
    if (errno == ECONNREFUSED) {
        // Nobody listens: a socket left by an instance that died.
        struct stat st;
        if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
            print_stderr("quorlin: %#s exists and is not a socket; not replacing it\n", path);
            return false;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            print_stderr("quorlin: cannot remove the stale socket %#s: %s\n", path, strerror(errno));
            return false;
        }
    } else if (errno == EAGAIN) {
        return false; // a listener too busy to take the probe is still a listener
    } else if (errno != ENOENT) {
        print_stderr("quorlin: cannot check the instance socket %#s: %s\n", path, strerror(errno));
        return false;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        print_stderr("quorlin: cannot create a socket: %s\n", strerror(errno));
        return false;
    }
    // Only the owner may connect; the peer check stays the authority either way.
    mode_t old_mask = umask(0177);
    int bound = bind(fd, (struct sockaddr *)&address, sizeof(address));
    int saved = errno;
    umask(old_mask);
    if (bound != 0) {
        close(fd);
        // EADDRINUSE: another instance bound it between our check and our bind.
        if (saved != EADDRINUSE) print_stderr("quorlin: cannot bind %#s: %s\n", path, strerror(saved));
        return false;
    }
    if (listen(fd, 16) != 0) {
        print_stderr("quorlin: cannot listen on %#s: %s\n", path, strerror(errno));
        unlink(path);
        close(fd);
        return false;
    }
    InstanceListener *listener = (InstanceListener *)malloc(sizeof(InstanceListener));
    Assert(listener);
    listener->fd = fd;
    listener->on_url = on_url;
    listener->user_data = user_data;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, instance_accept_loop, listener);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        print_stderr("quorlin: cannot start the instance listener: %s\n", strerror(started));
        unlink(path);
        close(fd);
        free(listener);
        return false;
    }
    return true;
}
