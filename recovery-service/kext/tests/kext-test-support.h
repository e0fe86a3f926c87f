// Shared by the kernel-extension client tests: child processes, bounded shell
// commands, waiting on a condition, and a fixture that runs the simulated
// kernel under a private root with the daemon's log in a file.
#pragma once

#include <IOKit/IOKitLib.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "core/lib/log/logger.h"
#include "testbed/support/child-process.h"
#include "testbed/support/sim-mac-test.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

extern char** environ;

namespace kexttest {

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    return testbed::waitUntil(condition, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(5));
}

// Runs a shell command, at most `seconds` long; its exit code and output.
inline int run(const std::string& command, std::string& out, int seconds = 60) {
    return testbed::runCommand(command, out, seconds);
}

using testbed::readFile;
using Child = testbed::ChildProcess;

// Another process's devices: a plain IOKit client adds them and closes.
inline bool addLeftOverDevices(const std::vector<std::string>& names, uint64_t size) {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kStowmereMainClassName), &it) !=
        KERN_SUCCESS) {
        return false;
    }
    io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    io_connect_t connect = 0;
    if (service == 0 || IOServiceOpen(service, mach_task_self(), 0, &connect) != KERN_SUCCESS) {
        return false;
    }
    IOObjectRelease(service);
    bool ok = IOConnectCallScalarMethod(connect, FunctionIndexOpen, nullptr, 0, nullptr, nullptr) == KERN_SUCCESS;
    for (const std::string& name : names) {
        RegisterStruct_v2 reg{};
        std::strncpy(reg.name, name.c_str(), sizeof(reg.name) - 1);
        reg.size = size;
        reg.writeProtect = 1;
        uint64_t count = 0;
        uint32_t n = 1;
        ok = ok && IOConnectCallMethod(connect, FunctionIndexAdd, nullptr, 0, &reg, sizeof(reg), &count, &n, nullptr,
                                       nullptr) == KERN_SUCCESS;
    }
    IOConnectCallScalarMethod(connect, FunctionIndexClose, nullptr, 0, nullptr, nullptr);
    IOServiceClose(connect);
    return ok;
}

// The simulated Mac with its kernel running (the extension not loaded), the
// daemon's working space under the root, and the default log in daemonLog().
class SimKernelFixture : public testbed::SimMacTest {
protected:
    SimKernelFixture() : SimMacTest("kx") {}

    void SetUp() override {
        SimMacTest::SetUp();
        m_bin = std::getenv("TARV_BINARY_DIR");
        m_state["disks"] = Json::Value(Json::arrayValue);
        Json::Value disk0(Json::objectValue);
        disk0["identifier"] = "disk0";
        disk0["size"] = 1000000000;
        m_state["disks"].append(disk0);
        prepareState();
        save();
        m_ws = m_root + "/Library/Tarvelon/StowmereRecovery";
        std::filesystem::create_directories(m_ws + "/log");
        std::ofstream(m_root + "/levels") << "running_task_backup=7\ndefault_component=7\n";
        ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, daemonLog(), m_root + "/levels", "", 70, 1), 0);
        ASSERT_TRUE(m_kernel.start({m_bin + "/testbed/kernel/sim-kernel", "--exit-with-parent"}));
        ASSERT_EQ(m_kernel.line(), "sim-kernel: ready\n");
    }
    void TearDown() override {
        beforeKernelStops();
        const int status = m_kernel.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        Logger::Destroy();
        SimMacTest::TearDown();
    }
    // Changes to m_state before the first save.
    virtual void prepareState() {}
    // Closes what talks to the kernel before it stops.
    virtual void beforeKernelStops() {}

    std::string kextBundle() const { return m_bin + "/StowmereKextV2.kext"; }
    std::string daemonLog() const { return m_root + "/daemon.log"; }
    std::string logText() const { return readFile(daemonLog()); }
    void loadKext() {
        std::string out;
        ASSERT_EQ(run("kextload '" + kextBundle() + "'", out), 0) << out;
    }
    Json::Value load() const {
        Json::Value s;
        std::ifstream in(m_statePath);
        in >> s;
        return s;
    }
    // The simulated Mac's disk whose media name is given, or null.
    Json::Value diskNamed(const std::string& mediaName) const {
        const Json::Value state = load();
        for (const Json::Value& d : state["disks"]) {
            if (d["media_name"].asString() == mediaName) {
                return d;
            }
        }
        return Json::Value();
    }
    static std::string uri(const Json::Value& disk) {
        return "'nbd+unix:///?socket=" + disk["nbd_socket"].asString() + "'";
    }
    size_t countInLog(const std::string& what) const {
        const std::string text = logText();
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
            ++n;
        }
        return n;
    }

    std::string m_bin;
    std::string m_ws;
    Child m_kernel;
};

}  // namespace kexttest
