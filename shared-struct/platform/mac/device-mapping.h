// Which source volume of each disk image went to which destination, and
// whether that worked.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

struct VolumeMapping {
    std::string source;
    std::string destination;
    // False until it is set, so a pair without a recorded outcome reads as not done.
    bool success = false;

    void clear() { *this = VolumeMapping(); }
    Json::Value toJson() const;
    // Clears the record first; after false it may be partly filled.
    bool fromJson(const Json::Value& value);
    bool operator==(const VolumeMapping&) const = default;
};

struct ImageMapping {
    std::vector<VolumeMapping> device_mapping;
    std::string image_name;

    void clear() { *this = ImageMapping(); }
    Json::Value toJson() const;
    bool fromJson(const Json::Value& value);
    // Compares the pairs by position: the same pairs in another order make the images unequal.
    bool operator==(const ImageMapping&) const = default;
};

struct DeviceMappingMap {
    std::vector<ImageMapping> image_mappings;

    void clear() { image_mappings.clear(); }
    Json::Value toJson() const;
    // After false, image_mappings still holds the images read before the bad one.
    bool fromJson(const Json::Value& value);
    bool operator==(const DeviceMappingMap&) const = default;
};
