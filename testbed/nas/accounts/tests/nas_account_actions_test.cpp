/*
 * Tests the account answers on three levels. NasAccountActionsTest sends requests over a real
 * connection to a NAS started on the local host, which also covers the registration of the
 * behaviours. The NasAccountAnswers tests call the answer functions directly with the script from
 * VersionScript, and so need no server. ScenarioFileTest writes JSON files to a temporary folder,
 * loads them and passes one loaded script on to the answer functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/connection/connection.h"
#include "lib/connection/protocol-builder.h"
#include "lib/connection/protocol-client.h"
#include "lib/protocol/object-reader.h"
#include "testbed/support/nas-test-env.h"
#include "testbed/support/temp-root.h"

namespace {

// Each test gets a fresh fixture and thus its own NAS, started with the script built in SetUp.
class NasAccountActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::NasAccountScript script;
        script.accounts.push_back({"admin", "pw", false, ""});
        // The only account with a two-step code; "admin" above signs in with the password alone.
        script.accounts.push_back({"secure", "pw2", true, "123456"});
        PObject version;
        version["version_id"] = 3;
        script.versions[7] = PObject(PObject::array_type{version});
        // running_task_id stays at its default 0, so no "image_restore" behaviour is installed;
        // the last test of this fixture depends on that.
        script.alive = 15;
        ASSERT_TRUE(m_env.start(script));
    }

    // Takes the request by value: BuildProtocol works on the copy, so a test can change one field
    // of its own object and send it again. Every call opens a new connection, so no sign-in
    // carries over from one request to the next.
    PObject Exchange(PObject request) {
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = m_env.port();
        Connection conn(info, ProxyInfo(), true, 1);
        PStream stream;
        ProtocolClient client(&stream, conn);
        ProtocolFactory().BuildProtocol(request);
        PObject response;
        // Checks only that the exchange itself worked. An error answer from the NAS also counts as
        // a completed request, and the tests look into the response for it.
        EXPECT_EQ(client.Request(request, response, 10), 0);
        return response;
    }

    static PObject SignIn(const std::string& user, const std::string& password, const std::string& otp) {
        PObject request;
        request["action"] = "auth_account";
        request["from_recovery"] = true;
        request["username"] = user;
        request["password"] = password;
        request["otp"] = otp;
        return request;
    }

    testbed::NasTestEnv m_env;
};

// The request carries no user name or password, which this action alone does not ask for. The id
// and build expected are the defaults of NasAccountScript.
TEST_F(NasAccountActionsTest, ServerInfoCarriesIdBuildAndAlive) {
    PObject request;
    request["action"] = "query_server_info";
    PObject answer = Exchange(request);
    const PObject& a = answer;
    EXPECT_EQ(a["mh_id"].asString(), "MH-SIM-0001");
    EXPECT_EQ(a["server"]["package_version"]["build"].asString(), "5557");
    EXPECT_EQ(a["alive"].asUInt64(), 15u);
}

// The codes are written as numbers rather than taken from NasAccountScript, so a changed constant
// there makes this test fail.
TEST_F(NasAccountActionsTest, SignInTable) {
    struct Case {
        const char* name;
        const char *user, *password, *otp;
        int64_t error;  // 0: signed in
    };
    const Case cases[] = {
        {"right password", "admin", "pw", "", 0},
        {"wrong password", "admin", "nope", "", 0x1002},
        {"unknown user", "ghost", "pw", "", 0x1002},
        {"two-step code required", "secure", "pw2", "", 0x1005},
        {"wrong two-step code", "secure", "pw2", "000000", 0x1006},
        {"two-step code accepted", "secure", "pw2", "123456", 0},
    };
    for (const Case& c : cases) {
        PObject answer = Exchange(SignIn(c.user, c.password, c.otp));
        const PObject& a = answer;
        if (c.error == 0) {
            // The absence of "error" is checked as well as "success", and the whole answer is
            // printed when it fails.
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
    // The cast picks the const operator[], which only reads. The temporary answer lives until the
    // end of the full statement, so indexing into it here is valid.
    EXPECT_TRUE(static_cast<const PObject&>(Exchange(tasks))["tasks"].isArray());
    tasks["password"] = "bad";
    EXPECT_EQ(static_cast<const PObject&>(Exchange(tasks))["error"]["code"].asInt64(), 0x1002);

    PObject versions;
    versions["action"] = "list_task_version";
    versions["username"] = "admin";
    versions["password"] = "pw";
    versions["task_id"] = 7;
    EXPECT_EQ(static_cast<const PObject&>(Exchange(versions))["versions"][0]["version_id"].asUInt64(), 3u);
    // The script knows only task 7. The credentials are still right, so the error comes from the
    // task lookup and not from the sign-in.
    versions["task_id"] = 8;
    EXPECT_EQ(static_cast<const PObject&>(Exchange(versions))["error"]["code"].asInt64(), -11);
}

TEST_F(NasAccountActionsTest, ImageRestoreIsLeftUnscriptedWithoutARunningTaskId) {
    PObject request;
    request["action"] = "image_restore";
    request["username"] = "admin";
    request["password"] = "pw";
    const PObject answer = Exchange(request);
    // The credentials are those of a known account, so the error stems from the missing behaviour.
    EXPECT_TRUE(answer.hasMember("error")) << answer.toString();
    EXPECT_FALSE(answer.hasMember("running_task_id"));
}

// A script with three versions of task 1, two of them with a device description.
testbed::NasAccountScript VersionScript() {
    testbed::NasAccountScript script;
    script.accounts.push_back({"admin", "pw", false, ""});
    PObject::array_type versions;
    // Listed from the highest id down, so the tests can see that the answer keeps the script's
    // order and does not sort. The start times follow the ids: 103 gives 1700000103.
    for (uint64_t id : {103u, 102u, 101u}) {
        PObject v;
        v["version_id"] = id;
        v["time_start"] = 1700000000 + id;
        versions.push_back(v);
    }
    script.versions[1] = PObject(versions);
    // Version 102 gets no description on purpose, to show that such a version is listed without an
    // entry in "device_specs".
    script.device_specs[103] = R"({"device_spec":{"mac_os_ver":"14.2.1"}})";
    script.device_specs[101] = R"({"device_spec":{"mac_os_ver":"13.4"}})";
    // Differs from both the default 0 and the 5001 of loaded scenarios, so a test that finds 77
    // knows it came from this script.
    script.running_task_id = 77;
    return script;
}

// Matches the "admin" account that both VersionScript and the scenario of the loading test
// contain. It sets no "otp", which the latter uses to provoke the demand for a code.
PObject Credentials(const std::string& action) {
    PObject request;
    request["action"] = action;
    request["username"] = "admin";
    request["password"] = "pw";
    return request;
}

// Builds the string from pointer and length, so it does not rely on a terminating zero in the
// buffer.
std::string BufferText(const PObject& buffer) {
    return std::string(buffer.asBuffer().data(), buffer.asBuffer().size());
}

TEST(NasAccountAnswers, VersionsCarryTotalAndTheirDeviceDescriptions) {
    const testbed::NasAccountScript script = VersionScript();
    PObject request = Credentials("list_task_version");
    // No "filter" is set, so all three versions are expected back.
    request["task_id"] = 1;
    const PObject answer = testbed::ListTaskVersionAnswer(script, request);
    EXPECT_EQ(answer["total"].asUInt64(), 3u);
    ASSERT_EQ(answer["versions"].asArray().size(), 3u);
    EXPECT_EQ(answer["versions"][0]["version_id"].asUInt64(), 103u);
    ASSERT_TRUE(answer["device_specs"].isMap());
    EXPECT_EQ(answer["device_specs"].asMap().size(), 2u);
    ASSERT_TRUE(answer["device_specs"]["103"].isBuffer());
    // The text must come through byte for byte, since this script holds it directly and no JSON is
    // rewritten on the way.
    EXPECT_EQ(BufferText(answer["device_specs"]["103"]), script.device_specs.at(103));
    EXPECT_EQ(BufferText(answer["device_specs"]["101"]), script.device_specs.at(101));
    EXPECT_FALSE(answer["device_specs"].hasMember("102"));
}

// "total" has to stay 3 for each batch, as it counts the task's versions and not those returned.
// For offset 2 and limit 2 only one version is left, so the batch is {101}.
TEST(NasAccountAnswers, FilterSelectsOneBatchOfVersions) {
    const testbed::NasAccountScript script = VersionScript();
    struct Case {
        uint64_t offset, limit;
        std::vector<uint64_t> ids;
    };
    const Case cases[] = {
        {0, 2, {103, 102}},
        {2, 2, {101}},
        {1, 0, {102, 101}},  // no limit: the rest
        {5, 100, {}},        // past the end: an empty batch
    };
    for (const Case& c : cases) {
        PObject request = Credentials("list_task_version");
        request["task_id"] = 1;
        request["filter"]["offset"] = c.offset;
        request["filter"]["limit"] = c.limit;
        const PObject answer = testbed::ListTaskVersionAnswer(script, request);
        EXPECT_EQ(answer["total"].asUInt64(), 3u) << c.offset;
        std::vector<uint64_t> ids;
        for (const PObject& v : answer["versions"].asArray())
            ids.push_back(v["version_id"].asUInt64());
        // Compares the order as well as the content.
        EXPECT_EQ(ids, c.ids) << c.offset << "/" << c.limit;
        // Only the descriptions of the batch's versions travel.
        for (const auto& [key, spec] : answer["device_specs"].asMap()) {
            // The map's keys are the version ids as decimal text, hence the conversion. For the
            // batch {102, 101} only 101 has a description; for the empty batch the loop body does
            // not run.
            EXPECT_NE(std::find(ids.begin(), ids.end(), std::stoull(key)), ids.end()) << key;
        }
    }
}

// The start request has no "subaction" and gets the task id; the report names one and gets an
// empty map.
TEST(NasAccountAnswers, ImageRestoreStartsATaskAndAcknowledgesItsSubactions) {
    const testbed::NasAccountScript script = VersionScript();
    PObject start = Credentials("image_restore");
    start["task_id"] = 1;
    EXPECT_EQ(testbed::ImageRestoreAnswer(script, start)["running_task_id"].asUInt64(), 77u);

    PObject report = Credentials("image_restore");
    report["subaction"] = "check_complete";
    const PObject ack = testbed::ImageRestoreAnswer(script, report);
    // Tells an empty map from a null answer, which would also lack both keys checked below.
    EXPECT_TRUE(ack.isMap());
    EXPECT_FALSE(ack.hasMember("running_task_id"));
    EXPECT_FALSE(ack.hasMember("error"));

    // Reuses the start request with only the password changed, to show that a restore is refused
    // before any task id is given out.
    start["password"] = "wrong";
    EXPECT_EQ(testbed::ImageRestoreAnswer(script, start)["error"]["code"].asInt64(), 0x1002);
}

// Gives each test a temporary folder of its own for scenario files.
class ScenarioFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist before its path is used; a fatal failure here keeps the test body
        // from running.
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
    }

    // Every call writes the same file name and replaces the earlier text, so only the latest
    // scenario exists at a time. The stream is a temporary that closes at the end of its
    // statement, so the file is complete when the path is returned.
    std::string Write(const std::string& text) {
        const std::string path = m_dir + "/scenario.json";
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    testbed::TempRoot m_tmp{"nas-scenario-test"};
    std::string m_dir;
};

TEST_F(ScenarioFileTest, LoadsAccountsTasksVersionsAndDeviceDescriptions) {
    const std::string path = Write(R"({
        "server_id": "MH-X", "build": "6000", "alive": 20,
        "accounts": [{"username": "admin", "password": "pw", "otp": "246810"},
                     {"username": "plain", "password": "pw2"}],
        "device_tasks": [{"task_id": 1, "task_name": "Studio", "enable_encrypt_transfer": true}],
        "versions": {"1": [{"version_id": 101, "time_start": 1765843200}]},
        "device_specs": {"101": {"device_spec": {"mac_os_ver": "14.2.1"}}}})");
    testbed::NasAccountScript script;
    std::string error;
    ASSERT_TRUE(testbed::LoadAccountScript(path, script, error)) << error;
    EXPECT_EQ(script.server_id, "MH-X");
    EXPECT_EQ(script.build, "6000");
    EXPECT_EQ(script.alive, 20u);
    // The file has no "running_task_id", so the loader's own default applies and not the struct's
    // 0.
    EXPECT_EQ(script.running_task_id, 5001u);
    ASSERT_EQ(script.accounts.size(), 2u);
    EXPECT_TRUE(script.accounts[0].otp_required);
    EXPECT_EQ(script.accounts[0].otp, "246810");
    // The second account has no "otp" member, which turns the two-step code off.
    EXPECT_FALSE(script.accounts[1].otp_required);
    EXPECT_EQ(script.device_tasks[0]["task_name"].asString(), "Studio");
    EXPECT_TRUE(script.device_tasks[0]["enable_encrypt_transfer"].asBool());
    // Has to come before the index below: operator[] on the std::map would insert an empty entry
    // for a missing task.
    ASSERT_EQ(script.versions.count(1), 1u);
    EXPECT_EQ(script.versions[1][0]["version_id"].asUInt64(), 101u);

    PObject request = Credentials("list_task_version");
    request["task_id"] = 1;
    const PObject answer = testbed::ListTaskVersionAnswer(script, request);
    PObject spec;
    // The loader rewrites descriptions as compact JSON, so the test parses the buffer and compares
    // a field instead of the file's text.
    ASSERT_TRUE(ObjectReader::fromString(BufferText(answer["device_specs"]["101"]), spec));
    EXPECT_EQ(spec["device_spec"]["mac_os_ver"].asString(), "14.2.1");

    PObject signIn = Credentials("auth_account");
    // The password is right but no code is sent, so the code is asked for; the same request with
    // the code added then signs in.
    EXPECT_EQ(testbed::AuthAccountAnswer(script, signIn)["error"]["code"].asInt64(), 0x1005);
    signIn["otp"] = "246810";
    EXPECT_TRUE(testbed::AuthAccountAnswer(script, signIn)["success"].asBool());
}

TEST_F(ScenarioFileTest, TheDemoScenarioLoads) {
    const char* src = getenv("TARV_SOURCE_DIR");
    // The scenario lies in the source tree, whose place is known only from this variable; without
    // it the test is skipped, not failed.
    if (src == nullptr) GTEST_SKIP() << "TARV_SOURCE_DIR not set";
    testbed::NasAccountScript script;
    std::string error;
    ASSERT_TRUE(testbed::LoadAccountScript(std::string(src) + "/testbed/demo/nas-scenario.json", script, error))
        << error;
    // Checks only that the main sections hold something, so the demo's content can change without
    // touching this test.
    EXPECT_FALSE(script.accounts.empty());
    EXPECT_FALSE(script.versions.empty());
    EXPECT_FALSE(script.device_specs.empty());
}

// Each text has one mistake, so its refusal can be put down to that rule. "[1, 2]" is valid JSON
// but no object, "one" and "-1" fail the digits-only rule for keys, and -5 is not unsigned.
TEST_F(ScenarioFileTest, BadScenariosAreRefusedWithAReasonAndLeaveTheScriptAlone) {
    const char* bad[] = {
        "",
        "[1, 2]",
        R"({"accounts": {"username": "a"}})",
        R"({"accounts": [{"password": "pw"}]})",
        R"({"accounts": [{"username": "a", "password": "pw", "otp": 5}]})",
        R"({"device_tasks": {"task_id": 1}})",
        R"({"versions": {"one": []}})",
        R"({"versions": {"1": {"version_id": 3}}})",
        R"({"device_specs": {"101": "text"}})",
        R"({"device_specs": {"-1": {}}})",
        R"({"alive": -5})",
        R"({"running_task_id": "x"})",
    };
    for (const char* text : bad) {
        testbed::NasAccountScript script;
        // A mark that differs from the default server id: a refused load that had still replaced
        // the script would show "MH-SIM-0001" here.
        script.server_id = "unchanged";
        std::string error;
        EXPECT_FALSE(testbed::LoadAccountScript(Write(text), script, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(script.server_id, "unchanged") << text;
    }
    testbed::NasAccountScript script;
    std::string error;
    EXPECT_FALSE(testbed::LoadAccountScript(m_dir + "/missing.json", script, error));
    // For a file that cannot be opened, the reason has to name the path.
    EXPECT_NE(error.find("missing.json"), std::string::npos);
}

}  // namespace
