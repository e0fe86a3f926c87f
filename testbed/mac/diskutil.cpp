// The simulated Mac's diskutil: the listing and information verbs, printed
// as XML property lists from the state file.
#include "testbed/mac/sim-disks.h"
#include "testbed/mac/tools/tool-common.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

int print(const Json::Value& value) {
  std::cout << testbed::toXmlPlist(value);
  return 0;
}

int usage(const std::string& line) {
  std::cerr << "diskutil: unknown or incomplete verb: " << line << "\n";
  return 1;
}

int notFound(const std::string& name) {
  std::cerr << "Could not find disk: " << name << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  testbed::StateLock lock;
  Json::Value state;
  std::string line;
  int rc = testbed::begin(argc, argv, state, line);
  if (rc >= 0) return rc;
  std::vector<std::string> a(argv + 1, argv + argc);
  auto has = [&](size_t i, const char* word) { return a.size() > i && a[i] == word; };

  if (has(0, "list") && has(1, "-plist")) {
    if (a.size() > 2) {
      // one disk: its listing entry only
      Json::Value all = testbed::diskList(state);
      for (const Json::Value& e : all["AllDisksAndPartitions"])
        if (e["DeviceIdentifier"].asString() == a[2]) {
          Json::Value one = all;
          one["AllDisksAndPartitions"] = Json::Value(Json::arrayValue);
          one["AllDisksAndPartitions"].append(e);
          return print(one);
        }
      return notFound(a[2]);
    }
    return print(testbed::diskList(state));
  }
  if (has(0, "info") && has(1, "-plist") && a.size() > 2) {
    Json::Value info;
    if (!testbed::diskInfo(state, a[2], info)) return notFound(a[2]);
    return print(info);
  }
  if (has(0, "apfs") && has(1, "list") && has(2, "-plist")) {
    std::string only = a.size() > 3 ? a[3] : "";
    if (!only.empty() && !testbed::findContainer(state, only)) return notFound(only);
    return print(testbed::apfsList(state, only));
  }
  if (has(0, "apfs") && has(1, "listvolumegroups") && has(2, "-plist")) {
    std::string only = a.size() > 3 ? a[3] : "";
    if (!only.empty() && !testbed::findContainer(state, only)) return notFound(only);
    return print(testbed::apfsVolumeGroups(state, only));
  }
  if (has(0, "apfs") && has(1, "listSnapshots") && has(2, "-plist") && a.size() > 3) {
    Json::Value snapshots;
    if (!testbed::snapshotList(state, a[3], snapshots)) return notFound(a[3]);
    return print(snapshots);
  }
  return usage(line);
}
