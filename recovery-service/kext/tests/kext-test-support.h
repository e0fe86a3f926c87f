// Shared by the tests that talk to the simulated kernel (the extension's
// client, the image reader, the simulated disks): child processes, bounded
// shell commands, another process's devices, and a fixture that runs the
// simulated kernel under a private root with the daemon's log in a file.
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

// Runs a shell command, at most `seconds` long; its exit code and output.
inline int run(const std::string& command, std::string& out, int seconds = 60) {
    return testbed::runCommand(command, out, seconds);
}

using testbed::readFile;
using Child = testbed::ChildProcess;

// Another process's devices: a plain IOKit client adds them and closes.
bool addLeftOverDevices(const std::vector<std::string>& names, uint64_t size);

// The simulated Mac with its kernel running (the extension not loaded), the
// daemon's working space under the root, and the default log in daemonLog().
class SimKernelFixture : public testbed::SimMacTest {
protected:
    SimKernelFixture() : SimMacTest("kx") {}

    void SetUp() override;
    void TearDown() override;
    // Changes to m_state before the first save.
    virtual void prepareState() {}
    // Closes what talks to the kernel before it stops.
    virtual void beforeKernelStops() {}

    std::string kextBundle() const { return m_bin + "/StowmereKextV2.kext"; }
    std::string daemonLog() const { return m_root + "/daemon.log"; }
    std::string logText() const { return readFile(daemonLog()); }
    void loadKext();
    Json::Value load() const;
    // The simulated Mac's disk whose media name is given, or null.
    Json::Value diskNamed(const std::string& mediaName) const;
    static std::string uri(const Json::Value& disk) {
        return "'nbd+unix:///?socket=" + disk["nbd_socket"].asString() + "'";
    }
    size_t countInLog(const std::string& what) const;

    std::string m_bin;
    std::string m_ws;
    Child m_kernel;
};

}  // namespace kexttest
