// The first-generation prefetcher against the simulated NAS: two chunks
// ahead of a position readers can move, a read cache bounded in bytes, and
// lookups of a chunk in flight that wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "recovery-service/prefetch/prefetch-runner.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/wait.h"
#include "testbed/support/nas-account.h"

namespace {

using namespace std::chrono_literals;

// Registered during static initialisation, so its set-up runs before the first test and start()
// can read the certificate paths. GoogleTest owns the pointer; nothing here may delete it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("prefetch-v1-test"));

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kDisk = 153 * kGiB;  // of a container up to 128 GiB
constexpr uint64_t kChunk = PrefetchRunner::kChunk;
constexpr uint64_t kStep = PrefetchRunner::kAdvance;

class FirstGenPrefetch : public ::testing::Test {
protected:
    // Brings up the NAS, resets the shared state, then starts the runner. The image service is
    // installed before the NAS starts, and the port is read only once start() has returned 0.
    void start(uint64_t maxUsage = PrefetchRunner::kMaxUsage, testbed::ImageFaults faults = {}) {
        testbed::SimNas::Options options;
        options.cert_path = testbed::CertEnvironment::certs->localhost.cert_path;
        options.key_path = testbed::CertEnvironment::certs->localhost.key_path;
        m_nas = std::make_unique<testbed::SimNas>(options);
        m_images = testbed::ImageService::install(*m_nas, {{"img", m_image}}, faults);
        ASSERT_EQ(m_nas->start(), 0);
        testbed::useSimulatedNas(m_nas->port());
        RecoveryDataManager::getInstance().resetRestoreData();
        RecoveryDataManager::getInstance().setRunningTaskId(3);
        auto context = RecoveryContext::create();
        context->setImageName("img");
        context->setSourceContainerSize(100 * kGiB);
        m_runner = std::make_unique<PrefetchRunner>(1, context, maxUsage);
        m_runner->setTiming(10, 20ms, 2ms);
        // Started last because run() uses m_runner from the new thread at once; the runner must
        // then outlive that thread.
        m_thread = std::thread([this] { m_runner->run(); });
    }
    // halt() comes before join(), as the thread ends only when run() returns. A test may have
    // joined already, hence joinable(); the null checks cover a start() that stopped early. The
    // NAS stops after the runner's thread has ended.
    void TearDown() override {
        if (m_runner) m_runner->halt();
        if (m_thread.joinable()) m_thread.join();
        if (m_nas) m_nas->stop();
        ConnectionManager::getInstance().clearConnectionInfo();
        RecoveryDataManager::getInstance().resetRestoreData();
    }
    // Keeps the order in which the NAS lists its requests. Each send must also ask for a full
    // kChunk, so a test that counts sends checks their length too.
    std::vector<uint64_t> sendOffsets() const {
        std::vector<uint64_t> out;
        for (const auto& r : m_nas->requests())
            if (r.request["type"].asString() == "send") {
                EXPECT_EQ(r.request["length"].asUInt64(), kChunk);
                out.push_back(r.request["offset"].asUInt64());
            }
        return out;
    }
    // Waits until the chunk at `offset` is in the cache (a lookup waits while
    // it is in flight); probed at its tail, which no earlier chunk covers.
    bool cached(uint64_t offset) {
        return testbed::waitUntil(
            [&] {
                // Built anew for each attempt, because readPrefetchData can move the end of the
                // interval it is given.
                Interval probe(offset + kChunk - 4096, offset + kChunk);
                return m_runner->readPrefetchData(probe) == 1;
            },
            20s, 5ms);
    }
    bool bytesRight(const Interval& i) const {
        std::vector<char> want(i.length());
        m_image.read(i.startOffset(), i.length(), want.data());
        return std::memcmp(want.data(), i.bytes(), i.length()) == 0;
    }

    testbed::NasImage m_image = testbed::NasImage::Computed(kDisk, {{0, 64 * kMiB}});
    std::unique_ptr<testbed::SimNas> m_nas;
    std::shared_ptr<testbed::ImageService> m_images;
    std::unique_ptr<PrefetchRunner> m_runner;
    std::thread m_thread;
};

TEST_F(FirstGenPrefetch, FetchesTwoChunksAheadOfAMovablePositionIntoAOneGiBCache) {
    start();
    EXPECT_EQ(m_runner->maxUsage(), 1073741824u);
    ASSERT_TRUE(testbed::waitUntil([&] { return sendOffsets().size() == 2; }, 20s, 5ms));
    // A reader moves the position: two more chunks from there, and no others in between.
    const uint64_t x = 10 * kMiB;
    // Reserving x with true moves the position, and the fetches that follow are x + kStep and x +
    // 2 * kStep, not x itself. The reservation is released at once: this test never fills it, and
    // a lookup there would wait.
    m_runner->reserveCache(x, kChunk, true);
    m_runner->unreserve(x, kChunk);
    ASSERT_TRUE(testbed::waitUntil([&] { return sendOffsets().size() == 4; }, 20s, 5ms));
    // A listed request only shows that the chunk was asked for; this waits until the last one has
    // arrived, so halting cannot cut it off.
    ASSERT_TRUE(cached(x + 2 * kStep));
    m_runner->halt();
    m_thread.join();
    EXPECT_EQ(sendOffsets(), (std::vector<uint64_t>{0, kStep, x + kStep, x + 2 * kStep}));
    // Answers come from the cache: a read inside a chunk grows to the chunk's end.
    Interval hit(kStep + 100, kStep + 4096);
    EXPECT_EQ(m_runner->readPrefetchData(hit), 1);
    EXPECT_EQ(hit.endOffset(), kStep + kChunk);
    EXPECT_TRUE(bytesRight(hit));
    Interval miss(50 * kMiB, 50 * kMiB + 4096);
    EXPECT_EQ(m_runner->readPrefetchData(miss), 0);
    EXPECT_EQ(m_runner->readCache()->size(), 4u);
}

TEST_F(FirstGenPrefetch, TheCacheNeverHoldsMoreThanItsBound) {
    start(3 * kChunk);
    for (uint64_t at = 0; at < 6; ++at) {
        // Counted before the move, so the wait below is for two further sends. In the first round
        // the start-up fetches may be among them, so it is cached() that shows the chunk at 2 *
        // kStep has arrived.
        const size_t before = sendOffsets().size();
        m_runner->reserveCache(at * 8 * kMiB, kChunk, true);
        m_runner->unreserve(at * 8 * kMiB, kChunk);
        ASSERT_TRUE(testbed::waitUntil([&] { return sendOffsets().size() >= before + 2; }, 20s, 5ms));
        ASSERT_TRUE(cached(at * 8 * kMiB + 2 * kStep));
    }
    m_runner->halt();
    m_thread.join();
    const CacheStat stat = m_runner->readCache()->stat();
    EXPECT_LE(uint64_t(stat.usage), 3 * kChunk);
    EXPECT_EQ(m_runner->readCache()->size(), 3u);
    // Six positions with two chunks each make 12 updates. Start-up fetches can add more, so this
    // is a lower bound, while only three entries remain.
    EXPECT_GE(stat.update_stat.total_count, 12);
}

TEST_F(FirstGenPrefetch, ALookupOfAChunkInFlightWaitsForIt) {
    testbed::ImageFaults slow;
    // The delay leaves time for the lookup to find the first chunk reserved and still on its way
    // rather than already cached.
    slow.delay_ms = 300;
    start(PrefetchRunner::kMaxUsage, slow);
    ASSERT_TRUE(testbed::waitUntil([&] { return m_runner->isReserved(0, 4096); }, 20s, 1ms));
    Interval inFlight(4096, 8192);
    EXPECT_EQ(m_runner->readPrefetchData(inFlight), 1);
    EXPECT_TRUE(bytesRight(inFlight));
    // A reservation nobody fills: the wait ends with -1 once the runner stops.
    m_runner->reserveCache(100 * kMiB, kChunk, false);
    // Starts at 2, which is none of the results expected in these tests, so a lookup that stored
    // nothing would show.
    std::atomic<int> result{2};
    std::thread reader([&] {
        Interval waiting(100 * kMiB, 100 * kMiB + 4096);
        result = m_runner->readPrefetchData(waiting);
    });
    m_runner->halt();
    reader.join();
    EXPECT_EQ(result.load(), -1);
}

}  // namespace
