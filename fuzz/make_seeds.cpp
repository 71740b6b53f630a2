// Writes seed recordings for the fuzzer into the directory given as argv[1]:
// every event kind, every file version, summaries of many tool families, a deep chain.
#include <stdio.h>
#include <string.h>

#include "model/save_open.h"

// Builds four small captures by hand and saves each as a recording. The helpers all append to this
// one global capture, whose arena also holds the argument arrays, so every seed runs in the same
// order: capture_init, events with rising times, then save, which also frees the capture. The
// event times are plain small counters, not real clock values.
static Capture g_capture;

// Returns the string's index in the capture's set. Optional fields such as executable and cwd
// store this index plus 1, which leaves 0 for "none", as exec.script does; arguments and file
// paths store it unshifted.
static U32 str(const char *s) { return string_set_add(&g_capture.strings, &g_capture.arena, s, (I64)strlen(s)); }

// The event belongs to the child: pid is the new process, and the parent is only a field of it.
static void fork_event(I64 t, I64 parent, I64 child) {
    CaptureEvent e = {};
    e.kind = CAPTURE_EVENT_FORK, e.time = t, e.pid = child, e.fork.parent_pid = parent;
    capture_add_event(&g_capture, &e);
}

// n must match the length of args, which is read up to args[n - 1] with no other check.
static void exec_event(I64 t, I64 pid, const char *exe, const char **args, U32 n) {
    CaptureEvent e = {};
    e.kind = CAPTURE_EVENT_EXEC, e.time = t, e.pid = pid;
    e.exec.executable = str(exe) + 1, e.exec.cwd = str("/src") + 1, e.exec.script = 0;
    e.exec.arg_count = n;
    e.exec.args = push_array(&g_capture.arena, U32, n);
    for (U32 i = 0; i < n; i++) e.exec.args[i] = str(args[i]);
    capture_add_event(&g_capture, &e);
}

// What value means depends on kind: the status for an exit, a string index for a file, and nothing
// for attach and existing events.
static void simple_event(U8 kind, I64 t, I64 pid, I64 value) {
    CaptureEvent e = {};
    e.kind = kind, e.time = t, e.pid = pid;
    if (kind == CAPTURE_EVENT_EXIT) {
        // For the exit of pid 101 at time 8 this gives 8000, -1, 413696, -1, 8; the odd pid makes
        // the second field unknown.
        e.exit.status = value;
        // Every other exit with what it cost, some of it unknown.
        ProcessResources r = {t * 1000, pid & 1 ? -1 : t * 10, 4096 * pid, -1, t};
        if (t % 2 == 0) e.exit.resources = capture_push_resources(&g_capture, &r);
    }
    // The write flag is the low bit of the path's string index, so it follows the order in which
    // strings were added.
    if (kind == CAPTURE_EVENT_FILE) e.file.path = (U32)value, e.file.read = 1, e.file.write = (U8)(value & 1);
    if (kind == CAPTURE_EVENT_ATTACH || kind == CAPTURE_EVENT_EXISTING) {
        e.attach.parent_pid = 1, e.attach.executable = str("/usr/bin/qrl") + 1;
        e.attach.command_line = str("qrl make -j2") + 1, e.attach.cwd = str("/src") + 1;
    }
    capture_add_event(&g_capture, &e);
}

// Ends the life of the current capture, even when writing fails; capture_init must run before the
// next event is added.
static void save(const char *dir, const char *name, U8 os) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    g_capture.os = os;
    if (capture_save(str_from_cstr(path), &g_capture) != 0) fprintf(stderr, "make_seeds: cannot write %s\n", path);
    capture_free(&g_capture);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const char *dir = argv[1];

    capture_init(&g_capture);
    save(dir, "empty.qrl", OS_LINUX);

    capture_init(&g_capture);
    simple_event(CAPTURE_EVENT_EXISTING, 1, 50, 0);
    simple_event(CAPTURE_EVENT_ATTACH, 2, 100, 0);
    const char *make[] = {"make", "-j2"};
    exec_event(3, 100, "/usr/bin/make", make, 2);
    fork_event(4, 100, 101);
    const char *cc[] = {"cc", "-MD", "-MF", "a.d", "-I", "include", "-c", "src/a.c", "-o", "a.o"};
    exec_event(5, 101, "/usr/bin/cc", cc, 10);
    // The compiler's relative src/a.c resolved against the cwd /src, hence the doubled directory.
    simple_event(CAPTURE_EVENT_FILE, 6, 101, str("/src/src/a.c"));
    simple_event(CAPTURE_EVENT_FILE, 7, 101, str("/src/a.o"));
    simple_event(CAPTURE_EVENT_EXIT, 8, 101, 0);
    fork_event(9, 100, 102);
    const char *link[] = {"cc", "-o", "app", "a.o", "b.o", "-lm"};
    exec_event(10, 102, "/usr/bin/cc", link, 6);
    simple_event(CAPTURE_EVENT_EXIT, 11, 102, 9);
    fork_event(12, 100, 103);
    const char *rustc[] = {"rustc", "--crate-name", "core", "--edition", "2021", "src/lib.rs"};
    exec_event(13, 103, "/usr/bin/rustc", rustc, 6);
    fork_event(14, 103, 104);
    const char *module[] = {"clang", "-cc1", "-emit-module", "-o", "/c/Foundation-3KQ1Z.pcm", "/SDK/Modules/module.modulemap"};
    exec_event(15, 104, "/usr/bin/clang++", module, 6);
    // Hangs a process under 50, the existing one, so not all activity descends from the attached
    // 100. Processes 103 and 104 get no exit event.
    fork_event(16, 50, 105);
    const char *zig[] = {"zig", "build-exe", "main.zig", "--name", "app"};
    exec_event(17, 105, "/usr/bin/zig", zig, 5);
    simple_event(CAPTURE_EVENT_EXIT, 18, 105, 0x137F);
    // A Linux wait status keeps the exit code in the second byte, so this is code 2, while the
    // plain 9 of pid 102 means killed by signal 9.
    simple_event(CAPTURE_EVENT_EXIT, 19, 100, 2 << 8);
    save(dir, "build.qrl", OS_LINUX);

    capture_init(&g_capture);
    fork_event(1, 1, 10);
    // The whole command line is one argument here, quotes included, whereas the linker below gets
    // its arguments already split.
    const char *cl[] = {"cl.exe /nologo /c \"C:\\src\\a b.cpp\" /Foout\\a.obj"};
    exec_event(2, 10, "C:\\VS\\bin\\cl.exe", cl, 1);
    fork_event(3, 1, 11);
    const char *lnk[] = {"link", "/OUT:C:\\b\\app.exe", "a.obj", "-out", "x.dll"};
    exec_event(4, 11, "C:\\VS\\bin\\LINK.EXE", lnk, 5);
    simple_event(CAPTURE_EVENT_EXIT, 5, 11, 259);
    save(dir, "windows.qrl", OS_WINDOWS);

    capture_init(&g_capture);
    // Process i forks i + 1 at time i, so pid 1001 ends up 1000 levels below pid 1.
    for (I64 i = 1; i <= 1000; i++) fork_event(i, i, i + 1);
    save(dir, "chain.qrl", OS_MACOS);
    return 0;
}
