// The simulated Mac's disks, read from its JSON state file, and the property
// lists its diskutil prints about them.
//
// State sections used here (all optional):
//   "boot_device": "disk3s1s1"   what "diskutil info /" names (a snapshot
//                                device falls back to its volume disk3s1)
//   "bless_boot":  "disk3s1"     what "bless --getBoot" prints after /dev/
//                                (default: boot_device)
//   "disks": [{"identifier": "disk0", "size", "content", "bus_protocol",
//              "block_size", "media_name", "filesystem", "volume_name",
//              "writable", "vendor" (disks the simulated kernel publishes),
//              "partitions": [{"identifier", "offset", "size", "content",
//                 "volume_name", "volume_uuid", "disk_uuid", "filesystem",
//                 "block_size"}]}]
//   "containers": [{"reference": "disk3", "uuid", "capacity_ceiling",
//              "capacity_free", "block_size", "bus_protocol", "media_name",
//              "physical_stores": [{"identifier", "disk_uuid", "size"}],
//              "volumes": [{"identifier", "name", "uuid", "roles": [...],
//                 "capacity_in_use", "quota", "reserve", "recovery",
//                 "snapshots": [{"name", "uuid", "xid"}]}],
//              "volume_groups": [{"uuid", "volumes": ["disk3s1", ...]}]}]
//   "mounts": [{"from": "/dev/disk3s1", "on": "/path", "type": "apfs",
//              "block_size": 4096}]   the mount table (also read by the
//                                      mount-table stand-in)
#pragma once

#include <json/json.h>

#include <string>

namespace testbed {

// The XML property list of a JSON value (objects become dictionaries,
// unsigned and negative integers both become <integer>).
std::string toXmlPlist(const Json::Value& value);

// Lookups in a loaded state. Each returns null when there is no such thing.
const Json::Value* findWholeDisk(const Json::Value& state, const std::string& id);
const Json::Value* findPartition(const Json::Value& state, const std::string& id, const Json::Value** disk);
const Json::Value* findContainer(const Json::Value& state, const std::string& reference);
const Json::Value* findVolume(const Json::Value& state, const std::string& id, const Json::Value** container);
const Json::Value* findMount(const Json::Value& state, const std::string& device_id);

// The answers of the listing verbs.
Json::Value diskList(const Json::Value& state);
Json::Value apfsList(const Json::Value& state, const std::string& only_container);
Json::Value apfsVolumeGroups(const Json::Value& state, const std::string& only_container);
// The information of a device named as diskN..., /dev/diskN..., "/", a mount
// point or a volume UUID; false when nothing has that name.
bool diskInfo(const Json::Value& state, const std::string& name, Json::Value& out);
bool snapshotList(const Json::Value& state, const std::string& volume, Json::Value& out);

}  // namespace testbed
