// Round trip of a small NAS request on a kept encrypted channel against a
// fresh one (TCP connect, "encrypt_channel", TLS handshake), and the channel
// pool's pop/push throughput under many threads.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/lib/log/logger.h"
#include "lib/connection/connection.h"
#include "lib/connection/protocol-builder.h"
#include "lib/connection/protocol-client.h"
#include "testbed/support/nas-test-env.h"

namespace {

// The first caller starts the simulated NAS and later callers share it. The initializer has no way
// to report an error to a benchmark, so a failed start aborts the process.
testbed::NasTestEnv& Env() {
    static std::unique_ptr<testbed::NasTestEnv> env = [] {
        auto e = std::make_unique<testbed::NasTestEnv>();
        testbed::NasAccountScript script;
        if (!e->start(script)) std::abort();
        return e;
    }();
    return *env;
}

// Replaces the scripted answer to "ping". The "alive" field is left out when the value is 0, and
// that is the single difference between the reused and the fresh case.
void SetPing(uint32_t alive) {
    PObject answer;
    answer["result"] = "pong";
    if (alive > 0) answer["alive"] = alive;
    Env().nas().on("ping", testbed::NasBehaviour::Value(answer));
}

void RoundTrip(benchmark::State& state, bool reuse) {
    SetPing(reuse ? 600 : 0);
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = Env().port();
    // Lives outside the timed loop, so a channel kept by one iteration can be found by the next,
    // although each iteration makes its own ProtocolClient.
    Connection conn(info, ProxyInfo(), true, 1);
    PStream stream;
    PObject request;
    request["action"] = "ping";
    // Completes the request once, which keeps this work out of the measured time.
    ProtocolFactory().BuildProtocol(request);
    for (auto _ : state) {
        ProtocolClient client(&stream, conn);
        PObject response;
        if (client.Request(request, response, 10) != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
}

void BM_SmallRequestReusedChannel(benchmark::State& state) { RoundTrip(state, true); }
void BM_SmallRequestFreshChannel(benchmark::State& state) { RoundTrip(state, false); }
BENCHMARK(BM_SmallRequestReusedChannel)->UseRealTime();
BENCHMARK(BM_SmallRequestFreshChannel)->UseRealTime();

Connection* g_pool_connection = nullptr;

void BM_PoolPopPush(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_pool_connection = new Connection(ConnectionInfo(), ProxyInfo(), true, 10);
    }
    // Every thread starts only after the set-up above (benchmark's own barrier).
    for (auto _ : state) {
        Connection copy = *g_pool_connection;
        Connection::ChannelStat slot = copy.pop();
        // Declared last and so destroyed first, while the connection copy and the slot it was
        // given still exist.
        ChannelStatGuard guard(copy, slot);
        benchmark::DoNotOptimize(slot.getChannel());
    }
    // The threads also meet at the end of the loop, so none is still copying the connection when
    // thread 0 deletes it.
    if (state.thread_index() == 0) {
        state.counters["slots"] = 10;
        delete g_pool_connection;
        g_pool_connection = nullptr;
    }
}
// Twenty threads against a pool built with size 10.
BENCHMARK(BM_PoolPopPush)->Threads(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    Logger::Initialize(Logger::TYPE_STDERR, "", "/dev/null");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
