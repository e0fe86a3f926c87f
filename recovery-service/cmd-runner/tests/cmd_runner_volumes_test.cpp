// Mounting, images, snapshots and volume changes against the simulated Mac.
#include "recovery-service/cmd-runner/cmd-runner.h"

#include "testbed/support/simulated-mac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The layout the tests share, chosen for its edge cases. disk3s10 starts with the text disk3s1,
// which catches prefix matching of device names. disk3s5 starts unmounted and holds two snapshots,
// disk3s6 is locked and disk3s7 refuses to mount. Each key under "images" is a device that can be
// attached, with the entries, disks and containers that belong to the attached image.
const char* const kState = R"({
  "boot_device": "disk3s1s1",
  "disks": [
    {"identifier": "disk0", "size": 500000000000, "content": "GUID_partition_scheme",
     "partitions": [{"identifier": "disk0s2", "offset": 20480, "size": 499000000000, "content": "Apple_APFS"}]},
    {"identifier": "disk2", "size": 100000000000, "content": ""},
    {"identifier": "disk4", "size": 200000000000, "content": "GUID_partition_scheme",
     "partitions": [{"identifier": "disk4s1", "offset": 20480, "size": 1000, "content": "Apple_HFS", "volume_name": "Old"}]},
    {"identifier": "disk5", "size": 300000000000, "content": "", "media_name": "TarvDisk 101010 Media"}
  ],
  "containers": [
    {"reference": "disk3", "uuid": "C3000000-0000-4000-8000-000000000003", "capacity_ceiling": 499000000000,
     "capacity_free": 200000000000, "physical_stores": [{"identifier": "disk0s2"}],
     "volumes": [
       {"identifier": "disk3s1", "name": "Macintosh HD", "uuid": "D3000000-0000-4000-8000-000000000001", "roles": ["System"]},
       {"identifier": "disk3s5", "name": "Data", "uuid": "D3000000-0000-4000-8000-000000000005", "roles": ["Data"],
        "snapshots": [{"name": "snap-1", "uuid": "E3000000-0000-4000-8000-000000000001"},
                      {"name": "snap-2", "uuid": "E3000000-0000-4000-8000-000000000002"}],
        "blessed_snapshot": "snap-1"},
       {"identifier": "disk3s6", "name": "Vault", "uuid": "D3000000-0000-4000-8000-000000000006", "locked": true},
       {"identifier": "disk3s7", "name": "Odd", "uuid": "D3000000-0000-4000-8000-000000000007", "unsupported": true},
       {"identifier": "disk3s10", "name": "Ten", "uuid": "D3000000-0000-4000-8000-000000000010"}]}
  ],
  "mounts": [
    {"from": "/dev/disk3s1", "on": "${ROOT}/System", "type": "apfs"},
    {"from": "/dev/disk3s10", "on": "${ROOT}/Volumes/Ten", "type": "apfs"},
    {"from": "/dev/disk4s1", "on": "${ROOT}/Volumes/Old", "type": "hfs"}
  ],
  "images": {
    "/dev/disk5": {
      "entities": [{"dev-entry": "/dev/disk6", "content-hint": "GUID_partition_scheme"}, {"other": "x"},
                   {"dev-entry": "/dev/disk6s1"}],
      "disks": [{"identifier": "disk6", "size": 300000000000, "content": "Apple_APFS"}],
      "containers": [{"reference": "disk7", "uuid": "C7000000-0000-4000-8000-000000000007",
                      "physical_stores": [{"identifier": "disk6"}],
                      "volumes": [{"identifier": "disk7s1", "name": "Image System"},
                                  {"identifier": "disk7s2", "name": "Image Data"}]}]
    },
    "/dev/disk8": {"entities": [{"dev-entry": "/dev/disk9"}], "disks": [{"identifier": "disk9", "size": 1000}]},
    "/dev/disk10": {"entities": [{"content-hint": "FDisk_partition_scheme"}]}
  }
})";

// GoogleTest builds a new fixture for each test, so every test starts from kState with a new
// runner and an empty command history. Only the poll interval is shared between tests, because it
// is set through the class rather than through m_runner.
class CmdRunnerVolumesTest : public ::testing::Test {
protected:
    void SetUp() override {
        CmdRunner::setPollInterval(1ms);
        m_runner.getExecutor().setRetryDelay(1ms);
        // A fatal failure in SetUp skips the test body, so no test runs against a simulated Mac
        // that did not start properly.
        ASSERT_TRUE(m_mac.ok());
    }
    // The poll interval outlives the fixture, so it goes back to 500ms for whatever runs next in
    // the same process.
    void TearDown() override { CmdRunner::setPollInterval(500ms); }

    // Commands run since the last call.
    std::vector<std::string> ran() {
        // Takes the whole log and returns the part beyond m_seen, then moves m_seen to the end.
        // With m_seen at 3 and five commands logged, it returns the last two. A bare ran() call
        // therefore discards the history before the step under test.
        std::vector<std::string> all = m_mac.commands();
        // The min keeps the start iterator within the vector if the log is ever shorter than
        // m_seen.
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(m_seen, all.size())), all.end());
        m_seen = all.size();
        return fresh;
    }
    // Adds a scripted failure by reading the state, appending a rule and writing the state back.
    // With times left at 0 the key is omitted and the rule keeps applying; with a positive value
    // it applies that many times and then the command works again. The match may be only the start
    // of a command, as in "diskutil unmount force".
    void fail(const std::string& match, int exit_code, const std::string& err, int times = 0) {
        Json::Value state = m_mac.state();
        Json::Value failure;
        failure["match"] = match;
        failure["exit"] = exit_code;
        failure["stderr"] = err;
        if (times > 0) failure["times"] = times;
        state["failures"].append(failure);
        m_mac.setState(state);
    }
    // Makes a plain unmount or detach of this device fail while the forced form still succeeds,
    // which drives the runner into its fallback path.
    void busy(const std::string& id) {
        Json::Value state = m_mac.state();
        state["busy"].append(id);
        m_mac.setState(state);
    }
    // Compares the whole device path, so asking about disk3s1 does not match an entry for
    // /dev/disk3s10.
    bool mountedAnywhere(const std::string& id) {
        const Json::Value state = m_mac.state();
        for (const Json::Value& m : state["mounts"])
            if (m["from"].asString() == "/dev/" + id) return true;
        return false;
    }

    // Declared before m_runner, so the simulated Mac exists before the runner is built and is
    // destroyed after it.
    testbed::SimulatedMac m_mac{kState};
    CmdRunner m_runner;
    // Number of logged commands that ran() has already handed out.
    size_t m_seen = 0;
};

using Commands = std::vector<std::string>;

TEST_F(CmdRunnerVolumesTest, MountReadOnlyAndAlreadyMounted) {
    std::string path;
    bool mounted = false;
    // Starts with stale text so that the later check proves a successful mount clears the reason.
    std::string reason = "old";
    ASSERT_EQ(m_runner.getMountPathAndMount("disk3s5", path, mounted, reason, false), 0);
    EXPECT_TRUE(mounted);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(path, m_mac.root() + "/Volumes/Data");
    EXPECT_TRUE(fs::is_directory(path));
    // The volume is queried once before the mount and once after it; the second query is what
    // supplies the new mount path.
    EXPECT_EQ(ran(),
              (Commands{"diskutil info -plist disk3s5", "diskutil mount disk3s5", "diskutil info -plist disk3s5"}));

    ASSERT_EQ(m_runner.getMountPathAndMount("disk3s5", path, mounted), 0);
    // The flag reports whether this call did the mounting, not whether the volume is mounted.
    // Callers can use it to decide if they have to unmount afterwards.
    EXPECT_FALSE(mounted);
    EXPECT_EQ(ran(), (Commands{"diskutil info -plist disk3s5"}));

    ASSERT_EQ(m_runner.getMountPathAndMount("disk3s1", path), 0);
    EXPECT_EQ(path, m_mac.root() + "/System");

    std::string readOnlyPath;
    ran();
    ASSERT_EQ(m_runner.getMountPathAndMount("disk7s9", readOnlyPath, mounted, reason, true), -1);  // no such volume
    // An unknown volume fails at the info query, so no mount is attempted.
    EXPECT_EQ(ran(), (Commands{"diskutil info -plist disk7s9"}));
    // disk3s10 is mounted from the start, so a read-only request succeeds with the existing mount
    // and leaves the flag false.
    ASSERT_EQ(m_runner.getMountPathAndMount("disk3s10", readOnlyPath, mounted, reason, true), 0);
    EXPECT_FALSE(mounted);
}

// These two failures are recognised from what diskutil reports, and trying again could not help:
// one volume is unsupported, the other has to be unlocked first. The reason passed back must
// contain the telling text.
TEST_F(CmdRunnerVolumesTest, MountFailuresThatAreNotRetried) {
    struct Case {
        const char* volume;
        const char* reason;
    } cases[] = {{"disk3s7", "kDAReturnUnsupported"}, {"disk3s6", "diskutil apfs unlockVolume"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        std::string path;
        // Starts true so that the check below proves the call resets it on failure.
        bool mounted = true;
        std::string reason;
        ran();
        EXPECT_EQ(m_runner.getMountPathAndMount(c.volume, path, mounted, reason, false), -1);
        EXPECT_FALSE(mounted);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        std::vector<std::string> commands = ran();
        // Exactly one mount command shows that the retry loop was left at once.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("diskutil mount ") + c.volume), 1);
    }
}

TEST_F(CmdRunnerVolumesTest, MountRetriesOtherFailuresAndStopsOnAbort) {
    // The rule applies twice, so the third attempt succeeds and the count below is 3. It matches
    // only the read-only form of the command, which is the one the last argument selects.
    fail("diskutil mount readonly disk3s5", 1, "Volume on disk3s5 timed out waiting to mount\n", 2);
    std::string path;
    bool mounted = false;
    std::string reason;
    ASSERT_EQ(m_runner.getMountPathAndMount("disk3s5", path, mounted, reason, true), 0);
    EXPECT_TRUE(mounted);
    std::vector<std::string> commands = ran();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "diskutil mount readonly disk3s5"), 3);

    // Without a times value the failure never ends, so the runner uses up its ten attempts.
    fail("diskutil mount disk3s10", 1, "busy\n");
    // The volume has to be unmounted first; otherwise the info query would find it mounted and no
    // mount command would be tried.
    ASSERT_EQ(m_runner.unmountVolume("disk3s10"), 0);
    ran();
    EXPECT_EQ(m_runner.getMountPathAndMount("disk3s10", path, mounted, reason, false), -1);
    commands = ran();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "diskutil mount disk3s10"), 10);

    // Once aborted, nothing more runs.
    m_runner.getExecutor().setAbort(true);
    EXPECT_EQ(m_runner.getMountPathAndMount("disk3s10", path, mounted, reason, false), -1);
    EXPECT_TRUE(ran().empty());
}

// Unmounting first reads the output of mount and issues diskutil only if the device is listed
// there. An unlisted device counts as success, so repeating the call is harmless.
TEST_F(CmdRunnerVolumesTest, UnmountVolume) {
    // disk3s1 is not mounted although disk3s10 is: " on" ends the device name.
    ASSERT_EQ(m_runner.unmountVolume("disk3s10"), 0);
    ran();
    Json::Value state = m_mac.state();
    EXPECT_FALSE(mountedAnywhere("disk3s10"));
    // mount the system volume off first, then check the near-miss name
    ASSERT_EQ(m_runner.unmountVolume("disk3s1"), 0);
    EXPECT_EQ(ran(), (Commands{"mount", "diskutil unmount disk3s1"}));
    std::string path;
    // Puts disk3s10 back while disk3s1 stays unmounted. A search for the bare text /dev/disk3s1
    // would now hit the disk3s10 entry and cause a needless unmount.
    ASSERT_EQ(m_runner.getMountPathAndMount("disk3s10", path), 0);
    ran();
    EXPECT_EQ(m_runner.unmountVolume("disk3s1"), 0);
    EXPECT_EQ(ran(), (Commands{"mount"}));

    busy("disk3s10");
    EXPECT_EQ(m_runner.unmountVolume("disk3s10"), 0);
    // For a busy volume the order matters: the plain unmount fails, lsof lists the holders while
    // they still have files open, and only then is the unmount forced.
    EXPECT_EQ(ran(), (Commands{"mount", "diskutil unmount disk3s10", "lsof +f -- /dev/disk3s10",
                               "diskutil unmount force disk3s10"}));
    EXPECT_FALSE(mountedAnywhere("disk3s10"));
}

// A device path names the same volume as its bare identifier.
TEST_F(CmdRunnerVolumesTest, UnmountVolumeByDevicePath) {
    struct Case {
        const char* name;
        const char* volume;
        bool busy;
        Commands commands;
    };
    // The cases run in order on one simulated Mac. The third relies on the first having unmounted
    // disk3s10, so reordering them would break it.
    const Case cases[] = {
        {"device path", "/dev/disk3s10", false, {"mount", "diskutil unmount disk3s10"}},
        {"busy device path",
         "/dev/disk4s1",
         true,
         {"mount", "diskutil unmount disk4s1", "lsof +f -- /dev/disk4s1", "diskutil unmount force disk4s1"}},
        {"already unmounted", "/dev/disk3s10", false, {"mount"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // substr(5) drops the five characters of "/dev/", turning "/dev/disk4s1" into "disk4s1",
        // the form the simulated state and the expected diskutil commands use.
        if (c.busy) busy(std::string(c.volume).substr(5));
        ran();
        EXPECT_EQ(m_runner.unmountVolume(c.volume), 0);
        EXPECT_EQ(ran(), c.commands);
        EXPECT_FALSE(mountedAnywhere(std::string(c.volume).substr(5)));
    }
}

TEST_F(CmdRunnerVolumesTest, ForcedUnmountFailsAfterTenTries) {
    // Matches every forced volume unmount whatever the device, so all ten tries fail and ten
    // commands are logged.
    fail("diskutil unmount force", 1, "nope\n");
    EXPECT_EQ(m_runner.forceUnmountVolume("disk3s10"), -1);
    std::vector<std::string> commands = ran();
    EXPECT_EQ(commands.size(), 10u);
    // Text that is not a disk identifier is refused before a command is built. The empty history
    // below proves that nothing reached the shell.
    EXPECT_EQ(m_runner.forceUnmountVolume("disk3s10; reboot"), -1);
    EXPECT_EQ(m_runner.unmountVolume("$(reboot)"), -1);
    EXPECT_TRUE(ran().empty());
}

TEST_F(CmdRunnerVolumesTest, UnmountDiskFallsBackToForceAfterListingHolders) {
    std::string path;
    // Mounts a second volume on disk3, so that the single unmountDisk command has more than one
    // volume to take off.
    ASSERT_EQ(m_runner.getMountPathAndMount("disk3s5", path), 0);
    ran();
    EXPECT_EQ(m_runner.unmountDisk("disk3", 60), 0);
    EXPECT_EQ(ran(), (Commands{"diskutil unmountDisk disk3"}));
    EXPECT_FALSE(mountedAnywhere("disk3s5"));
    EXPECT_FALSE(mountedAnywhere("disk3s1"));

    busy("disk4s1");
    EXPECT_EQ(m_runner.unmountDisk("disk4", 60), 0);
    // After the plain attempt fails, the disk is listed to find its partitions, lsof is run on the
    // one found, and the whole disk is then unmounted by force.
    EXPECT_EQ(ran(), (Commands{"diskutil unmountDisk disk4", "diskutil list -plist disk4", "lsof +f -- /dev/disk4s1",
                               "diskutil unmountDisk force disk4"}));
    EXPECT_FALSE(mountedAnywhere("disk4s1"));
}

// The last argument allows one detach and a second attach when the first entry carries a content
// hint. The name returned comes from that entry, with "/dev/" removed: "/dev/disk6" becomes
// "disk6".
TEST_F(CmdRunnerVolumesTest, AttachWithHintedEntryRetriesOnce) {
    std::string disk;
    ASSERT_EQ(m_runner.hdiutilAttachAndGetDiskName("/dev/disk5", disk, true), 0);
    EXPECT_EQ(disk, "disk6");
    EXPECT_EQ(ran(), (Commands{"hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount /dev/disk5 -plist",
                               "hdiutil detach disk6",
                               "hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount /dev/disk5 -plist"}));
    // The image's container is visible now.
    std::string container;
    // disk6 is the physical store of container disk7, and the lookup goes from the store to the
    // container.
    ASSERT_EQ(m_runner.getContainerDiskName("disk6", container), 0);
    EXPECT_EQ(container, "disk7");

    ASSERT_EQ(m_runner.hdiutildetach("disk6"), 0);
    ran();
    // The same image with the retry switched off needs a single attach, even though its entry has
    // the hint.
    ASSERT_EQ(m_runner.hdiutilAttachAndGetDiskName("/dev/disk5", disk, false), 0);
    EXPECT_EQ(disk, "disk6");
    EXPECT_EQ(ran().size(), 1u);

    // The entry for this image has no content hint, so one attach is enough although the retry is
    // allowed.
    ASSERT_EQ(m_runner.hdiutilAttachAndGetDiskName("/dev/disk8", disk, true), 0);
    EXPECT_EQ(disk, "disk9");
    EXPECT_EQ(ran().size(), 1u);

    // Both failures, no device in the reply and a failed attach, must leave the caller's string
    // untouched.
    disk = "unchanged";
    EXPECT_EQ(m_runner.hdiutilAttachAndGetDiskName("/dev/disk10", disk, true), -1);  // no dev-entry
    EXPECT_EQ(m_runner.hdiutilAttachAndGetDiskName("/dev/disk11", disk, true), -1);  // attach fails
    EXPECT_EQ(disk, "unchanged");
}

TEST_F(CmdRunnerVolumesTest, DetachBusyImageListsHoldersThenForces) {
    std::string disk;
    ASSERT_EQ(m_runner.hdiutilAttachAndGetDiskName("/dev/disk5", disk, false), 0);
    busy("disk6");
    ran();
    EXPECT_EQ(m_runner.hdiutildetach("disk6"), 0);
    // The image itself is disk6, but its volumes live in container disk7. The runner therefore
    // looks up the container first, lists its volumes and runs lsof on both before it forces the
    // detach.
    EXPECT_EQ(ran(), (Commands{"hdiutil detach disk6", "diskutil apfs list -plist", "diskutil list -plist disk7",
                               "lsof +f -- /dev/disk7s1", "lsof +f -- /dev/disk7s2", "hdiutil detach -force disk6"}));
    EXPECT_FALSE(m_mac.state()["attached"].isMember("disk6"));
    EXPECT_EQ(m_runner.forceHdiutildetach("disk6"), -1);  // nothing attached any more
    // With nothing left to detach, the forced variant gives up after five commands.
    EXPECT_EQ(ran().size(), 5u);
}

TEST_F(CmdRunnerVolumesTest, CreateAndDeleteVolumes) {
    std::string identifier;
    std::string uuid;
    ASSERT_EQ(m_runner.createAPFSVolume("disk3", "SFB_Backup_Recovery_Reserved", identifier, uuid), 0);
    // The highest volume in disk3 is disk3s10, so the next one created becomes disk3s11.
    EXPECT_EQ(identifier, "disk3s11");
    EXPECT_EQ(uuid.size(), 36u);
    // Old content is there to show that the search replaces the list instead of adding to it.
    std::vector<std::string> named = {"old"};
    ASSERT_EQ(m_runner.findAPFSVolumesByName("SFB_Backup_Recovery_Reserved", named), 0);
    EXPECT_EQ(named, std::vector<std::string>{"disk3s11"});
    ASSERT_EQ(m_runner.findAPFSVolumesByName("No such volume", named), 0);
    EXPECT_TRUE(named.empty());
    // Fails the next listing only. The search has to return -1 here, so that callers can tell
    // "could not look" from "no such volume", which is 0 with an empty list.
    fail("diskutil apfs list", 1, "unavailable\n", 1);
    EXPECT_EQ(m_runner.findAPFSVolumesByName("SFB_Backup_Recovery_Reserved", named), -1);
    // The apostrophe has to survive shell quoting; the loop below checks that the stored name is
    // unchanged.
    ASSERT_EQ(m_runner.createAPFSVolume("disk3", "It's mine", identifier), 0);
    EXPECT_EQ(identifier, "disk3s12");
    bool found = false;
    const Json::Value after = m_mac.state();
    for (const Json::Value& v : after["containers"][0]["volumes"])
        found = found || (v["identifier"].asString() == "disk3s12" && v["name"].asString() == "It's mine");
    EXPECT_TRUE(found);

    ran();
    EXPECT_EQ(m_runner.deleteAPFSVolumeFromUuid(uuid), 0);
    // Deleting by UUID first resolves it to an identifier through the container list. Once the
    // volume is gone, that lookup finds nothing and no delete command follows.
    EXPECT_EQ(ran(), (Commands{"diskutil apfs list -plist", "diskutil apfs deleteVolume disk3s11"}));
    EXPECT_EQ(m_runner.deleteAPFSVolumeFromUuid(uuid), -1);
    EXPECT_EQ(ran(), (Commands{"diskutil apfs list -plist"}));
    EXPECT_EQ(m_runner.deleteAPFSVolumeFromUuid("not-a-uuid'; reboot; '"), -1);
    EXPECT_TRUE(ran().empty());
    EXPECT_EQ(m_runner.deleteAPFSVolume("It's mine"), 0);
    // Five volumes at the start, two created and two deleted leaves five.
    EXPECT_EQ(m_mac.state()["containers"][0]["volumes"].size(), 5u);

    // Output without the identifier line: success with an empty identifier.
    Json::Value state = m_mac.state();
    // A rule with exit code 0 and its own output is used here to replace a command's reply, not to
    // make it fail.
    Json::Value quiet;
    quiet["match"] = "diskutil apfs addVolume";
    quiet["exit"] = 0;
    quiet["stdout"] = "Finished\n";
    state["failures"].append(quiet);
    m_mac.setState(state);
    identifier = "old";
    EXPECT_EQ(m_runner.createAPFSVolume("disk3", "Quiet", identifier), 0);
    EXPECT_EQ(identifier, "");
    EXPECT_EQ(m_runner.createAPFSVolume("disk3", "Quiet", identifier, uuid), -1);  // no volume to find
    EXPECT_EQ(m_runner.createAPFSVolume("disk3; reboot", "x", identifier), -1);
}

TEST_F(CmdRunnerVolumesTest, ContainerPartitionsAndMountEntries) {
    ASSERT_EQ(m_runner.formatDiskAPFS("disk2"), 0);
    EXPECT_EQ(ran(), (Commands{"diskutil apfs createContainer disk2"}));
    // The new container is appended after the one from kState, hence index 1.
    EXPECT_EQ(m_mac.state()["containers"][1]["physical_stores"][0]["identifier"].asString(), "disk2");

    // Each entry is name, format, size, while the command wants format, name, size: {"Data",
    // "APFS", 1000} becomes "APFS Data 1000B".
    ASSERT_EQ(m_runner.partitionDisk("disk4", {{"Data", "APFS", 1000}, {"Extra", "JHFS+", 4096}}), 0);
    EXPECT_EQ(ran(), (Commands{"diskutil partitionDisk disk4 GPT APFS Data 1000B JHFS+ Extra 4096B"}));
    EXPECT_EQ(m_mac.state()["disks"][2]["partitions"].size(), 2u);
    EXPECT_EQ(m_runner.partitionDisk("disk4", {{"Data;reboot", "APFS", 1}}), -1);
    EXPECT_TRUE(ran().empty());

    const std::string uuid = "D3000000-0000-4000-8000-000000000005";
    // Setting the entry twice must still leave one fstab line, because an existing line for the
    // same mount point is removed before the new one is added.
    ASSERT_EQ(m_runner.setVolumeDefaultMountEntry(uuid), 0);
    ASSERT_EQ(m_runner.setVolumeDefaultMountEntry(uuid), 0);
    Json::Value fstab = m_mac.state()["fstab"];
    ASSERT_EQ(fstab.size(), 1u);
    EXPECT_EQ(fstab[0].asString(), "UUID=" + uuid + " /Library/Tarvelon/Stowmere/Stowmere_target apfs noauto,nobrowse");
    ASSERT_EQ(m_runner.deleteVolumeDefaultMountEntry(uuid), 0);
    EXPECT_EQ(m_mac.state()["fstab"].size(), 0u);
    EXPECT_EQ(m_runner.setVolumeDefaultMountEntry("x/d"), -1);
}

TEST_F(CmdRunnerVolumesTest, SnapshotList) {
    // Snapshot names are added behind what the list already holds, unlike findAPFSVolumesByName,
    // which replaces its list. Callers who want only this volume's names must clear it first.
    std::vector<std::string> names = {"kept"};
    ASSERT_EQ(m_runner.getVolumeSnapshotList("disk3s5", names, true), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "snap-1", "snap-2"}));
    EXPECT_TRUE(mountedAnywhere("disk3s5"));  // left mounted

    // Unmounted here so that the next check has to mount the volume itself and its clean-up can be
    // observed.
    ASSERT_EQ(m_runner.unmountVolume("disk3s5"), 0);
    EXPECT_TRUE(m_runner.isVolumeHasSnapshot("disk3s5", "snap-2"));
    EXPECT_FALSE(mountedAnywhere("disk3s5"));  // it mounted the volume, so it unmounted it again
    EXPECT_FALSE(m_runner.isVolumeHasSnapshot("disk3s5", "snap-3"));
    EXPECT_FALSE(m_runner.isVolumeHasSnapshot("disk3s6", "snap-1"));  // locked

    names.clear();
    // A volume without snapshots is a success with nothing added, not an error.
    ASSERT_EQ(m_runner.getVolumeSnapshotList("disk3s10", names, false), 0);
    EXPECT_TRUE(names.empty());
}

}  // namespace
