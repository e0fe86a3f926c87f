/*
 * Drives an IntervalCache against real files: fixed disk ranges are packed into one data file, and
 * an index file remembers where each range lies. New caches get their ranges first and their data
 * file second, while reopened ones load the index before opening the data file, because the
 * lengths in the index decide which file size is accepted. Results are checked through return
 * codes, counters and the raw bytes on disk. Damaged, missing or linked files are put in place by
 * hand before a load.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "recovery-service/kext/cache/cache-file.h"
#include "recovery-service/kext/cache/interval-cache.h"
#include "recovery-service/kext/cache/tests/cache-test-support.h"

namespace {

class IntervalCacheTest : public CacheFolderTest {
protected:
    // The ranges must be set before initDataFile, since their sum is the size of the file it
    // creates. The index is not flushed here, so a test that reopens the cache calls
    // flushIndexFile itself. A helper that returns a value cannot use ASSERT, hence the EXPECT.
    std::unique_ptr<IntervalCache> makeNew(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
        auto cache = std::make_unique<IntervalCache>(path("interval_index"), path("interval_data"));
        cache->setIntervals(ranges);
        EXPECT_EQ(cache->initDataFile(), 0);
        return cache;
    }
};

TEST_F(IntervalCacheTest, RangesArePackedInOrderAndTheDataFileHasTheirSum) {
    auto cache = makeNew({{0, 100}, {100, 100}, {4096, 50}});
    ASSERT_EQ(cache->intervals().size(), 3u);
    // Each cache_offset is the sum of the lengths before it: 0, then 100, then 100 + 100 = 200.
    // The first two ranges touch on disk yet stay two separate records.
    EXPECT_EQ(cache->intervals()[1].cache_offset, 100u);
    EXPECT_EQ(cache->intervals()[2].cache_offset, 200u);
    EXPECT_EQ(cache->dataLength(), 250u);
    EXPECT_EQ(cache->stat().usage, 250);
    EXPECT_EQ(std::filesystem::file_size(path("interval_data")), 250u);
    EXPECT_EQ(modeOf(path("interval_data")), 0600u);
    EXPECT_EQ(cache->toString(), "IntervalCache\n0\t100\t0\n100\t100\t100\n4096\t50\t200\n");
    EXPECT_EQ(cache->toDetailString(), "");
}

// One read and its expected answer. A result of 1 is a hit and 0 a miss; dataPos matters only for
// a hit.
struct ReadCase {
    const char* name;
    uint64_t offset, length, bufferSize;
    int result;
    uint64_t got;
    uint64_t dataPos;  // where the answer starts in the data file
};

TEST_F(IntervalCacheTest, ReadsInsideAcrossAndOutsideTheRanges) {
    auto cache = makeNew({{0, 100}, {100, 100}, {1000, 300}});
    const std::string all = pattern(500, 3);
    // Fill every range through writes: disk bytes 0..199 and 1000..1299.
    ASSERT_EQ(cache->write(0, 0, 200, all.data()), 0);
    ASSERT_EQ(cache->write(0, 1000, 300, all.data() + 200), 0);
    // A hit needs the whole request inside one range, but the answer then runs on to the end of
    // that range or of the buffer, whichever comes first. Offset 10 in a range of 100 leaves 90
    // bytes, cut to 30 by a 30-byte buffer. Offset 1100 is 100 bytes into the third range, whose
    // data starts at 200, so its answer starts at 300. The last row wraps past 64 bits when offset
    // and length are added and must still miss.
    const ReadCase cases[] = {
        {"inside first, buffer bigger than rest", 10, 20, 4096, 1, 90, 10},
        {"inside first, buffer limits", 10, 20, 30, 1, 30, 10},
        {"whole second", 100, 100, 100, 1, 100, 100},
        {"inside third", 1100, 8, 8, 1, 8, 300},
        {"across two neighbours", 50, 100, 4096, 0, 0, 0},
        {"outside all", 500, 10, 4096, 0, 0, 0},
        {"runs past the last range", 1290, 20, 4096, 0, 0, 0},
        {"overflowing request", UINT64_MAX - 4, 10, 4096, 0, 0, 0},
    };
    const std::string data = readFile(path("interval_data"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buffer(c.bufferSize + 1, 'x');
        // Starts at a value no case expects, so a miss has to set it to 0 itself.
        uint64_t got = 77;
        EXPECT_EQ(cache->readRange(c.offset, c.length, c.bufferSize, got, buffer.data()), c.result);
        EXPECT_EQ(got, c.got);
        if (c.result == 1) {
            EXPECT_EQ(std::string(buffer.data(), got), data.substr(c.dataPos, got));
        }
    }
    EXPECT_EQ(cache->stat().read_stat.total_count, 8);
    EXPECT_EQ(cache->stat().read_stat.hit_count, 4);
    // Hit length adds up the requested lengths, 148 in all, not the 228 bytes that were handed
    // back.
    EXPECT_EQ(cache->stat().read_stat.hit_length, 20u + 20 + 100 + 8);
}

TEST_F(IntervalCacheTest, TenMegabyteRangeAnswersUpToTheBuffer) {
    auto cache = makeNew({{0, 0xA00000}});
    const std::string block = pattern(4096, 9);
    ASSERT_EQ(cache->write(0, 0, 4096, block.data()), 0);
    EXPECT_EQ(readFile(path("interval_data")).substr(0, 4096), block);
    std::vector<char> buffer(4096);
    uint64_t got = 0;
    EXPECT_EQ(cache->readRange(1024, 512, 4096, got, buffer.data()), 1);
    EXPECT_EQ(got, 4096u);
    // The answer covers disk bytes 1024 to 5119, but only those below 4096 were written, so just
    // the first 3072 are compared.
    EXPECT_EQ(std::string(buffer.data(), 3072), block.substr(1024));
}

// One write and its expected effect; hits counts the ranges it overlaps, not the calls.
struct WriteCase {
    const char* name;
    uint64_t offset, length;
    int hits;
    uint64_t hitLength;
    std::vector<std::pair<uint64_t, uint64_t>> stored;  // (data-file position, bytes from the write's start)
};

TEST_F(IntervalCacheTest, WritesStoreOnlyTheirOverlapWithEachRange) {
    // The write over [50, 150) takes 50 bytes from each of the first two ranges. These are
    // neighbours in the data file too, so one stored entry at position 50 describes all 100 bytes.
    // The write over [990, 1030) covers the third range [1000, 1020) whole: 20 bytes, taken from
    // byte 10 of the write and stored at position 200.
    const WriteCase cases[] = {
        {"second half of the second range and beyond", 150, 100, 1, 50, {{150, 0}}},
        {"spanning both ranges", 50, 100, 2, 100, {{50, 0}}},
        {"outside", 300, 20, 0, 0, {}},
        {"touching the end only", 200, 10, 0, 0, {}},
        {"around the third range", 990, 40, 1, 20, {{200, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache for each case keeps counters and file contents from carrying over.
        auto cache = makeNew({{0, 100}, {100, 100}, {1000, 20}});
        const std::string before = readFile(path("interval_data"));
        const std::string bytes = pattern(c.length, 'A');
        ASSERT_EQ(cache->write(0, c.offset, c.length, bytes.data()), 0);
        EXPECT_EQ(cache->stat().write_stat.hit_count, c.hits);
        EXPECT_EQ(cache->stat().write_stat.hit_length, c.hitLength);
        // Starting from the old contents and replacing only the overlap means that a stray byte
        // anywhere else in the data file also fails the comparison.
        std::string expected = before;
        uint64_t left = c.hitLength;
        for (const auto& [pos, from] : c.stored) {
            const uint64_t n = std::min<uint64_t>(left, expected.size() - pos);
            expected.replace(pos, n, bytes.substr(from, n));
            left -= n;
        }
        EXPECT_EQ(readFile(path("interval_data")), expected);
    }
}

TEST_F(IntervalCacheTest, NullBuffersAreRefused) {
    auto cache = makeNew({{0, 100}});
    uint64_t got = 0;
    EXPECT_EQ(cache->write(0, 0, 10, nullptr), -1);
    EXPECT_EQ(cache->readRange(0, 10, 10, got, nullptr), -1);
    EXPECT_EQ(cache->update(0, 0, 10, nullptr), -1);
    const char byte = 1;
    // With a real buffer the same call succeeds, so the -1 above comes from the null pointer.
    EXPECT_EQ(cache->update(1, 0, 1, &byte), 0);
}

TEST_F(IntervalCacheTest, PersistsAcrossCloseAndReopen) {
    const std::string bytes = pattern(300, 'q');
    {
        // The ranges are given in descending order and filled from different parts of the pattern,
        // so a mix-up of their places in the data file would show after reopening.
        auto cache = makeNew({{4096, 100}, {0, 200}});
        ASSERT_EQ(cache->write(0, 4096, 100, bytes.data()), 0);
        ASSERT_EQ(cache->write(0, 0, 200, bytes.data() + 100), 0);
        ASSERT_EQ(cache->flushIndexFile(), 0);
        cache->closeDataFile();
    }
    EXPECT_EQ(modeOf(path("interval_index")), 0600u);
    // The flush goes through a temporary name, which must be gone once it has succeeded.
    EXPECT_FALSE(std::filesystem::exists(path("interval_index.tmp")));
    IntervalCache reopened(path("interval_index"), path("interval_data"));
    ASSERT_EQ(reopened.openIndexFile(), 0);
    // Has to follow openIndexFile, which supplies the ranges that the data file is measured
    // against.
    ASSERT_EQ(reopened.openDataFile(), 0);
    EXPECT_EQ(reopened.stat().usage, 300);
    std::vector<char> buffer(200);
    uint64_t got = 0;
    ASSERT_EQ(reopened.readRange(4096, 100, 100, got, buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.data(), got), bytes.substr(0, 100));
    ASSERT_EQ(reopened.readRange(0, 200, 200, got, buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.data(), got), bytes.substr(100, 200));
}

TEST_F(IntervalCacheTest, CheckComparesWithTheImage) {
    auto cache = makeNew({{0, 100}, {200, 3 << 20}});
    std::string image = pattern((3 << 20) + 300, 'i');
    // One write fills both ranges; the gap at [100, 200) and the last 100 bytes of the image
    // belong to no range and are not stored.
    ASSERT_EQ(cache->write(0, 0, image.size(), image.data()), 0);
    writeFile(path("image"), image);
    EXPECT_EQ(cache->check(path("image")), 0);
    // The changed byte is 2 MiB + 300 into its range, so a check that stopped after the first step
    // would miss it.
    image[(2 << 20) + 500] ^= 1;  // in the second 2 MiB step of the second range
    writeFile(path("image"), image);
    EXPECT_EQ(cache->check(path("image")), -1);
    EXPECT_EQ(cache->check(path("missing")), -1);
}

// kept is read only when the load fails, so the sound row can leave it at 0. Each record that is
// kept has length 100, which is why the expected usage is kept * 100.
struct CorruptCase {
    const char* name;
    std::string index;
    uint64_t dataSize;
    bool indexLoads;
    size_t kept;  // records still loaded after a failed load
};

TEST_F(IntervalCacheTest, CorruptIndexesAreRefusedTornOnesKeepTheirWholeRecords) {
    // A record is offset, length and cache offset, 24 bytes together. Trailing bytes that make no
    // whole record fail the load but leave the records before them, while a bad value in a whole
    // record leaves nothing. In the overflow row UINT64_MAX + 2 would wrap to 1 and make the total
    // look tiny. The length of 1 << 50 breaks no rule of the index, so that row loads and fails
    // only at openDataFile.
    const CorruptCase cases[] = {
        {"empty index is an empty cache", "", 0, true, 0},
        {"sound two ranges", records({{0, 100, 0}, {100, 100, 100}}), 200, true, 0},
        {"40 bytes: one record and a rest", records({{0, 100, 0}}) + std::string(16, '\0'), 100, false, 1},
        {"a rest shorter than the first record", std::string(16, '\0'), 0, false, 0},
        {"cache offset beyond the data before it", records({{0, 100, 0}, {100, 100, 5000}}), 200, false, 0},
        {"lengths that overflow", records({{0, UINT64_MAX, 0}, {0, 2, UINT64_MAX}}), 0, false, 0},
        {"offset plus length overflows", records({{UINT64_MAX - 1, 10, 0}}), 10, false, 0},
        {"overlapping ranges", records({{0, 100, 0}, {50, 100, 100}}), 200, false, 0},
        {"huge length, small data file", records({{0, 1ull << 50, 0}}), 100, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("interval_index"), c.index);
        writeFile(path("interval_data"), std::string(c.dataSize, 'd'));
        IntervalCache cache(path("interval_index"), path("interval_data"));
        EXPECT_EQ(cache.openIndexFile(), c.indexLoads ? 0 : -1);
        if (!c.indexLoads) {
            ASSERT_EQ(cache.intervals().size(), c.kept);
            EXPECT_EQ(cache.dataLength(), c.kept * 100);
            EXPECT_EQ(cache.stat().usage, static_cast<int64_t>(c.kept * 100));
            // The kept records are the cache's, and its data file matches them.
            if (c.kept != 0) EXPECT_EQ(cache.openDataFile(), 0);
            continue;
        }
        // A loaded index whose lengths the data file does not match is refused there.
        const bool dataMatches = cache.dataLength() == c.dataSize;
        EXPECT_EQ(cache.openDataFile(), dataMatches ? 0 : -1);
    }
}

TEST_F(IntervalCacheTest, OversizedAndMissingIndexFilesAreRefused) {
    IntervalCache cache(path("interval_index"), path("interval_data"));
    EXPECT_EQ(cache.openIndexFile(), -1);  // missing
    // The comma expression first creates the empty file and then yields its path. truncate
    // stretches it to 24 bytes over the limit without the test having to write that much data.
    ASSERT_EQ(truncate((writeFile(path("interval_index"), ""), path("interval_index")).c_str(),
                       static_cast<off_t>(devcache::kMaxIndexBytes + 24)),
              0);
    EXPECT_EQ(cache.openIndexFile(), -1);
    EXPECT_TRUE(cache.intervals().empty());
}

TEST_F(IntervalCacheTest, DataFileOneByteShortIsRefused) {
    {
        auto cache = makeNew({{0, 100}});
        ASSERT_EQ(cache->flushIndexFile(), 0);
    }
    // The cache above has gone out of scope by now. The index still loads, as the size mismatch is
    // noticed only when the data file is opened.
    ASSERT_EQ(truncate(path("interval_data").c_str(), 99), 0);
    IntervalCache cache(path("interval_index"), path("interval_data"));
    ASSERT_EQ(cache.openIndexFile(), 0);
    EXPECT_EQ(cache.openDataFile(), -1);
}

TEST_F(IntervalCacheTest, SymlinkedFilesAreNotFollowed) {
    // The target is a sound index, so the refusal can only be due to the link.
    writeFile(path("elsewhere"), records({{0, 10, 0}}));
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("interval_index").c_str()), 0);
    IntervalCache cache(path("interval_index"), path("interval_data"));
    EXPECT_EQ(cache.openIndexFile(), -1);
    EXPECT_TRUE(cache.intervals().empty());
    // A flush replaces the link itself, leaving its target alone.
    EXPECT_EQ(cache.flushIndexFile(), 0);
    EXPECT_EQ(readFile(path("elsewhere")), records({{0, 10, 0}}));
    EXPECT_FALSE(std::filesystem::is_symlink(path("interval_index")));
}

TEST_F(IntervalCacheTest, AFailedFlushLeavesTheOldIndex) {
    auto cache = makeNew({{0, 100}});
    ASSERT_EQ(cache->flushIndexFile(), 0);
    const std::string before = readFile(path("interval_index"));
    // The temporary name is taken by a folder, so the new index cannot be written.
    ASSERT_EQ(mkdir(path("interval_index.tmp").c_str(), 0700), 0);
    // Shares the index path with the first cache but has its own data path, so only the index is
    // contested.
    IntervalCache other(path("interval_index"), path("other_data"));
    other.setIntervals({{0, 1}, {5, 5}});
    EXPECT_EQ(other.flushIndexFile(), -1);
    EXPECT_EQ(readFile(path("interval_index")), before);
}

}  // namespace
