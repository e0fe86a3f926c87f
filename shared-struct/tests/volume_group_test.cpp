/*
 * Checks that volume groups survive a trip through JSON, that the list class replaces and
 * deep-copies its content, and that lookup by physical volume skips unnamed groups. A builder
 * makes groups that differ only in name and physical volumes, so each case states just what
 * matters to it.
 */
#include "shared-struct/volume-group.h"

#include <gtest/gtest.h>

namespace {

VolumeGroup sample(const std::string& name, const std::vector<std::string>& pvs) {
    VolumeGroup g;
    g.name = name;
    g.uuid = "U-" + name;
    // A negative extent size shows that the signed fields keep their sign, while the total of
    // 5000000000 does not fit in 32 bits.
    g.extent_size = -4;
    g.mda_size = 1048576;
    g.total_size = 5000000000ull;
    for (const auto& pv : pvs)
        g.physical_volumes.push_back({pv, "P-" + pv, 1ull << 40});
    g.logical_volumes.push_back({"root", "L1", "ext4", 123});
    return g;
}

TEST(VolumeGroup, RoundTrip) {
    VolumeGroup g = sample("vg0", {"/dev/sda2", "/dev/sdb1"});
    VolumeGroup back;
    // Four stale entries are planted first; fromJson has to drop them or the comparison with two
    // entries fails.
    back.physical_volumes.resize(4);
    ASSERT_TRUE(back.fromJson(g.toJson()));
    EXPECT_EQ(back, g);
    Json::Value v = g.toJson();
    EXPECT_TRUE(v["total_size"].isUInt64());
    EXPECT_EQ(v["logical_volumes"][0]["file_system"], "ext4");
}

TEST(VolumeGroupList, JsonCopyAndClear) {
    VolumeGroupList list;
    ASSERT_TRUE(list.fromJson(Json::Value(Json::arrayValue)));
    EXPECT_TRUE(list.getList().empty());
    EXPECT_TRUE(list.toJson().isArray());
    EXPECT_EQ(list.toJson().size(), 0u);

    Json::Value array(Json::arrayValue);
    array.append(sample("a", {"p1"}).toJson());
    array.append(sample("b", {"p2"}).toJson());
    ASSERT_TRUE(list.fromJson(array));
    ASSERT_TRUE(list.fromJson(array));  // replaces, does not append
    ASSERT_EQ(list.getList().size(), 2u);
    VolumeGroupList copy(list);
    VolumeGroupList assigned;
    assigned = list;
    const VolumeGroupList& self = assigned;  // assigned to itself
    assigned = self;
    // The source is emptied after copying. Both copies must still hold two groups, which would
    // fail if they shared storage with it.
    list.clear();
    EXPECT_TRUE(list.getList().empty());
    EXPECT_EQ(copy.toJson(), array);
    EXPECT_EQ(assigned.toJson(), array);
    copy.dump();

    Json::Value bad(Json::arrayValue);
    bad.append("x");
    EXPECT_FALSE(list.fromJson(bad));
    Json::Value bad_size(Json::arrayValue);
    // Indexing a missing element creates it, so this is one group whose only member is a negative
    // size, which an unsigned field cannot take.
    bad_size[0]["total_size"] = -1;
    EXPECT_FALSE(list.fromJson(bad_size));
}

TEST(VolumeGroup, NameByPhysicalVolume) {
    // The unnamed group comes first and lists "pv" too, yet the answer is "first", the earliest
    // group that has a name.
    std::vector<VolumeGroup> groups = {sample("", {"pv"}), sample("first", {"x", "pv"}), sample("second", {"pv"})};
    EXPECT_EQ(getVGNameByPV(groups, "pv"), "first");
    EXPECT_EQ(getVGNameByPV(groups, "x"), "first");
    EXPECT_EQ(getVGNameByPV(groups, "none"), "");
    EXPECT_EQ(getVGNameByPV({}, "pv"), "");
}

}  // namespace
