// The wizard's core against the recovery-daemon that exists today (started
// under a private root with the simulated Mac): the start-up question, the
// controller's requests through the hub, and a sign-in whose NAS is not there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/ipc/ipc.h"
#include "recovery-mac/client/daemon-client.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/wizard/client-manager.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-service/tests/daemon-harness.h"
#include "tests/wizard-test-support.h"

namespace {

using daemontest::DaemonHarness;
using daemontest::unusedPort;

// Gives each test a daemon of its own and points this process at that daemon's root through
// STOWMERE_ROOT, so the wizard's code and the daemon work on the same private tree.
class WizardWithRealDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        wizardtest::app();
        ASSERT_TRUE(daemon.ok());
        ASSERT_TRUE(daemon.start()) << daemon.stderrText();
        // The earlier value is kept for TearDown. An empty oldRoot stands for a variable that was
        // not set, and is then unset again instead of being set to an empty text.
        if (const char* old = std::getenv("STOWMERE_ROOT")) oldRoot = old;
        setenv("STOWMERE_ROOT", daemon.root().c_str(), 1);
        logPath = daemon.root() + "/wizard.log";
        // The log goes into a file under the daemon's root so that a test can read back what the
        // wizard wrote.
        wizard::Logger::Initialize(wizard::Logger::TYPE_FILE, logPath, "", 50, 1);
    }
    void TearDown() override {
        // The logger leaves the file first, as that file lies under the root of the daemon about
        // to be stopped.
        wizard::Logger::Initialize(wizard::Logger::TYPE_STDERR, "", "", 50, 0);
        if (oldRoot.empty()) {
            unsetenv("STOWMERE_ROOT");
        } else {
            setenv("STOWMERE_ROOT", oldRoot.c_str(), 1);
        }
        daemon.stop();
    }
    DaemonHarness daemon;
    std::string oldRoot;
    std::string logPath;
};

// Asks in two ways: the system information through ClientManager, the layout and the status by
// queryService() directly. One request object serves both direct questions, with its action
// overwritten in between.
TEST_F(WizardWithRealDaemon, SystemInfoLocalLayoutAndStatus) {
    ClientManager manager;
    PObject info;
    ASSERT_EQ(manager.getSystemInfo(info), 0);
    EXPECT_EQ(info["device"]["os"].asUInt64(), 5u);
    EXPECT_EQ(info["device"]["arch"].asString(), "x64");

    PObject request;
    request["action"] = "get_volume_info";
    PObject layout;
    ASSERT_EQ(queryService(request, layout), 0);
    EXPECT_FALSE(layout["local_layout_str"].asString().empty()) << layout.toString();

    request["action"] = "get_recovery_status";
    PObject status;
    ASSERT_EQ(queryService(request, status), 0);
    // An answer without error_code is a good one. Nothing has started a restore on this fresh
    // daemon, so recovering must be false.
    EXPECT_FALSE(status.hasMember("error_code"));
    EXPECT_FALSE(status["recovering"].asBool());
}

TEST_F(WizardWithRealDaemon, HubRequestsReachTheDaemonAndAnswersComeBack) {
    ClientManager manager;
    manager.startApplication();
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // Receiver of the connections below. The lambdas hold references to locals, and the hub is not
    // owned by the test, so the connections have to end with this object.
    QObject context;
    std::vector<std::pair<std::string, uint64_t>> results;
    PObject fda;
    // This signal brings a reply and no code, so a 0 is recorded just to keep the place in the
    // order of arrival.
    QObject::connect(hub, &GlobalConnecter::sigCheckFullDiskAccessDone, &context, [&](const PObject& reply) {
        fda = reply;
        results.emplace_back("fda", 0);
    });
    QObject::connect(hub, &GlobalConnecter::sigAuthAccountDone, &context,
                     [&](uint64_t code, const PObject&) { results.emplace_back("auth", code); });
    QObject::connect(hub, &GlobalConnecter::sigStopRecoveryDone, &context,
                     [&](uint64_t code) { results.emplace_back("stop", code); });

    // The three requests go out without waiting for one another. The checks by index below
    // therefore also demand that the answers come back in the order of sending: fda, auth, stop.
    emit hub->sigCheckFullDiskAccess();
    ConnectionInfo account;
    account.server_ip = "127.0.0.1:" + std::to_string(unusedPort());
    account.username = "admin";
    account.password = "pw-real-1";
    emit hub->sigAuthAccount(account, ProxyInfo(), QString());
    emit hub->sigStopRecovery();
    ASSERT_TRUE(wizardtest::waitUntil([&] { return results.size() >= 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(results[0].first, "fda");
    EXPECT_TRUE(fda["device"].hasMember("fda_status"));
    EXPECT_EQ(results[1].first, "auth");
    EXPECT_EQ(results[1].second, 0x3000u);  // nothing answers at that address
    EXPECT_EQ(results[2].first, "stop");
    EXPECT_EQ(results[2].second, 1u);
    // The password went through the sign-in above, so the wizard's log is searched to see that it
    // was not written there.
    EXPECT_EQ(wizardtest::readFile(logPath).find("pw-real-1"), std::string::npos);
}

}  // namespace
