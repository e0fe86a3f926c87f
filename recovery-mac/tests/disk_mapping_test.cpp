// The restore plan: automatic mapping as a table of scenarios, the edits and
// their bookkeeping, and random edit sequences checked against the plan's
// invariants and recovery-daemon's reader.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "disk-fixtures.h"
#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-service/restore/plan-check.h"
#include "wizard-test-support.h"

using namespace disktest;
using Recovery::DiskMappingManager;

namespace {

// The manager is a singleton, so a plan survives from one test to the next. The tests here call
// initialize before anything else to start from their own layouts and an empty plan.
DiskMappingManager& dmm() { return DiskMappingManager::getInstance(); }

// Sends the golden file through DiskManagerImpl, so the mapping gets the layout after the local
// filters, as the wizard would. The manager is temporary and leaves the DiskManager singleton
// alone.
DiskLayout goldenLocal(const std::string& name) {
    Recovery::DiskManagerImpl impl;
    impl.initLocal(goldenLayoutJson(name));
    return impl.localDiskLayout();
}

// The backed-up counterpart: snapshots are added first, because the remote filters drop groups and
// stand-alone volumes without one. The empty mount map leaves target partitions unset.
DiskLayout goldenRemote(const std::string& name, const std::string& arch) {
    Recovery::DiskManagerImpl impl;
    impl.initRemote(backedUpSpec(name), PObject(), arch);
    return impl.remoteDiskLayout();
}

// Signed, because a container planned beyond its size reports negative free space.
int64_t freeOf(const std::string& id) { return dmm().getFreeSize(id); }

// ---- automatic mapping -----------------------------------------------------

struct Placement {
    std::string container;
    // True if the volume takes the place of an existing local one, false if it is added as a new
    // volume.
    bool replace = false;
};

// One scenario: two layouts as input and the complete plan expected from them. A volume or group
// missing from the maps must not be planned.
struct AutoCase {
    const char* name;
    DiskLayout local;
    DiskLayout remote;
    // The value expected in the plan, not an input to the mapping.
    bool restoreSystem;
    std::map<std::string, Placement> volumes;   // remote volume UUID -> where
    std::map<std::string, std::string> groups;  // remote group UUID -> container
    std::set<int> shortDisks;                   // what isEnoughSpace lists
};

// Runs when the tests are registered, before any of them starts, so a missing golden file shows up
// there and not as the failure of a single scenario.
std::vector<AutoCase> autoCases() {
    std::vector<AutoCase> cases;
    {
        // The same Mac backed up: the boot group onto the system container,
        // the data volume that still exists replaced, the other groups beside.
        AutoCase c{"SameMac", goldenLocal("several-groups"), goldenRemote("several-groups", "arm"), true, {}, {}, {}};
        c.volumes["B4000000-0000-4000-8000-000000000034"] = {"disk3", true};
        c.groups["C4000000-0000-4000-8000-000000000031"] = "disk3";
        c.groups["C4000000-0000-4000-8000-000000000039"] = "disk3";
        cases.push_back(c);
    }
    {
        // Intel backed up onto itself; every volume of a system role stays unplanned.
        AutoCase c{"IntelSameMac", goldenLocal("intel"), goldenRemote("intel", "intel"), true, {}, {}, {}};
        cases.push_back(c);
    }
    {
        // Apple silicon: the local system container is full to the byte, so
        // its reserve is missing once the system group is restored.
        AutoCase c{"AppleSiliconFullContainer",
                   goldenLocal("apple-silicon"),
                   goldenRemote("apple-silicon", "arm"),
                   true,
                   {},
                   {},
                   {3}};
        cases.push_back(c);
    }
    {
        // A fresh empty container next to the system one: new volumes go to the most free space.
        DiskLayout local =
            layout({container(1, 500 * GiB, {group("L-BOOT", true, {volume("Mac", "LS", 1, 1, 50 * GiB, 1)})}, {}),
                    container(2, 600 * GiB, {}, {})});
        DiskLayout remote = layout({container(
            5, 500 * GiB, {}, {volume("Photos", "R1", 5, 1, 120 * GiB), volume("Docs", "R2", 5, 2, 10 * GiB)})});
        AutoCase c{"FreshContainer", local, remote, false, {}, {}, {}};
        c.volumes["R1"] = {"disk2", false};  // 600 GiB free beats 450
        c.volumes["R2"] = {"disk2", false};  // 480 beats 450
        cases.push_back(c);
    }
    {
        // The 70/50 example: 100 and 60 GiB free.
        DiskLayout local = layout({container(1, 200 * GiB, {}, {volume("A", "LA", 1, 1, 100 * GiB)}),
                                   container(2, 100 * GiB, {}, {volume("B", "LB", 2, 1, 40 * GiB)})});
        DiskLayout remote =
            layout({container(7, 500 * GiB, {group("RG", false, {volume("Big", "RG1", 7, 1, 70 * GiB)})},
                              {volume("Mid", "R50", 7, 3, 50 * GiB)})});
        AutoCase c{"LargestFirst", local, remote, false, {}, {}, {}};
        // The 70 GiB group goes first and takes disk1 from 100 to 30, then the 50 GiB volume fits
        // into the 60 on disk2. The other way round, 50 on disk1 would leave 50 and 60, and the
        // group would fit nowhere.
        c.groups["RG"] = "disk1";
        c.volumes["R50"] = {"disk2", false};
        cases.push_back(c);
    }
    {
        // Not enough space: the item larger than every free space lands on
        // the container with the most space, which goes negative; the next goes elsewhere.
        DiskLayout local = layout({container(1, 100 * GiB, {}, {volume("A", "LA", 1, 1, 20 * GiB)}),
                                   container(2, 100 * GiB, {}, {volume("B", "LB", 2, 1, 50 * GiB)})});
        DiskLayout remote = layout({container(
            7, 900 * GiB, {}, {volume("Huge", "RH", 7, 1, 300 * GiB), volume("Small", "RS", 7, 2, 10 * GiB)})});
        AutoCase c{"NotEnoughSpace", local, remote, false, {}, {}, {1}};
        // Free space starts at 80 and 50 GiB. Huge takes disk1 to -220, so Small finds more room
        // on disk2, and disk1 alone is reported as short.
        c.volumes["RH"] = {"disk1", false};
        c.volumes["RS"] = {"disk2", false};
        cases.push_back(c);
    }
    {
        // Equal free space: the lower disk number, whichever order the hash map keeps.
        DiskLayout local =
            layout({container(4, 100 * GiB, {}, {}), container(2, 100 * GiB, {}, {}), container(9, 100 * GiB, {}, {})});
        DiskLayout remote = layout({container(7, 900 * GiB, {}, {volume("V", "RV", 7, 1, 10 * GiB)})});
        AutoCase c{"TieGoesToLowestDisk", local, remote, false, {}, {}, {}};
        c.volumes["RV"] = {"disk2", false};
        cases.push_back(c);
    }
    {
        // Two 30 GiB volumes and a 50 GiB group: the group first, then the
        // volumes in byte order of their names ("a" before "b").
        DiskLayout local = layout({container(1, 100 * GiB, {}, {}), container(2, 75 * GiB, {}, {})});
        DiskLayout remote = layout({container(7, 900 * GiB, {group("RG", false, {volume("G", "RG1", 7, 1, 50 * GiB)})},
                                              {volume("b", "RB", 7, 2, 30 * GiB), volume("a", "RA", 7, 3, 30 * GiB)})});
        AutoCase c{"WorkListOrder", local, remote, false, {}, {}, {}};
        // The layout lists "b" before "a", so this result comes from the sorting and not from the
        // input order.
        c.groups["RG"] = "disk1";            // 100 -> 50
        c.volumes["RA"] = {"disk2", false};  // 75 -> 45
        c.volumes["RB"] = {"disk1", false};  // 50 beats 45
        cases.push_back(c);
    }
    {
        // The same UUID inside a local group is not a match: placed as new.
        DiskLayout local = layout({container(1, 500 * GiB, {group("LG", false, {volume("In", "U1", 1, 1, GiB)})},
                                             {volume("Out", "U2", 1, 2, GiB)})});
        DiskLayout remote = layout({container(3, 500 * GiB, {},
                                              {volume("In", "U1", 3, 1, 2 * GiB), volume("Out", "U2", 3, 2, 3 * GiB),
                                               volume("Unsnapped", "U3", 3, 3, GiB, 0, "")})});
        AutoCase c{"MatchOnlyStandAlone", local, remote, false, {}, {}, {}};
        // U3 has no snapshot and is absent from the expected volumes, so planning it would fail
        // the size check in the test.
        c.volumes["U1"] = {"disk1", false};
        c.volumes["U2"] = {"disk1", true};
        cases.push_back(c);
    }
    {
        // No local container: nothing can be placed, the system group is recorded only.
        DiskLayout remote = layout({container(3, 500 * GiB, {group("RB", true, {volume("Mac", "RS", 3, 1, GiB, 1)})},
                                              {volume("V", "RV", 3, 2, GiB)})});
        AutoCase c{"NoLocalContainer", DiskLayout(), remote, true, {}, {}, {}};
        cases.push_back(c);
    }
    return cases;
}

class AutoMapping : public ::testing::TestWithParam<AutoCase> {};

// Runs the automatic mapping on one scenario, then compares the system flag, the volumes, the
// groups and the short containers with the expected ones, and finally sends the plan through its
// text form and back.
TEST_P(AutoMapping, Places) {
    const AutoCase& c = GetParam();
    dmm().initialize(c.local, c.remote);
    dmm().autoMapping();
    const MappingInfo plan = dmm().getMappingInfo();
    EXPECT_EQ(plan.restore_system, c.restoreSystem);
    std::map<std::string, Placement> volumes;
    for (const auto& [v, t] : plan.asr_volumes)
        volumes[v.volume_name] = {t.container_identifier, t.replace};
    // Equal counts, together with the lookup of each expected UUID below, rule out extra volumes.
    // The assertion also ends the test before the lookups become misleading.
    ASSERT_EQ(volumes.size(), c.volumes.size());
    for (const auto& [uuid, p] : c.volumes) {
        ASSERT_TRUE(volumes.count(uuid)) << uuid;
        EXPECT_EQ(volumes[uuid].container, p.container) << uuid;
        EXPECT_EQ(volumes[uuid].replace, p.replace) << uuid;
    }
    std::map<std::string, std::string> groups;
    for (const auto& [g, t] : plan.asr_vgs)
        groups[g.uuid] = t.container_identifier;
    EXPECT_EQ(groups, c.groups);
    std::vector<Recovery::ShortContainer> shortList;
    // The return value and the list must agree: true goes with no short container, false with at
    // least one.
    EXPECT_EQ(dmm().isEnoughSpace(shortList), c.shortDisks.empty());
    std::set<int> shortDisks;
    // The first element of the tuple is the disk number.
    for (const auto& s : shortList)
        shortDisks.insert(std::get<0>(s));
    EXPECT_EQ(shortDisks, c.shortDisks);
    // Whatever it planned, recovery-daemon reads it back.
    MappingInfo back;
    // Reading the text must succeed before the two JSON forms are compared, otherwise the
    // comparison would be between a plan and a half-filled object.
    ASSERT_TRUE(back.fromString(plan.toString()));
    EXPECT_EQ(back.toJson(), plan.toJson());
}

INSTANTIATE_TEST_SUITE_P(Table, AutoMapping, ::testing::ValuesIn(autoCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The record maps a remote container, then a group or volume UUID, to the local container chosen
// for it. It names the system group, the replaced volume and the new volume alike.
TEST(AutoMappingRecord, KeysAndText) {
    DiskLayout local = layout({container(1, 500 * GiB, {group("LB", true, {volume("Mac", "LS", 1, 1, GiB, 1)})},
                                         {volume("Keep", "K", 1, 2, GiB)})});
    DiskLayout remote = layout({container(3, 500 * GiB, {group("RB", true, {volume("Mac", "RS", 3, 1, GiB, 1)})},
                                          {volume("Keep", "K", 3, 2, GiB), volume("New", "N", 3, 3, GiB)})});
    dmm().initialize(local, remote);
    const AutoMappingRecord record = dmm().autoMapping();
    EXPECT_EQ(record.at("disk3").at("RB"), "disk1");
    EXPECT_EQ(record.at("disk3").at("K"), "disk1");
    EXPECT_EQ(record.at("disk3").at("N"), "disk1");  // "disk" + the volume's disk number
    // Built directly from a small map, independent of the plan above, so the exact text can be
    // compared.
    MappingInfoUIDisplay display({{"disk3", {{"N", "disk1"}}}});
    EXPECT_EQ(display.toString(), "container: disk3\n\tv: 'N', restored to disk1 \n");
    std::string target = "untouched";
    // K is not in this map. A failed lookup must return false and leave the output argument as it
    // was.
    EXPECT_FALSE(display.isRestored("disk3", "K", target));
    EXPECT_EQ(target, "untouched");
    EXPECT_TRUE(display.isRestored("disk3", "N", target));
    EXPECT_EQ(target, "disk1");
}

// With no containers on either side, nothing is short of space, yet the plan is not valid because
// it restores nothing. An open target finds no container, so the edit is refused with -1.
TEST(AutoMappingState, EmptyLayoutsPlanNothing) {
    std::vector<Recovery::ShortContainer> list;
    dmm().initialize(DiskLayout(), DiskLayout());
    EXPECT_TRUE(dmm().autoMapping().empty());
    EXPECT_TRUE(dmm().isEnoughSpace(list));
    EXPECT_FALSE(dmm().isMappingValid());
    EXPECT_EQ(dmm().restoreAPFSVolume(volume("V", "V", 1, 1, 1), "", true, false), -1);
}

// ---- reserve --------------------------------------------------------------

struct ReserveCase {
    // Size of the only container, whether its group is the running system, and the reserve
    // expected from these two.
    uint64_t total;
    bool boot;
    uint64_t reserve;
};

class SystemReserve : public ::testing::TestWithParam<ReserveCase> {};

// Checks both sides of the limit: free space equal to the reserve passes, one byte less fails.
// With a 400 GiB container and a 4 GiB reserve, 396 GiB used is fine and 396 GiB plus one byte is
// short.
TEST_P(SystemReserve, BoundaryIsExact) {
    const ReserveCase& c = GetParam();
    const uint64_t bootSize = 10 * GiB;
    // The container's used size puts its free space exactly at the reserve.
    DiskLayout local = layout({container(1, c.total, {group("LB", c.boot, {volume("Mac", "LS", 1, 1, bootSize, 1)})},
                                         {}, 0, static_cast<int64_t>(c.total - c.reserve))});
    dmm().initialize(local, DiskLayout());
    EXPECT_EQ(dmm().getSystemReserve(), c.reserve);
    std::vector<Recovery::ShortContainer> list;
    EXPECT_TRUE(dmm().isEnoughSpace(list));
    EXPECT_TRUE(list.empty());

    // One byte more in the container: one byte short of the reserve (or of the size).
    DiskLayout remote = layout({container(2, c.total, {}, {volume("Byte", "RB", 2, 1, 1)})});
    // A fresh start with the same local layout, now with something to restore.
    dmm().initialize(local, remote);
    ASSERT_EQ(dmm().restoreAPFSVolume(volume("Byte", "RB", 2, 1, 1), "disk1", true, false), 0);
    EXPECT_FALSE(dmm().isEnoughSpace(list));
    ASSERT_EQ(list.size(), 1u);
    // A short entry holds the disk number, the planned used size and the total size, in this
    // order.
    EXPECT_EQ(std::get<0>(list[0]), 1);
    EXPECT_EQ(std::get<1>(list[0]), c.total - c.reserve + 1);
    EXPECT_EQ(std::get<2>(list[0]), c.total);
}

// The reserve is a hundredth of the container, at most 5 GiB, and zero without a boot group. So
// 400 GiB gives 4 GiB, 1024 GiB is held at 5 GiB, and one byte under 500 GiB rounds down to
// 5368709119, just below the limit.
INSTANTIATE_TEST_SUITE_P(Table, SystemReserve,
                         ::testing::Values(ReserveCase{400 * GiB, true, 4294967296ULL},
                                           ReserveCase{1024 * GiB, true, 5368709120ULL},
                                           ReserveCase{500 * GiB, true, 5368709120ULL},
                                           ReserveCase{500 * GiB - 1, true, (500 * GiB - 1) / 100},
                                           ReserveCase{400 * GiB, false, 0}));

// ---- edits -----------------------------------------------------------------

class MappingEdits : public ::testing::Test {
protected:
    // The tests below calculate with these sizes. Disk1 uses 10+90+20+1 = 121 of 500 GiB and disk2
    // uses 5+15+40 = 60 of 300 GiB. Work and Media exist on both sides with the same UUIDs but
    // other sizes, while Fresh exists only in the backup.
    void SetUp() override {
        local = layout(
            {container(
                 1, 500 * GiB,
                 {group("LB", true, {volume("Mac", "LS", 1, 1, 10 * GiB, 1), volume("Data", "LD", 1, 2, 90 * GiB, 2)})},
                 {volume("Work", "W", 1, 3, 20 * GiB), volume("Preboot", "P", 1, 4, GiB, 16)}),
             container(2, 300 * GiB,
                       {group("LG", false,
                              {volume("Old", "LO", 2, 1, 5 * GiB, 1), volume("OldData", "LOD", 2, 2, 15 * GiB, 2)})},
                       {volume("Media", "M", 2, 2, 40 * GiB)})});
        remote = layout({container(
            6, 900 * GiB,
            {group("RB", true, {volume("Mac", "RS", 6, 1, 12 * GiB, 1), volume("Data", "RD", 6, 2, 100 * GiB, 2)}),
             group("RG", false, {volume("Extra", "RE", 6, 3, 30 * GiB, 1)})},
            {volume("Work", "W", 6, 4, 25 * GiB), volume("Media", "M", 6, 5, 45 * GiB),
             volume("Fresh", "F", 6, 6, 7 * GiB)})});
        dmm().initialize(local, remote);
    }
    // Index 0 is Work, 1 is Media and 2 is Fresh. The reference points into the fixture's own
    // layout and stays valid for the whole test.
    const VolumeInfo& remoteVol(size_t i) { return remote.apfs_containers.at(6).apfs_volumes[i]; }
    // Index 0 is the boot group RB, 112 GiB in all, and 1 is RG with 30 GiB.
    const APFSVolumeGroup& remoteGroup(size_t i) { return remote.apfs_containers.at(6).apfs_volume_groups[i]; }
    // On disk1 index 0 is Work and 1 is Preboot; on disk2 index 0 is Media.
    const VolumeInfo& localVol(int disk, size_t i) { return local.apfs_containers.at(disk).apfs_volumes[i]; }
    DiskLayout local, remote;
};

// Follows one volume through replacing, repeating, moving and unplanning, and checks after each
// edit that exactly the space it took is given back.
TEST_F(MappingEdits, ReplaceAndMoveKeepUsedSizes) {
    const int64_t free1 = freeOf("disk1"), free2 = freeOf("disk2");
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(0), "disk1", true, true), 0);
    // A copy of the plan. The reference t below points into it and so isn't affected by later
    // edits.
    auto plan = dmm().getMappingInfo();
    const TargetInfo& t = plan.asr_volumes.at(remoteVol(0));
    EXPECT_TRUE(t.replace);
    EXPECT_EQ(t.replace_info.volume_identifier, "disk1s3");
    EXPECT_EQ(t.replace_info.previous_size, 20 * GiB);
    // Work needs 25 GiB and frees the 20 GiB of the volume it replaces, so disk1 loses 5.
    EXPECT_EQ(freeOf("disk1"), free1 - 5 * static_cast<int64_t>(GiB));
    // The same call again changes nothing.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(0), "disk1", true, false), 0);
    // Planned again as an additional volume it would have cost 25 GiB. The unchanged 5 shows that
    // it was not counted a second time.
    EXPECT_EQ(freeOf("disk1"), free1 - 5 * static_cast<int64_t>(GiB));
    // Moving to disk2 (no such UUID there): all of it leaves disk1, all of it arrives as new.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(0), "disk2", true, true), 0);
    EXPECT_EQ(freeOf("disk1"), free1);
    EXPECT_EQ(freeOf("disk2"), free2 - 25 * static_cast<int64_t>(GiB));
    // With restored false the volume leaves the plan and its 25 GiB return to disk2.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(0), "disk2", false, true), 0);
    EXPECT_EQ(freeOf("disk2"), free2);
    EXPECT_FALSE(dmm().isMappingValid());
}

// The boot group goes to the system container whichever call plans it, and planning it through
// both calls must not count its size twice.
TEST_F(MappingEdits, SystemGroupTwiceAndBack) {
    const int64_t free1 = freeOf("disk1");
    ASSERT_EQ(dmm().restoreAPFSVG(remoteGroup(0), "disk2", true), 0);  // the container is not used
    ASSERT_EQ(dmm().restoreVGBoot(remoteGroup(0), true), 0);
    EXPECT_TRUE(dmm().isMappingValid());
    // The system restore is kept as a flag with its own group, apart from the ordinary group
    // restores.
    EXPECT_TRUE(dmm().getMappingInfo().asr_vgs.empty());
    // RB brings 112 GiB and replaces LB with 100 GiB, a net cost of 12.
    EXPECT_EQ(freeOf("disk1"), free1 - 12 * static_cast<int64_t>(GiB));
    ASSERT_EQ(dmm().restoreVGBoot(remoteGroup(0), false), 0);
    EXPECT_EQ(freeOf("disk1"), free1);
}

TEST_F(MappingEdits, RemoveAndTakeBack) {
    // Removals make room for a restore into the same container.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk1", true, false), 0);
    // Together with the line above this gives both local containers something to receive, without
    // which the removals below would be refused.
    ASSERT_EQ(dmm().restoreAPFSVG(remoteGroup(1), "disk2", true), 0);
    // Taken after the two restores, so the differences below come from the removals alone.
    const int64_t free1 = freeOf("disk1"), free2 = freeOf("disk2");
    ASSERT_EQ(dmm().removeLocalVolume(localVol(1, 0), true), 0);
    EXPECT_EQ(freeOf("disk1"), free1 + 20 * static_cast<int64_t>(GiB));
    ASSERT_EQ(dmm().removeLocalVolume(localVol(1, 0), false), 0);
    EXPECT_EQ(freeOf("disk1"), free1);
    // LG holds 5+15 = 20 GiB, all of which comes back when the group is removed.
    const APFSVolumeGroup lg = local.apfs_containers.at(2).apfs_volume_groups[0];
    ASSERT_EQ(dmm().removeLocalVG(lg, true), 0);
    EXPECT_EQ(freeOf("disk2"), free2 + 20 * static_cast<int64_t>(GiB));
    ASSERT_EQ(dmm().removeLocalVG(lg, false), 0);
    EXPECT_EQ(freeOf("disk2"), free2);
    // Targets that don't exist locally are refused: an unknown volume, a group with no members and
    // a group with an unknown UUID.
    EXPECT_EQ(dmm().removeLocalVolume(volume("Ghost", "NOPE", 1, 9, GiB), true), -1);
    EXPECT_EQ(dmm().removeLocalVG(APFSVolumeGroup(), true), -1);
    EXPECT_EQ(dmm().removeLocalVG(group("NOPE", false, {volume("x", "x", 2, 1, 1)}), true), -1);
}

// A removal in a container that receives nothing is refused, and one whose
// container stops receiving is taken back: the daemon refuses both.
TEST_F(MappingEdits, RemovalsOnlyWhereSomethingIsRestored) {
    const int64_t free2 = freeOf("disk2");
    const APFSVolumeGroup lg = local.apfs_containers.at(2).apfs_volume_groups[0];
    // Wraps a volume, with the group part left empty, as canRemoveLocal takes either kind.
    const VolumeOrVG media{true, localVol(2, 0), {}};
    EXPECT_FALSE(dmm().canRemoveLocal(media));
    EXPECT_EQ(dmm().removeLocalVolume(localVol(2, 0), true), -1);
    EXPECT_EQ(dmm().removeLocalVG(lg, true), -1);
    // A refused removal must not touch the sizes either.
    EXPECT_EQ(freeOf("disk2"), free2);
    // Fresh makes disk2 a receiving container, and from here on the same removals are allowed.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk2", true, false), 0);
    EXPECT_TRUE(dmm().canRemoveLocal(media));
    ASSERT_EQ(dmm().removeLocalVolume(localVol(2, 0), true), 0);
    ASSERT_EQ(dmm().removeLocalVG(lg, true), 0);
    // Moved away: the removals go with it.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk1", true, false), 0);
    MappingInfo plan = dmm().getMappingInfo();
    EXPECT_TRUE(plan.remove_volumes.empty());
    EXPECT_TRUE(plan.remove_vgs.empty());
    // Everything is undone together: Fresh has left disk2, and the space of Media and LG counts as
    // used again.
    EXPECT_EQ(freeOf("disk2"), free2);
    // Unticked: the same.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk2", true, false), 0);
    ASSERT_EQ(dmm().removeLocalVolume(localVol(2, 0), true), 0);
    // Fresh was the only restore into disk2, so unplanning it must also drop the removal of Media.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk2", false, false), 0);
    EXPECT_TRUE(dmm().getMappingInfo().remove_volumes.empty());
    EXPECT_EQ(freeOf("disk2"), free2);
}

// A volume marked for removal is never a replace target, whichever comes first.
TEST_F(MappingEdits, RemovedVolumeIsNeverReplaced) {
    // Something else goes to disk1, so that a removal there is allowed.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk1", true, false), 0);
    const int64_t free1 = freeOf("disk1");
    ASSERT_EQ(dmm().removeLocalVolume(localVol(1, 0), true), 0);
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(0), "disk1", true, true), 0);
    auto plan = dmm().getMappingInfo();
    // The call asks for a replacement and succeeds, but the volume is planned as new because its
    // counterpart is marked for removal.
    EXPECT_FALSE(plan.asr_volumes.at(remoteVol(0)).replace);
    // The removal frees 20 GiB and the new volume takes the full 25. Counting it as a replacement
    // too would free the 20 GiB twice.
    EXPECT_EQ(freeOf("disk1"), free1 + 20 * static_cast<int64_t>(GiB) - 25 * static_cast<int64_t>(GiB));
    // Merge leaves it new as well.
    ASSERT_EQ(dmm().mappingMergeExistVolumes(), 0);
    EXPECT_FALSE(dmm().getMappingInfo().asr_volumes.at(remoteVol(0)).replace);

    // Replacement first, removal second: the plan turns into a new volume.
    dmm().initialize(local, remote);
    // Fresh is planned again first, so the state matches the one in which free1 was measured and
    // the value can be reused below.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk1", true, false), 0);
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(0), "disk1", true, true), 0);
    ASSERT_TRUE(dmm().getMappingInfo().asr_volumes.at(remoteVol(0)).replace);
    ASSERT_EQ(dmm().removeLocalVolume(localVol(1, 0), true), 0);
    plan = dmm().getMappingInfo();
    EXPECT_FALSE(plan.asr_volumes.at(remoteVol(0)).replace);
    // The same total as in the other order: the end state must not depend on which edit came
    // first.
    EXPECT_EQ(freeOf("disk1"), free1 + 20 * static_cast<int64_t>(GiB) - 25 * static_cast<int64_t>(GiB));
    // A second mark takes nothing more.
    ASSERT_EQ(dmm().removeLocalVolume(localVol(1, 0), true), 0);
    EXPECT_EQ(dmm().getMappingInfo().remove_volumes.size(), 1u);
    EXPECT_EQ(freeOf("disk1"), free1 + 20 * static_cast<int64_t>(GiB) - 25 * static_cast<int64_t>(GiB));
}

// The running system's group is never removed, whether its restore is planned or not.
TEST_F(MappingEdits, LocalBootGroupIsNotRemovedAndReplaced) {
    const APFSVolumeGroup lb = local.apfs_containers.at(1).apfs_volume_groups[0];
    // Gives disk1 something to receive, so the refusal below is due to the boot group and not to a
    // container without restores.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk1", true, false), 0);
    const int64_t free1 = freeOf("disk1");
    EXPECT_EQ(dmm().removeLocalVG(lb, true), -1);
    ASSERT_EQ(dmm().restoreVGBoot(remoteGroup(0), true), 0);
    EXPECT_TRUE(dmm().getMappingInfo().remove_vgs.empty());
    // LB gives back its 100 GiB once, through the system restore, and RB takes 112.
    EXPECT_EQ(freeOf("disk1"), free1 + 100 * static_cast<int64_t>(GiB) - 112 * static_cast<int64_t>(GiB));
    EXPECT_EQ(dmm().removeLocalVG(lb, true), -1);
}

// Split turns each planned replacement into a new volume, and merge turns new volumes into
// replacements wherever the target container has a volume with the same UUID.
TEST_F(MappingEdits, SplitAndMerge) {
    const int64_t free1 = freeOf("disk1"), free2 = freeOf("disk2");
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(0), "disk1", true, true), 0);   // Work replaces
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(1), "disk2", true, false), 0);  // Media new
    ASSERT_EQ(dmm().mappingSplitToNewVolumes(), 0);
    for (const auto& [v, t] : dmm().getMappingInfo().asr_volumes) {
        // A plan for a new volume must keep no trace of the old target, since its size would
        // otherwise still be subtracted.
        EXPECT_FALSE(t.replace);
        EXPECT_TRUE(t.replace_info.volume_identifier.empty());
        EXPECT_EQ(t.replace_info.previous_size, 0u);
    }
    // As a new volume Work costs its full 25 GiB, no longer the difference of 5.
    EXPECT_EQ(freeOf("disk1"), free1 - 25 * static_cast<int64_t>(GiB));
    ASSERT_EQ(dmm().mappingMergeExistVolumes(), 0);
    for (const auto& [v, t] : dmm().getMappingInfo().asr_volumes)
        EXPECT_TRUE(t.replace) << v.alias_name;
    EXPECT_EQ(freeOf("disk1"), free1 - 5 * static_cast<int64_t>(GiB));
    // Media was planned as new from the start, yet merge finds its counterpart on disk2: 45 GiB
    // in, 40 GiB out.
    EXPECT_EQ(freeOf("disk2"), free2 - 5 * static_cast<int64_t>(GiB));
}

// An unknown container name is refused and logged, and leaves the plan empty. An empty name is not
// an error but lets the manager choose.
TEST_F(MappingEdits, TargetsAreLocalContainers) {
    wizardtest::WizardRoot root("disk_map_debug=7\n");
    EXPECT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "disk77", true, false), -1);
    EXPECT_EQ(dmm().restoreAPFSVG(remoteGroup(1), "disk77", true), -1);
    EXPECT_FALSE(dmm().isMappingValid());
    const std::string log = root.logText();
    EXPECT_NE(log.find("failed to get container: disk77"), std::string::npos);
    EXPECT_NE(log.find("can't find container disk77"), std::string::npos);
    // Left open: the most free space (disk1 has 379 GiB, disk2 240 GiB).
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(2), "", true, false), 0);
    EXPECT_EQ(dmm().getMappingInfo().asr_volumes.at(remoteVol(2)).container_identifier, "disk1");
    ASSERT_EQ(dmm().restoreAPFSVG(remoteGroup(1), "", true), 0);
    // Fresh has taken 7 GiB, but disk1 with 372 GiB still has more room than disk2, so the group
    // lands there too.
    EXPECT_EQ(dmm().getMappingInfo().asr_vgs.at(remoteGroup(1)).container_identifier, "disk1");
}

// ---- the running system ----------------------------------------------------

// How the wizard learns which group is the running system.
enum class BootKnown { Flag, RootedMounts, PlainMounts, Nothing };

struct RunningSystemCase {
    const char* name;
    BootKnown known;
};

// Runs the same checks for each way of recognising the running system, with layouts that also hold
// volumes of system roles and a second group beside the running one.
class RunningSystem : public ::testing::TestWithParam<RunningSystemCase> {
protected:
    void SetUp() override {
        const BootKnown known = GetParam().known;
        // Only RootedMounts gets a prefix, so the same relative locations below serve both kinds
        // of mount.
        const std::string prefix = known == BootKnown::RootedMounts ? root.root() : "";
        // Works on a copy of the volume. For Flag and Nothing it returns the volume unchanged, so
        // no mount path can give the system away there.
        auto mounted = [&](VolumeInfo v, const std::string& at) {
            if (known == BootKnown::RootedMounts || known == BootKnown::PlainMounts) v.mount_path = prefix + at;
            return v;
        };
        // The simulated Mac as the daemon reports it today: the group mounted as
        // the running system, with or without its flag.
        local = layout(
            {container(
                 1, 500 * GiB,
                 {group("LB", known == BootKnown::Flag,
                        {mounted(volume("Macintosh HD", "LS", 1, 1, 10 * GiB, 1), "/"),
                         mounted(volume("Macintosh HD - Data", "LD", 1, 2, 90 * GiB, 2), "/System/Volumes/Data")}),
                  group("L2", false,
                        {volume("Second", "L2S", 1, 6, 9 * GiB, 1), volume("Second - Data", "L2D", 1, 7, 9 * GiB, 2)})},
                 {volume("Preboot", "P", 1, 3, GiB, 16),
                  mounted(volume("VM", "VM", 1, 4, 3 * GiB, 8), "/System/Volumes/VM"),
                  volume("Work", "W", 1, 5, 20 * GiB)}),
             container(2, 300 * GiB, {}, {volume("Media", "M", 2, 1, 40 * GiB)}, 1)});
        // The same Mac backed up, its role volumes with snapshots too.
        remote = layout({container(6, 900 * GiB,
                                   {group("RB", true,
                                          {volume("Macintosh HD", "RS", 6, 1, 12 * GiB, 1),
                                           volume("Macintosh HD - Data", "RD", 6, 2, 95 * GiB, 2)})},
                                   {volume("Preboot", "P", 6, 3, GiB, 16), volume("VM", "VM", 6, 4, 2 * GiB, 8),
                                    volume("Work", "W", 6, 5, 21 * GiB)})});
        dmm().initialize(local, remote);
    }
    // Passes the current plan to the check in plan-check.h with the unmarked local layout. The
    // step name and the returned reason make a failure readable.
    void expectDaemonAccepts(const std::string& step) {
        std::string why;
        EXPECT_TRUE(checkPlanAgainstLayout(dmm().getMappingInfo(), local, why)) << step << ": " << why;
    }
    // On disk1 index 0 is Preboot, 1 is VM and 2 is Work.
    const VolumeInfo& localVol(int disk, size_t i) { return local.apfs_containers.at(disk).apfs_volumes[i]; }
    // The order is the same as in the local container: Preboot, VM, Work.
    const VolumeInfo& remoteVol(size_t i) { return remote.apfs_containers.at(6).apfs_volumes[i]; }
    // Declared here so that the root exists before SetUp asks for its path, and its log settings
    // last for the whole test.
    wizardtest::WizardRoot root{"disk_map_debug=7\n"};
    DiskLayout local, remote;
};

// Takes one plan through automatic mapping, manual edits, removals and drawing. Where the running
// system is known, its group and the role volumes must stay untouched; where it is not, the
// protection checks are skipped.
TEST_P(RunningSystem, IsNeitherRemovedNorReplaced) {
    const bool known = GetParam().known != BootKnown::Nothing;
    // The system container keeps its reserve.
    EXPECT_EQ(dmm().getSystemContainerId(), known ? "disk1" : "");
    // A hundredth of the 500 GiB container is 5 GiB. Without a known system there is no container
    // to keep a reserve in.
    EXPECT_EQ(dmm().getSystemReserve(), known ? 5 * GiB : 0);

    // Automatic mapping: the role volumes that still exist are not replaced.
    dmm().autoMapping();
    MappingInfo plan = dmm().getMappingInfo();
    EXPECT_TRUE(plan.restore_system);
    for (const auto& [v, t] : plan.asr_volumes) {
        // Work has no role and may be replaced, so it is left out of this check.
        if (v.alias_name == "Work") continue;
        if (known) {
            EXPECT_FALSE(t.replace) << v.alias_name << " -> " << t.replace_info.volume_identifier;
        }
    }
    if (known) expectDaemonAccepts("auto");

    // By hand: a replacement of VM is planned as a new volume, also after merge.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteVol(1), "disk1", true, true), 0);
    if (known) {
        EXPECT_FALSE(dmm().getMappingInfo().asr_volumes.at(remoteVol(1)).replace);
    }
    ASSERT_EQ(dmm().mappingMergeExistVolumes(), 0);
    if (known) {
        EXPECT_FALSE(dmm().getMappingInfo().asr_volumes.at(remoteVol(1)).replace);
        // Work (no role) is still replaced.
        EXPECT_TRUE(dmm().getMappingInfo().asr_volumes.at(remoteVol(2)).replace);
    }

    // Removal: not of the running group, not of a group beside it, not of a role volume.
    const APFSVolumeGroup lb = local.apfs_containers.at(1).apfs_volume_groups[0];
    const APFSVolumeGroup l2 = local.apfs_containers.at(1).apfs_volume_groups[1];
    if (known) {
        EXPECT_FALSE(dmm().isRemovableLocal(VolumeOrVG{false, {}, lb}));
        EXPECT_EQ(dmm().removeLocalVG(lb, true), -1);
        // L2 is neither flagged nor mounted, but it shares the container with the running system
        // and is refused as well.
        EXPECT_EQ(dmm().removeLocalVG(l2, true), -1);
        EXPECT_EQ(dmm().removeLocalVolume(localVol(1, 0), true), -1);  // Preboot
        EXPECT_EQ(dmm().removeLocalVolume(localVol(1, 1), true), -1);  // VM
    }
    // Work may still be planned as a replacement from the merge above. Splitting first makes its
    // local counterpart free to be removed.
    ASSERT_EQ(dmm().mappingSplitToNewVolumes(), 0);
    EXPECT_EQ(dmm().removeLocalVolume(localVol(1, 2), true), 0);  // Work, beside a restore into disk1
    plan = dmm().getMappingInfo();
    if (known) {
        EXPECT_TRUE(plan.remove_vgs.empty());
        // The one entry is Work. The refused attempts on Preboot and VM must have left nothing
        // behind.
        ASSERT_EQ(plan.remove_volumes.size(), 1u);
        expectDaemonAccepts("edits");
    }

    // The system group restore is drawn once, in the system container or, unknown, the first one.
    int drawn = 0;
    // Counts how often the restored system group appears over all drawn containers, so a second
    // drawing in another container is caught too.
    for (const APFSContainerRestored& c : dmm().generateMappingDiskLayout()) {
        for (const VolumeOrVGRestored& r : c.volumes) {
            if (r.display_type == DisplayType::ToBeRestored && !r.volume_or_vg.isVolume &&
                r.volume_or_vg.vg.uuid == "RB") {
                ++drawn;
                EXPECT_EQ(c.identifier, "disk1");
            }
            // The restored group takes the place of the running one, so showing both would count
            // the system twice for the user.
            if (known && !r.volume_or_vg.isVolume) {
                EXPECT_NE(r.volume_or_vg.vg.uuid, "LB") << "drawn beside its restore";
            }
        }
    }
    EXPECT_EQ(drawn, 1);
}

// NotKnown covers the fallback: no reserve and no system container, but the restore is still drawn
// once.
INSTANTIATE_TEST_SUITE_P(Table, RunningSystem,
                         ::testing::Values(RunningSystemCase{"BootFlag", BootKnown::Flag},
                                           RunningSystemCase{"MountedBelowTheRoot", BootKnown::RootedMounts},
                                           RunningSystemCase{"MountedAtTheFixedPaths", BootKnown::PlainMounts},
                                           RunningSystemCase{"NotKnown", BootKnown::Nothing}),
                         [](const auto& info) { return std::string(info.param.name); });

// Removals are drawn where they are: the same UUID in another container stays.
TEST(MappingDisplay, RemovalIsDrawnInItsOwnContainer) {
    const DiskLayout local = layout({container(1, 100 * GiB, {}, {volume("Copy", "SAME", 1, 1, GiB)}),
                                     container(2, 100 * GiB, {}, {volume("Copy", "SAME", 2, 1, GiB)}, 1)});
    const DiskLayout remote = layout({container(6, 100 * GiB, {}, {volume("New", "NEW", 6, 1, GiB)})});
    dmm().initialize(local, remote);
    // Disk2 must receive something before a removal in it is accepted.
    ASSERT_EQ(dmm().restoreAPFSVolume(remote.apfs_containers.at(6).apfs_volumes[0], "disk2", true, false), 0);
    ASSERT_EQ(dmm().removeLocalVolume(local.apfs_containers.at(2).apfs_volumes[0], true), 0);
    // Keyed by container, since the two copies share both name and UUID and differ only in where
    // they are.
    std::map<std::string, DisplayType> copies;
    for (const APFSContainerRestored& c : dmm().generateMappingDiskLayout()) {
        for (const VolumeOrVGRestored& r : c.volumes)
            if (r.name() == "Copy") copies[c.identifier] = r.display_type;
    }
    EXPECT_EQ(copies["disk1"], DisplayType::Existed);
    EXPECT_EQ(copies["disk2"], DisplayType::ToBeDeleted);
}

TEST(MappingSizes, OverfullNeverWraps) {
    // A layout whose volumes claim more than the container uses: removing
    // them must not wrap the used size around to a huge number.
    DiskLayout local =
        layout({container(1, 100 * GiB, {}, {volume("A", "A", 1, 1, 80 * GiB), volume("B", "B", 1, 2, 80 * GiB)}, 0,
                          static_cast<int64_t>(50 * GiB))});
    DiskLayout remote =
        layout({container(2, 900 * GiB, {}, {volume("Huge", "H", 2, 1, 400 * GiB), volume("Tiny", "T", 2, 3, 0)})});
    dmm().initialize(local, remote);
    // Removals make room for a restore into the container: an empty one first.
    ASSERT_EQ(dmm().restoreAPFSVolume(remote.apfs_containers.at(2).apfs_volumes[1], "disk1", true, false), 0);
    ASSERT_EQ(dmm().removeLocalVolume(local.apfs_containers.at(1).apfs_volumes[0], true), 0);
    ASSERT_EQ(dmm().removeLocalVolume(local.apfs_containers.at(1).apfs_volumes[1], true), 0);
    // The balance is 50 - 160 = -110 GiB. As an unsigned size it is reported as 0 instead of
    // wrapping.
    EXPECT_EQ(dmm().getUsedSize("disk1"), 0u);
    // Free space uses the signed balance and not the reported 0: 100 + 110 = 210 GiB.
    EXPECT_EQ(freeOf("disk1"), static_cast<int64_t>(210 * GiB));
    ASSERT_EQ(dmm().restoreAPFSVolume(remote.apfs_containers.at(2).apfs_volumes[0], "disk1", true, false), 0);
    // The 400 GiB volume lifts the balance from -110 to 290, which leaves 100 - 290 = -190 GiB
    // free.
    EXPECT_EQ(freeOf("disk1"), -static_cast<int64_t>(190 * GiB));
    std::vector<Recovery::ShortContainer> list;
    EXPECT_FALSE(dmm().isEnoughSpace(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<1>(list[0]), 290 * GiB);
    // Sizes beyond the signed range are taken as the largest, not as negative.
    VolumeInfo absurd = volume("Absurd", "X", 2, 2, UINT64_MAX);
    ASSERT_EQ(dmm().restoreAPFSVolume(absurd, "disk1", true, false), 0);
    list.clear();
    EXPECT_FALSE(dmm().isEnoughSpace(list));
    // Had the size been read as a negative number, the used size would have dropped instead of
    // staying above the container's 100 GiB.
    EXPECT_GT(dmm().getUsedSize("disk1"), 100 * GiB);
}

// ---- random edit sequences ----------------------------------------------------

struct Invariants {
    // A reference, so the layout must outlive this object and stay unchanged while checks run.
    const DiskLayout& local;

    // The used size the plan implies for a local container.
    int64_t expectedUsed(const APFSContainer& c, const MappingInfo& plan, const APFSVolumeGroup& localBoot,
                         const std::string& systemId) const {
        // Signed, because the subtractions may take the sum below zero before later additions
        // bring it back.
        int64_t used = static_cast<int64_t>(c.used_size);
        for (const auto& [v, t] : plan.asr_volumes) {
            if (t.container_identifier != c.identifier) continue;
            used += static_cast<int64_t>(t.restored_size);
            // A replacement frees the old volume, so only the difference between the two sizes
            // counts.
            if (t.replace) used -= static_cast<int64_t>(t.replace_info.previous_size);
        }
        for (const auto& [g, t] : plan.asr_vgs) {
            if (t.container_identifier == c.identifier) used += static_cast<int64_t>(t.restored_size);
        }
        // Removed volumes carry no container name and are assigned by disk number, whereas the
        // restores above go by identifier.
        for (const VolumeInfo& v : plan.remove_volumes) {
            if (v.disk_number == c.disk_number) used -= static_cast<int64_t>(v.used_size);
        }
        for (const APFSVolumeGroup& g : plan.remove_vgs) {
            // A group has no disk number of its own, so its first member supplies it. This relies
            // on removed groups having at least one member.
            if (g.apfs_volumes.front().disk_number == c.disk_number) used -= static_cast<int64_t>(g.getUsedSize());
        }
        if (plan.restore_system && c.identifier == systemId) {
            // The system group is exchanged rather than added. With the layouts below it brings
            // 112 GiB and gives back 100, so the system container gains 12.
            used += static_cast<int64_t>(plan.system_vg.getUsedSize()) - static_cast<int64_t>(localBoot.getUsedSize());
        }
        return used;
    }

    // Works out sizes, space and validity from the plan and the untouched local layout,
    // independently of the manager's own bookkeeping, and compares the two. The plan must also
    // survive its text form and pass the daemon's check.
    void check(const std::string& step) const {
        // Adds the step to each failure message below, which is how a failing random edit can be
        // identified.
        SCOPED_TRACE(step);
        const MappingInfo plan = dmm().getMappingInfo();
        std::set<std::string> localIds;
        for (const auto& [n, c] : local.apfs_containers)
            localIds.insert(c.identifier);
        // Device names are used because the UUID "S" occurs in two local containers and would not
        // tell the volumes apart.
        std::set<std::string> removedDevices;
        for (const VolumeInfo& v : plan.remove_volumes) {
            EXPECT_TRUE(removedDevices.insert(v.device_name).second) << "marked twice: " << v.device_name;
        }
        std::set<std::pair<std::string, std::string>> replaced;
        for (const auto& [v, t] : plan.asr_volumes) {
            EXPECT_TRUE(localIds.count(t.container_identifier)) << t.container_identifier;
            if (!t.replace) continue;
            EXPECT_FALSE(removedDevices.count(t.replace_info.volume_identifier))
                << "removed and replaced: " << t.replace_info.volume_identifier;
            // Two restored volumes may not claim the same local volume. Shared and Shared copy
            // have the same UUID, so the random edits can provoke this.
            EXPECT_TRUE(replaced.insert({t.container_identifier, t.replace_info.volume_identifier}).second)
                << "replaced twice: " << t.replace_info.volume_identifier;
        }
        for (const auto& [g, t] : plan.asr_vgs)
            EXPECT_TRUE(localIds.count(t.container_identifier));
        APFSVolumeGroup localBoot;
        std::string systemId;
        uint64_t systemTotal = 0;
        DiskLayout marked = local;  // the running system as the wizard finds it, flagged or mounted
        Recovery::markRunningSystem(marked);
        // Fills the last three arguments with the running group, its container's name and that
        // container's size.
        dmm().getSystemVG(marked, localBoot, systemId, systemTotal);
        if (plan.restore_system) {
            for (const auto& g : plan.remove_vgs)
                EXPECT_NE(g.uuid, localBoot.uuid) << "boot group removed and replaced";
        }
        bool allFit = true;
        for (const auto& [n, c] : local.apfs_containers) {
            const int64_t used = expectedUsed(c, plan, localBoot, systemId);
            // Has to precede the cast in the next line, where a negative value would turn into a
            // huge unsigned one.
            ASSERT_GE(used, 0) << c.identifier;  // the layouts here are consistent, so used never goes below 0
            EXPECT_EQ(dmm().getUsedSize(c.identifier), static_cast<uint64_t>(used)) << c.identifier;
            const int64_t free = static_cast<int64_t>(c.total_size) - used;
            EXPECT_EQ(dmm().getFreeSize(c.identifier), free) << c.identifier;
            // The reserve is owed by the system container alone. The others fit as long as their
            // free space is not negative.
            const int64_t reserve = c.identifier == systemId ? static_cast<int64_t>(dmm().getSystemReserve()) : 0;
            if (free < reserve) allFit = false;
        }
        // Free space is never negative in a plan that passes; a negative one is reported, not wrapped.
        std::vector<Recovery::ShortContainer> list;
        EXPECT_EQ(dmm().isEnoughSpace(list), allFit);
        // The layouts here stay far below this bound, while a negative size read as unsigned would
        // lie far above it.
        for (const auto& [disk, used, total] : list)
            EXPECT_LT(used, 10000 * GiB) << "wrapped used size";
        // Removals alone don't make a plan valid: something has to be restored.
        EXPECT_EQ(dmm().isMappingValid(), plan.restore_system || !plan.asr_volumes.empty() || !plan.asr_vgs.empty());
        MappingInfo back;
        ASSERT_TRUE(back.fromString(plan.toString()));
        EXPECT_EQ(back.toJson(), plan.toJson());
        // recovery-daemon's own check of the plan against this Mac: removals, replacements, the running system.
        std::string why;
        EXPECT_TRUE(checkPlanAgainstLayout(back, local, why)) << why << "\n" << plan.toString();
    }
};

class RandomEdits : public ::testing::TestWithParam<uint32_t> {};

// Applies 400 random edits to one plan and checks all invariants after each. Calls may be refused,
// but neither an accepted nor a refused one may leave the sizes and the plan out of step.
TEST_P(RandomEdits, InvariantsHold) {
    wizardtest::WizardRoot root("disk_map_debug=3\n");
    // The running system is mounted; on odd seeds the daemon does not flag its group, as on the simulated Mac.
    VolumeInfo mac = volume("Mac", "LS", 1, 1, 10 * GiB, 1), data = volume("Data", "LD", 1, 2, 90 * GiB, 2);
    // The mounts carry the test root as prefix, which is what lets the wizard recognise the group
    // when its flag is off.
    mac.mount_path = root.root() + "/";
    data.mount_path = root.root() + "/System/Volumes/Data";
    DiskLayout local = layout({
        container(1, 250 * GiB, {group("LB", GetParam() % 2 == 0, {mac, data})},
                  {volume("Work", "W", 1, 3, 20 * GiB), volume("Shared", "S", 1, 4, 5 * GiB),
                   volume("Preboot", "P", 1, 5, GiB, 16)}),
        container(
            2, 300 * GiB,
            {group("LG", false, {volume("Old", "LO", 2, 1, 5 * GiB, 1), volume("OldData", "LOD", 2, 2, 15 * GiB, 2)})},
            {volume("Media", "M", 2, 3, 40 * GiB), volume("Shared", "S", 2, 4, 6 * GiB)}),
        container(5, 60 * GiB, {}, {}),
    });
    // The UUID "S" appears in both remote containers and in two local ones, which exercises
    // matching per container. RG2 with 200 GiB exceeds the free space of disk1 and disk5, so
    // overfull containers can occur.
    DiskLayout remote = layout({
        container(
            6, 900 * GiB,
            {group("RB", true, {volume("Mac", "RS", 6, 1, 12 * GiB, 1), volume("Data", "RD", 6, 2, 100 * GiB, 2)}),
             group("RG", false, {volume("Extra", "RE", 6, 3, 30 * GiB, 1)})},
            {volume("Work", "W", 6, 4, 25 * GiB), volume("Media", "M", 6, 5, 45 * GiB),
             volume("Shared", "S", 6, 6, 7 * GiB)}),
        container(8, 900 * GiB, {group("RG2", false, {volume("Two", "R2", 8, 1, 200 * GiB, 1)})},
                  {volume("Shared copy", "S", 8, 2, 8 * GiB), volume("Fresh", "F", 8, 3, 3 * GiB)}),
    });
    // Flat lists let the loop pick any volume or group by index, whichever container it comes
    // from.
    std::vector<VolumeInfo> remoteVolumes, localVolumes;
    std::vector<APFSVolumeGroup> remoteGroups, localGroups;
    for (const auto& [n, c] : remote.apfs_containers) {
        remoteVolumes.insert(remoteVolumes.end(), c.apfs_volumes.begin(), c.apfs_volumes.end());
        remoteGroups.insert(remoteGroups.end(), c.apfs_volume_groups.begin(), c.apfs_volume_groups.end());
    }
    for (const auto& [n, c] : local.apfs_containers) {
        localVolumes.insert(localVolumes.end(), c.apfs_volumes.begin(), c.apfs_volumes.end());
        localGroups.insert(localGroups.end(), c.apfs_volume_groups.begin(), c.apfs_volume_groups.end());
    }
    // The empty name leaves the choice to the manager, and "disk9" doesn't exist, so edits towards
    // it must fail without damage.
    const std::vector<std::string> targets = {"disk1", "disk2", "disk5", "", "disk9"};

    // Seeded from the parameter, so a failing seed repeats with the same standard library. Another
    // library may draw other numbers from the same seed.
    std::mt19937 rng(GetParam());
    // Returns an index from 0 to n - 1. n must be at least 1, because 0 - 1 would wrap to the
    // largest size.
    auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    auto coin = [&] { return pick(2) == 1; };
    Invariants inv{local};
    dmm().initialize(local, remote);
    // The empty plan is checked first, so a faulty starting state isn't blamed on the first edit.
    inv.check("initialize");
    bool sawReplace = false, sawRemoval = false, sawSystem = false, sawShort = false;
    for (int step = 0; step < 400; ++step) {
        std::string what;
        // Of the nine values, 2 and 3 both edit a local volume, which makes that edit twice as
        // likely as the other kinds. The value 8 falls to the default branch.
        switch (pick(9)) {
            case 0: {
                const auto& v = remoteVolumes[pick(remoteVolumes.size())];
                const auto& t = targets[pick(targets.size())];
                // Three of four calls plan the volume and one takes it out, so the plan tends to
                // fill up.
                const bool restored = pick(4) != 0, replace = coin();
                // The result is ignored on purpose of the test: a refusal is a normal outcome
                // here, and the check after the switch judges the state.
                dmm().restoreAPFSVolume(v, t, restored, replace);
                what =
                    "volume " + v.alias_name + " -> " + t + (restored ? " on" : " off") + (replace ? " replace" : "");
                break;
            }
            case 1: {
                const auto& g = remoteGroups[pick(remoteGroups.size())];
                const auto& t = targets[pick(targets.size())];
                const bool restored = pick(4) != 0;
                dmm().restoreAPFSVG(g, t, restored);
                what = "group " + g.uuid + " -> " + t + (restored ? " on" : " off");
                break;
            }
            case 2:
            case 3: {
                const auto& v = localVolumes[pick(localVolumes.size())];
                const bool remove = coin();
                // Resetting a volume that was never marked is a possible draw too, and must leave
                // the sizes alone.
                dmm().removeLocalVolume(v, remove);
                what = "local volume " + v.device_name + (remove ? " remove" : " reset");
                break;
            }
            case 4: {
                const auto& g = localGroups[pick(localGroups.size())];
                const bool remove = coin();
                dmm().removeLocalVG(g, remove);
                what = "local group " + g.uuid + (remove ? " remove" : " reset");
                break;
            }
            case 5:
                dmm().mappingSplitToNewVolumes();
                what = "split";
                break;
            case 6:
                dmm().mappingMergeExistVolumes();
                what = "merge";
                break;
            case 7: {
                const bool restore = coin();
                dmm().restoreVGBoot(remoteGroups[0], restore);
                what = std::string("boot ") + (restore ? "on" : "off");
                break;
            }
            default:
                // Automatic mapping comes up in one of 45 steps, about nine times in a run, so the
                // manual edits have long stretches in between.
                if (pick(5) == 0) {
                    dmm().autoMapping();
                    what = "auto";
                } else {
                    what = "nothing";
                }
        }
        inv.check("step " + std::to_string(step) + ": " + what);
        // Stops at the first broken step, since all later ones would fail as a result and bury the
        // edit that caused it.
        if (HasFatalFailure() || HasFailure()) return;
        const MappingInfo plan = dmm().getMappingInfo();
        // Notes which situations have come up so far. They are collected over the whole run
        // because later edits may undo them.
        for (const auto& [v, t] : plan.asr_volumes)
            sawReplace |= t.replace;
        sawRemoval |= !plan.remove_volumes.empty() || !plan.remove_vgs.empty();
        sawSystem |= plan.restore_system;
        for (const auto& [n, c] : local.apfs_containers)
            sawShort |= dmm().getFreeSize(c.identifier) < 0;
    }
    // The sequence reached the cases the invariants are about.
    EXPECT_TRUE(sawReplace && sawRemoval && sawSystem && sawShort);
}

// The even seeds 42 and 1234 have the boot group flagged, and the odd ones leave recognition to
// the mount paths.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomEdits, ::testing::Values(1u, 7u, 42u, 1234u, 99991u));

}  // namespace
