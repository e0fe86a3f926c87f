// The restore engine's parts that need no kernel: the progress document and
// its decoration, the final status, the plan checks against the local layout,
// and the command runner's start, poll and stop around a sequence, with the
// sequence's early failures (image name, kernel-extension lock).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/paths.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/platform/volume-info-manager.h"
#include "recovery-service/restore/plan-check.h"
#include "recovery-service/restore/recovery-cmd-runner.h"
#include "recovery-service/restore/restore-progress.h"
#include "recovery-service/restore/tests/plan-fuzz-layout.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/support/child-process.h"
#include "testbed/support/simulated-mac.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

// Builds a volume whose volume_name is "uuid-" plus the device, so disk3s4 gets "uuid-disk3s4".
// The identity test further down compares against exactly these strings. The role and used size
// default to 0 for tests that do not look at them.
VolumeInfo volume(const std::string& device, const std::string& alias, int role = 0, uint64_t used = 0) {
    VolumeInfo v;
    v.device_name = device;
    v.alias_name = alias;
    v.role = role;
    v.actual_used_size = used;
    v.volume_name = "uuid-" + device;
    return v;
}

// Builds a document in the runner's shape from pairs of identifier and progress. The total is
// fixed at 12.5 whatever the entries say, so a test can tell whether the decorator or the merge
// changed it.
Json::Value runnerDocument(const std::vector<std::pair<std::string, double>>& entries) {
    Json::Value doc(Json::objectValue);
    doc["platform"] = "macOS";
    doc["individual_progress"] = Json::Value(Json::arrayValue);
    for (const auto& [id, progress] : entries) {
        Json::Value e(Json::objectValue);
        e["identifier"] = id;
        e["progress"] = progress;
        e["alias_name"] = "name-" + id;
        e["mount_path"] = "";
        // Stored as an integer because the decorator refuses a document in which a "used_size" is
        // present but not integral.
        e["used_size"] = Json::UInt64(1024);
        doc["individual_progress"].append(e);
    }
    doc["total_progress"] = 12.5;
    return doc;
}

// Two volumes inside a group and one stand-alone volume, so the expected order is disk5s1,
// disk5s2, disk5s4: groups are walked before single volumes.
MappingInfo planWithDeletions() {
    MappingInfo plan;
    APFSVolumeGroup group;
    group.uuid = "G";
    group.apfs_volumes = {volume("disk5s1", "Old System", 1), volume("disk5s2", "Old Data", 2)};
    plan.remove_vgs.push_back(group);
    plan.remove_volumes.push_back(volume("disk5s4", "Old Work"));
    return plan;
}

// Two runner entries and three deletions give five entries. The progress values 40 and -1 go in to
// show that the decorator drops what the runner already reported and does not pass it on.
TEST(RestoreProgress, DecoratorMarksRestoreEntriesAndAppendsDeletionsInOrder) {
    const Json::Value served =
        RestoreProgressDecorator()(runnerDocument({{"disk3s1", 40}, {"disk3s5", -1}}), planWithDeletions());
    ASSERT_TRUE(served.isObject());
    const Json::Value& entries = served["individual_progress"];
    ASSERT_EQ(entries.size(), 5u);
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        EXPECT_EQ(entries[i]["mode"].asString(), "restore");
        EXPECT_TRUE(entries[i]["progress"].isNull());
        EXPECT_EQ(entries[i]["status"].asString(), "");
    }
    const std::vector<std::string> deletions = {"disk5s1", "disk5s2", "disk5s4"};
    for (size_t i = 0; i < deletions.size(); ++i) {
        const Json::Value& e = entries[Json::ArrayIndex(2 + i)];
        EXPECT_EQ(e["mode"].asString(), "delete");
        EXPECT_EQ(e["identifier"].asString(), deletions[i]);
        EXPECT_EQ(e["status"].asString(), "");
        // A delete entry has no "progress" member at all, unlike a restore entry, where the member
        // exists and is null. A reader can tell the two apart by this as well as by the mode.
        EXPECT_FALSE(e.isMember("progress"));
    }
    EXPECT_EQ(served["platform"].asString(), "macOS");
    EXPECT_DOUBLE_EQ(served["total_progress"].asDouble(), 12.5);
}

// Three ways to be malformed: not an object, an object without the entry array, and an array with
// a number among its elements. In the last case a valid entry comes first, so one bad element must
// refuse the whole document and not just be skipped.
TEST(RestoreProgress, DecoratorRefusesMalformedDocuments) {
    const MappingInfo plan;
    EXPECT_TRUE(RestoreProgressDecorator()(Json::Value("text"), plan).isNull());
    Json::Value noEntries(Json::objectValue);
    EXPECT_TRUE(RestoreProgressDecorator()(noEntries, plan).isNull());
    Json::Value badElement = runnerDocument({{"disk3s1", 1}});
    badElement["individual_progress"].append(7);
    EXPECT_TRUE(RestoreProgressDecorator()(badElement, plan).isNull());
}

TEST(RestoreProgress, MergeTruncatesAndLeavesDeletionsAlone) {
    MappingInfo plan;
    // The plan deletes disk3s1 while a restore entry has the same identifier. The served document
    // therefore holds disk3s1 twice, and a merge that matched on the identifier alone would give
    // the delete entry a percentage too.
    plan.remove_volumes.push_back(volume("disk3s1", "same id as a backed-up volume"));
    Json::Value served = RestoreProgressDecorator()(runnerDocument({{"disk3s1", 0}, {"disk3s5", 0}}), plan);
    ASSERT_TRUE(mergeRunnerProgress(served, runnerDocument({{"disk3s1", 57.9}, {"disk3s5", -1}})));
    const Json::Value& entries = served["individual_progress"];
    EXPECT_EQ(entries[0]["progress"].asInt(), 57);
    EXPECT_TRUE(entries[0]["progress"].isIntegral());
    EXPECT_EQ(entries[1]["progress"].asInt(), -1);
    EXPECT_EQ(entries[2]["mode"].asString(), "delete");
    EXPECT_FALSE(entries[2].isMember("progress"));
    EXPECT_DOUBLE_EQ(served["total_progress"].asDouble(), 12.5);  // never moves during the restore

    // The copy is taken after a successful merge, so the entry holds 57. The bad document offers
    // 99 under a numeric identifier; if the merge wrote before it had checked, the comparison at
    // the end would show it.
    const Json::Value before = served;
    Json::Value bad = runnerDocument({{"disk3s1", 99}});
    bad["individual_progress"][0]["identifier"] = 5;
    EXPECT_FALSE(mergeRunnerProgress(served, bad));
    EXPECT_EQ(served, before);
}

// One row of the status table: the "status" strings of the entries in document order, and the
// status the whole restore should get.
struct StatusCase {
    std::vector<std::string> statuses;
    std::string expected;
};

class DeriveStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DeriveStatus, FromEntries) {
    Json::Value doc(Json::objectValue);
    doc["individual_progress"] = Json::Value(Json::arrayValue);
    for (const std::string& s : GetParam().statuses) {
        Json::Value e(Json::objectValue);
        e["status"] = s;
        doc["individual_progress"].append(e);
    }
    EXPECT_EQ(deriveRestoreStatus(doc), GetParam().expected);
}

// The row with error, cancel and complete puts the winner in the middle, which shows that rank
// decides and not position. An empty list and an unknown word such as "deleting" both give the
// empty status, meaning that no final outcome can be told yet.
INSTANTIATE_TEST_SUITE_P(Table, DeriveStatus,
                         ::testing::Values(StatusCase{{}, ""}, StatusCase{{"", ""}, ""},
                                           StatusCase{{"complete", ""}, "complete"},
                                           StatusCase{{"complete", "error"}, "error"},
                                           StatusCase{{"error", "cancel", "complete"}, "cancel"},
                                           StatusCase{{"deleting"}, ""}));

TEST(RestoreProgress, DocumentThatIsNotAnObjectIsAnError) { EXPECT_EQ(deriveRestoreStatus(Json::Value()), "error"); }

// A Mac with a boot container (disk1: booted group + a spare volume) and a
// second container (disk3) with a group and a stand-alone volume.
DiskLayout layout() {
    // The map keys repeat the number in the container's identifier, so disk3 is stored under 3.
    // The plan tables below name these devices directly; renumbering or moving a volume here
    // changes what their rows prove.
    DiskLayout layout;
    APFSContainer boot;
    boot.identifier = "disk1";
    APFSVolumeGroup booted;
    booted.is_boot_volume_group = true;
    booted.apfs_volumes = {volume("disk1s1", "Macintosh HD", 1), volume("disk1s2", "Macintosh HD - Data", 2)};
    booted.apfs_volumes[0].mount_path = "/";
    boot.apfs_volume_groups.push_back(booted);
    boot.apfs_volumes.push_back(volume("disk1s6", "Spare"));
    boot.apfs_volumes.push_back(volume("disk1s3", "Preboot", 0x10));
    layout.apfs_containers[1] = boot;
    APFSContainer other;
    other.identifier = "disk3";
    APFSVolumeGroup group;
    group.apfs_volumes = {volume("disk3s1", "Old HD", 1), volume("disk3s2", "Old HD - Data", 2)};
    other.apfs_volume_groups.push_back(group);
    other.apfs_volumes.push_back(volume("disk3s4", "Work"));
    other.apfs_volumes.push_back(volume("disk3s5", "Helper"));
    // This mount path is what sets disk3s5 apart from its neighbour disk3s4: both have role 0 and
    // sit in the same container, yet the table expects disk3s4 to be replaceable and disk3s5 to be
    // refused.
    other.apfs_volumes.back().mount_path = "/System/Volumes/Update";
    // The identity test expects this value for disk3. The other containers of this layout have no
    // UUID set, so a test that needs one for them must add it.
    other.uuid = "uuid-disk3";
    layout.apfs_containers[3] = other;
    // Apple silicon: the boot-support container and the Recovery container.
    APFSContainer isc;
    isc.identifier = "disk5";
    // disk5s4 has role 0, as has disk6s2 in the next container. A refusal of either cannot come
    // from the volume's own role, so rows that name them test the protection of the container
    // around it.
    isc.apfs_volumes = {volume("disk5s1", "iSCPreboot", 0x10), volume("disk5s2", "xART", 0x100),
                        volume("disk5s3", "Hardware", 0x140), volume("disk5s4", "Unlabelled")};
    layout.apfs_containers[5] = isc;
    APFSContainer recovery;
    recovery.identifier = "disk6";
    recovery.apfs_volumes = {volume("disk6s1", "Recovery", 0x4), volume("disk6s2", "Unlabelled")};
    layout.apfs_containers[6] = recovery;
    return layout;
}

// An empty `replace` asks for a new volume in the container. The flag follows from the string, so
// the two cannot disagree in a test plan.
TargetInfo target(const std::string& container, const std::string& replace = "") {
    TargetInfo t;
    t.container_identifier = container;
    t.replace = !replace.empty();
    t.replace_info.volume_identifier = replace;
    return t;
}

// One backed-up volume into `container` (onto `replace` when given), and the
// local volumes to delete.
MappingInfo oneVolumePlan(const std::string& container, const std::string& replace,
                          const std::vector<std::string>& deletions) {
    // The source volume disk9s9 is not in any test layout, because a backed-up volume need not
    // exist on this Mac. Its image name is set before it is used as the map key, since a key
    // cannot be changed once it is in the map.
    MappingInfo plan;
    VolumeInfo work = volume("disk9s9", "Backed-up Work");
    work.image_name = "A_B.img";
    plan.asr_volumes[work] = target(container, replace);
    // A planned deletion carries just its identifier and default values. For disk1s3 the plan says
    // role 0 while the layout says 0x10, so a check that believed the plan's role would miss that
    // this volume is protected.
    for (const std::string& id : deletions)
        plan.remove_volumes.push_back(volume(id, "x"));
    return plan;
}

// The name becomes the suffix of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct PlanCase {
    const char* name;
    std::string container;
    std::string replace;
    std::vector<std::string> deletions;
    bool accepted;
};

class PlanCheck : public ::testing::TestWithParam<PlanCase> {};

// The reason must be empty exactly when the plan is accepted. A refusal without a reason fails
// here just as an accepted plan with one does, which is the same rule the fuzzer enforces.
TEST_P(PlanCheck, AgainstTheLocalLayout) {
    const PlanCase& c = GetParam();
    const MappingInfo plan = oneVolumePlan(c.container, c.replace, c.deletions);
    std::string why;
    EXPECT_EQ(checkPlanAgainstLayout(plan, layout(), why), c.accepted) << why;
    EXPECT_EQ(why.empty(), c.accepted);
}

// Several rows work as pairs. disk1s6 may be replaced when disk1 is the target, but may not be
// deleted when the plan restores into disk3 alone, so deletions are bound to the containers the
// plan uses. disk3s4 is a valid volume to replace, but not a valid container. The row with shell
// text starts with a valid identifier, so accepting a matching prefix would not be enough. The
// last row uses a volume that could be replaced or deleted alone, but not both.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanCheck,
    ::testing::Values(PlanCase{"new_volume", "disk3", "", {}, true},
                      PlanCase{"replace_and_delete_in_target", "disk3", "disk3s4", {"disk3s1", "disk3s2"}, true},
                      PlanCase{"spare_volume_of_boot_container", "disk1", "disk1s6", {}, true},
                      PlanCase{"container_not_local", "disk7", "", {}, false},
                      PlanCase{"container_is_a_volume", "disk3s4", "", {}, false},
                      PlanCase{"replace_in_other_container", "disk3", "disk1s6", {}, false},
                      PlanCase{"replace_boot_volume", "disk1", "disk1s1", {}, false},
                      PlanCase{"replace_boot_data", "disk1", "disk1s2", {}, false},
                      PlanCase{"delete_boot_volume", "disk1", "", {"disk1s1"}, false},
                      PlanCase{"delete_preboot_of_running_system", "disk1", "", {"disk1s3"}, false},
                      PlanCase{"delete_unrelated_disk", "disk3", "", {"disk8s1"}, false},
                      PlanCase{"delete_outside_planned_containers", "disk3", "", {"disk1s6"}, false},
                      PlanCase{"identifier_with_shell_text", "disk3", "disk3s4; rm -rf /", {}, false},
                      PlanCase{"replace_isc_preboot", "disk5", "disk5s1", {}, false},
                      PlanCase{"new_volume_in_isc_container", "disk5", "", {}, false},
                      PlanCase{"delete_xart", "disk5", "", {"disk5s2"}, false},
                      PlanCase{"delete_volume_without_role_of_isc", "disk3", "", {"disk5s4"}, false},
                      PlanCase{"replace_recovery_volume", "disk6", "disk6s1", {}, false},
                      PlanCase{"delete_recovery_volume", "disk3", "", {"disk6s1"}, false},
                      PlanCase{"replace_in_recovery_container", "disk6", "disk6s2", {}, false},
                      PlanCase{"replace_volume_mounted_under_system_volumes", "disk3", "disk3s5", {}, false},
                      PlanCase{"delete_volume_mounted_under_system_volumes", "disk3", "", {"disk3s5"}, false},
                      PlanCase{"replaced_and_deleted", "disk3", "disk3s4", {"disk3s4"}, false}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The table above fills only the single-volume parts of a plan; this test goes through the group
// parts. It starts from an accepted plan and makes one change at a time, so each refusal can be
// put down to that change.
TEST(PlanCheck, GroupsAndDeletedGroupsAreCheckedToo) {
    MappingInfo plan;
    APFSVolumeGroup group;
    group.uuid = "G";
    group.image_name = "A_B.img";
    plan.asr_vgs[group] = target("disk3", "disk3s4");
    APFSVolumeGroup old;
    old.apfs_volumes = {volume("disk3s1", "Old HD", 1), volume("disk3s2", "Old HD - Data", 2)};
    plan.remove_vgs.push_back(old);
    std::string why;
    EXPECT_TRUE(checkPlanAgainstLayout(plan, layout(), why)) << why;
    // disk1s2 is added to a group that was accepted a moment ago. The reason has to name it, which
    // shows that the check looks at each member of a deleted group and not just at the first.
    plan.remove_vgs[0].apfs_volumes.push_back(volume("disk1s2", "booted data", 2));
    EXPECT_FALSE(checkPlanAgainstLayout(plan, layout(), why));
    EXPECT_NE(why.find("disk1s2"), std::string::npos);
    // The group replacing a volume that a deleted group holds contradicts itself.
    plan.remove_vgs[0].apfs_volumes.pop_back();
    // The same key is used again, so this overwrites the group's target and does not add a second
    // one. disk3s1 is still in the deleted group, which creates the contradiction.
    plan.asr_vgs[group] = target("disk3", "disk3s1");
    EXPECT_FALSE(checkPlanAgainstLayout(plan, layout(), why));
    EXPECT_NE(why.find("both deleted and replaced"), std::string::npos) << why;
}

// Two images erasing one volume, or one volume deleted and replaced: the plan
// contradicts itself and is refused; an accepted plan names the UUIDs to
// check again before each change.
TEST(PlanCheck, AVolumeReplacedByTwoImagesIsRefused) {
    // Two images with different names and sources aim at disk3s4. Each would be valid alone, so
    // the refusal has to come from comparing the targets with one another.
    MappingInfo plan;
    VolumeInfo a = volume("disk9s1", "A"), b = volume("disk9s2", "B");
    a.image_name = "A_1.img";
    b.image_name = "A_2.img";
    plan.asr_volumes[a] = target("disk3", "disk3s4");
    plan.asr_volumes[b] = target("disk3", "disk3s4");
    std::string why;
    EXPECT_FALSE(checkPlanAgainstLayout(plan, layout(), why));
    EXPECT_NE(why.find("two images"), std::string::npos) << why;
    APFSVolumeGroup group;
    group.uuid = "G";
    group.image_name = "A_3.img";
    // With b gone, a single volume and a group now share disk3s4. They sit in two different maps,
    // so the check for duplicates has to cover both together and not each map by itself.
    plan.asr_volumes.erase(b);
    plan.asr_vgs[group] = target("disk3", "disk3s4");
    EXPECT_FALSE(checkPlanAgainstLayout(plan, layout(), why));
}

// One plan touches a target container, a replaced volume and a deleted volume, and the result maps
// each to its UUID. The container's comes from its uuid field and the volumes' from volume_name.
// The source disk9s9 must not appear, since nothing on this Mac changes under that name.
TEST(PlanCheck, AnAcceptedPlanNamesTheIdentitiesItChanges) {
    const MappingInfo plan = oneVolumePlan("disk3", "disk3s4", {"disk3s1"});
    std::string why;
    CheckedIdentities identities;
    ASSERT_TRUE(checkPlanAgainstLayout(plan, layout(), why, &identities)) << why;
    const CheckedIdentities expected = {
        {"disk3", "uuid-disk3"}, {"disk3s4", "uuid-disk3s4"}, {"disk3s1", "uuid-disk3s1"}};
    EXPECT_EQ(identities, expected);
}

// The simulated Apple-silicon Mac as the layout builder reads it: nothing of
// its boot-support container (iSCPreboot, xART, Hardware), its Recovery
// container or its running system may be replaced or deleted.
struct SiliconCase {
    const char* name;
    std::string container;
    std::string replace;
    std::vector<std::string> deletions;
    bool accepted;
};

class PlanCheckAppleSilicon : public ::testing::TestWithParam<SiliconCase> {};

TEST_P(PlanCheckAppleSilicon, OnTheSimulatedMac) {
    CmdRunner::setPollInterval(std::chrono::milliseconds(1));
    testbed::SimulatedMac mac(testbed::SimulatedMac::sourceFile("testbed/mac/states/apple-silicon.json"));
    ASSERT_TRUE(mac.ok());
    // The host facts are passed in as functions, so the layout that is built does not depend on
    // the machine the tests run on. The simulated Mac has to exist before initialize() reads the
    // disks.
    VolumeInfoManager manager(VolumeInfoManager::HostFacts{[] { return 5; }, [] { return std::string("arm"); }});
    ASSERT_EQ(manager.initialize(), 0);
    const SiliconCase& c = GetParam();
    const MappingInfo plan = oneVolumePlan(c.container, c.replace, c.deletions);
    std::string why;
    EXPECT_EQ(checkPlanAgainstLayout(plan, manager.getDiskLayout(), why), c.accepted) << why;
}

// The disk numbers differ from those of layout() above: here disk1 is the boot-support container,
// disk2 the Recovery container and disk3 holds the running system. The first row shows that disk3
// can still take a new volume although parts of it are protected, so the refusals are not simply a
// ban on the whole container.
INSTANTIATE_TEST_SUITE_P(Table, PlanCheckAppleSilicon,
                         ::testing::Values(SiliconCase{"new_volume_beside_the_running_system", "disk3", "", {}, true},
                                           SiliconCase{"replace_isc_preboot", "disk1", "disk1s1", {}, false},
                                           SiliconCase{"delete_xart", "disk1", "", {"disk1s2"}, false},
                                           SiliconCase{"delete_hardware", "disk1", "", {"disk1s3"}, false},
                                           SiliconCase{"replace_the_recovery_volume", "disk2", "disk2s1", {}, false},
                                           SiliconCase{"delete_the_recovery_volume", "disk2", "", {"disk2s1"}, false},
                                           SiliconCase{"delete_the_running_preboot", "disk3", "", {"disk3s2"}, false},
                                           SiliconCase{"delete_the_running_vm", "disk3", "", {"disk3s6"}, false}),
                         [](const ::testing::TestParamInfo<SiliconCase>& info) {
                             return std::string(info.param.name);
                         });

// The plan fuzzer's seeds, read as "start_recovery" reads them and checked
// against the fuzzer's Mac: the one sound plan passes, the others are refused.
struct SeedCase {
    const char* file;
    bool accepted;
};

class PlanCheckSeeds : public ::testing::TestWithParam<SeedCase> {};

// The text must be non-empty and must parse before the check runs. Without these two assertions a
// missing or broken seed would look like a refused plan, and the rows that expect a refusal would
// pass for the wrong reason.
TEST_P(PlanCheckSeeds, AgainstTheFuzzersMac) {
    const std::string text = testbed::SimulatedMac::sourceFile(
        std::string("recovery-service/restore/tests/corpus/plan_check/") + GetParam().file);
    ASSERT_FALSE(text.empty());
    MappingInfo plan;
    ASSERT_TRUE(plan.fromString(text));
    std::string why;
    CheckedIdentities identities;
    EXPECT_EQ(checkPlanAgainstLayout(plan, planfuzz::layout(), why, &identities), GetParam().accepted) << why;
}

INSTANTIATE_TEST_SUITE_P(Corpus, PlanCheckSeeds,
                         ::testing::Values(SeedCase{"accepted_plan.json", true}, SeedCase{"running_system.json", false},
                                           SeedCase{"replaced_twice.json", false},
                                           SeedCase{"recovery_target.json", false}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) {
                             // A test name may not contain a dot, so the name is cut at the first
                             // one: "accepted_plan.json" becomes "accepted_plan".
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// The runner with a sequence of the test's own, so that start, poll and stop
// can be checked without a kernel.
class RunnerPoll : public ::testing::Test {
protected:
    // The context has to be set before restoreImage(), which takes the image from it. The call
    // returns while the sequence is still running; the tests below depend on this, as they release
    // or stop the sequence afterwards.
    void start(const std::string& imageName) {
        auto context = RecoveryContext::create();
        context->setImageName(imageName);
        context->setSourceContainerSize(4096);
        m_runner.setContext(context);
        m_runner.restoreImage();
    }
    // The status is stored inside the condition because a finished outcome is handed out once.
    // Asking the runner again after the wait would give 0.
    int waitForStatus() {
        int status = 0;
        EXPECT_TRUE(testbed::waitUntil([&] { return (status = m_runner.getRestoreStatus()) != 0; }));
        return status;
    }

    std::atomic<int> m_result{0};
    std::atomic<bool> m_release{false};
    std::atomic<int> m_runs{0};
    // Declared last, so it is destroyed first and the flags its sequence reads are still alive at
    // that point. The sequence itself keeps waiting until the test releases it or the runner is
    // told to abort, and then returns whatever result the test has set.
    RecoveryCmdRunner m_runner{nullptr, [this](const std::string&, uint64_t) {
                                   ++m_runs;
                                   while (!m_release.load() && !m_runner.isAbort()) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                   }
                                   return m_result.load();
                               }};
};

TEST_F(RunnerPoll, NoSequenceIsRunning) { EXPECT_EQ(m_runner.getRestoreStatus(), 0); }

// While m_release is false the sequence cannot end, so the first 0 is certain and does not depend
// on timing. Releasing it with the default result 0 leads to RES_DONE.
TEST_F(RunnerPoll, RunningThenDone) {
    start("A_B.img");
    EXPECT_EQ(m_runner.getRestoreStatus(), 0);
    m_release = true;
    EXPECT_EQ(waitForStatus(), RES_DONE);
    EXPECT_EQ(m_runner.getRestoreStatus(), 0);  // the outcome is taken once
}

// The result is set before the start, so the sequence cannot read the old value. The same -1 gives
// RES_ABORT in the next test; what makes it an error here is that nobody asked for a stop.
TEST_F(RunnerPoll, FailureIsAnError) {
    m_result = -1;
    start("A_B.img");
    m_release = true;
    EXPECT_EQ(waitForStatus(), RES_ERROR);
}

TEST_F(RunnerPoll, StopMakesItAnAbortAndWaits) {
    m_result = -1;
    start("A_B.img");
    // Waits until the sequence has really been entered, so that the stop meets a running one.
    // m_release stays false, which leaves the abort flag as the one way out of its loop.
    ASSERT_TRUE(testbed::waitUntil([&] { return m_runs.load() == 1; }));
    m_runner.waitRestoreImage();
    EXPECT_TRUE(m_runner.isAbort());
    // A single read is enough, because waitRestoreImage() has returned and the sequence has
    // therefore ended.
    EXPECT_EQ(m_runner.getRestoreStatus(), RES_ABORT);
}

TEST_F(RunnerPoll, NextImageClearsTheAbortFlag) {
    start("A_B.img");
    m_runner.waitRestoreImage();
    // The first outcome is taken before the next image starts, so that the later wait cannot
    // mistake it for the second one. Its exact value is left open, because the stop may arrive
    // before the sequence has begun.
    ASSERT_NE(m_runner.getRestoreStatus(), 0);
    // Lets the second sequence return at once with result 0. If the abort flag were still set from
    // the first image, the assertions below would fail.
    m_release = true;
    start("C_D.img");
    EXPECT_FALSE(m_runner.isAbort());
    EXPECT_EQ(waitForStatus(), RES_DONE);
}

// The group's two volumes and the single volume make three entries. Their used sizes are 100, 300
// and 50, unequal on purpose, so the total shows whether entries are weighted by size.
TEST(RunnerProgress, TableFromThePlanAndRunningTotal) {
    MappingInfo plan;
    APFSVolumeGroup group;
    group.uuid = "G";
    group.image_name = "C1_G.img";
    group.apfs_volumes = {volume("disk3s1", "HD", 1, 100), volume("disk3s5", "HD - Data", 2, 300)};
    group.system_volume_idx = 0;
    plan.asr_vgs[group] = target("disk3");
    VolumeInfo work = volume("disk3s4", "Work", 0, 50);
    work.image_name = "C1_W.img";
    plan.asr_volumes[work] = target("disk3");

    RecoveryCmdRunner runner(nullptr, [](const std::string&, uint64_t) { return 0; });
    // The controller cannot open here; the tables are built before it is tried.
    EXPECT_LT(runner.init(plan), 0);
    Json::Value doc = runner.getRestoreProgress();
    EXPECT_EQ(doc["platform"].asString(), "macOS");
    ASSERT_EQ(doc["individual_progress"].size(), 3u);
    EXPECT_DOUBLE_EQ(doc["total_progress"].asDouble(), 0.0);

    runner.setImageProgressAsComplete(work);
    doc = runner.getRestoreProgress();
    // One of three entries is at 100, so the total is 100 / 3, about 33.3. Weighted by size it
    // would be 50 of 450, about 11.1: each volume counts the same however large it is.
    EXPECT_NEAR(doc["total_progress"].asDouble(), 100.0 / 3, 1e-9);
    // Completing the group brings both of its volumes to 100, which is why the total goes from a
    // third to the full 100 in one call.
    runner.setImageProgressAsComplete(group);
    doc = runner.getRestoreProgress();
    EXPECT_DOUBLE_EQ(doc["total_progress"].asDouble(), 100.0);
    for (const Json::Value& e : doc["individual_progress"]) {
        EXPECT_DOUBLE_EQ(e["progress"].asDouble(), 100.0);
        // The decorator refuses a document whose "used_size" is not an integer, so the runner's
        // own table has to meet this for a progress document to be served.
        EXPECT_TRUE(e["used_size"].isIntegral());
    }
}

// The sequence's own steps before any device exists.
class RunnerSequence : public ::testing::Test {
protected:
    // The root variable is set before the first path is asked for, so that the lock path falls
    // inside the temporary directory. Just the lock file's directory is created; the file itself
    // is left to whoever takes the lock. The data manager is shared by the whole process and could
    // still hold an earlier test's error.
    void SetUp() override {
        ASSERT_TRUE(m_root.ok());
        setenv("STOWMERE_ROOT", m_root.path().c_str(), 1);
        std::filesystem::create_directories(std::filesystem::path(getKextLockPath()).parent_path());
        RecoveryDataManager::getInstance().clear();
    }
    void TearDown() override {
        RecoveryDataManager::getInstance().clear();
        unsetenv("STOWMERE_ROOT");
    }
    // Gives 0 when no error code is recorded, so comparing with 0 in a test means that no error
    // was reported.
    int errorCode() {
        PObject result = RecoveryDataManager::getInstance().getRestoreResult();
        return result["error"]["code"].isInteger() ? static_cast<int>(result["error"]["code"].asUInt64()) : 0;
    }

    testbed::TempRoot m_root{"restore-seq"};
};

// Calls go() directly, so the result comes back without polling. The names lack an underscore,
// have the wrong extension, have text after the extension, have nothing before it, or have no
// extension. All fail with -1 before a device or the lock is taken, and without recording an error
// code.
TEST_F(RunnerSequence, BadImageNamesFailBeforeAnything) {
    for (const std::string name : {"nounderscore.img", "A_B.dmg", "A_B.img.bak", ".img", "_"}) {
        RecoveryCmdRunner runner;
        auto context = RecoveryContext::create();
        context->setImageName(name);
        runner.setContext(context);
        EXPECT_EQ(runner.go(name, 1 << 20), -1) << name;
        EXPECT_FALSE(runner.hasDevice());
        EXPECT_FALSE(runner.holdsKextLock());
        EXPECT_EQ(errorCode(), 0) << name;
    }
}

TEST_F(RunnerSequence, KextLockHeldByAnotherProcessGivesB005) {
    // The shell opens the lock file as descriptor 9 and locks it. The lock belongs to the open
    // file, so it outlives the flock command and stays with the sleep that replaces the shell,
    // until that process is stopped.
    testbed::ChildProcess holder;
    // One process holds the lock (no flock(1) child left behind when it is stopped).
    ASSERT_TRUE(holder.start(
        {"/bin/sh", "-c", "exec 9>\"$0\" && /usr/bin/flock 9 && echo held && exec sleep 60", getKextLockPath()}));
    // The word is printed after the lock has been taken. Without waiting for it, the runner could
    // start first and get the lock itself.
    ASSERT_EQ(holder.line(), "held\n");

    // Built without a sequence of its own, so restoreImage() runs the real one, unlike in the poll
    // tests above. It must give up on the lock, which shows both in the polled status and in the
    // recorded code.
    RecoveryCmdRunner runner;
    auto context = RecoveryContext::create();
    context->setImageName("C1_G.img");
    runner.setContext(context);
    runner.restoreImage();
    int status = 0;
    ASSERT_TRUE(
        testbed::waitUntil([&] { return (status = runner.getRestoreStatus()) != 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(status, RES_ERROR);
    EXPECT_EQ(errorCode(), 0xB005);
    EXPECT_FALSE(runner.holdsKextLock());
    holder.stop(SIGTERM);
}

}  // namespace

// Migration Assistant and systemmigrationd as the simulated Mac runs them:
// processes at their fixed paths under the root, found by the process check.
class MigrationWatch : public ::testing::Test {
protected:
    // The paths are worked out after the root variable is set, so both programs lie under the
    // temporary root and a real Migration Assistant on the machine is not matched. Their
    // directories must exist, because script() does not create them.
    void SetUp() override {
        ASSERT_TRUE(m_root.ok());
        setenv("STOWMERE_ROOT", m_root.path().c_str(), 1);
        m_assistant = Paths::getInstance().rooted(RecoveryCmdRunner::kMigrationAssistantPath);
        m_migrationd = Paths::getInstance().rooted(RecoveryCmdRunner::kSystemMigrationdPath);
        for (const std::string& p : {m_assistant, m_migrationd}) {
            std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        }
        // The test drives the clock: the runner's pauses and the process
        // check's retries pass at once, however long the product waits.
        m_runner.cmdRunner().getExecutor().setRetryDelay(std::chrono::milliseconds(0));
        // Adds up the requested pauses instead of sleeping. The watch therefore runs through its
        // waits at once, and a test can still check how long it would have waited.
        m_runner.setPause([this](std::chrono::milliseconds d) { m_waited += d; });
        RecoveryDataManager::getInstance().clear();
    }
    void TearDown() override {
        RecoveryDataManager::getInstance().clear();
        unsetenv("STOWMERE_ROOT");
    }
    // The stream is a temporary, so the file is closed and complete when this returns. It is not
    // made executable, which is why the tests start it through /bin/sh with the script's path as
    // the argument.
    void script(const std::string& path, const std::string& body) { std::ofstream(path) << "#!/bin/sh\n" << body; }
    int errorCode() {
        PObject result = RecoveryDataManager::getInstance().getRestoreResult();
        return result["error"]["code"].isInteger() ? static_cast<int>(result["error"]["code"].asUInt64()) : 0;
    }

    testbed::TempRoot m_root{"restore-ma"};
    std::string m_assistant;
    std::string m_migrationd;
    RecoveryCmdRunner m_runner;
    std::chrono::milliseconds m_waited{0};
};

// Covers the full course: the assistant is seen, the migration process follows, and both end. The
// watch gives -1 here as it does when nothing ever started, so the abort flag is what tells the
// caller that the user closed it.
TEST_F(MigrationWatch, ClosedByTheUserAfterMigrationEndsTheWatchWithTheAbortFlag) {
    // Migration Assistant hands over to systemmigrationd, which then ends too.
    script(m_migrationd, "sleep 1\n");
    // exec keeps the same process and changes its command line to the other path. The assistant
    // disappears and systemmigrationd appears in one step, with no moment at which neither is
    // running.
    script(m_assistant, "sleep 1\nexec /bin/sh '" + m_migrationd + "'\n");
    testbed::ChildProcess assistant;
    ASSERT_TRUE(assistant.start({"/bin/sh", m_assistant}));
    EXPECT_EQ(m_runner.monitorMigrationAssistant(), -1);
    EXPECT_TRUE(m_runner.isAbort());
    assistant.stop(SIGTERM);
}

// No script is written and no process is started, so the process check finds nothing in any of its
// tries. The return value is the same -1 as for a closed assistant; the clear flag is the
// difference.
TEST_F(MigrationWatch, AnAssistantThatNeverStartsLeavesTheAbortFlagClear) {
    EXPECT_EQ(m_runner.monitorMigrationAssistant(), -1);
    EXPECT_FALSE(m_runner.isAbort());
}

TEST_F(MigrationWatch, ClosedByTheUserWithoutSystemmigrationdEndsAfterItsTriesWithTheAbortFlag) {
    // Migration Assistant runs a moment; systemmigrationd never appears.
    script(m_assistant, "sleep 1\n");
    testbed::ChildProcess assistant;
    ASSERT_TRUE(assistant.start({"/bin/sh", m_assistant}));
    EXPECT_EQ(m_runner.monitorMigrationAssistant(), -1);
    EXPECT_TRUE(m_runner.isAbort());
    // Together with the abort flag this records that the assistant did run, even though the
    // migration process it should lead to was not found.
    EXPECT_TRUE(m_runner.migrationAssistantSeen());
    assistant.stop(SIGTERM);
}

TEST_F(MigrationWatch, AnAssistantThatNeverStartsIsNotSeen) {
    EXPECT_EQ(m_runner.monitorMigrationAssistant(), -1);
    EXPECT_FALSE(m_runner.migrationAssistantSeen());
}

// The wizard asked for Migration Assistant but it never started: an error of
// the system group (0x6000), never "complete".
TEST_F(MigrationWatch, AnAssistantThatNeverStartsIsAnError) {
    // The watch is void, so its outcome is read from the data manager and the abort flag. The
    // ready flag is set first because it stands for the wizard's request.
    RecoveryDataManager::getInstance().setMigrateUIReady(true);
    m_runner.watchMigrationAssistant();
    EXPECT_EQ(errorCode(), 0x6000);
    EXPECT_FALSE(m_runner.isAbort());
    // The pauses were counted and not slept, and those of the search for the process are included,
    // so this can only be a lower bound.
    EXPECT_GE(m_waited, std::chrono::seconds(1)) << "the wizard's page is shown a moment before the watch";
}

// The same handover as in the first test of this fixture, but through watchMigrationAssistant().
// Having seen the assistant is what separates this from the test above: the abort flag is set and
// no error code is recorded, where an assistant that did not start gives 0x6000.
TEST_F(MigrationWatch, AnAssistantClosedByTheUserIsNoError) {
    script(m_migrationd, "sleep 1\n");
    script(m_assistant, "sleep 1\nexec /bin/sh '" + m_migrationd + "'\n");
    testbed::ChildProcess assistant;
    ASSERT_TRUE(assistant.start({"/bin/sh", m_assistant}));
    RecoveryDataManager::getInstance().setMigrateUIReady(true);
    m_runner.watchMigrationAssistant();
    EXPECT_EQ(errorCode(), 0);
    EXPECT_TRUE(m_runner.isAbort());
    assistant.stop(SIGTERM);
}
