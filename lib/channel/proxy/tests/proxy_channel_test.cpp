// ProxyChannel through the CONNECT proxy simulator to a loopback echo target.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/lib/log/logger.h"
#include "lib/channel/proxy/proxy_channel.h"
#include "testbed/proxy/proxy-simulator.h"
#include "testbed/support/log-capture.h"

namespace {

using testbed::ProxySimulator;

// The log capture and the echo server run for each test, while the proxy exists only from
// StartProxy on. A test may call StartProxy repeatedly; each call replaces the simulator and so
// starts its tunnel count afresh.
class ProxyChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.ok());
        ASSERT_GT(m_echo.Start(), 0);
    }
    void TearDown() override {
        // Null when the test never reached StartProxy.
        if (m_proxy) m_proxy->Stop();
        m_echo.Stop();
    }
    std::string Log() { return m_log.text(); }
    void StartProxy(ProxySimulator::AuthMode mode) {
        ProxySimulator::Options o;
        o.mode = mode;
        o.user = "bob";
        o.password = "Pa55word";
        o.domain = "Office";
        m_proxy = std::make_unique<ProxySimulator>(o);
        ASSERT_GT(m_proxy->Start(), 0);
    }
    // Call StartProxy first, because the port comes from the running simulator. With auth_enabled
    // false the user name and password are still filled in, so a test can tell whether the channel
    // holds them back.
    ProxyInfo Info(ProxyInfo::AuthType type, bool auth_enabled, const char* password = "Pa55word") {
        ProxyInfo info;
        info.enabled = true;
        info.host = "127.0.0.1";
        info.port = m_proxy->port();
        info.auth_enabled = auth_enabled;
        info.username = "bob";
        info.password = password;
        info.domain = "Office";
        info.workstation = "mac";
        info.auth_type = type;
        return info;
    }

    // Declared first and therefore destroyed last, so it outlives the echo server and the proxy.
    testbed::LogCapture m_log{"proxy_debug=7\nchannel_debug=4\n"};
    testbed::EchoServer m_echo;
    std::unique_ptr<ProxySimulator> m_proxy;
};

TEST(ProxyChannelAuthType, ConvertsToTheProxyClientKinds) {
    // The index is the raw AuthType: 1 to 4 give 0 to 3, while 0 and the values 5 and 6 outside
    // the enumerators take the default branch and give 4. Casting such values is well defined
    // because the enum has a fixed underlying type.
    const int expected[] = {4, 0, 1, 2, 3, 4, 4};
    for (uint32_t t = 0; t < 7; ++t) {
        EXPECT_EQ(ProxyChannel::ConvertAuthType(static_cast<ProxyInfo::AuthType>(t)), expected[t]) << t;
    }
}

TEST_F(ProxyChannelTest, CarriesChannelTrafficThroughTheTunnel) {
    struct Case {
        ProxySimulator::AuthMode mode;
        ProxyInfo::AuthType type;
        int tunnels;  // the automatic kind also opens (and drops) the NTLMv1 tunnel
    } cases[] = {{ProxySimulator::AuthMode::kNone, ProxyInfo::AUTH_NONE, 1},
                 {ProxySimulator::AuthMode::kBasic, ProxyInfo::AUTH_BASIC, 1},
                 {ProxySimulator::AuthMode::kNtlm, ProxyInfo::AUTH_NTLMV2, 1},
                 {ProxySimulator::AuthMode::kNtlm, ProxyInfo::AUTH_AUTO, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        StartProxy(c.mode);
        // Authentication is on in each case, even for AUTH_NONE, so the kind alone decides how the
        // proxy is approached.
        ProxyChannel channel(Info(c.type, true));
        EXPECT_TRUE(channel.IsClosed());
        ASSERT_EQ(channel.Open("127.0.0.1", m_echo.port()), 0);
        EXPECT_FALSE(channel.IsClosed());
        // Four different bytes, so a changed byte order between writing and reading would show.
        ASSERT_EQ(channel.WriteInt32(0x01020304), 0);
        ASSERT_EQ(channel.Write("tunnel", 6), 0);
        // The integer and the text leave together here; the echo then returns them in the same
        // order, so the reads below must mirror the writes.
        ASSERT_EQ(channel.FlushWrite(0), 0);
        uint32_t value = 0;
        ASSERT_EQ(channel.ReadInt32(value), 0);
        EXPECT_EQ(value, 0x01020304u);
        char buf[6];
        ASSERT_EQ(channel.Read(buf, sizeof(buf)), 0);
        // The buffer has no terminator, hence the explicit length.
        EXPECT_EQ(std::string(buf, 6), "tunnel");
        EXPECT_EQ(channel.Close(), 0);
        EXPECT_TRUE(channel.IsClosed());
        EXPECT_EQ(m_proxy->TunnelsOpened(), c.tunnels);
        m_proxy->Stop();
    }
}

TEST_F(ProxyChannelTest, AuthenticationDisabledSendsNoCredentials) {
    StartProxy(ProxySimulator::AuthMode::kBasic);
    ProxyChannel channel(Info(ProxyInfo::AUTH_BASIC, false));
    // The channel passes an empty user name, which Basic cannot work with, so the attempt ends in
    // the proxy client.
    EXPECT_EQ(channel.Open("127.0.0.1", m_echo.port()), -2);
    EXPECT_TRUE(channel.IsClosed());
    const std::string log = Log();
    EXPECT_NE(log.find("Need specified user name"), std::string::npos);
    // The address logged is the tunnel's target, not the proxy's: the port is that of the echo
    // server.
    EXPECT_NE(log.find("ProxyChannel: cannot connect to proxy (127.0.0.1:" + std::to_string(m_echo.port()) + ")"),
              std::string::npos);
    // The refusal came before anything was sent, so the proxy has seen no request at all.
    EXPECT_TRUE(m_proxy->Requests().empty());

    // The same settings with authentication on get through.
    ProxyChannel enabled(Info(ProxyInfo::AUTH_BASIC, true));
    EXPECT_EQ(enabled.Open("127.0.0.1", m_echo.port()), 0);
}

TEST_F(ProxyChannelTest, RejectedCredentialsLeaveTheChannelClosed) {
    for (ProxyInfo::AuthType type : {ProxyInfo::AUTH_NTLMV1, ProxyInfo::AUTH_NTLMV2, ProxyInfo::AUTH_AUTO}) {
        // A new simulator for each kind, so the count of 0 tunnels below belongs to this round
        // alone.
        StartProxy(ProxySimulator::AuthMode::kNtlm);
        ProxyChannel channel(Info(type, true, "not-it"));
        EXPECT_EQ(channel.Open("127.0.0.1", m_echo.port()), -2);
        EXPECT_TRUE(channel.IsClosed());
        char c;
        // Reading from the channel after the failed open reports an error at once instead of
        // waiting for data.
        EXPECT_EQ(channel.Read(&c, 1), -2);
        EXPECT_EQ(m_proxy->TunnelsOpened(), 0);
        m_proxy->Stop();
    }
    // Neither the password that was sent nor the one the proxy expects may appear in the log,
    // whichever kind was tried.
    EXPECT_EQ(Log().find("not-it"), std::string::npos);
    EXPECT_EQ(Log().find("Pa55word"), std::string::npos);
}

TEST_F(ProxyChannelTest, ReopenReplacesTheTunnel) {
    StartProxy(ProxySimulator::AuthMode::kNone);
    ProxyChannel channel(Info(ProxyInfo::AUTH_NONE, false));
    ASSERT_EQ(channel.Open("127.0.0.1", m_echo.port()), 0);
    ASSERT_EQ(channel.Close(), 0);
    // The same object is opened again after a close; the byte sent below must travel through the
    // second tunnel.
    ASSERT_EQ(channel.Open("127.0.0.1", m_echo.port()), 0);
    ASSERT_EQ(channel.WriteByte(7), 0);
    ASSERT_EQ(channel.FlushWrite(0), 0);
    uint8_t b = 0;
    ASSERT_EQ(channel.ReadByte(b), 0);
    EXPECT_EQ(b, 7);
    // 70000 does not fit 16 bits and would turn into port 4464 if cut down. The range check
    // refuses it before the proxy is contacted, so the count below stays at 2.
    EXPECT_EQ(channel.Open("127.0.0.1", 70000), -2);
    EXPECT_EQ(m_proxy->TunnelsOpened(), 2);
}

}  // namespace
