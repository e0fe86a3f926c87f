// Names of a volume group's volumes, the cache-folder check and the debugging
// pause.
#include "recovery-service/cmd-utils/command-utils.h"

#include "core/lib/log/logger.h"
#include "lib/executor/executor.h"
#include "lib/paths.h"
#include "shared-struct/platform/mac/disk-layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// An empty group gives an empty string. The separator depends on names being non-empty, not on the
// position in the list.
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

// Groups are searched before single volumes, so a group wins if both carry the UUID. For single
// volumes the UUID is compared with volume_name; alias_name is the readable name returned.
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

// stat accepts files and folders alike and ignores their size, so empty entries pass. The first
// missing name ends the check.
bool checkCacheExist(const std::string& folder) {
    for (const char* name : {"interval_data", "interval_index", "lru_data_folder", "lru_index"}) {
        struct stat st;
        if (stat((folder + "/" + name).c_str(), &st) != 0) {
            return false;
        }
    }
    return true;
}

// Blocks the calling thread with no time limit, polling twice a second.
void wait_for_file() {
    const std::string stopFile = Paths::getInstance().rooted("/tmp/stop");
    TARV_LOG(ERROR, "default_component", "wait for file, generate '/tmp/stop' file to continue...\n");
    while (access(stopFile.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Executor executor;
    // A failed removal is only logged, so the stop file stays and a later call would return
    // without waiting.
    if (executor.executeCmd("sudo rm " + stopFile, 1, 0).ret != 0) {
        TARV_LOG(ERROR, "default_component", "cannot rm tmp file\n");
    }
}
