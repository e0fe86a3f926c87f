/*
 * Checks that a waiter is held until the last signal, and that a stoppable wait can give up
 * earlier.
 */
#include "recovery-service/file/barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using fieldkeep::Barrier;

TEST(BarrierTest, WaitEndsOnlyWhenEveryRegisteredThreadSignalled) {
    Barrier barrier;
    barrier.increase(1);
    barrier.increase(2);
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        barrier.wait();
        released = true;
    });
    barrier.signal(1);
    EXPECT_EQ(barrier.count(), 1);
    // Holds however the threads are scheduled, since one registration is still open.
    EXPECT_FALSE(released.load());
    barrier.signal(2);
    waiter.join();
    EXPECT_TRUE(released.load());
}

TEST(BarrierTest, StoppableWaitEndsOnStopWithoutRelease) {
    Barrier barrier;
    barrier.increase(1);
    std::atomic<bool> stop{false};
    std::thread stopper([&] { stop = true; });
    // Nothing notifies the barrier here, so the stop is noticed through the 5 ms step.
    EXPECT_FALSE(barrier.waitUntilReleasedOr([&] { return stop.load(); }, std::chrono::milliseconds(5)));
    stopper.join();
    barrier.signal(1);
    EXPECT_TRUE(barrier.waitUntilReleasedOr([] { return false; }));
}
