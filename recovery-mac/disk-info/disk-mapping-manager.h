// The restore plan while the user builds it: which backed-up volumes and
// volume groups go into which local APFS container, what they replace, what
// local data is removed, and a running used size per local container. Edited
// on the GUI thread; the controller's thread reads a copy while the summary
// page is shown, when nothing edits it, so it holds no lock.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "recovery-mac/disk-info/mapping-display.h"
#include "shared-struct/platform/mac/mapping-info.h"

namespace Recovery {

// One container that falls short: disk number, planned used bytes, total bytes.
using ShortContainer = std::tuple<int, uint64_t, uint64_t>;

class DiskMappingManager {
public:
    static DiskMappingManager& getInstance();

    // Both reset the plan from the two layouts.
    void initialize(const DiskLayout& local, const DiskLayout& remote);
    void clear(const DiskLayout& local, const DiskLayout& remote);

    // The layout's boot volume group with its container's identifier and total size.
    bool getSystemVG(const DiskLayout& layout, APFSVolumeGroup& group, std::string& containerId,
                     uint64_t& containerSize) const;

    // Builds a plan from scratch; returns what it placed where.
    AutoMappingRecord autoMapping();

    // 0 on success, -1 on failure (logged; the plan is unchanged).
    int restoreVGBoot(const APFSVolumeGroup& group, bool restore);
    // An empty container lets the manager choose: the most free space, then
    // the lowest disk number.
    int restoreAPFSVolume(const VolumeInfo& volume, const std::string& container, bool restored, bool replace);
    int restoreAPFSVG(const APFSVolumeGroup& group, const std::string& container, bool restored);
    int removeLocalVolume(const VolumeInfo& volume, bool remove);
    int removeLocalVG(const APFSVolumeGroup& group, bool remove);
    int mappingSplitToNewVolumes();
    int mappingMergeExistVolumes();

    // true when every local container keeps its reserve free; the short ones
    // are appended to shortList.
    bool isEnoughSpace(std::vector<ShortContainer>& shortList);
    bool isMappingValid() const;
    MappingInfo getMappingInfo() const { return m_mappingInfo; }
    // Replaces the plan as given, without its bookkeeping: for the tests of
    // the plan's readers (controller, summary).
    void setMappingInfo(const MappingInfo& plan) { m_mappingInfo = plan; }

    int getContainerByIdentifier(const DiskLayout& layout, const std::string& identifier, APFSContainer& out) const;
    int getVolumeByUUID(const APFSContainer& container, const std::string& uuid, VolumeInfo& out) const;

    void addVolumeInMapping(const VolumeInfo& volume, const VolumeInfo& local, const std::string& target, bool replace);
    bool removeVolumeInMapping(const VolumeInfo& volume);
    void addVGInMapping(const APFSVolumeGroup& group, const std::string& target);
    void removeVGInMapping(const APFSVolumeGroup& group);

    // A local volume or group that serves the running system (mounted as it, a
    // member of the boot group, or a volume with a role in the boot group's
    // container): the plan never removes or replaces it.
    bool isProtectedLocalVolume(const VolumeInfo& local) const;
    bool isProtectedLocalVG(const APFSVolumeGroup& local) const;
    // Something of the plan is restored into the local container.
    bool receivesRestore(const std::string& containerId) const;
    // The local item may be marked for removal: it is not protected, and its
    // container receives a restore (removals only make room for one).
    bool canRemoveLocal(const VolumeOrVG& item) const;
    // The local item may be removed at all, whatever the plan holds.
    bool isRemovableLocal(const VolumeOrVG& item) const;

    // The planned used bytes of a local container (0 for an unknown one).
    uint64_t getUsedSize(const std::string& identifier) const;
    // Planned free bytes (total minus used, may be negative); 0 for an unknown container.
    int64_t getFreeSize(const std::string& identifier) const;
    uint64_t getSystemReserve() const { return m_systemReserve; }
    std::string getSystemContainerId() const { return m_systemContainerId; }

    std::string getRestoreArch() const { return m_remoteLayout.arch; }
    void setRestoreArch(const std::string& arch) { m_remoteLayout.arch = arch; }
    std::string getLocalArch() const { return m_localLayout.arch; }
    void setLocalArch(const std::string& arch) { m_localLayout.arch = arch; }

    std::vector<APFSContainerRestored> generateSourceDiskLayout() const;
    std::vector<APFSContainerRestored> generateMappingDiskLayout() const;

    DiskMappingManager(const DiskMappingManager&) = delete;
    DiskMappingManager& operator=(const DiskMappingManager&) = delete;

    static constexpr uint64_t kReserveLimit = 536870912000ULL;  // 500 GiB
    static constexpr uint64_t kLargeReserve = 5368709120ULL;    // 5 GiB

private:
    DiskMappingManager();
    void changeUsed(const std::string& identifier, int64_t delta);
    std::string chooseContainer() const;
    bool isRemovedVolume(const std::string& volumeName) const;
    bool isReplacedElsewhere(const VolumeInfo& except, const std::string& container, const std::string& device) const;
    const APFSContainer* localContainerOf(int diskNumber) const;
    bool isBootContainer(const APFSContainer& container) const;
    // Takes back the removals in containers that no longer receive anything.
    void dropOrphanRemovals();

    MappingInfo m_mappingInfo;
    // Signed: removals and replacements subtract, and a shortfall must show
    // as negative free space rather than wrap.
    std::unordered_map<std::string, int64_t> m_usedSizes;
    std::unordered_map<std::string, int64_t> m_totalSizes;
    DiskLayout m_localLayout;
    DiskLayout m_remoteLayout;
    APFSVolumeGroup m_localSystemVG;
    std::string m_systemContainerId;
    uint64_t m_systemReserve = 0;
    bool m_initialized = false;
};

}  // namespace Recovery
