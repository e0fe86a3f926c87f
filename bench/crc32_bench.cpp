// Throughput of the CRC-32 variants over a 1 MiB buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/lib/crc32.h"

namespace {

// The variant is a template argument, so the callee is a compile-time constant and each variant
// gets a benchmark of its own.
template <uint32_t (*Fn)(const void*, size_t, uint32_t)>
void BM_Crc32(benchmark::State& state) {
    std::vector<unsigned char> data(1 << 20);
    // A fixed pattern gives each variant the same input: byte 0 is 7, byte 1 is 38, and byte 9
    // wraps from 286 to 30.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31 + 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fn(data.data(), data.size(), 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// Binds the fourth argument so that the function fits the three-argument signature the template
// requires.
uint32_t prefetch256(const void* d, size_t n, uint32_t p) { return tarvsfb::crc32_16bytes_prefetch(d, n, p, 256); }

BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_bitwise);
BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_halfbyte);
BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_1byte);
BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_1byte_tableless);
BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_1byte_tableless2);
BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_8bytes);
BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_4x8bytes);
BENCHMARK_TEMPLATE(BM_Crc32, tarvsfb::crc32_16bytes);
BENCHMARK_TEMPLATE(BM_Crc32, prefetch256);

}  // namespace

BENCHMARK_MAIN();
