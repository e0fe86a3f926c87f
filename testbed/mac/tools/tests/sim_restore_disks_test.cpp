// The simulated Mac with a backed-up image's disk served over NBD (nbdkit on
// a Unix socket stands in for the kernel extension's export): diskutil shows
// the layout the disk's manifest describes, the inner image attaches, asr
// copies volumes byte for byte, and the configured faults come out.
#include "testbed/backup-gen/backup-gen.h"
#include "testbed/mac/tools/sim-disk-image.h"
#include "testbed/support/child-process.h"
#include "testbed/support/sim-mac-test.h"
#include "testbed/support/wait.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Only the apfs_only flag varies. Both layouts describe the same container, so a test can look for
// the same UUIDs whichever way the image is laid out. The volumes are small (1 MiB, 2 MiB and 512
// KiB) inside a container that claims 10 GiB.
Json::Value description(bool apfsOnly) {
    Json::Value d;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(std::string(R"({"apfs_only": )") + (apfsOnly ? "true" : "false") + R"(,
      "containers": [{"uuid": "A0000000-0000-4000-8000-000000000001", "size": 10737418240,
         "volume_groups": [{"uuid": "C0000000-0000-4000-8000-000000000001", "volumes": [
           {"name": "Old System", "uuid": "B0000000-0000-4000-8000-000000000001", "role": "System",
            "size": 1048576, "snapshot": "com.apple.os.update-AB"},
           {"name": "Old Data", "uuid": "B0000000-0000-4000-8000-000000000002", "role": "Data", "size": 2097152},
           {"name": "Preboot", "uuid": "B0000000-0000-4000-8000-000000000003", "role": "Preboot", "size": 524288}]}]}]})");
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(Json::parseFromStream(b, in, &d, &errors)) << errors;
    return d;
}

// Walks the plist recursively and copies everything into JSON, so the result stays valid after the
// plist is freed. Node types without a case here, such as reals, dates and data, come out as null.
Json::Value toJson(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            Json::Value v(Json::objectValue);
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                // The key is a copy the caller must free, while the item still belongs to the
                // dictionary and must not be freed. A null key marks the end of the dictionary.
                plist_dict_next_item(node, it, &key, &item);
                if (key == nullptr) break;
                v[key] = toJson(item);
                free(key);
            }
            free(it);
            return v;
        }
        case PLIST_ARRAY: {
            Json::Value v(Json::arrayValue);
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
                v.append(toJson(plist_array_get_item(node, i)));
            return v;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            // Json::Value can't be built from a null char pointer, so a failed read becomes an
            // empty string.
            Json::Value v(text != nullptr ? text : "");
            free(text);
            return v;
        }
        case PLIST_UINT: {
            uint64_t n = 0;
            plist_get_uint_val(node, &n);
            // Stays 64 bits wide: the container size 10737418240 doesn't fit in 32.
            return Json::UInt64(n);
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b != 0;
        }
        default:
            return Json::Value();
    }
}

// Text that doesn't parse gives a null value, on which further lookups yield null too, so a test
// then fails on its comparison. Freeing the root frees the whole tree, which is why toJson copies
// first.
Json::Value fromPlist(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.c_str(), uint32_t(xml.size()), &root);
    if (root == nullptr) return Json::Value();
    Json::Value v = toJson(root);
    plist_free(root);
    return v;
}

// Binary mode keeps the bytes as they are on disk for the asr comparison. A file that can't be
// opened reads as an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds two views of the simulated Mac. m_state is the copy a test edits and writes with save(),
// while state() reads back the file the tools have rewritten meanwhile. After a tool has run, a
// change that must keep the tool's results has to start from state(), because m_state knows
// nothing of them.
class SimRestoreDisks : public testbed::SimMacTest {
protected:
    SimRestoreDisks() : testbed::SimMacTest("tarv-srd") {}

    // Generates the backup, serves its group image over NBD and publishes it as disk5.
    void publish(bool apfsOnly) {
        std::string error;
        ASSERT_TRUE(testbed::writeBackup(description(apfsOnly), 3, m_root + "/backup", m_backup, error)) << error;
        m_image = m_backup.backup["images"][0];
        // The counter gives each publish its own socket, disk5-1.nbd and then disk5-2.nbd. With
        // one shared name, a file left by the earlier server could end the wait below before the
        // new server is listening.
        m_socket = m_root + "/disk5-" + std::to_string(++m_published) + ".nbd";
        // In the foreground nbdkit doesn't fork away, so m_nbd holds the serving process itself
        // and can stop it with a signal. Read-only, so no test can alter the generated image.
        ASSERT_TRUE(m_nbd.start(
            {"/usr/bin/nbdkit", "--foreground", "--readonly", "--unix", m_socket, "file", m_image["file"].asString()}));
        // The socket appears some time after the process starts, and a tool run before that would
        // have nothing to connect to.
        ASSERT_TRUE(testbed::waitUntil([&] { return fs::exists(m_socket); }));
        Json::Value disk;
        disk["identifier"] = "disk5";
        disk["size"] = m_image["size"];
        disk["block_size"] = 512;
        disk["content"] = "";
        disk["bus_protocol"] = "Virtual Interface";
        disk["media_name"] = "TarvDisk " + m_image["name"].asString() + " Media";
        disk["nbd_socket"] = m_socket;
        // This appends, as does the container below. A second publish in one test must therefore
        // start from a cleared m_state, or disk5 and disk2 would be listed twice, which begin()
        // refuses with exit code 70.
        m_state["disks"].append(disk);
        // The target Mac's container with an empty volume to restore onto.
        Json::Value target;
        target["reference"] = "disk2";
        target["uuid"] = "E0000000-0000-4000-8000-000000000001";
        // 100 GiB with 90 GiB free. The ull suffix matters, since 100 << 30 overflows an int.
        target["capacity_ceiling"] = Json::UInt64(100ull << 30);
        target["capacity_free"] = Json::UInt64(90ull << 30);
        Json::Value store;
        // disk1s2 is named only as the store. No disk entry is added for it, so the disks list can
        // become empty once disk5 is gone.
        store["identifier"] = "disk1s2";
        target["physical_stores"].append(store);
        Json::Value volume;
        volume["identifier"] = "disk2s1";
        volume["name"] = "Target";
        volume["uuid"] = "E0000000-0000-4000-8000-000000000011";
        target["volumes"].append(volume);
        m_state["containers"].append(target);
        save();
    }

    // The output holds standard error as well as standard output: the busy detach check finds its
    // message here.
    int run(const std::string& command, std::string& out) { return testbed::runCommand(command, out, 60); }
    // A failing command marks the test as failed but doesn't end it. The output is parsed all the
    // same, and text that is no plist gives null.
    Json::Value plistOf(const std::string& command) {
        std::string out;
        EXPECT_EQ(run(command, out), 0) << command << ": " << out;
        return fromPlist(out);
    }
    // Reads the file anew on each call, because the tools change it from their own processes.
    Json::Value state() {
        Json::Value s;
        std::ifstream in(m_statePath);
        in >> s;
        return s;
    }
    // The container read from the image (not the target's).
    Json::Value sourceContainer() {
        // Runs diskutil on each call, so the answer reflects the disks attached at that moment.
        // The search goes by UUID because the container reference is not fixed by publish(), which
        // names only disk2 for the target.
        const Json::Value list = plistOf("diskutil apfs list -plist");
        for (const Json::Value& c : list["Containers"])
            if (c["APFSContainerUUID"].asString() == "A0000000-0000-4000-8000-000000000001") return c;
        // Null means the container isn't visible. Tests use isObject() to tell the two cases
        // apart.
        return Json::Value();
    }

    testbed::BackupOutput m_backup;
    // The manifest's entry for the first image, which supplies the file nbdkit serves and the size
    // and name of disk5.
    Json::Value m_image;
    std::string m_socket;
    testbed::ChildProcess m_nbd;
    int m_published = 0;
};

// In this layout the container lies directly on the disk, so its physical store is disk5 itself
// and not a partition, and no mount or attach is needed before it shows up.
TEST_F(SimRestoreDisks, ApfsOnlyDiskShowsItsContainerVolumesAndSnapshots) {
    publish(true);
    // The media name needs no read of the disk.
    Json::Value info = plistOf("diskutil info -plist disk5");
    EXPECT_EQ(info["MediaName"].asString(), "TarvDisk " + m_image["name"].asString() + " Media");
    const Json::Value c = sourceContainer();
    ASSERT_TRUE(c.isObject()) << state().toStyledString();
    EXPECT_EQ(c["PhysicalStores"][0]["DeviceIdentifier"].asString(), "disk5");
    EXPECT_EQ(c["CapacityCeiling"].asUInt64(), 10737418240ull);
    const std::string ref = c["ContainerReference"].asString();
    ASSERT_EQ(c["Volumes"].size(), 3u);
    const char* names[] = {"Old System", "Old Data", "Preboot"};
    const char* roles[] = {"System", "Data", "Preboot"};
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_EQ(c["Volumes"][i]["Name"].asString(), names[i]);
        EXPECT_EQ(c["Volumes"][i]["Roles"][0].asString(), roles[i]);
        // Volumes are numbered from 1 in manifest order: with a reference of disk3, index 0 is
        // disk3s1 and index 2 is disk3s3.
        EXPECT_EQ(c["Volumes"][i]["DeviceIdentifier"].asString(), ref + "s" + std::to_string(i + 1));
    }
    Json::Value snaps = plistOf("diskutil apfs listSnapshots -plist " + ref + "s1");
    ASSERT_EQ(snaps["Snapshots"].size(), 1u);
    EXPECT_EQ(snaps["Snapshots"][0]["SnapshotName"].asString(), "com.apple.os.update-AB");
    Json::Value groups = plistOf("diskutil apfs listvolumegroups -plist " + ref);
    // Three and not two, because the description puts Preboot in the same group as System and
    // Data.
    EXPECT_EQ(groups["Containers"][0]["VolumeGroups"][0]["Volumes"].size(), 3u);
    // The one-container listing the engine reads, and the whole disk.
    EXPECT_EQ(plistOf("diskutil apfs list -plist " + ref)["Containers"][0]["Volumes"].size(), 3u);
    EXPECT_EQ(plistOf("diskutil list -plist disk5")["WholeDisks"][0].asString(), "disk5");
    // Mounting a source volume lays out its snapshots for the snapshot calls.
    std::string out;
    ASSERT_EQ(run("diskutil mount " + ref + "s1", out), 0) << out;
    const std::string mountPoint = plistOf("diskutil info -plist " + ref + "s1")["MountPoint"].asString();
    EXPECT_TRUE(fs::is_directory(mountPoint)) << mountPoint;
}

// In this layout disk5 carries partitions, and the container only becomes visible after two steps:
// mount the second partition, then attach the file found on it. The test then undoes this in two
// ways, by a detach and by removing the disk underneath.
TEST_F(SimRestoreDisks, DataSliceHoldsTheInnerImageThatHdiutilAttaches) {
    publish(false);
    Json::Value list = plistOf("diskutil list -plist disk5");
    const Json::Value& parts = list["AllDisksAndPartitions"][0]["Partitions"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1]["DeviceIdentifier"].asString(), "disk5s2");
    EXPECT_EQ(parts[1]["Content"].asString(), "Apple_HFS");
    EXPECT_FALSE(sourceContainer().isObject()) << "the container is inside the inner image";
    std::string out;
    ASSERT_EQ(run("diskutil mount disk5s2", out), 0) << out;
    const std::string mountPoint = plistOf("diskutil info -plist disk5s2")["MountPoint"].asString();
    ASSERT_FALSE(mountPoint.empty());
    const std::string inner = mountPoint + "/tarv_img";
    ASSERT_TRUE(fs::is_regular_file(inner));
    // The file is exactly as long as the container in the description, 10 GiB, although the
    // volumes together hold only 3.5 MiB.
    EXPECT_EQ(fs::file_size(inner), 10737418240ull);

    // The image key tells hdiutil to take the file as raw disk contents instead of probing for an
    // image format, and -nomount attaches the device without mounting its volumes.
    Json::Value attached =
        plistOf("hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount '" + inner + "' -plist");
    const std::string dev = attached["system-entities"][0]["dev-entry"].asString();
    ASSERT_EQ(dev.rfind("/dev/disk", 0), 0u) << out;
    const Json::Value c = sourceContainer();
    ASSERT_TRUE(c.isObject()) << state().toStyledString();
    // Dropping the first five characters turns /dev/disk6 into disk6, the form that both the store
    // list and the detach command use.
    EXPECT_EQ(c["PhysicalStores"][0]["DeviceIdentifier"].asString(), dev.substr(5));
    EXPECT_EQ(c["Volumes"].size(), 3u);
    // A second attach of the same file is refused while the first holds it.
    EXPECT_NE(run("hdiutil attach -nomount '" + inner + "' -plist", out), 0);

    // Detach takes the container along; the kernel disk's removal takes the partitions' mounts.
    ASSERT_EQ(run("hdiutil detach " + dev.substr(5), out), 0) << out;
    EXPECT_FALSE(sourceContainer().isObject());
    // Attached again so that the removal below happens while the inner image is in use and the
    // partition is still mounted.
    ASSERT_EQ(run("hdiutil attach -nomount '" + inner + "' -plist", out), 0) << out;
    // Removing the disk is played by rewriting the file without its entry. This starts from
    // state(), as m_state lacks the mount and the attached image.
    Json::Value s = state();
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& d : s["disks"])
        if (d["identifier"].asString() != "disk5") kept.append(d);
    s["disks"] = kept;
    std::ofstream(m_statePath) << s.toStyledString();
    EXPECT_FALSE(sourceContainer().isObject());
    // Read only after the diskutil run above, so the checks see what that run left in the file: no
    // disk, not even the attached inner image, and no mount from disk5s2.
    const Json::Value after = state();
    EXPECT_EQ(after["disks"].size(), 0u) << after.toStyledString();
    for (const Json::Value& m : after["mounts"])
        EXPECT_NE(m["from"].asString(), "/dev/disk5s2");
}

// asr copies the system volume and its group's Data member byte for byte.
TEST_F(SimRestoreDisks, AsrCopiesTheGroupByteForByteThroughNbd) {
    // Both layouts must end in the same result; they differ only in how the container is brought
    // into view.
    for (bool apfsOnly : {true, false}) {
        SCOPED_TRACE(apfsOnly ? "APFS only" : "inner image");
        // The second round needs a blank state and a stopped server, since publish() appends its
        // entries and starts m_nbd again.
        m_state = Json::Value(Json::objectValue);
        m_nbd.stop(SIGTERM);
        publish(apfsOnly);
        std::string out;
        // Without these two steps the container stays hidden in the inner image and the reference
        // below would be empty.
        if (!apfsOnly) {
            ASSERT_EQ(run("diskutil mount disk5s2", out), 0) << out;
            const std::string mp = plistOf("diskutil info -plist disk5s2")["MountPoint"].asString();
            ASSERT_EQ(run("hdiutil attach -nomount '" + mp + "/tarv_img' -plist", out), 0) << out;
        }
        const std::string ref = sourceContainer()["ContainerReference"].asString();
        ASSERT_FALSE(ref.empty());
        ASSERT_EQ(run("asr restore --source '/dev/" + ref +
                          "s1' --target '/dev/disk2s1' --toSnapshot "
                          "'com.apple.os.update-AB' --erase --noprompt --puppetstring --no-bless --no-personalization",
                      out),
                  0)
            << out;
        EXPECT_EQ(out.rfind("XSTA", 0), 0u) << out;
        // Two volumes are copied, System and Data, and each contributes one PSTP. Preboot is in
        // the group but is not copied. Searching on from at + 1 keeps the same match from being
        // counted twice.
        size_t stops = 0;
        for (size_t at = out.find("PSTP"); at != std::string::npos; at = out.find("PSTP", at + 1))
            ++stops;
        EXPECT_EQ(stops, 2u) << out;
        EXPECT_NE(out.find("PINF\t100"), std::string::npos);
        const Json::Value s = state();
        const Json::Value& record = s["asr_restores"][0];
        ASSERT_EQ(record["volumes"].size(), 2u) << s.toStyledString();
        for (const Json::Value& v : record["volumes"]) {
            // The expected contents are named after the source volume, for example
            // B0000000-0000-4000-8000-000000000001.bin, so the check doesn't depend on the order
            // of the copies.
            const std::string expected = m_root + "/backup/expected/" + v["source_uuid"].asString() + ".bin";
            EXPECT_EQ(fileBytes(v["backing_file"].asString()), fileBytes(expected)) << v.toStyledString();
            // The copy must lie below the test's own directory and not somewhere else on the host.
            EXPECT_EQ(v["backing_file"].asString().rfind(m_root + "/", 0), 0u);
        }
        Json::Value target = plistOf("diskutil apfs list -plist disk2")["Containers"][0];
        // Two and not three: the erase turned the volume named Target into Old System, and Old
        // Data was added beside it.
        ASSERT_EQ(target["Volumes"].size(), 2u);
        EXPECT_EQ(target["Volumes"][0]["Name"].asString(), "Old System");
        EXPECT_EQ(target["Volumes"][1]["Name"].asString(), "Old Data");
        EXPECT_EQ(target["Volumes"][1]["Roles"][0].asString(), "Data");
    }
}

// Each section re-reads the state, adds one setting and writes it back, so earlier settings and
// everything the tools recorded stay in force for the sections that follow.
TEST_F(SimRestoreDisks, ConfiguredFaults) {
    publish(true);
    const std::string ref = sourceContainer()["ContainerReference"].asString();
    ASSERT_FALSE(ref.empty());
    std::string out;
    // asr failing mid-copy: some progress, then its error and exit code; nothing recorded.
    Json::Value s = state();
    // 65536 bytes is a sixteenth of the 1 MiB system volume, so the copy breaks off inside the
    // first volume and no PSTP may appear.
    s["asr"]["fail_after_bytes"] = 65536;
    s["asr"]["exit"] = 2;
    s["asr"]["stdout_extra"] = "Restore failed (49157)";
    std::ofstream(m_statePath) << s.toStyledString();
    EXPECT_EQ(run("asr restore --source /dev/" + ref + "s1 --target /dev/disk2s1 --erase --puppetstring", out), 2);
    EXPECT_NE(out.find("49157"), std::string::npos) << out;
    EXPECT_EQ(out.find("PSTP"), std::string::npos) << out;
    EXPECT_FALSE(state().isMember("asr_restores"));

    // A target whose allocation block is not 4 KiB.
    s = state();
    // Index 0 is the target, disk2, because publish() added it before any tool listed the source
    // container.
    s["containers"][0]["volumes"][0]["block_size"] = 512;
    std::ofstream(m_statePath) << s.toStyledString();
    ASSERT_EQ(run("diskutil mount disk2s1", out), 0) << out;
    const std::string mp = plistOf("diskutil info -plist disk2s1")["MountPoint"].asString();
    struct statvfs st {};
    // The block size is asked of the kernel, so the mount point has to be a file system that
    // really reports it; a value in the plist alone would not pass.
    ASSERT_EQ(statvfs(mp.c_str(), &st), 0);
    EXPECT_EQ(st.f_frsize, 512u);
    ASSERT_EQ(run("diskutil mount " + ref + "s2", out), 0) << out;
    // The plist value is a temporary that lives until the end of the full expression, so the
    // pointer from asCString() is valid during the call. This volume has no block_size set and
    // shows the usual 4096.
    ASSERT_EQ(statvfs(plistOf("diskutil info -plist " + ref + "s2")["MountPoint"].asCString(), &st), 0);
    EXPECT_EQ(st.f_frsize, 4096u);

    // A busy detach: refused while the failure lasts, then done.
    s = state();
    Json::Value failure;
    failure["match"] = "hdiutil detach";
    failure["exit"] = 16;
    failure["stderr"] = "hdiutil: couldn't eject \"disk5\" - Resource busy";
    // injectedFailure() drops an entry once its count is used up, so only the first matching
    // detach fails. The match is a plain substring, and the -force option after it makes no
    // difference.
    failure["times"] = 1;
    s["failures"].append(failure);
    std::ofstream(m_statePath) << s.toStyledString();
    EXPECT_EQ(run("hdiutil detach -force disk5", out), 16);
    EXPECT_NE(out.find("Resource busy"), std::string::npos);

    // Free space of a container comes from the state (lowered by a test).
    s = state();
    s["containers"][0]["capacity_free"] = 4096;
    std::ofstream(m_statePath) << s.toStyledString();
    EXPECT_EQ(plistOf("diskutil apfs list -plist disk2")["Containers"][0]["CapacityFree"].asUInt64(), 4096u);
}

// A new volume takes the next free number, disk2s2 after disk2s1, and is mounted at once. One
// volume is deleted by UUID and the other by identifier, and deleting a volume that is gone must
// fail.
TEST_F(SimRestoreDisks, AddAndDeleteVolumesByIdentifierAndUuid) {
    publish(true);
    std::string out;
    ASSERT_EQ(run("diskutil apfs addVolume disk2 APFS 'Tarv_sfb_recovery_temp_volume'", out), 0) << out;
    EXPECT_NE(out.find("Disk from APFS operation: disk2s2"), std::string::npos) << out;
    Json::Value c = plistOf("diskutil apfs list -plist disk2")["Containers"][0];
    ASSERT_EQ(c["Volumes"].size(), 2u);
    // The UUID is not chosen by the test, so it has to be read back from the listing.
    const std::string uuid = c["Volumes"][1]["APFSVolumeUUID"].asString();
    EXPECT_FALSE(plistOf("diskutil info -plist disk2s2")["MountPoint"].asString().empty());
    ASSERT_EQ(run("diskutil apfs deleteVolume " + uuid, out), 0) << out;
    ASSERT_EQ(run("diskutil apfs deleteVolume disk2s1", out), 0) << out;
    EXPECT_EQ(plistOf("diskutil apfs list -plist disk2")["Containers"][0]["Volumes"].size(), 0u);
    EXPECT_NE(run("diskutil apfs deleteVolume disk2s1", out), 0);
}

// Migration Assistant started by open, then systemmigrationd, each found by
// the process check the engine runs, each ending on its own or on a signal.
TEST_F(SimRestoreDisks, MigrationAssistantThenSystemmigrationd) {
    // The assistant ends by itself after 800 ms, long enough for the polling to see it running.
    // The 30 seconds for systemmigrationd leave time for the signal to be what ends it.
    m_state["migration_assistant"]["assistant_ms"] = 800;
    m_state["migration_assistant"]["migrationd_ms"] = 30000;
    save();
    const std::string assistant =
        m_root + "/System/Applications/Utilities/Migration Assistant.app/Contents/MacOS/Migration Assistant";
    const std::string migrationd =
        m_root + "/System/Library/PrivateFrameworks/SystemMigration.framework/Resources/systemmigrationd";
    // The pipeline's exit code is that of the last grep, so it is 0 only when a line is left. The
    // second grep removes the first one, whose own command line contains the path.
    auto running = [&](const std::string& path) {
        std::string out;
        return testbed::runCommand("ps aux | grep '" + path + "' | grep -v grep", out, 10) == 0;
    };
    std::string out;
    ASSERT_EQ(run("open \"/System/Applications/Utilities/Migration Assistant.app\"", out), 0) << out;
    EXPECT_TRUE(testbed::waitUntil([&] { return running(assistant); }));
    EXPECT_TRUE(testbed::waitUntil([&] { return running(migrationd); }));
    EXPECT_TRUE(testbed::waitUntil([&] { return !running(assistant); }));
    // A signal ends systemmigrationd long before its time.
    std::string pid;
    // The file may be missing or still empty when first opened. The read then fails and the wait
    // tries again.
    ASSERT_TRUE(testbed::waitUntil([&] {
        std::ifstream in(m_root + "/private/var/run/systemmigrationd.pid");
        return bool(in >> pid);
    }));
    kill(std::stoi(pid), SIGTERM);
    EXPECT_TRUE(testbed::waitUntil([&] { return !running(migrationd); }));
    // The order matters: the assistant's end comes second and the daemon's stop last. Entries 0
    // and 2 are counted but not compared.
    const Json::Value log = state()["migration_log"];
    ASSERT_EQ(log.size(), 4u) << log.toStyledString();
    EXPECT_EQ(log[1].asString(), "Migration Assistant ended");
    EXPECT_EQ(log[3].asString(), "systemmigrationd stopped");

    // Configured not to start: open succeeds, nothing runs.
    m_state["migration_assistant"]["launch"] = false;
    // save() writes from m_state, which never received the entries logged by the first run, so the
    // log starts empty for this part.
    m_state["migration_log"] = Json::Value(Json::arrayValue);
    save();
    ASSERT_EQ(run("open \"/System/Applications/Utilities/Migration Assistant.app\"", out), 0) << out;
    EXPECT_FALSE(running(assistant));
    EXPECT_NE(run("open /Applications/Other.app", out), 0);
}

}  // namespace
