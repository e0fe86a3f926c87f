// A condition variable with integer results, paired with MutexLockWrapper.
// Callers test their own predicate in a loop around Wait.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/wrapper/mutex-lock-wrapper.h"

class ConditionVariableWrapper {
public:
    ConditionVariableWrapper() = default;
    ~ConditionVariableWrapper() = default;
    ConditionVariableWrapper(const ConditionVariableWrapper&) = delete;
    ConditionVariableWrapper& operator=(const ConditionVariableWrapper&) = delete;

    // The caller holds `mutex` (taken with Lock); it is released while waiting
    // and held again when this returns. The caller releases it with UnLock.
    int Wait(MutexLockWrapper& mutex) {
        std::unique_lock<std::mutex> lock(mutex.ReturnMutex(), std::adopt_lock);
        m_cond.wait(lock);
        lock.release();
        return 0;
    }
    int Signal() {
        m_cond.notify_one();
        return 0;
    }
    int Broadcast() {
        m_cond.notify_all();
        return 0;
    }

private:
    std::condition_variable m_cond;
};
