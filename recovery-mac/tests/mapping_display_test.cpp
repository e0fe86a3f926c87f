// The two pictures of the plan: the backed-up source layout and the local
// containers as they will be after the restore.
#include <gtest/gtest.h>

#include "disk-fixtures.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"

using namespace disktest;
using Recovery::DiskMappingManager;

namespace {

// Checks the two layouts that the shared mapping manager draws from its plan. The fixture loads a
// local and a backed-up layout, a test changes the plan through restore and remove calls, then
// asks for the picture again and compares rows, offsets and used sizes. Later tests look at the
// pieces underneath: the order of containers, the disk number read from a store name, and the disk
// number of a row item. The manager is one shared instance, so the drawing tests load their own
// layouts first.
DiskMappingManager& dmm() { return DiskMappingManager::getInstance(); }
constexpr uint64_t GB = 1000ULL * 1000 * 1000;

// The result points into the list passed in, so that list must outlive it; a caller that passes a
// fresh picture straight from the manager has to copy the entry. An unknown id throws, which fails
// the test at once.
const APFSContainerRestored& byId(const std::vector<APFSContainerRestored>& l, const std::string& id) {
    for (const auto& c : l) {
        if (c.identifier == id) return c;
    }
    throw std::runtime_error("no container " + id);
}

class MappingDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        data = volume("Data", "D", 1, 3, 40 * GB);
        // Disk1 holds 10 GB of system, 40 GB of Data and 3 GB of role volumes, 53 GB in all. The
        // offsets expected in the tests are running sums of these: Data at 10 GB, the role volumes
        // at 50 GB.
        local = layout(
            {container(1, 500 * GB, {group("LB", true, {volume("Mac", "LS", 1, 1, 10 * GB, 1)})},
                       {data, volume("Preboot", "P", 1, 4, 1 * GB, 16), volume("VM", "VMU", 1, 5, 2 * GB, 8)}, 0),
             container(2, 300 * GB, {}, {volume("Media", "M", 2, 1, 30 * GB)}, 0)});
        remoteData = volume("Data", "D", 6, 1, 25 * GB);
        // Data is 25 GB here against 40 GB locally, so the size of a drawn row tells which of the
        // two it is.
        remote = layout({container(6, 900 * GB,
                                   {group("RB", true, {volume("Mac", "RS", 6, 2, 12 * GB, 1)}),
                                    group("RG", false, {volume("Extra", "RE", 6, 3, 5 * GB, 1)})},
                                   {remoteData, volume("New", "N", 6, 4, 3 * GB)}, 1)});
        dmm().initialize(local, remote);
    }
    VolumeInfo data, remoteData;
    DiskLayout local, remote;
};

TEST_F(MappingDisplay, NothingPlanned) {
    const auto l = dmm().generateMappingDiskLayout();
    ASSERT_EQ(l.size(), 2u);
    const auto& c1 = byId(l, "disk1");
    EXPECT_EQ(c1.used_size, 53 * GB + dmm().getSystemReserve());  // the system container shows its reserve as used
    EXPECT_EQ(byId(l, "disk2").used_size, 30 * GB);
    ASSERT_EQ(c1.volumes.size(), 3u);
    EXPECT_EQ(c1.volumes[0].display_type, DisplayType::Existed);  // the boot group
    EXPECT_FALSE(c1.volumes[0].volume_or_vg.isVolume);
    EXPECT_EQ(c1.volumes[1].display_type, DisplayType::Existed);
    EXPECT_EQ(c1.volumes[1].volume_or_vg.volume.alias_name, "Data");
    EXPECT_EQ(c1.volumes[1].offset, 10 * GB);
    // Preboot and VM are folded into one row: names joined, 1 + 2 GB added up, placed after Data
    // at 10 + 40 GB.
    EXPECT_EQ(c1.volumes[2].display_type, DisplayType::Unknown);
    EXPECT_EQ(c1.volumes[2].volume_or_vg.volume.alias_name, "Preboot, VM");
    EXPECT_EQ(c1.volumes[2].volume_or_vg.volume.used_size, 3 * GB);
    EXPECT_EQ(c1.volumes[2].offset, 50 * GB);
    EXPECT_EQ(c1.volumes[2].volume_or_vg.volume.disk_number, -1);  // every other field at its default
}

TEST_F(MappingDisplay, RemovedVolumeKeepsItsOffsetAndTakesNone) {
    // A removal makes room for a restore into the same container.
    ASSERT_EQ(dmm().restoreAPFSVG(remote.apfs_containers.at(6).apfs_volume_groups[1], "disk1", true), 0);
    ASSERT_EQ(dmm().removeLocalVolume(data, true), 0);
    // Copied on purpose: the list is a temporary that is gone after this statement.
    const auto c1 = byId(dmm().generateMappingDiskLayout(), "disk1");
    // The removed row stays where it was, but the row after it starts at the same 10 GB because
    // the 40 GB of Data no longer count.
    EXPECT_EQ(c1.volumes[1].display_type, DisplayType::ToBeDeleted);
    EXPECT_EQ(c1.volumes[1].offset, 10 * GB);
    EXPECT_EQ(c1.volumes[2].display_type, DisplayType::Unknown);
    EXPECT_EQ(c1.volumes[2].offset, 10 * GB);
}

TEST_F(MappingDisplay, ReplaceInPlaceOrInsertBefore) {
    // Replacing swaps the local Data row for the restored one, so there are still three rows.
    ASSERT_EQ(dmm().restoreAPFSVolume(remoteData, "disk1", true, true), 0);
    auto c1 = byId(dmm().generateMappingDiskLayout(), "disk1");
    ASSERT_EQ(c1.volumes.size(), 3u);
    EXPECT_EQ(c1.volumes[1].display_type, DisplayType::ToBeRestored);
    EXPECT_EQ(c1.volumes[1].volume_or_vg.volume.used_size, 25 * GB);
    EXPECT_EQ(c1.volumes[1].container_identifier, "disk1");
    EXPECT_EQ(c1.volumes[1].offset, 10 * GB);

    // Turned into a new volume, the restored Data no longer displaces the local one, so there are
    // four rows. It goes in front at 10 GB and pushes the local row to 10 + 25 = 35 GB.
    ASSERT_EQ(dmm().mappingSplitToNewVolumes(), 0);
    c1 = byId(dmm().generateMappingDiskLayout(), "disk1");
    ASSERT_EQ(c1.volumes.size(), 4u);
    EXPECT_EQ(c1.volumes[1].display_type, DisplayType::ToBeRestored);
    EXPECT_EQ(c1.volumes[1].offset, 10 * GB);
    EXPECT_EQ(c1.volumes[2].display_type, DisplayType::Existed);
    EXPECT_EQ(c1.volumes[2].offset, 35 * GB);  // grown by the new volume's size
}

TEST_F(MappingDisplay, GroupsGoLastAndSystemGroupTakesBootPlace) {
    const APFSVolumeGroup& rg = remote.apfs_containers.at(6).apfs_volume_groups[1];
    const APFSVolumeGroup& rb = remote.apfs_containers.at(6).apfs_volume_groups[0];
    ASSERT_EQ(dmm().restoreAPFSVG(rg, "disk2", true), 0);
    // No container is named for the boot group; its row must still land in disk1, in the place of
    // the local boot group.
    ASSERT_EQ(dmm().restoreVGBoot(rb, true), 0);
    const auto l = dmm().generateMappingDiskLayout();
    const auto& c2 = byId(l, "disk2");
    ASSERT_EQ(c2.volumes.size(), 2u);
    EXPECT_EQ(c2.volumes.back().display_type, DisplayType::ToBeRestored);
    EXPECT_EQ(c2.volumes.back().volume_or_vg.vg.uuid, "RG");
    EXPECT_EQ(c2.volumes.back().offset, 30 * GB);
    const auto& c1 = byId(l, "disk1");
    EXPECT_EQ(c1.volumes[0].display_type, DisplayType::ToBeRestored);
    EXPECT_EQ(c1.volumes[0].volume_or_vg.vg.uuid, "RB");
    EXPECT_EQ(c1.volumes[0].container_identifier, "disk1");

    const auto source = dmm().generateSourceDiskLayout();
    ASSERT_EQ(source.size(), 1u);
    EXPECT_EQ(source[0].physical_disk_number, 1);
    ASSERT_EQ(source[0].volumes.size(), 4u);
    for (const auto& r : source[0].volumes)
        EXPECT_EQ(r.display_type, DisplayType::Source);
    EXPECT_EQ(source[0].volumes[0].volume_or_vg.vg.uuid, "RB");
    EXPECT_EQ(source[0].volumes[0].container_identifier, "");  // planned through restore_system only
    EXPECT_EQ(source[0].volumes[1].container_identifier, "disk2");
    EXPECT_EQ(source[0].volumes[2].container_identifier, "");  // not planned
    EXPECT_EQ(source[0].volumes[2].offset, 0u);
}

TEST(MappingDisplayOrder, PhysicalDiskFirst) {
    DiskLayout local = layout({container(3, 100 * GB, {}, {}, /*physical=*/1), container(7, 100 * GB, {}, {}, 0),
                               container(5, 100 * GB, {}, {}, 0), container(4, 100 * GB, {}, {}, 1)});
    local.apfs_containers.at(5).physical_stores.clear();  // no store: its own disk number
    dmm().initialize(local, DiskLayout());
    const auto l = dmm().generateMappingDiskLayout();
    std::vector<std::string> order;
    for (const auto& c : l)
        order.push_back(c.identifier);
    // Disk7 lies on physical disk 0; disk3 and disk4 share physical disk 1 and come lower number
    // first; disk5 counts as 5 and so goes last.
    EXPECT_EQ(order, (std::vector<std::string>{"disk7", "disk3", "disk4", "disk5"}));
}

struct PhysicalCase {
    const char* store;
    int expected;
};

class PhysicalDiskNumber : public ::testing::TestWithParam<PhysicalCase> {};

TEST_P(PhysicalDiskNumber, FromFirstStore) {
    // The container's own number is 9, so a 9 in the table means the store name gave no usable
    // number: none at all, extra characters in it, or one too large for an int.
    APFSContainer c = container(9, GB, {}, {});
    c.physical_stores[0].identifier = GetParam().store;
    EXPECT_EQ(Recovery::physicalDiskNumber(c), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PhysicalDiskNumber,
                         ::testing::Values(PhysicalCase{"disk0s2", 0}, PhysicalCase{"disk12s3", 12},
                                           PhysicalCase{"disk4s1s2", 9},  // digits "4s1": not a number
                                           PhysicalCase{"disk", 9}, PhysicalCase{"", 9}, PhysicalCase{"disks2", 9},
                                           PhysicalCase{"disk99999999999s1", 9}));

TEST(VolumeOrVGDiskNumber, VolumeOrSystemMember) {
    VolumeOrVG item;
    item.isVolume = true;
    item.volume = volume("V", "V", 4, 1, 1);
    EXPECT_EQ(item.getDiskNumber(), 4);
    item.isVolume = false;
    // A group answers with its system member, here index 1 on disk 6, and not with its first
    // member on disk 2. Without a system index the answer is -1.
    item.vg = group("G", false, {volume("D", "D", 2, 1, 1), volume("S", "S", 6, 2, 1)}, 1);
    EXPECT_EQ(item.getDiskNumber(), 6);
    item.vg.system_volume_idx = -1;
    EXPECT_EQ(item.getDiskNumber(), -1);
}

}  // namespace
