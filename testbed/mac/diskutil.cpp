// The simulated Mac's diskutil: the listing and information verbs, printed
// as XML property lists from the state file.
#include "testbed/mac/diskutil-changes.h"
#include "testbed/mac/sim-disks.h"
#include "testbed/mac/tools/sim-disk-image.h"
#include "testbed/mac/tools/tool-common.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

// Returns 0 so that a verb can end with "return print(...)"; only the property list goes to
// stdout, while the failure messages go to stderr.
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
    // Declared before the state is loaded, so it lives until main returns and spans each read and
    // save below.
    testbed::StateLock lock;
    Json::Value state;
    std::string line;
    int rc = testbed::begin(argc, argv, state, line);
    // Zero or more is a finished run's exit code; a negative value means carry on, and rc is then
    // reused for diskutilChange.
    if (rc >= 0) return rc;
    std::vector<std::string> a(argv + 1, argv + argc);
    // Disks published since the last run are read as macOS reads a new disk,
    // by every verb but "info" (a whole disk's media name needs no layout).
    auto probe = [&] {
        // The error text is dropped: when probeDisks returns false nothing is saved and the verb
        // goes on with the state as it stands.
        std::string probeError;
        if (testbed::probeDisks(state, probeError)) testbed::saveState(state);
    };
    if (a.empty() || a[0] != "info") probe();
    // Has to come after the probe, so that a changing verb sees new disks. "apfs list" shares its
    // first word with "apfs addVolume" but is not a change, so it falls through to the checks
    // below.
    if (testbed::diskutilChange(a, state, rc)) return rc;
    // Tests the size before indexing, so a short command line fails the match and ends in usage.
    auto has = [&](size_t i, const char* word) { return a.size() > i && a[i] == word; };

    if (has(0, "list") && has(1, "-plist")) {
        if (a.size() > 2) {
            // one disk: its listing entry only ("/" names the disk of the boot volume)
            Json::Value all = testbed::diskList(state);
            std::string wanted = a[2].rfind("/dev/", 0) == 0 ? a[2].substr(5) : a[2];
            if (wanted == "/") {
                const std::string boot = state["boot_device"].asString();
                // The search starts at 4 to skip the "s" inside "disk": "disk3s1s1" gives position
                // 5 and so "disk3". Without a slice suffix, find returns npos and the whole name
                // is kept.
                wanted = boot.substr(0, boot.find('s', 4));
            }
            for (const Json::Value& e : all["AllDisksAndPartitions"])
                if (e["DeviceIdentifier"].asString() == wanted) {
                    Json::Value one = all;
                    one["AllDisksAndPartitions"] = Json::Value(Json::arrayValue);
                    one["AllDisksAndPartitions"].append(e);
                    one["WholeDisks"] = Json::Value(Json::arrayValue);
                    one["WholeDisks"].append(wanted);
                    one["AllDisks"] = Json::Value(Json::arrayValue);
                    one["AllDisks"].append(wanted);
                    // A disk entry carries Partitions and a container entry APFSVolumes; the
                    // absent key reads as null and loops zero times.
                    for (const char* part : {"Partitions", "APFSVolumes"})
                        for (const Json::Value& p : e[part])
                            one["AllDisks"].append(p["DeviceIdentifier"]);
                    return print(one);
                }
            return notFound(a[2]);
        }
        return print(testbed::diskList(state));
    }
    if (has(0, "info") && has(1, "-plist") && a.size() > 2) {
        Json::Value info;
        // An unknown name may belong to a disk published since the last run, so the probe skipped
        // above is made up for here and the lookup tried once more.
        if (!testbed::diskInfo(state, a[2], info)) {
            probe();
            if (!testbed::diskInfo(state, a[2], info)) return notFound(a[2]);
        }
        return print(info);
    }
    if (has(0, "apfs") && has(1, "list") && has(2, "-plist")) {
        std::string only = a.size() > 3 ? a[3] : "";
        // Checked first because apfsList would answer an unknown reference with an empty list
        // instead of an error.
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
