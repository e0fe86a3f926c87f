// The whole image reader in one process: the simulated NAS serving an image
// (plain and TLS data streams), the simulated kernel with a virtual disk of
// the image's size, and the three stages between them. Readers read the disk
// through its NBD export; every byte must equal the image.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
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
#include "testbed/support/simulated-mac.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("image-reader-test"));

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kDisk = 153 * kGiB;  // the disk of a container of up to 128 GiB

testbed::NasImage image() {
    return testbed::NasImage::Computed(kDisk, {{0, 64 * kMiB}, {100 * kGiB, 16 * kMiB}, {kDisk - 4 * kMiB, 4 * kMiB}});
}

// A minimal NBD client (fixed newstyle, default export, one request at a time).
class NbdReader {
public:
    bool open(const std::string& socketPath) {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
        char hello[18];
        if (!readAll(hello, sizeof(hello)) || std::memcmp(hello, "NBDMAGICIHAVEOPT", 16) != 0) return false;
        const uint32_t flags = htobe32(1 | 2);  // fixed newstyle, no zeroes
        if (!writeAll(&flags, 4)) return false;
        struct __attribute__((packed)) {
            uint64_t magic;
            uint32_t option;
            uint32_t length;
        } opt{htobe64(0x49484156454F5054ULL), htobe32(1), 0};
        if (!writeAll(&opt, sizeof(opt))) return false;
        uint8_t info[10];
        if (!readAll(info, sizeof(info))) return false;
        uint64_t size;
        std::memcpy(&size, info, 8);
        m_size = be64toh(size);
        return true;
    }
    ~NbdReader() {
        if (m_fd >= 0) {
            struct __attribute__((packed)) {
                uint32_t magic;
                uint16_t flags;
                uint16_t type;
                uint64_t cookie;
                uint64_t offset;
                uint32_t length;
            } req{htobe32(0x25609513), 0, htobe16(2), 0, 0, 0};
            writeAll(&req, sizeof(req));
            close(m_fd);
        }
    }
    uint64_t size() const { return m_size; }
    bool read(uint64_t offset, uint32_t length, char* out) {
        struct __attribute__((packed)) {
            uint32_t magic;
            uint16_t flags;
            uint16_t type;
            uint64_t cookie;
            uint64_t offset;
            uint32_t length;
        } req{htobe32(0x25609513), 0, 0, htobe64(++m_cookie), htobe64(offset), htobe32(length)};
        if (!writeAll(&req, sizeof(req))) return false;
        uint8_t reply[16];
        if (!readAll(reply, sizeof(reply))) return false;
        uint32_t error;
        std::memcpy(&error, reply + 4, 4);
        if (error != 0) return false;
        return readAll(out, length);
    }

private:
    bool readAll(void* p, size_t n) {
        auto* c = static_cast<char*>(p);
        while (n > 0) {
            const ssize_t r = ::read(m_fd, c, n);
            if (r <= 0) return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }
    bool writeAll(const void* p, size_t n) {
        auto* c = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t r = ::write(m_fd, c, n);
            if (r <= 0) return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_cookie = 0;
};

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
        ConnectionInfo info;
        info.server_name = "127.0.0.1";
        info.server_ip = "127.0.0.1";
        info.server_port = m_nas->port();
        info.username = "admin";
        // A plain stream is taken only for an account without a password.
        info.password = GetParam() ? "pw" : "";
        info.ssl_allow_untrust = true;
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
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
            m_context, [c](int id, uint64_t& size) { return c->getImageSize(id, size); }));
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
        EXPECT_TRUE(kexttest::waitFor([&] { return m_manager->isFinished(); }, 30000));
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
        const Json::Value disk = diskNamed("TarvDisk " + device->getMediaName() + " Media");
        return disk["nbd_socket"].asString();
    }
    // Reads [offset, offset + length) through the export and compares it with the image.
    void expectRange(NbdReader& reader, uint64_t offset, uint32_t length) {
        std::vector<char> got(length), want(length);
        ASSERT_TRUE(reader.read(offset, length, got.data())) << offset;
        image().read(offset, length, want.data());
        ASSERT_EQ(std::memcmp(got.data(), want.data(), length), 0)
            << "bytes differ in [" << offset << ", +" << length << ")";
    }

    IOController m_controller;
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
    ASSERT_TRUE(reader.open(socket));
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
    ASSERT_TRUE(reader.open(socket));
    for (uint64_t at = 0; at < 16 * kMiB; at += 4 * kMiB)
        expectRange(reader, at, kMiB);
    EXPECT_GE(m_images->streamsOpened(), 2);
    EXPECT_FALSE(m_context->isDisconnected());
    EXPECT_EQ(m_context->getStatus(), "");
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
    int expected = 0;
    for (const auto& segment : PrefetchRunner2::segments(0, kDisk))
        for (const auto& [p, c] : PrefetchRunner2::chunkPlan(segment, kDisk))
            for (const auto& r : image().used)
                if (std::max(p, r.offset) < std::min(p + c, r.offset + r.length)) {
                    ++expected;
                    break;
                }
    ASSERT_TRUE(
        kexttest::waitFor([&] { return stage().prefetcher().stat().write_stat.total_count >= expected; }, 120000));
    NbdReader reader;
    ASSERT_TRUE(reader.open(socket));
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
    EXPECT_GT(stat.read_stat.hit_count, 0);
    EXPECT_EQ(stat.read_stat.hit_count, stat.read_stat.total_count);
    // The simulated Mac reads a new disk's first bytes when the prefetch volume
    // is made, as macOS probes a new disk, before any segment is local: only
    // that read may come from the stream.
    EXPECT_EQ(stageSendsFrom(kMiB), 0);
}

INSTANTIATE_TEST_SUITE_P(Tls, ImageReaderPrefetch, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Tls"; });

}  // namespace
