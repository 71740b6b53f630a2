// qrl: records a build from a terminal and inspects recordings.
#include <stdio.h>
#include <string.h>

#include "base/base_core.h"
#include "os/os.h"

static void print_help(void) {
    print_stderr(
        "qrl - record what a build does and inspect recordings\n"
        "\n"
        "usage:\n"
        "  qrl --help             show this help\n"
        "  qrl --version          show the version\n");
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        print_help();
        return argc < 2 ? 2 : 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        OsVersion v = os_product_version();
        printf("qrl 0.14.0 (kernel %u.%u.%u)\n", v.major, v.minor, v.patch);
        return 0;
    }
    print_stderr("qrl: unknown option '%s' (see qrl --help)\n", argv[1]);
    return 2;
}
