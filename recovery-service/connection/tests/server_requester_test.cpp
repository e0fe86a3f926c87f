/*
 * Runs both requestServer forms against a simulated NAS on localhost and checks what was sent,
 * what came back and what the account pinned. The fixture gives each test a newly started NAS, a
 * log file and a signed-in account in the ConnectionManager singleton, which TearDown clears
 * again. Tests then read the response, the requests the NAS recorded, and the pools and signature
 * ConnectionManager holds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/lib/log/logger.h"
#include "lib/connection/connection-manager.h"
#include "recovery-service/connection/server-requester.h"
#include "testbed/support/nas-test-env.h"

namespace {

using testbed::NasBehaviour;

// m_env must start before the rest of SetUp, since the log path uses its folder and the account
// uses its port. The account begins with no ssl_signature, which the pinning tests depend on.
class ServerRequesterTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::NasAccountScript script;
        script.accounts.push_back({"admin", "s3cret", false, ""});
        PObject task;
        task["task_id"] = 7;
        task["name"] = "MacBook";
        script.device_tasks = PObject(PObject::array_type{task});
        script.alive = 30;
        ASSERT_TRUE(m_env.start(script));
        m_log = m_env.dir() + "/requester.log";
        // The temporary stream is destroyed, and so flushed and closed, at the end of this
        // statement, so the level file is complete before Logger::Initialize gets its path.
        std::ofstream(m_env.dir() + "/levels") << "server_requester=7\nproto_client_debug=7\n";
        ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, m_log, m_env.dir() + "/levels"), 0);

        ConnectionInfo info;
        info.server_name = "localhost";
        info.server_ip = "127.0.0.1";
        info.server_port = m_env.port();
        info.username = "admin";
        info.password = "s3cret";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
    }
    void TearDown() override {
        ConnectionManager::getInstance().clearConnectionInfo();
        Logger::Destroy();
    }
    std::string ReadLog() {
        std::ifstream in(m_log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string PinnedSignature() {
        ConnectionInfo info;
        ProxyInfo proxy;
        ConnectionManager::getInstance().getConnectionInfo(info, proxy);
        return info.ssl_signature;
    }

    testbed::NasTestEnv m_env;
    std::string m_log;
};

// The stale member planted in the response proves that it is cleared before the answer is filled
// in. The password check reads the log after the exchange, with the requester and protocol client
// levels set in SetUp.
TEST_F(ServerRequesterTest, RequestCarriesHeaderAndCredentials) {
    PObject request;
    request["action"] = "list_device_task";
    PObject response;
    response["stale"] = 1;
    ASSERT_EQ(requestServer(request, response, true, 10, ""), 0);
    const PObject& r = response;
    EXPECT_FALSE(r.hasMember("stale"));
    EXPECT_EQ(r["tasks"][0]["name"].asString(), "MacBook");

    const PObject seen = m_env.nas().requests().back().request;
    EXPECT_EQ(seen.getMembers(), (std::vector<std::string>{"action", "agent", "password", "username"}));
    EXPECT_EQ(seen["username"].asString(), "admin");
    EXPECT_EQ(seen["agent"]["version"]["build"].asString(), "5557");
    EXPECT_EQ(ReadLog().find("s3cret"), std::string::npos) << "no log line carries the password";
}

TEST_F(ServerRequesterTest, FirstUpgradePinsTheSignatureAndReplacesThePools) {
    EXPECT_TRUE(PinnedSignature().empty());
    // Holding this copy keeps the old pool alive, so the new pool cannot reuse its address and the
    // pointer comparison below stays meaningful.
    Connection before = ConnectionManager::getInstance().getEncryptedConnection();
    PObject request;
    request["action"] = "list_device_task";
    PObject response;
    ASSERT_EQ(requestServer(request, response, true, 10, ""), 0);
    std::string pinned = PinnedSignature();
    EXPECT_FALSE(pinned.empty());
    Connection after = ConnectionManager::getInstance().getEncryptedConnection();
    EXPECT_NE(before.getPool(), after.getPool());

    // A fresh channel to the same certificate leaves the account as it is.
    PObject again = request;
    ASSERT_EQ(requestServer(again, response, true, 10, ""), 0);
    EXPECT_EQ(PinnedSignature(), pinned);
    EXPECT_EQ(ConnectionManager::getInstance().getEncryptedConnection().getPool(), after.getPool());

    // A kept-alive channel makes no upgrade and changes nothing either.
    PObject third = request;
    ASSERT_EQ(requestServer(third, response, true, 10, ""), 0);
    EXPECT_EQ(ConnectionManager::getInstance().getEncryptedConnection().getPool(), after.getPool());
    // Two upgrades for three requests: the first sets the pin and replaces the pools, the second
    // opens a channel in the new pool, and the third reuses that channel.
    EXPECT_EQ(m_env.count("encrypt_channel"), 2u);
}

TEST_F(ServerRequesterTest, PlaintextNeverPins) {
    PObject request;
    request["action"] = "list_device_task";
    PObject response;
    ASSERT_EQ(requestServer(request, response, false, 10, ""), 0);
    EXPECT_TRUE(PinnedSignature().empty());
    EXPECT_EQ(m_env.count("encrypt_channel"), 0u);
}

// The wrong password is refused by the NAS inside a normal answer, so the return value stays 0 and
// only the error member shows the refusal.
TEST_F(ServerRequesterTest, NasRefusalIsASuccessfulExchange) {
    ConnectionInfo info;
    ProxyInfo proxy;
    ConnectionManager::getInstance().getConnectionInfo(info, proxy);
    info.password = "wrong";
    ConnectionManager::getInstance().setConnectionInfo(info, proxy);
    PObject request;
    request["action"] = "list_device_task";
    PObject response;
    ASSERT_EQ(requestServer(request, response, true, 10, ""), 0);
    EXPECT_EQ(static_cast<const PObject&>(response)["error"]["code"].asInt32(), 0x1002);
}

// The zero request count shows that the missing account is found before anything reaches the NAS.
TEST_F(ServerRequesterTest, NoAccountGivesMinusThree) {
    ConnectionManager::getInstance().clearConnectionInfo();
    PObject request;
    request["action"] = "list_device_task";
    PObject response;
    EXPECT_EQ(requestServer(request, response, true, 10, ""), -3);
    EXPECT_EQ(m_env.nas().requestCount(), 0u);
}

TEST_F(ServerRequesterTest, ReceiveFolderIsCreated) {
    std::string folder = m_env.dir() + "/recv/a/b";
    PObject request;
    request["action"] = "list_device_task";
    PObject response;
    ASSERT_EQ(requestServer(request, response, true, 10, folder), 0);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ServerRequesterTest, RetryingFormTable) {
    struct Case {
        const char* name;
        int busy_answers;  // answers with the retry code before a normal one
        int tries;
        int expected;
        bool error_left;
        size_t sends;
    };
    // In the second row two tries meet two busy answers, so the last busy answer stays in the
    // response with -1. In the last row -11 is not in the retry set {-51}, so one send ends with 0
    // and the error left for the caller.
    const Case cases[] = {
        {"succeeds on the third try", 2, 3, 0, false, 3},
        {"tries exhausted is a failure", 2, 2, -1, true, 2},
        {"no try sends nothing", 0, 0, -4, false, 0},
        {"other error code is returned at once", 0, 3, 0, true, 1},
    };
    for (const Case& c : cases) {
        m_env.nas().clearRequests();
        m_env.nas().on("probe", NasBehaviour::Value(PObject::map_type{}));
        for (int i = 0; i < c.busy_answers; ++i)
            m_env.nas().once("probe", NasBehaviour::Error(-51, "busy"));
        // The row is picked by the word "other" in its name, so renaming it changes what the NAS
        // answers.
        if (std::string(c.name).find("other") != std::string::npos) {
            m_env.nas().once("probe", NasBehaviour::Error(-11, "no such entry"));
        }
        PObject request;
        request["action"] = "probe";
        PObject response;
        EXPECT_EQ(requestServer(request, response, std::set<int>{-51}, c.tries, true, 10), c.expected) << c.name;
        EXPECT_EQ(static_cast<const PObject&>(response).hasMember("error"), c.error_left) << c.name;
        EXPECT_EQ(m_env.count("probe"), c.sends) << c.name;
    }
}

// Drop gives a transport failure; the count of 1 proves that the two remaining tries are not used.
TEST_F(ServerRequesterTest, RetryingFormReturnsTransportFailureAtOnce) {
    m_env.nas().on("probe", NasBehaviour::Drop());
    PObject request;
    request["action"] = "probe";
    PObject response;
    EXPECT_LT(requestServer(request, response, std::set<int>{-51}, 3, true, 10), 0);
    EXPECT_EQ(m_env.count("probe"), 1u);
}

}  // namespace
