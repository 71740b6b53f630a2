// Recording-model benchmark on a synthetic large build: 100,000 processes and
// 1,000,000 events (make -> sh -> cc -> cc1/as, realistic command lines, header
// reads, object writes, exits), interleaved in time as a -j8 build would be.
// Prints: replay rate, save/open time and throughput, bytes per event on disk,
// memory per event, full layout time, and the layout time after one more event.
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

static U64 capture_memory(Capture *c) {
    return arena_bytes(&c->arena) + map_bytes(&c->process_for_pid_map.internal) +
           map_bytes(&c->existing_process_for_pid_map.internal) + map_bytes(&c->io_event_read_dedup_map.internal) +
           map_bytes(&c->io_event_write_dedup_map.internal) + map_bytes(&c->strings.map.internal);
}

int main(void) {
    Capture source;
    capture_init(&source);
    std::vector<CaptureEvent> events = synthetic_build_generate(&source);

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
    printf("recording: %llu processes, %llu events, %u strings\n", (unsigned long long)replay.process_count,
           (unsigned long long)replay.events_count, string_set_count(&replay.strings));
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

    Capture opened;
    t = now_seconds();
    int open_result = capture_open(str_from_cstr(path), &opened);
    double open_s = now_seconds() - t;
    printf("capture_open: %.0f ms, %.0f MB/s   goal < 500 ms%s\n", open_s * 1e3, file_bytes / open_s / 1e6,
           open_result == 0 ? "" : "  (FAILED)");
    unlink(path);
    U64 memory = capture_memory(&opened);
    printf("memory after open: %.0f MB, %.0f bytes/event\n", (double)memory / 1e6,
           (double)memory / (double)opened.events_count);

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

    capture_free(&opened);
    capture_free(&replay);
    capture_free(&source);
    return 0;
}
