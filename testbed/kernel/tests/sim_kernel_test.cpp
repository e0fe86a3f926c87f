// The kernel extension loaded into the simulated kernel through kextload,
// driven through the user-side IOKit by this test playing recovery-daemon,
// while nbdinfo and nbdcopy read and write its disk through the NBD export.
#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "testbed/support/child-process.h"
#include "testbed/support/sim-mac-test.h"
#include "testbed/support/wait.h"

// Plays both ends of a virtual disk: command-line tools read and write the exported device, while
// a thread in this process pops the resulting requests and answers reads from an in-memory image.
// Each test starts from a fresh kernel with the extension loaded, opens a connection, adds a
// device, finds its entry by media name in the state file, and starts serving if data has to flow.
// The image map is shared between the test and the serving thread under a mutex, while flags and
// counters are atomics. The connection handle has no lock, so the thread has to be joined before
// the handle is closed.
extern char** environ;

namespace {

int run(const std::string& command, std::string& out, int seconds = 60) {
    return testbed::runCommand(command, out, seconds);
}

using Child = testbed::ChildProcess;

// The first term varies within a sector and the second changes every 512 bytes, so neighbouring
// sectors differ and misplaced data shows up. Offset 0 gives 0 and offset 1 gives 131. At offset
// 512 the product is 67072, whose low byte is 0, and XOR with 1 gives 1.
uint8_t imageByte(uint64_t offset) { return static_cast<uint8_t>((offset * 131) ^ (offset >> 9)); }

// The daemon's side: one user-client connection, a device, and a thread that
// pops requests and answers reads from `image`, recording writes into it.
class Daemon {
public:
    // A std::thread that is still joinable when destroyed ends the program, so a Daemon that
    // leaves scope has to join its thread first.
    ~Daemon() { close(); }

    // Opening takes two steps: IOServiceOpen makes the connection, then FunctionIndexOpen claims
    // the devices. If the second step is refused, its error is returned but `connect` stays set,
    // so the caller can still make calls on it and close() still has something to release.
    kern_return_t open() {
        io_iterator_t it = 0;
        if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kStowmereMainClassName), &it) !=
            KERN_SUCCESS) {
            return kIOReturnError;
        }
        // Takes just the first match. The service holds its own reference, so the iterator can be
        // released before the service is used.
        io_service_t service = IOIteratorNext(it);
        IOObjectRelease(it);
        if (service == IO_OBJECT_NULL) {
            return kIOReturnNotFound;
        }
        kern_return_t kr = IOServiceOpen(service, mach_task_self(), 0, &connect);
        IOObjectRelease(service);
        if (kr != KERN_SUCCESS) {
            return kr;
        }
        return IOConnectCallScalarMethod(connect, FunctionIndexOpen, nullptr, 0, nullptr, nullptr);
    }
    // Asks for one output value when `out` is given and for none when it is null.
    kern_return_t scalar(uint32_t selector, std::vector<uint64_t> in, uint64_t* out = nullptr) {
        uint32_t n = out != nullptr ? 1 : 0;
        return IOConnectCallScalarMethod(connect, selector, in.data(), static_cast<uint32_t>(in.size()), out, &n);
    }
    // Returns the new device's id, or 0 when a call fails, so callers compare it with the id they
    // expect. Add answers with the device count, and the new device is looked up at index count -
    // 1. Index and id are different things: after device 1 is removed, the next add sees count 1
    // and index 0, yet its id is 2.
    int add(const std::string& name, uint64_t size, bool writeProtect) {
        RegisterStruct_v2 reg{};
        // Copying at most size - 1 bytes into a zeroed struct keeps the name terminated, and a
        // longer name is cut.
        std::strncpy(reg.name, name.c_str(), sizeof(reg.name) - 1);
        reg.size = size;
        reg.writeProtect = writeProtect ? 1 : 0;
        uint64_t count = 0;
        uint32_t n = 1;
        if (IOConnectCallMethod(connect, FunctionIndexAdd, nullptr, 0, &reg, sizeof(reg), &count, &n, nullptr,
                                nullptr) != KERN_SUCCESS) {
            return 0;
        }
        DeviceInfoStruct info{};
        size_t infoSize = sizeof(info);
        uint64_t index = count - 1;
        if (IOConnectCallMethod(connect, FunctionIndexGetDeviceInfo, &index, 1, nullptr, 0, nullptr, nullptr, &info,
                                &infoSize) != KERN_SUCCESS) {
            return 0;
        }
        // The image is filled with the pattern that imageByte defines, so a reader can check each
        // byte without a copy of it. The tests call add() before serve(), so the content is in
        // place before the first request is answered.
        std::lock_guard<std::mutex> lock(mutex);
        images[static_cast<int>(info.deviceId)].resize(size);
        for (uint64_t i = 0; i < size; ++i) {
            images[static_cast<int>(info.deviceId)][i] = imageByte(i);
        }
        return static_cast<int>(info.deviceId);
    }
    void serve() {
        // Has to be set before the thread starts, or the loop could see false and end at once.
        running = true;
        thread = std::thread([this] {
            std::vector<uint8_t> buffer(0x400000);
            while (running) {
                // An empty queue and a failed call both come back as false, so the thread pauses
                // for a millisecond and polls again until stopServing() clears the flag.
                if (!serveOnce(buffer)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    // One pop and its answers; false when nothing was queued.
    bool serveOnce(std::vector<uint8_t>& buffer) {
        // The walk below stops at a zeroed header, so bytes left from an earlier pop must not
        // remain behind the new records.
        std::fill(buffer.begin(), buffer.end(), 0);
        uint64_t status = 0;
        uint32_t n = 1;
        size_t size = buffer.size();
        // Status 0 means nothing is queued, 1 means the buffer holds records, and 2 means the next
        // record is too big for it and the first four bytes give the size needed.
        if (IOConnectCallMethod(connect, FunctionIndexPopRequests, nullptr, 0, nullptr, 0, &status, &n, buffer.data(),
                                &size) != KERN_SUCCESS ||
            status == 0) {
            return false;
        }
        std::vector<uint8_t> big;
        std::vector<uint8_t>* records = &buffer;
        if (status == 2) {
            uint32_t need;
            std::memcpy(&need, buffer.data(), 4);
            big.assign(need, 0);
            size = big.size();
            // The output count is passed by pointer and may have been changed by the first call,
            // so it is set again before the second.
            n = 1;
            if (IOConnectCallMethod(connect, FunctionIndexPopRequests, nullptr, 0, nullptr, 0, &status, &n, big.data(),
                                    &size) != KERN_SUCCESS ||
                status != 1) {
                return false;
            }
            records = &big;
            ++largePops;
        }
        // Records lie back to back: a 28-byte header, followed by the data only when it is a
        // write. A 4096-byte write at 0 puts the next record at 4124, and if that one is a read,
        // the one after it starts at 4152. The walk ends at a header whose id, type and length are
        // all zero, or when no full header fits.
        for (size_t at = 0; at + 28 <= records->size();) {
            RequestRecordHeader h;
            std::memcpy(&h, records->data() + at, sizeof(h));
            if (h.deviceId == 0 && h.type == 0 && h.length == 0) {
                break;
            }
            // Counted before the hold check below, so a test can wait for a read to be popped even
            // though it will not be answered.
            ++popped;
            // A write is recorded without any answer to the kernel. The tool that wrote can
            // therefore finish before the image has changed, which is why tests poll image() after
            // a copy.
            if (h.type == kStowmereRequestWrite) {
                std::lock_guard<std::mutex> lock(mutex);
                auto& image = images[static_cast<int>(h.deviceId)];
                std::memcpy(image.data() + h.offset, records->data() + at + 28, h.length);
                at += 28 + h.length;
                continue;
            }
            at += 28;
            // The read has already left the queue, so skipping it leaves the reader waiting until
            // the device is removed.
            if (holdReads) {
                continue;
            }
            // The answer is a 20-byte header plus the data, zero-padded to at least 8192 bytes. A
            // 512-byte read needs 532 and is sent as 8192, while a 65536-byte read is sent as
            // 65556.
            std::vector<uint8_t> answer(std::max<uint64_t>(20 + h.length, 8192), 0);
            ReadAnswerHeader a{h.deviceId, h.offset, h.length};
            std::memcpy(answer.data(), &a, sizeof(a));
            {
                // The lock covers just the copy out of the image and is released before the call
                // into the kernel.
                std::lock_guard<std::mutex> lock(mutex);
                std::memcpy(answer.data() + 20, images[static_cast<int>(h.deviceId)].data() + h.offset, h.length);
            }
            EXPECT_EQ(IOConnectCallStructMethod(connect, FunctionIndexSetReadResponse, answer.data(), answer.size(),
                                                nullptr, nullptr),
                      KERN_SUCCESS);
        }
        return true;
    }
    // The thread finishes the pop it is working on before the join returns. Calling this again, or
    // without a thread, does nothing more.
    void stopServing() {
        running = false;
        if (thread.joinable()) {
            thread.join();
        }
    }
    // The serving thread uses `connect`, so it is joined before the handle goes away. The devices
    // are given up first and the connection closed after that. Zeroing the handle makes later
    // calls harmless, which matters because tests, TearDown and the destructor may each call this.
    void close() {
        stopServing();
        if (connect != 0) {
            IOConnectCallScalarMethod(connect, FunctionIndexClose, nullptr, 0, nullptr, nullptr);
            IOServiceClose(connect);
            connect = 0;
        }
    }
    // Returns a copy made under the lock, so a test can compare it while the thread keeps
    // recording writes. An unknown id yields an empty image.
    std::vector<uint8_t> image(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        return images[id];
    }

    // Zero means no connection, and close() relies on that.
    io_connect_t connect = 0;
    std::atomic<bool> running{false};
    // Set before serve() when not even the first read may be answered.
    std::atomic<bool> holdReads{false};
    // Counts reads and writes alike, including reads that are held back.
    std::atomic<int> popped{0};
    // Counts pops that had to be repeated with a larger buffer and then succeeded.
    std::atomic<int> largePops{0};
    std::thread thread;
    std::mutex mutex;
    // Keyed by device id, not by the index that GetDeviceInfo takes. Guarded by `mutex`.
    std::map<int, std::vector<uint8_t>> images;
};

// Gives each test its own kernel process and state file. Members are destroyed in reverse order,
// so the daemon goes before the kernel it talks to.
class SimKernelTest : public testbed::SimMacTest {
protected:
    SimKernelTest() : SimMacTest("kern") {}

    void SetUp() override {
        SimMacTest::SetUp();
        // The variable must be set, since a std::string cannot be assigned from a null pointer.
        m_bin = std::getenv("TARV_BINARY_DIR");
        // The state is saved before the kernel starts, so disk0 is already there when the kernel
        // picks a number for its first disk.
        m_state["disks"] = Json::Value(Json::arrayValue);
        Json::Value disk0(Json::objectValue);
        disk0["identifier"] = "disk0";
        disk0["size"] = 1000000000;
        m_state["disks"].append(disk0);
        save();
        ASSERT_TRUE(m_kernel.start({m_bin + "/testbed/kernel/sim-kernel", "--exit-with-parent"}));
        // Waiting for this line keeps kextload from running before the kernel reports that it is
        // up.
        ASSERT_EQ(m_kernel.line(), "sim-kernel: ready\n");
        std::string out;
        ASSERT_EQ(run("kextload '" + m_bin + "/StowmereKextV2.kext'", out), 0) << out;
    }
    // The daemon closes while the kernel still runs to take its calls. The kernel must then end by
    // itself with status 0 on SIGTERM, since dying from the signal would fail WIFEXITED.
    void TearDown() override {
        m_daemon.close();
        const int status = m_kernel.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        SimMacTest::TearDown();
    }

    // Parses the file anew on each call because other processes change it. m_state holds only what
    // the fixture itself put in.
    Json::Value load() {
        Json::Value s;
        std::ifstream in(m_statePath);
        in >> s;
        return s;
    }
    // The simulated kernel's disk entry whose media name is given, or null.
    Json::Value diskNamed(const std::string& mediaName) {
        const Json::Value state = load();
        for (const Json::Value& d : state["disks"]) {
            if (d["media_name"].asString() == mediaName) {
                return d;
            }
        }
        // A null value stands for "no such disk", so tests use isNull() both to require an entry
        // and to wait until it is gone.
        return Json::Value();
    }
    // The quotes are for the shell, which would otherwise treat the question mark as a wildcard.
    static std::string uri(const Json::Value& disk) {
        return "'nbd+unix:///?socket=" + disk["nbd_socket"].asString() + "'";
    }

    std::string m_bin;
    Child m_kernel;
    Daemon m_daemon;
};

// SetUp has already loaded the extension, so the kextload here is the repeated one.
TEST_F(SimKernelTest, LoadedThroughKextloadAndListedByKextstat) {
    std::string out;
    ASSERT_EQ(run("kextstat", out), 0);
    EXPECT_NE(out.find("com.tarvelon.stowmerekext-v2 (1.0.0d1)"), std::string::npos) << out;
    // Loading again is no error and lists it once.
    ASSERT_EQ(run("kextload '" + m_bin + "/StowmereKextV2.kext'", out), 0) << out;
    EXPECT_EQ(load()["kexts"].size(), 1u);
    EXPECT_EQ(run("kextload '" + m_root + "'", out), 71) << out;  // not a bundle
}

TEST_F(SimKernelTest, NbdcopyReadsEveryByteWhileTheDaemonAnswers) {
    ASSERT_EQ(m_daemon.open(), KERN_SUCCESS);
    // 12 MiB plus one sector, 12583424 bytes, is more than one 4 MiB pop buffer holds and leaves a
    // 512-byte tail that is not a full 4 KiB block.
    const uint64_t size = 12 * 1024 * 1024 + 512;
    const int id = m_daemon.add("010203", size, true);
    ASSERT_EQ(id, 1);
    Json::Value disk = diskNamed("TarvDisk 010203 Media");
    ASSERT_FALSE(disk.isNull());
    EXPECT_EQ(disk["identifier"].asString(), "disk1");  // disk0 is taken
    EXPECT_EQ(disk["size"].asUInt64(), size);
    EXPECT_FALSE(disk["writable"].asBool());

    std::string out;
    ASSERT_EQ(run("diskutil info -plist disk1", out), 0) << out;
    EXPECT_NE(out.find("TarvDisk 010203 Media"), std::string::npos);
    ASSERT_EQ(run("nbdinfo --size " + uri(disk), out), 0) << out;
    EXPECT_EQ(std::stoull(out), size);

    m_daemon.serve();
    const std::string copy = m_root + "/copy.img";
    ASSERT_EQ(run("nbdcopy " + uri(disk) + " " + copy, out, 120), 0) << out;
    std::ifstream in(copy, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), size);
    // Mismatches are counted, so a failure prints one number instead of two 12 MiB buffers.
    size_t wrong = 0;
    for (uint64_t i = 0; i < size; ++i) {
        wrong += bytes[i] != imageByte(i);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(m_daemon.popped.load(), 0);
    // A write-protected disk refuses writes.
    const std::string small = m_root + "/small.img";
    std::ofstream(small, std::ios::binary) << std::string(4096, 'w');
    EXPECT_NE(run("nbdcopy " + small + " " + uri(disk), out), 0);

    uint64_t dummyStatus = 0;
    EXPECT_EQ(m_daemon.scalar(FunctionIndexSetDeviceDummy, {1}), KERN_SUCCESS);
    EXPECT_EQ(m_daemon.scalar(FunctionIndexRemove, {1}), KERN_SUCCESS);
    (void)dummyStatus;
    // The state file is polled rather than read once, since the entry may disappear some time
    // after Remove has returned.
    EXPECT_TRUE(testbed::waitUntil([&] { return diskNamed("TarvDisk 010203 Media").isNull(); },
                                   std::chrono::milliseconds(10000)));
}

TEST_F(SimKernelTest, NbdcopyWritesReachTheDaemonAndReadBack) {
    ASSERT_EQ(m_daemon.open(), KERN_SUCCESS);
    const uint64_t size = 4 * 1024 * 1024;
    const int id = m_daemon.add("rw", size, false);
    ASSERT_EQ(id, 1);
    Json::Value disk = diskNamed("TarvDisk rw Media");
    ASSERT_FALSE(disk.isNull());
    EXPECT_TRUE(disk["writable"].asBool());
    m_daemon.serve();
    std::vector<uint8_t> written(size);
    for (uint64_t i = 0; i < size; ++i) {
        // Differs from the image's starting content, where byte 0 is 0 and not 3, so the
        // comparison can succeed only after the writes have arrived.
        written[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const std::string source = m_root + "/source.img";
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before nbdcopy opens it.
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(written.data()), size);
    std::string out;
    ASSERT_EQ(run("nbdcopy " + source + " " + uri(disk), out, 120), 0) << out;
    // Writes are not acknowledged by the daemon, so nbdcopy may exit while the last ones are still
    // queued. Waiting here also means the copy back reads the finished image.
    EXPECT_TRUE(testbed::waitUntil([&] { return m_daemon.image(id) == written; }, std::chrono::milliseconds(10000)));
    const std::string back = m_root + "/back.img";
    ASSERT_EQ(run("nbdcopy " + uri(disk) + " " + back, out, 120), 0) << out;
    std::ifstream in(back, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == written);
}

// With its 28-byte header the record takes 8388636 bytes against a buffer of 4194304. That leads
// to status 2 in serveOnce() and a second pop, which largePops counts.
TEST_F(SimKernelTest, AWriteLargerThanThePopBufferTravelsAlone) {
    ASSERT_EQ(m_daemon.open(), KERN_SUCCESS);
    const uint64_t size = 8 * 1024 * 1024;
    const int id = m_daemon.add("big", size, false);
    ASSERT_EQ(id, 1);
    Json::Value disk = diskNamed("TarvDisk big Media");
    ASSERT_FALSE(disk.isNull());
    m_daemon.serve();
    std::vector<uint8_t> written(size);
    for (uint64_t i = 0; i < size; ++i) {
        written[i] = static_cast<uint8_t>(i * 11 + 1);
    }
    const std::string source = m_root + "/big.img";
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(written.data()), size);
    std::string out;
    // One 8 MiB write: its record does not fit the 4 MiB pop buffer, so the daemon asks again with its size.
    ASSERT_EQ(run("nbdcopy --request-size=8388608 --requests=1 " + source + " " + uri(disk), out, 120), 0) << out;
    EXPECT_TRUE(testbed::waitUntil([&] { return m_daemon.image(id) == written; }, std::chrono::milliseconds(10000)));
    EXPECT_GE(m_daemon.largePops.load(), 1);
}

TEST_F(SimKernelTest, RemovalWhileAReadWaitsFailsTheRead) {
    ASSERT_EQ(m_daemon.open(), KERN_SUCCESS);
    ASSERT_EQ(m_daemon.add("wait", 1024 * 1024, true), 1);
    Json::Value disk = diskNamed("TarvDisk wait Media");
    ASSERT_FALSE(disk.isNull());
    // Set before serve(), or the thread could answer the first read and let the copy go on.
    m_daemon.holdReads = true;  // pops, never answers
    m_daemon.serve();
    Child reader;
    // With exec the shell is replaced by nbdcopy, so reader.pid and the status collected below
    // belong to nbdcopy itself.
    ASSERT_TRUE(reader.start({"/bin/sh", "-c", "exec nbdcopy " + uri(disk) + " " + m_root + "/never.img"}));
    // Removal must happen while a read is outstanding, and a popped request proves that one is.
    ASSERT_TRUE(testbed::waitUntil([&] { return m_daemon.popped.load() > 0; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(m_daemon.scalar(FunctionIndexRemove, {1}), KERN_SUCCESS);
    int status = -1;
    ASSERT_TRUE(testbed::waitUntil([&] { return waitpid(reader.pid, &status, WNOHANG) == reader.pid; },
                                   std::chrono::milliseconds(30000)));
    // waitpid has reaped the process, so the pid no longer belongs to this test and may be reused.
    reader.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_TRUE(testbed::waitUntil([&] { return diskNamed("TarvDisk wait Media").isNull(); },
                                   std::chrono::milliseconds(10000)));
    // Starts at a value other than the expected 0, so the check passes only if the call wrote the
    // count.
    uint64_t count = 9;
    EXPECT_EQ(m_daemon.scalar(FunctionIndexGetCount, {}, &count), KERN_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(SimKernelTest, ASecondClientIsRefusedTheDevices) {
    ASSERT_EQ(m_daemon.open(), KERN_SUCCESS);
    ASSERT_EQ(m_daemon.add("own", 1024 * 1024, true), 1);
    Daemon second;
    // The refusal comes from FunctionIndexOpen, after the connection was made. The calls below
    // therefore reach the kernel and show what a client without the devices may do: the count and
    // the pop are refused, while the version is still given.
    EXPECT_EQ(second.open(), kIOReturnExclusiveAccess);
    uint64_t count = 0;
    EXPECT_EQ(second.scalar(FunctionIndexGetCount, {}, &count), kIOReturnNotOpen);
    std::vector<uint8_t> buffer(0x400000);
    uint64_t status = 0;
    uint32_t n = 1;
    size_t size = buffer.size();
    EXPECT_EQ(IOConnectCallMethod(second.connect, FunctionIndexPopRequests, nullptr, 0, nullptr, 0, &status, &n,
                                  buffer.data(), &size),
              kIOReturnNotOpen);
    char version[96] = {};
    size_t versionSize = sizeof(version);
    EXPECT_EQ(IOConnectCallStructMethod(second.connect, FunctionIndexGetVersion, nullptr, 0, version, &versionSize),
              KERN_SUCCESS);
    EXPECT_STREQ(version, "1.7");
    EXPECT_EQ(second.scalar(20, {}), kIOReturnUnsupported);
}

TEST_F(SimKernelTest, OnlyRootAndListedAdministratorsOpenTheUserClient) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    // Let another user reach the kernel's socket under the private root.
    for (const std::string& dir : {m_root, m_root + "/var", m_root + "/var/run"}) {
        // Mode 0711 lets other users pass through a directory to a path they know, without listing
        // it.
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    }
    const std::string asNobody =
        "setpriv --reuid=65534 --regid=65534 --clear-groups " + m_bin + "/testbed/kernel/kext-client open";
    std::string out;
    EXPECT_EQ(run(asNobody, out), 1) << out;
    EXPECT_NE(out.find("open 0xe00002c1"), std::string::npos) << out;  // kIOReturnNotPrivileged
    // Starts from the file as it is now, so the entries added since SetUp survive the rewrite. The
    // kernel is not restarted, so the next open must see the new list.
    Json::Value state = load();
    state["admin_uids"] = Json::Value(Json::arrayValue);
    state["admin_uids"].append(65534);
    std::ofstream(m_statePath) << state.toStyledString();
    EXPECT_EQ(run(asNobody, out), 0) << out;
    EXPECT_NE(out.find("open 0x0"), std::string::npos) << out;
    EXPECT_EQ(run(m_bin + "/testbed/kernel/kext-client open", out), 0) << out;  // root
}

TEST_F(SimKernelTest, AKilledClientLetsANewOneTakeOver) {
    Child held;
    ASSERT_TRUE(held.start({m_bin + "/testbed/kernel/kext-client", "hold-read", "1048576"}));
    // Reading this line first means the device has been added before its disk is looked up.
    ASSERT_EQ(held.line(), "device 1\n");
    Json::Value disk = diskNamed("TarvDisk held Media");
    ASSERT_FALSE(disk.isNull());
    Child reader;
    ASSERT_TRUE(reader.start({"/bin/sh", "-c", "exec nbdcopy " + uri(disk) + " " + m_root + "/lost.img"}));
    // The client reports the pop, so the kill below is sure to hit a read that was taken and not
    // answered.
    ASSERT_EQ(held.line().rfind("popped ", 0), 0u);
    held.stop(SIGKILL);  // mid-read: the request was popped and is never answered

    // The kernel closes the dead client's open; a new daemon opens at once (within a bounded wait).
    kern_return_t kr = kIOReturnError;
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            // An attempt may fail after its connection was made, so each try closes what the last
            // one left before opening again.
            m_daemon.close();
            kr = m_daemon.open();
            return kr == KERN_SUCCESS;
        },
        std::chrono::milliseconds(10000)))
        << kr;
    // It removes the device the dead one left, which fails the waiting read.
    uint64_t count = 0;
    ASSERT_EQ(m_daemon.scalar(FunctionIndexGetCount, {}, &count), KERN_SUCCESS);
    // The device outlives the client that added it and has to be removed by its successor.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(m_daemon.scalar(FunctionIndexRemove, {1}), KERN_SUCCESS);
    int status = -1;
    ASSERT_TRUE(testbed::waitUntil([&] { return waitpid(reader.pid, &status, WNOHANG) == reader.pid; },
                                   std::chrono::milliseconds(30000)));
    reader.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    // And serves a disk of its own.
    const int id = m_daemon.add("next", 1024 * 1024, true);
    // The id of the removed device is not given out again, even though this is once more the only
    // device.
    EXPECT_EQ(id, 2);
    m_daemon.serve();
    Json::Value next = diskNamed("TarvDisk next Media");
    ASSERT_FALSE(next.isNull());
    std::string out;
    ASSERT_EQ(run("nbdcopy " + uri(next) + " " + m_root + "/next.img", out, 120), 0) << out;
    std::ifstream in(m_root + "/next.img", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, m_daemon.image(id));
}

// Process ids are reused: a program that signals a pid it kept after that
// process ended may hit the kernel of a test. The kernel says so and serves
// on; its parent's own signal still stops it (TearDown).
TEST_F(SimKernelTest, ASignalFromAnotherProcessLeavesTheKernelServing) {
    for (const char* signal : {"TERM", "INT"}) {
        std::string out;
        // The shell started here sends the signal, so the sender is not the kernel's parent.
        ASSERT_EQ(run("kill -" + std::string(signal) + " " + std::to_string(m_kernel.pid), out), 0) << out;
        // Reading the notice inside the loop makes sure the first signal was handled before the
        // second is sent.
        const std::string notice = m_kernel.line();
        EXPECT_EQ(notice.rfind("sim-kernel: ignored signal ", 0), 0u) << signal << ": " << notice;
    }
    ASSERT_EQ(m_daemon.open(), KERN_SUCCESS);
    ASSERT_EQ(m_daemon.add("0a0b0c", 1024 * 1024, true), 1);
    const Json::Value disk = diskNamed("TarvDisk 0a0b0c Media");
    ASSERT_FALSE(disk.isNull());
    std::string out;
    ASSERT_EQ(run("nbdinfo --size " + uri(disk), out, 30), 0) << out;
    EXPECT_EQ(out, "1048576\n");
}

}  // namespace
