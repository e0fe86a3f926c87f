#include "recovery-mac/disk-info/disk-mapping-manager.h"

namespace Recovery {

DiskMappingManager &DiskMappingManager::getInstance() {
    static DiskMappingManager instance;
    return instance;
}

}  // namespace Recovery
