// The one NAS request path against the simulated NAS: success, refusals and
// their codes, transport failures, and the choice of pool and credentials.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "lib/connection/nas-exchange.h"
#include "testbed/support/nas-test-env.h"

namespace {

using testbed::NasBehaviour;

PObject answer(const std::string& key, const std::string& value) {
    PObject a;
    a[key] = value;
    return a;
}

// Each test gets its own simulated NAS that knows one account, the one account() signs in with.
// The ConnectionManager is a singleton shared by the whole test program, so TearDown clears it;
// otherwise the account set by one test would still be signed in for the next, whose NAS is a
// different one.
class NasExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::NasAccountScript script;
        script.accounts.push_back({"admin", "s3cret", false, ""});
        ASSERT_TRUE(m_env.start(script));
    }
    void TearDown() override { ConnectionManager::getInstance().clearConnectionInfo(); }

    // Reads the port from the running NAS, so it may only be called after SetUp has started it.
    ConnectionInfo account() const {
        ConnectionInfo info;
        info.server_name = "localhost";
        info.server_ip = "127.0.0.1";
        info.server_port = m_env.port();
        info.username = "admin";
        info.password = "s3cret";
        return info;
    }
    // Searches backwards because the NAS logs other requests too, such as "encrypt_channel". The
    // pointer returned leads into m_seen and is valid only until the next call, which replaces
    // that copy. Gives nullptr when no probe arrived.
    const testbed::NasRequest* lastProbe() {
        m_seen = m_env.nas().requests();
        for (auto it = m_seen.rbegin(); it != m_seen.rend(); ++it) {
            if (it->action == "probe") {
                return &*it;
            }
        }
        return nullptr;
    }

    testbed::NasTestEnv m_env;
    std::vector<testbed::NasRequest> m_seen;
};

TEST_F(NasExchangeTest, OutcomeTable) {
    struct Case {
        const char* name;
        NasBehaviour behaviour;
        unsigned timeout;
        bool transport_failed;
        bool refused;
        int nas_code;
        // The single code callers see: 1 for success, the NAS's own code for a refusal, 0xD000 for
        // a lost or silent connection. A refusal carrying 0 or 1 becomes -1, since 1 would read as
        // success; the raw value stays in nas_code.
        int protocol_code;
        std::string reply_member;  // a member the reply must hold; "" = none checked
    };
    const std::vector<Case> cases = {
        {"success", NasBehaviour::Value(answer("result", "pong")), 10, false, false, 0, 1, "result"},
        {"refusal keeps the NAS code", NasBehaviour::Error(0x1002, "Password and username not matched"), 10, false,
         true, 0x1002, 0x1002, "error"},
        {"refusal of another family", NasBehaviour::Error(0x2001, "quota"), 10, false, true, 0x2001, 0x2001, "error"},
        {"refusal with a negative code", NasBehaviour::Error(-11, "no such entry"), 10, false, true, -11, -11, "error"},
        {"refusal whose code reads as success", NasBehaviour::Error(1, "odd"), 10, false, true, 1, -1, "error"},
        {"refusal with code 0", NasBehaviour::Error(0, "odd"), 10, false, true, 0, -1, "error"},
        {"dropped connection", NasBehaviour::Drop(), 10, true, false, 0, 0xD000, ""},
        {"no answer within the time-out", NasBehaviour::NoAnswer(), 1, true, false, 0, 0xD000, ""},
    };
    // Each case makes its own connection, so a channel broken by one case cannot reach the next.
    for (const Case& c : cases) {
        m_env.nas().once("probe", c.behaviour);
        NasExchange exchange(Connection(account(), ProxyInfo(), true, 1), NasExchange::WithAccount);
        PObject request;
        request["action"] = "probe";
        PObject reply;
        // A marker from an earlier use of the reply. In the dropped and unanswered cases nothing
        // comes back to overwrite it, so it can disappear only if send() clears the reply itself.
        reply["stale"] = 1;
        const NasResult r = exchange.send(request, reply, c.timeout);

        EXPECT_EQ(r.transportFailed(), c.transport_failed) << c.name << ": " << r.transport;
        EXPECT_EQ(r.refused, c.refused) << c.name;
        EXPECT_EQ(r.nas_code, c.nas_code) << c.name;
        EXPECT_EQ(r.protocolCode(), c.protocol_code) << c.name;
        EXPECT_EQ(r.ok(), c.protocol_code == 1) << c.name;
        // Read through a const reference, because the non-const operator[] can create members, as
        // answer() relies on, and a lookup must not add what a check then looks for.
        const PObject& got = reply;
        EXPECT_FALSE(got.hasMember("stale")) << c.name << ": the reply is cleared first";
        if (!c.reply_member.empty()) {
            EXPECT_TRUE(got.hasMember(c.reply_member)) << c.name << ": " << got.toString();
        }
        // Only containment is checked, so the reason in the result may carry more text than the
        // one the NAS gave.
        if (c.refused) {
            EXPECT_NE(r.reason.find(got["error"]["reason"].asString()), std::string::npos) << c.name;
        }
        // The request reached the NAS with the header and the account, inside TLS.
        const testbed::NasRequest* sent = lastProbe();
        // The failed transports come through here as well: the NAS must log a request before it
        // drops it or leaves it unanswered. ASSERT also ends the test before a null pointer is
        // used below.
        ASSERT_NE(sent, nullptr) << c.name;
        EXPECT_TRUE(sent->tls) << c.name;
        // The test filled in nothing but the action, so the account and the agent header were
        // added by send().
        EXPECT_EQ(sent->request["username"].asString(), "admin") << c.name;
        EXPECT_EQ(sent->request["password"].asString(), "s3cret") << c.name;
        EXPECT_EQ(sent->request["agent"]["version"]["build"].asString(), "5557") << c.name;
        // Without this, lastProbe() in the next case could find this case's request and hide that
        // none was sent.
        m_env.nas().clearRequests();
    }
}

TEST_F(NasExchangeTest, CertificateFailuresMapToTheirCodesWithDetail) {
    struct Case {
        const char* name;
        // Receives both sides, so a case can change the certificate the NAS presents or the
        // settings the client connects with.
        std::function<void(testbed::NasTestEnv&, ConnectionInfo&)> arrange;
        int transport;
        int protocol_code;
        // Whether lastErrorDetail() holds an "error" member. The two verification failures
        // describe the certificate; a changed pin gives the code alone.
        bool detail;
    };
    const std::vector<Case> cases = {
        {"untrusted certificate",
         [](testbed::NasTestEnv& env, ConnectionInfo&) {
             env.nas().setIdentity(env.certs().selfSigned.cert_path, env.certs().selfSigned.key_path);
         },
         ProtocolClient::PROTO_ERR_SSL_VERIFY, 0xD004, true},
        {"host name not in the certificate",
         [](testbed::NasTestEnv& env, ConnectionInfo&) {
             env.nas().setIdentity(env.certs().wrongName.cert_path, env.certs().wrongName.key_path);
         },
         ProtocolClient::PROTO_ERR_SSL_HOSTNAME, 0xD006, true},
        {"pinned signature changed",
         [](testbed::NasTestEnv&, ConnectionInfo& info) {
             // The pin is compared only when untrusted certificates are allowed; with verification
             // on it is ignored. The NAS presents its good certificate here, so the signature is
             // the only thing that can fail.
             info.ssl_allow_untrust = true;
             info.ssl_signature = "00:11:22";
         },
         ProtocolClient::PROTO_ERR_SSL_CHANGED, 0xD005, false},
    };
    for (const Case& c : cases) {
        ConnectionInfo info = account();
        c.arrange(m_env, info);
        NasExchange exchange(Connection(info, ProxyInfo(), true, 1), NasExchange::WithAccount);
        PObject request;
        request["action"] = "probe";
        PObject reply;
        const NasResult r = exchange.send(request, reply, 10);
        EXPECT_EQ(r.transport, c.transport) << c.name;
        EXPECT_EQ(r.protocolCode(), c.protocol_code) << c.name;
        EXPECT_FALSE(r.refused) << c.name;
        const PObject detail = exchange.lastErrorDetail();
        EXPECT_EQ(detail.hasMember("error"), c.detail) << c.name << ": " << detail.toString();
        // The free function must map a transport result to the same code as the result object
        // does.
        EXPECT_EQ(protocolCodeOfTransport(c.transport), c.protocol_code) << c.name;
        // Puts the good certificate back, as the NAS is shared by the cases. The pin case depends
        // on it: with the wrong-name certificate still in place it would not test the pin alone.
        m_env.nas().setIdentity(m_env.certs().localhost.cert_path, m_env.certs().localhost.key_path);
    }
    EXPECT_EQ(m_env.count("probe"), 0u) << "nothing is sent over a channel that failed its upgrade";
}

// Covers the connections that come from the ConnectionManager, which is why the account has to be
// set there before accountConnection() is called.
TEST_F(NasExchangeTest, PlainAndEncryptedPoolsOfTheSignedInAccount) {
    ConnectionManager::getInstance().setConnectionInfo(account(), ProxyInfo());
    m_env.nas().on("probe", NasBehaviour::Value(answer("result", "pong")));
    struct Case {
        const char* name;
        bool encrypted;
        NasExchange::Credentials credentials;
        bool tls;
        // Both encrypted rows expect 1: the answer has no "alive" member, so the channel is closed
        // after the exchange and the next case has to upgrade a new one.
        size_t upgrades;  // "encrypt_channel" requests this case adds
        bool signature;   // the exchange recorded a peer signature
    };
    const Case cases[] = {
        {"plaintext pool", false, NasExchange::WithAccount, false, 0, false},
        {"encrypted pool", true, NasExchange::WithAccount, true, 1, true},
        {"encrypted pool without the account", true, NasExchange::WithoutAccount, true, 1, true},
    };
    for (const Case& c : cases) {
        // The request log grows over the cases, so each case is judged by the difference.
        const size_t upgradesBefore = m_env.count("encrypt_channel");
        const Connection connection = NasExchange::accountConnection(c.encrypted);
        EXPECT_EQ(connection.isEncrypted(), c.encrypted) << c.name;
        NasExchange exchange(connection, c.credentials);
        PObject request;
        request["action"] = "probe";
        // A name the account does not have, to show whether send() replaced it or left it alone.
        request["username"] = "someone else";
        PObject reply;
        ASSERT_TRUE(exchange.send(request, reply, 10).ok()) << c.name;

        const testbed::NasRequest* sent = lastProbe();
        ASSERT_NE(sent, nullptr) << c.name;
        EXPECT_EQ(sent->tls, c.tls) << c.name;
        EXPECT_EQ(m_env.count("encrypt_channel") - upgradesBefore, c.upgrades) << c.name;
        EXPECT_EQ(!exchange.peerSignature().empty(), c.signature) << c.name;
        if (c.credentials == NasExchange::WithAccount) {
            EXPECT_EQ(sent->request["username"].asString(), "admin") << c.name << ": the account overwrites";
            EXPECT_EQ(sent->request["password"].asString(), "s3cret") << c.name;
        } else {
            EXPECT_EQ(sent->request["username"].asString(), "someone else") << c.name;
            // Without the account, the caller's own members pass through unchanged and no password
            // is added.
            EXPECT_FALSE(sent->request.hasMember("password")) << c.name;
        }
    }
}

TEST_F(NasExchangeTest, NoSignedInAccountFailsWithoutReachingTheNas) {
    // States the precondition in the test itself, so it holds whatever ran before.
    ConnectionManager::getInstance().clearConnectionInfo();
    NasExchange exchange(NasExchange::accountConnection(true), NasExchange::WithAccount);
    PObject request;
    request["action"] = "probe";
    PObject reply;
    const NasResult r = exchange.send(request, reply, 10);
    EXPECT_EQ(r.transport, ProtocolClient::PROTO_ERR_SYSTEM);
    EXPECT_EQ(r.protocolCode(), 0xD000);
    // Counts requests of every kind, so not even an "encrypt_channel" was sent.
    EXPECT_EQ(m_env.nas().requestCount(), 0u);
}

TEST_F(NasExchangeTest, SecondSendReusesTheChannelTheNasKeptAlive) {
    PObject kept = answer("result", "pong");
    // An integer above zero in "alive" is what makes the client keep the channel after the answer.
    kept["alive"] = 30;
    m_env.nas().on("probe", NasBehaviour::Value(kept));
    NasExchange exchange(Connection(account(), ProxyInfo(), true, 1), NasExchange::WithAccount);
    for (int i = 0; i < 2; ++i) {
        PObject request;
        request["action"] = "probe";
        PObject reply;
        EXPECT_TRUE(exchange.send(request, reply, 10).ok()) << i;
    }
    // Two probes over one connection with one upgrade: the second send() neither connected nor
    // shook hands again.
    EXPECT_EQ(m_env.count("probe"), 2u);
    EXPECT_EQ(m_env.count("encrypt_channel"), 1u);
    EXPECT_EQ(m_env.nas().connectionCount(), 1);
}

// NasResult::read() needs no NAS, only a transport result and a reply. The transport result is
// judged first: -2 together with a refusal gives refused == false and 0xD000, while 0 with the
// same reply gives 0x2001. Of the negative results shown, -25 has a code of its own, 0xD005; -2
// and -4 share 0xD000.
TEST(NasResultTest, ReadsTheReplyOfAnExchangeMadeElsewhere) {
    PObject refusal;
    refusal["error"]["code"] = 0x2001;
    refusal["error"]["reason"] = "quota";
    const struct {
        const char* name;
        int transport;
        PObject reply;
        bool ok;
        bool refused;
        int protocol_code;
    } cases[] = {
        {"success", 0, answer("running_task_id", "9"), true, false, 1},
        {"refusal", 0, refusal, false, true, 0x2001},
        {"transport failure ignores the reply", -2, refusal, false, false, 0xD000},
        {"other negative result", -4, PObject(), false, false, 0xD000},
        {"certificate changed", -25, PObject(), false, false, 0xD005},
    };
    for (const auto& c : cases) {
        const NasResult r = NasResult::read(c.transport, c.reply);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(r.refused, c.refused) << c.name;
        EXPECT_EQ(r.protocolCode(), c.protocol_code) << c.name;
    }
}

}  // namespace
