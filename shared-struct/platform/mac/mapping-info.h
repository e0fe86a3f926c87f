// The restore plan: which backed-up volumes and volume groups go into which
// local APFS containers, what they replace and what is deleted first. Sent by
// the wizard as the "mapping_info" text of "start_recovery".
#pragma once

#include "shared-struct/platform/mac/disk-layout.h"

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct ReplaceInfo {
    std::string volume_identifier;
    uint64_t previous_size = 0;

    void clear() { *this = ReplaceInfo(); }
    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
    bool operator==(const ReplaceInfo& o) const {
        return volume_identifier == o.volume_identifier && previous_size == o.previous_size;
    }
};

struct TargetInfo {
    std::string container_identifier;
    uint64_t restored_size = 0;
    bool replace = false;
    ReplaceInfo replace_info;

    void clear() { *this = TargetInfo(); }
    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
    bool operator==(const TargetInfo& o) const {
        return container_identifier == o.container_identifier && restored_size == o.restored_size &&
               replace == o.replace && replace_info == o.replace_info;
    }
};

// Orders plan entries by (display name, UUID) as a pair, so two different
// pairs never meet as one entry just because their texts run together alike.
struct Comparer {
    bool operator()(const VolumeInfo& a, const VolumeInfo& b) const;
    bool operator()(const APFSVolumeGroup& a, const APFSVolumeGroup& b) const;
};

class MappingInfo {
public:
    MappingInfo();
    void clear();
    Json::Value toJson() const;
    std::string toString() const;
    // Replaces the plan by the one in the value. Members of the wrong kind at the
    // top level are skipped; false (and an ERROR line) when an element cannot be
    // read, and the plan must then not be used.
    bool fromJson(const Json::Value& value);
    // Parses text and reads it; false when it is not JSON or cannot be read.
    bool fromString(const std::string& text);

    bool restore_system = false;
    bool apfs_only = false;
    APFSVolumeGroup system_vg;
    std::map<VolumeInfo, TargetInfo, Comparer> asr_volumes;
    std::map<APFSVolumeGroup, TargetInfo, Comparer> asr_vgs;
    std::unordered_map<std::string, uint64_t> container_size_map;
    std::vector<VolumeInfo> remove_volumes;
    std::vector<APFSVolumeGroup> remove_vgs;
};
