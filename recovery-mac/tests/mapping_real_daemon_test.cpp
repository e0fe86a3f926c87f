// The plan end to end: the simulated Mac's layout from recovery-daemon's
// "get_volume_info", a backed-up Mac mapped onto it automatically and by
// hand, and each plan sent with "start_recovery" to the daemon, whose reader
// must accept it.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <string>

#include "disk-fixtures.h"
#include "lib/protocol/pobject.h"
#include "recovery-mac/client/daemon-client.h"
#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-service/restore/plan-check.h"
#include "recovery-service/tests/daemon-harness.h"
#include "tests/wizard-test-support.h"

namespace {

using daemontest::DaemonHarness;
using Recovery::DiskManager;
using Recovery::DiskMappingManager;

class MappingWithRealDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        wizardtest::app();
        ASSERT_TRUE(daemon.ok());
        ASSERT_TRUE(daemon.start()) << daemon.stderrText();
        if (const char* old = std::getenv("STOWMERE_ROOT")) oldRoot = old;
        setenv("STOWMERE_ROOT", daemon.root().c_str(), 1);
        wizard::Logger::Initialize(wizard::Logger::TYPE_FILE, daemon.root() + "/wizard.log", "", 50, 1);
    }
    void TearDown() override {
        wizard::Logger::Initialize(wizard::Logger::TYPE_STDERR, "", "", 50, 0);
        if (oldRoot.empty()) {
            unsetenv("STOWMERE_ROOT");
        } else {
            setenv("STOWMERE_ROOT", oldRoot.c_str(), 1);
        }
        daemon.stop();
    }
    // Sends the plan; true when the daemon read it (it then goes on to the NAS, which is absent here).
    bool daemonReads(const std::string& planText) {
        PObject request;
        request["action"] = "start_recovery";
        request["mapping_info"] = planText;
        request["device_id"] = uint64_t(1);
        request["task_id"] = uint64_t(2);
        request["version_id"] = uint64_t(3);
        request["restore_mode"] = uint64_t(1);
        request["encrypt"] = uint64_t(0);
        PObject answer;
        EXPECT_EQ(queryService(request, answer), 0);
        ++sent;
        const std::string log = daemon.logText();
        // The plan's reader or the handler says why a plan is refused, once.
        size_t refusals = 0;
        for (const char* why : {"Mapping plan cannot be read", "Mapping plan is not JSON",
                                "mapping_info cannot be read", "mapping_info is missing"}) {
            for (size_t at = log.find(why); at != std::string::npos; at = log.find(why, at + 1)) {
                ++refusals;
            }
        }
        const bool logged = refusals != refused;
        refused = refusals;
        // A plan that is read goes on to the NAS, which nothing answers here (0x3000);
        // a refused one ends at once with 0x6000.
        const uint64_t code = answer["error_code"].asUInt64();
        EXPECT_EQ(logged, code == 0x6000) << answer.toString();
        return !logged && code == 0x3000;
    }
    // The simulated Mac's layout as "get_volume_info" gives it.
    bool askLocalLayout(Json::Value& localJson) {
        PObject request;
        request["action"] = "get_volume_info";
        PObject reply;
        if (queryService(request, reply) != 0) return false;
        const bool parsed = Json::Reader().parse(reply["local_layout_str"].asString(), localJson);
        EXPECT_TRUE(parsed) << reply.toString();
        return parsed;
    }
    DaemonHarness daemon;
    std::string oldRoot;
    size_t sent = 0;
    size_t refused = 0;
};

TEST_F(MappingWithRealDaemon, PlansFromTheSimulatedMacAreRead) {
    Json::Value localJson;
    ASSERT_TRUE(askLocalLayout(localJson));
    DiskManager::getInstance().initLocal(localJson);
    const DiskLayout local = DiskManager::getInstance().localDiskLayout();
    ASSERT_FALSE(local.apfs_containers.empty());

    // The same Mac backed up, plus a volume the Mac no longer has.
    Json::Value spec = disktest::backedUpSpec("intel");
    Json::Value extra = spec["disk_layout"]["apfs_containers"]["1"]["apfs_volumes"][0u];
    extra["alias_name"] = "Projects";
    extra["role"] = 0;
    extra["volume_name"] = "B2000000-0000-4000-8000-0000000000AA";
    extra["snapshot_id"] = "snap-extra";
    extra["used_size"] = Json::UInt64(3000000000ULL);
    spec["disk_layout"]["apfs_containers"]["1"]["apfs_volumes"].append(extra);
    DiskManager::getInstance().initRemote(spec, PObject(), "intel");
    const DiskLayout remote = DiskManager::getInstance().remoteDiskLayout();

    auto& dmm = DiskMappingManager::getInstance();
    dmm.initialize(local, remote);
    dmm.autoMapping();
    MappingInfo plan = dmm.getMappingInfo();
    EXPECT_TRUE(plan.restore_system);
    ASSERT_EQ(plan.asr_volumes.size(), 1u);
    EXPECT_TRUE(daemonReads(plan.toString()));

    // By hand: the extra volume out, a local volume of a system role kept, then back in as a new volume.
    const VolumeInfo projects = plan.asr_volumes.begin()->first;
    ASSERT_EQ(dmm.restoreAPFSVolume(projects, "", false, false), 0);
    ASSERT_EQ(dmm.restoreAPFSVolume(projects, local.apfs_containers.begin()->second.identifier, true, false), 0);
    ASSERT_EQ(dmm.mappingSplitToNewVolumes(), 0);
    EXPECT_TRUE(daemonReads(dmm.getMappingInfo().toString()));

    // The control: a text the reader refuses is seen as refused.
    EXPECT_FALSE(daemonReads("{\"asr_volumes\": 7"));
}

// The simulated Mac as recovery-daemon describes it: its running system is
// found (flagged or mounted), never offered for removal or replacement, and
// every plan passes the daemon's own check against that layout.
TEST_F(MappingWithRealDaemon, RunningSystemOfTheSimulatedMacIsKept) {
    Json::Value localJson;
    ASSERT_TRUE(askLocalLayout(localJson));
    const DiskLayout reported = jsonToDiskLayout(localJson);
    DiskManager::getInstance().initLocal(localJson);
    const DiskLayout local = DiskManager::getInstance().localDiskLayout();
    ASSERT_FALSE(local.apfs_containers.empty());

    auto& dmm = DiskMappingManager::getInstance();
    // The same Mac backed up, its role volumes with snapshots too (VM, Preboot, Recovery).
    Json::Value spec = disktest::backedUpSpec("intel");
    for (Json::Value& v : spec["disk_layout"]["apfs_containers"]["1"]["apfs_volumes"])
        v["snapshot_id"] = "snap-" + v["volume_name"].asString();
    DiskManager::getInstance().initRemote(spec, PObject(), "intel");
    dmm.initialize(local, DiskManager::getInstance().remoteDiskLayout());
    EXPECT_EQ(dmm.getSystemContainerId(), "disk1");
    EXPECT_GT(dmm.getSystemReserve(), 0u);

    dmm.autoMapping();
    MappingInfo plan = dmm.getMappingInfo();
    EXPECT_TRUE(plan.restore_system);
    for (const auto& [v, t] : plan.asr_volumes)
        EXPECT_FALSE(t.replace) << v.alias_name << " replaces " << t.replace_info.volume_identifier;
    std::string why;
    EXPECT_TRUE(checkPlanAgainstLayout(plan, reported, why)) << why << "\n" << plan.toString();
    EXPECT_TRUE(daemonReads(plan.toString()));

    // Nothing of the running system can be marked for removal, by group or by volume.
    for (const auto& [n, c] : local.apfs_containers) {
        for (const APFSVolumeGroup& g : c.apfs_volume_groups)
            EXPECT_EQ(dmm.removeLocalVG(g, true), -1) << g.uuid;
        for (const VolumeInfo& v : c.apfs_volumes) {
            if (v.role != 0) {
                EXPECT_EQ(dmm.removeLocalVolume(v, true), -1) << v.device_name;
            }
        }
    }
    plan = dmm.getMappingInfo();
    EXPECT_TRUE(plan.remove_vgs.empty());
    EXPECT_TRUE(checkPlanAgainstLayout(plan, reported, why)) << why;
}

}  // namespace
