/*
 * Plans which backed-up volumes and groups go into which local container, and keeps account of how
 * full each container would become. Every plan, replacement or removal is recorded in the mapping
 * info and booked on its container's used size, so an undo must reverse the same amount. The
 * account is signed and may exceed the container's total; isEnoughSpace judges that afterwards.
 * initialize or clear must run first, as the restore calls return -1 until then. Volumes serving
 * the running system are kept out of single replacements and removals; only a system restore
 * replaces the boot group.
 */
#include "recovery-mac/disk-info/disk-mapping-manager.h"

#include <algorithm>
#include <limits>

#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/log/wizard-logger.h"

namespace Recovery {

namespace {

const char* const kComp = "disk_map_debug";

// Sizes come from outside as unsigned 64-bit; beyond the signed range they
// are taken as the largest signed size rather than wrapping negative.
int64_t toSigned(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

// Addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed: the maximum plus 1 stays the maximum.
int64_t addSaturated(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

// Here the sign works the other way round: taking away a negative number can only overflow
// upwards, so a negative b gives the maximum.
int64_t subSaturated(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

// The account can drop below zero, and such a value is reported as 0.
uint64_t toUnsigned(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Wraps a volume or a group in one type so that autoMapping can sort both in a single list.
// isVolume tells which half is filled, and the helpers below read only that half.
VolumeOrVG itemOf(const VolumeInfo& v) {
    VolumeOrVG item;
    item.isVolume = true;
    item.volume = v;
    return item;
}

VolumeOrVG itemOf(const APFSVolumeGroup& g) {
    VolumeOrVG item;
    item.isVolume = false;
    item.vg = g;
    return item;
}

uint64_t itemSize(const VolumeOrVG& item) { return item.isVolume ? item.volume.used_size : item.vg.getUsedSize(); }
std::string itemName(const VolumeOrVG& item) {
    return item.isVolume ? item.volume.alias_name : item.vg.getSystemAliasName();
}
// A volume's UUID is held in volume_name; its display name is alias_name.
std::string itemUUID(const VolumeOrVG& item) { return item.isVolume ? item.volume.volume_name : item.vg.uuid; }

}  // namespace

DiskMappingManager::DiskMappingManager() = default;

DiskMappingManager& DiskMappingManager::getInstance() {
    static DiskMappingManager instance;
    return instance;
}

void DiskMappingManager::initialize(const DiskLayout& local, const DiskLayout& remote) { clear(local, remote); }

void DiskMappingManager::clear(const DiskLayout& local, const DiskLayout& remote) {
    m_initialized = true;
    m_localLayout = local;
    // The layout may have been set without DiskManager's local filter, so the groups are flagged
    // here as well. This must come before getSystemVG, which looks at nothing but the flag.
    markRunningSystem(m_localLayout);
    m_remoteLayout = remote;
    m_mappingInfo.clear();
    m_usedSizes.clear();
    m_totalSizes.clear();
    for (const auto& [number, c] : m_localLayout.apfs_containers) {
        const int64_t total = toSigned(c.total_size);
        const int64_t used = toSigned(c.used_size);
        WLOG_DEBUG(kComp, "init remain size: %s remain %lld", c.identifier.c_str(),
                   static_cast<long long>(subSaturated(total, used)));
        // The account starts from what the container holds today: with a total of 500 and 200
        // used, 300 are free for plans.
        m_usedSizes[c.identifier] = used;
        m_totalSizes[c.identifier] = total;
    }
    for (const auto& [number, c] : m_remoteLayout.apfs_containers) {
        // Remote sizes go by container UUID, whereas the local account goes by identifier.
        m_mappingInfo.container_size_map[c.uuid] = c.total_size;
    }
    uint64_t systemTotal = 0;
    m_systemReserve = 0;
    if (getSystemVG(m_localLayout, m_localSystemVG, m_systemContainerId, systemTotal)) {
        // Below the limit the reserve is one percent, rounded down, so 1250 would give 12; from
        // the limit upwards it is a fixed amount. Without a local boot group it stays 0.
        m_systemReserve = systemTotal < kReserveLimit ? systemTotal / 100 : kLargeReserve;
    }
    m_mappingInfo.apfs_only = m_remoteLayout.apfs_only;
}

bool DiskMappingManager::getSystemVG(const DiskLayout& layout, APFSVolumeGroup& group, std::string& containerId,
                                     uint64_t& containerSize) const {
    // The outputs are emptied first, so a false result leaves no group, identifier or size from an
    // earlier call. The first boot group found wins.
    group = APFSVolumeGroup();
    containerId.clear();
    containerSize = 0;
    for (const auto& [number, c] : layout.apfs_containers) {
        for (const APFSVolumeGroup& g : c.apfs_volume_groups) {
            if (g.is_boot_volume_group) {
                group = g;
                containerId = c.identifier;
                containerSize = c.total_size;
                return true;
            }
        }
    }
    return false;
}

// A positive delta means data planned into the container, a negative one data that leaves it. An
// identifier without an account is ignored.
void DiskMappingManager::changeUsed(const std::string& identifier, int64_t delta) {
    // Only local containers are charged: no pseudo-container ever appears.
    auto it = m_usedSizes.find(identifier);
    if (it == m_usedSizes.end() || m_totalSizes.count(identifier) == 0) return;
    it->second = addSaturated(it->second, delta);
    WLOG_DEBUG(kComp, "change used size: %s used %lld", identifier.c_str(), static_cast<long long>(it->second));
}

// Free space already reflects earlier plans, so the answer shifts as plans are added: with 300 and
// 250 free, the first container is chosen, and after 100 are planned into it the second one is.
// The result is empty only when no container has an account.
std::string DiskMappingManager::chooseContainer() const {
    // The most free space; on a tie the lowest disk number, so the choice
    // never depends on the hash map's order.
    std::string best;
    int64_t bestFree = 0;
    for (const auto& [number, c] : m_localLayout.apfs_containers) {
        auto used = m_usedSizes.find(c.identifier);
        auto total = m_totalSizes.find(c.identifier);
        if (used == m_usedSizes.end() || total == m_totalSizes.end()) continue;
        const int64_t free = subSaturated(total->second, used->second);
        // The empty test admits the first container even when its free space is zero or negative;
        // without it, overbooked containers would yield no choice at all.
        if (best.empty() || free > bestFree) {
            best = c.identifier;
            bestFree = free;
        }
    }
    return best;
}

// Negative when the plans exceed the container. An unknown identifier gives 0, which looks the
// same as a full container.
int64_t DiskMappingManager::getFreeSize(const std::string& identifier) const {
    auto used = m_usedSizes.find(identifier);
    auto total = m_totalSizes.find(identifier);
    if (used == m_usedSizes.end() || total == m_totalSizes.end()) return 0;
    return subSaturated(total->second, used->second);
}

uint64_t DiskMappingManager::getUsedSize(const std::string& identifier) const {
    if (m_totalSizes.count(identifier) == 0) return 0;
    auto used = m_usedSizes.find(identifier);
    return used == m_usedSizes.end() ? 0 : toUnsigned(used->second);
}

// Goes by device name rather than UUID, because a copy of the volume in another container may
// share the UUID.
bool DiskMappingManager::isRemovedVolume(const std::string& deviceName) const {
    return std::any_of(m_mappingInfo.remove_volumes.begin(), m_mappingInfo.remove_volumes.end(),
                       [&](const VolumeInfo& v) { return v.device_name == deviceName; });
}

bool DiskMappingManager::isReplacedElsewhere(const VolumeInfo& except, const std::string& container,
                                             const std::string& device) const {
    for (const auto& [v, t] : m_mappingInfo.asr_volumes) {
        // Comparer only orders volumes, so two are the same when neither sorts before the other.
        // The volume's own plan is passed over, or it would block itself.
        if (!Comparer()(v, except) && !Comparer()(except, v)) continue;
        if (t.replace && t.container_identifier == container && t.replace_info.volume_identifier == device) return true;
    }
    return false;
}

const APFSContainer* DiskMappingManager::localContainerOf(int diskNumber) const {
    for (const auto& [number, c] : m_localLayout.apfs_containers) {
        if (c.disk_number == diskNumber) return &c;
    }
    return nullptr;
}

bool DiskMappingManager::isBootContainer(const APFSContainer& container) const {
    for (const APFSVolumeGroup& g : container.apfs_volume_groups) {
        if (g.is_boot_volume_group || isRunningSystemGroup(g)) return true;
    }
    return std::any_of(container.apfs_volumes.begin(), container.apfs_volumes.end(), isRunningSystemVolume);
}

// A volume is protected on any of three grounds: its own mount point, membership of a boot or
// running group, or a non-zero role in a container that holds the running system. When its
// container is not in the local layout, only the mount point counts.
bool DiskMappingManager::isProtectedLocalVolume(const VolumeInfo& local) const {
    if (isRunningSystemVolume(local)) return true;
    const APFSContainer* container = localContainerOf(local.disk_number);
    if (container == nullptr) return false;
    for (const APFSVolumeGroup& g : container->apfs_volume_groups) {
        const bool member = std::any_of(g.apfs_volumes.begin(), g.apfs_volumes.end(), [&](const VolumeInfo& v) {
            // Device name and UUID must both agree, so a copy that shares only the UUID is not
            // taken for the group's member.
            return v.device_name == local.device_name && v.volume_name == local.volume_name;
        });
        if (member && (g.is_boot_volume_group || isRunningSystemGroup(g))) return true;
    }
    // Preboot, Recovery, VM and the other role volumes beside the running system serve it.
    return local.role != 0 && isBootContainer(*container);
}

bool DiskMappingManager::isProtectedLocalVG(const APFSVolumeGroup& local) const {
    if (local.is_boot_volume_group || isRunningSystemGroup(local)) return true;
    // One protected member protects the group, since removing the group would take that member
    // along.
    return std::any_of(local.apfs_volumes.begin(), local.apfs_volumes.end(),
                       [this](const VolumeInfo& v) { return isProtectedLocalVolume(v); });
}

// Counts planned volumes and groups only. A system restore is kept apart in restore_system and
// does not make its container a receiving one here.
bool DiskMappingManager::receivesRestore(const std::string& containerId) const {
    for (const auto& [v, t] : m_mappingInfo.asr_volumes) {
        if (t.container_identifier == containerId) return true;
    }
    for (const auto& [g, t] : m_mappingInfo.asr_vgs) {
        if (t.container_identifier == containerId) return true;
    }
    return false;
}

bool DiskMappingManager::isRemovableLocal(const VolumeOrVG& item) const {
    if (item.isVolume) return !isProtectedLocalVolume(item.volume);
    // A group without volumes cannot be removed, because its container is found through its first
    // volume.
    return !item.vg.apfs_volumes.empty() && !isProtectedLocalVG(item.vg);
}

// Lets a caller ask beforehand about two refusals of the removal calls: a protected item, and a
// container that nothing is restored into. It changes nothing.
bool DiskMappingManager::canRemoveLocal(const VolumeOrVG& item) const {
    if (!isRemovableLocal(item)) return false;
    const int disk = item.isVolume ? item.volume.disk_number : item.vg.apfs_volumes.front().disk_number;
    const APFSContainer* container = localContainerOf(disk);
    return container != nullptr && receivesRestore(container->identifier);
}

// A removal stands only while something is restored into the same container. Once the last plan
// has left, the marks there are dropped and their sizes count as used again: 200 used less a
// removal of 50 gives 150, and taking it back gives 200. It therefore has to run after a plan is
// moved or withdrawn.
void DiskMappingManager::dropOrphanRemovals() {
    // The predicate also books the size back, which is correct because erase_if asks exactly once
    // for each element.
    auto orphan = [this](int disk, const char* what, const std::string& name, uint64_t size) {
        const APFSContainer* container = localContainerOf(disk);
        if (container != nullptr && receivesRestore(container->identifier)) return false;
        WLOG_INFO(kComp, "nothing is restored into disk%d any more: removal of %s %s taken back", disk, what,
                  name.c_str());
        if (container != nullptr) changeUsed(container->identifier, toSigned(size));
        return true;
    };
    std::erase_if(m_mappingInfo.remove_volumes,
                  [&](const VolumeInfo& v) { return orphan(v.disk_number, "volume", v.device_name, v.used_size); });
    std::erase_if(m_mappingInfo.remove_vgs, [&](const APFSVolumeGroup& g) {
        // front is valid here, as removeLocalVG turns away groups without volumes before marking
        // them.
        return orphan(g.apfs_volumes.front().disk_number, "volume group", g.uuid, g.getUsedSize());
    });
}

// The backed-up system takes the place of the local one, so only the difference is booked: a local
// group of 40 replaced by one of 60 adds 20. An earlier choice is undone first, with the size of
// the group stored then, so repeated calls do not add up.
int DiskMappingManager::restoreVGBoot(const APFSVolumeGroup& group, bool restore) {
    const int64_t localSize = toSigned(m_localSystemVG.getUsedSize());
    if (m_mappingInfo.restore_system) {
        changeUsed(m_systemContainerId, localSize - toSigned(m_mappingInfo.system_vg.getUsedSize()));
    }
    m_mappingInfo.restore_system = restore;
    m_mappingInfo.system_vg = group;
    if (restore) {
        // The restore replaces the local boot group: it cannot be removed as well.
        auto& removed = m_mappingInfo.remove_vgs;
        auto it = std::find(removed.begin(), removed.end(), m_localSystemVG);
        // An empty UUID means that no local boot group was found, and then there is no mark to
        // look for.
        if (!m_localSystemVG.uuid.empty() && it != removed.end()) {
            WLOG_INFO(kComp, "system vg restored: removal of the local one taken back");
            // The mark had taken the local group's size off the container. It has to be back
            // before the difference is booked, since that difference assumes the local group is
            // still counted.
            changeUsed(m_systemContainerId, toSigned(it->getUsedSize()));
            removed.erase(it);
        }
        changeUsed(m_systemContainerId, toSigned(group.getUsedSize()) - localSize);
    }
    return 0;
}

// Copies the container into out, and leaves out untouched when the identifier is unknown.
int DiskMappingManager::getContainerByIdentifier(const DiskLayout& layout, const std::string& identifier,
                                                 APFSContainer& out) const {
    for (const auto& [number, c] : layout.apfs_containers) {
        if (c.identifier == identifier) {
            out = c;
            return 0;
        }
    }
    WLOG_ERROR(kComp, "failed to get container: %s", identifier.c_str());
    return -1;
}

int DiskMappingManager::getVolumeByUUID(const APFSContainer& container, const std::string& uuid,
                                        VolumeInfo& out) const {
    // Searches only volumes outside groups, so members of a group are never found as a target for
    // replacement or single removal.
    for (const VolumeInfo& v : container.apfs_volumes) {
        if (v.volume_name == uuid) {
            out = v;
            return 0;
        }
    }
    return -1;
}

int DiskMappingManager::restoreAPFSVolume(const VolumeInfo& volume, const std::string& container, bool restored,
                                          bool replace) {
    if (!m_initialized) return -1;
    if (m_usedSizes.empty()) {
        WLOG_ERROR(kComp, "no target container");
        return -1;
    }
    // An empty container name means the one with the most free space at this moment, counted while
    // any earlier plan for this volume is still booked.
    const std::string target = container.empty() ? chooseContainer() : container;
    WLOG_INFO(kComp, "restore volume: %s(%s), container: %s, restored: %d, replace %d", volume.alias_name.c_str(),
              volume.device_name.c_str(), target.c_str(), restored ? 1 : 0, replace ? 1 : 0);
    if (!restored) {
        removeVolumeInMapping(volume);
        dropOrphanRemovals();
        return 0;
    }
    auto planned = m_mappingInfo.asr_volumes.find(volume);
    // A plan already in the named container is left alone, and replace is not looked at: switching
    // between replacing and adding is the work of the split and merge methods. An empty name does
    // not match a plan in a named container, so the volume is planned anew.
    if (planned != m_mappingInfo.asr_volumes.end() && planned->second.container_identifier == container) return 0;

    APFSContainer targetContainer;
    // Looked up before the old plan is withdrawn, so an unknown container leaves that plan in
    // place.
    if (getContainerByIdentifier(m_localLayout, target, targetContainer) != 0) {
        WLOG_ERROR(kComp, "can't find container %s", target.c_str());
        return -1;
    }
    VolumeInfo local;
    const bool found = getVolumeByUUID(targetContainer, volume.volume_name, local) == 0;
    removeVolumeInMapping(volume);
    bool doReplace = found && replace;
    // A local volume marked for removal, or already replaced by another plan,
    // cannot be replaced again: its size would leave the container twice.
    if (doReplace && (isRemovedVolume(local.device_name) || isReplacedElsewhere(volume, target, local.device_name))) {
        WLOG_INFO(kComp, "volume %s is removed or already replaced, restored as a new volume",
                  local.device_name.c_str());
        doReplace = false;
    }
    if (doReplace && isProtectedLocalVolume(local)) {
        WLOG_INFO(kComp, "volume %s serves the running system, restored as a new volume", local.device_name.c_str());
        doReplace = false;
    }
    // local is read only when doReplace is set; if no match was found it is still an empty record.
    addVolumeInMapping(volume, local, target, doReplace);
    // Moving the volume may have left its former container without any plan, and removals there
    // lose their ground.
    dropOrphanRemovals();
    return 0;
}

bool DiskMappingManager::removeVolumeInMapping(const VolumeInfo& volume) {
    auto it = m_mappingInfo.asr_volumes.find(volume);
    if (it != m_mappingInfo.asr_volumes.end()) {
        const TargetInfo& t = it->second;
        // Reverses addVolumeInMapping with the sizes stored in the plan. A volume of 30 replacing
        // one of 20 had added 10, so withdrawing it books -30 + 20 = -10.
        int64_t delta = -toSigned(t.restored_size);
        if (t.replace) delta = addSaturated(delta, toSigned(t.replace_info.previous_size));
        changeUsed(t.container_identifier, delta);
        m_mappingInfo.asr_volumes.erase(it);
    }
    return true;
}

void DiskMappingManager::addVolumeInMapping(const VolumeInfo& volume, const VolumeInfo& local,
                                            const std::string& target, bool replace) {
    TargetInfo t;
    t.container_identifier = target;
    // The sizes are kept with the plan so that a later undo books these same figures, whatever
    // record the caller passes then.
    t.restored_size = volume.used_size;
    t.replace = replace;
    if (replace) {
        t.replace_info.volume_identifier = local.device_name;
        t.replace_info.previous_size = local.used_size;
        // The replaced volume's space becomes free: replacing 20 with 30 books -20 and then +30,
        // whereas a new volume would book the full 30.
        changeUsed(target, -toSigned(local.used_size));
    }
    changeUsed(target, toSigned(volume.used_size));
    // Erase first so that the key carries this record, not an older equal one.
    m_mappingInfo.asr_volumes.erase(volume);
    m_mappingInfo.asr_volumes.emplace(volume, t);
}

int DiskMappingManager::restoreAPFSVG(const APFSVolumeGroup& group, const std::string& container, bool restored) {
    if (!m_initialized) return -1;
    if (m_usedSizes.empty()) {
        WLOG_ERROR(kComp, "no target container");
        return -1;
    }
    const std::string target = container.empty() ? chooseContainer() : container;
    const VolumeInfo first = group.apfs_volumes.empty() ? VolumeInfo() : group.apfs_volumes.front();
    WLOG_INFO(kComp, "restore vg: %s(%s), isboot %d, container: %s, restored: %d", first.alias_name.c_str(),
              first.device_name.c_str(), group.is_boot_volume_group ? 1 : 0, target.c_str(), restored ? 1 : 0);
    // A boot group goes to the system's own container, so the container named by the caller has no
    // effect on it.
    if (group.is_boot_volume_group) return restoreVGBoot(group, restored);
    if (!restored) {
        removeVGInMapping(group);
        dropOrphanRemovals();
        return 0;
    }
    auto planned = m_mappingInfo.asr_vgs.find(group);
    if (planned != m_mappingInfo.asr_vgs.end() && planned->second.container_identifier == container) return 0;
    // Like a volume, a group only ever goes to a local container.
    APFSContainer targetContainer;
    if (getContainerByIdentifier(m_localLayout, target, targetContainer) != 0) {
        WLOG_ERROR(kComp, "can't find container %s", target.c_str());
        return -1;
    }
    removeVGInMapping(group);
    addVGInMapping(group, target);
    dropOrphanRemovals();
    return 0;
}

void DiskMappingManager::removeVGInMapping(const APFSVolumeGroup& group) {
    auto it = m_mappingInfo.asr_vgs.find(group);
    if (it == m_mappingInfo.asr_vgs.end()) return;
    // A group is always planned as a new one beside what is there, so only its own size has to be
    // returned.
    changeUsed(it->second.container_identifier, -toSigned(it->second.restored_size));
    m_mappingInfo.asr_vgs.erase(it);
}

void DiskMappingManager::addVGInMapping(const APFSVolumeGroup& group, const std::string& target) {
    TargetInfo t;
    t.container_identifier = target;
    t.restored_size = group.getUsedSize();
    changeUsed(target, toSigned(t.restored_size));
    m_mappingInfo.asr_vgs.erase(group);
    m_mappingInfo.asr_vgs.emplace(group, t);
}

int DiskMappingManager::removeLocalVolume(const VolumeInfo& volume, bool remove) {
    WLOG_INFO(kComp, "reset volume: %s(%s) %d", volume.alias_name.c_str(), volume.device_name.c_str(), remove ? 1 : 0);
    const APFSContainer* container = nullptr;
    for (const auto& [number, c] : m_localLayout.apfs_containers) {
        if (c.disk_number == volume.disk_number) {
            container = &c;
            break;
        }
    }
    auto& removed = m_mappingInfo.remove_volumes;
    if (!remove) {
        // The mark of this container's volume: a copy elsewhere may share its UUID.
        auto it = std::find_if(removed.begin(), removed.end(), [&](const VolumeInfo& v) {
            return v.volume_name == volume.volume_name && v.disk_number == volume.disk_number;
        });
        if (it != removed.end()) {
            if (container && m_usedSizes.count(container->identifier)) {
                int64_t& used = m_usedSizes[container->identifier];
                // Books the size stored with the mark, which is the amount that was taken off,
                // rather than the size in the caller's record.
                used = addSaturated(used, toSigned(it->used_size));
            }
            removed.erase(it);
        }
        return 0;
    }
    VolumeInfo local;
    // The caller's record only serves to find the volume, by disk number and UUID; the checks and
    // the booking below use the layout's record.
    if (!container || getVolumeByUUID(*container, volume.volume_name, local) != 0) {
        WLOG_ERROR(kComp, "Remove volume not found in local layout");
        return -1;
    }
    // A second mark would take the volume's size off the container twice.
    if (isRemovedVolume(local.device_name)) return 0;
    if (isProtectedLocalVolume(local)) {
        WLOG_ERROR(kComp, "Remove volume refused: %s serves the running system", local.device_name.c_str());
        return -1;
    }
    if (!receivesRestore(container->identifier)) {
        WLOG_ERROR(kComp, "Remove volume refused: nothing is restored into %s", container->identifier.c_str());
        return -1;
    }
    // A volume that a plan replaces is not deleted under it: that plan
    // becomes a new volume beside it.
    for (auto& [v, t] : m_mappingInfo.asr_volumes) {
        if (t.replace && t.container_identifier == container->identifier &&
            t.replace_info.volume_identifier == local.device_name) {
            WLOG_INFO(kComp, "volume %s removed: %s restored as a new volume", local.device_name.c_str(),
                      v.alias_name.c_str());
            // Suppose a volume of 20 was to be replaced by one of 30, which had added 10. Giving
            // the 20 back makes it 30, and the removal below takes 20 off again, so the total
            // stays at 10 and the old volume is counted out only once.
            changeUsed(t.container_identifier, toSigned(t.replace_info.previous_size));
            t.replace = false;
            t.replace_info.clear();
        }
    }
    // The layout's own record: the device name the daemon deletes is the one it reported.
    removed.push_back(local);
    changeUsed(container->identifier, -toSigned(local.used_size));
    return 0;
}

int DiskMappingManager::removeLocalVG(const APFSVolumeGroup& group, bool remove) {
    WLOG_INFO(kComp, "remove vg: %s(%s) %d", group.getSystemAliasName().c_str(), group.getSystemIdentifier().c_str(),
              remove ? 1 : 0);
    if (group.apfs_volumes.empty()) {
        WLOG_ERROR(kComp, "Nothing to remove in vg");
        return -1;
    }
    const int diskNumber = group.apfs_volumes.front().disk_number;
    const APFSContainer* container = nullptr;
    for (const auto& [number, c] : m_localLayout.apfs_containers) {
        if (c.disk_number == diskNumber) {
            container = &c;
            break;
        }
    }
    auto& removed = m_mappingInfo.remove_vgs;
    if (!remove) {
        // Taking back compares whole groups by their equality operator, whereas marking finds the
        // local group by UUID alone.
        auto it = std::find(removed.begin(), removed.end(), group);
        if (it != removed.end()) {
            if (container && m_usedSizes.count(container->identifier)) {
                int64_t& used = m_usedSizes[container->identifier];
                used = addSaturated(used, toSigned(it->getUsedSize()));
            }
            removed.erase(it);
        }
        return 0;
    }
    // From here on the layout's own group is used; the caller's supplies the UUID and, through its
    // first volume, the disk number.
    const APFSVolumeGroup* local = nullptr;
    if (container) {
        for (const APFSVolumeGroup& g : container->apfs_volume_groups) {
            if (g.uuid == group.uuid) {
                local = &g;
                break;
            }
        }
    }
    if (!local) {
        WLOG_ERROR(kComp, "Remove vg not found in local layout");
        return -1;
    }
    // A repeated mark is a success without effect, as a second booking would take the size off
    // twice.
    if (std::find(removed.begin(), removed.end(), *local) != removed.end()) return 0;
    // The running system's group, and every group beside it, serve the running system.
    if (isProtectedLocalVG(*local)) {
        WLOG_ERROR(kComp, "Remove vg refused: %s serves the running system", local->uuid.c_str());
        return -1;
    }
    if (!receivesRestore(container->identifier)) {
        WLOG_ERROR(kComp, "Remove vg refused: nothing is restored into %s", container->identifier.c_str());
        return -1;
    }
    removed.push_back(*local);
    changeUsed(container->identifier, -toSigned(local->getUsedSize()));
    return 0;
}

// Turns every replacing plan into a new volume beside the old one. The old volume stays, so its
// size is used again: a plan of 30 over 20 goes from adding 10 to adding 30.
int DiskMappingManager::mappingSplitToNewVolumes() {
    if (!m_initialized) return -1;
    WLOG_INFO(kComp, "mapping try split");
    for (auto& [v, t] : m_mappingInfo.asr_volumes) {
        if (!t.replace) continue;
        changeUsed(t.container_identifier, toSigned(t.replace_info.previous_size));
        t.replace = false;
        t.replace_info.previous_size = 0;
        t.replace_info.volume_identifier.clear();
    }
    return 0;
}

// The reverse of the split: each plan whose container holds an unprotected volume with the same
// UUID, not yet claimed, becomes a replacement. Plans are taken in map order, so when two could
// claim one local volume the first gets it and the other remains a new volume.
int DiskMappingManager::mappingMergeExistVolumes() {
    if (!m_initialized) return -1;
    WLOG_INFO(kComp, "mapping try merge");
    for (auto& [v, t] : m_mappingInfo.asr_volumes) {
        if (t.replace) continue;
        APFSContainer c;
        if (getContainerByIdentifier(m_localLayout, t.container_identifier, c) != 0) {
            WLOG_ERROR(kComp, "failed to merge mapping");
            // Plans merged before this point stay merged, and their sizes stay booked.
            return -1;
        }
        VolumeInfo local;
        if (getVolumeByUUID(c, v.volume_name, local) != 0) continue;
        // Never onto a volume marked for removal or already replaced.
        if (isRemovedVolume(local.device_name) || isReplacedElsewhere(v, c.identifier, local.device_name)) continue;
        if (isProtectedLocalVolume(local)) continue;
        t.replace = true;
        t.replace_info.volume_identifier = local.device_name;
        t.replace_info.previous_size = local.used_size;
        auto used = m_usedSizes.find(c.identifier);
        if (used != m_usedSizes.end()) {
            // The restored size was booked when the plan was made, so only the replaced volume's
            // size comes off: a plan adding 30 over a volume of 20 now adds 10.
            used->second = subSaturated(used->second, toSigned(local.used_size));
            WLOG_DEBUG(kComp, "change used size: %s remain %lld", c.identifier.c_str(),
                       static_cast<long long>(used->second));
        }
    }
    return 0;
}

// Goes through all local containers and appends each one that is short, so the caller can name
// them together. The list is not emptied first. With no containers to check, the answer is true.
bool DiskMappingManager::isEnoughSpace(std::vector<ShortContainer>& shortList) {
    if (m_totalSizes.empty() || m_localLayout.apfs_containers.empty()) return true;
    bool enough = true;
    for (const auto& [number, c] : m_localLayout.apfs_containers) {
        if (m_totalSizes.count(c.identifier) == 0) continue;
        // Only the container of the running system has to keep a reserve; the others may be filled
        // to the last byte.
        const int64_t reserve = c.identifier == m_systemContainerId ? toSigned(m_systemReserve) : 0;
        const int64_t remain = getFreeSize(c.identifier);
        WLOG_DEBUG(kComp, "check remain size: %s remain %lld, reserve %lld", c.identifier.c_str(),
                   static_cast<long long>(remain), static_cast<long long>(reserve));
        // With a reserve of 10, 10 remaining passes and 9 does not. Without a reserve, 0 passes
        // and only a negative remainder is short.
        if (remain < reserve) {
            shortList.emplace_back(c.disk_number, getUsedSize(c.identifier), c.total_size);
            enough = false;
        }
    }
    return enough;
}

bool DiskMappingManager::isMappingValid() const {
    // At least one restore is needed; removals alone do not make a mapping.
    return m_mappingInfo.restore_system || !m_mappingInfo.asr_volumes.empty() || !m_mappingInfo.asr_vgs.empty();
}

// Discards earlier choices and plans everything anew in three steps: the boot group, then volumes
// that can replace a local one with the same UUID, then the rest by size. The order matters,
// because the earlier steps change the free space on which the last one decides. The record maps a
// remote container and an item's UUID to the local container chosen.
AutoMappingRecord DiskMappingManager::autoMapping() {
    AutoMappingRecord record;
    if (!m_initialized) return record;
    // Copies, because clear assigns to these same members while reading its arguments.
    const DiskLayout local = m_localLayout;
    const DiskLayout remote = m_remoteLayout;
    clear(local, remote);

    APFSVolumeGroup remoteBoot;
    std::string remoteBootContainer;
    uint64_t remoteBootSize = 0;
    if (getSystemVG(m_remoteLayout, remoteBoot, remoteBootContainer, remoteBootSize)) {
        WLOG_INFO(kComp, "Found matching remote boot vg: %s", remoteBoot.getSystemAliasName().c_str());
        if (!remoteBoot.snapshot_id.empty()) {
            restoreVGBoot(remoteBoot, true);
            record[remoteBootContainer][remoteBoot.uuid] = m_systemContainerId;
        }
    }

    std::vector<VolumeOrVG> work;
    for (const auto& [number, rc] : m_remoteLayout.apfs_containers) {
        for (const VolumeInfo& v : rc.apfs_volumes) {
            if (v.snapshot_id.empty()) continue;
            std::string match;
            for (const auto& [ln, lc] : m_localLayout.apfs_containers) {
                for (const VolumeInfo& lv : lc.apfs_volumes) {
                    // Only a volume that may be replaced: never one of the running system.
                    if (lv.volume_name == v.volume_name && !isProtectedLocalVolume(lv)) {
                        match = lc.identifier;
                        break;
                    }
                }
                if (!match.empty()) break;
            }
            // When the match cannot be planned, the volume joins the remaining work instead of
            // being lost.
            if (!match.empty() && restoreAPFSVolume(v, match, true, true) == 0) {
                record[rc.identifier][v.volume_name] = match;
            } else {
                work.push_back(itemOf(v));
            }
        }
        for (const APFSVolumeGroup& g : rc.apfs_volume_groups)
            work.push_back(itemOf(g));
    }

    // Largest first; then by name and UUID, so equal items always land alike.
    std::stable_sort(work.begin(), work.end(), [](const VolumeOrVG& a, const VolumeOrVG& b) {
        // Placing large items first leaves the small ones to fill the gaps. Names and UUIDs only
        // break ties, so the result does not depend on the order of the layout.
        const uint64_t sa = itemSize(a), sb = itemSize(b);
        if (sa != sb) return sa > sb;
        const std::string na = itemName(a), nb = itemName(b);
        if (na != nb) return na < nb;
        return itemUUID(a) < itemUUID(b);
    });

    for (const VolumeOrVG& item : work) {
        // The boot group was dealt with above, outside the choice by free space.
        if (!item.isVolume && item.vg.is_boot_volume_group) continue;
        // Chosen again for each item, since the one before changed the balance. With 100 and 80
        // free and items of 50, 40 and 30, the 50 goes to the first container, the 40 to the
        // second, and the 30 to the first again, which then has 50 against 40.
        const std::string target = chooseContainer();
        if (item.isVolume) {
            if (restoreAPFSVolume(item.volume, target, true, false) == 0) {
                // The wrapped item no longer knows its container, so the key is rebuilt from the
                // disk number: 3 gives "disk3".
                record["disk" + std::to_string(item.volume.disk_number)][item.volume.volume_name] = target;
            } else {
                WLOG_INFO(kComp, "restore apfs volume failed");
            }
        } else if (restoreAPFSVG(item.vg, target, true) != 0) {
            WLOG_INFO(kComp, "restore apfs volume failed");
        }
    }
    return record;
}

}  // namespace Recovery
