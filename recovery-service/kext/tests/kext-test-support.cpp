/*
 * Registers devices with the kernel extension through plain IOKit calls, and brings up a simulated
 * Mac whose kernel runs as a child process. Setup saves the disk state before that kernel starts,
 * and teardown lets the derived test close its connections before the kernel is stopped. The query
 * helpers reread the state file or the daemon log on every call, so a test sees what is there at
 * that moment.
 */
#include "recovery-service/kext/tests/kext-test-support.h"

namespace kexttest {

bool addLeftOverDevices(const std::vector<std::string>& names, uint64_t size) {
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
        // The struct starts zeroed and the last byte is left out of the copy, so a name that is
        // too long is cut but still terminated.
        std::strncpy(reg.name, name.c_str(), sizeof(reg.name) - 1);
        reg.size = size;
        reg.writeProtect = 1;
        uint64_t count = 0;
        uint32_t n = 1;
        // After one failure the short circuit skips the remaining adds, yet the loop still falls
        // through to the close calls below.
        ok = ok && IOConnectCallMethod(connect, FunctionIndexAdd, nullptr, 0, &reg, sizeof(reg), &count, &n, nullptr,
                                       nullptr) == KERN_SUCCESS;
    }
    // No remove call comes before this, so the devices are still registered when the connection
    // goes away.
    IOConnectCallScalarMethod(connect, FunctionIndexClose, nullptr, 0, nullptr, nullptr);
    IOServiceClose(connect);
    return ok;
}

void SimKernelFixture::SetUp() {
    SimMacTest::SetUp();
    m_bin = std::getenv("TARV_BINARY_DIR");
    m_state["disks"] = Json::Value(Json::arrayValue);
    Json::Value disk0(Json::objectValue);
    disk0["identifier"] = "disk0";
    disk0["size"] = 1000000000;
    m_state["disks"].append(disk0);
    // The hook runs after disk0 is in place and before the save, so an override can change or
    // extend the state the kernel starts with.
    prepareState();
    save();
    m_ws = m_root + "/Library/Tarvelon/StowmereRecovery";
    std::filesystem::create_directories(m_ws + "/log");
    std::ofstream(m_root + "/levels") << "running_task_backup=7\ndefault_component=7\n";
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, daemonLog(), m_root + "/levels", "", 70, 1), 0);
    ASSERT_TRUE(m_kernel.start({m_bin + "/testbed/kernel/sim-kernel", "--exit-with-parent"}));
    ASSERT_EQ(m_kernel.line(), "sim-kernel: ready\n");
}

void SimKernelFixture::TearDown() {
    // Runs while the kernel is still up, so an override can still make its closing calls.
    beforeKernelStops();
    const int status = m_kernel.stop(SIGTERM);
    // A normal exit with code 0 is required; a kernel killed by the signal fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Logger::Destroy();
    SimMacTest::TearDown();
}

void SimKernelFixture::loadKext() {
    std::string out;
    ASSERT_EQ(run("kextload '" + kextBundle() + "'", out), 0) << out;
}

Json::Value SimKernelFixture::load() const {
    Json::Value s;
    std::ifstream in(m_statePath);
    in >> s;
    return s;
}

Json::Value SimKernelFixture::diskNamed(const std::string& mediaName) const {
    const Json::Value state = load();
    for (const Json::Value& d : state["disks"]) {
        if (d["media_name"].asString() == mediaName) {
            return d;
        }
    }
    // A null value tells callers that no disk matched; tests use it to see that a disk is gone.
    return Json::Value();
}

size_t SimKernelFixture::countInLog(const std::string& what) const {
    const std::string text = logText();
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

}  // namespace kexttest
