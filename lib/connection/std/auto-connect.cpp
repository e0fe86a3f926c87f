/*
 * Races a set of workers, one thread each, and keeps the answer with the lowest priority value.
 * TestConnection drives a run: it sorts the workers, starts them, polls until the outcome is
 * settled or the aborter asks to quit, then stops, joins and cleans up. That order matters,
 * because Cleanup deletes workers whose threads must have ended. Each worker's mutex guards its
 * result and its future, while the stop flag is atomic and merely a request that DoTask has to
 * look at. A run uses up its workers, so another run needs new ones.
 */
#include "lib/connection/std/auto-connect.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/lib/log/logger.h"

namespace {
constexpr const char* kComponent = "autoconn";
}  // namespace

std::string AutoConnectResult::ToString() const {
    auto flag = [](bool b) { return b ? "1" : "0"; };
    std::string out = "{";
    out += "ip: " + ip;
    out += ", port: " + std::to_string(port);
    out += ", method: " + std::to_string(static_cast<int32_t>(method));
    out += std::string(", isFarlace: ") + flag(IsFarlace(method));
    out += std::string(", isProxyConnect: ") + flag(IsProxyConnect(method));
    out += std::string(", isRelayConnect: ") + flag(IsRelayConnect(method));
    out += std::string(", isLANConnect: ") + flag(IsLANConnect(method));
    out += std::string(", isWANConnect: ") + flag(IsWANConnect(method));
    out += std::string(", isDNConnect: ") + flag(IsDNConnect(method));
    out += "}";
    return out;
}

// ---- AutoConnectWorker --------------------------------------------------

void AutoConnectWorker::Stop() { __atomic_store_n(&m_stop, 1, __ATOMIC_RELAXED); }

bool AutoConnectWorker::IsStopped() const { return __atomic_load_n(&m_stop, __ATOMIC_RELAXED) != 0; }

void AutoConnectWorker::SetSuccess(const AutoConnectResult& result) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_result = result;
}

bool AutoConnectWorker::IsSuccess() {
    std::lock_guard<std::mutex> lock(m_lock);
    // A non-empty ip is the sole mark of success; a result stored with an empty ip counts as no
    // answer.
    return !m_result.ip.empty();
}

AutoConnectResult AutoConnectWorker::GetResult() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_result;
}

bool AutoConnectWorker::IsRunning() {
    std::lock_guard<std::mutex> lock(m_lock);
    // The future is invalid before Run and again after Join has moved it out, and both read as not
    // running. The zero wait only polls, so the lock is held briefly.
    return m_task.valid() && m_task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void AutoConnectWorker::DoTask() {
    unsigned seconds = static_cast<unsigned>(std::rand()) % 5 + 1;
    TARV_LOG(DEBUG, kComponent, "thread sleep %u seconds", seconds);
}

// ---- AutoConnectManager -------------------------------------------------

AutoConnectManager::~AutoConnectManager() {
    // Stop has to come before Join, or the destructor would sit out every test to its natural end.
    // After a finished TestConnection the list is empty and nothing happens here.
    StopRunningTasks();
    Join();
    for (AutoConnectWorker* worker : m_workers) {
        delete worker;
    }
}

int AutoConnectManager::AddTask(AutoConnectWorker* worker) {
    worker->m_manager = this;
    m_workers.push_back(worker);
    return 0;
}

bool AutoConnectManager::CompareTasks(const AutoConnectWorker* a, const AutoConnectWorker* b) {
    // Strictly less, as std::sort demands; workers of equal priority may end up in either order.
    return a->m_priority < b->m_priority;
}

void AutoConnectManager::Run() {
    for (AutoConnectWorker* worker : m_workers) {
        std::lock_guard<std::mutex> lock(worker->m_lock);
        // The async policy forces a real thread. A deferred task would never report ready, so
        // IsRunning would stay true. A fast worker that reaches SetSuccess before its future is
        // stored waits on this lock.
        worker->m_task = std::async(std::launch::async, [worker] { worker->DoTask(); });
    }
    TARV_LOG(DEBUG, kComponent, "all threads are running");
}

bool AutoConnectManager::IsTestCompleted() {
    bool running = false;
    const AutoConnectWorker* previous = nullptr;
    for (AutoConnectWorker* worker : m_workers) {
        // Relies on the list being sorted. With priority 0 still running and 0x200 already
        // successful, the walk stops here at the second worker; with equal priorities it goes on,
        // and one success is enough.
        if (previous != nullptr && running && worker->m_priority != previous->m_priority) {
            TARV_LOG(DEBUG, kComponent, "higher priority thread is still running, not yet complete");
            return false;
        }
        if (worker->IsSuccess()) {
            TARV_LOG(DEBUG, kComponent, "higher priority thread is successfully stopped, test complete");
            return true;
        }
        // A success that lands just after the check above makes the worker look failed here, but
        // Cleanup asks again in the same order and still finds it.
        if (worker->IsRunning()) {
            running = true;
        } else {
            TARV_LOG(DEBUG, kComponent, "higher priority thread is stopped by not succeeded");
        }
        previous = worker;
    }
    if (running) {
        TARV_LOG(DEBUG, kComponent, "lowest priority thread is still running, not yet complete");
        return false;
    }
    TARV_LOG(DEBUG, kComponent, "all threads are stopped, test complete");
    return true;
}

void AutoConnectManager::StopRunningTasks() {
    for (AutoConnectWorker* worker : m_workers) {
        worker->Stop();
    }
}

void AutoConnectManager::Join() {
    for (AutoConnectWorker* worker : m_workers) {
        std::future<void> task;
        {
            std::lock_guard<std::mutex> lock(worker->m_lock);
            // The future is taken out under the lock and waited for outside it: the worker needs
            // the same mutex in SetSuccess, so waiting while holding it would deadlock.
            task = std::move(worker->m_task);
        }
        if (task.valid()) {
            task.wait();
        }
    }
}

void AutoConnectManager::Cleanup(AutoConnectResult& result) {
    for (AutoConnectWorker* worker : m_workers) {
        // The first success in sorted order wins. The caller must pass an empty result, since an
        // ip already in it is kept and TestConnection would return 0.
        if (worker->IsSuccess() && result.ip.empty()) {
            result = worker->GetResult();
        }
        delete worker;
    }
    m_workers.clear();
}

int AutoConnectManager::TestConnection(AutoConnectResult& result) {
    if (m_workers.empty()) {
        return -1;
    }
    std::sort(m_workers.begin(), m_workers.end(), CompareTasks);
    Run();
    for (;;) {
        if (IsTestCompleted()) {
            break;
        }
        // An abort ends the waiting, not the evaluation: a success recorded by then is still
        // returned by Cleanup.
        if (m_aborter != nullptr && m_aborter->ShouldAbort()) {
            break;
        }
        std::this_thread::sleep_for(m_check_interval);
    }
    StopRunningTasks();
    Join();
    Cleanup(result);
    return result.ip.empty() ? -1 : 0;
}
