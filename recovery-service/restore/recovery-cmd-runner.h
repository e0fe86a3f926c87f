// RecoveryCmdRunner: the macOS side of a restore. Per image it runs, on a
// thread of its own, the command sequence that presents the backed-up image as
// a kernel-extension disk, attaches and finds its APFS container, copies its
// volumes onto the target with asr (or hands the system volume group over to
// Migration Assistant) and removes the disk again. It also keeps the per-volume
// progress table behind the progress document.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "recovery-service/asr-cmd-runner/asr-cmd-runner.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/restore/plan-check.h"
#include "recovery-service/restore/restore-progress.h"
#include "shared-struct/platform/mac/mapping-info.h"

class IOController;
class KextDevice;
class KextLockHolder;
class RecoveryContext;

// One volume of an attached source container.
struct SourceVolumeInfo {
    int role = 0;
    std::string identifier;
    std::vector<std::string> snapshot_names;

    std::string str() const;
};
using SourceVolumeMap = std::map<int, SourceVolumeInfo>;

std::unique_ptr<ASRCmdRunner> newASRCmdRunner(const APFSVolumeGroup& group);

class RecoveryCmdRunner {
public:
    static constexpr const char* kTempVolumeName = "Tarv_sfb_recovery_temp_volume";
    static constexpr const char* kInnerImageName = "tarv_img";
    static constexpr const char* kMigrationAssistantPath =
        "/System/Applications/Utilities/Migration Assistant.app/Contents/MacOS/Migration Assistant";
    static constexpr const char* kSystemMigrationdPath =
        "/System/Library/PrivateFrameworks/SystemMigration.framework/Resources/systemmigrationd";

    // The command sequence of one image (image name, source container size);
    // 0 or more on success. The default is the runner's own `go`.
    using Sequence = std::function<int(const std::string&, uint64_t)>;
    // How the runner lets time pass between its checks: a real sleep unless
    // a test drives the clock.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    explicit RecoveryCmdRunner(IOController* controller = nullptr, Sequence sequence = {});
    ~RecoveryCmdRunner();
    RecoveryCmdRunner(const RecoveryCmdRunner&) = delete;
    RecoveryCmdRunner& operator=(const RecoveryCmdRunner&) = delete;

    // Builds the volume table and the asr runners, opens the controller: 0, -1 or -2.
    int init(const MappingInfo& plan);
    int close();
    void setContext(const std::shared_ptr<RecoveryContext>& context);
    // The UUIDs the plan was checked with: nothing is erased unless its
    // identifier still names the same container or volume.
    void setCheckedIdentities(const CheckedIdentities& identities);
    void restoreImage();
    // 0 running or none, RES_ABORT, RES_DONE or RES_ERROR; never blocks.
    int getRestoreStatus();
    void waitRestoreImage();
    bool isAbort() const { return m_abort.load(); }
    // Whether the image's Migration Assistant was seen running (only then
    // does a stop of the daemon during the hand-over count as complete).
    bool migrationAssistantSeen() const { return m_assistant_seen.load(); }
    // Makes the image's device answer every read so that a stopped asr
    // blocked in a read can exit: with zeros, or with an error (the device is
    // removed) while the source volumes are mounted for Migration Assistant,
    // which is not stopped with us and must never read zeros as file
    // contents. The sequence then never counts as a restored image.
    void failPendingReads();
    Json::Value getRestoreProgress();
    void setImageProgressAsComplete(const APFSVolumeGroup& group);
    void setImageProgressAsComplete(const VolumeInfo& volume);

    // The steps of the sequence (public for the restore worker and tests).
    int go(const std::string& imageName, uint64_t sourceContainerSize);
    int getSourceDiskVolumeInfo(SourceVolumeMap& sources);
    int mountSourceContainerVolumes();
    int monitorMigrationAssistant();
    bool waitUIReadyMigrate();
    // Once the wizard is ready, watches Migration Assistant to its end; one
    // that never started stores an error of the system group.
    void watchMigrationAssistant();
    int disableSourceVolumeSpotlight(const SourceVolumeMap& sources);
    // The runner's own commands (its executor's abort flag and retry pause).
    CmdRunner& cmdRunner() { return m_cmd_runner; }
    void setPause(Pause pause);
    // Whether a device of this runner is registered (and the kext lock held).
    bool hasDevice() const { return m_device != nullptr; }
    bool holdsKextLock() const { return m_kext_lock != nullptr; }

private:
    int addDevice(const std::string& imageName, uint64_t sourceContainerSize);
    int removeDevice();
    int abortDevice();
    int removeTarvTempVolumeIfExist();
    int asr(const SourceVolumeMap& sources);
    int runSequence(const std::string& imageName, uint64_t sourceContainerSize, bool& systemGroup);
    // The steps of runSequence, in its order; each 0, or -1 when the image stops there.
    // The kernel extension's lock shared with the backup agent; false while the agent holds it.
    bool holdKextLock();
    // The image's device in the kernel extension.
    int addImageDevice(const std::string& imageName, uint64_t sourceContainerSize);
    // The device's disk (m_kext_disk) and, for an image that is not APFS only, its data slice.
    int findKextDisk(std::string& dataSlice);
    // The disk holding the source container (m_attached_disk): the device's own disk,
    // else the inner image of the mounted data slice, attached.
    int attachImageDisk(const std::string& dataSlice);
    // The source APFS container (m_container_disk).
    int findSourceContainer();
    // Copies the source volumes onto the target with asr.
    int copySourceVolumes(const Json::Value& toRestore);
    // Unmounts the source container and removes the device.
    int detachImageDevice();
    int handOverToMigrationAssistant();
    bool aborted(const char* text = "restore is aborted");
    bool stillNames(const std::string& identifier);
    void dropDevice();
    // Removes the device in the kernel once (every read of it fails from then on); false on failure.
    bool removeDeviceInKernel(int id);
    IOController& controller();
    void pause(std::chrono::milliseconds d) const;

    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_assistant_seen{false};
    std::atomic<int> m_device_id{-1};         // the device's id while m_device exists
    std::atomic<bool> m_reads_failed{false};  // failPendingReads made the device answer every read
    // From the mount of the source volumes for Migration Assistant until the device goes.
    std::atomic<bool> m_sources_mounted{false};
    std::mutex m_removal_mutex;  // the removal in the kernel, by either thread
    bool m_removed_in_kernel = false;
    CheckedIdentities m_identities;
    std::mutex m_mutex;
    std::future<int> m_future;
    CmdRunner m_cmd_runner;
    std::shared_ptr<RecoveryContext> m_context;
    std::map<std::string, std::unique_ptr<ASRCmdRunner>> m_asr_runners;
    std::mutex m_table_mutex;  // the volume table and the total
    std::map<std::string, VolumeData> m_volume_table;
    double m_total_progress = 0.0;
    IOController* m_controller;
    Sequence m_sequence;
    Pause m_pause;
    KextDevice* m_device = nullptr;
    std::unique_ptr<KextLockHolder> m_kext_lock;  // held while m_device exists
    std::string m_container_disk;
    std::string m_kext_disk;
    std::string m_attached_disk;
    bool m_apfs_only = false;
};
