/*
 * Converts the nested mapping records to and from JSON. A read clears the record, then works down
 * from the map through its images to their volume pairs by way of readList, and a failure at any
 * depth comes back up as false.
 */
#include "shared-struct/platform/mac/device-mapping.h"

#include "shared-struct/platform/mac/json-read.h"

using namespace jsonread;

namespace {

// A missing list (null) counts as empty and succeeds; any other non-array fails. Reading stops at
// the first bad element, and the ones before it stay in out.
template <typename Record>
bool readList(const Json::Value& value, std::vector<Record>& out) {
    if (!value.isArray()) return value.isNull();
    for (const Json::Value& element : value) {
        Record r;
        if (!r.fromJson(element)) return false;
        out.push_back(std::move(r));
    }
    return true;
}

}  // namespace

Json::Value VolumeMapping::toJson() const {
    Json::Value v(Json::objectValue);
    v["source"] = source;
    v["destination"] = destination;
    v["success"] = success;
    return v;
}

bool VolumeMapping::fromJson(const Json::Value& v) {
    clear();
    if (!isRecord(v)) return false;
    bool ok = true;
    source = str(v, "source", ok);
    destination = str(v, "destination", ok);
    success = boolean(v, "success", ok);
    return ok;
}

Json::Value ImageMapping::toJson() const {
    Json::Value v(Json::objectValue);
    v["device_mapping"] = Json::Value(Json::arrayValue);
    for (const VolumeMapping& m : device_mapping)
        v["device_mapping"].append(m.toJson());
    v["image_name"] = image_name;
    return v;
}

bool ImageMapping::fromJson(const Json::Value& v) {
    // Needed because readList appends: without it, a reused object would mix old pairs with new
    // ones.
    clear();
    if (!isRecord(v)) return false;
    bool ok = readList(member(v, "device_mapping"), device_mapping);
    image_name = str(v, "image_name", ok);
    return ok;
}

Json::Value DeviceMappingMap::toJson() const {
    Json::Value v(Json::objectValue);
    v["image_mappings"] = Json::Value(Json::arrayValue);
    for (const ImageMapping& m : image_mappings)
        v["image_mappings"].append(m.toJson());
    return v;
}

bool DeviceMappingMap::fromJson(const Json::Value& v) {
    clear();
    if (!isRecord(v)) return false;
    return readList(member(v, "image_mappings"), image_mappings);
}
