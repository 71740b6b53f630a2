// Export benchmark on the synthetic large build, linked (100,253 processes, about
// 1,050,000 events, with what each process cost and the files that tie jobs together):
// the trace and the compile commands written from an opened recording, each against
// the time of opening it (capture_open) in the same run, and the dependency graph and
// critical path that the report and the trace share.
// Prints, as medians of a few runs: capture_open; the graph and the path
// (dependency_graph_build + critical_path_of); the trace's time, bytes and rate; the
// compile commands' time and entries; the report's time. Goals: the graph and the path
// < 100 ms; a trace faster than opening, and < 500 ms.
// Then `qrl --compare` of that recording with a second run of the same build (other
// pids, one job in 50 missing, one in 97 half as slow again): the comparison of the two
// opened recordings, and the whole command with opening both. Goal: the whole < 1 s.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "analysis/compare.h"
#include "analysis/dependencies.h"
#include "launcher/compare_print.h"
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

// The synthetic build run again: every pid moved, the jobs whose first pid is 1 modulo
// 50 missing, and those 0 modulo 97 taking half as long again from their start.
static std::vector<CaptureEvent> second_run_of(const std::vector<CaptureEvent> &events) {
    std::unordered_map<I64, I64> job_of;    // pid -> the pid of its job's first process
    std::unordered_map<I64, I64> job_start; // that pid -> its fork time
    std::vector<CaptureEvent> out;
    for (CaptureEvent e : events) {
        if (e.kind == CAPTURE_EVENT_FORK) {
            auto parent = job_of.find(e.fork.parent_pid);
            I64 job = parent != job_of.end() ? parent->second : e.pid;
            job_of[e.pid] = job;
            if (job == e.pid) job_start[job] = e.time;
        }
        auto job = job_of.find(e.pid);
        if (job != job_of.end()) {
            if (job->second % 50 == 1) continue;
            if (job->second % 97 == 0) e.time += (e.time - job_start[job->second]) / 2;
        }
        e.pid += 100000;
        if (e.kind == CAPTURE_EVENT_FORK || e.kind == CAPTURE_EVENT_ATTACH) e.fork.parent_pid += 100000;
        out.push_back(e);
    }
    std::stable_sort(out.begin(), out.end(), [](const CaptureEvent &a, const CaptureEvent &b) { return a.time < b.time; });
    return out;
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

    char second[128];
    snprintf(second, sizeof(second), "%s/second.qrl", dir);
    {
        Capture again;
        capture_init(&again);
        std::vector<CaptureEvent> other = synthetic_build_generate(&again, true);
        for (const CaptureEvent &e : second_run_of(other)) capture_add_event(&again, &e);
        if (capture_save(str_from_cstr(second), &again) != 0) return 1;
        capture_free(&again);
    }

    const int runs = 5;
    std::vector<double> open_s, graph_s, path_s, trace_s, commands_s, report_s, compare_s, compare_files_s;
    U64 matched = 0;
    U32 only_before = 0, slower = 0;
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

        // The comparison alone on freshly opened recordings (it fills in the summaries,
        // as the command does), then the whole command.
        Capture before, after;
        failed |= capture_open(str_from_cstr(recording), &before) != 0;
        failed |= capture_open(str_from_cstr(second), &after) != 0;
        Arena arena = {};
        arena_start(&arena);
        Comparison cmp;
        t = now_seconds();
        compare_recordings(&arena, &before, &after, &cmp);
        compare_s.push_back(now_seconds() - t);
        matched = cmp.matched;
        only_before = cmp.only_before.compile_count;
        slower = cmp.slower_count;
        arena_release(&arena);
        capture_free(&before);
        capture_free(&after);

        t = now_seconds();
        failed |= compare_print_files(str_from_cstr(recording), str_from_cstr(second), null_out, false) != 0;
        compare_files_s.push_back(now_seconds() - t);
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
    printf("compare: %.0f ms of the opened recordings   goal < 1 s; %.0f ms with opening both (%llu matched, %u "
           "compiles only before, %u slower steps)\n",
           median_of(compare_s) * 1e3, median_of(compare_files_s) * 1e3, (unsigned long long)matched, only_before,
           slower);
    fclose(null_out);

    unlink(recording);
    unlink(second);
    unlink(trace);
    unlink(commands);
    rmdir(dir);
    return failed ? 1 : 0;
}
