// The kernel-log readers' file formats, the request log's rotation and read
// statistics (bounded), fed with batches laid out as the kernel writes them.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recovery-service/kext/kernel-logger.h"
#include "recovery-service/kext/kernel-request-logger.h"
#include "kext-test-support.h"

namespace {

using kexttest::readFile;
using kexttest::run;

class LogReadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/klog-XXXXXX";
        // mkdtemp replaces the X's inside tmpl itself, so the directory's real name can be copied
        // only after the call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string m_dir;
};

// ---- text log -------------------------------------------------------------

std::vector<char> textBatch(const std::vector<std::string>& lines) {
    // Zero filling makes every slot after the given lines empty, which is what ends a batch for
    // writeLog. A line of 256 bytes or more fills its slot without a NUL. Callers must pass no
    // more than 500 lines, since the copy does not check.
    std::vector<char> buffer(KernelLogger::kLineSize * KernelLogger::kLines, 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::memcpy(buffer.data() + i * KernelLogger::kLineSize, lines[i].data(),
                    std::min<size_t>(lines[i].size(), KernelLogger::kLineSize));
    }
    return buffer;
}

TEST_F(LogReadersTest, TextLinesGetTheLocalTimeInFront) {
    KernelLogger logger;
    logger.init();
    logger.setLogPath(m_dir + "/kernel_logger.txt");
    ASSERT_EQ(logger.openLog(), 0);
    const std::string full(KernelLogger::kLineSize, 'x');  // fills its slot, no NUL
    std::vector<char> batch = textBatch({"000012:000000345 first", "000013:000000001 second\n", full});
    // Returns 1 because the fourth slot is empty.
    EXPECT_EQ(logger.writeLog(batch.data()), 1);
    logger.closeLog();
    const std::string text = readFile(m_dir + "/kernel_logger.txt");
    // asctime pads a one-digit day with a space, so the day's first character may be a space or a
    // digit.
    const std::string stamp = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} ";
    // regex_match has to cover the whole file, so this also shows that the line bringing its own
    // newline gets no second one, and that the full slot is cut at 256 characters and then ended.
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "000012:000000345 first\n" + stamp +
                                                  "000013:000000001 second\n" + stamp + full + "\n")))
        << text;
    char buffer[64];
    // asctime's text is 24 characters plus a newline; the newline has become the space at index
    // 24.
    EXPECT_EQ(KernelLogger::getTimeString(buffer), 25);
    EXPECT_EQ(buffer[24], ' ');

    // Appended to, never recreated.
    ASSERT_EQ(logger.openLog(), 0);
    std::vector<char> one = textBatch({"again"});
    EXPECT_EQ(logger.writeLog(one.data()), 1);
    logger.closeLog();
    const std::string after = readFile(m_dir + "/kernel_logger.txt");
    // rfind with position 0 can match only at the start, so this checks that the earlier text is
    // still the file's prefix.
    EXPECT_EQ(after.rfind(text, 0), 0u);
    EXPECT_EQ(after.substr(after.size() - 6), "again\n");
}

TEST_F(LogReadersTest, AFullTextBatchAsksForMore) {
    KernelLogger logger;
    logger.setLogPath(m_dir + "/kernel_logger.txt");
    ASSERT_EQ(logger.openLog(), 0);
    // All 500 slots are used, so writeLog finds no empty slot and returns 0.
    std::vector<char> batch = textBatch(std::vector<std::string>(KernelLogger::kLines, "line"));
    EXPECT_EQ(logger.writeLog(batch.data()), 0);
    logger.closeLog();
    const std::string text = readFile(m_dir + "/kernel_logger.txt");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), KernelLogger::kLines);
    std::vector<char> empty = textBatch({});
    // The file is closed by now. The result depends only on the slots, so an empty batch still
    // returns 1.
    EXPECT_EQ(logger.writeLog(empty.data()), 1);
}

// fopen does not create directories, so a path under "missing" cannot be opened. run(nullptr)
// returns before it tries to open anything, which is why openLog is called separately. For the
// request logger, rotation runs first and finds nothing to move.
TEST_F(LogReadersTest, NoConnectionOrNoFileEndsTheReaders) {
    KernelLogger text;
    text.setLogPath(m_dir + "/missing/kernel_logger.txt");
    text.run(nullptr);
    EXPECT_EQ(text.openLog(), -1);
    KernelRequestLogger requests;
    requests.setLogPath(m_dir + "/missing/kernel_request_logger.txt");
    requests.run(nullptr);
    EXPECT_EQ(requests.openLog(), -1);
}

// ---- request log ----------------------------------------------------------

struct Slot {
    // Holds the values only. The compiler may pad this struct, so its memory layout is not the
    // kernel's, and requestBatch places each field by hand.
    uint32_t flags;
    uint64_t offset;
    uint32_t length;
    uint64_t duration;
};

// Lays slots out 32 bytes apart, with flags at byte 0, offset at 4, length at 12 and duration at
// 20; the rest stays zero. The end mark takes the slot after the last one, so a batch with a mark
// can hold at most 499 slots. Without a mark, unused slots would read as valid requests with flags
// 0, so such batches are passed full.
std::vector<char> requestBatch(const std::vector<Slot>& slots, bool endMark) {
    std::vector<char> buffer(KernelRequestLogger::kSlotSize * KernelRequestLogger::kSlots, 0);
    size_t at = 0;
    for (const Slot& s : slots) {
        std::memcpy(buffer.data() + at, &s.flags, 4);
        std::memcpy(buffer.data() + at + 4, &s.offset, 8);
        std::memcpy(buffer.data() + at + 12, &s.length, 4);
        std::memcpy(buffer.data() + at + 20, &s.duration, 8);
        at += 32;
    }
    if (endMark) {
        const uint32_t mark = KernelRequestLogger::kEndMark;
        std::memcpy(buffer.data() + at, &mark, 4);
    }
    return buffer;
}

TEST_F(LogReadersTest, RequestRecordsAreWrittenAs32Bytes) {
    KernelRequestLogger logger;
    logger.init();
    logger.setLogPath(m_dir + "/kernel_request_logger.txt");
    ASSERT_EQ(logger.openLog(), 0);
    // The times before and after the write bracket the stamp, as the clock may tick in between.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    // The second offset lies beyond 32 bits, which shows that the full 64-bit value survives. The
    // third has bit 8 set and is the write.
    const std::vector<Slot> slots = {{(1u << 16) | 1u, 4096, 512, 1500},
                                     {(2u << 16) | 2u, 0x100000000ULL, 65536, 7},
                                     {(1u << 16) | 0x100u, 8192, 1024, 99}};
    std::vector<char> batch = requestBatch(slots, true);
    EXPECT_EQ(logger.writeLog(batch.data()), 1);
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(logger.recordCount(), 3);
    // The file can be read while still open because meeting the end mark flushes it.
    const std::string file = readFile(m_dir + "/kernel_request_logger.txt");
    ASSERT_EQ(file.size(), 96u);
    for (int i = 0; i < 3; ++i) {
        // File records differ from kernel slots: four padding bytes move offset to 8, length to 16
        // and duration to 24, with the time at 20.
        const char* r = file.data() + 32 * i;
        uint32_t flags, length, stamp;
        uint64_t offset, duration;
        std::memcpy(&flags, r, 4);
        std::memcpy(&offset, r + 8, 8);
        std::memcpy(&length, r + 16, 4);
        std::memcpy(&stamp, r + 20, 4);
        std::memcpy(&duration, r + 24, 8);
        EXPECT_EQ(flags, slots[i].flags);
        EXPECT_EQ(offset, slots[i].offset);
        EXPECT_EQ(length, slots[i].length);
        EXPECT_EQ(duration, slots[i].duration);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    // The write (bit 8) is in the file but not in the statistics.
    Json::Value meta;
    logger.getNewCacheMeta(meta);
    Json::Value expectedMeta(Json::objectValue);
    // Slot 0 holds only the first read; had the write at 8192 been counted, it would be 2. The
    // second read starts at 4294967296 and ends exactly at 4295032832, so both slots count.
    expectedMeta["0"] = Json::UInt64(1);
    expectedMeta["4294967296"] = Json::UInt64(1);
    expectedMeta["4295032832"] = Json::UInt64(1);
    EXPECT_EQ(meta, expectedMeta) << meta.toStyledString();

    // A full batch: no end mark, the reader fetches again at once.
    std::vector<char> full =
        requestBatch(std::vector<Slot>(KernelRequestLogger::kSlots, Slot{1u << 16, 0, 0, 0}), false);
    EXPECT_EQ(logger.writeLog(full.data()), 0);
    // The 3 earlier records plus 500 of this batch.
    EXPECT_EQ(logger.recordCount(), 503);
    logger.closeLog();
    EXPECT_EQ(readFile(m_dir + "/kernel_request_logger.txt").size(), 503u * 32);
}

TEST_F(LogReadersTest, AFileTakesAtMostItsLimitOfRecordsAndTheNextFileStartsAfresh) {
    EXPECT_EQ(KernelRequestLogger().maxRecords(), 10000001);
    // 500 + 500 + 201 = 1201, so the limit falls in the middle of a batch and not between two.
    const int32_t limit = 1201;  // two full batches and 201 records of the third
    KernelRequestLogger logger(limit);
    logger.init();
    const std::string path = m_dir + "/kernel_request_logger.txt";
    logger.setLogPath(path);
    ASSERT_EQ(logger.openLog(), 0);
    const std::vector<char> full =
        requestBatch(std::vector<Slot>(KernelRequestLogger::kSlots, Slot{1u << 16, 65536, 512, 0}), false);
    std::vector<char> batch = full;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(logger.writeLog(batch.data()), 0) << i;
    EXPECT_EQ(logger.recordCount(), limit);
    // Past the limit records are dropped, reads not counted; the end mark still lets the reader sleep.
    const std::vector<char> last = requestBatch({{1u << 16, 0, 512, 0}}, true);
    batch = last;
    EXPECT_EQ(logger.writeLog(batch.data()), 1);
    EXPECT_EQ(logger.recordCount(), limit);
    logger.closeLog();
    EXPECT_EQ(readFile(path).size(), size_t(limit) * 32);
    Json::Value meta;
    logger.getNewCacheMeta(meta);
    // Each read covers 65536 to 66048 and stays in one slot, so the slot's count equals the number
    // of records accepted.
    EXPECT_EQ(meta["65536"].asUInt64(), uint64_t(limit));
    EXPECT_FALSE(meta.isMember("0"));
    // The next start rotates the full file away and counts from zero.
    logger.init();
    // init() cleared the path, so it must be set again before openLog; otherwise rotation would
    // return without doing anything.
    logger.setLogPath(path);
    ASSERT_EQ(logger.openLog(), 0);
    EXPECT_EQ(logger.recordCount(), 0);
    batch = last;
    EXPECT_EQ(logger.writeLog(batch.data()), 1);
    logger.closeLog();
    // One record only: the new file started empty and its count no longer blocks writing.
    EXPECT_EQ(readFile(path).size(), 32u);
    EXPECT_TRUE(std::filesystem::exists(path + "_0.gz"));
}

struct ReadCase {
    const char* name;
    uint64_t offset;
    uint32_t length;
    // The slots' byte offsets expected in the statistics, each with a count of 1.
    std::vector<uint64_t> slots;
};

class RequestLogSlots : public ::testing::TestWithParam<ReadCase> {};

// No file is opened. writeLog logs the failed write and still counts the read, so the slot
// arithmetic can be tested without touching the disk.
TEST_P(RequestLogSlots, AReadCountsTheSlotsItTouches) {
    KernelRequestLogger logger;
    std::vector<char> batch = requestBatch({{(3u << 16) | 1u, GetParam().offset, GetParam().length, 0}}, true);
    EXPECT_EQ(logger.writeLog(batch.data()), 1);
    Json::Value meta(Json::objectValue);
    logger.getNewCacheMeta(meta);
    Json::Value expected(Json::objectValue);
    for (uint64_t s : GetParam().slots) {
        expected[std::to_string(s)] = Json::UInt64(1);
    }
    EXPECT_EQ(meta, expected) << meta.toStyledString();
}

// ThreeSlots: 65536 + 131072 + 65536 = 262144 is the exclusive end, which leaves 65536, 131072 and
// 196608. Empty: 131072 + 0 + 65536 = 196608, which leaves just 131072. NearTheTop: the offset is
// above UINT64_MAX - 5 - 65536, so the read is skipped before the sum could wrap.
INSTANTIATE_TEST_SUITE_P(Table, RequestLogSlots,
                         ::testing::Values(ReadCase{"EndsOnABoundary", 0, 65536, {0, 65536}},
                                           ReadCase{"Inside", 100, 100, {0}},
                                           ReadCase{"Across", 65000, 1000, {0, 65536}},
                                           ReadCase{"Empty", 131072, 0, {131072}},
                                           ReadCase{"ThreeSlots", 65536, 131072, {65536, 131072, 196608}},
                                           ReadCase{"NearTheTop", UINT64_MAX - 10, 5, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogReadersTest, ReadStatisticsStayBoundedAndKeepTheMostRead) {
    KernelRequestLogger logger;
    // One slot read often, then reads over far more slots than are kept.
    std::vector<Slot> hot(100, Slot{1u << 16, 7 * 65536, 512, 0});
    std::vector<char> batch = requestBatch(hot, true);
    ASSERT_EQ(logger.writeLog(batch.data()), 1);
    // 38,400 * 3 = 115,200 slots, rounded up by the loop to 231 batches of 500. With the hot slot
    // that makes 115,501 distinct slots and three prunes, after which 29,101 remain, still more
    // than the 9,600 reported.
    const uint64_t slotsTouched = KernelRequestLogger::kMaxStatSlots * 3;
    for (uint64_t first = 1000; first < 1000 + slotsTouched; first += KernelRequestLogger::kSlots) {
        std::vector<Slot> spread;
        for (uint64_t s = first; s < first + KernelRequestLogger::kSlots; ++s) {
            // Offset 1 and length 100 keep each read inside its own slot, so each adds exactly one
            // entry with count 1.
            spread.push_back(Slot{1u << 16, s * 65536 + 1, 100, 0});
        }
        std::vector<char> b = requestBatch(spread, false);
        EXPECT_EQ(logger.writeLog(b.data()), 0);
        ASSERT_LE(logger.statisticSlots(), KernelRequestLogger::kMaxStatSlots);
    }
    Json::Value meta;
    logger.getNewCacheMeta(meta);
    EXPECT_EQ(meta.size(), KernelRequestLogger::kMaxMetaSlots);
    // With a count of 100 against 1 everywhere else, this slot is among the most read at each
    // prune and keeps its full count.
    EXPECT_EQ(meta[std::to_string(7 * 65536)].asUInt64(), 100u);
    logger.clearStatistic();
    EXPECT_EQ(logger.statisticSlots(), 0u);
}

TEST_F(LogReadersTest, StartRotatesTheEarlierFiles) {
    const std::string p = m_dir + "/kernel_request_logger.txt";
    // gzip -c writes to standard output, so the packed file can be given any name. The scratch
    // file "plain" is overwritten on each call and is no part of the rotation.
    auto gz = [&](const std::string& name, const std::string& content) {
        std::ofstream(m_dir + "/plain") << content;
        std::string out;
        ASSERT_EQ(run("sh -c \"gzip -c '" + m_dir + "/plain' > '" + name + "'\"", out), 0) << out;
    };
    std::ofstream(p) << "current";
    gz(p + "_0.gz", "zero");
    // Numbers 1 and 2 are left out on purpose, so that the shift has gaps to pass over. This file
    // is unpacked, so rotation has to compress it before moving it.
    std::ofstream(p + "_3") << "three";
    gz(p + "_4.gz", "oldest");
    std::ofstream(p + "_7") << "stray";
    // The raw packed bytes are kept, to show below that _0.gz was renamed and not packed anew.
    const std::string oldZero = readFile(p + "_0.gz");
    auto unzipped = [&](const std::string& name) {
        std::string out;
        EXPECT_EQ(run("gzip -dc '" + name + "'", out), 0) << name;
        return out;
    };

    KernelRequestLogger logger;
    logger.init();
    logger.setLogPath(p);
    ASSERT_EQ(logger.openLog(), 0);
    logger.closeLog();
    EXPECT_EQ(unzipped(p + "_0.gz"), "current");
    EXPECT_EQ(readFile(p + "_1.gz"), oldZero);
    // The old _4.gz was deleted first, then the former _3 was packed and moved up into its place.
    EXPECT_EQ(unzipped(p + "_4.gz"), "three");
    EXPECT_FALSE(std::filesystem::exists(p + "_3"));
    EXPECT_FALSE(std::filesystem::exists(p + "_7"));
    // Nothing was at _1 before, and _0 moves up by one place only, so _2 stays empty.
    EXPECT_FALSE(std::filesystem::exists(p + "_2.gz"));
    EXPECT_TRUE(std::filesystem::exists(p));
    // openLog created this file after rotation had moved the text "current" away.
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
}

}  // namespace
