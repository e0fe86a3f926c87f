/*
 * Checks that stopping a runner ends its loop promptly, both before run starts and while it loops
 * on another thread.
 */
#include "recovery-service/runner/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testbed/support/wait.h"

namespace {

class CountingRunner : public Runner {
public:
    CountingRunner() : Runner(7) {}
    void run() override {
        while (isRunning()) {
            ++loops;
            sleepFor(1);
        }
    }
    std::atomic<int> loops{0};
};

TEST(RunnerTest, StopEndsTheLoopWithinAStep) {
    CountingRunner stopped;
    EXPECT_TRUE(stopped.stop());   // it was running
    EXPECT_FALSE(stopped.stop());  // a second stop finds it stopped
    // Already stopped, so run returns without a single pass.
    stopped.run();
    EXPECT_EQ(stopped.loops.load(), 0);
    EXPECT_EQ(stopped.getRunnerId(), 7);

    CountingRunner r;
    std::thread t([&]() { r.run(); });
    testbed::waitUntil([&] { return r.loops.load() >= 1; });  // stopped while it loops
    const auto start = std::chrono::steady_clock::now();
    r.stop();
    t.join();
    // sleepFor tests the flag between one-second steps, so the join may take about 1000 ms; 1500
    // leaves room for scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_GE(r.loops.load(), 1);
    EXPECT_FALSE(r.isRunning());
}

}  // namespace
