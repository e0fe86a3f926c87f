// The road of one read through a block device, case by case: zeros, the
// bitmap, the read cache, the queue and its limit, answers, holds, write
// protect, the large-write drop, dummy mode and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kext_harness.h"

using namespace kexttest;

namespace {

// Plays both ends of one 16 MiB block device: blockIo issues reads and writes as the storage side,
// while client stands for the daemon that pops queued requests and answers them by device number,
// offset and data. A read that can be served neither as zeros nor from the cache blocks its thread
// until an answer, dummy mode or removal ends it, so such reads run on their own threads. Cases
// wait on queuedCount or the cache count before they pop or answer, because a thread's start says
// nothing about how far its read has come. Futures from std::async wait in their destructors, so a
// case must end its readers before it returns.
class KextReadPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(client.open(), kIOReturnSuccess);
        // The number must be 1: the cases pass it literally to answer, to the selectors that take
        // a device, and to kernel.device. If any assertion here fails, gtest skips the test body
        // but still runs TearDown.
        ASSERT_EQ(client.add("path", kSize), 1);
        device = kernel.device(1);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        // Null when SetUp stopped before fetching the device. The release pairs with
        // kernel.device(1); cases that fetch further devices release those themselves.
        if (device != nullptr) {
            device->setDummy();  // releases any reader a failed case left waiting
            device->release();
        }
    }

    // std::launch::async forces a real thread. A deferred task would run only at get(), and a case
    // waiting for the request to be queued would wait in vain. Offset and length are captured by
    // value because the caller's loop variables may be gone when the thread reads them.
    std::future<IoResult> readAsync(uint64_t offset, uint64_t length) {
        return std::async(std::launch::async, [=, this] { return blockIo(device, true, offset, length); });
    }
    // Runs `io` on its own thread and returns once `tid` names that thread.
    template <class Io>
    std::future<IoResult> ioAsync(std::atomic<pid_t>& tid, Io io) {
        // The thread writes tid by reference, so callers declare it before the future and it
        // outlives the wait in the future's destructor. Zero means the thread has not started;
        // returning earlier would hand waitUntilBlocked an id that names no thread.
        auto result = std::async(std::launch::async, [&tid, io] {
            tid = testbed::currentThreadId();
            return io();
        });
        EXPECT_TRUE(testbed::waitUntil([&] { return tid.load() != 0; }));
        return result;
    }
    // Pops once and returns the (offset, length) of each read record.
    std::vector<std::pair<uint64_t, uint64_t>> popReads() {
        // Records lie back to back: a 28-byte header with the device at 0, the request id at 4,
        // type at 8, offset at 12 and length at 20. A type 1 record is followed by its data. With
        // a read record first and a 512-byte write second, the write starts at 28 and the next
        // record at 28 + 28 + 512 = 568.
        std::vector<std::pair<uint64_t, uint64_t>> reads;
        CallResult popped = client.pop();
        EXPECT_EQ(popped.ret, kIOReturnSuccess);
        for (size_t at = 0; popped.scalars[0] == 1 && at + 28 <= popped.out.size();) {
            // An all-zero header marks the end of the records in a buffer that is larger than its
            // contents. A read at offset 0 is not mistaken for it, since its device number is not
            // zero.
            if (std::all_of(popped.out.begin() + at, popped.out.begin() + at + 28, [](uint8_t b) { return b == 0; })) {
                break;
            }
            // Qualified because the loop's own variable `at` hides the helper of that name.
            const uint32_t type = kexttest::at<uint32_t>(popped.out, at + 8);
            const uint64_t offset = kexttest::at<uint64_t>(popped.out, at + 12);
            const uint64_t length = kexttest::at<uint64_t>(popped.out, at + 20);
            if (type == 0) {
                reads.emplace_back(offset, length);
            }
            at += 28 + (type == 1 ? length : 0);
        }
        return reads;
    }
    // The cast wraps each value modulo 256, so pattern(4, 5) is 5, 18, 31, 44 and the sequence
    // repeats after 256 bytes. Different seeds differ at every position, which tells one answer's
    // bytes from another's.
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i] = static_cast<uint8_t>(seed + i * 13);
        }
        return v;
    }
    // The header sits at byte 4096 and the bits follow at 4108, after its 12 bytes. There is one
    // bit per block of blockSize bytes, lowest bit first, so {0x80} marks block 7 alone.
    void setBitmap(int32_t blockSize, const std::vector<uint8_t>& bits) {
        std::vector<uint8_t> buf(4108, 0);
        UsedBitmapHeader h{1, blockSize, static_cast<int32_t>(bits.size())};
        std::memcpy(buf.data() + 4096, &h, sizeof(h));
        buf.insert(buf.end(), bits.begin(), bits.end());
        ASSERT_EQ(client.call(FunctionIndexSetUsedBitmap, {}, buf.data(), buf.size()).ret, kIOReturnSuccess);
    }

    // Room for five reads kApart apart, the last starting at 0x840000. kApart itself is 0xC000
    // more than the 0x204000 bytes a short read's fetch may cover, so such reads each need a
    // request of their own.
    static constexpr uint64_t kSize = 0x1000000;  // 16 MiB
    // Reads this far apart do not lie inside one another's fetch.
    static constexpr uint64_t kApart = 0x210000;
    // Declared before client, whose initializer uses kernel.main. Members are built in this order
    // and destroyed in reverse, so the client goes first.
    KernelHarness kernel;
    Client client{kernel.main, 0};
    com_tarvelon_stowmere_blockdevice_v2* device = nullptr;
};

TEST_F(KextReadPath, DummyModeAnswersZerosAndQueuesNothing) {
    ASSERT_EQ(client.call(FunctionIndexSetDeviceDummy, {1}).ret, kIOReturnSuccess);
    // Runs on the test's own thread. Nobody would answer a queued read here, so the fact that the
    // call returns already shows that it never waited for the daemon.
    IoResult r = blockIo(device, true, 8192, 4096);
    EXPECT_EQ(r.ret, kIOReturnSuccess);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.count, 4096u);
    EXPECT_EQ(r.data, std::vector<uint8_t>(4096, 0));
    IoResult w = blockIo(device, false, 0, 4096, pattern(4096, 1));
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(device->queuedCount(), 0);
}

TEST_F(KextReadPath, UnusedBlocksReadAsZerosThenHitTheCache) {
    setBitmap(65536, std::vector<uint8_t>(32, 0));  // 16 MiB / 64 KiB = 256 bits, all unused
    // 0x20000 / 65536 is block 2, whose bit is clear. The zeros also leave one entry in the cache,
    // yet the repeated read is still settled by the bitmap, as the log shows.
    IoResult r = blockIo(device, true, 0x20000, 8192);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.data, std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(device->queuedCount(), 0);
    EXPECT_EQ(device->readCache().count(), 1);
    IoResult again = blockIo(device, true, 0x20000, 8192);
    EXPECT_EQ(again.completions, 1);
    EXPECT_EQ(device->queuedCount(), 0);
    CallResult log = client.call(FunctionIndexGetRequestLog, {}, nullptr, 0, 0, 16000);
    // Every read's first round asks the bitmap: both are zeros from it, neither went to the daemon.
    EXPECT_EQ(at<uint32_t>(log.out, 0), (1u << 16) | 2u);
    // Log records are 32 bytes each, so this is the first word of the second read's record.
    EXPECT_EQ(at<uint32_t>(log.out, 32), (1u << 16) | 2u);
}

TEST_F(KextReadPath, WithoutABitmapEveryBlockIsUsed) {
    auto reader = readAsync(0, 4096);
    // Popping before the reader has queued its request would return nothing. Queuing is the last
    // step the reader takes before it sleeps, which makes the count the signal to go on.
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    EXPECT_EQ(popReads(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4096}}));
    const auto data = pattern(4096, 5);
    ASSERT_EQ(client.answer(1, 0, data), kIOReturnSuccess);
    IoResult r = reader.get();
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.data, data);
}

TEST_F(KextReadPath, BitmapEdgeIsJudgedByTheBitmapAndBeyondIsLogged) {
    // 16 MiB in 2 MiB blocks: 8 bits, one byte; only block 7 holds data.
    setBitmap(0x200000, {0x80});
    // 0xC00000 / 0x200000 = 6, and bit 6 of 0x80 is clear. The read at 0xE00000 falls in block 7,
    // whose bit is set, so that one has to be fetched.
    IoResult unused = blockIo(device, true, 0xC00000, 0x80000);  // block 6 only
    EXPECT_EQ(unused.completions, 1);
    EXPECT_EQ(device->queuedCount(), 0);
    auto used = readAsync(0xE00000, 512);  // block 7, the last the bitmap covers (end = length x 8)
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    popReads();
    ASSERT_EQ(client.answer(1, 0xE00000, pattern(512, 1)), kIOReturnSuccess);
    EXPECT_EQ(used.get().data, pattern(512, 1));
    // One block more is beyond the bitmap: logged, and treated as used.
    auto beyond = readAsync(0x1000000, 512);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    // Read once, straight after the request appears in the queue, so the line has to be logged
    // before the request is queued. 16777216 is 0x1000000, which would be block 8, and the length
    // is the bitmap's size in bytes.
    const auto lines = iokit_host::logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("request block 16777216 512 is greater than that in bitmap (length 1)\n")),
              lines.end());
    // No answer is given for this read; dummy mode ends it, and without that get() would block.
    ASSERT_EQ(client.call(FunctionIndexSetDeviceDummy, {1}).ret, kIOReturnSuccess);
    EXPECT_EQ(beyond.get().completions, 1);
}

TEST_F(KextReadPath, CacheHitsInsideAnAnsweredRange) {
    auto first = readAsync(0, 4096);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    popReads();
    const auto data = pattern(65536, 9);
    ASSERT_EQ(client.answer(1, 0, data), kIOReturnSuccess);  // a merged answer, longer than the read
    EXPECT_EQ(first.get().data, std::vector<uint8_t>(data.begin(), data.begin() + 4096));
    // Bytes 4096 to 12288 lie within the 65536 answered, although the read that caused the fetch
    // asked for only the first 4096. The later miss starts at 117 * 512 = 59904 and ends at 70144,
    // past the cached range, and partial overlap is not enough for a hit.
    IoResult hit = blockIo(device, true, 4096, 8192);
    EXPECT_EQ(hit.data, std::vector<uint8_t>(data.begin() + 4096, data.begin() + 12288));
    EXPECT_EQ(device->queuedCount(), 0);
    // Past the answered range: a miss that queues.
    auto miss = readAsync(60000 / 512 * 512, 10240);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    ASSERT_EQ(client.call(FunctionIndexSetDeviceDummy, {1}).ret, kIOReturnSuccess);
    EXPECT_EQ(miss.get().completions, 1);
}

TEST_F(KextReadPath, TwoReadsOfOneRangeShareOneRequest) {
    auto a = readAsync(8192, 4096);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    auto b = readAsync(8192, 4096);
    // The first read alone already makes this entry, so the wait does not show that b has arrived.
    // Either order works: b waits on the pending entry or hits the filled one, and in both cases
    // it adds no request.
    ASSERT_TRUE(testbed::waitUntil([&] { return device->readCache().count() == 1; }));
    EXPECT_EQ(popReads().size(), 1u);
    const auto data = pattern(4096, 3);
    ASSERT_EQ(client.answer(1, 8192, data), kIOReturnSuccess);
    EXPECT_EQ(a.get().data, data);
    EXPECT_EQ(b.get().data, data);
    EXPECT_EQ(device->queuedCount(), 0);
}

// The fetch at 0x10000 covers 0x204000 bytes and so ends at 0x214000. The last read in the list
// ends exactly there, and several are longer than the 4096 bytes first asked for, so what counts
// is the range the fetch covers and not the length of the request.
TEST_F(KextReadPath, ReadsInsideOneFetchShareItsAnswer) {
    auto first = readAsync(0x10000, 4096);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    // Overlapping and adjacent reads inside what the daemon answers for the first.
    const std::vector<std::pair<uint64_t, uint64_t>> inside{
        {0x10000, 4096},   {0x10000, 0x20000}, {0x11000, 0x1000},           {0x12000, 0x40000},
        {0x100000, 0x800}, {0x100800, 0x800},  {0x10000 + 0x203000, 0x1000}};
    std::vector<std::future<IoResult>> readers;
    for (auto [offset, length] : inside) {
        readers.push_back(readAsync(offset, length));
    }
    EXPECT_EQ(popReads(), (std::vector<std::pair<uint64_t, uint64_t>>{{0x10000, 4096}}));
    const auto data = pattern(0x204000, 21);  // the widened answer
    ASSERT_EQ(client.answer(1, 0x10000, data), kIOReturnSuccess);
    EXPECT_EQ(first.get().data, std::vector<uint8_t>(data.begin(), data.begin() + 4096));
    for (size_t i = 0; i < inside.size(); ++i) {
        // The answer starts at 0x10000, so a read at 0x12000 finds its first byte 0x2000 into
        // data.
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(inside[i].first - 0x10000);
        EXPECT_EQ(readers[i].get().data,
                  std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(inside[i].second)))
            << "read at " << inside[i].first;
    }
    EXPECT_EQ(device->queuedCount(), 0);  // none of them asked the daemon again
    EXPECT_EQ(device->readCache().count(), 1);
}

TEST_F(KextReadPath, AFetchThatNeverAnswersReleasesEveryReadWaitingOnIt) {
    // The daemon gives up on a NAS read by removing the device or, before an
    // unmount, by dummy mode: every read waiting on that fetch ends, once.
    struct Case {
        const char* name;
        uint32_t selector;
        IOReturn ret;
        int completions;
    };
    // Each way out gives one outcome per read: removal returns an error and completes nothing,
    // dummy mode returns success and completes once with zeros. A caller that saw both an error
    // and a completion would finish the same request twice.
    for (const Case& c : {Case{"removal", FunctionIndexRemove, kIOReturnNotAttached, 0},
                          Case{"dummy", FunctionIndexSetDeviceDummy, kIOReturnSuccess, 1}}) {
        SCOPED_TRACE(c.name);
        // Each case adds its own device, because removal and dummy mode are lasting; the fixture's
        // device keeps number 1.
        const int id = client.add(c.name, kSize);
        ASSERT_GT(id, 1);
        com_tarvelon_stowmere_blockdevice_v2* dev = kernel.device(id);
        ASSERT_NE(dev, nullptr);
        std::vector<std::future<IoResult>> readers;
        readers.push_back(std::async(std::launch::async, [=] { return blockIo(dev, true, 0, 4096); }));
        ASSERT_TRUE(testbed::waitUntil([&] { return dev->queuedCount() == 1; }));
        for (const auto& range :
             std::vector<std::pair<uint64_t, uint64_t>>{{0, 4096}, {0, 0x10000}, {0x1000, 0x800}, {0x200000, 0x4000}}) {
            const uint64_t offset = range.first;
            const uint64_t length = range.second;
            readers.push_back(std::async(std::launch::async, [=] { return blockIo(dev, true, offset, length); }));
        }
        // The later readers need not be asleep yet. One that arrives after the call meets a
        // removed or dummy device and ends with the same result as one released from its wait. The
        // last range ends at 0x204000, the edge of the fetch.
        ASSERT_EQ(client.call(c.selector, {static_cast<uint64_t>(id)}).ret, kIOReturnSuccess);
        for (auto& reader : readers) {
            ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            IoResult r = reader.get();
            EXPECT_EQ(r.ret, c.ret);
            EXPECT_EQ(r.completions, c.completions);
            if (c.completions == 1) {
                EXPECT_EQ(r.data, std::vector<uint8_t>(r.data.size(), 0));
            }
        }
        dev->setDummy();
        dev->release();
    }
}

TEST_F(KextReadPath, AFourthReadWaitsForAQueueSlot) {
    std::vector<std::future<IoResult>> readers;
    for (uint64_t i = 0; i < 4; ++i) {
        readers.push_back(readAsync(i * kApart, 4096));
    }
    // Both counts are needed: four cache entries show that every read has got as far as its
    // pending entry, while only three requests fit in the queue. Waiting for the queue alone could
    // end before the fourth read had started.
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 3 && device->readCache().count() == 4; }));
    EXPECT_EQ(device->queuedCount(), 3);  // the fourth holds its request until a slot frees
    auto first = popReads();
    EXPECT_EQ(first.size(), 3u);
    // Popping frees the slots, without any answer being given, and the fourth request moves in.
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    auto second = popReads();
    ASSERT_EQ(second.size(), 1u);
    first.insert(first.end(), second.begin(), second.end());
    // The threads queue in no fixed order, so the seed comes from the popped offset: 0x420000 /
    // kApart = 2 gives the data that reader 2 expects.
    for (auto [offset, length] : first) {
        ASSERT_EQ(client.answer(1, offset, pattern(length, static_cast<uint8_t>(offset / kApart))), kIOReturnSuccess);
    }
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(readers[i].get().data, pattern(4096, static_cast<uint8_t>(i)));
    }
}

TEST_F(KextReadPath, AnAnswerMatchingNoReadIsDropped) {
    auto reader = readAsync(0, 8192);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    popReads();
    // Shorter than the waiting read: no match, dropped, still success.
    EXPECT_EQ(client.answer(1, 0, pattern(4096, 1)), kIOReturnSuccess);
    // At another offset: dropped too.
    EXPECT_EQ(client.answer(1, 512, pattern(8192, 1)), kIOReturnSuccess);
    // Both answers returned success, so only the reader's continued sleep shows that they were
    // dropped. A match needs the same offset and at least the read's length; the answer at 512
    // overlaps most of the read but starts elsewhere.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    const auto data = pattern(8192, 2);
    ASSERT_EQ(client.answer(1, 0, data), kIOReturnSuccess);
    EXPECT_EQ(reader.get().data, data);
}

TEST_F(KextReadPath, WritesDuringAFetchArePatchedIntoTheAnswer) {
    auto reader = readAsync(0, 8192);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    popReads();
    const auto written = pattern(1024, 77);
    // The write falls at bytes 2048 to 3072 of the range while its fetch is outstanding, and
    // completes without waiting for the daemon. The answer below still carries the old bytes
    // there, so taking it unpatched would undo a write already reported as done.
    ASSERT_EQ(blockIo(device, false, 2048, 1024, written).completions, 1);
    auto answer = pattern(8192, 1);
    ASSERT_EQ(client.answer(1, 0, answer), kIOReturnSuccess);
    std::copy(written.begin(), written.end(), answer.begin() + 2048);
    EXPECT_EQ(reader.get().data, answer);
    EXPECT_EQ(blockIo(device, true, 0, 8192).data, answer);  // the cache holds the patched bytes
}

TEST_F(KextReadPath, GlobalHoldKeepsReadsBackUntilReleased) {
    ASSERT_EQ(client.call(FunctionIndexSetBlocking).ret, kIOReturnSuccess);
    std::atomic<pid_t> tid{0};
    auto reader = ioAsync(tid, [this] { return blockIo(device, true, 0, 4096); });
    // Asleep in the hold: a read let through would have queued before it slept.
    ASSERT_TRUE(testbed::waitUntilBlocked(tid));
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(device->queuedCount(), 0);
    // The same call without arguments ends the hold, so calls must stay paired: an extra one would
    // put the hold back.
    ASSERT_EQ(client.call(FunctionIndexSetBlocking).ret, kIOReturnSuccess);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    popReads();
    ASSERT_EQ(client.answer(1, 0, pattern(4096, 4)), kIOReturnSuccess);
    EXPECT_EQ(reader.get().completions, 1);
}

TEST_F(KextReadPath, WriteHoldKeepsWritesBack) {
    ASSERT_EQ(client.call(FunctionIndexSetWriteBlocking).ret, kIOReturnSuccess);
    std::atomic<pid_t> tid{0};
    auto writer = ioAsync(tid, [this] { return blockIo(device, false, 0, 512, pattern(512, 1)); });
    // Asleep in the hold: a write let through never sleeps, it completes at once.
    ASSERT_TRUE(testbed::waitUntilBlocked(tid));
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(client.call(FunctionIndexSetWriteBlocking).ret, kIOReturnSuccess);
    EXPECT_EQ(writer.get().completions, 1);
    // Completion does not mean that the daemon has the data: the finished write still sits in the
    // queue until it is popped.
    EXPECT_EQ(device->queuedCount(), 1);
}

TEST_F(KextReadPath, WriteProtectIsReported) {
    ASSERT_EQ(client.add("ro", 0x100000, true), 2);
    com_tarvelon_stowmere_blockdevice_v2* ro = kernel.device(2);
    ASSERT_NE(ro, nullptr);
    bool on = false;
    ro->reportWriteProtection(&on);
    EXPECT_TRUE(on);
    // `on` is still true from the other device, so the check below also shows that the method
    // stores false and does not merely leave the value alone.
    device->reportWriteProtection(&on);
    EXPECT_FALSE(on);
    ro->release();
}

TEST_F(KextReadPath, LargeWriteDropOnlySkipsZeros) {
    SetAllZeroSkip on{1, 1, {}};
    ASSERT_EQ(client.call(FunctionIndexSetAllZeroSkip, {}, &on, sizeof(on)).ret, kIOReturnSuccess);
    struct Case {
        uint64_t length;
        bool zeros;
        int queued;
    };
    // 1 MiB of zeros is dropped, 512 bytes less is queued, and so is 1 MiB that holds other bytes.
    // The dropped write still completes with its full count, so the writer sees no difference.
    const Case cases[] = {{0x100000, true, 0}, {0x100000 - 512, true, 1}, {0x100000, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> data = c.zeros ? std::vector<uint8_t>(c.length, 0) : pattern(c.length, 1);
        IoResult w = blockIo(device, false, 0, c.length, data);
        EXPECT_EQ(w.completions, 1);
        EXPECT_EQ(w.count, c.length);
        EXPECT_EQ(device->queuedCount(), c.queued);
        // Empties the queue so that the next case's count starts at 0. The buffer must hold the
        // largest record, 28 bytes plus 1 MiB; with a smaller one pop would keep returning 2,
        // leave the record queued and never end the loop.
        while (client.pop(0x200000).scalars[0] != 0) {}
    }
}

TEST_F(KextReadPath, AQueuedWriteLargerThanTheBufferAsksForItsSize) {
    ASSERT_EQ(blockIo(device, false, 0, 8192, pattern(8192, 1)).completions, 1);
    // Status 2 puts the needed size, 28 + 8192 = 8220, in the first word and leaves the request
    // queued, so a caller can retry with a buffer of that size and lose nothing. A buffer of
    // exactly that size is enough.
    CallResult small = client.pop(5000);
    EXPECT_EQ(small.scalars[0], 2u);
    EXPECT_EQ(at<uint32_t>(small.out, 0), 28u + 8192u);
    EXPECT_EQ(device->queuedCount(), 1);
    CallResult exact = client.pop(28 + 8192);
    EXPECT_EQ(exact.scalars[0], 1u);
    EXPECT_EQ(std::vector<uint8_t>(exact.out.begin() + 28, exact.out.end()), pattern(8192, 1));
    EXPECT_EQ(device->queuedCount(), 0);
}

TEST_F(KextReadPath, PopsAlternateBetweenDevices) {
    ASSERT_EQ(client.add("second", 0x100000), 2);
    com_tarvelon_stowmere_blockdevice_v2* other = kernel.device(2);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 2; ++i) {
        blockIo(device, false, i * 4096, 4096, pattern(4096, 1));
        blockIo(other, false, i * 4096, 4096, pattern(4096, 2));
    }
    std::vector<uint32_t> order;
    for (;;) {
        // A record takes 28 + 4096 = 4124 bytes and the buffer has 4224, so a second one never
        // fits. Each pop therefore shows one turn, and the order 1, 2, 1, 2 shows that a device
        // with more waiting does not keep the turn.
        CallResult p = client.pop(28 + 4096 + 100);  // room for one record each time
        if (p.scalars[0] == 0) {
            break;
        }
        order.push_back(at<uint32_t>(p.out, 0));
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 1, 2}));
    other->release();
}

TEST_F(KextReadPath, RequestIdsCountUpPerDevice) {
    for (int i = 0; i < 3; ++i) {
        blockIo(device, false, 0, 512, pattern(512, 1));
    }
    CallResult p = client.pop();
    // Each record is 28 + 512 = 540 bytes, so the ids lie at 4, 544 and 1084.
    EXPECT_EQ(at<uint32_t>(p.out, 4), 0u);
    EXPECT_EQ(at<uint32_t>(p.out, 4 + 540), 1u);
    EXPECT_EQ(at<uint32_t>(p.out, 4 + 1080), 2u);
}

TEST_F(KextReadPath, RequestIdsWrapAfter999999) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "a million requests through one thread: nothing for the thread checker, and a minute under it";
#endif
    const std::vector<uint8_t> data(512, 1);
    std::vector<uint32_t> ids;
    // 1000002 writes use the ids 0 to 999999 once and then 0 and 1 again. They go in batches of
    // three, the number of queue slots, and each batch is popped on this same thread before the
    // next, so no write has to wait for a slot.
    for (uint32_t done = 0; done < 1000002;) {
        for (int i = 0; i < 3 && done < 1000002; ++i, ++done) {
            blockIo(device, false, 0, 512, data);
        }
        CallResult p = client.pop(8192);
        for (size_t at = 0; at + 28 <= p.out.size() && kexttest::at<uint32_t>(p.out, at) != 0; at += 28 + 512) {
            const uint32_t id = kexttest::at<uint32_t>(p.out, at + 4);
            // Keeps only the ids next to the wrap, so the list compared at the end has six entries
            // and not a million.
            if (id <= 1 || id >= 999998) {
                ids.push_back(id);
            }
        }
        // Keep the request log short, as the daemon's reader does.
        while (done % 3000 == 0 &&
               kexttest::at<uint32_t>(client.call(FunctionIndexGetRequestLog, {}, nullptr, 0, 0, 16000).out, 0) !=
                   0xFFFFFFFFu) {}
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 999998, 999999, 0, 1}));
}

TEST_F(KextReadPath, DummyModeReleasesAWaitingRead) {
    auto reader = readAsync(0, 4096);
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    // The request was never popped or answered. The waiting read ends as a successful read of
    // zeros, not as an error.
    ASSERT_EQ(client.call(FunctionIndexSetDeviceDummy, {1}).ret, kIOReturnSuccess);
    IoResult r = reader.get();
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.status, kIOReturnSuccess);
    EXPECT_EQ(r.data, std::vector<uint8_t>(4096, 0));
}

TEST_F(KextReadPath, RemovalWhileReadsWaitFailsThemOnce) {
    std::vector<std::future<IoResult>> readers;
    for (uint64_t i = 0; i < 5; ++i) {
        readers.push_back(readAsync(i * kApart, 4096));
    }
    // Of five reads, three have queued their requests and two wait for a slot. The cache count
    // covers both kinds, so removal is tested against sleepers in either place.
    ASSERT_TRUE(testbed::waitUntil([&] { return device->readCache().count() == 5; }));
    ASSERT_EQ(client.call(FunctionIndexRemove, {1}).ret, kIOReturnSuccess);
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        IoResult r = reader.get();
        EXPECT_EQ(r.ret, kIOReturnNotAttached);
        EXPECT_EQ(r.completions, 0);  // the storage driver completes it with the error, once
    }
    // The fixture's reference keeps the object usable after removal. The read returns at once on
    // the test's own thread and does not wait for a daemon.
    EXPECT_EQ(blockIo(device, true, 0, 512).ret, kIOReturnNotAttached);
    // A late answer for the removed device is refused.
    EXPECT_EQ(client.answer(1, 0, pattern(4096, 1)), kIOReturnBadArgument);
}

TEST_F(KextReadPath, OneGibibyteReportsItsLastBlock) {
    ASSERT_EQ(client.add("big", 1ULL << 30), 2);
    com_tarvelon_stowmere_blockdevice_v2* big = kernel.device(2);
    ASSERT_NE(big, nullptr);
    UInt64 last = 0;
    big->reportMaxValidBlock(&last);
    // 2^30 / 512 = 2097152 blocks, and the last one is numbered from zero.
    EXPECT_EQ(last, 2097151u);
    UInt64 capacity = 0;
    EXPECT_EQ(big->doGetFormatCapacities(&capacity, 1), 1u);
    EXPECT_EQ(capacity, 1ULL << 30);
    // A null array with room for 0 asks how many capacities there are; a real array with room for
    // 0 reports that none were stored.
    EXPECT_EQ(big->doGetFormatCapacities(nullptr, 0), 1u);
    EXPECT_EQ(big->doGetFormatCapacities(&capacity, 0), 0u);
    EXPECT_STREQ(big->getVendorString(), "TarvDisk");
    EXPECT_STREQ(big->getRevisionString(), "1.0");
    EXPECT_STREQ(big->getAdditionalDeviceInfoString(), "BlockDevice");
    UInt64 blockSize = 0;
    big->reportBlockSize(&blockSize);
    EXPECT_EQ(blockSize, 512u);
    big->release();
}

}  // namespace
