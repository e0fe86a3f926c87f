// The prefetcher's two timers: RecycleTimer spaces the free-space checks
// along the Fibonacci periods (1, 1, 2, 3, 5, 8, 13, then 21 s) and starts
// over after a recycle; BasicTimer expires once per fixed period. Both read
// an injectable steady clock (tests drive it by hand).
#pragma once

#include <chrono>
#include <functional>

namespace Recovery {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class RecycleTimer {
public:
    enum TimerType { NONE = 0, RECYCLE = 1 };
    static constexpr int FIBONACCI[8] = {1, 1, 2, 3, 5, 8, 13, 21};

    // RECYCLE starts with a period of 1 s; any other type is always expired.
    explicit RecycleTimer(int type = RECYCLE, Clock clock = {});
    // True once the period has passed since the last expiry; the period then
    // moves to the next Fibonacci value.
    bool timeout();
    // Back to the first period, counted from now.
    void reset();
    int period() const { return m_period; }

private:
    Clock m_clock;
    int m_index = 0;
    int m_period;
    std::chrono::steady_clock::time_point m_last;
};

class BasicTimer {
public:
    // The first expiry comes once the clock reads more than `period` seconds.
    explicit BasicTimer(int period, Clock clock = {});
    bool timeout();
    void reset();

private:
    Clock m_clock;
    int m_period;
    std::chrono::steady_clock::time_point m_last{};
};

}  // namespace Recovery
