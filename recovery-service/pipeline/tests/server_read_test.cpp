// The server read stage against the simulated NAS, fed merged reads by a
// first stage and answering into a recording sink in place of the kernel
// extension: widened reads and bytes over plain and TLS streams, then one
// row per fault, each ending in the right bytes or in the stage's status.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/pipeline/recent-answers.h"
#include "recovery-service/pipeline/recovery-rw-worker.h"
#include "recovery-service/pipeline/rw-request.h"
#include "recovery-service/prefetch/used-ranges.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/nas-account.h"
#include "testbed/support/wait.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"

namespace {

using namespace std::chrono_literals;
using testbed::ImageFaults;

const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("server-read-test"));

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kDisk = 153 * kGiB;  // the disk of a container up to 128 GiB
constexpr uint64_t kWide = 0x204000;

template <class Set>
ImageFaults with(Set set) {
    ImageFaults f;
    set(f);
    return f;
}

// Bound on a stage's reconnects and retries, under ThreadSanitizer on a loaded machine too.
constexpr auto kStageLimit = 30s;

struct Read {
    uint64_t offset;
    uint64_t length;
};

// Feeds one block per read (each a single merged read of device 4), or all
// reads as the merged reads of one block, then waits for the caller to let
// it end (so the last stage keeps its input open). With `paced`, read i goes
// out once paced(i) returns (the caller waits for the answers before it).
class Feeder : public PipelineWorker {
public:
    std::vector<Read> reads;
    bool one_block = false;
    std::function<void(size_t)> paced;
    std::atomic<bool> finish{false};
    void run() override {
        RWRequest* rw = nullptr;
        for (size_t i = 0; i < reads.size(); ++i) {
            const Read& r = reads[i];
            if (paced) paced(i);
            if (!rw) rw = new RWRequest;
            MergedRequest m;
            m.device_id = 4;
            m.offset = r.offset;
            m.length = r.length;
            rw->merged.push_back(m);
            if (one_block && rw->merged.size() < reads.size()) continue;
            if (!manager()->requestNewObject(rw, freeRWRequest)) return;
            handoverObject(rw);
            rw = nullptr;
        }
        while (!finish.load() && !manager()->isAbort())
            std::this_thread::sleep_for(2ms);
    }
};

struct Answer {
    int device;
    uint64_t offset;
    uint64_t length;
    bool bytes_right;
};

class ServerRead : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::SimNas::Options options;
        options.cert_path = testbed::CertEnvironment::certs->localhost.cert_path;
        options.key_path = testbed::CertEnvironment::certs->localhost.key_path;
        m_nas = std::make_unique<testbed::SimNas>(options);
        m_image = image();
        m_images = testbed::ImageService::install(*m_nas, {{"img", m_image}});
        ASSERT_EQ(m_nas->start(), 0);
        setAccount("pw");
        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        data.resetRestoreData();
        data.setRecoveryCancel(false);
        data.setRunningTaskId(7);
        m_context = RecoveryContext::create();
        m_context->setImageName("img");
        m_context->setSourceContainerSize(100 * kGiB);
        m_worker = std::make_unique<RecoveryRwWorker>(
            m_context, nullptr, [this](int id, char* rec, uint64_t len) { return sink(id, rec, len); });
        // These rows name every NAS read: none goes out ahead of the reads.
        m_worker->setReadAhead(0);
    }
    virtual testbed::NasImage image() const {
        return testbed::NasImage::Computed(kDisk, {{0, 64 << 20}, {kDisk - (4 << 20), 4 << 20}});
    }
    void TearDown() override {
        if (m_manager) {
            m_manager->setAbort();
            testbed::waitUntil([&] { return m_manager->isFinished(); }, kStageLimit);
        }
        m_manager.reset();
        ConnectionManager::getInstance().clearConnectionInfo();
        m_nas->stop();
        RecoveryDataManager::getInstance().resetRestoreData();
        RecoveryDataManager::getInstance().setRecoveryCancel(false);
    }
    void setAccount(const std::string& password) { testbed::useSimulatedNas(m_nas->port(), password); }
    int sink(int id, char* record, uint64_t length) {
        uint32_t dev;
        uint64_t offset, len;
        std::memcpy(&dev, record, 4);
        std::memcpy(&offset, record + 4, 8);
        std::memcpy(&len, record + 12, 8);
        bool right = dev == uint32_t(id) && len + 20 == length;
        std::vector<char> expected(len);
        m_image.read(offset, len, expected.data());
        right = right && std::memcmp(expected.data(), record + 20, len) == 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back({id, offset, len, right});
        if (m_answers.size() == 1 && m_on_first_answer) m_on_first_answer();
        return 0;
    }
    void start(std::vector<Read> reads) {
        m_feeder.reads = std::move(reads);
        m_manager = std::make_unique<PipelineManager>();
        m_manager->pushWorker(&m_feeder);
        m_manager->pushWorker(m_worker.get());
        m_manager->setProcessingObjectMax(5);
        m_manager->process();
    }
    // Lets the feeder end, so the stage closes its stream and ends.
    bool finish() {
        m_feeder.finish = true;
        return testbed::waitUntil([&] { return m_manager->isFinished(); }, kStageLimit);
    }
    std::vector<Answer> answers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }
    std::vector<PObject> streamMessages(const std::string& key) {
        std::vector<PObject> out;
        for (const auto& r : m_nas->requests())
            if (r.request.hasMember(key) || r.request["type"].asString() == key) out.push_back(r.request);
        return out;
    }
    // The kernel got exactly these answers, in order, with the image's bytes.
    void expectAnswers(const std::vector<Read>& expected) {
        const auto a = answers();
        ASSERT_EQ(a.size(), expected.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].offset, expected[i].offset) << i;
            EXPECT_EQ(a[i].length, expected[i].length) << i;
            EXPECT_TRUE(a[i].bytes_right) << i;
        }
    }
    // The NAS took exactly these reads, in order.
    void expectSends(const std::vector<Read>& expected) {
        const auto sends = streamMessages("send");
        ASSERT_EQ(sends.size(), expected.size());
        for (size_t i = 0; i < sends.size(); ++i) {
            EXPECT_EQ(sends[i]["offset"].asUInt64(), expected[i].offset) << i;
            EXPECT_EQ(sends[i]["length"].asUInt64(), expected[i].length) << i;
        }
    }

    std::unique_ptr<testbed::SimNas> m_nas;
    testbed::NasImage m_image;
    std::shared_ptr<testbed::ImageService> m_images;
    std::shared_ptr<RecoveryContext> m_context;
    std::unique_ptr<RecoveryRwWorker> m_worker;
    Feeder m_feeder;
    std::unique_ptr<PipelineManager> m_manager;
    std::mutex m_mutex;
    std::vector<Answer> m_answers;
    std::function<void()> m_on_first_answer;  // on the stage's thread, before the first answer is taken
};

TEST(ServerReadUnits, WidenedLengths) {
    EXPECT_EQ(RecoveryRwWorker::widenedLength(0, 4096, kDisk), kWide);
    EXPECT_EQ(RecoveryRwWorker::widenedLength(kDisk - (1 << 20), 4096, kDisk), uint64_t(1) << 20);
    EXPECT_EQ(RecoveryRwWorker::widenedLength(0, kWide, kDisk), kWide);
    EXPECT_EQ(RecoveryRwWorker::widenedLength(0, 0x300000, kDisk), 0x300000u);
    // At or past the end: sent as asked, never a wrapped length.
    EXPECT_EQ(RecoveryRwWorker::widenedLength(kDisk, 4096, kDisk), 4096u);
    EXPECT_EQ(RecoveryRwWorker::widenedLength(0, 4096, 0), 4096u);
}

TEST(ServerReadUnits, ProgressSkipsVolumesNotCopied) {
    Json::Value doc;
    Json::Value a, b, c;
    a["used_size"] = Json::Int64(1000);
    a["progress"] = 50;
    b["used_size"] = Json::Int64(4000);
    b["progress"] = -1;  // not copied by asr
    c["used_size"] = Json::UInt64(uint64_t(1) << 62);
    c["progress"] = 100;
    doc["individual_progress"].append(a);
    doc["individual_progress"].append(b);
    doc["individual_progress"].append(c);
    uint64_t current = 0, total = 0;
    RecoveryRwWorker::progressOf(doc, current, total);
    EXPECT_EQ(total, 5000u + (uint64_t(1) << 62));
    EXPECT_EQ(current, 500u + (uint64_t(1) << 62));
}

TEST(ServerReadUnits, RecentAnswersHoldTheirDevicesBytesWithoutGaps) {
    RecentAnswers recent;
    const auto answer = [](uint64_t start, uint64_t end, char fill) {
        Interval i(start, end);
        std::memset(i.bytes(), fill, end - start);
        return i;
    };
    recent.remember(4, answer(0x10000, 0x20000, 'a'));
    recent.remember(4, answer(0x20000, 0x30000, 'b'));
    recent.remember(5, answer(0x30000, 0x40000, 'c'));
    recent.remember(4, answer(0x50000, 0x60000, 'd'));
    recent.remember(4, answer(0, 0x300000, 'e'));  // longer than a widened read: not kept
    EXPECT_EQ(recent.size(), 4u);
    // Held across two adjoining answers, up to the gap; another device's answer does not count.
    std::vector<char> bytes(0x20000);
    EXPECT_EQ(recent.heldTo(4, 0x1f000, 0x50000, bytes.data()), 0x30000u);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[0x1000], 'b');
    EXPECT_EQ(bytes[0x10fff], 'b');
    EXPECT_EQ(recent.heldTo(4, 0x8000, 0x50000), 0x8000u);  // first byte not held
    EXPECT_EQ(recent.heldTo(5, 0x30000, 0x38000), 0x38000u);
    // A read's tail stops at the first answer after what was asked, never before its end.
    EXPECT_EQ(recent.endBefore(4, 0x1000, 0x204000), 0x10000u);
    EXPECT_EQ(recent.endBefore(4, 0x18000, 0x204000), 0x18000u);
    EXPECT_EQ(recent.endBefore(4, 0x60000, 0x204000), 0x204000u);
    EXPECT_EQ(recent.endBefore(5, 0x1000, 0x204000), 0x30000u);
    // Four are kept: the fifth forgets the oldest.
    recent.remember(4, answer(0x70000, 0x80000, 'f'));
    EXPECT_EQ(recent.size(), 4u);
    EXPECT_EQ(recent.heldTo(4, 0x10000, 0x20000), 0x10000u);
    recent.forget();
    EXPECT_EQ(recent.heldTo(4, 0x70000, 0x80000), 0x70000u);
}

class ServerReadStream : public ServerRead, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerReadStream, ReadsAreWidenedAndAnsweredWithTheImageBytes) {
    RecoveryDataManager::getInstance().setEncryptedTransfer(GetParam());
    // A plain stream only for an account without a password (the opening carries it).
    if (!GetParam()) setAccount("");
    Json::Value doc;
    doc["individual_progress"] = Json::Value(Json::arrayValue);
    RecoveryDataManager::getInstance().setRestoreProgress(doc);
    start({{0, 4096}, {kDisk - (1 << 20), 4096}, {1 << 20, 0x300000}, {16 << 20, 512}});
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == 4; }, kStageLimit));
    ASSERT_TRUE(finish());
    const auto a = answers();
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, kWide}, {kDisk - (1 << 20), 1 << 20}, {1 << 20, 0x300000}, {16 << 20, kWide}};
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].device, 4);
        EXPECT_EQ(a[i].offset, expected[i].first) << i;
        EXPECT_EQ(a[i].length, expected[i].second) << i;
        EXPECT_TRUE(a[i].bytes_right) << i;
    }
    const auto sends = streamMessages("send");
    ASSERT_EQ(sends.size(), 4u);
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i]["image_name"].asString(), "img");
        EXPECT_EQ(sends[i]["length"].asUInt64(), expected[i].second);
    }
    EXPECT_EQ(streamMessages("close").size(), 1u);
    EXPECT_GE(streamMessages("progress").size(), 1u);  // the first report goes out at once
    bool opening_tls = false;
    for (const auto& r : m_nas->requests())
        if (r.action == "image_restore") opening_tls = r.tls;
    EXPECT_EQ(opening_tls, GetParam());
    EXPECT_EQ(m_context->getStatus(), "");
    EXPECT_FALSE(m_context->isDisconnected());
}

// The restore engine ends an image by aborting the pipeline: the stage's
// close still goes out and is answered.
TEST_F(ServerRead, TheCloseGoesOutWhenThePipelineIsAborted) {
    start({{0, 4096}});
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == 1; }, kStageLimit));
    m_manager->setAbort();
    ASSERT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, kStageLimit));
    EXPECT_EQ(streamMessages("close").size(), 1u);
    EXPECT_EQ(m_context->getStatus(), "");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerReadStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

TEST_F(ServerRead, PasswordNeverTravelsInClear) {
    RecoveryDataManager::getInstance().setEncryptedTransfer(false);
    start({{0, 4096}});
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == 1; }, kStageLimit));
    ASSERT_TRUE(finish());
    for (const auto& r : m_nas->requests()) {
        if (r.request.hasMember("password")) {
            EXPECT_TRUE(r.tls) << r.action;
        }
    }
    EXPECT_TRUE(answers()[0].bytes_right);
}

TEST_F(ServerRead, IdleStreamSendsKeepAlivesAndProgress) {
    Json::Value doc;
    Json::Value e;
    e["used_size"] = Json::Int64(2000);
    e["progress"] = 25;
    doc["individual_progress"].append(e);
    RecoveryDataManager::getInstance().setRestoreProgress(doc);
    start({});
    ASSERT_TRUE(testbed::waitUntil(
        [&] { return streamMessages("alive").size() >= 1 && streamMessages("progress").size() >= 2; }, 20s));
    const auto progress = streamMessages("progress");
    EXPECT_EQ(progress[0]["progress"]["current_size"].asUInt64(), 500u);
    EXPECT_EQ(progress[0]["progress"]["total_size"].asUInt64(), 2000u);
    ASSERT_TRUE(finish());
}

// ---- recent answers: a read that the NAS has just answered is not fetched again

struct RecentRow {
    std::string name;
    ImageFaults faults;
    std::vector<Read> reads;
    std::vector<Read> sends;    // the NAS reads, in order (a read re-sent after a drop counts once more)
    std::vector<Read> answers;  // what the kernel gets, in order
};
void PrintTo(const RecentRow& r, std::ostream* os) { *os << r.name; }

class ServerReadRecent : public ServerRead, public ::testing::WithParamInterface<RecentRow> {};

TEST_P(ServerReadRecent, ReadsHeldByARecentAnswerAreNotFetchedAgain) {
    const RecentRow& row = GetParam();
    RecoveryDataManager::getInstance().setEncryptedTransfer(true);
    m_images->setFaults(row.faults);
    start(row.reads);
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == row.answers.size(); }, kStageLimit));
    ASSERT_TRUE(finish());
    expectAnswers(row.answers);
    expectSends(row.sends);
}

constexpr uint64_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Recent, ServerReadRecent,
    ::testing::Values(
        // The kernel threads' order under many reads in flight: the read above
        // first, then the one below it, whose NAS read stops where the first
        // answer begins and whose answer goes on with that answer's bytes;
        // the next read lies inside the first answer.
        RecentRow{"OutOfOrderReads",
                  {},
                  {{0xe40000, 0x40000}, {0xe00000, 0x40000}, {0xe80000, 0x40000}},
                  {{0xe40000, kWide}, {0xe00000, 0x40000}},
                  {{0xe40000, kWide}, {0xe00000, kWide}, {0xe80000, 0xe40000 + kWide - 0xe80000}}},
        // Answered from the answer's start to its end, as far as a NAS read would reach.
        RecentRow{"ReadInsideAnAnswer", {}, {{0, 4096}, {8192, 512}}, {{0, kWide}}, {{0, kWide}, {8192, kWide - 8192}}},
        // Held by two answers together: answered from both.
        RecentRow{"ReadAcrossTwoAnswers",
                  {},
                  {{4 * kMiB, 4096}, {4 * kMiB + kWide, 4096}, {4 * kMiB + kWide - 4096, 8192}},
                  {{4 * kMiB, kWide}, {4 * kMiB + kWide, kWide}},
                  {{4 * kMiB, kWide}, {4 * kMiB + kWide, kWide}, {4 * kMiB + kWide - 4096, kWide}}},
        // A read that begins inside an answer but ends past it goes to the NAS as it is widened.
        RecentRow{"ReadOverAnAnswersEnd",
                  {},
                  {{0, 4096}, {kWide - 4096, 8192}},
                  {{0, kWide}, {kWide - 4096, kWide}},
                  {{0, kWide}, {kWide - 4096, kWide}}},
        // An answer beginning inside the asked range: the asked range is still fetched whole.
        RecentRow{"NeverShorterThanAsked",
                  {},
                  {{kMiB, 4096}, {kMiB - 4096, 8192}},
                  {{kMiB, kWide}, {kMiB - 4096, 8192}},
                  {{kMiB, kWide}, {kMiB - 4096, kWide}}},
        // Four answers are kept: the fifth forgets the first.
        RecentRow{
            "OnlyTheLastFourAreKept",
            {},
            {{0, 4096},
             {4 * kMiB, 4096},
             {8 * kMiB, 4096},
             {12 * kMiB, 4096},
             {16 * kMiB, 4096},
             {8 * kMiB + 4096, 4096},
             {4096, 4096}},
            {{0, kWide}, {4 * kMiB, kWide}, {8 * kMiB, kWide}, {12 * kMiB, kWide}, {16 * kMiB, kWide}, {4096, kWide}},
            {{0, kWide},
             {4 * kMiB, kWide},
             {8 * kMiB, kWide},
             {12 * kMiB, kWide},
             {16 * kMiB, kWide},
             {8 * kMiB + 4096, kWide - 4096},
             {4096, kWide}}},
        // A longer read goes out as asked and is not kept.
        RecentRow{"LongAnswersAreNotKept",
                  {},
                  {{0, 0x300000}, {4096, 4096}},
                  {{0, 0x300000}, {4096, kWide}},
                  {{0, 0x300000}, {4096, kWide}}},
        // The stream breaks during the second read: what came before it is fetched again.
        RecentRow{"ForgottenWhenTheStreamReconnects",
                  with([](ImageFaults& f) { f.drop_after_answers = 1; }),
                  {{0, 4096}, {4 * kMiB, 4096}, {8192, 4096}},
                  {{0, kWide}, {4 * kMiB, kWide}, {4 * kMiB, kWide}, {8192, kWide}},
                  {{0, kWide}, {4 * kMiB, kWide}, {8192, kWide}}}),
    [](const ::testing::TestParamInfo<RecentRow>& info) { return info.param.name; });

// ---- reads in flight: the next NAS read goes out before the current answer is handed on

struct PipelinedRow {
    std::string name;
    ImageFaults faults;
    std::vector<Read> sends;  // as the NAS takes them, re-sends after a drop included
    bool cancel;              // the restore's cancel flag
};
void PrintTo(const PipelinedRow& r, std::ostream* os) { *os << r.name; }

class ServerReadPipelined : public ServerRead, public ::testing::WithParamInterface<PipelinedRow> {};

TEST_P(ServerReadPipelined, TheNextReadIsSentBeforeTheAnswerIsHandedOn) {
    const PipelinedRow& row = GetParam();
    RecoveryDataManager::getInstance().setEncryptedTransfer(true);
    m_images->setFaults(row.faults);
    // Seen while the first answer is with the extension: the NAS has taken the
    // next read, and the one after it, which went out once that answer came.
    bool next_sent = false;
    m_on_first_answer = [&] { next_sent = testbed::waitUntil([&] { return streamMessages("send").size() >= 3; }); };
    m_feeder.one_block = true;
    const std::vector<Read> reads = {{0, 4096}, {8 * kMiB, 4096}, {16 * kMiB, 4096}};
    start(reads);
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == reads.size(); }, kStageLimit));
    ASSERT_TRUE(finish());
    EXPECT_TRUE(next_sent);
    expectAnswers({{0, kWide}, {8 * kMiB, kWide}, {16 * kMiB, kWide}});
    expectSends(row.sends);
    EXPECT_EQ(RecoveryDataManager::getInstance().isRecoveryCancel(), row.cancel);
    EXPECT_EQ(m_context->getStatus(), "");
    EXPECT_FALSE(m_context->isDisconnected());
    EXPECT_EQ(streamMessages("close").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Pipelined, ServerReadPipelined,
    ::testing::Values(PipelinedRow{"InOrder", {}, {{0, kWide}, {8 * kMiB, kWide}, {16 * kMiB, kWide}}, false},
                      // The NAS takes the two reads in flight and closes without answering:
                      // both go out again on the new stream, in order.
                      PipelinedRow{
                          "BrokenWithTwoOutstandingResendsBoth",
                          with([](ImageFaults& f) {
                              f.drop_after_answers = 1;
                              f.drop_reading = 2;
                          }),
                          {{0, kWide}, {8 * kMiB, kWide}, {16 * kMiB, kWide}, {8 * kMiB, kWide}, {16 * kMiB, kWide}},
                          false},
                      PipelinedRow{"RunningTaskStatus3InAnAnswerInFlightCancels",
                                   with([](ImageFaults& f) { f.status3_from = 2; }),
                                   {{0, kWide}, {8 * kMiB, kWide}, {16 * kMiB, kWide}},
                                   true}),
    [](const ::testing::TestParamInfo<PipelinedRow>& info) { return info.param.name; });

// ---- faults

struct FaultRow {
    std::string name;
    ImageFaults faults;
    std::vector<Read> reads;
    int answers;                       // answers the kernel gets
    std::string status;                // the context's status at the end
    int result_code;                   // the restore result's code, 0 for none
    bool cancel;                       // the restore's cancel flag
    bool abort_after;                  // the row ends by the caller's abort
    int min_openings;                  // openings the NAS saw
    std::string image = "img";         // the image the reads name
    bool quiet_after_refusal = false;  // no progress nor read goes out once the NAS refused
};
void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.name; }

class ServerReadFaults : public ServerRead, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(ServerReadFaults, EndsRightNeverHangs) {
    const FaultRow& row = GetParam();
    RecoveryDataManager::getInstance().setEncryptedTransfer(true);
    m_images->setFaults(row.faults);
    m_context->setImageName(row.image);
    start(row.reads);
    if (row.abort_after) {
        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        ASSERT_TRUE(testbed::waitUntil(
            [&] {
                return m_images->openings() >= row.min_openings &&
                       (row.result_code == 0 ||
                        data.getRestoreResult()["error"]["code"].asInt32() == row.result_code) &&
                       (!row.cancel || data.isRecoveryCancel());
            },
            kStageLimit));
        const auto t0 = std::chrono::steady_clock::now();
        m_manager->setAbort();
        ASSERT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, kStageLimit));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    } else if (row.status.empty()) {
        ASSERT_TRUE(testbed::waitUntil([&] { return int(answers().size()) == row.answers; }, kStageLimit));
        ASSERT_TRUE(finish());
    } else {
        // The stage ends by itself; the feeder is let go once it has.
        ASSERT_TRUE(testbed::waitUntil([&] { return m_worker->isThreadDone(); }, kStageLimit));
        ASSERT_TRUE(finish());
    }
    const auto a = answers();
    EXPECT_EQ(int(a.size()), row.answers);
    for (const Answer& x : a)
        EXPECT_TRUE(x.bytes_right) << x.offset;
    EXPECT_EQ(m_context->getStatus(), row.status);
    PObject result = RecoveryDataManager::getInstance().getRestoreResult();
    EXPECT_EQ(result["error"]["code"].asInt32(), row.result_code);
    EXPECT_EQ(RecoveryDataManager::getInstance().isRecoveryCancel(), row.cancel);
    EXPECT_GE(m_images->openings(), row.min_openings);
    if (row.quiet_after_refusal) {
        EXPECT_TRUE(streamMessages("progress").empty());
        EXPECT_LE(streamMessages("send").size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerReadFaults,
    ::testing::Values(
        // The channel drops before the second answer: reconnect, re-send, right bytes.
        FaultRow{"DropMidReadReconnects",
                 with([](ImageFaults& f) { f.drop_after_answers = 1; }),
                 {{0, 4096}, {4 << 20, 4096}, {8 << 20, 4096}},
                 3,
                 "",
                 0,
                 false,
                 false,
                 2},
        // The NAS cancelled the task: a cancel, and nothing more on its channel.
        FaultRow{"RefusedAsCancelled",
                 with([](ImageFaults& f) { f.refuse_code = 0x3001; }),
                 {{0, 4096}},
                 0,
                 "cancel",
                 0,
                 true,
                 false,
                 1,
                 "img",
                 true},
        FaultRow{"RefusedWithOtherCode",
                 with([](ImageFaults& f) { f.refuse_code = 0x3002; }),
                 {},
                 0,
                 "error",
                 0x2003,
                 false,
                 true,
                 2},
        FaultRow{"RefusedWithUnknownCode",
                 with([](ImageFaults& f) { f.refuse_code = 0x4242; }),
                 {},
                 0,
                 "error",
                 0x6000,
                 false,
                 true,
                 1},
        FaultRow{"RunningTaskStatus3",
                 with([](ImageFaults& f) { f.status3_from = 2; }),
                 {{0, 4096}, {4 << 20, 4096}},
                 2,
                 "",
                 0,
                 true,
                 false,
                 1},
        // A broken answer or a refused read is the NAS's fault: an error with
        // a code, never a cancel nobody asked for.
        FaultRow{"ShortAnswer",
                 with([](ImageFaults& f) { f.short_answer_at = 2; }),
                 {{0, 4096}, {4 << 20, 4096}, {8 << 20, 4096}},
                 1,
                 "error",
                 0x6000,
                 false,
                 false,
                 1},
        FaultRow{"AnswerWithoutBuffer",
                 with([](ImageFaults& f) { f.missing_buffer_at = 1; }),
                 {{0, 4096}},
                 0,
                 "error",
                 0x6000,
                 false,
                 false,
                 1},
        FaultRow{"ReadOfAnImageTheNasDoesNotHave", {}, {{0, 4096}}, 0, "error", 0x2000, false, false, 1, "other-img"},
        FaultRow{"ReadRefusedWithItsCode",
                 with([](ImageFaults& f) { f.read_refuse_code = 0x3002; }),
                 {{0, 4096}},
                 0,
                 "error",
                 0x2003,
                 false,
                 false,
                 1},
        FaultRow{"ReadRefusedAsCancelled",
                 with([](ImageFaults& f) { f.read_refuse_code = 0x3001; }),
                 {{0, 4096}},
                 0,
                 "cancel",
                 0,
                 true,
                 false,
                 1},
        // Every reconnection refused after the drop: the caller's abort ends
        // the wait, and the refusal's "error" stays (the cut read is no cancel).
        FaultRow{"AbortDuringReconnect",
                 with([](ImageFaults& f) {
                     f.drop_after_answers = 0;
                     f.refuse_code = 0x3002;
                     f.refuse_after_openings = 1;
                 }),
                 {{0, 4096}},
                 0,
                 "error",
                 0x2003,
                 false,
                 true,
                 2}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

// ---- the used ranges: unused bytes never travel, and the NAS reads ahead of the reads

PObject rangeList(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    PObject list(PObject::array_type{});
    for (const auto& [offset, length] : ranges) {
        PObject entry;
        entry["offset"] = offset;
        entry["length"] = length;
        list.asArray().push_back(entry);
    }
    return list;
}

TEST(ServerReadUnits, UsedRangesAreWholeBlocksJoinedAndClipped) {
    UsedRanges used;
    ASSERT_TRUE(used.assign(rangeList({{100, 50}, {4096, 4096}, {5 * 4096 + 1, 10}, {10 * 4096, 8192}}), kMiB, 4096));
    EXPECT_EQ(used.runCount(), 3u);
    EXPECT_EQ(used.usedBytes(), 8192u + 4096u + 8192u);
    EXPECT_EQ(used.nextUsed(8192), 20480u);
    EXPECT_EQ(used.nextUsed(21000), 21000u);
    EXPECT_EQ(used.nextUsed(49152), UINT64_MAX);
    using Runs = std::vector<UsedRanges::Run>;
    EXPECT_EQ(used.runsIn(4096, 45056), (Runs{{4096, 8192}, {20480, 24576}, {40960, 45056}}));
    // A gap shorter than the join is fetched with its runs; one as long is not.
    EXPECT_EQ(used.runsIn(0, kMiB, 16384), (Runs{{0, 24576}, {40960, 49152}}));
    EXPECT_EQ(used.runsIn(24576, 40960), Runs{});
    // A list the NAS got wrong is no list.
    EXPECT_FALSE(used.assign(rangeList({{0, 8192}, {4096, 8192}}), kMiB, 4096));
    EXPECT_FALSE(used.known());
}

TEST(ServerReadUnits, RecentAnswersKeepABoundedTotalAndReadUnusedBytesAsZeros) {
    RecentAnswers recent;
    recent.setBounds(100, 3 * kMiB);
    for (uint64_t at = 0; at < 4 * kMiB; at += kMiB) {
        Interval i(at, at + kMiB);
        std::memset(i.bytes(), 'a', kMiB);
        recent.remember(4, std::move(i));
    }
    EXPECT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent.bytes(), 3 * kMiB);
    EXPECT_EQ(recent.heldTo(4, 0, kMiB), 0u);  // the oldest went to keep the bound
    UsedRanges used;
    ASSERT_TRUE(used.assign(rangeList({{kMiB, 3 * kMiB}, {8 * kMiB, kMiB}}), 16 * kMiB, 4096));
    recent.setUsed(&used);
    std::vector<char> bytes(9 * kMiB, 'x');
    EXPECT_EQ(recent.heldTo(4, kMiB, 10 * kMiB, bytes.data()), 8 * kMiB);
    EXPECT_EQ(bytes[3 * kMiB - 1], 'a');
    EXPECT_EQ(bytes[3 * kMiB], 0);  // from 4 MiB: no data, zeros
    EXPECT_EQ(bytes[7 * kMiB - 1], 0);
    EXPECT_EQ(recent.heldTo(4, 5 * kMiB, 6 * kMiB), 6 * kMiB);
}

// An image with 64 KiB of data every 192 KiB over its first 64 MiB.
constexpr uint64_t kPeriod = 192 << 10;
constexpr uint64_t kRun = 64 << 10;
uint64_t nextUsed(uint64_t at) { return at % kPeriod < kRun ? at : (at / kPeriod + 1) * kPeriod; }

class ServerReadUsed : public ServerRead {
protected:
    testbed::NasImage image() const override {
        std::vector<testbed::ImageRange> used;
        for (uint64_t at = 0; at < 64 * kMiB; at += kPeriod)
            used.push_back({at, kRun});
        return testbed::NasImage::Computed(kDisk, used);
    }
    void refuseList() { m_nas->on("get_device_used_bitmap", testbed::NasBehaviour::Error(0x3005, "no such image")); }
    // Whether a send the NAS took holds the byte at `offset`.
    bool sent(uint64_t offset) {
        for (const PObject& m : streamMessages("send"))
            if (m["offset"].asUInt64() <= offset && offset < m["offset"].asUInt64() + m["length"].asUInt64())
                return true;
        return false;
    }
};

struct UsedRow {
    std::string name;
    bool list;  // the NAS gives the used ranges
    std::vector<Read> reads;
    std::vector<Read> sends;
    std::vector<Read> answers;
};
void PrintTo(const UsedRow& r, std::ostream* os) { *os << r.name; }

class ServerReadUsedRuns : public ServerReadUsed, public ::testing::WithParamInterface<UsedRow> {};

TEST_P(ServerReadUsedRuns, OnlyUsedRunsAreFetchedAndTheAnswerStillCoversTheWidenedRange) {
    const UsedRow& row = GetParam();
    if (!row.list) refuseList();
    start(row.reads);
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == row.answers.size(); }, kStageLimit));
    ASSERT_TRUE(finish());
    expectAnswers(row.answers);
    expectSends(row.sends);
}

std::vector<Read> runsFrom(uint64_t start, uint64_t end) {
    std::vector<Read> runs;
    for (uint64_t at = nextUsed(start); at < end; at = nextUsed(at + kRun - at % kPeriod))
        runs.push_back({at, std::min(end, at - at % kPeriod + kRun) - at});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Used, ServerReadUsedRuns,
    ::testing::Values(UsedRow{"OneNasReadPerUsedRun", true, {{0, 4096}}, runsFrom(0, kWide), {{0, kWide}}},
                      // Clipped at both ends: the read starts in a run and the widened range ends in one.
                      UsedRow{"RunsClippedToTheRange",
                              true,
                              {{kPeriod + 4096, 4096}},
                              runsFrom(kPeriod + 4096, kPeriod + 4096 + kWide),
                              {{kPeriod + 4096, kWide}}},
                      UsedRow{"NoDataNoNasRead", true, {{kGiB, 4096}}, {}, {{kGiB, kWide}}},
                      // Without the list the NAS sends the whole widened range, as it always did.
                      UsedRow{"WithoutTheListTheWholeRange", false, {{0, 4096}}, {{0, kWide}}, {{0, kWide}}}),
    [](const ::testing::TestParamInfo<UsedRow>& info) { return info.param.name; });

struct AheadRow {
    std::string name;
    ImageFaults faults;
    bool once;  // no byte is fetched twice
};
void PrintTo(const AheadRow& r, std::ostream* os) { *os << r.name; }

class ServerReadAhead : public ServerReadUsed, public ::testing::WithParamInterface<AheadRow> {};

// As asr copies: one read at a time, each at the first used byte after the
// last answer. From the third on, the NAS has taken its bytes before it is asked.
TEST_P(ServerReadAhead, TheNextReadsBytesAreOnTheirWayBeforeItIsAsked) {
    const AheadRow& row = GetParam();
    m_images->setFaults(row.faults);
    m_worker->setReadAhead(RecoveryRwWorker::kReadAhead);
    std::vector<Read> reads = {{0, 4096}};
    while (reads.size() < 12)
        reads.push_back({nextUsed(reads.back().offset + kWide), 4096});
    std::array<std::atomic<bool>, 12> ahead{};
    m_feeder.paced = [&](size_t i) {
        testbed::waitUntil([&] { return answers().size() >= i; }, kStageLimit);
        // Bounded well past a loaded machine's pace: without reads ahead nothing is sent before the ask.
        if (i >= 2) ahead[i] = testbed::waitUntil([&] { return sent(reads[i].offset); }, 10s);
    };
    start(reads);
    ASSERT_TRUE(testbed::waitUntil([&] { return answers().size() == reads.size(); }, kStageLimit));
    ASSERT_TRUE(finish());
    const auto a = answers();
    uint64_t answered = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].offset, reads[i].offset) << i;
        EXPECT_GE(a[i].length, reads[i].length) << i;
        EXPECT_TRUE(a[i].bytes_right) << i;
        if (i >= 2) {
            EXPECT_TRUE(ahead[i]) << i;
        }
        answered = std::max(answered, a[i].offset + a[i].length);
    }
    EXPECT_EQ(m_context->getStatus(), "");
    EXPECT_FALSE(m_context->isDisconnected());
    // Only used bytes, each once, and never further than the read-ahead past the last answer.
    auto sends = streamMessages("send");
    std::sort(sends.begin(), sends.end(),
              [](const PObject& x, const PObject& y) { return x["offset"].asUInt64() < y["offset"].asUInt64(); });
    uint64_t end = 0;
    for (const PObject& m : sends) {
        const uint64_t offset = m["offset"].asUInt64(), length = m["length"].asUInt64();
        EXPECT_LT(offset % kPeriod, kRun) << offset;
        EXPECT_LE(offset % kPeriod + length, kRun) << offset;
        if (row.once) {
            EXPECT_GE(offset, end) << "fetched twice: " << offset;
        }
        end = std::max(end, offset + length);
    }
    EXPECT_LE(end, answered + RecoveryRwWorker::kReadAhead);
}

INSTANTIATE_TEST_SUITE_P(Ahead, ServerReadAhead,
                         ::testing::Values(AheadRow{"InOrder", {}, true},
                                           // Reads ahead in flight when the stream breaks go out again.
                                           AheadRow{"StreamBreaksWithReadsAheadInFlight", with([](ImageFaults& f) {
                                                        f.drop_after_answers = 40;
                                                        f.drop_reading = 3;
                                                    }),
                                                    false}),
                         [](const ::testing::TestParamInfo<AheadRow>& info) { return info.param.name; });

}  // namespace
