// The tunnel client against the CONNECT proxy simulator on 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/lib/log/logger.h"
#include "tarvproxy/std/lib/tarvproxyclient.h"
#include "tarvproxy/std/lib/tarvproxyclient_cpp.h"
#include "testbed/proxy/proxy-simulator.h"
#include "testbed/support/log-capture.h"

namespace {

using testbed::ProxySimulator;
using Mode = ProxySimulator::AuthMode;

const char kUser[] = "alice";
const char kPassword[] = "s3cr3t-Pw";
const char kDomain[] = "Corp";

// Puts the client between a simulated proxy and an echo server, both on loopback. The echo server
// runs for the whole test, but a proxy exists only after StartProxy, which a test may call again
// to change the mode.
class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.ok());
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // echo target.
        ASSERT_GT(m_echo.Start(), 0);
    }
    void TearDown() override { m_echo.Stop(); }

    std::string Log() { return m_log.text(); }

    // Builds a new proxy that knows the fixture's credentials, then fills m_server and m_target.
    // The proxy's port is read only after Start, so a test must call this before it passes either
    // struct to a client. A second call replaces the former proxy, and its request records and
    // tunnel count go with it.
    void StartProxy(Mode mode, int delay_ms_no_auth = 0) {
        ProxySimulator::Options o;
        o.mode = mode;
        o.user = kUser;
        o.password = kPassword;
        o.domain = kDomain;
        o.delay_ms_no_auth = delay_ms_no_auth;
        m_proxy = std::make_unique<ProxySimulator>(o);
        ASSERT_GT(m_proxy->Start(), 0);
        m_server = {"127.0.0.1", m_proxy->port()};
        m_target = {"127.0.0.1", m_echo.port()};
    }

    // Takes the kind as a plain int so that tables and loops can supply it. The domain is a bare
    // pointer to a constant with static storage, so the result stays usable after this call and a
    // test may set that field to null.
    PROXY_AUTH_INFO Auth(int type, const char* password = kPassword) {
        return PROXY_AUTH_INFO{kUser, password, kDomain, "mac-mini", static_cast<PROXY_AUTH_TYPE>(type)};
    }

    // Bytes written into the tunnel come back from the echo target.
    static void ExpectEcho(int fd) {
        const std::string ping = "ping through the tunnel";
        // MSG_NOSIGNAL turns a tunnel closed by the peer into a failed assertion; without it
        // SIGPIPE could end the whole test program.
        ASSERT_EQ(send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
        std::string got;
        // TCP may return the 23 bytes in several pieces, so reading goes on until enough have
        // arrived. The 5000 ms limit applies to each wait, not to the whole loop.
        while (got.size() < ping.size()) {
            pollfd p = {fd, POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 5000), 0);
            char buf[64];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        // The loop stops on length alone; this comparison catches altered bytes and surplus ones
        // that came with the last piece.
        EXPECT_EQ(got, ping);
    }

    testbed::LogCapture m_log{"proxy_debug=7\n"};
    testbed::EchoServer m_echo;
    std::unique_ptr<ProxySimulator> m_proxy;
    // Clients are handed the addresses of these two, and as fixture members they outlive the
    // clients, which are locals of the tests.
    PROXY_SERVER_INFO m_server{};
    PROXY_TARGET_INFO m_target{};
};

// Takes kinds 0 to 3 in turn, each against a fresh proxy, so the expected count of one tunnel
// belongs to that case alone.
TEST_F(TunnelTest, EachKindOpensATunnelWithTheRightCredentials) {
    struct Case {
        Mode mode;
        int type;
        const char* scheme;
    } cases[] = {{Mode::kNone, 0, ""}, {Mode::kBasic, 1, "Basic"}, {Mode::kNtlm, 2, "NTLM"}, {Mode::kNtlm, 3, "NTLM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        StartProxy(c.mode);
        PROXY_AUTH_INFO auth = Auth(c.type);
        TarvProxy::ProxyClient client;
        client.SetInfo(&m_server, &m_target, &auth);
        ASSERT_EQ(client.Connect(), 0);
        int fd = client.Handover();
        ASSERT_GE(fd, 0);
        // The descriptor is given out once. After the first Handover the caller owns it and must
        // close it, and a second call yields -1.
        EXPECT_EQ(client.Handover(), -1);
        ExpectEcho(fd);
        close(fd);
        ASSERT_FALSE(m_proxy->Requests().empty());
        const std::string port = std::to_string(m_echo.port());
        // Compares the first request up to its credentials. Kind 0 has no such header, so find
        // returns npos, substr keeps the whole request, and the expected text gains the blank line
        // that ends it.
        EXPECT_EQ(m_proxy->Requests().front().substr(0, m_proxy->Requests().front().find("Proxy-Authorization")),
                  "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: 127.0.0.1:" + port +
                      "\r\nContent-Length: 0\r\n" + (c.type == 0 ? "\r\n" : ""));
        // Looks at the last request, the one that opened the tunnel, since a kind may need more
        // than one request to get there.
        EXPECT_EQ(m_proxy->AuthorizationSchemes().back(), c.scheme);
        EXPECT_EQ(m_proxy->TunnelsOpened(), 1);
        m_proxy->Stop();
    }
}

// Covers refused credentials, a proxy that wants credentials when none are sent, one without NTLM
// and one that answers 403. Connect returns -1 for each of them, so only the log line tells the
// causes apart.
TEST_F(TunnelTest, WrongCredentialsFailAndNoSecretIsLogged) {
    struct Case {
        Mode mode;
        int type;
        const char* line;
    } cases[] = {
        {Mode::kBasic, 1, "Auth failed; rc='-2'; auth_type = '1'"},
        {Mode::kNtlm, 2, "Auth failed; rc='-2'; auth_type = '2'"},
        {Mode::kNtlm, 3, "Auth failed; rc='-2'; auth_type = '3'"},
        {Mode::kBasic, 0, "Peer proxy server need authentication"},
        {Mode::kNegotiateOnly, 3, "No NTLM Proxy-Authenticate, NTLM not supported?"},
        {Mode::kRefuse, 1, "Unhandled response code: 403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StartProxy(c.mode);
        PROXY_AUTH_INFO auth = Auth(c.type, "wrong-password");
        TarvProxy::ProxyClient client;
        client.SetInfo(&m_server, &m_target, &auth);
        EXPECT_EQ(client.Connect(), -1);
        // The six expected lines differ from one another, so a line left by an earlier case cannot
        // satisfy a later one.
        EXPECT_NE(Log().find(c.line), std::string::npos);
        EXPECT_EQ(m_proxy->TunnelsOpened(), 0);
        m_proxy->Stop();
    }
    const std::string log = Log();
    EXPECT_EQ(log.find("wrong-password"), std::string::npos);
    // Basic credentials are only Base64 encoded, so the search for the plain password above would
    // miss them; this one looks for the header itself.
    EXPECT_EQ(log.find("Proxy-Authorization: Basic"), std::string::npos);
    // Shows that requests do reach the log, without which the two absence checks would pass on an
    // empty log.
    EXPECT_NE(log.find("pkt buf = 'CONNECT"), std::string::npos);
}

TEST_F(TunnelTest, BasicSendsExactlyOneAuthorizationLine) {
    StartProxy(Mode::kBasic);
    PROXY_AUTH_INFO auth = Auth(1);
    TarvProxy::ProxyClient client;
    client.SetInfo(&m_server, &m_target, &auth);
    ASSERT_EQ(client.Connect(), 0);
    // A single request means that the credentials went out with the first CONNECT, without waiting
    // for a challenge.
    ASSERT_EQ(m_proxy->Requests().size(), 1u);
    const std::string head = m_proxy->Requests()[0];
    // Equal first and last positions rule out a second header, but they are also equal when there
    // is none; the next check requires its presence.
    EXPECT_EQ(head.find("Proxy-Authorization"), head.rfind("Proxy-Authorization"));
    EXPECT_NE(head.find("Proxy-Authorization: <hidden>\r\n\r\n"), std::string::npos);
    EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

// Kind 4 tries kinds 0 to 3 and keeps the lowest that worked. The first half leaves only kind 1
// able to succeed, the second lets all four succeed.
TEST_F(TunnelTest, AutomaticKindKeepsTheLowestKindThatSucceeded) {
    StartProxy(Mode::kBasic);
    PROXY_AUTH_INFO auth = Auth(4);
    TarvProxy::ProxyClient client;
    client.SetInfo(&m_server, &m_target, &auth);
    ASSERT_EQ(client.Connect(), 0);
    int fd = client.Handover();
    ExpectEcho(fd);
    close(fd);
    std::string log = Log();
    for (int kind : {0, 2, 3}) {
        EXPECT_NE(log.find("Connect fail for auth type '" + std::to_string(kind) + "'"), std::string::npos) << kind;
    }
    EXPECT_NE(log.find("Use proxy auth '1' as result"), std::string::npos);
    m_proxy->Stop();

    // Everything accepted, the unauthenticated attempt last to finish: it still wins.
    StartProxy(Mode::kNone, 300);
    // The 300 ms delay holds back only the attempt without credentials, so picking the first to
    // finish would choose another kind than 0.
    TarvProxy::ProxyClient second;
    second.SetInfo(&m_server, &m_target, &auth);
    ASSERT_EQ(second.Connect(), 0);
    log = Log();
    EXPECT_NE(log.find("Use proxy auth '0' as result"), std::string::npos);
    for (int kind : {1, 2, 3}) {
        EXPECT_NE(log.find("Discard proxy auth '" + std::to_string(kind) + "'"), std::string::npos) << kind;
    }
    // The three discarded attempts had opened tunnels too, so the proxy counts four although one
    // is handed over.
    EXPECT_EQ(m_proxy->TunnelsOpened(), 4);
    fd = second.Handover();
    ExpectEcho(fd);
    close(fd);
}

TEST_F(TunnelTest, BadParametersFailBeforeAnyConnection) {
    StartProxy(Mode::kNone);
    PROXY_AUTH_INFO auth = Auth(0);
    // Each row spoils one value and keeps the rest valid, so the logged line can be tied to that
    // value.
    struct Case {
        PROXY_SERVER_INFO server;
        PROXY_TARGET_INFO target;
        const char* line;
    } cases[] = {
        {{"127.0.0.1", 0}, m_target, "proxy port is not valid: '0'"},
        {{"", m_proxy->port()}, m_target, "proxy ip is not set"},
        {m_server, {"", 443}, "target ip is not set"},
        {m_server, {"127.0.0.1", 0}, "target port is not valid: '0'"},
        // Only IPv4 addresses are asked of the resolver.
        {{"::1", m_proxy->port()}, m_target, "getaddrinfo failed"},
    };
    for (const Case& c : cases) {
        TarvProxy::ProxyClient client;
        client.SetInfo(&c.server, &c.target, &auth);
        EXPECT_EQ(client.Connect(), -1);
        EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
    }
    // SetInfo is left out here on purpose: Connect must fail by itself when it has nothing to
    // connect to.
    TarvProxy::ProxyClient unset;
    EXPECT_EQ(unset.Connect(), -1);
    EXPECT_NE(Log().find("proxy not set"), std::string::npos);

    // A target that would add lines to the request is never sent.
    PROXY_TARGET_INFO injected = {"127.0.0.1:1 HTTP/1.1\r\nX-Evil: 1\r\nHost: a", 443};
    TarvProxy::ProxyClient client;
    client.SetInfo(&m_server, &injected, &auth);
    EXPECT_EQ(client.Connect(), -1);
    // A request sent by mistake would have been written before the sound one
    // that follows: once the proxy has that one, it is the only one.
    TarvProxy::ProxyClient after;
    after.SetInfo(&m_server, &m_target, &auth);
    ASSERT_EQ(after.Connect(), 0);
    close(after.Handover());
    const std::vector<std::string> requests = m_proxy->Requests();
    // The count also covers the table rows and the unset client above, as they used the same
    // running proxy.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find("X-Evil"), std::string::npos) << requests[0];
}

// The C functions return a descriptor or a negative code: -6 for unusable parameters and -2 for
// refused credentials, where Connect gives -1 for both.
TEST_F(TunnelTest, CInterfaceOpensAndFoldsFailures) {
    StartProxy(Mode::kNtlm);
    PROXY_AUTH_INFO no_domain = Auth(3);
    no_domain.domain = nullptr;
    EXPECT_EQ(TARVProxyTunnelOpen(&m_server, &m_target, &no_domain), -6);
    EXPECT_EQ(TARVProxyTunnelOpen(&m_server, nullptr, &no_domain), -6);
    // Rejected parameters must not reach the network, and this has to be checked before the next
    // call sends real requests.
    EXPECT_TRUE(m_proxy->Requests().empty());

    PROXY_AUTH_INFO wrong = Auth(3, "nope");
    EXPECT_EQ(TARVProxyTunnelOpen(&m_server, &m_target, &wrong), -2);

    for (int type : {3, 4}) {
        PROXY_AUTH_INFO auth = Auth(type);
        int fd = TARVProxyTunnelOpen(&m_server, &m_target, &auth);
        ASSERT_GE(fd, 0) << type;
        ExpectEcho(fd);
        EXPECT_EQ(TARVProxyTunnelClose(fd), 0);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("UserName:alice"), std::string::npos);
    // Comes from the kind 4 round: this proxy accepts kinds 2 and 3, and the lower one is kept.
    EXPECT_NE(log.find("Use NTLMv1 Auth (2) as first result"), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

}  // namespace
