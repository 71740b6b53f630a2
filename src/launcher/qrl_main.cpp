// qrl: records a build from a terminal and inspects recordings.
#include <stdio.h>
#include <string.h>

#include "base/base_core.h"
#include "launcher/inspect.h"

static const char *g_help =
    "qrl - record what a build does, and inspect recordings\n"
    "\n"
    "usage:\n"
    "  qrl --print FILE.qrl         print the recorded process tree, one process a line:\n"
    "                               pid, start offset, lifetime, how it ended, and the\n"
    "                               summary of each program it ran; then the totals\n"
    "  qrl --print-json FILE.qrl    print the whole recording as one JSON object\n"
    "  qrl --help                   show this help\n";

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs(g_help, stderr);
        return 2;
    }
    const char *command = argv[1];
    if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
        fputs(g_help, stdout);
        return 0;
    }
    if (strcmp(command, "--print") == 0 || strcmp(command, "--print-json") == 0) {
        if (argc != 3) {
            print_stderr("qrl: %s takes one recording file (see qrl --help)\n", command);
            return 2;
        }
        Str path = str_from_cstr(argv[2]);
        if (strcmp(command, "--print") == 0) return inspect_print(path, stdout);
        return inspect_print_json(path, stdout);
    }
    print_stderr("qrl: unknown option '%s' (see qrl --help)\n", command);
    return 2;
}
