// A non-recursive mutex with integer results, for code written in the
// Lock / Wait / Signal / UnLock style.
#pragma once

#include <mutex>

class MutexLockWrapper {
public:
    MutexLockWrapper() = default;
    ~MutexLockWrapper() = default;  // must not be held
    MutexLockWrapper(const MutexLockWrapper&) = delete;
    MutexLockWrapper& operator=(const MutexLockWrapper&) = delete;

    int Lock() {
        m_mutex.lock();
        return 0;
    }
    // The calling thread must hold the mutex.
    int UnLock() {
        m_mutex.unlock();
        return 0;
    }
    std::mutex& ReturnMutex() { return m_mutex; }

private:
    std::mutex m_mutex;
};
