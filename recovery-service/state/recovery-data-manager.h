// RecoveryDataManager: the one process-wide record of the current restore,
// shared by the request handlers, the restore thread and the image reader.
// Every operation takes the manager's mutex; getters hand out copies.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <json/json.h>

#include "lib/protocol/pobject.h"
#include "shared-struct/platform/mac/mapping-info.h"

class RecoveryDataManager {
public:
    enum ServiceAbortReason : int32_t {
        ABORT_REASON_NONE = 0,
        ABORT_REASON_SERVICE_STOP = 1,
    };

    static RecoveryDataManager& getInstance();

    RecoveryDataManager(const RecoveryDataManager&) = delete;
    RecoveryDataManager& operator=(const RecoveryDataManager&) = delete;

    bool isServiceAbort();
    // Stable for the process lifetime; holders read it without the mutex.
    int32_t* getServiceAbortFlag();
    void setServiceAbort(bool abort, ServiceAbortReason reason);
    ServiceAbortReason getServiceAbortReason();

    bool isRecoveryCancel();
    void setRecoveryCancel(bool cancel);
    bool isEncryptedTransfer();
    void setEncryptedTransfer(bool encrypted);

    MappingInfo getVolumeMappingInfo();
    void setVolumeMappingInfo(const MappingInfo& info);

    uint64_t getRunningTaskId();
    void setRunningTaskId(uint64_t id);

    PObject getRestoreResult();
    void setRestoreResult(const PObject& result);

    Json::Value getRestoreProgress();
    void setRestoreProgress(const Json::Value& progress);

    bool isMigrateMountReady();
    void setMigrateMountReady(bool ready);
    bool isMigrateUIReady();
    void setMigrateUIReady(bool ready);
    bool getRecovering();
    void setRecovering(bool recovering);
    bool getSystemRecovering();
    void setSystemRecovering(bool recovering);

    // Clears one restore's state; abort flag and reason, encrypted transfer
    // and system recovering stay.
    void resetRestoreData();
    // Everything resetRestoreData clears plus the abort flag and reason.
    void clear();

    void updateVolumeStatus(const std::string& status, const std::string& mode, const std::string& identifier);
    void updateRemoveVolumeStatus(const std::string& status, const std::string& identifier);
    void updateRestoreVolumeStatus(const std::string& status, const std::string& identifier);

private:
    RecoveryDataManager() = default;
    ~RecoveryDataManager() = default;
    void resetRestoreDataLocked();

    std::mutex m_mutex;
    // Written once from 0 to 1; read through its address without the mutex.
    int32_t m_service_abort = 0;
    ServiceAbortReason m_abort_reason = ABORT_REASON_NONE;
    bool m_recovery_cancel = false;
    uint64_t m_running_task_id = 0;
    bool m_encrypted_transfer = false;
    MappingInfo m_mapping_info;
    PObject m_restore_result;
    Json::Value m_restore_progress;
    bool m_recovering = false;
    bool m_system_recovering = false;
    bool m_migrate_mount_ready = false;
    bool m_migrate_ui_ready = false;
};
