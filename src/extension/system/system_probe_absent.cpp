// The probe where this build has none (no clang, bpftool or libbpf at build time).
#include "extension/system/system_probe.h"

#ifndef QRL_HAVE_SYSTEM_PROBE
#include <stdio.h>

bool system_probe_built(void) { return false; }
bool system_probe_start(SystemEventFunc *, void *, char *error, size_t error_capacity) {
    snprintf(error, error_capacity, "this build of qrl-extension has no every-process recording "
                                    "(clang, bpftool and libbpf-dev were missing when it was built)");
    return false;
}
bool system_probe_set_recording(bool) { return false; }
bool system_probe_wake_on_exit(I32, bool) { return false; }
void system_probe_stop(void) {}
U64 system_probe_lost(void) { return 0; }
U64 system_probe_delivered(void) { return 0; }
#endif
