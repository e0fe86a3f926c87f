// The merger over packed request records as the kernel extension writes them:
// a table of blocks and the units of work expected from each, then the stage
// on its thread between a feeding and a collecting stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/pipeline/recovery-analyze-worker.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/support/wait.h"

namespace {

struct Rec {
    uint32_t device;
    uint32_t type;  // 0 read, 1 write
    uint64_t offset;
    uint64_t length;
};

// Builds a zero-filled block of `size` bytes holding the records packed one
// after another; a write's data bytes are (offset + i) & 0xFF. With `cut`,
// the last record's data (or header) is cut at the block's end.
RWRequest* makeBlock(const std::vector<Rec>& recs, uint64_t size, bool cut = false) {
    std::vector<char> bytes;
    uint32_t id = 100;
    for (const Rec& r : recs) {
        RequestRecordHeader h{r.device, id++, r.type, r.offset, r.length};
        const char* hp = reinterpret_cast<const char*>(&h);
        bytes.insert(bytes.end(), hp, hp + sizeof(h));
        if (r.type == 1)
            for (uint64_t i = 0; i < r.length; ++i)
                bytes.push_back(char((r.offset + i) & 0xFF));
    }
    auto* rw = new RWRequest;
    if (cut) size = bytes.size() - 10;
    rw->raw = static_cast<char*>(std::calloc(1, size));
    rw->raw_length = size;
    if (!bytes.empty()) std::memcpy(rw->raw, bytes.data(), std::min<uint64_t>(size, bytes.size()));
    return rw;
}

struct Unit {
    int32_t device;
    int32_t type;
    uint64_t offset;
    uint64_t length;
};

struct MergeCase {
    std::string name;
    std::vector<Rec> records;
    bool cut;
    int result;                  // of analyze + merge
    std::vector<Unit> expected;  // units of work, in order
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergerTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergerTable, ParsesAndMerges) {
    const MergeCase& c = GetParam();
    auto context = RecoveryContext::create();
    // Devices 1 and 2 exist; 9 does not.
    RecoveryAnalyzeWorker worker(context, [](int id, uint64_t& size) {
        size = 1 << 30;
        return id == 1 || id == 2 ? 0 : -1;
    });
    RWRequest* rw = makeBlock(c.records, 0x400000, c.cut);
    std::vector<Request> requests;
    int result = worker.analyzeRequests(rw, requests);
    if (result == 0) result = worker.mergeRequests(rw, requests);
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(rw->merged.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        const MergedRequest& m = rw->merged[i];
        EXPECT_EQ(m.device_id, c.expected[i].device) << i;
        EXPECT_EQ(m.type, c.expected[i].type) << i;
        EXPECT_EQ(m.offset, c.expected[i].offset) << i;
        EXPECT_EQ(m.length, c.expected[i].length) << i;
        if (m.type == 1) {
            // The joined data runs on without a seam: byte k is (offset + k) & 0xFF.
            ASSERT_NE(m.data, nullptr);
            for (uint64_t k = 0; k < m.length; ++k)
                ASSERT_EQ(uint8_t(m.data[k]), uint8_t((m.offset + k) & 0xFF)) << i << " at " << k;
        } else {
            EXPECT_EQ(m.data, nullptr);
        }
    }
    freeRWRequest(rw);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, MergerTable,
    ::testing::Values(
        MergeCase{"ReadsStayOneByOne",
                  {{1, 0, 0, 4096}, {1, 0, 4096, 4096}},
                  false,
                  0,
                  {{1, 0, 0, 4096}, {1, 0, 4096, 4096}}},
        MergeCase{"AdjacentWritesJoined",
                  {{1, 1, 0, 4096}, {1, 1, 4096, 4096}, {1, 1, 8192, 512}},
                  false,
                  0,
                  {{1, 1, 0, 8704}}},
        MergeCase{
            "GapBreaksTheRun", {{1, 1, 0, 4096}, {1, 1, 8192, 4096}}, false, 0, {{1, 1, 0, 4096}, {1, 1, 8192, 4096}}},
        MergeCase{"OverlapBreaksTheRun",
                  {{1, 1, 0, 4096}, {1, 1, 2048, 4096}},
                  false,
                  0,
                  {{1, 1, 0, 4096}, {1, 1, 2048, 4096}}},
        MergeCase{"TwoDevicesNotJoined",
                  {{1, 1, 0, 4096}, {2, 1, 4096, 4096}},
                  false,
                  0,
                  {{1, 1, 0, 4096}, {2, 1, 4096, 4096}}},
        MergeCase{"ReadInterruptsWriteRun",
                  {{1, 1, 0, 512}, {1, 1, 512, 512}, {1, 0, 1024, 512}, {1, 1, 1024, 512}, {1, 1, 1536, 512}},
                  false,
                  0,
                  {{1, 1, 0, 1024}, {1, 0, 1024, 512}, {1, 1, 1024, 1024}}},
        MergeCase{"ZeroHeaderFirst", {}, false, 0, {}},
        // Another process's disk: its requests are dropped, this process's go on.
        MergeCase{"ReadOfUnknownDeviceDropped", {{1, 0, 0, 4096}, {9, 0, 0, 4096}}, false, 0, {{1, 0, 0, 4096}}},
        MergeCase{"WriteOfUnknownDeviceDropped",
                  {{9, 1, 0, 512}, {2, 0, 0, 512}, {9, 0, 512, 512}},
                  false,
                  0,
                  {{2, 0, 0, 512}}},
        MergeCase{"UnknownDeviceOnlyGivesNoUnit", {{9, 0, 0, 4096}, {9, 1, 4096, 16}}, false, 0, {}},
        MergeCase{"WriteCutByBlockEnd", {{1, 0, 0, 4096}, {1, 1, 0, 64}}, true, -1, {}},
        MergeCase{"HeaderCutByBlockEnd", {{1, 0, 0, 4096}, {1, 0, 8192, 4096}}, true, -1, {}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(MergerBlock, RecordsUpToTheLastHeaderThatFitsTheUsualBlock) {
    // Reads fill the 4 MiB block right up to the bound; none past it is read.
    const uint64_t count = 0x3FFFE5 / 28 + 1;
    std::vector<Rec> recs;
    for (uint64_t i = 0; i < count; ++i)
        recs.push_back({1, 0, i * 512, 512});
    RWRequest* rw = makeBlock(recs, 0x400000);
    RecoveryAnalyzeWorker worker(RecoveryContext::create(), [](int, uint64_t& s) {
        s = 1;
        return 0;
    });
    std::vector<Request> requests;
    EXPECT_EQ(worker.analyzeRequests(rw, requests), 0);
    EXPECT_EQ(requests.size(), count);
    freeRWRequest(rw);
}

// Feeds prepared blocks, then ends.
class Feeder : public PipelineWorker {
public:
    explicit Feeder(std::vector<RWRequest*> blocks) : m_blocks(std::move(blocks)) {}
    void run() override {
        for (RWRequest* b : m_blocks)
            if (manager()->requestNewObject(b, freeRWRequest)) handoverObject(b);
    }

private:
    std::vector<RWRequest*> m_blocks;
};

class Collector : public PipelineWorker {
public:
    std::atomic<int> blocks{0};
    std::atomic<int> units{0};
    void run() override {
        while (!manager()->isAbort() && !noMoreIncomingObject()) {
            auto* rw = static_cast<RWRequest*>(queue().pop(5));
            if (!rw) continue;
            blocks += 1;
            units += int(rw->merged.size());
            handoverObject(rw);
        }
    }
};

// Runs the stages until every one has ended; false when that takes more than 30 s.
bool runToEnd(PipelineManager& manager, std::initializer_list<PipelineWorker*> stages) {
    for (PipelineWorker* stage : stages)
        manager.pushWorker(stage);
    manager.process();
    return testbed::waitUntil([&] { return manager.isFinished(); }, std::chrono::seconds(30));
}

TEST(MergerStage, PassesEveryBlockOnThenEndsWithItsInput) {
    auto context = RecoveryContext::create();
    auto lookup = [](int, uint64_t& s) {
        s = 1;
        return 0;
    };
    Feeder feeder({makeBlock({{1, 0, 0, 4096}}, 0x400000), makeBlock({}, 0x400000),
                   makeBlock({{1, 1, 0, 4}, {1, 1, 4, 4}, {1, 0, 0, 8}}, 0x400000)});
    RecoveryAnalyzeWorker merger(context, lookup);
    Collector collector;
    PipelineManager manager;
    manager.setProcessingObjectMax(5);
    ASSERT_TRUE(runToEnd(manager, {&feeder, &merger, &collector}));
    EXPECT_EQ(collector.blocks.load(), 3);  // the empty block is handed on too
    EXPECT_EQ(collector.units.load(), 3);
    EXPECT_EQ(manager.processingObjectCount(), 0);
    EXPECT_EQ(context->getStatus(), "");
}

TEST(MergerStage, FailedMergeSetsErrorAndResultCode) {
    auto context = RecoveryContext::create();
    Feeder feeder({makeBlock({{1, 0, 0, 4096}, {1, 1, 0, 64}}, 0x400000, true)});
    RecoveryAnalyzeWorker merger(context, [](int, uint64_t&) { return 0; });
    Collector collector;
    PipelineManager manager;
    ASSERT_TRUE(runToEnd(manager, {&feeder, &merger, &collector}));
    EXPECT_EQ(collector.blocks.load(), 0);
    EXPECT_EQ(context->getStatus(), "error");
    PObject result = RecoveryDataManager::getInstance().getRestoreResult();
    EXPECT_EQ(result["error"]["code"].asUInt64(), 0x6000u);
    EXPECT_EQ(result["restore_status"].asString(), "error");
}

// Device 9 is nobody's here: its requests are dropped and the disk is
// removed, so its readers get an error; device 7's first removal fails and
// is tried again with its next request.
TEST(MergerStage, BlocksOfAnotherProcesssDiskAreDroppedTheDiskRemovedAndTheImageGoesOn) {
    auto context = RecoveryContext::create();
    Feeder feeder({makeBlock({{9, 0, 0, 4096}, {7, 0, 0, 4096}}, 0x400000), makeBlock({{1, 0, 0, 4096}}, 0x400000),
                   makeBlock({{9, 0, 8192, 4096}, {9, 1, 0, 16}, {7, 0, 4096, 4096}}, 0x400000)});
    std::atomic<int> lookups{0};
    std::vector<int> removals;  // the merger's thread only, read after the end
    RecoveryAnalyzeWorker merger(
        context,
        [&](int id, uint64_t& size) {
            ++lookups;
            size = 1 << 30;
            return id == 1 ? 0 : -1;
        },
        [&](int id) {
            removals.push_back(id);
            return id == 7 && std::count(removals.begin(), removals.end(), 7) == 1 ? -1 : 1;
        });
    Collector collector;
    PipelineManager manager;
    ASSERT_TRUE(runToEnd(manager, {&feeder, &merger, &collector}));
    EXPECT_FALSE(manager.isError());
    EXPECT_EQ(collector.blocks.load(), 3);
    EXPECT_EQ(collector.units.load(), 1);
    EXPECT_GE(lookups.load(), 3);
    EXPECT_EQ(removals, (std::vector<int>{9, 7, 7}));
    EXPECT_EQ(context->getStatus(), "");
}

}  // namespace
