/*
 * Drives ProtocolClient over real sockets against a simulated NAS, and in two places against a
 * bare listener and a proxy. A Connection owns the pool of channel slots; a client borrows a slot,
 * connects and upgrades it if needed, exchanges one request and gives the slot back. The tests
 * therefore look at the return code first and then at the NAS's counters, which show whether a
 * channel was reused or opened anew. What decides reuse is the "alive" member of the answer. Pool
 * counts show that a slot comes back after failures too, and the captured log shows what was
 * reported.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/connection/protocol-builder.h"
#include "lib/connection/protocol-client.h"
#include "testbed/support/log-capture.h"
#include "testbed/support/loopback.h"
#include "testbed/support/nas-test-env.h"

namespace {

using namespace std::chrono;
using testbed::NasBehaviour;

// The message is run through BuildProtocol before the client sees it. Tests that need more members
// add them to the returned object.
PObject Req(const std::string& action) {
    PObject request;
    request["action"] = action;
    ProtocolFactory().BuildProtocol(request);
    return request;
}

// An alive of 0 leaves the member out altogether. A test that needs a literal zero in the answer
// has to set it itself.
PObject Answer(const std::string& key, const std::string& value, uint32_t alive = 0) {
    PObject answer;
    answer[key] = value;
    if (alive > 0) answer["alive"] = alive;
    return answer;
}

// The search moves on by one character after a hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Starts a NAS and a log capture for each test, so connection counts begin afresh and log searches
// see this test's messages.
class ProtocolClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::NasAccountScript script;
        script.accounts.push_back({"admin", "pw", false, ""});
        ASSERT_TRUE(m_env.start(script));
        ASSERT_TRUE(m_log.ok());
    }

    // With an empty server name the certificate is checked against the connected address,
    // 127.0.0.1. The port is known only once SetUp has started the NAS.
    ConnectionInfo Info(const std::string& server_name = "") {
        ConnectionInfo info;
        info.server_name = server_name;
        info.server_ip = "127.0.0.1";
        info.server_port = m_env.port();
        return info;
    }
    std::string ReadLog() { return m_log.text(); }

    testbed::NasTestEnv m_env;
    testbed::LogCapture m_log{"proto_client_debug=7\n"};
};

// Two keep-alive messages precede the answer. The caller must see the answer only, hence no "type"
// member, and the log count proves that both messages arrived and were skipped.
TEST_F(ProtocolClientTest, KeepAlivesAreSkipped) {
    m_env.nas().once("ping", NasBehaviour::Value(Answer("result", "pong")).withKeepAlives(2));
    Connection conn(Info(), ProxyInfo(), true, 2);
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject response;
    ASSERT_EQ(client.Request(Req("ping"), response, 10), 0);
    const PObject& r = response;
    EXPECT_EQ(r["result"].asString(), "pong");
    EXPECT_FALSE(r.hasMember("type")) << response.toString();
    EXPECT_EQ(Count(ReadLog(), "Get channel keepalive message."), 2u);
}

TEST_F(ProtocolClientTest, AliveAnswerKeepsTheChannelWithoutNewHandshake) {
    m_env.nas().on("ping", NasBehaviour::Value(Answer("result", "pong", 30)));
    Connection conn(Info(), ProxyInfo(), true, 1);
    PStream stream;
    for (int i = 0; i < 3; ++i) {
        // A new client each round shows that the open channel belongs to the connection's pool and
        // not to the client that opened it.
        ProtocolClient client(&stream, conn);
        PObject response;
        ASSERT_EQ(client.Request(Req("ping"), response, 10), 0) << i;
        std::string signature;
        client.GetSSLSignature(signature);
        // The first round upgrades the channel and records the signature. Rounds two and three
        // find the channel already encrypted, so their clients have nothing to record.
        EXPECT_EQ(signature.empty(), i > 0) << "only the upgrading client records a signature";
    }
    EXPECT_EQ(m_env.nas().connectionCount(), 1);
    EXPECT_EQ(m_env.count("encrypt_channel"), 1u);
    EXPECT_EQ(m_env.count("ping"), 3u);
}

TEST_F(ProtocolClientTest, AnswerWithoutAliveClosesTheChannel) {
    struct Case {
        const char* name;
        PObject answer;
    };
    // Set by hand, since Answer() drops an alive of 0.
    PObject zero = Answer("result", "x");
    zero["alive"] = 0;
    PObject text = Answer("result", "x");
    text["alive"] = "30";
    const Case cases[] = {{"missing", Answer("result", "x")}, {"zero", zero}, {"not an integer", text}};
    // Grows by one for each request, six in all over three cases. A channel wrongly kept would
    // leave the real count behind.
    int expected_connections = m_env.nas().connectionCount();
    for (const Case& c : cases) {
        m_env.nas().on("ping", NasBehaviour::Value(c.answer));
        Connection conn(Info(), ProxyInfo(), true, 1);
        PStream stream;
        for (int i = 0; i < 2; ++i) {
            ProtocolClient client(&stream, conn);
            PObject response;
            ASSERT_EQ(client.Request(Req("ping"), response, 10), 0) << c.name;
            ++expected_connections;
        }
        EXPECT_EQ(m_env.nas().connectionCount(), expected_connections) << c.name;
    }
}

TEST_F(ProtocolClientTest, PlaintextConnectionNeverUpgrades) {
    m_env.nas().on("ping", NasBehaviour::Value(Answer("result", "pong")));
    Connection conn(Info(), ProxyInfo(), false, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject response;
    ASSERT_EQ(client.Request(Req("ping"), response, 10), 0);
    std::string signature;
    client.GetSSLSignature(signature);
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(m_env.count("encrypt_channel"), 0u);
    // The ping was the last request logged, so this looks at the request itself and shows it
    // arrived unencrypted.
    EXPECT_FALSE(m_env.nas().requests().back().tls);
}

TEST_F(ProtocolClientTest, RefusedEncryptionIsMinusOneAndTheSlotComesBack) {
    // The code the NAS gives, -7, does not reach the caller: a refused upgrade is reported as -1
    // whatever the reason.
    m_env.nas().once("encrypt_channel", NasBehaviour::Error(-7, "no"));
    Connection conn(Info(), ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject response;
    EXPECT_EQ(client.Request(Req("ping"), response, 10), -1);
    EXPECT_EQ(conn.getPool()->lentCount(), 0u);
    // The returned slot is expired, so its next user opens a new channel and does not send over
    // one whose upgrade was refused. A popped slot counts as lent, so it is pushed back.
    Connection::ChannelStat slot = conn.pop();
    EXPECT_TRUE(slot.isExpired());
    conn.push(slot);
}

// The first ping leaves connection 1 open through its alive of 30, "broken" goes out over it and
// is dropped, and the last ping has to open connection 2.
TEST_F(ProtocolClientTest, FailedExchangeNeverLeavesTheChannelForReuse) {
    m_env.nas().on("ping", NasBehaviour::Value(Answer("result", "pong", 30)));
    m_env.nas().once("broken", NasBehaviour::Drop());
    Connection conn(Info(), ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject response;
    ASSERT_EQ(client.Request(Req("ping"), response, 10), 0);
    // A reused response object that still says "alive" must not keep a broken channel.
    EXPECT_LT(client.Request(Req("broken"), response, 10), 0);
    PObject again;
    ASSERT_EQ(client.Request(Req("ping"), again, 10), 0);
    EXPECT_EQ(m_env.nas().connectionCount(), 2);
    EXPECT_EQ(conn.getPool()->lentCount(), 0u);
}

TEST_F(ProtocolClientTest, AbortFlagEndsTheWaitWithMinusOne) {
    m_env.nas().on("slow", NasBehaviour::NoAnswer());
    Connection conn(Info(), ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    int abort = 0;
    client.SetAbortFlag(&abort);
    std::thread trigger([&] {
        // The two requests are "encrypt_channel" and "slow", so the flag is raised only once the
        // client is waiting for the answer, not during the handshake.
        m_env.nas().waitForRequests(2, seconds(10));
        // The client reads the flag from another thread, so a plain assignment would be a data
        // race.
        __atomic_store_n(&abort, 1, __ATOMIC_RELAXED);
    });
    PObject response;
    auto start = steady_clock::now();
    EXPECT_EQ(client.Request(Req("slow"), response, 30), -1);
    // Joined before anything can leave the function: the thread refers to local variables, and
    // destroying a joinable std::thread ends the program. For the same reason the check above is
    // an EXPECT, not an ASSERT.
    trigger.join();
    // Far below the 30 seconds the request was allowed, so the flag ended the wait and not the
    // time-out.
    EXPECT_LT(duration_cast<seconds>(steady_clock::now() - start).count(), 10);
    EXPECT_EQ(Count(ReadLog(), "Failed to receive message header"), 0u);
}

TEST_F(ProtocolClientTest, NoPoolGivesMinusThree) {
    // A default-constructed Connection has no pool to borrow a slot from.
    Connection none;
    PStream stream;
    ProtocolClient client(&stream, none);
    PObject response;
    EXPECT_EQ(client.Request(Req("ping"), response, 10), -3);
    std::string log = ReadLog();
    // Both layers report the code: the one that opens the channel and the one that sends the
    // request.
    EXPECT_NE(log.find("Failed to establish a new channel (-3)"), std::string::npos);
    EXPECT_NE(log.find("Failed to send protocol. (code: -3)"), std::string::npos);
}

TEST_F(ProtocolClientTest, CertificateFailureCodesAndDetail) {
    struct Case {
        const char* name;
        testbed::ServerIdentity identity;
        std::string server_name;
        bool allow_untrust;
        std::string pinned;  // "other": a signature the server does not have
        int expected;
        // An empty string still expects detail, but with an empty host name; only nullptr expects
        // none.
        const char* detail_host;  // nullptr: no detail expected
    };
    // The first row also shows that a port in the server name is cut off: "localhost:5510" is
    // reported as "localhost". The pin "other" matters only with allow_untrust set, giving -25;
    // with verification on, the same pin passes with 0.
    const Case cases[] = {
        {"host name mismatch", m_env.certs().wrongName, "localhost:5510", false, "", -50, "localhost"},
        {"untrusted chain", m_env.certs().selfSigned, "localhost", false, "", -24, "localhost"},
        {"pinned signature changed", m_env.certs().localhost, "localhost", true, "other", -25, nullptr},
        {"verification on ignores the pin", m_env.certs().localhost, "localhost", false, "other", 0, nullptr},
        {"no name: the connected address is checked", m_env.certs().localhost, "", false, "", 0, nullptr},
        {"no name: an untrusted chain still fails", m_env.certs().selfSigned, "", false, "", -24, ""},
    };
    m_env.nas().on("ping", NasBehaviour::Value(Answer("result", "pong")));
    for (const Case& c : cases) {
        m_env.nas().setIdentity(c.identity.cert_path, c.identity.key_path);
        // Every case has its own connection, so each one goes through the handshake and meets the
        // identity just set.
        ConnectionInfo info = Info(c.server_name);
        info.ssl_allow_untrust = c.allow_untrust;
        info.ssl_signature = c.pinned;
        Connection conn(info, ProxyInfo(), true, 1);
        PStream stream;
        ProtocolClient client(&stream, conn);
        PObject response;
        EXPECT_EQ(client.Request(Req("ping"), response, 10), c.expected) << c.name;
        PObject detail = client.GetLastErrorDetail();
        const PObject& d = detail;
        if (c.detail_host) {
            EXPECT_EQ(d["error"]["hostname"].asString(), c.detail_host) << c.name;
            EXPECT_FALSE(d["error"]["subject"].asString().empty()) << c.name;
        } else {
            EXPECT_TRUE(d.isNull()) << c.name << ": " << detail.toString();
        }
        // The slot must come back on success and on every kind of failure, or the pool would run
        // dry.
        EXPECT_EQ(conn.getPool()->lentCount(), 0u) << c.name;
    }
}

TEST_F(ProtocolClientTest, FirstUpgradeRecordsThePeerSignature) {
    m_env.nas().on("ping", NasBehaviour::Value(Answer("result", "pong")));
    // Makes a new connection for each call, because only a client that upgrades a channel records
    // a signature.
    auto signatureOf = [&](const testbed::ServerIdentity& id) {
        m_env.nas().setIdentity(id.cert_path, id.key_path);
        Connection conn(Info("localhost"), ProxyInfo(), true, 1);
        PStream stream;
        ProtocolClient client(&stream, conn);
        PObject response;
        EXPECT_EQ(client.Request(Req("ping"), response, 10), 0);
        std::string signature;
        client.GetSSLSignature(signature);
        return signature;
    };
    std::string first = signatureOf(m_env.certs().localhost);
    std::string again = signatureOf(m_env.certs().localhost);
    std::string alt = signatureOf(m_env.certs().localhostAlt);
    EXPECT_FALSE(first.empty());
    // The signature depends on the certificate alone and not on the session, otherwise it could
    // not serve as a pin.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, alt);

    // The recorded signature, pinned with verification off, is accepted by that server only.
    m_env.nas().setIdentity(m_env.certs().localhost.cert_path, m_env.certs().localhost.key_path);
    ConnectionInfo pinned = Info();
    pinned.ssl_allow_untrust = true;
    pinned.ssl_signature = first;
    Connection conn(pinned, ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject response;
    EXPECT_EQ(client.Request(Req("ping"), response, 10), 0);
    m_env.nas().setIdentity(m_env.certs().localhostAlt.cert_path, m_env.certs().localhostAlt.key_path);
    // The same connection serves both requests, yet the second one meets the new certificate: the
    // ping answer has no "alive", so the first channel was closed and a new one has to be
    // upgraded.
    EXPECT_EQ(client.Request(Req("ping"), response, 10), -25);
}

TEST_F(ProtocolClientTest, SlotLevelExchangeDropsTheBandwidthLimitAfterSending) {
    m_env.nas().on("ping", NasBehaviour::Value(Answer("result", "pong", 30)));
    Connection conn(Info(), ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    {
        Connection::ChannelStat slot = conn.pop();
        ASSERT_EQ(client.PrepareChannelStat(slot), 0);
        // Made only after PrepareChannelStat succeeded. A failed prepare gives the slot back
        // itself, so an earlier guard would return it twice.
        ChannelStatGuard guard(conn, slot);
        ASSERT_EQ(client.SendRequest(slot, Req("ping"), 10, 1000), 0);
        PObject response;
        ASSERT_EQ(client.RecvResponse(slot, response, 10), 0);
        EXPECT_EQ(static_cast<const PObject&>(response)["result"].asString(), "pong");
        // Marks the channel for keeping before the guard returns the slot at the end of the block.
        // Request() takes this from the answer; at slot level it is up to the caller.
        slot.setAliveInterval(30);
    }
    // The next user of the pooled channel sends 60 KB; at the 1000 B/s of the
    // last request that would take about a minute.
    PObject big = Req("ping");
    big["blob"] = std::string(60000, 'x');
    PObject response;
    auto start = steady_clock::now();
    ASSERT_EQ(client.Request(big, response, 30), 0);
    EXPECT_LT(duration_cast<seconds>(steady_clock::now() - start).count(), 5);
    EXPECT_EQ(m_env.nas().connectionCount(), 1) << "the same channel was reused";
}

TEST_F(ProtocolClientTest, FailedPrepareGivesTheSlotBack) {
    ConnectionInfo info = Info();
    info.server_port = 1;  // nothing listens there
    Connection conn(info, ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    Connection::ChannelStat slot = conn.pop();
    EXPECT_LT(client.PrepareChannelStat(slot), 0);
    // PrepareChannelStat has already returned the slot on failure, so the test must not push it
    // again.
    EXPECT_EQ(conn.getPool()->lentCount(), 0u);
    EXPECT_EQ(conn.getPool()->idleCount(), 1u);
}

// Reads what a client sends until it stops sending.
std::string CaptureBytes(int listen_fd) {
    // Blocks until a client connects, so it has to run on a thread other than the client's.
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::string bytes;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // A silence of 300 ms counts as the end of the message. Nothing is ever answered, and closing
    // the socket then makes the waiting client fail.
    while (::poll(&p, 1, 300) > 0) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

TEST(ProtocolWireTest, AgentHeaderTravelsFirst) {
    testbed::LoopbackListener listener(AF_INET, 1);
    ASSERT_TRUE(listener.ok());
    const int lfd = listener.fd();
    // The listener is already open, so the client can connect even if this thread reaches accept()
    // later.
    auto captured = std::async(std::launch::async, [lfd] { return CaptureBytes(lfd); });

    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = listener.port();
    Connection conn(info, ProxyInfo(), false, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject request = Req("list_device_task");
    request["username"] = "admin";
    request["password"] = "pw";
    PObject response;
    // Failure is expected, as the listener never replies. Only the bytes sent matter here.
    EXPECT_LT(client.Request(request, response, 3), 0);
    std::string bytes = captured.get();
    size_t agent = bytes.find("agent");
    size_t action = bytes.find("action");
    size_t password = bytes.find("password");
    size_t username = bytes.find("username");
    ASSERT_NE(agent, std::string::npos);
    // Rules out the spelling with a leading underscore anywhere in the bytes sent.
    EXPECT_EQ(bytes.find("_agent"), std::string::npos);
    // The header goes first although "action" sorts before "agent". Username was set before
    // password but travels after it, so the order on the wire is not the order of assignment.
    EXPECT_LT(agent, action);
    EXPECT_LT(action, password);
    EXPECT_LT(password, username);
}

}  // namespace

#include "testbed/proxy/proxy-simulator.h"

namespace {

TEST_F(ProtocolClientTest, PooledChannelThroughTheProxyTunnel) {
    testbed::ProxySimulator::Options options;
    options.mode = testbed::ProxySimulator::AuthMode::kBasic;
    options.user = "puser";
    options.password = "ppass";
    testbed::ProxySimulator proxy(options);
    ASSERT_GT(proxy.Start(), 0);
    m_env.nas().on("ping", NasBehaviour::Value(Answer("result", "pong", 30)));

    ProxyInfo info;
    info.enabled = true;
    info.auth_enabled = true;
    info.host = "127.0.0.1";
    // Read after Start(), which is when the proxy has a port to listen on.
    info.port = proxy.port();
    info.username = "puser";
    info.password = "ppass";
    info.auth_type = ProxyInfo::AUTH_BASIC;
    Connection conn(Info(), info, true, 1);
    PStream stream;
    for (int i = 0; i < 2; ++i) {
        ProtocolClient client(&stream, conn);
        PObject response;
        ASSERT_EQ(client.Request(Req("ping"), response, 10), 0) << i;
    }
    // The second client reuses the tunnel together with the encrypted channel inside it, so one
    // tunnel and one upgrade serve both pings.
    EXPECT_EQ(proxy.TunnelsOpened(), 1);
    EXPECT_TRUE(m_env.nas().requests().back().tls);
    EXPECT_EQ(m_env.count("encrypt_channel"), 1u);
    proxy.Stop();
}

}  // namespace
