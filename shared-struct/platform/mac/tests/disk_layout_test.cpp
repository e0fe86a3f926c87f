/*
 * Exercises the disk layout records and their JSON form: key counts of default records, a round
 * trip through text, container keys, refusal of bad values, and lookups on layouts and volume
 * groups. sampleLayout() builds on volume() and feeds the tests that need a populated layout,
 * while parse() turns literal text into the JSON tree the readers take. The tests share no state,
 * so they can run in any order.
 */
#include "shared-struct/platform/mac/disk-layout.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    // ASSERT_TRUE would not compile in a function that returns a value. After a bad text the test
    // is marked failed with err but goes on with whatever v holds.
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err;
    return v;
}

VolumeInfo volume(const std::string& alias, const std::string& uuid, int part, int role) {
    VolumeInfo v;
    v.alias_name = alias;
    v.volume_name = uuid;
    v.disk_number = 3;
    v.partition_number = part;
    v.device_name = "disk3s" + std::to_string(part);
    v.role = role;
    // Scales with the partition: 5000000000 for part 1 and 10000000000 for part 2, both beyond 32
    // bits. Later tests check the second value and the sum.
    v.used_size = 5000000000ull * part;
    // Deliberately different from used_size, so a reader that copied used_size over it would show
    // up in the round trip.
    v.actual_used_size = 17;
    v.quota = 1;
    v.reserve = 2;
    v.file_system = "APFS";
    v.snapshot_id = "snap";
    v.target_volume_uuid = "T";
    v.target_partition_number = 4;
    return v;
}

DiskLayout sampleLayout() {
    DiskLayout layout;
    layout.arch = "arm";
    layout.apfs_only = true;
    // As text "10" sorts before "2", as numbers 2 comes first, so the order of the map after a
    // round trip shows whether its keys became integers again.
    for (int number : {2, 10}) {
        APFSContainer c;
        c.disk_number = number;
        c.identifier = "disk" + std::to_string(number);
        c.uuid = "C" + std::to_string(number);
        c.block_size = 4096;
        c.bus_protocol = "PCI-Express";
        c.media_name = "AppleAPFSMedia";
        // The largest unsigned 64-bit value, which a signed or floating-point step on the way
        // would spoil.
        c.total_size = 18446744073709551615ull;
        c.used_size = 12345;
        c.physical_stores.push_back({"disk0s2", "P", 994662584320ull});
        c.apfs_volumes.push_back(volume("Extra", "V4", 4, 0));
        APFSVolumeGroup g;
        g.uuid = "G";
        g.image_name = "C_G.img";
        g.is_boot_volume_group = true;
        g.apfs_volumes = {volume("Macintosh HD", "V1", 1, 1), volume("Data", "V2", 2, 2)};
        g.system_volume_idx = 0;
        c.apfs_volume_groups.push_back(g);
        layout.apfs_containers[number] = c;
    }
    MacDiskImage image;
    image.disk_number = 0;
    image.content = "GUID_partition_scheme";
    image.size = 100;
    image.block_size = 512;
    // The gap covers 0 to 40 and the partition 40 to 100, which together fill the image's size of
    // 100.
    MacDiskInterval gap;
    gap.disk_end = 40;
    gap.size = 40;
    MacDiskInterval part;
    // Matches the physical store named by both containers; ContainerNormality depends on this
    // link.
    part.identifier = "disk0s2";
    part.content = "Apple_APFS";
    part.file_system = "APFSPhysicalStores";
    part.block_size = 512;
    part.disk_start = 40;
    part.disk_end = 100;
    part.size = 60;
    part.is_primary_partition = true;
    image.disk_intervals = {gap, part};
    layout.disk_images.push_back(image);
    return layout;
}

TEST(DiskLayoutJson, EmptyLayoutHasOnlyArchAndFlag) {
    Json::Value v = diskLayoutToJson(DiskLayout());
    // Comparing the whole list also proves that empty containers and images are left out, not
    // written as empty values.
    EXPECT_EQ(v.getMemberNames(), (std::vector<std::string>{"apfs_only", "arch"}));
}

TEST(DiskLayoutJson, EmptyContainerWritesEveryKey) {
    Json::Value v = APFSContainer().toJson();
    // The counts pin the format: a key added to or dropped from a writer fails here even if no
    // reader minds.
    EXPECT_EQ(v.size(), 11u);
    for (const char* key : {"apfs_volumes", "apfs_volume_groups", "physical_stores"}) {
        EXPECT_TRUE(v[key].isArray()) << key;
        EXPECT_EQ(v[key].size(), 0u) << key;
    }
    EXPECT_EQ(VolumeInfo().toJson().size(), 18u);
    EXPECT_EQ(APFSVolumeGroup().toJson().size(), 8u);
    EXPECT_EQ(MacDiskInterval().toJson().size(), 11u);
    EXPECT_EQ(MacDiskImage().toJson().size(), 7u);
}

TEST(DiskLayoutJson, RoundTripKeepsEveryField) {
    DiskLayout layout = sampleLayout();
    Json::Value v = diskLayoutToJson(layout);
    EXPECT_TRUE(v["apfs_containers"].isMember("2"));
    EXPECT_TRUE(v["apfs_containers"].isMember("10"));
    Json::StreamWriterBuilder w;
    DiskLayout back;
    ASSERT_EQ(jsonToDiskLayout(parse(Json::writeString(w, v)), back), 0);
    // Both sides come from the same writer because JsonCpp tells signed from unsigned numbers when
    // comparing, and parsing gives small numbers as signed. A field that the writer left out would
    // go unnoticed.
    EXPECT_EQ(diskLayoutToJson(back), v);
    ASSERT_EQ(back.apfs_containers.size(), 2u);
    EXPECT_EQ(back.apfs_containers.begin()->first, 2);
    EXPECT_EQ(back.apfs_containers.rbegin()->first, 10);
    EXPECT_EQ(back.apfs_containers[10].total_size, 18446744073709551615ull);
    // Index 1 is "Data" with part 2, hence 2 * 5000000000.
    EXPECT_EQ(back.apfs_containers[2].apfs_volume_groups[0].apfs_volumes[1].used_size, 10000000000ull);
    EXPECT_TRUE(back.apfs_only);
}

TEST(DiskLayoutJson, ContainerKeysComeFromMemberNames) {
    DiskLayout l = jsonToDiskLayout(parse(
        R"({"apfs_containers": {"07": {"disk_number": 3}, "abc": {}, "10": {}}, "apfs_only": 1, "arch": "x64"})"));
    ASSERT_EQ(l.apfs_containers.size(), 3u);
    // The map key comes from the member name, "07" giving 7 and "abc" giving 0, while disk_number
    // keeps the 3 read from the record.
    EXPECT_EQ(l.apfs_containers.count(7), 1u);
    EXPECT_EQ(l.apfs_containers[7].disk_number, 3);
    EXPECT_EQ(l.apfs_containers.count(0), 1u);
    EXPECT_EQ(l.apfs_containers[0].disk_number, 0);  // a missing key reads 0, not the default
    EXPECT_EQ(l.apfs_containers[0].block_size, 0);
    // The number 1 is not accepted as true for this flag.
    EXPECT_FALSE(l.apfs_only);
    EXPECT_EQ(l.arch, "x64");
}

TEST(DiskLayoutJson, VolumeReaderRules) {
    VolumeInfo v;
    ASSERT_TRUE(v.fromJson(parse(R"({"used_size": 42})")));
    // Without a key of its own the actual size falls back to used_size. The second volume shows
    // that an explicit 0 counts as present and is kept.
    EXPECT_EQ(v.actual_used_size, 42u);
    EXPECT_EQ(v.partition_number, 0);
    VolumeInfo w;
    ASSERT_TRUE(w.fromJson(parse(R"({"used_size": 42, "actual_used_size": 0})")));
    EXPECT_EQ(w.actual_used_size, 0u);
}

TEST(DiskLayoutJson, BadInputIsRefusedWithoutThrowing) {
    // All of these are valid JSON, so parse() accepts them and the refusal comes from the reader.
    // They put the bad value at different depths, from the top-level arch down to a role inside a
    // grouped volume.
    const char* bad[] = {
        R"({"apfs_containers": {"1": {"disk_number": "three"}}})",
        R"({"apfs_containers": {"1": {"total_size": -5}}})",
        R"({"apfs_containers": {"1": {"apfs_volumes": [17]}}})",
        R"({"apfs_containers": {"1": {"apfs_volume_groups": [{"apfs_volumes": [{"role": {}}]}]}}})",
        R"({"disk_images": [{"disk_intervals": [{"size": "big"}]}]})",
        R"({"disk_images": [{"is_mbr": "yes"}]})",
        R"({"arch": ["x"]})",
        R"([1, 2])",
        R"("text")",
    };
    for (const char* text : bad) {
        DiskLayout out;
        EXPECT_EQ(jsonToDiskLayout(parse(text), out), -1) << text;
        // The overload without an output argument has no error code to return; a refused text
        // shows only as an empty layout.
        DiskLayout l = jsonToDiskLayout(parse(text));
        EXPECT_TRUE(l.apfs_containers.empty() && l.disk_images.empty()) << text;
    }
    DiskLayout ok;
    // Null reads as a layout with no keys. Lists of the wrong kind at the top level are skipped,
    // unlike a bad element inside a list.
    EXPECT_EQ(jsonToDiskLayout(Json::Value(), ok), 0);
    EXPECT_EQ(jsonToDiskLayout(parse(R"({"disk_images": 5, "apfs_containers": [1]})"), ok), 0);
    EXPECT_TRUE(ok.disk_images.empty());
}

TEST(DiskLayout, ContainerNormality) {
    DiskLayout layout = sampleLayout();
    APFSContainer c = layout.apfs_containers[2];
    EXPECT_TRUE(layout.isContainerNormalAPFS(c));
    c.physical_stores.push_back({"disk9s9", "", 0});  // not listed anywhere
    EXPECT_TRUE(layout.isContainerNormalAPFS(c));
    EXPECT_TRUE(layout.isContainerNormalAPFS(APFSContainer()));
    for (const char* content : {"Apple_APFS_ISC", "Apple_APFS_Recovery"}) {
        // Each round changes a fresh copy. Interval 1 is disk0s2, the partition behind the
        // container, so its content alone turns the answer to false.
        DiskLayout special = layout;
        special.disk_images[0].disk_intervals[1].content = content;
        EXPECT_FALSE(special.isContainerNormalAPFS(c)) << content;
    }
}

TEST(APFSVolumeGroup, SystemGettersGuardTheIndex) {
    APFSVolumeGroup g;
    g.apfs_volumes = {volume("Macintosh HD", "V1", 1, 1), volume("Data", "V2", 2, 2)};
    struct Case {
        int idx;
        bool found;
        std::string alias;
    } cases[] = {{0, true, "Macintosh HD"}, {1, true, "Data"}, {-1, false, ""}, {2, false, ""}, {-7, false, ""}};
    // The indexes cover both volumes, the unset -1, one past the end and a far negative value.
    for (const auto& c : cases) {
        g.system_volume_idx = c.idx;
        VolumeInfo out;
        EXPECT_EQ(g.getSystemAPFSVolume(out), c.found) << c.idx;
        EXPECT_EQ(g.getSystemAliasName(), c.alias) << c.idx;
        EXPECT_EQ(g.getSystemIdentifier().empty(), !c.found) << c.idx;
    }
    // The sum 5000000000 + 10000000000 does not depend on the system index, which is still -7 from
    // the last case.
    EXPECT_EQ(g.getUsedSize(), 15000000000ull);
    APFSVolumeGroup other;
    other.uuid = g.uuid;
    // Groups are compared by uuid and not by content: other has no volumes and g has two.
    EXPECT_TRUE(other == g);
    EXPECT_TRUE(volume("a", "V1", 1, 0) == volume("b", "V1", 9, 1));
    EXPECT_TRUE(compareVolume(volume("a", "x", 1, 0), volume("a", "x", 2, 0)));
    // A volume must not come before its equal, as sorting needs a strict order.
    EXPECT_FALSE(compareVolume(volume("a", "x", 2, 0), volume("a", "x", 2, 0)));
}

}  // namespace
