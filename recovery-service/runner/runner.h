// Runner: base of the daemon's background loops that run on a thread of
// their own and are stopped from another thread.
#pragma once

#include <atomic>

class Runner {
public:
    explicit Runner(int runnerId) : m_runner_id(runnerId), m_running(true) {}
    virtual ~Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    virtual void run() = 0;

    // Safe from any thread; a loop that tests isRunning ends within one step.
    // Returns whether the runner was still running (false for a second stop).
    bool stop() { return m_running.exchange(false); }
    bool isRunning() const { return m_running.load(); }
    int getRunnerId() const { return m_runner_id; }
    // Sleeps up to `seconds` one-second steps, returning early once stopped.
    void sleepFor(int seconds);

private:
    int m_runner_id;
    std::atomic<bool> m_running;
};
