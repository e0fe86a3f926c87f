/*
 * Converts volume groups to and from JSON, keeps lists of them, and finds a group's name from one
 * of its physical volumes. Reading starts from an empty record and collects errors in a single
 * flag, so one bad member does not stop the others from being read. The list class forwards its
 * work to a separately allocated object, which its copy operations clone so that no two lists
 * share groups.
 */
#include "shared-struct/volume-group.h"

#include "core/lib/log/logger.h"
#include "shared-struct/platform/mac/json-read.h"

using namespace jsonread;

Json::Value VolumeGroup::toJson() const {
    Json::Value v(Json::objectValue);
    v["extent_size"] = extent_size;
    v["mda_size"] = mda_size;
    v["total_size"] = Json::UInt64(total_size);
    v["name"] = name;
    v["uuid"] = uuid;
    // The array is created before the loop so that a group without volumes yields [] and not null.
    v["physical_volumes"] = Json::Value(Json::arrayValue);
    for (const PvInfo& pv : physical_volumes) {
        Json::Value p(Json::objectValue);
        p["name"] = pv.name;
        p["uuid"] = pv.uuid;
        p["size"] = Json::UInt64(pv.size);
        v["physical_volumes"].append(p);
    }
    v["logical_volumes"] = Json::Value(Json::arrayValue);
    for (const LvInfo& lv : logical_volumes) {
        Json::Value l(Json::objectValue);
        l["name"] = lv.name;
        l["uuid"] = lv.uuid;
        l["file_system"] = lv.file_system;
        l["size"] = Json::UInt64(lv.size);
        v["logical_volumes"].append(l);
    }
    return v;
}

bool VolumeGroup::fromJson(const Json::Value& v) {
    *this = VolumeGroup();
    if (!isRecord(v)) return false;
    bool ok = true;
    extent_size = i32(v, "extent_size", ok);
    mda_size = i32(v, "mda_size", ok);
    total_size = u64(v, "total_size", ok);
    name = str(v, "name", ok);
    uuid = str(v, "uuid", ok);
    forEachElement(member(v, "physical_volumes"), [&](const Json::Value& p) {
        // A malformed entry is skipped but marks the whole read as failed; entries after it are
        // still read.
        if (!isRecord(p)) {
            ok = false;
            return;
        }
        physical_volumes.push_back({str(p, "name", ok), str(p, "uuid", ok), u64(p, "size", ok)});
    });
    forEachElement(member(v, "logical_volumes"), [&](const Json::Value& l) {
        if (!isRecord(l)) {
            ok = false;
            return;
        }
        logical_volumes.push_back(
            {str(l, "name", ok), str(l, "uuid", ok), str(l, "file_system", ok), u64(l, "size", ok)});
    });
    return ok;
}

// Null counts as an empty list, any other non-array fails. Reading stops at the first bad element
// and keeps the groups before it, so [good, "x"] returns false with one group in the list.
bool VolumeGroupListImpl::fromJson(const Json::Value& array) {
    m_groups.clear();
    if (array.isNull()) return true;
    if (!array.isArray()) return false;
    for (const Json::Value& element : array) {
        VolumeGroup group;
        if (!group.fromJson(element)) return false;
        m_groups.push_back(std::move(group));
    }
    return true;
}

Json::Value VolumeGroupListImpl::toJson() const {
    Json::Value out(Json::arrayValue);
    for (const VolumeGroup& group : m_groups)
        out.append(group.toJson());
    return out;
}

void VolumeGroupListImpl::dump() const {
    Json::StreamWriterBuilder builder;
    // The JSON goes to the logger as an argument and not as the format, since a percent sign in a
    // volume name would otherwise be taken as a conversion.
    std::string text = Json::writeString(builder, toJson());
    TARV_LOG(INFO, "volume_group_debug", "%s\n", text.c_str());
}

VolumeGroupList::VolumeGroupList() : m_impl(std::make_unique<VolumeGroupListImpl>()) {}

// Declaring the copy operations suppresses the implicit moves, so even std::move on a list copies
// it and m_impl is never left null.
VolumeGroupList::VolumeGroupList(const VolumeGroupList& other)
    : m_impl(std::make_unique<VolumeGroupListImpl>(*other.m_impl)) {}

VolumeGroupList& VolumeGroupList::operator=(const VolumeGroupList& other) {
    if (this != &other) m_impl = std::make_unique<VolumeGroupListImpl>(*other.m_impl);
    return *this;
}

VolumeGroupList::~VolumeGroupList() = default;

std::string getVGNameByPV(const std::vector<VolumeGroup>& groups, const std::string& pv_name) {
    for (const VolumeGroup& group : groups) {
        // An empty name is also the "not found" result, so a match in an unnamed group could not
        // be told apart from no match.
        if (group.name.empty()) continue;
        for (const PvInfo& pv : group.physical_volumes)
            if (pv.name == pv_name) return group.name;
    }
    return "";
}
