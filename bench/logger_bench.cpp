// Cost of a message: filtered out (no formatting, no lock) and written to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/lib/log/logger.h"
#include "testbed/support/temp-root.h"

// Each benchmark sets up its named logger before the timed loop and destroys it after, so an
// iteration holds one log call and nothing else.
static void BM_FilteredMessage(benchmark::State& state) {
    Logger::Initialize(Logger::TYPE_STDERR, "", "", "", 70, 1, "bench_filtered");
    for (auto _ : state) {
        TARV_LOG_TO("bench_filtered", DEBUG, "channel_debug", "%s %d", "value", 42);
    }
    Logger::Destroy("bench_filtered");
}
BENCHMARK(BM_FilteredMessage)->ThreadRange(1, 8);

static void BM_FileMessage(benchmark::State& state) {
    testbed::TempRoot dir("logger_bench");
    if (!dir.ok()) {
        // SkipWithError only marks the run as failed; the function must still return before it
        // reaches the loop.
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string log = dir.file("bench.log");
    Logger::Initialize(Logger::TYPE_FILE, log, "", "", 3, 1, "bench_file");
    for (auto _ : state) {
        TARV_LOG_TO("bench_file", ERROR, "channel_debug", "%s %d", "value", 42);
    }
    // Destroyed while dir still exists, since dir goes out of scope later.
    Logger::Destroy("bench_file");
}
BENCHMARK(BM_FileMessage);

BENCHMARK_MAIN();
