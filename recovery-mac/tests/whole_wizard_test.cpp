// The whole wizard as the program builds it (every page registered with the
// frame), walked like a user against the fake recovery-daemon: sign-in with a
// certificate question and a two-step code, a device task, a version, the
// mapping, the summary, the progress page to its three ends, the system group
// to the Migration Assistant page, sign-in failures and missing privileges.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QTranslator>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "disk-fixtures.h"
#include "recovery-mac/app/page-registry.h"
#include "recovery-mac/app/startup.h"
#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/wizard/client-manager.h"
#include "recovery-mac/wizard/connection-setting-page.h"
#include "recovery-mac/wizard/device-task-page.h"
#include "recovery-mac/wizard/device-task-version-page.h"
#include "recovery-mac/wizard/disk-summary-widget.h"
#include "recovery-mac/wizard/migration-assistant-help-page.h"
#include "recovery-mac/wizard/multiple-container-mapping-page.h"
#include "recovery-mac/wizard/prerequisite-pages.h"
#include "recovery-mac/wizard/recovery-progress-page.h"
#include "recovery-mac/wizard/recovery-summary-page.h"
#include "recovery-mac/wizard/wizard-account.h"
#include "recovery-mac/wizard/wizard.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/uipathmanager.h"
#include "ui-driver.h"
#include "wizard-test-support.h"

namespace {

using testbed::FakeAnswer;
using wizardtest::openSheet;
using wizardtest::sheetText;
using wizardtest::UiDriver;
using wizardtest::waitUntil;
using wizardtest::WizardRoot;
using namespace WizardPages;

// Builds a map value from pairs; a key given twice keeps the last value.
PObject map(std::initializer_list<std::pair<const char*, PObject>> members) {
    PObject v(PObject::map_type{});
    for (const auto& [k, m] : members)
        v[k] = m;
    return v;
}
// A bare failure answer. Callers add an "error" member where the wizard needs details, as for a
// certificate.
PObject code(uint64_t c) { return map({{"error_code", c}}); }

// " at 2026-12-17 05:29": a moment in the wizard's one date form.
const QRegularExpression& fullDate() {
    // The pattern starts with a space, so the date must follow other text, and the closing \b
    // rejects further digits after the minutes. The expression is built once and shared by later
    // calls.
    static const QRegularExpression form(QStringLiteral(R"( \d{4}-\d\d-\d\d \d\d:\d\d\b)"));
    return form;
}

// An empty indentation writes the document on one line. The result is placed as a string inside a
// daemon answer, so JSON is nested in the answer as text.
std::string jsonText(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Runs `fn` from a fresh timer: an action that opens a sheet's local loop
// must not run inside the driver's own tick, whose timer would not fire again
// until it returned.
void later(std::function<void()> fn) { QTimer::singleShot(0, qApp, std::move(fn)); }

// The answer that decides which page the wizard opens on: each false value can bring up a
// prerequisite page, depending on `arch` and `os`.
PObject systemInfo(const char* arch, int os, bool fda, bool bootSecurity, bool kext) {
    return map({{"device", map({{"arch", arch},
                                {"os", os},
                                {"fda_status", fda},
                                {"m1_boot_security", bootSecurity},
                                {"kext_status", kext}})}});
}

// The device id is the task id plus 100, so task 2 belongs to device 102 and a request that mixed
// the two up would be noticed. Encrypted transfer is on and must come back as "encrypt" in
// start_recovery.
PObject macTask(const std::string& host, const std::string& name, uint64_t id) {
    PObject t = map({{"task_name", name}, {"task_id", id}, {"source_type", 1}, {"enable_encrypt_transfer", true}});
    t["device_info"] = map(
        {{"device_id", id + 100}, {"host_name", host}, {"os_name", "Mac OS 14.2.1 (23C71)"}, {"host_ip", "10.0.0.9"}});
    return t;
}

// A test scripts the daemon's answers, queues the driver's steps, calls startWizard() and then
// runAll(), and checks afterwards what was shown and sent. Answers given with once() are used up
// before the lasting one set with on(). Steps run in the order queued, each when its condition
// holds.
class WholeWizard : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object has to exist before images, styles and texts are loaded.
        wizardtest::app();
        // The initialiser of a static local runs once per process, so the resources are loaded by
        // the first test and shared by the later ones.
        static bool resources = [] {
            UIPathManager::getInstance().setPath(QStringLiteral("resource_path"),
                                                 QStringLiteral(WIZARD_WIDGET_RESOURCES));
            ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
            StyleManager::getInstance().initialize(
                {QStringLiteral(WIZARD_WIDGET_RESOURCES "/recovery.stylesheet"),
                 QStringLiteral(WIZARD_WIDGET_RESOURCES "/component.business.stylesheet")});
            StrTable::InitStrTable();
            return true;
        }();
        (void)resources;
        // Account and mapping plan are singletons that outlive a test. Without this reset, an
        // accepted certificate or a plan from the test before would carry over.
        WizardAccount::getInstance().clearConnectionInfo();
        Recovery::DiskMappingManager::getInstance().setMappingInfo(MappingInfo());
        wizardapp::registerPages();
        // The Mac's tools, recording how they were started.
        for (const char* tool : {"open", "osascript"}) {
            // Scripts under the fake root take the place of the real tools and append their
            // arguments to a log that toolLog() reads. The shut-down request thus ends in a file
            // and the Mac running the tests stays on.
            const std::string path = w.root() + "/usr/bin/" + tool;
            std::filesystem::create_directories(w.root() + "/usr/bin");
            std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> \"" << w.root() << "/" << tool << ".log\"\n";
            // A file written by ofstream has no execute bit, and without one the script could not
            // be started.
            chmod(path.c_str(), 0755);
        }
        // The local disk and the backup come from the same named fixture, so backed-up units can
        // find a matching place on this Mac.
        local = disktest::goldenLayoutJson("several-groups");
        backup = disktest::backedUpSpec("several-groups");
        // The default Mac lacks no privilege, so the wizard opens on the connection page, where
        // signIn() waits. Tests of the prerequisite pages replace this answer.
        daemon().on("get_system_info", FakeAnswer::Value(systemInfo("arm", 5, true, true, true)));
        daemon().on("auth_account", FakeAnswer::Value(PObject(PObject::map_type{})));
        PObject tasks = map({{"tasks", PObject(PObject::array_type{})}});
        // studio-10 is listed before studio-9 on purpose: natural order has to swap them, while
        // plain text order would leave them as they are.
        tasks["tasks"].asArray().push_back(macTask("studio-10", "Nightly", 2));
        tasks["tasks"].asArray().push_back(macTask("studio-9", "Weekly", 1));
        daemon().on("list_device_task", FakeAnswer::Value(tasks));
        daemon().on("get_volume_info", FakeAnswer::Value(map({{"local_layout_str", jsonText(local)}})));
        // Both versions share one spec, so the choice between them shows only in the version_id
        // sent later.
        Json::Value spec;
        spec["device_spec"] = backup;
        PObject versions = map({{"total", 2}});
        versions["versions"] = PObject(PObject::array_type{});
        versions["versions"].asArray().push_back(
            map({{"version_id", 11}, {"time_start", 1700000000}, {"os_name", "macOS arm64"}}));
        // The newer version comes second in the answer, so finding version 12 in the first row
        // proves that the page sorted by time.
        versions["versions"].asArray().push_back(
            map({{"version_id", 12}, {"time_start", 1700090000}, {"os_name", "macOS arm64"}}));
        versions["device_specs"] = map({{"11", jsonText(spec)}, {"12", jsonText(spec)}});
        daemon().on("list_task_version", FakeAnswer::Value(versions));
        // An answer without error_code counts as success.
        daemon().on("start_recovery", FakeAnswer::Value(PObject(PObject::map_type{})));
    }
    // The order matters: the wizard goes first, then the events its end left in the queue, and
    // only then the page factories it was built from. The check for missing resources comes last,
    // when nothing is left that could still load one.
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents();
        WizardPages::clearFactories();
        wizardtest::expectNoMissingResources();
    }

    testbed::FakeDaemon& daemon() { return w.daemon(); }

    // Starts the daemon on the first call only, so one test can open several wizards against it.
    // Assigning `manager` builds the new ClientManager before the old one is destroyed; a test
    // that starts again therefore resets it first.
    Wizard* startWizard() {
        if (!daemonStarted) {
            EXPECT_EQ(daemon().start(), 0);
        }
        daemonStarted = true;
        manager = std::make_unique<ClientManager>();
        manager->setWizardFactory([](const PObject& info) -> QWidget* {
            PObject copy = info;
            return new Wizard(copy, nullptr);
        });
        manager->startApplication();
        // Null if the factory's window is not a Wizard.
        return qobject_cast<Wizard*>(manager->wizard());
    }
    // Gives -1 while there is no wizard or no current page, so a step waiting for a page just goes
    // on waiting.
    int pageId() const {
        auto* wizard = qobject_cast<Wizard*>(manager->wizard());
        return wizard != nullptr && wizard->currentPage() != nullptr ? wizard->currentPage()->currId() : -1;
    }
    // The cast gives null when the page under `id` is of another class. Callers use the result
    // directly, so `Page` and `id` have to belong together.
    template <class Page>
    Page* page(int id) const {
        return qobject_cast<Page*>(qobject_cast<Wizard*>(manager->wizard())->page(id));
    }
    // Keeps the order in which the daemon received the requests, so index 0 is the first one of
    // that action.
    std::vector<PObject> sent(const std::string& action) {
        std::vector<PObject> out;
        for (const PObject& r : daemon().requests())
            if (r["action"].asString() == action) out.push_back(r);
        return out;
    }
    std::string toolLog(const char* tool) { return wizardtest::readFile(w.root() + "/" + tool + ".log"); }
    // Keeps a picture of the whole window for each page reached, after
    // checking that every text on it shows whole and nothing overlaps.
    void shoot(const char* name) {
        QDir().mkpath(QStringLiteral("screenshots"));
        // English pictures carry no language part: wizard-3-connection.png, against
        // wizard-ger-3-connection.png in German.
        const QString picture =
            QStringLiteral("wizard-%1%2").arg(language == "enu" ? QString() : language + "-", QLatin1String(name));
        QCoreApplication::sendPostedEvents();
        // Deferred deletions are not covered by the call above and would otherwise wait for the
        // event loop, leaving widgets already given up in the picture.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        manager->wizard()->grab().save(QStringLiteral("screenshots/%1.png").arg(picture));
        // The picture is saved before this check, so a page that fails it can be looked at. EXPECT
        // lets the walk go on and report later pages too.
        const QStringList defects = wizardtest::lookDefects(manager->wizard());
        EXPECT_TRUE(defects.isEmpty()) << picture.toStdString() << ":\n"
                                       << defects.join(QLatin1Char('\n')).toStdString();
    }
    // Runs the event loop until the driver has no step left. On a timeout it names the steps still
    // waiting and the page reached. The ASSERT leaves this function alone, so the calling test
    // goes on with its own checks.
    void runAll(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const bool done = waitUntil([&] { return driver.finished(); }, timeout);
        std::string pending;
        for (const std::string& s : driver.pending())
            pending += s + " ";
        ASSERT_TRUE(done) << "steps left: " << pending << " on page " << pageId();
    }

    // Steps from the connection page to the device task page: a certificate
    // question answered "Proceed anyway", then a two-step code.
    void signIn() {
        // Three sign-ins follow from one click: the first is answered with the certificate
        // mismatch, the second with a request for a code, and the third gets the lasting success
        // answer from SetUp().
        PObject mismatch = code(0x3004);
        mismatch["error"] = map({{"hostname", "nas.local"}, {"subject", "backup.example"}, {"fingerprint", "9F:01"}});
        daemon().once("auth_account", FakeAnswer::Value(mismatch));
        daemon().once("auth_account", FakeAnswer::Value(code(0x1007)));
        driver.then(
            "connection page", [this] { return pageId() == ConnectionSetting; },
            [this] {
                shoot("3-connection");
                auto* p = page<ConnectionSettingPage>(ConnectionSetting);
                p->form()->addressLine()->setText(QStringLiteral("nas.local"));
                p->form()->userLine()->setText(QStringLiteral("admin"));
                p->form()->passwordLine()->setText(QStringLiteral("secret"));
                later([p] { p->connectButton()->click(); });
            });
        // Sheets are answered in the order they are queued, so the certificate question has to
        // stand before the code. The question's text is kept for the test to check.
        driver.answerSheet(QMessageBox::Apply, &certificateQuestion);
        driver.answerOtp("246810");
    }
    // Steps through the task and version pages, then ticks every backed-up row
    // on the mapping page (`systemOnly`: only the system group) and goes on.
    void chooseTaskVersionAndMapping(bool systemOnly, bool changeReplace) {
        // The page can be open before its list has arrived, so the step also waits for both rows.
        driver.then(
            "device task page",
            [this] { return pageId() == DeviceTask && page<DeviceTaskPage>(DeviceTask)->table()->rowCount() == 2; },
            [this] {
                shoot("4-device-task");
                auto* p = page<DeviceTaskPage>(DeviceTask);
                // Notes the host names in the order the page holds them, so that a test can check
                // the sorting afterwards.
                taskOrder.clear();
                for (const PObject& t : p->tasks())
                    taskOrder.push_back(t["device_info"]["host_name"].asString());
                p->table()->setCurrentCell(1, 1);  // studio-10, after studio-9 in natural order
                later([p] { p->nextButton()->click(); });
            });
        driver.then(
            "version page",
            [this] {
                return pageId() == DeviceTaskVersion &&
                       page<DeviceTaskVersionPage>(DeviceTaskVersion)->versionTable()->rowCount() == 2;
            },
            [this] {
                auto* p = page<DeviceTaskVersionPage>(DeviceTaskVersion);
                // Row 0 is version 12, the newer one, once the page has sorted its list.
                p->slotRadioButtonClicked(0);
                shoot("5-version");
                later([p] { p->nextButton()->click(); });
            });
        driver.then(
            "mapping page", [this] { return pageId() == ContainerMapping; },
            [this, systemOnly, changeReplace] {
                auto* p = page<MultipleContainerMappingPage>(ContainerMapping);
                if (changeReplace) p->replaceCheckBox()->click();  // the one change by hand: new volumes
                // Walks each backed-up row of each disk. The boot flag is read only for groups, as
                // a plain volume has none, and rows without a check box are passed over. click()
                // toggles, so this counts on the boxes being clear when the page opens.
                for (DiskMappingFrame* f : p->sourceWidget()->frames()) {
                    for (VolumeMappingFrame* r : f->rows()) {
                        const VolumeOrVG& item = r->record().volume_or_vg;
                        const bool system = !item.isVolume && item.vg.is_boot_volume_group;
                        if (r->checkBox() != nullptr && (system || !systemOnly)) r->checkBox()->click();
                    }
                }
                shoot(systemOnly ? "6-mapping-system" : "6-mapping");
                later([p] { p->nextButton()->click(); });
            });
        driver.then(
            "summary page", [this] { return pageId() == RecoverySummary; },
            [this] {
                shoot("7-summary");
                // The plan is copied as it stands before the restore is confirmed.
                // scriptProgress() builds its reports from this copy, so it can be used only after
                // this step has run.
                plan = Recovery::DiskMappingManager::getInstance().getMappingInfo();
                auto* p = page<RecoverySummaryPage>(RecoverySummary);
                // From here 0 means a summary without a picture or boxes, while the initial -1
                // means that the page was never reached.
                summaryBoxes = 0;
                if (p->picture() != nullptr)
                    for (DiskFrame* f : p->picture()->frames())
                        summaryBoxes += f->boxes().size();
                later([this] { page<RecoverySummaryPage>(RecoverySummary)->nextButton()->click(); });
            });
        // Waits for this kind of sheet in particular, since it has a box to tick before its
        // confirm button is pressed, which a plain answerSheet() would not do.
        driver.then(
            "confirm the start", [] { return qobject_cast<CheckBoxSheet*>(openSheet()) != nullptr; },
            [] {
                auto* sheet = qobject_cast<CheckBoxSheet*>(openSheet());
                sheet->checkBox()->click();
                sheet->confirmButton()->click();
            });
    }
    // Progress reports for every row of the plan: running, then `end`.
    void scriptProgress(const char* end, uint64_t errorCode = 0) {
        // A copy, so that the reports are built from a fixed plan.
        const MappingInfo p = plan;
        // One entry for each row of the plan, groups named by their system identifier and volumes
        // by their device name. The system group gets none, as it is kept in restore_system and
        // not in these two lists.
        auto entries = [p](const char* status, int progress) {
            PObject list(PObject::array_type{});
            for (const auto& [g, t] : p.asr_vgs)
                list.asArray().push_back(map({{"identifier", g.getSystemIdentifier()},
                                              {"mode", "restore"},
                                              {"progress", progress},
                                              {"status", status}}));
            for (const auto& [v, t] : p.asr_volumes)
                list.asArray().push_back(map(
                    {{"identifier", v.device_name}, {"mode", "restore"}, {"progress", progress}, {"status", status}}));
            return list;
        };
        PObject running = map({{"recovering", true}});
        running["individual_progress"] = entries("", 40);
        // The first poll sees 40 percent and still running. The end is set with on() below, so it
        // is given again however often the page asks.
        daemon().once("get_recovery_status", FakeAnswer::Value(running));
        PObject done = map({{"recovering", false}, {"restore_status", end}});
        // An end other than "complete" marks each row as failed. The error member is added only
        // for a code other than 0.
        done["individual_progress"] = entries(std::string(end) == "complete" ? "complete" : "error", 100);
        if (errorCode != 0) done["error"] = map({{"code", errorCode}});
        daemon().on("get_recovery_status", FakeAnswer::Value(done));
    }

    // Goes into the picture names; WizardInLanguages sets it before the base SetUp() runs.
    QString language = QStringLiteral("enu");
    bool daemonStarted = false;
    // Members are destroyed in reverse order, so the fake daemon and root declared here outlive
    // the manager and the driver below.
    WizardRoot w;
    std::unique_ptr<ClientManager> manager;
    UiDriver driver;
    Json::Value local;
    Json::Value backup;
    // The plan as the summary page showed it, filled by the summary step of
    // chooseTaskVersionAndMapping().
    MappingInfo plan;
    QString certificateQuestion;
    std::vector<std::string> taskOrder;
    int summaryBoxes = -1;  // boxes of the summary page's disk picture
};

// The whole road with the system group and all other units chosen: restore, completion, then
// Migration Assistant for the system. Page checks run inside the steps, checks of the requests
// after runAll().
TEST_F(WholeWizard, HappyPathRestoresEverythingAndLeadsToSystemSettings) {
    signIn();
    chooseTaskVersionAndMapping(false, true);
    driver.then(
        "progress page", [this] { return pageId() == RecoveryProgress; },
        [this] {
            // With the system group and other units both chosen there are two stages, and the
            // progress page is the first, hence (1/2). The Migration Assistant page later shows
            // (2/2).
            const QString title = qobject_cast<Wizard*>(manager->wizard())->titleBar()->title();
            EXPECT_TRUE(title.endsWith(" (1/2)"));
            // The wizard's one date form, year first and in full, as the version list shows it.
            EXPECT_TRUE(fullDate().match(title).hasMatch()) << title.toStdString();
            // The reports list the rows of the plan, so they can be written only now that the
            // summary step has copied it.
            scriptProgress("complete");
        });
    // Polling has to be over and the button has to read Next. It does so here because the system
    // group is still to be restored.
    driver.then(
        "restore complete",
        [this] {
            auto* p = page<RecoveryProgressPage>(RecoveryProgress);
            return !p->polling() && p->footerButton()->text() == StrTable::LoadStr(StrTable::btn_next);
        },
        [this] {
            shoot("8-progress-complete");
            auto* p = page<RecoveryProgressPage>(RecoveryProgress);
            EXPECT_EQ(p->banner()->getMode(), ProcessResultBannerWidget::Complete);
            EXPECT_TRUE(fullDate().match(p->banner()->text()).hasMatch()) << p->banner()->text().toStdString();
            later([p] { p->footerButton()->click(); });
        });
    // The first answer says not ready and the next ones ready, so the page has to ask again by
    // itself. Exactly two requests are expected at the end.
    daemon().once("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", false}})));
    daemon().on("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", true}})));
    driver.then(
        "Migration Assistant page", [this] { return pageId() == MigrationAssistant; },
        [this] {
            shoot("9-migration-assistant");
            auto* p = page<MigrationAssistantHelpPage>(MigrationAssistant);
            EXPECT_TRUE(qobject_cast<Wizard*>(manager->wizard())->titleBar()->title().endsWith(" (2/2)"));
            later([p] { p->restoreNowButton()->click(); });
        });
    driver.answerSheet(QMessageBox::Apply);  // "will restore your device using Migration Assistant"
    startWizard();
    runAll();
    // The last step only answers the sheet. Migration Assistant counts as started after the second
    // request, so the test waits for that separately.
    auto* ma = page<MigrationAssistantHelpPage>(MigrationAssistant);
    ASSERT_TRUE(waitUntil([&] { return ma->started(); }, std::chrono::seconds(15)));
    // Once Migration Assistant is open the window closes without a question.
    later([this] { manager->wizard()->close(); });
    EXPECT_TRUE(waitUntil([&] { return !manager->wizard()->isVisible(); }, std::chrono::seconds(5)));

    // What the user saw and what reached recovery-daemon on the way.
    EXPECT_TRUE(certificateQuestion.contains(QStringLiteral("9F:01"))) << certificateQuestion.toStdString();
    EXPECT_EQ(taskOrder, (std::vector<std::string>{"studio-9", "studio-10"}));
    EXPECT_GT(summaryBoxes, 0);
    const auto auth = sent("auth_account");
    // Refused for the certificate, refused for want of a code, accepted. The first must not allow
    // an untrusted certificate; the third must carry the code together with the accepted
    // fingerprint, which shows that the first answer was not lost on the way.
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_FALSE(auth[0]["ssl_allow_untrust"].asBool());
    EXPECT_EQ(auth[2]["otp"].asString(), "246810");
    EXPECT_TRUE(auth[2]["ssl_allow_untrust"].asBool());
    EXPECT_EQ(auth[2]["ssl_signature"].asString(), "9F:01");
    const auto versions = sent("list_task_version");
    ASSERT_FALSE(versions.empty());
    // Task 2 on device 102 is studio-10, the second row after sorting.
    EXPECT_EQ(versions[0]["task_id"].asUInt64(), 2u);
    EXPECT_EQ(versions[0]["device_id"].asUInt64(), 102u);
    const auto starts = sent("start_recovery");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["version_id"].asUInt64(), 12u);  // newest first: the first row
    EXPECT_EQ(starts[0]["task_id"].asUInt64(), 2u);
    EXPECT_TRUE(starts[0]["encrypt"].asBool());
    EXPECT_EQ(starts[0]["restore_mode"].asUInt64(), 1u);  // the system group and every other unit
    Json::Value mapping;
    // The mapping travels as JSON text inside the request and has to be parsed a second time.
    ASSERT_TRUE(Json::Reader().parse(starts[0]["mapping_info"].asString(), mapping));
    EXPECT_TRUE(mapping["restore_system"].asBool());
    // Every backed-up unit but the system group is in the plan; the hand change made new volumes.
    EXPECT_FALSE(plan.asr_vgs.empty() && plan.asr_volumes.empty());
    for (const auto& [v, t] : plan.asr_volumes)
        EXPECT_FALSE(t.replace) << v.alias_name;
    for (const auto& [g, t] : plan.asr_vgs)
        EXPECT_FALSE(t.replace) << g.uuid;
    EXPECT_EQ(sent("start_migration_assistant").size(), 2u);
    EXPECT_NE(toolLog("open").find("Migration Assistant.app"), std::string::npos);
    // Every page was reached by forward steps: the history holds pages 3 to 8.
    std::vector<int> history;
    for (WizardPage* p : qobject_cast<Wizard*>(manager->wizard())->history())
        history.push_back(p->currId());
    EXPECT_EQ(history, (std::vector<int>{3, 4, 5, 6, 7, 8}));
}

// With the system group alone the daemon has nothing to copy itself, so the summary leads straight
// to the Migration Assistant page and the progress page is left out.
TEST_F(WholeWizard, SystemGroupAloneGoesFromTheSummaryToSystemSettings) {
    signIn();
    chooseTaskVersionAndMapping(true, false);
    daemon().on("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", true}})));
    driver.then(
        "Migration Assistant page", [this] { return pageId() == MigrationAssistant; },
        [this] {
            shoot("9-migration-assistant-system-only");
            auto* p = page<MigrationAssistantHelpPage>(MigrationAssistant);
            // There is a single stage, so the title carries no (n/2) count.
            EXPECT_EQ(qobject_cast<Wizard*>(manager->wizard())->titleBar()->title(),
                      StrTable::LoadStr(StrTable::restore_system_volume_title));
            EXPECT_TRUE(p->systemGroupLabel()->text().startsWith(QStringLiteral("Sonoma(")))
                << p->systemGroupLabel()->text().toStdString();
            later([p] { p->restoreNowButton()->click(); });
        });
    driver.answerSheet(QMessageBox::Apply);
    startWizard();
    runAll();
    ASSERT_TRUE(waitUntil([&] { return page<MigrationAssistantHelpPage>(MigrationAssistant)->started(); }));
    // The system group shows up as a flag only; both lists of units to restore stay empty.
    EXPECT_TRUE(plan.restore_system);
    EXPECT_TRUE(plan.asr_vgs.empty());
    EXPECT_TRUE(plan.asr_volumes.empty());
    const auto starts = sent("start_recovery");
    ASSERT_EQ(starts.size(), 1u);
    // Mode 2 is the system group alone, against 1 when other units are restored with it.
    EXPECT_EQ(starts[0]["restore_mode"].asUInt64(), 2u);
    EXPECT_FALSE(page<RecoveryProgressPage>(RecoveryProgress)->polling());  // never entered
}

// Here the sign-in itself succeeds and the certificate is refused on the next request, the task
// list. The user sees a warning, then the question, and accepting it has to lead to a second
// sign-in and a second list request.
TEST_F(WholeWizard, CertificateAcceptedOnTheTaskListIsPinnedForTheNextSignIn) {
    PObject untrusted = code(0xD004);  // the daemon's code for a certificate no trusted CA signed
    untrusted["error"] = map({{"hostname", "nas.local"}, {"subject", "nas"}, {"fingerprint", "AA:BB:CC"}});
    // Scripted once, so the list asked for after the second sign-in gets the normal tasks from
    // SetUp().
    daemon().once("list_device_task", FakeAnswer::Value(untrusted));
    QString warning;
    QString question;
    driver.then(
        "connect", [this] { return pageId() == ConnectionSetting; },
        [this] {
            auto* p = page<ConnectionSettingPage>(ConnectionSetting);
            p->form()->addressLine()->setText(QStringLiteral("nas.local"));
            later([p] { p->connectButton()->click(); });
        });
    driver.answerSheet(QMessageBox::Ok, &warning);
    driver.answerSheet(QMessageBox::Apply, &question);
    // A step without an action: runAll() ends only when the task page has been reached.
    driver.then(
        "device task page", [this] { return pageId() == DeviceTask; }, [] {});
    startWizard();
    runAll();
    // The daemon's 0xD004 is shown to the user with the text of client error 0x3002.
    EXPECT_TRUE(warning.contains(ClientError::toErrorMsg(0x3002))) << warning.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("AA:BB:CC"))) << question.toStdString();
    const auto auth = sent("auth_account");
    // The first sign-in neither allows an untrusted certificate nor names one; the second does
    // both, with the fingerprint from the question.
    ASSERT_EQ(auth.size(), 2u);
    EXPECT_FALSE(auth[0]["ssl_allow_untrust"].asBool());
    EXPECT_FALSE(auth[0].hasMember("ssl_signature"));
    // The sign-in the accepted question led to trusts only the certificate shown.
    EXPECT_TRUE(auth[1]["ssl_allow_untrust"].asBool());
    EXPECT_EQ(auth[1]["ssl_signature"].asString(), "AA:BB:CC");
    EXPECT_EQ(sent("list_device_task").size(), 2u);
}

struct EndCase {
    const char* name;
    const char* end;  // "error" or "cancel" (by closing the window)
};

class RestoreEnds : public WholeWizard, public ::testing::WithParamInterface<EndCase> {};

// Covers the two ends other than success: the daemon reports an error, or the user closes the
// window while the restore runs.
TEST_P(RestoreEnds, ProgressPageShowsTheEnd) {
    const std::string end = GetParam().end;
    signIn();
    chooseTaskVersionAndMapping(false, false);
    driver.then(
        "progress page", [this] { return pageId() == RecoveryProgress; },
        [this, end] {
            if (end == "error") {
                scriptProgress("error", 0x6000);
                return;
            }
            // The status stays on running until recovery_cancel arrives, and only that handler
            // switches it to "cancel". The page can therefore see the end only if the request was
            // really sent.
            PObject running = map({{"recovering", true}});
            daemon().on("get_recovery_status", FakeAnswer::Value(running));
            daemon().on("recovery_cancel", FakeAnswer::Fn([this](const PObject&) {
                            daemon().on("get_recovery_status",
                                        FakeAnswer::Value(map({{"recovering", false}, {"restore_status", "cancel"}})));
                            return PObject(PObject::map_type{});
                        }));
            // Closing the window while the restore runs asks first.
            later([this] { manager->wizard()->close(); });
        });
    // Queued for the cancel case alone. In the error case no such sheet opens, and runAll() would
    // wait for it until its timeout.
    if (end == "cancel") {
        driver.then(
            "cancel anyway", [] { return qobject_cast<CheckBoxSheet*>(openSheet()) != nullptr; },
            [] {
                auto* sheet = qobject_cast<CheckBoxSheet*>(openSheet());
                EXPECT_EQ(sheet->confirmButton()->text(), StrTable::LoadStr(StrTable::btn_cancel_anyway));
                sheet->checkBox()->click();
                sheet->confirmButton()->click();
            });
    }
    startWizard();
    runAll();
    if (end == "error") {
        auto* p = page<RecoveryProgressPage>(RecoveryProgress);
        // The last step of the error case only scripts the answers, so runAll() returns before the
        // page has polled them.
        ASSERT_TRUE(waitUntil([&] { return !p->polling(); }, std::chrono::seconds(15)));
        EXPECT_EQ(p->banner()->getMode(), ProcessResultBannerWidget::Failure);
        EXPECT_TRUE(p->banner()->text().contains(StrTable::LoadStr(StrTable::err_internal)));
        // The button reads Finish and not Next, although the system group was ticked too: a failed
        // restore does not lead on to Migration Assistant.
        EXPECT_EQ(p->footerButton()->text(), StrTable::LoadStr(StrTable::btn_finish));
        shoot("8-progress-error");
    } else {
        ASSERT_TRUE(daemon().waitForRequests(1, std::chrono::seconds(1)));
        // The last step ends with the click on the sheet, and the request follows it, so it has to
        // be waited for.
        ASSERT_TRUE(waitUntil([&] { return !sent("recovery_cancel").empty(); }, std::chrono::seconds(15)));
        EXPECT_FALSE(manager->wizard()->isVisible());
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, RestoreEnds,
                         ::testing::Values(EndCase{"Error", "error"}, EndCase{"CancelByClosing", "cancel"}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// An error code from auth_account and the text the warning must contain for it.
struct SignInFailure {
    const char* name;
    uint64_t code;
    StrTable::StringID text;
};

class SignInFailures : public WholeWizard, public ::testing::WithParamInterface<SignInFailure> {};

TEST_P(SignInFailures, WarningKeepsTheWizardOnTheConnectionPage) {
    const SignInFailure& c = GetParam();
    // Set with on(), so a repeated sign-in would fail in the same way.
    daemon().on("auth_account", FakeAnswer::Value(code(c.code)));
    QString warning;
    driver.then(
        "connect", [this] { return pageId() == ConnectionSetting; },
        [this] {
            auto* p = page<ConnectionSettingPage>(ConnectionSetting);
            p->form()->addressLine()->setText(QStringLiteral("nas.local"));
            later([p] { p->connectButton()->click(); });
        });
    driver.answerSheet(QMessageBox::Ok, &warning);
    startWizard();
    runAll();
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(c.text))) << warning.toStdString();
    // Gives a wrongly queued page change the chance to happen before the page is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(pageId(), ConnectionSetting);
    // An empty history and no task list request show that the wizard did not move on even for a
    // moment.
    EXPECT_TRUE(qobject_cast<Wizard*>(manager->wizard())->history().isEmpty());
    EXPECT_TRUE(sent("list_device_task").empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, SignInFailures,
                         ::testing::Values(SignInFailure{"WrongPassword", 0x1000, StrTable::err_username_or_password},
                                           SignInFailure{"WrongCode", 0x1009, StrTable::err_invalid_otp},
                                           SignInFailure{"Blocked", 0x100A, StrTable::err_max_tries},
                                           SignInFailure{"CertificateChanged", 0x3003, StrTable::err_ssl_change},
                                           SignInFailure{"ServerTooOld", 0x5002, StrTable::err_version_too_high}),
                         [](const ::testing::TestParamInfo<SignInFailure>& info) {
                             return std::string(info.param.name);
                         });

// One Mac with its missing privileges and the way the wizard should take from there.
struct PrivilegeCase {
    const char* name;
    const char* arch;
    int os;
    bool fda, bootSecurity, kext;
    int first;      // the page the wizard starts on
    int afterNext;  // where its button leads (-1: shut-down dialog)
};

class MissingPrivileges : public WholeWizard, public ::testing::WithParamInterface<PrivilegeCase> {};

// Checks the opening page right after startWizard(), presses its button and checks where that
// leads. The driver is not needed, as no sheet has to be answered.
TEST_P(MissingPrivileges, StartOnThePrerequisitePageAndGoOn) {
    const PrivilegeCase& c = GetParam();
    // Replaces the answer from SetUp() and has to come before startWizard(), because the first
    // page is chosen from it.
    daemon().on("get_system_info", FakeAnswer::Value(systemInfo(c.arch, c.os, c.fda, c.bootSecurity, c.kext)));
    startWizard();
    ASSERT_EQ(pageId(), c.first);
    shoot((std::string("prerequisite-") + c.name).c_str());
    // Access granted by now, as the full-disk-access page's check will find.
    daemon().on("get_system_info", FakeAnswer::Value(systemInfo(c.arch, c.os, true, c.bootSecurity, c.kext)));
    auto* prerequisite = qobject_cast<PrerequisitePage*>(qobject_cast<Wizard*>(manager->wizard())->page(c.first));
    ASSERT_NE(prerequisite, nullptr);
    prerequisite->button()->click();
    // No page follows here: the wizard asks osascript to shut the Mac down and hides its window.
    // The script writes its log in a process of its own, hence the wait.
    if (c.afterNext < 0) {
        ASSERT_TRUE(waitUntil([&] { return toolLog("osascript").find("aevtrsdn") != std::string::npos; }));
        EXPECT_FALSE(manager->wizard()->isVisible());
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return pageId() == c.afterNext; }));
}

// Full disk access comes before the security level: with everything missing the wizard opens on
// the first and goes on to the second. The Intel case has bootSecurity false as well and still
// goes straight to the connection page, so that value holds up Apple silicon only.
INSTANTIATE_TEST_SUITE_P(
    Macs, MissingPrivileges,
    ::testing::Values(
        PrivilegeCase{"IntelNoFullDiskAccess", "x64", 4, false, false, true, FullDiskAccess, ConnectionSetting},
        PrivilegeCase{"AppleSiliconAllMissing", "arm", 5, false, false, false, FullDiskAccess, SecureLevel},
        PrivilegeCase{"AppleSiliconFullSecurity", "arm", 5, true, false, false, SecureLevel, -1},
        PrivilegeCase{"MacOs10ExtensionNotAllowed", "x64", 1, true, true, false, KernelExtension, ConnectionSetting}),
    [](const ::testing::TestParamInfo<PrivilegeCase>& info) { return std::string(info.param.name); });

// The wizard in the languages whose texts run longest or need their own
// font: every page and prerequisite page checked and pictured in each.
struct LanguageCase {
    const char* name;
    const char* code;
};

class WizardInLanguages : public WholeWizard, public ::testing::WithParamInterface<LanguageCase> {
protected:
    // The language is set before the base SetUp() and taken back after the base TearDown(), so no
    // wizard lives through a change and later tests start in English again.
    void SetUp() override {
        useLanguage(QString::fromLatin1(GetParam().code));
        WholeWizard::SetUp();
    }
    void TearDown() override {
        WholeWizard::TearDown();
        useLanguage(QStringLiteral("enu"));
    }
    // As the program does at start: the language's translation and font.
    void useLanguage(const QString& code) {
        // Static, as the translator has to outlast the fixture object: the next call, which may
        // come from another test, finds it here and removes it before loading its own.
        static QTranslator* translator = nullptr;
        if (translator != nullptr) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
            translator = nullptr;
        }
        StrTable::RegisterTranslations();
        // English loads no .qm file, so after the removal above it needs no translator at all.
        if (code != "enu") {
            translator = new QTranslator;
            EXPECT_TRUE(translator->load(QStringLiteral(":/%1.qm").arg(code))) << code.toStdString();
            QCoreApplication::installTranslator(translator);
        }
        QApplication::setFont(startup::applicationFont(code));
        // shoot() reads this for the picture names, so pictures of different languages do not
        // overwrite each other.
        language = code;
    }
};

// The same walk as the happy path up to the Migration Assistant page. The real checks are in
// shoot(), which looks at the texts of each page on the way.
TEST_P(WizardInLanguages, EveryPageShowsItsTextsWhole) {
    signIn();
    chooseTaskVersionAndMapping(false, true);
    driver.then(
        "progress page", [this] { return pageId() == RecoveryProgress; }, [this] { scriptProgress("complete"); });
    driver.then(
        "restore complete",
        [this] {
            auto* p = page<RecoveryProgressPage>(RecoveryProgress);
            return !p->polling() && p->footerButton()->text() == StrTable::LoadStr(StrTable::btn_next);
        },
        [this] {
            shoot("8-progress-complete");
            auto* p = page<RecoveryProgressPage>(RecoveryProgress);
            later([p] { p->footerButton()->click(); });
        });
    driver.then(
        "Migration Assistant page", [this] { return pageId() == MigrationAssistant; },
        [this] { shoot("9-migration-assistant"); });
    startWizard();
    runAll();
}

// Each entry lacks one privilege, so that the wizard opens on the page named beside it. The kernel
// extension page is taken twice, for generations 5 and 1.
TEST_P(WizardInLanguages, PrerequisitePagesShowTheirTextsWhole) {
    const std::pair<const char*, PObject> macs[] = {
        {"full-disk-access", systemInfo("x64", 5, false, true, true)},
        {"secure-level", systemInfo("arm", 5, true, false, true)},
        {"kernel-extension", systemInfo("x64", 5, true, true, false)},
        {"kernel-extension-macos10", systemInfo("x64", 1, true, true, false)}};
    for (const auto& [name, info] : macs) {
        daemon().on("get_system_info", FakeAnswer::Value(info));
        startWizard();
        shoot((std::string("prerequisite-") + name).c_str());
        // The old wizard and its pending events have to be gone before the next startWizard(),
        // which would otherwise build the new manager beside the old one.
        manager.reset();
        QCoreApplication::sendPostedEvents();
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, WizardInLanguages,
                         ::testing::Values(LanguageCase{"English", "enu"}, LanguageCase{"German", "ger"},
                                           LanguageCase{"Japanese", "jpn"}),
                         [](const ::testing::TestParamInfo<LanguageCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
