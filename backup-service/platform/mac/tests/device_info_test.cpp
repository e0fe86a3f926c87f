/*
 * Checks DeviceInfo against a simulated Mac whose sysctl values, serial number and network
 * interfaces come from a JSON state. The fixture fills m_state with a healthy ARM machine, and a
 * test then edits that state, writes it out and asks the DeviceInfo singleton again. The singleton
 * outlives the edits, so the tests also show that initialize() replaces what an earlier call
 * stored. The identifier file under the simulated /etc is the other shared state: it survives from
 * one initialize() to the next and affects which identifier is chosen.
 */
#include "backup-service/platform/mac/device-info.h"

#include <json/json.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testbed/support/sim-mac-test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// The tail of the string is what differs between the machines: RELEASE_ARM64 here, RELEASE_X86_64
// below. The architecture expectations in the version table rest on it.
const char* const kArmKernel =
    "Darwin Kernel Version 23.2.0: Wed Nov 15 21:53:18 PST 2023; root:xnu-10002.61.3~2/RELEASE_ARM64_T6000";
const char* const kIntelKernel = "Darwin Kernel Version 19.6.0: root:xnu-6153.141.1~1/RELEASE_X86_64";

class DeviceInfoTest : public testbed::SimMacTest {
protected:
    DeviceInfoTest() : SimMacTest("device-info-test") {}
    void SetUp() override {
        SimMacTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }

        m_state["sysinfo"]["sysctl"]["kern.osproductversion"] = "14.2.1";
        m_state["sysinfo"]["sysctl"]["kern.version"] = kArmKernel;
        // 16 GiB plus 12345 bytes, so the memory test can see that the remainder below one MiB is
        // dropped.
        m_state["sysinfo"]["sysctl"]["hw.memsize"] = Json::UInt64(17179869184ULL + 12345);
        m_state["sysinfo"]["sysctl"]["hw.logicalcpu"] = 10;
        m_state["sysinfo"]["serial"] = "C02SERIAL01";
        m_state["sysinfo"]["computer_name"] = "Studio Mac";
        addInterface("lo0", "00:00:00:00:00:00", {"127.0.0.1", "::1"});
        addInterface("en0", "3c:22:fb:11:22:33", {"192.168.7.20"});
        // Written in upper case and without addresses, yet this is the smallest physical MAC:
        // 3C:22:FB:00:00:01 sorts before en0's 3C:22:FB:11:22:33 once case is ignored.
        addInterface("en1", "3C:22:FB:00:00:01", {});
        addInterface("vnic0", "00:1C:42:00:00:09", {"fe80::1"});
        save();
        // /etc exists on a Mac; the identifier folder is made without parents.
        std::filesystem::create_directories(m_root + "/etc");
        const std::string resources = m_root + "/Applications/recovery-wizard.app/Contents/Resources";
        std::filesystem::create_directories(resources);
        std::ofstream(resources + "/service.debug") << "default_component=7\n";
    }
    void addInterface(const std::string& name, const std::string& mac, std::initializer_list<const char*> ips) {
        Json::Value itf;
        itf["name"] = name;
        itf["mac"] = mac;
        // Set explicitly so that an interface without addresses has an empty array and not a
        // missing member.
        itf["addresses"] = Json::Value(Json::arrayValue);
        for (const char* ip : ips) {
            itf["addresses"].append(ip);
        }
        // The first append turns the still null "interfaces" value into an array, so no set-up is
        // needed before the first call.
        m_state["sysinfo"]["interfaces"].append(itf);
    }
    std::string identifierFile() const { return m_root + "/etc/Tarvelon/CustomUUID.conf"; }
};

TEST_F(DeviceInfoTest, VersionsAndArchitectures) {
    // The code follows the major version by table and not by arithmetic: 10 gives 1, 11 gives 2,
    // 15 gives 6, but 26 gives 7. A major version outside the table, such as 16, gives 0 and the
    // bare name "Mac".
    struct Case {
        const char* version;
        const char* kernel;
        int code;
        const char* distro;
        const char* osVersion;
        const char* arch;
        bool arm;
    } cases[] = {
        {"14.2.1", kArmKernel, 5, "Mac OS 14", "Mac OS 14(64-bit)(arm)", "arm", true},
        {"10.15.7", kIntelKernel, 1, "Mac OS 10", "Mac OS 10(64-bit)(intel)", "x64", false},
        {"11.7", kIntelKernel, 2, "Mac OS 11", "Mac OS 11(64-bit)(intel)", "x64", false},
        {"13.0", kArmKernel, 4, "Mac OS 13", "Mac OS 13(64-bit)(arm)", "arm", true},
        {"15.1", kArmKernel, 6, "Mac OS 15", "Mac OS 15(64-bit)(arm)", "arm", true},
        {"26.1", kArmKernel, 7, "Mac OS 26", "Mac OS 26(64-bit)(arm)", "arm", true},
        {"16.0", kArmKernel, 0, "Mac", "Mac(64-bit)(arm)", "arm", true},
        {"beta", "Darwin Kernel Version 1", 0, "Mac", "Mac(32-bit)(intel)", "arm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        m_state["sysinfo"]["sysctl"]["kern.osproductversion"] = c.version;
        m_state["sysinfo"]["sysctl"]["kern.version"] = c.kernel;
        save();
        // The same object serves each round, so values left by the previous case must be
        // overwritten for the checks to pass.
        DeviceInfo* info = DeviceInfo::getInstance();
        ASSERT_EQ(info->initialize(), 0);
        EXPECT_EQ(info->getMajorVersion(), c.code);
        EXPECT_EQ(info->getOsDistro(), c.distro);
        EXPECT_EQ(info->getOsVersion(), c.osVersion);
        EXPECT_EQ(info->getOsArch(), c.arch);
        EXPECT_EQ(info->isArm(), c.arm);
        EXPECT_EQ(info->getFullVersion(), c.version);
    }
}

TEST_F(DeviceInfoTest, HardwareValuesAndLog) {
    DeviceInfo* info = DeviceInfo::getInstance();
    ASSERT_EQ(info->initialize(), 0);
    // (17179869184 + 12345) / 1048576 is 16384 with 12345 bytes left over, so the size is in whole
    // MiB.
    EXPECT_EQ(info->getMemorySize(), 16384);
    EXPECT_EQ(info->getCpuNumber(), 10);
    EXPECT_EQ(info->getKernelVersion(), "");
    EXPECT_EQ(info->getPlatform(), 3);
    EXPECT_EQ(info->getUuid(), "C02SERIAL01");
    // The daemon's default log moved under the working space.
    std::ifstream log(m_root + "/Library/Tarvelon/StowmereRecovery/log/log.txt");
    std::stringstream text;
    text << log.rdbuf();
    // Searches for the message because other lines and prefixes may surround it in the log.
    EXPECT_NE(text.str().find("UUID is NOW C02SERIAL01"), std::string::npos);
}

TEST_F(DeviceInfoTest, MacAddressPrefersSmallestPhysical) {
    DeviceInfo* info = DeviceInfo::getInstance();
    // vnic0's 00:1C:42:00:00:09 would sort first, but a physical interface is preferred. The
    // result is in upper case whatever the state holds. No initialize() runs in this test, so the
    // address is read anew on each call.
    EXPECT_EQ(info->getMacAddress(), "3C:22:FB:00:00:01");

    // With no physical interface left, the smallest virtual MAC is taken. vnic1 is listed first
    // with the larger address, so list order cannot pass for the right answer.
    m_state["sysinfo"]["interfaces"] = Json::Value(Json::arrayValue);
    addInterface("vnic1", "00:1C:42:00:00:09", {});
    addInterface("vnic0", "00:1c:42:00:00:02", {});
    addInterface("lo0", "00:00:00:00:00:00", {});
    save();
    EXPECT_EQ(info->getMacAddress(), "00:1C:42:00:00:02");

    // An all-zero MAC does not count as an address, so a machine with just a loopback yields an
    // empty string.
    m_state["sysinfo"]["interfaces"] = Json::Value(Json::arrayValue);
    addInterface("lo0", "00:00:00:00:00:00", {});
    save();
    EXPECT_EQ(info->getMacAddress(), "");

    m_state["sysinfo"]["fail"]["getifaddrs"] = 12;
    save();
    EXPECT_EQ(info->getMacAddress(), "");
}

// The steps build on each other: the file written by one initialize() is the input of the next, so
// their order matters.
TEST_F(DeviceInfoTest, IdentifierPreference) {
    DeviceInfo* info = DeviceInfo::getInstance();
    // No serial number: the MAC becomes the identifier and is written down.
    m_state["sysinfo"].removeMember("serial");
    save();
    ASSERT_EQ(info->initialize(), 0);
    EXPECT_EQ(info->getUuid(), "3C:22:FB:00:00:01");
    Json::Value stored;
    std::ifstream(identifierFile()) >> stored;
    EXPECT_EQ(stored["type"].asString(), "mac");
    EXPECT_EQ(stored["value"].asString(), "3C:22:FB:00:00:01");

    // A valid file for the current MAC wins over the serial number.
    m_state["sysinfo"]["serial"] = "C02SERIAL01";
    save();
    // The identifier file from the previous step is still there and names en1's MAC, which is why
    // the restored serial number does not win.
    ASSERT_EQ(info->initialize(), 0);
    EXPECT_EQ(info->getUuid(), "3C:22:FB:00:00:01");

    // A file for another MAC is deleted and the serial number is used.
    Json::Value other;
    other["type"] = "mac";
    other["value"] = "AA:BB:CC:DD:EE:FF";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // initialize() reads it.
    std::ofstream(identifierFile()) << other.toStyledString();
    ASSERT_EQ(info->initialize(), 0);
    EXPECT_EQ(info->getUuid(), "C02SERIAL01");
    EXPECT_FALSE(std::filesystem::exists(identifierFile()));

    // A second start reads the identifier again instead of keeping the old one.
    m_state["sysinfo"]["serial"] = "C02SERIAL02";
    save();
    ASSERT_EQ(info->initialize(), 0);
    EXPECT_EQ(info->getUuid(), "C02SERIAL02");
}

TEST_F(DeviceInfoTest, FailingStepsFailInitialize) {
    DeviceInfo* info = DeviceInfo::getInstance();
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> change;
    } cases[] = {
        {"product version", [](Json::Value& s) { s["failures"][0]["match"] = "sysctl kern.osproductversion"; }},
        {"kernel version", [](Json::Value& s) { s["sysinfo"]["sysctl"].removeMember("kern.version"); }},
        {"memory", [](Json::Value& s) { s["sysinfo"]["fail"]["hw.memsize"] = 5; }},
        {"processors", [](Json::Value& s) { s["sysinfo"]["fail"]["hw.logicalcpu"] = 5; }},
        {"no identifier at all",
         [](Json::Value& s) {
             // Both sources must go, because the MAC address stands in when the serial number is
             // missing.
             s["sysinfo"].removeMember("serial");
             s["sysinfo"]["interfaces"] = Json::Value(Json::arrayValue);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case breaks a fresh copy, so a failure never adds to the one before it.
        Json::Value changed = m_state;
        c.change(changed);
        // Writes the copy straight to the state file, since save() is tied to the intact m_state.
        std::ofstream(m_statePath) << changed.toStyledString();
        // An identifier file must not carry over between cases. Removing a missing file just
        // returns false.
        std::filesystem::remove(identifierFile());
        EXPECT_EQ(info->initialize(), -1);
    }
}

TEST_F(DeviceInfoTest, ComputerNameAndAddresses) {
    DeviceInfo* info = DeviceInfo::getInstance();
    EXPECT_EQ(info->getComputerName(), "Studio Mac");
    // Addresses come in interface order and then in their order within the interface. Loopback and
    // link-local ones are kept, and en1 adds nothing.
    EXPECT_EQ(info->getIpList(), (std::vector<std::string>{"127.0.0.1", "::1", "192.168.7.20", "fe80::1"}));
    // A missing name gives an empty string, and the change shows without initialize(), so the name
    // is not cached.
    m_state["sysinfo"].removeMember("computer_name");
    save();
    EXPECT_EQ(info->getComputerName(), "");
}

}  // namespace
