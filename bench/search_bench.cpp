// Finding processes by text on the synthetic large build (100,000 processes, about
// 1,000,000 events): building the index, a keystroke for a query that matches few
// processes and for one that matches most (each judged afresh over every text), a
// keystroke that extends the query before it, and keeping the marks current while the
// recording grows by 1,000 events at a time.
#if __has_include(<benchmark/benchmark.h>)
#include <benchmark/benchmark.h>

#include "analysis/search.h"
#include "synthetic_build.h"

// The recording, made once: events applied as the live session applies them.
static Capture *bench_capture(void) {
    static Capture *capture;
    if (capture) return capture;
    capture = new Capture;
    capture_init(capture);
    std::vector<CaptureEvent> events = synthetic_build_generate(capture);
    for (const CaptureEvent &e : events) capture_add_event(capture, &e);
    return capture;
}

static void BM_SearchIndexBuild(benchmark::State &state) {
    Capture *capture = bench_capture();
    for (auto _ : state) {
        SearchIndex index;
        search_index_init(&index);
        search_index_update(&index, capture);
        benchmark::DoNotOptimize(index.mark_count);
        search_index_free(&index);
    }
    state.counters["processes"] = (double)capture->process_count;
}

// Each iteration sets the other of two queries, neither inside the other, so that each
// keystroke looks at every text.
static void keystrokes(benchmark::State &state, const char *a, const char *b) {
    Capture *capture = bench_capture();
    SearchIndex index;
    search_index_init(&index);
    search_index_update(&index, capture);
    Str queries[2] = {str_from_cstr(a), str_from_cstr(b)};
    U64 i = 0;
    for (auto _ : state) {
        search_set_query(&index, queries[i++ & 1]);
        benchmark::DoNotOptimize(index.match_count);
    }
    state.counters["matches"] = (double)index.match_count;
    state.counters["texts"] = (double)index.text_count;
    search_index_free(&index);
}

static void BM_SearchKeystrokeFew(benchmark::State &state) { keystrokes(state, "dir17/file1742", "dir17/file1743"); }
static void BM_SearchKeystrokeMost(benchmark::State &state) { keystrokes(state, "home/dev", "dev/proj"); }

// Typing "file1234.c" one character at a time: the first keystroke looks at every
// text, each later one at the texts the one before matched. Time is per keystroke.
static void BM_SearchTyping(benchmark::State &state) {
    Capture *capture = bench_capture();
    SearchIndex index;
    search_index_init(&index);
    search_index_update(&index, capture);
    const char *word = "file1234.c";
    I64 length = (I64)strlen(word);
    for (auto _ : state) {
        for (I64 n = 1; n <= length; n++) search_set_query(&index, Str{(U8 *)word, n});
        state.PauseTiming();
        search_set_query(&index, str_empty());
        state.ResumeTiming();
    }
    state.counters["matches"] = (double)index.match_count;
    state.SetItemsProcessed(state.iterations() * length);
    search_index_free(&index);
}

// The recording grows by 1,000 events between updates while a query that matches a
// quarter of the processes (every cc1) is set.
static void BM_SearchLiveUpdate(benchmark::State &state) {
    Capture source;
    capture_init(&source);
    std::vector<CaptureEvent> events = synthetic_build_generate(&source);
    Capture live;
    capture_init(&live);
    for (U32 i = 0; i < string_set_count(&source.strings); i++) {
        Str s = string_set_get(&source.strings, i);
        string_set_add(&live.strings, &live.arena, s.ptr, s.count);
    }
    SearchIndex index;
    search_index_init(&index);
    search_set_query(&index, str_lit("CC1"));
    const size_t step = 1000;
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t end = next + step < events.size() ? next + step : events.size();
        for (; next < end; next++) capture_add_event(&live, &events[next]);
        state.ResumeTiming();
        search_index_update(&index, &live);
    }
    state.counters["processes"] = (double)live.process_count;
    state.counters["matches"] = (double)index.match_count;
    search_index_free(&index);
    capture_free(&live);
    capture_free(&source);
}

BENCHMARK(BM_SearchIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchKeystrokeFew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystrokeMost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTyping)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchLiveUpdate)->Unit(benchmark::kMicrosecond)->Iterations(1000);

BENCHMARK_MAIN();
#else
#include <stdio.h>
int main(void) {
    fprintf(stderr, "search_bench needs Google Benchmark (libbenchmark-dev)\n");
    return 1;
}
#endif
