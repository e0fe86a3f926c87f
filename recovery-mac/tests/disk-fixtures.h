// Layout builders for the disk-mapping tests: small hand-made containers,
// volumes and groups, and the golden layouts of the simulated Macs.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared-struct/platform/mac/disk-layout.h"

namespace disktest {

constexpr uint64_t GiB = 1024ULL * 1024 * 1024;

VolumeInfo volume(const std::string& alias, const std::string& uuid, int disk, int partition, uint64_t used,
                  int role = 0, const std::string& snapshot = "snap-1");
// members[systemIndex] is the system volume (-1: none).
APFSVolumeGroup group(const std::string& uuid, bool boot, std::vector<VolumeInfo> members, int systemIndex = 0,
                      const std::string& snapshot = "snap-1");
// A container diskN on the physical store "disk<physical>s2"; used defaults to its volumes' sum.
APFSContainer container(int disk, uint64_t total, std::vector<APFSVolumeGroup> groups, std::vector<VolumeInfo> volumes,
                        int physical = 0, int64_t used = -1);
DiskLayout layout(std::vector<APFSContainer> containers, const std::string& arch = "arm");

// The JSON form of recovery-service/platform/tests/golden/<name>.layout.json.
Json::Value goldenLayoutJson(const std::string& name);
// A backed-up device description made from a golden layout: every volume
// group and every stand-alone volume of role 0 gets a snapshot.
Json::Value backedUpSpec(const std::string& name);

}  // namespace disktest
