// The local layout and the chosen version's backed-up layout, filled on the
// GUI thread and read by the controller's thread when the restore starts.
// The one mutex guards both layouts; readers get copies.
#pragma once

#include <mutex>

#include "shared-struct/platform/mac/disk-layout.h"

namespace Recovery {

class DiskManager {
public:
    static DiskManager &getInstance();

    DiskLayout localDiskLayout() const;
    DiskLayout remoteDiskLayout() const;
    void setLocalDiskLayout(const DiskLayout &layout);
    void setRemoteDiskLayout(const DiskLayout &layout);

    DiskManager(const DiskManager &) = delete;
    DiskManager &operator=(const DiskManager &) = delete;

private:
    DiskManager() = default;
    mutable std::mutex m_mutex;
    DiskLayout m_local;
    DiskLayout m_remote;
};

}  // namespace Recovery
