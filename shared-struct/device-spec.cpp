/*
 * Turns a device description into JSON and back, and keeps it as a text file. save writes the text
 * of toJson; load parses the file and hands the root to fromJson, which passes volume groups,
 * mount map and disk layout to their own converters. One ok flag runs through a read: a bad member
 * clears it while the rest is still read, so a failed read can leave a partly filled object.
 * Lengths and the snapshot time travel as decimal strings, so writer and reader have to change
 * together.
 */
#include "shared-struct/device-spec.h"

#include "core/lib/log/logger.h"
#include "lib/utility/decimal.h"
#include "shared-struct/platform/mac/json-read.h"

#include <fstream>
#include <memory>
#include <sstream>

using namespace jsonread;

namespace {

// ok carries only what str reports. The digits themselves are not checked: "4096" gives 4096, and
// "abc" gives 0 without clearing ok.
uint64_t decimalMember(const Json::Value& o, const char* key, bool& ok) { return parseDecimalText(str(o, key, ok)); }

}  // namespace

// Keeps only the value of the parse result, so a caller cannot tell a real "0" from text that held
// no number.
uint64_t parseDecimalText(const std::string& text) { return parseLeadingDecimal<uint64_t>(text).value; }

Json::Value VolumeMountPath::toJson() const {
    Json::Value v(Json::objectValue);
    v["mount_path"] = mount_path;
    v["object_id"] = object_id;
    v["image_path"] = image_path;
    v["disk_number"] = disk_number;
    v["device_name"] = device_name;
    v["alias_name"] = alias_name;
    v["partition_number"] = partition_number;
    v["target_partition_number"] = target_partition_number;
    v["volume_uuid"] = volume_uuid;
    v["fs_type"] = fs_type;
    v["valid_offset_length"] = valid_offset_length;
    v["is_system"] = is_system;
    v["is_primary_partition"] = is_primary_partition;
    // Text rather than a number: a JSON reader that holds numbers as doubles is exact only up to
    // 2^53 and would turn 9007199254740993 into 9007199254740992. fromJson reads both members back
    // with decimalMember.
    v["offset"] = std::to_string(offset);
    v["length"] = std::to_string(length);
    v["is_mbr"] = is_mbr;
    v["guest_mount_point"] = guest_mount_point;
    return v;
}

// Resets the object first, so a reused one keeps nothing from before. On false the members that
// could be read are already set, and the caller has to discard them.
bool VolumeMountPath::fromJson(const Json::Value& v) {
    *this = VolumeMountPath();
    if (!isRecord(v)) return false;
    bool ok = true;
    mount_path = str(v, "mount_path", ok);
    object_id = i32(v, "object_id", ok);
    image_path = str(v, "image_path", ok);
    disk_number = i32(v, "disk_number", ok);
    device_name = str(v, "device_name", ok);
    alias_name = str(v, "alias_name", ok);
    partition_number = i32(v, "partition_number", ok);
    target_partition_number = i32(v, "target_partition_number", ok);
    volume_uuid = str(v, "volume_uuid", ok);
    fs_type = str(v, "fs_type", ok);
    valid_offset_length = boolean(v, "valid_offset_length", ok);
    is_system = boolean(v, "is_system", ok);
    is_primary_partition = boolean(v, "is_primary_partition", ok);
    offset = decimalMember(v, "offset", ok);
    length = decimalMember(v, "length", ok);
    is_mbr = boolean(v, "is_mbr", ok);
    guest_mount_point = str(v, "guest_mount_point", ok);
    return ok;
}

Json::Value volumeMountMaptoJson(const VolumeMountMap& map) {
    Json::Value v(Json::objectValue);
    for (const auto& [key, entry] : map)
        v[key] = entry.toJson();
    return v;
}

VolumeMountMap jsonToVolumeMountMap(const Json::Value& value) {
    VolumeMountMap map;
    if (!value.isObject()) return map;
    for (const std::string& name : value.getMemberNames()) {
        VolumeMountPath entry;
        if (!entry.fromJson(value[name])) continue;  // an unreadable entry is left out
        // The member name stands in only when mount_path is absent; one that is present but empty
        // is kept.
        if (!has(value[name], "mount_path")) entry.mount_path = name;
        map[name] = entry;
    }
    return map;
}

Json::Value DeviceSpec::toJson() const {
    Json::Value v(Json::objectValue);
    v["is_volume"] = is_volume;
    v["is_bootable"] = is_bootable;
    v["is_system_mbr"] = is_system_mbr;
    v["cpu_number"] = cpu_number;
    v["memory_size"] = memory_size;
    v["mac_os_ver"] = mac_os_ver;
    v["snapshot_start_time"] = std::to_string(snapshot_start_time);
    v["unsupported_volumes"] = Json::Value(Json::arrayValue);
    for (const UnsupportedVolume& u : unsupported_volumes) {
        Json::Value e(Json::objectValue);
        e["uuid"] = u.uuid;
        e["alias"] = u.alias;
        v["unsupported_volumes"].append(e);
    }
    // No array is set up beforehand, so without images the member is absent, whereas
    // unsupported_volumes and volume_groups are then written as [].
    for (const ImageSpec& image : images) {
        Json::Value e(Json::objectValue);
        e["image_name"] = image.image_name;
        e["length"] = std::to_string(image.length);
        e["used_length"] = std::to_string(image.used_length);
        e["original_used_length"] = std::to_string(image.original_used_length);
        e["excluded_length"] = std::to_string(image.excluded_length);
        e["changed_length"] = std::to_string(image.changed_length);
        e["transfer_length"] = std::to_string(image.transfer_length);
        e["transfer_length_4k"] = std::to_string(image.transfer_length_4k);
        e["apfs_only"] = image.apfs_only;
        v["images"].append(e);
    }
    v["volume_groups"] = Json::Value(Json::arrayValue);
    for (const VolumeGroup& group : volume_groups)
        v["volume_groups"].append(group.toJson());
    v["mount_map"] = volumeMountMaptoJson(mount_map);
    v["disk_layout"] = diskLayoutToJson(disk_layout);
    return v;
}

bool DeviceSpec::fromJson(const Json::Value& v) {
    *this = DeviceSpec();
    if (!isRecord(v)) return false;
    bool ok = true;
    is_volume = boolean(v, "is_volume", ok);
    is_bootable = boolean(v, "is_bootable", ok);
    is_system_mbr = boolean(v, "is_system_mbr", ok);
    cpu_number = i32(v, "cpu_number", ok);
    memory_size = i32(v, "memory_size", ok);
    mac_os_ver = str(v, "mac_os_ver", ok);
    snapshot_start_time = decimalMember(v, "snapshot_start_time", ok);
    // The return in this callback ends one element, not the whole list: a bad entry is skipped,
    // later ones are still added, and the final result is false all the same.
    forEachElement(member(v, "unsupported_volumes"), [&](const Json::Value& e) {
        if (!isRecord(e)) {
            ok = false;
            return;
        }
        unsupported_volumes.push_back({str(e, "uuid", ok), str(e, "alias", ok)});
    });
    forEachElement(member(v, "images"), [&](const Json::Value& e) {
        if (!isRecord(e)) {
            ok = false;
            return;
        }
        ImageSpec image;
        image.image_name = str(e, "image_name", ok);
        image.length = decimalMember(e, "length", ok);
        image.used_length = decimalMember(e, "used_length", ok);
        image.original_used_length = decimalMember(e, "original_used_length", ok);
        image.excluded_length = decimalMember(e, "excluded_length", ok);
        image.changed_length = decimalMember(e, "changed_length", ok);
        image.transfer_length = decimalMember(e, "transfer_length", ok);
        image.transfer_length_4k = decimalMember(e, "transfer_length_4k", ok);
        // Read without ok, so a missing or non-boolean flag counts as false and does not fail the
        // device.
        const Json::Value& apfs_only = member(e, "apfs_only");
        image.apfs_only = apfs_only.isBool() && apfs_only.asBool();
        images.push_back(image);
    });
    VolumeGroupListImpl groups;
    if (!groups.fromJson(member(v, "volume_groups"))) ok = false;
    volume_groups = groups.getList();
    // Does not touch ok: a mount entry that cannot be read goes missing without failing the
    // device.
    mount_map = jsonToVolumeMountMap(member(v, "mount_map"));
    // The two-argument form is needed here; the one that returns a DiskLayout would hide a failure
    // behind an empty layout.
    if (jsonToDiskLayout(member(v, "disk_layout"), disk_layout) != 0) ok = false;
    return ok;
}

int DeviceSpec::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        TARV_LOG(ERROR, "default_component", "Cannot open '%s' for writing", path.c_str());
        return -1;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    out << Json::writeString(builder, toJson());
    // Closing flushes what is still buffered, so a full disk may show only now. Testing the stream
    // before this could report success for a cut-off file.
    out.close();
    return out ? 0 : -1;
}

int DeviceSpec::load(const std::string& path) {
    *this = DeviceSpec();
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives -1 without a log line; content that cannot be read is
    // logged below.
    if (!in) return -1;
    std::stringstream text;
    text << in.rdbuf();
    std::string data = text.str();
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // fromJson runs only after a successful parse. It can fail with some fields already filled,
    // hence the second reset, without which -1 would leave a mixed object behind.
    if (!reader->parse(data.data(), data.data() + data.size(), &root, &errors) || !fromJson(root)) {
        *this = DeviceSpec();
        TARV_LOG(ERROR, "default_component", "Cannot read device description '%s'", path.c_str());
        return -1;
    }
    return 0;
}
