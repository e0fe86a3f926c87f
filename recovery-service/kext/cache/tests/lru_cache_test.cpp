/*
 * Exercises LRUCache, which keeps each fetched piece as a slot with its own file, named by offset
 * and length. update stores a piece and removes the oldest insertions when the budget needs room;
 * write changes only bytes of slots already held and carries a sequence number that decides
 * whether later pieces are stale. slots() lists the newest insertion first, and that order
 * survives a flush and reload. The tests compare it with the files in the folder and with the
 * usage counter.
 */
#include "recovery-service/kext/cache/lru-cache.h"
#include "recovery-service/kext/cache/tests/cache-test-support.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

class LRUCacheTest : public CacheFolderTest {
protected:
    // The base SetUp must run first, because path() builds on the folder it creates.
    void SetUp() override {
        CacheFolderTest::SetUp();
        folder = path("lru_data_folder");
        std::filesystem::create_directory(folder);
    }
    // Each call uses the same index and folder, so a second cache made in one test can load what
    // the first one flushed. Nothing is loaded until openIndexFile is called.
    std::unique_ptr<LRUCache> make(uint64_t maxUsage = MiB) {
        auto cache = std::make_unique<LRUCache>(path("lru_index"), folder);
        cache->setMaxUsage(maxUsage);
        return cache;
    }
    // Keeps the order of slots(), so comparisons check the removal order as well as the contents.
    static std::vector<uint64_t> offsets(const LRUCache& cache) {
        std::vector<uint64_t> out;
        for (const auto& slot : cache.slots())
            out.push_back(slot.offset);
        return out;
    }
    std::string folder;
};

TEST_F(LRUCacheTest, OldestInsertedSlotsGoFirstWithinTheBudget) {
    auto cache = make(MiB);
    // Two pieces of 512 KiB fill the budget of 1 MiB exactly, so the third must push one out.
    const std::string piece = pattern(512 * KiB, 'l');
    ASSERT_EQ(cache->update(0, 0, piece.size(), piece.data()), 0);
    ASSERT_EQ(cache->update(0, MiB, piece.size(), piece.data()), 0);
    // A hit does not refresh the slot: removal follows insertion order.
    std::vector<char> buffer(16);
    uint64_t got = 0;
    ASSERT_EQ(cache->readRange(0, 16, 16, got, buffer.data()), 1);
    ASSERT_EQ(cache->update(0, 2 * MiB, piece.size(), piece.data()), 0);
    EXPECT_EQ(offsets(*cache), (std::vector<uint64_t>{2 * MiB, MiB}));
    EXPECT_EQ(cache->stat().usage, static_cast<int64_t>(MiB));
    // Removing a slot deletes its file too; the name is the offset, an underscore and the length.
    EXPECT_FALSE(std::filesystem::exists(folder + "/0_524288"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/1048576_524288"));
    EXPECT_EQ(modeOf(folder + "/1048576_524288"), 0600u);
    EXPECT_EQ(cache->toDetailString(), "LRUCache\n2097152 524288\n1048576 524288\n");
    EXPECT_EQ(cache->toString(), "LRUCache\nm_max_usage: 1048576\n");
}

TEST_F(LRUCacheTest, ASlotLargerThanTheWholeBudgetEmptiesTheCacheAndIsStored) {
    auto cache = make(MiB);
    const std::string small = pattern(4 * KiB, 's');
    // One byte over the budget, so no amount of removal makes it fit. Removal ends when no slot is
    // left and the piece is stored anyway, leaving usage at MiB + 1.
    const std::string huge = pattern(MiB + 1, 'h');
    ASSERT_EQ(cache->update(0, 0, small.size(), small.data()), 0);
    ASSERT_EQ(cache->update(0, 8 * MiB, huge.size(), huge.data()), 0);
    EXPECT_EQ(offsets(*cache), (std::vector<uint64_t>{8 * MiB}));
    EXPECT_EQ(cache->stat().usage, static_cast<int64_t>(MiB + 1));
    EXPECT_FALSE(std::filesystem::exists(folder + "/0_4096"));
    std::vector<char> buffer(100);
    uint64_t got = 0;
    // The slot starts at 8 MiB, so this read begins MiB - 100 bytes into it.
    ASSERT_EQ(cache->readRange(9 * MiB - 100, 100, 100, got, buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.data(), got), huge.substr(MiB - 100, 100));
    // The next piece makes room by removing it.
    ASSERT_EQ(cache->update(0, 0, small.size(), small.data()), 0);
    EXPECT_EQ(offsets(*cache), (std::vector<uint64_t>{0}));
    EXPECT_EQ(cache->stat().usage, static_cast<int64_t>(4 * KiB));
}

TEST_F(LRUCacheTest, ReadsComeFromTheSlotAtOrBelowTheOffset) {
    auto cache = make(MiB);
    const std::string a = pattern(4096, 'a');
    const std::string b = pattern(4096, 'b');
    ASSERT_EQ(cache->update(0, 4096, 4096, a.data()), 0);
    ASSERT_EQ(cache->update(0, 16384, 4096, b.data()), 0);
    // The slots cover [4096, 8192) and [16384, 20480). Offset 5000 is 904 bytes into the first,
    // leaving 3192, or 10 with a small buffer. A request that starts inside a slot but ends beyond
    // it is a miss: 8000 + 200 = 8200 passes 8192, and 20000 + 1000 = 21000 passes 20480. Offset 0
    // has no slot at or below it.
    struct {
        uint64_t offset, length, bufferSize;
        int result;
        uint64_t got;
        const std::string* source;
        uint64_t from;
    } cases[] = {
        {4096, 4096, 8192, 1, 4096, &a, 0},    {5000, 100, 8192, 1, 3192, &a, 904}, {5000, 100, 10, 1, 10, &a, 904},
        {0, 100, 100, 0, 0, nullptr, 0},       {8000, 200, 200, 0, 0, nullptr, 0},  {16384, 4096, 4096, 1, 4096, &b, 0},
        {20000, 1000, 1000, 0, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<char> buffer(c.bufferSize);
        uint64_t got = 5;
        EXPECT_EQ(cache->readRange(c.offset, c.length, c.bufferSize, got, buffer.data()), c.result);
        EXPECT_EQ(got, c.got);
        if (c.source) {
            EXPECT_EQ(std::string(buffer.data(), got), c.source->substr(c.from, got));
        }
    }
}

TEST_F(LRUCacheTest, AWriteUpdatesTheSlotsItTouchesAndNeverCreatesOne) {
    auto cache = make(MiB);
    const std::string a = pattern(4096, 'a');
    ASSERT_EQ(cache->update(0, 0, 4096, a.data()), 0);
    ASSERT_EQ(cache->update(0, 8192, 4096, a.data()), 0);
    // The write overlaps the last 2048 bytes of the first slot and the first 2048 of the second.
    // The second slot starts 8192 - 2048 = 6144 bytes into the write, hence the substr(6144)
    // below. The bytes for the gap between the slots are kept nowhere.
    const std::string w = pattern(8192, 'W');
    ASSERT_EQ(cache->write(1, 2048, w.size(), w.data()), 0);  // covers [2048, 10240)
    EXPECT_EQ(cache->slots().size(), 2u);
    EXPECT_EQ(cache->stat().write_stat.hit_count, 2);
    EXPECT_EQ(cache->stat().write_stat.hit_length, 2048u + 2048);
    EXPECT_EQ(readFile(folder + "/0_4096"), a.substr(0, 2048) + w.substr(0, 2048));
    EXPECT_EQ(readFile(folder + "/8192_4096"), w.substr(6144, 2048) + a.substr(2048));
    // Touches no slot and still succeeds. Its sequence number has to be higher than the 1 used
    // before, or the write would be refused.
    ASSERT_EQ(cache->write(2, 100000, 10, w.data()), 0);
    EXPECT_EQ(cache->slots().size(), 2u);
}

TEST_F(LRUCacheTest, FetchedPiecesOlderThanTheLatestWriteAreDropped) {
    auto cache = make(MiB);
    const std::string w = pattern(512, 'w');
    ASSERT_EQ(cache->write(5, 0, 512, w.data()), 0);
    EXPECT_EQ(cache->write(5, 0, 512, w.data()), -1);  // not newer than the latest write
    EXPECT_EQ(cache->write(4, 0, 512, w.data()), -1);
    // Pieces with a sequence number at or below the latest write, 5, are dropped, yet update still
    // returns 0. Number 0 is exempt from the comparison and is stored.
    struct {
        uint64_t seq;
        bool stored;
    } cases[] = {{5, false}, {4, false}, {6, true}, {0, true}};
    uint64_t offset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq);
        offset += 4096;
        ASSERT_EQ(cache->update(c.seq, offset, 512, w.data()), 0);
        const auto held = offsets(*cache);
        EXPECT_EQ(std::find(held.begin(), held.end(), offset) != held.end(), c.stored);
    }
    // Storing the piece numbered 6 does not raise the latest sequence; only writes do. The update
    // counter includes the two dropped pieces.
    EXPECT_EQ(cache->latestSeq(), 5u);
    EXPECT_EQ(cache->stat().update_stat.hit_count, 4);
}

TEST_F(LRUCacheTest, AnUpdateAtTheSameOffsetReplacesTheSlot) {
    auto cache = make(MiB);
    const std::string a = pattern(8192, 'a');
    ASSERT_EQ(cache->update(0, 0, 8192, a.data()), 0);
    ASSERT_EQ(cache->update(0, 0, 4096, a.data()), 0);  // shrink: logged, replaced all the same
    EXPECT_EQ(cache->stat().usage, 4096);
    // The length is part of the file name, so the shorter piece goes to a new file and the old one
    // has to be deleted explicitly.
    EXPECT_FALSE(std::filesystem::exists(folder + "/0_8192"));
    EXPECT_EQ(std::filesystem::file_size(folder + "/0_4096"), 4096u);
}

TEST_F(LRUCacheTest, PersistsAcrossReopenAndChecksAgainstTheImage) {
    std::string image = pattern(64 * KiB, 'i');
    writeFile(path("image"), image);
    {
        auto cache = make(MiB);
        ASSERT_EQ(cache->update(0, 4096, 4096, image.data() + 4096), 0);
        ASSERT_EQ(cache->update(0, 32768, 8192, image.data() + 32768), 0);
        ASSERT_EQ(cache->flushIndexFile(), 0);
    }
    auto cache = make(MiB);
    ASSERT_EQ(cache->openIndexFile(), 0);
    // The slot inserted last still comes first after the reload, so later removals follow the
    // original order.
    EXPECT_EQ(offsets(*cache), (std::vector<uint64_t>{32768, 4096}));
    EXPECT_EQ(cache->stat().usage, 12288);
    std::vector<char> buffer(100);
    uint64_t got = 0;
    ASSERT_EQ(cache->readRange(33000, 100, 100, got, buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.data(), got), image.substr(33000, 100));
    std::vector<std::string> names;
    ASSERT_EQ(cache->listDataFile(names), 0);
    // The names carry the last part of the folder path, not the full path.
    EXPECT_EQ(names, (std::vector<std::string>{"lru_data_folder/32768_8192", "lru_data_folder/4096_4096"}));
    EXPECT_EQ(cache->check(path("image")), 0);
    // Byte 5000 lies in the slot [4096, 8192); a change outside both slots would not be compared.
    image[5000] ^= 1;
    writeFile(path("image"), image);
    EXPECT_EQ(cache->check(path("image")), -1);
    // A slot file of the wrong length is refused on read.
    writeFile(folder + "/32768_8192", "short");
    // This is an error, -1, and not a miss, since the slot is held but its file has 5 bytes in
    // place of 8192.
    EXPECT_EQ(cache->readRange(33000, 100, 100, got, buffer.data()), -1);
}

TEST_F(LRUCacheTest, CorruptIndexesAreRefusedTornOnesKeepTheirWholeRecords) {
    // A record is offset and length, 16 bytes. UINT64_MAX / 2 + 1 is 2^63, and twice that wraps to
    // 0, so a plain sum would look empty. Two lengths of 2^62 give 2^63, which fits in 64 unsigned
    // bits but is one more than the signed usage can hold.
    struct {
        const char* name;
        std::string index;
        bool loads;
        std::vector<uint64_t> kept = {};  // slot offsets a failed load still holds
    } cases[] = {
        {"empty", "", true},
        {"sound", records({{0, 10}, {4096, 10}}), true},
        {"rest shorter than a record", records({{0, 10}, {4096, 20}}) + std::string(8, '\1'), false, {0, 4096}},
        {"same offset twice", records({{0, 10}, {0, 20}}), false},
        {"empty slot", records({{0, 0}}), false},
        {"offset plus length overflows", records({{UINT64_MAX, 2}}), false},
        {"lengths sum past 64 bits", records({{0, UINT64_MAX / 2 + 1}, {1, UINT64_MAX / 2 + 1}}), false},
        {"lengths sum past the signed usage", records({{0, 1ull << 62}, {1, 1ull << 62}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("lru_index"), c.index);
        auto cache = make();
        EXPECT_EQ(cache->openIndexFile(), c.loads ? 0 : -1);
        // Only the torn index keeps records, and their lengths 10 + 20 give the usage of 30.
        if (!c.loads && !c.kept.empty()) {
            EXPECT_EQ(offsets(*cache), c.kept);
            EXPECT_EQ(cache->stat().usage, 30);
        } else if (!c.loads) {
            EXPECT_TRUE(cache->slots().empty());
            EXPECT_EQ(cache->stat().usage, 0);
            std::vector<char> buffer(10);
            uint64_t got = 0;
            // After a refused load the cache still answers, with a plain miss.
            EXPECT_EQ(cache->readRange(0, 10, 10, got, buffer.data()), 0);
        }
    }
}

}  // namespace
