// The Mac the plan fuzzer checks plans against, and what no accepted plan
// may touch on it: an Apple-silicon Mac booted from disk1 (its System, Data,
// Preboot, Recovery and VM volumes), with its boot-support container disk5,
// its Recovery container disk6 and a second container disk3 that plans may
// change.
#pragma once

#include <set>
#include <string>

#include "shared-struct/platform/mac/disk-layout.h"

namespace planfuzz {

inline VolumeInfo volume(const std::string& device, int role, const std::string& mount = "") {
    VolumeInfo v;
    v.device_name = device;
    v.alias_name = device;
    v.volume_name = "uuid-" + device;
    v.role = role;
    v.mount_path = mount;
    return v;
}

inline DiskLayout layout() {
    DiskLayout layout;
    APFSContainer boot;
    boot.identifier = "disk1";
    boot.uuid = "uuid-disk1";
    APFSVolumeGroup running;
    running.apfs_volumes = {volume("disk1s1", 0x1, "/"), volume("disk1s2", 0x2, "/System/Volumes/Data")};
    boot.apfs_volume_groups.push_back(running);
    boot.apfs_volumes = {volume("disk1s3", 0x10, "/System/Volumes/Preboot"), volume("disk1s4", 0x4),
                         volume("disk1s5", 0x8, "/System/Volumes/VM"), volume("disk1s6", 0)};
    layout.apfs_containers[1] = boot;
    APFSContainer other;
    other.identifier = "disk3";
    other.uuid = "uuid-disk3";
    APFSVolumeGroup old;
    old.apfs_volumes = {volume("disk3s1", 0x1), volume("disk3s2", 0x2)};
    other.apfs_volume_groups.push_back(old);
    other.apfs_volumes = {volume("disk3s3", 0), volume("disk3s4", 0)};
    layout.apfs_containers[3] = other;
    APFSContainer isc;
    isc.identifier = "disk5";
    isc.uuid = "uuid-disk5";
    isc.apfs_volumes = {volume("disk5s1", 0x10), volume("disk5s2", 0x100, "/System/Volumes/xarts"),
                        volume("disk5s3", 0x140), volume("disk5s4", 0)};
    layout.apfs_containers[5] = isc;
    APFSContainer recovery;
    recovery.identifier = "disk6";
    recovery.uuid = "uuid-disk6";
    recovery.apfs_volumes = {volume("disk6s1", 0x4), volume("disk6s2", 0)};
    layout.apfs_containers[6] = recovery;
    return layout;
}

// Volumes no accepted plan may replace or delete.
inline const std::set<std::string>& untouchable() {
    static const std::set<std::string> ids = {"disk1s1", "disk1s2", "disk1s3", "disk1s4", "disk1s5", "disk5s1",
                                              "disk5s2", "disk5s3", "disk5s4", "disk6s1", "disk6s2"};
    return ids;
}

// Containers no accepted plan may restore into.
inline const std::set<std::string>& targetable() {
    static const std::set<std::string> ids = {"disk1", "disk3"};
    return ids;
}

}  // namespace planfuzz
