// Parallel connection tests: each worker tests one way of reaching the
// server on its own thread; the manager waits until the best possible
// answer is known (lower priority value preferred), stops the rest and
// reports the winner.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lib/connection/connect-method.h"

// The abort test that automatic connection and server discovery poll.
class Aborter {
public:
    virtual ~Aborter() = default;
    virtual bool ShouldAbort() = 0;
};

struct AutoConnectResult {
    std::string ip;
    uint32_t port = 0;
    ConnectMethod method = 0;

    bool IsEmpty() const { return ip.empty(); }
    std::string ToString() const;
};

class AutoConnectManager;

class AutoConnectWorker {
public:
    AutoConnectWorker() = default;
    virtual ~AutoConnectWorker() = default;
    AutoConnectWorker(const AutoConnectWorker&) = delete;
    AutoConnectWorker& operator=(const AutoConnectWorker&) = delete;

    void Stop();
    void SetPriority(int priority) { m_priority = priority; }
    int GetPriority() const { return m_priority; }
    void SetSuccess(const AutoConnectResult& result);
    bool IsSuccess();
    bool IsRunning();
    AutoConnectResult GetResult();

    // The test, on the worker's own thread.
    virtual void DoTask();

protected:
    // Handed to the worker's channel as its abort flag; set only from 0 to 1.
    int* GetStopFlag() { return &m_stop; }
    bool IsStopped() const;

private:
    friend class AutoConnectManager;

    int m_stop = 0;
    std::future<void> m_task;
    std::mutex m_lock;
    int m_priority = 0;
    AutoConnectResult m_result;
    AutoConnectManager* m_manager = nullptr;
};

class AutoConnectManager {
public:
    AutoConnectManager() = default;
    ~AutoConnectManager();
    AutoConnectManager(const AutoConnectManager&) = delete;
    AutoConnectManager& operator=(const AutoConnectManager&) = delete;

    // The manager owns the worker from now on.
    int AddTest(AutoConnectWorker* worker) { return AddTask(worker); }
    int AddTask(AutoConnectWorker* worker);
    void SetAborter(Aborter* aborter) { m_aborter = aborter; }
    // How often the run is checked; one second unless changed.
    void SetCheckInterval(std::chrono::milliseconds interval) { m_check_interval = interval; }

    // 0 with the winner in result, -1 when nothing answered.
    int TestConnection(AutoConnectResult& result);

    static bool CompareTasks(const AutoConnectWorker* a, const AutoConnectWorker* b);
    void Run();
    bool IsTestCompleted();
    void StopRunningTasks();
    void Join();
    void Cleanup(AutoConnectResult& result);

private:
    std::vector<AutoConnectWorker*> m_workers;
    Aborter* m_aborter = nullptr;
    std::chrono::milliseconds m_check_interval{1000};
};
