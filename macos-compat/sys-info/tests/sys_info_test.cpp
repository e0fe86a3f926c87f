/*
 * Checks sysctlbyname and getifaddrs from the caller's side, with a state file for configured
 * answers and without one for the host's. The fixture gives each test its own temporary folder;
 * write() fills the state file there and points the environment variable at it, after which the
 * next call under test reads it. Tests that skip write() or unset the variable reach the host
 * fallback, so their expectations are built from what the running machine reports.
 */
#include "net/if_dl.h"
#include "sys-info-config.h"
#include "sys/sysctl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

class SysInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sysinfo-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_file = m_dir + "/state.json";
    }
    // Unsetting the variable keeps one test's configuration from reaching the next. The file goes
    // first because rmdir only removes an empty folder; removing a file that was never written
    // fails without effect.
    void TearDown() override {
        unsetenv(STOWMERE_MAC_STATE_ENV);
        std::remove(m_file.c_str());
        rmdir(m_dir.c_str());
    }
    void write(const std::string& json) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before any call reads it. A second write() replaces the first.
        std::ofstream(m_file) << json;
        setenv(STOWMERE_MAC_STATE_ENV, m_file.c_str(), 1);
    }
    std::string m_dir;
    std::string m_file;
};

TEST_F(SysInfoTest, IntegersAndStringsFromConfig) {
    // Uses the "sysinfo" wrapper, while the next test puts its members at the top level, so both
    // accepted layouts are covered.
    write(R"({"sysinfo": {"sysctl": {"hw.memsize": 17179869184, "hw.logicalcpu": 10,
              "kern.osproductversion": "14.2.1"}}})");
    uint64_t mem = 0;
    size_t len = sizeof(mem);
    ASSERT_EQ(sysctlbyname("hw.memsize", &mem, &len, nullptr, 0), 0);
    // 16 GiB does not fit in 32 bits, which shows that the value is not narrowed on the way.
    EXPECT_EQ(mem, 17179869184ULL);
    EXPECT_EQ(len, 8u);

    int32_t cpus = 0;
    len = sizeof(cpus);
    ASSERT_EQ(sysctlbyname("hw.logicalcpu", &cpus, &len, nullptr, 0), 0);
    EXPECT_EQ(cpus, 10);

    len = 0;
    ASSERT_EQ(sysctlbyname("kern.osproductversion", nullptr, &len, nullptr, 0), 0);
    // Six characters and the terminator.
    EXPECT_EQ(len, 7u);
    char text[16] = {};
    len = sizeof(text);
    ASSERT_EQ(sysctlbyname("kern.osproductversion", text, &len, nullptr, 0), 0);
    EXPECT_STREQ(text, "14.2.1");
}

// Goes through the error paths one by one: a configured errno, an unknown name, a short buffer and
// an attempt to set a value.
TEST_F(SysInfoTest, ErrorsAreReported) {
    write(R"({"sysctl": {"kern.osproductversion": "14.2.1"}, "fail": {"hw.memsize": 5}})");
    uint64_t mem = 0;
    size_t len = sizeof(mem);
    errno = 0;
    EXPECT_EQ(sysctlbyname("hw.memsize", &mem, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(sysctlbyname("no.such.name", &mem, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Three bytes against the seven that the string needs.
    char small[3];
    len = sizeof(small);
    EXPECT_EQ(sysctlbyname("kern.osproductversion", small, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    int v = 1;
    len = sizeof(v);
    // The name exists and oldp is null, so only the non-null newp can cause this failure.
    EXPECT_EQ(sysctlbyname("kern.osproductversion", nullptr, &len, &v, sizeof(v)), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(SysInfoTest, HostValuesWithoutConfig) {
    uint64_t mem = 0;
    size_t len = sizeof(mem);
    ASSERT_EQ(sysctlbyname("hw.memsize", &mem, &len, nullptr, 0), 0);
    EXPECT_GT(mem, 0u);
    // A four-byte buffer, as callers use for the int-typed names; the count must arrive in that
    // width.
    int32_t cpus = 0;
    len = sizeof(cpus);
    ASSERT_EQ(sysctlbyname("hw.logicalcpu", &cpus, &len, nullptr, 0), 0);
    EXPECT_EQ(cpus, sysconf(_SC_NPROCESSORS_ONLN));
}

// Covers a loopback interface, one with an address that does not parse and one without addresses.
// Results are gathered in sets, so the order of the listing is not checked.
TEST_F(SysInfoTest, InterfacesFromConfig) {
    write(R"({"interfaces": [
        {"name": "lo0", "mac": "00:00:00:00:00:00", "addresses": ["127.0.0.1", "::1"]},
        {"name": "en0", "mac": "3c:22:fb:01:02:03", "addresses": ["192.168.1.20", "bogus"]},
        {"name": "bridge100", "mac": "00:1C:42:AA:BB:CC"}]})");
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::set<std::string> macs;
    std::set<std::string> ips;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        ASSERT_NE(it->ifa_addr, nullptr);
        if (it->ifa_addr->sa_family == AF_LINK) {
            auto* sdl = reinterpret_cast<struct sockaddr_dl*>(it->ifa_addr);
            // The name in sdl_data has no terminator, and the hardware address follows at once, so
            // the length must come from sdl_nlen.
            EXPECT_EQ(std::string(sdl->sdl_data, sdl->sdl_nlen), it->ifa_name);
            ASSERT_EQ(sdl->sdl_alen, 6);
            auto* b = reinterpret_cast<unsigned char*>(LLADDR(sdl));
            char text[18];
            // Prints in upper case, so the lower-case "mac" of en0 is compared by value and not by
            // spelling.
            std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
            macs.insert(std::string(it->ifa_name) + "=" + text);
        } else {
            char text[64];
            const void* src = it->ifa_addr->sa_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr);
            ASSERT_NE(inet_ntop(it->ifa_addr->sa_family, src, text, sizeof(text)), nullptr);
            ips.insert(text);
        }
    }
    freeifaddrs(list);
    // bridge100 appears here though it has no addresses, since the link-level entry does not
    // depend on them.
    EXPECT_EQ(macs,
              (std::set<std::string>{"lo0=00:00:00:00:00:00", "en0=3C:22:FB:01:02:03", "bridge100=00:1C:42:AA:BB:CC"}));
    // "bogus" is missing because unparsable addresses are skipped without failing the call.
    EXPECT_EQ(ips, (std::set<std::string>{"127.0.0.1", "::1", "192.168.1.20"}));
}

TEST_F(SysInfoTest, InterfaceListingFailureAndHostFallback) {
    write(R"({"fail": {"getifaddrs": 12}})");
    // A non-null start value proves that the failing call itself resets the pointer.
    struct ifaddrs* list = reinterpret_cast<struct ifaddrs*>(0x1);
    EXPECT_EQ(getifaddrs(&list), -1);
    EXPECT_EQ(errno, 12);
    EXPECT_EQ(list, nullptr);

    unsetenv(STOWMERE_MAC_STATE_ENV);
    ASSERT_EQ(getifaddrs(&list), 0);
    bool loopback = false;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            loopback = true;
        }
        // No packet-family entry may get through unconverted.
        EXPECT_TRUE(it->ifa_addr->sa_family == AF_LINK || it->ifa_addr->sa_family == AF_INET ||
                    it->ifa_addr->sa_family == AF_INET6);
    }
    freeifaddrs(list);
    EXPECT_TRUE(loopback);
}

}  // namespace
