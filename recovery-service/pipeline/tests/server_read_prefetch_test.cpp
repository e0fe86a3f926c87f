// The server read stage with its prefetcher, on the simulated Mac (the
// prefetch volume is made, mounted and deleted there) and the simulated NAS:
// reads of ranges already local are answered from the sparse file as far
// as a NAS read would reach, with no "send" on the stage's stream; the barrier
// is released after the first segment, at once without prefetching, and the
// restore's wait on it ends on cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/file/barrier.h"
#include "recovery-service/pipeline/recovery-rw-worker.h"
#include "recovery-service/pipeline/rw-request.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/simulated-mac.h"
#include "testbed/support/wait.h"
#include "testbed/support/nas-account.h"

namespace {

using namespace std::chrono_literals;

const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("server-prefetch-test"));

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kDisk = 153 * kGiB;  // the disk of a container up to 128 GiB

testbed::NasImage image() { return testbed::NasImage::Computed(kDisk, {{0, 16 * kMiB}, {kDisk - 4 * kMiB, 4 * kMiB}}); }

// Feeds the reads the test hands it, one merged read of device 4 each, until let go.
class Feeder : public PipelineWorker {
public:
    void push(uint64_t offset, uint64_t length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reads.emplace_back(offset, length);
    }
    std::atomic<bool> finish{false};
    void run() override {
        while (!finish.load() && !manager()->isAbort()) {
            std::pair<uint64_t, uint64_t> r;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_reads.empty())
                    r.second = 0;
                else {
                    r = m_reads.front();
                    m_reads.pop_front();
                }
            }
            if (r.second == 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            auto* rw = new RWRequest;
            MergedRequest m;
            m.device_id = 4;
            m.offset = r.first;
            m.length = r.second;
            rw->merged.push_back(m);
            if (!manager()->requestNewObject(rw, freeRWRequest)) return;
            handoverObject(rw);
        }
    }

private:
    std::mutex m_mutex;
    std::deque<std::pair<uint64_t, uint64_t>> m_reads;
};

struct Answer {
    uint64_t offset;
    uint64_t length;
    bool bytes_right;
};

class ServerReadPrefetch : public ::testing::Test {
protected:
    void SetUp() override {
        m_mac =
            std::make_unique<testbed::SimulatedMac>(testbed::SimulatedMac::sourceFile("testbed/mac/states/intel.json"));
        ASSERT_TRUE(m_mac->ok());
        std::filesystem::create_directories(workingSpace());
        testbed::SimNas::Options options;
        options.cert_path = testbed::CertEnvironment::certs->localhost.cert_path;
        options.key_path = testbed::CertEnvironment::certs->localhost.key_path;
        m_nas = std::make_unique<testbed::SimNas>(options);
    }
    void serve(testbed::ImageFaults faults = {}) {
        m_images = testbed::ImageService::install(*m_nas, {{"img", image()}}, faults);
        ASSERT_EQ(m_nas->start(), 0);
        testbed::useSimulatedNas(m_nas->port());
        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        data.resetRestoreData();
        data.setRecoveryCancel(false);
        data.setRunningTaskId(7);
        data.setEncryptedTransfer(true);
        Json::Value doc;
        doc["individual_progress"] = Json::Value(Json::arrayValue);
        data.setRestoreProgress(doc);
        m_context = RecoveryContext::create();
        m_context->setImageName("img");
        m_context->setSourceContainerSize(100 * kGiB);
        m_worker = std::make_unique<RecoveryRwWorker>(
            m_context, &m_barrier, [this](int id, char* rec, uint64_t len) { return sink(id, rec, len); });
        PrefetchRunner2::Tuning tuning;
        tuning.step = 20ms;
        m_worker->prefetcher().setTuning(tuning);
    }
    void TearDown() override {
        stop();
        m_worker.reset();
        if (m_nas) m_nas->stop();
        ConnectionManager::getInstance().clearConnectionInfo();
        RecoveryDataManager::getInstance().resetRestoreData();
        RecoveryDataManager::getInstance().setRecoveryCancel(false);
    }
    void start() {
        m_manager = std::make_unique<PipelineManager>();
        m_manager->pushWorker(&m_feeder);
        m_manager->pushWorker(m_worker.get());
        m_manager->setProcessingObjectMax(5);
        m_manager->process();
    }
    void stop() {
        if (!m_manager) return;
        m_manager->setAbort();
        EXPECT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, 30s, 5ms));
        m_manager.reset();
    }
    std::string workingSpace() const { return m_mac->root() + "/Library/Tarvelon/StowmereRecovery"; }
    int sink(int, char* record, uint64_t length) {
        uint64_t offset, len;
        std::memcpy(&offset, record + 4, 8);
        std::memcpy(&len, record + 12, 8);
        std::vector<char> want(len);
        image().read(offset, len, want.data());
        const bool right = len + 20 == length && std::memcmp(want.data(), record + 20, len) == 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back({offset, len, right});
        return 0;
    }
    std::vector<Answer> answers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }
    // The prefetch volume as the simulated Mac lists it: its UUID, or "".
    std::string prefetchVolume() const {
        const Json::Value state = m_mac->state();
        for (const auto& c : state["containers"])
            for (const auto& v : c["volumes"])
                if (v["name"].asString() == RecoveryRwWorker::kPrefetchVolume) return v["uuid"].asString();
        return "";
    }
    // The stage built again (the one of SetUp deleted with its volume); the
    // commands run until then.
    std::string rebuildWorker() {
        m_worker.reset();
        EXPECT_EQ(prefetchVolume(), "");
        const std::string before = commandsText();
        m_worker = std::make_unique<RecoveryRwWorker>(
            m_context, &m_barrier, [this](int id, char* rec, uint64_t len) { return sink(id, rec, len); });
        return before;
    }
    std::string commandsText() const {
        std::string text;
        for (const auto& c : m_mac->commands())
            text += c + "\n";
        return text;
    }
    // "send" messages on the stage's own stream (the one that reports progress).
    int stageSends() const {
        std::set<int> stage;
        const auto requests = m_nas->requests();
        for (const auto& r : requests)
            if (r.request.hasMember("progress")) stage.insert(r.connection);
        int sends = 0;
        for (const auto& r : requests)
            if (stage.count(r.connection) && r.request["type"].asString() == "send") ++sends;
        return sends;
    }

    std::unique_ptr<testbed::SimulatedMac> m_mac;
    std::unique_ptr<testbed::SimNas> m_nas;
    std::shared_ptr<testbed::ImageService> m_images;
    std::shared_ptr<RecoveryContext> m_context;
    fieldkeep::Barrier m_barrier;
    std::unique_ptr<RecoveryRwWorker> m_worker;
    Feeder m_feeder;
    std::unique_ptr<PipelineManager> m_manager;
    std::mutex m_mutex;
    std::vector<Answer> m_answers;
};

TEST_F(ServerReadPrefetch, LocalRangesAreAnsweredFromTheSparseFileAndTheVolumeIsDeletedAtTheEnd) {
    serve();
    const std::string uuid = prefetchVolume();
    ASSERT_FALSE(uuid.empty()) << commandsText();
    EXPECT_EQ(m_barrier.count(), 1);
    start();
    EXPECT_TRUE(m_barrier.waitUntilReleasedOr([] { return false; }, 20ms));
    // The last used range lies in the second segment: wait until every used byte is local.
    uint64_t expected = 0;
    for (const auto& r : image().used)
        expected += r.length;
    ASSERT_TRUE(testbed::waitUntil(
        [&] { return uint64_t(m_worker->prefetcher().stat().write_stat.total_length) >= expected; }, 120s, 10ms));
    std::string sparse;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_mac->root() + "/Volumes"))
        if (entry.path().filename() == "tarv-sparse.img") sparse = entry.path();
    ASSERT_FALSE(sparse.empty());

    // Every byte is local: each answer reaches as far as a NAS read would,
    // no further than the disk's end, and a long read is answered as asked.
    struct Read {
        uint64_t offset, length, answered;
    };
    const uint64_t wide = RecoveryRwWorker::kWidenedLength;
    const std::vector<Read> reads = {
        {4096, 4096, wide},      {kDisk - 4096, 4096, 4096}, {kDisk - kMiB, kMiB, kMiB},
        {50 * kGiB, 8192, wide}, {kMiB + 17, 3000, wide},    {3 * kMiB, 3 * kMiB, 3 * kMiB},
    };
    for (const Read& r : reads)
        m_feeder.push(r.offset, r.length);
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == reads.size(); }, 30s, 5ms));
    const auto a = answers();
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].offset, reads[i].offset) << i;
        EXPECT_EQ(a[i].length, reads[i].answered) << i;
        EXPECT_TRUE(a[i].bytes_right) << i;
    }
    EXPECT_EQ(stageSends(), 0);
    EXPECT_EQ(m_worker->prefetcher().stat().read_stat.hit_count, int(reads.size()));

    m_feeder.finish = true;
    ASSERT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, 30s, 5ms));
    EXPECT_FALSE(std::filesystem::exists(sparse));
    m_manager.reset();
    m_worker.reset();
    EXPECT_EQ(prefetchVolume(), "");
    EXPECT_EQ(m_context->getStatus(), "");
}

// A restore being cancelled gets no prefetch volume, and its barrier opens.
TEST_F(ServerReadPrefetch, ACancelPendingAtTheStartMakesNoPrefetchVolume) {
    serve();
    RecoveryDataManager::getInstance().setRecoveryCancel(true);
    const std::string before = rebuildWorker();
    start();
    EXPECT_TRUE(m_barrier.waitUntilReleasedOr([] { return false; }, 20ms));
    m_feeder.finish = true;
    ASSERT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, 30s, 5ms));
    EXPECT_EQ(commandsText().find(RecoveryRwWorker::kPrefetchVolume, before.size()), std::string::npos)
        << commandsText();
    EXPECT_EQ(prefetchVolume(), "");
}

TEST_F(ServerReadPrefetch, WithDisablePrefetchTheBarrierOpensAtOnceAndReadsGoToTheNas) {
    std::ofstream(workingSpace() + "/disablePrefetch") << "";
    const std::string before = rebuildWorker();
    serve();
    start();
    EXPECT_TRUE(m_barrier.waitUntilReleasedOr([] { return false; }, 20ms));
    m_feeder.push(4096, 4096);
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == 1; }, 30s, 5ms));
    EXPECT_EQ(answers()[0].length, uint64_t(0x204000));
    EXPECT_TRUE(answers()[0].bytes_right);
    EXPECT_EQ(stageSends(), 1);
    EXPECT_EQ(m_images->streamsOpened(), 1);  // no prefetch stream
    m_feeder.finish = true;
    ASSERT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, 30s, 5ms));
    m_manager.reset();
    m_worker.reset();
    EXPECT_EQ(prefetchVolume(), "");
    EXPECT_EQ(commandsText().find(RecoveryRwWorker::kPrefetchVolume, before.size()), std::string::npos)
        << commandsText();
}

TEST_F(ServerReadPrefetch, TheRestoresWaitOnTheBarrierEndsOnCancelAndTheStageStillStops) {
    testbed::ImageFaults slow;
    slow.delay_ms = 60000;  // the first segment never completes
    serve(slow);
    start();
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    std::atomic<int> waited{-1};
    std::thread restore([&] {
        waited = m_barrier.waitUntilReleasedOr([&] { return data.isRecoveryCancel() || data.isServiceAbort(); }, 20ms)
                     ? 1
                     : 0;
    });
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            for (const auto& r : m_nas->requests())
                if (r.request["type"].asString() == "send") return true;
            return false;
        },
        30s, 5ms));
    EXPECT_EQ(waited.load(), -1);
    data.setRecoveryCancel(true);
    restore.join();
    EXPECT_EQ(waited.load(), 0);
    // The engine then aborts the pipeline: the stage ends without waiting for the slow read.
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    // The prefetch channel looks at its abort flag every 3 s while it waits for bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_EQ(m_barrier.count(), 0);
}

}  // namespace
