// The system's table of mounted file systems (getmntinfo on macOS) and the
// fundamental block size of a mounted file system (statvfs).
//
// Stand-in configuration: when the environment variable STOWMERE_MOUNT_TABLE
// names a JSON file, its "mounts" array is the mount table:
//   [{"from": "/dev/disk3s1", "on": "/some/folder", "type": "apfs",
//     "block_size": 4096}, ...]
// ("block_size" optional: when present it is the answer of the block-size
// query for that mount point, else the folder itself is asked). Otherwise
// the host's own mount table is read.
#pragma once

#include <string>
#include <vector>

namespace mounttab {

constexpr const char* kTableEnv = "STOWMERE_MOUNT_TABLE";

struct MountEntry {
  std::string from;  // source device, e.g. /dev/disk3s1
  std::string on;    // mount point
  std::string type;  // file-system type name, e.g. apfs
};

// Reads the table afresh; empty when it cannot be read.
std::vector<MountEntry> readMountTable();

// 0 with the fundamental block size of the file system mounted at path, or
// -1 with errno set.
int fundamentalBlockSize(const std::string& path, unsigned long& block_size);

}  // namespace mounttab
