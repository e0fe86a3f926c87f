/*
 * Runs queued jobs one at a time on a single thread and holds the steps of a restore: check the
 * plan, delete the planned volumes, copy the images, hand over the system group, report to the
 * NAS. A copy runs a pipeline of stages beside the command runner, tied together by a shared
 * RecoveryContext. Progress, result and the cancel and stop flags live in RecoveryDataManager,
 * where the loops poll them. m_mutex guards the job queue, while m_decision_mutex keeps a cancel
 * and the final status from overlapping. That status is derived from the progress unless one is
 * already stored.
 */
#include "recovery-worker.h"

#include <syslog.h>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/lib/log/logger.h"
#include "lib/connection/nas-exchange.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/connection/restore-account.h"
#include "recovery-service/connection/server-requester.h"
#include "recovery-service/control-utility.h"
#include "recovery-service/daemon-log.h"
#include "recovery-service/file/barrier.h"
#include "recovery-service/pipeline/recovery-analyze-worker.h"
#include "recovery-service/pipeline/recovery-iocall-worker.h"
#include "recovery-service/pipeline/recovery-rw-worker.h"
#include "recovery-service/platform/volume-info-manager.h"
#include "recovery-service/restore/plan-check.h"
#include "recovery-service/restore/recovery-cmd-runner.h"
#include "recovery-service/restore/restore-progress.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComp = "recovery_worker";
// This code and the two below it are stored as the result's error code when a deletion or the
// runner's start fails.
constexpr int kDeleteFailed = 0xB001;
constexpr int kRunnerInitFailed = 0xB004;
constexpr int kKextBusy = 0xB005;
// Returned by the deletion task in place of the runner's own result; it is negative, so callers
// that test for less than zero treat it as a failed deletion.
constexpr int kIdentityChanged = -2;

void storeErrorCode(int code) {
    // Starts from an empty result, so only the code is passed on and no restore_status with it.
    PObject result;
    result["error"]["code"] = code;
    RecoveryDataManager::getInstance().setRestoreResult(result);
}

// The container key of an image name: its text up to the first '_'.
std::string containerKey(const std::string& imageName) { return imageName.substr(0, imageName.find('_')); }

std::string styled(const Json::Value& value) { return value.toStyledString(); }

// The user's cancel and the daemon's stop are separate flags; either one ends the work.
bool stopRequested() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    return data.isRecoveryCancel() || data.isServiceAbort();
}

// A group has one progress entry per volume, so the status is set for each device name.
void markEntries(const APFSVolumeGroup& group, const std::string& status) {
    for (const VolumeInfo& v : group.apfs_volumes) {
        RecoveryDataManager::getInstance().updateRestoreVolumeStatus(status, v.device_name);
    }
}

void markEntries(const VolumeInfo& volume, const std::string& status) {
    RecoveryDataManager::getInstance().updateRestoreVolumeStatus(status, volume.device_name);
}

// The size the plan gives the container of an image; none when it gives none.
std::optional<uint64_t> containerSize(const MappingInfo& plan, const std::string& imageName) {
    const std::string key = containerKey(imageName);
    // Images that share the text before '_' share one size: "A1_x" and "A1_y" both look up "A1". A
    // name without '_' is its own key, and one that starts with '_' gives an empty key, which
    // counts as no size.
    auto size = plan.container_size_map.find(key);
    if (key.empty() || size == plan.container_size_map.end()) return std::nullopt;
    return size->second;
}

// An image the restore engine stopped: an error when a stage gave up on one,
// else a cancel or a stop.
Outcome stoppedOutcome(const std::shared_ptr<RecoveryContext>& context) {
    return context->outcome() == Outcome::Error ? Outcome::Error : Outcome::Cancel;
}

// The status stored from the progress document is derived again at the end.
void forgetStoredStatus() {
    PObject stored = RecoveryDataManager::getInstance().getRestoreResult();
    // outputRestoreStatus takes an empty string as no status and derives it from the progress
    // again; the rest of the result, such as an error code, is kept.
    stored["restore_status"] = "";
    RecoveryDataManager::getInstance().setRestoreResult(stored);
}

}  // namespace

// A plan names only local containers and volumes, and nothing of the running
// system; the layout is read only when the plan names anything at all.
bool checkPlanOnThisMac(const MappingInfo& plan, std::string& why, CheckedIdentities* identities) {
    if (plan.asr_vgs.empty() && plan.asr_volumes.empty() && plan.remove_vgs.empty() && plan.remove_volumes.empty()) {
        // With nothing to check there are no identities either; clearing drops whatever the
        // caller's object held before.
        if (identities) identities->clear();
        return true;
    }
    VolumeInfoManager manager;
    if (manager.initialize() < 0) {
        why = "the local disk layout cannot be read";
        return false;
    }
    // Fills identities for the later steps, which use them to confirm that an identifier still
    // names the same volume.
    return checkPlanAgainstLayout(plan, manager.getDiskLayout(), why, identities);
}

// The function's static is built on first use, which also starts the thread.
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
        // Set under the mutex: the thread tests m_quit and goes to sleep under the same lock, so
        // it cannot miss the change between the two.
        m_quit = true;
    }
    m_cond.notify_all();
    // Not joinable any more when join() has already waited for the thread.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Jobs run in the order they were added. The lock is released before the notify, so the woken
// thread does not at once block on it.
void RecoveryWorker::addJob(Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_cond.notify_one();
}

// Waits for the thread to end but does not ask it to: the caller must raise the service abort flag
// first, as RecoveryService::Finalize does. Jobs still in the queue are run before the thread
// leaves.
void RecoveryWorker::join() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The abort flag is not guarded by m_mutex. Holding the mutex here means the thread is
        // either waiting, and is woken, or has yet to test the flag.
        m_cond.notify_all();
    }
    // A job that calls this runs on the worker's own thread, and a thread that joins itself would
    // deadlock.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

// Returns false once the final status has been decided, and then changes nothing. While the
// restore is open, the cancelled result is stored before the flag is raised, so work that sees the
// flag finds the status "cancel" in place.
bool RecoveryWorker::cancelOpenRestore() {
    std::lock_guard<std::mutex> lock(m_decision_mutex);
    if (!m_restore_open) return false;
    PObject result;
    result["error"]["code"] = ClientError::kCancelled;
    result["restore_status"] = "cancel";
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    data.setRestoreResult(result);
    data.setRecoveryCancel(true);
    return true;
}

// Decides the status and closes the restore under one lock, so a cancel comes either wholly before
// the decision and is part of it, or after it and is refused.
std::string RecoveryWorker::closeRestore() {
    std::lock_guard<std::mutex> lock(m_decision_mutex);
    const std::string status = outputRestoreStatus();
    m_restore_open = false;  // decided: a late cancel no longer changes it
    return status;
}

size_t RecoveryWorker::pendingJobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.size();
}

// A job leaves the queue and m_busy is set under one lock, so a caller cannot find the worker idle
// between the two.
bool RecoveryWorker::isBusy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy || !m_jobs.empty();
}

void RecoveryWorker::threadMain() {
    TARV_LOG(INFO, kComp, "RecoveryWorker start to run");
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // The queue is looked at before the quit and abort flags, so the loop ends only when no
        // job is left.
        if (!m_jobs.empty()) {
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
            // The job runs without the lock, so jobs can be added and the state asked for while it
            // works.
            lock.unlock();
            // An empty job is taken off the queue and skipped.
            if (job) {
                job();
            }
            lock.lock();
            m_busy = false;
            continue;
        }
        if (m_quit || data.isServiceAbort()) {
            break;
        }
        // The abort flag is raised without notifying us; look again each second.
        m_cond.wait_for(lock, std::chrono::seconds(1));
    }
    TARV_LOG(INFO, kComp, "Service stop");
}

// Opens the main log again and turns its empty-path failure into -1; used at both ends of a
// restore.
int RecoveryWorker::logSwitch() { return daemonlog::openMainLog().empty() ? -1 : 0; }

// Deletes one volume on a second thread, so that this one stays free to watch for a cancel or stop
// and pass it to the command. Returns a negative value when the deletion failed or the identifier
// now names another volume.
int RecoveryWorker::removeVolumeWithCmdRunner(const std::string& identifier, const CheckedIdentities& identities) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    CmdRunner runner;
    std::string found;
    std::future<int> deletion = std::async(std::launch::async, [&]() {
        // Disks are attached and renumbered during a restore: the identifier
        // must still name the volume the plan was checked with.
        if (!identifierStillNames(runner, identities, identifier, found)) return kIdentityChanged;
        return runner.deleteAPFSVolume(identifier);
    });
    data.updateRemoveVolumeStatus("deleting", identifier);
    // Looks at the flags every 500 ms. An abort does not leave the loop: the task is still waited
    // for, because it uses the runner and found by reference.
    while (deletion.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
        if (stopRequested()) runner.getExecutor().setAbort(true);
    }
    // The task has ended here, so found and the runner can be read without a lock.
    const int ret = deletion.get();
    if (ret == kIdentityChanged && !runner.getExecutor().isAbort()) {
        TARV_LOG(ERROR, kComp, "'%s' no longer names the checked volume (now '%s'): it is not deleted",
                 identifier.c_str(), found.c_str());
    }
    // An abort decides the entry's status whatever the command returned; without one, a negative
    // result gives "error" and any other "complete".
    if (runner.getExecutor().isAbort()) {
        // A "cancel" update only touches entries not started yet; this one is
        // "deleting", so it is set by itself.
        Json::Value progress = data.getRestoreProgress();
        // The type is tested first because jsoncpp raises an error when a member is asked for by
        // name on an array.
        const bool hasEntries = progress.isObject() && progress["individual_progress"].isArray();
        for (Json::Value& entry : hasEntries ? progress["individual_progress"] : progress) {
            // Both mode and identifier must match, so an entry of another mode with the same
            // identifier is left alone.
            if (entry.isObject() && entry["mode"].asString() == "delete" &&
                entry["identifier"].asString() == identifier) {
                entry["status"] = "cancel";
                break;
            }
        }
        if (hasEntries) data.setRestoreProgress(progress);
    } else {
        data.updateRemoveVolumeStatus(ret < 0 ? "error" : "complete", identifier);
    }
    return ret;
}

void RecoveryWorker::updateRestoreVolumeStatus(const std::shared_ptr<RecoveryContext>& context, Outcome outcome) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    if (outcome == Outcome::Cancel) {
        // An empty device name is passed because a cancel is not aimed at a single volume.
        data.updateRestoreVolumeStatus("cancel", "");
        return;
    }
    const std::string status = outcomeText(outcome);
    const std::pair<bool, Json::Value> toRestore = context->getToBeRestoreVolume();
    // The flag stored beside the JSON says which type it was made from: true for a volume group,
    // false for a single volume. It must match what setToBeRestoreVolume was given, or the JSON is
    // read as the wrong type.
    if (toRestore.first) {
        APFSVolumeGroup group;
        group.fromJson(toRestore.second);
        // A failed image fails every volume of it, whatever their roles; a
        // finished copy covers the System and Data volumes that asr copies.
        for (const VolumeInfo& v : group.apfs_volumes) {
            if (outcome == Outcome::Error || v.role == 1 || v.role == 2)
                data.updateRestoreVolumeStatus(status, v.device_name);
        }
    } else {
        VolumeInfo volume;
        volume.fromJson(toRestore.second);
        data.updateRestoreVolumeStatus(status, volume.device_name);
    }
}

// A status already stored wins and is returned unchanged, so a "cancel" from cancelOpenRestore or
// an "error" from checkPlan is not replaced by one derived from the progress. Otherwise the
// derived status is stored, and later calls return the same one.
std::string RecoveryWorker::outputRestoreStatus() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    PObject result = data.getRestoreResult();
    const PObject& stored = std::as_const(result)["restore_status"];
    if (stored.isString() && !stored.asString().empty()) {
        return stored.asString();
    }
    const std::string status = deriveRestoreStatus(data.getRestoreProgress());
    result["restore_status"] = status;
    data.setRestoreResult(result);
    return status;
}

// Reports the end of the task to the NAS and merges its answer into the stored result. Returns
// kSuccess once the NAS accepted the report, even when its answer says "error" or "cancel";
// otherwise it returns the client error code it stored.
int RecoveryWorker::deregisterImageRestore(const std::string& status) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    PObject result = data.getRestoreResult();
    const PObject& view = result;  // reads must not add members
    // A missing or non-integer code counts as 0.
    const int code = view["error"]["code"].isInteger() ? static_cast<int>(view["error"]["code"].asUInt64()) : 0;
    const int logCode = ClientError::toLogType(code);
    // Done before the exchange, so it does not depend on whether the NAS can be reached.
    SaveCheckCompleteRequest(status, logCode);

    PObject request = buildCheckCompleteRequest(data.getRunningTaskId(), status, logCode);
    request["status"] = status;        // an empty status is reported as it is, not as a cancel
    request["log"]["code"] = logCode;  // a success is reported too
    if (view["error"].isMap() && view["error"].hasMember("reason")) {
        request["log"]["reason"]["other_params"] = view["error"]["reason"];
    }
    PObject reply;
    // The report is the end of every restore, a stop included: it is bounded by
    // its own time-out, not cut short by the stop flag as other requests are.
    NasExchange exchange(RestoreAccount::getInstance().connection(true), NasExchange::WithAccount);
    // The 10 is the time-out that bounds this request, since the stop flag does not end it.
    const NasResult nas = exchange.send(request, reply, 10);
    const int ret = nas.transport;
    bool accepted = false;
    // Three ends are told apart: no exchange took place, the NAS refused the request, or it
    // accepted it. The first two replace the stored error code with one mapped from their own
    // failure.
    if (nas.transportFailed()) {
        TARV_LOG(ERROR, kComp, "Failed to send request: %s\n", request.toString().c_str());
        result["error"]["code"] = ClientError::toClientError(mapToProtocolError(ret));
    } else if (nas.refused) {
        TARV_LOG(ERROR, kComp, "Protocol error (%d: '%s')\n", nas.nas_code, nas.reason.c_str());
        result["error"]["code"] = ClientError::toClientError(nas.nas_code);
    } else {
        accepted = true;
        const PObject& answer = reply;
        if (answer.hasMember("status")) {
            const std::string answered = answer["status"].asString();
            // The NAS may know of an end this side does not: its "error" brings its own code and
            // reason, its "cancel" sets the cancelled code. Another status leaves the local result
            // as it is.
            if (answered == "error") {
                result["error"]["code"] = ClientError::fromLogType(static_cast<int>(answer["log"]["code"].asUInt64()));
                result["error"]["reason"] = answer["log"]["reason"]["other_params"];
            } else if (answered == "cancel") {
                result["error"]["code"] = ClientError::kCancelled;
            }
            // The saved task has been reported; a restart has nothing to tell.
            TARV_LOG(INFO, kComp, "[server status] remove system database while deregister restoring task");
            UnlinkSystemDb();
        }
    }
    data.setRestoreResult(result);
    // The caller only logs a failed report; the details for the user are in the stored result.
    if (accepted) return ClientError::kSuccess;
    return static_cast<int>(std::as_const(result)["error"]["code"].asUInt64());
}

// Restores the image described by the context: the stages run in the pipeline while the runner
// copies, and this thread watches both until the pipeline has finished. Returns a RES_ code. The
// context must be filled in before the call, since stages and runner work from it.
int RecoveryWorker::runKextWithPipeline(const std::shared_ptr<RecoveryContext>& context, RecoveryCmdRunner& runner,
                                        const StageFactory& makeStages) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    auto manager = std::make_unique<PipelineManager>();
    TARV_LOG(INFO, kComp, "Start to pipeline worker");
    auto barrier = std::make_unique<fieldkeep::Barrier>();
    runner.setContext(context);

    std::vector<std::unique_ptr<PipelineWorker>> stages;
    // A given factory supplies all the stages itself; the three standard ones are then not built.
    if (makeStages) {
        stages = makeStages(context, barrier.get());
    } else {
        stages.push_back(std::make_unique<RecoveryIOCallWorker>(context));
        stages.push_back(std::make_unique<RecoveryAnalyzeWorker>(context));
        stages.push_back(std::make_unique<RecoveryRwWorker>(context, barrier.get()));
    }
    // The manager gets bare pointers; the stages vector stays the owner and must outlive the
    // manager.
    for (auto& stage : stages)
        manager->pushWorker(stage.get());
    manager->setProcessingObjectMax(5);
    manager->process();

    TARV_LOG(INFO, kComp, "Wait for barrier...");
    // With prefetch on, the copy below is not started until a stage releases the barrier or the
    // pipeline can no longer do so.
    if (isPrefetchEnabled()) {
        // A cancel, a stop or a stage that gave up ends the wait too.
        barrier->waitUntilReleasedOr([&]() {
            const Outcome stage = context->outcome();
            return stopRequested() || stage == Outcome::Error || stage == Outcome::Cancel || manager->isFinished() ||
                   manager->isError();
        });
    }

    // Called even when the wait ended by a cancel or a failure; the loop below then sees the same
    // flags on its first pass and aborts the pipeline.
    runner.restoreImage();
    int result = RES_NONE;
    int tick = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // With a sleep of 500 ms, nine passes raise tick from 0 to 9 and the tenth merges the
        // progress, so it is refreshed about every 5 seconds.
        if (tick == 9) {
            tick = 0;
            Json::Value served = data.getRestoreProgress();
            if (mergeRunnerProgress(served, runner.getRestoreProgress())) data.setRestoreProgress(served);
        } else {
            ++tick;
        }
        // The only way out of the loop. Every other end just asks the pipeline to abort and goes
        // on polling until its stages are done.
        if (manager->isFinished()) break;
        // A stage that threw ended without telling its neighbours: the others would wait for ever.
        if (manager->isError() && !manager->isAbort()) {
            TARV_LOG(ERROR, kComp, "a pipeline stage failed, stop the image");
            result = RES_ERROR;
            manager->setAbort();
        }
        // A stage ends the image through the context's outcome; the result is RES_ABORT even for
        // Error, and restoreImage looks at the outcome again to tell the two apart.
        const Outcome stage = context->outcome();
        if (stage == Outcome::Error || stage == Outcome::Cancel) {
            TARV_LOG(INFO, kComp, "Restore process stopped by pipeline worker");
            result = RES_ABORT;
            manager->setAbort();
        }
        if (data.isRecoveryCancel()) {
            TARV_LOG(INFO, kComp, "Restore process stopped by server or client UI");
            result = RES_ABORT;
            manager->setAbort();
        }
        if (data.isServiceAbort()) {
            TARV_LOG(INFO, kComp, "Restore process stopped by service abort");
            result = RES_ABORT;
            manager->setAbort();
        }
        // Tested last, so that an end reported by the runner takes the place of an abort noted
        // earlier in the same pass.
        const int sequence = runner.getRestoreStatus();
        if (sequence != 0) {
            manager->setAbort();
            result = sequence;
        }
    }
    // Catches a stage that failed after the abort was requested, which the loop no longer looks
    // at.
    if (manager->isError()) {
        TARV_LOG(ERROR, kComp, "pipeline finished with error\n");
        result = RES_ERROR;
    }
    // The copy must be over before its final status is read and before the stages it works with
    // are destroyed.
    runner.waitRestoreImage();
    if (result == RES_NONE) {
        // The pipeline ended before the copy reported its end: only a finished
        // copy counts as done.
        result = runner.getRestoreStatus() == RES_DONE ? RES_DONE : RES_ERROR;
        if (result == RES_ERROR) TARV_LOG(ERROR, kComp, "pipeline finished before the image was restored");
    }
    // A stage that gave up is never reported as a restored image.
    const Outcome stage = context->outcome();
    if (result == RES_DONE && (stage == Outcome::Error || stage == Outcome::Cancel)) {
        TARV_LOG(ERROR, kComp, "pipeline stopped with status '%s' after the copy", outcomeText(stage));
        result = stage == Outcome::Error ? RES_ERROR : RES_ABORT;
    }
    // Users go before what they use: the manager points to the stages, and the stages may hold a
    // pointer to the barrier.
    manager.reset();
    // The last stage first, as they were built.
    while (!stages.empty())
        stages.pop_back();
    barrier.reset();
    return result;
}

// The restore as its steps: each returns how it ended, and the next runs only
// when it is done; the final status is decided and reported whatever happened.
void RecoveryWorker::restore() {
    // beginRestore has already stored the error and reset the state when it fails, so there is
    // nothing to report or end here.
    if (beginRestore() != Outcome::Done) return;
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    std::shared_ptr<RecoveryContext> context = RecoveryContext::create();
    // A copy of its own, so every step works from the same plan even if the stored one changes.
    const MappingInfo plan = data.getVolumeMappingInfo();
    TARV_LOG(INFO, kComp, "Initialize recovery command runner");
    auto runner = std::make_unique<RecoveryCmdRunner>();
    CheckedIdentities identities;

    Outcome step = initRunner(plan, *runner);
    if (step == Outcome::Done) step = checkPlan(plan, *runner, identities);
    if (step == Outcome::Done) step = deletePlannedVolumes(plan, identities);
    if (step == Outcome::Done) step = restorePlannedImages(plan, *runner, context);
    if (step == Outcome::Done) {
        storeImagesStatus();
        // The outcome is not needed here: the hand-over writes its end to the progress and the
        // result, from which reportFinalStatus takes the status.
        if (plan.restore_system) handOverSystemGroup(plan, *runner, context);
    }
    // Must come before endRestore, which clears the task id and releases the account that the
    // report to the NAS uses.
    reportFinalStatus(*runner);
    endRestore();
    runner.reset();
    context.reset();
}

Outcome RecoveryWorker::beginRestore() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    if (logSwitch() < 0) {
        // The log file could not be opened, so the system log is the place left for the message.
        syslog(LOG_ERR, "Stowmere Recovery initialized logger failed");
        {
            // Error code and closing go under one lock, so a cancel cannot slip in between and
            // replace the failure.
            std::lock_guard<std::mutex> lock(m_decision_mutex);
            storeErrorCode(ClientError::kInternal);
            m_restore_open = false;
        }
        RestoreAccount::getInstance().release();
        // Left set, the flag would refuse every later "start_recovery".
        data.setRecovering(false);
        return Outcome::Error;
    }
    data.setRecovering(true);
    return Outcome::Done;
}

Outcome RecoveryWorker::initRunner(const MappingInfo& plan, RecoveryCmdRunner& runner) {
    const int init = runner.init(plan);
    if (init < 0) {
        TARV_LOG(ERROR, kComp, "Failed to initialize recovery command runner");
        // The runner's -2 gets a code of its own; every other negative value is a general start
        // failure. For example, -1 stores kRunnerInitFailed.
        storeErrorCode(init == -2 ? kKextBusy : kRunnerInitFailed);
        return Outcome::Error;
    }
    // Published before the plan is checked or anything is deleted, because the later steps report
    // by changing the entries of this document.
    RecoveryDataManager::getInstance().setRestoreProgress(
        RestoreProgressDecorator()(runner.getRestoreProgress(), plan));
    return Outcome::Done;
}

Outcome RecoveryWorker::checkPlan(const MappingInfo& plan, RecoveryCmdRunner& runner, CheckedIdentities& identities) {
    std::string why;
    if (!checkPlanOnThisMac(plan, why, &identities)) {
        TARV_LOG(ERROR, kComp, "Restore plan refused: %s", why.c_str());
        PObject result;
        result["error"]["code"] = ClientError::kInternal;
        // The status is stored outright, so outputRestoreStatus returns "error" without looking at
        // the progress, where no volume has been started yet.
        result["restore_status"] = "error";
        RecoveryDataManager::getInstance().setRestoreResult(result);
        return Outcome::Error;
    }
    // The runner gets the same identities that deletePlannedVolumes uses, so both compare with the
    // layout the plan was checked against.
    runner.setCheckedIdentities(identities);
    return Outcome::Done;
}

Outcome RecoveryWorker::deletePlannedVolumes(const MappingInfo& plan, const CheckedIdentities& identities) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // A cancel or a stop is looked at before every deletion and after each
    // one, however quickly it ended: nothing more is deleted once it came.
    auto stoppedAt = [&](const std::string& id, const char* when) {
        if (!stopRequested()) return false;
        TARV_LOG(WARNING, kComp, "Restore stopped %s deleting '%s'", when, id.c_str());
        data.updateRestoreVolumeStatus("cancel", "");
        return true;
    };
    for (const std::string& id : plannedDeletions(plan)) {
        if (stoppedAt(id, "before")) return Outcome::Cancel;
        if (removeVolumeWithCmdRunner(id, identities) < 0) {
            storeErrorCode(kDeleteFailed);
            // Called only to log the stop and mark the waiting volumes; the step ends as an error
            // either way.
            stoppedAt(id, "while");
            return Outcome::Error;
        }
        if (stoppedAt(id, "after")) return Outcome::Cancel;
    }
    return Outcome::Done;
}

Outcome RecoveryWorker::restorePlannedImages(const MappingInfo& plan, RecoveryCmdRunner& runner,
                                             const std::shared_ptr<RecoveryContext>& context) {
    // The volume groups first, then the stand-alone volumes. An image the plan
    // gives no container size fails by itself; any other end but Done stops here.
    const auto restoreEach = [&](const auto& images) {
        for (const auto& [item, target] : images) {
            // The size is looked up per image, so one image without a container size does not keep
            // the others from being restored.
            const std::optional<uint64_t> size = containerSize(plan, item.image_name);
            if (!size) {
                failImageWithoutContainer(item, runner);
                // The step can still return Done after this; the failure is kept in the volume's
                // "error" entry and in the stored code.
                continue;
            }
            const Outcome image = restoreImage(item, target, *size, plan.apfs_only, runner, context);
            if (image != Outcome::Done) return image;
        }
        return Outcome::Done;
    };
    const Outcome groups = restoreEach(plan.asr_vgs);
    if (groups != Outcome::Done) return groups;
    // Reached only when every group ended with Done or was skipped for want of a size.
    return restoreEach(plan.asr_volumes);
}

template <class Item>
void RecoveryWorker::failImageWithoutContainer(const Item& item, RecoveryCmdRunner& runner) {
    // Nothing of this image is restored: a failure of the image, not a success.
    TARV_LOG(ERROR, kComp, "Container UUID '%s' doesn't present", containerKey(item.image_name).c_str());
    // The image's progress is completed although it failed, as no more work will be done on it;
    // its end is told by the status set next.
    runner.setImageProgressAsComplete(item);
    markEntries(item, "error");
    storeErrorCode(ClientError::kInternal);
}

template <class Item>
Outcome RecoveryWorker::restoreImage(const Item& item, const TargetInfo& target, uint64_t size, bool apfsOnly,
                                     RecoveryCmdRunner& runner, const std::shared_ptr<RecoveryContext>& context) {
    // Known at compile time, so each branch below uses only members its type has: uuid for a
    // group, volume_name for a volume.
    constexpr bool isGroup = std::is_same_v<Item, APFSVolumeGroup>;
    TARV_LOG(INFO, kComp, "====== Restoring ======");
    if constexpr (isGroup) {
        TARV_LOG(INFO, kComp, "%s", item.image_name.c_str());
    } else {
        TARV_LOG(INFO, kComp, "image_name: %s", item.image_name.c_str());
    }
    TARV_LOG(INFO, kComp, "%s", styled(item.toJson()).c_str());
    TARV_LOG(INFO, kComp, "%llu", static_cast<unsigned long long>(size));
    TARV_LOG(INFO, kComp, "%s", target.container_identifier.c_str());
    TARV_LOG(INFO, kComp, "%d, %s", target.replace ? 1 : 0, target.replace_info.volume_identifier.c_str());
    // The context is shared by all images of the restore, so every field is set again for each one
    // before the pipeline starts.
    context->setImageName(item.image_name);
    context->setToBeRestoreVolume({isGroup, item.toJson()});
    context->setSourceContainerSize(size);
    context->setTargetContainerIdentifier(target.container_identifier);
    context->setReplacedVolumeInfo({target.replace, target.replace_info.volume_identifier});
    context->setRestoreImageType(apfsOnly);
    // Without this, the end of the image before could be taken for this one's, as the pipeline
    // loop reads the outcome on each pass.
    context->setOutcome(Outcome::None);
    const int result = runKextWithPipeline(context, runner);
    if (result == RES_ERROR) {
        if constexpr (isGroup) {
            TARV_LOG(ERROR, kComp, "Volume group '%s' restore failure", item.uuid.c_str());
        } else {
            TARV_LOG(ERROR, kComp, "Volume '%s' restore failure", item.volume_name.c_str());
        }
        runner.setImageProgressAsComplete(item);
        updateRestoreVolumeStatus(context, Outcome::Error);
        return Outcome::Error;
    }
    // Covers a cancel, a stop and a stage that gave up. stoppedOutcome separates them: with Error
    // in the context the volumes are marked as failed, otherwise as cancelled.
    if (result == RES_ABORT) {
        if constexpr (isGroup) {
            TARV_LOG(WARNING, kComp, "Service abort, cancel or error on volume '%s', stopping to restore",
                     item.uuid.c_str());
        } else {
            TARV_LOG(WARNING, kComp, "Service abort/cancel or error on volume '%s', stopping to restore",
                     item.volume_name.c_str());
        }
        const Outcome stopped = stoppedOutcome(context);
        updateRestoreVolumeStatus(context, stopped);
        return stopped;
    }
    runner.setImageProgressAsComplete(item);
    updateRestoreVolumeStatus(context, Outcome::Done);
    return Outcome::Done;
}

void RecoveryWorker::storeImagesStatus() {
    // Fixes the status of the ordinary images before the system group is touched. As
    // outputRestoreStatus returns a stored status unchanged, a hand-over that fails or is
    // cancelled later has to clear it.
    outputRestoreStatus();
    RecoveryDataManager::getInstance().setRecovering(false);
}

// Restores the system volume group as the last part, after the other images are done. Its end is
// written to the progress; a successful one keeps the status that storeImagesStatus stored.
Outcome RecoveryWorker::handOverSystemGroup(const MappingInfo& plan, RecoveryCmdRunner& runner,
                                            const std::shared_ptr<RecoveryContext>& context) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    data.setSystemRecovering(true);
    const ConnectionInfo info = RestoreAccount::getInstance().connection(true).getConnectionInfo();
    InitSystemDb();
    // Saves the connection and task id before the copy starts; deregisterImageRestore removes the
    // database once the NAS has answered with a status. A failed save is logged and the restore
    // goes on.
    if (SaveTaskStatusToSystemDb(info, data.getRunningTaskId()) < 0) {
        TARV_LOG(ERROR, kComp, "Fail to save task status to system database\n");
    }
    const APFSVolumeGroup& group = plan.system_vg;
    const std::optional<uint64_t> size = containerSize(plan, group.image_name);
    if (!size) {
        failImageWithoutContainer(group, runner);
        return Outcome::Error;
    }
    // A default target: the plan's system group comes without a TargetInfo, so the container
    // identifier is the default one.
    const TargetInfo none;
    context->setImageName(group.image_name);
    context->setToBeRestoreVolume({true, group.toJson()});
    context->setSourceContainerSize(*size);
    context->setTargetContainerIdentifier(none.container_identifier);
    // Marked as a replacement, but with no volume identifier given.
    context->setReplacedVolumeInfo({true, std::string()});
    context->setRestoreImageType(plan.apfs_only);
    const int result = runKextWithPipeline(context, runner);
    TARV_LOG(INFO, kComp, "Migration assistant finished, pipeline result: %d", result);
    if (result == RES_ERROR) {
        TARV_LOG(ERROR, kComp, "System volume group '%s' restore failure", group.uuid.c_str());
        updateRestoreVolumeStatus(context, Outcome::Error);
        // A status derived before the hand-over must not hide its failure.
        forgetStoredStatus();
        return Outcome::Error;
    }
    // Traced: a cancel without a daemon stop enters here, and so does a stop before Migration
    // Assistant was seen. A stop after it was seen skips this block and is recorded as done below.
    if (result == RES_ABORT && (!data.isServiceAbort() || !runner.migrationAssistantSeen())) {
        // A stop of the daemon counts as the end of the migration only when
        // Migration Assistant was started and seen running.
        TARV_LOG(WARNING, kComp, "Service abort, cancel or error on System volume group '%s', stopping to restore",
                 group.uuid.c_str());
        const Outcome stopped = stoppedOutcome(context);
        updateRestoreVolumeStatus(context, stopped);
        // As for an error: a status derived before the hand-over must not
        // call the restore complete when its last part was cancelled.
        forgetStoredStatus();
        return stopped;
    }
    runner.setImageProgressAsComplete(group);
    updateRestoreVolumeStatus(context, Outcome::Done);
    return Outcome::Done;
}

// The status is closed first, so what is sent to the NAS can no longer be changed by a cancel. A
// failed report is logged and does not alter the returned status.
std::string RecoveryWorker::reportFinalStatus(RecoveryCmdRunner& runner) {
    const std::string status = closeRestore();
    TARV_LOG(INFO, kComp, "Restoration result: %s", status.c_str());
    runner.close();
    if (deregisterImageRestore(status) != ClientError::kSuccess) {
        TARV_LOG(ERROR, kComp, "Deregister restoring task failed");
    }
    return status;
}

void RecoveryWorker::endRestore() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // A log that cannot be opened must not end the method early: the state below has to be reset
    // in any case.
    if (logSwitch() < 0) {
        syslog(LOG_ERR, "Stowmere Recovery initialized logger failed");
    }
    data.setRunningTaskId(0);
    // Released before the recovering flag is cleared, so a restore accepted after that does not
    // have its account taken away here.
    RestoreAccount::getInstance().release();
    data.setRecovering(false);
    data.setSystemRecovering(false);
}
