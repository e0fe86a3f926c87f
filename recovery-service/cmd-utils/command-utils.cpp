// Names of a volume group's volumes and the cache-folder check.
#include "recovery-service/cmd-utils/command-utils.h"

#include "shared-struct/platform/mac/disk-layout.h"

#include <sys/stat.h>

std::string getVolumeNameList(const APFSVolumeGroup& group) {
    std::string names;
    for (const VolumeInfo& volume : group.apfs_volumes) {
        if (!names.empty()) {
            names += ", ";
        }
        names += volume.alias_name;
    }
    return names;
}

std::string getVolumeAliasFromUUID(const APFSContainer& container, const std::string& uuid) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        if (group.uuid == uuid) {
            return getVolumeNameList(group);
        }
    }
    for (const VolumeInfo& volume : container.apfs_volumes) {
        if (volume.volume_name == uuid) {
            return volume.alias_name;
        }
    }
    return "";
}

bool checkCacheExist(const std::string& folder) {
    for (const char* name : {"interval_data", "interval_index", "lru_data_folder", "lru_index"}) {
        struct stat st;
        if (stat((folder + "/" + name).c_str(), &st) != 0) {
            return false;
        }
    }
    return true;
}
