// The two flat pictures of the plan that the mapping editor and the summary
// draw: the backed-up containers with where each item goes, and the local
// containers as they will look after the restore. Plain values, rebuilt on
// every request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recovery-mac/wizard/wizard-data-model.h"
#include "shared-struct/platform/mac/disk-layout.h"

enum class DisplayType : int {
    Existed = 0,       // a local volume or group that stays
    ToBeDeleted = 1,   // a local volume or group that the plan removes
    ToBeRestored = 2,  // a backed-up volume or group placed in this container
    Unallocated = 3,   // free space (made by the summary picture only)
    Unknown = 4,       // the local volumes with a system role, as one block
    Source = 5,        // a backed-up volume or group in the source picture
};

struct VolumeOrVGRestored {
    DisplayType display_type = DisplayType::Existed;
    VolumeOrVG volume_or_vg;
    uint64_t offset = 0;               // bytes before this record in its container (mapping picture only)
    std::string container_identifier;  // the local container a backed-up record goes to

    // A volume's used size, or a group's summed used size.
    uint64_t size() const;
    // A volume's alias name, or a group's system volume alias name.
    std::string name() const;
};

struct APFSContainerRestored {
    std::vector<VolumeOrVGRestored> volumes;
    std::string identifier;
    std::string media_name;
    uint64_t total_size = 0;
    uint64_t used_size = 0;
    int disk_number = -1;
    int physical_disk_number = -1;
};

// What automatic mapping placed: key (a remote container identifier or
// "disk<N>") -> source APFS UUID -> target container identifier.
using AutoMappingRecord = std::map<std::string, std::map<std::string, std::string>>;

class MappingInfoUIDisplay {
public:
    explicit MappingInfoUIDisplay(AutoMappingRecord record = {}) : m_record(std::move(record)) {}
    std::string toString() const;
    // true with the target copied out when the record has key and, under it, source.
    bool isRestored(const std::string& key, const std::string& source, std::string& target) const;

private:
    AutoMappingRecord m_record;
};

namespace Recovery {

VolumeOrVGRestored generateRestored(const APFSVolumeGroup& group, DisplayType type, const std::string& container);
VolumeOrVGRestored generateRestored(const VolumeInfo& volume, DisplayType type, const std::string& container);

// The disk number of the container's first physical store ("disk0s2" -> 0),
// or the container's own disk number when it has none or the name is not of that form.
int physicalDiskNumber(const APFSContainer& container);

// Physical disk number, then container disk number; equal keys keep their order.
void sortContainers(std::vector<APFSContainerRestored>& containers);

}  // namespace Recovery
