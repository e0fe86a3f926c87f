#include "recovery-mac/disk-info/disk-manager.h"

namespace Recovery {

DiskManager &DiskManager::getInstance() {
    static DiskManager instance;
    return instance;
}

DiskLayout DiskManager::localDiskLayout() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_local;
}

DiskLayout DiskManager::remoteDiskLayout() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_remote;
}

void DiskManager::setLocalDiskLayout(const DiskLayout &layout) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local = layout;
}

void DiskManager::setRemoteDiskLayout(const DiskLayout &layout) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_remote = layout;
}

}  // namespace Recovery
