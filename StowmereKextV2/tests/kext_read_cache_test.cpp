// The read cache on its own: containment, pending entries, answers matched
// by offset and length, writes patched in, first-in first-out eviction.
#include <IOKit/IOKernelHost.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "ReadCache.h"
#include "testbed/support/wait.h"

namespace {

using Cache = com_tarvelon_stowmere_readcache_v2;

UInt8* bytes(size_t n, UInt8 value) {
    auto* p = static_cast<UInt8*>(IOMalloc(n));
    memset(p, value, n);
    return p;
}

struct Buffer {
    explicit Buffer(size_t n) : data(n, 0xEE), md(IOMemoryDescriptor::withAddress(data.data(), n, kIODirectionIn)) {}
    ~Buffer() { md->release(); }
    std::vector<UInt8> data;
    IOMemoryDescriptor* md;
};

TEST(KextReadCache, ContainedRangesHitAndOthersMiss) {
    Cache cache;
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kPending);
    cache.update(0, 65536, bytes(65536, 7));
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kHit);
    EXPECT_EQ(b.data, std::vector<UInt8>(4096, 7));
    EXPECT_EQ(cache.read(4096, 4096, b.md), Cache::kHit);
    Buffer c(10000);
    EXPECT_EQ(cache.read(60000, 10000, c.md), Cache::kMissQueued);
    EXPECT_EQ(cache.count(), 2);
}

TEST(KextReadCache, AReadInsideAFetchInFlightWaitsForIt) {
    Cache cache;
    Buffer b(4096), two(8192);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    // The daemon answers a short read with up to 0x204000 bytes: reads inside wait for that answer.
    EXPECT_EQ(cache.read(0, 8192, two.md), Cache::kPending);
    EXPECT_EQ(cache.read(0x100000, 4096, b.md), Cache::kPending);
    EXPECT_EQ(cache.read(0x204000 - 4096, 4096, b.md), Cache::kPending);
    // Across the end of what the fetch watches: a fetch of its own.
    EXPECT_EQ(cache.read(0x204000 - 4096, 8192, two.md), Cache::kMissQueued);
    EXPECT_EQ(cache.count(), 2);
    cache.update(0, 0x204000, bytes(0x204000, 3));
    EXPECT_EQ(cache.read(0x100000, 4096, b.md), Cache::kHit);
    EXPECT_EQ(b.data, std::vector<UInt8>(4096, 3));
    EXPECT_EQ(cache.read(0, 8192, two.md), Cache::kHit);
    EXPECT_EQ(cache.read(0x204000 - 4096, 8192, two.md), Cache::kPending);
    // An answer shorter than what was watched leaves the others to fetch their own.
    Cache shortAnswer;
    EXPECT_EQ(shortAnswer.read(0, 4096, b.md), Cache::kMissQueued);
    EXPECT_EQ(shortAnswer.read(8192, 4096, b.md), Cache::kPending);
    shortAnswer.update(0, 4096, bytes(4096, 1));
    EXPECT_EQ(shortAnswer.read(8192, 4096, b.md), Cache::kMissQueued);
}

TEST(KextReadCache, TheSameLongRangeTwiceMakesOneEntry) {
    Cache cache;
    Buffer b(0x300000);
    EXPECT_EQ(cache.read(0, 0x300000, b.md), Cache::kMissQueued);
    // A second pending entry at the same offset, as long: it waits on the first.
    EXPECT_EQ(cache.read(0, 0x300000, b.md), Cache::kPending);
    EXPECT_EQ(cache.count(), 1);
    cache.update(0, 0x300000, bytes(0x300000, 3));
    EXPECT_EQ(cache.count(), 1);
    EXPECT_EQ(cache.read(0, 0x300000, b.md), Cache::kHit);
    EXPECT_EQ(b.data, std::vector<UInt8>(0x300000, 3));
}

TEST(KextReadCache, AnAnswerFillsEveryWaitingEntryItCovers) {
    // Entries made before the fetch at 0 began (so they did not wait on it):
    // one inside its answer, one across its end.
    Cache cache;
    Buffer b(4096), across(8192);
    EXPECT_EQ(cache.read(0x203000, 8192, across.md), Cache::kMissQueued);
    EXPECT_EQ(cache.read(0x100000, 4096, b.md), Cache::kMissQueued);
    // A write before the fetch at 0 was queued is only in the older entries' lists ...
    std::vector<UInt8> early(1024, 5), late(512, 6);
    cache.write(0x100000, early.size(), early.data());
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    // ... a later one, over part of it, is in every list and wins.
    cache.write(0x100000, late.size(), late.data());
    EXPECT_EQ(cache.count(), 3);
    cache.update(0, 0x204000, bytes(0x204000, 1));
    EXPECT_EQ(cache.count(), 2);
    std::vector<UInt8> expected(4096, 1);
    std::fill(expected.begin(), expected.begin() + 1024, 5);
    std::fill(expected.begin(), expected.begin() + 512, 6);
    EXPECT_EQ(cache.read(0x100000, 4096, b.md), Cache::kHit);
    EXPECT_EQ(b.data, expected);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kHit);
    EXPECT_EQ(b.data, std::vector<UInt8>(4096, 1));
    // The entry that reaches past the answer still waits for its own.
    EXPECT_EQ(cache.read(0x203000, 8192, across.md), Cache::kPending);
    cache.update(0x203000, 8192, bytes(8192, 2));
    EXPECT_EQ(cache.read(0x203000, 8192, across.md), Cache::kHit);
    EXPECT_EQ(across.data, std::vector<UInt8>(8192, 2));
}

TEST(KextReadCache, AShorterAnswerMatchesNothing) {
    Cache cache;
    Buffer b(8192);
    EXPECT_EQ(cache.read(0, 8192, b.md), Cache::kMissQueued);
    cache.update(0, 4096, bytes(4096, 1));
    EXPECT_EQ(cache.read(0, 8192, b.md), Cache::kPending);
}

TEST(KextReadCache, WritesIntoAPendingRangeWinOverTheAnswer) {
    Cache cache;
    Buffer b(8192);
    EXPECT_EQ(cache.read(0, 8192, b.md), Cache::kMissQueued);
    std::vector<UInt8> w(512, 9);
    cache.write(1024, w.size(), w.data());
    // A pending entry counts as 512 KiB long when writes are matched.
    std::vector<UInt8> far(512, 4);
    cache.write(0x7FE00, far.size(), far.data());
    cache.update(0, 0x80000, bytes(0x80000, 1));
    Buffer all(0x80000);
    EXPECT_EQ(cache.read(0, 0x80000, all.md), Cache::kHit);
    std::vector<UInt8> expected(0x80000, 1);
    std::fill(expected.begin() + 1024, expected.begin() + 1536, 9);
    std::fill(expected.begin() + 0x7FE00, expected.end(), 4);
    EXPECT_EQ(all.data, expected);
    // A write into a filled entry patches it.
    cache.write(0, w.size(), w.data());
    EXPECT_EQ(cache.read(0, 512, b.md), Cache::kHit);
    EXPECT_EQ(std::vector<UInt8>(b.data.begin(), b.data.begin() + 512), w);
}

TEST(KextReadCache, AWriteAnywhereInAWidenedAnswerWinsOverIt) {
    // A 4 KiB read answered with the daemon's widened 0x204000 bytes; a write
    // at +1 MiB and one in the answer's last page arrive while it is fetched.
    Cache cache;
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    std::vector<UInt8> mid(512, 9), tail(512, 6);
    cache.write(0x100000, mid.size(), mid.data());
    cache.write(0x204000 - 512, tail.size(), tail.data());
    cache.update(0, 0x204000, bytes(0x204000, 1));
    Buffer m(512);
    EXPECT_EQ(cache.read(0x100000, 512, m.md), Cache::kHit);
    EXPECT_EQ(m.data, mid);
    EXPECT_EQ(cache.read(0x204000 - 512, 512, m.md), Cache::kHit);
    EXPECT_EQ(m.data, tail);
    EXPECT_EQ(cache.read(0x100000 - 4096, 4096, b.md), Cache::kHit);
    EXPECT_EQ(b.data, std::vector<UInt8>(4096, 1));
}

TEST(KextReadCache, AnAnswerLongerThanWhatItsEntryWatchedIsCutToIt) {
    Cache cache;
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    std::vector<UInt8> far(512, 9);
    cache.write(0x280000, far.size(), far.data());
    cache.update(0, 0x300000, bytes(0x300000, 1));
    // Past the watched 0x204000 bytes nothing is cached (a write there may have been missed) ...
    EXPECT_EQ(cache.read(0x280000, 512, b.md), Cache::kMissQueued);
    // ... below it the answer serves.
    EXPECT_EQ(cache.read(0x204000 - 4096, 4096, b.md), Cache::kHit);
    EXPECT_EQ(b.data, std::vector<UInt8>(4096, 1));
}

TEST(KextReadCache, TheEntryThatWatchedTheLongestRangeTakesALongAnswer) {
    Cache cache;
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    Buffer big(0x300000);
    EXPECT_EQ(cache.read(0, 0x300000, big.md), Cache::kMissQueued);
    std::vector<UInt8> far(512, 9);
    cache.write(0x280000, far.size(), far.data());
    cache.update(0, 0x300000, bytes(0x300000, 1));
    EXPECT_EQ(cache.count(), 1);
    // The long reader's entry watched all of it: both readers are served, the write included.
    EXPECT_EQ(cache.read(0, 0x300000, big.md), Cache::kHit);
    std::vector<UInt8> expected(0x300000, 1);
    std::fill(expected.begin() + 0x280000, expected.begin() + 0x280000 + 512, 9);
    EXPECT_EQ(big.data, expected);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kHit);
}

TEST(KextReadCache, EvictionIsFirstInFirstOut) {
    Cache cache;
    for (int i = 0; i < 51; ++i) {
        cache.append(i * 4096ULL, 4096, bytes(4096, static_cast<UInt8>(i)));
    }
    EXPECT_EQ(cache.count(), 50);
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);  // the oldest is gone
    EXPECT_EQ(cache.read(4096, 4096, b.md), Cache::kHit);
    cache.setMaxNode(100);
    for (int i = 0; i < 60; ++i) {
        cache.append(0x1000000 + i * 4096ULL, 4096, bytes(4096, 1));
    }
    EXPECT_EQ(cache.count(), 100);
    EXPECT_EQ(cache.maxNode(), 100);
}

TEST(KextReadCache, AnEvictedPendingEntryDropsItsLateAnswer) {
    Cache cache;
    cache.setMaxNode(1);
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    cache.append(0x10000, 4096, bytes(4096, 2));               // evicts the pending entry
    cache.update(0, 4096, bytes(4096, 5));                     // dropped
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);  // the reader queues again
}

// Readers asleep in waitForAnswer with a step far longer than any test, so
// only a wake-up (or a missed wake-up, never) ends their wait.
class Sleepers {
public:
    explicit Sleepers(Cache& cache) : cache_(cache) {}
    ~Sleepers() {
        for (auto& r : readers_) {
            r.wait();
        }
    }
    // Returns once the reader sleeps.
    size_t sleepOn(UInt64 offset, UInt64 length) {
        const long before = iokit_host::sleepingThreads();
        readers_.push_back(std::async(std::launch::async, [=, this] { cache_.waitForAnswer(offset, length, 600000); }));
        EXPECT_TRUE(testbed::waitUntil([&] { return iokit_host::sleepingThreads() == before + 1; }));
        return readers_.size() - 1;
    }
    bool returned(size_t reader) {
        return testbed::waitUntil(
            [&] { return readers_[reader].wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }

private:
    Cache& cache_;
    std::vector<std::future<void>> readers_;
};

TEST(KextReadCache, AnAnswerWakesOnlyTheReadersItMayAnswer) {
    Cache cache;
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    EXPECT_EQ(cache.read(0x400000, 4096, b.md), Cache::kMissQueued);
    Sleepers sleepers(cache);
    const size_t first = sleepers.sleepOn(0x1000, 4096);
    const size_t second = sleepers.sleepOn(0x401000, 4096);
    const long asleep = iokit_host::sleepingThreads();
    long woken = iokit_host::wokenThreads();
    cache.update(0, 0x204000, bytes(0x204000, 1));
    EXPECT_EQ(iokit_host::wokenThreads() - woken, 1);
    EXPECT_TRUE(sleepers.returned(first));
    EXPECT_EQ(iokit_host::sleepingThreads(), asleep - 1);  // the reader of the other fetch sleeps on
    // An answer that matches no fetch wakes nobody.
    woken = iokit_host::wokenThreads();
    cache.update(0x800000, 4096, bytes(4096, 2));
    EXPECT_EQ(iokit_host::wokenThreads(), woken);
    cache.update(0x400000, 0x204000, bytes(0x204000, 3));
    EXPECT_EQ(iokit_host::wokenThreads() - woken, 1);
    EXPECT_TRUE(sleepers.returned(second));
    EXPECT_EQ(cache.read(0x401000, 4096, b.md), Cache::kHit);
}

TEST(KextReadCache, EveryReaderAnAnswerOrADropConcernsWakes) {
    struct Case {
        const char* name;
        UInt64 olderOffset;  // a fetch queued before the one answered
        UInt64 olderLength;
        UInt64 readerOffset;  // the reader sleeps on the older fetch
    };
    for (const Case& c : {Case{"a fetch the answer fills", 0x100000, 4096, 0x101000},
                          Case{"a fetch the answer only meets", 0x100000, 0x200000, 0x180000}}) {
        SCOPED_TRACE(c.name);
        Cache cache;
        Buffer b(4096), older(c.olderLength);
        EXPECT_EQ(cache.read(c.olderOffset, c.olderLength, older.md), Cache::kMissQueued);
        EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
        Sleepers sleepers(cache);
        const size_t reader = sleepers.sleepOn(c.readerOffset, 4096);
        const long woken = iokit_host::wokenThreads();
        cache.update(0, 0x204000, bytes(0x204000, 1));
        EXPECT_EQ(iokit_host::wokenThreads() - woken, 1);
        EXPECT_TRUE(sleepers.returned(reader));
        EXPECT_EQ(cache.read(c.readerOffset, 4096, b.md), Cache::kHit);
    }
    SCOPED_TRACE("an evicted fetch");
    Cache cache;
    cache.setMaxNode(1);
    Buffer b(4096);
    EXPECT_EQ(cache.read(0, 4096, b.md), Cache::kMissQueued);
    Sleepers sleepers(cache);
    const size_t reader = sleepers.sleepOn(0x1000, 4096);
    const long woken = iokit_host::wokenThreads();
    cache.append(0x400000, 4096, bytes(4096, 2));
    EXPECT_EQ(iokit_host::wokenThreads() - woken, 1);
    EXPECT_TRUE(sleepers.returned(reader));
    EXPECT_EQ(cache.read(0x1000, 4096, b.md), Cache::kMissQueued);
}

}  // namespace
