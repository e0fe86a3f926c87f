// The diskutil verbs that change the simulated Mac: mount, unmount,
// unmountDisk, apfs addVolume / deleteVolume / createContainer and
// partitionDisk.
//
// State they read besides the disks (see sim-disks.h):
//   volume "locked": true      mount fails as for a locked encrypted volume
//   volume "unsupported": true mount fails with kDAReturnUnsupported
//   volume "blessed_snapshot"  written beside its snapshots when mounted
//   "busy": ["disk3s1", ...]   unmount / unmountDisk without force fail
// Mount points are folders under STOWMERE_ROOT + "/Volumes"; a mounted
// volume's snapshots are laid out for the snapshot calls' stand-in.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace testbed {

// Runs a changing verb. Returns false when the arguments are not one of
// them; otherwise true with the exit code in `exit_code` (the state is saved
// when it changed).
bool diskutilChange(const std::vector<std::string>& args, Json::Value& state, int& exit_code);

}  // namespace testbed
