/*
 * Pins down the JSON form of DeviceSpec and how it is saved to and loaded from a file. One builder
 * supplies a filled record; the tests send it through toJson and fromJson, or through save and
 * load, and compare whole JSON trees so that a lost field shows up anywhere in the record. Other
 * cases feed hand-written JSON to fix how missing keys, badly typed values and unreadable files
 * are treated. The file cases share a fixture that gives each test its own temporary folder.
 */
#include "shared-struct/device-spec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testbed/support/temp-root.h"

namespace {

class DeviceSpecFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no case runs without
        // a usable folder.
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
    }
    std::string path(const char* name) const { return (m_dir / name).string(); }
    testbed::TempRoot m_tmp{"device-spec"};
    std::filesystem::path m_dir;
};

DeviceSpec sample() {
    DeviceSpec spec;
    spec.is_bootable = true;
    spec.cpu_number = 8;
    spec.memory_size = 16384;
    spec.mac_os_ver = "14.4";
    spec.snapshot_start_time = 1700000000123ull;
    spec.unsupported_volumes.push_back({"U1", "Boot Camp"});
    ImageSpec image;
    image.image_name = "C_G.img";
    image.length = 5000000000ull;
    // This is the largest 64-bit unsigned value, 2^64 - 1. A detour through a signed or floating
    // type would change it, and the round trip would then fail.
    image.used_length = 18446744073709551615ull;
    image.transfer_length_4k = 4096;
    image.apfs_only = true;
    spec.images.push_back(image);
    VolumeGroup group;
    group.name = "vg";
    spec.volume_groups.push_back(group);
    VolumeMountPath mount;
    mount.mount_path = "/Volumes/Data";
    mount.offset = 20480;
    mount.length = 5000000000ull;
    mount.is_system = true;
    spec.mount_map["/Volumes/Data"] = mount;
    APFSContainer c;
    c.disk_number = 3;
    c.identifier = "disk3";
    spec.disk_layout.apfs_containers[3] = c;
    spec.disk_layout.arch = "arm";
    return spec;
}

TEST(DeviceSpec, JsonForm) {
    Json::Value empty = DeviceSpec().toJson();
    // An empty image list leaves its key out, while the two lists checked next are written as
    // empty arrays.
    EXPECT_FALSE(empty.isMember("images"));
    EXPECT_TRUE(empty["volume_groups"].isArray());
    EXPECT_TRUE(empty["unsupported_volumes"].isArray());
    Json::Value v = sample().toJson();
    // 64-bit lengths and times are written as decimal text, not as JSON numbers.
    EXPECT_EQ(v["images"][0]["length"], "5000000000");
    EXPECT_EQ(v["snapshot_start_time"], "1700000000123");
    EXPECT_EQ(v["mount_map"]["/Volumes/Data"]["length"], "5000000000");
    DeviceSpec back;
    ASSERT_TRUE(back.fromJson(v));
    EXPECT_EQ(back.images[0].length, 5000000000ull);
    EXPECT_EQ(back.images[0].used_length, 18446744073709551615ull);
    EXPECT_EQ(back.toJson(), v);
}

TEST(DeviceSpec, OptionalImageKeysAndTextNumbers) {
    Json::Value v(Json::objectValue);
    v["images"][0]["image_name"] = "x";
    // Text is read up to its first non-digit: "12abc" gives 12 and "abc" gives 0, and neither
    // makes fromJson fail. The text "true" does not count as a boolean true.
    v["images"][0]["length"] = "12abc";
    v["images"][0]["used_length"] = "abc";
    v["images"][0]["apfs_only"] = "true";
    DeviceSpec spec;
    ASSERT_TRUE(spec.fromJson(v));
    ASSERT_EQ(spec.images.size(), 1u);
    EXPECT_EQ(spec.images[0].length, 12u);
    EXPECT_EQ(spec.images[0].used_length, 0u);
    EXPECT_EQ(spec.images[0].original_used_length, 0u);
    EXPECT_FALSE(spec.images[0].apfs_only);
}

TEST(DeviceSpec, MountMapNameStandsInForMissingPath) {
    Json::Value v(Json::objectValue);
    v["/Volumes/Data"]["device_name"] = "disk3s5";
    v["/Volumes/Other"]["mount_path"] = "/elsewhere";
    VolumeMountMap map = jsonToVolumeMountMap(v);
    EXPECT_EQ(map["/Volumes/Data"].mount_path, "/Volumes/Data");
    EXPECT_EQ(map["/Volumes/Data"].device_name, "disk3s5");
    EXPECT_EQ(map["/Volumes/Other"].mount_path, "/elsewhere");
    EXPECT_EQ(volumeMountMaptoJson(map)["/Volumes/Other"]["mount_path"], "/elsewhere");
}

TEST_F(DeviceSpecFile, SaveAndLoad) {
    DeviceSpec spec = sample();
    ASSERT_EQ(spec.save(path("spec.json")), 0);
    DeviceSpec loaded;
    ASSERT_EQ(loaded.load(path("spec.json")), 0);
    // The second load into the same object must replace the first; if it appended, the image count
    // below would be 2.
    ASSERT_EQ(loaded.load(path("spec.json")), 0);
    EXPECT_EQ(loaded.toJson(), spec.toJson());
    EXPECT_EQ(loaded.images.size(), 1u);
}

TEST_F(DeviceSpecFile, MissingOrBadFilesGiveDefaultsAndAnError) {
    DeviceSpec spec = sample();
    EXPECT_EQ(spec.load(path("missing.json")), -1);
    EXPECT_EQ(spec.toJson(), DeviceSpec().toJson());
    std::ofstream(path("bad.json")) << "{\"cpu_number\": ";
    // The record is filled again before the failing load, so equality with a default record proves
    // that old values were cleared.
    spec = sample();
    EXPECT_EQ(spec.load(path("bad.json")), -1);
    EXPECT_EQ(spec.toJson(), DeviceSpec().toJson());
    // The text is well-formed JSON, so this failure comes from the type of cpu_number and not from
    // the parser. The next file shows that a leading comment alone is accepted.
    std::ofstream(path("wrong.json")) << "// comment\n{\"cpu_number\": \"eight\"}";
    EXPECT_EQ(spec.load(path("wrong.json")), -1);
    std::ofstream(path("comment.json")) << "// comment\n{\"cpu_number\": 8}";
    EXPECT_EQ(spec.load(path("comment.json")), 0);
    EXPECT_EQ(spec.cpu_number, 8);
    EXPECT_EQ(sample().save(path("no-such-dir/spec.json")), -1);
}

}  // namespace
