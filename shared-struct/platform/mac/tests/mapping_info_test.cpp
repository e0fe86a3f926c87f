/*
 * Exercises the restore plan: its defaults, the reading of its flags, the key order of its two
 * maps, a round trip through text and the refusal of unreadable elements. vol(), group() and
 * target() build small records, and parse() turns literal text into the JSON that the plan's
 * reader takes. Tests that read twice into one plan rely on fromJson clearing it first.
 */
#include "shared-struct/platform/mac/mapping-info.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << err;
    return v;
}

VolumeInfo vol(const std::string& alias, const std::string& uuid) {
    VolumeInfo v;
    v.alias_name = alias;
    v.volume_name = uuid;
    return v;
}

APFSVolumeGroup group(const std::string& system_alias, const std::string& uuid) {
    APFSVolumeGroup g;
    g.uuid = uuid;
    // With an empty alias the group gets no volumes and keeps its default index, which gives the
    // ordering tests a group without a system volume.
    if (!system_alias.empty()) {
        g.apfs_volumes.push_back(vol(system_alias, uuid + "-S"));
        g.system_volume_idx = 0;
    }
    return g;
}

TargetInfo target(const std::string& container, uint64_t size, bool replace = false) {
    TargetInfo t;
    t.container_identifier = container;
    t.restored_size = size;
    t.replace = replace;
    // The braces fill volume_identifier and then previous_size, so this depends on the field order
    // of ReplaceInfo.
    if (replace) t.replace_info = {"disk3s5", 99};
    return t;
}

TEST(MappingInfo, EmptyPlan) {
    MappingInfo plan;
    ASSERT_TRUE(plan.fromJson(parse("{}")));
    EXPECT_FALSE(plan.restore_system);
    EXPECT_FALSE(plan.apfs_only);
    // The default has to be -1, since 0 would point at the first volume.
    EXPECT_EQ(plan.system_vg.system_volume_idx, -1);
    EXPECT_EQ(plan.system_vg.data_volume_idx, -1);
    Json::Value v = plan.toJson();
    // Two flags, system_vg and five collections; all are written even when empty.
    EXPECT_EQ(v.size(), 8u);
    for (const char* key : {"asr_volumes", "asr_vgs", "remove_volumes", "remove_vgs"}) {
        EXPECT_TRUE(v[key].isArray()) << key;
        EXPECT_EQ(v[key].size(), 0u) << key;
    }
    EXPECT_TRUE(v["container_size_map"].isObject());
    EXPECT_EQ(v["container_size_map"].size(), 0u);
    EXPECT_EQ(v["system_vg"]["system_volume_idx"], -1);
    EXPECT_EQ(v["system_vg"]["data_volume_idx"], -1);
}

TEST(MappingInfo, FlagConversions) {
    MappingInfo plan;
    ASSERT_TRUE(plan.fromJson(parse(R"({"apfs_only": "true", "restore_system": 1})")));
    EXPECT_FALSE(plan.apfs_only);
    EXPECT_TRUE(plan.restore_system);
    // The first read left restore_system true, so false afterwards shows that the plan was cleared
    // and "yes" was skipped. An object in place of the asr_vgs array is passed over without an
    // error.
    ASSERT_TRUE(plan.fromJson(parse(R"({"apfs_only": true, "restore_system": "yes", "asr_vgs": {"a": 1}})")));
    EXPECT_TRUE(plan.apfs_only);
    EXPECT_FALSE(plan.restore_system);
    EXPECT_TRUE(plan.asr_vgs.empty());
}

TEST(MappingInfo, RepeatedEntryKeepsFirstVolumeAndLastTarget) {
    MappingInfo plan;
    ASSERT_TRUE(plan.fromJson(parse(R"({"asr_volumes": [
      {"alias_name": "Data", "volume_name": "A1", "device_name": "first",
       "target_info": {"container_identifier": "disk3"}},
      {"alias_name": "Data", "volume_name": "A1", "device_name": "second",
       "target_info": {"container_identifier": "disk5"}}]})")));
    ASSERT_EQ(plan.asr_volumes.size(), 1u);
    // device_name plays no part in the ordering, so the second element finds the first one's key.
    // The map keeps that key and only the target is overwritten.
    EXPECT_EQ(plan.asr_volumes.begin()->first.device_name, "first");
    EXPECT_EQ(plan.asr_volumes.begin()->second.container_identifier, "disk5");
}

TEST(MappingInfo, PairsThatConcatenateAlikeStayApart) {
    Comparer less;
    // The two flags are the expected results of less in each direction; both false means that the
    // map treats the pair as one key. In the first case both texts join to "DataA1", yet "Dat" is
    // a prefix of "Data" and sorts first.
    struct Case {
        VolumeInfo a, b;
        bool a_first, b_first;
    } cases[] = {
        {vol("Data", "A1"), vol("Dat", "aA1"), false, true},
        {vol("Data", "A1"), vol("Data", "A1"), false, false},
        {vol("", "X"), vol("A", ""), true, false},
        {vol("\xc3\xa9", "1"), vol("z", "1"), false, true},  // bytes compare unsigned
    };
    for (const auto& c : cases) {
        EXPECT_EQ(less(c.a, c.b), c.a_first) << c.a.alias_name << "|" << c.b.alias_name;
        EXPECT_EQ(less(c.b, c.a), c.b_first) << c.a.alias_name << "|" << c.b.alias_name;
    }
    MappingInfo plan;
    plan.asr_volumes[vol("Data", "A1")] = target("disk3", 1);
    plan.asr_volumes[vol("Dat", "aA1")] = target("disk4", 2);
    EXPECT_EQ(plan.asr_volumes.size(), 2u);
    // Joined, both would read "MachA"; as pairs they stay two entries.
    plan.asr_vgs[group("Mac", "hA")] = target("disk3", 1);
    plan.asr_vgs[group("Mach", "A")] = target("disk4", 2);
    EXPECT_EQ(plan.asr_vgs.size(), 2u);
    // The alias decides before the uuid is looked at, so "ZZ" against "A" does not matter.
    EXPECT_TRUE(less(group("Mac", "ZZ"), group("Mach", "A")));
}

TEST(MappingInfo, GroupWithoutSystemVolumeOrdersByUuid) {
    MappingInfo plan;
    plan.asr_vgs[group("", "B")] = target("disk3", 1);
    plan.asr_vgs[group("", "A")] = target("disk3", 2);
    plan.asr_vgs[group("Macintosh HD", "0")] = target("disk4", 3);
    APFSVolumeGroup broken = group("X", "C");
    broken.system_volume_idx = 5;  // out of range: treated as no system volume
    plan.asr_vgs[broken] = target("disk3", 4);
    std::vector<std::string> order;
    for (const auto& [g, t] : plan.asr_vgs)
        order.push_back(g.uuid);
    // A, B and C have no usable alias and sort by uuid at the front. "0" is the smallest uuid but
    // comes last, because its group has a name.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "0"}));
}

TEST(MappingInfo, MissingTargetGivesDefault) {
    MappingInfo plan;
    ASSERT_TRUE(plan.fromJson(parse(R"({"asr_vgs": [{"uuid": "G"}]})")));
    ASSERT_EQ(plan.asr_vgs.size(), 1u);
    EXPECT_EQ(plan.asr_vgs.begin()->second, TargetInfo());
}

TEST(MappingInfo, RoundTripThroughText) {
    MappingInfo plan;
    plan.restore_system = true;
    plan.apfs_only = true;
    plan.system_vg = group("Macintosh HD", "SYS");
    plan.asr_volumes[vol("Data", "A1")] = target("disk3", 10, true);
    plan.asr_volumes[vol("Backup", "B2")] = target("disk4", 20);
    plan.asr_vgs[group("Other HD", "G1")] = target("disk3", 30);
    plan.asr_vgs[group("", "G0")] = target("disk5", 40, true);
    // The largest value that fits, which a signed or floating-point step would change; the 0 below
    // shows that an empty size is still written.
    plan.container_size_map["C1"] = 18446744073709551615ull;
    plan.container_size_map["C2"] = 0;
    plan.remove_volumes = {vol("Old", "O1"), vol("Older", "O2")};
    plan.remove_vgs = {group("Gone", "RG")};

    MappingInfo back;
    ASSERT_TRUE(back.fromString(plan.toString()));
    // MappingInfo has no equality operator, so the plans are compared through their JSON.
    EXPECT_EQ(back.toJson(), plan.toJson());
    // G0 has no system volume and therefore sorts ahead of "Other HD".
    EXPECT_EQ(back.asr_vgs.begin()->first.uuid, "G0");
    EXPECT_EQ(back.container_size_map.at("C1"), 18446744073709551615ull);
    // A key built from alias and uuid alone is enough to find the entry.
    EXPECT_EQ(back.asr_volumes.at(vol("Data", "A1")).replace_info.volume_identifier, "disk3s5");
    MappingInfo copy = back;
    EXPECT_EQ(copy.toJson(), plan.toJson());
}

TEST(MappingInfo, UnreadableElementsAreRefused) {
    // Valid JSON throughout, so each refusal comes from fromJson and not from the parser. The
    // texts cover negative sizes, elements that are not records, and bad values nested in a
    // volume, a target or its replace_info.
    const char* bad[] = {
        R"({"asr_volumes": [{"used_size": -1}]})",
        R"({"asr_volumes": [42]})",
        R"({"asr_vgs": [{"apfs_volumes": [{"alias_name": {}}]}]})",
        R"({"asr_vgs": [{"target_info": {"restored_size": "big"}}]})",
        R"({"asr_vgs": [{"target_info": {"replace_info": []}}]})",
        R"({"system_vg": {"system_volume_idx": "0"}})",
        R"({"container_size_map": {"C": -3}})",
        R"({"remove_vgs": [null, "x"]})",
        R"([])",
    };
    for (const char* text : bad) {
        MappingInfo plan;
        EXPECT_FALSE(plan.fromJson(parse(text))) << text;
    }
    MappingInfo plan;
    // These two fail earlier, in the parse step of fromString; empty text is not a JSON document
    // either.
    EXPECT_FALSE(plan.fromString("{not json"));
    EXPECT_FALSE(plan.fromString(""));
}

}  // namespace
