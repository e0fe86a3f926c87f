// The disks of one Mac, local or backed up: APFS containers with their
// physical stores, volume groups and volumes, and the other disks cut into
// partitions and gaps; with their JSON form (the answer of "get_volume_info"
// and the "disk_layout" of a backed-up device).
//
// The JSON readers never throw: a member of the wrong kind makes them return
// false (the record is then partly filled and must be discarded).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct VolumeInfo {
    int32_t exclude_reason = 0;
    int32_t disk_number = -1;
    int32_t partition_number = -1;
    int32_t role = 0;
    int32_t target_partition_number = -1;
    std::string target_volume_uuid;
    std::string alias_name;
    std::string device_name;
    std::string image_name;
    std::string file_system;
    std::string mount_path;
    std::string snapshot_id;
    std::string snapshot_uuid;
    std::string volume_name;  // the APFS volume UUID
    uint64_t used_size = 0;
    uint64_t actual_used_size = 0;
    uint64_t quota = 0;
    uint64_t reserve = 0;

    // exclude_reason of a mounted volume whose block size is not 4096 bytes
    static constexpr int32_t kExcludeBlockSize = 13;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
    bool operator==(const VolumeInfo& other) const { return volume_name == other.volume_name; }
};

struct APFSVolumeGroup {
    int32_t exclude_reason = 0;
    bool is_boot_volume_group = false;
    std::string image_name;
    std::string snapshot_id;
    std::string uuid;
    std::vector<VolumeInfo> apfs_volumes;
    int32_t system_volume_idx = -1;
    int32_t data_volume_idx = -1;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);

    // An index that is -1 or outside apfs_volumes means "no system volume".
    bool getSystemAPFSVolume(VolumeInfo& out) const;
    std::string getSystemIdentifier() const;
    std::string getSystemAliasName() const;
    uint64_t getUsedSize() const;
    bool operator==(const APFSVolumeGroup& other) const { return uuid == other.uuid; }

private:
    const VolumeInfo* systemVolume() const;
};

struct PhysicalStore {
    std::string identifier;
    std::string uuid;
    uint64_t size = 0;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
};

struct APFSContainer {
    int32_t block_size = -1;
    int32_t disk_number = -1;
    std::string bus_protocol;
    std::string identifier;
    std::string uuid;
    std::string media_name;
    std::vector<VolumeInfo> apfs_volumes;
    std::vector<APFSVolumeGroup> apfs_volume_groups;
    std::vector<PhysicalStore> physical_stores;
    uint64_t total_size = 0;
    uint64_t used_size = 0;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
};

struct MacDiskInterval {
    bool is_primary_partition = false;
    int32_t block_size = -1;
    std::string alias_name;
    std::string content;
    std::string file_system;
    std::string identifier;
    std::string mount_path;
    std::string volume_uuid;
    uint64_t disk_end = 0;
    uint64_t disk_start = 0;
    uint64_t size = 0;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
};

struct MacDiskImage {
    bool is_mbr = false;
    int32_t block_size = 0;
    int32_t disk_number = 0;
    std::string bus_protocol;
    std::string content;
    std::vector<MacDiskInterval> disk_intervals;
    uint64_t size = 0;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
};

struct DiskLayout {
    std::map<int32_t, APFSContainer> apfs_containers;
    std::vector<MacDiskImage> disk_images;
    std::string arch;
    bool apfs_only = false;

    bool isContainerNormalAPFS(const APFSContainer& container) const;
};

Json::Value diskLayoutToJson(const DiskLayout& layout);
// The layout in the value; an empty layout when the value cannot be read.
DiskLayout jsonToDiskLayout(const Json::Value& value);
// 0 with the layout in out, or -1 (and an ERROR line) when the value cannot be read.
int jsonToDiskLayout(const Json::Value& value, DiskLayout& out);

bool compareVolume(const VolumeInfo& a, const VolumeInfo& b);
