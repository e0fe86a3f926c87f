// Builds the DiskLayout of the Mac this runs on from diskutil's property-list
// output: APFS containers with their physical stores, volume groups and
// volumes, then every other disk cut into partitions and gaps.
// One object per build, used on one thread.
#pragma once

#include "lib/plist/property-list.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "shared-struct/platform/mac/disk-layout.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

class VolumeInfoManager {
public:
    // What the build needs to know of the running system.
    struct HostFacts {
        std::function<int()> major_version;    // macOS generation code: 1 for 10.x, 2 for 11, ...
        std::function<std::string()> os_arch;  // "x64" or "arm"
    };

    VolumeInfoManager();  // facts from DeviceInfo
    explicit VolumeInfoManager(HostFacts facts);
    VolumeInfoManager(const VolumeInfoManager&) = delete;
    VolumeInfoManager& operator=(const VolumeInfoManager&) = delete;

    int initialize();
    DiskLayout getDiskLayout() const { return m_layout; }
    void dump() const;
    std::string getVolumeAliasByName(const std::string& volume_uuid) const;

    static const std::multiset<int32_t> m_one_system_one_data;
    static const std::multiset<int32_t> m_single_data;
    static const std::multiset<int32_t> m_single_system;

    // Build steps, in the order initialize calls them.
    std::string getBootDiskIdentifier();
    int prepareAPFSContainers();
    int insertContainer(const PropertyList& element, APFSContainer& container);
    // Fills the container's physical_stores from the "PhysicalStores" array of
    // the APFS listing and adds each store's identifier to seen.
    static void loadPhysicalStores(const PropertyList& stores, APFSContainer& container,
                                   std::unordered_set<std::string>& seen);
    int insertVolumePlist(const PropertyList& volumes, const std::string& container_uuid);
    int fillVolumesToAPFSContainers();
    int insertVolumeGroups(const PropertyList& element, APFSContainer& container, std::unordered_set<int32_t>& used);
    int insertVolumes(const std::unordered_set<int32_t>& used, APFSContainer& container);
    int fillVolumeInfo(const PropertyList& entry, VolumeInfo& volume);
    int prepareDiskImages(DiskLayout& layout);
    int insertDiskImage(const PropertyList& entry, std::vector<MacDiskImage>& images);
    int setUpDiskImage(const PropertyList& entry, MacDiskImage& image);
    int insertDiskInterval(const PropertyList& entry, MacDiskImage& image);
    int insertWholeDiskAsInterval(const PropertyList& entry, MacDiskImage& image);
    void insertInterval(const PropertyList& info, uint64_t& pos, MacDiskImage& image);

private:
    CmdRunner m_runner;
    DiskLayout m_layout;
    std::string boot_identifier_;
    std::unordered_map<std::string, std::map<int32_t, PropertyList>> volume_table_;
    std::unordered_map<std::string, std::map<uint64_t, PropertyList>> partition_table_;
    std::unordered_set<std::string> physical_stores_;
    HostFacts m_facts;
};
