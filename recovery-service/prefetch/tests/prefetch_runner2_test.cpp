// The prefetcher: its timers, segments, chunk plan, bitmap sizes and the
// checks of the NAS's used-range list as tables; then PrefetchRunner2
// against the simulated NAS (an image computed from the offset) and the
// simulated Mac (the container's free space): streaming in order with the
// unused ranges skipped, the barrier, local lookups without NAS traffic,
// early misses, the space limits, a dropped channel and an opening that is
// refused or never answered.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "recovery-service/prefetch/prefetch-runner2.h"
#include "recovery-service/prefetch/recycle-timer.h"
#include "recovery-service/prefetch/used-ranges.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/nas-account.h"
#include "testbed/support/simulated-mac.h"
#include "testbed/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Segment = PrefetchRunner2::PrefetchSegment;
using testbed::ImageRange;

// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the environment, so nothing here deletes it; SetUp() reads its certificates.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("prefetch-test"));

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t k10GiB = 0x280000000;

// ---- tables

class FakeClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(m_at.load()));
    }
    void advance(std::chrono::seconds s) { m_at += s.count(); }
    Recovery::Clock clock() {
        return [this] { return now(); };
    }

private:
    // Starts at one hour because a BasicTimer counts its first period from the clock's origin:
    // 3600 s is already past a period of 1200 s.
    std::atomic<long long> m_at{3600};  // seconds
};

TEST(PrefetchTimers, ChecksFollowFibonacciAndStartOverAfterAReset) {
    FakeClock fake;
    Recovery::RecycleTimer timer(Recovery::RecycleTimer::RECYCLE, fake.clock());
    std::vector<int> expiries;
    // Eighty seconds are enough to see the 21 s gap twice, from 33 to 54 and from 54 to 75, which
    // shows that the period stops growing at the end of the table.
    for (int second = 1; second <= 80; ++second) {
        fake.advance(1s);
        if (timer.timeout()) expiries.push_back(second);
    }
    // Gaps 1, 1, 2, 3, 5, 8, 13, then 21 for good.
    EXPECT_EQ(expiries, (std::vector<int>{1, 2, 4, 7, 12, 20, 33, 54, 75}));
    timer.reset();
    // The reset happens at second 80 and counts from there with a period of 1 s, so the timer is
    // not expired at once but is one second later.
    EXPECT_FALSE(timer.timeout());
    fake.advance(1s);
    EXPECT_TRUE(timer.timeout());
    // A type other than RECYCLE gets period 0, which timeout() reports as expired on each call
    // without moving on to a longer period.
    Recovery::RecycleTimer never(Recovery::RecycleTimer::NONE, fake.clock());
    EXPECT_TRUE(never.timeout());
    EXPECT_TRUE(never.timeout());
}

TEST(PrefetchTimers, KeepAliveTimerExpiresOncePerPeriodFromTheClocksOrigin) {
    FakeClock fake;  // reads one hour: past the first period already
    Recovery::BasicTimer timer(1200, fake.clock());
    EXPECT_TRUE(timer.timeout());
    // The first expiry moved the last expiry to 3600 s, so the next is due at 4800 s. The refused
    // calls in between must not move it, or the step from 1199 s to 1200 s would not expire.
    EXPECT_FALSE(timer.timeout());
    fake.advance(1199s);
    EXPECT_FALSE(timer.timeout());
    fake.advance(1s);
    EXPECT_TRUE(timer.timeout());
    timer.reset();
    fake.advance(600s);
    EXPECT_FALSE(timer.timeout());
}

struct SegmentRow {
    std::string name;
    uint64_t disk;
    std::vector<std::pair<uint64_t, uint64_t>> segments;  // offset, length (attributes 1 then 2)
};
// GoogleTest finds PrintTo by argument-dependent lookup and prints the row's name in failures
// instead of a dump of its bytes.
void PrintTo(const SegmentRow& r, std::ostream* os) { *os << r.name; }

class PrefetchSegments : public ::testing::TestWithParam<SegmentRow> {};

// The segments cut the disk at 10 GiB, but chunks are not cut there. 10 GiB is 5080 chunks of
// 2113536 bytes plus 655360 bytes, so chunk 5081 ends 1458176 bytes past 10 GiB if the disk is
// that long. The second segment still starts at exactly 10 GiB, so both plans cover that stretch.
TEST_P(PrefetchSegments, FirstTenGiBThenTheRestChunkedToTheDisksEnd) {
    const SegmentRow& row = GetParam();
    const auto segments = PrefetchRunner2::segments(0, row.disk);
    ASSERT_EQ(segments.size(), row.segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].offset, row.segments[i].first);
        EXPECT_EQ(segments[i].length, row.segments[i].second);
        EXPECT_EQ(segments[i].attribute, int(i) + 1);
        const auto plan = PrefetchRunner2::chunkPlan(segments[i], row.disk);
        ASSERT_FALSE(plan.empty());
        EXPECT_EQ(plan.front().first, segments[i].offset);
        // Each chunk starts where the one before it ends, so a plan has neither gaps nor overlaps
        // within its segment.
        for (size_t c = 1; c < plan.size(); ++c)
            EXPECT_EQ(plan[c].first, plan[c - 1].first + plan[c - 1].second);
        for (const auto& chunk : plan)
            EXPECT_LE(chunk.second, PrefetchRunner2::kChunk);
        const uint64_t end = plan.back().first + plan.back().second;
        EXPECT_GE(end, segments[i].offset + segments[i].length);
        EXPECT_LE(end, row.disk);
        // The first segment's last chunk runs past 10 GiB when there is more disk.
        if (i == 0 && segments.size() == 2) {
            // With a disk of 10 GiB + 1 the last chunk is clipped to the disk and runs past by
            // that single byte, which still satisfies this check.
            EXPECT_GT(end, k10GiB);
        }
        if (i + 1 == segments.size()) {
            EXPECT_EQ(end, row.disk);
        }
    }
    EXPECT_EQ(segments[0].str(),
              "[offset, length, attribute] = [0, " + std::to_string(row.segments[0].second) + ", 1]");
}

// The sizes sit on both sides of the 10 GiB cut: a disk of exactly 10 GiB has one segment, and one
// more byte adds a second segment of length 1.
INSTANTIATE_TEST_SUITE_P(
    Disks, PrefetchSegments,
    ::testing::Values(SegmentRow{"Disk153GiB", 0x2640000000, {{0, k10GiB}, {k10GiB, 0x2640000000 - k10GiB}}},
                      SegmentRow{"Disk8GiB", 8 * kGiB, {{0, 8 * kGiB}}},
                      SegmentRow{"Exactly10GiB", k10GiB, {{0, k10GiB}}},
                      SegmentRow{"OneBytePast10GiB", k10GiB + 1, {{0, k10GiB}, {k10GiB, 1}}},
                      SegmentRow{"OddSize", 5 * kGiB + 12345, {{0, 5 * kGiB + 12345}}}),
    [](const ::testing::TestParamInfo<SegmentRow>& i) { return i.param.name; });

// The bound itself, 2457 GiB, still uses 4096-byte blocks: one bitmap byte covers 32 KiB, which
// gives 80510976 bytes. One byte more switches to 16384-byte blocks at 128 KiB per bitmap byte,
// 20127744 bytes, plus one for the block that holds the last byte of the disk.
TEST(PrefetchBitmap, BlockSizeGrowsAboveTheLargeDiskBound) {
    const BitmapInfo small = PrefetchRunner2::newBitmap(0x26640000000);
    EXPECT_EQ(small.block_size, 4096u);
    EXPECT_EQ(small.byte_count, 0x26640000000 / 4096 / 8);
    const BitmapInfo large = PrefetchRunner2::newBitmap(0x26640000000 + 1);
    EXPECT_EQ(large.block_size, 16384u);
    EXPECT_EQ(large.byte_count, 0x26640000000 / 16384 / 8 + 1);
}

struct RangeRow {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> list;
    int result;
    std::vector<std::pair<uint64_t, uint64_t>> used_blocks;  // [first, end) block ranges set
};
void PrintTo(const RangeRow& r, std::ostream* os) { *os << r.name; }

class PrefetchUsedRanges : public ::testing::TestWithParam<RangeRow> {};

TEST_P(PrefetchUsedRanges, AreClippedToTheDiskOrRefusedWhole) {
    const RangeRow& row = GetParam();
    // The last 100 bytes need a block of their own, number 64, and the 65 bits round up to 9
    // bytes.
    const uint64_t disk = 64 * 4096 + 100;  // 65 blocks, 9 bytes of bitmap
    BitmapInfo bitmap = PrefetchRunner2::newBitmap(disk);
    ASSERT_EQ(bitmap.byte_count, 9u);
    PObject list(PObject::array_type{});
    for (const auto& [offset, length] : row.list) {
        PObject entry;
        entry["offset"] = offset;
        entry["length"] = length;
        list.asArray().push_back(entry);
    }
    EXPECT_EQ(markUsedRangeList(list, disk, bitmap), row.result);
    // All 72 bits of the 9 bytes are compared, so the 7 bits behind the last block must stay clear
    // too.
    std::vector<bool> want(72, false);
    for (const auto& [first, end] : row.used_blocks)
        for (uint64_t b = first; b < end; ++b)
            want[b] = true;
    for (uint64_t b = 0; b < 72; ++b)
        EXPECT_EQ(bitmap.test(b), want[b]) << "block " << b;
}

// A partly used block counts as used: 100 bytes at 8192 set block 2. In the Wrapping row 4096 +
// UINT64_MAX would overflow to 4095, and the range must reach to the disk's end instead. The
// refused rows show that blocks marked before the bad entry stay set, so after -1 the bitmap must
// not be read as the NAS's list. An entry of length 0 takes no part in the order check, which is
// why {4096, 0} may stand before {0, 4096}.
INSTANTIATE_TEST_SUITE_P(
    Lists, PrefetchUsedRanges,
    ::testing::Values(RangeRow{"InOrder", {{0, 4096}, {8192, 100}, {20 * 4096, 4096}}, 0, {{0, 1}, {2, 3}, {20, 21}}},
                      RangeRow{"Touching", {{0, 4096}, {4096, 4096}}, 0, {{0, 2}}},
                      RangeRow{"RunsPastTheDisk", {{60 * 4096, 100 * 4096}}, 0, {{60, 65}}},
                      RangeRow{"BeyondTheDisk", {{0, 4096}, {70 * 4096, 4096}, {uint64_t(1) << 62, 1}}, 0, {{0, 1}}},
                      RangeRow{"Wrapping", {{4096, UINT64_MAX}}, 0, {{1, 65}}},
                      RangeRow{"Overlapping", {{0, 8192}, {4096, 8192}}, -1, {{0, 2}}},
                      RangeRow{"Unsorted", {{8192, 4096}, {0, 4096}}, -1, {{2, 3}}},
                      RangeRow{"ZeroLengthSkipped", {{4096, 0}, {0, 4096}}, 0, {{0, 1}}}),
    [](const ::testing::TestParamInfo<RangeRow>& i) { return i.param.name; });

TEST(PrefetchUsedRangesShape, AnEntryWithoutNumbersRefusesTheList) {
    BitmapInfo bitmap = PrefetchRunner2::newBitmap(kMiB);
    PObject list(PObject::array_type{});
    PObject entry;
    // The offset is a string, so the entry is refused although its text reads as a number. A list
    // that is not an array is refused in the same way below.
    entry["offset"] = "0";
    entry["length"] = uint64_t(4096);
    list.asArray().push_back(entry);
    EXPECT_EQ(markUsedRangeList(list, kMiB, bitmap), -1);
    EXPECT_EQ(markUsedRangeList(PObject("x"), kMiB, bitmap), -1);
}

// ---- against the simulated NAS and Mac

class PrefetchNas : public ::testing::Test {
protected:
    // The data manager is a singleton that outlives each test, so its state is set back here
    // before a runner reads it. Encryption stays off on purpose: TLS on the opening must then come
    // from the password alone.
    void SetUp() override {
        m_mac =
            std::make_unique<testbed::SimulatedMac>(testbed::SimulatedMac::sourceFile("testbed/mac/states/intel.json"));
        ASSERT_TRUE(m_mac->ok());
        testbed::SimNas::Options options;
        options.cert_path = testbed::CertEnvironment::certs->localhost.cert_path;
        options.key_path = testbed::CertEnvironment::certs->localhost.key_path;
        m_nas = std::make_unique<testbed::SimNas>(options);
        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        data.resetRestoreData();
        data.setRecoveryCancel(false);
        data.setRunningTaskId(7);
        data.setEncryptedTransfer(false);
        m_context = RecoveryContext::create();
        m_context->setImageName("img");
        m_context->setSourceContainerSize(100 * kGiB);
        m_start = std::chrono::steady_clock::now();
    }
    // The runner goes first, while the NAS still answers and the fixture's members still exist for
    // its thread. m_nas can be null, because GoogleTest calls TearDown() even when an assertion in
    // SetUp() failed early.
    void TearDown() override {
        stopRunner();
        if (m_nas) m_nas->stop();
        ConnectionManager::getInstance().clearConnectionInfo();
        RecoveryDataManager::getInstance().resetRestoreData();
    }
    // To be called before startRunner(): it installs the image service, starts the NAS and points
    // the connections at its port. m_image stays behind as the reference for expectedSends() and
    // lookup().
    void serve(uint64_t disk, std::vector<ImageRange> used, testbed::ImageFaults faults = {}) {
        m_image = testbed::NasImage::Computed(disk, std::move(used));
        m_images = testbed::ImageService::install(*m_nas, {{"img", m_image}}, faults);
        ASSERT_EQ(m_nas->start(), 0);
        testbed::useSimulatedNas(m_nas->port());
    }
    // A clock 100 times faster than the steady clock: the free-space checks
    // come every 10 to 210 ms.
    Recovery::Clock fastClock() {
        // Elapsed time is scaled from a fixed start, so 10 ms of real time read as one second on
        // the runner's timers. The start is captured by value, so the clock does not depend on the
        // fixture.
        const auto t0 = m_start;
        return [t0] { return t0 + (std::chrono::steady_clock::now() - t0) * 100; };
    }
    // How the runner is built: by id then setContext and init (as the server
    // read stage does), with the context, or with the image's facts at once.
    enum class Built { ById, WithContext, AtOnce };
    void startRunner(uint64_t disk, unsigned timeout = 10, int keepAlive = PrefetchRunner2::kKeepAlivePeriod,
                     Built built = Built::ById) {
        if (built == Built::AtOnce)
            m_runner = std::make_unique<PrefetchRunner2>(0, 0, disk, "img", sparsePath(), "disk1");
        else if (built == Built::WithContext)
            m_runner = std::make_unique<PrefetchRunner2>(0, m_context);
        else
            m_runner = std::make_unique<PrefetchRunner2>(0);
        PrefetchRunner2::Tuning tuning;
        // Only the runner's timers use the fast clock. The stream measures its idle time with
        // time(), in real seconds.
        tuning.clock = fastClock();
        tuning.step = 20ms;
        tuning.timeout = timeout;
        tuning.keep_alive_period = keepAlive;
        m_runner->setTuning(tuning);
        if (built != Built::WithContext) m_runner->setContext(m_context);
        if (built != Built::AtOnce) m_runner->init(0, disk, "img", sparsePath(), "disk1");
        // Registered before the thread starts, so the count is already up when run() begins.
        // Otherwise barrierReleased() could see 0 before the runner had done anything.
        m_runner->setBarrier(&m_barrier);
        m_ended = false;
        m_thread = std::thread([this] {
            m_runner->run();
            m_ended = true;
        });
    }
    // The runner is stopped but not destroyed, so a test can still look up ranges and read its
    // statistics afterwards. TearDown() calls this again, which is why the join is guarded by
    // joinable().
    void stopRunner() {
        if (!m_runner) return;
        m_runner->halt();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string sparsePath() const { return m_mac->root() + "/tarv-sparse.img"; }
    bool barrierReleased(std::chrono::milliseconds limit = 30s) {
        return testbed::waitUntil([&] { return m_barrier.count() == 0; }, limit, 5ms);
    }
    std::vector<PObject> sends() const {
        std::vector<PObject> out;
        for (const auto& r : m_nas->requests())
            if (r.request["type"].asString() == "send") out.push_back(r.request);
        return out;
    }
    // What the runner must send, (offset, length) in order: the used data of
    // each chunk, clipped to the chunk, the pieces that touch joined up to
    // the longest read within a segment; nothing of the ranges without data.
    std::vector<std::pair<uint64_t, uint64_t>> expectedSends(uint64_t disk, uint64_t below = UINT64_MAX) const {
        // Worked example, 20 MiB used at 5 GiB: that offset lies 327680 bytes into a chunk, so the
        // first piece has 1785856 bytes, followed by nine whole chunks and 163840 bytes. Joined up
        // to the longest read of 8454144 bytes they make three reads of 8126464, 8454144 and
        // 4390912 bytes.
        std::vector<std::pair<uint64_t, uint64_t>> reads;
        for (const Segment& s : PrefetchRunner2::segments(0, disk)) {
            // A read is never joined with one of the segment before, even where the two touch.
            const size_t segmentStart = reads.size();
            for (const auto& [p, c] : PrefetchRunner2::chunkPlan(s, disk)) {
                // Chunks are chosen by where they start, so with `below` at 10 GiB the chunk that
                // crosses the border is still included.
                if (p >= below) continue;
                for (const ImageRange& r : m_image.used) {
                    // No record is kept of bytes already read, so a used range inside the 1458176
                    // bytes after 10 GiB, which both segments plan, would be listed twice. The
                    // images of these tests have no data there.
                    const uint64_t from = std::max(p, r.offset), to = std::min(p + c, r.offset + r.length);
                    if (from >= to) continue;
                    if (reads.size() > segmentStart && reads.back().first + reads.back().second == from &&
                        reads.back().second + (to - from) <= PrefetchRunner2::kLongestRead)
                        reads.back().second += to - from;
                    else
                        reads.emplace_back(from, to - from);
                }
            }
        }
        return reads;
    }
    // 1 with the image's bytes, 0 not ready, -1 failure.
    int lookup(uint64_t offset, uint64_t length) {
        Interval interval(offset, offset + length);
        const int rc = m_runner->prefetchData(interval);
        if (rc == 1) {
            // The expected bytes are computed from the image, not remembered from the NAS's
            // answers, so a range stored at the wrong offset shows up as a mismatch.
            std::vector<char> want(length);
            m_image.read(offset, length, want.data());
            EXPECT_EQ(std::memcmp(want.data(), interval.bytes(), length), 0) << "bytes at " << offset;
        }
        return rc;
    }
    // Sets the free space to a share of the container's ceiling, which the periodic check reads:
    // in the tests below 0.09 makes it give space back and 0.015 makes it stop.
    void setFreeShare(double share) {
        Json::Value state = m_mac->state();
        const uint64_t ceiling = state["containers"][0]["capacity_ceiling"].asUInt64();
        state["containers"][0]["capacity_free"] = Json::UInt64(uint64_t(double(ceiling) * share));
        m_mac->setState(state);
    }
    uint64_t allocated() const {
        struct stat st {};
        // st_blocks counts units of 512 bytes that are really allocated, so the holes of the
        // sparse file are left out, unlike in st_size. A file that is gone counts as 0.
        return ::stat(sparsePath().c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
    }

    std::unique_ptr<testbed::SimulatedMac> m_mac;
    std::unique_ptr<testbed::SimNas> m_nas;
    std::shared_ptr<testbed::ImageService> m_images;
    testbed::NasImage m_image;
    std::shared_ptr<RecoveryContext> m_context;
    std::chrono::steady_clock::time_point m_start;
    fieldkeep::Barrier m_barrier;
    std::unique_ptr<PrefetchRunner2> m_runner;
    std::thread m_thread;
    std::atomic<bool> m_ended{false};
};

TEST_F(PrefetchNas, StreamsUsedChunksInOrderReleasesTheBarrierAfterTheFirstSegmentAndAnswersLocally) {
    const uint64_t disk = 12 * kGiB;
    serve(disk, {{0, 8 * kMiB},
                 {3 * kGiB, 4 * kMiB},
                 {5 * kGiB, 20 * kMiB},
                 {10 * kGiB + 64 * kMiB, 8 * kMiB},
                 {disk - 4 * kMiB, 4 * kMiB}});
    startRunner(disk);
    ASSERT_TRUE(barrierReleased());
    // Released only once every used chunk of the first 10 GiB was fetched.
    const auto first = expectedSends(disk, k10GiB);
    // At least, not exactly: the second segment may already be streaming by the time the requests
    // are counted.
    EXPECT_GE(sends().size(), first.size());
    const auto all = expectedSends(disk);
    ASSERT_TRUE(testbed::waitUntil([&] { return sends().size() >= all.size(); }, 30s, 5ms));
    // Let the stream run on idle; no further chunk goes out.
    const auto s = sends();
    ASSERT_EQ(s.size(), all.size());
    uint64_t asked = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i]["offset"].asUInt64(), all[i].first) << i;
        EXPECT_EQ(s[i]["length"].asUInt64(), all[i].second) << i;
        EXPECT_EQ(s[i]["image_name"].asString(), "img");
        EXPECT_LE(s[i]["length"].asUInt64(), PrefetchRunner2::kLongestRead) << i;
        asked += s[i]["length"].asUInt64();
    }
    // A used range across chunk borders is one read, a longer one is cut at
    // the longest read, and only used bytes are asked for.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0]["offset"].asUInt64(), 0u);
    EXPECT_EQ(s[0]["length"].asUInt64(), 8 * kMiB);
    EXPECT_EQ(s[1]["offset"].asUInt64(), 3 * kGiB);
    EXPECT_EQ(s[1]["length"].asUInt64(), 4 * kMiB);
    uint64_t used = 0;
    for (const ImageRange& r : m_image.used)
        used += r.length;
    EXPECT_EQ(asked, used);
    // One read each for the ranges at 0, at 3 GiB, behind 10 GiB and at the disk's end, and three
    // for the 20 MiB at 5 GiB.
    EXPECT_EQ(all.size(), 7u);
    // Answers are written behind the reads on another thread, so the last request on the NAS does
    // not mean the last byte is in the file. The size and the lookups below need this wait.
    EXPECT_TRUE(testbed::waitUntil([&] { return m_runner->stat().write_stat.total_count == int(all.size()); }));
    // Only what was written takes space.
    EXPECT_LT(allocated(), 64 * kMiB);

    // Lookups: inside used ranges, in ranges without data, and one ending exactly at the disk's end.
    const size_t before = sends().size();
    EXPECT_EQ(lookup(4096, 4096), 1);
    // The range starts off a block border and still lies inside the 4 MiB of used data, so the
    // answer must be cut to the byte.
    EXPECT_EQ(lookup(3 * kGiB + 100, 3 * kMiB), 1);
    EXPECT_EQ(lookup(5 * kGiB, 2 * kMiB), 1);  // no data: zeros
    EXPECT_EQ(lookup(disk - kMiB, kMiB), 1);
    EXPECT_EQ(lookup(disk - 512, 1024), 0);  // past the end: never from the file
    EXPECT_EQ(sends().size(), before);
    const CacheStat stat = m_runner->stat();
    // The lookup past the disk's end is counted as a read but not as a hit, hence 4 of 5.
    EXPECT_EQ(stat.read_stat.total_count, 5);
    EXPECT_EQ(stat.read_stat.hit_count, 4);

    stopRunner();
    EXPECT_FALSE(std::filesystem::exists(sparsePath()));
    // After the stop the answer is -1, no longer 0: the file is gone, so nothing can become ready
    // later.
    EXPECT_EQ(lookup(4096, 4096), -1);
    bool closed = false;
    for (const auto& r : m_nas->requests())
        closed |= r.request.hasMember("close");
    EXPECT_TRUE(closed);
    // The opening carried the password, so it went over TLS.
    for (const auto& r : m_nas->requests()) {
        // setEncryptedTransfer(false) is in force here, so TLS can only come from the rule about
        // passwords in prepareImageStream().
        if (r.request.hasMember("password")) {
            EXPECT_TRUE(r.tls) << r.action;
        }
    }
}

TEST_F(PrefetchNas, ADiskUnderTenGiBReleasesTheBarrierWhenItsOnlySegmentIsDone) {
    const uint64_t disk = 8 * kGiB;
    serve(disk, {{0, 4 * kMiB}, {disk - 2 * kMiB, 2 * kMiB}});
    startRunner(disk);
    ASSERT_TRUE(barrierReleased());
    EXPECT_EQ(sends().size(), expectedSends(disk).size());
    // Looked up without a wait: when the barrier opens, the last range of the segment must already
    // be in the file, not merely received.
    EXPECT_EQ(lookup(disk - 4096, 4096), 1);
}

TEST_F(PrefetchNas, FreeSpaceGivesBackServedAndMissedRangesThenStopsAndDeletesTheFile) {
    const uint64_t disk = 12 * kGiB;
    const uint64_t late = 10 * kGiB + 64 * kMiB;
    testbed::ImageFaults slow;
    // The delay keeps the prefetcher busy in the first segment long enough for the early lookup
    // behind 10 GiB to find nothing.
    slow.delay_ms = 100;
    serve(disk, {{0, 8 * kMiB}, {late, 8 * kMiB}}, slow);
    startRunner(disk);
    ASSERT_TRUE(testbed::waitUntil([&] { return m_runner->isOpened(); }, 30s, 1ms));
    // Asked for before the prefetcher got there: missed, and remembered.
    ASSERT_EQ(lookup(late, 4096), 0);
    const int chunks = int(expectedSends(disk).size());
    ASSERT_TRUE(testbed::waitUntil([&] { return m_runner->stat().write_stat.total_count >= chunks; }, 60s, 5ms));
    // A served range may be given back later, so this lookup prepares the next step: it marks 1
    // MiB outside the reserved segment as used up.
    ASSERT_TRUE(testbed::waitUntil([&] { return lookup(late + 4 * kMiB, kMiB) == 1; }, 10s, 5ms));  // served
    EXPECT_EQ(lookup(kMiB, 4096), 1);                                                               // served, reserved
    const uint64_t full = allocated();
    ASSERT_GE(full, 16 * kMiB);

    setFreeShare(0.09);
    // One MiB less is enough to show the effect, since the served range alone is that large. The
    // check runs on the fast clock, so even its longest period of 21 s passes in 210 ms.
    ASSERT_TRUE(testbed::waitUntil([&] { return allocated() + kMiB <= full; }, 20s, 5ms));
    // Given back: the served range and the early miss; the first 10 GiB stay.
    EXPECT_EQ(lookup(late + 4 * kMiB, 4096), 0);
    EXPECT_EQ(lookup(late, 4096), 0);
    EXPECT_EQ(lookup(kMiB, 4096), 1);
    // Giving space back must not end the runner; only the lower threshold, crossed next, does.
    EXPECT_FALSE(m_ended.load());

    setFreeShare(0.015);
    // The runner ends by itself here, without halt(), and removes its file on the way out.
    ASSERT_TRUE(testbed::waitUntil([&] { return m_ended.load(); }, 20s, 5ms));
    EXPECT_FALSE(std::filesystem::exists(sparsePath()));
    EXPECT_EQ(lookup(kMiB, 4096), -1);
}

TEST_F(PrefetchNas, AChannelDroppedMidStreamIsReopenedAndTheBytesStayRight) {
    const uint64_t disk = 8 * kGiB;
    testbed::ImageFaults faults;
    // Up to four reads are sent ahead, so the drop can hit reads that were sent but not answered.
    // They must be sent again on the new channel, and no answer may be stored under the wrong
    // offset.
    faults.drop_after_answers = 2;
    // Four reads: the channel drops after the second answer.
    serve(disk, {{0, 4 * kMiB}, {8 * kMiB, 4 * kMiB}, {16 * kMiB, 4 * kMiB}, {24 * kMiB, 4 * kMiB}}, faults);
    startRunner(disk);
    ASSERT_TRUE(barrierReleased());
    EXPECT_GE(m_images->streamsOpened(), 2);
    // The walk covers the 4 MiB gaps between the used ranges as well; they are answered locally
    // although no read was sent for them.
    for (uint64_t at = 0; at < 28 * kMiB; at += kMiB)
        EXPECT_EQ(lookup(at, kMiB), 1) << at;
}

struct OpeningRow {
    std::string name;
    bool never_answers;
    int64_t refuse_code;
};
void PrintTo(const OpeningRow& r, std::ostream* os) { *os << r.name; }

class PrefetchOpening : public PrefetchNas, public ::testing::WithParamInterface<OpeningRow> {};

TEST_P(PrefetchOpening, RefusedOrUnansweredReleasesTheBarrierKeepsRetryingAndStopsAtOnce) {
    const OpeningRow& row = GetParam();
    testbed::ImageFaults faults;
    faults.refuse_code = row.refuse_code;
    serve(8 * kGiB, {{0, 4 * kMiB}}, faults);
    if (row.never_answers) m_nas->on("image_restore", testbed::NasBehaviour::NoAnswer());
    // A timeout of 1 s lets the opening that gets no answer fail quickly, so the barrier opens
    // well within the 20 s allowed.
    startRunner(8 * kGiB, 1);
    // The restore goes on without waiting for a channel that does not open.
    ASSERT_TRUE(barrierReleased(20s));
    if (!row.never_answers) {
        EXPECT_TRUE(testbed::waitUntil([&] { return m_images->openings() >= 2; }, 20s, 5ms));
    }
    EXPECT_FALSE(m_runner->isOpened());
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // Prefetching only speeds the restore up, so its failure must neither cancel the restore nor
    // leave an error in its result, not even when the refusal is the one named for a cancel.
    EXPECT_FALSE(data.isRecoveryCancel());
    EXPECT_FALSE(data.getRestoreResult().hasMember("error"));
    const auto t0 = std::chrono::steady_clock::now();
    stopRunner();
    // The stop may fall into an opening attempt or into the pause between two attempts, and both
    // have to end early.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(sends().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, PrefetchOpening,
                         ::testing::Values(OpeningRow{"Refused", false, 0x3002},
                                           OpeningRow{"RefusedAsCancelled", false, 0x3001},
                                           OpeningRow{"NeverAnswered", true, 0}),
                         [](const ::testing::TestParamInfo<OpeningRow>& i) { return i.param.name; });

TEST_F(PrefetchNas, AStopDuringALongReadEndsTheRunnerAndReleasesTheBarrier) {
    testbed::ImageFaults faults;
    // The answer would take 60 s and the timeout is 90 s, so neither can end the read within the 5
    // s allowed below; only the abort set by halt() can.
    faults.delay_ms = 60000;
    serve(8 * kGiB, {{0, 4 * kMiB}}, faults);
    startRunner(8 * kGiB, 90);
    ASSERT_TRUE(testbed::waitUntil([&] { return !sends().empty(); }, 20s, 5ms));
    EXPECT_EQ(m_barrier.count(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    stopRunner();
    // The channel looks at its abort flag every 3 s while it waits for bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Whoever waits on the barrier has to be let go by a stop too, although the first segment was
    // never finished.
    EXPECT_EQ(m_barrier.count(), 0);
    EXPECT_FALSE(std::filesystem::exists(sparsePath()));
}

TEST_F(PrefetchNas, TheKeepAliveSharesTheChannelWithTheReadsOneExchangeAtATime) {
    // Every chunk is slow, so keep-alives are tried while reads are in flight;
    // only once the channel has been idle for 4 s does one go out.
    const uint64_t disk = 8 * kGiB;
    testbed::ImageFaults slow;
    slow.delay_ms = 50;
    serve(disk, {{0, 16 * kMiB}, {disk - 2 * kMiB, 2 * kMiB}}, slow);
    // A keep-alive period of 1 s on the fast clock means a try about every 10 ms of real time, so
    // many tries meet a channel that is busy or was used just before.
    startRunner(disk, 10, 1);
    ASSERT_TRUE(barrierReleased());
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) {
            Interval interval(0, 4096);
            // The result is ignored. The lookups only add load from a second thread, and as they
            // are answered without the NAS they do not keep the channel from falling idle.
            m_runner->prefetchData(interval);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto alives = [&] {
        int n = 0;
        for (const auto& r : m_nas->requests())
            n += r.request.hasMember("alive") ? 1 : 0;
        return n;
    };
    // The 4 s of idle time are real seconds, so the limit has to be well above them.
    EXPECT_TRUE(testbed::waitUntil([&] { return alives() >= 1; }, 20s, 10ms));
    reading = false;
    reader.join();
    // Every message on the stream got its own answer: the bytes stayed right.
    EXPECT_EQ(sends().size(), expectedSends(disk).size());
    for (uint64_t at = 0; at < 16 * kMiB; at += 4 * kMiB)
        EXPECT_EQ(lookup(at, 4 * kMiB), 1);
    EXPECT_EQ(lookup(disk - 2 * kMiB, 2 * kMiB), 1);
}

TEST_F(PrefetchNas, AShortAnswerIsNeverKeptAsReadyBytes) {
    const uint64_t disk = 8 * kGiB;
    testbed::ImageFaults faults;
    // The 4 MiB go out as one read, so this single short answer spoils all of it: no part may
    // become ready, neither its start nor the end of its first chunk.
    faults.short_answer_at = 1;  // one byte less than asked
    serve(disk, {{0, 4 * kMiB}}, faults);
    startRunner(disk);
    // The segment ends at the bad answer; the barrier opens and the range stays with the NAS.
    ASSERT_TRUE(barrierReleased());
    EXPECT_EQ(lookup(0, 4096), 0);
    EXPECT_EQ(lookup(PrefetchRunner2::kChunk - 4096, 4096), 0);
    EXPECT_EQ(m_runner->stat().write_stat.total_count, 0);
}

// A file-size limit of the process stands in for a volume that fills up:
// writes past it fail (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes) {
        // Ignored before the limit is set, because the default action of SIGXFSZ ends the process.
        // With the signal ignored, a write past the limit fails with EFBIG. The limit holds for
        // all threads and files of the process.
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limited = m_saved;
        // Only the soft limit is lowered, so the destructor can raise it again without privileges.
        limited.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        // The limit is lifted before the signal handler comes back, so no write can run into the
        // limit while the default action is in force.
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_signal);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    void (*m_signal)(int) = SIG_DFL;
    bool m_ok = false;
};

TEST_F(PrefetchNas, AChunkThatCannotBeWrittenStopsThePrefetcherAndReadsGoToTheNas) {
    const uint64_t disk = 8 * kGiB;
    testbed::ImageFaults slow;
    slow.delay_ms = 300;  // the limit is in place before the first answer comes
    serve(disk, {{64 * kMiB, 8 * kMiB}}, slow);
    startRunner(disk);
    // The sparse file must be open before the limit is set: the test is about a failed write of an
    // answer, not about a failed creation of the file.
    ASSERT_TRUE(testbed::waitUntil([&] { return m_runner->isOpened(); }, 30s, 1ms));
    {
        // The used data starts at 64 MiB, so just its first 4096 bytes fit under the limit and the
        // first answer cannot be written in full. The block ends once the runner has, which lifts
        // the limit for the checks that follow.
        FileSizeLimit limit(64 * kMiB + 4096);
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(testbed::waitUntil([&] { return m_ended.load(); }, 30s, 5ms));
    }
    // Not fetched again and thrown away: the reads in flight went over the channel, then the prefetcher ended.
    EXPECT_GE(sends().size(), 1u);
    EXPECT_LE(sends().size(), PrefetchRunner2::kReadsInFlight);
    // A failed write has to open the barrier as well, or the restore would wait for a prefetcher
    // that has ended.
    EXPECT_EQ(m_barrier.count(), 0);
    EXPECT_FALSE(std::filesystem::exists(sparsePath()));
    EXPECT_EQ(lookup(64 * kMiB, 4096), -1);
}

class PrefetchBuilt : public PrefetchNas, public ::testing::WithParamInterface<int> {};

TEST_P(PrefetchBuilt, EachConstructorGivesARunnerThatStreamsAndAnswersLocally) {
    const uint64_t disk = 8 * kGiB;
    serve(disk, {{0, 4 * kMiB}, {disk - 4 * kMiB, 4 * kMiB}});
    // The parameters 0, 1 and 2 are cast to Built, so their order, and the names given below, must
    // follow that enum.
    startRunner(disk, 10, PrefetchRunner2::kKeepAlivePeriod, static_cast<Built>(GetParam()));
    ASSERT_TRUE(barrierReleased());
    EXPECT_EQ(sends().size(), expectedSends(disk).size());
    EXPECT_EQ(lookup(disk - 4096, 4096), 1);
    EXPECT_EQ(lookup(4096, 4096), 1);
}

INSTANTIATE_TEST_SUITE_P(Constructors, PrefetchBuilt, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == 0 ? "ById" : i.param == 1 ? "WithContext" : "AtOnce");
                         });

}  // namespace
