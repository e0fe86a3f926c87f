// The kernel-extension controller against the simulated kernel: loading the
// extension, opening the user client with retries, adding, listing and
// removing virtual disks, dummy mode, media-name collisions, removal of
// devices left by an earlier run, and the pop of a write larger than the
// pop buffer.
#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "lib/paths.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/kext/ioconnect.h"
#include "kext-test-support.h"

namespace {

using kexttest::addLeftOverDevices;
using kexttest::Child;
using kexttest::run;

// Shared fixture for the controller tests. The commands() and countInLog() helpers let a test
// check which path the controller took as well as what it returned. Nothing is loaded or opened
// here, so each test chooses whether the extension is present before prepareKext, and init must
// follow prepareKext because it opens the identifier that call settled on.
class KextControllerTest : public kexttest::SimKernelFixture {
protected:
    // Closes the controller while the kernel can still answer. With the extension gone a close
    // returns -1, as the test that kills the kernel shows for IOConnect.
    void beforeKernelStops() override { m_controller.close(); }
    // Counts the recorded commands that begin with kextload. rfind with position 0 can match at
    // the start of the string alone, so a command that mentions the word later is not counted. A
    // test's own loadKext() is included, which is why a test that loads first expects one more
    // than the controller ran.
    size_t kextloads() const {
        size_t n = 0;
        for (const std::string& c : commands()) {
            n += c.rfind("kextload", 0) == 0;
        }
        return n;
    }

    IOController m_controller;
};

// The check of what is loaded comes before any attempt to load. The two log counts tell the paths
// apart, since the return value is 0 on both.
TEST_F(KextControllerTest, PrepareWhenAlreadyLoadedRunsNoKextload) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    EXPECT_EQ(m_controller.getLoadedKext(), IOConnect::kBundleV2);
    EXPECT_EQ(kextloads(), 1u);  // the test's own
    EXPECT_EQ(countInLog("kext 'com.tarvelon.stowmerekext-v2' match and already load"), 1u);
    EXPECT_EQ(countInLog("try load kext...."), 0u);
}

// There is no loadKext() here, so the single kextload counted is the controller's own. After it,
// the controller looks at the loaded list again before it reports success.
TEST_F(KextControllerTest, PrepareLoadsAnExtensionNotYetLoaded) {
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    EXPECT_EQ(m_controller.getLoadedKext(), IOConnect::kBundleV2);
    EXPECT_EQ(kextloads(), 1u);
    EXPECT_EQ(countInLog("try load kext...."), 1u);
    EXPECT_EQ(countInLog("after load kext success, check loaded version again.."), 1u);
    // It runs in the kernel: the user client opens.
    EXPECT_EQ(m_controller.init(m_ws, false), 0);
    // The version is asked through the open user client, so a match shows that the extension
    // answers and was not merely listed.
    std::string version;
    EXPECT_EQ(m_controller.getVersion(version), 0);
    EXPECT_EQ(version, kStowmereInterfaceVersion);
}

class KextControllerFailingLoad : public KextControllerTest {
protected:
    // The base class's prepareState is not called because the plain fixture adds nothing to the
    // state. Appending to an absent Json member turns it into an array, so "failures" needs no
    // setup first.
    void prepareState() override {
        Json::Value failure(Json::objectValue);
        failure["match"] = "kextload";
        failure["exit"] = 27;
        failure["stderr"] = "not approved\n";
        failure["times"] = 1;
        m_state["failures"].append(failure);
    }
};

// The controller must remember the bundle it was asked for even though loading it failed.
// prepareKext is called once here, yet two kextload runs are counted: the one that exits with 27
// and the one init makes by itself.
TEST_F(KextControllerFailingLoad, AFailedLoadIsTriedAgainByTheNextInit) {
    EXPECT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), -1);
    EXPECT_EQ(m_controller.getLoadedKext(), "");
    EXPECT_EQ(countInLog("' failed with 27"), 1u) << logText();
    // The user approved meanwhile (the failure was for one run): the next restore's init loads it.
    EXPECT_EQ(m_controller.init(m_ws, false), 0);
    EXPECT_EQ(m_controller.getLoadedKext(), IOConnect::kBundleV2);
    EXPECT_EQ(kextloads(), 2u);
}

// Without prepareKext the identifier is empty, which the log shows as a pair of quotes with
// nothing between. That failure is -1 and ends init at once, while the -2 of a user client held
// elsewhere is retried.
TEST_F(KextControllerTest, InitWithoutAnyLoadedIdentifierFailsWithoutRetrying) {
    EXPECT_EQ(m_controller.init(m_ws, false), -1);
    EXPECT_EQ(countInLog("WTF kext ''"), 1u);
    EXPECT_EQ(countInLog("Cannot init IOConnect"), 1u);
    EXPECT_EQ(countInLog("retrying"), 0u);
    EXPECT_FALSE(m_controller.isRunning());
    IOConnect other;
    EXPECT_EQ(other.open("com.example.other"), -1);
    EXPECT_EQ(countInLog("WTF kext 'com.example.other'"), 1u);
}

class KextControllerOlderOnly : public KextControllerTest {
protected:
    void prepareState() override { m_state["kexts"].append("com.tarvelon.stowmerekext"); }
};

// An older extension in the loaded list must not satisfy a request for the newer one. The one
// kextload proves that prepareKext went on to load, and getLoadedKext then changes from the V1
// identifier to the V2 one.
TEST_F(KextControllerOlderOnly, TheOlderIdentifierDoesNotCountForTheNewer) {
    EXPECT_TRUE(m_controller.isKextLoad(IOConnect::kBundleV1));
    EXPECT_EQ(m_controller.getLoadedKext(), IOConnect::kBundleV1);
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    EXPECT_EQ(kextloads(), 1u);
    EXPECT_EQ(m_controller.getLoadedKext(), IOConnect::kBundleV2);
}

class KextControllerNewerOnly : public KextControllerTest {
protected:
    void prepareState() override {
        m_state["kexts"].append("com.tarvelon.stowmerekext-v2");
        // kextload "succeeds" without loading anything.
        Json::Value failure(Json::objectValue);
        failure["match"] = "kextload";
        failure["exit"] = 0;
        m_state["failures"].append(failure);
    }
};

// The older identifier is a prefix of the newer one, so a plain substring search of the loaded
// list would find V1 in the V2 line. The second half shows that an exit code of 0 from kextload is
// not enough: the list is checked again, V1 is still absent, and the result is -1.
TEST_F(KextControllerNewerOnly, TheNewerLineDoesNotListTheOlderAndALoadThatListsNothingFails) {
    EXPECT_FALSE(m_controller.isKextLoad(IOConnect::kBundleV1));
    EXPECT_EQ(m_controller.getLoadedKext(), "");
    EXPECT_EQ(m_controller.prepareKext(IOConnect::kBundleV1, kextBundle()), -1);
    EXPECT_EQ(countInLog("after load kext success, check loaded version again.."), 1u);
}

// Seven refused opens are one first attempt plus six retries. When the last retry fails too, init
// gives back the -2 of the open and leaves the controller not running.
TEST_F(KextControllerTest, InitRetriesSixTimesWhileAnotherProcessHoldsTheUserClient) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    Child holder;
    ASSERT_TRUE(holder.start({m_bin + "/testbed/kernel/kext-client", "hold-read", "1048576"}));
    // Waiting for this line makes sure that the child has the user client before init starts.
    // Without it init could win the race and succeed.
    ASSERT_EQ(holder.line(), "device 1\n");
    EXPECT_EQ(m_controller.init(m_ws, false), -2);
    EXPECT_EQ(countInLog("FunctionIndexOpen FAILED kIOReturnExclusiveAccess"), 7u);
    EXPECT_EQ(countInLog("ioconnect failed with -2, retrying"), 6u);
    EXPECT_FALSE(m_controller.isRunning());
}

TEST_F(KextControllerTest, InitSucceedsOnceTheOtherProcessLetsGo) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    Child holder;
    ASSERT_TRUE(holder.start({m_bin + "/testbed/kernel/kext-client", "hold-read", "1048576"}));
    ASSERT_EQ(holder.line(), "device 1\n");
    // init blocks while it retries, so the holder has to be killed from another thread. Waiting
    // for the first "retrying" line guarantees that at least one open was refused, which the lower
    // bound further down relies on.
    std::thread release([&] {
        testbed::waitUntil([&] { return countInLog("retrying") >= 1; }, std::chrono::milliseconds(20000));
        holder.stop(SIGKILL);
    });
    // This is an EXPECT and not an ASSERT so that a failure still reaches the join below.
    // Destroying a joinable std::thread would terminate the whole test program.
    EXPECT_EQ(m_controller.init(m_ws, false), 0);
    release.join();
    EXPECT_GE(countInLog("retrying"), 1u);
    EXPECT_LE(countInLog("retrying"), 6u);
    EXPECT_TRUE(m_controller.isRunning());
    // A second init on a running controller returns 0 and leaves the connection alone. Opening it
    // again is not needed, and the log line shows the early return.
    EXPECT_EQ(m_controller.init(m_ws, false), 0);
    EXPECT_EQ(countInLog("iocontroller is already init"), 1u);
}

// Works on a bare IOConnect to pin down its state after a failed close: the error is reported
// once, but the object counts as closed, so a caller can open it again without special handling.
TEST_F(KextControllerTest, AConnectionWhoseCloseFailedIsClosedAllTheSame) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    IOConnect connect;
    ASSERT_EQ(connect.open(IOConnect::kBundleV2), 0);
    // The extension cannot answer the close: it fails, and the connection is let go all the same.
    m_kernel.stop(SIGKILL);
    EXPECT_EQ(connect.close(), -1);
    EXPECT_FALSE(connect.isOpen());
    EXPECT_EQ(connect.close(), 0);  // nothing left to close
    // This is a new kernel process, so the extension has to be loaded into it again. The ready
    // line is awaited first so that loadKext does not run before the kernel is up.
    ASSERT_TRUE(m_kernel.start({m_bin + "/testbed/kernel/sim-kernel", "--exit-with-parent"}));
    ASSERT_EQ(m_kernel.line(), "sim-kernel: ready\n");
    loadKext();
    ASSERT_EQ(connect.open(IOConnect::kBundleV2), 0);
    // Opening again closes the open connection first instead of overwriting it:
    // the extension's exclusive open is free for the new one.
    ASSERT_EQ(connect.open(IOConnect::kBundleV2), 0);
    EXPECT_EQ(connect.close(), 0);
    // The user client is exclusive, so this init succeeds only if the connection above really let
    // go of it. Otherwise it would run through its retries and return -2.
    EXPECT_EQ(m_controller.init(m_ws, false), 0);
}

// Follows two disks from adding to closing and compares three views at each stage: the KextDevice
// records, the kernel's own list and the disks the Mac sees. The record of a removed disk outlives
// the disk until close, so the pointer first stays usable after removeDevice.
TEST_F(KextControllerTest, AddListRemoveAndClose) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    ASSERT_EQ(m_controller.init(m_ws, false), 0);
    // The last argument makes the disk read-only: true here gives "writable" false below, and
    // false for the second disk gives true.
    KextDevice* first = m_controller.addDevice("image-a", 4 * 1024 * 1024, true);
    ASSERT_NE(first, nullptr);
    KextDevice* second = m_controller.addDevice("image-b", 2 * 1024 * 1024, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->getMediaName().size(), 6u);
    // Media names come from the local time to the second, so two disks added in quick succession
    // would clash if the controller did not look for a free name.
    EXPECT_NE(first->getMediaName(), second->getMediaName());
    const Json::Value disk = diskNamed("TarvDisk " + first->getMediaName() + " Media");
    ASSERT_FALSE(disk.isNull()) << first->getMediaName() << load().toStyledString();
    EXPECT_EQ(disk["size"].asUInt64(), 4u * 1024 * 1024);
    EXPECT_FALSE(disk["writable"].asBool());
    EXPECT_TRUE(diskNamed("TarvDisk " + second->getMediaName() + " Media")["writable"].asBool());

    // The list comes from the kernel in the order the disks were added, so index 0 is the first
    // disk and index 1 the second.
    std::vector<DeviceInfoStruct> devices;
    ASSERT_EQ(m_controller.listDevices(devices), 0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(static_cast<int>(devices[0].deviceId), first->getDeviceId());
    EXPECT_EQ(std::string(devices[1].name), second->getMediaName());
    const uint64_t listedSize = devices[1].size;
    EXPECT_EQ(listedSize, 2u * 1024 * 1024);

    uint64_t size = 0;
    std::string name;
    EXPECT_EQ(m_controller.getImageSize(second->getDeviceId(), size), 0);
    EXPECT_EQ(size, 2u * 1024 * 1024);
    EXPECT_EQ(m_controller.getImageName(first->getDeviceId(), name), 0);
    EXPECT_EQ(name, "image-a");
    // The id 99 was never given out. Each lookup by id must answer -1 for it and must not return
    // some default.
    EXPECT_EQ(m_controller.getImageSize(99, size), -1);
    EXPECT_EQ(m_controller.getImageName(99, name), -1);
    EXPECT_TRUE(m_controller.isTrackedDevice(first->getDeviceId()));
    EXPECT_FALSE(m_controller.isTrackedDevice(99));

    // Removed: gone from the Mac, the record stays flagged; answers to it are skipped.
    const int firstId = first->getDeviceId();
    ASSERT_EQ(m_controller.removeDevice(firstId), 0);
    EXPECT_TRUE(first->isRemove());
    // The disk may disappear a little after removeDevice returns, so this polls and does not check
    // once.
    EXPECT_TRUE(testbed::waitUntil([&] { return diskNamed("TarvDisk " + first->getMediaName() + " Media").isNull(); },
                                   std::chrono::milliseconds(20000)));
    EXPECT_TRUE(m_controller.isTrackedDevice(firstId));
    char answer[100] = {};
    // An answer for a removed disk returns 0 and is dropped, because a removal may overtake a read
    // that is still being served. The unknown id 99 below is an error instead.
    EXPECT_EQ(m_controller.setReadResponse(firstId, answer, sizeof(answer)), 0);
    EXPECT_EQ(countInLog("device is already remove, skip set read response length 100 to device 1"), 1u);
    EXPECT_EQ(m_controller.setReadResponse(99, answer, sizeof(answer)), -1);
    EXPECT_EQ(m_controller.removeDevice(99), -1);
    first->cacheStatDump();
    uint64_t got = 7;
    // This disk has no cache, so the read is refused. A refused read must leave the counters at
    // zero, so total_count is checked after it, while the logged (0, 0) comes from the dump made
    // before it.
    EXPECT_EQ(first->readContent(0, 512, 512, got, answer), -1);
    EXPECT_EQ(first->stat().total_count, 0);
    EXPECT_NE(logText().find("Overall stat:\t(total_count, total_length): (0, 0)"), std::string::npos);

    // close removes the device that is still there, and forgets both.
    const std::string secondName = second->getMediaName();
    ASSERT_EQ(m_controller.close(), 0);
    EXPECT_EQ(countInLog("FunctionIndexRemove 2 success"), 1u);
    // Still one: close skips a record already flagged as removed and does not ask the kernel to
    // remove device 1 twice.
    EXPECT_EQ(countInLog("FunctionIndexRemove 1 success"), 1u);
    EXPECT_TRUE(testbed::waitUntil([&] { return diskNamed("TarvDisk " + secondName + " Media").isNull(); },
                                   std::chrono::milliseconds(20000)));
    EXPECT_FALSE(m_controller.isTrackedDevice(firstId));
    EXPECT_EQ(m_controller.close(), 0);
    EXPECT_EQ(countInLog("iocontroller already close"), 1u);

    // The controller can be used again after close without a new prepareKext, since it keeps the
    // identifier. The empty list confirms that nothing of the first session remained in the
    // kernel.
    ASSERT_EQ(m_controller.init(m_ws, false), 0);
    devices.clear();
    ASSERT_EQ(m_controller.listDevices(devices), 0);
    EXPECT_TRUE(devices.empty());
}

// The kernel refuses the read-cache capacity of a new disk: the controller
// gives the disk up, and it must not stay in the kernel, where nobody would
// answer macOS's reads of it.
class KextControllerFailingMaxNode : public KextControllerTest {
protected:
    void prepareState() override { m_state["failing_methods"].append(FunctionIndexSetCacheMaxNode); }
};

// addDevice creates the disk first and sets the capacity afterwards, so a failure in between has
// to be undone. listDevices asks the kernel itself, which makes the empty list proof that the disk
// is gone and not just untracked.
TEST_F(KextControllerFailingMaxNode, ADiskGivenUpAfterItsCacheCapacityWasRefusedIsRemovedFromTheKernel) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    ASSERT_EQ(m_controller.init(m_ws, false), 0);
    EXPECT_EQ(m_controller.addDevice("image", 1024 * 1024, true), nullptr);
    EXPECT_EQ(countInLog("setMaxNode failed"), 1u);
    std::vector<DeviceInfoStruct> devices;
    ASSERT_EQ(m_controller.listDevices(devices), 0);
    EXPECT_TRUE(devices.empty());
    EXPECT_FALSE(m_controller.isTrackedDevice(1));
}

TEST_F(KextControllerTest, DummyModeAnswersZerosWithoutTheDaemon) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    ASSERT_EQ(m_controller.init(m_ws, false), 0);
    KextDevice* device = m_controller.addDevice("image", 1024 * 1024, true);
    ASSERT_NE(device, nullptr);
    // Must come before the copy. Nothing in this test answers read requests, so nbdcopy can finish
    // only because the extension itself supplies the zeros.
    ASSERT_EQ(m_controller.setDeviceDummy(device->getDeviceId()), 0);
    const Json::Value disk = diskNamed("TarvDisk " + device->getMediaName() + " Media");
    ASSERT_FALSE(disk.isNull());
    std::string out;
    const std::string copy = m_root + "/dummy.img";
    ASSERT_EQ(run("nbdcopy " + uri(disk) + " " + copy, out, 60), 0) << out;
    EXPECT_EQ(kexttest::readFile(copy), std::string(1024 * 1024, '\0'));
    char* block = nullptr;
    EXPECT_EQ(m_controller.popRequests(&block), 0);    // nothing was queued
    EXPECT_EQ(m_controller.setDeviceDummy(12345), 0);  // an unknown id is no error in the kernel
}

// The name is built from hour, minute and second. If setup begins at 12:30:07, the names 123007 to
// 123017 are taken, so an addDevice within ten seconds meets a taken name and has to move on,
// which the last check reads from the log.
TEST_F(KextControllerTest, ANewDiskNeverTakesTheMediaNameOfALeftOverOne) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    // Left-over disks named for this second and the next ten.
    const time_t now = time(nullptr);
    std::vector<std::string> taken;
    for (int s = 0; s <= 10; ++s) {
        taken.push_back(KextDevice::mediaNameAt(now + s));
    }
    ASSERT_TRUE(addLeftOverDevices(taken, 1024 * 1024));
    ASSERT_EQ(m_controller.init(m_ws, false), 0);
    KextDevice* device = m_controller.addDevice("image", 1024 * 1024, true);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).count(device->getMediaName()), 0u)
        << device->getMediaName();
    EXPECT_EQ(device->getMediaName().size(), 6u);
    EXPECT_FALSE(diskNamed("TarvDisk " + device->getMediaName() + " Media").isNull());
    EXPECT_GE(countInLog("is taken, try"), 1u);
}

// removeUntrackDevice opens the controller, removes each listed device that the controller has no
// record of, and closes again, hence isRunning is false afterwards. The controller here has added
// nothing, so both left-over disks count as untracked.
TEST_F(KextControllerTest, RemoveUntrackDeviceRemovesWhatAnEarlierRunLeft) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    ASSERT_TRUE(addLeftOverDevices({"left1", "left2"}, 1024 * 1024));
    ASSERT_FALSE(diskNamed("TarvDisk left1 Media").isNull());
    ASSERT_EQ(removeUntrackDevice(m_controller, m_ws), 0);
    EXPECT_EQ(countInLog("device id '1' not track, remove it"), 1u);
    EXPECT_EQ(countInLog("device id '2' not track, remove it"), 1u);
    EXPECT_FALSE(m_controller.isRunning());
    EXPECT_TRUE(testbed::waitUntil(
        [&] { return diskNamed("TarvDisk left1 Media").isNull() && diskNamed("TarvDisk left2 Media").isNull(); },
        std::chrono::milliseconds(20000)));

    // Without a loaded extension it fails at the open.
    IOController fresh;
    // No prepareKext was called on this object, so it has no identifier to open, even though the
    // extension is loaded in the kernel.
    EXPECT_EQ(removeUntrackDevice(fresh, m_ws), -1);
    EXPECT_EQ(countInLog("error while init kext"), 1u);
}

// Lets nbdcopy send the whole image as one 8 MiB write and pops it. The buffer must grow to fit
// the record, and the reported length must cover header, data and the closing header.
TEST_F(KextControllerTest, AWriteLargerThanThePopBufferComesAloneAtItsOwnSize) {
    loadKext();
    ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
    ASSERT_EQ(m_controller.init(m_ws, false), 0);
    const uint64_t size = 8 * 1024 * 1024;
    KextDevice* device = m_controller.addDevice("rw", size, false);
    ASSERT_NE(device, nullptr);
    const Json::Value disk = diskNamed("TarvDisk " + device->getMediaName() + " Media");
    ASSERT_FALSE(disk.isNull());
    std::string source(size, '\0');
    // The pattern starts 5, 18, 31 and has no long runs of zeros, which a copying tool could send
    // as something other than a plain data write. It also makes shifted data show up in the
    // comparison.
    for (uint64_t i = 0; i < size; ++i) {
        source[i] = static_cast<char>(i * 13 + 5);
    }
    const std::string sourcePath = m_root + "/big.img";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nbdcopy opens it.
    std::ofstream(sourcePath, std::ios::binary) << source;
    Child writer;
    // The request size equals the image size and one request is in flight, so the image arrives as
    // a single write. exec replaces the shell, so the later SIGKILL hits nbdcopy itself.
    ASSERT_TRUE(writer.start(
        {"/bin/sh", "-c", "exec nbdcopy --request-size=8388608 --requests=1 " + sourcePath + " " + uri(disk)}));
    char* block = nullptr;
    uint64_t length = 0;
    int rc = 0;
    // Any non-zero result ends the wait, negative ones included, so an error shows at once in the
    // check of rc and does not use up the timeout.
    ASSERT_TRUE(testbed::waitUntil([&] { return (rc = m_controller.popRequests(&block, &length)) != 0; },
                                   std::chrono::milliseconds(60000)));
    ASSERT_EQ(rc, 1);
    ASSERT_EQ(length, size + 28 + 28);  // one record and the closing all-zero header
    RequestRecordHeader header;
    std::memcpy(&header, block, sizeof(header));
    // Copies: the packed fields cannot be bound to references.
    const uint32_t type = header.type;
    const uint64_t offset = header.offset;
    const uint64_t recordLength = header.length;
    EXPECT_EQ(static_cast<int>(header.deviceId), device->getDeviceId());
    EXPECT_EQ(type, static_cast<uint32_t>(kStowmereRequestWrite));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(recordLength, size);
    EXPECT_EQ(std::memcmp(block + 28, source.data(), size), 0);
    EXPECT_EQ(std::string(block + 28 + size, 28), std::string(28, '\0'));
    // The caller owns the popped block and must release it with free.
    free(block);
    writer.stop(SIGKILL);
}

// The cache-backed devices: the OS version from sysctl, the template in the
// daemon's resources, the caches in a folder of the device's own.
class KextControllerCacheTest : public KextControllerTest {
protected:
    void prepareState() override {
        m_state["sysinfo"]["sysctl"]["kern.osproductversion"] = "14.4";
        const std::string resources = Paths::getInstance().getDaemonFolderPath();
        std::filesystem::create_directories(resources);
        // TARV_SOURCE_DIR has to be set in the environment, since a std::string cannot be built
        // from a null pointer. The copy replaces a template already in place, so one spoiled by
        // another test does not survive.
        const std::string source = std::string(std::getenv("TARV_SOURCE_DIR")) + "/recovery-service/kext/resources/";
        std::filesystem::copy_file(source + "gpt_header", resources + "/gpt_header",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void startController() {
        loadKext();
        ASSERT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
        ASSERT_EQ(m_controller.init(m_ws, false), 0);
    }
    // (rc, bytes) of a read through the controller.
    std::pair<int, std::string> readThrough(int id, uint64_t offset, uint64_t length) {
        std::vector<char> buffer(length);
        uint64_t got = 0;
        const int rc = m_controller.readContent(id, offset, length, length, got, buffer.data());
        return {rc, rc == 1 ? std::string(buffer.data(), got) : std::string()};
    }
    std::string folder() const { return m_root + "/cache/device"; }
};

// Records what four reads answer, flushes and removes the disk, then adds it again from the same
// folder and expects identical answers. This covers both the data and the knowledge of which
// ranges are present.
TEST_F(KextControllerCacheTest, ADeviceWrittenFlushedRemovedAndResumedGivesTheSameAnswers) {
    startController();
    constexpr uint64_t MiB = 1024 * 1024;
    const uint64_t size = 64 * MiB;
    KextDevice* device = m_controller.addDevice("cached", size, folder(), false, MAC_14_128G_INTERVALS, true);
    ASSERT_NE(device, nullptr);
    const int id = device->getDeviceId();
    EXPECT_FALSE(device->isCacheless());
    EXPECT_FALSE(diskNamed("TarvDisk " + device->getMediaName() + " Media").isNull());
    EXPECT_EQ(m_controller.dump(), std::to_string(id) + ", 64M, " + device->getMediaName() + "\n");
    EXPECT_EQ(countInLog("=====get interval offset:0, length:10485760"), 1u);

    std::string small(4096, '\0');
    for (size_t i = 0; i < small.size(); ++i)
        small[i] = static_cast<char>(i * 7 + 1);
    ASSERT_EQ(m_controller.writeContent(id, 1, 8192, small.size(), small.data()), 0);
    ASSERT_EQ(m_controller.writeContent(id, 2, 20 * MiB, small.size(), small.data()), 0);
    // writeImage and readImage return nothing, so the pair is checked by reading the same range
    // back.
    m_controller.writeImage(id, 20 * MiB, small.size(), small.data());
    std::vector<char> back(small.size());
    m_controller.readImage(id, 20 * MiB, back.size(), back.data());
    EXPECT_EQ(std::string(back.data(), back.size()), small);
    // The second and third ranges were written above and must be served, and the last was not, so
    // it gives 0. The first has no expectation of its own and serves only for the comparison after
    // the resume.
    const std::pair<uint64_t, uint64_t> probes[] = {{0, 512}, {8192, 4096}, {20 * MiB, 4096}, {30 * MiB, 4096}};
    std::vector<std::pair<int, std::string>> first;
    for (const auto& [offset, length] : probes)
        first.push_back(readThrough(id, offset, length));
    EXPECT_EQ(first[1], std::make_pair(1, small));
    EXPECT_EQ(first[2], std::make_pair(1, small));
    EXPECT_EQ(first[3].first, 0);

    // Flushed: the record is gone, the disk stays until it is removed.
    ASSERT_EQ(m_controller.flushDeviceCache(id), 0);
    EXPECT_FALSE(m_controller.isTrackedDevice(id));
    EXPECT_EQ(m_controller.dump(), "");
    EXPECT_EQ(readThrough(id, 0, 512).first, -1);
    EXPECT_EQ(countInLog("Cannot read content, device not found"), 1u);
    EXPECT_EQ(m_controller.writeContent(id, 3, 0, 512, small.data()), -1);
    EXPECT_EQ(countInLog("Cannot write content, device not found"), 1u);
    EXPECT_EQ(m_controller.updateContent(id, 3, 0, 512, small.data()), -2);
    EXPECT_EQ(m_controller.checkCache(id), -1);
    m_controller.writeImage(id, 0, 512, small.data());
    m_controller.readImage(id, 0, 512, back.data());
    // The calls since the previous counts add three refused reads and one refused write, so the
    // totals go from 1 to 4 and from 1 to 2.
    EXPECT_EQ(countInLog("Cannot read content, device not found"), 4u);
    EXPECT_EQ(countInLog("Cannot write content, device not found"), 2u);
    EXPECT_EQ(m_controller.flushDeviceCache(id), 0);  // unknown: nothing to do
    // Flushing dropped the record but not the disk, so removal by id still has to work for a
    // device that is no longer tracked.
    ASSERT_EQ(m_controller.removeDevice(id), 0);

    // Resumed from the folder: the same answers.
    KextDevice* resumed = m_controller.addDevice("cached", size, folder(), true, {}, true);
    ASSERT_NE(resumed, nullptr);
    EXPECT_NE(resumed->getDeviceId(), id);
    for (size_t i = 0; i < std::size(probes); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readThrough(resumed->getDeviceId(), probes[i].first, probes[i].second), first[i]);
    }
    EXPECT_EQ(m_controller.checkCache(resumed->getDeviceId()), -1);  // the template is not in the image
    // close removes the disk and closes the device's files.
    ASSERT_EQ(m_controller.close(), 0);
    EXPECT_EQ(m_controller.dump(), "");
}

// Feeds the request logger one hand-made record, sees it in the metadata, then adds a device and
// expects the metadata to be empty, so that one disk's reads are not credited to the next.
TEST_F(KextControllerCacheTest, TheRequestReadersStatisticsAreClearedForANewDeviceAndReported) {
    startController();
    m_controller.requestLogger().init();
    std::vector<char> batch(KernelRequestLogger::kSlots * KernelRequestLogger::kSlotSize, 0);
    const uint32_t flags = 1u << 16;
    const uint64_t offset = 3 * 65536;
    const uint32_t length = 4096;
    // The fields are copied byte by byte because the 64-bit offset sits at byte 4, where a direct
    // store would be misaligned. The mark at byte 32 ends the batch after this record, hence
    // writeLog returns 1.
    std::memcpy(batch.data(), &flags, 4);
    std::memcpy(batch.data() + 4, &offset, 8);
    std::memcpy(batch.data() + 12, &length, 4);
    const uint32_t end = KernelRequestLogger::kEndMark;
    std::memcpy(batch.data() + 32, &end, 4);
    m_controller.requestLogger().setLogPath(m_root + "/requests.bin");
    ASSERT_EQ(m_controller.requestLogger().openLog(), 0);
    ASSERT_EQ(m_controller.requestLogger().writeLog(batch.data()), 1);
    m_controller.requestLogger().closeLog();
    Json::Value meta;
    m_controller.getNewCacheMeta(meta);
    // The metadata is keyed by the offset as text: 3 * 65536 gives the key "196608" with a count
    // of 1.
    EXPECT_EQ(meta[std::to_string(offset)].asUInt64(), 1u) << meta.toStyledString();
    KextDevice* device = m_controller.addDevice("cached", 64ull << 20, folder(), false, {}, false);
    ASSERT_NE(device, nullptr);
    Json::Value after;
    m_controller.getNewCacheMeta(after);
    EXPECT_TRUE(after.empty()) << after.toStyledString();
}

// One way for adding a cached device to fail. setup is a keyword that prepareState and the test
// compare against, so a new row needs matching code there unless it reuses a keyword; message must
// appear in the log exactly once.
struct CacheAddFailure {
    const char* name;
    const char* setup;  // what is wrong
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const CacheAddFailure& c, std::ostream* os) { *os << c.name; }

class KextControllerCacheFailure : public KextControllerCacheTest,
                                   public ::testing::WithParamInterface<CacheAddFailure> {
protected:
    // The working state is built first and then one part of it is spoiled; the other order would
    // repair the damage. "resume" changes nothing here, because its fault is asking to resume from
    // a folder that does not exist.
    void prepareState() override {
        KextControllerCacheTest::prepareState();
        const std::string what = GetParam().setup;
        if (what == "no-sysctl") m_state["sysinfo"]["sysctl"].removeMember("kern.osproductversion");
        if (what == "template")
            std::ofstream(Paths::getInstance().getDaemonFolderPath() + "/gpt_header") << std::string(4096, 'x');
        if (what == "folder") std::ofstream(m_root + "/cache") << "a file where the folder's parent should be";
    }
};

TEST_P(KextControllerCacheFailure, NothingIsAddedAndTheReasonIsLogged) {
    startController();
    const bool resume = std::string(GetParam().setup) == "resume";
    EXPECT_EQ(m_controller.addDevice("cached", 64ull << 20, folder(), resume, {}, true), nullptr);
    EXPECT_EQ(countInLog(GetParam().message), 1u) << logText();
    // The kernel's list and the controller's own dump are both checked, so a failed add may leave
    // neither a disk nor a record behind.
    std::vector<DeviceInfoStruct> devices;
    ASSERT_EQ(m_controller.listDevices(devices), 0);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(m_controller.dump(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KextControllerCacheFailure,
    ::testing::Values(CacheAddFailure{"NoOsVersion", "no-sysctl", "get kern.osproductversion failed"},
                      CacheAddFailure{"WrongTemplate", "template", "device init cache failed"},
                      CacheAddFailure{"FolderNotMade", "folder", "device init cache version failed"},
                      CacheAddFailure{"NothingToResume", "resume", "device init resume cache version failed"}),
    [](const ::testing::TestParamInfo<CacheAddFailure>& i) { return std::string(i.param.name); });

}  // namespace
