/*
 * Turns a restore plan into JSON and back, and orders the entries of its two maps. Text goes
 * through fromString to a JSON tree and on to fromJson, which hands each element to the reader of
 * its own record; toJson walks the plan the other way and toString prints the result. The readers
 * here clear their record before reading, so nothing of an earlier plan survives, but a read that
 * fails can leave the record partly filled.
 */
#include "shared-struct/platform/mac/mapping-info.h"

#include "core/lib/log/logger.h"
#include "shared-struct/platform/mac/json-read.h"

#include <memory>
#include <tuple>

using namespace jsonread;

Json::Value ReplaceInfo::toJson() const {
    Json::Value v(Json::objectValue);
    v["volume_identifier"] = volume_identifier;
    // The cast picks the unsigned 64-bit kind, so sizes up to 18446744073709551615 are written
    // exactly.
    v["previous_size"] = Json::UInt64(previous_size);
    return v;
}

bool ReplaceInfo::fromJson(const Json::Value& v) {
    clear();
    if (!isRecord(v)) return false;
    bool ok = true;
    // A missing key leaves the value set by clear(). The readers share one ok flag and clear it on
    // failure, so a bad identifier still fails the record when a good size follows.
    if (has(v, "volume_identifier")) volume_identifier = str(v, "volume_identifier", ok);
    if (has(v, "previous_size")) previous_size = u64(v, "previous_size", ok);
    return ok;
}

Json::Value TargetInfo::toJson() const {
    Json::Value v(Json::objectValue);
    v["container_identifier"] = container_identifier;
    v["restored_size"] = Json::UInt64(restored_size);
    v["replace"] = replace;
    v["replace_info"] = replace_info.toJson();
    return v;
}

bool TargetInfo::fromJson(const Json::Value& v) {
    clear();
    if (!isRecord(v)) return false;
    bool ok = true;
    if (has(v, "container_identifier")) container_identifier = str(v, "container_identifier", ok);
    if (has(v, "restored_size")) restored_size = u64(v, "restored_size", ok);
    if (has(v, "replace")) replace = boolean(v, "replace", ok);
    // The nested reader has its own flag, so its result must be carried over by hand. An empty
    // array is refused here, as it is neither an object nor null.
    if (has(v, "replace_info") && !replace_info.fromJson(member(v, "replace_info"))) ok = false;
    return ok;
}

// The UUID counts only when the names are equal: ("Dat", "aA1") comes before ("Data", "A1").
// Volumes that differ only in other fields, such as device_name, are one key to the map.
bool Comparer::operator()(const VolumeInfo& a, const VolumeInfo& b) const {
    return std::tie(a.alias_name, a.volume_name) < std::tie(b.alias_name, b.volume_name);
}

bool Comparer::operator()(const APFSVolumeGroup& a, const APFSVolumeGroup& b) const {
    // The names are held in locals because std::tie binds references and cannot take the returned
    // temporaries. A group without a usable system volume has an empty name and sorts ahead of the
    // named ones.
    std::string na = a.getSystemAliasName();
    std::string nb = b.getSystemAliasName();
    return std::tie(na, a.uuid) < std::tie(nb, b.uuid);
}

MappingInfo::MappingInfo() { clear(); }

// fromJson relies on this to drop the previous plan, so a field added to the class must be reset
// here too.
void MappingInfo::clear() {
    restore_system = false;
    apfs_only = false;
    system_vg = APFSVolumeGroup();
    asr_volumes.clear();
    asr_vgs.clear();
    container_size_map.clear();
    remove_volumes.clear();
    remove_vgs.clear();
}

Json::Value MappingInfo::toJson() const {
    Json::Value v(Json::objectValue);
    v["apfs_only"] = apfs_only;
    v["restore_system"] = restore_system;
    v["system_vg"] = system_vg.toJson();
    // Created before the loop so that an empty plan still writes [] under this key.
    v["asr_volumes"] = Json::Value(Json::arrayValue);
    for (const auto& [volume, target] : asr_volumes) {
        Json::Value item = volume.toJson();
        // A JSON key can only be text, so the map's value is stored inside its key's object;
        // readPlanEntry takes the two apart again.
        item["target_info"] = target.toJson();
        v["asr_volumes"].append(item);
    }
    v["asr_vgs"] = Json::Value(Json::arrayValue);
    for (const auto& [group, target] : asr_vgs) {
        Json::Value item = group.toJson();
        item["target_info"] = target.toJson();
        v["asr_vgs"].append(item);
    }
    v["container_size_map"] = Json::Value(Json::objectValue);
    for (const auto& [uuid, size] : container_size_map)
        v["container_size_map"][uuid] = Json::UInt64(size);
    v["remove_volumes"] = Json::Value(Json::arrayValue);
    for (const VolumeInfo& volume : remove_volumes)
        v["remove_volumes"].append(volume.toJson());
    v["remove_vgs"] = Json::Value(Json::arrayValue);
    for (const APFSVolumeGroup& group : remove_vgs)
        v["remove_vgs"].append(group.toJson());
    return v;
}

std::string MappingInfo::toString() const {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    return Json::writeString(builder, toJson());
}

namespace {

// Reads one "asr_vgs" / "asr_volumes" element into the map: a new key is
// inserted with its target, a key already there keeps its record and takes
// the new target.
template <typename Record>
bool readPlanEntry(const Json::Value& element, std::map<Record, TargetInfo, Comparer>& entries) {
    Record record;
    // Both record and target are read in full before the map is touched, so a refused element adds
    // nothing, though entries from earlier elements remain.
    if (!record.fromJson(element)) return false;
    TargetInfo target;
    if (has(element, "target_info") && !target.fromJson(member(element, "target_info"))) return false;
    entries[record] = target;  // operator[] keeps the stored key
    return true;
}

}  // namespace

bool MappingInfo::fromJson(const Json::Value& value) {
    clear();
    bool ok = isRecord(value);
    // Names the section that failed. Once ok is false the later sections are skipped by their own
    // ok tests, so the first name stands.
    const char* failed = ok ? nullptr : "plan";
    if (ok) {
        const Json::Value& flag = member(value, "apfs_only");
        // Only a real JSON boolean counts here: "true" and 1 leave the flag false, while
        // restore_system below accepts 1.
        if (flag.isBool()) apfs_only = flag.asBool();
        // A restore_system of a kind that has no boolean meaning is skipped like the other top-level keys.
        bool flag_ok = true;
        bool restore = toBool(member(value, "restore_system"), flag_ok);
        if (flag_ok) restore_system = restore;
    }
    if (ok && has(value, "system_vg") && !system_vg.fromJson(member(value, "system_vg"))) {
        ok = false;
        failed = "system_vg";
    }
    // member() gives null for a missing key, and null is not an array, so one test covers both a
    // missing list and one of the wrong kind.
    const Json::Value& vgs = member(value, "asr_vgs");
    if (ok && vgs.isArray()) {
        for (const Json::Value& element : vgs)
            if (!readPlanEntry(element, asr_vgs)) {
                ok = false;
                failed = "asr_vgs";
                break;
            }
    }
    const Json::Value& volumes = member(value, "asr_volumes");
    if (ok && volumes.isArray()) {
        for (const Json::Value& element : volumes)
            if (!readPlanEntry(element, asr_volumes)) {
                ok = false;
                failed = "asr_volumes";
                break;
            }
    }
    const Json::Value& sizes = member(value, "container_size_map");
    if (ok && sizes.isObject()) {
        for (const std::string& uuid : sizes.getMemberNames()) {
            bool size_ok = true;
            uint64_t size = toUInt64(sizes[uuid], size_ok);
            // A negative size such as -3 cannot be held unsigned and fails the whole plan before
            // anything is stored for that UUID.
            if (!size_ok) {
                ok = false;
                failed = "container_size_map";
                break;
            }
            container_size_map[uuid] = size;
        }
    }
    const Json::Value& rm_volumes = member(value, "remove_volumes");
    if (ok && rm_volumes.isArray()) {
        for (const Json::Value& element : rm_volumes) {
            VolumeInfo volume;
            if (!volume.fromJson(element)) {
                ok = false;
                failed = "remove_volumes";
                break;
            }
            // The vector keeps the order and any repeats of the input, unlike the maps above.
            remove_volumes.push_back(std::move(volume));
        }
    }
    const Json::Value& rm_vgs = member(value, "remove_vgs");
    if (ok && rm_vgs.isArray()) {
        for (const Json::Value& element : rm_vgs) {
            APFSVolumeGroup group;
            if (!group.fromJson(element)) {
                ok = false;
                failed = "remove_vgs";
                break;
            }
            remove_vgs.push_back(std::move(group));
        }
    }
    // Each path that clears ok also sets failed, which %s needs to be non-null.
    if (!ok) TARV_LOG(ERROR, "default_component", "Mapping plan cannot be read at '%s'", failed);
    return ok;
}

bool MappingInfo::fromString(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        // This path never reaches fromJson, so the old plan has to be dropped here.
        clear();
        TARV_LOG(ERROR, "default_component", "Mapping plan is not JSON: %s", errors.c_str());
        return false;
    }
    return fromJson(root);
}
