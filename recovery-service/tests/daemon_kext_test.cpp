// recovery-daemon's start-up against the simulated Mac and its kernel: the
// kernel extension copied into the working space and loaded, devices left by
// an earlier run removed (unless the backup agent holds the kernel-extension
// lock), and a start without the extension's bundle that goes on regardless.
#include <IOKit/IOKitLib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "daemon-harness.h"
#include "testbed/support/child-process.h"
#include "testbed/support/privacy-database.h"
#include "testbed/support/wait.h"

// Each test prepares the simulated Mac first (bundle, leftover disks, a lock or a planned failure)
// and starts the daemon afterwards, because start-up is what is under test. The fixture points
// this process's environment at the harness's root and state file, so the IOKit calls and kextload
// run here change the same Mac that the daemon sees. Results are then read from several sides: the
// state file, the recorded command lines, the daemon's log and its get_system_info answer. The
// simulated kernel has to be running before the daemon starts and is stopped after it.
extern char** environ;

using daemontest::DaemonHarness;

namespace {

class DaemonKextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_d.ok());
        m_bin = std::getenv("TARV_BINARY_DIR");
        // The test's own view of the simulated Mac: the same root and state as the daemon's.
        setenv("STOWMERE_ROOT", m_d.root().c_str(), 1);
        setenv("STOWMERE_MAC_STATE", m_d.statePath().c_str(), 1);
        // Kept before PATH is overwritten, so TearDown can put it back. The fallback covers a
        // process started without PATH.
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (m_bin + "/testbed/mac/bin:" + m_oldPath).c_str(), 1);
        // Waiting for the ready line keeps kextload and the IOKit calls from racing the kernel's
        // own start.
        ASSERT_TRUE(m_kernel.start({m_bin + "/testbed/kernel/sim-kernel", "--exit-with-parent"}));
        ASSERT_EQ(m_kernel.line(), "sim-kernel: ready\n");
    }
    // The daemon goes first, while the kernel it talks to is still up. A test that ended with no
    // daemon running skips that step.
    void TearDown() override {
        if (m_d.pid() > 0) {
            EXPECT_EQ(m_d.stop(), 0);
        }
        if (m_kernel.pid > 0) m_kernel.stop(SIGTERM);
        setenv("PATH", m_oldPath.c_str(), 1);
        unsetenv("STOWMERE_ROOT");
        unsetenv("STOWMERE_MAC_STATE");
    }

    std::string appBundle() const {
        return m_d.root() + "/Applications/recovery-wizard.app/Contents/StowmereKextV2.kext";
    }
    // Call before start(). The copy is recursive because a bundle is a directory, and it creates
    // the .kext folder but not its parents, so the wizard's Contents folder must exist already.
    void shipExtension() {
        std::filesystem::copy(m_bin + "/StowmereKextV2.kext", appBundle(), std::filesystem::copy_options::recursive);
    }
    // Parsed afresh on each call, so a polling caller sees changes made by the daemon or the
    // tools.
    Json::Value state() const {
        Json::Value s;
        std::ifstream in(m_d.statePath());
        in >> s;
        return s;
    }
    // Media names of the disks that the extension created. A disk without the "simulated_kernel"
    // flag reads as null, which asBool() turns into false, so it is passed over.
    std::vector<std::string> extensionDisks() const {
        std::vector<std::string> names;
        const Json::Value s = state();
        for (const Json::Value& disk : s["disks"]) {
            if (disk["simulated_kernel"].asBool()) {
                names.push_back(disk["media_name"].asString());
            }
        }
        return names;
    }
    // An earlier run's devices: loaded by hand, added by a plain client that then goes away.
    void leaveDevices(const std::vector<std::string>& names) {
        std::string out;
        // This loads the build's own bundle, not the working-space copy, so kextloadsOf() on the
        // copy's path does not count it.
        ASSERT_EQ(std::system(("kextload '" + m_bin + "/StowmereKextV2.kext' >/dev/null 2>&1").c_str()), 0);
        io_iterator_t it = 0;
        // The call consumes the matching dictionary, so there is nothing to release for it.
        ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kStowmereMainClassName), &it),
                  KERN_SUCCESS);
        io_service_t service = IOIteratorNext(it);
        // Released before the check below, so a missing service does not leak the iterator.
        IOObjectRelease(it);
        ASSERT_NE(service, 0u);
        io_connect_t connect = 0;
        ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), KERN_SUCCESS);
        IOObjectRelease(service);
        ASSERT_EQ(IOConnectCallScalarMethod(connect, FunctionIndexOpen, nullptr, 0, nullptr, nullptr), KERN_SUCCESS);
        for (const std::string& name : names) {
            // Zeroed first, and at most size - 1 bytes are copied, so the name stays terminated
            // even when it is cut.
            RegisterStruct_v2 reg{};
            std::strncpy(reg.name, name.c_str(), sizeof(reg.name) - 1);
            reg.size = 1024 * 1024;
            reg.writeProtect = 1;
            uint64_t count = 0;
            // In: room for one scalar in count. Out: how many were returned.
            uint32_t n = 1;
            ASSERT_EQ(IOConnectCallMethod(connect, FunctionIndexAdd, nullptr, 0, &reg, sizeof(reg), &count, &n, nullptr,
                                          nullptr),
                      KERN_SUCCESS);
        }
        IOConnectCallScalarMethod(connect, FunctionIndexClose, nullptr, 0, nullptr, nullptr);
        IOServiceClose(connect);
        // The disks outlive the connection that added them, which is what makes them leftovers for
        // the daemon to find.
        ASSERT_EQ(extensionDisks().size(), names.size());
    }
    // Compares the whole command line, so a load of another path or one with extra options is not
    // counted.
    size_t kextloadsOf(const std::string& path) const {
        size_t n = 0;
        for (const std::string& c : m_d.commands()) {
            n += c == "kextload " + path;
        }
        return n;
    }

    DaemonHarness m_d;
    std::string m_bin;
    std::string m_oldPath;
    testbed::ChildProcess m_kernel;
};

TEST_F(DaemonKextTest, TheExtensionIsCopiedIntoTheWorkingSpaceAndLoaded) {
    shipExtension();
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    const std::string copy = m_d.workingSpace() + "/StowmereKextV2.kext";
    EXPECT_TRUE(std::filesystem::exists(copy + "/Contents/Info.plist"));
    EXPECT_EQ(kextloadsOf(copy), 1u);
    const PObject info = m_d.ask(DaemonHarness::action("get_system_info"));
    EXPECT_TRUE(info["device"]["kext_status"].asBool());
    const Json::Value s = state();
    ASSERT_EQ(s["kexts"].size(), 1u);
    EXPECT_EQ(s["kexts"][0]["bundle"].asString(), "com.tarvelon.stowmerekext-v2");

    // The next start finds it loaded and the copy in place.
    ASSERT_EQ(m_d.stop(), 0);
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    // Still one after two starts: the second start ran no kextload of its own.
    EXPECT_EQ(kextloadsOf(copy), 1u);
    EXPECT_TRUE(m_d.ask(DaemonHarness::action("get_system_info"))["device"]["kext_status"].asBool());
}

// A usual start and stop on a Mac as installed (the extension in the wizard's
// bundle, the kernel running, full disk access granted) is quiet: no line of
// the daemon's logs reports an error.
TEST_F(DaemonKextTest, ANormalStartLogsNoError) {
    shipExtension();
    ASSERT_TRUE(testbed::writePrivacyDatabase(m_d.root(), {testbed::fullDiskAccessRow()}));
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    EXPECT_TRUE(m_d.ask(DaemonHarness::action("get_system_info"))["device"]["kext_status"].asBool());
    // Stopped before the logs are read, so lines written during shutdown are checked too.
    ASSERT_EQ(m_d.stop(), 0);
    for (const auto& entry : std::filesystem::directory_iterator(m_d.workingSpace() + "/log")) {
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << entry.path() << "\n" << text;
    }
    EXPECT_EQ(m_d.stderrText().find("[ERROR]"), std::string::npos) << m_d.stderrText();
}

TEST_F(DaemonKextTest, DevicesLeftByAnEarlierRunAreRemoved) {
    shipExtension();
    leaveDevices({"left1", "left2"});
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    // Polled for up to 20 seconds, since the removal may still be going on when start() returns.
    EXPECT_TRUE(testbed::waitUntil([&] { return extensionDisks().empty(); }, std::chrono::milliseconds(20000)))
        << state().toStyledString();
    EXPECT_EQ(kextloadsOf(m_d.workingSpace() + "/StowmereKextV2.kext"), 0u);  // already loaded
    EXPECT_EQ(m_d.logText().find("Remove untrack device failed"), std::string::npos) << m_d.logText();
}

TEST_F(DaemonKextTest, DevicesStayWhileTheBackupAgentHoldsTheKextLock) {
    shipExtension();
    leaveDevices({"agent"});
    const std::string lockPath = m_d.root() + "/tmp/tarvelon-backup.lock";
    const int fd = open(lockPath.c_str(), O_CREAT | O_RDONLY, 0600);
    ASSERT_GE(fd, 0);
    // Taken before the start, because the daemon decides during start-up whether to remove
    // devices. flock() belongs to the open file, so the daemon's own open of the path conflicts
    // with this one.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    EXPECT_NE(m_d.logText().find("kext lock is held by another process, skip removing untracked devices"),
              std::string::npos)
        << m_d.logText();
    // The disk registered as "agent" appears under its media name, "TarvDisk agent Media".
    EXPECT_EQ(extensionDisks(), std::vector<std::string>{"TarvDisk agent Media"});
    EXPECT_TRUE(m_d.ask(DaemonHarness::action("get_system_info"))["device"]["kext_status"].asBool());
    close(fd);
}

TEST_F(DaemonKextTest, AMissingExtensionIsLoggedAndTheStartGoesOn) {
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    EXPECT_NE(m_d.logText().find("cannot do fscopy from '" + appBundle() + "'"), std::string::npos) << m_d.logText();
    EXPECT_FALSE(std::filesystem::exists(m_d.workingSpace() + "/StowmereKextV2.kext"));
    const PObject info = m_d.ask(DaemonHarness::action("get_system_info"));
    // Makes sure the false below is the daemon's reply and not the result of a failed exchange.
    EXPECT_FALSE(info.hasMember("harness_no_answer"));
    EXPECT_FALSE(info["device"]["kext_status"].asBool());
}

TEST_F(DaemonKextTest, ARefusedLoadIsLoggedAndTheStartGoesOn) {
    shipExtension();
    // The state is read, extended and written back whole, so the rest of the simulated Mac is kept
    // while kextload is set to exit with 27.
    Json::Value s = state();
    Json::Value failure(Json::objectValue);
    failure["match"] = "kextload";
    failure["exit"] = 27;
    s["failures"].append(failure);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts.
    std::ofstream(m_d.statePath()) << s.toStyledString();
    ASSERT_TRUE(m_d.start()) << m_d.stderrText();
    EXPECT_NE(m_d.logText().find("Prepare kernel extension failed, tell user to approve"), std::string::npos)
        << m_d.logText();
    EXPECT_FALSE(m_d.ask(DaemonHarness::action("get_system_info"))["device"]["kext_status"].asBool());
}

}  // namespace
