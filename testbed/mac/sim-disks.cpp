/*
 * Answers questions about the simulated disks by reading the JSON state and building JSON
 * documents keyed like diskutil's property lists, which toXmlPlist then writes as XML. The find
 * functions return pointers into the caller's state, or null without a match, so a result is good
 * only while that state is neither changed nor destroyed. The listing and information functions
 * join disks, partitions, containers and volumes to the mount table through those lookups. Nothing
 * here modifies the state. Missing fields mostly read as an empty string, zero or an empty array,
 * so a sparse state file gives a thinner answer, not a failure.
 */
#include "testbed/mac/sim-disks.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>

namespace testbed {

namespace {

// Converts recursively. A dictionary or array takes ownership of the nodes added to it, so the
// caller frees only the root.
plist_t toPlist(const Json::Value& v) {
    switch (v.type()) {
        case Json::objectValue: {
            plist_t dict = plist_new_dict();
            for (const std::string& key : v.getMemberNames())
                plist_dict_set_item(dict, key.c_str(), toPlist(v[key]));
            return dict;
        }
        case Json::arrayValue: {
            plist_t array = plist_new_array();
            for (const Json::Value& e : v)
                plist_array_append_item(array, toPlist(e));
            return array;
        }
        case Json::booleanValue:
            return plist_new_bool(v.asBool());
        case Json::intValue:
            // Expects zero or more: the cast would turn -1 into 18446744073709551615.
            return plist_new_uint(static_cast<uint64_t>(v.asInt64()));
        case Json::uintValue:
            return plist_new_uint(v.asUInt64());
        case Json::realValue:
            return plist_new_real(v.asDouble());
        case Json::stringValue:
            return plist_new_string(v.asCString());
        // Null lands here; an XML property list has no null, so it becomes an empty string.
        default:
            return plist_new_string("");
    }
}

// These three readers give a default when the key is absent or holds another type. The const
// lookup never adds the key, but it needs an object or null as its value.
std::string str(const Json::Value& v, const char* key) { return v[key].isString() ? v[key].asString() : ""; }
// A negative or fractional number fails isUInt64 and reads as 0, while 3.0 still reads as 3.
Json::UInt64 num(const Json::Value& v, const char* key) { return v[key].isUInt64() ? v[key].asUInt64() : 0; }
const Json::Value& arr(const Json::Value& v, const char* key) {
    // Static because the function returns a reference: the fallback has to outlive the call. In
    // the other case the reference points into v, so v must outlive its use.
    static const Json::Value empty(Json::arrayValue);
    return v.isObject() && v[key].isArray() ? v[key] : empty;
}

// Gives the number used to order the listing: "disk10s2" yields 10, since atoi stops at the "s". A
// name without a digit right after "disk" yields -1.
int diskNumber(const std::string& id) {
    size_t at = id.find("disk");
    if (at == std::string::npos || at + 4 >= id.size() || !isdigit(static_cast<unsigned char>(id[at + 4]))) return -1;
    return std::atoi(id.c_str() + at + 4);
}

// disk3s1 for the snapshot device disk3s1s1, else "".
std::string snapshotParent(const std::string& id) {
    size_t last = id.rfind('s');
    // Starting at 4 skips the "s" of "disk". For disk3s1 both searches find position 5, so it is
    // no snapshot; for disk3s1s1 they find 5 and 7, and the first seven characters, disk3s1, are
    // the parent.
    size_t first = id.find('s', 4);
    if (id.rfind("disk", 0) != 0 || last == std::string::npos || first == last) return "";
    // Also turns away a plain disk3: its last "s" is the one in "disk", and the "k" after it is
    // not a digit.
    for (size_t i = last + 1; i < id.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(id[i]))) return "";
    // Rejects a name that ends in "s" with no snapshot number after it.
    return last + 1 < id.size() ? id.substr(0, last) : "";
}

std::string stripDev(const std::string& name) { return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name; }

// Finds the group that names this volume among its members, the first one if several do; null
// means the volume is in no group.
const Json::Value* groupOf(const Json::Value& container, const std::string& volume_id) {
    for (const Json::Value& group : arr(container, "volume_groups"))
        for (const Json::Value& member : arr(group, "volumes"))
            if (member.asString() == volume_id) return &group;
    return nullptr;
}

// Sets MountPoint, and for APFS volumes the file system the mount names.
void addMount(const Json::Value& state, const std::string& id, Json::Value& out, bool volume = false) {
    const Json::Value* mount = findMount(state, id);
    // The key is written even when nothing is mounted, then as an empty string; diskList leaves it
    // out instead.
    out["MountPoint"] = mount ? str(*mount, "on") : "";
    if (mount && volume) {
        std::string type = str(*mount, "type");
        // The mount table's "apfs" becomes "APFS". This replaces any FilesystemName already in the
        // output, so a caller's own default must be set before the call.
        std::transform(type.begin(), type.end(), type.begin(), ::toupper);
        out["FilesystemName"] = type;
    }
}

}  // namespace

std::string toXmlPlist(const Json::Value& value) {
    plist_t root = toPlist(value);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    // Built from the returned length; if the conversion gave no buffer, the pointer is replaced by
    // "" and the length is still 0.
    std::string out(xml ? xml : "", length);
    // The XML buffer belongs to the caller and is separate from the tree, so both have to be
    // released; freeing the root also frees its children.
    free(xml);
    plist_free(root);
    return out;
}

// Searches the physical disks only. An APFS container is also reported as a whole disk, but it is
// found through findContainer.
const Json::Value* findWholeDisk(const Json::Value& state, const std::string& id) {
    for (const Json::Value& disk : arr(state, "disks"))
        if (str(disk, "identifier") == id) return &disk;
    return nullptr;
}

// The owning disk is stored through the optional out pointer only on a match, so callers should
// set theirs to null beforehand.
const Json::Value* findPartition(const Json::Value& state, const std::string& id, const Json::Value** disk) {
    for (const Json::Value& d : arr(state, "disks"))
        for (const Json::Value& p : arr(d, "partitions"))
            if (str(p, "identifier") == id) {
                // d refers to an element of the state, not to a copy, so its address stays good
                // after the loop.
                if (disk) *disk = &d;
                return &p;
            }
    return nullptr;
}

const Json::Value* findContainer(const Json::Value& state, const std::string& reference) {
    for (const Json::Value& c : arr(state, "containers"))
        if (str(c, "reference") == reference) return &c;
    return nullptr;
}

// Identifiers are searched across all containers and the first match wins; like findPartition, it
// fills the optional owner pointer only on a match.
const Json::Value* findVolume(const Json::Value& state, const std::string& id, const Json::Value** container) {
    for (const Json::Value& c : arr(state, "containers"))
        for (const Json::Value& v : arr(c, "volumes"))
            if (str(v, "identifier") == id) {
                if (container) *container = &c;
                return &v;
            }
    return nullptr;
}

const Json::Value* findMount(const Json::Value& state, const std::string& device_id) {
    // The table stores full device paths while callers pass bare identifiers. The match is exact:
    // a mount from /dev/disk3s1s1 is not found when asked for disk3s1.
    for (const Json::Value& m : arr(state, "mounts"))
        if (str(m, "from") == "/dev/" + device_id) return &m;
    return nullptr;
}

// Builds one entry for each physical disk and each APFS container, sorts them together by disk
// number, then derives the flat identifier lists from the sorted entries.
Json::Value diskList(const Json::Value& state) {
    struct Entry {
        int number;
        Json::Value value;
        std::vector<std::string> ids;
    };
    std::vector<Entry> entries;
    // Filled while the entries are built, so the names stay in state order, disks before
    // containers, whatever the sort does later.
    Json::Value volumes_from_disks(Json::arrayValue);
    for (const Json::Value& d : arr(state, "disks")) {
        // The whole disk's own identifier goes in first; the final loop relies on ids.front()
        // being it, with the partitions or volumes following.
        Entry e{diskNumber(str(d, "identifier")), Json::Value(Json::objectValue), {str(d, "identifier")}};
        e.value["DeviceIdentifier"] = str(d, "identifier");
        e.value["Content"] = str(d, "content");
        e.value["Size"] = num(d, "size");
        e.value["OSInternal"] = false;
        if (!str(d, "filesystem").empty()) e.value["FilesystemName"] = str(d, "filesystem");
        if (!str(d, "volume_name").empty()) e.value["VolumeName"] = str(d, "volume_name");
        // Tests for the key, not for content: a disk without "partitions" gets no Partitions key,
        // while one with an empty list gets an empty array.
        if (d.isMember("partitions")) {
            e.value["Partitions"] = Json::Value(Json::arrayValue);
            for (const Json::Value& p : arr(d, "partitions")) {
                Json::Value part(Json::objectValue);
                part["DeviceIdentifier"] = str(p, "identifier");
                part["Content"] = str(p, "content");
                part["Size"] = num(p, "size");
                part["DiskUUID"] = str(p, "disk_uuid");
                if (!str(p, "volume_name").empty()) {
                    part["VolumeName"] = str(p, "volume_name");
                    volumes_from_disks.append(str(p, "volume_name"));
                }
                if (!str(p, "volume_uuid").empty()) part["VolumeUUID"] = str(p, "volume_uuid");
                if (const Json::Value* m = findMount(state, str(p, "identifier"))) part["MountPoint"] = str(*m, "on");
                e.value["Partitions"].append(part);
                e.ids.push_back(str(p, "identifier"));
            }
        }
        entries.push_back(std::move(e));
    }
    for (const Json::Value& c : arr(state, "containers")) {
        // A container appears as a whole disk of its own, numbered by its reference, with volumes
        // in place of partitions.
        Entry e{diskNumber(str(c, "reference")), Json::Value(Json::objectValue), {str(c, "reference")}};
        e.value["DeviceIdentifier"] = str(c, "reference");
        e.value["Content"] = "GUID_partition_scheme";
        e.value["Size"] = num(c, "capacity_ceiling");
        e.value["OSInternal"] = false;
        e.value["APFSPhysicalStores"] = Json::Value(Json::arrayValue);
        // Only the identifiers are listed here; they link the container back to the devices that
        // hold it. apfsList adds their UUIDs and sizes.
        for (const Json::Value& s : arr(c, "physical_stores")) {
            Json::Value store(Json::objectValue);
            store["DeviceIdentifier"] = str(s, "identifier");
            e.value["APFSPhysicalStores"].append(store);
        }
        e.value["APFSVolumes"] = Json::Value(Json::arrayValue);
        for (const Json::Value& v : arr(c, "volumes")) {
            Json::Value vol(Json::objectValue);
            vol["DeviceIdentifier"] = str(v, "identifier");
            vol["VolumeName"] = str(v, "name");
            vol["VolumeUUID"] = str(v, "uuid");
            // Volumes share their container's space, so each one reports the container's ceiling
            // as its size and only CapacityInUse is its own.
            vol["Size"] = num(c, "capacity_ceiling");
            vol["CapacityInUse"] = num(v, "capacity_in_use");
            if (const Json::Value* m = findMount(state, str(v, "identifier"))) vol["MountPoint"] = str(*m, "on");
            volumes_from_disks.append(str(v, "name"));
            e.value["APFSVolumes"].append(vol);
            e.ids.push_back(str(v, "identifier"));
        }
        entries.push_back(std::move(e));
    }
    // Compares numbers, not text, so disk10 follows disk2. Names without a number carry -1 and
    // come first, and the stable sort keeps equal numbers in state order, disks before containers.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.number < b.number; });
    Json::Value out(Json::objectValue);
    out["AllDisks"] = Json::Value(Json::arrayValue);
    out["AllDisksAndPartitions"] = Json::Value(Json::arrayValue);
    out["WholeDisks"] = Json::Value(Json::arrayValue);
    for (const Entry& e : entries) {
        // A container disk3 with two volumes adds disk3, disk3s1 and disk3s2 to AllDisks but only
        // disk3 to WholeDisks.
        for (const std::string& id : e.ids)
            out["AllDisks"].append(id);
        out["AllDisksAndPartitions"].append(e.value);
        out["WholeDisks"].append(e.ids.front());
    }
    out["VolumesFromDisks"] = volumes_from_disks;
    return out;
}

// An empty only_container selects all containers. An unknown one leaves Containers empty and
// reports no error, so the caller has to check the reference itself.
Json::Value apfsList(const Json::Value& state, const std::string& only_container) {
    Json::Value out(Json::objectValue);
    out["Containers"] = Json::Value(Json::arrayValue);
    for (const Json::Value& c : arr(state, "containers")) {
        if (!only_container.empty() && str(c, "reference") != only_container) continue;
        Json::Value container(Json::objectValue);
        container["APFSContainerUUID"] = str(c, "uuid");
        container["CapacityCeiling"] = num(c, "capacity_ceiling");
        container["CapacityFree"] = num(c, "capacity_free");
        container["ContainerReference"] = str(c, "reference");
        container["Fusion"] = false;
        container["PhysicalStores"] = Json::Value(Json::arrayValue);
        for (const Json::Value& s : arr(c, "physical_stores")) {
            Json::Value store(Json::objectValue);
            store["DeviceIdentifier"] = str(s, "identifier");
            store["DiskUUID"] = str(s, "disk_uuid");
            store["Size"] = num(s, "size");
            container["PhysicalStores"].append(store);
            // Only the first store is recorded as the designated one; a container without stores
            // has no such key.
            if (!container.isMember("DesignatedPhysicalStore"))
                container["DesignatedPhysicalStore"] = str(s, "identifier");
        }
        container["Volumes"] = Json::Value(Json::arrayValue);
        for (const Json::Value& v : arr(c, "volumes")) {
            Json::Value vol(Json::objectValue);
            vol["APFSVolumeUUID"] = str(v, "uuid");
            vol["CapacityInUse"] = num(v, "capacity_in_use");
            vol["CapacityQuota"] = num(v, "quota");
            vol["CapacityReserve"] = num(v, "reserve");
            vol["DeviceIdentifier"] = str(v, "identifier");
            vol["Encryption"] = false;
            vol["FileVault"] = false;
            // A volume without the "locked" field reads as null here, which converts to false.
            vol["Locked"] = v["locked"].asBool();
            vol["Name"] = str(v, "name");
            vol["Roles"] = arr(v, "roles");
            container["Volumes"].append(vol);
        }
        out["Containers"].append(container);
    }
    return out;
}

// A group in the state holds only volume identifiers, so each member's name, UUID and role are
// looked up among the volumes. The container filter works as in apfsList.
Json::Value apfsVolumeGroups(const Json::Value& state, const std::string& only_container) {
    Json::Value out(Json::objectValue);
    out["Containers"] = Json::Value(Json::arrayValue);
    for (const Json::Value& c : arr(state, "containers")) {
        if (!only_container.empty() && str(c, "reference") != only_container) continue;
        Json::Value container(Json::objectValue);
        container["APFSContainerUUID"] = str(c, "uuid");
        container["VolumeGroups"] = Json::Value(Json::arrayValue);
        for (const Json::Value& g : arr(c, "volume_groups")) {
            Json::Value group(Json::objectValue);
            group["APFSVolumeGroupUUID"] = str(g, "uuid");
            group["Volumes"] = Json::Value(Json::arrayValue);
            for (const Json::Value& member : arr(g, "volumes")) {
                Json::Value vol(Json::objectValue);
                vol["DeviceIdentifier"] = member.asString();
                // A member that matches no volume is still listed, with its identifier alone.
                if (const Json::Value* v = findVolume(state, member.asString(), nullptr)) {
                    vol["DisplayName"] = str(*v, "name");
                    vol["APFSVolumeUUID"] = str(*v, "uuid");
                    // Role is a single string, so only the first of the volume's roles is
                    // reported, or an empty string if it has none; apfsList reports the full
                    // array.
                    vol["Role"] = arr(*v, "roles").empty() ? "" : arr(*v, "roles")[0].asString();
                }
                group["Volumes"].append(vol);
            }
            container["VolumeGroups"].append(group);
        }
        out["Containers"].append(container);
    }
    return out;
}

// Accepts "/", a mount path, a device name with or without /dev/, or an APFS volume's UUID, and
// first reduces it to an identifier. The output is reset at once, so it is an empty object after a
// failure.
bool diskInfo(const Json::Value& state, const std::string& name, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    std::string id = stripDev(name);
    if (name == "/") {
        // Taken from the boot device field, not from the mount table, and not stripped, so that
        // field must hold a bare identifier such as disk3s1s1.
        id = str(state, "boot_device");
    } else if (!name.empty() && name[0] == '/' && name.rfind("/dev/", 0) != 0) {
        // Cleared because the path is no identifier: if no mount matches, the empty check below
        // fails the call. The loop runs to the end, so the last mount on the same path wins.
        id.clear();
        for (const Json::Value& m : arr(state, "mounts"))
            if (str(m, "on") == name) id = stripDev(str(m, "from"));
    } else if (id.rfind("disk", 0) != 0) {
        // The UUID must match exactly, including letter case. Without a match the text stays in id
        // and fails the lookups below.
        for (const Json::Value& c : arr(state, "containers"))
            for (const Json::Value& v : arr(c, "volumes"))
                if (str(v, "uuid") == id) id = str(v, "identifier");
    }
    if (id.empty()) return false;
    const std::string reported = id;
    // A snapshot device (diskNsMsK) answers for its volume.
    std::string lookup = id;
    // For disk3s1s1 the lookup becomes disk3s1 while reported keeps the name that was asked for. A
    // volume listed under the full name takes precedence, and names that are not snapshot devices
    // stay as they are.
    if (!findVolume(state, lookup, nullptr) && !snapshotParent(id).empty()) lookup = snapshotParent(id);

    const Json::Value* parent = nullptr;
    // From here the first kind that knows the identifier answers: whole disk, partition,
    // container, then volume.
    if (const Json::Value* d = findWholeDisk(state, lookup)) {
        out["DeviceIdentifier"] = reported;
        out["WholeDisk"] = true;
        out["Content"] = str(*d, "content");
        out["Size"] = num(*d, "size");
        out["BusProtocol"] = str(*d, "bus_protocol");
        out["DeviceBlockSize"] = num(*d, "block_size");
        out["MediaName"] = str(*d, "media_name");
        out["VolumeName"] = str(*d, "volume_name");
        // Written only when the state has the field, so a reader can tell "not stated" from false;
        // the vendor is treated likewise.
        if (d->isMember("writable")) out["WritableMedia"] = (*d)["writable"].asBool();
        if (d->isMember("vendor")) out["DeviceVendor"] = str(*d, "vendor");
        if (!str(*d, "filesystem").empty()) out["FilesystemName"] = str(*d, "filesystem");
        addMount(state, lookup, out);
        return true;
    }
    if (const Json::Value* p = findPartition(state, lookup, &parent)) {
        out["DeviceIdentifier"] = reported;
        out["WholeDisk"] = false;
        out["ParentWholeDisk"] = str(*parent, "identifier");
        out["Content"] = str(*p, "content");
        out["Size"] = num(*p, "size");
        out["PartitionMapPartitionOffset"] = num(*p, "offset");
        out["BusProtocol"] = str(*parent, "bus_protocol");
        // A partition may state its own block size; otherwise the disk's applies.
        out["DeviceBlockSize"] = p->isMember("block_size") ? num(*p, "block_size") : num(*parent, "block_size");
        out["MediaName"] = str(*parent, "media_name");
        out["VolumeName"] = str(*p, "volume_name");
        out["VolumeUUID"] = str(*p, "volume_uuid");
        out["DiskUUID"] = str(*p, "disk_uuid");
        out["FilesystemName"] = str(*p, "filesystem");
        addMount(state, lookup, out);
        return true;
    }
    // A container is not mounted itself, its volumes are, so this answer has no MountPoint or
    // VolumeName.
    if (const Json::Value* c = findContainer(state, lookup)) {
        out["DeviceIdentifier"] = reported;
        out["WholeDisk"] = true;
        out["Content"] = "GUID_partition_scheme";
        out["Size"] = num(*c, "capacity_ceiling");
        out["BusProtocol"] = str(*c, "bus_protocol");
        out["DeviceBlockSize"] = num(*c, "block_size");
        out["MediaName"] = str(*c, "media_name");
        out["APFSContainerUUID"] = str(*c, "uuid");
        return true;
    }
    // parent now receives the container, not a disk, and the size, bus and block size come from it
    // because the volume entry is not consulted for them.
    if (const Json::Value* v = findVolume(state, lookup, &parent)) {
        out["DeviceIdentifier"] = reported;
        out["WholeDisk"] = false;
        out["ParentWholeDisk"] = str(*parent, "reference");
        out["APFSContainerReference"] = str(*parent, "reference");
        out["Content"] = "41504653-0000-11AA-AA11-00306543ECAC";
        out["Size"] = num(*parent, "capacity_ceiling");
        out["BusProtocol"] = str(*parent, "bus_protocol");
        out["DeviceBlockSize"] = num(*parent, "block_size");
        out["MediaName"] = "";
        out["VolumeName"] = str(*v, "name");
        out["VolumeUUID"] = str(*v, "uuid");
        out["FilesystemName"] = "APFS";
        // Left out for a volume in no group; the recovery device and the seal below are likewise
        // written only when there is something to report.
        if (const Json::Value* group = groupOf(*parent, lookup)) out["APFSVolumeGroupID"] = str(*group, "uuid");
        if (!str(*v, "recovery").empty()) out["RecoveryDeviceIdentifier"] = str(*v, "recovery");
        out["Locked"] = (*v)["locked"].asBool();
        out["APFSSnapshot"] = reported != lookup;  // a snapshot device answers for its volume
        if (!str(*v, "sealed").empty()) out["Sealed"] = str(*v, "sealed");
        // Has to follow the FilesystemName line above: a mounted volume takes the mount's type, an
        // unmounted one keeps "APFS". The mount is sought under the volume's identifier even if a
        // snapshot device was asked for.
        addMount(state, lookup, out, true);
        return true;
    }
    return false;
}

bool snapshotList(const Json::Value& state, const std::string& volume, Json::Value& out) {
    Json::Value info;
    // Going through diskInfo lets a mount path or a volume UUID name the volume as well as an
    // identifier does.
    if (!diskInfo(state, volume, info)) return false;
    const Json::Value* v = findVolume(state, info["DeviceIdentifier"].asString(), nullptr);
    // A whole disk, partition or container resolves above but is no APFS volume, so it counts as
    // not found. The output is untouched on both failure paths.
    if (!v) return false;
    out = Json::Value(Json::objectValue);
    out["Snapshots"] = Json::Value(Json::arrayValue);
    // A volume without snapshots succeeds with an empty array, which keeps it distinct from an
    // unknown volume.
    for (const Json::Value& s : arr(*v, "snapshots")) {
        Json::Value snap(Json::objectValue);
        snap["SnapshotName"] = str(s, "name");
        snap["SnapshotUUID"] = str(s, "uuid");
        snap["XID"] = num(s, "xid");
        out["Snapshots"].append(snap);
    }
    return true;
}

}  // namespace testbed
