// The server read stage reading the same image with the prefetcher off and
// on, in one run: the simulated NAS over TLS serves a 153 GiB disk computed
// on the fly whose data lies in its first GiB (inside the reserved first
// 10 GiB), the simulated Mac holds the prefetch volume. Reported: the time
// from the stage's start to the barrier's release (the first 10 GiB local),
// the throughput of 1 MiB sequential reads over the data with prefetch off
// (every read a NAS "send") and on (after the barrier), their ratio, and the
// share of reads answered from the sparse file.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection-manager.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/file/barrier.h"
#include "recovery-service/pipeline/recovery-rw-worker.h"
#include "recovery-service/pipeline/rw-request.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/nas/test-certs.h"
#include "testbed/support/nas-account.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kDisk = 153 * kGiB;  // of a container up to 128 GiB
// Read in pieces of kRead, this makes 1024 reads for one pass.
constexpr uint64_t kData = kGiB;        // the image's data: its first GiB
constexpr uint64_t kRead = kMiB;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file that cannot be opened gives an empty string and no error.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hands the stage 1 MiB reads of device 1 as they are queued.
class Feeder : public PipelineWorker {
public:
    // Called from the benchmark thread while run() takes offsets out on the pipeline's side, hence
    // the mutex.
    void push(uint64_t offset) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reads.push_back(offset);
    }
    void run() override {
        while (!manager()->isAbort()) {
            uint64_t offset = 0;
            bool have = false;
            {
                // The lock covers just the queue access. Holding it over the sleep or the pipeline
                // calls below would stall push().
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_reads.empty()) {
                    offset = m_reads.front();
                    m_reads.pop_front();
                    have = true;
                }
            }
            if (!have) {
                // The queue has no wake-up signal, so an empty one is polled. The short pause
                // keeps the added delay small next to a 1 MiB read.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            auto* rw = new RWRequest;
            MergedRequest m;
            m.device_id = 1;
            m.offset = offset;
            m.length = kRead;
            rw->merged.push_back(m);
            // The object is registered together with its free function before it is handed on. A
            // refusal ends this worker.
            if (!manager()->requestNewObject(rw, freeRWRequest)) return;
            handoverObject(rw);
        }
    }

private:
    std::mutex m_mutex;
    std::deque<uint64_t> m_reads;
};

// One image read by one server read stage, on a simulated Mac and NAS of its own.
struct Rig {
    std::string root;
    testbed::TestCertificates certs;
    std::unique_ptr<testbed::SimNas> nas;
    std::shared_ptr<RecoveryContext> context;
    fieldkeep::Barrier barrier;
    std::unique_ptr<RecoveryRwWorker> stage;
    Feeder feeder;
    std::unique_ptr<PipelineManager> manager;
    // Raised by the stage's response callback and read by the benchmark thread, so it has to be
    // atomic.
    std::atomic<uint64_t> answered{0};
    std::chrono::steady_clock::time_point started;
    // Set as the last step of the constructor. An early return leaves it false, and the destructor
    // copes with whatever had been built by then.
    bool ready = false;

    // The order matters: the environment, the state file and the prefetch switch are in place
    // before the stage exists, and the NAS is listening before its port is passed on.
    explicit Rig(bool prefetch) {
        // mkdtemp() writes the chosen name into this array, so it cannot be a string constant.
        char tmpl[] = "/tmp/image-prefetch-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        // Writing to a connection the peer has closed would otherwise end the process; now the
        // write returns an error.
        signal(SIGPIPE, SIG_IGN);
        const std::string bin = TARV_BUILD_DIR;
        setenv("STOWMERE_ROOT", root.c_str(), 1);
        setenv("STOWMERE_MAC_STATE", (root + "/mac-state.json").c_str(), 1);
        // Static, so it keeps the PATH from before the first Rig. Reading it afresh would put the
        // testbed directory in front once more for each Rig.
        static const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (bin + "/testbed/mac/bin:" + path).c_str(), 1);
        std::string state = fileText(std::string(TARV_SOURCE_DIR) + "/testbed/mac/states/intel.json");
        // 7 is the length of the placeholder. The search starts from the beginning each time and
        // ends because the root path does not contain the placeholder itself.
        for (size_t at = state.find("${ROOT}"); at != std::string::npos; at = state.find("${ROOT}"))
            state.replace(at, 7, root);
        std::ofstream(root + "/mac-state.json") << state;
        const std::string ws = root + "/Library/Tarvelon/StowmereRecovery";
        std::filesystem::create_directories(ws + "/log");
        // The existence of the file is the switch; it has no content.
        if (!prefetch) std::ofstream(ws + "/disablePrefetch") << "";
        Logger::Initialize(Logger::TYPE_FILE, root + "/daemon.log", root + "/levels", "", 70, 1);
        if (!certs.generate(root)) {
            fail("no certificates");
            return;
        }
        Channel::SetVerifyCAPath(certs.caPath());
        testbed::SimNas::Options options;
        options.cert_path = certs.localhost.cert_path;
        options.key_path = certs.localhost.key_path;
        nas = std::make_unique<testbed::SimNas>(options);
        testbed::ImageService::install(*nas, {{"img", testbed::NasImage::Computed(kDisk, {{0, kData}})}});
        if (nas->start() != 0) {
            fail("the simulated NAS did not start");
            return;
        }
        testbed::useSimulatedNas(nas->port());
        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        // The data manager is a process-wide singleton, so what the previous Rig left in it is
        // cleared first.
        data.resetRestoreData();
        data.setRunningTaskId(5);
        data.setEncryptedTransfer(true);
        context = RecoveryContext::create();
        context->setImageName("img");
        context->setSourceContainerSize(100 * kGiB);
        // Stands where the kernel extension would receive the answer. It drops the data and counts
        // the call, which is how readData() knows that its reads are done.
        stage = std::make_unique<RecoveryRwWorker>(context, &barrier, [this](int, char*, uint64_t) {
            answered.fetch_add(1);
            return 0;
        });
        manager = std::make_unique<PipelineManager>();
        manager->pushWorker(&feeder);
        manager->pushWorker(stage.get());
        manager->setProcessingObjectMax(5);
        // Taken just before the pipeline starts, so the time to the barrier includes connecting to
        // the NAS.
        started = std::chrono::steady_clock::now();
        manager->process();
        ready = true;
    }
    void fail(const char* why) { std::fprintf(stderr, "image_prefetch_bench: %s\n", why); }
    ~Rig() {
        if (manager) {
            // The workers must have finished before anything they use is torn down. The manager
            // goes before the stage because it was given a raw pointer to it, and the NAS stops
            // after both.
            manager->setAbort();
            while (!manager->isFinished())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        manager.reset();
        stage.reset();
        if (nas) nas->stop();
        // The connection information is process-wide and names this Rig's NAS, which no longer
        // listens. The next Rig sets its own.
        ConnectionManager::getInstance().clearConnectionInfo();
        Logger::Destroy();
        // Comes after the logger is shut down, since the log file lies in this directory. The root
        // is empty if mkdtemp() failed, and then there is nothing to delete.
        if (!root.empty()) std::filesystem::remove_all(root);
    }
    // Reads the image's data once in 1 MiB reads; the seconds it took, or -1.
    double readData() {
        // Counting from the current value lets the pass run more than once on one Rig.
        const uint64_t before = answered.load();
        const uint64_t reads = kData / kRead;
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < reads; ++i)
            feeder.push(i * kRead);
        // Waits for 1024 new answers. A stage that has ended or a pass longer than 40 seconds
        // gives -1, so a lost answer cannot hang the benchmark.
        while (answered.load() < before + reads) {
            if (stage->isThreadDone() || std::chrono::steady_clock::now() - t0 > std::chrono::seconds(40)) return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return seconds(std::chrono::steady_clock::now() - t0);
    }
};

// Written by the run without prefetch and read by the run with it, which therefore has to come
// second. It stays 0 if the first run is left out or fails.
double g_off_bps = 0;

void BM_ReadPrefetchOff(benchmark::State& state) {
    Rig rig(false);
    if (!rig.ready) return state.SkipWithError("the rig did not start");
    for (auto _ : state) {
        const double s = rig.readData();
        if (s < 0) return state.SkipWithError("the reads were not all answered");
        state.SetIterationTime(s);
        g_off_bps = double(kData) / s;
    }
    state.counters["bytes_per_second"] = g_off_bps;
}

void BM_PrefetchOn(benchmark::State& state) {
    Rig rig(true);
    if (!rig.ready) return state.SkipWithError("the rig did not start");
    for (auto _ : state) {
        // Checks every 5 ms and gives up once 40 seconds have passed since the stage started.
        if (!rig.barrier.waitUntilReleasedOr(
                [&] { return std::chrono::steady_clock::now() - rig.started > std::chrono::seconds(40); },
                std::chrono::milliseconds(5)))
            return state.SkipWithError("the barrier was not released");
        const double toBarrier = seconds(std::chrono::steady_clock::now() - rig.started);
        // A released barrier alone does not show that prefetching took place, so this is checked
        // before the reads are timed.
        if (!rig.stage->prefetcher().isOpened()) return state.SkipWithError("the prefetcher did not run");
        const double s = rig.readData();
        if (s < 0) return state.SkipWithError("the reads were not all answered");
        state.SetIterationTime(s);
        const CacheStat stat = rig.stage->prefetcher().stat();
        state.counters["seconds_to_barrier"] = toBarrier;
        state.counters["prefetched_bytes"] = double(stat.write_stat.total_length);
        // Hits divided by reads, so 768 hits in 1024 reads give 0.75. Without any read the share
        // is 0 and no division happens.
        state.counters["local_share"] =
            stat.read_stat.total_count ? double(stat.read_stat.hit_count) / stat.read_stat.total_count : 0;
        state.counters["bytes_per_second"] = double(kData) / s;
        // Above 1 means that prefetching was faster. The counter is absent when there is no figure
        // to compare with.
        if (g_off_bps > 0) state.counters["ratio_to_off"] = double(kData) / s / g_off_bps;
    }
}

// Must stay registered ahead of BM_PrefetchOn, which uses its throughput. Manual time keeps the
// building of the Rig out of the result.
BENCHMARK(BM_ReadPrefetchOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefetchOn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
