/*
 * Tests the mutex and condition variable wrappers with real threads, looking for mutual exclusion
 * and for a Wait that gives up the mutex while sleeping and holds it again on return. Plain
 * variables are touched under the mutex while threads compete for it; flags that are polled
 * without it are atomic. The waits follow the usual pattern: change the condition under the mutex,
 * signal, and recheck it in a loop.
 */
#include "lib/wrapper/condition-variable-wrapper.h"
#include "lib/wrapper/mutex-lock-wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testbed/support/wait.h"

namespace {

TEST(WrapperTest, WaitReleasesAndRetakesTheMutex) {
    MutexLockWrapper mutex;
    ConditionVariableWrapper cond;
    bool ready = false;
    bool waiting = false;
    std::atomic<bool> waiterHolds{false};
    std::atomic<bool> released{false};
    std::atomic<bool> otherGotLock{false};

    std::thread waiter([&] {
        EXPECT_EQ(mutex.Lock(), 0);
        waiting = true;
        // Rechecked in a loop because a condition variable may wake without a signal.
        while (!ready) {
            EXPECT_EQ(cond.Wait(mutex), 0);
        }
        waiterHolds = true;
        // Hold the mutex until told; the other thread must block meanwhile.
        while (!released) {
            std::this_thread::yield();
        }
        // Checked before unlocking; afterwards the other thread could rightly have the mutex.
        EXPECT_FALSE(otherGotLock.load());
        EXPECT_EQ(mutex.UnLock(), 0);
    });

    // Take the mutex once the waiter is inside Wait, change the state, signal.
    for (;;) {
        EXPECT_EQ(mutex.Lock(), 0);
        // The waiter sets this flag under the mutex and next lets go of it inside Wait. Reading
        // true here therefore means it is already waiting, and the signal cannot be lost.
        bool inWait = waiting;
        if (inWait) {
            ready = true;
            EXPECT_EQ(cond.Signal(), 0);
        }
        EXPECT_EQ(mutex.UnLock(), 0);
        if (inWait) {
            break;
        }
        std::this_thread::yield();
    }

    while (!waiterHolds) {
        std::this_thread::yield();
    }
    std::atomic<pid_t> otherId{0};
    std::thread other([&] {
        // Published before Lock, because the thread cannot report anything once it is blocked.
        otherId = testbed::currentThreadId();
        mutex.Lock();
        otherGotLock = true;
        mutex.UnLock();
    });
    // The other thread sleeps in Lock: it found the mutex held.
    EXPECT_TRUE(testbed::waitUntil([&] { return otherId.load() != 0; }));
    EXPECT_TRUE(testbed::waitUntilBlocked(otherId));
    EXPECT_FALSE(otherGotLock.load());
    // Set only after the blocked state was observed; any earlier, the other thread might never
    // have had to wait.
    released = true;
    waiter.join();
    other.join();
    EXPECT_TRUE(otherGotLock.load());
}

TEST(WrapperTest, BroadcastWakesEveryWaiter) {
    MutexLockWrapper mutex;
    ConditionVariableWrapper cond;
    bool go = false;
    int waiting = 0;
    int woken = 0;
    int inside = 0;
    int maxInside = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            mutex.Lock();
            ++waiting;
            while (!go) {
                cond.Wait(mutex);
            }
            // Plain counters are enough, since Wait returns with the mutex held. If two waiters
            // ran this part at once, maxInside could reach 2.
            ++inside;
            maxInside = std::max(maxInside, inside);
            ++woken;
            --inside;
            mutex.UnLock();
        });
    }
    // Wait until all three are waiting, then one Broadcast.
    for (;;) {
        mutex.Lock();
        // The count is read under the mutex, so 3 means that each waiter has released it in Wait
        // and the broadcast reaches them all.
        bool all = waiting == 3;
        if (all) {
            go = true;
            EXPECT_EQ(cond.Broadcast(), 0);
        }
        mutex.UnLock();
        if (all) {
            break;
        }
        std::this_thread::yield();
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(maxInside, 1);  // each held the mutex alone
}

TEST(WrapperTest, LockHoldsTheMutexUntilUnLock) {
    MutexLockWrapper mutex;
    // Whether another thread can take the wrapped mutex right now.
    auto takenElsewhere = [&mutex] {
        bool taken = false;
        // A separate thread is needed because try_lock on a standard mutex the caller already
        // holds is undefined. Joining at once makes the plain bool safe to read.
        std::thread([&] {
            taken = mutex.ReturnMutex().try_lock();
            // Given back at once, or the Lock that follows in the test would block forever.
            if (taken) mutex.ReturnMutex().unlock();
        }).join();
        return taken;
    };
    EXPECT_TRUE(takenElsewhere());
    EXPECT_EQ(mutex.Lock(), 0);
    EXPECT_FALSE(takenElsewhere());
    EXPECT_EQ(mutex.UnLock(), 0);
    EXPECT_TRUE(takenElsewhere());
}

TEST(WrapperTest, MutexExcludesConcurrentIncrements) {
    MutexLockWrapper mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                EXPECT_EQ(mutex.Lock(), 0);
                // fetch_add returns the earlier count, so anything but 0 means another thread was
                // inside too.
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                // Read, give the other threads a chance, write: without the
                // lock this loses increments.
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                inside.fetch_sub(1);
                EXPECT_EQ(mutex.UnLock(), 0);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    // 4 threads times 2000 rounds; a lost update would leave the total lower.
    EXPECT_EQ(counter, 8000);
}

}  // namespace
