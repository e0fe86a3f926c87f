// A virtual disk read through its NBD export while another thread pops the
// kernel's requests and answers them through the controller, as the image
// reader pipeline will; the kernel-log readers run meanwhile and drain the
// request log into the working space's "log" folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "recovery-service/kext/iocontroller.h"
#include "kext-test-support.h"
#include "testbed/support/nbd-reader.h"

namespace {

using kexttest::run;

char imageByte(uint64_t offset) { return static_cast<char>((offset * 131) ^ (offset >> 9)); }

class KextAnswerTest : public kexttest::SimKernelFixture {
protected:
    void beforeKernelStops() override {
        stopServing();
        m_controller.close();
    }
    // The pipeline's side: pop blocks, answer every read from the image.
    void serve() {
        m_running = true;
        m_server = std::thread([this] {
            while (m_running) {
                char* block = nullptr;
                uint64_t length = 0;
                const int rc = m_controller.popRequests(&block, &length);
                if (rc < 0) {
                    ++m_failures;
                    break;
                }
                if (rc == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                ++m_blocks;
                for (uint64_t at = 0; at + 28 <= length;) {
                    RequestRecordHeader h;
                    std::memcpy(&h, block + at, sizeof(h));
                    if (h.deviceId == 0 && h.type == 0 && h.length == 0 && h.offset == 0 && h.requestId == 0) {
                        break;
                    }
                    at += 28 + (h.type == kStowmereRequestWrite ? h.length : 0);
                    // The kept pop buffer is cleared between pops: a record seen twice would be a stale one.
                    if (!m_requestIds.insert(h.requestId).second) {
                        ++m_staleRecords;
                    }
                    if (h.type != kStowmereRequestRead) {
                        continue;
                    }
                    ++m_reads;
                    std::vector<char> answer(20 + h.length);
                    ReadAnswerHeader a{h.deviceId, h.offset, h.length};
                    std::memcpy(answer.data(), &a, sizeof(a));
                    for (uint64_t i = 0; i < h.length; ++i) {
                        answer[20 + i] = imageByte(h.offset + i);
                    }
                    if (m_controller.setReadResponse(static_cast<int>(h.deviceId), answer.data(), answer.size()) != 0) {
                        ++m_failures;
                    }
                }
                free(block);
            }
        });
    }
    void stopServing() {
        m_running = false;
        if (m_server.joinable()) {
            m_server.join();
        }
    }

    IOController m_controller;
    std::thread m_server;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_blocks{0};
    std::atomic<int> m_reads{0};
    std::atomic<int> m_failures{0};
    std::atomic<int> m_staleRecords{0};
    std::set<uint32_t> m_requestIds;  // the server thread's own
};

TEST_F(KextAnswerTest, NbdcopyReadsEveryByteWhileAnotherThreadAnswers) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    ASSERT_EQ(m_controller.init(m_ws, true), 0);
    const uint64_t size = 12 * 1024 * 1024 + 512;
    KextDevice* device = m_controller.addDevice("image", size, true);
    ASSERT_NE(device, nullptr);
    const int id = device->getDeviceId();
    const std::string mediaName = device->getMediaName();
    const Json::Value disk = diskNamed("TarvDisk " + device->getMediaName() + " Media");
    ASSERT_FALSE(disk.isNull());

    serve();
    // The restore thread's calls meanwhile go through the same mutex.
    std::atomic<bool> reading{true};
    std::thread restore([&] {
        while (reading) {
            uint64_t s = 0;
            EXPECT_EQ(m_controller.getImageSize(id, s), 0);
            EXPECT_EQ(s, size);
            EXPECT_TRUE(m_controller.isTrackedDevice(id));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::string out;
    const std::string copy = m_root + "/copy.img";
    const int rc = run("nbdcopy " + uri(disk) + " " + copy, out, 120);
    reading = false;
    restore.join();
    ASSERT_EQ(rc, 0) << out;
    const std::string bytes = kexttest::readFile(copy);
    ASSERT_EQ(bytes.size(), size);
    size_t wrong = 0;
    for (uint64_t i = 0; i < size; ++i) {
        wrong += bytes[i] != imageByte(i);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(m_reads.load(), 0);
    EXPECT_EQ(m_failures.load(), 0);
    EXPECT_EQ(m_staleRecords.load(), 0);
    EXPECT_GT(m_blocks.load(), 1);

    // The request log reaches its file: 32-byte records of this device's reads.
    const std::string requestLog = m_ws + "/log/kernel_request_logger.txt";
    std::string records;
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            records = kexttest::readFile(requestLog);
            return records.size() >= static_cast<size_t>(m_reads.load()) * 32;
        },
        std::chrono::milliseconds(20000)));
    ASSERT_EQ(records.size() % 32, 0u);
    uint64_t bytesRead = 0;
    for (size_t at = 0; at < records.size(); at += 32) {
        uint32_t flags;
        uint32_t length;
        std::memcpy(&flags, records.data() + at, 4);
        std::memcpy(&length, records.data() + at + 16, 4);
        EXPECT_EQ(static_cast<int>(flags >> 16), id);
        EXPECT_EQ(flags & kStowmereLogWrite, 0u);
        bytesRead += length;
    }
    EXPECT_GE(bytesRead, size);
    EXPECT_GT(m_controller.requestLogger().statisticSlots(), 0u);
    Json::Value meta;
    m_controller.requestLogger().getNewCacheMeta(meta);
    EXPECT_TRUE(meta.isMember("0"));
    EXPECT_GE(meta["0"].asUInt64(), 1u);

    // The end of a restore: dummy, remove, close; the readers stop with it.
    stopServing();
    EXPECT_EQ(m_controller.setDeviceDummy(id), 0);
    EXPECT_EQ(m_controller.removeDevice(id), 0);
    EXPECT_EQ(m_controller.close(), 0);
    EXPECT_TRUE(testbed::waitUntil([&] { return diskNamed("TarvDisk " + mediaName + " Media").isNull(); },
                                   std::chrono::milliseconds(20000)));
    EXPECT_EQ(countInLog("************kernel logger start running*************"), 1u);
    EXPECT_EQ(countInLog("************kernel request logger start running*************"), 1u);
    EXPECT_EQ(countInLog("close logger thread"), 1u);
    EXPECT_TRUE(std::filesystem::exists(m_ws + "/log/kernel_logger.txt"));
    EXPECT_EQ(countInLog("IOController close done"), 1u);
}

// Answers up to 8191 bytes would go to the kernel inline, where it does not
// read them: the controller pads them to 8192 bytes. Each row reads one range
// through the export and answers its record by hand.
class AnswerPadding : public KextAnswerTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AnswerPadding, TheKernelTakesTheAnswerAndTheReaderGetsItsBytes) {
    const uint32_t length = GetParam();
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    ASSERT_EQ(m_controller.init(m_ws, false), 0);
    KextDevice* device = m_controller.addDevice("image", 1024 * 1024, true);
    ASSERT_NE(device, nullptr);
    const Json::Value disk = diskNamed("TarvDisk " + device->getMediaName() + " Media");
    ASSERT_FALSE(disk.isNull());
    const uint64_t offset = 64 * 1024;
    std::vector<char> got(length, 0);
    std::atomic<bool> read{false};
    std::thread reader([&] {
        testbed::NbdReader nbd;
        read = nbd.open(disk["nbd_socket"].asString()) && nbd.read(offset, length, got.data());
    });
    char* block = nullptr;
    uint64_t blockLength = 0;
    ASSERT_TRUE(testbed::waitUntil([&] { return m_controller.popRequests(&block, &blockLength) == 1; },
                                   std::chrono::milliseconds(20000)));
    RequestRecordHeader h;
    std::memcpy(&h, block, sizeof(h));
    free(block);
    const uint64_t asked = h.length;
    const uint64_t at = h.offset;
    ASSERT_EQ(asked, length);
    ASSERT_EQ(at, offset);
    std::vector<char> answer(sizeof(ReadAnswerHeader) + length);
    const ReadAnswerHeader a{h.deviceId, h.offset, h.length};
    std::memcpy(answer.data(), &a, sizeof(a));
    for (uint32_t i = 0; i < length; ++i)
        answer[sizeof(a) + i] = imageByte(offset + i);
    const int rc = m_controller.setReadResponse(device->getDeviceId(), answer.data(), answer.size());
    EXPECT_EQ(rc, 0);
    if (rc != 0) m_controller.setDeviceDummy(device->getDeviceId());  // so that the waiting read ends
    reader.join();
    ASSERT_TRUE(read.load());
    for (uint32_t i = 0; i < length; ++i)
        ASSERT_EQ(got[i], imageByte(offset + i)) << i;
}

// 532 and 3604 bytes of answer fit inline and are padded; 8212 go as they are.
INSTANTIATE_TEST_SUITE_P(Lengths, AnswerPadding, ::testing::Values(512u, 3584u, 8192u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return std::to_string(i.param); });

}  // namespace
