// A restore through recovery-daemon as a process, with the simulated NAS, the
// simulated kernel with StowmereKextV2 loaded and the simulated Mac: the ends
// of a restore that need no backed-up image on the Mac's side. Each case ends
// with exactly one "check_complete", the status and client code the restore
// stores, no kernel-extension device left and the lock free again.
#include <sstream>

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
    std::string replace = "";
};

class RefusedPlans : public DaemonRestoreTest, public ::testing::WithParamInterface<RefusedPlan> {};

// The wizard's plan is refused before the NAS opens a task for it: no task,
// no report, nothing changed.
TEST_P(RefusedPlans, AreRefusedBeforeTheNasIsAsked) {
    MappingInfo plan = singleVolumePlan(GetParam().target);
    if (!GetParam().replace.empty()) {
        TargetInfo t = plan.asr_volumes.begin()->second;
        t.replace = true;
        t.replace_info.volume_identifier = GetParam().replace;
        plan.asr_volumes.begin()->second = t;
    }
    for (const std::string& id : GetParam().deletions)
        plan.remove_volumes.push_back(localVolume(id));
    PObject start = DaemonHarness::action("start_recovery");
    start["mapping_info"] = plan.toString();
    start["task_id"] = 1;
    const PObject answer = m_d.ask(start);
    EXPECT_EQ(answer["error_code"].asInt64(), 0x6000) << answer.toString();
    ASSERT_TRUE(answer["error"]["reason"].isString()) << answer.toString();
    EXPECT_NE(logs().find(answer["error"]["reason"].asString()), std::string::npos) << answer.toString();
    for (const testbed::NasRequest& r : m_env.nas().requests())
        EXPECT_NE(r.action, "image_restore");
    EXPECT_FALSE(ran("deleteVolume"));
    EXPECT_FALSE(ran("addVolume"));
    EXPECT_NE(logs().find("Restore plan refused"), std::string::npos) << logs();
    const PObject status = m_d.ask(DaemonHarness::action("get_recovery_status"));
    EXPECT_FALSE(status["recovering"].asBool());
    EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedPlans,
                         ::testing::Values(RefusedPlan{"boot_volume_deleted", "disk3", {"disk1s1"}},
                                           RefusedPlan{"boot_data_deleted", "disk1", {"disk1s2"}},
                                           RefusedPlan{"boot_preboot_deleted", "disk1", {"disk1s3"}},
                                           RefusedPlan{"unrelated_disk_deleted", "disk3", {"disk9s1"}},
                                           RefusedPlan{"deletion_outside_the_target", "disk1", {"disk3s1"}},
                                           RefusedPlan{"target_not_a_container", "disk7", {}},
                                           RefusedPlan{"replaced_and_deleted", "disk3", {"disk3s2"}, "disk3s2"},
                                           RefusedPlan{"boot_volume_replaced", "disk1", {}, "disk1s1"}),
                         [](const ::testing::TestParamInfo<RefusedPlan>& info) { return info.param.name; });

// The demo Mac boots from its live System volume (disk1s1, no snapshot): the
// layout the wizard gets names that group as the running system.
TEST_F(DaemonRestoreTest, TheLiveBootVolumeIsTheRunningSystem) {
    const PObject answer = m_d.ask(DaemonHarness::action("get_volume_info"));
    ASSERT_TRUE(answer["local_layout_str"].isString()) << answer.toString();
    Json::Value layout;
    std::istringstream in(answer["local_layout_str"].asString());
    in >> layout;
    bool found = false;
    for (const Json::Value& container : layout["apfs_containers"]) {
        for (const Json::Value& group : container["apfs_volume_groups"]) {
            for (const Json::Value& v : group["apfs_volumes"]) {
                if (v["device_name"].asString() == "disk1s1") {
                    found = true;
                    EXPECT_TRUE(group["is_boot_volume_group"].asBool()) << group.toStyledString();
                }
            }
        }
    }
    EXPECT_TRUE(found) << answer["local_layout_str"].asString();
}

// A Mac with many volumes in disk3: the layout still reaches the wizard in
// one answer when it fits one protocol string, written compact; a layout
// that cannot fit is answered with an error, never left without an answer.
struct ManyVolumes {
    const char* name;
    int volumes;
    bool answered;
};

class ManyVolumesLayout : public DaemonRestoreTest, public ::testing::WithParamInterface<ManyVolumes> {};

TEST_P(ManyVolumesLayout, IsAnsweredCompactOrWithAnError) {
    Json::Value s = state();
    for (Json::Value& container : s["containers"]) {
        if (container["reference"].asString() != "disk3") continue;
        // Numbered after the volumes disk3 already has (disk3s1 and disk3s2).
        for (int n = static_cast<int>(container["volumes"].size()) + 1; n <= GetParam().volumes; ++n) {
            char uuid[40];
            std::snprintf(uuid, sizeof(uuid), "BA000000-0000-4000-8000-%012d", n);
            Json::Value v(Json::objectValue);
            v["identifier"] = "disk3s" + std::to_string(n);
            v["name"] = "Volume " + std::to_string(n);
            v["uuid"] = uuid;
            v["roles"] = Json::Value(Json::arrayValue);
            v["capacity_in_use"] = Json::UInt64(1 << 30);
            container["volumes"].append(v);
        }
    }
    std::ofstream(m_d.statePath()) << s.toStyledString();
    const PObject answer = m_d.ask(DaemonHarness::action("get_volume_info"));
    if (!GetParam().answered) {
        EXPECT_EQ(answer["error"]["code"].asUInt64(), 0xB006u) << answer.toString();
        EXPECT_FALSE(answer.hasMember("local_layout_str"));
        EXPECT_NE(logs().find("does not fit one answer"), std::string::npos) << logs();
        return;
    }
    ASSERT_TRUE(answer["local_layout_str"].isString()) << answer.toString();
    const std::string text = answer["local_layout_str"].asString();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    Json::Value layout;
    std::istringstream in(text);
    ASSERT_NO_THROW(in >> layout);
    size_t inDisk3 = 0;
    for (const Json::Value& container : layout["apfs_containers"])
        for (const Json::Value& v : container["apfs_volumes"])
            inDisk3 += v["device_name"].asString().rfind("disk3s", 0) == 0;
    EXPECT_EQ(inDisk3, size_t(GetParam().volumes)) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, ManyVolumesLayout,
                         ::testing::Values(ManyVolumes{"sixty_volumes_fit", 60, true},
                                           ManyVolumes{"four_hundred_volumes_do_not", 400, false}),
                         [](const ::testing::TestParamInfo<ManyVolumes>& info) { return info.param.name; });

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

namespace {

// Two planned deletions in the target container (the Mac's "Spare" disk3s1
// and disk3s2), then an image.
MappingInfo twoDeletionsPlan() {
    MappingInfo plan = singleVolumePlan("disk3");
    plan.remove_volumes.push_back(localVolume("disk3s1"));
    plan.remove_volumes.push_back(localVolume("disk3s2"));
    return plan;
}

bool volumeExists(const Json::Value& state, const std::string& id) {
    for (const Json::Value& c : state["containers"])
        for (const Json::Value& v : c["volumes"])
            if (v["identifier"].asString() == id) return true;
    return false;
}

enum class StopAt { BeforeTheFirstDeletion, DuringTheFirstDeletion, SigtermDuringTheFirstDeletion };

struct DeletionStop {
    const char* name;
    StopAt at;
    const char* slow;  // the command the simulated Mac makes slow
    int ms;
};

class DeletionStops : public DaemonRestoreTest, public ::testing::WithParamInterface<DeletionStop> {};

// A cancel or a stop is seen before each deletion and after each one, however
// quickly that one ended: nothing more is deleted once it came.
TEST_P(DeletionStops, NothingMoreIsDeleted) {
    const DeletionStop& row = GetParam();
    Json::Value s = state();
    Json::Value delay(Json::objectValue);
    delay["match"] = row.slow;
    delay["ms"] = row.ms;
    s["delays"].append(delay);
    std::ofstream(m_d.statePath()) << s.toStyledString();

    startRestore(twoDeletionsPlan());
    if (row.at != StopAt::BeforeTheFirstDeletion) {
        ASSERT_TRUE(testbed::waitUntil(
            [&] {
                return entryStatus(m_d.ask(DaemonHarness::action("get_recovery_status")), "delete", "disk3s1") ==
                       "deleting";
            },
            60s, 2ms));
    }
    if (row.at == StopAt::SigtermDuringTheFirstDeletion) {
        EXPECT_EQ(m_d.stop(60000ms), 0);
        EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
    } else {
        EXPECT_TRUE(m_d.ask(DaemonHarness::action("recovery_cancel")).isNull());
        const PObject status = finish();
        EXPECT_EQ(status["restore_status"].asString(), "cancel") << status.toString();
        EXPECT_EQ(entryStatus(status, "delete", "disk3s2"), "cancel") << status.toString();
        EXPECT_EQ(entryStatus(status, "restore", "disk4s2"), "cancel") << status.toString();
        expectCleanEnd();
    }
    EXPECT_EQ(lastReport(m_env.nas())["status"].asString(), "cancel");
    EXPECT_FALSE(ran("deleteVolume disk3s2")) << logs();
    EXPECT_TRUE(volumeExists(state(), "disk3s2"));
    if (row.at == StopAt::BeforeTheFirstDeletion) {
        EXPECT_FALSE(ran("deleteVolume"));
        EXPECT_TRUE(volumeExists(state(), "disk3s1"));
    }
    EXPECT_EQ(m_images->openings(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeletionStops,
    ::testing::Values(
        // The restore's own look at the layout is slow: the cancel comes first.
        DeletionStop{"cancel_before_the_first", StopAt::BeforeTheFirstDeletion, "diskutil info -plist /", 1500},
        // The first deletion ends within one wait of the cancel.
        DeletionStop{"cancel_during_the_first_of_two", StopAt::DuringTheFirstDeletion, "deleteVolume", 300},
        DeletionStop{"sigterm_during_a_deletion", StopAt::SigtermDuringTheFirstDeletion, "deleteVolume", 3000}),
    [](const ::testing::TestParamInfo<DeletionStop>& info) { return std::string(info.param.name); });

// The restore attaches and detaches disks: an identifier checked with the plan
// that names another volume by the time it is deleted is left alone.
TEST_F(DaemonRestoreTest, ARenumberedVolumeIsNotDeleted) {
    Json::Value s = state();
    Json::Value change(Json::objectValue);
    change["match"] = "deleteVolume disk3s1";
    change["volumes"]["disk3s2"]["uuid"] = "B3000000-0000-4000-8000-0000000000F9";
    change["volumes"]["disk3s2"]["name"] = "Someone else's";
    s["changes_on"].append(change);
    std::ofstream(m_d.statePath()) << s.toStyledString();

    const PObject status = restore(twoDeletionsPlan());
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0xB001);
    EXPECT_EQ(entryStatus(status, "delete", "disk3s1"), "complete");
    EXPECT_EQ(entryStatus(status, "delete", "disk3s2"), "error");
    EXPECT_FALSE(ran("deleteVolume disk3s2"));
    EXPECT_TRUE(volumeExists(state(), "disk3s2"));
    EXPECT_NE(logs().find("no longer names"), std::string::npos);
    expectCleanEnd();
}

// A late cancel leaves a finished restore's result as it was.
TEST_F(DaemonRestoreTest, ACancelAfterTheEndChangesNothing) {
    const PObject before = restore(MappingInfo());
    EXPECT_TRUE(m_d.ask(DaemonHarness::action("recovery_cancel")).isNull());
    const PObject after = m_d.ask(DaemonHarness::action("get_recovery_status"));
    EXPECT_EQ(after["restore_status"].asString(), before["restore_status"].asString());
    EXPECT_FALSE(after.hasMember("error")) << after.toString();
}

}  // namespace
