/*
 * Checks SmallWriteCache, which records the ranges of small writes, merges those that overlap or
 * touch, and answers reads that lie inside one range. Bytes sit in the data file at their disk
 * offset, so the index needs only offset and length. Whether a range is recorded depends on its
 * size, the disk size and the budget, but bytes over ranges already recorded are refreshed either
 * way. The later tests reload the index and then the data file, each of which can be refused
 * separately.
 */
#include "recovery-service/kext/cache/small-write-cache.h"
#include "recovery-service/kext/cache/tests/cache-test-support.h"

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

class SmallWriteCacheTest : public CacheFolderTest {
protected:
    // The disk size is set before initDataFile creates the data file. The default budget of 1 GiB
    // is far above what the tests write, so only tests that pass a smaller one meet the limit.
    std::unique_ptr<SmallWriteCache> makeNew(uint64_t diskSize = 1 << 20, uint64_t maxUsage = 1ull << 30) {
        auto cache = std::make_unique<SmallWriteCache>(path("small_write_index"), path("small_write_data"));
        cache->setDiskSize(diskSize);
        cache->setMaxUsage(maxUsage);
        EXPECT_EQ(cache->initDataFile(), 0);
        return cache;
    }
};

// usage is the sum of the merged lengths, so bytes written twice count once.
struct MergeCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    Ranges ranges;
    int64_t usage;
};

TEST_F(SmallWriteCacheTest, WritesAreRecordedSortedAndMerged) {
    // In the bridging row [50, 250) joins [0, 100) and [200, 300) into [0, 300), giving a usage of
    // 300 although 400 bytes were written. The size limit includes 16384 itself. The last row ends
    // at 1048566 + 20 = 1048586, past the disk size of 1048576.
    const MergeCase cases[] = {
        {"adjacent", {{0, 4096}, {4096, 4096}}, {{0, 8192}}, 8192},
        {"inside an existing range", {{0, 4096}, {4096, 4096}, {2048, 4096}}, {{0, 8192}}, 8192},
        {"out of order", {{8192, 512}, {0, 512}}, {{0, 512}, {8192, 512}}, 1024},
        {"overlapping tail", {{0, 1000}, {500, 1000}}, {{0, 1500}}, 1500},
        {"bridging two ranges", {{0, 100}, {200, 100}, {50, 200}}, {{0, 300}}, 300},
        {"same start, longer", {{100, 10}, {100, 50}}, {{100, 50}}, 50},
        {"exactly 16 KiB is recorded", {{0, 16384}}, {{0, 16384}}, 16384},
        {"16 KiB + 1 is not", {{0, 16385}}, {}, 0},
        {"beyond the disk is not", {{(1 << 20) - 10, 20}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = makeNew();
        for (const auto& [offset, length] : c.writes) {
            const std::string bytes = pattern(length, 'w');
            // A write that is not recorded still returns 0, so the difference shows only in the
            // ranges and the usage.
            ASSERT_EQ(cache->write(0, offset, length, bytes.data()), 0);
        }
        EXPECT_EQ(cache->getIntervals(), c.ranges);
        EXPECT_EQ(cache->stat().usage, c.usage);
    }
}

TEST_F(SmallWriteCacheTest, BytesOfEveryWriteOverARecordedRangeAreWrittenThrough) {
    auto cache = makeNew();
    const std::string first = pattern(4096, 'a');
    // Above the 16384-byte limit, so it adds no range; only its first 2048 bytes fall inside [0,
    // 4096).
    const std::string big = pattern(20000, 'B');
    ASSERT_EQ(cache->write(0, 0, 4096, first.data()), 0);
    // Not recorded (too large), but it refreshes the recorded bytes it covers.
    ASSERT_EQ(cache->write(0, 2048, big.size(), big.data()), 0);
    EXPECT_EQ(cache->getIntervals(), (Ranges{{0, 4096}}));
    std::vector<char> buffer(8192);
    uint64_t got = 0;
    ASSERT_EQ(cache->readRange(0, 4096, buffer.size(), got, buffer.data()), 1);
    ASSERT_EQ(got, 4096u);
    EXPECT_EQ(std::string(buffer.data(), 2048), first.substr(0, 2048));
    EXPECT_EQ(std::string(buffer.data() + 2048, 2048), big.substr(0, 2048));
    // The first write counts in full, as it lands on the range it has just recorded; the second
    // counts only its overlap.
    EXPECT_EQ(cache->stat().write_stat.hit_length, 4096u + 2048);
}

TEST_F(SmallWriteCacheTest, TheBudgetStopsRecordingButNotWriteThrough) {
    auto cache = makeNew(1 << 20, 1024);
    const std::string a = pattern(1000, 'a');
    const std::string b = pattern(512, 'b');
    // The budget is compared with the usage before a write. At 1000 the next 512 bytes are still
    // recorded and take it to 1512; from then on no new range is added.
    ASSERT_EQ(cache->write(0, 0, 1000, a.data()), 0);
    ASSERT_EQ(cache->write(0, 4096, 512, b.data()), 0);  // usage 1000 < 1024: recorded, passes the budget
    EXPECT_EQ(cache->stat().usage, 1512);
    ASSERT_EQ(cache->write(0, 8192, 512, b.data()), 0);  // at the budget: not recorded
    ASSERT_EQ(cache->write(0, 100, 512, b.data()), 0);   // over a recorded range: bytes refreshed
    EXPECT_EQ(cache->getIntervals(), (Ranges{{0, 1000}, {4096, 512}}));
    std::vector<char> buffer(1000);
    uint64_t got = 0;
    ASSERT_EQ(cache->readRange(0, 1000, 1000, got, buffer.data()), 1);
    // The write at 100 lies inside [0, 1000), so its bytes must be current even with the budget
    // used up, or reads would return old data.
    EXPECT_EQ(std::string(buffer.data() + 100, 512), b);
}

TEST_F(SmallWriteCacheTest, ARangeLargerThanTheWholeBudgetIsNotRecorded) {
    // Usage is 0 and so below the budget, but a range of 200 bytes exceeds the budget of 100 by
    // itself. The write succeeds and leaves no trace in the ranges.
    auto cache = makeNew(1 << 20, 100);
    const std::string bytes = pattern(200, 'z');
    ASSERT_EQ(cache->write(0, 0, 200, bytes.data()), 0);
    EXPECT_TRUE(cache->getIntervals().empty());
    EXPECT_EQ(cache->stat().usage, 0);
}

TEST_F(SmallWriteCacheTest, ReadsAreAnsweredLocallyOnlyInsideOneRange) {
    auto cache = makeNew();
    const std::string bytes = pattern(4096, 'r');
    ASSERT_EQ(cache->write(0, 0, 4096, bytes.data()), 0);
    ASSERT_EQ(cache->write(0, 8192, 100, bytes.data()), 0);
    // The ranges are [0, 4096) and [8192, 8292). Offset 100 leaves 3996 bytes, and a request for
    // 4096 bytes with a buffer of 100 is a hit that returns 100. Requests that cross an edge miss:
    // 4000 + 200 = 4200 passes 4096, and 8190 starts two bytes before the second range.
    struct {
        uint64_t offset, length, bufferSize;
        int result;
        uint64_t got;
    } cases[] = {
        {100, 50, 8192, 1, 3996}, {0, 4096, 100, 1, 100},   {4000, 200, 8192, 0, 0},
        {5000, 10, 8192, 0, 0},   {8192, 100, 100, 1, 100}, {8190, 10, 100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<char> buffer(c.bufferSize);
        uint64_t got = 9;
        EXPECT_EQ(cache->readRange(c.offset, c.length, c.bufferSize, got, buffer.data()), c.result);
        EXPECT_EQ(got, c.got);
        // Only in the first range does the disk offset equal the position in bytes, so the
        // contents are compared there alone.
        if (c.result == 1 && c.offset < 4096) {
            EXPECT_EQ(std::string(buffer.data(), got), bytes.substr(c.offset, got));
        }
    }
}

TEST_F(SmallWriteCacheTest, TextsListTheRanges) {
    auto cache = makeNew(1 << 20, 1 << 20);
    const std::string bytes = pattern(8192, 't');
    ASSERT_EQ(cache->write(0, 0, 8192, bytes.data()), 0);
    ASSERT_EQ(cache->write(0, 65536, 512, bytes.data()), 0);
    EXPECT_EQ(cache->toDetailString(), "SmallWriteCache\n0 8192\n65536 512\n");
    EXPECT_EQ(cache->toString(), "SmallWriteCache\nLimit: 1048576\nrecord count: 2\n");
    // check returns 0 although no image exists at this path.
    EXPECT_EQ(cache->check(path("nothing")), 0);
}

TEST_F(SmallWriteCacheTest, PersistsAcrossCloseAndReopen) {
    const std::string bytes = pattern(600, 'p');
    {
        auto cache = makeNew(1 << 20);
        ASSERT_EQ(cache->write(0, 1000, 600, bytes.data()), 0);
        ASSERT_EQ(cache->write(0, 50000, 10, bytes.data()), 0);
        ASSERT_EQ(cache->flushIndexFile(), 0);
    }
    EXPECT_EQ(modeOf(path("small_write_index")), 0600u);
    EXPECT_EQ(modeOf(path("small_write_data")), 0600u);
    // No disk size is set on this cache; the value expected below has to come back from the files
    // it opens.
    SmallWriteCache cache(path("small_write_index"), path("small_write_data"));
    ASSERT_EQ(cache.openIndexFile(), 0);
    ASSERT_EQ(cache.openDataFile(), 0);
    EXPECT_EQ(cache.getDiskSize(), 1u << 20);
    EXPECT_EQ(cache.getIntervals(), (Ranges{{1000, 600}, {50000, 10}}));
    // 600 + 10, worked out again from the loaded lengths.
    EXPECT_EQ(cache.stat().usage, 610);
    std::vector<char> buffer(600);
    uint64_t got = 0;
    ASSERT_EQ(cache.readRange(1000, 600, 600, got, buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.data(), got), bytes);
}

TEST_F(SmallWriteCacheTest, CorruptIndexesAreRefusedTornOnesKeepTheirWholeRecords) {
    // A failed index load does not stop the data file from opening, so the two results are listed
    // apart. In the last row the index loads but openDataFile refuses it, and the cache must then
    // hold nothing.
    struct {
        const char* name;
        std::string index;
        bool indexLoads, dataOpens;
        Ranges kept = {};  // what a failed load still holds
    } cases[] = {
        {"empty", "", true, true},
        {"sound", records({{0, 10}, {20, 10}}), true, true},
        {"rest shorter than a record", records({{0, 10}}) + "abc", false, true, {{0, 10}}},
        {"descending", records({{20, 10}, {0, 10}}), false, true},
        {"overlapping", records({{0, 30}, {20, 10}}), false, true},
        {"touching", records({{0, 20}, {20, 10}}), false, true},
        {"empty range", records({{0, 0}}), false, true},
        {"length overflows", records({{10, UINT64_MAX}}), false, true},
        {"lengths sum past the signed usage", records({{0, 1ull << 62}, {(1ull << 62) + 1, 1ull << 62}}), false, true},
        {"beyond the data file", records({{0, 10}, {4000, 200}}), true, false},
    };
    // Touching ranges are refused because recording would have merged [0, 20) and [20, 30). 10 +
    // UINT64_MAX wraps to 9, which would put the end before the start. In the signed-usage row the
    // second offset is 2^62 + 1 to leave a gap, so only the sum of 2^63 is out of bounds. The last
    // row ends at 4000 + 200 = 4200, beyond the 4096-byte data file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("small_write_index"), c.index);
        writeFile(path("small_write_data"), std::string(4096, '\0'));
        SmallWriteCache cache(path("small_write_index"), path("small_write_data"));
        EXPECT_EQ(cache.openIndexFile(), c.indexLoads ? 0 : -1);
        EXPECT_EQ(cache.openDataFile(), c.dataOpens ? 0 : -1);
        if (!c.indexLoads || !c.dataOpens) {
            EXPECT_EQ(cache.getIntervals(), c.kept);
            // Derived from the kept ranges, so the counter must match what is held after a partial
            // load as well as after a full refusal.
            int64_t usage = 0;
            for (const auto& range : c.kept)
                usage += static_cast<int64_t>(range.second);
            EXPECT_EQ(cache.stat().usage, usage);
        }
    }
}

}  // namespace
