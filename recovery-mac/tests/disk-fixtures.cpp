/*
 * Builds disk layouts for tests in two ways. The in-memory builders nest: volumes go into groups,
 * both go into containers, and containers into a layout keyed by disk number. The JSON path reads
 * a stored layout from the source tree, and the backed-up form adds snapshot ids to that JSON and
 * wraps it in a device description. Nothing is shared between calls, so callers may change what
 * they get.
 */
#include "disk-fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace disktest {

VolumeInfo volume(const std::string& alias, const std::string& uuid, int disk, int partition, uint64_t used, int role,
                  const std::string& snapshot) {
    VolumeInfo v;
    v.alias_name = alias;
    v.volume_name = uuid;
    v.disk_number = disk;
    v.partition_number = partition;
    v.device_name = "disk" + std::to_string(disk) + "s" + std::to_string(partition);
    v.used_size = used;
    v.role = role;
    v.snapshot_id = snapshot;
    v.file_system = "APFS";
    return v;
}

APFSVolumeGroup group(const std::string& uuid, bool boot, std::vector<VolumeInfo> members, int systemIndex,
                      const std::string& snapshot) {
    APFSVolumeGroup g;
    g.uuid = uuid;
    g.is_boot_volume_group = boot;
    g.apfs_volumes = std::move(members);
    g.system_volume_idx = systemIndex;
    // The second member is taken as the data volume whatever its role, and a group of one has
    // none. The count is read from g because members has been moved from.
    g.data_volume_idx = g.apfs_volumes.size() > 1 ? 1 : -1;
    g.snapshot_id = snapshot;
    return g;
}

APFSContainer container(int disk, uint64_t total, std::vector<APFSVolumeGroup> groups, std::vector<VolumeInfo> volumes,
                        int physical, int64_t used) {
    APFSContainer c;
    c.disk_number = disk;
    c.identifier = "disk" + std::to_string(disk);
    c.uuid = "CONT-" + std::to_string(disk);
    c.media_name = "AppleAPFSMedia";
    c.block_size = 4096;
    c.total_size = total;
    uint64_t sum = 0;
    for (const auto& g : groups)
        sum += g.getUsedSize();
    for (const auto& v : volumes)
        sum += v.used_size;
    // A negative used asks for the sum, so 0 stays a real value. The sum must be taken before the
    // moves below empty the two vectors.
    c.used_size = used < 0 ? sum : static_cast<uint64_t>(used);
    c.apfs_volume_groups = std::move(groups);
    c.apfs_volumes = std::move(volumes);
    PhysicalStore store;
    store.identifier = "disk" + std::to_string(physical) + "s2";
    store.size = total;
    c.physical_stores.push_back(store);
    return c;
}

DiskLayout layout(std::vector<APFSContainer> containers, const std::string& arch) {
    DiskLayout l;
    // Of two containers with the same disk number, the later one wins.
    for (auto& c : containers)
        l.apfs_containers[c.disk_number] = c;
    l.arch = arch;
    return l;
}

Json::Value goldenLayoutJson(const std::string& name) {
    // Without the variable the path is relative to the working directory, and a wrong directory
    // ends in the exception below.
    const char* src = std::getenv("TARV_SOURCE_DIR");
    const std::string path =
        std::string(src ? src : ".") + "/recovery-service/platform/tests/golden/" + name + ".layout.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing golden layout " + path);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors)) throw std::runtime_error(errors);
    return value;
}

Json::Value backedUpSpec(const std::string& name) {
    Json::Value layoutJson = goldenLayoutJson(name);
    // The counter runs across all containers, so no two ids given here are equal.
    int n = 0;
    for (const std::string& key : layoutJson["apfs_containers"].getMemberNames()) {
        Json::Value& c = layoutJson["apfs_containers"][key];
        for (Json::Value& g : c["apfs_volume_groups"])
            g["snapshot_id"] = "snap-" + std::to_string(++n);
        for (Json::Value& v : c["apfs_volumes"]) {
            // Volumes of other roles keep whatever snapshot_id the golden file gives them.
            if (v["role"].asInt() == 0) v["snapshot_id"] = "snap-" + std::to_string(++n);
        }
    }
    Json::Value spec;
    spec["mac_os_ver"] = "14.2.1";
    spec["disk_layout"] = layoutJson;
    return spec;
}

}  // namespace disktest
