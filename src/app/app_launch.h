// The application's side of the launcher `qrl`: launch URLs, the answer on the
// launcher's continue pipe, the single instance per user that URLs are handed to,
// paths handed over as file URIs, and putting the launcher on the shells' PATH.
//
// URLs: quorlin://record?pid=N asks to record the tree of process N (the launcher),
// quorlin://record?end=1&pid=N says that the command of launcher N ended (an older
// launcher leaves out the pid).
#pragma once

#include "base/base_allocator.h"

#define APP_LAUNCH_NONE 0
#define APP_LAUNCH_PID 1
#define APP_LAUNCH_END 2

struct AppLaunchRequest {
    U8 kind; // APP_LAUNCH_*
    // The launcher: the value's leading integer (0 when it has none). APP_LAUNCH_PID: of
    // the item that decided; APP_LAUNCH_END: of the first "pid" item after it, 0 without one.
    I64 pid;
};

enum AppShellOutcome : U8 {
    APP_SHELL_FOUND = 0,     // it found this qrl already; nothing written
    APP_SHELL_ADDED,         // the PATH line was added and now it finds qrl
    APP_SHELL_NOT_INSTALLED, // no such shell here: skipped
    APP_SHELL_DID_NOT_HELP,  // the line was added, did not help, and was taken out again
    APP_SHELL_FAILED,        // its rc file could not be written (reason says why)
};

struct AppShellReport {
    const char *shell;
    const char *rc_file; // "~/.zshrc"
    U8 outcome;          // AppShellOutcome
    char reason[256];
};

struct AppInstallReport {
    AppShellReport shells[2];
    U32 shell_count;
    // Set when nothing could be tried: no HOME, a relative launcher path, a directory
    // unsafe inside double quotes; else "".
    char problem[256];
};

// The first query item named "pid" or "end" decides; a URL with neither asks nothing.
AppLaunchRequest app_launch_parse_url(Str url);

// Writes the one answer byte ('y' when recording runs, else 'n') into the continue
// pipe of launcher `pid`, /tmp/.qrl-continue-<pid>, and unlinks the path. Written
// only into a FIFO owned by this user, opened without blocking and without following
// a link. False, with the reason on standard error, when the byte was not written.
bool app_launch_answer(I64 pid, bool recording);

// Whether `pid` is a launcher of this user waiting for its answer: its continue pipe
// /tmp/.qrl-continue-<pid> exists, is a FIFO (not followed if it is a link) and is
// owned by this user. False with `why` (a sentence for the terminal, naming the path
// and what is wrong).
bool app_launch_waiting_launcher(I64 pid, Arena *arena, Str *why);

// A path given on the command line, dropped on the window or handed over: a file URI
// (file:///p or file://localhost/p, percent-decoded) becomes its path; any other text
// is a path as it stands. False, with `why`, for a file URI of another host, one that
// decodes to a NUL byte, or one whose path is empty.
bool app_path_from_argument(Arena *arena, Str argument, Str *path, Str *why);
// The file URI of an absolute path (percent-encoding what a URI may not hold), for
// handing a file to the running window.
Str app_file_url_from_path(Arena *arena, Str absolute_path);

// Makes `launcher_path` (<directory of quorlin>/qrl) what `command -v qrl` finds in
// zsh and in bash, by appending a PATH line to ~/.zshrc and ~/.bashrc where it is not
// found yet, and taking the line out again where it does not help. A shell that is not
// installed is skipped. Prints "starting cli install" and "finished cli install" on
// standard output, errors on standard error; the outcome goes to `report` (may be NULL).
void app_install_cli_tool(Str launcher_path, AppInstallReport *report);
// The outcome for the window's sheet: a short title and a body of one line per shell,
// e.g. "bash: qrl is now on the PATH (a line was added to ~/.bashrc)." or
// "zsh: couldn't write ~/.zshrc: Permission denied."; the problem when there is one.
void app_install_report_text(Arena *arena, const AppInstallReport *report, Str *title, Str *body);

// ---- One instance per user ----------------------------------------------------------

// <runtime dir>/quorlin-app.sock; false, with `error`, when there is no runtime dir.
bool app_instance_socket_path(Arena *arena, Str *path, Str *error);
// Hands `url` to the instance listening on `socket_path`; true when it took it. The
// instance acts on the URL only once this side confirms, which it does only while it
// still waits (2 s at most): a URL is never acted on by both.
bool app_instance_hand_off(Str socket_path, Str url);
// Called on the listener's thread with each URL handed over (a malloc'd,
// NUL-terminated copy that the callee frees).
typedef void AppInstanceUrlFunc(char *url, void *user_data);
// Becomes the instance: listens on `socket_path` (replacing a stale socket) on a thread
// of its own. False when another instance already listens there, or on an error.
bool app_instance_listen(Str socket_path, AppInstanceUrlFunc *on_url, void *user_data);
