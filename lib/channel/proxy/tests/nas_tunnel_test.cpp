// End to end through the CONNECT proxy simulator to the simulated NAS: the
// clear "encrypt_channel" exchange, the TLS upgrade inside the tunnel and a
// request over TLS, for every kind of proxy authentication.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/channel/proxy/proxy_channel.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream/pstream.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/cert-environment.h"
#include "testbed/nas/test-certs.h"
#include "testbed/proxy/proxy-simulator.h"

namespace {

using namespace std::chrono_literals;
using testbed::NasBehaviour;
using testbed::ProxySimulator;
using testbed::ServerIdentity;
using testbed::SimNas;

// Registered during static initialisation, so gtest sets the environment up before the first test
// runs.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("proxy-nas-test"));
// A reference to the environment's pointer, not a copy: the pointer is read at each use, after the
// environment had its chance to fill it.
testbed::TestCertificates*& g_certs = testbed::CertEnvironment::certs;

PObject Request(const std::string& action) {
    PObject r;
    r["action"] = action;
    return r;
}

// Returns the first non-zero code of the send or the flush, otherwise the result of the receive.
// The flush has to come before Recv, or the client could wait for an answer to a request still in
// its own buffer. Clearing drops members left from an earlier exchange.
int Exchange(Channel& ch, PStream& ps, const PObject& request, PObject& answer) {
    if (int rc = ps.Send(ch, request); rc != 0) return rc;
    if (int rc = ch.FlushWrite(0); rc != 0) return rc;
    answer.clear();
    return ps.Recv(ch, answer);
}

// "encrypt_channel" in clear, then the client side of the TLS upgrade.
int Encrypt(Channel& ch, PStream& ps, const std::string& hostname) {
    PObject answer;
    // 1 marks a clear exchange that failed or was refused, before any TLS step; later results are
    // those of ConvertToSSLChannel.
    if (Exchange(ch, ps, Request("encrypt_channel"), answer) != 0 || answer.hasMember("error")) return 1;
    ch.SetAllowUntrust(false);
    // An empty name is passed on as it is and makes ProxyChannel check against the tunnel's target
    // instead.
    ch.SetSSLHostname(hostname);
    ch.SetSSLSignature("");
    return ch.ConvertToSSLChannel(false);
}

// Each test starts the NAS and the proxy itself, because the certificate and the authentication
// mode differ from test to test. Both must be running before a channel is opened, since their
// ports are read from the running simulators.
class NasThroughProxy : public ::testing::Test {
protected:
    void StartNas(const ServerIdentity& id) {
        SimNas::Options o;
        o.cert_path = id.cert_path;
        o.key_path = id.key_path;
        o.timeout = 10;
        m_nas = std::make_unique<SimNas>(o);
        PObject pong;
        pong["pong"] = 1;
        // The handler is registered before start(), so no request can arrive ahead of it.
        m_nas->on("ping", NasBehaviour::Value(pong));
        ASSERT_EQ(m_nas->start(), 0);
    }
    void StartProxy(ProxySimulator::AuthMode mode) {
        ProxySimulator::Options o;
        o.mode = mode;
        o.user = "erin";
        o.password = "Nas-Tunnel9";
        o.domain = "Backup";
        m_proxy = std::make_unique<ProxySimulator>(o);
        ASSERT_GT(m_proxy->Start(), 0);
    }
    // Needs StartProxy first: m_proxy is null until then and supplies the port. The defaults match
    // the account given to the simulator, so a test gets bad credentials only by passing another
    // password.
    ProxyInfo Info(ProxyInfo::AuthType type, const char* password = "Nas-Tunnel9") const {
        ProxyInfo info;
        info.enabled = true;
        info.auth_enabled = true;
        info.host = "127.0.0.1";
        info.port = m_proxy->port();
        info.username = "erin";
        info.password = password;
        info.domain = "Backup";
        info.workstation = "macbook";
        info.auth_type = type;
        return info;
    }
    void TearDown() override {
        // Either pointer is still null when a test ended before starting that simulator.
        if (m_proxy) m_proxy->Stop();
        if (m_nas) m_nas->stop();
    }

    std::unique_ptr<SimNas> m_nas;
    std::unique_ptr<ProxySimulator> m_proxy;
};

struct KindCase {
    const char* name;
    ProxySimulator::AuthMode mode;
    ProxyInfo::AuthType type;
    int tunnels;  // the automatic kind also opens the tunnels it then discards
};

// Joins the helpers of the fixture with GetParam(), so one test body serves each row of kKinds.
class NasThroughProxyKinds : public NasThroughProxy, public ::testing::WithParamInterface<KindCase> {};

TEST_P(NasThroughProxyKinds, UpgradeAndRequestCrossTheTunnel) {
    StartNas(g_certs->localhost);
    StartProxy(GetParam().mode);
    ProxyChannel ch(Info(GetParam().type));
    ch.SetTimeout(10);
    ASSERT_EQ(ch.Open("127.0.0.1", m_nas->port()), 0);
    PStream ps;
    ASSERT_EQ(Encrypt(ch, ps, "localhost"), 0);
    EXPECT_TRUE(ch.IsSSL());
    EXPECT_EQ(ch.GetSubjectName(), "localhost");
    PObject answer;
    ASSERT_EQ(Exchange(ch, ps, Request("ping"), answer), 0);
    PObject pong;
    pong["pong"] = 1;
    EXPECT_EQ(answer, pong);
    ch.Close();

    // Two requests are expected, the clear encrypt_channel and the ping over TLS; the wait of up
    // to 5 seconds lets the simulator finish recording them.
    ASSERT_TRUE(m_nas->waitForRequests(2, 5s));
    const auto reqs = m_nas->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].action, "encrypt_channel");
    EXPECT_FALSE(reqs[0].tls);
    EXPECT_EQ(reqs[1].action, "ping");
    EXPECT_TRUE(reqs[1].tls);
    // The same connection for both shows that the upgrade reused the tunnelled socket rather than
    // opening another.
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
    EXPECT_EQ(m_proxy->TunnelsOpened(), GetParam().tunnels);
}

// NtlmV1 and NtlmV2 run against the same simulator mode and differ only in what the client is told
// to use. The automatic row expects 2 tunnels, one discarded and one used.
const KindCase kKinds[] = {
    {"NoAuth", ProxySimulator::AuthMode::kNone, ProxyInfo::AUTH_NONE, 1},
    {"Basic", ProxySimulator::AuthMode::kBasic, ProxyInfo::AUTH_BASIC, 1},
    {"NtlmV1", ProxySimulator::AuthMode::kNtlm, ProxyInfo::AUTH_NTLMV1, 1},
    {"NtlmV2", ProxySimulator::AuthMode::kNtlm, ProxyInfo::AUTH_NTLMV2, 1},
    {"AutoAgainstNtlm", ProxySimulator::AuthMode::kNtlm, ProxyInfo::AUTH_AUTO, 2},
};
// The row's name becomes the test's suffix, as in NtlmV2; gtest requires these to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, NasThroughProxyKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST_F(NasThroughProxy, WrongCredentialsNeverReachTheNas) {
    StartNas(g_certs->localhost);
    StartProxy(ProxySimulator::AuthMode::kNtlm);
    for (ProxyInfo::AuthType type : {ProxyInfo::AUTH_BASIC, ProxyInfo::AUTH_NTLMV1, ProxyInfo::AUTH_NTLMV2}) {
        SCOPED_TRACE(static_cast<int>(type));
        ProxyChannel ch(Info(type, "not-the-password"));
        EXPECT_EQ(ch.Open("127.0.0.1", m_nas->port()), CHANNEL_ERR_IO);
        EXPECT_TRUE(ch.IsClosed());
    }
    // Checked after the loop, so the zeros cover all three kinds together: no tunnel, no
    // connection to the NAS and no request.
    EXPECT_EQ(m_proxy->TunnelsOpened(), 0);
    EXPECT_EQ(m_nas->connectionCount(), 0);
    EXPECT_EQ(m_nas->requestCount(), 0u);
}

// With no expected host name the certificate must name the target of the
// tunnel; the socket's own peer is the proxy and proves nothing.
TEST_F(NasThroughProxy, EmptyHostNameChecksTheTunnelTarget) {
    StartNas(g_certs->cnOnly);  // names "localhost" only, no address
    StartProxy(ProxySimulator::AuthMode::kNone);
    struct Case {
        const char* target;
        int expected;
    } cases[] = {{"localhost", 0}, {"127.0.0.1", CHANNEL_ERR_SSL_HOSTNAME}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ProxyChannel ch(Info(ProxyInfo::AUTH_NONE));
        ch.SetTimeout(10);
        // Succeeds for both targets, as no certificate is looked at until the upgrade.
        ASSERT_EQ(ch.Open(c.target, m_nas->port()), 0);
        PStream ps;
        EXPECT_EQ(Encrypt(ch, ps, ""), c.expected);
        // The borrowed target name must be gone again after a failed upgrade as well as after a
        // good one.
        EXPECT_EQ(ch.GetSSLHostname(), "");
        EXPECT_EQ(ch.GetSubjectName(), "localhost");
        if (c.expected == 0) {
            PObject answer;
            EXPECT_EQ(Exchange(ch, ps, Request("ping"), answer), 0);
        }
        ch.Close();
    }
}

TEST_F(NasThroughProxy, WrongCertificateNameFailsInsideTheTunnel) {
    StartNas(g_certs->wrongName);
    StartProxy(ProxySimulator::AuthMode::kBasic);
    // Both rounds end up checking for localhost, first as the explicit name and then as the
    // tunnel's target, and the certificate names neither.
    for (const char* hostname : {"localhost", ""}) {
        SCOPED_TRACE(hostname);
        ProxyChannel ch(Info(ProxyInfo::AUTH_BASIC));
        ch.SetTimeout(10);
        ASSERT_EQ(ch.Open("localhost", m_nas->port()), 0);
        PStream ps;
        EXPECT_EQ(Encrypt(ch, ps, hostname), CHANNEL_ERR_SSL_HOSTNAME);
        // The subject stays readable after the refusal, which shows that the NAS's certificate did
        // arrive through the tunnel.
        EXPECT_EQ(ch.GetSubjectName(), "wrong-name.invalid");
        EXPECT_FALSE(ch.IsSSL());
        ch.Close();
    }
}

}  // namespace
