// A restore through recovery-daemon as a process, with the simulated NAS, the
// simulated kernel with StowmereKextV2 loaded and the simulated Mac: the ends
// of a restore that need no backed-up image on the Mac's side. Each case ends
// with exactly one "check_complete", the status and client code the restore
// stores, no kernel-extension device left and the lock free again.
#include "restore-harness.h"

using namespace restoretest;

namespace {

MappingInfo singleVolumePlan(const std::string& target) {
    MappingInfo plan;
    TargetInfo t;
    t.container_identifier = target;
    plan.asr_volumes[backedUpVolume("disk4s2", "Work", kImage)] = t;
    plan.container_size_map[kContainer] = 1 * kGiB;
    plan.apfs_only = true;
    return plan;
}

TEST_F(DaemonRestoreTest, APlanWithNothingToDoReportsAnEmptyStatusOnce) {
    const PObject status = restore(MappingInfo());
    EXPECT_EQ(status["restore_status"].asString(), "");
    EXPECT_FALSE(status.hasMember("error")) << status.toString();
    EXPECT_TRUE(status["individual_progress"].asArray().empty());
    const PObject report = lastReport(m_env.nas());
    EXPECT_EQ(report["status"].asString(), "");
    EXPECT_EQ(report["running_task_id"].asUInt64(), kTaskId);
    expectCleanEnd();
}

struct RefusedPlan {
    const char* name;
    std::string target;
    std::vector<std::string> deletions;
};

class RefusedPlans : public DaemonRestoreTest, public ::testing::WithParamInterface<RefusedPlan> {};

TEST_P(RefusedPlans, AreRefusedBeforeAnythingChanges) {
    MappingInfo plan = singleVolumePlan(GetParam().target);
    for (const std::string& id : GetParam().deletions)
        plan.remove_volumes.push_back(localVolume(id));
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error");
    EXPECT_EQ(status["error"]["code"].asInt64(), 0x6000);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    EXPECT_FALSE(ran("deleteVolume"));
    EXPECT_FALSE(ran("addVolume"));
    EXPECT_EQ(m_images->openings(), 0);
    EXPECT_NE(logs().find("Restore plan refused"), std::string::npos);
    expectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedPlans,
                         ::testing::Values(RefusedPlan{"boot_volume_deleted", "disk3", {"disk1s1"}},
                                           RefusedPlan{"boot_data_deleted", "disk1", {"disk1s2"}},
                                           RefusedPlan{"unrelated_disk_deleted", "disk3", {"disk9s1"}},
                                           RefusedPlan{"deletion_outside_the_target", "disk1", {"disk3s1"}},
                                           RefusedPlan{"target_not_a_container", "disk7", {}}),
                         [](const ::testing::TestParamInfo<RefusedPlan>& info) { return info.param.name; });

TEST_F(DaemonRestoreTest, AGroupWithoutItsContainerKeyIsAFailureOfThatGroup) {
    MappingInfo plan;
    APFSVolumeGroup group;
    group.uuid = "G1";
    group.image_name = "MISSING0-0000-4000-8000-000000000000_G1.img";
    group.apfs_volumes = {backedUpVolume("disk4s1", "HD", group.image_name),
                          backedUpVolume("disk4s5", "HD - Data", group.image_name)};
    group.apfs_volumes[0].role = 1;
    group.apfs_volumes[1].role = 2;
    group.system_volume_idx = 0;
    TargetInfo t;
    t.container_identifier = "disk3";
    plan.asr_vgs[group] = t;
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    EXPECT_EQ(entryStatus(status, "restore", "disk4s1"), "error");
    EXPECT_EQ(entryStatus(status, "restore", "disk4s5"), "error");
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectCleanEnd();
}

TEST_F(DaemonRestoreTest, KextLockHeldByAnotherProcessIsB005) {
    const int fd = open((m_d.root() + "/tmp/tarvelon-backup.lock").c_str(), O_CREAT | O_RDONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const PObject status = restore(singleVolumePlan("disk3"));
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0xB005);
    EXPECT_EQ(entryStatus(status, "restore", "disk4s2"), "error");
    const PObject report = lastReport(m_env.nas());
    EXPECT_EQ(report["status"].asString(), "error");
    EXPECT_EQ(report["log"]["code"].asInt64(), 7109);
    EXPECT_TRUE(extensionDisks().empty());
    close(fd);
    expectCleanEnd();
}

TEST_F(DaemonRestoreTest, AFailedDeletionIsB001AndStopsTheRestore) {
    Json::Value s = state();
    Json::Value failure(Json::objectValue);
    failure["match"] = "deleteVolume";
    failure["exit"] = 1;
    failure["stderr"] = "Error: -69888: Couldn't unmount disk\n";
    s["failures"].append(failure);
    std::ofstream(m_d.statePath()) << s.toStyledString();

    MappingInfo plan = singleVolumePlan("disk3");
    plan.remove_volumes.push_back(localVolume("disk3s1"));
    const PObject status = restore(plan);
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0xB001);
    EXPECT_EQ(entryStatus(status, "delete", "disk3s1"), "error");
    EXPECT_EQ(entryStatus(status, "restore", "disk4s2"), "");
    EXPECT_EQ(m_images->openings(), 0);  // no image was started
    expectCleanEnd();
}

// An image whose disk cannot be used (nothing on it to attach) ends with its
// device removed and the lock given back, and the NAS hears "error".
TEST_F(DaemonRestoreTest, AFailedImageRemovesItsDeviceAndGivesTheLockBack) {
    const PObject status = restore(singleVolumePlan("disk3"));
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    EXPECT_EQ(entryStatus(status, "restore", "disk4s2"), "error");
    EXPECT_NE(logs().find("Add device successfully"), std::string::npos) << logs();
    EXPECT_NE(logs().find("IOController remove device"), std::string::npos);
    EXPECT_EQ(logs().find("Deregister restoring task failed"), std::string::npos);
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "error");
    expectCleanEnd();
}

// The user cancels while a planned deletion runs: the deletion's command is
// killed, its entry becomes "cancel", the code 0xB001 and the restore "cancel".
TEST_F(DaemonRestoreTest, ADeletionCancelledByTheUser) {
    Json::Value s = state();
    Json::Value failure(Json::objectValue);
    failure["match"] = "deleteVolume";
    failure["exit"] = 1;
    failure["stderr"] = "Error: -69888: Couldn't unmount disk\n";
    failure["times"] = 1;
    s["failures"].append(failure);
    std::ofstream(m_d.statePath()) << s.toStyledString();

    MappingInfo plan = singleVolumePlan("disk3");
    plan.remove_volumes.push_back(localVolume("disk3s1"));
    PObject start = DaemonHarness::action("start_recovery");
    start["mapping_info"] = plan.toString();
    start["task_id"] = 1;
    start["device_id"] = 2;
    start["version_id"] = 10;
    start["restore_mode"] = 1;
    ASSERT_TRUE(m_d.ask(start).isNull());
    // After the first, failed try the next one waits for the simulated Mac,
    // which this test keeps busy until the cancel has been handled.
    ASSERT_TRUE(testbed::waitUntil([&] { return ran("deleteVolume"); }, 60s, 2ms));
    const int lock = open((m_d.statePath() + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    EXPECT_TRUE(m_d.ask(DaemonHarness::action("recovery_cancel")).isNull());
    EXPECT_TRUE(testbed::waitUntil([&] { return countOf(m_env.nas(), "check_complete") >= 1; }, 60s)) << logs();
    flock(lock, LOCK_UN);
    close(lock);
    PObject status;
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            status = m_d.ask(DaemonHarness::action("get_recovery_status"));
            return !status["recovering"].asBool();
        },
        20s));
    EXPECT_EQ(status["restore_status"].asString(), "cancel") << status.toString();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0xB001);
    EXPECT_EQ(entryStatus(status, "delete", "disk3s1"), "cancel");
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    EXPECT_EQ(m_images->openings(), 0);
    expectCleanEnd();
}

}  // namespace
