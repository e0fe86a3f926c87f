// Cost of a message: filtered out (no formatting, no lock) and written to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/lib/log/logger.h"

static void BM_FilteredMessage(benchmark::State &state) {
    Logger::Initialize(Logger::TYPE_STDERR, "", "", "", 70, 1, "bench_filtered");
    for (auto _ : state) {
        TARV_LOG_TO("bench_filtered", DEBUG, "channel_debug", "%s %d", "value", 42);
    }
    Logger::Destroy("bench_filtered");
}
BENCHMARK(BM_FilteredMessage)->ThreadRange(1, 8);

static void BM_FileMessage(benchmark::State &state) {
    char dir[] = "/tmp/logger_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string log = std::string(dir) + "/bench.log";
    Logger::Initialize(Logger::TYPE_FILE, log, "", "", 3, 1, "bench_file");
    for (auto _ : state) {
        TARV_LOG_TO("bench_file", ERROR, "channel_debug", "%s %d", "value", 42);
    }
    Logger::Destroy("bench_file");
    std::system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_FileMessage);

BENCHMARK_MAIN();
