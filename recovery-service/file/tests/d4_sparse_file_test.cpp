// The prefetcher's sparse file: a fresh file on every open (never through a
// symlink, nothing left behind on a failed open), whole-or-nothing transfers,
// the readiness bitmap up to the disk's last block, and recycling that gives
// back served and early-missed ranges outside the reserved block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recovery-service/file/d4-sparse-file.h"
#include "testbed/support/temp-root.h"

namespace {

using fieldkeep::D4SparseFile;
using fieldkeep::RestoredBlock;

constexpr uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;

BitmapInfo bitmapFor(uint64_t size, uint64_t block, bool ready = false) {
    BitmapInfo b;
    b.block_size = block;
    b.byte_count = (size + 8 * block - 1) / (8 * block);
    b.bytes.reset(new char[b.byte_count]);
    std::memset(b.bytes.get(), ready ? 0xFF : 0, b.byte_count);
    return b;
}

uint64_t allocated(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return uint64_t(st.st_blocks) * 512;
}

class D4SparseFileTest : public ::testing::Test {
protected:
    testbed::TempRoot dir{"d4-sparse"};
    std::string path = dir.file("tarv-sparse.img");
};

TEST_F(D4SparseFileTest, OpenReplacesWhatIsThereAndReadsZerosBeforeAnyWrite) {
    dir.write("tarv-sparse.img", std::string(8192, 'x'));
    D4SparseFile file;
    ASSERT_EQ(file.open(path, 64 * MiB, bitmapFor(64 * MiB, 4096)), 0);
    EXPECT_EQ(file.size(), 64 * MiB);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<char> got(8192, 'y');
    ASSERT_EQ(file.read(got.data(), 0, got.size()), ssize_t(got.size()));
    EXPECT_EQ(std::string(got.data(), got.size()), std::string(8192, '\0'));
    file.close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(D4SparseFileTest, ASymlinkAtThePathIsReplacedNeverFollowed) {
    const std::string target = dir.write("target", "keep me");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    D4SparseFile file;
    ASSERT_EQ(file.open(path, MiB, bitmapFor(MiB, 4096)), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(testbed::readFile(target), "keep me");
    char byte = 'z';
    EXPECT_EQ(file.write(&byte, 0, 1), 1);
    EXPECT_EQ(testbed::readFile(target), "keep me");
}

struct FailedOpen {
    std::string name;
    std::string relative;  // under the folder
    uint64_t size;
    uint64_t bitmap_bytes;
};
void PrintTo(const FailedOpen& f, std::ostream* os) { *os << f.name; }

class D4SparseFileFailedOpen : public D4SparseFileTest, public ::testing::WithParamInterface<FailedOpen> {};

TEST_P(D4SparseFileFailedOpen, LeavesNothingOpenOrOnDisk) {
    const FailedOpen& row = GetParam();
    const std::string p = dir.file(row.relative);
    BitmapInfo bitmap = bitmapFor(MiB, 4096);
    bitmap.byte_count = row.bitmap_bytes;
    D4SparseFile file;
    EXPECT_EQ(file.open(p, row.size, bitmap), -1);
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(std::filesystem::exists(p));
    char byte = 0;
    EXPECT_EQ(file.write(&byte, 0, 1), -1);
    EXPECT_FALSE(file.isDataReady(0, 1, false));
}

INSTANTIATE_TEST_SUITE_P(Rows, D4SparseFileFailedOpen,
                         ::testing::Values(FailedOpen{"EmptyBitmap", "tarv-sparse.img", MiB, 0},
                                           FailedOpen{"NoSuchFolder", "missing/tarv-sparse.img", MiB, 32},
                                           // The size cannot be reached: the new file is removed again.
                                           FailedOpen{"SizeTooLarge", "tarv-sparse.img", uint64_t(1) << 62, 32}),
                         [](const ::testing::TestParamInfo<FailedOpen>& i) { return i.param.name; });

TEST_F(D4SparseFileTest, TransfersAreWholeOrNothingAndWritesMakeBlocksReady) {
    D4SparseFile file;
    ASSERT_EQ(file.open(path, MiB, bitmapFor(MiB, 4096)), 0);
    std::vector<char> data(3 * 4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    EXPECT_FALSE(file.isDataReady(4096, data.size(), false));
    ASSERT_EQ(file.write(data.data(), 4096, data.size()), ssize_t(data.size()));
    EXPECT_TRUE(file.isDataReady(4096, data.size(), false));
    EXPECT_FALSE(file.isDataReady(0, 4097, false));
    std::vector<char> back(data.size());
    ASSERT_EQ(file.read(back.data(), 4096, back.size()), ssize_t(back.size()));
    EXPECT_EQ(back, data);
    // Past the file's end: a failure, never a short answer.
    EXPECT_EQ(file.read(back.data(), MiB - 4096, back.size()), -1);
}

struct Readiness {
    uint64_t offset;
    uint64_t length;
    bool ready;
};

TEST_F(D4SparseFileTest, ReadinessReachesTheDisksLastBlockAndNoFurther) {
    // 16 blocks of 4096 in a 2-byte bitmap, all ready but block 5.
    const uint64_t size = 16 * 4096;
    BitmapInfo bitmap = bitmapFor(size, 4096, true);
    bitmap.mark(5 * 4096, 1, false);
    D4SparseFile file;
    ASSERT_EQ(file.open(path, size, bitmap), 0);
    const std::vector<Readiness> rows = {
        {0, 0, true},                   // empty range
        {0, 5 * 4096, true},            // up to the unready block
        {5 * 4096 - 1, 2, false},       // touches block 5
        {6 * 4096, 10 * 4096, true},    // ends exactly at the disk's end (block 15)
        {size - 512, 512, true},        // the disk's last sector
        {size - 512, 1024, false},      // past the end
        {size, 0, true},                // empty, at the end
        {size + 4096, 4096, false},     // beyond
        {UINT64_MAX - 10, 100, false},  // wraps
    };
    for (const Readiness& r : rows)
        EXPECT_EQ(file.isDataReady(r.offset, r.length, true), r.ready) << r.offset << " +" << r.length;
    // The three refused ranges inside the disk are remembered as missed, nothing else.
    ASSERT_EQ(file.missedList().size(), 1u);
    EXPECT_EQ(file.missedList().front().start, 5 * 4096 - 1);
    EXPECT_EQ(file.getUsedLength(RestoredBlock(0, size)), 15 * 4096);
    EXPECT_EQ(file.getUsedLength(RestoredBlock(0, size + 1)), 0u);
}

TEST_F(D4SparseFileTest, ReadyBytesReachToTheFirstUnreadyBlockTheLimitOrTheDisksEnd) {
    // 16 blocks of 4096, all ready but blocks 5 and 9.
    const uint64_t size = 16 * 4096;
    BitmapInfo bitmap = bitmapFor(size, 4096, true);
    bitmap.mark(5 * 4096, 1, false);
    bitmap.mark(9 * 4096, 1, false);
    D4SparseFile file;
    ASSERT_EQ(file.open(path, size, bitmap), 0);
    struct Row {
        uint64_t offset, limit, end;
    };
    const std::vector<Row> rows = {
        {0, 16 * 4096, 5 * 4096},                  // up to block 5
        {100, 3 * 4096 + 7, 3 * 4096 + 7},         // the limit, inside a ready block
        {5 * 4096 + 10, 8 * 4096, 5 * 4096 + 10},  // its own block is not ready
        {6 * 4096 + 1, 20 * 4096, 9 * 4096},       // up to block 9
        {10 * 4096, 40 * 4096, size},              // no further than the disk
        {size, size + 4096, size},                 // at the end
        {4096, 4096, 4096},                        // an empty limit
    };
    for (const Row& r : rows)
        EXPECT_EQ(file.readyEnd(r.offset, r.limit), r.end) << r.offset << " to " << r.limit;
    // Looking is not asking: nothing is remembered as missed.
    EXPECT_TRUE(file.missedList().empty());
}

TEST_F(D4SparseFileTest, ServedRangesAreSortedAndMergedTouchingOnesToo) {
    D4SparseFile file;
    ASSERT_EQ(file.open(path, 64 * MiB, bitmapFor(64 * MiB, 4096, true)), 0);
    std::vector<char> buf(MiB);
    for (uint64_t at : {20 * MiB, 0 * MiB, 2 * MiB, 1 * MiB, 10 * MiB, 10 * MiB})
        ASSERT_EQ(file.read(buf.data(), at, at == 2 * MiB ? 512 * KiB : MiB), ssize_t(at == 2 * MiB ? 512 * KiB : MiB));
    std::stack<RestoredBlock> stack;
    file.mergeIntervals(stack);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (; !stack.empty(); stack.pop())
        got.emplace_back(stack.top().start, stack.top().end);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {20 * MiB, 21 * MiB}, {10 * MiB, 11 * MiB}, {0, 2 * MiB + 512 * KiB}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(file.restoredList().empty());
}

TEST_F(D4SparseFileTest, RecycleGivesBackServedAndLateMissedRangesOutsideTheReservedBlock) {
    const uint64_t size = 21 * GiB;
    D4SparseFile file;
    ASSERT_EQ(file.open(path, size, bitmapFor(size, 4096)), 0);
    file.setReservedBlock(RestoredBlock(0, 10 * GiB));
    std::vector<char> chunk(6 * MiB, 'd');
    ASSERT_EQ(file.write(chunk.data(), 0, chunk.size()), ssize_t(chunk.size()));
    ASSERT_EQ(file.write(chunk.data(), 20 * GiB, MiB), ssize_t(MiB));

    // Served: two overlapping ranges in the reserved block, one outside it.
    std::vector<char> buf(4 * MiB);
    ASSERT_GT(file.read(buf.data(), 0, 4 * MiB), 0);
    ASSERT_GT(file.read(buf.data(), 2 * MiB, 4 * MiB), 0);
    ASSERT_GT(file.read(buf.data(), 20 * GiB, MiB), 0);
    // Missed: one never fetched since, one fetched after it was asked for.
    EXPECT_FALSE(file.isDataReady(15 * GiB, MiB, true));
    EXPECT_FALSE(file.isDataReady(18 * GiB, MiB, true));
    ASSERT_EQ(file.write(chunk.data(), 18 * GiB, MiB), ssize_t(MiB));
    const uint64_t before = allocated(path);
    EXPECT_GE(before, 8 * MiB);

    EXPECT_EQ(file.recycle(), 2 * MiB);
    // The reserved range stays served and ready; the others are holes and not ready.
    ASSERT_EQ(file.restoredList().size(), 1u);
    EXPECT_EQ(file.restoredList().front().start, 0u);
    EXPECT_EQ(file.restoredList().front().end, 6 * MiB);
    EXPECT_TRUE(file.isDataReady(0, 6 * MiB, false));
    EXPECT_FALSE(file.isDataReady(20 * GiB, 4096, false));
    EXPECT_FALSE(file.isDataReady(18 * GiB, 4096, false));
    ASSERT_EQ(file.missedList().size(), 1u);
    EXPECT_EQ(file.missedList().front().start, 15 * GiB);
    EXPECT_LE(allocated(path), before - 2 * MiB);
    ASSERT_EQ(file.read(buf.data(), 20 * GiB, MiB), ssize_t(MiB));
    EXPECT_EQ(std::string(buf.data(), MiB), std::string(MiB, '\0'));
    // Nothing more to give back.
    file.close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(D4SparseFileTest, RepeatedAndAdjacentRangesKeepTheListsSmall) {
    const uint64_t size = 4 * GiB;
    D4SparseFile file;
    ASSERT_EQ(file.open(path, size, bitmapFor(size, 4096)), 0);
    std::vector<char> chunk(128 * KiB, 'r');
    ASSERT_EQ(file.write(chunk.data(), 0, chunk.size()), ssize_t(chunk.size()));
    // A sequential restore reads every range once, and some again.
    const uint64_t reads = 4096;
    for (uint64_t i = 0; i < reads; ++i) {
        ASSERT_EQ(file.read(chunk.data(), i * chunk.size(), chunk.size()), ssize_t(chunk.size()));
        ASSERT_EQ(file.read(chunk.data(), i * chunk.size(), 4096), 4096);
        // Asked for before the prefetcher got there, again and again.
        EXPECT_FALSE(file.isDataReady(GiB + i * chunk.size(), chunk.size(), true));
        EXPECT_FALSE(file.isDataReady(GiB + i * chunk.size(), chunk.size(), true));
    }
    ASSERT_EQ(file.restoredList().size(), 1u);
    EXPECT_EQ(file.restoredList().front().end, reads * chunk.size());
    ASSERT_EQ(file.missedList().size(), 1u);
    EXPECT_EQ(file.missedList().front().start, GiB);
    EXPECT_EQ(file.missedList().front().end, GiB + reads * chunk.size());
    // Ranges with a gap between them stay apart; one filling the gap joins them.
    EXPECT_FALSE(file.isDataReady(3 * GiB, 4096, true));
    EXPECT_EQ(file.missedList().size(), 2u);
    EXPECT_FALSE(file.isDataReady(GiB + reads * chunk.size(), 3 * GiB - GiB - reads * chunk.size(), true));
    EXPECT_EQ(file.missedList().size(), 1u);
}

TEST_F(D4SparseFileTest, AMissedRangeReadyOnlyInPartGivesBackThatPartAndKeepsTheRest) {
    const uint64_t size = 21 * GiB;
    D4SparseFile file;
    ASSERT_EQ(file.open(path, size, bitmapFor(size, 4096)), 0);
    file.setReservedBlock(RestoredBlock(0, 10 * GiB));
    // Two adjacent misses become one range; the prefetcher then fetches the second.
    EXPECT_FALSE(file.isDataReady(15 * GiB, MiB, true));
    EXPECT_FALSE(file.isDataReady(15 * GiB + MiB, MiB, true));
    ASSERT_EQ(file.missedList().size(), 1u);
    std::vector<char> chunk(MiB, 'm');
    ASSERT_EQ(file.write(chunk.data(), 15 * GiB + MiB, MiB), ssize_t(MiB));
    EXPECT_EQ(file.recycle(), MiB);
    EXPECT_FALSE(file.isDataReady(15 * GiB + MiB, 4096, false));
    ASSERT_EQ(file.missedList().size(), 1u);
    EXPECT_EQ(file.missedList().front().start, 15 * GiB);
    EXPECT_EQ(file.missedList().front().end, 15 * GiB + MiB);
    // Fetched later, the rest is given back by the next recycle.
    ASSERT_EQ(file.write(chunk.data(), 15 * GiB, MiB), ssize_t(MiB));
    EXPECT_EQ(file.recycle(), MiB);
    EXPECT_TRUE(file.missedList().empty());
}

}  // namespace
