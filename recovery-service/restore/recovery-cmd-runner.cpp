/*
 * Restores one image at a time: a kernel device presents the image as a disk, its APFS container
 * is located, and the volumes are either copied with asr or mounted for Migration Assistant. init
 * builds the progress table and one asr runner per image, setContext and setCheckedIdentities
 * supply the image and the checked UUIDs, and restoreImage starts go() on its own thread. The
 * caller then polls getRestoreStatus and stops the work with waitRestoreImage. Both threads share
 * the abort flag, the device id and the mounted flag, which is why a stop can fail the device's
 * reads while go() is still blocked in a command. Teardown runs on the sequence's thread, and
 * close() shuts the controller down at the end.
 */
#include "recovery-service/restore/recovery-cmd-runner.h"

#include <sys/statvfs.h>  // the target's allocation block

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/paths.h"
#include "lib/protocol/pobject.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/cmd-utils/command-utils.h"
#include "recovery-service/kext/device.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComp = "recovery_worker";
constexpr int kKextLockBusy = 0xB005;
constexpr int kNot4kAllocated = 0xB003;
constexpr int kUnsupportedSource = 0xB002;

void storeErrorCode(int code, const PObject& reason = PObject()) {
    // The reason object is added only when one is given, so a plain code leaves no empty "reason"
    // behind.
    PObject result;
    result["error"]["code"] = code;
    if (!reason.isNull()) result["error"]["reason"] = reason;
    RecoveryDataManager::getInstance().setRestoreResult(result);
}

// asr's own failure -> the client code the wizard shows.
int asrClientError(int asrCode) {
    switch (asrCode) {
        case ASR_ERR_PARTITION:
        case ASR_ERR_BUSY:
        case ASR_ERR_49157:
        case ASR_ERR_49244:
            return 0x4002;  // the target cannot be written
        case ASR_ERR_INODE:
            return 0x4001;  // the source cannot be read
        default:
            return 0x4000;
    }
}

// Compares the whole role value, so a volume that combines System or Data with another role bit
// does not match.
bool isSystemOrData(int role) { return role == VOLUME_ROLE_SYSTEM || role == VOLUME_ROLE_DATA; }
}  // namespace

std::string SourceVolumeInfo::str() const {
    std::string text =
        "role: " + std::to_string(role) + ", " + "identifier: " + identifier + ", " + "snapshot list: [\n";
    for (const std::string& name : snapshot_names)
        text += "\t" + name + "\n";
    return text + "]";
}

std::unique_ptr<ASRCmdRunner> newASRCmdRunner(const APFSVolumeGroup& group) {
    std::vector<VolumeData> volumes;
    for (const VolumeInfo& v : group.apfs_volumes) {
        volumes.emplace_back(v.alias_name, v.device_name, v.mount_path, v.actual_used_size);
    }
    bool restoreFirst = false;
    // The index is tested for being negative before the cast, since a cast negative number would
    // become a huge size_t. An index outside the list leaves restoreFirst false; otherwise it is
    // true when the system volume has a snapshot id.
    if (group.system_volume_idx >= 0 && static_cast<size_t>(group.system_volume_idx) < group.apfs_volumes.size()) {
        restoreFirst = !group.apfs_volumes[group.system_volume_idx].snapshot_id.empty();
    }
    return std::make_unique<ASRCmdRunner>(volumes, restoreFirst);
}

RecoveryCmdRunner::RecoveryCmdRunner(IOController* controller, Sequence sequence)
    : m_controller(controller), m_sequence(std::move(sequence)) {
    // Clears the executor's abort state, so commands issued before the first restoreImage() can
    // run.
    m_cmd_runner.getExecutor().setAbort(false);
}

RecoveryCmdRunner::~RecoveryCmdRunner() {
    // A running sequence uses this object's members, so it has to end before they are destroyed.
    // Both abort flags are raised first: one stops the steps between commands, the other stops the
    // command executor.
    if (m_future.valid()) {
        m_abort = true;
        m_cmd_runner.getExecutor().setAbort(true);
        m_future.wait();
    }
}

// A controller passed to the constructor takes precedence over the process-wide one. Every
// controller call in this class goes through here, so the two must not be mixed.
IOController& RecoveryCmdRunner::controller() { return m_controller ? *m_controller : *IOController::getInstance(); }

void RecoveryCmdRunner::setPause(Pause pause) { m_pause = std::move(pause); }

void RecoveryCmdRunner::pause(std::chrono::milliseconds d) const {
    // The injected pause replaces real sleeping in the retry and polling loops, so a caller can
    // run them without waiting.
    if (m_pause) {
        m_pause(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

bool RecoveryCmdRunner::aborted(const char* text) {
    if (!m_abort.load()) return false;
    TARV_LOG(INFO, kComp, "%s", text);
    return true;
}

// Must run before restoreImage: asr() finds its runner, and the progress document its volumes, in
// the maps filled here. The table lock is released before the controller starts, so progress can
// be read during that call.
int RecoveryCmdRunner::init(const MappingInfo& plan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    {
        std::lock_guard<std::mutex> table(m_table_mutex);
        // The table is keyed by device name. A volume that the plan lists twice therefore has one
        // row and counts once in the total progress.
        auto addVolume = [this](const VolumeInfo& v) {
            m_volume_table[v.device_name] = VolumeData(v.alias_name, v.device_name, v.mount_path, v.actual_used_size);
        };
        for (const auto& [group, target] : plan.asr_vgs) {
            (void)target;
            for (const VolumeInfo& v : group.apfs_volumes)
                addVolume(v);
            // The image name is the key that restoreImage, waitRestoreImage and asr use to find
            // this runner, so it must equal the context's image name.
            m_asr_runners[group.image_name] = newASRCmdRunner(group);
        }
        for (const auto& [volume, target] : plan.asr_volumes) {
            (void)target;
            addVolume(volume);
            m_asr_runners[volume.image_name] = std::make_unique<ASRCmdRunner>(
                VolumeData(volume.alias_name, volume.device_name, volume.mount_path, volume.actual_used_size));
        }
        if (plan.restore_system) {
            for (const VolumeInfo& v : plan.system_vg.apfs_volumes)
                addVolume(v);
            m_asr_runners[plan.system_vg.image_name] = newASRCmdRunner(plan.system_vg);
        }
    }
    TARV_LOG(INFO, kComp, "Init IOController");
    const int ret = controller().init(Paths::getInstance().getWorkingSpacePath(), true);
    if (ret < 0) {
        TARV_LOG(ERROR, kComp, "Init IOController unsuccessfully");
        return ret;
    }
    TARV_LOG(INFO, kComp, "Init IOController done");
    return 0;
}

int RecoveryCmdRunner::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TARV_LOG(INFO, kComp, "Close IOController");
    // The controller removes any device whose removal failed before.
    const int ret = controller().close();
    // The device pointer came from the controller and must not be used after the controller
    // closes. The kext lock is released only after that, so nobody else takes the extension while
    // it is still being shut down.
    m_device = nullptr;
    m_kext_lock.reset();
    if (ret < 0) {
        TARV_LOG(ERROR, kComp, "Close IOController unsuccessfully");
        return -1;
    }
    return 0;
}

void RecoveryCmdRunner::setContext(const std::shared_ptr<RecoveryContext>& context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_context = context;
}

void RecoveryCmdRunner::setCheckedIdentities(const CheckedIdentities& identities) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identities = identities;
}

bool RecoveryCmdRunner::stillNames(const std::string& identifier) {
    std::string found;
    // Reads the Mac's present UUID for the identifier. An identifier that was never recorded with
    // the plan fails too, and then the log shows an empty checked UUID.
    if (identifierStillNames(m_cmd_runner, m_identities, identifier, found)) return true;
    TARV_LOG(ERROR, kComp, "'%s' no longer names the checked '%s' (now '%s'): nothing is erased", identifier.c_str(),
             m_identities.count(identifier) ? m_identities.at(identifier).c_str() : "", found.c_str());
    PObject reason;
    reason["identifier"] = identifier;
    storeErrorCode(ClientError::kInternal, reason);
    return false;
}

// Called from waitRestoreImage on the caller's thread while go() may be using the device. It works
// from the atomic id rather than m_device, which belongs to the sequence's thread; an id below 0
// means no device exists.
void RecoveryCmdRunner::failPendingReads() {
    const int id = m_device_id.load();
    if (id < 0) return;
    // Raised before the device changes its answers, so go() sees it even if the copy ends at once
    // with apparent success on zeros.
    m_reads_failed = true;
    if (m_sources_mounted.load()) {
        // Migration Assistant may still read the mounted volumes: an error, never zeros.
        TARV_LOG(INFO, kComp, "Remove device before waiting for the command sequence: its volumes are mounted");
        removeDeviceInKernel(id);
        return;
    }
    TARV_LOG(INFO, kComp, "Set device dummy before waiting for the command sequence");
    controller().setDeviceDummy(id);
}

bool RecoveryCmdRunner::removeDeviceInKernel(int id) {
    // The stopping thread and abortDevice can both get here for one device. The lock and the flag
    // let only one of them remove it, and the second reports success. A failed removal leaves the
    // flag down, so a later call tries again.
    std::lock_guard<std::mutex> lock(m_removal_mutex);
    if (m_removed_in_kernel) return true;
    if (controller().removeDevice(id) != 0) {
        TARV_LOG(ERROR, kComp, "IOController remove device failed");
        return false;
    }
    m_removed_in_kernel = true;
    return true;
}

void RecoveryCmdRunner::restoreImage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string imageName = m_context ? m_context->getImageName() : std::string();
    const uint64_t size = m_context ? m_context->getSourceContainerSize() : 0;
    // State of the previous image is cleared before the thread starts. waitRestoreImage needs the
    // same mutex, so a stop comes either before this reset or after the sequence is running, not
    // in between.
    m_abort = false;
    m_assistant_seen = false;
    m_reads_failed = false;
    m_cmd_runner.getExecutor().setAbort(false);
    auto it = m_asr_runners.find(imageName);
    // This image's asr runner has its own abort flag and its own executor. Both must be cleared,
    // or a stop during an earlier attempt would end the new copy immediately.
    if (it != m_asr_runners.end()) {
        it->second->setAbort(false);
        it->second->getCmdRunner().getExecutor().setAbort(false);
    }
    if (m_future.valid()) m_future.wait();
    if (m_sequence) {
        // std::launch::async forces a real thread; a deferred task would run only when its result
        // is asked for, and polling would not see it finish. Name and size are passed by copy
        // because they are locals.
        m_future = std::async(std::launch::async, m_sequence, imageName, size);
    } else {
        m_future = std::async(std::launch::async, [this, imageName, size]() { return go(imageName, size); });
    }
}

// Polls without blocking. 0 means still running, and also that there is no sequence to ask about.
int RecoveryCmdRunner::getRestoreStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_future.valid()) {
        TARV_LOG(WARNING, kComp, "future is invalid");
        return 0;
    }
    if (m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 0;
    // get() empties the future, so a result is delivered once: the call that finds the sequence
    // ended returns its outcome, and the next one finds the future invalid and returns 0.
    const int value = m_future.get();
    if (value >= 0) {
        TARV_LOG(INFO, kComp, "future result is PipelineResult::RES_DONE");
        return RES_DONE;
    }
    // Reached only for a negative result. A sequence that finished its work before a late stop
    // took effect is still reported as RES_DONE.
    if (m_abort.load()) {
        TARV_LOG(INFO, kComp, "future result is PipelineResult::RES_ABORT");
        return RES_ABORT;
    }
    TARV_LOG(ERROR, kComp, "future result is PipelineResult::RES_ERROR");
    return RES_ERROR;
}

// Asks the sequence to stop and blocks until it has. m_mutex is held throughout, so code run by
// go() must not lock it, or the two threads would wait for each other. The future is left valid,
// so getRestoreStatus can still collect the result afterwards.
void RecoveryCmdRunner::waitRestoreImage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = true;
    m_cmd_runner.getExecutor().setAbort(true);
    const std::string imageName = m_context ? m_context->getImageName() : std::string();
    auto it = m_asr_runners.find(imageName);
    if (it != m_asr_runners.end()) it->second->setAbort(true);
    // A process blocked in a read of the device does not die before the read
    // is answered, and the pipeline no longer answers: the device does.
    if (m_future.valid() && m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) failPendingReads();
    // Waits in slices of one second so that the log shows the wait is still going on. There is no
    // upper limit: returning earlier would leave the thread using the device and this object.
    while (m_future.valid() && m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        TARV_LOG(INFO, kComp, "Wait for recovery cmd runner finish");
        m_future.wait_for(std::chrono::seconds(1));
    }
}

// Takes only the table lock, so progress can be read while waitRestoreImage holds m_mutex.
Json::Value RecoveryCmdRunner::getRestoreProgress() {
    std::lock_guard<std::mutex> table(m_table_mutex);
    bool changed = false;
    for (auto& [name, runner] : m_asr_runners) {
        (void)name;
        // The call stands left of ||, so each runner updates its rows even when `changed` is
        // already true. Swapped, the first change would short-circuit the remaining runners.
        changed = runner->updateUploadProgress(m_volume_table) || changed;
    }
    Json::Value document(Json::objectValue);
    document["platform"] = "macOS";
    document["individual_progress"] = Json::Value(Json::arrayValue);
    double sum = 0.0;
    for (const auto& [id, volume] : m_volume_table) {
        (void)id;
        document["individual_progress"].append(volume.toJson());
        sum += volume.progress;
    }
    // The total is the plain mean over volumes, whatever their size: two volumes at 100 and 50
    // give 75. An empty table gives 0 instead of a division by zero.
    const double average = m_volume_table.empty() ? 0.0 : sum / static_cast<double>(m_volume_table.size());
    // The total only rises. If it stood at 75 and the mean drops to 60, because a volume starts
    // again, 75 is still reported.
    if (average > m_total_progress) m_total_progress = average;
    document["total_progress"] = m_total_progress;
    if (changed) {
        TARV_LOG(INFO, kComp, "Restore Progress: %s", document.toStyledString().c_str());
    }
    return document;
}

void RecoveryCmdRunner::setImageProgressAsComplete(const APFSVolumeGroup& group) {
    std::lock_guard<std::mutex> table(m_table_mutex);
    for (const VolumeInfo& v : group.apfs_volumes) {
        // A volume that is not in the table is skipped; using operator[] here would add an empty
        // row and shift the average.
        auto it = m_volume_table.find(v.device_name);
        if (it != m_volume_table.end()) it->second.progress = 100.0;
    }
}

void RecoveryCmdRunner::setImageProgressAsComplete(const VolumeInfo& volume) {
    std::lock_guard<std::mutex> table(m_table_mutex);
    auto it = m_volume_table.find(volume.device_name);
    if (it != m_volume_table.end()) it->second.progress = 100.0;
}

// Runs on the sequence's thread: checks the image name, runs the steps, and cleans up according to
// how they ended. Callers get a negative value for any failure; the -2 of runSequence is turned
// into -1 here.
int RecoveryCmdRunner::go(const std::string& imageName, uint64_t sourceContainerSize) {
    TARV_LOG(INFO, kComp, "Restore image '%s' '%llu', ", imageName.c_str(),
             static_cast<unsigned long long>(sourceContainerSize));
    const size_t ext = imageName.rfind(".img");
    const size_t sep = imageName.find('_');
    // The name must have an underscore and end in ".img". For "A_B.img" ext is 3, which equals 7 -
    // 4, and sep is 1, so the parts are "A" and "B". "A.img" fails for want of the underscore, and
    // "A_B.img.tmp" because ".img" is not at the end.
    if (imageName.size() < 4 || ext == std::string::npos || ext != imageName.size() - 4 || sep == std::string::npos ||
        sep >= ext) {
        TARV_LOG(ERROR, kComp, "Image name '%s' format wrong, stop restore...", imageName.c_str());
        return -1;
    }
    const std::string uuid = imageName.substr(0, imageName.size() - 4);
    TARV_LOG(INFO, kComp, "image uuid '%s' container uuid '%s' post uuid '%s'", uuid.c_str(),
             uuid.substr(0, sep).c_str(), uuid.substr(sep + 1).c_str());
    // Fixed before the first step because attaching and both ways of teardown depend on it: they
    // must agree on whether an inner image was attached.
    m_apfs_only = m_context ? m_context->isAPFSOnly() : false;
    TARV_LOG(INFO, kComp, "start process image '%s'", imageName.c_str());

    bool systemGroup = false;
    int ret = runSequence(imageName, sourceContainerSize, systemGroup);
    if (ret >= 0 && m_reads_failed.load()) {
        TARV_LOG(ERROR, kComp, "The device answered zeros before the copy ended: image '%s' is not restored",
                 imageName.c_str());
        ret = -1;
    }
    // With no device present abortDevice returns at once, so it can follow a failure at any step.
    // After a failed removeDevice it makes a second attempt, as the device fields are still
    // filled.
    if (ret < 0) {
        abortDevice();
    }
    // Runs after success as well as failure. It is skipped for the system group, which creates no
    // temporary volume, and for -2, where the target was not touched.
    if (!systemGroup && ret != -2) {
        removeTarvTempVolumeIfExist();
    }
    return ret < 0 ? -1 : ret;
}

// Steps 2 to 9 of an image, in order; -2 when it ended before anything was changed.
int RecoveryCmdRunner::runSequence(const std::string& imageName, uint64_t sourceContainerSize, bool& systemGroup) {
    // The first step, since no device may be created without the lock. Its failure is the only
    // source of -2.
    if (!holdKextLock()) return -2;
    const std::pair<bool, Json::Value> toRestore =
        m_context ? m_context->getToBeRestoreVolume() : std::make_pair(false, Json::Value());
    APFSVolumeGroup group;
    group.fromJson(toRestore.second);
    // For a stand-alone volume `first` is false, and the group parsed from its document is then
    // ignored.
    systemGroup = toRestore.first && group.is_boot_volume_group;

    // The order is fixed, as each step fills what the next one reads: m_device, then m_kext_disk,
    // then m_attached_disk, then m_container_disk, which the copy and the hand-over both use.
    if (addImageDevice(imageName, sourceContainerSize) != 0) return -1;
    std::string dataSlice;
    if (findKextDisk(dataSlice) != 0) return -1;
    if (attachImageDisk(dataSlice) != 0) return -1;
    if (findSourceContainer() != 0) return -1;
    // The hand-over returns -1 however it ends, so go() takes the abortDevice path and the device
    // is removed there; detachImageDevice is not reached for this group.
    if (systemGroup) return handOverToMigrationAssistant();
    if (copySourceVolumes(toRestore.second) != 0) return -1;
    return detachImageDevice();
}

bool RecoveryCmdRunner::holdKextLock() {
    // The lock shared with the backup agent stays held while the device exists,
    // so the agent cannot use the kernel extension meanwhile.
    if (!m_kext_lock) {
        // A lock still held from an earlier image, whose device could not be removed, is kept
        // rather than taken a second time.
        auto holder = std::make_unique<KextLockHolder>();
        if (!holder->isLocked()) {
            TARV_LOG(ERROR, kComp, "Acquire kext lock failed");
            storeErrorCode(kKextLockBusy);
            return false;
        }
        m_kext_lock = std::move(holder);
    }
    return true;
}

int RecoveryCmdRunner::addImageDevice(const std::string& imageName, uint64_t sourceContainerSize) {
    if (aborted()) return -1;
    if (addDevice(imageName, sourceContainerSize) != 0) {
        TARV_LOG(ERROR, kComp, "addDevice with kext failed, stop backup");
        return -1;
    }
    TARV_LOG(INFO, kComp, "Add device successfully, device media name: %s, device id %d",
             m_device->getMediaName().c_str(), m_device->getDeviceId());
    // A stop may have arrived while the device was being created. From here on go() has a device
    // to tear down, so returning -1 is enough.
    if (aborted()) return -1;
    return 0;
}

int RecoveryCmdRunner::findKextDisk(std::string& dataSlice) {
    // The disk is found by its media name, since its disk number is not known in advance. A device
    // with media name "abc" is looked up as "TarvDisk abc Media".
    const std::string mediaName = "TarvDisk " + m_device->getMediaName() + " Media";
    // An empty dataSlice is not an error here: only an image with an outer HFS volume needs it,
    // and attachImageDisk checks it in that case.
    if (m_cmd_runner.getDiskNameFromMediaName(mediaName, m_kext_disk, dataSlice) != 0 || m_kext_disk.empty()) {
        TARV_LOG(ERROR, kComp, "get disk name from media name '%s' failed, stop backup", mediaName.c_str());
        return -1;
    }
    return 0;
}

int RecoveryCmdRunner::attachImageDisk(const std::string& dataSlice) {
    // In an APFS-only image the kernel disk itself carries the container. Otherwise the disk holds
    // an HFS volume with a disk image inside: that volume is mounted and the inner image attached,
    // which gives a second disk. Later steps read m_attached_disk in both cases.
    if (m_apfs_only) {
        TARV_LOG(INFO, kComp, "kext container '%s'", m_kext_disk.c_str());
        TARV_LOG(INFO, kComp, "This is APFS only image, we don't have to mount twice to get another disk identifier");
        m_attached_disk = m_kext_disk;
    } else {
        TARV_LOG(INFO, kComp, "Kext container '%s', hfs volume '%s'", m_kext_disk.c_str(), dataSlice.c_str());
        if (dataSlice.empty()) {
            TARV_LOG(ERROR, kComp, "Cannot get hfs_volume, restore stoping");
            return -1;
        }
        if (aborted()) return -1;
        std::string mountPath;
        // Success with an empty path is treated as a failure too; otherwise the inner image would
        // be looked for at the root of the file system.
        if (m_cmd_runner.getMountPathAndMount(dataSlice, mountPath) != 0 || mountPath.empty()) {
            TARV_LOG(ERROR, kComp, "Default jhfs+ cannot be mount '%s', restore stoping", dataSlice.c_str());
            return -1;
        }
        if (aborted()) return -1;
        const std::string mediaPath = mountPath + "/" + kInnerImageName;
        if (m_cmd_runner.hdiutilAttachAndGetDiskName(mediaPath, m_attached_disk, true) != 0 ||
            m_attached_disk.empty()) {
            TARV_LOG(ERROR, kComp, "Cannot attach image or get diskName, media_path '%s', disk_name '%s'",
                     mediaPath.c_str(), m_attached_disk.c_str());
            return -1;
        }
    }
    return 0;
}

int RecoveryCmdRunner::findSourceContainer() {
    if (aborted()) return -1;
    // macOS shows an APFS container as a disk of its own, with another identifier than the disk it
    // is stored on. The volumes are listed and unmounted through this one.
    if (m_cmd_runner.getContainerDiskName(m_attached_disk, m_container_disk) != 0 || m_container_disk.empty()) {
        TARV_LOG(ERROR, kComp, "Get '%s' apfs container disk failed", m_attached_disk.c_str());
        return -1;
    }
    return 0;
}

int RecoveryCmdRunner::copySourceVolumes(const Json::Value& toRestore) {
    if (aborted()) return -1;
    // The map is filled first because asr() picks its source by partition number from it and
    // checks the snapshot names in it.
    SourceVolumeMap sources;
    if (getSourceDiskVolumeInfo(sources) != 0) {
        TARV_LOG(ERROR, kComp, "failed to get source disk info with hdiutil disk %s", m_attached_disk.c_str());
        return -1;
    }
    if (asr(sources) != 0) {
        const std::string target = m_context ? m_context->getTargetContainerIdentifier() : std::string();
        TARV_LOG(ERROR, kComp, "Source '%s' restore to '%s' failed", toRestore.toStyledString().c_str(),
                 target.c_str());
        return -1;
    }
    return 0;
}

int RecoveryCmdRunner::detachImageDevice() {
    TARV_LOG(INFO, kComp, "---unmount disk before remove device---");
    if (aborted()) return -1;
    // A failed unmount is only logged: removeDevice unmounts the container again before it goes
    // on.
    if (m_cmd_runner.unmountDisk(m_container_disk, 0) != 0) {
        TARV_LOG(INFO, kComp, "umount disk '%s' at end of disk backup failed", m_container_disk.c_str());
    }
    if (removeDevice() != 0) {
        TARV_LOG(ERROR, kComp, "error while remove device");
        return -1;
    }
    return 0;
}

int RecoveryCmdRunner::addDevice(const std::string& imageName, uint64_t sourceContainerSize) {
    // The device has to be larger or smaller as the disk around the container requires, so the
    // container size is converted before the device is made.
    const unsigned long long diskSize = containerSizeToDiskSize(sourceContainerSize);
    TARV_LOG(INFO, kComp, "Add device, image size: %llu, disk size: %llu",
             static_cast<unsigned long long>(sourceContainerSize), diskSize);
    KextDevice* device = controller().addDevice(imageName, diskSize, true);
    if (device == nullptr) {
        TARV_LOG(ERROR, kComp, "Add device failed");
        return -1;
    }
    {
        // The flag describes the current device. Left raised from the previous image, it would
        // make removeDeviceInKernel report this new device as already gone.
        std::lock_guard<std::mutex> lock(m_removal_mutex);
        m_removed_in_kernel = false;
    }
    m_device = device;
    // The id is copied into an atomic so that a stop on another thread can reach the device
    // without reading m_device.
    m_device_id = device->getDeviceId();
    return 0;
}

void RecoveryCmdRunner::dropDevice() {
    // Called once the device is gone. The identifiers are cleared because macOS can give the same
    // disk numbers to other disks, and a later unmount would then hit the wrong one. The kext lock
    // goes last, when nothing refers to the device any more.
    m_device_id = -1;
    m_sources_mounted = false;
    m_device = nullptr;
    m_container_disk.clear();
    m_kext_disk.clear();
    m_attached_disk.clear();
    m_kext_lock.reset();
}

// The normal teardown, from the inside out: container, inner image, kernel disk, device. Failed
// unmounts and detaches are logged and passed over, so only the removal itself decides the result.
int RecoveryCmdRunner::removeDevice() {
    if (m_device == nullptr) {
        TARV_LOG(INFO, kComp, "Device already remove");
        return 0;
    }
    TARV_LOG(INFO, kComp, "Unmount disk before remove device");
    if (!m_container_disk.empty() && m_cmd_runner.unmountDisk(m_container_disk, 0) != 0) {
        TARV_LOG(ERROR, kComp, "Unmount disk '%s' at end of disk restoration failed", m_container_disk.c_str());
    }
    m_device->cacheStatDump();
    TARV_LOG(INFO, kComp, "Command hdiutil detach");
    // An APFS-only image has no inner image to detach: there m_attached_disk is the kernel disk
    // itself.
    if (!m_apfs_only && !m_attached_disk.empty() && m_cmd_runner.hdiutildetach(m_attached_disk) != 0) {
        TARV_LOG(ERROR, kComp, "Command hdiutil detach '%s' failed", m_attached_disk.c_str());
    }
    TARV_LOG(INFO, kComp, "Command unmount disk");
    if (!m_kext_disk.empty() && m_cmd_runner.unmountDisk(m_kext_disk, 0) != 0) {
        TARV_LOG(ERROR, kComp, "Command umount disk '%s' failed", m_kext_disk.c_str());
    }
    TARV_LOG(INFO, kComp, "Set device dummy");
    // Comes after the unmounts, so the volumes are closed while the device still returns real
    // data; reads left over after that are answered by the dummy.
    controller().setDeviceDummy(m_device->getDeviceId());
    TARV_LOG(INFO, kComp, "IOController remove device");
    // On failure dropDevice is not called. The device, its identifiers and the kext lock stay,
    // which lets abortDevice try again from go().
    if (controller().removeDevice(m_device->getDeviceId()) != 0) {
        // The controller keeps it and removes it again when it closes.
        TARV_LOG(ERROR, kComp, "IOController remove device failed");
        return -1;
    }
    dropDevice();
    return 0;
}

// Teardown after a failure or a stop, when the pipeline may no longer answer reads. Unlike
// removeDevice it silences the device before unmounting, because an unmount could otherwise hang
// on a read. How that is done depends on whether the source volumes were mounted for Migration
// Assistant.
int RecoveryCmdRunner::abortDevice() {
    if (m_device == nullptr) {
        TARV_LOG(INFO, kComp, "Device already remove");
        return 0;
    }
    m_device->cacheStatDump();
    if (m_sources_mounted.load()) {
        // Zeros read from the mounted source volumes would be migrated as file contents:
        // removed first, the device fails every read (also those pending) until the volumes are gone.
        TARV_LOG(INFO, kComp, "Remove device before unmounting the source volumes of Migration Assistant");
        // If this removal fails, the code goes on to unmount and detach, and tries the removal
        // again at the end.
        if (removeDeviceInKernel(m_device->getDeviceId())) {
            // The disk went with the device, and every volume on it: nothing is left to unmount or detach.
            dropDevice();
            return 0;
        }
    } else {
        TARV_LOG(INFO, kComp, "Start abort device, sleep 1 sec before set dummy");
        pause(std::chrono::seconds(1));
        // Dummy first, so reads still pending in the pipeline are answered.
        controller().setDeviceDummy(m_device->getDeviceId());
    }
    CmdRunner local;  // the own executor may be aborted
    TARV_LOG(INFO, kComp, "Unmount disk before abort device");
    if (!m_container_disk.empty() && local.unmountDisk(m_container_disk, 0) != 0) {
        TARV_LOG(ERROR, kComp, "Unmount disk '%s' at end of disk restoration failed", m_container_disk.c_str());
    }
    TARV_LOG(INFO, kComp, "Command hdiutil detach");
    // The comparison with m_kext_disk keeps the kernel disk from being detached as if it were an
    // inner image.
    if (!m_apfs_only && !m_attached_disk.empty() && m_attached_disk != m_kext_disk &&
        local.hdiutildetach(m_attached_disk) != 0) {
        TARV_LOG(ERROR, kComp, "Command hdiutil detach '%s' failed", m_attached_disk.c_str());
    }
    TARV_LOG(INFO, kComp, "Command unmount disk");
    if (!m_kext_disk.empty() && local.unmountDisk(m_kext_disk, 0) != 0) {
        TARV_LOG(ERROR, kComp, "Command umount disk '%s' failed", m_kext_disk.c_str());
    }
    TARV_LOG(INFO, kComp, "IOController remove device");
    // On failure the fields and the kext lock are kept, since the device still exists.
    if (!removeDeviceInKernel(m_device->getDeviceId())) return -1;
    dropDevice();
    return 0;
}

int RecoveryCmdRunner::removeTarvTempVolumeIfExist() {
    const std::string container = m_context ? m_context->getTargetContainerIdentifier() : std::string();
    if (container.empty()) return 0;
    // A fresh runner is used because a stop leaves the own executor aborted, and this cleanup has
    // to run after a stop as well.
    CmdRunner local;
    std::string found;
    // Volumes are deleted below by name alone, so the container is verified first. If its disk
    // number had passed to another container, a volume of the same name there would be lost.
    if (!identifierStillNames(local, m_identities, container, found)) {
        TARV_LOG(ERROR, kComp, "'%s' no longer names the target container: its volumes are left alone",
                 container.c_str());
        return -1;
    }
    PropertyList info;
    const std::string cmd = CommandTemplate::getInstance()->getFilledCommand("list-one-disk", container);
    if (local.executeAndGetPropertyList(cmd, info, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComp, "Cannot get disk info with identifier '%s'", container.c_str());
        return -1;
    }
    PropertyList volumes = info["AllDisksAndPartitions"][0]["APFSVolumes"];
    for (uint64_t i = 0; i < volumes.getSize(); ++i) {
        // All volumes that bear the temporary name are deleted, including ones left by an earlier
        // run. The identifier comes from the list just read, not from this run's target.
        if (volumes[i]["VolumeName"].asString() != kTempVolumeName) continue;
        const std::string id = volumes[i]["DeviceIdentifier"].asString();
        if (local.deleteAPFSVolume(id) != 0) {
            TARV_LOG(ERROR, kComp, "Delete temp volume '%s' failed", id.c_str());
            break;
        }
    }
    return 0;
}

// Copies one source onto one target in this order: pick source and snapshot, verify and prepare
// the target, test its block size, run asr. What can be refused from the source side is refused
// before the target is touched.
int RecoveryCmdRunner::asr(const SourceVolumeMap& sources) {
    if (sources.empty()) {
        TARV_LOG(ERROR, kComp, "No available volume can restore");
        return -1;
    }
    const std::pair<bool, Json::Value> toRestore = m_context->getToBeRestoreVolume();
    const std::pair<bool, std::string> replaced = m_context->getReplacedVolumeInfo();
    std::string source;
    std::string snapshot;
    std::string names;
    // `first` tells the two kinds apart: true is a volume group, false a stand-alone volume.
    if (!toRestore.first) {
        VolumeInfo volume;
        volume.fromJson(toRestore.second);
        // Volumes are matched by partition number, because the attached container gets a new disk
        // number each time: a source seen as disk7s2 is found under key 2.
        auto it = sources.find(volume.target_partition_number);
        if (it == sources.end()) {
            TARV_LOG(ERROR, kComp, "Source volume with partition number '%d' doesn't exist",
                     volume.target_partition_number);
            return -1;
        }
        source = it->second.identifier;
        snapshot = volume.snapshot_id;
        const auto& list = it->second.snapshot_names;
        // A stand-alone volume whose snapshot is missing is still copied, from its live state. A
        // volume group without its snapshot is refused further down.
        if (!snapshot.empty() && std::find(list.begin(), list.end(), snapshot) == list.end()) {
            TARV_LOG(WARNING, kComp, "Snapshot id '%s' not found, using live restore", snapshot.c_str());
            snapshot.clear();
        }
        names = volume.alias_name;
    } else {
        APFSVolumeGroup group;
        group.fromJson(toRestore.second);
        bool systemFound = false;
        for (const VolumeInfo& member : group.apfs_volumes) {
            // Only System and Data members must be present in the source; members with other roles
            // are not looked up.
            if (!isSystemOrData(member.role)) continue;
            auto it = sources.find(member.target_partition_number);
            if (it == sources.end()) {
                TARV_LOG(ERROR, kComp, "Source volume with partition number '%d' doesn't exist",
                         member.target_partition_number);
                return -1;
            }
            if (member.role == VOLUME_ROLE_SYSTEM) {
                systemFound = true;
                // The system volume stands for the group as asr's source. The Data member is only
                // checked for presence.
                source = it->second.identifier;
                const auto& list = it->second.snapshot_names;
                if (std::find(list.begin(), list.end(), group.snapshot_id) == list.end()) {
                    TARV_LOG(ERROR, kComp, "Snapshot id '%s' not found", member.snapshot_id.c_str());
                    return -1;
                }
            }
        }
        if (!systemFound) {
            TARV_LOG(ERROR, kComp, "Volume group cannot find system volume");
            return -1;
        }
        snapshot = group.snapshot_id;
        names = getVolumeNameList(group);
    }
    if (aborted()) return -1;

    // Disks come and go during a restore: the identifier checked with the plan
    // must still name the same container when a volume is made in it.
    if (!replaced.first && !stillNames(m_context->getTargetContainerIdentifier())) return -1;
    // With a replaced volume asr writes over it directly. Otherwise a new volume with the
    // temporary name is created in the target container and its identifier becomes the target.
    std::string target;
    if (replaced.first) {
        target = replaced.second;
    } else if (m_cmd_runner.createAPFSVolume(m_context->getTargetContainerIdentifier(), kTempVolumeName, target) != 0 ||
               target.empty()) {
        TARV_LOG(ERROR, kComp, "Format apfs volume failed, skip '%s' backup", source.c_str());
        return -1;
    }
    if (aborted()) return -1;
    std::string mountPath;
    // Mounted only to learn its block size. A target that cannot be mounted skips the test and
    // still goes to asr.
    if (m_cmd_runner.getMountPathAndMount(target, mountPath) != 0 || mountPath.empty()) {
        TARV_LOG(WARNING, kComp, "Mount target volume '%s' failed", target.c_str());
    } else {
        struct statvfs fs {};
        if (statvfs(mountPath.c_str(), &fs) != 0) {
            // Without a block size there is nothing to test; asr itself reports a bad target.
            TARV_LOG(WARNING, kComp, "statvfs on '%s' failed with errno: %d", mountPath.c_str(), errno);
        } else if (fs.f_frsize != 4096) {
            // Refused before asr starts, so the stored code can name the container and the
            // volumes. A block size of 512, for instance, ends here, while 4096 goes on.
            TARV_LOG(ERROR, kComp, "target volume '%s' is not 4k allocated, asr will fail", target.c_str());
            PObject reason;
            reason["container"] = target;
            reason["volume_name"] = names;
            storeErrorCode(kNot4kAllocated, reason);
            return -1;
        }
    }
    // The last check before the target is erased.
    if (aborted()) return -1;
    auto it = m_asr_runners.find(m_context->getImageName());
    if (it == m_asr_runners.end()) {
        TARV_LOG(ERROR, kComp, "Image not found for asr: '%s'", m_context->getImageName().c_str());
        return -1;
    }
    // ... and the same volume when asr erases it.
    if (replaced.first && !stillNames(target)) return -1;
    // An empty snapshot means a copy of the live volume. asr reads through the kernel device, so
    // this call lasts as long as the pipeline needs to deliver the data.
    const std::pair<int, Json::Value> result = it->second->executeASRTo(source, target, snapshot);
    if (result.first != 0) {
        TARV_LOG(ERROR, kComp, "Do asr to failed, source '%s', target '%s'", source.c_str(), target.c_str());
        // A stop is reported as a cancel by the caller; a real failure carries asr's reason.
        if (!m_abort.load() && result.first != ASR_ERR_ABORTED) {
            PObject reason;
            reason["asr_error"] = result.first;
            storeErrorCode(asrClientError(result.first), reason);
        }
        return -1;
    }
    // The copy is already complete, so a restored volume that cannot be mounted is logged and does
    // not turn the result into a failure.
    if (m_cmd_runner.getMountPathAndMount(target, mountPath) != 0) {
        TARV_LOG(WARNING, kComp, "Mount restored volume '%s' failed", target.c_str());
    } else {
        TARV_LOG(INFO, kComp, "Mount restored volume '%s' on path '%s'", target.c_str(), mountPath.c_str());
    }
    return 0;
}

// Lists the volumes of the source container by partition number, with role and, where a copy needs
// them, snapshot names.
int RecoveryCmdRunner::getSourceDiskVolumeInfo(SourceVolumeMap& sources) {
    PropertyList info;
    const std::string cmd = CommandTemplate::getInstance()->getFilledCommand("list-one-apfs-disk", m_container_disk);
    if (m_cmd_runner.executeAndGetPropertyList(cmd, info, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComp, "get apfs disk info failed");
        return -1;
    }
    PropertyList volumes = info["Containers"][0]["Volumes"];
    TARV_LOG(INFO, kComp, "Number of server volumes is %d", static_cast<int>(volumes.getSize()));
    for (uint64_t i = 0; i < volumes.getSize(); ++i) {
        SourceVolumeInfo entry;
        entry.identifier = volumes[i]["DeviceIdentifier"].asString();
        entry.role = fillVolumeRoles(volumes[i]);
        // -1 marks "not found". A slice still negative after parsing ends the whole listing, as
        // the volume could not be matched to the plan.
        int disk = -1, slice = -1;
        parseIdentifier(entry.identifier, disk, slice);
        if (slice < 0) {
            TARV_LOG(ERROR, kComp, "Cannot get partition number with volume_id %s", entry.identifier.c_str());
            return -1;
        }
        // Snapshots are read only for volumes asr() can choose: those without a role, and System
        // or Data. Others keep an empty list.
        if (entry.role == 0 || isSystemOrData(entry.role)) {
            // A newly attached container may not show its snapshots at once. Up to five tries,
            // with a pause of one second after each empty one, take about five seconds; a list
            // still empty is accepted, and asr() decides what that means.
            for (int attempt = 0; attempt < 5; ++attempt) {
                if (aborted()) return -1;
                m_cmd_runner.getVolumeSnapshotList(entry.identifier, entry.snapshot_names, true);
                if (!entry.snapshot_names.empty()) break;
                TARV_LOG(INFO, kComp, "Source volume '%s' get empty snapshot in %d tried", entry.identifier.c_str(),
                         attempt);
                pause(std::chrono::seconds(1));
            }
        }
        sources[slice] = entry;
    }
    for (const auto& [number, entry] : sources) {
        TARV_LOG(INFO, kComp, "%d, %s", number, entry.str().c_str());
    }
    return 0;
}

// Mounts the System and Data volumes of the source. 0 when all are mounted, -2 when macOS does not
// support one of them, -1 for other failures; the first failure ends the loop.
int RecoveryCmdRunner::mountSourceContainerVolumes() {
    PropertyList info;
    const std::string cmd = CommandTemplate::getInstance()->getFilledCommand("list-one-apfs-disk", m_container_disk);
    if (m_cmd_runner.executeAndGetPropertyList(cmd, info, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComp, "Get apfs disk info failed");
        return -1;
    }
    PropertyList volumes = info["Containers"][0]["Volumes"];
    TARV_LOG(INFO, kComp, "Number of server volumes is %d", static_cast<int>(volumes.getSize()));
    for (uint64_t i = 0; i < volumes.getSize(); ++i) {
        const std::string id = volumes[i]["DeviceIdentifier"].asString();
        const int role = fillVolumeRoles(volumes[i]);
        int disk = -1, slice = -1;
        parseIdentifier(id, disk, slice);
        if (slice < 0) {
            TARV_LOG(ERROR, kComp, "Cannot get partition number with volume_id %s", id.c_str());
            return -1;
        }
        if (!isSystemOrData(role)) continue;
        std::string mountPath, reason;
        bool mounted = false;
        if (m_cmd_runner.getMountPathAndMount(id, mountPath, mounted, reason, false) != 0) {
            TARV_LOG(ERROR, kComp, "Mount restored volume '%s' failed (%s)", id.c_str(), reason.c_str());
            // kDAReturnUnsupported is Disk Arbitration's answer for a volume this system cannot
            // mount. It is kept apart so that the caller can store a code of its own for it.
            return reason.find("kDAReturnUnsupported") != std::string::npos ? -2 : -1;
        }
    }
    return 0;
}

int RecoveryCmdRunner::handOverToMigrationAssistant() {
    // Marked before the abort check: a stop either sees it or stops the mount.
    m_sources_mounted = true;
    // From here a stop removes the device instead of turning it into a dummy, even if no volume
    // has been mounted yet.
    if (aborted()) return -1;
    const int mounted = mountSourceContainerVolumes();
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    if (mounted != 0) {
        TARV_LOG(ERROR, kComp, "Failed to mount source volumes with hdiutil disk '%s', container disk '%s'",
                 m_attached_disk.c_str(), m_container_disk.c_str());
        // After a stop no error code is stored, so a failed mount caused by the stop does not pass
        // for a fault of the source.
        if (!m_abort.load()) {
            storeErrorCode(mounted == -2 ? kUnsupportedSource : ClientError::kInternal);
        } else {
            TARV_LOG(INFO, kComp, "restore is aborted");
        }
        return -1;
    }
    // Blocks for the whole migration. The source volumes are backed by the device, so go() must
    // not reach its teardown before this returns.
    watchMigrationAssistant();
    // The source volumes go away with the device: a late "start_migration_assistant"
    // must not be told that they are ready.
    data.setMigrateMountReady(false);
    data.setMigrateUIReady(false);
    // Negative even after a normal end, so that go() removes the device through abortDevice.
    // Whether it counts as abort or error then depends on m_abort.
    return -1;
}

void RecoveryCmdRunner::watchMigrationAssistant() {
    if (!waitUIReadyMigrate()) return;
    pause(std::chrono::seconds(1));
    // The abort test singles out one case: monitorMigrationAssistant returns without m_abort set
    // only when the program was not seen to start.
    if (monitorMigrationAssistant() < 0 && !m_abort.load()) {
        // Never started: an error of the system group, never "complete".
        storeErrorCode(ClientError::kInternal);
    }
}

bool RecoveryCmdRunner::waitUIReadyMigrate() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // Announced only now, after the mounts have succeeded. The loop then waits without a time
    // limit until the UI flag is set or a stop comes.
    data.setMigrateMountReady(true);
    for (;;) {
        if (m_abort.load()) {
            TARV_LOG(INFO, kComp, "restore is canceled");
            return false;
        }
        if (data.isMigrateUIReady()) return true;
        // The user reads the Migration Assistant page meanwhile: a human pace.
        pause(std::chrono::milliseconds(200));
    }
}

// Follows the migration through two processes: first Migration Assistant, then the daemon that
// does the work after the window closes. A result of 0 from monitorProcess is read as "running".
// Every path returns -1; the state of m_abort tells the caller how it ended.
int RecoveryCmdRunner::monitorMigrationAssistant() {
    TARV_LOG(INFO, kComp, "monitorProcess\n");
    const std::string assistant = Paths::getInstance().rooted(kMigrationAssistantPath);
    const std::string migrationd = Paths::getInstance().rooted(kSystemMigrationdPath);
    if (m_cmd_runner.monitorProcess(assistant, 120, 0, true, true) != 0) {
        TARV_LOG(WARNING, kComp, "Process launches failed, program name: '%s'", assistant.c_str());
        return -1;
    }
    // Set once the program has been found, so a launch that was seen can be told from one that was
    // not.
    m_assistant_seen = true;
    while (!m_abort.load()) {
        if (m_cmd_runner.monitorProcess(assistant, 1, 0, false, true) == 0) {
            pause(std::chrono::seconds(1));
            continue;
        }
        TARV_LOG(INFO, kComp, "Process '%s' closed by user, start to monitor process '%s'", assistant.c_str(),
                 migrationd.c_str());
        // Closing the window need not end the migration: the daemon may still be reading the
        // source volumes, so the device has to stay until that process is gone too.
        if (m_cmd_runner.monitorProcess(migrationd, 60, 0, true, true) == 0) {
            for (;;) {
                if (m_abort.load()) {
                    TARV_LOG(INFO, kComp, "restore is aborted");
                    return -1;
                }
                if (m_cmd_runner.monitorProcess(migrationd, 1, 0, false, true) != 0) break;
                pause(std::chrono::seconds(1));
            }
            TARV_LOG(INFO, kComp, "Process '%s' closed by user, finish migration assistant, last status is cancel",
                     migrationd.c_str());
        } else {
            TARV_LOG(INFO, kComp, "Launch program '%s' isn't found, finish migration assistant, last status is cancel",
                     migrationd.c_str());
        }
        // Marks the normal end as an abort. Without it watchMigrationAssistant would store an
        // internal error and getRestoreStatus would return RES_ERROR instead of RES_ABORT.
        m_abort = true;
        return -1;
    }
    TARV_LOG(INFO, kComp, "restore is aborted");
    return -1;
}

// Deletes the Spotlight index of the source volumes and turns indexing off. It is best effort:
// failures are logged and the result is 0 regardless. Paths are collected first, so the volumes
// are mounted before any index is removed.
int RecoveryCmdRunner::disableSourceVolumeSpotlight(const SourceVolumeMap& sources) {
    std::vector<std::string> paths;
    for (const auto& [number, entry] : sources) {
        (void)number;
        if (entry.role == VOLUME_ROLE_RECOVERY || entry.role == VOLUME_ROLE_VM || entry.role == VOLUME_ROLE_PREBOOT) {
            continue;
        }
        std::string mountPath;
        if (m_cmd_runner.getMountPathAndMount(entry.identifier, mountPath) != 0 || mountPath.empty()) {
            TARV_LOG(WARNING, kComp, "Cannot get mount path of '%s', stop disable spotlight", entry.identifier.c_str());
            continue;
        }
        paths.push_back(mountPath);
    }
    for (const std::string& path : paths) {
        std::error_code error;
        // The error_code overload reports file system failures instead of throwing, and a missing
        // index directory is no error. Indexing is turned off even when the removal failed.
        std::filesystem::remove_all(std::filesystem::path(path) / ".Spotlight-V100", error);
        if (error) {
            TARV_LOG(WARNING, kComp, "Remove spotlight index file failed on path '%s'", path.c_str());
        }
        if (m_cmd_runner.disableSpotlightIndexing(path) != 0) {
            TARV_LOG(WARNING, kComp, "Disable spotlight failed on path '%s'", path.c_str());
        }
    }
    return 0;
}
