// Locks, memory, sleeping, clocks and the kernel log of the stand-in.
#include <IOKit/IOKernelHost.h>
#include <IOKit/IOLib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace {

// One thread asleep on one event; woken only by a wake-up of that event.
struct Sleeper {
    // Only its address matters: it is compared, never dereferenced.
    void* event;
    std::condition_variable woken;
    // Guarded by the lock's mutex; it tells a real wake-up from a spurious one.
    bool awakened = false;
};

// Threads now inside a sleep; the counter below only grows, by one per thread woken.
std::atomic<long> g_sleeping{0};
std::atomic<long> g_wakeups{0};

}  // namespace

struct IOLock {
    std::mutex mutex;
    std::list<Sleeper*> sleepers;  // oldest first; guarded by mutex
};

IOLock* IOLockAlloc(void) { return new IOLock; }
void IOLockFree(IOLock* lock) { delete lock; }
void IOLockLock(IOLock* lock) { lock->mutex.lock(); }
void IOLockUnlock(IOLock* lock) { lock->mutex.unlock(); }
bool IOLockTryLock(IOLock* lock) { return lock->mutex.try_lock(); }

// The caller must hold the lock and holds it again on return, whether woken or timed out. The
// deadline is absolute, in steady-clock nanoseconds, as clock_interval_to_deadline produces it.
int IOLockSleepDeadline(IOLock* lock, void* event, AbsoluteTime deadline, unsigned int /*interType*/) {
    // Adopts the mutex the caller already locked; locking it again here would deadlock.
    std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
    const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
    Sleeper self;
    self.event = event;
    // The entry points into this stack frame, so it must be off the list before the function
    // returns.
    const auto at = lock->sleepers.insert(lock->sleepers.end(), &self);
    ++g_sleeping;
    // The flag is checked once more at the deadline, so a wake-up that arrives just then still
    // counts as awakened.
    const bool awakened = self.woken.wait_until(held, until, [&] { return self.awakened; });
    if (!awakened) {
        lock->sleepers.erase(at);  // a wake-up takes its sleepers off the list itself
    }
    --g_sleeping;
    // Gives up ownership without unlocking, because the caller expects to still hold the lock.
    held.release();
    return awakened ? THREAD_AWAKENED : THREAD_TIMED_OUT;
}

void IOLockWakeup(IOLock* lock, void* event, bool oneThread) {
    // The caller holds the lock, which guards the wait list: only this event's sleepers wake.
    for (auto it = lock->sleepers.begin(); it != lock->sleepers.end();) {
        Sleeper* sleeper = *it;
        if (sleeper->event != event) {
            ++it;
            continue;
        }
        // Taking the sleeper off at once lets a following one-thread wake-up reach the next oldest
        // sleeper.
        it = lock->sleepers.erase(it);
        sleeper->awakened = true;
        // The sleeper cannot return and destroy its condition variable yet, since it needs the
        // mutex the caller holds.
        sleeper->woken.notify_one();
        ++g_wakeups;
        if (oneThread) {
            return;
        }
    }
}

namespace iokit_host {

long sleepingThreads() { return g_sleeping.load(); }
long wokenThreads() { return g_wakeups.load(); }

}  // namespace iokit_host

// The interval is widened before multiplying: 5000 units of 1000000 ns give 5000000000, which
// would not fit in 32 bits.
void clock_interval_to_deadline(uint32_t interval, uint32_t scale_factor, uint64_t* result) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    *result =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + uint64_t(interval) * scale_factor;
}

// A zero size still asks for one byte, so null means failure only.
void* IOMalloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void* IOMallocZero(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void IOFree(void* address, size_t) { std::free(address); }

void IOSleep(unsigned int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void clock_get_system_nanotime(clock_sec_t* secs, clock_nsec_t* nanosecs) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *secs = static_cast<clock_sec_t>(ts.tv_sec);
    *nanosecs = static_cast<clock_nsec_t>(ts.tv_nsec);
}

void clock_get_calendar_microtime(clock_sec_t* secs, unsigned int* microsecs) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *secs = static_cast<clock_sec_t>(ts.tv_sec);
    *microsecs = static_cast<unsigned int>(ts.tv_nsec / 1000);
}

namespace {

struct LogState {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::function<void(const char*)> sink;
};

LogState& logState() {
    static LogState* s = new LogState;  // IOLog may run during static destruction
    return *s;
}

}  // namespace

void IOLog(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters plus the terminator.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lines.emplace_back(line);
    // Keeps the latest 1000 lines, dropping the oldest.
    if (s.lines.size() > 1000) {
        s.lines.pop_front();
    }
    // The sink runs with the log mutex held, so it must not call IOLog, logLines or setLogSink.
    if (s.sink) {
        s.sink(line);
    }
}

namespace iokit_host {

std::vector<std::string> logLines() {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::vector<std::string>(s.lines.begin(), s.lines.end());
}

void setLogSink(std::function<void(const char* line)> sink) {
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = std::move(sink);
}

}  // namespace iokit_host
