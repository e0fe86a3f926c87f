// recovery-daemon from its start to its first answer, on the simulated Mac
// with the fake `security` (a fresh root and process each iteration).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "recovery-service/tests/daemon-harness.h"

namespace {

void BM_DaemonStartToFirstAnswer(benchmark::State& state) {
    // Where the harness finds the daemon and the simulated Mac's state.
    setenv("TARV_BINARY_DIR", TARV_BENCH_BINARY_DIR, 0);
    setenv("TARV_SOURCE_DIR", TARV_BENCH_SOURCE_DIR, 0);
    const PObject request = daemontest::DaemonHarness::action("get_recovery_status");
    for (auto _ : state) {
        auto daemon = std::make_unique<daemontest::DaemonHarness>();
        const auto start = std::chrono::steady_clock::now();
        if (!daemon->launch()) {
            state.SkipWithError("recovery-daemon did not start");
            break;
        }
        // Connecting fails until the socket exists; then the first request
        // waits for the end of the start-up.
        PObject answer;
        const auto deadline = start + std::chrono::seconds(60);
        while (!daemon->ask(request, answer) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto answered = std::chrono::steady_clock::now();
        if (!answer.hasMember("recovering")) {
            state.SkipWithError("no answer");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
        daemon->stop();
    }
}
BENCHMARK(BM_DaemonStartToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
