// TaskStatusRunner: polls the NAS for the running task's state and turns a
// cancel on the NAS side into a local cancel.
#pragma once

#include <atomic>

#include "recovery-service/runner/runner.h"

class TaskStatusRunner : public Runner {
public:
    static constexpr int kNoStatus = -1;
    static constexpr int kStatusCancelled = 3;

    explicit TaskStatusRunner(int runnerId) : Runner(runnerId) {}
    void run() override;
    // 0 when the NAS answered with a status, -1 otherwise.
    int getRunningTaskResult();
    int getLastStatus() const { return m_last_status.load(); }

private:
    std::atomic<int> m_last_status{kNoStatus};
};
