/*
 * Runs the generator on a small fixed description in temporary folders and checks its results
 * against each other: the returned JSON, the image files, the manifests inside them and the
 * expected volume files. Generated performs one writeBackup run, and most tests repeat it for both
 * the whole-disk form and the inner-image form. Two checks reach outside the generator: disk sizes
 * are compared with containerSizeToDiskSize, and the device description is read back through
 * jsonToDiskLayout.
 */
#include "testbed/backup-gen/backup-gen.h"

#include "recovery-service/disk-identifier/disk-identifier.h"
#include "testbed/mac/tools/sim-disk-image.h"
#include "shared-struct/platform/mac/disk-layout.h"
#include "testbed/support/temp-root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

// A parse error marks the test as failed but does not stop it; the caller still gets a value.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
    return v;
}

// The result has the full `length` in any case: what a missing or short file cannot supply stays
// zero, so the files' existence and size need checks of their own.
std::string readRange(const std::string& path, uint64_t offset, uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::string out(length, '\0');
    in.read(out.data(), std::streamsize(length));
    return out;
}

// Two containers: a system group and a stand-alone volume, then a second group.
Json::Value description(bool apfsOnly) {
    // The containers are 10 GiB and 200 GiB. The second has no "disk_number" and so takes 2 from
    // its position, and its group has no "system" flag. "Projects" has no role, which is allowed.
    // In the first group's image the volumes start at 1, 2, 4 and 5 MiB, the gap after "Preboot"
    // coming from the rounding to whole MiB.
    return parse(std::string(R"({"apfs_only": )") + (apfsOnly ? "true" : "false") + R"(,
      "containers": [
        {"uuid": "A0000000-0000-4000-8000-000000000001", "size": 10737418240, "disk_number": 3,
         "volume_groups": [{"uuid": "C0000000-0000-4000-8000-000000000001", "system": true, "volumes": [
           {"name": "Macintosh HD", "uuid": "B0000000-0000-4000-8000-000000000001", "role": "System",
            "size": 1048576, "snapshot": "com.apple.os.update-AB"},
           {"name": "Data", "uuid": "B0000000-0000-4000-8000-000000000002", "role": "Data", "size": 2097152},
           {"name": "Preboot", "uuid": "B0000000-0000-4000-8000-000000000003", "role": "Preboot", "size": 524288},
           {"name": "Recovery", "uuid": "B0000000-0000-4000-8000-000000000004", "role": "Recovery", "size": 524288}]}],
         "volumes": [{"name": "Projects", "uuid": "B0000000-0000-4000-8000-000000000005", "size": 1048576,
                      "snapshot": "snap-1"}]},
        {"uuid": "A0000000-0000-4000-8000-000000000002", "size": 214748364800,
         "volume_groups": [{"uuid": "C0000000-0000-4000-8000-000000000002", "volumes": [
           {"name": "Old", "uuid": "B0000000-0000-4000-8000-000000000006", "role": "System", "size": 524288}]}]}]})");
}

// One run of the generator with its folder and results. Tests assert `ok` before they look at
// `out`, since a refused run may leave it partly filled.
struct Generated {
    testbed::TempRoot root{"tarv-gen"};
    testbed::BackupOutput out;
    std::string error;
    bool ok = false;
    Generated(bool apfsOnly, uint64_t seed) {
        ok = testbed::writeBackup(description(apfsOnly), seed, root.path(), out, error);
    }
};

// The generator's rule and the daemon's table, worked out apart, agree at
// every bound and one byte past it.
TEST(BackupGen, VirtualDiskSizesAgreeWithTheDaemonsTable) {
    constexpr uint64_t kGiB = 1ull << 30;
    // The last two values lie beyond the 8 TiB bound, where the size no longer grows with the
    // container: both sides must stay at the same top value.
    for (uint64_t boundGiB : {128ull, 256ull, 512ull, 1024ull, 2048ull, 4096ull, 8192ull, 32768ull, 65536ull}) {
        for (uint64_t size : {boundGiB * kGiB - 1, boundGiB * kGiB, boundGiB * kGiB + 1}) {
            EXPECT_EQ(testbed::virtualDiskSize(size), containerSizeToDiskSize(size)) << size;
        }
    }
    // The smallest container still gets the 128 GiB bound: 128 * 12 / 10 is 153 in whole GiB.
    EXPECT_EQ(testbed::virtualDiskSize(1), 153 * kGiB);
    // 9 TiB is above 8 TiB, so the bound is 32768 GiB, and 1.2 times that, 39321.6, is cut to
    // 39321.
    EXPECT_EQ(testbed::virtualDiskSize(9 * (kGiB << 10)), 39321 * kGiB);
}

TEST(BackupGen, ImagesAreNamedSizedAndDescribedPerGroupAndVolume) {
    for (bool apfsOnly : {true, false}) {
        SCOPED_TRACE(apfsOnly ? "APFS only" : "inner image");
        Generated g(apfsOnly, 5);
        ASSERT_TRUE(g.ok) << g.error;
        const Json::Value& images = g.out.backup["images"];
        // One for the first container's group, one for its stand-alone volume and one for the
        // second container's group, in that order.
        ASSERT_EQ(images.size(), 3u);
        EXPECT_EQ(images[0]["name"].asString(),
                  "A0000000-0000-4000-8000-000000000001_C0000000-0000-4000-8000-000000000001.img");
        EXPECT_EQ(images[1]["name"].asString(),
                  "A0000000-0000-4000-8000-000000000001_B0000000-0000-4000-8000-000000000005.img");
        EXPECT_EQ(images[2]["name"].asString(),
                  "A0000000-0000-4000-8000-000000000002_C0000000-0000-4000-8000-000000000002.img");
        // Containers of 10, 10 and 200 GiB.
        const uint64_t sizes[] = {153ull << 30, 153ull << 30, 307ull << 30};
        for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
            struct stat st {};
            ASSERT_EQ(stat(images[i]["file"].asCString(), &st), 0);
            EXPECT_EQ(uint64_t(st.st_size), sizes[i]);
            EXPECT_EQ(images[i]["size"].asUInt64(), sizes[i]);
            // Sparse: far less is stored than the disk's size.
            EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20);
            EXPECT_TRUE(g.out.nasImages["images"].isMember(images[i]["name"].asString()));
        }
        // The device description names the same images, sizes and partition numbers in the image.
        const Json::Value& c1 = g.out.deviceSpec["apfs_containers"]["3"];
        EXPECT_EQ(c1["total_size"].asUInt64(), 10737418240ull);
        EXPECT_EQ(g.out.deviceSpec["apfs_only"].asBool(), apfsOnly);
        const Json::Value& group = c1["apfs_volume_groups"][0];
        EXPECT_EQ(group["image_name"], images[0]["name"]);
        EXPECT_TRUE(group["is_boot_volume_group"].asBool());
        // Indexes into the group's own volume list, not partition numbers: "Macintosh HD" is first
        // and "Data" second.
        EXPECT_EQ(group["system_volume_idx"].asInt(), 0);
        EXPECT_EQ(group["data_volume_idx"].asInt(), 1);
        EXPECT_EQ(group["snapshot_id"].asString(), "com.apple.os.update-AB");
        ASSERT_EQ(group["apfs_volumes"].size(), 4u);
        // Masks of System, Data, Preboot and Recovery in the order of the description, which is
        // not the order of the bits.
        const int roles[] = {1, 2, 16, 4};
        for (Json::ArrayIndex i = 0; i < 4; ++i) {
            EXPECT_EQ(group["apfs_volumes"][i]["role"].asInt(), roles[i]);
            EXPECT_EQ(group["apfs_volumes"][i]["target_partition_number"].asInt(), int(i) + 1);
            EXPECT_EQ(group["apfs_volumes"][i]["device_name"].asString(), "disk3s" + std::to_string(i + 1));
        }
        const Json::Value& single = c1["apfs_volumes"][0];
        EXPECT_EQ(single["image_name"], images[1]["name"]);
        EXPECT_EQ(single["target_partition_number"].asInt(), 1);
        // The slice on the Mac counts on after the group's four volumes, while the partition
        // number in the image, checked above, starts again at 1.
        EXPECT_EQ(single["device_name"].asString(), "disk3s5");
        EXPECT_EQ(single["snapshot_id"].asString(), "snap-1");
        // Found under "2", the number taken from the container's position.
        EXPECT_FALSE(
            g.out.deviceSpec["apfs_containers"]["2"]["apfs_volume_groups"][0]["is_boot_volume_group"].asBool());
        EXPECT_EQ(g.out.backup["containers"]["A0000000-0000-4000-8000-000000000002"].asUInt64(), 214748364800ull);
    }
}

// Follows the path a reader of the disk takes: manifest at byte 0, then, in the inner-image form,
// the file "tarv_img" and a second manifest at its start.
TEST(BackupGen, ManifestOnTheDiskDescribesTheContainerAndTheInnerImage) {
    for (bool apfsOnly : {true, false}) {
        SCOPED_TRACE(apfsOnly ? "APFS only" : "inner image");
        Generated g(apfsOnly, 5);
        ASSERT_TRUE(g.ok) << g.error;
        const Json::Value& image = g.out.backup["images"][0];
        const std::string file = image["file"].asString();
        Json::Value manifest;
        // The region is read whole; behind the manifest's text it holds only the zeros of the
        // sparse file.
        ASSERT_TRUE(testbed::decodeManifest(readRange(file, 0, testbed::kManifestRegion), manifest));
        uint64_t base = 0;
        if (!apfsOnly) {
            ASSERT_EQ(manifest["partitions"].size(), 2u);
            const Json::Value& s2 = manifest["partitions"][1];
            EXPECT_EQ(s2["slice"].asInt(), 2);
            EXPECT_EQ(s2["content"].asString(), "Apple_HFS");
            ASSERT_EQ(s2["files"].size(), 1u);
            EXPECT_EQ(s2["files"][0]["name"].asString(), "tarv_img");
            base = s2["files"][0]["offset"].asUInt64();
            EXPECT_GE(base, s2["offset"].asUInt64());
            // The inner image must end within its slice, not merely within the disk.
            EXPECT_LE(base + s2["files"][0]["size"].asUInt64(), s2["offset"].asUInt64() + s2["size"].asUInt64());
            // In this form the outer disk shows only partitions; the container appears in the
            // inner manifest alone.
            EXPECT_FALSE(manifest.isMember("apfs"));
            // Replaces the outer manifest, so the checks below serve both forms.
            ASSERT_TRUE(testbed::decodeManifest(readRange(file, base, testbed::kManifestRegion), manifest));
        }
        EXPECT_EQ(image["apfs_base"].asUInt64(), base);
        EXPECT_TRUE(manifest["partitions"].empty());
        const Json::Value& apfs = manifest["apfs"];
        EXPECT_EQ(apfs["uuid"].asString(), "A0000000-0000-4000-8000-000000000001");
        EXPECT_EQ(apfs["size"].asUInt64(), 10737418240ull);
        EXPECT_EQ(apfs["store"].asInt(), 0);
        ASSERT_EQ(apfs["volumes"].size(), 4u);
        EXPECT_EQ(apfs["volumes"][0]["name"].asString(), "Macintosh HD");
        EXPECT_EQ(apfs["volumes"][0]["roles"][0].asString(), "System");
        EXPECT_EQ(apfs["volumes"][0]["snapshots"][0]["name"].asString(), "com.apple.os.update-AB");
        EXPECT_EQ(apfs["volumes"][2]["roles"][0].asString(), "Preboot");
        EXPECT_EQ(apfs["volume_groups"][0]["uuid"].asString(), "C0000000-0000-4000-8000-000000000001");
        EXPECT_EQ(apfs["volume_groups"][0]["volumes"].size(), 4u);
        uint64_t end = 0;
        for (const Json::Value& v : apfs["volumes"]) {
            // The first volume must leave the manifest region free, and each later one must start
            // no earlier than the end of the one before: "Macintosh HD" ends at 2 MiB, just where
            // "Data" begins.
            EXPECT_GE(v["offset"].asUInt64(), std::max<uint64_t>(end, testbed::kManifestRegion)) << "volumes overlap";
            end = v["offset"].asUInt64() + v["size"].asUInt64();
            // The volume's bytes on the disk are the expected file's.
            const std::string expected =
                readRange(g.root.path() + "/expected/" + v["uuid"].asString() + ".bin", 0, v["size"].asUInt64());
            // Compares the volume in full, so the holes in the image must match the zeros in the
            // expected file as well.
            EXPECT_EQ(readRange(file, base + v["offset"].asUInt64(), v["size"].asUInt64()), expected);
        }
    }
}

TEST(BackupGen, UsedRangesHoldEveryByteAndLeaveUnusedStretches) {
    // The inner-image form has a non-zero container base, so a used list that left it out would be
    // caught.
    Generated g(false, 9);
    ASSERT_TRUE(g.ok) << g.error;
    for (const Json::Value& image : g.out.backup["images"]) {
        const Json::Value& used = g.out.nasImages["images"][image["name"].asString()]["used"];
        ASSERT_FALSE(used.empty());
        for (const Json::Value& v : image["volumes"]) {
            const uint64_t size = v["size"].asUInt64();
            const std::string bytes = readRange(v["expected"].asString(), 0, size);
            uint64_t inUsed = 0;
            for (const Json::Value& r : v["used"])
                inUsed += r["length"].asUInt64();
            // Above 128 KiB a volume has at least three chunks of 64 KiB. The first is used and
            // the last is not, so both checks hold whatever the seed draws.
            if (size > 128 * 1024) {
                EXPECT_GT(inUsed, 0u);
                EXPECT_LT(inUsed, size) << "a volume without unused stretches";
            }
            // Outside the volume's used ranges every byte is zero.
            std::vector<bool> covered(size, false);
            for (const Json::Value& r : v["used"])
                for (uint64_t o = r["offset"].asUInt64(); o < r["offset"].asUInt64() + r["length"].asUInt64(); ++o)
                    covered[o] = true;
            for (uint64_t o = 0; o < size; ++o) {
                // Only uncovered bytes are checked, since a pseudo-random byte may be zero as
                // well.
                if (!covered[o]) {
                    ASSERT_EQ(bytes[o], 0) << "byte " << o << " of " << v["name"].asString();
                }
            }
            // The image's used list covers each used range of the volume.
            const uint64_t at = image["apfs_base"].asUInt64() + v["offset"].asUInt64();
            for (const Json::Value& r : v["used"]) {
                bool found = false;
                for (const Json::Value& u : used)
                    found = found || (u["offset"].asUInt64() == at + r["offset"].asUInt64() &&
                                      u["length"].asUInt64() == r["length"].asUInt64());
                EXPECT_TRUE(found);
            }
        }
    }
}

TEST(BackupGen, SameSeedSameBytesOtherSeedOtherBytes) {
    Generated a(true, 11);
    Generated b(true, 11);
    Generated c(true, 12);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    const std::string uuid = "B0000000-0000-4000-8000-000000000002";
    // The volume "Data", read over its full 2 MiB.
    auto bytes = [&](Generated& g) { return readRange(g.root.path() + "/expected/" + uuid + ".bin", 0, 2097152); };
    EXPECT_EQ(bytes(a), bytes(b));
    // The uuid is the same in both runs, so the difference can come only from the seed.
    EXPECT_NE(bytes(a), bytes(c));
    // The entries hold absolute file paths, which differ between the two folders, so only the text
    // lengths are compared; this needs folder paths of equal length.
    EXPECT_EQ(a.out.nasImages["images"].toStyledString().size(), b.out.nasImages["images"].toStyledString().size());
    // The device spec holds no paths and can be compared in full, derived uuids included.
    EXPECT_EQ(a.out.deviceSpec, b.out.deviceSpec);
    const std::string name = a.out.backup["images"][0]["name"].asString();
    // 8 MiB cover the manifest and all four volumes, the last of which ends at 5.5 MiB.
    EXPECT_EQ(readRange(a.root.path() + "/" + name, 0, 8 << 20), readRange(b.root.path() + "/" + name, 0, 8 << 20));
}

TEST(BackupGen, BadDescriptionsAreRefusedClearly) {
    // Each case passes the checks before the one it aims at: no container list, an empty container
    // uuid, an unknown role, a group without volumes.
    const char* cases[] = {
        R"({})",
        R"({"containers": [{"uuid": "", "size": 1}]})",
        R"({"containers": [{"uuid": "A", "size": 1073741824, "volumes": [{"name": "X", "uuid": "U", "role": "Nope"}]}]})",
        R"({"containers": [{"uuid": "A", "size": 1073741824, "volume_groups": [{"uuid": "G", "volumes": []}]}]})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        testbed::TempRoot root("tarv-gen");
        testbed::BackupOutput out;
        std::string error;
        EXPECT_FALSE(testbed::writeBackup(parse(text), 1, root.path(), out, error));
        // `error` starts empty for each case, so text in it shows that this refusal explained
        // itself.
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace

// The NAS's copy reads back as the wizard reads it: the layout under
// "disk_layout", the images' form under "images".
TEST(BackupGen, NasDeviceDescriptionCarriesTheLayoutAndImageForm) {
    for (bool apfsOnly : {true, false}) {
        Generated g(apfsOnly, 5);
        ASSERT_TRUE(g.ok);
        // Starts as an empty object, so the call below has to create every level down to
        // "device_spec".
        Json::Value scenario(Json::objectValue);
        testbed::putDeviceSpec(scenario, "101", g.out.deviceSpec);
        const Json::Value& spec = scenario["device_specs"]["101"]["device_spec"];
        EXPECT_EQ(spec["mac_os_ver"], g.out.deviceSpec["mac_os_ver"]);
        EXPECT_EQ(spec["images"][0]["apfs_only"].asBool(), apfsOnly);
        DiskLayout layout;
        // The return value 0 means the layout was accepted; the sizes below would say little
        // without it.
        ASSERT_EQ(jsonToDiskLayout(spec["disk_layout"], layout), 0);
        EXPECT_EQ(layout.apfs_containers.size(), g.out.deviceSpec["apfs_containers"].size());
        // The number 3 given in the description, written as the text key "3", comes back as a
        // numeric key.
        EXPECT_EQ(layout.apfs_containers.count(3), 1u);
    }
}
