#include "recovery-service/restore/plan-check.h"

#include <map>
#include <set>

#include "lib/paths.h"
#include "recovery-service/cmd-runner/identifier-check.h"

namespace {

struct LocalVolume {
    std::string container;
    bool system = false;  // part of the booted system: never replaced or deleted
};

bool isSystemMount(const std::string& path) {
    if (path.empty()) return false;
    const Paths& paths = Paths::getInstance();
    for (const char* fixed : {"/", "/System/Volumes/Data"}) {
        if (path == fixed || path == paths.rooted(fixed)) return true;
    }
    return false;
}

std::map<std::string, LocalVolume> localVolumes(const DiskLayout& layout, std::set<std::string>& containers) {
    std::map<std::string, LocalVolume> volumes;
    for (const auto& [number, container] : layout.apfs_containers) {
        (void)number;
        containers.insert(container.identifier);
        bool bootContainer = false;
        for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
            bootContainer = bootContainer || group.is_boot_volume_group;
            for (const VolumeInfo& volume : group.apfs_volumes)
                bootContainer = bootContainer || isSystemMount(volume.mount_path);
        }
        for (const VolumeInfo& volume : container.apfs_volumes)
            bootContainer = bootContainer || isSystemMount(volume.mount_path);
        auto add = [&](const VolumeInfo& volume, bool system) {
            if (volume.device_name.empty()) return;
            LocalVolume& entry = volumes[volume.device_name];
            entry.container = container.identifier;
            entry.system = entry.system || system || isSystemMount(volume.mount_path);
        };
        // In the running system's container, every volume with a role (System,
        // Data, Preboot, Recovery, VM) serves that system.
        for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
            bool boot = group.is_boot_volume_group;
            for (const VolumeInfo& volume : group.apfs_volumes)
                boot = boot || isSystemMount(volume.mount_path);
            for (const VolumeInfo& volume : group.apfs_volumes)
                add(volume, boot || (bootContainer && volume.role != 0));
        }
        for (const VolumeInfo& volume : container.apfs_volumes)
            add(volume, bootContainer && volume.role != 0);
    }
    return volumes;
}

}  // namespace

bool checkPlanAgainstLayout(const MappingInfo& plan, const DiskLayout& layout, std::string& why) {
    std::set<std::string> containers;
    const std::map<std::string, LocalVolume> volumes = localVolumes(layout, containers);
    std::set<std::string> targets;

    auto checkTarget = [&](const TargetInfo& target, const std::string& what) {
        const std::string& container = target.container_identifier;
        if (!cmdcheck::isDiskIdentifier(container) || containers.count(container) == 0) {
            why = "target container '" + container + "' of " + what + " is not a local APFS container";
            return false;
        }
        targets.insert(container);
        if (!target.replace) return true;
        const std::string& id = target.replace_info.volume_identifier;
        auto it = volumes.find(id);
        if (!cmdcheck::isDiskIdentifier(id) || it == volumes.end() || it->second.container != container) {
            why = "replaced volume '" + id + "' of " + what + " is not a volume of container '" + container + "'";
            return false;
        }
        if (it->second.system) {
            why = "replaced volume '" + id + "' of " + what + " belongs to the running system";
            return false;
        }
        return true;
    };
    for (const auto& [group, target] : plan.asr_vgs) {
        if (!checkTarget(target, "volume group " + group.uuid)) return false;
    }
    for (const auto& [volume, target] : plan.asr_volumes) {
        if (!checkTarget(target, "volume " + volume.volume_name)) return false;
    }

    auto checkDeletion = [&](const VolumeInfo& volume) {
        const std::string& id = volume.device_name;
        auto it = volumes.find(id);
        if (!cmdcheck::isDiskIdentifier(id) || it == volumes.end()) {
            why = "volume to delete '" + id + "' is not a local volume";
            return false;
        }
        if (it->second.system) {
            why = "volume to delete '" + id + "' belongs to the running system";
            return false;
        }
        if (targets.count(it->second.container) == 0) {
            why = "volume to delete '" + id + "' is not in a container the plan restores into";
            return false;
        }
        return true;
    };
    for (const APFSVolumeGroup& group : plan.remove_vgs) {
        for (const VolumeInfo& volume : group.apfs_volumes) {
            if (!checkDeletion(volume)) return false;
        }
    }
    for (const VolumeInfo& volume : plan.remove_volumes) {
        if (!checkDeletion(volume)) return false;
    }
    why.clear();
    return true;
}
