// RecoveryWorker: the restore thread. Jobs run one at a time in queue order;
// the thread ends once the service abort flag is set and no job is left.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class RecoveryWorker {
public:
    using Job = std::function<void()>;

    // The first use starts the restore thread.
    static RecoveryWorker* getInstance();

    void addJob(Job job);
    // Wakes the thread and waits for it to end (it ends once the service
    // abort flag is set and the queue is empty).
    void join();

    // The whole restore of the plan held by RecoveryDataManager.
    void restore();

    // Jobs queued and not yet started (for status and tests).
    size_t pendingJobs();
    bool isBusy();

    RecoveryWorker(const RecoveryWorker&) = delete;
    RecoveryWorker& operator=(const RecoveryWorker&) = delete;

private:
    RecoveryWorker();
    ~RecoveryWorker();
    void threadMain();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Job> m_jobs;
    bool m_busy = false;
    bool m_quit = false;  // process teardown only
    std::thread m_thread;
};
