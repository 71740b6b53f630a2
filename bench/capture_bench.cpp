// Recording-model benchmark on a synthetic large build: by default 100,001 processes
// and 1,000,002 events (make -> sh -> cc -> cc1/as, realistic command lines, header
// reads, object writes, exits), interleaved in time as a -j8 build would be;
// `--events N` makes a build of about N events instead, and `--headers H` has each
// compile read H headers (23 by default).
// Prints: replay rate, save/open time and throughput, bytes per event on disk,
// memory per event, the process's memory, full layout time, and the layout time after
// one more event.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "model/save_open.h"
#include "synthetic_build.h"

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static U64 arena_bytes(Arena *a) {
    U64 total = 0;
    for (Region *r = a->first; r; r = r->next) total += r->capacity + sizeof(Region);
    return total;
}

static U64 map_bytes(HashMapRaw *m) { return (U64)m->capacity * (1 + m->key_size + m->value_size); }

// What the model took from the allocator: every region of its arena, whole (the events,
// processes, strings' bytes and everything else it keeps), and the tables of its hash
// maps (the string set's included). Whether the pages were touched is not counted.
static U64 capture_memory(Capture *c) {
    return arena_bytes(&c->arena) + map_bytes(&c->process_for_pid_map.internal) +
           map_bytes(&c->existing_process_for_pid_map.internal) + map_bytes(&c->io_event_read_dedup_map.internal) +
           map_bytes(&c->io_event_write_dedup_map.internal) + map_bytes(&c->strings.map.internal);
}

// A field of /proc/self/status in bytes (VmRSS: resident now; VmHWM: the peak of
// that), or -1 where it cannot be read.
static double proc_status_bytes(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double bytes = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            bytes = strtod(line + n + 1, NULL) * 1024.0;
            break;
        }
    }
    fclose(f);
    return bytes;
}

// Starts the process's resident peak (VmHWM) afresh from what is resident now; false
// where the kernel does not allow it.
static bool reset_peak_rss(void) {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

int main(int argc, char **argv) {
    SyntheticBuildShape shape;
    if (!synthetic_build_parse_args(argc, argv, "events", &shape)) return 2;

    Capture source;
    capture_init(&source);
    std::vector<CaptureEvent> events = synthetic_build_generate(&source, shape);

    // Replay: a fresh capture that already holds the strings applies every event.
    Capture replay;
    capture_init(&replay);
    for (U32 i = 0; i < string_set_count(&source.strings); i++) {
        Str s = string_set_get(&source.strings, i);
        string_set_add(&replay.strings, &replay.arena, s.ptr, s.count);
    }
    double t = now_seconds();
    for (const CaptureEvent &e : events) capture_add_event(&replay, &e);
    double replay_s = now_seconds() - t;
    printf("recording: %llu processes, %llu events, %u strings (%lld compiles, %lld header reads each)\n",
           (unsigned long long)replay.process_count, (unsigned long long)replay.events_count,
           string_set_count(&replay.strings), (long long)shape.compiles, (long long)shape.headers_per_compile);
    printf("replay (capture_add_event): %.1f M events/s (%.0f ms)   goal >= 5 M/s\n",
           (double)events.size() / replay_s / 1e6, replay_s * 1e3);

    t = now_seconds();
    capture_layout(&replay);
    double layout_full_s = now_seconds() - t;

    char path[] = "/tmp/qrl-bench-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    t = now_seconds();
    int saved = capture_save(str_from_cstr(path), &replay);
    double save_s = now_seconds() - t;
    FILE *f = fopen(path, "rb");
    fseek(f, 0, SEEK_END);
    double file_bytes = (double)ftell(f);
    fclose(f);
    printf("capture_save: %.0f ms, %.0f MB/s, %.1f MB, %.1f bytes/event%s\n", save_s * 1e3, file_bytes / save_s / 1e6,
           file_bytes / 1e6, file_bytes / (double)replay.events_count, saved == 0 ? "" : "  (FAILED)");

    // The process's peak so far (the generator's events, the source and the replay are
    // still held), then a fresh peak for the open alone.
    double peak_before_open = proc_status_bytes("VmHWM");
    bool peak_reset = reset_peak_rss();
    double rss_before_open = proc_status_bytes("VmRSS");
    Capture opened;
    t = now_seconds();
    int open_result = capture_open(str_from_cstr(path), &opened);
    double open_s = now_seconds() - t;
    double rss_after_open = proc_status_bytes("VmRSS");
    double peak_of_open = peak_reset ? proc_status_bytes("VmHWM") - rss_before_open : -1;
    printf("capture_open: %.0f ms, %.0f MB/s   goal < 500 ms%s\n", open_s * 1e3, file_bytes / open_s / 1e6,
           open_result == 0 ? "" : "  (FAILED)");
    unlink(path);
    U64 memory = capture_memory(&opened);
    double event_count = (double)opened.events_count;
    printf("memory after open (arena regions + hash tables): %.0f MB, %.0f bytes/event\n", (double)memory / 1e6,
           (double)memory / event_count);
    printf("resident growth across capture_open: %.0f MB, %.0f bytes/event; its peak: ", (rss_after_open - rss_before_open) / 1e6,
           (rss_after_open - rss_before_open) / event_count);
    if (peak_of_open >= 0) printf("%.0f MB, %.0f bytes/event\n", peak_of_open / 1e6, peak_of_open / event_count);
    else printf("unknown (no /proc/self/clear_refs)\n");

    printf("capture_layout, whole forest: %.2f ms\n", layout_full_s * 1e3);

    // One more event while the root (make) still runs and every job has finished.
    std::vector<double> times;
    I64 time = opened.last_event_time_or_current_time;
    U32 path_index = 0;
    for (int i = 0; i < 201; i++) {
        CaptureEvent e = {};
        e.kind = CAPTURE_EVENT_FILE, e.time = ++time, e.pid = 1000, e.file.path = path_index, e.file.read = 1;
        capture_add_event(&opened, &e);
        t = now_seconds();
        capture_layout(&opened);
        times.push_back(now_seconds() - t);
    }
    std::sort(times.begin(), times.end());
    printf("capture_layout after one more event: %.3f ms (median of %zu)   goal < 1 ms\n", times[times.size() / 2] * 1e3,
           times.size());

    double peak = std::max(peak_before_open, proc_status_bytes("VmHWM"));
    printf("peak memory of the process (VmHWM; the generated events, the source, the replay and the opened "
           "recording at once): %.0f MB\n",
           peak / 1e6);

    capture_free(&opened);
    capture_free(&replay);
    capture_free(&source);
    return 0;
}
