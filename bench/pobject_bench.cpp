// Deep copy, dumps and JSON reading of a PObject tree of about 10,000
// device records, the size of a large device-task listing.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/protocol/object-reader.h"
#include "lib/protocol/pobject.h"

namespace {

// Builds one large PObject tree and times copying it, turning it into text three ways and reading
// it back from JSON. The tree comes from devices(), which the benchmarks call before their timed
// loops, so building it is never measured. They share it read-only, and so work on the same data.
PObject makeDevices(size_t count) {
    PObject root;
    root["success"] = true;
    PObject::array_type& devices = root["devices"].asArray();
    devices.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        PObject device;
        device["device_id"] = i;
        device["device_name"] = "MacBook-Pro-" + std::to_string(i);
        device["os_name"] = "macOS";
        device["os_version"] = "14.4.1";
        device["last_backup_time"] = uint64_t{1700000000} + i;
        // The uint64_t operand keeps the product out of 32-bit arithmetic: 500 GiB is
        // 536,870,912,000, far above the int range.
        device["used_size"] = uint64_t{500} * 1024 * 1024 * 1024 + i;
        device["password"] = "not-in-dumps";
        PObject& versions = device["versions"];
        for (int v = 0; v < 3; ++v) {
            PObject version;
            version["version_id"] = v;
            version["status"] = "complete";
            version["volumes"] = PObject::array_type{PObject("Macintosh HD"), PObject("Data")};
            versions.asArray().push_back(std::move(version));
        }
        devices.push_back(std::move(device));
    }
    return root;
}

// The first call builds the tree and later calls return the same object; it is const because a
// change would alter the input of the benchmarks that follow.
const PObject& devices() {
    static const PObject tree = makeDevices(10000);
    return tree;
}

void BM_DeepCopy(benchmark::State& state) {
    const PObject& tree = devices();
    for (auto _ : state) {
        // The copy dies at the end of each pass, so the time covers freeing the tree as well as
        // copying it.
        PObject copy(tree);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMillisecond);

void BM_ToString(benchmark::State& state) {
    const PObject& tree = devices();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tree.toString();
        // The tree does not change, so the last size holds for each pass and can be multiplied by
        // the iteration count.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToString)->Unit(benchmark::kMillisecond);

void BM_ToJsonString(benchmark::State& state) {
    const PObject& tree = devices();
    for (auto _ : state) {
        std::string text = tree.toJsonString();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ToJsonString)->Unit(benchmark::kMillisecond);

void BM_ToPrettyString(benchmark::State& state) {
    const PObject& tree = devices();
    for (auto _ : state) {
        std::string text = tree.toPrettyString();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ToPrettyString)->Unit(benchmark::kMillisecond);

void BM_ReadJson(benchmark::State& state) {
    const std::string text = devices().toJsonString();
    for (auto _ : state) {
        // A new object per pass keeps one reading from landing on the result of the previous one;
        // its destruction is timed too.
        PObject parsed;
        bool ok = ObjectReader::fromString(text, parsed);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
