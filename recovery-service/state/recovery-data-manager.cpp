/*
 * Holds the record of the current restore that handlers and worker threads share, each access
 * locking one mutex for its own duration. The start handler first resets it, then stores the plan,
 * the running task id and the recovering flag, in that order. Status updates later edit the stored
 * progress document in place. The abort flag differs from the rest: it is also read through a raw
 * pointer without the mutex, so it is stored atomically.
 */
#include "recovery-service/state/recovery-data-manager.h"

RecoveryDataManager& RecoveryDataManager::getInstance() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static RecoveryDataManager instance;
    return instance;
}

bool RecoveryDataManager::isServiceAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return __atomic_load_n(&m_service_abort, __ATOMIC_RELAXED) != 0;
}

int32_t* RecoveryDataManager::getServiceAbortFlag() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lock ends with this call and does not cover later reads through the pointer.
    return &m_service_abort;
}

void RecoveryDataManager::setServiceAbort(bool abort, ServiceAbortReason reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pollers read the flag without the mutex, so the store must be atomic.
    __atomic_store_n(&m_service_abort, abort ? 1 : 0, __ATOMIC_RELAXED);
    // A poller that saw 1 and then asks for the reason has to wait for this mutex, so it gets the
    // value written here. A cleared flag keeps no reason: abort false with
    // ABORT_REASON_SERVICE_STOP stores ABORT_REASON_NONE.
    m_abort_reason = abort ? reason : ABORT_REASON_NONE;
}

RecoveryDataManager::ServiceAbortReason RecoveryDataManager::getServiceAbortReason() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort_reason;
}

bool RecoveryDataManager::isRecoveryCancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recovery_cancel;
}

void RecoveryDataManager::setRecoveryCancel(bool cancel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recovery_cancel = cancel;
}

bool RecoveryDataManager::isEncryptedTransfer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encrypted_transfer;
}

void RecoveryDataManager::setEncryptedTransfer(bool encrypted) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_encrypted_transfer = encrypted;
}

MappingInfo RecoveryDataManager::getVolumeMappingInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapping_info;
}

void RecoveryDataManager::setVolumeMappingInfo(const MappingInfo& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapping_info = info;
}

uint64_t RecoveryDataManager::getRunningTaskId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running_task_id;
}

void RecoveryDataManager::setRunningTaskId(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running_task_id = id;
}

PObject RecoveryDataManager::getRestoreResult() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restore_result;
}

void RecoveryDataManager::setRestoreResult(const PObject& result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restore_result = result;
}

Json::Value RecoveryDataManager::getRestoreProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restore_progress;
}

void RecoveryDataManager::setRestoreProgress(const Json::Value& progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restore_progress = progress;
}

bool RecoveryDataManager::isMigrateMountReady() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_migrate_mount_ready;
}

void RecoveryDataManager::setMigrateMountReady(bool ready) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_migrate_mount_ready = ready;
}

bool RecoveryDataManager::isMigrateUIReady() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_migrate_ui_ready;
}

void RecoveryDataManager::setMigrateUIReady(bool ready) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_migrate_ui_ready = ready;
}

// While this is true the start handler refuses a new restore.
bool RecoveryDataManager::getRecovering() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recovering;
}

void RecoveryDataManager::setRecovering(bool recovering) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recovering = recovering;
}

bool RecoveryDataManager::getSystemRecovering() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_system_recovering;
}

void RecoveryDataManager::setSystemRecovering(bool recovering) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_system_recovering = recovering;
}

// The caller must hold m_mutex; locking again here would deadlock. Because the task id, plan and
// recovering flag are wiped, they have to be set after a reset, not before it.
void RecoveryDataManager::resetRestoreDataLocked() {
    m_recovery_cancel = false;
    m_running_task_id = 0;
    m_mapping_info.clear();
    m_restore_progress = Json::Value();
    m_restore_result.clear();
    m_recovering = false;
    m_migrate_mount_ready = false;
    m_migrate_ui_ready = false;
}

void RecoveryDataManager::resetRestoreData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    resetRestoreDataLocked();
}

void RecoveryDataManager::clear() {
    // One lock spans both parts, so no locked call sees the abort cleared beside the old restore's
    // data.
    std::lock_guard<std::mutex> lock(m_mutex);
    __atomic_store_n(&m_service_abort, 0, __ATOMIC_RELAXED);
    m_abort_reason = ABORT_REASON_NONE;
    resetRestoreDataLocked();
}

// Changes the document under one lock, so a concurrent update is not lost as it could be between a
// get and a set. For "cancel", mode and identifier are ignored; otherwise an empty mode matches
// entries of either kind.
void RecoveryDataManager::updateVolumeStatus(const std::string& status, const std::string& mode,
                                             const std::string& identifier) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The document is null after a reset, and a by-key write would turn it into an object.
    if (!m_restore_progress.isObject()) {
        return;
    }
    // A missing array counts as empty.
    if (!m_restore_progress.isMember("individual_progress")) {
        return;
    }
    Json::Value& entries = m_restore_progress["individual_progress"];
    if (!entries.isArray()) {
        return;
    }
    // Reads go through a const view: the non-const operator[] would add null
    // members to entries that are only looked at.
    auto text = [](const Json::Value& entry, const char* key) {
        const Json::Value& value = entry[key];
        return value.isString() ? value.asString() : std::string();
    };
    if (status == "cancel") {
        for (Json::Value& entry : entries) {
            // A missing or non-string status counts as empty and is marked too; "complete" or
            // "deleting" stays as it is.
            if (entry.isObject() && text(entry, "status").empty()) {
                entry["status"] = "cancel";
            }
        }
        return;
    }
    for (Json::Value& entry : entries) {
        if (!entry.isObject()) {
            continue;
        }
        if (!mode.empty() && text(entry, "mode") != mode) {
            continue;
        }
        // A missing identifier reads as "", so an empty identifier argument matches such an entry.
        if (text(entry, "identifier") == identifier) {
            entry["status"] = status;
            // Stops at the first match, leaving a later duplicate unchanged.
            return;
        }
    }
}

void RecoveryDataManager::updateRemoveVolumeStatus(const std::string& status, const std::string& identifier) {
    // One identifier can have both a "delete" and a "restore" entry; the mode picks between them.
    // Passing "cancel" bypasses that filter and marks unfinished entries of both modes.
    updateVolumeStatus(status, "delete", identifier);
}

void RecoveryDataManager::updateRestoreVolumeStatus(const std::string& status, const std::string& identifier) {
    updateVolumeStatus(status, "restore", identifier);
}
