// Microsecond stopwatch on a monotonic clock.
#pragma once

#include <cstdint>

namespace kel {

class ElapsedTimer {
public:
    void start();
    // Microseconds since start(); the largest value when never started.
    uint64_t usElapsed() const;
    bool isStarted() const { return m_start != -1; }

private:
    int64_t m_start = -1;
};

}  // namespace kel
