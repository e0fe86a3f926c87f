// "auth_account" against the simulated NAS, in process: the NAS's build
// number decides whether the NAS is new enough, and a build that is missing
// or not a number is answered as too old instead of ending the daemon.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/connection/connection-manager.h"
#include "service-handlers/service-handlers.h"
#include "testbed/support/nas-test-env.h"

namespace {

using testbed::NasBehaviour;

constexpr int64_t kTooOld = 0x5002;  // client code of the NAS's 0x4002

// The handler under test works on the shared ConnectionManager, so an account left there by one
// test would be visible to the next; TearDown clears it.
class AuthAccountBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::NasAccountScript script;
        // Must match the username and password in signIn(), so that the build number is the only
        // thing that decides the outcome.
        script.accounts.push_back({"admin", "pw", false, ""});
        ASSERT_TRUE(m_env.start(script));
    }
    void TearDown() override { ConnectionManager::getInstance().clearConnectionInfo(); }

    PObject signIn() {
        PObject request;
        request["action"] = "auth_account";
        request["server_ip"] = "127.0.0.1:" + std::to_string(m_env.port());
        request["username"] = "admin";
        request["password"] = "pw";
        request["otp"] = "";
        request["ssl_allow_untrust"] = false;
        return request;
    }

    testbed::NasTestEnv m_env;
};

TEST_F(AuthAccountBuildTest, BuildNumberTable) {
    struct Case {
        const char* name;
        std::optional<std::string> build;  // nullopt: the answer has no "server" at all
        int64_t error_code;                // 0: signed in
    };
    // The limit lies between 4496 and 4497 and applies to the build modulo 10000: 14497 gives 4497
    // and passes, while 20001 gives 1 and is too old. The last row is larger than a 64-bit integer
    // can hold, so converting it has to fail without ending the process.
    const Case cases[] = {
        {"current build", std::string("5557"), 0},
        {"first build that is new enough", std::string("4497"), 0},
        {"last build that is too old", std::string("4496"), kTooOld},
        {"reduced modulo 10000", std::string("14497"), 0},
        {"reduced modulo 10000 to too old", std::string("20001"), kTooOld},
        {"no server information", std::nullopt, kTooOld},
        {"empty build", std::string(""), kTooOld},
        {"build that is not a number", std::string("abc"), kTooOld},
        {"build beyond 64 bits", std::string("99999999999999999999"), kTooOld},
    };
    for (const Case& c : cases) {
        PObject info;
        info["mh_id"] = "MH-SIM-0001";
        // Without a build the "server" member is never created, which differs from an empty build
        // text.
        if (c.build) {
            info["server"]["package_version"]["build"] = *c.build;
        }
        // Sets the simulated NAS's answer for this row before the sign-in asks for it.
        m_env.nas().on("query_server_info", NasBehaviour::Value(info));
        // Drops the account of the previous row; otherwise its mh_id could satisfy the check below
        // even if this sign-in stored nothing.
        ConnectionManager::getInstance().clearConnectionInfo();

        ServiceAuthAccountHandler handler;
        PObject response;
        const int rc = handler.handle(signIn(), response);
        const PObject& r = response;
        if (c.error_code == 0) {
            EXPECT_EQ(rc, 0) << c.name << ": " << r.toString();
            EXPECT_FALSE(r.hasMember("error_code")) << c.name << ": " << r.toString();
            ConnectionInfo account;
            ProxyInfo proxy;
            ConnectionManager::getInstance().getConnectionInfo(account, proxy);
            EXPECT_EQ(account.mh_id, "MH-SIM-0001") << c.name;
        } else {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(r["error_code"].asInt64(), c.error_code) << c.name << ": " << r.toString();
        }
    }
}

}  // namespace
