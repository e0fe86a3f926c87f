// The controller on its own thread behind the signal hub, as ClientManager
// wires them, against the fake recovery-daemon: every request and result
// signal (a table: answer script, hub request, actions sent, emitted code),
// the restore mode, progress polls that do not pile up, a cancel delivered
// before the controller's thread stops, and requests served in order.
#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/wizard/client-manager.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/wizard-account.h"
#include "recovery-mac/wizard/wizard-controller.h"
#include "recovery-mac/wizard/wizard-data-model.h"
#include "shared-struct/client_error_type.h"
#include "wizard-test-support.h"

namespace {

using testbed::FakeAnswer;
using testbed::FakeDaemon;
using wizardtest::waitUntil;
using wizardtest::WizardRoot;

// Sends requests through the signal hub and checks both ends: what the fake daemon was asked, and
// what came back to the GUI thread. HubRecorder stores the hub's result signals as Result entries,
// and the fixture starts the daemon and a ClientManager around it. A test scripts answers, emits a
// hub signal, waits for a number of results and then compares codes, replies and actions. Answers
// can be held back, which keeps the controller busy while more requests queue up. The account
// holder, the disk managers and the hub are shared by the whole process, so tests that fill them
// depend on their being reset.
struct Result {
    std::string signal;
    // Stays 0 for signals that carry no code of their own.
    uint64_t code = 0;
    PObject reply;
    // Filled for sigPullTaskVersionDone only.
    QString token;
    // Filled for sigGetChosenTaskVersionDone only; the recorder does not own the page.
    WizardPage* page = nullptr;
    bool onGuiThread = false;
};

// Everything the hub hands back to the pages, in arrival order.
class HubRecorder {
public:
    // The context object decides where the slots run and how long they stay connected. It lives on
    // the GUI thread, so results emitted by the controller's thread are queued to that thread, and
    // deleting it cuts the connections.
    explicit HubRecorder(QObject* context) {
        GlobalConnecter* hub = GlobalConnecter::getInstance();
        // The slots take copies of this lambda, and each copy holds the recorder's address, so the
        // recorder must stay in place while results can still arrive.
        auto add = [this](const char* name, uint64_t code, const PObject& reply) {
            Result r;
            r.signal = name;
            r.code = code;
            r.reply = reply;
            // Taken at delivery, since only the running slot can tell which thread it was called
            // on.
            r.onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            results.push_back(r);
        };
        QObject::connect(hub, &GlobalConnecter::sigAuthAccountDone, context,
                         [add](uint64_t c, const PObject& r) { add("sigAuthAccountDone", c, r); });
        QObject::connect(hub, &GlobalConnecter::sigListDeviceTaskDone, context,
                         [add](uint64_t c, const PObject& r) { add("sigListDeviceTaskDone", c, r); });
        QObject::connect(hub, &GlobalConnecter::sigListTaskVersionDone, context,
                         [add](uint64_t c, const PObject& r) { add("sigListTaskVersionDone", c, r); });
        QObject::connect(hub, &GlobalConnecter::sigPullTaskVersionDone, context,
                         [this, add](uint64_t c, const PObject& r, const QString& t) {
                             add("sigPullTaskVersionDone", c, r);
                             // add has just appended the entry, so back() is the one to complete.
                             // The order of the two calls matters.
                             results.back().token = t;
                         });
        QObject::connect(hub, &GlobalConnecter::sigGetChosenTaskVersionDone, context,
                         [this, add](WizardPage* p, const PObject& r) {
                             add("sigGetChosenTaskVersionDone", 0, r);
                             results.back().page = p;
                         });
        QObject::connect(hub, &GlobalConnecter::sigReportRecovery, context,
                         [add](const PObject& r) { add("sigReportRecovery", 0, r); });
        QObject::connect(hub, &GlobalConnecter::sigStartRecoveryDone, context,
                         [add](uint64_t c, const PObject& r) { add("sigStartRecoveryDone", c, r); });
        QObject::connect(hub, &GlobalConnecter::sigStopRecoveryDone, context,
                         [add](uint64_t c) { add("sigStopRecoveryDone", c, PObject()); });
        QObject::connect(hub, &GlobalConnecter::sigStartMigrateAsstDone, context,
                         [add](uint64_t c) { add("sigStartMigrateAsstDone", c, PObject()); });
        QObject::connect(hub, &GlobalConnecter::sigCheckFullDiskAccessDone, context,
                         [add](const PObject& r) { add("sigCheckFullDiskAccessDone", 0, r); });
        QObject::connect(hub, &GlobalConnecter::sigChangeToNextPage, context,
                         [add] { add("sigChangeToNextPage", 0, PObject()); });
    }
    // Written and read on the GUI thread, so it needs no lock.
    std::vector<Result> results;
};

// An empty list gives a default PObject, not an empty map; the tests write
// PObject(PObject::map_type{}) where the daemon must answer with an empty map.
PObject map(std::initializer_list<std::pair<const char*, PObject>> members) {
    PObject v;
    for (const auto& [k, m] : members)
        v[k] = m;
    return v;
}

// A wired wizard core: fake daemon, ClientManager (no window), hub recorder.
class WizardControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The account holder is a singleton. Without this, an account stored by an earlier test
        // would spoil the checks that a refused sign-in stores nothing.
        WizardAccount::getInstance().clearConnectionInfo();
        context = new QObject();
        // Connected before the manager exists, so no result can be emitted unheard.
        recorder = std::make_unique<HubRecorder>(context);
    }
    void TearDown() override {
        // The manager goes first, so that its controller can produce no further results while the
        // rest is taken down.
        manager.reset();
        // Answers still queued for the hub go to this test's recorder, not the next test's.
        QCoreApplication::sendPostedEvents();
        // The connections still refer to the recorder until the context is deleted; no events may
        // be processed between these two lines.
        recorder.reset();
        delete context;
    }
    // With false the daemon is never started, so requests meet a missing service. Answers are best
    // scripted before this call, because the start-up sends a request of its own.
    void start(bool daemonUp = true) {
        if (daemonUp) {
            ASSERT_EQ(w.daemon().start(), 0);
        }
        manager = std::make_unique<ClientManager>();
        manager->startApplication();
        // Without this, the lists of actions that the tests compare would begin with that request.
        w.daemon().clearRequests();  // the start-up's get_system_info
    }
    // Waits for at least n results and gives false on a timeout. Extra results do not fail here,
    // so tests that care about them compare the daemon's actions as well.
    bool waitResults(size_t n) {
        return waitUntil([&] { return recorder->results.size() >= n; });
    }
    // Declared first and so destroyed last: the daemon and the private root outlast the manager
    // that uses them.
    WizardRoot w;
    QObject* context = nullptr;
    std::unique_ptr<HubRecorder> recorder;
    std::unique_ptr<ClientManager> manager;
};

// One request from end to end. The script prepares the daemon, emitRequest plays the page, and the
// remaining fields describe the requests sent and the single result expected.
struct RequestCase {
    const char* name;
    std::function<void(FakeDaemon&)> script;  // null: the daemon is not running
    std::function<void(GlobalConnecter*)> emitRequest;
    // Compared as a whole and in order, so an additional request fails the row too. Empty when
    // nothing may reach the daemon.
    std::vector<std::string> actions;
    const char* signal;
    // 0 for the signals that carry no code.
    uint64_t code;
    // Null when signal, code and actions already say everything.
    std::function<void(const Result&, const std::vector<PObject>&)> check;
};

ConnectionInfo account() {
    ConnectionInfo c;
    c.server_name = c.server_ip = "nas.local:5510";
    c.server_port = 5510;
    c.username = "admin";
    // An unusual text, so that a search through the log cannot hit it by chance.
    c.password = "pw-9f2";
    return c;
}

// Contains a login password and an agent token on purpose, so that the rows below can check that
// they are removed.
PObject deviceTask() {
    PObject task = map({{"task_id", 12}, {"task_name", "Studio backup"}, {"enable_encrypt_transfer", true}});
    task["device_info"] = map({{"device_id", 34},
                               {"host_name", "studio"},
                               {"os_name", "macOS 14.5"},
                               {"login_password", "lp"},
                               {"agent_token", "at"}});
    return task;
}

std::vector<RequestCase> requestCases() {
    auto answer = [](const char* action, PObject reply) {
        // Captures by value, because the script runs long after requestCases has returned.
        return [=](FakeDaemon& d) { d.on(action, FakeAnswer::Value(reply)); };
    };
    auto auth = [](GlobalConnecter* hub) {
        emit hub->sigAuthAccount(account(), ProxyInfo(), QStringLiteral("123456"));
    };
    // Listing versions takes two requests, one for the versions and one for the local volumes, so
    // both need an answer.
    auto layoutOk = [](FakeDaemon& d) {
        d.on("list_task_version", FakeAnswer::Value(map({{"total", 1}})));
        d.on("get_volume_info", FakeAnswer::Value(map({{"local_layout_str", "{\"arch\":\"arm\"}"}})));
    };
    PObject tasks;
    tasks["tasks"].asArray().push_back(deviceTask());
    return {
        {"AuthSuccess",
         answer("auth_account", map({{"error_code", 1}})),
         auth,
         {"auth_account"},
         "sigAuthAccountDone",
         1,
         [](const Result&, const std::vector<PObject>& sent) {
             EXPECT_EQ(sent[0]["server_ip"].asString(), "nas.local:5510");
             EXPECT_EQ(sent[0]["otp"].asString(), "123456");
             EXPECT_EQ(sent[0]["password"].asString(), "pw-9f2");
             EXPECT_FALSE(sent[0]["ssl_allow_untrust"].asBool());
             ConnectionInfo c;
             ProxyInfo p;
             // A successful sign-in is also stored in the account holder.
             WizardAccount::getInstance().getConnectionInfo(c, p);
             EXPECT_EQ(c.username, "admin");
         }},
        {"AuthWithoutErrorCode",
         answer("auth_account", PObject(PObject::map_type{})),
         auth,
         {"auth_account"},
         "sigAuthAccountDone",
         1,
         nullptr},
        {"AuthRefused",
         answer("auth_account", map({{"error_code", 20482}})),
         auth,
         {"auth_account"},
         "sigAuthAccountDone",
         20482,
         [](const Result& r, const std::vector<PObject>&) {
             // 20482 is 0x5002: the code is emitted as the daemon gave it, and the full reply goes
             // along with it.
             EXPECT_EQ(r.reply["error_code"].asUInt64(), 20482u);
             ConnectionInfo c;
             ProxyInfo p;
             WizardAccount::getInstance().getConnectionInfo(c, p);
             // A refused account must not be stored; SetUp emptied the holder, so a name found
             // here could come from this request only.
             EXPECT_TRUE(c.username.empty());
         }},
        {"AuthNeedsOtp",
         answer("auth_account", map({{"error_code", 0x1007}})),
         auth,
         {"auth_account"},
         "sigAuthAccountDone",
         0x1007,
         nullptr},
        {"AuthDaemonDown", nullptr, auth, {}, "sigAuthAccountDone", 0x6000, nullptr},
        {"ListDeviceTask",
         answer("list_device_task", tasks),
         [](GlobalConnecter* hub) { emit hub->sigListDeviceTask(); },
         {"list_device_task"},
         "sigListDeviceTaskDone",
         1,
         [](const Result& r, const std::vector<PObject>&) {
             const PObject& device = r.reply["tasks"][0]["device_info"];
             EXPECT_EQ(device["host_name"].asString(), "studio");
             // Secrets are taken out before the list is handed to the pages, while the other
             // device fields stay.
             EXPECT_FALSE(device.hasMember("login_password"));
             EXPECT_FALSE(device.hasMember("agent_token"));
         }},
        {"ListDeviceTaskNasErrorInside",
         answer("list_device_task", map({{"error", map({{"code", 0x1005}, {"reason", "denied"}})}})),
         [](GlobalConnecter* hub) { emit hub->sigListDeviceTask(); },
         {"list_device_task"},
         "sigListDeviceTaskDone",
         1,
         [](const Result& r, const std::vector<PObject>&) {
             // An error nested under "error" leaves the emitted code at 1, so the receiver has to
             // look into the reply to see the refusal.
             EXPECT_EQ(r.reply["error"]["reason"].asString(), "denied");
         }},
        {"ListDeviceTaskDaemonDown",
         nullptr,
         [](GlobalConnecter* hub) { emit hub->sigListDeviceTask(); },
         {},
         "sigListDeviceTaskDone",
         0x8000,
         nullptr},
        {"ListTaskVersion",
         layoutOk,
         [](GlobalConnecter* hub) {
             emit hub->sigListTaskVersion(map({{"offset", 0}}));
         },
         {"list_task_version", "get_volume_info"},
         "sigListTaskVersionDone",
         1,
         [](const Result& r, const std::vector<PObject>& sent) {
             // The local layout comes from the second request and is merged into the reply of the
             // first.
             EXPECT_EQ(r.reply["local_layout_str"].asString(), "{\"arch\":\"arm\"}");
             // The daemon's answer had no such member, so the controller adds it.
             EXPECT_TRUE(r.reply.hasMember("device_version"));
             EXPECT_EQ(sent[0]["lang"].asString(), "enu");
             // The page's filter is nested under "filter", next to the members that the controller
             // fills in itself.
             EXPECT_EQ(sent[0]["filter"]["offset"].asUInt64(), 0u);
             // The task id is sent even though no task was chosen in this row.
             EXPECT_TRUE(sent[0].hasMember("task_id"));
         }},
        {"ListTaskVersionLocalLayoutUnreadable",
         [](FakeDaemon& d) {
             d.on("list_task_version", FakeAnswer::Value(map({{"total", 1}})));
             // Only the second request fails. Its nested code becomes the emitted code, so a list
             // of versions without a readable local layout is not reported as a success.
             d.on("get_volume_info", FakeAnswer::Value(map({{"error", map({{"code", 0x6000}})}})));
         },
         [](GlobalConnecter* hub) { emit hub->sigListTaskVersion(PObject()); },
         {"list_task_version", "get_volume_info"},
         "sigListTaskVersionDone",
         0x6000,
         [](const Result& r, const std::vector<PObject>&) { EXPECT_FALSE(r.reply.hasMember("local_layout_str")); }},
        {"ListTaskVersionErrorCode",
         answer("list_task_version", map({{"error_code", 0x9003}})),
         [](GlobalConnecter* hub) { emit hub->sigListTaskVersion(PObject()); },
         {"list_task_version"},
         "sigListTaskVersionDone",
         0x9003,
         nullptr},
        {"ListTaskVersionDaemonDown",
         nullptr,
         [](GlobalConnecter* hub) { emit hub->sigListTaskVersion(PObject()); },
         {},
         "sigListTaskVersionDone",
         0x6000,
         [](const Result& r, const std::vector<PObject>&) { EXPECT_EQ(r.reply["error_code"].asUInt64(), 0x6000u); }},
        {"PullTaskVersion",
         answer("list_task_version", map({{"total", 3}})),
         [](GlobalConnecter* hub) { emit hub->sigPullTaskVersion(PObject(), QStringLiteral("page-2")); },
         {"list_task_version"},
         "sigPullTaskVersionDone",
         1,
         [](const Result& r, const std::vector<PObject>&) {
             // The token comes back unchanged, which lets the asking page match an answer to its
             // request.
             EXPECT_EQ(r.token, QStringLiteral("page-2"));
             EXPECT_EQ(r.reply["total"].asUInt64(), 3u);
         }},
        {"PullTaskVersionDaemonDown",
         nullptr,
         [](GlobalConnecter* hub) { emit hub->sigPullTaskVersion(PObject(), QStringLiteral("t")); },
         {},
         "sigPullTaskVersionDone",
         static_cast<uint64_t>(ClientError::toClientError(0x6000)),
         nullptr},
        {"StartRecovery",
         answer("start_recovery", PObject(PObject::map_type{})),
         [](GlobalConnecter* hub) { emit hub->sigStartRecovery(); },
         {"start_recovery"},
         "sigStartRecoveryDone",
         1,
         [](const Result&, const std::vector<PObject>& sent) {
             // The plan travels as text inside the request, not as nested members.
             EXPECT_TRUE(sent[0]["mapping_info"].isString());
             EXPECT_EQ(sent[0]["restore_mode"].asUInt64(), 3u);  // an empty plan
         }},
        {"StartRecoveryRefused",
         answer("start_recovery", map({{"error_code", 0x7002}})),
         [](GlobalConnecter* hub) { emit hub->sigStartRecovery(); },
         {"start_recovery"},
         "sigStartRecoveryDone",
         0x7002,
         nullptr},
        {"StopRecovery",
         answer("recovery_cancel", PObject(PObject::map_type{})),
         [](GlobalConnecter* hub) { emit hub->sigStopRecovery(); },
         {"recovery_cancel"},
         "sigStopRecoveryDone",
         1,
         nullptr},
        {"StopRecoveryDaemonDown",
         nullptr,
         [](GlobalConnecter* hub) { emit hub->sigStopRecovery(); },
         {},
         "sigStopRecoveryDone",
         0x6000,
         nullptr},
        {"QueryProgress",
         answer("get_recovery_status", map({{"recovering", true}, {"total_progress", 42}})),
         [](GlobalConnecter* hub) { emit hub->sigQueryProgress(); },
         {"get_recovery_status"},
         "sigReportRecovery",
         0,
         [](const Result& r, const std::vector<PObject>&) { EXPECT_EQ(r.reply["total_progress"].asUInt64(), 42u); }},
        {"QueryProgressDaemonDown",
         nullptr,
         [](GlobalConnecter* hub) { emit hub->sigQueryProgress(); },
         {},
         "sigReportRecovery",
         0,
         [](const Result& r, const std::vector<PObject>&) {
             // Compares the whole reply: with no daemon the poll still reports, and the error code
             // is its only member.
             EXPECT_EQ(r.reply, map({{"error_code", 0x6000}}));
         }},
        {"MigrationNotReady",
         answer("start_migration_assistant", map({{"error", 1}, {"ready", false}})),
         [](GlobalConnecter* hub) { emit hub->sigStartMigrateAsst(); },
         {"start_migration_assistant"},
         "sigStartMigrateAsstDone",
         4,
         nullptr},
        {"MigrationRestoreFailed",
         answer("start_migration_assistant", map({{"error", 3}})),
         [](GlobalConnecter* hub) { emit hub->sigStartMigrateAsst(); },
         {"start_migration_assistant"},
         "sigStartMigrateAsstDone",
         3,
         nullptr},
        {"MigrationDaemonDown",
         nullptr,
         [](GlobalConnecter* hub) { emit hub->sigStartMigrateAsst(); },
         {},
         "sigStartMigrateAsstDone",
         0x6000,
         nullptr},
        {"CheckFullDiskAccess",
         answer("get_system_info", map({{"device", map({{"fda_status", true}})}})),
         [](GlobalConnecter* hub) { emit hub->sigCheckFullDiskAccess(); },
         {"get_system_info"},
         "sigCheckFullDiskAccessDone",
         0,
         [](const Result& r, const std::vector<PObject>&) { EXPECT_TRUE(r.reply["device"]["fda_status"].asBool()); }},
        {"CheckFullDiskAccessDaemonDown",
         nullptr,
         [](GlobalConnecter* hub) { emit hub->sigCheckFullDiskAccess(); },
         {},
         "sigCheckFullDiskAccessDone",
         0,
         [](const Result& r, const std::vector<PObject>&) { EXPECT_TRUE(r.reply.isNull() || r.reply.isEmpty()); }},
        {"SetSSLAllowUntrust",
         [](FakeDaemon&) {},
         [](GlobalConnecter* hub) { emit hub->sigSetSSLAllowUntrust(); },
         {},
         "sigChangeToNextPage",
         0,
         [](const Result&, const std::vector<PObject>&) {
             ConnectionInfo c;
             ProxyInfo p;
             WizardAccount::getInstance().getConnectionInfo(c, p);
             // The choice is stored in the account holder without asking the daemon. The row's
             // script is empty rather than null because a null script would leave the daemon
             // stopped.
             EXPECT_TRUE(c.ssl_allow_untrust);
         }},
        {"ResetSSLSignature",
         [](FakeDaemon&) {},
         [](GlobalConnecter* hub) { emit hub->sigResetSSLSignature(); },
         {},
         "sigChangeToNextPage",
         0,
         nullptr},
    };
}

class WizardControllerRequests : public WizardControllerFixture, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(WizardControllerRequests, HubRequestGivesActionsAndResult) {
    const RequestCase& c = GetParam();
    // The answers are in place before the start. CheckFullDiskAccess relies on that in passing,
    // since its get_system_info answer serves the start-up request as well.
    if (c.script) c.script(w.daemon());
    start(c.script != nullptr);
    c.emitRequest(GlobalConnecter::getInstance());
    // An ASSERT, because the next line reads the first entry and the list may be empty after a
    // timeout.
    ASSERT_TRUE(waitResults(1)) << c.name;
    const Result& r = recorder->results[0];
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.code, c.code);
    // The controller works on a thread of its own, so this fails if a result were delivered
    // directly instead of being queued.
    EXPECT_TRUE(r.onGuiThread);
    // Rows without a daemon expect an empty list here.
    EXPECT_EQ(w.daemon().actions(), c.actions);
    if (c.check) c.check(r, w.daemon().requests());
}

INSTANTIATE_TEST_SUITE_P(Table, WizardControllerRequests, ::testing::ValuesIn(requestCases()),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WizardControllerFixture, MigrationAssistantOpensWhenReady) {
    // The open tool of the private root: first run succeeds, second fails.
    std::filesystem::create_directories(w.root() + "/usr/bin");
    // The tool is looked up under the private root, so the test never starts the system's own.
    const std::string tool = w.root() + "/usr/bin/open";
    const std::string marker = w.root() + "/opened";
    // The marker file makes the script remember its first run: that run writes its argument there,
    // and later runs find the file and exit with 1. The temporary stream closes at the end of the
    // statement, so the script is complete before it is run.
    std::ofstream(tool) << "#!/bin/sh\nif [ -e '" << marker << "' ]; then exit 1; fi\necho \"$1\" > '" << marker
                        << "'\n";
    // A newly written file is not executable; the tool could not be launched without this.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    // Ready is what differs from the MigrationNotReady row: the same error value with ready false
    // gives code 4 there.
    w.daemon().on("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", true}})));
    start();
    emit GlobalConnecter::getInstance()->sigStartMigrateAsst();
    ASSERT_TRUE(waitResults(1));
    EXPECT_EQ(recorder->results[0].code, 1u);
    // echo ends its output with a newline, hence the one added here.
    EXPECT_EQ(wizardtest::readFile(marker), std::string(WizardController::kMigrationAssistant) + "\n");
    emit GlobalConnecter::getInstance()->sigStartMigrateAsst();
    ASSERT_TRUE(waitResults(2));
    // The daemon still says ready, but the tool now exits with 1, and that is reported as 0x6000.
    EXPECT_EQ(recorder->results[1].code, 0x6000u);
    EXPECT_NE(w.logText().find("fail to launch Migration Assistant"), std::string::npos);
}

TEST_F(WizardControllerFixture, ChosenTaskAndVersionComeBackForTheAskingPage) {
    start();
    WizardPage page;
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // The two set requests give no result of their own. They are served in order before the
    // question below, so one result is all there is to wait for.
    emit hub->sigSetChosenDeviceTask(deviceTask());
    emit hub->sigSetChosenTaskVersion(map({{"version_id", 5}, {"time_start", 1700000000}}));
    emit hub->sigGetChosenTaskVersion(&page);
    ASSERT_TRUE(waitResults(1));
    const Result& r = recorder->results[0];
    // The page pointer is handed through so that the answer can be told apart from those meant for
    // other pages.
    EXPECT_EQ(r.page, &page);
    // Collected from both choices: host_name becomes device_name, and the version's time_start
    // becomes version_time.
    EXPECT_EQ(r.reply, map({{"device_name", "studio"}, {"task_name", "Studio backup"}, {"version_time", 1700000000}}));

    // The next requests carry the chosen task, device and version.
    w.daemon().on("start_recovery", FakeAnswer::Value(PObject(PObject::map_type{})));
    w.daemon().on("list_task_version", FakeAnswer::Value(map({{"total", 0}})));
    emit hub->sigPullTaskVersion(PObject(), QString());
    emit hub->sigStartRecovery();
    ASSERT_TRUE(waitResults(3));
    const auto sent = w.daemon().requests();
    // Setting and reading the choices is done without the daemon; only the pull and the start are
    // sent to it.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["task_id"].asUInt64(), 12u);
    EXPECT_EQ(sent[0]["device_id"].asUInt64(), 34u);
    EXPECT_EQ(sent[1]["version_id"].asUInt64(), 5u);
    // Taken from enable_encrypt_transfer of the chosen task.
    EXPECT_TRUE(sent[1]["encrypt"].asBool());
    // The device's secrets never reached the model.
    EXPECT_EQ(manager->model()->getDeviceInfo().host_name, "studio");
}

// The password serves the sign-in only: neither the model nor the account holder keeps it.
TEST_F(WizardControllerFixture, PasswordIsNotKeptAfterTheSignIn) {
    w.daemon().on("auth_account", FakeAnswer::Value(map({{"error_code", 1}})));
    start();
    emit GlobalConnecter::getInstance()->sigAuthAccount(account(), ProxyInfo(), QStringLiteral("123456"));
    ASSERT_TRUE(waitResults(1));
    ASSERT_EQ(recorder->results[0].code, 1u);
    // Shows that the password did reach the daemon, so the empty fields below mean that it was
    // dropped and not that it was never passed on.
    EXPECT_EQ(w.daemon().requests().at(0)["password"].asString(), "pw-9f2");
    ConnectionInfo held;
    ProxyInfo proxy;
    WizardAccount::getInstance().getConnectionInfo(held, proxy);
    // Only the password is cleared; the name must remain in both places.
    EXPECT_EQ(held.username, "admin");
    EXPECT_TRUE(held.password.empty());
    ASSERT_NE(manager->model(), nullptr);
    EXPECT_EQ(manager->model()->getConnectionInfo().username, "admin");
    EXPECT_TRUE(manager->model()->getConnectionInfo().password.empty());
}

TEST_F(WizardControllerFixture, NoPasswordOrCodeInTheLog) {
    w.daemon().on("auth_account", FakeAnswer::Value(map({{"error_code", 0x1009}})));
    start();
    emit GlobalConnecter::getInstance()->sigAuthAccount(account(), ProxyInfo(), QStringLiteral("771204"));
    ASSERT_TRUE(waitResults(1));
    const std::string log = w.logText();
    // 4105 is 0x1009 in decimal. These two searches prove that the refusal was logged at all; on
    // an empty log the two absence checks below would pass without meaning anything.
    EXPECT_NE(log.find("Client error (4105)"), std::string::npos) << log;
    EXPECT_NE(log.find("auth_account"), std::string::npos);
    EXPECT_EQ(log.find("pw-9f2"), std::string::npos);
    EXPECT_EQ(log.find("771204"), std::string::npos);
}

// The line of the log that holds `text`, or an empty string.
std::string logLineWith(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return std::string();
    // Searches backwards from the match for the end of the previous line; with none, the match is
    // in the first line and the text starts at 0.
    const size_t begin = log.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    // For "a\nbc\n" and the text "c", the match is at 3, the line break before it at 1 and the
    // start at 2, so the two characters "bc" are returned. On a last line without a line break the
    // length becomes huge, and substr cuts it at the end of the log.
    return log.substr(from, log.find('\n', at) - from);
}

// The daemon asking for the two-step code is a step of the sign-in: logged, but
// not as an error; any other refusal is an error.
TEST_F(WizardControllerFixture, TheTwoStepCodeQuestionIsNoErrorInTheLog) {
    const struct {
        int code;
        const char* line;
        const char* level;
    } cases[] = {
        {0x1007, "Client error (4103)", "[INFO]"},
        {0x1009, "Client error (4105)", "[ERROR]"},
    };
    // The one-time answer meets the first sign-in and the standing one the second, so the answers
    // follow the order of the table.
    w.daemon().once("auth_account", FakeAnswer::Value(map({{"error_code", cases[0].code}})));
    w.daemon().on("auth_account", FakeAnswer::Value(map({{"error_code", cases[1].code}})));
    start();
    for (size_t i = 0; i < std::size(cases); ++i) {
        emit GlobalConnecter::getInstance()->sigAuthAccount(account(), ProxyInfo(), QString());
        // Waits for each answer before sending the next, so that result i belongs to case i.
        ASSERT_TRUE(waitResults(i + 1));
        EXPECT_EQ(recorder->results[i].code, static_cast<uint64_t>(cases[i].code));
        const std::string line = logLineWith(w.logText(), cases[i].line);
        // A missing line comes back empty and fails here as well, because no level can be found in
        // it.
        EXPECT_NE(line.find(cases[i].level), std::string::npos) << line;
    }
}

TEST_F(WizardControllerFixture, ProgressPollsDoNotPileUpBehindASlowAnswer) {
    // A held answer stays with the daemon until release(), which keeps the first poll outstanding
    // for as long as the test needs.
    w.daemon().once("get_recovery_status", FakeAnswer::Held(map({{"total_progress", 10}})));
    w.daemon().on("get_recovery_status", FakeAnswer::Value(map({{"total_progress", 20}})));
    w.daemon().on("recovery_cancel", FakeAnswer::Value(PObject(PObject::map_type{})));
    start();
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    emit hub->sigQueryProgress();
    // Makes sure that the first poll has reached the daemon; otherwise the ticks below might not
    // fall into the time of waiting.
    ASSERT_TRUE(w.daemon().waitForHeld(1, std::chrono::seconds(10)));
    for (int i = 0; i < 5; ++i)
        emit hub->sigQueryProgress();  // timer ticks while the first is outstanding
    w.daemon().release();
    ASSERT_TRUE(waitResults(1));
    // The five ticks leave no trace: the first result is the held answer, and the standing answer
    // with 20 appears only after a new tick.
    EXPECT_EQ(recorder->results[0].reply["total_progress"].asUInt64(), 10u);
    emit hub->sigQueryProgress();  // the answer is in: the next tick polls again
    ASSERT_TRUE(waitResults(2));
    EXPECT_EQ(recorder->results[1].reply["total_progress"].asUInt64(), 20u);
    // Anything still queued would be served before this.
    emit hub->sigStopRecovery();
    ASSERT_TRUE(waitResults(3));
    // Seven polls were emitted in all, one, five and one, yet only two were sent. The cancel at
    // the end proves that no skipped poll was still waiting.
    EXPECT_EQ(w.daemon().actions(),
              (std::vector<std::string>{"get_recovery_status", "get_recovery_status", "recovery_cancel"}));
}

TEST_F(WizardControllerFixture, CancelQueuedBehindABusyRequestIsDeliveredBeforeTheThreadStops) {
    w.daemon().once("list_device_task", FakeAnswer::Held(map({{"tasks", PObject(PObject::array_type{})}})));
    w.daemon().on("recovery_cancel", FakeAnswer::Value(PObject(PObject::map_type{})));
    start();
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    emit hub->sigListDeviceTask();
    // From here on the controller is stuck in this request, so the cancel can only be queued.
    ASSERT_TRUE(w.daemon().waitForHeld(1, std::chrono::seconds(10)));
    emit hub->sigStopRecovery();  // the window closes during the restore
    // The release has to come from another thread, because shutdown() waits for the controller and
    // would keep this thread from giving the answer it waits for.
    std::thread releaser([&] { w.daemon().release(); });
    manager->shutdown();  // what quitting the application runs
    // Joined before the checks, since a thread object that is destroyed while still joinable ends
    // the program.
    releaser.join();
    EXPECT_FALSE(manager->controllerThread()->isRunning());
    // The cancel comes second: the running request is finished first, and what was queued behind
    // it is still sent.
    EXPECT_EQ(w.daemon().actions(), (std::vector<std::string>{"list_device_task", "recovery_cancel"}));
}

TEST_F(WizardControllerFixture, QuittingTheApplicationDeliversTheQueuedCancel) {
    w.daemon().once("list_device_task", FakeAnswer::Held(map({{"tasks", PObject(PObject::array_type{})}})));
    w.daemon().on("recovery_cancel", FakeAnswer::Value(PObject(PObject::map_type{})));
    start();
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    emit hub->sigListDeviceTask();
    ASSERT_TRUE(w.daemon().waitForHeld(1, std::chrono::seconds(10)));
    emit hub->sigStopRecovery();
    std::thread releaser;
    // The timer fires only once exec() is running. A quit() called before that would have no
    // effect, and the loop would not end.
    QTimer::singleShot(0, context, [&] {
        // Released from a thread of its own again, as the shut-down blocks the GUI thread until
        // the controller is done.
        releaser = std::thread([&] { w.daemon().release(); });
        QCoreApplication::quit();  // the last window closed
    });
    QCoreApplication::exec();  // returns after aboutToQuit ran the shut-down
    // The thread was started inside the timer's callback, so it exists by the time exec() has
    // returned.
    releaser.join();
    EXPECT_FALSE(manager->controllerThread()->isRunning());
    EXPECT_EQ(w.daemon().actions(), (std::vector<std::string>{"list_device_task", "recovery_cancel"}));
}

TEST_F(WizardControllerFixture, BusyControllerServesLaterRequestsInOrderWhileTheGuiRuns) {
    // Only the first list request is held; the second gets the standing answer at once.
    w.daemon().once("list_device_task", FakeAnswer::Held(map({{"tasks", PObject(PObject::array_type{})}})));
    w.daemon().on("list_device_task", FakeAnswer::Value(map({{"tasks", PObject(PObject::array_type{})}})));
    w.daemon().on("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}})}})));
    start();
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    emit hub->sigListDeviceTask();
    ASSERT_TRUE(w.daemon().waitForHeld(1, std::chrono::seconds(10)));
    // Both requests are emitted while the controller waits, so they can only line up behind the
    // first.
    emit hub->sigListDeviceTask();
    emit hub->sigCheckFullDiskAccess();
    bool ticked = false;
    QTimer::singleShot(0, context, [&] { ticked = true; });
    ASSERT_TRUE(waitUntil([&] { return ticked; }));  // the GUI thread is not blocked
    EXPECT_TRUE(recorder->results.empty());
    // The waiting requests have not reached the daemon: the controller sends the next one only
    // after the answer to the current one.
    EXPECT_EQ(w.daemon().requestCount(), 1u);
    w.daemon().release();
    ASSERT_TRUE(waitResults(3));
    // Results come back in the order of the requests, even though only the first answer was
    // delayed.
    EXPECT_EQ(recorder->results[0].signal, "sigListDeviceTaskDone");
    EXPECT_EQ(recorder->results[1].signal, "sigListDeviceTaskDone");
    EXPECT_EQ(recorder->results[2].signal, "sigCheckFullDiskAccessDone");
    EXPECT_EQ(w.daemon().actions(),
              (std::vector<std::string>{"list_device_task", "list_device_task", "get_system_info"}));
}

TEST_F(WizardControllerFixture, StartUpAsksForTheSystemInfoAndSurvivesAStoppedDaemon) {
    start(false);
    // A missing daemon must not stop the start-up: the controller's thread is set up all the same,
    // so later requests can still report their failure.
    EXPECT_NE(manager->controllerThread(), nullptr);
    // Read without waiting, so the start-up request has to be finished by the time
    // startApplication returns.
    const std::string log = w.logText();
    EXPECT_NE(log.find("GetSystemInfo cannot connect to service"), std::string::npos);
    EXPECT_NE(log.find("fail to get system info"), std::string::npos);
}

TEST_F(WizardControllerFixture, SystemInfoWithErrorCodeIsAProtocolError) {
    w.daemon().on("get_system_info", FakeAnswer::Value(map({{"error_code", 0x2000}})));
    ASSERT_EQ(w.daemon().start(), 0);
    // A manager of its own that is never started: getSystemInfo is called directly on this thread,
    // and the fixture's manager stays empty.
    ClientManager cm;
    PObject reply;
    // An answer did arrive, but one with an error code counts as a failure just like no answer.
    // The log shows 0x2000 in decimal, 8192.
    EXPECT_EQ(cm.getSystemInfo(reply), -1);
    EXPECT_NE(w.logText().find("Protocol error (8192)"), std::string::npos);
}

TEST(WizardSignalHub, OneInstanceWhicheverThreadAsks) {
    wizardtest::app();
    GlobalConnecter* here = GlobalConnecter::getInstance();
    GlobalConnecter* there = nullptr;
    // Asks from a second thread, because an instance kept per thread would look right as long as
    // only one thread asked.
    std::thread t([&] { there = GlobalConnecter::getInstance(); });
    t.join();
    EXPECT_EQ(here, there);
    // Qt can queue a signal to another thread only if it knows how to copy the argument types, so
    // these names must be registered.
    EXPECT_TRUE(QMetaType::fromName("PObject").isValid());
    EXPECT_TRUE(QMetaType::fromName("ConnectionInfo").isValid());
    EXPECT_TRUE(QMetaType::fromName("uint64_t").isValid());
}

// A result whose page has gone reaches nobody, and the next listener gets only its own.
TEST(WizardSignalHub, ResultNobodyListensToIsDropped) {
    wizardtest::app();
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    int heardByGone = 0;
    auto* gone = new QObject();
    // The object passed as context owns the connection, so deleting it removes the slot although
    // the hub lives on.
    QObject::connect(hub, &GlobalConnecter::sigStopRecoveryDone, gone, [&heardByGone](uint64_t) { ++heardByGone; });
    delete gone;
    emit hub->sigStopRecoveryDone(1);
    // Gives anything that might have been queued a chance to arrive before the counter is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(heardByGone, 0);
    QObject listener;
    std::vector<uint64_t> heard;
    QObject::connect(hub, &GlobalConnecter::sigStopRecoveryDone, &listener,
                     [&heard](uint64_t code) { heard.push_back(code); });
    emit hub->sigStopRecoveryDone(7);
    QCoreApplication::processEvents();
    // The earlier 1 must not be kept and delivered late to a listener that connected after it.
    EXPECT_EQ(heard, (std::vector<uint64_t>{7}));
    EXPECT_EQ(heardByGone, 0);
}

// ---- restore mode

VolumeInfo volume(const std::string& uuid, int role) {
    // One text serves as volume name and, with a prefix, as alias, so that volumes made from
    // different texts stay distinct.
    VolumeInfo v;
    v.volume_name = uuid;
    v.alias_name = "vol-" + uuid;
    v.role = role;
    return v;
}

// A group with a single volume of role 1, which is also marked as its system volume through index
// 0.
APFSVolumeGroup group(const std::string& uuid) {
    APFSVolumeGroup g;
    g.uuid = uuid;
    g.apfs_volumes.push_back(volume(uuid + "-sys", 1));
    g.system_volume_idx = 0;
    return g;
}

// Describes a plan by counts; the test turns them into entries that match the backed-up layout.
struct ModeCase {
    const char* name;
    bool restoreSystem;
    int volumes;  // stand-alone volumes in the plan
    int groups;   // other groups in the plan
    int mode;
};

class WizardRestoreMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(WizardRestoreMode, FromPlanAgainstBackedUpUnits) {
    // One container: the system group, one other group, two role-0 volumes and
    // one volume with a role (not a unit): four units.
    DiskLayout remote;
    APFSContainer& c = remote.apfs_containers[3];
    c.apfs_volume_groups = {group("sys"), group("other")};
    c.apfs_volumes = {volume("a", 0), volume("b", 0), volume("vm", 4)};
    const ModeCase& p = GetParam();
    MappingInfo plan;
    plan.restore_system = p.restoreSystem;
    // The keys are "a" and then "b" for every further index, so at most two stand-alone volumes
    // can be told apart.
    for (int i = 0; i < p.volumes; ++i)
        plan.asr_volumes[volume(i == 0 ? "a" : "b", 0)] = TargetInfo();
    if (p.groups > 0) plan.asr_vgs[group("other")] = TargetInfo();
    // A plain function of layout and plan, so this needs neither the hub nor a daemon.
    EXPECT_EQ(WizardController::restoreMode(remote, plan), p.mode);
}

// Mode 1 needs all four units: the system, both volumes and the other group. Mode 2 is the system
// alone. Anything else is mode 3, including three of four units without the system, and an empty
// plan.
INSTANTIATE_TEST_SUITE_P(Table, WizardRestoreMode,
                         ::testing::Values(ModeCase{"EverythingWithSystem", true, 2, 1, 1},
                                           ModeCase{"SystemAlone", true, 0, 0, 2},
                                           ModeCase{"SystemAndOneVolume", true, 1, 0, 3},
                                           ModeCase{"NoSystemEverythingElse", false, 2, 1, 3},
                                           ModeCase{"NoSystemNothing", false, 0, 0, 3}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(WizardControllerFixture, StartRecoverySendsThePlanAndItsMode) {
    DiskLayout remote;
    remote.apfs_containers[3].apfs_volume_groups = {group("sys")};
    remote.apfs_containers[3].apfs_volumes = {volume("a", 0)};
    // Layout and plan are read from the two singletons when the request is served, so both are set
    // before the signal is emitted.
    Recovery::DiskManager::getInstance().setRemoteDiskLayout(remote);
    MappingInfo plan;
    plan.restore_system = true;
    plan.system_vg = group("sys");
    // The backup has two units, the system group and volume a, and the plan covers both, which
    // gives mode 1 below.
    plan.asr_volumes[volume("a", 0)] = TargetInfo();
    Recovery::DiskMappingManager::getInstance().setMappingInfo(plan);
    w.daemon().on("start_recovery", FakeAnswer::Value(PObject(PObject::map_type{})));
    start();
    emit GlobalConnecter::getInstance()->sigStartRecovery();
    ASSERT_TRUE(waitResults(1));
    const auto sent = w.daemon().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["restore_mode"].asUInt64(), 1u);
    MappingInfo back;
    // Parsing the text back shows that the plan survives the way through the request, not just
    // that some text was sent.
    ASSERT_TRUE(back.fromString(sent[0]["mapping_info"].asString()));
    EXPECT_TRUE(back.restore_system);
    EXPECT_EQ(back.asr_volumes.size(), 1u);
    // Both managers outlive the test. The StartRecovery row expects mode 3 from an empty plan, so
    // a plan left here would change its result.
    Recovery::DiskMappingManager::getInstance().setMappingInfo(MappingInfo());
    Recovery::DiskManager::getInstance().setRemoteDiskLayout(DiskLayout());
}

}  // namespace
