// RecoveryWorker: the restore thread. Jobs run one at a time in queue order;
// the thread ends once the service abort flag is set and no job is left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recovery-service/restore/plan-check.h"
#include "recovery-service/state/outcome.h"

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
    // The volume entries of the context's image set to the outcome's status text.
    static void updateRestoreVolumeStatus(const std::shared_ptr<RecoveryContext>& context, Outcome outcome);

    // The steps of restore(), in order; each returns how it ended.
    // Opens the restore's log; on Error the restore is closed with an internal error.
    Outcome beginRestore();
    // The runner's volume table and asr runners, and the progress document made from them.
    static Outcome initRunner(const MappingInfo& plan, RecoveryCmdRunner& runner);
    // The plan against this Mac's disks; on Done `identities` holds what it was checked with.
    static Outcome checkPlan(const MappingInfo& plan, RecoveryCmdRunner& runner, CheckedIdentities& identities);
    // The volumes the plan deletes, one by one; Cancel when a cancel or a stop came.
    static Outcome deletePlannedVolumes(const MappingInfo& plan, const CheckedIdentities& identities);
    // Each volume group and stand-alone volume the plan copies.
    static Outcome restorePlannedImages(const MappingInfo& plan, RecoveryCmdRunner& runner,
                                        const std::shared_ptr<RecoveryContext>& context);
    // One image (a volume group or a stand-alone volume) of `size` bytes of container.
    template <class Item>
    static Outcome restoreImage(const Item& item, const TargetInfo& target, uint64_t size, bool apfsOnly,
                                RecoveryCmdRunner& runner, const std::shared_ptr<RecoveryContext>& context);
    // An image whose container the plan gives no size: its entries fail.
    template <class Item>
    static void failImageWithoutContainer(const Item& item, RecoveryCmdRunner& runner);
    // The copies are over: their status is stored before the hand-over, which
    // no longer counts as a running restore.
    static void storeImagesStatus();
    // The system volume group handed over to Migration Assistant.
    static Outcome handOverSystemGroup(const MappingInfo& plan, RecoveryCmdRunner& runner,
                                       const std::shared_ptr<RecoveryContext>& context);
    // Decides the final status, closes the runner and reports the status to the NAS.
    std::string reportFinalStatus(RecoveryCmdRunner& runner);
    // The restore's flags, task and account released for the next one.
    static void endRestore();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Job> m_jobs;
    bool m_busy = false;
    bool m_quit = false;  // process teardown only
    std::atomic<bool> m_restore_open{false};
    std::mutex m_decision_mutex;  // the final status against a cancel
    std::thread m_thread;
};
