// Export benchmark on the synthetic large build, linked (100,253 processes, about
// 1,050,000 events, with what each process cost and the files that tie jobs together):
// the trace and the compile commands written from an opened recording, each against
// the time of opening it (capture_open) in the same run, and the dependency graph and
// critical path that the report and the trace share.
// Prints, as medians of a few runs: capture_open; the graph and the path
// (dependency_graph_build + critical_path_of); the trace's time, bytes and rate; the
// compile commands' time and entries; the report's time. Goals: the graph and the path
// < 100 ms; a trace faster than opening, and < 500 ms.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "analysis/dependencies.h"
#include "launcher/export.h"
#include "launcher/report.h"
#include "model/save_open.h"
#include "synthetic_build.h"

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(void) {
    Capture source;
    capture_init(&source);
    std::vector<CaptureEvent> events = synthetic_build_generate(&source, true);
    for (const CaptureEvent &e : events) capture_add_event(&source, &e);

    char dir[] = "/tmp/qrl-export-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    char recording[128], trace[128], commands[128];
    snprintf(recording, sizeof(recording), "%s/build.qrl", dir);
    snprintf(trace, sizeof(trace), "%s/trace.json", dir);
    snprintf(commands, sizeof(commands), "%s/compile_commands.json", dir);
    if (capture_save(str_from_cstr(recording), &source) != 0) return 1;
    capture_free(&source);

    const int runs = 5;
    std::vector<double> open_s, graph_s, path_s, trace_s, commands_s, report_s;
    FILE *null_out = fopen("/dev/null", "w");
    U64 bytes = 0, trace_events = 0, entries = 0, processes = 0, event_count = 0, reads = 0, writes = 0;
    U32 steps = 0;
    I64 path_ns = 0;
    bool failed = false;
    for (int run = 0; run < runs; run++) {
        Capture c;
        double t = now_seconds();
        failed |= capture_open(str_from_cstr(recording), &c) != 0;
        open_s.push_back(now_seconds() - t);
        processes = c.process_count;
        event_count = c.events_count;

        {
            ArenaTemp scratch = scratch_begin(NULL, 0);
            DependencyGraph graph;
            t = now_seconds();
            dependency_graph_build(scratch.arena, &c, &graph);
            double built = now_seconds();
            CriticalPath path = critical_path_of(scratch.arena, &graph);
            graph_s.push_back(built - t);
            path_s.push_back(now_seconds() - built);
            steps = path.step_count;
            path_ns = critical_path_total(&path);
            reads = graph.reads_begin[graph.count];
            writes = graph.writes_begin[graph.path_count];
            scratch_end(scratch);
        }

        t = now_seconds();
        failed |= export_trace_of(&c, str_from_cstr(trace), &bytes, &trace_events) != 0;
        trace_s.push_back(now_seconds() - t);

        t = now_seconds();
        failed |= export_compile_commands_of(&c, str_from_cstr(commands), &entries) != 0;
        commands_s.push_back(now_seconds() - t);

        t = now_seconds();
        report_print(&c, str_lit("build.qrl"), null_out);
        report_s.push_back(now_seconds() - t);
        capture_free(&c);
    }
    double open_m = median_of(open_s), trace_m = median_of(trace_s), commands_m = median_of(commands_s);
    printf("recording: %llu processes, %llu events (medians of %d runs)\n", (unsigned long long)processes,
           (unsigned long long)event_count, runs);
    printf("capture_open: %.0f ms\n", open_m * 1e3);
    double graph_m = median_of(graph_s), path_m = median_of(path_s);
    printf("dependency graph + critical path: %.1f ms (graph %.1f ms, path %.1f ms; %llu reads, %llu writes; "
           "%u steps, %.1f s)   goal < 100 ms\n",
           (graph_m + path_m) * 1e3, graph_m * 1e3, path_m * 1e3, (unsigned long long)reads,
           (unsigned long long)writes, steps, (double)path_ns / 1e9);
    printf("export trace: %.0f ms, %.1f MB, %llu trace events, %.0f MB/s   goal < 500 ms and < capture_open%s\n",
           trace_m * 1e3, (double)bytes / 1e6, (unsigned long long)trace_events, (double)bytes / trace_m / 1e6,
           failed ? "  (FAILED)" : "");
    printf("export compile commands: %.0f ms, %llu entries\n", commands_m * 1e3, (unsigned long long)entries);
    printf("report: %.0f ms\n", median_of(report_s) * 1e3);
    fclose(null_out);

    unlink(recording);
    unlink(trace);
    unlink(commands);
    rmdir(dir);
    return failed ? 1 : 0;
}
