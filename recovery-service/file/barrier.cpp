/*
 * A counter under a mutex: increase() adds one, signal() takes one away and wakes the waiters,
 * which go on at zero. Threads are counted, not identified, so each increase() needs exactly one
 * signal(), and must come before the wait, which returns at once on zero.
 */
#include "recovery-service/file/barrier.h"

#include "core/lib/log/logger.h"

namespace fieldkeep {

namespace {
constexpr const char* kComponent = "default_component";
}

Barrier::~Barrier() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = 0;
    m_cond.notify_all();
}

void Barrier::increase(uint64_t threadId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    TARV_LOG(INFO, kComponent, "Thread '%llu' registers barrier", static_cast<unsigned long long>(threadId));
}

void Barrier::signal(uint64_t threadId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_count;
    m_cond.notify_all();
    TARV_LOG(INFO, kComponent, "Thread '%llu' reaches barrier", static_cast<unsigned long long>(threadId));
}

void Barrier::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count == 0; });
}

int Barrier::count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

}  // namespace fieldkeep
