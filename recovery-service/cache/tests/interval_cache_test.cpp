// Intervals, the read cache (size bound, least recently used order), the
// write cache (later writes overwrite earlier ones) and the statistics' text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recovery-service/cache/interval.h"
#include "recovery-service/cache/read-cache.h"
#include "recovery-service/cache/stat.h"
#include "recovery-service/cache/write-cache.h"

namespace {

using Range = std::pair<uint64_t, uint64_t>;

// An interval whose byte at disk offset o is pattern(o, tag).
char pattern(uint64_t offset, char tag) { return static_cast<char>(tag + offset % 7); }
// The bytes follow the disk offset and not the position in the buffer, so a copy taken from the
// wrong place shows up. With tag 'a', offset 8 holds 'b' (8 % 7 = 1) whether the interval starts
// at 0 or at 5.
Interval filled(uint64_t start, uint64_t end, char tag) {
    std::string bytes;
    for (uint64_t o = start; o < end; ++o) {
        bytes.push_back(pattern(o, tag));
    }
    return Interval(start, end, bytes.data());
}
// The length is passed because zero bytes are data here and would end a C string early.
std::string bytesOf(const Interval& i) { return std::string(i.bytes(), i.length()); }

// ---- statistics -----------------------------------------------------------

struct StatCase {
    const char* name;
    Stat stat;
    const char* text;
};

class StatText : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatText, PrintsBothPairs) { EXPECT_EQ(GetParam().stat.toString(), GetParam().text); }

// The last row needs the full widths: 0x1'0000'0001 is 4294967297 and would print as 1 if it were
// cut to 32 bits, and the hit count of -1 must keep its sign. The name of each row becomes part of
// the test's name, so it must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, StatText,
    ::testing::Values(StatCase{"Fresh", Stat{},
                               "\t(total_count, total_length): (0, 0)\n\t(hit_count, hit_length): (0, 0)\n"},
                      StatCase{"Counts", Stat{4, 4096, 3, 1536},
                               "\t(total_count, total_length): (4, 4096)\n\t(hit_count, hit_length): (3, 1536)\n"},
                      StatCase{"LengthsAbove4GiB", Stat{2, 0x1'0000'0001ULL, -1, 0xFFFF'FFFF'FFFF'FFFFULL},
                               "\t(total_count, total_length): (2, 4294967297)\n"
                               "\t(hit_count, hit_length): (-1, 18446744073709551615)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected text is put together from Stat::toString, which the table above checks by itself,
// so this test is about the section names, their order, the usage and the rate.
TEST(CacheStatText, SectionsUsageAndHitRate) {
    CacheStat none;
    const std::string empty = "write_stat:\n" + Stat().toString() + "read_stat:\n" + Stat().toString() +
                              "update_stat:\n" + Stat().toString() + "usage: 0\nhit rate: nan\n";
    EXPECT_EQ(none.toString(), empty);

    CacheStat some;
    some.write_stat = Stat{1, 10, 0, 0};
    some.read_stat = Stat{4, 400, 3, 300};
    some.update_stat = Stat{2, 20, 2, 20};
    // Usage is signed, so a negative value has to print as -5 and not as a huge unsigned number.
    some.usage = -5;
    const std::string text = some.toString();
    EXPECT_EQ(text, "write_stat:\n" + some.write_stat.toString() + "read_stat:\n" + some.read_stat.toString() +
                        "update_stat:\n" + some.update_stat.toString() + "usage: -5\nhit rate: 0.75\n");

    // Both lengths are 0 here, so the rate of 1 / 3 can only come from the counts.
    some.read_stat = Stat{3, 0, 1, 0};
    EXPECT_NE(some.toString().find("hit rate: 0.333333\n"), std::string::npos) << some.toString();
}

// ---- Interval -------------------------------------------------------------

struct StrCase {
    const char* name;
    // Held by value: copying a case copies the interval, which sets its shift back to 0. A shifted
    // interval therefore cannot be relied on in this table and has its own test below.
    Interval interval;
    bool withData;
    std::string text;
};

class IntervalStr : public ::testing::TestWithParam<StrCase> {};

TEST_P(IntervalStr, Text) { EXPECT_EQ(GetParam().interval.str(GetParam().withData), GetParam().text); }

// Ten bytes are made for [0, 10); moving the shift and the start by 3 together leaves a view of
// [3, 10) that reads "3456789". Neither setter adjusts the other, so changing just one would point
// at the wrong bytes. The result is moved or built in place on return, which keeps the shift where
// a copy would drop it.
Interval shifted() {
    Interval i(0, 10, "0123456789");
    i.setBufferShift(3);
    i.setStartOffset(3);
    return i;
}

// An empty range still has a buffer, so nothing follows its last comma, whereas a range of
// kMaxLength bytes has none and prints "No data".
INSTANTIATE_TEST_SUITE_P(
    Table, IntervalStr,
    ::testing::Values(StrCase{"Empty", Interval(10, 10), true, "[shift, start, end, buffer] = [0, 10, 10, ]"},
                      StrCase{"EmptyWithoutData", Interval(10, 10), false, "[shift, start, end] = [0, 10, 10]"},
                      StrCase{"FirstEightBytes", Interval(100, 112, "abcdefghijkl"), true,
                              "[shift, start, end, buffer] = [0, 100, 112, abcdefgh]"},
                      StrCase{"ShorterThanEight", Interval(0, 3, "xyz"), true,
                              "[shift, start, end, buffer] = [0, 0, 3, xyz]"},
                      StrCase{"NoBuffer", Interval(0, Interval::kMaxLength), true,
                              "[shift, start, end, buffer] = [0, 0, 2147483648, No data]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntervalTest, StrReadsAtTheShift) {
    // Only seven bytes are printed, 10 - 3, because the range ends before the limit of eight is
    // reached.
    EXPECT_EQ(shifted().str(true), "[shift, start, end, buffer] = [3, 3, 10, 3456789]");
    EXPECT_EQ(shifted().str(), "[shift, start, end] = [3, 3, 10]");
}

TEST(IntervalTest, ConstructionCopyAndAssignment) {
    Interval zeros(5, 9);
    ASSERT_TRUE(zeros.hasBuffer());
    EXPECT_EQ(bytesOf(zeros), std::string(4, '\0'));
    EXPECT_EQ(bytesOf(Interval(0, 4, nullptr)), std::string(4, '\0'));
    EXPECT_EQ(bytesOf(Interval(0, 4, "abcd")), "abcd");

    // A copy has bytes of its own, read at the other's shift.
    Interval s = shifted();
    Interval copy(s);
    EXPECT_EQ(copy.bufferShift(), 0);
    EXPECT_EQ(copy.startOffset(), 3u);
    EXPECT_EQ(bytesOf(copy), "3456789");
    EXPECT_NE(copy.data().get(), s.data().get());
    // Equal although the shifts are 0 and 3, since each side is read at its own shift.
    EXPECT_TRUE(copy == s);
    copy.bytes()[0] = 'X';
    EXPECT_FALSE(copy == s);

    // Equal ranges: bytes copied into this buffer at this shift, buffer kept.
    Interval target = shifted();
    // This raw pointer is only compared later, never read through, so it does not need to own the
    // buffer.
    const char* buffer = target.data().get();
    // A temporary selects the move assignment, and the assignment from same below selects the copy
    // assignment. With equal ranges both must write into the buffer that target already has.
    target = Interval(3, 10, "ABCDEFG");
    EXPECT_EQ(bytesOf(target), "ABCDEFG");
    Interval same(3, 10, "abcdefg");
    target = same;
    EXPECT_EQ(target.data().get(), buffer);
    EXPECT_EQ(target.bufferShift(), 3);
    EXPECT_EQ(bytesOf(target), "abcdefg");
    // Other ranges: the other's range and a new buffer, shift 0.
    target = Interval(20, 22, "zz");
    EXPECT_EQ(target.startOffset(), 20u);
    EXPECT_EQ(target.bufferShift(), 0);
    EXPECT_EQ(bytesOf(target), "zz");

    // data() shares the buffer beyond the interval's life.
    std::shared_ptr<char[]> kept;
    {
        Interval gone(0, 2, "ok");
        kept = gone.data();
    }
    // The length is given because the two bytes have no terminating zero after them.
    EXPECT_EQ(std::string(kept.get(), 2), "ok");
}

TEST(IntervalTest, RangesOf2GiBOrMoreGetNoBuffer) {
    // The limit is exclusive: a range of exactly kMaxLength bytes is already refused.
    Interval tooLong(0, Interval::kMaxLength);
    EXPECT_FALSE(tooLong.hasBuffer());
    Interval backwards(10, 5);
    EXPECT_FALSE(backwards.hasBuffer());
    // length() answers 0 for a reversed range, where 5 - 10 would wrap round to a huge number.
    EXPECT_EQ(backwards.length(), 0u);
    Interval copy(tooLong);
    EXPECT_FALSE(copy.hasBuffer());
    // Neither side has bytes, so equality rests on the range alone.
    EXPECT_TRUE(copy == tooLong);
    EXPECT_FALSE(copy == Interval(0, 10));
}

// ---- ReadCache --------------------------------------------------------------

constexpr uint64_t KiB = 1024;

// Keeps the cache's own order, so one comparison with the expected ranges checks both what is
// cached and how recently it was used.
std::vector<Range> ranges(const ReadCache& cache) {
    std::vector<Range> out;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        out.emplace_back(it->startOffset(), it->endOffset());
    }
    return out;
}

// One step of a read-cache scenario: update or read a range.
struct Step {
    // False stands for a read. Updates in these scenarios all use one tag, because they check
    // order and size and not bytes.
    bool update;
    uint64_t start;
    uint64_t end;
};

struct LruCase {
    const char* name;
    uint64_t maxUsage;
    std::vector<Step> steps;
    std::vector<Range> expected;  // most recently used first
};

class ReadCacheLru : public ::testing::TestWithParam<LruCase> {};

// After the steps three things have to agree: the list's order, the byte usage and the interval
// count. The usage is added up from the expected ranges, so an eviction or replacement that left
// the counter unchanged would fail here even with the right intervals cached.
TEST_P(ReadCacheLru, KeepsTheMostRecentlyUsedWithinTheBound) {
    ReadCache cache(GetParam().maxUsage);
    for (const Step& s : GetParam().steps) {
        if (s.update) {
            ASSERT_EQ(cache.update(filled(s.start, s.end, 'a')), 0);
        } else {
            Interval r(s.start, s.end);
            // The result is ignored on purpose of the scenario: hits and misses are both allowed,
            // and their effect shows in the final order.
            cache.read(r);
        }
    }
    EXPECT_EQ(ranges(cache), GetParam().expected);
    uint64_t usage = 0;
    for (const Range& r : GetParam().expected) {
        usage += r.second - r.first;
    }
    EXPECT_EQ(cache.stat().usage, static_cast<int64_t>(usage));
    EXPECT_EQ(cache.size(), GetParam().expected.size());
}

// Two intervals of 512 KiB fit a bound of 1024 KiB exactly, since rotate evicts only when the sum
// exceeds it. The third pushes out the one at the back, [0, 512 KiB), unless the read of [100,
// 200) has moved it to the front, and then [1024 KiB, 1536 KiB) goes. The read from 600 KiB finds
// the entry at 0, which ends too early, so the order stays. A replaced start enters as a new node
// at the front, which puts [0, 300) ahead of [50, 60).
INSTANTIATE_TEST_SUITE_P(
    Table, ReadCacheLru,
    ::testing::Values(
        LruCase{"ThirdEvictsTheOldest",
                1024 * KiB,
                {{true, 0, 512 * KiB}, {true, 1024 * KiB, 1536 * KiB}, {true, 4096 * KiB, 4608 * KiB}},
                {{4096 * KiB, 4608 * KiB}, {1024 * KiB, 1536 * KiB}}},
        LruCase{
            "AHitInBetweenChangesTheVictim",
            1024 * KiB,
            {{true, 0, 512 * KiB}, {true, 1024 * KiB, 1536 * KiB}, {false, 100, 200}, {true, 4096 * KiB, 4608 * KiB}},
            {{4096 * KiB, 4608 * KiB}, {0, 512 * KiB}}},
        LruCase{"AMissChangesNothing",
                1024 * KiB,
                {{true, 0, 512 * KiB},
                 {true, 1024 * KiB, 1536 * KiB},
                 {false, 600 * KiB, 700 * KiB},
                 {true, 4096 * KiB, 4608 * KiB}},
                {{4096 * KiB, 4608 * KiB}, {1024 * KiB, 1536 * KiB}}},
        LruCase{"NoLimit",
                0,
                {{true, 0, 512 * KiB}, {true, 1024 * KiB, 1536 * KiB}, {true, 4096 * KiB, 4608 * KiB}},
                {{4096 * KiB, 4608 * KiB}, {1024 * KiB, 1536 * KiB}, {0, 512 * KiB}}},
        LruCase{"LargerThanTheBoundEmptiesTheCache",
                1024 * KiB,
                {{true, 0, 512 * KiB}, {true, 8192 * KiB, 8192 * KiB + 1536 * KiB}},
                {{8192 * KiB, 8192 * KiB + 1536 * KiB}}},
        LruCase{"ALongerIntervalReplacesTheSameStart",
                0,
                {{true, 0, 100}, {true, 50, 60}, {true, 0, 300}},
                {{0, 300}, {50, 60}}},
        LruCase{"AShorterIntervalAtTheSameStartIsDropped", 0, {{true, 0, 300}, {true, 0, 100}}, {{0, 300}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCacheTest, AHitGrowsTheIntervalToTheEndOfTheCachedOne) {
    ReadCache cache;
    ASSERT_EQ(cache.update(filled(0, 4096, 'a')), 0);
    Interval r(100, 200);
    ASSERT_EQ(cache.read(r), 1);
    EXPECT_EQ(r.startOffset(), 100u);
    EXPECT_EQ(r.endOffset(), 4096u);
    // Since the pattern follows disk offsets, filled(100, 4096) equals the cached bytes from
    // offset 100 on.
    EXPECT_EQ(bytesOf(r), bytesOf(filled(100, 4096, 'a')));

    // A read that ends where the cached interval ends is filled in its own buffer.
    Interval tail(4000, 4096);
    const char* own = tail.data().get();
    // The hit ends at 4096 just as the request does, so the assignment inside read sees equal
    // ranges and copies into the existing buffer instead of taking over a new one.
    ASSERT_EQ(cache.read(tail), 1);
    EXPECT_EQ(tail.data().get(), own);
    EXPECT_EQ(bytesOf(tail), bytesOf(filled(4000, 4096, 'a')));

    Interval past(4000, 4097);
    // One byte lies past the cached end, and partial cover counts as a miss.
    EXPECT_EQ(cache.read(past), 0);
    Interval before(0, 10);
    ReadCache other;
    ASSERT_EQ(other.update(filled(5, 20, 'b')), 0);
    EXPECT_EQ(other.read(before), 0);  // nothing starts at or before 0

    // Three reads went to this cache, while the one of [0, 10) went to the other. Lengths are
    // those asked for, 100, 96 and 97, so the first hit adds 100 although it returned 3996 bytes.
    const CacheStat st = cache.stat();
    EXPECT_EQ(st.read_stat.total_count, 3);
    EXPECT_EQ(st.read_stat.total_length, 100u + 96u + 97u);
    EXPECT_EQ(st.read_stat.hit_count, 2);
    EXPECT_EQ(st.read_stat.hit_length, 100u + 96u);
    EXPECT_EQ(st.update_stat.total_count, 1);
    // Each update with a buffer is counted as a hit as well, so the whole 4096 bytes appear here.
    EXPECT_EQ(st.update_stat.hit_length, 4096u);
    EXPECT_EQ(st.usage, 4096);
}

TEST(ReadCacheTest, FindClearAndRefusals) {
    ReadCache cache(100);
    EXPECT_FALSE(cache.find(0, 1));
    ASSERT_EQ(cache.update(filled(10, 50, 'c')), 0);
    struct FindCase {
        uint64_t offset, length;
        bool found;
    };
    // With [10, 50) cached, 10 + 40 ends exactly at 50 and is covered, while 49 + 2 = 51 is not.
    // The empty range at 50 is found because its end does not pass the cached end. At 9 there is
    // no cached start at or before the offset.
    for (const FindCase& c :
         {FindCase{10, 40, true}, FindCase{20, 5, true}, FindCase{49, 1, true}, FindCase{49, 2, false},
          FindCase{9, 1, false}, FindCase{50, 0, true}, FindCase{60, 1, false}}) {
        EXPECT_EQ(cache.find(c.offset, c.length), c.found) << c.offset << "+" << c.length;
    }
    Interval noBuffer(0, Interval::kMaxLength);
    EXPECT_EQ(cache.read(noBuffer), -1);
    EXPECT_EQ(cache.update(noBuffer), -1);
    // A refused read returns before the counters are touched, and find keeps no counters at all.
    EXPECT_EQ(cache.stat().read_stat.total_count, 0);

    cache.dump();
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    // This range was found before clear(), so the index must have been emptied along with the
    // list.
    EXPECT_FALSE(cache.find(20, 5));
    EXPECT_EQ(cache.stat().update_stat.total_count, 0);
    // The bound went with clear(): a large interval stays.
    ASSERT_EQ(cache.update(filled(0, 1000, 'd')), 0);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ReadCacheTest, ConcurrentReadersAndWritersKeepTheCountsWhole) {
    ReadCache cache(64 * KiB);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                // The remainder by 4 survives the modulo by 64, so each thread keeps to its own
                // starts: thread 1 uses slots 1, 5 and so on up to 61. The 64 slots of 4 KiB make
                // 256 KiB against a bound of 64 KiB, so only 16 fit and going round the slots
                // forces evictions.
                const uint64_t start = static_cast<uint64_t>((i * 4 + t) % 64) * 4 * KiB;
                cache.update(filled(start, start + 4 * KiB, 'e'));
                Interval r(start, start + 512);
                // A miss is allowed: the mutex is released between update and read, and other
                // threads may evict the interval in that gap. A hit must still carry the bytes of
                // this start.
                if (cache.read(r) == 1) {
                    EXPECT_EQ(r.bytes()[0], pattern(start, 'e'));
                }
                cache.find(start, 512);
            }
        });
    }
    // stat() takes no lock, so the threads have to be finished before the counters are read.
    for (std::thread& t : threads) {
        t.join();
    }
    const CacheStat st = cache.stat();
    // Four threads make 500 rounds each; a lost increment would leave the total below 2000.
    EXPECT_EQ(st.read_stat.total_count, 2000);
    EXPECT_EQ(st.update_stat.total_count, 2000);
    EXPECT_LE(st.usage, static_cast<int64_t>(64 * KiB));
}

// ---- WriteCache -------------------------------------------------------------

struct Write {
    uint64_t start, end;
    char tag;
};

struct WriteCase {
    const char* name;
    std::vector<Write> writes;
    // In ascending order of offset, unlike the read cache's rows, which are ordered by recency.
    std::vector<Range> expected;
};

class WriteCacheWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteCacheWrites, LaterWritesOverwriteEarlierOnes) {
    WriteCache cache;
    // The reference: a plain disk where each write lands in order.
    std::vector<char> disk(64, '\0');
    // Both vectors are indexed by disk offset without a check, so no row may write past offset 64.
    std::vector<bool> written(64, false);
    for (const Write& w : GetParam().writes) {
        ASSERT_EQ(cache.write(filled(w.start, w.end, w.tag)), 0);
        for (uint64_t o = w.start; o < w.end; ++o) {
            disk[o] = pattern(o, w.tag);
            written[o] = true;
        }
    }
    std::vector<Range> got;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        got.emplace_back(it->startOffset(), it->endOffset());
        // Compared with the final state of the disk, so a piece cut from an earlier write must
        // still hold the right bytes for its offsets. In OverlapBoth, [15, 20) has to show what
        // tag 'b' wrote at 15 to 19.
        EXPECT_EQ(bytesOf(*it), std::string(disk.begin() + it->startOffset(), disk.begin() + it->endOffset()))
            << it->str();
    }
    // The bytes alone would also match if the area were divided differently, so the ranges are
    // checked separately.
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(cache.size(), static_cast<int>(GetParam().expected.size()));

    // A read of the whole area: covered bytes from the cache, the rest untouched.
    Interval all(0, 64, std::string(64, '#').data());
    ASSERT_EQ(cache.read(all), 0);
    for (uint64_t o = 0; o < 64; ++o) {
        // The tags are letters, and no pattern built from them yields '#', so that character marks
        // a byte which read left alone.
        EXPECT_EQ(all.bytes()[o], written[o] ? disk[o] : '#') << "offset " << o;
    }
}

// A later write stays whole and the earlier ones give way. In TailAndGapAndHead, [5, 45) trims [0,
// 10) to [0, 5) and [40, 50) to [45, 50), and [20, 30) disappears. InsideAnEarlierOne differs: [0,
// 30) remains a single interval and has to carry the new bytes in its middle. Adjacent intervals
// are expected to stay separate and not to be joined.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteCacheWrites,
    ::testing::Values(
        WriteCase{"OverlapBoth", {{0, 10, 'a'}, {10, 20, 'b'}, {5, 15, 'c'}}, {{0, 5}, {5, 15}, {15, 20}}},
        WriteCase{"InsertedBefore", {{20, 30, 'a'}, {10, 20, 'b'}}, {{10, 20}, {20, 30}}},
        WriteCase{"Appended", {{0, 10, 'a'}, {30, 40, 'b'}}, {{0, 10}, {30, 40}}},
        WriteCase{"InsideAnEarlierOne", {{0, 30, 'a'}, {10, 20, 'b'}}, {{0, 30}}},
        WriteCase{"CoversEarlierOnes", {{10, 15, 'a'}, {20, 25, 'b'}, {5, 30, 'c'}}, {{5, 30}}},
        WriteCase{"SameRangeTwice", {{10, 20, 'a'}, {10, 20, 'b'}}, {{10, 20}}},
        WriteCase{"HeadOfTheNext", {{10, 30, 'a'}, {5, 15, 'b'}}, {{5, 15}, {15, 30}}},
        WriteCase{"TailOfThePrevious", {{10, 30, 'a'}, {25, 40, 'b'}}, {{10, 25}, {25, 40}}},
        WriteCase{"TailAndGapAndHead",
                  {{0, 10, 'a'}, {20, 30, 'b'}, {40, 50, 'c'}, {5, 45, 'd'}},
                  {{0, 5}, {5, 45}, {45, 50}}},
        WriteCase{"Adjacent", {{0, 10, 'a'}, {10, 20, 'b'}, {20, 30, 'c'}}, {{0, 10}, {10, 20}, {20, 30}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteCacheTest, ReadKeepsUncoveredBytesAndRefusesNoBuffer) {
    WriteCache cache;
    ASSERT_EQ(cache.write(filled(0, 10, 'a')), 0);
    ASSERT_EQ(cache.write(filled(10, 20, 'b')), 0);
    ASSERT_EQ(cache.write(filled(5, 15, 'c')), 0);
    Interval r(0, 30, std::string(30, '.').data());
    ASSERT_EQ(cache.read(r), 0);
    std::string expected;
    for (uint64_t o = 0; o < 20; ++o) {
        // The three writes leave 'a' on [0, 5), 'c' on [5, 15) and 'b' on [15, 20), since the last
        // write covers the inner ends of the first two.
        expected.push_back(pattern(o, o < 5 ? 'a' : o < 15 ? 'c' : 'b'));
    }
    // Offsets 20 to 29 were not written, so the dots that r was built with must survive the read.
    expected += std::string(10, '.');
    EXPECT_EQ(bytesOf(r), expected);

    // A read inside one cached interval, and one that starts in a gap.
    Interval inside(6, 8);
    ASSERT_EQ(cache.read(inside), 0);
    // The expected string starts at disk offset 0, so its positions are offsets and substr(6, 2)
    // is the range [6, 8).
    EXPECT_EQ(bytesOf(inside), expected.substr(6, 2));
    WriteCache gap;
    ASSERT_EQ(gap.write(filled(10, 20, 'g')), 0);
    Interval head(5, 15, std::string(10, '.').data());
    ASSERT_EQ(gap.read(head), 0);
    // Offsets 5 to 9 lie before the cached interval and keep their dots; 10 to 14 come from the
    // cache.
    EXPECT_EQ(bytesOf(head), "....." + bytesOf(filled(10, 15, 'g')));

    Interval none(0, Interval::kMaxLength);
    EXPECT_EQ(cache.read(none), -1);
    EXPECT_EQ(cache.write(none), -1);
    // Still the three pieces from above: the refused write must not have added one.
    EXPECT_EQ(cache.size(), 3);
    cache.dump();

    WriteCache same;
    ASSERT_EQ(same.write(filled(0, 5, 'a')), 0);
    ASSERT_EQ(same.write(filled(5, 15, 'c')), 0);
    ASSERT_EQ(same.write(filled(15, 20, 'b')), 0);
    // These pieces were written one by one without overlap, while cache got the same ones by
    // cutting. They must compare equal, so the history of writes does not count.
    EXPECT_TRUE(same == cache);
    same.clear();
    EXPECT_EQ(same.size(), 0);
    EXPECT_FALSE(same == cache);
}

struct PredicateCase {
    uint64_t s1, e1, s2, e2;
    // Each flag describes the first range relative to the second: left starts before it and ends
    // inside it, right starts inside it and ends after it, partOf lies within it, and cladding
    // covers it.
    bool left, right, partOf, cladding;
};

class WriteCachePredicates : public ::testing::TestWithParam<PredicateCase> {};

// All four predicates are asked for each row, so a row also fixes which of them must not hold.
TEST_P(WriteCachePredicates, Ranges) {
    const PredicateCase& c = GetParam();
    EXPECT_EQ(WriteCache::leftOverlap(c.s1, c.e1, c.s2, c.e2), c.left);
    EXPECT_EQ(WriteCache::rightOverlap(c.s1, c.e1, c.s2, c.e2), c.right);
    EXPECT_EQ(WriteCache::isPartOf(c.s1, c.e1, c.s2, c.e2), c.partOf);
    EXPECT_EQ(WriteCache::isCladdingIn(c.s1, c.e1, c.s2, c.e2), c.cladding);
}

// Equal ranges are both part of and cladding each other but overlap on neither side. [0, 10) and
// [10, 20) only touch, and as the end is exclusive they share no byte, so all four answers are
// false, just as for ranges with a gap between them.
INSTANTIATE_TEST_SUITE_P(Table, WriteCachePredicates,
                         ::testing::Values(PredicateCase{0, 10, 5, 15, true, false, false, false},
                                           PredicateCase{5, 15, 0, 10, false, true, false, false},
                                           PredicateCase{2, 8, 0, 10, false, false, true, false},
                                           PredicateCase{0, 10, 2, 8, false, false, false, true},
                                           PredicateCase{0, 10, 0, 10, false, false, true, true},
                                           PredicateCase{0, 10, 10, 20, false, false, false, false},
                                           PredicateCase{0, 10, 20, 30, false, false, false, false}));

}  // namespace
