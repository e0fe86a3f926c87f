/*
 * Chooses between a blocking and a timed acquisition and remembers success, so that only a lock it
 * took is released; a null lock gives an unlocked guard.
 */
#include "core/lib/lock/lock-guard.h"

namespace stowmere::lock {

LockGuard::LockGuard(LockBase* lock, int timeout) : m_lock(lock) {
    if (m_lock == nullptr) {
        return;
    }
    m_locked = (timeout == -1 ? m_lock->Lock() : m_lock->TryLockFor(timeout)) == 0;
}

LockGuard::~LockGuard() {
    if (m_locked) {
        m_lock->Unlock();
        m_locked = false;
    }
}

}  // namespace stowmere::lock
