/*
 * Checks how VolumeInfoManager turns the output of disk tools into a DiskLayout, using a simulated
 * Mac in place of the host. A JSON state describes disks, containers and failures; a SimulatedMac
 * is built from it, and initialize() then reads that Mac through the manager. The state has to be
 * in place before the manager asks for it, and the macOS number and architecture are passed in
 * separately through facts(). The golden tests compare whole layouts as JSON, while the Builder
 * tests look at single rules such as boot group, gaps between partitions and failing commands. The
 * last test calls one reader directly on a property list.
 */
#include "recovery-service/platform/volume-info-manager.h"

#include "recovery-service/cmd-runner/cmd-runner.h"
#include "testbed/support/simulated-mac.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

// Comparing parsed values makes spacing and key order in a golden file irrelevant.
Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

std::string styled(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    return Json::writeString(w, v) + "\n";
}

// Both lambdas capture by value, so the manager can call them after the arguments of this function
// are gone.
VolumeInfoManager::HostFacts facts(int major, const std::string& arch) {
    return {[major] { return major; }, [arch] { return arch; }};
}

std::string stateText(const std::string& name) {
    return testbed::SimulatedMac::sourceFile("testbed/mac/states/" + name + ".json");
}

// The name selects both the input state and the golden file, so a new case needs the two files
// under the same name.
struct GoldenCase {
    const char* name;
    int major;
    const char* arch;
};

class LayoutGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(LayoutGolden, BuilderMatchesGoldenAndRoundTrips) {
    const GoldenCase& c = GetParam();
    std::string state = stateText(c.name);
    ASSERT_FALSE(state.empty());
    testbed::SimulatedMac mac(state);
    ASSERT_TRUE(mac.ok()) << "fake tools missing in " << testbed::SimulatedMac::toolsDir();
    // The manager is created after the simulated Mac, whose tools it will run in initialize().
    VolumeInfoManager manager(facts(c.major, c.arch));
    ASSERT_EQ(manager.initialize(), 0);
    Json::Value layout = diskLayoutToJson(manager.getDiskLayout());
    // Paths in the layout contain the temporary root, which differs between runs; the golden files
    // hold ${ROOT} in its place.
    std::string text = testbed::replaceAll(styled(layout), mac.root(), "${ROOT}");

    const std::string golden = std::string("recovery-service/platform/tests/golden/") + c.name + ".layout.json";
    // This writes the golden file before the comparison below, so an update run accepts the
    // current layout and the difference has to be read in the changed file. TARV_SOURCE_DIR must
    // be set as well, since a std::string cannot be made from a null pointer.
    if (std::getenv("TARV_UPDATE_GOLDEN")) {
        std::ofstream(std::string(std::getenv("TARV_SOURCE_DIR")) + "/" + golden) << text;
    }
    EXPECT_EQ(parse(text), parse(testbed::SimulatedMac::sourceFile(golden))) << text;

    // The layout goes through text and back, with the real root still in its paths, to show that
    // the JSON form loses nothing that diskLayoutToJson() writes.
    DiskLayout back;
    ASSERT_EQ(jsonToDiskLayout(parse(styled(layout)), back), 0);
    // Both sides come from diskLayoutToJson(). Numbers parsed from text can get another integer
    // type in JsonCpp, and values of different types do not compare equal.
    EXPECT_EQ(diskLayoutToJson(back), layout);
}

INSTANTIATE_TEST_SUITE_P(SimulatedMacs, LayoutGolden,
                         ::testing::Values(GoldenCase{"apple-silicon", 5, "arm"}, GoldenCase{"intel", 1, "x64"},
                                           GoldenCase{"external-mbr", 5, "arm"},
                                           GoldenCase{"several-groups", 6, "arm"}),
                         [](const auto& info) {
                             // GoogleTest accepts just letters, digits and underscores in these
                             // names, so "apple-silicon" becomes "apple_silicon".
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

class Builder : public ::testing::Test {
protected:
    // The interval is static, not tied to one runner, so it stays in force for tests that run
    // later in the same process. A short one keeps the many tool runs of initialize() from adding
    // up to long waits.
    void SetUp() override { CmdRunner::setPollInterval(std::chrono::milliseconds(1)); }
};

TEST_F(Builder, AppleSiliconGroupsAndBoot) {
    testbed::SimulatedMac mac(stateText("apple-silicon"));
    ASSERT_TRUE(mac.ok());
    VolumeInfoManager manager(facts(5, "arm"));
    ASSERT_EQ(manager.initialize(), 0);
    DiskLayout layout = manager.getDiskLayout();
    ASSERT_EQ(layout.apfs_containers.size(), 3u);
    // The containers are keyed by disk number, not by position: there are three of them, and at(3)
    // is disk3.
    const APFSContainer& system = layout.apfs_containers.at(3);
    EXPECT_EQ(system.used_size, system.total_size);  // CapacityFree 0
    ASSERT_EQ(system.apfs_volume_groups.size(), 1u);
    const APFSVolumeGroup& group = system.apfs_volume_groups[0];
    EXPECT_TRUE(group.is_boot_volume_group);  // disk3s1s1 boots the group of disk3s1
    // The index counts within the group's own apfs_volumes, not within the volumes of the
    // container.
    EXPECT_EQ(group.system_volume_idx, 0);
    EXPECT_EQ(group.data_volume_idx, -1);
    // Volumes of one group share the image of the group, whereas a volume outside a group gets its
    // own image, named after container UUID and volume name as checked below.
    EXPECT_EQ(group.apfs_volumes[1].image_name, group.image_name);
    std::vector<std::string> standalone;
    // The container's own list holds the volumes that belong to no group, so the members of the
    // group above must not turn up here.
    for (const auto& v : system.apfs_volumes)
        standalone.push_back(v.device_name);
    EXPECT_EQ(standalone, (std::vector<std::string>{"disk3s2", "disk3s3", "disk3s6"}));
    EXPECT_EQ(system.apfs_volumes[0].image_name, system.uuid + "_" + system.apfs_volumes[0].volume_name + ".img");
    EXPECT_FALSE(layout.isContainerNormalAPFS(layout.apfs_containers.at(1)));
    EXPECT_FALSE(layout.isContainerNormalAPFS(layout.apfs_containers.at(2)));
    EXPECT_TRUE(layout.isContainerNormalAPFS(system));
    EXPECT_EQ(manager.getVolumeAliasByName("B1000000-0000-4000-8000-000000000035"), "Data");
    // A name that is not found comes back unchanged, so callers can show the result without
    // checking it first.
    EXPECT_EQ(manager.getVolumeAliasByName("unknown"), "unknown");
    // Nothing is expected of the output; the call shows that a complete layout can be dumped.
    manager.dump();
}

TEST_F(Builder, BootIdentifierByMacOSGeneration) {
    // A snapshot adds a second slice part to the device name. For 5, "disk3s1s1" is cut to
    // "disk3s1", but for 1 the same name is kept as it is. "disk1s1" with 14 shows that a name
    // with one slice part must not be shortened to "disk1".
    struct Case {
        const char* boot;
        int major;
        const char* expected;
    } cases[] = {{"disk3s1s1", 5, "disk3s1"},
                 {"disk3s5", 5, "disk3s5"},
                 {"disk1s1", 14, "disk1s1"},
                 {"disk1s3", 1, "disk1s3"},
                 {"disk3s1s1", 1, "disk3s1s1"}};
    testbed::SimulatedMac mac(stateText("apple-silicon"));
    ASSERT_TRUE(mac.ok());
    for (const auto& c : cases) {
        Json::Value state = mac.state();
        state["boot_device"] = c.boot;
        mac.setState(state);
        // A new manager for each case, so that nothing looked up for an earlier boot device can be
        // reused. getBootDiskIdentifier() is called here without initialize().
        VolumeInfoManager manager(facts(c.major, "arm"));
        EXPECT_EQ(manager.getBootDiskIdentifier(), c.expected) << c.boot;
    }
}

// A Mac booted from its live System volume (no snapshot), and one whose boot
// lookup names nothing of the layout: the group mounted at "/" and
// "/System/Volumes/Data" is the running system either way.
TEST_F(Builder, TheGroupMountedAsTheRunningSystemIsTheBootGroup) {
    // The running system of this state is in container 1 for both values, so the second one points
    // the lookup at the wrong disk.
    for (const char* boot : {"disk1s1", "disk3s1"}) {
        std::string text = testbed::SimulatedMac::sourceFile("testbed/demo/mac-state.json");
        ASSERT_FALSE(text.empty());
        testbed::SimulatedMac mac(text);
        ASSERT_TRUE(mac.ok());
        Json::Value state = mac.state();
        state["boot_device"] = boot;
        mac.setState(state);
        VolumeInfoManager manager(facts(14, "x64"));
        ASSERT_EQ(manager.initialize(), 0) << boot;
        const DiskLayout layout = manager.getDiskLayout();  // a copy: keep it while reading it
        const APFSContainer& system = layout.apfs_containers.at(1);
        ASSERT_EQ(system.apfs_volume_groups.size(), 1u);
        EXPECT_TRUE(system.apfs_volume_groups[0].is_boot_volume_group) << boot;
        // No group of container 3 may be marked, even when the boot device is given as disk3s1.
        for (const APFSVolumeGroup& group : layout.apfs_containers.at(3).apfs_volume_groups)
            EXPECT_FALSE(group.is_boot_volume_group);
    }
}

TEST_F(Builder, MountsAndBlockSizes) {
    testbed::SimulatedMac mac(stateText("external-mbr"));
    ASSERT_TRUE(mac.ok());
    VolumeInfoManager manager(facts(5, "arm"));
    ASSERT_EQ(manager.initialize(), 0);
    DiskLayout layout = manager.getDiskLayout();
    const APFSContainer& c = layout.apfs_containers.at(3);
    ASSERT_EQ(c.apfs_volumes.size(), 2u);
    EXPECT_EQ(c.apfs_volumes[0].alias_name, "Old Data");
    EXPECT_EQ(c.apfs_volumes[0].exclude_reason, 13);
    // The mount path includes the root of the simulated Mac, so it names a real place in the
    // temporary tree.
    EXPECT_EQ(c.apfs_volumes[0].mount_path, mac.root() + "/Volumes/Old Data");
    EXPECT_EQ(c.apfs_volumes[1].alias_name, "Archive");
    EXPECT_EQ(c.apfs_volumes[1].file_system, "APFS");
    // A volume with no mount path is still part of the layout, with its alias and file system
    // filled in.
    EXPECT_EQ(c.apfs_volumes[1].mount_path, "");
    EXPECT_EQ(c.apfs_volumes[1].exclude_reason, 0);
    EXPECT_EQ(c.apfs_volumes[1].role, 0);
}

TEST_F(Builder, MbrDiskIntervals) {
    testbed::SimulatedMac mac(stateText("external-mbr"));
    ASSERT_TRUE(mac.ok());
    VolumeInfoManager manager(facts(5, "arm"));
    ASSERT_EQ(manager.initialize(), 0);
    DiskLayout layout = manager.getDiskLayout();
    ASSERT_EQ(layout.disk_images.size(), 3u);  // the container disk3 is not listed
    const MacDiskImage& usb = layout.disk_images[1];
    EXPECT_TRUE(usb.is_mbr);
    const uint64_t MiB = 1048576;
    // The intervals cover the disk from 0 to its end without holes, and those without an
    // identifier are gaps. A gap longer than 1 MiB is expected in two pieces, the second being its
    // last MiB: the 6 MiB between 54 and 60 become 54 to 59 and 59 to 60. The gap at the end
    // starts at 104333312, which is 99.5 MiB, so it is only 0.5 MiB long and stays whole.
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected = {
        {0, 3 * MiB, ""},          {3 * MiB, 4 * MiB, ""},   {4 * MiB, 54 * MiB, "disk4s1"},
        {54 * MiB, 59 * MiB, ""},  {59 * MiB, 60 * MiB, ""}, {60 * MiB, 104333312, "disk4s2"},
        {104333312, 100 * MiB, ""}};
    // The loop below indexes both lists with the same counter, so a different length has to stop
    // the test here.
    ASSERT_EQ(usb.disk_intervals.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(usb.disk_intervals[i].disk_start, std::get<0>(expected[i])) << i;
        EXPECT_EQ(usb.disk_intervals[i].disk_end, std::get<1>(expected[i])) << i;
        EXPECT_EQ(usb.disk_intervals[i].identifier, std::get<2>(expected[i])) << i;
    }
    EXPECT_EQ(usb.disk_intervals[2].file_system, "MS-DOS FAT32");
    // A gap has no block size of its own, and -1 marks that.
    EXPECT_EQ(usb.disk_intervals[0].block_size, -1);
    const MacDiskImage& image = layout.disk_images[2];
    ASSERT_EQ(image.disk_intervals.size(), 1u);
    // This disk is one interval from 0 to its 10 MiB end, carrying the identifier of the disk
    // itself instead of a partition's.
    EXPECT_EQ(image.disk_intervals[0].identifier, "disk5");
    EXPECT_EQ(image.disk_intervals[0].disk_end, 10485760u);
    EXPECT_EQ(image.disk_intervals[0].file_system, "HFS+");
    // A partition that backs an APFS container is labelled as a physical store, not with a file
    // system.
    EXPECT_EQ(layout.disk_images[0].disk_intervals[1].file_system, "APFSPhysicalStores");
}

TEST_F(Builder, GptGapsAroundOnePartition) {
    const uint64_t MiB = 1048576;
    // One partition on a 100 MiB disk, with the intervals expected around it. At offset 1 MiB the
    // leading gap is exactly 1 MiB and stays whole; at 4 MiB it is split into 0 to 3 and 3 to 4. A
    // partition that reaches the end of the disk leaves no gap after it, and one that fills the
    // disk is the single interval.
    struct Case {
        const char* scheme;
        uint64_t offset, size;
        std::vector<std::pair<uint64_t, uint64_t>> intervals;
    } cases[] = {
        {"GUID_partition_scheme",
         1 * MiB,
         50 * MiB,
         {{0, MiB}, {MiB, 51 * MiB}, {51 * MiB, 99 * MiB}, {99 * MiB, 100 * MiB}}},
        {"FDisk_partition_scheme",
         4 * MiB,
         50 * MiB,
         {{0, 3 * MiB}, {3 * MiB, 4 * MiB}, {4 * MiB, 54 * MiB}, {54 * MiB, 99 * MiB}, {99 * MiB, 100 * MiB}}},
        {"FDisk_partition_scheme", 1 * MiB, 99 * MiB, {{0, MiB}, {MiB, 100 * MiB}}},
        {"GUID_partition_scheme", 0, 100 * MiB, {{0, 100 * MiB}}},
    };
    for (const auto& c : cases) {
        Json::Value state = parse(stateText("intel"));
        Json::Value disk;
        disk["identifier"] = "disk6";
        disk["size"] = Json::UInt64(100 * MiB);
        disk["content"] = c.scheme;
        disk["block_size"] = 512;
        disk["partitions"][0]["identifier"] = "disk6s1";
        disk["partitions"][0]["offset"] = Json::UInt64(c.offset);
        disk["partitions"][0]["size"] = Json::UInt64(c.size);
        // The disk is appended last, which is why disk_images.back() below is the one under test.
        state["disks"].append(disk);
        Json::StreamWriterBuilder w;
        testbed::SimulatedMac mac(Json::writeString(w, state));
        ASSERT_TRUE(mac.ok());
        VolumeInfoManager manager(facts(1, "x64"));
        ASSERT_EQ(manager.initialize(), 0);
        DiskLayout layout = manager.getDiskLayout();
        const MacDiskImage& image = layout.disk_images.back();
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const auto& i : image.disk_intervals)
            got.emplace_back(i.disk_start, i.disk_end);
        EXPECT_EQ(got, c.intervals) << c.scheme << " " << c.offset;
    }
}

TEST_F(Builder, SeveralGroupsWithoutSystemVolume) {
    testbed::SimulatedMac mac(stateText("several-groups"));
    ASSERT_TRUE(mac.ok());
    VolumeInfoManager manager(facts(6, "arm"));
    ASSERT_EQ(manager.initialize(), 0);
    DiskLayout layout = manager.getDiskLayout();
    const APFSContainer& c = layout.apfs_containers.at(3);
    ASSERT_EQ(c.apfs_volume_groups.size(), 3u);
    EXPECT_FALSE(c.apfs_volume_groups[0].is_boot_volume_group);
    EXPECT_TRUE(c.apfs_volume_groups[1].is_boot_volume_group);
    // The system volume need not come first in its group; here it is the second one.
    EXPECT_EQ(c.apfs_volume_groups[1].system_volume_idx, 1);
    EXPECT_EQ(c.apfs_volume_groups[1].getSystemAliasName(), "Sonoma");
    // A group without a system volume is kept, with -1 as index, and the alias lookup has to
    // answer with an empty string instead of using that index.
    EXPECT_EQ(c.apfs_volume_groups[2].system_volume_idx, -1);
    EXPECT_EQ(c.apfs_volume_groups[2].getSystemAliasName(), "");
    EXPECT_EQ(c.apfs_volumes.size(), 4u);
    EXPECT_EQ(c.apfs_volumes[2].alias_name, "Scratch");
}

TEST_F(Builder, FailuresStopTheBuild) {
    // Each change breaks one thing in an otherwise good state. An entry with just a match makes
    // the commands it fits fail, and one with exit 0 and a stdout makes them succeed with other
    // output.
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> change;
    } cases[] = {
        {"boot info fails", [](Json::Value& s) { s["failures"][0]["match"] = "diskutil info -plist /"; }},
        {"apfs list fails", [](Json::Value& s) { s["failures"][0]["match"] = "diskutil apfs list"; }},
        {"apfs list is not a plist",
         [](Json::Value& s) {
             s["failures"][0]["match"] = "diskutil apfs list";
             // With exit status 0 the command counts as run, so it is the unreadable output that
             // has to stop the build.
             s["failures"][0]["exit"] = 0;
             s["failures"][0]["stdout"] = "Error: something";
         }},
        {"group listing fails", [](Json::Value& s) { s["failures"][0]["match"] = "listvolumegroups"; }},
        {"disk listing fails", [](Json::Value& s) { s["failures"][0]["match"] = "diskutil list -plist"; }},
        {"container info fails", [](Json::Value& s) { s["failures"][0]["match"] = "diskutil info -plist disk3"; }},
        {"partition info fails", [](Json::Value& s) { s["failures"][0]["match"] = "diskutil info -plist disk0s1"; }},
        {"group names a volume the listing lacks",
         [](Json::Value& s) { s["containers"][2]["volume_groups"][0]["volumes"].append("disk3s9"); }},
        {"group of an unknown container",
         [](Json::Value& s) {
             // The output is a valid plist and its group list is empty, yet the container UUID is
             // not one the APFS listing gave, and that alone must end in -1.
             s["failures"][0]["match"] = "diskutil apfs listvolumegroups";
             s["failures"][0]["exit"] = 0;
             s["failures"][0]["stdout"] =
                 "<plist version=\"1.0\"><dict><key>Containers</key><array><dict>"
                 "<key>APFSContainerUUID</key><string>A9000000-0000-4000-8000-000000000009</string>"
                 "<key>VolumeGroups</key><array/></dict></array></dict></plist>";
         }},
    };
    for (const auto& c : cases) {
        // The state is read afresh for each case, so changes do not pile up.
        Json::Value state = parse(stateText("apple-silicon"));
        c.change(state);
        Json::StreamWriterBuilder w;
        testbed::SimulatedMac mac(Json::writeString(w, state));
        ASSERT_TRUE(mac.ok());
        VolumeInfoManager manager(facts(5, "arm"));
        EXPECT_EQ(manager.initialize(), -1) << c.what;
    }
}

TEST(VolumeInfoManagerReaders, LoadPhysicalStores) {
    // Two entries name the same device, and the second has neither UUID nor size.
    PropertyList stores;
    ASSERT_EQ(stores.load("<plist version=\"1.0\"><array>"
                          "<dict><key>DeviceIdentifier</key><string>disk0s2</string>"
                          "<key>DiskUUID</key><string>U1</string><key>Size</key><integer>994662584320</integer></dict>"
                          "<dict><key>DeviceIdentifier</key><string>disk0s2</string></dict>"
                          "</array></plist>"),
              0);
    APFSContainer c;
    // Five entries left from before show that loading replaces the list instead of adding to it.
    c.physical_stores.resize(5);
    std::unordered_set<std::string> seen;
    VolumeInfoManager::loadPhysicalStores(stores, c, seen);
    // Both entries are kept as stores although they share a device, while the set holds disk0s2
    // once.
    ASSERT_EQ(c.physical_stores.size(), 2u);
    EXPECT_EQ(c.physical_stores[0].uuid, "U1");
    EXPECT_EQ(c.physical_stores[0].size, 994662584320ull);
    EXPECT_EQ(seen.size(), 1u);
    // An empty property list clears the two stores loaded above.
    VolumeInfoManager::loadPhysicalStores(PropertyList(), c, seen);
    EXPECT_TRUE(c.physical_stores.empty());
}

}  // namespace
