/*
 * Checks that a device mapping survives a trip through JSON, that missing keys are accepted and
 * that malformed elements are refused.
 */
#include "shared-struct/platform/mac/device-mapping.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceMappingMap, RoundTrip) {
    DeviceMappingMap map;
    ImageMapping image;
    image.image_name = "disk0.img";
    image.device_mapping.push_back({"disk1s1", "disk4s1", true});
    map.image_mappings.push_back(image);
    Json::Value v = map.toJson();
    ASSERT_EQ(v["image_mappings"].size(), 1u);
    EXPECT_EQ(v["image_mappings"][0]["image_name"], "disk0.img");
    ASSERT_EQ(v["image_mappings"][0]["device_mapping"].size(), 1u);
    EXPECT_EQ(v["image_mappings"][0]["device_mapping"][0]["destination"], "disk4s1");
    DeviceMappingMap back;
    // Leftover entries show that reading replaces the list: were the one image appended, there
    // would be four and the comparison would fail.
    back.image_mappings.resize(3);
    ASSERT_TRUE(back.fromJson(v));
    EXPECT_EQ(back, map);
}

TEST(DeviceMappingMap, MissingAndBadInput) {
    DeviceMappingMap map;
    map.image_mappings.resize(2);
    EXPECT_TRUE(map.fromJson(Json::Value(Json::objectValue)));
    EXPECT_TRUE(map.image_mappings.empty());
    EXPECT_TRUE(ImageMapping().toJson()["device_mapping"].isArray());
    Json::Value bad(Json::objectValue);
    bad["image_mappings"].append("x");
    EXPECT_FALSE(map.fromJson(bad));
    Json::Value bad2(Json::objectValue);
    // Indexing creates the arrays and objects on the way, giving one image with one mapping whose
    // success is text without a boolean meaning.
    bad2["image_mappings"][0]["device_mapping"][0]["success"] = "maybe";
    EXPECT_FALSE(map.fromJson(bad2));
    EXPECT_FALSE(map.fromJson(Json::Value(3)));
}

}  // namespace
