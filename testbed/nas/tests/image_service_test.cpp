// The simulated NAS's image data stream, driven through NasExchange's stream
// calls over plain TCP and TLS: bytes of file and computed images, the used
// ranges, and each fault switch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "lib/connection/nas-exchange.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/nas-account.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"

namespace {

using testbed::ImageFaults;
using testbed::ImageService;
using testbed::NasImage;

// Initialised before main runs the tests, which is when googletest needs to know its environments.
// Googletest owns the object and deletes it, so this pointer must not be freed.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("image-service-test"));

// The parameter picks the transport: false for plain TCP, true for TLS. Each test gets its own
// simulator with two images, "file" backed by a real file and "big" described by its size and used
// ranges.
class ImageStream : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        testbed::SimNas::Options options;
        options.cert_path = testbed::CertEnvironment::certs->localhost.cert_path;
        options.key_path = testbed::CertEnvironment::certs->localhost.key_path;
        m_nas = std::make_unique<testbed::SimNas>(options);
        m_file = testbed::CertEnvironment::dir + "/image.bin";
        std::ofstream out(m_file, std::ios::binary);
        // Byte i is (i * 7 + 3) modulo 256, so a test can work out the expected byte at any offset
        // without reading the file: byte 0 is 3, byte 69000 is 187.
        for (int i = 0; i < 70000; ++i)
            out.put(char(i * 7 + 3));
        out.close();
        // "big" spans 160 GiB, with 1 MiB used at the start and 8192 bytes used at 100 GiB.
        // Offsets there exceed 32 bits, hence the uint64_t casts before the shifts.
        m_service = ImageService::install(
            *m_nas, {{"file", NasImage::File(m_file)},
                     {"big", NasImage::Computed(uint64_t(160) << 30, {{0, 1 << 20}, {uint64_t(100) << 30, 8192}})}});
        ASSERT_EQ(m_nas->start(), 0);
        // Comes after start, because the options leave the port at 0 and the real number is known
        // once the listener is open.
        testbed::useSimulatedNas(m_nas->port());
    }
    void TearDown() override {
        // The connection manager is shared by the whole process, while the next test starts a new
        // simulator, so its connection information is cleared here.
        ConnectionManager::getInstance().clearConnectionInfo();
        m_nas->stop();
    }
    // Opens a stream; the NasResult of the opening.
    NasResult open(NasExchange& ex) {
        // EXPECT instead of ASSERT, since googletest's ASSERT macros work only in functions
        // returning void.
        EXPECT_EQ(ex.prepareStream(), 0);
        PObject request, reply;
        request["action"] = "image_restore";
        request["subaction"] = "read_image_requests";
        request["running_task_id"] = uint64_t(7);
        return ex.openStream(request, reply, 10);
    }
    static PObject readMessage(const std::string& image, uint64_t offset, uint64_t length) {
        PObject m;
        m["type"] = "send";
        m["image_name"] = image;
        m["offset"] = offset;
        m["length"] = length;
        return m;
    }

    std::unique_ptr<testbed::SimNas> m_nas;
    // The service installed last; tests that install another one replace it here.
    std::shared_ptr<ImageService> m_service;
    std::string m_file;
};

// Runs one stream from opening to close, so the order of messages matters: each streamRecv must
// pair with the message sent just before it.
TEST_P(ImageStream, ServesFileAndComputedBytesAliveProgressClose) {
    NasExchange ex(NasExchange::accountConnection(GetParam()), NasExchange::WithAccount);
    ASSERT_TRUE(open(ex).ok());
    PObject reply;
    // A read running past a file's end gets zeros there.
    ASSERT_EQ(ex.streamSend(readMessage("file", 69000, 2000), 10), 0);
    ASSERT_EQ(ex.streamRecv(reply, 10), 0);
    // Offsets 69000 to 69999 lie in the 70000-byte file, so the first 1000 bytes follow the
    // pattern and the last 1000 are zero. The reference points into reply, so it is checked before
    // the next streamRecv reuses that object.
    const PObject::buffer_type& buf = reply["buffer"].asBuffer();
    ASSERT_EQ(buf.length(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(buf.data()[i], 69000 + i < 70000 ? char((69000 + i) * 7 + 3) : 0) << i;
    // Computed: data in the used ranges, zeros elsewhere.
    const uint64_t at = (uint64_t(100) << 30) - 100;
    // The read starts 100 bytes before the used range at 100 GiB: bytes 0 to 99 must be zero and
    // bytes 100 to 199 computed data.
    ASSERT_EQ(ex.streamSend(readMessage("big", at, 200), 10), 0);
    ASSERT_EQ(ex.streamRecv(reply, 10), 0);
    const PObject::buffer_type& big = reply["buffer"].asBuffer();
    ASSERT_EQ(big.length(), 200u);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(uint8_t(big.data()[i]), i < 100 ? 0 : testbed::computedImageByte(at + i)) << i;
    PObject alive;
    alive["alive"] = 1;
    ASSERT_EQ(ex.streamSend(alive, 10), 0);
    ASSERT_EQ(ex.streamRecv(reply, 10), 0);
    // Without a fault switch, an alive message is answered with no task status.
    EXPECT_FALSE(reply.hasMember("running_task_status"));
    PObject progress;
    progress["progress"]["current_size"] = uint64_t(1);
    progress["progress"]["total_size"] = uint64_t(2);
    ASSERT_EQ(ex.streamSend(progress, 10), 0);  // no answer: the next answer is the close's
    PObject close;
    close["close"] = 1;
    ASSERT_EQ(ex.streamSend(close, 10), 0);
    ASSERT_EQ(ex.streamRecv(reply, 10), 0);
    EXPECT_TRUE(reply.hasMember("closed"));
    ex.closeStream();
    auto requests = m_nas->requests();
    ASSERT_FALSE(requests.empty());
    // The opening carries the account; over the encrypted pool it came over TLS.
    size_t opening = 0;
    // Other requests, such as the TLS upgrade, can come before the opening, so it is searched for
    // by action and not by a fixed index.
    while (opening < requests.size() && requests[opening].action != "image_restore")
        ++opening;
    ASSERT_LT(opening, requests.size());
    const PObject& o = requests[opening].request;
    EXPECT_EQ(o["username"].asString(), "admin");
    EXPECT_EQ(o["password"].asString(), "pw");
    EXPECT_EQ(requests[opening].tls, GetParam());
    // Two reads were answered; the answers to alive and close do not count.
    EXPECT_EQ(m_service->sendAnswers(), 2);
}

// The order of registration is the point: the earlier behaviour is set first, then install takes
// over "image_restore" and must pass a subaction it does not serve on to that behaviour.
TEST_P(ImageStream, OtherSubactionsKeepTheBehaviourInstalledBefore) {
    PObject earlier;
    earlier["acknowledged"] = 1;
    m_nas->on("image_restore", testbed::NasBehaviour::Value(earlier));
    m_service = ImageService::install(*m_nas, {{"big", NasImage::Computed(1 << 30, {})}});
    NasExchange ex(NasExchange::accountConnection(GetParam()), NasExchange::WithAccount);
    PObject request, reply;
    request["action"] = "image_restore";
    request["subaction"] = "check_complete";
    ASSERT_TRUE(ex.send(request, reply, 10).ok());
    EXPECT_EQ(reply["acknowledged"].asInt32(), 1);
    // A passed-on request does not count as a stream opening.
    EXPECT_EQ(m_service->openings(), 0);
}

TEST_P(ImageStream, UsedBitmapListsTheUsedRanges) {
    NasExchange ex(NasExchange::accountConnection(GetParam()), NasExchange::WithoutAccount);
    PObject request, reply;
    request["action"] = "get_device_used_bitmap";
    request["image_name"] = "big";
    ASSERT_TRUE(ex.send(request, reply, 10).ok());
    const PObject::array_type& list = reply["used_bitmap_interval_list"].asArray();
    // The ranges come back in the order given in SetUp, so entry 1 is the 8192 bytes at 100 GiB.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["offset"].asUInt64(), uint64_t(100) << 30);
    EXPECT_EQ(list[1]["length"].asUInt64(), 8192u);
    request.clear();
    request["action"] = "get_device_used_bitmap";
    request["image_name"] = "none";
    // An image name the service does not know is refused by the NAS, not answered with an empty
    // list.
    EXPECT_TRUE(ex.send(request, reply, 10).refused);
}

struct FaultRow {
    std::string name;
    ImageFaults faults;
    // what the third read sees
    bool transport_fails;
    bool has_buffer;
    uint64_t buffer_length;
    bool status3;
};

// Reuses the fixture's SetUp under another suite name. Its TEST_F tests run without a parameter,
// so they must not call GetParam.
class ImageFaultTable : public ImageStream {};

// Starts from default faults and lets the callback set a few, so a table row shows just the
// switches it turns on.
template <class Set>
ImageFaults with(Set set) {
    ImageFaults f;
    set(f);
    return f;
}

TEST_F(ImageFaultTable, EachSwitchShowsOnTheThirdRead) {
    // The switches count differently: drop_after_answers = 2 lets two answers out and breaks the
    // third, while the others name the third answer itself. The short answer carries 4095 of the
    // 4096 bytes asked for.
    const std::vector<FaultRow> rows = {
        {"None", {}, false, true, 4096, false},
        {"DropAfterTwo", with([](ImageFaults& f) { f.drop_after_answers = 2; }), true, false, 0, false},
        {"Status3FromThird", with([](ImageFaults& f) { f.status3_from = 3; }), false, true, 4096, true},
        {"ShortThird", with([](ImageFaults& f) { f.short_answer_at = 3; }), false, true, 4095, false},
        {"NoBufferThird", with([](ImageFaults& f) { f.missing_buffer_at = 3; }), false, false, 0, false},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh service per row: the switches count answers from its start.
        m_service = ImageService::install(*m_nas, {{"big", NasImage::Computed(1 << 30, {{0, 1 << 20}})}});
        m_service->setFaults(row.faults);
        NasExchange ex(NasExchange::accountConnection(true), NasExchange::WithAccount);
        ASSERT_TRUE(open(ex).ok());
        // Later counts are compared with this base, so the check depends on the reads alone.
        const int base = m_service->sendAnswers();
        PObject reply;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ex.streamSend(readMessage("big", 0, 4096), 10), 0);
            ASSERT_EQ(ex.streamRecv(reply, 10), 0);
        }
        ASSERT_EQ(m_service->sendAnswers(), base + 2);
        ASSERT_EQ(ex.streamSend(readMessage("big", 0, 4096), 10), 0);
        // Kept instead of asserted, because the drop row expects a negative code here.
        const int rc = ex.streamRecv(reply, 10);
        EXPECT_EQ(rc < 0, row.transport_fails);
        // reply still held the second answer's buffer before this receive, so the drop row also
        // shows that a failed receive leaves no old buffer behind.
        EXPECT_EQ(reply.hasMember("buffer"), row.has_buffer);
        if (row.has_buffer) {
            EXPECT_EQ(reply["buffer"].asBuffer().length(), row.buffer_length);
        }
        EXPECT_EQ(reply["running_task_status"].asInt32() == 3, row.status3);
        ex.closeStream();
    }
}

TEST_F(ImageFaultTable, RefusedOpeningAndDelay) {
    // With refuse_times at 1 the first opening is refused and the second, on the same exchange,
    // goes through.
    m_service->setFaults(with([](ImageFaults& f) {
        f.refuse_code = 0x3001;
        f.refuse_times = 1;
    }));
    NasExchange ex(NasExchange::accountConnection(true), NasExchange::WithAccount);
    NasResult refused = open(ex);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.nas_code, 0x3001);
    ex.closeStream();
    NasResult second = open(ex);
    EXPECT_TRUE(second.ok());
    // Changes the faults while the stream is open, and the next read must already be delayed.
    // Because with starts from defaults, this also resets the refusal switches.
    m_service->setFaults(with([](ImageFaults& f) { f.delay_ms = 300; }));
    const auto t0 = std::chrono::steady_clock::now();
    PObject reply;
    ASSERT_EQ(ex.streamSend(readMessage("big", 0, 512), 10), 0);
    ASSERT_EQ(ex.streamRecv(reply, 10), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // The refused attempt counts as an opening but not as an opened stream.
    EXPECT_EQ(m_service->openings(), 2);
    EXPECT_EQ(m_service->streamsOpened(), 1);
}

// Covers the configuration reader alone; the simulator is never started.
TEST(ImageServiceConfig, ReadsImagesAndFaults) {
    testbed::SimNas nas;
    PObject config;
    config["images"]["a"]["size"] = uint64_t(1) << 20;
    PObject range;
    range["offset"] = uint64_t(0);
    range["length"] = uint64_t(4096);
    config["images"]["a"]["used"].asArray().push_back(range);
    config["faults"]["status3_from"] = 4;
    std::string error;
    EXPECT_NE(ImageService::installFromConfig(nas, config, error), nullptr) << error;
    PObject bad;
    bad["images"]["b"]["neither"] = 1;
    EXPECT_EQ(ImageService::installFromConfig(nas, bad, error), nullptr);
    // The message must name the faulty image in quotes, so that a user can find the entry.
    EXPECT_NE(error.find("'b'"), std::string::npos);
}

// Only ImageStream is instantiated; the fault table's tests are plain TEST_F and run once.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ImageStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

}  // namespace
