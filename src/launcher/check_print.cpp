#include "launcher/check_print.h"

int check_print_file(Str path, FILE *out) {
    (void)path, (void)out;
    print_stderr("qrl: --check is not available yet\n");
    return 2;
}
