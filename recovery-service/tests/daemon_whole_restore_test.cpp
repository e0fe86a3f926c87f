// Whole restores of a generated backup: every byte travels from the simulated
// NAS through the data stream, the image reader, the kernel extension's disk
// (read by the simulated Mac through its NBD export) and asr into the target
// volume's backing file, which must then equal the backed-up volume. Then the
// fault table: each row ends byte-identical or in its status and client code,
// with the device removed and no process left.
#include <signal.h>

#include <sys/types.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "restore-harness.h"
#include "testbed/support/child-process.h"
#include "testbed/backup-gen/backup-gen.h"

using namespace restoretest;

namespace {

const std::string kSystemContainer = "A7000000-0000-4000-8000-000000000001";

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
    return v;
}

// One container: a system volume group (restored by hand-over only), an older
// system's group and a stand-alone volume. The older group's Data volume keeps
// a snapshot of its own, as a Mac's can: the daemon then finds
// its snapshot at once instead of asking five times, 1 s apart (the snapshot
// table below keeps a source whose lists stay empty).
Json::Value description(bool apfsOnly) {
    return parse(std::string(R"({"seed": 7, "apfs_only": )") + (apfsOnly ? "true" : "false") + R"(,
      "containers": [{"uuid": ")" +
                 kSystemContainer + R"(", "size": 10737418240, "disk_number": 5,
        "volume_groups": [
          {"uuid": "C7000000-0000-4000-8000-000000000001", "system": true, "volumes": [
            {"name": "Macintosh HD", "uuid": "B7000000-0000-4000-8000-000000000011", "role": "System",
             "size": 1048576, "snapshot": "com.apple.os.update-71"},
            {"name": "Macintosh HD - Data", "uuid": "B7000000-0000-4000-8000-000000000012", "role": "Data",
             "size": 1048576}]},
          {"uuid": "C7000000-0000-4000-8000-000000000002", "system": false, "volumes": [
            {"name": "Old HD", "uuid": "B7000000-0000-4000-8000-000000000001", "role": "System",
             "size": 2097152, "snapshot": "com.apple.os.update-77"},
            {"name": "Old HD - Data", "uuid": "B7000000-0000-4000-8000-000000000002", "role": "Data",
             "size": 3145728, "snapshot": "data-snap-7"}]}],
        "volumes": [{"name": "Projects", "uuid": "B7000000-0000-4000-8000-000000000003", "size": 2097152,
                     "snapshot": "snap-7"}]}]})");
}

class WholeRestore : public DaemonRestoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_backupDir.ok());
        ASSERT_TRUE(testbed::writeBackup(description(apfsOnly()), 7, m_backupDir.path(), m_backup, m_error)) << m_error;
        DaemonRestoreTest::SetUp();
    }
    virtual bool apfsOnly() const { return true; }
    std::map<std::string, testbed::NasImage> nasImages() override {
        std::map<std::string, testbed::NasImage> images;
        for (const std::string& name : m_backup.nasImages["images"].getMemberNames()) {
            const Json::Value& entry = m_backup.nasImages["images"][name];
            testbed::NasImage image = testbed::NasImage::File(entry["file"].asString());
            for (const Json::Value& r : entry["used"]) {
                image.used.push_back({r["offset"].asUInt64(), r["length"].asUInt64()});
            }
            images[name] = image;
        }
        return images;
    }

    const Json::Value& container() const { return m_backup.deviceSpec["apfs_containers"]["5"]; }
    APFSVolumeGroup group(int index) const {
        APFSVolumeGroup g;
        EXPECT_TRUE(g.fromJson(container()["apfs_volume_groups"][index]));
        return g;
    }
    VolumeInfo single() const {
        VolumeInfo v;
        EXPECT_TRUE(v.fromJson(container()["apfs_volumes"][0]));
        return v;
    }
    MappingInfo basePlan() const {
        MappingInfo plan;
        plan.apfs_only = m_backup.deviceSpec["apfs_only"].asBool();
        for (const std::string& uuid : m_backup.backup["containers"].getMemberNames()) {
            plan.container_size_map[uuid] = m_backup.backup["containers"][uuid].asUInt64();
        }
        return plan;
    }
    // The stand-alone volume alone, into disk3 (onto `replace` when given).
    MappingInfo singlePlan(const std::string& replace = "") const {
        MappingInfo plan = basePlan();
        TargetInfo t;
        t.container_identifier = "disk3";
        t.replace = !replace.empty();
        t.replace_info.volume_identifier = replace;
        plan.asr_volumes[single()] = t;
        return plan;
    }
    MappingInfo copyPlan() const {
        MappingInfo plan = basePlan();
        TargetInfo t;
        t.container_identifier = "disk3";
        plan.asr_vgs[group(1)] = t;
        plan.asr_volumes[single()] = t;
        return plan;
    }
    void setMac(const std::function<void(Json::Value&)>& change) {
        Json::Value s = state();
        change(s);
        std::ofstream(m_d.statePath()) << s.toStyledString();
    }

    // What differs between the local volume asr restored from the backed-up
    // volume `uuid` and that volume: "" when it sits in container `target`
    // (as `identifier` when given) and holds exactly the backed-up bytes.
    std::string restoredDifference(const std::string& uuid, const std::string& target,
                                   const std::string& identifier = "") const {
        const Json::Value s = state();
        std::string backing, container, id;
        for (const Json::Value& c : s["containers"]) {
            for (const Json::Value& v : c["volumes"]) {
                if (v["restored_from"].asString() != uuid) continue;
                if (!backing.empty()) return "two volumes restored from " + uuid;
                backing = v["backing_file"].asString();
                container = c["reference"].asString();
                id = v["identifier"].asString();
            }
        }
        if (backing.empty()) return "nothing restored from " + uuid;
        if (container != target) return uuid + " restored into " + container + ", not " + target;
        if (!identifier.empty() && id != identifier) return uuid + " restored as " + id + ", not " + identifier;
        const std::string expected = testbed::readFile(m_backupDir.path() + "/expected/" + uuid + ".bin");
        if (expected.empty()) return "no expected bytes for " + uuid;
        const std::string got = testbed::readFile(backing);
        if (got.size() != expected.size())
            return uuid + ": " + std::to_string(got.size()) + " bytes, not " + std::to_string(expected.size());
        if (got != expected) return "bytes of " + uuid + " differ";
        return "";
    }
    void expectRestored(const std::string& uuid, const std::string& target = "disk3",
                        const std::string& identifier = "") {
        EXPECT_EQ(restoredDifference(uuid, target, identifier), "");
    }
    // Neither the copy's temporary volume nor the prefetch volume is left.
    void expectNoTemporaryVolume() {
        for (const Json::Value& c : state()["containers"]) {
            for (const Json::Value& v : c["volumes"]) {
                EXPECT_NE(v["name"].asString(), "Tarv_sfb_recovery_temp_volume") << v["identifier"].asString();
                EXPECT_NE(v["name"].asString(), "SFB_Backup_Recovery_Reserved") << v["identifier"].asString();
            }
        }
    }
    bool asrRunning() const {
        for (const std::string& c : m_d.commands()) {
            if (c.rfind("asr restore", 0) == 0) return true;
        }
        return false;
    }
    void waitForAsr() {
        ASSERT_TRUE(testbed::waitUntil([&] { return asrRunning(); }, 60s)) << logs();
    }
    // asr's helper processes, as the simulated asr records them, are gone.
    void expectNoAsrLeft() {
        const std::string pids = testbed::readFile(m_d.statePath() + ".asr.pids");
        std::istringstream in(pids);
        long pid = 0;
        while (in >> pid) {
            EXPECT_TRUE(testbed::waitUntil([&] { return kill(pid_t(pid), 0) != 0; }, 10s)) << "asr " << pid << " left";
        }
    }

    testbed::TempRoot m_backupDir{"whole-restore"};
    testbed::BackupOutput m_backup;
    std::string m_error;
};

class WholeRestoreLayouts : public WholeRestore, public ::testing::WithParamInterface<bool> {
protected:
    bool apfsOnly() const override { return GetParam(); }
};

TEST_P(WholeRestoreLayouts, EveryVolumeIsByteIdentical) {
    const PObject status = restore(copyPlan());
    EXPECT_EQ(status["restore_status"].asString(), "complete") << status.toString() << logs();
    EXPECT_FALSE(status.hasMember("error")) << status.toString();
    EXPECT_EQ(entryStatus(status, "restore", single().device_name), "complete");
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "complete");
    expectRestored("B7000000-0000-4000-8000-000000000001");
    expectRestored("B7000000-0000-4000-8000-000000000002");
    expectRestored("B7000000-0000-4000-8000-000000000003");
    expectNoTemporaryVolume();
    expectCleanEnd();
    EXPECT_EQ(logs().find("Deregister restoring task failed"), std::string::npos);
    // Every source volume showed its snapshot at the first look.
    EXPECT_EQ(logs().find("get empty snapshot"), std::string::npos) << logs();
    // Prefetching is off: no prefetch volume was ever made.
    EXPECT_FALSE(ran("SFB_Backup_Recovery_Reserved"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeRestoreLayouts, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "apfs_only" : "inner_image");
                         });

class WholeRestorePrefetch : public WholeRestore {
protected:
    bool prefetch() const override { return true; }
};

TEST_F(WholeRestorePrefetch, EveryVolumeIsByteIdenticalWithThePrefetcherOn) {
    const PObject status = restore(copyPlan());
    EXPECT_EQ(status["restore_status"].asString(), "complete") << status.toString() << logs();
    EXPECT_TRUE(ran("SFB_Backup_Recovery_Reserved"));  // the prefetch volume was made
    expectRestored("B7000000-0000-4000-8000-000000000001");
    expectRestored("B7000000-0000-4000-8000-000000000002");
    expectRestored("B7000000-0000-4000-8000-000000000003");
    expectNoTemporaryVolume();
    expectCleanEnd();
}

// The tests' Mac starts from the demo's, whose asr paces its lines: left in, the
// pace (1.2 s a line, seven lines a volume) was most of a whole restore's time.
TEST_F(WholeRestore, AsrRunsWithoutTheDemosPace) {
    EXPECT_FALSE(state()["asr"].isMember("line_delay_ms")) << state()["asr"].toStyledString();
}

// An existing volume replaced by a backed-up one: asr erases it in place.
TEST_F(WholeRestore, AReplacedVolumeIsByteIdentical) {
    MappingInfo plan = singlePlan("disk3s2");
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "complete") << status.toString() << logs();
    expectRestored("B7000000-0000-4000-8000-000000000003", "disk3", "disk3s2");
    EXPECT_FALSE(ran("addVolume disk3"));  // no temporary volume for a replaced target
    // The image's data stream ends with its close exchange, answered by the NAS.
    const std::string log = logs();
    EXPECT_NE(log.find("recv close response"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to request '{\"close\""), std::string::npos) << log;
    expectNoTemporaryVolume();
    expectCleanEnd();
}

// The restore attaches and detaches disks: by the time asr would erase the
// replaced volume, its identifier names another one, which is left alone.
TEST_F(WholeRestore, ARenumberedReplacedVolumeIsNotErased) {
    setMac([](Json::Value& s) {
        Json::Value change(Json::objectValue);
        change["match"] = "deleteVolume disk3s1";
        change["volumes"]["disk3s2"]["uuid"] = "B3000000-0000-4000-8000-0000000000F9";
        change["volumes"]["disk3s2"]["name"] = "Someone else's";
        s["changes_on"].append(change);
    });
    MappingInfo plan = singlePlan("disk3s2");
    plan.remove_volumes.push_back(localVolume("disk3s1"));
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString() << logs();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0x6000);
    EXPECT_EQ(entryStatus(status, "restore", single().device_name), "error");
    EXPECT_FALSE(asrRunning());
    EXPECT_NE(restoredDifference("B7000000-0000-4000-8000-000000000003", "disk3"), "");
    for (const Json::Value& c : state()["containers"]) {
        for (const Json::Value& v : c["volumes"]) {
            if (v["identifier"].asString() == "disk3s2") {
                EXPECT_EQ(v["name"].asString(), "Someone else's");
            }
        }
    }
    expectCleanEnd();
}

// Control: the NAS serves the stand-alone volume with one byte flipped. The
// copy goes through, and the byte comparison must see it.
class WholeRestoreFlippedByte : public WholeRestore {
protected:
    std::map<std::string, testbed::NasImage> nasImages() override {
        std::map<std::string, testbed::NasImage> images = WholeRestore::nasImages();
        testbed::NasImage& image = images.at(single().image_name);
        const testbed::ImageRange data = image.used.back();  // the volume's last bytes (the manifest comes first)
        std::fstream file(image.file, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(std::streamoff(data.offset + data.length / 2));
        const char byte = char(file.get() ^ 0x5A);
        file.seekp(std::streamoff(data.offset + data.length / 2));
        file.put(byte);
        EXPECT_TRUE(file.good());
        return images;
    }
};

TEST_F(WholeRestoreFlippedByte, TheComparisonSeesTheFlippedByte) {
    MappingInfo plan = singlePlan();
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "complete") << status.toString() << logs();
    EXPECT_EQ(restoredDifference("B7000000-0000-4000-8000-000000000003", "disk3"),
              "bytes of B7000000-0000-4000-8000-000000000003 differ");
    expectCleanEnd();
}

TEST_F(WholeRestore, AsrFailureReachesTheResult) {
    setMac([](Json::Value& s) {
        s["asr"]["fail_after_bytes"] = 65536;
        s["asr"]["stderr"] = "asr: Couldn't restore - Input/output error\n";
        s["asr"]["exit"] = 1;
    });
    MappingInfo plan = singlePlan();
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    const int64_t code = status["error"]["code"].asInt64();
    EXPECT_TRUE(code == 0x4000 || code == 0x4001 || code == 0x4002) << status.toString();
    EXPECT_TRUE(status["error"]["reason"].hasMember("asr_error")) << status.toString();
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectCleanEnd();
}

TEST_F(WholeRestore, TargetNot4KAllocatedIsB003BeforeAsr) {
    setMac([](Json::Value& s) {
        for (Json::Value& c : s["containers"]) {
            for (Json::Value& v : c["volumes"]) {
                if (v["identifier"].asString() == "disk3s2") v["block_size"] = 512;
            }
        }
    });
    MappingInfo plan = singlePlan("disk3s2");
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0xB003);
    EXPECT_EQ(status["error"]["reason"]["container"].asString(), "disk3s2");
    EXPECT_EQ(status["error"]["reason"]["volume_name"].asString(), "Projects");
    EXPECT_FALSE(asrRunning());
    const PObject report = lastReport(m_env.nas());
    EXPECT_EQ(report["log"]["code"].asInt64(), 7107);
    EXPECT_EQ(report["log"]["reason"]["other_params"]["container"].asString(), "disk3s2");
    expectCleanEnd();
}

TEST_F(WholeRestore, NasDroppingTheStreamResumesWithTheRightBytes) {
    testbed::ImageFaults faults;
    faults.drop_after_answers = 4;
    m_images->setFaults(faults);
    const PObject status = restore(copyPlan());
    EXPECT_EQ(status["restore_status"].asString(), "complete") << status.toString() << logs();
    EXPECT_GE(m_images->streamsOpened(), 2);
    expectRestored("B7000000-0000-4000-8000-000000000001");
    expectRestored("B7000000-0000-4000-8000-000000000002");
    expectRestored("B7000000-0000-4000-8000-000000000003");
    expectNoTemporaryVolume();
    expectCleanEnd();
}

// The image reader gives up (the NAS refuses the image's data stream): the
// image is a failure, never reported complete, whatever the copy did.
TEST_F(WholeRestore, AReaderThatGivesUpIsNeverComplete) {
    testbed::ImageFaults faults;
    faults.refuse_code = 0x7001;
    m_images->setFaults(faults);
    const PObject status = restore(copyPlan());
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString() << logs();
    EXPECT_NE(entryStatus(status, "restore", single().device_name), "complete");
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectCleanEnd();
    expectNoAsrLeft();
}

TEST_F(WholeRestore, RunningTaskStatus3FromTheNasCancels) {
    testbed::ImageFaults faults;
    faults.status3_from = 2;
    m_images->setFaults(faults);
    const PObject status = restore(copyPlan());
    EXPECT_EQ(status["restore_status"].asString(), "cancel") << status.toString();
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    expectCleanEnd();
    expectNoAsrLeft();
}

TEST_F(WholeRestore, CancelDuringAsr) {
    setMac([](Json::Value& s) {
        s["asr"]["line_delay_ms"] = 400;
        s["asr"]["steps"] = Json::Value(Json::arrayValue);
        for (int p = 5; p <= 100; p += 5)
            s["asr"]["steps"].append(p);
        s["asr"]["spawn_child"] = true;
    });
    startRestore(copyPlan());
    waitForAsr();
    EXPECT_TRUE(m_d.ask(DaemonHarness::action("recovery_cancel")).isNull());
    const PObject status = finish();
    EXPECT_EQ(status["restore_status"].asString(), "cancel") << status.toString();
    EXPECT_EQ(status["error"]["code"].asInt64(), 3);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    expectCleanEnd();
    expectNoAsrLeft();
}

TEST_F(WholeRestore, SigtermMidRestoreStopsCleanly) {
    setMac([](Json::Value& s) {
        s["asr"]["line_delay_ms"] = 400;
        s["asr"]["steps"] = Json::Value(Json::arrayValue);
        for (int p = 5; p <= 100; p += 5)
            s["asr"]["steps"].append(p);
        s["asr"]["spawn_child"] = true;
    });
    startRestore(copyPlan());
    waitForAsr();
    EXPECT_EQ(m_d.stop(60000ms), 0);
    EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    EXPECT_TRUE(extensionDisks().empty()) << state()["disks"].toStyledString();
    EXPECT_TRUE(lockIsFree());
    expectNoAsrLeft();
    // The next start has nothing left to report for a restore without the system.
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
}

// A failed image fails every volume of it, whatever their roles: a group whose
// members have no role exactly System or Data cannot be copied, and nothing of
// it may end "complete".
TEST_F(WholeRestore, AGroupWithoutSystemOrDataMembersFailsAllItsEntries) {
    MappingInfo plan = basePlan();
    APFSVolumeGroup g = group(1);
    for (VolumeInfo& v : g.apfs_volumes)
        v.role = v.role | 0x10;  // System+Preboot, Data+Preboot: neither exactly System nor Data
    TargetInfo t;
    t.container_identifier = "disk3";
    plan.asr_vgs[g] = t;
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString() << logs();
    for (const VolumeInfo& v : g.apfs_volumes)
        EXPECT_EQ(entryStatus(status, "restore", v.device_name), "error") << v.device_name;
    EXPECT_FALSE(asrRunning());
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectNoTemporaryVolume();
    expectCleanEnd();
}

// The NAS refuses a read (say, an image it no longer has): its fault is an
// error with its code, never a cancel nobody asked for.
TEST_F(WholeRestore, AReadRefusedByTheNasIsAnError) {
    testbed::ImageFaults faults;
    faults.read_refuse_code = 0x3005;
    m_images->setFaults(faults);
    MappingInfo plan = singlePlan();
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString() << logs();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0x2000);
    EXPECT_EQ(entryStatus(status, "restore", single().device_name), "error");
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectCleanEnd();
    expectNoAsrLeft();
}

// Snapshots as the source container lists them.
struct SnapshotEdge {
    const char* name;
    bool group;                 // the old system's group, else the stand-alone volume
    const char* plan_snapshot;  // the snapshot the plan names ("" keeps the backed-up one)
    bool empty_lists;           // the source shows no snapshot, five times over
    std::string status;
    const char* log;  // a line the restore logs
};

class SnapshotEdges : public WholeRestore, public ::testing::WithParamInterface<SnapshotEdge> {};

TEST_P(SnapshotEdges, RestoreLiveOrFail) {
    const SnapshotEdge& row = GetParam();
    if (row.empty_lists) {
        // The snapshots are read from the mounted source, which never mounts.
        setMac([](Json::Value& s) {
            Json::Value failure(Json::objectValue);
            failure["match"] = "diskutil mount readonly";
            failure["exit"] = 1;
            failure["stderr"] = "Volume failed to mount (kDAReturnUnsupported)\n";
            s["failures"].append(failure);
        });
    }
    MappingInfo plan = basePlan();
    TargetInfo t;
    t.container_identifier = "disk3";
    if (row.group) {
        APFSVolumeGroup g = group(1);
        if (*row.plan_snapshot) g.snapshot_id = row.plan_snapshot;
        plan.asr_vgs[g] = t;
    } else {
        VolumeInfo v = single();
        if (*row.plan_snapshot) v.snapshot_id = row.plan_snapshot;
        plan.asr_volumes[v] = t;
    }
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), row.status) << status.toString() << logs();
    EXPECT_NE(logs().find(row.log), std::string::npos) << logs();
    if (row.status == "complete") {
        expectRestored("B7000000-0000-4000-8000-000000000003");
        bool live = false;
        for (const std::string& c : m_d.commands())
            live = live || (c.rfind("asr restore", 0) == 0 && c.find("--toSnapshot") == std::string::npos);
        EXPECT_TRUE(live);
    } else {
        EXPECT_FALSE(asrRunning());
    }
    expectNoTemporaryVolume();
    expectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotEdges,
    ::testing::Values(SnapshotEdge{"five_empty_snapshot_lists_then_live", false, "", true, "complete",
                                   "get empty snapshot in 4 tried"},
                      SnapshotEdge{"unknown_snapshot_of_a_volume_is_a_live_restore", false, "not-there", false,
                                   "complete", "Snapshot id 'not-there' not found, using live restore"},
                      SnapshotEdge{"group_without_its_system_snapshot_fails", true, "not-there", false, "error",
                                   "Volume group 'C7000000-0000-4000-8000-000000000002' restore failure"}),
    [](const ::testing::TestParamInfo<SnapshotEdge>& info) { return std::string(info.param.name); });

// The daemon stops while asr waits for a read that the stopped image reader
// will never answer (the NAS stalls), and asr lets a SIGTERM act only once its
// read is answered: the device answers it before the daemon waits for asr, so
// the stop ends with its one report.
TEST_F(WholeRestore, AStopWithAReadPendingEnds) {
    setMac([](Json::Value& s) {
        s["asr"]["term_waits_for_reads"] = true;
        s["asr"]["line_delay_ms"] = 1500;  // asr reads only after its first two lines
    });
    startRestore(singlePlan());
    waitForAsr();
    const size_t sendsBefore = [&] {
        size_t n = 0;
        for (const testbed::NasRequest& r : m_env.nas().requests())
            n += r.request["type"].asString() == "send";
        return n;
    }();
    testbed::ImageFaults stall;
    stall.delay_ms = 120000;
    m_images->setFaults(stall);
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            size_t n = 0;
            for (const testbed::NasRequest& r : m_env.nas().requests())
                n += r.request["type"].asString() == "send";
            return n > sendsBefore;
        },
        60s))
        << logs();
    EXPECT_EQ(m_d.stop(60000ms), 0);
    EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    EXPECT_NE(logs().find("Set device dummy before waiting for the command sequence"), std::string::npos) << logs();
    EXPECT_NE(restoredDifference("B7000000-0000-4000-8000-000000000003", "disk3"), "");
    EXPECT_TRUE(extensionDisks().empty()) << state()["disks"].toStyledString();
    expectNoAsrLeft();
}

// A wizard relaunched mid-restore signs in again. The running restore keeps
// the account it started with to its end: its later data streams and its
// report go to its own NAS under its own account (the NAS refuses a data
// stream opened under any other), whatever the new sign-in named.
struct SecondSignIn {
    const char* name;
    bool otherNas;
    const char* username;
    const char* password;
};

class SignInMidRestore : public WholeRestore, public ::testing::WithParamInterface<SecondSignIn> {
protected:
    void SetUp() override {
        m_faults.username = "admin";
        m_faults.password = "pw";
        WholeRestore::SetUp();
    }
};

TEST_P(SignInMidRestore, LeavesTheRunningRestoreWithItsOwnNasAndAccount) {
    testbed::NasTestEnv other;
    testbed::NasAccountScript script;
    script.accounts.push_back({"admin", "pw", false, ""});
    script.running_task_id = kTaskId + 1;
    ASSERT_TRUE(other.start(script));
    setMac([](Json::Value& s) { s["asr"]["line_delay_ms"] = 1000; });  // the first image is still copying
    startRestore(copyPlan());
    waitForAsr();

    PObject signIn = DaemonHarness::action("auth_account");
    signIn["server_ip"] = "127.0.0.1:" + std::to_string(GetParam().otherNas ? other.port() : m_env.port());
    signIn["username"] = GetParam().username;
    signIn["password"] = GetParam().password;
    signIn["ssl_allow_untrust"] = true;
    const PObject answer = m_d.ask(signIn);
    EXPECT_FALSE(answer.hasMember("error_code")) << answer.toString();
    ASSERT_EQ(countOf(m_env.nas(), "check_complete"), 0u) << "the restore ended before the sign-in";

    const PObject status = finish();
    EXPECT_EQ(status["restore_status"].asString(), "complete") << status.toString() << logs();
    expectRestored("B7000000-0000-4000-8000-000000000001");
    expectRestored("B7000000-0000-4000-8000-000000000002");
    expectRestored("B7000000-0000-4000-8000-000000000003");
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "complete");
    EXPECT_EQ(lastReport(m_env.nas())["running_task_id"].asUInt64(), kTaskId);
    // Both images' streams and the report, all under the restore's account.
    EXPECT_GE(countOf(m_env.nas(), "read_image_requests"), 2u);
    for (const testbed::NasRequest& r : m_env.nas().requests()) {
        const std::string subaction = r.request["subaction"].asString();
        if (r.action != "image_restore" || (subaction != "read_image_requests" && subaction != "check_complete"))
            continue;
        EXPECT_EQ(r.request["username"].asString(), "admin") << subaction;
    }
    EXPECT_EQ(other.count("image_restore"), 0u);
    expectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Table, SignInMidRestore,
                         ::testing::Values(SecondSignIn{"SameNasSameAccount", false, "admin", "pw"},
                                           SecondSignIn{"OtherNas", true, "admin", "pw"},
                                           SecondSignIn{"OtherAccountOnTheSameNas", false, "other", "pw2"}),
                         [](const ::testing::TestParamInfo<SecondSignIn>& info) {
                             return std::string(info.param.name);
                         });

class MigrationHandOver : public WholeRestore {
protected:
    MappingInfo systemPlan() const {
        MappingInfo plan = basePlan();
        plan.restore_system = true;
        plan.system_vg = group(0);
        return plan;
    }
    // The wizard's side: waits until the mount is ready, then opens Migration Assistant.
    void openMigrationAssistant() {
        PObject answer;
        ASSERT_TRUE(testbed::waitUntil(
            [&] {
                answer = m_d.ask(DaemonHarness::action("start_migration_assistant"));
                return answer["ready"].asBool();
            },
            60s))
            << answer.toString() << logs();
        std::string out;
        ASSERT_EQ(testbed::runCommand("open '/System/Applications/Utilities/Migration Assistant.app'", out), 0) << out;
    }
    // With the commands' output: the process list that shows Migration Assistant running.
    std::string logLevels() const override { return WholeRestore::logLevels() + "default_component=6\n"; }
    // The daemon found Migration Assistant running (its process list, logged
    // as the watch's first answer): from then on a stop of the daemon counts
    // as the end of the migration.
    bool assistantSeenByDaemon() const {
        std::istringstream in(logs());
        for (std::string line; std::getline(in, line);) {
            if (line.find("): output '") != std::string::npos && line.find("Migration Assistant") != std::string::npos)
                return true;
        }
        return false;
    }
    bool migrationLogHas(const std::string& text) const {
        const Json::Value s = state();
        for (const Json::Value& line : s["migration_log"]) {
            if (line.asString() == text) return true;
        }
        return false;
    }
};

TEST_F(MigrationHandOver, ClosedByTheUserIsCancel) {
    setMac([](Json::Value& s) {
        s["migration_assistant"]["assistant_ms"] = 2000;
        s["migration_assistant"]["migrationd"] = true;
        s["migration_assistant"]["migrationd_ms"] = 3000;
    });
    startRestore(systemPlan());
    openMigrationAssistant();
    const PObject status = finish();
    EXPECT_EQ(status["restore_status"].asString(), "cancel") << status.toString() << logs();
    EXPECT_TRUE(migrationLogHas("systemmigrationd ended")) << state()["migration_log"].toStyledString() << logs();
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    expectCleanEnd();
    // The source volumes went with the device: a late ask is not told they are ready.
    EXPECT_FALSE(m_d.ask(DaemonHarness::action("start_migration_assistant"))["ready"].asBool());
}

// Images copied by asr, then Migration Assistant closed by the user: the last
// part was cancelled, and the restore says so (as it says "error" when the
// last part failed).
TEST_F(MigrationHandOver, ClosedByTheUserAfterCopiedImagesIsCancel) {
    setMac([](Json::Value& s) {
        s["migration_assistant"]["assistant_ms"] = 2000;
        s["migration_assistant"]["migrationd"] = true;
        s["migration_assistant"]["migrationd_ms"] = 1000;
    });
    MappingInfo plan = systemPlan();
    TargetInfo t;
    t.container_identifier = "disk3";
    plan.asr_volumes[single()] = t;
    startRestore(plan);
    openMigrationAssistant();
    const PObject status = finish();
    EXPECT_EQ(entryStatus(status, "restore", single().device_name), "complete") << status.toString();
    EXPECT_EQ(status["restore_status"].asString(), "cancel") << status.toString() << logs();
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    expectRestored("B7000000-0000-4000-8000-000000000003");
    expectCleanEnd();
}

// The daemon stopped while the wizard never opened Migration Assistant:
// nothing was migrated, so the NAS hears "cancel", never "complete".
TEST_F(MigrationHandOver, AStopBeforeMigrationAssistantRanIsCancel) {
    startRestore(systemPlan());
    PObject answer;
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            answer = m_d.ask(DaemonHarness::action("start_migration_assistant"));
            return answer["ready"].asBool();
        },
        60s))
        << answer.toString() << logs();
    EXPECT_EQ(m_d.stop(60000ms), 0);
    EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    EXPECT_TRUE(extensionDisks().empty()) << state()["disks"].toStyledString();
}

// The source System or Data volume does not mount: an unsupported file
// system is 0xB002, any other failure 0x6000.
struct MountFailure {
    const char* name;
    const char* stderr_text;
    int64_t code;
};

class SourceMountFailures : public MigrationHandOver, public ::testing::WithParamInterface<MountFailure> {};

TEST_P(SourceMountFailures, EndTheHandOverWithTheirCode) {
    setMac([](Json::Value& s) {
        Json::Value failure(Json::objectValue);
        failure["match"] = "diskutil mount disk";
        failure["exit"] = 1;
        failure["stderr"] = GetParam().stderr_text;
        s["failures"].append(failure);
    });
    const PObject status = restore(systemPlan());
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString() << logs();
    EXPECT_EQ(status["error"]["code"].asInt64(), GetParam().code);
    EXPECT_FALSE(m_d.ask(DaemonHarness::action("start_migration_assistant"))["ready"].asBool());
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceMountFailures,
    ::testing::Values(MountFailure{"unsupported_file_system",
                                   "Volume on disk5s1 failed to mount (kDAReturnUnsupported)\n", 0xB002},
                      MountFailure{"other_failure", "Volume on disk5s1 failed to mount: busy\n", 0x6000}),
    [](const ::testing::TestParamInfo<MountFailure>& info) { return std::string(info.param.name); });

TEST_F(MigrationHandOver, ARestartDuringMigrationIsComplete) {
    setMac([](Json::Value& s) { s["migration_assistant"]["assistant_ms"] = 60000; });
    startRestore(systemPlan());
    openMigrationAssistant();
    ASSERT_TRUE(testbed::waitUntil([&] { return migrationLogHas("Migration Assistant started"); }, 30s));
    ASSERT_TRUE(testbed::waitUntil([&] { return assistantSeenByDaemon(); }, 30s)) << logs();
    EXPECT_EQ(m_d.stop(60000ms), 0);
    EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "complete") << logs();
    EXPECT_TRUE(extensionDisks().empty()) << state()["disks"].toStyledString();
}

// Migration Assistant, which the daemon does not stop, reads the mounted
// source volumes while the daemon stops: from the stop on its reads fail,
// and none is answered with zeros, which it would migrate as file contents.
TEST_F(MigrationHandOver, AStopWhileMigrationAssistantReadsTheSourcesNeverGivesItZeros) {
    setMac([](Json::Value& s) {
        s["migration_assistant"]["assistant_ms"] = 60000;
        s["migration_assistant"]["read_sources"] = true;
    });
    startRestore(systemPlan());
    openMigrationAssistant();
    const auto logHasPrefix = [&](const std::string& prefix) {
        const Json::Value s = state();
        for (const Json::Value& line : s["migration_log"]) {
            if (line.asString().rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(testbed::waitUntil([&] { return logHasPrefix("Migration Assistant read disk"); }, 30s))
        << state()["migration_log"].toStyledString() << logs();
    ASSERT_TRUE(testbed::waitUntil([&] { return assistantSeenByDaemon(); }, 30s)) << logs();
    EXPECT_EQ(m_d.stop(60000ms), 0);
    EXPECT_TRUE(migrationLogHas("Migration Assistant started"));
    EXPECT_FALSE(logHasPrefix("Migration Assistant read zeros")) << state()["migration_log"].toStyledString();
    EXPECT_NE(logs().find("Remove device before waiting for the command sequence"), std::string::npos) << logs();
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "complete") << logs();
    EXPECT_TRUE(extensionDisks().empty()) << state()["disks"].toStyledString();
}

}  // namespace
