// Backed-up images of a described Mac, as the NAS keeps them: one raw image
// per volume group or stand-alone volume, named "<container uuid>_<uuid>.img",
// whose first bytes are the disk manifest the simulated Mac reads
// (testbed/mac/tools/sim-disk-image.h), followed by the volumes' bytes
// (pseudo-random from the seed, with unused stretches of zeros). Images are
// sparse files of the size the kernel extension's disk has for the container.
//
// Description (JSON):
//   {"seed": 1, "apfs_only": true, "mac_os_ver": "14.2.1",
//    "containers": [{"uuid", "size" (bytes), "disk_number": 1,
//       "volume_groups": [{"uuid", "system": true,
//          "volumes": [{"name", "uuid", "role": "System", "size",
//                       "snapshot": "name", "used_percent": 60}]}],
//       "volumes": [stand-alone volumes, same fields]}]}
// With "apfs_only": false every image's data slice "s2" is an HFS+ volume
// holding the file "tarv_img", an inner image whose whole disk is the
// container.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace testbed {

struct BackupOutput {
    Json::Value backup;      // what was written: images, volumes, expected files (see writeBackup)
    Json::Value deviceSpec;  // the "device_spec" of the version
    Json::Value nasImages;   // sim-nas --images config: {"images": {name: {"file", "used"}}}
};

// The size of the disk the kernel extension publishes for a container of
// `containerSize` bytes, as the NAS's images have it: 1.2 times the smallest
// power-of-two bound from 128 GiB to 8 TiB that holds the container, in whole
// GiB; 1.2 times 32 TiB beyond 8 TiB. Worked out here from that rule, apart
// from the daemon's own table, so that the two check each other.
uint64_t virtualDiskSize(uint64_t containerSize);

// The byte range [offset, offset + length) of a volume's contents.
std::string volumeBytes(uint64_t seed, const std::string& volumeUuid, const Json::Value& used, uint64_t offset,
                        uint64_t length);

// Writes the images, "expected/<volume uuid>.bin" (every volume's bytes),
// "backup.json" (BackupOutput::backup), "device-spec.json" and "images.json"
// into `folder`. "backup.json":
//   {"seed", "apfs_only", "containers": {uuid: size},
//    "images": [{"name", "file", "size", "container_uuid", "used": [...],
//                "volumes": [{"uuid", "name", "roles", "role_mask", "slice",
//                             "device_name", "offset", "size", "used",
//                             "snapshots", "expected"}]}]}
// False with `error` on a bad description or a file that cannot be written.
bool writeBackup(const Json::Value& description, uint64_t seed, const std::string& folder, BackupOutput& out,
                 std::string& error);

// `scenario` with the device description of version `versionId` replaced.
void putDeviceSpec(Json::Value& scenario, const std::string& versionId, const Json::Value& deviceSpec);

}  // namespace testbed
