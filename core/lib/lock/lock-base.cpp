/*
 * Repeats TryLock until it succeeds or the budget is used up, counting fixed 5 ms steps rather
 * than reading a clock.
 */
#include "core/lib/lock/lock-base.h"

#include <chrono>
#include <thread>

namespace stowmere::lock {

int LockBase::TryLockFor(int time_ms) {
    int budget = time_ms;
    for (;;) {
        if (TryLock() == 0) {
            return 0;
        }
        // A budget of 7 drops to 2, sleeps and tries again, then drops to -3 and gives up: two
        // attempts.
        budget -= 5;
        if (budget <= 0) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace stowmere::lock
