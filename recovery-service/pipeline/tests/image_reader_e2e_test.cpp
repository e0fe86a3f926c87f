// The whole image reader in one process: the simulated NAS serving an image
// (plain and TLS data streams), the simulated kernel with a virtual disk of
// the image's size, and the three stages between them. Readers read the disk
// through its NBD export; every byte must equal the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/file/barrier.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/kext/tests/kext-test-support.h"
#include "recovery-service/pipeline/recovery-analyze-worker.h"
#include "recovery-service/pipeline/recovery-iocall-worker.h"
#include "recovery-service/pipeline/recovery-rw-worker.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/support/cert-environment.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/nbd-reader.h"
#include "testbed/support/simulated-mac.h"
#include "testbed/support/nas-account.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("image-reader-test"));

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kDisk = 153 * kGiB;  // the disk of a container of up to 128 GiB

testbed::NasImage image() {
    return testbed::NasImage::Computed(kDisk, {{0, 64 * kMiB}, {100 * kGiB, 16 * kMiB}, {kDisk - 4 * kMiB, 4 * kMiB}});
}

using testbed::NbdReader;

class ImageReader : public kexttest::SimKernelFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        kexttest::SimKernelFixture::SetUp();
        if (HasFatalFailure()) return;
        testbed::SimNas::Options options;
        options.cert_path = testbed::CertEnvironment::certs->localhost.cert_path;
        options.key_path = testbed::CertEnvironment::certs->localhost.key_path;
        m_nas = std::make_unique<testbed::SimNas>(options);
        m_images = testbed::ImageService::install(*m_nas, {{"img", image()}});
        ASSERT_EQ(m_nas->start(), 0);
        // A plain stream is taken only for an account without a password.
        testbed::useSimulatedNas(m_nas->port(), GetParam() ? "pw" : "");
        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        data.resetRestoreData();
        data.setRunningTaskId(9);
        data.setEncryptedTransfer(GetParam());
        Json::Value progress;
        progress["individual_progress"] = Json::Value(Json::arrayValue);
        data.setRestoreProgress(progress);
        m_context = RecoveryContext::create();
        m_context->setImageName("img");
        m_context->setSourceContainerSize(100 * kGiB);
    }
    void beforeKernelStops() override {
        stopPipeline();
        m_controller.close();
        if (m_nas) m_nas->stop();
        ConnectionManager::getInstance().clearConnectionInfo();
        RecoveryDataManager::getInstance().resetRestoreData();
    }
    void startPipeline(fieldkeep::Barrier* barrier = nullptr) {
        auto* c = &m_controller;
        m_stages.push_back(std::make_unique<RecoveryIOCallWorker>(
            m_context, [c](char** block, uint64_t* length) { return c->popRequests(block, length); }));
        m_stages.push_back(std::make_unique<RecoveryAnalyzeWorker>(
            m_context, [c](int id, uint64_t& size) { return c->getImageSize(id, size); },
            [c](int id) { return c->removeUntrackedDevice(id); }));
        m_stages.push_back(std::make_unique<RecoveryRwWorker>(
            m_context, barrier,
            [c](int id, char* record, uint64_t length) { return c->setReadResponse(id, record, length); }));
        m_manager = std::make_unique<PipelineManager>();
        for (auto& s : m_stages)
            m_manager->pushWorker(s.get());
        m_manager->setProcessingObjectMax(5);
        m_manager->process();
    }
    void stopPipeline() {
        if (!m_manager) return;
        m_manager->setAbort();
        EXPECT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, std::chrono::seconds(30)));
        m_manager.reset();
        m_stages.clear();
    }
    // Adds the disk and opens a reader on its export.
    std::string addDisk() {
        loadKext();
        EXPECT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
        EXPECT_EQ(m_controller.init(m_ws, false), 0);
        KextDevice* device = m_controller.addDevice("img", kDisk, true);
        if (!device) return "";
        m_device_id = device->getDeviceId();
        const Json::Value disk = diskNamed("TarvDisk " + device->getMediaName() + " Media");
        return disk["nbd_socket"].asString();
    }
    // Readers on their own connections at once, each reading its ranges in
    // order; the ranges that came back wrong or not at all.
    std::vector<std::string> readAtOnce(const std::string& socket,
                                        const std::vector<std::vector<std::pair<uint64_t, uint32_t>>>& perReader) {
        std::mutex mutex;
        std::vector<std::string> wrong;
        std::vector<std::thread> readers;
        for (const auto& ranges : perReader) {
            readers.emplace_back([&, ranges] {
                NbdReader reader;
                const bool opened = reader.open(socket);
                for (const auto& [offset, length] : ranges) {
                    std::vector<char> got(length), want(length);
                    image().read(offset, length, want.data());
                    if (!opened || !reader.read(offset, length, got.data()) ||
                        std::memcmp(got.data(), want.data(), length) != 0) {
                        std::lock_guard<std::mutex> lock(mutex);
                        wrong.push_back(std::to_string(offset) + " +" + std::to_string(length));
                    }
                }
            });
        }
        for (std::thread& t : readers)
            t.join();
        return wrong;
    }
    // Reads [offset, offset + length) through the export and compares it with the image.
    void expectRange(NbdReader& reader, uint64_t offset, uint32_t length) {
        std::vector<char> got(length), want(length);
        ASSERT_TRUE(reader.read(offset, length, got.data())) << offset;
        image().read(offset, length, want.data());
        ASSERT_EQ(std::memcmp(got.data(), want.data(), length), 0)
            << "bytes differ in [" << offset << ", +" << length << ")";
    }

    // "send" reads the NAS has received that start in [from, to) (the
    // simulated Mac's tools may probe the disk elsewhere).
    int nasSendsFrom(uint64_t from, uint64_t to) const {
        int sends = 0;
        for (const auto& r : m_nas->requests()) {
            const uint64_t offset = r.request["offset"].asUInt64();
            sends += r.request["type"].asString() == "send" && offset >= from && offset < to;
        }
        return sends;
    }
    // Readers of `ranges`, each on its own connection, started at once; `done`
    // counts those that finished, `good` those whose bytes equal the image.
    std::vector<std::thread> startReaders(const std::string& socket,
                                          const std::vector<std::pair<uint64_t, uint32_t>>& ranges,
                                          std::atomic<int>& done, std::atomic<int>& good) {
        std::vector<std::thread> readers;
        for (const auto& [offset, length] : ranges)
            readers.emplace_back([&, socket, offset = offset, length = length] {
                NbdReader reader;
                std::vector<char> got(length), want(length);
                image().read(offset, length, want.data());
                if (reader.open(socket) && reader.read(offset, length, got.data()) &&
                    std::memcmp(got.data(), want.data(), length) == 0)
                    ++good;
                ++done;
            });
        return readers;
    }

    IOController m_controller;
    int m_device_id = -1;
    std::unique_ptr<testbed::SimNas> m_nas;
    std::shared_ptr<testbed::ImageService> m_images;
    std::shared_ptr<RecoveryContext> m_context;
    std::vector<std::unique_ptr<PipelineWorker>> m_stages;
    std::unique_ptr<PipelineManager> m_manager;
};

TEST_P(ImageReader, EveryByteThroughTheExportEqualsTheImage) {
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    std::string out;
    ASSERT_EQ(kexttest::run("nbdinfo --size 'nbd+unix:///?socket=" + socket + "'", out, 30), 0) << out;
    EXPECT_EQ(std::stoull(out), kDisk);
    startPipeline();
    NbdReader reader;
    ASSERT_TRUE(reader.open(socket)) << reader.error();
    ASSERT_EQ(reader.size(), kDisk);
    // Sequential 1 MiB reads across the first used range's end.
    for (uint64_t at = 60 * kMiB; at < 70 * kMiB; at += kMiB)
        expectRange(reader, at, kMiB);
    // Across the edge of a used range deep in the disk, and the disk's last MiB.
    expectRange(reader, 100 * kGiB - 512 * 1024, 2 * kMiB);
    expectRange(reader, kDisk - kMiB, kMiB);
    // Random 4 KiB reads, half inside used ranges.
    std::mt19937_64 rng(17);
    for (int i = 0; i < 40; ++i) {
        const uint64_t base = i % 2 ? 0 : 100 * kGiB;
        const uint64_t span = i % 2 ? kDisk - 4096 : 16 * kMiB;
        expectRange(reader, base + (rng() % (span / 4096)) * 4096, 4096);
    }
    EXPECT_EQ(m_context->getStatus(), "");
    // The NAS saw the widened reads: 0x204000, and exactly the last MiB at the end.
    bool widened = false, last = false;
    for (const auto& r : m_nas->requests()) {
        if (r.request["type"].asString() != "send") continue;
        EXPECT_EQ(r.tls, GetParam());
        widened |= r.request["length"].asUInt64() == 0x204000;
        last |= r.request["offset"].asUInt64() == kDisk - kMiB && r.request["length"].asUInt64() == kMiB;
    }
    EXPECT_TRUE(widened);
    EXPECT_TRUE(last);
}

TEST_P(ImageReader, NasDropMidReadReconnectsAndTheBytesStayRight) {
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    testbed::ImageFaults faults;
    faults.drop_after_answers = 2;
    m_images->setFaults(faults);
    startPipeline();
    NbdReader reader;
    ASSERT_TRUE(reader.open(socket)) << reader.error();
    for (uint64_t at = 0; at < 16 * kMiB; at += 4 * kMiB)
        expectRange(reader, at, kMiB);
    EXPECT_GE(m_images->streamsOpened(), 2);
    EXPECT_FALSE(m_context->isDisconnected());
    EXPECT_EQ(m_context->getStatus(), "");
}

TEST_P(ImageReader, AReadWaitingOnAnotherProcesssDiskGetsAnErrorAndDoesNotStopThisImage) {
    // A disk left by a daemon that died, with one 4 KiB read of macOS waiting on it.
    loadKext();
    ASSERT_TRUE(kexttest::addLeftOverDevices({"left1"}, 64 * kMiB));
    const Json::Value leftOver = diskNamed("TarvDisk left1 Media");
    ASSERT_FALSE(leftOver.isNull());
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    std::atomic<bool> leftOverAnswered{false};
    std::atomic<bool> leftOverEnded{false};
    std::thread waiting([&] {
        NbdReader reader;
        std::vector<char> bytes(4096);
        if (reader.open(leftOver["nbd_socket"].asString()) && reader.read(0, 4096, bytes.data()))
            leftOverAnswered = true;
        leftOverEnded = true;
    });
    // Should the read still wait when an assertion ends the test, it ends when the disk goes.
    struct RemoveLeftOver {
        IOController& controller;
        std::thread& waiting;
        ~RemoveLeftOver() {
            controller.removeUntrackedDevice(1);
            waiting.join();
        }
    } removeLeftOver{m_controller, waiting};
    startPipeline();
    // The left-over disk's read is popped first or soon: it ends with an error, and this image goes on.
    EXPECT_TRUE(testbed::waitUntil([&] { return leftOverEnded.load() || m_context->getStatus() != ""; },
                                   std::chrono::seconds(30)));
    ASSERT_EQ(m_context->getStatus(), "");
    EXPECT_TRUE(leftOverEnded);
    EXPECT_FALSE(leftOverAnswered);
    EXPECT_EQ(countInLog("device id '1' not track, remove it"), 1u);
    EXPECT_TRUE(
        testbed::waitUntil([&] { return diskNamed("TarvDisk left1 Media").isNull(); }, std::chrono::seconds(20)));
    NbdReader reader;
    ASSERT_TRUE(reader.open(socket)) << reader.error();
    for (uint64_t at = 0; at < 4 * kMiB; at += kMiB)
        expectRange(reader, at, kMiB);
    expectRange(reader, 100 * kGiB, 4096);
    EXPECT_EQ(m_context->getStatus(), "");
    EXPECT_FALSE(m_manager->isFinished());
    EXPECT_EQ(countInLog("drop requests of device id 1,"), 1u);
    EXPECT_EQ(countInLog("cannot get image size"), 0u);
}

TEST_P(ImageReader, SeveralReadersAtOnceOverlappingAndAcrossUsedRangeEdges) {
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    startPipeline();
    // Eight readers over the same edges from different starts: their ranges
    // overlap and adjoin each other's, readers four apart read at the same
    // offsets with different lengths, and the widened NAS read of one serves
    // the others, also while it is still in flight.
    const uint64_t edges[] = {64 * kMiB, 100 * kGiB, 100 * kGiB + 16 * kMiB, kDisk - 4 * kMiB};
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> perReader(8);
    for (size_t r = 0; r < perReader.size(); ++r) {
        for (uint64_t edge : edges) {
            const uint64_t from = edge - kMiB + r % 4 * 96 * 1024;
            for (uint64_t at = from; at + 512 * 1024 <= std::min(edge + kMiB, kDisk); at += 384 * 1024)
                perReader[r].emplace_back(at, uint32_t(r < 4 ? 96 * 1024 : 512 * 1024));
        }
    }
    EXPECT_EQ(readAtOnce(socket, perReader), std::vector<std::string>());
    EXPECT_EQ(m_context->getStatus(), "");
    // No range went to the NAS twice: a read inside a NAS read already asked
    // for waited for its answer instead of asking again.
    std::map<uint64_t, int> sendsAt;
    for (const auto& r : m_nas->requests())
        if (r.request["type"].asString() == "send") ++sendsAt[r.request["offset"].asUInt64()];
    for (const auto& [offset, sends] : sendsAt)
        EXPECT_EQ(sends, 1) << "NAS reads at " << offset;
}

// A reader that goes away while others wait on the NAS read its read started:
// the others get their bytes from that one read, and the disk keeps serving.
TEST_P(ImageReader, AReaderCancelledWhileOthersWaitOnItsNasRead) {
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    testbed::ImageFaults slow;
    slow.delay_ms = 1500;  // the NAS read stays in flight while the others come
    m_images->setFaults(slow);
    startPipeline();
    // Away from where the simulated Mac's tools probe a new disk.
    const uint64_t base = 100 * kGiB + 4 * kMiB;
    NbdReader first;
    ASSERT_TRUE(first.open(socket)) << first.error();
    std::atomic<bool> firstRead{true};
    std::thread cancelled([&] {
        std::vector<char> bytes(64 * 1024);
        firstRead = first.read(base, 64 * 1024, bytes.data());
    });
    EXPECT_TRUE(testbed::waitUntil([&] { return nasSendsFrom(base, base + 2 * kMiB) == 1; }, std::chrono::seconds(30)));
    std::atomic<int> done{0}, good{0};
    // Inside the first reader's widened NAS read, overlapping and adjoining its range.
    auto others = startReaders(
        socket, {{base, 4096}, {base + 60 * 1024, 8192}, {base + 64 * 1024, 256 * 1024}, {base + kMiB, 512 * 1024}},
        done, good);
    first.cancel();
    cancelled.join();
    EXPECT_TRUE(testbed::waitUntil([&] { return done == 4; }, std::chrono::seconds(60)));
    for (std::thread& t : others)
        t.join();
    EXPECT_FALSE(firstRead);
    EXPECT_EQ(good, 4);
    EXPECT_EQ(nasSendsFrom(base, base + 2 * kMiB), 1);  // the one read answered them all
    m_images->setFaults({});
    NbdReader later;
    ASSERT_TRUE(later.open(socket)) << later.error();
    expectRange(later, base, 64 * 1024);
    EXPECT_EQ(m_context->getStatus(), "");
}

// The restore engine aborts the pipeline once the image's copy has completed;
// a NAS read still in flight then is cut, and that is the image's normal end,
// not a cancel that would turn the completed image into a stopped one.
TEST_P(ImageReader, AReadCutByTheEndOfTheImageIsNoCancel) {
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    testbed::ImageFaults slow;
    slow.delay_ms = 3000;  // the read is still in flight when the image ends
    m_images->setFaults(slow);
    startPipeline();
    const uint64_t base = 100 * kGiB + 4 * kMiB;
    NbdReader reader;
    ASSERT_TRUE(reader.open(socket)) << reader.error();
    std::thread read([&] {
        std::vector<char> bytes(4096);
        reader.read(base, 4096, bytes.data());
    });
    EXPECT_TRUE(testbed::waitUntil([&] { return nasSendsFrom(base, base + 2 * kMiB) == 1; }, std::chrono::seconds(30)));
    stopPipeline();
    EXPECT_EQ(m_context->getStatus(), "");
    EXPECT_EQ(countInLog("abort while disconnected"), 0u) << logText();
    reader.cancel();
    read.join();
}

// A NAS read that fails while several reads wait on it: the image fails, and
// once its disk goes every waiting read ends with an error; none hangs.
TEST_P(ImageReader, ANasReadThatFailsEndsEveryReadWaitingOnIt) {
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    startPipeline();
    const uint64_t base = 100 * kGiB + 4 * kMiB;
    // The disk serves (the simulated Mac's own probes are answered), then the next NAS read fails.
    NbdReader before;
    ASSERT_TRUE(before.open(socket)) << before.error();
    expectRange(before, base - 8 * kMiB, 4096);
    testbed::ImageFaults failing;
    failing.delay_ms = 1500;  // the failing read stays in flight while the others come
    failing.missing_buffer_at = m_images->sendAnswers() + 1;
    m_images->setFaults(failing);
    std::atomic<int> done{0}, good{0};
    auto firstReader = startReaders(socket, {{base, 4096}}, done, good);
    EXPECT_TRUE(testbed::waitUntil([&] { return nasSendsFrom(base, base + 2 * kMiB) == 1; }, std::chrono::seconds(30)));
    auto waiting =
        startReaders(socket, {{base + 4096, 4096}, {base + 64 * 1024, 128 * 1024}, {base + kMiB, kMiB}}, done, good);
    EXPECT_TRUE(testbed::waitUntil([&] { return m_context->getStatus() == "error"; }, std::chrono::seconds(30)));
    EXPECT_EQ(done, 0);  // nothing answered with the failed read
    EXPECT_EQ(nasSendsFrom(base, base + 2 * kMiB), 1);
    // What the restore does with a failed image's disk.
    EXPECT_EQ(m_controller.removeDevice(m_device_id), 0);
    EXPECT_TRUE(testbed::waitUntil([&] { return done == 4; }, std::chrono::seconds(60)));
    for (auto* group : {&firstReader, &waiting})
        for (std::thread& t : *group)
            t.join();
    EXPECT_EQ(good, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ImageReader, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

// The same reads with the prefetcher on: the Mac has a container for the
// prefetch volume, the restore waits on the barrier, and once the used ranges
// are local the reads are answered from the sparse file, not from the NAS.
class ImageReaderPrefetch : public ImageReader {
protected:
    void prepareState() override {
        const std::string text =
            testbed::replaceAll(testbed::SimulatedMac::sourceFile("testbed/mac/states/intel.json"), "${ROOT}", m_root);
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &m_state, &errors)) << errors;
    }
    RecoveryRwWorker& stage() { return static_cast<RecoveryRwWorker&>(*m_stages.back()); }
    // "send" messages on the stage's own stream (the one that reports progress)
    // for ranges that start at `from` or later.
    int stageSendsFrom(uint64_t from) const {
        std::set<int> stage;
        const auto requests = m_nas->requests();
        for (const auto& r : requests)
            if (r.request.hasMember("progress")) stage.insert(r.connection);
        int sends = 0;
        for (const auto& r : requests)
            if (stage.count(r.connection) && r.request["type"].asString() == "send" &&
                r.request["offset"].asUInt64() >= from)
                ++sends;
        return sends;
    }
};

TEST_P(ImageReaderPrefetch, BytesStayRightAndMostReadsAreServedFromTheStream) {
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    fieldkeep::Barrier barrier;
    startPipeline(&barrier);
    ASSERT_TRUE(barrier.waitUntilReleasedOr([] { return false; }, std::chrono::milliseconds(20)));
    // The chunks with data; the prefetcher may fetch one in several reads.
    std::vector<std::pair<uint64_t, uint64_t>> withData;
    for (const auto& segment : PrefetchRunner2::segments(0, kDisk))
        for (const auto& [p, c] : PrefetchRunner2::chunkPlan(segment, kDisk))
            for (const auto& r : image().used)
                if (std::max(p, r.offset) < std::min(p + c, r.offset + r.length)) {
                    withData.emplace_back(p, c);
                    break;
                }
    ASSERT_FALSE(withData.empty());
    const auto allLocal = [&] {
        for (const auto& [p, c] : withData)
            if (!stage().prefetcher().missingRuns(p, c).empty()) return false;
        return true;
    };
    ASSERT_TRUE(testbed::waitUntil(allLocal, std::chrono::milliseconds(120000)));
    // The simulated Mac's tools may already have probed the new disk's layout
    // through the NAS; from here on every read must be local.
    const int sendsBeforeReads = stageSendsFrom(0);
    // Those probes may also have looked in the sparse file before it was whole.
    const CacheStat before = stage().prefetcher().stat();
    NbdReader reader;
    ASSERT_TRUE(reader.open(socket)) << reader.error();
    for (uint64_t at = 60 * kMiB; at < 70 * kMiB; at += kMiB)
        expectRange(reader, at, kMiB);
    expectRange(reader, 100 * kGiB - 512 * 1024, 2 * kMiB);
    expectRange(reader, kDisk - kMiB, kMiB);
    std::mt19937_64 rng(17);
    for (int i = 0; i < 40; ++i) {
        const uint64_t base = i % 2 ? 0 : 100 * kGiB;
        const uint64_t span = i % 2 ? kDisk - 4096 : 16 * kMiB;
        expectRange(reader, base + (rng() % (span / 4096)) * 4096, 4096);
    }
    EXPECT_EQ(m_context->getStatus(), "");
    const CacheStat stat = stage().prefetcher().stat();
    EXPECT_GT(stat.read_stat.hit_count, before.read_stat.hit_count);
    EXPECT_EQ(stat.read_stat.hit_count - before.read_stat.hit_count,
              stat.read_stat.total_count - before.read_stat.total_count);
    EXPECT_EQ(stageSendsFrom(0), sendsBeforeReads);
}

INSTANTIATE_TEST_SUITE_P(Tls, ImageReaderPrefetch, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Tls"; });

// Readers racing the prefetcher: it has brought in only the image's start
// when the readers come, so some ranges are local, some only partly, and the
// rest come from the NAS.
class ImageReaderRacingPrefetch : public ImageReaderPrefetch {};

TEST_P(ImageReaderRacingPrefetch, BytesStayRightWithLocalAndNasAnswersMixed) {
    testbed::ImageFaults slow;
    slow.delay_ms = 100;  // every "send": the prefetcher takes about 3 s for the first 64 MiB
    m_images->setFaults(slow);
    const std::string socket = addDisk();
    ASSERT_FALSE(socket.empty());
    fieldkeep::Barrier barrier;
    startPipeline(&barrier);
    ASSERT_TRUE(testbed::waitUntil([&] { return stage().prefetcher().stat().write_stat.total_count >= 4; },
                                   std::chrono::seconds(60)));
    const uint64_t chunk = PrefetchRunner2::kChunk;
    const uint64_t frontier = 4 * chunk;
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> perReader = {
        {{0, 1024 * 1024}, {56 * kMiB, 1024 * 1024}, {frontier - 256 * 1024, 1024 * 1024}},
        {{60 * kMiB, 512 * 1024}, {chunk - 4096, 8192}, {64 * kMiB - 4096, 8192}},
        {{2 * chunk, 64 * 1024}, {40 * kMiB, 1024 * 1024}, {100 * kGiB - 4096, 8192}},
        {{kDisk - 8192, 8192}, {frontier + 8 * chunk, 4096}, {kMiB, 4096}},
    };
    EXPECT_EQ(readAtOnce(socket, perReader), std::vector<std::string>());
    EXPECT_EQ(m_context->getStatus(), "");
    const CacheStat stat = stage().prefetcher().stat();
    EXPECT_GT(stat.read_stat.hit_count, 0);                           // some from the sparse file
    EXPECT_LT(stat.read_stat.hit_count, stat.read_stat.total_count);  // some from the NAS
    stopPipeline();                                                   // before the barrier it holds goes
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ImageReaderRacingPrefetch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

}  // namespace
