/*
 * Checks the bandwidth limiter's arithmetic and its real sleeping, plus the elapsed timer's state
 * before and after start. The controller gets its limits through a stub configuration that also
 * counts the callbacks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "kel/bandwidth.h"
#include "kel/elapsed-timer.h"

namespace {

// Gives constant rates, where 0 stands for unlimited, and counts how often the controller reports
// back after throttling.
class FixedConfig : public kel::BandwidthConfig {
public:
    FixedConfig(uint64_t r, uint64_t w) : read(r), write(w) {}
    uint64_t getReadBytesPerSecond() override { return read; }
    uint64_t getWriteBytesPerSecond() override { return write; }
    void returnReadSpeed() override { ++readReturns; }
    void returnWriteSpeed() override { ++writeReturns; }
    uint64_t read, write;
    int readReturns = 0, writeReturns = 0;
};

TEST(BandwidthTest, SleepEstimateTable) {
    // Times are in microseconds: 1000 bytes at 1000 a second need 1000000, and 400000 already
    // elapsed leaves 600000. The last row would wrap 64 bits if the bytes were simply multiplied
    // by a million.
    struct {
        uint64_t bytes, rate, elapsed, expect;
    } cases[] = {
        {1000, 0, 0, 0},
        {1000, 1000, 0, 1000000},
        {1000, 1000, 400000, 600000},
        {1000, 1000, 2000000, 0},
        {500, 1000, 0, 500000},
        {10000, 1000, 0, 1000000},  // capped at one second
        {std::numeric_limits<uint64_t>::max(), 1, 0, 1000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kel::sleepTimeEstimate(c.bytes, c.rate, c.elapsed), c.expect);
}

TEST(BandwidthTest, ChunkIsCutToOneSecondOfBytes) {
    kel::BandwidthController ctl;
    EXPECT_EQ(ctl.controlReadSize(8192), 8192u);
    FixedConfig cfg(1000, 0);
    ctl.setBandwidthConfig(&cfg);
    EXPECT_EQ(ctl.controlReadSize(8192), 1000u);
    EXPECT_EQ(ctl.controlReadSize(10), 10u);
    EXPECT_EQ(ctl.controlWriteSize(8192), 8192u);  // write unlimited
    // Removing the configuration lifts the limit again, and must happen without a crash on the
    // null pointer.
    ctl.setBandwidthConfig(nullptr);
    EXPECT_EQ(ctl.controlReadSize(8192), 8192u);
    EXPECT_FALSE(ctl.abort());
}

TEST(BandwidthTest, ThrottleSleepsForTheRestOfTheShare) {
    kel::BandwidthController ctl;
    FixedConfig cfg(10000, 0);
    ctl.setBandwidthConfig(&cfg);
    auto t0 = std::chrono::steady_clock::now();
    ctl.handleAfterRead(1000);  // 1000 bytes at 10000 B/s: a tenth of a second
    auto took = std::chrono::steady_clock::now() - t0;
    // Set slightly below the computed 100 ms to leave some slack; there is no upper bound, since a
    // busy machine may oversleep.
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_EQ(cfg.readReturns, 1);
    // Unlimited direction: no sleep, no callback.
    ctl.handleAfterWrite(1000000);
    EXPECT_EQ(cfg.writeReturns, 0);
}

TEST(ElapsedTimerTest, NeverStartedIsLargest) {
    kel::ElapsedTimer t;
    EXPECT_EQ(t.usElapsed(), std::numeric_limits<uint64_t>::max());
    t.start();
    // The generous ten seconds only has to show that start() replaced the maximum value.
    EXPECT_LT(t.usElapsed(), 10000000u);
}

}  // namespace
