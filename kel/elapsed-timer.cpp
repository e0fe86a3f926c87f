/*
 * Measures microseconds between two CLOCK_MONOTONIC readings, so setting the wall clock does not
 * disturb a running measurement.
 */
#include "kel/elapsed-timer.h"

#include <ctime>
#include <limits>

namespace kel {

namespace {
int64_t nowMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 5000 ns give 2000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

void ElapsedTimer::start() { m_start = nowMicros(); }

uint64_t ElapsedTimer::usElapsed() const {
    if (m_start == -1) return std::numeric_limits<uint64_t>::max();
    int64_t d = nowMicros() - m_start;
    return d < 0 ? 0 : static_cast<uint64_t>(d);
}

}  // namespace kel
