/*
 * Guards one restore's shared state with a single mutex that each call takes for itself. Two calls
 * in a row are therefore not one atomic step: a reader can get a new image name and then an
 * outcome from before or after it. The status text is not stored; it is converted to and from the
 * one Outcome field, so both views agree.
 */
#include "recovery-service/state/recovery-context.h"

std::string RecoveryContext::getImageName() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The return value is built before the guard is destroyed, so the copy is made under the
    // mutex.
    return m_image_name;
}

void RecoveryContext::setImageName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image_name = name;
}

std::pair<bool, Json::Value> RecoveryContext::getToBeRestoreVolume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_to_be_restored;
}

void RecoveryContext::setToBeRestoreVolume(const std::pair<bool, Json::Value>& volume) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_to_be_restored = volume;
}

uint64_t RecoveryContext::getSourceContainerSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source_container_size;
}

void RecoveryContext::setSourceContainerSize(uint64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source_container_size = size;
}

std::string RecoveryContext::getTargetContainerIdentifier() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_target_container_identifier;
}

void RecoveryContext::setTargetContainerIdentifier(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_target_container_identifier = identifier;
}

std::pair<bool, std::string> RecoveryContext::getReplacedVolumeInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replaced_volume;
}

void RecoveryContext::setReplacedVolumeInfo(const std::pair<bool, std::string>& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replaced_volume = info;
}

bool RecoveryContext::isDisconnected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disconnected;
}

void RecoveryContext::setDisconnected(bool disconnected) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disconnected = disconnected;
}

Outcome RecoveryContext::outcome() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
}

void RecoveryContext::setOutcome(Outcome outcome) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome = outcome;
}

// Must not lock here: outcome() takes the same mutex, and std::mutex is not recursive.
std::string RecoveryContext::getStatus() { return outcomeText(outcome()); }

// Unknown text is stored as Error, so setStatus("failed") makes getStatus() return "error".
void RecoveryContext::setStatus(const std::string& status) { setOutcome(outcomeFromText(status)); }

bool RecoveryContext::isAPFSOnly() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_apfs_only;
}

void RecoveryContext::setRestoreImageType(bool apfs_only) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apfs_only = apfs_only;
}
