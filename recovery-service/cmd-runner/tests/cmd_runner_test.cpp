/*
 * Runs CmdRunner against a simulated Mac whose state is a JSON document. A test edits that state
 * or adds a failure, calls the runner, then checks the return code, the output argument and the
 * number of recorded command lines. Those counts add up over all calls made within one test, so
 * inserting a call can shift a later expectation.
 */
#include "recovery-service/cmd-runner/cmd-runner.h"

#include "testbed/support/simulated-mac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class CmdRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The interval is static and so shared by all runners. Ten passes of a failing look-up now
        // pause about 10 ms in total, instead of 5 s at the default half second.
        CmdRunner::setPollInterval(std::chrono::milliseconds(1));
        m_mac = std::make_unique<testbed::SimulatedMac>(
            testbed::SimulatedMac::sourceFile("testbed/mac/states/apple-silicon.json"));
        // A fatal failure in SetUp() keeps the test body from running.
        ASSERT_TRUE(m_mac->ok()) << "fake tools missing in " << testbed::SimulatedMac::toolsDir();
        m_runner.getExecutor().setRetryDelay(std::chrono::milliseconds(1));
    }
    // Appends to the present state, so earlier failures stay in force. Exit code 0 together with a
    // text imitates a command that succeeds but prints something unexpected.
    void addFailure(const std::string& match, int exit_code, const std::string& out = "") {
        Json::Value state = m_mac->state();
        Json::Value f;
        f["match"] = match;
        f["exit"] = exit_code;
        if (!out.empty()) f["stdout"] = out;
        state["failures"].append(f);
        m_mac->setState(state);
    }
    // Counts recorded lines that contain the text anywhere, so a shorter text also counts related
    // commands.
    size_t ran(const std::string& text) const {
        auto lines = m_mac->commands();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::unique_ptr<testbed::SimulatedMac> m_mac;
    CmdRunner m_runner;
};

TEST_F(CmdRunnerTest, PropertyListOfACommand) {
    PropertyList list;
    ASSERT_EQ(m_runner.executeAndGetPropertyList("diskutil apfs list -plist", list, 1, 0, true), 0);
    EXPECT_EQ(list["Containers"].getSize(), 3u);
    addFailure("diskutil list", 0, "this is not a plist");
    // The command exits with 0 here; the unreadable output alone makes the call fail.
    EXPECT_EQ(m_runner.executeAndGetPropertyList("diskutil list -plist", list, 1, 0, true), -1);
    EXPECT_EQ(list["Containers"].getSize(), 3u);  // unchanged
    EXPECT_EQ(m_runner.executeAndGetPropertyList("diskutil frobnicate", list, 1, 0, true), -1);
}

TEST_F(CmdRunnerTest, DiskInfoAndProperties) {
    PropertyList info;
    ASSERT_EQ(m_runner.getDiskInfo("disk3s5", info), 0);
    EXPECT_EQ(info["VolumeName"].asString(), "Data");
    std::string group;
    ASSERT_EQ(m_runner.getDiskProperty("/dev/disk3s1", "APFSVolumeGroupID", group, 1), 0);
    EXPECT_EQ(group, "C1000000-0000-4000-8000-000000000031");
    std::string missing = "x";
    // A key missing from a readable list is no failure: the call gives 0 and overwrites "x" with
    // the empty default.
    ASSERT_EQ(m_runner.getDiskProperty("disk3s1", "NoSuchKey", missing, 1), 0);
    EXPECT_EQ(missing, "");
    // Well formed but not present, so this failure comes from the command and not from the form
    // check.
    EXPECT_EQ(m_runner.getDiskInfo("disk42", info), -1);
}

TEST_F(CmdRunnerTest, BadIdentifiersRunNothing) {
    PropertyList info;
    std::string out = "kept";
    for (const char* bad : {"disk3'; touch /tmp/owned; '", "-h", "", "disk3\nreboot"}) {
        EXPECT_EQ(m_runner.getDiskInfo(bad, info), -1) << bad;
        EXPECT_EQ(m_runner.getDiskProperty(bad, "VolumeName", out, 1), -1) << bad;
    }
    for (const char* bad : {"-h", "", "Data\nreboot"})
        EXPECT_EQ(m_runner.deleteAPFSVolume(bad), -1) << bad;
    // The output is assigned only after a successful run, so refused calls leave it alone.
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(ran("info"), 0u);
    EXPECT_EQ(ran("deleteVolume"), 0u);
    // A quote in a volume name stays inside the one quoted argument.
    const std::string owned = m_mac->root() + "/owned";
    // This name is run, unlike the three above. Had its quote ended the argument, the shell would
    // have run touch and created the file.
    EXPECT_EQ(m_runner.deleteAPFSVolume("x'; touch '" + owned + "'; '"), -1);
    EXPECT_FALSE(std::filesystem::exists(owned));
    // The recorded line holds the name after the shell has removed the quoting. Ten lines are the
    // ten tries of one failing call.
    EXPECT_EQ(ran("deleteVolume x'; touch"), 10u);
}

TEST_F(CmdRunnerTest, BootByBless) {
    std::string boot;
    ASSERT_EQ(m_runner.getBootByBless(boot), 0);
    EXPECT_EQ(boot, "/dev/disk3s1s1");
    addFailure("bless", 3);
    EXPECT_EQ(m_runner.getBootByBless(boot), -1);
}

TEST_F(CmdRunnerTest, RecoveryIdentifier) {
    Json::Value state = m_mac->state();
    state["containers"][0]["volumes"][0]["recovery"] = "disk2s1";  // on disk1s1, not the boot volume
    m_mac->setState(state);
    std::string recovery;
    // With the same state the look-up by boot volume fails and the wider one succeeds, so the
    // answer below must come from another volume.
    EXPECT_EQ(m_runner.getRecoveryByBoot(recovery), -1);
    ASSERT_EQ(m_runner.getRecoveryIdentifier(recovery), 0);
    EXPECT_EQ(recovery, "disk2s1");
}

TEST_F(CmdRunnerTest, PollingLookups) {
    std::string container, disk, slice, volume;
    ASSERT_EQ(m_runner.getContainerDiskName("disk0s3", container), 0);
    EXPECT_EQ(container, "disk2");
    EXPECT_EQ(m_runner.getContainerDiskName("disk9s9", container), -1);
    EXPECT_EQ(ran("diskutil apfs list"), 11u);  // one pass, then ten
    ASSERT_EQ(m_runner.getDiskNameFromMediaName("APPLE SSD AP0512Z", disk, slice), 0);
    EXPECT_EQ(disk, "disk0");
    EXPECT_EQ(slice, "disk0s2");
    ASSERT_EQ(m_runner.getAPFSVolumeName("disk3", "VM", volume), 0);
    EXPECT_EQ(volume, "disk3s6");
    // A failing query ends the look-up at once, unlike a missing match, which is polled again. The
    // two listings counted below are one from the successful media look-up and one from this call.
    addFailure("info -plist disk0", 1);
    EXPECT_EQ(m_runner.getDiskNameFromMediaName("nothing", disk, slice), -1);
    EXPECT_EQ(ran("diskutil list -plist"), 2u);  // ended at once, no further passes
}

TEST_F(CmdRunnerTest, AbortEndsPollingBeforeRunning) {
    m_runner.getExecutor().setAbort(true);
    std::string container;
    EXPECT_EQ(m_runner.getContainerDiskName("disk0s3", container), -1);
    EXPECT_EQ(ran("diskutil"), 0u);
    // The abort flag lasts until init() clears it; without this the next look-up would give up as
    // well.
    m_runner.getExecutor().init();
    EXPECT_EQ(m_runner.getContainerDiskName("disk0s3", container), 0);
}

TEST_F(CmdRunnerTest, SnapshotLookups) {
    Json::Value state = m_mac->state();
    Json::Value snap;
    snap["name"] = "com.apple.TimeMachine.2024-01-01-000000.local";
    snap["uuid"] = "5A5A5A5A-0000-4000-8000-000000000001";
    state["containers"][2]["volumes"][3]["snapshots"].append(snap);
    m_mac->setState(state);
    std::string out;
    ASSERT_EQ(m_runner.getSnapshotIDbySnapshotUuid("disk3s5", "5A5A5A5A-0000-4000-8000-000000000001", out), 0);
    EXPECT_EQ(out, "com.apple.TimeMachine.2024-01-01-000000.local");
    // The same string is input and output, so the look-up must finish reading the name before it
    // writes the result.
    ASSERT_EQ(m_runner.getSnapshotUuidbySnapshotID("disk3s5", out, out), 0);
    EXPECT_EQ(out, "5A5A5A5A-0000-4000-8000-000000000001");
    EXPECT_EQ(m_runner.getSnapshotIDbySnapshotUuid("disk3s5", "", out), -1);
    EXPECT_EQ(m_runner.getSnapshotIDbySnapshotUuid("disk3s5", "nope", out), -1);
    EXPECT_EQ(m_runner.getSnapshotIDbySnapshotUuid("disk3s6", "x", out), -1);  // no snapshots
}

TEST_F(CmdRunnerTest, OneShotCommands) {
    addFailure("diskutil apfs deleteVolume", 1);
    EXPECT_EQ(m_runner.deleteAPFSVolume("SFB_Backup_Recovery_Reserved"), -1);
    EXPECT_EQ(ran("diskutil apfs deleteVolume SFB_Backup_Recovery_Reserved"), 10u);
    // Quoting does not stop a leading '-' from being read as an option by grep, so such a name is
    // refused.
    EXPECT_EQ(m_runner.monitorProcess("-v", 1, 0, true, true), -1);
    EXPECT_EQ(m_runner.disableSpotlightIndexing("-x"), -1);

    // Holds both a space and a quote, so it arrives whole only if the quoting and the escaping
    // both work.
    const std::string path = m_mac->root() + "/Volumes/Bob's Data";
    ASSERT_EQ(m_runner.disableSpotlightIndexing(path), 0);
    ASSERT_EQ(m_runner.disableTimeMachineBackup(path), 0);
    Json::Value state = m_mac->state();
    ASSERT_EQ(state["spotlight_off"].size(), 1u);
    EXPECT_EQ(state["spotlight_off"][0].asString(), path);  // the quote stays inside the one argument
    ASSERT_EQ(state["tm_excluded"].size(), 1u);
    EXPECT_EQ(state["tm_excluded"][0].asString(), path);
}

TEST_F(CmdRunnerTest, MonitorProcessRetriesUntilTheProcessShows) {
    // A ps of our own that lists one process and notes each run.
    const std::string bin = m_mac->root() + "/ps-bin";
    const std::string runs = m_mac->root() + "/ps-runs";
    std::filesystem::create_directories(bin);
    {
        // The inner scope closes the stream, so the script is complete on disk before it is run.
        std::ofstream ps(bin + "/ps");
        ps << "#!/bin/sh\necho run >> '" << runs << "'\necho 'root 42 0.0 /usr/bin/MigrationAssistantHelper'\n";
    }
    // The PATH search needs the execute permission.
    std::filesystem::permissions(bin + "/ps", std::filesystem::perms::owner_all);
    // Copied into a string because setenv() may invalidate the pointer from getenv().
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // Placed first so that this ps is found before any other.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    auto count = [&] {
        std::ifstream in(runs);
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    };
    EXPECT_EQ(m_runner.monitorProcess("MigrationAssistantHelper", 3, 0, true, true), 0);
    EXPECT_EQ(count(), 1u);
    // No line of the fake ps matches, so all three tries are used and the count goes from 1 to 4.
    EXPECT_EQ(m_runner.monitorProcess("NotRunningAnywhere", 3, 0, true, true), -1);
    EXPECT_EQ(count(), 4u);  // three runs, then the failure
    // PATH belongs to the whole process, and later tests would otherwise find this ps. The checks
    // above are EXPECT, not ASSERT, so a failed one still reaches this line.
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
