// Whole restores of a generated backup: every byte travels from the simulated
// NAS through the data stream, the image reader, the kernel extension's disk
// (read by the simulated Mac through its NBD export) and asr into the target
// volume's backing file, which must then equal the backed-up volume. Then the
// fault table: each row ends byte-identical or in its status and client code,
// with the device removed and no process left.
#include <signal.h>

#include <sys/types.h>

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
// system's group and a stand-alone volume.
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
             "size": 3145728}]}],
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

    // The local volume asr restored from the backed-up volume `uuid`, its bytes
    // equal to the backed-up ones.
    void expectRestored(const std::string& uuid) {
        const Json::Value s = state();
        std::string backing;
        for (const Json::Value& c : s["containers"]) {
            for (const Json::Value& v : c["volumes"]) {
                if (v["restored_from"].asString() == uuid) backing = v["backing_file"].asString();
            }
        }
        ASSERT_FALSE(backing.empty()) << "nothing restored from " << uuid;
        const std::string expected = testbed::readFile(m_backupDir.path() + "/expected/" + uuid + ".bin");
        ASSERT_FALSE(expected.empty());
        std::string got = testbed::readFile(backing);
        got.resize(std::max(got.size(), expected.size()), '\0');
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "bytes of " << uuid << " differ";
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
    void startRestore(const MappingInfo& plan) {
        PObject start = DaemonHarness::action("start_recovery");
        start["mapping_info"] = plan.toString();
        start["task_id"] = 1;
        start["device_id"] = 2;
        start["version_id"] = 10;
        start["restore_mode"] = 1;
        const PObject accepted = m_d.ask(start);
        ASSERT_TRUE(accepted.isNull()) << accepted.toString();
    }
    PObject finish() {
        EXPECT_TRUE(testbed::waitUntil([&] { return countOf(m_env.nas(), "check_complete") >= 1; }, 120s)) << logs();
        PObject status;
        EXPECT_TRUE(testbed::waitUntil(
            [&] {
                status = m_d.ask(DaemonHarness::action("get_recovery_status"));
                return !status["recovering"].asBool();
            },
            20s));
        return status;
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
    expectCleanEnd();
    EXPECT_EQ(logs().find("Deregister restoring task failed"), std::string::npos);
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
    expectCleanEnd();
}

TEST_F(WholeRestore, AsrFailureReachesTheResult) {
    setMac([](Json::Value& s) {
        s["asr"]["fail_after_bytes"] = 65536;
        s["asr"]["stderr"] = "asr: Couldn't restore - Input/output error\n";
        s["asr"]["exit"] = 1;
    });
    MappingInfo plan = basePlan();
    TargetInfo t;
    t.container_identifier = "disk3";
    plan.asr_volumes[single()] = t;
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
    MappingInfo plan = basePlan();
    TargetInfo t;
    t.container_identifier = "disk3";
    t.replace = true;
    t.replace_info.volume_identifier = "disk3s2";
    plan.asr_volumes[single()] = t;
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
    expectRestored("B7000000-0000-4000-8000-000000000003");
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
}

TEST_F(MigrationHandOver, ARestartDuringMigrationIsComplete) {
    setMac([](Json::Value& s) { s["migration_assistant"]["assistant_ms"] = 60000; });
    startRestore(systemPlan());
    openMigrationAssistant();
    ASSERT_TRUE(testbed::waitUntil([&] { return migrationLogHas("Migration Assistant started"); }, 30s));
    ASSERT_TRUE(testbed::waitUntil([&] { return logs().find("monitorProcess") != std::string::npos; }, 30s));
    EXPECT_EQ(m_d.stop(60000ms), 0);
    EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "complete");
    EXPECT_TRUE(extensionDisks().empty()) << state()["disks"].toStyledString();
}

// The wizard asked for Migration Assistant but it never started: an error of
// the system group, never "complete".
TEST_F(MigrationHandOver, AnAssistantThatNeverStartsIsAnError) {
    setMac([](Json::Value& s) { s["migration_assistant"]["launch"] = false; });
    startRestore(systemPlan());
    openMigrationAssistant();
    const PObject status = finish();
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString() << logs();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0x6000);
    const APFSVolumeGroup system = group(0);
    EXPECT_EQ(entryStatus(status, "restore", system.apfs_volumes[0].device_name), "error");
    EXPECT_EQ(entryStatus(status, "restore", system.apfs_volumes[1].device_name), "error");
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectCleanEnd();
}

}  // namespace
