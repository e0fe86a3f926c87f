// Complete description of a backed-up device: machine facts, its disk images
// with their sizes, logical volume groups, where each volume was mounted, the
// disk layout and the volumes left out of the backup.
#pragma once

#include "shared-struct/platform/mac/disk-layout.h"
#include "shared-struct/volume-group.h"

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct UnsupportedVolume {
    std::string uuid;
    std::string alias;
    bool operator==(const UnsupportedVolume&) const = default;
};

struct ImageSpec {
    std::string image_name;
    uint64_t length = 0;
    uint64_t used_length = 0;
    uint64_t original_used_length = 0;
    uint64_t excluded_length = 0;
    uint64_t changed_length = 0;
    uint64_t transfer_length = 0;
    uint64_t transfer_length_4k = 0;
    bool apfs_only = false;
    bool operator==(const ImageSpec&) const = default;
};

struct VolumeMountPath {
    std::string mount_path;
    int32_t object_id = 0;
    std::string image_path;
    int32_t disk_number = 0;
    std::string device_name;
    std::string alias_name;
    int32_t partition_number = 0;
    int32_t target_partition_number = 0;
    std::string volume_uuid;
    std::string fs_type;
    bool valid_offset_length = false;
    bool is_system = false;
    bool is_primary_partition = false;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool is_mbr = false;
    std::string guest_mount_point;

    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
    bool operator==(const VolumeMountPath&) const = default;
};

using VolumeMountMap = std::map<std::string, VolumeMountPath>;

Json::Value volumeMountMaptoJson(const VolumeMountMap& map);
VolumeMountMap jsonToVolumeMountMap(const Json::Value& value);

struct DeviceSpec {
    bool is_volume = false;
    bool is_bootable = false;
    bool is_system_mbr = false;
    int32_t cpu_number = 0;
    int32_t memory_size = 0;
    std::string mac_os_ver;
    uint64_t snapshot_start_time = 0;
    std::vector<UnsupportedVolume> unsupported_volumes;
    std::vector<ImageSpec> images;
    std::vector<VolumeGroup> volume_groups;
    VolumeMountMap mount_map;
    DiskLayout disk_layout;

    Json::Value toJson() const;
    // Replaces every field; false when a member cannot be read.
    bool fromJson(const Json::Value& value);
    // 0 when the file was written, -1 when it could not be.
    int save(const std::string& path) const;
    // 0 when the file was read; -1 (with every field at its default) when it is
    // missing or cannot be read.
    int load(const std::string& path);
};

// Decimal parsing of the leading digits; text that is not a number, or a
// number beyond 64 bits, gives 0.
uint64_t parseDecimalText(const std::string& text);
