#include "launcher/compare_print.h"

int compare_print_files(Str before, Str after, FILE *out, bool json) {
    (void)before, (void)after, (void)out, (void)json;
    print_stderr("qrl: --compare is not available yet\n");
    return 2;
}
