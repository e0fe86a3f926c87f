// Holds the restore back until every registered thread has signalled: the
// prefetcher registers with it and signals once the first segment of the
// image is local (or it has ended for any reason).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "recovery-service/file/uncopyable.h"

namespace fieldkeep {

class Barrier : private Uncopyable {
public:
    Barrier() = default;
    // Releases every waiter.
    ~Barrier();

    void increase(uint64_t threadId);
    void signal(uint64_t threadId);
    // Waits while a registered thread has not signalled.
    void wait();
    // As wait(), but also ends when stop() returns true (checked every step);
    // true when the barrier was released.
    template <typename Stop>
    bool waitUntilReleasedOr(Stop stop, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_count != 0) {
            if (stop()) return false;
            m_cond.wait_for(lock, step);
        }
        return true;
    }
    int count();

private:
    int m_count = 0;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

}  // namespace fieldkeep
