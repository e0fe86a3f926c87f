/*
 * Checks the runner at two levels. The AsrRunnerTest cases run whole copies against fake
 * command-line tools, whose behaviour is described in the m_state JSON; a change there takes
 * effect only after save(), so each test saves before it starts a copy. The commands that ran are
 * read back through commands(). The AsrProgress cases start no copy: they feed text straight into
 * the parser, or check the progress table, the abort flag and the JSON conversion.
 */
#include "recovery-service/asr-cmd-runner/asr-cmd-runner.h"

#include "backup-service/platform/mac/device-info.h"

#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testbed/support/privacy-database.h"
#include "testbed/support/sim-mac-test.h"
#include "testbed/support/wait.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using testbed::processGone;

// A simulated Mac with the fake tools first on PATH.
class AsrRunnerTest : public testbed::SimMacTest {
protected:
    AsrRunnerTest() : SimMacTest("asr-runner-test") {}
    void SetUp() override {
        SimMacTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // setup would go on with a half-built simulation.
        if (HasFatalFailure()) {
            return;
        }
        // The progress script runs without real source volumes.
        m_state["asr"]["scripted"] = true;
        m_state["asr"]["volumes"] = 1;
        save();
    }
    // Builds n volumes with identifiers counted from 1: group(2) gives disk5s1 and disk5s2, both
    // without a mount path.
    static std::vector<VolumeData> group(int n) {
        std::vector<VolumeData> volumes;
        for (int i = 0; i < n; ++i) {
            volumes.emplace_back("Volume " + std::to_string(i), "disk5s" + std::to_string(i + 1), "");
        }
        return volumes;
    }
};

TEST_F(AsrRunnerTest, CopiesAGroupWithLinesSplitAcrossReads) {
    m_state["asr"]["volumes"] = 2;
    m_state["asr"]["steps"] = Json::Value(Json::arrayValue);
    m_state["asr"]["steps"].append(10);
    m_state["asr"]["steps"].append(60);
    // Has asr's lines arrive in pieces, so the copy succeeds only if the parser joins them across
    // reads.
    m_state["asr"]["split"] = true;
    m_state["asr"]["line_delay_ms"] = 20;
    save();
    ASRCmdRunner runner(group(2), true);
    auto [code, params] = runner.executeASRTo("disk5", "disk3s5", "");
    EXPECT_EQ(code, ASR_OK);
    EXPECT_TRUE(params.isNull());
    EXPECT_EQ(runner.getStatus(), ASR_STATUS_SUCCESS);
    EXPECT_TRUE(runner.isSuccess());
    // Both volumes must report their end; the count reaches 2 of 2, which is what lifts the status
    // to success.
    EXPECT_EQ(runner.getDoneVolumeCount(), 2);
    for (const VolumeData& volume : runner.getVolumes()) {
        EXPECT_EQ(volume.progress, 100.0);
    }
    std::vector<std::string> ran = commands();
    // Exactly two commands in this order: the forced unmount of the target, then the restore. The
    // empty snapshot name selects the template without --toSnapshot.
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], "diskutil unmount force /dev/disk3s5");
    EXPECT_EQ(ran[1],
              "asr restore --source /dev/disk5 --target /dev/disk3s5 --erase --noprompt --puppetstring "
              "--no-bless --no-personalization");
    Json::Value dump;
    std::istringstream(runner.dump()) >> dump;
    // The dump's key differs from the field behind it, first_run_, which runCopy sets when a copy
    // starts.
    EXPECT_TRUE(dump["m_is_first_backup"].asBool());
    EXPECT_EQ(dump["m_volume_data"].size(), 2u);
}

TEST_F(AsrRunnerTest, SnapshotGoesIntoTheCommandAsOneArgument) {
    ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
    // The name contains quotes and a space. They must reach asr unchanged: a shell that
    // interpreted the quotes would have removed them from the recorded command.
    EXPECT_EQ(runner.executeASRTo("disk5s2", "disk3s5", "com.apple.os.update-'quoted' snap").first, ASR_OK);
    EXPECT_EQ(commands().back(),
              "asr restore --source /dev/disk5s2 --target /dev/disk3s5 --toSnapshot com.apple.os.update-'quoted' snap "
              "--erase --noprompt --puppetstring --no-bless --no-personalization");
}

TEST_F(AsrRunnerTest, MalformedDisksAreRefusedWithoutRunningAnything) {
    ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
    // The bad names cover a shell separator, an empty name, a path and an added option. Each is
    // tried once as source and once as target.
    for (const char* bad : {"disk5; rm -rf /", "", "../disk5", "disk5s2 --erase"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(runner.executeASRTo(bad, "disk3s5", "").first, ASR_ERR_UNKNOWN);
        EXPECT_EQ(runner.executeASRTo("disk5s2", bad, "").first, ASR_ERR_UNKNOWN);
    }
    // Not even the unmount may have run, so the check has to come before the first command.
    EXPECT_TRUE(commands().empty());
}

TEST_F(AsrRunnerTest, FailureCodesFromTheOutput) {
    // Taken once for all the cases; the entry stamped with it lies in the searched window, which
    // reaches back 60 seconds from each failure.
    const long long now = static_cast<long long>(std::time(nullptr));
    struct Case {
        const char* output;
        bool inodeInLog;
        int code;
    } cases[] = {
        {"Restore failed: error 49157", false, ASR_ERR_49157},
        {"Couldn't set up partitions on target device - operation UnmountPartition", false, ASR_ERR_PARTITION},
        {"Could not unmount: Resource busy", false, ASR_ERR_BUSY},
        {"Restore failed with 49244", true, ASR_ERR_INODE},
        {"Restore failed with 49244", false, ASR_ERR_49244},
        {"Something else went wrong", false, ASR_ERR_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        m_state["asr"]["stdout_extra"] = c.output;
        m_state["asr"]["exit"] = 1;
        m_state["system_log"] = Json::Value(Json::arrayValue);
        Json::Value entry;
        entry["time"] = Json::Int64(now);
        entry["text"] = c.inodeInLog ? "kernel: apfs: ek 123456 paddr 0x77 bad" : "kernel: nothing to see";
        m_state["system_log"].append(entry);
        // This entry would match the inode pattern but is an hour old. If the time window were
        // ignored, the 49244 case without an inode would report 999 instead of ASR_ERR_49244.
        Json::Value old;
        old["time"] = Json::Int64(now - 3600);
        old["text"] = "kernel: ek 999 paddr outside the window";
        m_state["system_log"].append(old);
        save();
        // A new runner for each case, so that no log matches or output carry over from the one
        // before.
        ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
        auto [code, params] = runner.executeASRTo("disk5s2", "disk3s5", "");
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(runner.getStatus(), ASR_STATUS_FAILED);
        // The number has to come back both ways: in the params of the failed copy, and later from
        // hasInodeError.
        if (c.code == ASR_ERR_INODE) {
            EXPECT_EQ(params["inode_number"].asString(), "123456");
            std::string inode;
            EXPECT_TRUE(runner.hasInodeError(inode));
            EXPECT_EQ(inode, "123456");
        } else {
            EXPECT_TRUE(params.isNull());
        }
    }
}

// On macOS 14 a failed copy is put down to missing full disk access only when
// the privacy database refuses it; a Mac without the database refuses nothing,
// so its failure is reported as asr gave it.
TEST_F(AsrRunnerTest, FullDiskAccessDecidesTheFailureOnNewerMacOS) {
    m_state["sysinfo"]["sysctl"]["kern.osproductversion"] = "14.2";
    m_state["sysinfo"]["sysctl"]["kern.version"] = "Darwin Kernel Version 23.2.0: RELEASE_ARM64_T6000";
    m_state["sysinfo"]["sysctl"]["hw.memsize"] = Json::UInt64(8ULL << 30);
    m_state["sysinfo"]["sysctl"]["hw.logicalcpu"] = 8;
    m_state["sysinfo"]["serial"] = "C02FDA";
    m_state["asr"]["exit"] = 1;
    // Output with a code of its own shows which check wins: ASR_ERR_49157 can come back only if
    // the access check did not claim the failure first.
    m_state["asr"]["stdout_extra"] = "Restore failed: error 49157";
    save();
    // Has to follow save(), so that the device information is taken from the macOS version set
    // above.
    ASSERT_EQ(DeviceInfo::getInstance()->initialize(), 0);
    struct Case {
        const char* name;
        bool database;
        std::vector<testbed::PrivacyRow> rows;
        int code;
    };
    const Case cases[] = {
        {"no privacy database", false, {}, ASR_ERR_49157},
        {"database without the grant", true, {}, ASR_ERR_NEED_FDA},
        {"access refused", true, {testbed::fullDiskAccessRow(0)}, ASR_ERR_NEED_FDA},
        {"access granted", true, {testbed::fullDiskAccessRow()}, ASR_ERR_49157},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file would outlive the case that wrote it, so it is removed each time; the case
        // without a database depends on that.
        std::filesystem::remove(testbed::privacyDatabasePath(m_root));
        if (c.database) {
            ASSERT_TRUE(testbed::writePrivacyDatabase(m_root, c.rows));
        }
        ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
        EXPECT_EQ(runner.executeASRTo("disk5s2", "disk3s5", "").first, c.code);
        EXPECT_EQ(runner.getStatus(), ASR_STATUS_FAILED);
    }
}

// asr's exit status decides the copy; the status reaches "success" only when
// every counted volume reported its end. A group whose system volume has no
// snapshot counts its first volume again once the copy starts, although asr
// does not copy it: such a copy must still succeed.
TEST_F(AsrRunnerTest, ExitZeroIsASuccessWhateverTheVolumeCount) {
    struct Case {
        const char* name;
        int groupSize;  // 0: the single-volume runner
        bool restoreFirst;
        int copied;     // volumes asr copies
        int completed;  // "PSTP" lines it prints
        int status;
        int done;
    };
    const Case cases[] = {
        {"single volume", 0, true, 1, 1, ASR_STATUS_SUCCESS, 1},
        {"single volume without its end line", 0, true, 1, 0, ASR_STATUS_COPYING, 0},
        {"group, every volume", 2, true, 2, 2, ASR_STATUS_SUCCESS, 2},
        {"group, first volume not copied", 2, false, 1, 1, ASR_STATUS_COPYING, 1},
        {"group of three, first volume not copied", 3, false, 2, 2, ASR_STATUS_COPYING, 2},
        {"group ended early", 2, true, 2, 1, ASR_STATUS_COPYING, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_state["asr"]["volumes"] = c.copied;
        m_state["asr"]["complete_volumes"] = c.completed;
        save();
        std::unique_ptr<ASRCmdRunner> runner = c.groupSize == 0
                                                   ? std::make_unique<ASRCmdRunner>(VolumeData("Data", "disk5s2", ""))
                                                   : std::make_unique<ASRCmdRunner>(group(c.groupSize), c.restoreFirst);
        // Has to be read before the copy, because clearProgress turns the -1 into 0.
        if (!c.restoreFirst) {
            EXPECT_EQ(runner->getVolumes().at(0).progress, -1.0);  // until the copy starts
        }
        // For the group of three without its first volume, the constructor counts 2 and the start
        // of the copy makes it 3. Two end lines then give 2 of 3, so the code is ASR_OK while the
        // status stays at copying.
        auto [code, params] = runner->executeASRTo("disk5", "disk3", "");
        EXPECT_EQ(code, ASR_OK);
        EXPECT_TRUE(params.isNull());
        EXPECT_EQ(runner->getStatus(), c.status);
        EXPECT_EQ(runner->getDoneVolumeCount(), c.done);
    }
}

TEST_F(AsrRunnerTest, MoreVolumesThanGivenStayInRange) {
    m_state["asr"]["volumes"] = 1;
    // Makes asr report volumes beyond the single one the runner knows.
    m_state["asr"]["extra_volumes"] = 3;
    save();
    ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
    EXPECT_EQ(runner.executeASRTo("disk5s2", "disk3s5", "").first, ASR_OK);
    // The surplus end lines are not counted, and later progress lines find no volume to write to,
    // so the first one keeps its 100.
    EXPECT_EQ(runner.getDoneVolumeCount(), 1);
    EXPECT_EQ(runner.getVolumes().at(0).progress, 100.0);
}

TEST_F(AsrRunnerTest, AbortMidCopyKillsTheProcessGroup) {
    const std::string pidFile = m_root + "/asr.pids";
    // Left alone, the fake asr would hang for 60 seconds, so a quick return can only come from the
    // abort.
    m_state["asr"]["hang_ms"] = 60000;
    m_state["asr"]["spawn_child"] = true;
    m_state["asr"]["pid_file"] = pidFile;
    save();
    ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
    std::vector<pid_t> pids;
    std::chrono::steady_clock::time_point abortedAt;
    std::thread aborter([&] {
        // Waits for real progress, so the abort lands in the middle of the copy and not before asr
        // has started.
        testbed::waitUntil([&] { return runner.getVolumes().at(0).progress > 0; }, 10s, 20ms);
        std::ifstream in(pidFile);
        for (pid_t pid; in >> pid;) {
            pids.push_back(pid);
        }
        // Read before setAbort, so the measured time includes the whole abort.
        abortedAt = std::chrono::steady_clock::now();
        runner.setAbort(true);
    });
    auto [code, params] = runner.executeASRTo("disk5s2", "disk3s5", "");
    auto returnedAt = std::chrono::steady_clock::now();
    // pids and abortedAt are written by the other thread; joining first makes it valid to read
    // them below.
    aborter.join();
    EXPECT_EQ(code, ASR_ERR_ABORTED);
    // The killed asr does not end with 0, so the status becomes failed although the returned code
    // says aborted.
    EXPECT_EQ(runner.getStatus(), ASR_STATUS_FAILED);
    EXPECT_LT(returnedAt - abortedAt, 2500ms);
    // One entry for asr and one for the child it spawned. Both must disappear, which killing asr
    // alone would not achieve.
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) {
        EXPECT_TRUE(testbed::waitUntil([&] { return processGone(pid); })) << pid;
    }
    // The flag stays set: the next copy does not start.
    EXPECT_EQ(runner.executeASRTo("disk5s2", "disk3s5", "").first, ASR_ERR_ABORTED);
}

TEST_F(AsrRunnerTest, IncrementalCopyDeletesTheFromSnapshotOnTheTarget) {
    // The interval is a static setting shared by all runners, so the test shortens it for the
    // mount wait and puts it back to 500 ms at the end.
    CmdRunner::setPollInterval(1ms);
    Json::Value volume;
    volume["identifier"] = "disk3s5";
    volume["name"] = "Target";
    volume["uuid"] = "D3000000-0000-4000-8000-000000000005";
    // The target holds both snapshots, so the checks below can tell that only the older one was
    // deleted.
    volume["snapshots"].append(Json::Value(Json::objectValue));
    volume["snapshots"][0]["name"] = "from-snap";
    volume["snapshots"].append(Json::Value(Json::objectValue));
    volume["snapshots"][1]["name"] = "to-snap";
    Json::Value container;
    container["reference"] = "disk3";
    container["uuid"] = "C3000000-0000-4000-8000-000000000003";
    container["volumes"].append(volume);
    m_state["containers"].append(container);
    save();
    ASRCmdRunner runner(VolumeData("Target", "disk5s2", ""));
    EXPECT_EQ(runner.executeASRFromTo("disk5s2", "disk3s5", "from-snap", "to-snap").first, ASR_OK);
    const std::string snapshots = m_root + "/Volumes/Target/.fs_snapshots/";
    EXPECT_FALSE(std::filesystem::exists(snapshots + "from-snap"));
    EXPECT_TRUE(std::filesystem::exists(snapshots + "to-snap"));
    // The from-snapshot is gone now: the next incremental copy cannot delete it.
    EXPECT_EQ(runner.executeASRFromTo("disk5s2", "disk3s5", "from-snap", "to-snap").first, ASR_ERR_UNKNOWN);
    CmdRunner::setPollInterval(500ms);
}

TEST(AsrProgress, LinesSplitAcrossChunksAreParsedOnce) {
    ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
    // Ends inside the tag "PSTT": the first line counts at once, the fragment must wait.
    runner.addLogAndUpdateProgress("XSTA\tstart\nPST");
    EXPECT_EQ(runner.getStatus(), ASR_STATUS_STARTED);
    runner.addLogAndUpdateProgress("T\tcopy\nPINF\t4");
    EXPECT_EQ(runner.getStatus(), ASR_STATUS_COPYING);
    // "PINF\t4" has no newline yet; parsing it early would show 4 percent instead of the 42 that
    // the next chunk completes.
    EXPECT_EQ(runner.getVolumes()[0].progress, 0.0);
    runner.addLogAndUpdateProgress("2\tpercent\n");
    EXPECT_EQ(runner.getVolumes()[0].progress, 42.0);
    runner.addLogAndUpdateProgress("PINF\tnot-a-number\tpercent\nXSTA\tagain\n");
    EXPECT_EQ(runner.getVolumes()[0].progress, 42.0);   // unparsable progress leaves it
    EXPECT_EQ(runner.getStatus(), ASR_STATUS_COPYING);  // no step back to "started"
    // The single volume ends with the first PSTP. The second must not raise the count, and the 5
    // percent after it must not overwrite the 100.
    runner.addLogAndUpdateProgress("PSTP\tstop\nPSTP\tstop\nPINF\t5\tpercent\n");
    EXPECT_EQ(runner.getStatus(), ASR_STATUS_ALL_DONE);
    EXPECT_EQ(runner.getDoneVolumeCount(), 1);
    EXPECT_EQ(runner.getVolumes()[0].progress, 100.0);
}

TEST(AsrProgress, GroupWithoutFirstVolumeAndProgressTable) {
    std::vector<VolumeData> volumes = {VolumeData("System", "disk5s1", ""), VolumeData("Data", "disk5s2", "")};
    ASRCmdRunner runner(volumes, false);
    EXPECT_EQ(runner.getVolumes()[0].progress, -1.0);
    std::map<std::string, VolumeData> table = {{"disk5s1", volumes[0]}, {"disk5s2", volumes[1]}};
    // Equal to the runner's own -1. Only a strictly higher value updates the table, so nothing
    // changes here.
    table["disk5s1"].progress = -1.0;
    EXPECT_FALSE(runner.updateUploadProgress(table));

    runner.clearProgress();  // what a copy does first: the group counts whole again
    EXPECT_EQ(runner.getVolumes()[0].progress, 0.0);
    // Spaces separate the words as well as tabs do, and a bare tag is enough for PSTP. The 30 goes
    // to the first volume, PSTP lifts it to 100, and the 50 then belongs to the second.
    runner.addLogAndUpdateProgress("PINF 30 percent\nPSTP\nPINF 50 percent\n");
    EXPECT_TRUE(runner.updateUploadProgress(table));
    EXPECT_EQ(table["disk5s1"].progress, 100.0);
    EXPECT_EQ(table["disk5s2"].progress, 50.0);
    // The same progress again is no change, so a caller can use the result to tell whether there
    // is something new to report.
    EXPECT_FALSE(runner.updateUploadProgress(table));
    runner.addLogAndUpdateProgress("PSTP\n");
    // Two ends match the count of 2 that clearProgress restored. The parser stops at "all done";
    // success is set only after asr has exited with 0.
    EXPECT_EQ(runner.getStatus(), ASR_STATUS_ALL_DONE);
}

TEST(AsrProgress, AbortReachesTheLogCollectionToo) {
    // A cancel that arrives while the failure's system log is collected stops that collection as well.
    ASRCmdRunner runner(VolumeData("Data", "disk5s2", ""));
    runner.setAbort(true);
    EXPECT_TRUE(runner.getCmdRunner().getExecutor().isAbort());
    EXPECT_TRUE(runner.getLogCmdRunner().getExecutor().isAbort());
    // Clearing must reach both executors as well, or a reused runner would still refuse to work.
    runner.setAbort(false);
    EXPECT_FALSE(runner.getCmdRunner().getExecutor().isAbort());
    EXPECT_FALSE(runner.getLogCmdRunner().getExecutor().isAbort());
}

TEST(AsrProgress, VolumeDataJson) {
    VolumeData data("Macintosh HD", "disk3s1", "/Volumes/x", 1234);
    // A fraction, to show that progress is stored as a floating-point number and not cut to whole
    // percent.
    data.progress = 55.5;
    Json::Value json = data.toJson();
    EXPECT_EQ(json["alias_name"].asString(), "Macintosh HD");
    EXPECT_EQ(json["used_size"].asUInt64(), 1234u);
    VolumeData back = VolumeData::fromJson(json);
    EXPECT_EQ(back.progress, 55.5);
    EXPECT_EQ(back.identifier, "disk3s1");
    EXPECT_EQ(back.mount_path, "/Volumes/x");
    // Input that is not an object yields a default volume rather than an error.
    EXPECT_EQ(VolumeData::fromJson(Json::Value("not an object")).identifier, "");
}

}  // namespace
