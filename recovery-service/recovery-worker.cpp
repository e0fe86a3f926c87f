#include "recovery-worker.h"

#include <chrono>

#include "core/lib/log/logger.h"
#include "lib/connection/nas-exchange.h"
#include "recovery-service/connection/server-requester.h"
#include "recovery-service/control-utility.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComp = "recovery_service";
}  // namespace

RecoveryWorker* RecoveryWorker::getInstance() {
    static RecoveryWorker instance;
    return &instance;
}

RecoveryWorker::RecoveryWorker() {
    // The restore state the thread reads must be built first, so that it is
    // destroyed after this worker (and its thread) at process exit.
    RecoveryDataManager::getInstance();
    m_thread = std::thread(&RecoveryWorker::threadMain, this);
}

RecoveryWorker::~RecoveryWorker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void RecoveryWorker::addJob(Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_cond.notify_all();
}

void RecoveryWorker::join() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cond.notify_all();
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

size_t RecoveryWorker::pendingJobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.size();
}

bool RecoveryWorker::isBusy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy || !m_jobs.empty();
}

void RecoveryWorker::threadMain() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_jobs.empty()) {
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
            lock.unlock();
            if (job) {
                job();
            }
            lock.lock();
            m_busy = false;
            continue;
        }
        if (m_quit || data.isServiceAbort()) {
            return;
        }
        // The abort flag is raised without notifying us; look again each second.
        m_cond.wait_for(lock, std::chrono::seconds(1));
    }
}

void RecoveryWorker::restore() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // The restore engine is not part of this build: say so instead of
    // pretending that something was restored.
    TARV_LOG(ERROR, kComp, "restore engine is not available, task %llu not run\n",
             static_cast<unsigned long long>(data.getRunningTaskId()));
    PObject result;
    result["error"]["code"] = ClientError::kInternal;
    result["error"]["reason"] = "restore engine not available";
    result["restore_status"] = "error";
    data.setRestoreResult(result);

    // Close the task on the NAS so that it does not wait for data forever.
    const uint64_t taskId = data.getRunningTaskId();
    if (taskId != 0) {
        PObject report = buildCheckCompleteRequest(taskId, "error", ClientError::toLogType(ClientError::kInternal));
        PObject reply;
        int ret = requestServer(report, reply, true, 10, "");
        if (!NasResult::read(ret, reply).ok()) {
            TARV_LOG(ERROR, kComp, "failed to report task %llu to the NAS (%d)\n",
                     static_cast<unsigned long long>(taskId), ret);
        }
    }
    data.setRecovering(false);
    data.setRunningTaskId(0);
}
