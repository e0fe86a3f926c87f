// The local and backed-up layouts as the wizard keeps them: filters on the
// way in, built from the golden layouts of the simulated Macs.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "disk-fixtures.h"
#include "recovery-mac/disk-info/disk-manager.h"
#include "wizard-test-support.h"

using namespace disktest;
using Recovery::DiskManagerImpl;

namespace {

// Reduces a layout to its container names as a sorted set, so comparisons don't depend on the
// order in which the layout stores its containers.
std::set<std::string> identifiers(const DiskLayout& l) {
    std::set<std::string> ids;
    for (const auto& [n, c] : l.apfs_containers)
        ids.insert(c.identifier);
    return ids;
}

// Several tests below assert that a log line is absent. That proves something only while such
// lines are written, which the external-mbr case shows by finding one under these same levels.
const std::string kLogLevels = "default_component=7\ndisk_util_debug=7\n";

struct GoldenCase {
    const char* name;
    std::set<std::string> localContainers;   // after the filters
    std::set<std::string> remoteContainers;  // of the backed-up form
    const char* excluded;                    // the container named by the exclusion line, or ""
};

class GoldenLayouts : public ::testing::TestWithParam<GoldenCase> {};

// Loads one golden layout twice into the same manager, first as the local Mac and then, with
// snapshots added, as the backed-up one, and compares the containers that are left each time.
TEST_P(GoldenLayouts, LocalAndRemoteFilters) {
    const GoldenCase& c = GetParam();
    wizardtest::WizardRoot root(kLogLevels);
    DiskManagerImpl impl;
    impl.initLocal(goldenLayoutJson(c.name));
    EXPECT_EQ(identifiers(impl.localDiskLayout()), c.localContainers);
    // Read before initRemote, so the exclusion checks see nothing but the lines of the local load.
    const std::string log = root.logText();
    // An empty string has the terminator as its first character, which selects the branch that
    // expects no exclusion line.
    if (*c.excluded) {
        EXPECT_NE(log.find(std::string("Excluding container '") + c.excluded + "' with reason: 13"), std::string::npos)
            << log;
    } else {
        EXPECT_EQ(log.find("Excluding container"), std::string::npos) << log;
    }

    impl.initRemote(backedUpSpec(c.name), PObject(), "intel");
    const DiskLayout remote = impl.remoteDiskLayout();
    EXPECT_EQ(identifiers(remote), c.remoteContainers);
    EXPECT_EQ(remote.arch, "intel");
    // Whatever passes the remote filters must be restorable, so no group and no stand-alone volume
    // may be left without a snapshot id.
    for (const auto& [n, cont] : remote.apfs_containers) {
        for (const auto& g : cont.apfs_volume_groups)
            EXPECT_FALSE(g.snapshot_id.empty());
        for (const auto& v : cont.apfs_volumes)
            EXPECT_FALSE(v.snapshot_id.empty()) << v.alias_name;
    }
    EXPECT_NE(root.logText().find("Remote: {"), std::string::npos);
}

// The external-mbr row shows that the block size exclusion belongs to the local side: disk3 is
// dropped from the local layout but kept in the backed-up one.
INSTANTIATE_TEST_SUITE_P(Table, GoldenLayouts,
                         ::testing::Values(
                             // disk1 lies on the Apple_APFS_ISC partition, disk2 on Apple_APFS_Recovery.
                             GoldenCase{"apple-silicon", {"disk3"}, {"disk3"}, ""},
                             GoldenCase{"intel", {"disk1"}, {"disk1"}, ""},
                             GoldenCase{"several-groups", {"disk3"}, {"disk3"}, ""},
                             // "Old Data" has a block size other than 4096: its whole container goes.
                             GoldenCase{"external-mbr", {}, {"disk3"}, "disk3"}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "external-mbr" becomes "external_mbr".
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// Changes the reason 13 to 5 in the same golden file and expects the container to stay, then sets
// 13 on a group member and expects it to go.
TEST(DiskManagerLocal, OnlyBlockSizeExclusionRemovesContainer) {
    wizardtest::WizardRoot root(kLogLevels);
    Json::Value l = goldenLayoutJson("external-mbr");
    for (Json::Value& v : l["apfs_containers"]["3"]["apfs_volumes"]) {
        if (v["exclude_reason"].asInt() == 13) v["exclude_reason"] = 5;
    }
    DiskManagerImpl impl;
    impl.initLocal(l);
    EXPECT_EQ(identifiers(impl.localDiskLayout()), (std::set<std::string>{"disk3"}));
    EXPECT_EQ(root.logText().find("Excluding container"), std::string::npos);

    // A group member with reason 13 excludes as well.
    l["apfs_containers"]["3"]["apfs_volume_groups"][0u]["apfs_volumes"][1u]["exclude_reason"] = 13;
    // The same manager is loaded a second time, so the empty result also shows that initLocal
    // replaces the earlier layout instead of adding to it.
    impl.initLocal(l);
    EXPECT_TRUE(impl.localDiskLayout().apfs_containers.empty());
}

// Two filters could drop disk2 here. The missing log line tells which one did, because the
// reason-13 exclusion would have been logged.
TEST(DiskManagerLocal, RecoveryPartitionContainerGoesWithoutLogLine) {
    wizardtest::WizardRoot root(kLogLevels);
    Json::Value l = goldenLayoutJson("apple-silicon");
    // A reason-13 volume inside the container on the recovery partition: filtered first, silently.
    l["apfs_containers"]["2"]["apfs_volumes"][0u]["exclude_reason"] = 13;
    DiskManagerImpl impl;
    impl.initLocal(l);
    EXPECT_EQ(identifiers(impl.localDiskLayout()), (std::set<std::string>{"disk3"}));
    EXPECT_EQ(root.logText().find("Excluding container"), std::string::npos);
}

// Three containers meet the snapshot filters: disk1 keeps one volume, disk2 loses all its content
// and goes with it, and disk4 is empty from the start and goes too.
TEST(DiskManagerRemote, SnapshotFilters) {
    DiskLayout l = layout({
        container(1, 100 * GiB, {group("G1", true, {volume("Sys", "S1", 1, 1, GiB, 1)}, 0, "")},
                  {volume("Kept", "K1", 1, 3, GiB), volume("NoSnap", "N1", 1, 4, GiB, 0, "")}),
        container(2, 100 * GiB, {group("G2", false, {volume("X", "X1", 2, 1, GiB)}, 0, "")},
                  {volume("NoSnap2", "N2", 2, 2, GiB, 0, "")}),
        container(4, 100 * GiB, {}, {}),
    });
    Json::Value spec;
    spec["disk_layout"] = diskLayoutToJson(l);
    DiskManagerImpl impl;
    impl.initRemote(spec, PObject(), "arm");
    const DiskLayout r = impl.remoteDiskLayout();
    ASSERT_EQ(identifiers(r), (std::set<std::string>{"disk1"}));
    const APFSContainer& c = r.apfs_containers.at(1);
    // G1 is dropped although its member Sys carries the default "snap-1": the snapshot id of the
    // group itself decides.
    EXPECT_TRUE(c.apfs_volume_groups.empty());
    ASSERT_EQ(c.apfs_volumes.size(), 1u);
    EXPECT_EQ(c.apfs_volumes[0].alias_name, "Kept");
}

// The mount map is keyed by volume UUID and reaches group members as well as stand-alone volumes.
// Volumes it doesn't name keep -1.
TEST(DiskManagerRemote, MountMapSetsTargetPartition) {
    DiskLayout l = layout({container(
        1, 100 * GiB, {group("G1", true, {volume("Sys", "S1", 1, 1, GiB, 1), volume("Data", "D1", 1, 2, GiB, 2)})},
        {volume("Solo", "V1", 1, 3, GiB), volume("Other", "V2", 1, 4, GiB)})});
    Json::Value spec;
    spec["disk_layout"] = diskLayoutToJson(l);
    PObject mountMap;
    mountMap["D1"]["target_partition_number"] = uint64_t(3);
    mountMap["V1"]["target_partition_number"] = uint64_t(7);
    DiskManagerImpl impl;
    impl.initRemote(spec, mountMap, "arm");
    const DiskLayout remote = impl.remoteDiskLayout();
    const APFSContainer& c = remote.apfs_containers.at(1);
    EXPECT_EQ(c.apfs_volume_groups[0].apfs_volumes[0].target_partition_number, -1);
    EXPECT_EQ(c.apfs_volume_groups[0].apfs_volumes[1].target_partition_number, 3);
    EXPECT_EQ(c.apfs_volumes[0].target_partition_number, 7);
    EXPECT_EQ(c.apfs_volumes[1].target_partition_number, -1);
}

// The flag is taken from the first element of an images array and must be a JSON true. A later
// element, a bare object or the string "yes" doesn't set it.
TEST(DiskManagerRemote, ApfsOnlyFromFirstImage) {
    struct Case {
        const char* images;
        bool apfsOnly;
    };
    const Case cases[] = {
        {R"([{"apfs_only": true}])", true},
        {R"([{"apfs_only": false}, {"apfs_only": true}])", false},
        {R"([{"other": 1}, {"apfs_only": true}])", false},
        {R"([])", false},
        {R"({"apfs_only": true})", false},
        {R"([{"apfs_only": "yes"}])", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        Json::Value spec;
        spec["disk_layout"] = diskLayoutToJson(layout({container(1, GiB, {}, {volume("V", "V1", 1, 1, 1)})}));
        Json::Value images;
        Json::Reader().parse(c.images, images);
        // The "null" case leaves the key out altogether, which tests a description without images.
        if (!images.isNull()) spec["images"] = images;
        DiskManagerImpl impl;
        impl.initRemote(spec, PObject(), "arm");
        EXPECT_EQ(impl.remoteDiskLayout().apfs_only, c.apfsOnly) << c.images;
    }
}

// The stored layout says "x64" but the argument "arm" wins. A null description then clears the
// containers of the earlier load, while the architecture still comes from the argument.
TEST(DiskManagerRemote, ArchArgumentWinsAndAbsentLayoutIsEmpty) {
    Json::Value spec;
    DiskLayout l = layout({container(1, GiB, {}, {volume("V", "V1", 1, 1, 1)})}, "x64");
    spec["disk_layout"] = diskLayoutToJson(l);
    DiskManagerImpl impl;
    impl.initRemote(spec, PObject(), "arm");
    EXPECT_EQ(impl.remoteDiskLayout().arch, "arm");
    impl.initRemote(Json::Value(), PObject(), "intel");
    EXPECT_TRUE(impl.remoteDiskLayout().apfs_containers.empty());
    EXPECT_EQ(impl.remoteDiskLayout().arch, "intel");
}

// The running system is the group mounted as it, whatever the daemon's flag says.
struct BootMountCase {
    const char* name;
    const char* systemMount;  // "${ROOT}" stands for the root override
    const char* dataMount;
    // The flag expected on the group after initLocal.
    bool boot;
};

class RunningSystemMount : public ::testing::TestWithParam<BootMountCase> {};

// Writes mount paths into the Intel golden layout and checks whether initLocal marks its group as
// the running system. The flag is cleared first, so a true result can come only from the mounts.
TEST_P(RunningSystemMount, FlagsTheGroup) {
    const BootMountCase& c = GetParam();
    wizardtest::WizardRoot root(kLogLevels);
    auto expand = [&](std::string path) {
        // Replaces one placeholder, whose length is the 7 characters of "${ROOT}". Paths without
        // it pass through unchanged, which gives the fixed-path and unmounted cases.
        const size_t at = path.find("${ROOT}");
        if (at != std::string::npos) path.replace(at, 7, root.root());
        return path;
    };
    Json::Value json = goldenLayoutJson("intel");
    Json::Value& group = json["apfs_containers"]["1"]["apfs_volume_groups"][0u];
    group["is_boot_volume_group"] = false;  // as the daemon reports the simulated Mac today
    group["apfs_volumes"][0u]["mount_path"] = expand(c.systemMount);
    group["apfs_volumes"][1u]["mount_path"] = expand(c.dataMount);
    DiskManagerImpl impl;
    impl.initLocal(json);
    const DiskLayout local = impl.localDiskLayout();
    // Stops the test here if the container was filtered out, since at(1) below would throw.
    ASSERT_EQ(local.apfs_containers.count(1), 1u);
    EXPECT_EQ(local.apfs_containers.at(1).apfs_volume_groups.at(0).is_boot_volume_group, c.boot);
}

// One matching mount is enough: DataOnly and RootWithoutSlash each leave the other volume
// unmounted. The system mount matches with or without its trailing slash, but a path under Volumes
// doesn't count.
INSTANTIATE_TEST_SUITE_P(
    Table, RunningSystemMount,
    ::testing::Values(BootMountCase{"RootBelowTheOverride", "${ROOT}/", "${ROOT}/System/Volumes/Data", true},
                      BootMountCase{"DataOnly", "", "${ROOT}/System/Volumes/Data", true},
                      BootMountCase{"FixedPaths", "/", "/System/Volumes/Data", true},
                      BootMountCase{"RootWithoutSlash", "${ROOT}", "", true},
                      BootMountCase{"ElsewhereOnly", "${ROOT}/Volumes/Macintosh HD", "/Volumes/Data", false},
                      BootMountCase{"NotMounted", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Readers on another thread always see one whole layout or the other.
TEST(DiskManagerSingleton, CopiesAreNeverHalfReplaced) {
    auto& dm = Recovery::DiskManager::getInstance();
    const Json::Value intel = goldenLayoutJson("intel");
    const Json::Value groups = goldenLayoutJson("several-groups");
    // Loaded before the reader starts, because an earlier state of the singleton would match
    // neither layout and be counted as bad.
    dm.initLocal(intel);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            // The reader checks its own copy, so a replacement during the checks below can't
            // change what it is looking at.
            const DiskLayout l = dm.localDiskLayout();
            if (l.apfs_containers.size() != 1) {
                ++bad;
                continue;
            }
            const auto& c = l.apfs_containers.begin()->second;
            // Identifier, architecture and group count must all belong to the same golden file. A
            // mix, such as disk1 with "arm", matches neither test and is counted.
            const bool isIntel = c.identifier == "disk1" && l.arch == "x64" && c.apfs_volume_groups.size() == 1;
            const bool isGroups = c.identifier == "disk3" && l.arch == "arm" && c.apfs_volume_groups.size() == 3;
            if (!isIntel && !isGroups) ++bad;
        }
    });
    // Even passes load several-groups and odd ones intel, so each call replaces the layout with
    // the other one.
    for (int i = 0; i < 200; ++i)
        dm.initLocal(i % 2 ? intel : groups);
    // Must come before the join, as the reader loops until it sees this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
