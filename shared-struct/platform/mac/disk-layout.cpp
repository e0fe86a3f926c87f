/*
 * Converts the disk layout tree to and from JSON and answers a few questions about it, such as
 * which volume of a group is the system one. Writing and reading both descend from the layout
 * through containers and disk images to volumes and partitions, with arrayOf and appendRecords
 * handling the lists. The record readers do not reset their object, so they rely on being given a
 * fresh one; only jsonToDiskLayout clears its target itself.
 */
#include "shared-struct/platform/mac/disk-layout.h"

#include "core/lib/log/logger.h"
#include "shared-struct/platform/mac/json-read.h"

#include <cstdlib>

using namespace jsonread;

namespace {

template <typename Record>
Json::Value arrayOf(const std::vector<Record>& records) {
    // Created as an array up front, so an empty list is written as [] and not as null.
    Json::Value out(Json::arrayValue);
    for (const Record& r : records)
        out.append(r.toJson());
    return out;
}

// Appends one new record per element; false when an element cannot be read.
template <typename Record>
bool appendRecords(const Json::Value& value, std::vector<Record>& records) {
    // The callback has no result with which to end the loop, so the flag makes it ignore
    // everything after the first bad element. Of three elements with the second unreadable, only
    // the first is appended.
    bool ok = true;
    forEachElement(value, [&](const Json::Value& element) {
        if (!ok) return;
        Record r;
        if (!r.fromJson(element)) {
            ok = false;
            return;
        }
        records.push_back(std::move(r));
    });
    return ok;
}

// The leading decimal integer of a member name ("07" is 7, "abc" is 0).
int32_t leadingInt(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

// ---- VolumeInfo ----

Json::Value VolumeInfo::toJson() const {
    Json::Value v(Json::objectValue);
    v["exclude_reason"] = exclude_reason;
    v["disk_number"] = disk_number;
    v["partition_number"] = partition_number;
    v["role"] = role;
    v["target_partition_number"] = target_partition_number;
    v["target_volume_uuid"] = target_volume_uuid;
    v["alias_name"] = alias_name;
    v["device_name"] = device_name;
    v["image_name"] = image_name;
    v["file_system"] = file_system;
    v["mount_path"] = mount_path;
    v["snapshot_id"] = snapshot_id;
    v["snapshot_uuid"] = snapshot_uuid;
    v["volume_name"] = volume_name;
    // Sizes in this file are JSON numbers, not decimal strings as in DeviceSpec, and u64 reads
    // them back. The cast selects the unsigned 64-bit form.
    v["used_size"] = Json::UInt64(used_size);
    v["actual_used_size"] = Json::UInt64(actual_used_size);
    v["quota"] = Json::UInt64(quota);
    v["reserve"] = Json::UInt64(reserve);
    return v;
}

bool VolumeInfo::fromJson(const Json::Value& v) {
    if (!isRecord(v)) return false;
    bool ok = true;
    exclude_reason = i32(v, "exclude_reason", ok);
    disk_number = i32(v, "disk_number", ok);
    partition_number = i32(v, "partition_number", ok);
    role = i32(v, "role", ok);
    target_partition_number = i32(v, "target_partition_number", ok);
    target_volume_uuid = str(v, "target_volume_uuid", ok);
    alias_name = str(v, "alias_name", ok);
    device_name = str(v, "device_name", ok);
    image_name = str(v, "image_name", ok);
    file_system = str(v, "file_system", ok);
    mount_path = str(v, "mount_path", ok);
    snapshot_id = str(v, "snapshot_id", ok);
    snapshot_uuid = str(v, "snapshot_uuid", ok);
    volume_name = str(v, "volume_name", ok);
    // Has to be read before actual_used_size, which falls back on it: a used_size of 500 with no
    // separate figure gives 500 for both.
    used_size = u64(v, "used_size", ok);
    // Older layouts carry no separate figure: the used size stands for it.
    actual_used_size = has(v, "actual_used_size") ? u64(v, "actual_used_size", ok) : used_size;
    quota = u64(v, "quota", ok);
    reserve = u64(v, "reserve", ok);
    return ok;
}

// Orders by disk first, then by partition: disk 1 partition 5 comes before disk 2 partition 1,
// which comes before disk 2 partition 3. Two volumes with the same pair count as equivalent here,
// although operator== compares volume_name instead.
bool compareVolume(const VolumeInfo& a, const VolumeInfo& b) {
    if (a.disk_number != b.disk_number) return a.disk_number < b.disk_number;
    return a.partition_number < b.partition_number;
}

// ---- APFSVolumeGroup ----

Json::Value APFSVolumeGroup::toJson() const {
    Json::Value v(Json::objectValue);
    v["exclude_reason"] = exclude_reason;
    v["is_boot_volume_group"] = is_boot_volume_group;
    v["image_name"] = image_name;
    v["snapshot_id"] = snapshot_id;
    v["uuid"] = uuid;
    v["apfs_volumes"] = arrayOf(apfs_volumes);
    // A position in apfs_volumes, so it holds only while the list keeps its order. arrayOf and
    // appendRecords both preserve it; sorting or filtering the volumes means setting the index
    // anew.
    v["system_volume_idx"] = system_volume_idx;
    v["data_volume_idx"] = data_volume_idx;
    return v;
}

bool APFSVolumeGroup::fromJson(const Json::Value& v) {
    if (!isRecord(v)) return false;
    bool ok = true;
    exclude_reason = i32(v, "exclude_reason", ok);
    is_boot_volume_group = boolean(v, "is_boot_volume_group", ok);
    image_name = str(v, "image_name", ok);
    snapshot_id = str(v, "snapshot_id", ok);
    uuid = str(v, "uuid", ok);
    // Appends to what is already there, so the group must start empty. A bad volume ends this
    // list, but the indexes after it are still read.
    if (!appendRecords(member(v, "apfs_volumes"), apfs_volumes)) ok = false;
    system_volume_idx = i32(v, "system_volume_idx", ok);
    data_volume_idx = i32(v, "data_volume_idx", ok);
    return ok;
}

// The one place where the index is checked; the getters below go through it. With two volumes, 0
// and 1 give a pointer, while -1 and 2 give null. The pointer leads into apfs_volumes and is good
// only until that vector changes.
const VolumeInfo* APFSVolumeGroup::systemVolume() const {
    if (system_volume_idx < 0 || static_cast<size_t>(system_volume_idx) >= apfs_volumes.size()) return nullptr;
    return &apfs_volumes[static_cast<size_t>(system_volume_idx)];
}

// Hands out a copy, which stays usable after the group changes. On false, out is left as it was.
bool APFSVolumeGroup::getSystemAPFSVolume(VolumeInfo& out) const {
    const VolumeInfo* sys = systemVolume();
    if (!sys) return false;
    out = *sys;
    return true;
}

// Empty text can mean either no system volume or one without a device name; getSystemAPFSVolume
// tells the two apart.
std::string APFSVolumeGroup::getSystemIdentifier() const {
    const VolumeInfo* sys = systemVolume();
    return sys ? sys->device_name : "";
}

std::string APFSVolumeGroup::getSystemAliasName() const {
    const VolumeInfo* sys = systemVolume();
    return sys ? sys->alias_name : "";
}

// Adds used_size, not actual_used_size, and takes in volumes that have an exclude_reason: 100, 50
// and 25 give 175. A group without volumes gives 0.
uint64_t APFSVolumeGroup::getUsedSize() const {
    uint64_t total = 0;
    for (const VolumeInfo& vol : apfs_volumes)
        total += vol.used_size;
    return total;
}

// ---- PhysicalStore ----

Json::Value PhysicalStore::toJson() const {
    Json::Value v(Json::objectValue);
    v["identifier"] = identifier;
    v["uuid"] = uuid;
    v["size"] = Json::UInt64(size);
    return v;
}

bool PhysicalStore::fromJson(const Json::Value& v) {
    if (!isRecord(v)) return false;
    bool ok = true;
    identifier = str(v, "identifier", ok);
    uuid = str(v, "uuid", ok);
    size = u64(v, "size", ok);
    return ok;
}

// ---- APFSContainer ----

Json::Value APFSContainer::toJson() const {
    Json::Value v(Json::objectValue);
    v["block_size"] = block_size;
    v["disk_number"] = disk_number;
    v["bus_protocol"] = bus_protocol;
    v["identifier"] = identifier;
    v["uuid"] = uuid;
    v["media_name"] = media_name;
    v["apfs_volumes"] = arrayOf(apfs_volumes);
    v["apfs_volume_groups"] = arrayOf(apfs_volume_groups);
    v["physical_stores"] = arrayOf(physical_stores);
    v["total_size"] = Json::UInt64(total_size);
    v["used_size"] = Json::UInt64(used_size);
    return v;
}

bool APFSContainer::fromJson(const Json::Value& v) {
    if (!isRecord(v)) return false;
    bool ok = true;
    block_size = i32(v, "block_size", ok);
    disk_number = i32(v, "disk_number", ok);
    bus_protocol = str(v, "bus_protocol", ok);
    identifier = str(v, "identifier", ok);
    uuid = str(v, "uuid", ok);
    media_name = str(v, "media_name", ok);
    if (!appendRecords(member(v, "apfs_volumes"), apfs_volumes)) ok = false;
    // Each group holds its own VolumeInfo copies. Nothing links them to the container's
    // apfs_volumes, so changing one list leaves the other as it was.
    if (!appendRecords(member(v, "apfs_volume_groups"), apfs_volume_groups)) ok = false;
    if (!appendRecords(member(v, "physical_stores"), physical_stores)) ok = false;
    total_size = u64(v, "total_size", ok);
    used_size = u64(v, "used_size", ok);
    return ok;
}

// ---- MacDiskInterval ----

Json::Value MacDiskInterval::toJson() const {
    Json::Value v(Json::objectValue);
    v["is_primary_partition"] = is_primary_partition;
    v["block_size"] = block_size;
    v["alias_name"] = alias_name;
    v["content"] = content;
    v["file_system"] = file_system;
    v["identifier"] = identifier;
    v["mount_path"] = mount_path;
    v["volume_uuid"] = volume_uuid;
    v["disk_end"] = Json::UInt64(disk_end);
    v["disk_start"] = Json::UInt64(disk_start);
    v["size"] = Json::UInt64(size);
    return v;
}

bool MacDiskInterval::fromJson(const Json::Value& v) {
    if (!isRecord(v)) return false;
    bool ok = true;
    is_primary_partition = boolean(v, "is_primary_partition", ok);
    block_size = i32(v, "block_size", ok);
    alias_name = str(v, "alias_name", ok);
    content = str(v, "content", ok);
    file_system = str(v, "file_system", ok);
    identifier = str(v, "identifier", ok);
    mount_path = str(v, "mount_path", ok);
    volume_uuid = str(v, "volume_uuid", ok);
    disk_end = u64(v, "disk_end", ok);
    disk_start = u64(v, "disk_start", ok);
    size = u64(v, "size", ok);
    return ok;
}

// ---- MacDiskImage ----

Json::Value MacDiskImage::toJson() const {
    Json::Value v(Json::objectValue);
    v["is_mbr"] = is_mbr;
    v["block_size"] = block_size;
    v["disk_number"] = disk_number;
    v["bus_protocol"] = bus_protocol;
    v["content"] = content;
    v["disk_intervals"] = arrayOf(disk_intervals);
    v["size"] = Json::UInt64(size);
    return v;
}

bool MacDiskImage::fromJson(const Json::Value& v) {
    if (!isRecord(v)) return false;
    bool ok = true;
    is_mbr = boolean(v, "is_mbr", ok);
    block_size = i32(v, "block_size", ok);
    disk_number = i32(v, "disk_number", ok);
    bus_protocol = str(v, "bus_protocol", ok);
    content = str(v, "content", ok);
    if (!appendRecords(member(v, "disk_intervals"), disk_intervals)) ok = false;
    size = u64(v, "size", ok);
    return ok;
}

// ---- DiskLayout ----

bool DiskLayout::isContainerNormalAPFS(const APFSContainer& container) const {
    // Looks up each physical store among the partitions of all disk images by identifier and
    // checks the content of the first match. One store on an Apple_APFS_ISC or Apple_APFS_Recovery
    // partition is enough for false; content such as Apple_APFS passes. A store that matches no
    // partition keeps empty content and does not count against the container, and a container
    // without stores gives true.
    for (const PhysicalStore& store : container.physical_stores) {
        std::string content;
        bool found = false;
        for (const MacDiskImage& image : disk_images) {
            for (const MacDiskInterval& interval : image.disk_intervals) {
                if (interval.identifier == store.identifier) {
                    content = interval.content;
                    found = true;
                    // Leaves only the loop over this image's partitions; found is what then stops
                    // the loop over the images.
                    break;
                }
            }
            if (found) break;
        }
        if (content == "Apple_APFS_ISC" || content == "Apple_APFS_Recovery") return false;
    }
    return true;
}

Json::Value diskLayoutToJson(const DiskLayout& layout) {
    Json::Value v(Json::objectValue);
    // JSON member names are text, so disk number 3 becomes "3", and jsonToDiskLayout turns it back
    // with leadingInt. Without containers the member is absent, which the reader accepts as an
    // empty map.
    for (const auto& [number, container] : layout.apfs_containers)
        v["apfs_containers"][std::to_string(number)] = container.toJson();
    for (const MacDiskImage& image : layout.disk_images)
        v["disk_images"].append(image.toJson());
    v["arch"] = layout.arch;
    v["apfs_only"] = layout.apfs_only;
    return v;
}

int jsonToDiskLayout(const Json::Value& value, DiskLayout& out) {
    out = DiskLayout();
    // The lookups below run even when this is false: member answers null for a non-object, and the
    // ok tests keep the later steps from filling out.
    bool ok = isRecord(value);
    const Json::Value& containers = member(value, "apfs_containers");
    if (ok && containers.isObject()) {
        for (const std::string& name : containers.getMemberNames()) {
            APFSContainer container;
            if (!container.fromJson(containers[name])) {
                ok = false;
                break;
            }
            // The key comes from the member name, not from the container's disk_number. Names with
            // the same leading number, such as "7" and "07", share one slot, and the one read
            // later replaces the other.
            out.apfs_containers[leadingInt(name)] = std::move(container);
        }
    }
    if (ok && !appendRecords(member(value, "disk_images"), out.disk_images)) ok = false;
    if (ok) out.arch = str(value, "arch", ok);
    const Json::Value& apfs_only = member(value, "apfs_only");
    // A flag that is missing or not a boolean leaves the default false and does not fail the
    // layout.
    if (ok && apfs_only.isBool()) out.apfs_only = apfs_only.asBool();
    // out is not cleared here and may hold the containers read before the failure, so a caller
    // must not use it after -1.
    if (!ok) {
        TARV_LOG(ERROR, "default_component", "Disk layout JSON cannot be read");
        return -1;
    }
    return 0;
}

DiskLayout jsonToDiskLayout(const Json::Value& value) {
    DiskLayout layout;
    // Returns a new layout because the local one may be partly filled. Callers cannot tell a
    // failure from an empty layout and need the other overload for that.
    if (jsonToDiskLayout(value, layout) != 0) return DiskLayout();
    return layout;
}
