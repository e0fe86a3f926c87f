#include <gtest/gtest.h>

#include "lib/connection/connection.h"
#include "lib/connection/protocol-builder.h"
#include "lib/connection/protocol-client.h"
#include "testbed/nas/accounts/nas-test-env.h"

namespace {

class NasAccountActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::NasAccountScript script;
        script.accounts.push_back({"admin", "pw", false, ""});
        script.accounts.push_back({"secure", "pw2", true, "123456"});
        PObject version;
        version["version_id"] = 3;
        script.versions[7] = PObject(PObject::array_type{version});
        script.alive = 15;
        ASSERT_TRUE(env_.start(script));
    }

    PObject Exchange(PObject request) {
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = env_.port();
        Connection conn(info, ProxyInfo(), true, 1);
        PStream stream;
        ProtocolClient client(&stream, conn);
        ProtocolFactory().BuildProtocol(request);
        PObject response;
        EXPECT_EQ(client.Request(request, response, 10), 0);
        return response;
    }

    static PObject SignIn(const std::string &user, const std::string &password, const std::string &otp) {
        PObject request;
        request["action"] = "auth_account";
        request["from_recovery"] = true;
        request["username"] = user;
        request["password"] = password;
        request["otp"] = otp;
        return request;
    }

    testbed::NasTestEnv env_;
};

TEST_F(NasAccountActionsTest, ServerInfoCarriesIdBuildAndAlive) {
    PObject request;
    request["action"] = "query_server_info";
    PObject answer = Exchange(request);
    const PObject &a = answer;
    EXPECT_EQ(a["mh_id"].asString(), "MH-SIM-0001");
    EXPECT_EQ(a["server"]["package_version"]["build"].asString(), "5557");
    EXPECT_EQ(a["alive"].asUInt64(), 15u);
}

TEST_F(NasAccountActionsTest, SignInTable) {
    struct Case {
        const char *name;
        const char *user, *password, *otp;
        int64_t error;  // 0: signed in
    };
    const Case cases[] = {
        {"right password", "admin", "pw", "", 0},
        {"wrong password", "admin", "nope", "", -13},
        {"unknown user", "ghost", "pw", "", -13},
        {"two-step code required", "secure", "pw2", "", -37},
        {"wrong two-step code", "secure", "pw2", "000000", -39},
        {"two-step code accepted", "secure", "pw2", "123456", 0},
    };
    for (const Case &c : cases) {
        PObject answer = Exchange(SignIn(c.user, c.password, c.otp));
        const PObject &a = answer;
        if (c.error == 0) {
            EXPECT_FALSE(a.hasMember("error")) << c.name << answer.toString();
            EXPECT_TRUE(a["success"].asBool()) << c.name;
        } else {
            EXPECT_EQ(a["error"]["code"].asInt64(), c.error) << c.name;
        }
    }
}

TEST_F(NasAccountActionsTest, ListingsNeedCredentials) {
    PObject tasks;
    tasks["action"] = "list_device_task";
    tasks["username"] = "admin";
    tasks["password"] = "pw";
    EXPECT_TRUE(static_cast<const PObject &>(Exchange(tasks))["tasks"].isArray());
    tasks["password"] = "bad";
    EXPECT_EQ(static_cast<const PObject &>(Exchange(tasks))["error"]["code"].asInt64(), -13);

    PObject versions;
    versions["action"] = "list_task_version";
    versions["username"] = "admin";
    versions["password"] = "pw";
    versions["task_id"] = 7;
    EXPECT_EQ(static_cast<const PObject &>(Exchange(versions))["versions"][0]["version_id"].asUInt64(), 3u);
    versions["task_id"] = 8;
    EXPECT_EQ(static_cast<const PObject &>(Exchange(versions))["error"]["code"].asInt64(), -11);
}

}  // namespace
