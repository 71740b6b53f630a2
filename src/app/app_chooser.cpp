// The file chooser: the desktop's own, through zenity (or kdialog), run on a thread of
// its own so that frames go on while it is open. Its answer comes back to the frame
// loop as a message. The environment variable QRL_FILE_CHOOSER_PATH, when set, stands
// for the user's choice (empty: cancelled), for tests and scripted use.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.h"

#define CHOOSER_OUTPUT_MAX 65536


struct ChooserJob {
    U8 kind;
    char *argv[10];
    char *owned[4]; // the argv strings made for this job
};

// The program `name` on the PATH, or NULL.
static char *chooser_find(const char *name) {
    const char *path = getenv("PATH");
    if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
    for (const char *p = path; *p;) {
        const char *end = strchr(p, ':');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        char candidate[4096];
        if (n > 0 && n + strlen(name) + 2 < sizeof(candidate)) {
            memcpy(candidate, p, n);
            candidate[n] = '/';
            strcpy(candidate + n + 1, name);
            if (access(candidate, X_OK) == 0) return strdup(candidate);
        }
        p = end ? end + 1 : p + n;
    }
    return NULL;
}

// Runs the job's program with its standard output into a pipe; the chosen path, or
// NULL when it was cancelled or failed.
static char *chooser_run(ChooserJob *job) {
    // The toolkits' warnings are no news to the user of this window: standard error
    // goes to /dev/null.
    I32 pid;
    int fd;
    int spawned = os_spawn_with_output(job->argv, false, &pid, &fd);
    if (spawned != 0) {
        print_stderr("quorlin: cannot run %#s: %s\n", job->argv[0], strerror(spawned < 0 ? errno : spawned));
        return NULL;
    }
    char *buffer = (char *)malloc(CHOOSER_OUTPUT_MAX + 1);
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + used, CHOOSER_OUTPUT_MAX - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
        if (used == CHOOSER_OUTPUT_MAX) break;
    }
    close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (used > 0 && buffer[used - 1] == '\n') used--;
    buffer[used] = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || used == 0 || used == CHOOSER_OUTPUT_MAX || strchr(buffer, '\n')) {
        free(buffer);
        return NULL;
    }
    return buffer;
}

static void *chooser_thread(void *context) {
    ChooserJob *job = (ChooserJob *)context;
    char *path = chooser_run(job);
    app_platform_post_chooser_result(job->kind, path);
    for (char *s : job->owned) free(s);
    free(job);
    return NULL;
}

// Where the save chooser starts: this program's working directory (the build's, when
// the launcher started the window), or the home directory when that is the root.
static char *chooser_start_directory(void) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) && strcmp(cwd, "/") != 0) return strdup(cwd);
    const char *home = getenv("HOME");
    return strdup(home && *home ? home : "/");
}

void app_platform_choose_file(U8 kind, Str default_name) {
    const char *given = getenv("QRL_FILE_CHOOSER_PATH");
    if (given) {
        app_platform_post_chooser_result(kind, *given ? strdup(given) : NULL);
        return;
    }
    ChooserJob *job = (ChooserJob *)calloc(1, sizeof(ChooserJob));
    char *program = chooser_find("zenity");
    bool zenity = program != NULL;
    if (!program) program = chooser_find("kdialog");
    if (!program) {
        free(job);
        os_show_alert(str_lit("Choosing a file needs zenity (or kdialog): install the package zenity."));
        app_platform_post_chooser_result(kind, NULL);
        return;
    }
    job->kind = kind;
    job->owned[0] = program;
    char **v = job->argv;
    *v++ = program;
    if (kind == APP_CHOOSER_SAVE) {
        ArenaTemp scratch = scratch_begin(NULL, 0);
        Str start = default_name;
        if (default_name.count == 0 || default_name.ptr[0] != '/') {
            char *directory = chooser_start_directory();
            start = str_pushf(scratch.arena, "%s/%v", directory, default_name);
            free(directory);
        }
        if (zenity) {
            job->owned[1] = strdup((const char *)str_pushf(scratch.arena, "--filename=%v", start).ptr);
            *v++ = (char *)"--file-selection";
            *v++ = (char *)"--save";
            *v++ = (char *)"--confirm-overwrite";
            *v++ = (char *)"--title=Save Recording";
            *v++ = job->owned[1];
        } else {
            job->owned[1] = strdup((const char *)start.ptr);
            *v++ = (char *)"--getsavefilename";
            *v++ = job->owned[1];
        }
        scratch_end(scratch);
    } else if (zenity) {
        *v++ = (char *)"--file-selection";
        *v++ = (char *)"--title=Open Recording";
    } else {
        *v++ = (char *)"--getopenfilename";
        *v++ = (char *)".";
    }
    if (zenity) *v++ = (char *)"--file-filter=Quorlin recordings (*.qrl) | *.qrl";
    else *v++ = (char *)"*.qrl";
    *v = NULL;
    pthread_t thread;
    if (pthread_create(&thread, NULL, chooser_thread, job) != 0) {
        print_stderr("quorlin: cannot start the file chooser\n");
        for (char *s : job->owned) free(s);
        free(job);
        app_platform_post_chooser_result(kind, NULL);
        return;
    }
    pthread_detach(thread);
}
