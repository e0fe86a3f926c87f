// Scope guard over a LockBase: takes the lock at construction (timeout -1
// waits without limit, any other value is a TryLockFor budget in ms) and
// releases it at destruction if it was taken.
#pragma once

#include "core/lib/lock/lock-base.h"

namespace stowmere::lock {

class LockGuard {
public:
    LockGuard(LockBase* lock, int timeout);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    bool isLocked() const { return m_locked; }

private:
    LockBase* m_lock;
    bool m_locked = false;
};

}  // namespace stowmere::lock
