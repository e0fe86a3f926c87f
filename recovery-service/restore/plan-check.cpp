/*
 * Flattens the disk layout into two tables, containers and volumes by identifier, and tests the
 * plan's entries against them. Targets are tested before deletions, because a deletion is judged
 * by the sets of target containers and replaced volumes that the first pass fills. The first entry
 * that fails ends the check with its reason. A plan that passes yields the UUID behind each
 * identifier it changes, and identifierStillNames later compares that record with what the Mac
 * reports at that moment.
 */
#include "recovery-service/restore/plan-check.h"

#include <map>
#include <set>

#include "lib/paths.h"
#include "lib/plist/property-list.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/cmd-utils/command-utils.h"
#include "recovery-service/cmd-runner/identifier-check.h"

namespace {

struct LocalVolume {
    std::string container;
    std::string uuid;
    bool system = false;  // part of the booted system or of its boot support: never replaced or deleted
};

struct LocalContainer {
    std::string uuid;
    bool support = false;  // boot support (xART, Hardware) or a Recovery container: never a target
};

bool isSystemMount(const std::string& path) {
    if (isRunningSystemMount(path)) return true;
    const Paths& paths = Paths::getInstance();
    // Preboot, VM, Update, xART...: the running system mounts its helpers here.
    for (const std::string& prefix : {std::string("/System/Volumes/"), paths.rooted("/System/Volumes/")}) {
        // rfind with position 0 is a prefix test: it matches only when the path starts with the
        // prefix. The rooted form covers a system tree that Paths places under another root.
        if (path.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The role field above the System..Installer bits holds one value (Update,
// xART, Hardware, Backup), not independent bits.
constexpr int kRoleValueMask = 0x1C0;

template <class Visit>
void forEachVolume(const APFSContainer& container, Visit visit) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups)
        for (const VolumeInfo& volume : group.apfs_volumes)
            visit(volume);
    for (const VolumeInfo& volume : container.apfs_volumes)
        visit(volume);
}

// The boot-support container of an Apple-silicon Mac (iSCPreboot, xART,
// Hardware) and its Recovery container: the Mac does not start without them.
bool isSupportContainer(const APFSContainer& container) {
    bool bootSupport = false, recovery = false, systemOrData = false;
    forEachVolume(container, [&](const VolumeInfo& volume) {
        // The masked field is compared for equality, not tested bit by bit, since two different
        // values in it may share bits. Recovery, System and Data are independent bits and are
        // tested with a plain AND.
        const int value = volume.role & kRoleValueMask;
        bootSupport = bootSupport || value == VOLUME_ROLE_XART || value == VOLUME_ROLE_HARDWARE;
        recovery = recovery || (volume.role & VOLUME_ROLE_RECOVERY) != 0;
        systemOrData = systemOrData || (volume.role & (VOLUME_ROLE_SYSTEM | VOLUME_ROLE_DATA)) != 0;
    });
    // A Recovery volume alone does not mark a container, because an ordinary system container
    // holds one too. Recovery counts only where no System or Data volume sits beside it.
    return bootSupport || (recovery && !systemOrData);
}

// Returns the volumes by device name and fills `containers` on the way. Whether a container holds
// the running system has to be known before its first volume is added, so the groups and mounts
// are scanned once before the adding loops.
std::map<std::string, LocalVolume> localVolumes(const DiskLayout& layout,
                                                std::map<std::string, LocalContainer>& containers) {
    std::map<std::string, LocalVolume> volumes;
    for (const auto& entry : layout.apfs_containers) {
        const APFSContainer& container = entry.second;
        const bool support = isSupportContainer(container);
        containers[container.identifier] = LocalContainer{container.uuid, support};
        bool bootContainer = false;
        for (const APFSVolumeGroup& group : container.apfs_volume_groups)
            bootContainer = bootContainer || group.is_boot_volume_group;
        forEachVolume(container, [&](const VolumeInfo& volume) {
            bootContainer = bootContainer || isRunningSystemMount(volume.mount_path);
        });
        auto add = [&](const VolumeInfo& volume, bool system) {
            // A volume without a device name cannot be named by a plan, and an empty key would
            // merge all such volumes into one entry.
            if (volume.device_name.empty()) return;
            LocalVolume& local = volumes[volume.device_name];
            local.container = container.identifier;
            local.uuid = volume.volume_name;
            // The flag is only ever raised: a device listed twice stays protected if either
            // listing marks it.
            local.system = local.system || system || support || isSystemMount(volume.mount_path);
        };
        // In the running system's container, every volume with a role (System,
        // Data, Preboot, Recovery, VM) serves that system.
        for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
            // One mounted member or the boot flag protects the whole group, including members
            // whose role is 0.
            bool boot = group.is_boot_volume_group;
            for (const VolumeInfo& volume : group.apfs_volumes)
                boot = boot || isRunningSystemMount(volume.mount_path);
            for (const VolumeInfo& volume : group.apfs_volumes)
                add(volume, boot || (bootContainer && volume.role != 0));
        }
        // A stand-alone volume with role 0 in the boot container is ordinary user data, so it
        // stays replaceable and deletable unless its own mount path is a system one.
        for (const VolumeInfo& volume : container.apfs_volumes)
            add(volume, bootContainer && volume.role != 0);
    }
    return volumes;
}

}  // namespace

// `why` is cleared and `identities` written only on success; after a refusal the caller's
// identities are untouched.
bool checkPlanAgainstLayout(const MappingInfo& plan, const DiskLayout& layout, std::string& why,
                            CheckedIdentities* identities) {
    std::map<std::string, LocalContainer> containers;
    const std::map<std::string, LocalVolume> volumes = localVolumes(layout, containers);
    std::set<std::string> targets;
    std::set<std::string> replaced;
    CheckedIdentities seen;

    auto checkTarget = [&](const TargetInfo& target, const std::string& what) {
        const std::string& container = target.container_identifier;
        auto local = containers.find(container);
        if (!cmdcheck::isDiskIdentifier(container) || local == containers.end()) {
            why = "target container '" + container + "' of " + what + " is not a local APFS container";
            return false;
        }
        if (local->second.support) {
            why = "target container '" + container + "' of " + what + " holds what the Mac starts with";
            return false;
        }
        targets.insert(container);
        // The container's UUID is recorded even when no volume is replaced, because a new volume
        // will then be created in it and its identifier is checked again first.
        seen[container] = local->second.uuid;
        if (!target.replace) return true;
        const std::string& id = target.replace_info.volume_identifier;
        auto it = volumes.find(id);
        // The volume must also belong to the named container: with target disk3, a replaced
        // disk4s1 is refused even though disk4s1 exists.
        if (!cmdcheck::isDiskIdentifier(id) || it == volumes.end() || it->second.container != container) {
            why = "replaced volume '" + id + "' of " + what + " is not a volume of container '" + container + "'";
            return false;
        }
        if (it->second.system) {
            why = "replaced volume '" + id + "' of " + what + " belongs to the running system";
            return false;
        }
        // A second image erasing the same volume would destroy the first one's result.
        if (!replaced.insert(id).second) {
            why = "volume '" + id + "' is the replaced target of two images";
            return false;
        }
        seen[id] = it->second.uuid;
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
        // `targets` is complete here because both target loops have run; testing deletions earlier
        // would refuse valid ones.
        if (targets.count(it->second.container) == 0) {
            why = "volume to delete '" + id + "' is not in a container the plan restores into";
            return false;
        }
        if (replaced.count(id) != 0) {
            why = "volume '" + id + "' is both deleted and replaced";
            return false;
        }
        seen[id] = it->second.uuid;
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
    // Handed over only at the end, so a caller cannot receive the identities of a partly checked
    // plan.
    if (identities) *identities = std::move(seen);
    return true;
}

bool identifierStillNames(CmdRunner& runner, const CheckedIdentities& identities, const std::string& identifier,
                          std::string& found) {
    found.clear();
    auto it = identities.find(identifier);
    // An empty recorded UUID counts as no record. Otherwise a disk that reports no UUID could
    // match it.
    if (it == identities.end() || it->second.empty() || !cmdcheck::isDiskIdentifier(identifier)) return false;
    PropertyList info;
    if (runner.getDiskInfo(identifier, info) != 0) return false;
    // A container (a whole disk) answers with its container UUID, a volume with its own.
    found = info["WholeDisk"].asBool() ? info["APFSContainerUUID"].asString() : info["VolumeUUID"].asString();
    // `found` stays filled on a mismatch so that the caller can log what the identifier names now.
    return !found.empty() && found == it->second;
}
