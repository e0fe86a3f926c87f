/*
 * Runs the recovery helpers against a simulated Mac: disk access, the kernel-extension lock,
 * snapshots, folder clean-up, cache check, debugging pause, free space and the boot snapshot.
 * Tests describe the machine in m_state and call save() before the helper under test, or place
 * files under m_root, which stands in for the root folder. Results are judged by return values, by
 * what is left on disk, and in places by the commands run or the log lines written. The
 * volume-name test needs no simulated machine and works on plain structures.
 */
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/cmd-utils/command-utils.h"

#include "backup-service/platform/mac/device-info.h"
#include "shared-struct/platform/mac/disk-layout.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/file.h>
#include <sys/snapshot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testbed/support/log-capture.h"
#include "testbed/support/privacy-database.h"
#include "testbed/support/sim-mac-test.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kBundle = "com.tarvelon.stowmere-recovery";
const char* const kService = "kTCCServiceSystemPolicyAllFiles";
// The simulated Mac's snapshot calls: their forced errors, and the file that
// names a mounted volume's blessed snapshot.
const char* const kSnapshotFailEnv = "STOWMERE_SNAPSHOT_FAIL";
const char* const kBlessedFile = "/.fs_snapshots/.blessed";

// Shared base of the tests that need the simulated Mac. It adds a temporary folder under the root
// and clears the forced snapshot errors after each test.
class CmdUtilsTest : public testbed::SimMacTest {
protected:
    CmdUtilsTest() : SimMacTest("cmd-utils-test") {}
    void SetUp() override {
        SimMacTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before m_root is used.
        if (HasFatalFailure()) {
            return;
        }
        // The lock file and the stop file both live in this folder.
        fs::create_directories(m_root + "/tmp");
        save();
    }
    void TearDown() override {
        // The variable belongs to the process, so a test that stops early at a failed ASSERT would
        // otherwise pass its forced error on to later tests.
        unsetenv(kSnapshotFailEnv);
        SimMacTest::TearDown();
    }
    // Commands the simulated Mac's tools have run so far.
    size_t commandCount() const { return commands().size(); }

    // Sets the version together with the other system values, then initializes the DeviceInfo
    // singleton again. The save must come first so that the new state is in place when initialize
    // runs. The ASSERT leaves only this helper, not the calling test.
    void setMacOS(const char* version) {
        m_state["sysinfo"]["sysctl"]["kern.osproductversion"] = version;
        m_state["sysinfo"]["sysctl"]["kern.version"] = "Darwin Kernel Version 23.2.0: RELEASE_ARM64_T6000";
        m_state["sysinfo"]["sysctl"]["hw.memsize"] = Json::UInt64(8ULL << 30);
        m_state["sysinfo"]["sysctl"]["hw.logicalcpu"] = 8;
        m_state["sysinfo"]["serial"] = "C02UTILS";
        save();
        ASSERT_EQ(DeviceInfo::getInstance()->initialize(), 0);
    }
};

// The refused case also holds a granted row for another client and a granted row for another
// service, so a look-up that matched on just one of the two columns would wrongly pass.
TEST_F(CmdUtilsTest, FullDiskAccessCases) {
    EXPECT_EQ(getTccDatabasePath(), testbed::privacyDatabasePath(m_root));
    struct Case {
        const char* name;
        bool database;
        std::vector<testbed::PrivacyRow> rows;
        bool granted;
    };
    const Case cases[] = {
        {"no database: nothing is refused", false, {}, true},
        {"granted", true, {testbed::fullDiskAccessRow(2)}, true},
        {"refused, others granted",
         true,
         {testbed::fullDiskAccessRow(0), {kService, "com.other.app", 2}, {"kTCCServiceCamera", kBundle, 2}},
         false},
        {"no row for this client", true, {{kService, "com.other.app", 2}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a database, so rows from the previous one cannot decide the
        // result.
        fs::remove(getTccDatabasePath());
        if (c.database) {
            ASSERT_TRUE(testbed::writePrivacyDatabase(m_root, c.rows));
        }
        EXPECT_EQ(checkFullDiskAccess(), c.granted);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // check reads it.
    std::ofstream(getTccDatabasePath()) << "this is not a database";
    EXPECT_FALSE(checkFullDiskAccess());
}

// Version and database are varied separately: the same refusing database gives false on 12.6 and
// true on 13.1, and granting access on 13.1 turns the answer back to false.
TEST_F(CmdUtilsTest, NeedAllowFullDiskAccessByVersion) {
    struct Case {
        const char* version;
        const char* database;  // none, "refused" (no row for the daemon) or "granted"
        bool need;
    };
    const Case cases[] = {
        {"12.6", "refused", false},  // macOS 12 does not ask
        {"13.1", nullptr, false},    // a Mac without the database refuses nothing
        {"13.1", "refused", true},
        {"13.1", "granted", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + (c.database ? c.database : "no database"));
        setMacOS(c.version);
        fs::remove(getTccDatabasePath());
        if (c.database != nullptr) {
            const bool granted = std::string(c.database) == "granted";
            // The refused case writes a database with no rows, which differs from having no
            // database file.
            ASSERT_TRUE(testbed::writePrivacyDatabase(
                m_root, granted ? std::vector<testbed::PrivacyRow>{testbed::fullDiskAccessRow()}
                                : std::vector<testbed::PrivacyRow>{}));
        }
        EXPECT_EQ(needAllowFullDiskAccess(), c.need);
    }
}

// Covers a free lock, a lock held by another process, release by that process's death, and a
// symbolic link in place of the lock file.
TEST_F(CmdUtilsTest, KextLock) {
    const std::string path = getKextLockPath();
    EXPECT_EQ(path, m_root + "/tmp/tarvelon-backup.lock");
    EXPECT_TRUE(getKextLock());
    EXPECT_TRUE(getKextLock());  // released after each call

    // Another process holds it.
    int ready[2];
    // The pipe orders the two processes: the child writes its byte only after flock returns, so
    // the parent cannot test the lock too early.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The child opens the file itself because flock locks belong to the open file description.
        // There is no O_CREAT, so this relies on the lock file left by the calls above.
        int fd = open(path.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        pause();  // holds the lock until killed
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_FALSE(getKextLock());
    // Killing the child closes its descriptor and so drops the lock. Waiting for it makes sure
    // that has happened before the next attempt, and leaves no zombie.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(getKextLock());

    // A link planted at the lock's path is not followed.
    fs::remove(path);
    // The target does not exist, so an open that followed the link and created the file would show
    // up in the last check.
    const std::string target = m_root + "/elsewhere";
    fs::create_symlink(target, path);
    EXPECT_FALSE(getKextLock());
    EXPECT_FALSE(fs::exists(target));
}

// One snapshot is carried through the whole test, so the order matters: snap-a becomes snap-b,
// survives the failed renames and is then deleted.
TEST_F(CmdUtilsTest, SnapshotsRenameDeleteAndBlessed) {
    const std::string mount = m_root + "/Volumes/Data";
    fs::create_directories(mount);
    // fs_snapshot_create takes a descriptor of a directory on the volume, not a path.
    int fd = open(mount.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs_snapshot_create(fd, "snap-a", 0), 0);
    close(fd);

    EXPECT_EQ(renameSnapshot("snap-a", "snap-b", mount), 0);
    EXPECT_EQ(renameSnapshot("snap-a", "snap-c", mount), -2);  // no such snapshot
    EXPECT_EQ(renameSnapshot("snap-b", "snap-c", m_root + "/missing"), -1);
    // The snapshot exists here, so a forced failure must give -1 and not the -2 kept for a missing
    // one. The successful delete below shows that the name did not change.
    setenv(kSnapshotFailEnv, "rename=1", 1);
    EXPECT_EQ(renameSnapshot("snap-b", "snap-c", mount), -1);
    unsetenv(kSnapshotFailEnv);
    EXPECT_EQ(deleteSnapshot(mount, "snap-b"), 0);
    // A second delete finds nothing and gives -1; unlike rename, delete has no separate result for
    // a missing snapshot.
    EXPECT_EQ(deleteSnapshot(mount, "snap-b"), -1);
    EXPECT_EQ(deleteSnapshot(m_root + "/missing", "snap-b"), -1);

    // With the default of 10 s, a single sleep between look-ups would already break the two-second
    // limit below.
    cmdutils::setBlessedSnapshotRetryDelayMs(1);
    std::string name = "unchanged";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(getBlessedSnapshotName("disk3s1", mount, name));
    // A failed look-up must leave the caller's string alone.
    EXPECT_EQ(name, "unchanged");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::ofstream(mount + kBlessedFile) << "com.apple.os.update-1234";
    EXPECT_TRUE(getBlessedSnapshotName("disk3s1", mount, name));
    EXPECT_EQ(name, "com.apple.os.update-1234");
    // Puts the default back, since the delay outlives this test.
    cmdutils::setBlessedSnapshotRetryDelayMs(10000);
}

// The folder holds a file, a nested tree and a link to a directory outside. The link itself must
// go while the file behind it stays, so the clean-up may not descend through links.
TEST_F(CmdUtilsTest, RemoveFolderContentsKeepsFolderAndLinkTargets) {
    const std::string folder = m_root + "/cache";
    const std::string outside = m_root + "/outside";
    fs::create_directories(folder + "/sub/deeper");
    fs::create_directories(outside);
    std::ofstream(folder + "/a.bin") << "x";
    std::ofstream(folder + "/sub/deeper/b.bin") << "y";
    std::ofstream(outside + "/keep.txt") << "z";
    fs::create_directory_symlink(outside, folder + "/link");
    EXPECT_EQ(rmDirContents(folder), 0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    EXPECT_EQ(rmDirContents(m_root + "/no-such-folder"), -1);
}

// Three of the four entries exist at first, one of them a folder, and the check fails until
// lru_index is added. The files are empty, so only their presence counts.
TEST_F(CmdUtilsTest, CacheFolderNeedsAllFourFiles) {
    const std::string folder = m_root + "/device-cache";
    fs::create_directories(folder + "/lru_data_folder");
    for (const char* name : {"interval_data", "interval_index"}) {
        std::ofstream(folder + "/" + name) << "";
    }
    EXPECT_FALSE(checkCacheExist(folder));
    std::ofstream(folder + "/lru_index") << "";
    EXPECT_TRUE(checkCacheExist(folder));
    fs::remove(folder + "/interval_data");
    EXPECT_FALSE(checkCacheExist(folder));
}

// The debugging pause holds its caller until "/tmp/stop" appears, then removes
// it with a command of its own; a removal that fails is logged.
TEST_F(CmdUtilsTest, DebugPauseWaitsForTheStopFileAndRemovesIt) {
    const std::string stop = m_root + "/tmp/stop";
    struct Case {
        const char* name;
        bool folder;  // rm refuses a folder
    };
    const Case cases[] = {{"a stop file", false}, {"a folder in its place", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testbed::LogCapture log;
        ASSERT_TRUE(log.ok());
        // Written by the pausing thread and read by the test, hence atomic.
        std::atomic<bool> done{false};
        std::thread pause([&done] {
            wait_for_file();
            done = true;
        });
        // Waiting for the log line proves that the pause has begun before the stop file is
        // created. Without it, the check on done could pass merely because the thread had not
        // started.
        EXPECT_TRUE(log.waitFor("wait for file, generate '/tmp/stop' file to continue..."));
        EXPECT_FALSE(done.load());
        if (c.folder) {
            // A folder also ends the wait, since access only asks whether the path exists, but rm
            // without a recursive option refuses it. That gives the failed removal.
            fs::create_directories(stop + "/inside");
        } else {
            std::ofstream(stop) << "";
        }
        // After the join the removal has finished, so the disk, the command list and the log can
        // be examined.
        pause.join();
        EXPECT_EQ(fs::exists(stop), c.folder);
        ASSERT_FALSE(commands().empty());
        EXPECT_EQ(commands().back(), "sudo rm " + stop);
        EXPECT_EQ(log.count("cannot rm tmp file"), c.folder ? 1u : 0u);
        // The refused folder is still there and has to be cleared by the test.
        fs::remove_all(stop);
    }
}

// Covers an empty group, a group of two, a single volume and an unknown UUID. The group's UUID
// gives both names joined, while the single volume is found through its volume_name.
TEST(CommandUtils, VolumeNames) {
    APFSVolumeGroup group;
    group.uuid = "11111111-2222-3333-4444-555555555555";
    EXPECT_EQ(getVolumeNameList(group), "");
    VolumeInfo system;
    system.alias_name = "Macintosh HD";
    system.volume_name = "AAAAAAAA-0000-0000-0000-000000000001";
    VolumeInfo data;
    data.alias_name = "Macintosh HD - Data";
    group.apfs_volumes = {system, data};
    EXPECT_EQ(getVolumeNameList(group), "Macintosh HD, Macintosh HD - Data");

    APFSContainer container;
    container.apfs_volume_groups = {group};
    VolumeInfo single;
    single.alias_name = "Backup Disk";
    single.volume_name = "BBBBBBBB-0000-0000-0000-000000000002";
    container.apfs_volumes = {single};
    EXPECT_EQ(getVolumeAliasFromUUID(container, group.uuid), "Macintosh HD, Macintosh HD - Data");
    EXPECT_EQ(getVolumeAliasFromUUID(container, single.volume_name), "Backup Disk");
    EXPECT_EQ(getVolumeAliasFromUUID(container, "CCCCCCCC-0000-0000-0000-000000000003"), "");
}

// The cases fit a limit of one percent of the capacity, rounded down, with a ceiling of 5 GiB. For
// 400 GiB that is 4 GiB, and one byte less fails. For 1024 GiB the ceiling applies. One byte under
// 500 GiB gives 5 GiB - 1 after rounding, so that amount still passes. A capacity of zero passes
// too.
TEST_F(CmdUtilsTest, FreeSpaceCheck) {
    constexpr unsigned long long GiB = 1ULL << 30;
    struct Case {
        unsigned long long total;
        unsigned long long free;
        int result;
    } cases[] = {
        {400 * GiB, 4 * GiB, 0},       {400 * GiB, 4 * GiB - 1, -1},    {1024 * GiB, 5 * GiB, 0},
        {1024 * GiB, 5 * GiB - 1, -1}, {500 * GiB - 1, 5 * GiB - 1, 0}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.free));
        Json::Value container;
        container["reference"] = "disk3";
        container["uuid"] = "AAAAAAAA-1111-2222-3333-444444444444";
        container["capacity_ceiling"] = Json::UInt64(c.total);
        container["capacity_free"] = Json::UInt64(c.free);
        // A new array replaces the previous case's container, so disk3 is listed once.
        m_state["containers"] = Json::Value(Json::arrayValue);
        m_state["containers"].append(container);
        save();
        EXPECT_EQ(doFreeSpaceCheck("disk3"), c.result);
    }
    // A container that cannot be listed is not a failed check; a malformed name is not listed at all.
    EXPECT_EQ(doFreeSpaceCheck("disk9"), 0);
    // The result 0 alone cannot tell a rejected name from a failed listing. An unchanged command
    // count shows that no tool was started for these names.
    const size_t before = commandCount();
    for (const char* bad : {"disk3'; touch /tmp/x; '", "-disk3", "/", "disk3 disk4"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(doFreeSpaceCheck(bad), 0);
    }
    EXPECT_EQ(commandCount(), before);
}

TEST_F(CmdUtilsTest, SystemContainerAndBootSnapshot) {
    std::string out = "unchanged";
    EXPECT_EQ(getSystemContainerIdentifier(out), -1);  // no disks at all
    EXPECT_EQ(checkBootSnapshotBroken(), -1);

    Json::Value volume;
    volume["identifier"] = "disk3s1";
    volume["name"] = "Macintosh HD";
    volume["uuid"] = "D3000000-0000-4000-8000-000000000001";
    volume["sealed"] = "Yes";
    Json::Value container;
    container["reference"] = "disk3";
    container["uuid"] = "C3000000-0000-4000-8000-000000000003";
    container["volumes"].append(volume);
    m_state["containers"].append(container);
    // The boot device is a snapshot of volume disk3s1, which belongs to container disk3. The
    // expected answer is the container, not the volume or the snapshot.
    m_state["boot_device"] = "disk3s1s1";
    save();
    EXPECT_EQ(getSystemContainerIdentifier(out), 0);
    EXPECT_EQ(out, "disk3");
    EXPECT_EQ(checkBootSnapshotBroken(), 0);

    // Only the seal changes, so the move from 0 to 1 comes from that value alone.
    m_state["containers"][0]["volumes"][0]["sealed"] = "Broken";
    save();
    EXPECT_EQ(checkBootSnapshotBroken(), 1);

    m_state["boot_device"] = "disk3s1";  // booted from the volume itself, not a snapshot
    save();
    EXPECT_EQ(checkBootSnapshotBroken(), -1);
}

}  // namespace
