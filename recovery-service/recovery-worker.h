// RecoveryWorker: the restore thread. Jobs run one at a time in queue order;
// the thread ends once the service abort flag is set and no job is left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recovery-service/restore/plan-check.h"

class PipelineWorker;
class RecoveryCmdRunner;
class RecoveryContext;
class MappingInfo;
namespace fieldkeep {
class Barrier;
}

// The plan checked against this Mac's disk layout as it is now (see
// checkPlanAgainstLayout); false with the reason in `why`.
bool checkPlanOnThisMac(const MappingInfo& plan, std::string& why, CheckedIdentities* identities = nullptr);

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
    // A restore is open from its queuing ("start_recovery") until its final
    // status is decided; only then may a cancel change its result.
    void openRestore() { m_restore_open = true; }
    bool isRestoreOpen() const { return m_restore_open.load(); }
    // The user's cancel: recorded (code 3, "cancel") only while the restore
    // is open; false when it came too late to change anything.
    bool cancelOpenRestore();
    // Decides the final status and closes the restore in one step with the
    // cancel's check: a cancel lands either wholly before it or not at all.
    std::string closeRestore();

    // Jobs queued and not yet started (for status and tests).
    size_t pendingJobs();
    bool isBusy();

    // The image reader's stages in order, given the image's barrier.
    using StageFactory = std::function<std::vector<std::unique_ptr<PipelineWorker>>(
        const std::shared_ptr<RecoveryContext>&, fieldkeep::Barrier*)>;
    // One image: the image reader pipeline and the runner's command sequence,
    // polled until both have ended; 0, RES_ABORT, RES_DONE or RES_ERROR.
    // Without a factory the stages are the request reader, merger and server read stage.
    static int runKextWithPipeline(const std::shared_ptr<RecoveryContext>& context, RecoveryCmdRunner& runner,
                                   const StageFactory& makeStages = {});
    // The restore's final status: the stored one, else derived from the
    // progress document and stored.
    static std::string outputRestoreStatus();
    // Reports the end to the NAS; 1 when the NAS took the report, else the
    // result's client error code.
    static int deregisterImageRestore(const std::string& status);

    RecoveryWorker(const RecoveryWorker&) = delete;
    RecoveryWorker& operator=(const RecoveryWorker&) = delete;

private:
    RecoveryWorker();
    ~RecoveryWorker();
    void threadMain();

    static int logSwitch();
    static int removeVolumeWithCmdRunner(const std::string& identifier, const CheckedIdentities& identities);
    static void updateRestoreVolumeStatus(const std::shared_ptr<RecoveryContext>& context, const std::string& status);

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Job> m_jobs;
    bool m_busy = false;
    bool m_quit = false;  // process teardown only
    std::atomic<bool> m_restore_open{false};
    std::mutex m_decision_mutex;  // the final status against a cancel
    std::thread m_thread;
};
