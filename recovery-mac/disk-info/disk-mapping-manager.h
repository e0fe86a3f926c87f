// The restore plan being built by the mapping page. Edited on the GUI thread;
// the controller's thread reads a copy while the summary page is shown, when
// nothing edits it, so it holds no lock.
#pragma once

#include "shared-struct/platform/mac/mapping-info.h"

namespace Recovery {

class DiskMappingManager {
public:
    static DiskMappingManager &getInstance();

    MappingInfo getMappingInfo() const { return m_plan; }
    void setMappingInfo(const MappingInfo &plan) { m_plan = plan; }

    DiskMappingManager(const DiskMappingManager &) = delete;
    DiskMappingManager &operator=(const DiskMappingManager &) = delete;

private:
    DiskMappingManager() = default;
    MappingInfo m_plan;
};

}  // namespace Recovery
