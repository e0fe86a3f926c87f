/*
 * Decides expiry only when asked: timeout() compares the clock with the last expiry in whole
 * seconds, so 1.9 s counts as 1, and the next period runs from the time of that call.
 */
#include "recovery-service/prefetch/recycle-timer.h"

namespace Recovery {

namespace {
Clock orSteady(Clock clock) {
    if (clock) return clock;
    return [] { return std::chrono::steady_clock::now(); };
}
long long wholeSeconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

RecycleTimer::RecycleTimer(int type, Clock clock)
    : m_clock(orSteady(std::move(clock))), m_period(type == RECYCLE ? 1 : 0), m_last(m_clock()) {}

bool RecycleTimer::timeout() {
    if (m_period <= 0) return true;
    const auto now = m_clock();
    if (wholeSeconds(now - m_last) < m_period) return false;
    // The index stops at 7, the last entry, which keeps the period at 21 s.
    if (m_index < 7) ++m_index;
    m_period = FIBONACCI[m_index];
    m_last = now;
    return true;
}

void RecycleTimer::reset() {
    m_index = 0;
    m_period = 1;
    m_last = m_clock();
}

// m_last stays at the clock's origin until the first expiry or reset().
BasicTimer::BasicTimer(int period, Clock clock) : m_clock(orSteady(std::move(clock))), m_period(period) {}

bool BasicTimer::timeout() {
    if (m_period <= 0) return true;
    const auto now = m_clock();
    if (wholeSeconds(now - m_last) < m_period) return false;
    m_last = now;
    return true;
}

void BasicTimer::reset() { m_last = m_clock(); }

}  // namespace Recovery
