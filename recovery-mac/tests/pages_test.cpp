// The wizard's pages against the fake recovery-daemon, driven like a user:
// sign-in with its code prompt, certificate questions and failure texts; the
// device task list with paging, natural order and refusals; the natural sort
// itself; screenshots of each page.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QLabel>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/privilege_wizard/privilege-panels.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/widgets/user-input-dialog.h"
#include "recovery-mac/wizard/client-manager.h"
#include "recovery-mac/wizard/connection-setting-page.h"
#include "recovery-mac/wizard/device-task-page.h"
#include "recovery-mac/wizard/device-task-version-page.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/migration-assistant-help-page.h"
#include "recovery-mac/wizard/page-common.h"
#include "recovery-mac/wizard/prerequisite-pages.h"
#include "recovery-mac/wizard/recovery-progress-page.h"
#include "recovery-mac/wizard/recovery-summary-page.h"
#include "recovery-mac/wizard/wizard-account.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvpaging.h"
#include "tarvkel-qt/uipathmanager.h"
#include "ui-driver.h"
#include "wizard-test-support.h"

namespace {

using testbed::FakeAnswer;
using wizardtest::UiDriver;
using wizardtest::waitUntil;
using wizardtest::WizardRoot;

// Builds an answer from key and value pairs. A key given twice keeps the later value, and an empty
// list leaves the object as default-constructed, which is why tests that want an empty answer
// write PObject::map_type{} out.
PObject map(std::initializer_list<std::pair<const char*, PObject>> members) {
    PObject v;
    for (const auto& [k, m] : members)
        v[k] = m;
    return v;
}

// Makes an answer that carries nothing but its "error_code". The sign-in page takes 1 as success,
// just as it takes an answer without any code.
PObject code(uint64_t c) { return map({{"error_code", c}}); }

// The application object is needed before any pixmap or style can be loaded, so it is fetched
// first, on each call. The loading below it happens on the first call only.
void initResources() {
    wizardtest::app();
    static bool done = [] {
        // The path must be known before the image and style managers start, since both read from
        // below it.
        UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), QStringLiteral(WIZARD_WIDGET_RESOURCES));
        ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
        StyleManager::getInstance().initialize(
            {QStringLiteral(WIZARD_WIDGET_RESOURCES "/recovery.stylesheet"),
             QStringLiteral(WIZARD_WIDGET_RESOURCES "/component.business.stylesheet")});
        StrTable::InitStrTable();
        return true;
    }();
    (void)done;
}

// One page in a window, the controller on its thread behind the hub, the fake daemon.
class PageFixture : public ::testing::Test {
protected:
    // The account is a singleton that outlives a test, so a sign-in left by an earlier test is
    // cleared here. The system information is registered now because the controller asks for it
    // during start-up, before a test gets its page back.
    void SetUp() override {
        initResources();
        WizardAccount::getInstance().clearConnectionInfo();
        w.daemon().on("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}})}})));
    }
    void TearDown() override {
        // Destroying the controller may post further events. They are delivered while the fixture
        // still stands, and only then is the list of resources that were asked for but not found
        // checked.
        manager.reset();
        QCoreApplication::sendPostedEvents();
        wizardtest::expectNoMissingResources();
    }
    template <class Page, class... Args>
    Page* start(Args... args) {
        // Answers for the page itself can be registered before or after this call. One-time
        // answers to "get_system_info" must wait until start() has returned, or the start-up would
        // use them up.
        EXPECT_EQ(w.daemon().start(), 0);
        // The factory writes the new page through this reference, so it has to run inside
        // startApplication(), while the variable still exists. If it does not run, the caller gets
        // a null pointer.
        Page* made = nullptr;
        manager = std::make_unique<ClientManager>();
        manager->setWizardFactory([&made, args...](const PObject&) {
            auto* window = new QWidget;
            // White behind the page, as the wizard's window is.
            window->setStyleSheet(QStringLiteral("QWidget#PAGE_WINDOW { background: white; }"));
            // The style rule above selects by this name, which keeps the white background on the
            // window and off the widgets inside it.
            window->setObjectName(QStringLiteral("PAGE_WINDOW"));
            window->setAttribute(Qt::WA_StyledBackground, true);
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            // The constructor arguments were copied into the factory, and the window comes last as
            // the parent. The page therefore lives exactly as long as its window.
            made = new Page(args..., window);
            layout->addWidget(made);
            window->show();
            return window;
        });
        manager->startApplication();
        // Forgets what the start-up asked, so that counts such as "no request was sent" refer to
        // the page alone.
        w.daemon().clearRequests();
        return made;
    }
    // Saves the page's window next to the test binary.
    // Saves the page's window next to the test binary, after checking that
    // every text shows whole and nothing overlaps.
    void screenshot(QWidget* page, const char* name) {
        // Pictures go to a folder below the working directory, and mkpath succeeds when it is
        // already there.
        QDir().mkpath(QStringLiteral("screenshots"));
        QCoreApplication::sendPostedEvents();
        // The first call delivers pending layout and paint events. Deferred deletions are not
        // covered by it at this loop level and are requested by type, so replaced widgets do not
        // show up in the picture or in the overlap check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Grabs the whole window, not just the page, so that sheets and the background belong to
        // the picture.
        const QPixmap shot = page->window()->grab();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(QStringLiteral("screenshots/%1.png").arg(QString::fromLatin1(name))));
        const QStringList defects = wizardtest::lookDefects(page->window());
        EXPECT_TRUE(defects.isEmpty()) << name << ":\n" << defects.join(QLatin1Char('\n')).toStdString();
    }
    // Returns copies in the order the daemon lists its requests, so an index into the result tells
    // which attempt it was. An action that was never sent gives an empty list.
    std::vector<PObject> sent(const std::string& action) {
        std::vector<PObject> out;
        for (const PObject& r : w.daemon().requests()) {
            if (r["action"].asString() == action) out.push_back(r);
        }
        return out;
    }
    WizardRoot w;
    std::unique_ptr<ClientManager> manager;
    UiDriver driver;
};

// ---- resources ----

// Every style section and image the wizard's code names outright is in the
// resources (names built at run time are caught by the page tests' watch).
TEST(ResourceNames, EveryNameTheCodeAsksForIsInTheResources) {
    initResources();
    // The sources are read at run time, so the environment has to name their root; the test fails
    // at once without it.
    const char* source = std::getenv("TARV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const QRegularExpression section(QStringLiteral(R"re(getStyleSheet\("([^"]+)")re"));
    // The names sit in one of two groups. getGlobalImage("a" fills the first, while
    // setAllIcon(QStringLiteral("b" fills the second.
    const QRegularExpression image(QStringLiteral(
        R"re((?:getGlobalImage|imageLabel|numberImage)\("([^"]+)"|(?:TarvIconButton|setAllIcon)\(QStringLiteral\("([^"]+)")re"));
    int sections = 0;
    int images = 0;
    QDirIterator files(QString::fromUtf8(source) + QStringLiteral("/recovery-mac"), {QStringLiteral("*.cpp")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // Test sources are left out, since names quoted there need not exist as resources.
        if (path.contains(QStringLiteral("/tests/"))) continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        // The returned style is not used. Asking for it is enough, because a name that is not
        // found is recorded and reported by the check at the end.
        for (auto it = section.globalMatch(text); it.hasNext(); ++sections)
            getStyleSheet(it.next().captured(1), false);
        for (auto it = image.globalMatch(text); it.hasNext(); ++images) {
            const QRegularExpressionMatch m = it.next();
            // Only one alternative of the pattern can have matched, so an empty first group means
            // that the name is in the second.
            getGlobalImage(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1), ImageManager::normal);
        }
    }
    // An invalid pattern matches nothing, and the loops would then pass without having looked at
    // any name.
    ASSERT_TRUE(section.isValid() && image.isValid());
    // The lower bounds catch the same silence from another side: if the functions were renamed,
    // the patterns would find few names or none. Lower them only when the wizard really uses
    // fewer.
    EXPECT_GT(sections, 40);
    EXPECT_GT(images, 10);
    wizardtest::expectNoMissingResources();
}

// ---- connection page ----

class ConnectionPageTest : public PageFixture {
protected:
    ConnectionSettingPage* page = nullptr;
    // Starts the page and fills in the three fields that the tests expect to see again in the
    // requests. The ASSERT leaves only this helper when it fails, not the calling test.
    void startPage() {
        page = start<ConnectionSettingPage>();
        ASSERT_NE(page, nullptr);
        page->form()->addressLine()->setText(QStringLiteral("nas.local"));
        page->form()->userLine()->setText(QStringLiteral("admin"));
        page->form()->passwordLine()->setText(QStringLiteral("pw-1"));
    }
};

TEST_F(ConnectionPageTest, SignsInWithATwoStepCodeAndForgetsItAfterwards) {
    // 0x1007 makes the page ask for a code. It is given once, so the second attempt, now carrying
    // the code, meets the standing answer and succeeds.
    w.daemon().once("auth_account", FakeAnswer::Value(code(0x1007)));
    w.daemon().on("auth_account", FakeAnswer::Value(PObject(PObject::map_type{})));
    startPage();
    screenshot(page, "connection-page");
    // The code prompt takes the busy sheet's place: nothing of it shows behind the prompt.
    bool busyBehindPrompt = true;
    // This step is queued ahead of the code's answer, so it sees the prompt while it is still
    // open. The flag starts as true, which means a step that never runs fails the test as well.
    driver.then(
        "code prompt", [] { return wizardtest::openInputSheet() != nullptr; },
        [this, &busyBehindPrompt] {
            busyBehindPrompt = WizardUtility::getInstance()->maskSheet()->isVisible();
            screenshot(page, "connection-two-step-code");
        });
    driver.answerOtp("123456");
    // The call returns only after the prompt has been answered and the second request has come
    // back, so the driver must have finished by then.
    EXPECT_TRUE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_FALSE(busyBehindPrompt);
    auto auth = sent("auth_account");
    ASSERT_EQ(auth.size(), 2u);
    // The first attempt cannot know that a code is needed and sends an empty one. Only the second
    // carries what was typed, together with the same server, user and password.
    EXPECT_EQ(auth[0]["otp"].asString(), "");
    EXPECT_EQ(auth[1]["otp"].asString(), "123456");
    EXPECT_EQ(auth[1]["server_ip"].asString(), "nas.local");
    EXPECT_EQ(auth[1]["username"].asString(), "admin");
    EXPECT_EQ(auth[1]["password"].asString(), "pw-1");
    EXPECT_FALSE(auth[1]["ssl_allow_untrust"].asBool());
    // The code was forgotten after the success.
    EXPECT_TRUE(page->validatePage());
    auth = sent("auth_account");
    // A code is good for one sign-in. Pressing again sends a third request, and its code must be
    // empty rather than the old "123456".
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_EQ(auth[2]["otp"].asString(), "");
}

TEST_F(ConnectionPageTest, CancelledCodePromptEndsTheWait) {
    w.daemon().on("auth_account", FakeAnswer::Value(code(0x1007)));
    startPage();
    // A null code stands for closing the prompt. The daemon would go on asking for a code, so a
    // single request shows that cancelling ends the attempt instead of repeating it.
    driver.answerOtp(nullptr);
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(sent("auth_account").size(), 1u);
}

TEST_F(ConnectionPageTest, HostMismatchShowsEscapedNamesAndFingerprintAndPinsThatCertificate) {
    // The names come from a certificate and hold markup on purpose, while the fingerprint is plain
    // text that can be compared as it is.
    PObject mismatch = code(0x3004);
    mismatch["error"] =
        map({{"hostname", "<b>nas.local</b>"}, {"subject", "evil&co <img src=x>"}, {"fingerprint", "AB:CD:EF"}});
    // Three answers in a row: the mismatch leads to the question, 0x1007 to the code prompt, and 1
    // to success. Each answer to the user's part causes one more request.
    w.daemon().once("auth_account", FakeAnswer::Value(mismatch));
    w.daemon().once("auth_account", FakeAnswer::Value(code(0x1007)));
    w.daemon().on("auth_account", FakeAnswer::Value(code(1)));
    startPage();
    QString question;
    driver.answerSheet(QMessageBox::Apply, &question);
    driver.answerOtp("654321");
    EXPECT_TRUE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    // The question is rich text, so the names have to be escaped exactly once; "<b>" must arrive
    // as "&lt;b&gt;" and no live image tag may remain.
    EXPECT_TRUE(question.contains(QStringLiteral("&lt;b&gt;nas.local&lt;/b&gt;"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("evil&amp;co &lt;img src=x&gt;"))) << question.toStdString();
    EXPECT_FALSE(question.contains(QStringLiteral("<img")));
    EXPECT_TRUE(question.contains(QStringLiteral("AB:CD:EF")));
    const auto auth = sent("auth_account");
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_FALSE(auth[0]["ssl_allow_untrust"].asBool());
    EXPECT_FALSE(auth[0].hasMember("ssl_signature"));
    // Acceptance is tied to the fingerprint the user saw. It has to be sent with the retry and
    // again with the request that adds the code, or the second of them would be verified from
    // scratch.
    for (size_t i : {1u, 2u}) {
        EXPECT_TRUE(auth[i]["ssl_allow_untrust"].asBool());
        EXPECT_EQ(auth[i]["ssl_signature"].asString(), "AB:CD:EF");
    }
    EXPECT_EQ(auth[2]["otp"].asString(), "654321");
}

TEST_F(ConnectionPageTest, UntrustedCertificateCancelledAndNextPressStartsVerifyingAgain) {
    PObject untrusted = code(0x3002);
    untrusted["error"] = map({{"fingerprint", "11:22"}});
    // The first press uses two answers: the untrusted certificate and, once that is accepted, the
    // wrong password. The standing answer is left for the second press.
    w.daemon().once("auth_account", FakeAnswer::Value(untrusted));
    w.daemon().once("auth_account", FakeAnswer::Value(code(0x1000)));
    w.daemon().on("auth_account", FakeAnswer::Value(untrusted));
    startPage();
    QString first;
    QString warning;
    QString second;
    driver.answerSheet(QMessageBox::Apply, &first);
    driver.answerSheet(QMessageBox::Ok, &warning);
    EXPECT_FALSE(page->validatePage());
    // Queued after the first press has ended, so that this answer belongs to the question of the
    // second one.
    driver.answerSheet(QMessageBox::Discard, &second);
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(first.contains(QStringLiteral("11:22")));
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(StrTable::err_username_or_password)));
    EXPECT_FALSE(second.isEmpty());
    const auto auth = sent("auth_account");
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_TRUE(auth[1]["ssl_allow_untrust"].asBool());
    // The acceptance was valid only for the press that failed. The third request verifies again
    // and carries no signature, so the user is asked once more rather than being bound to an
    // earlier choice.
    EXPECT_FALSE(auth[2]["ssl_allow_untrust"].asBool());
    EXPECT_FALSE(auth[2].hasMember("ssl_signature"));
    // The fields stay as typed.
    EXPECT_EQ(page->form()->addressLine()->text(), QStringLiteral("nas.local"));
}

// An answer that names no certificate cannot be accepted: the user sees why and may retry.
class UnidentifiedCertificate : public ConnectionPageTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(UnidentifiedCertificate, OffersOnlyARetry) {
    PObject unnamed = code(GetParam());
    // Host name and subject are present but the fingerprint is missing, so there is nothing that
    // an acceptance could be tied to.
    unnamed["error"] = map({{"hostname", "nas.local"}, {"subject", "other"}});
    w.daemon().once("auth_account", FakeAnswer::Value(unnamed));
    w.daemon().once("auth_account", FakeAnswer::Value(unnamed));
    w.daemon().on("auth_account", FakeAnswer::Value(code(1)));
    startPage();
    QString first;
    // Apply only repeats the request here. The second identical answer brings the sheet back, and
    // Discard ends the press after two requests.
    driver.answerSheet(QMessageBox::Apply, &first);  // Retry
    driver.answerSheet(QMessageBox::Discard);        // then give up
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(first.contains(StrTable::LoadStr(StrTable::msg_ssl_no_fingerprint))) << first.toStdString();
    const auto auth = sent("auth_account");
    ASSERT_EQ(auth.size(), 2u);
    // Neither attempt may claim the user's acceptance, since the sheet did not offer it.
    for (const PObject& a : auth) {
        EXPECT_FALSE(a["ssl_allow_untrust"].asBool());
        EXPECT_FALSE(a.hasMember("ssl_signature"));
    }
    // Retried later with an identified certificate, it signs in normally.
    EXPECT_TRUE(page->validatePage());
}

INSTANTIATE_TEST_SUITE_P(Codes, UnidentifiedCertificate, ::testing::Values(uint64_t{0x3002}, uint64_t{0x3004}));

// One row of the table of sign-in failures: the code that the daemon answers and the text the
// warning has to contain. The name becomes part of the test's name and must therefore be unique
// and made of letters, digits or underscores.
struct FailureCase {
    const char* name;
    uint64_t code;  // 0: daemon not running
    StrTable::StringID text;
};

class ConnectionFailureTable : public ConnectionPageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectionFailureTable, ShowsTheTextAndStays) {
    const FailureCase& c = GetParam();
    w.daemon().on("auth_account", FakeAnswer::Value(code(c.code)));
    startPage();
    // In this row the daemon is stopped once the page is up, so the answer registered above is not
    // sent and the failure comes from the lost connection itself.
    if (c.code == 0x6000) w.daemon().stop();
    QString warning;
    driver.answerSheet(QMessageBox::Ok, &warning);
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(c.text))) << warning.toStdString();
    // A failed sign-in leaves the password in its field, so the user can correct one entry without
    // typing all of them again.
    EXPECT_EQ(page->form()->passwordLine()->text(), QStringLiteral("pw-1"));
}

// Several codes may share a text, as the wrong password and the wrong user do. 0x7777 stands for a
// code the page has no text for; it falls back to the internal error.
INSTANTIATE_TEST_SUITE_P(Codes, ConnectionFailureTable,
                         ::testing::Values(FailureCase{"WrongPassword", 0x1000, StrTable::err_username_or_password},
                                           FailureCase{"WrongUser", 0x1002, StrTable::err_username_or_password},
                                           FailureCase{"OtpNotSetUp", 0x1008, StrTable::desc_otp_enforce},
                                           FailureCase{"WrongOtp", 0x1009, StrTable::err_invalid_otp},
                                           FailureCase{"Blocked", 0x100A, StrTable::err_max_tries},
                                           FailureCase{"NoConnection", 0x3000, StrTable::err_connection},
                                           FailureCase{"CertificateChanged", 0x3003, StrTable::err_ssl_change},
                                           FailureCase{"ServerTooOld", 0x5002, StrTable::err_version_too_high},
                                           FailureCase{"DaemonDown", 0x6000, StrTable::err_internal},
                                           FailureCase{"UnknownCode", 0x7777, StrTable::err_internal}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- device task page ----

PObject task(const std::string& host, const std::string& name, PObject extra = PObject(PObject::map_type{})) {
    PObject t = extra;
    t["task_name"] = name;
    t["source_type"] = 1;
    t["device_info"] = map({{"host_name", host}, {"os_name", "macOS 14.5"}, {"host_ip", "10.0.0.5"}});
    return t;
}

// Takes the tasks by value so that they can be moved into the reply. Without tasks the member is
// still there as an empty array, which differs from a reply that lacks it.
PObject taskList(std::vector<PObject> tasks) {
    PObject reply;
    reply["tasks"] = PObject(PObject::array_type{});
    for (PObject& t : tasks)
        reply["tasks"].asArray().push_back(std::move(t));
    return reply;
}

// Joins host and task name to "host/name" in the page's own order, which lets one comparison check
// the sorting and the filtering together.
std::vector<std::string> hostsShown(const DeviceTaskPage* page) {
    std::vector<std::string> hosts;
    for (const PObject& t : page->tasks())
        hosts.push_back(t["device_info"]["host_name"].asString() + "/" + t["task_name"].asString());
    return hosts;
}

class DeviceTaskPageTest : public PageFixture {};

TEST_F(DeviceTaskPageTest, SortsNaturallyBothWaysAndLeavesOutOtherPlatforms) {
    // Six tasks are sent and four may be listed: one runs another system, and one has no device
    // information to judge it by.
    PObject windows = task("PC-1", "win");
    windows["device_info"]["os_name"] = "Windows 11";
    PObject noInfo = map({{"task_name", "orphan"}});
    w.daemon().on("list_device_task",
                  FakeAnswer::Value(taskList({task("Mac-10", "a"), task("mac-3", "b"), task("Mac-2", "task 10"),
                                              task("Mac-2", "task 9"), windows, noInfo})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    screenshot(page, "device-task-page");
    // Numbers count by value and case is ignored, so Mac-2 comes before mac-3 and Mac-10. Tasks of
    // one device are then ordered by their names in the same way, 9 before 10.
    EXPECT_EQ(hostsShown(page), (std::vector<std::string>{"Mac-2/task 9", "Mac-2/task 10", "mac-3/b", "Mac-10/a"}));
    EXPECT_EQ(page->table()->rowCount(), 4);
    // The button turns the direction round for both keys, host and task name, so the list comes
    // out exactly reversed.
    page->sortButton()->click();
    EXPECT_EQ(hostsShown(page), (std::vector<std::string>{"Mac-10/a", "mac-3/b", "Mac-2/task 10", "Mac-2/task 9"}));
    EXPECT_TRUE(page->footerText().contains(QStringLiteral("4 ")));
}

TEST_F(DeviceTaskPageTest, PagesOf100AndHandsOverTheEntryOfTheChosenRow) {
    std::vector<PObject> tasks;
    // The names run from "task 0" to "task 249". Under natural order the position equals the
    // number, and this is what makes the chosen row predictable below.
    for (int i = 0; i < 250; ++i)
        tasks.push_back(task("Mac", "task " + std::to_string(i)));
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList(tasks)));
    w.daemon().on("set_chosen_task", FakeAnswer::Value(code(1)));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->table()->rowCount(), 100);
    // Pages are counted from 1. Page 3 starts at entry 200, so 250 tasks leave 50 rows on it.
    page->pagingModel()->setNowPage(3);
    page->slotReloadFromCache();
    ASSERT_EQ(page->table()->rowCount(), 50);
    PObject chosen;
    QObject::connect(page, &DeviceTaskPage::sigSetChosenDeviceTask, page, [&chosen](const PObject& t) { chosen = t; });
    // Row 1 of page 3 is entry 200 + 1. Handing over "task 1" would mean that the page had
    // forgotten its offset.
    page->table()->setCurrentCell(1, 1);
    EXPECT_TRUE(page->nextButton()->isEnabled());
    EXPECT_TRUE(page->validatePage());
    EXPECT_EQ(chosen["task_name"].asString(), "task 201");
    // A reload with fewer tasks than page 3 starts at shows no rows.
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList({task("Mac", "only")})));
    // The reload keeps page 3, whose first entry, 200, lies far beyond a list of one. The table
    // has to come out empty rather than read past the end.
    page->slotReloadFromServer();
    EXPECT_EQ(page->table()->rowCount(), 0);
    // Leaving the page drops the tasks and the selection, so Next cannot act on a row from an
    // earlier visit.
    page->cleanUpPage();
    EXPECT_FALSE(page->nextButton()->isEnabled());
    EXPECT_TRUE(page->tasks().empty());
}

TEST_F(DeviceTaskPageTest, EmptyListAndUnparsableNumbersAreShownSafely) {
    PObject odd = task("Mac", "odd", map({{"storage_status", "x1"}, {"source_type", "three"}}));
    // Neither this time nor the status "x1" is a number. The row must still be listed, because one
    // odd value should not cost the user the task.
    odd["latest_restore_point"] = map({{"time_start", "soon"}});
    // The first visit gets a reply without any "tasks" member and the second a list of one, which
    // is why initializePage() is called twice.
    w.daemon().once("list_device_task", FakeAnswer::Value(PObject(PObject::map_type{})));
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList({odd})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->table()->rowCount(), 0);
    EXPECT_TRUE(page->footerText().contains(StrTable::LoadStr(StrTable::histroy_no_data)));
    EXPECT_FALSE(page->nextButton()->isEnabled());
    ASSERT_TRUE(page->initializePage());
    ASSERT_EQ(page->table()->rowCount(), 1);
    // Text that does not read as a number counts as 0, while a number sent as text is converted.
    EXPECT_EQ(numberMember(PObject("x1")), 0);
    EXPECT_EQ(numberMember(PObject("42")), 42);
}

TEST_F(DeviceTaskPageTest, EncryptedUnmountedTaskIsRefused) {
    // Status 1 is what makes the page refuse this task. It is listed like any other and turned
    // down only when the user wants to go on.
    w.daemon().on("list_device_task",
                  FakeAnswer::Value(taskList({task("Mac", "locked", map({{"storage_status", 1}}))})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    bool handedOver = false;
    QObject::connect(page, &DeviceTaskPage::sigSetChosenDeviceTask, page, [&handedOver] { handedOver = true; });
    page->table()->setCurrentCell(0, 1);
    QString warning;
    driver.answerSheet(QMessageBox::Ok, &warning);
    EXPECT_FALSE(page->validatePage());
    // The warning may still be open when validatePage() has returned, so its answer is waited for.
    EXPECT_TRUE(waitUntil([&] { return driver.finished(); }));
    // The refusal has to come before the signal; once the choice is handed over, the controller
    // would keep it.
    EXPECT_FALSE(handedOver);
    EXPECT_TRUE(warning.contains(QStringLiteral("encrypted")));
}

// One row of the list failures. `code` is the client's code, and NoButton as the answer means that
// no question may follow the warning.
struct ListFailureCase {
    const char* name;
    uint64_t code;
    QMessageBox::StandardButton answer;
    const char* hubSignal;  // emitted on the hub, or empty
};

class DeviceTaskListFailure : public DeviceTaskPageTest, public ::testing::WithParamInterface<ListFailureCase> {};

// A NAS answer code that the controller turns into the given client code.
uint64_t serverCodeFor(uint64_t clientCode) {
    // Inverts the controller's translation by trying the codes from 1 to 0xFFFF and taking the
    // first that fits. Nothing has to be kept in step by hand when the translation changes.
    for (int x = 1; x < 0x10000; ++x) {
        if (static_cast<uint64_t>(ClientError::toClientError(x)) == clientCode) return static_cast<uint64_t>(x);
    }
    // Records the failure without ending the test; the 0 returned then is no usable code.
    ADD_FAILURE() << "no server code for " << clientCode;
    return 0;
}

TEST_P(DeviceTaskListFailure, WarnsAsksAndStays) {
    const ListFailureCase& c = GetParam();
    PObject reply = code(serverCodeFor(c.code));
    // The certificate details are sent with every row, including the one that is not about
    // certificates, where they must not lead to a question.
    reply["error"] = map({{"hostname", "nas"}, {"subject", "other"}, {"fingerprint", "FF:00"}});
    w.daemon().on("list_device_task", FakeAnswer::Value(reply));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    std::string emitted;
    QObject::connect(page, &DeviceTaskPage::sigSetSSLAllowUntrust, page, [&] { emitted = "allow"; });
    QObject::connect(page, &DeviceTaskPage::sigResetSSLSignature, page, [&] { emitted = "reset"; });
    QString warning;
    QString question;
    // The warning comes first and the question second, and the answers have to be queued in that
    // order.
    driver.answerSheet(QMessageBox::Ok, &warning);
    if (c.answer != QMessageBox::NoButton) driver.answerSheet(c.answer, &question);
    // Accepting does not repeat the request at once. The page still reports failure, and the
    // acceptance takes effect through the signal.
    EXPECT_FALSE(page->initializePage());
    EXPECT_TRUE(waitUntil([&] { return driver.finished(); }));
    EXPECT_TRUE(warning.contains(ClientError::toErrorMsg(static_cast<int>(c.code)))) << warning.toStdString();
    // An untrusted certificate and a host mismatch are accepted with "allow", a changed one with
    // "reset". Cancelling, or a failure of another kind, emits neither, and the text stays empty.
    EXPECT_EQ(emitted, c.hubSignal);
    if (c.answer != QMessageBox::NoButton) {
        EXPECT_TRUE(question.contains(QStringLiteral("FF:00")));
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, DeviceTaskListFailure,
                         ::testing::Values(ListFailureCase{"UntrustedAccepted", 0x3002, QMessageBox::Apply, "allow"},
                                           ListFailureCase{"UntrustedCancelled", 0x3002, QMessageBox::Discard, ""},
                                           ListFailureCase{"ChangedAccepted", 0x3003, QMessageBox::Apply, "reset"},
                                           ListFailureCase{"HostMismatchAccepted", 0x3004, QMessageBox::Apply, "allow"},
                                           ListFailureCase{"Other", 0x3000, QMessageBox::NoButton, ""}),
                         [](const ::testing::TestParamInfo<ListFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- natural order ----

TEST(NaturalSort, KeysPadDigitRunsToTen) {
    // The run is filled up to ten digits, so "9" turns into "0000000009" and compares below
    // "0000000010" as text.
    EXPECT_EQ(ConvertToNaturalSortString("Mac 9"), "Mac 0000000009");
    // With eleven digits this run is longer than the padding and stays unchanged; shortening it
    // would change the number.
    EXPECT_EQ(ConvertToNaturalSortString("a12345678901b"), "a12345678901b");
    // Length 5 is passed because a plain literal would stop at the NUL. The key does stop there:
    // "1" is padded and "y2" is dropped.
    EXPECT_EQ(ConvertToNaturalSortString(std::string("x1\0y2", 5)), "x0000000001");
    EXPECT_EQ(ConvertToNaturalSortString(""), "");
}

TEST(NaturalSort, IsAStrictWeakOrdering) {
    initResources();
    // "C" and "D\xff" (not UTF-8) with "b" once made a cycle; a name past 1024 characters too.
    const std::vector<std::string> texts = {"Mac 9",
                                            "Mac 10",
                                            "mac 10",
                                            "MAC 10",
                                            "Mäc",
                                            "Mac",
                                            "mac",
                                            "",
                                            "b",
                                            "a1",
                                            "a01",
                                            "\xff\xfe",
                                            "Z",
                                            "10",
                                            "9",
                                            "C",
                                            "D\xff",
                                            "c",
                                            "B\xff",
                                            std::string(2000, 'k') + "1",
                                            std::string(2000, 'k') + "2"};
    // Sorting with a comparator that contradicts itself is undefined behaviour. The texts are
    // therefore compared in all combinations, including names that are not UTF-8 and two of 2001
    // characters that differ only in the last one.
    NaturalSortComparator less;
    EXPECT_TRUE(less("Mac 9", "Mac 10"));
    EXPECT_FALSE(less("Mac 10", "Mac 9"));
    for (const auto& a : texts) {
        EXPECT_FALSE(less(a, a)) << a;
        for (const auto& b : texts) {
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a)) << a << " / " << b;
            }
            for (const auto& c : texts) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a << " < " << b << " < " << c;
                }
                // Equivalence means that neither side is less. It is checked for transitivity
                // separately, because a comparator can treat a and b, and b and c, as equal and
                // yet order a before c.
                const bool eqAB = !less(a, b) && !less(b, a);
                const bool eqBC = !less(b, c) && !less(c, b);
                if (eqAB && eqBC) {
                    EXPECT_TRUE(!less(a, c) && !less(c, a)) << a << " ~ " << b << " ~ " << c;
                }
            }
        }
    }
}

TEST(NaturalSort, TasksOnDevicesDifferingOnlyInCaseStillHaveOneOrder) {
    // The host names differ in case alone and must count as the same device. The names "a" and "b"
    // are spread over the spellings, so grouping by spelling would mix them up.
    std::vector<PObject> tasks = {task("MAC", "b"), task("mac", "a"), task("Mac", "a"), task("mac", "b")};
    for (bool ascending : {true, false}) {
        std::vector<PObject> sorted = tasks;
        sortDeviceTasks(sorted, ascending);
        std::vector<std::string> names;
        for (const PObject& t : sorted)
            names.push_back(t["task_name"].asString());
        if (ascending) {
            EXPECT_EQ(names[0], "a");
            EXPECT_EQ(names[1], "a");
        } else {
            EXPECT_EQ(names[0], "b");
            EXPECT_EQ(names[1], "b");
        }
    }
}

// ---- version page ----

VolumeInfo volume(const std::string& alias, const std::string& device, uint64_t used) {
    VolumeInfo v;
    v.alias_name = alias;
    v.device_name = device;
    v.volume_name = device + "-uuid";
    v.used_size = used;
    v.snapshot_id = "snap-" + device;  // backed up: the disk manager keeps only what has a snapshot
    return v;
}

// The system volume comes first and the data volume, if there is one, second at index 1. Each gets
// the full `used`. `systemIdx` is stored unchecked, so that a test can point it past the end of
// the list.
APFSVolumeGroup group(const std::string& system, const std::string& data, uint64_t used, bool boot, int systemIdx = 0) {
    APFSVolumeGroup g;
    g.uuid = system + "-group";
    g.snapshot_id = "snap-" + g.uuid;
    g.is_boot_volume_group = boot;
    g.apfs_volumes.push_back(volume(system, "disk3s1", used));
    if (!data.empty()) {
        g.apfs_volumes.push_back(volume(data, "disk3s5", used));
        g.data_volume_idx = 1;
    }
    g.system_volume_idx = systemIdx;
    return g;
}

// The device description text of a backup with one container holding the given groups and volumes.
std::string deviceSpec(const std::string& macOsVer, std::vector<APFSVolumeGroup> groups,
                       std::vector<VolumeInfo> volumes, uint64_t containerSize) {
    DiskLayout layout;
    APFSContainer c;
    c.identifier = "disk3";
    c.total_size = containerSize;
    c.apfs_volume_groups = std::move(groups);
    c.apfs_volumes = std::move(volumes);
    // The key is the number of the disk that the identifier "disk3" names.
    layout.apfs_containers[3] = c;
    layout.arch = "arm";
    Json::Value doc;
    // The layout is written with the shared struct's own JSON function, so the text has the form
    // the page reads and follows it when fields change.
    doc["device_spec"]["disk_layout"] = diskLayoutToJson(layout);
    doc["device_spec"]["mac_os_ver"] = macOsVer;
    return Json::FastWriter().write(doc);
}

// A disabled version carries a reason as well as the flag. An ordinary one has neither member,
// rather than a flag that is false.
PObject version(uint64_t id, uint64_t time, bool disabled = false) {
    PObject v = map({{"version_id", id}, {"time_start", time}, {"os_name", "macOS arm64"}});
    if (disabled) {
        v["version_disable"] = true;
        v["version_disable_reason"] = "broken";
    }
    return v;
}

// A NAS with `total` versions, newest first, answering each filter's window.
FakeAnswer versionSource(int total, std::string spec) {
    // Total and text are captured by value, because the answer is used long after this function
    // has returned. Each request gets the part of the list that its own filter asks for.
    return FakeAnswer::Fn([total, spec](const PObject& request) {
        const int offset = static_cast<int>(request["filter"]["offset"].asUInt64());
        const int limit = static_cast<int>(request["filter"]["limit"].asUInt64());
        PObject reply = map({{"total", total}, {"device_version", "Mac OS 13.4.1 (22F82)"}});
        reply["versions"] = PObject(PObject::array_type{});
        reply["device_specs"] = PObject(PObject::map_type{});
        // Oldest first in the reply: the page orders by time itself.
        for (int i = std::min(total, offset + limit) - 1; i >= offset; --i) {
            // Index 0 is the newest: id 1 with time 2000000000, then id 2 one second earlier, and
            // so on. For offset 200, limit 100 and 250 versions the loop runs from 249 down to 200
            // and gives 50 entries. An offset past the end gives none.
            reply["versions"].asArray().push_back(
                version(static_cast<uint64_t>(i + 1), 2000000000u - static_cast<uint64_t>(i)));
            // The descriptions are not part of the version entries. They sit beside them under the
            // version's id as text, and the page has to bring the two together.
            reply["device_specs"][std::to_string(i + 1)] = spec;
        }
        return reply;
    });
}

class VersionPageTest : public PageFixture {
protected:
    // Does the work of start() for the version page, which also needs the local disk layout and a
    // chosen task. `localOs` is the generation of the Mac that the backup would be restored to.
    DeviceTaskVersionPage* startVersions(int localOs) {
        w.daemon().on("get_volume_info", FakeAnswer::Value(map({{"local_layout_str", "{\"arch\":\"arm\"}"}})));
        DeviceTaskVersionPage* made = nullptr;
        EXPECT_EQ(w.daemon().start(), 0);
        manager = std::make_unique<ClientManager>();
        manager->setWizardFactory([&made, localOs](const PObject&) {
            auto* window = new QWidget;
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            made = new DeviceTaskVersionPage(localOs, window);
            layout->addWidget(made);
            window->show();
            return window;
        });
        manager->startApplication();
        w.daemon().clearRequests();
        // The device task page's choice, as the controller keeps it.
        PObject chosen = map({{"task_id", 7}, {"task_name", "Studio"}});
        chosen["device_info"] = map({{"device_id", 3}, {"host_name", "studio"}, {"os_name", "Mac OS 13.4.1 (22F82)"}});
        // Sent only after the start-up, when the controller is there to receive it. The version
        // page later asks for the versions of this task.
        emit GlobalConnecter::getInstance()->sigSetChosenDeviceTask(chosen);
        return made;
    }
};

TEST_F(VersionPageTest, PullsFurtherBatchesWhileScrollingAndIgnoresOldVisits) {
    w.daemon().on("list_task_version",
                  versionSource(250, deviceSpec("13.1", {group("Macintosh HD", "Data", 1000, true)}, {}, 5000)));
    DeviceTaskVersionPage* page = startVersions(4);
    ASSERT_TRUE(page->initializePage());
    screenshot(page, "version-page-empty-selection");
    ASSERT_EQ(page->versionTable()->rowCount(), 100);
    EXPECT_EQ(page->versionList()[size_t{0}]["version_id"].asUInt64(), 1u);  // newest first
    EXPECT_EQ(page->deviceOsGeneration(), 4);
    QScrollBar* bar = page->versionTable()->verticalScrollBar();
    // The scroll position below is an eighth of the maximum, which would round down to 0 if the
    // range were too short, and setting it would then scroll nothing.
    ASSERT_GT(bar->maximum(), 8);
    // A small step down is already enough to fetch the second batch, well before the end of the
    // list is reached.
    bar->setValue(bar->maximum() / 8);
    ASSERT_TRUE(waitUntil([&] { return page->versionTable()->rowCount() == 200; }));
    bar->setValue(bar->maximum());
    ASSERT_TRUE(waitUntil([&] { return page->versionTable()->rowCount() == 250; }));
    // A scroll bar limits its value to its range, so this leaves it at the end. Neither this nor
    // the jump to the top may ask again once all 250 versions are there.
    bar->setValue(bar->maximum() + 1);
    bar->setValue(0);
    QCoreApplication::processEvents();
    const auto lists = sent("list_task_version");
    // Three batches cover the list: offsets 0, 100 and 200. A fourth request would mean that the
    // page does not know when it has everything.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[1]["filter"]["offset"].asUInt64(), 100u);
    EXPECT_EQ(lists[2]["filter"]["offset"].asUInt64(), 200u);
    EXPECT_EQ(lists[0]["filter"]["direction"].asString(), "DESC");
    // An answer to an earlier visit is ignored.
    page->slotPullTaskVersionDone(1, PObject(PObject::map_type{}), QStringLiteral("old-token"));
    EXPECT_EQ(page->versionTable()->rowCount(), 250);
    page->cleanUpPage();
    EXPECT_EQ(page->versionTable()->rowCount(), 0);
}

TEST_F(VersionPageTest, CurrentVersionFillsTheDiskManagersAndTheDetailPane) {
    APFSVolumeGroup broken = group("Orphan", "", 300, false, 7);  // its system index names no volume
    // A group with a third member: every page gives it the size of all its members.
    APFSVolumeGroup mac = group("Macintosh HD", "Data", 1000000000, true);
    // Three members of 1000000000 bytes make 3 GB. A size taken from the system and data volumes
    // alone would read 2 GB.
    mac.apfs_volumes.push_back(volume("Update", "disk3s6", 1000000000));
    VolumeInfo archive = volume("Archive", "disk3s8", 5000000000);
    archive.snapshot_id.clear();  // no snapshot: cannot be restored
    w.daemon().on(
        "list_task_version",
        versionSource(1, deviceSpec("14.2", {mac, broken}, {volume("Scratch", "disk3s7", 2000000000), archive}, 0)));
    DeviceTaskVersionPage* page = startVersions(6);
    ASSERT_TRUE(page->initializePage());
    // Choosing the row is what parses the description and fills the disk manager; loading the list
    // alone does not select a version.
    page->slotRadioButtonClicked(0);
    screenshot(page, "version-page");
    const DiskLayout remote = Recovery::DiskManager::getInstance().remoteDiskLayout();
    ASSERT_EQ(remote.apfs_containers.size(), 1u);
    EXPECT_EQ(remote.arch, "arm");
    const QStringList lines = page->detailLines();
    // One line each for the container, the two groups, the loose volume and the volume that cannot
    // be restored.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("3"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(bytesToHumanReadable(0)));
    // The names are those of the system and the data volume, whereas the size covers the third
    // member too.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Macintosh HD, Data (3 GB)"))) << lines[1].toStdString();
    EXPECT_EQ(bytesToHumanReadable(mac.getUsedSize()), QStringLiteral("3 GB"));
    EXPECT_TRUE(lines[1].contains(StrTable::LoadStr(StrTable::desc_system_volume)));
    // The group whose system index names no volume is listed without a name, not read out of range.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral(" (300 Bytes)"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Scratch (2 GB)"))) << lines[3].toStdString();
    // Left out for want of a snapshot, and said so.
    EXPECT_TRUE(
        lines[4].startsWith(StrTable::LoadStr(StrTable::desc_volume_no_snapshot).arg(QStringLiteral("Archive"))))
        << lines[4].toStdString();
    // Showing a backup does not decide anything yet: the plan stays without a system restore until
    // the user picks the targets.
    EXPECT_FALSE(Recovery::DiskMappingManager::getInstance().getMappingInfo().restore_system);
    PObject chosen;
    QObject::connect(page, &DeviceTaskVersionPage::sigSetChosenTaskVersion, page,
                     [&chosen](const PObject& v) { chosen = v; });
    EXPECT_TRUE(page->validatePage());  // local macOS 15 never asks for a macOS 14 backup
    EXPECT_EQ(chosen["version_id"].asUInt64(), 1u);
}

struct DowngradeCase {
    const char* name;
    QMessageBox::StandardButton answer;
    bool goesOn;
};

class VersionDowngrade : public VersionPageTest, public ::testing::WithParamInterface<DowngradeCase> {};

// The backup is of macOS 13, generation 4, and the local Mac is generation 3, so going on would
// put a newer system on an older one. The user decides: Apply continues and Discard stays on the
// page.
TEST_P(VersionDowngrade, OlderLocalMacOsAsks) {
    w.daemon().on("list_task_version", versionSource(1, deviceSpec("13.0", {}, {}, 1)));
    DeviceTaskVersionPage* page = startVersions(3);
    ASSERT_TRUE(page->initializePage());
    page->slotRadioButtonClicked(0);
    QString question;
    driver.answerSheet(GetParam().answer, &question);
    EXPECT_EQ(page->validatePage(), GetParam().goesOn);
    EXPECT_TRUE(question.contains(StrTable::LoadStr(StrTable::err_downgrade_restore)));
}

INSTANTIATE_TEST_SUITE_P(Answers, VersionDowngrade,
                         ::testing::Values(DowngradeCase{"Continue", QMessageBox::Apply, true},
                                           DowngradeCase{"Cancel", QMessageBox::Discard, false}),
                         [](const ::testing::TestParamInfo<DowngradeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(VersionPageTest, OnlyDisabledVersionsShowTheMaskAndCannotBePicked) {
    PObject reply = map({{"total", 1}});
    // The only version is disabled, so it counts towards the total but not towards what can be
    // chosen. The mask depends on the second number.
    reply["versions"] = PObject(PObject::array_type{version(9, 100, true)});
    w.daemon().on("list_task_version", FakeAnswer::Value(reply));
    DeviceTaskVersionPage* page = startVersions(4);
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->choosableCount(), 0);
    EXPECT_EQ(page->maskText(), StrTable::LoadStr(StrTable::no_available_version));
    screenshot(page, "version-page-mask-no-version");
    // Selecting the row from code goes round the radio button, and the page still has to refuse to
    // go on.
    page->versionTable()->selectRow(0);
    EXPECT_FALSE(page->validatePage());
}

TEST_F(VersionPageTest, MissingDatabaseShowsItsMask) {
    w.daemon().on("list_task_version", FakeAnswer::Value(code(0x9003)));
    DeviceTaskVersionPage* page = startVersions(4);
    // The visit counts as successful although the answer is an error, because the page itself
    // explains it with the mask instead of a warning.
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->maskText(), StrTable::LoadStr(StrTable::err_no_target_database));
    screenshot(page, "version-page-mask-no-database");
}

TEST(VersionHelpers, OsGenerationsFromNames) {
    // The generation follows from the major number, 10 giving 1 and 13 giving 4. A name without
    // the build in brackets, with text for a number or with one too large to hold gives 0, as does
    // 15.
    EXPECT_EQ(deviceOsGeneration("Mac OS 13.4.1 (22F82)"), 4);
    EXPECT_EQ(deviceOsGeneration("Mac OS 10 (19H15)"), 1);
    EXPECT_EQ(deviceOsGeneration("Mac OS 15.1 (24B83)"), 0);
    EXPECT_EQ(deviceOsGeneration("Mac OS 13.4.1"), 0);
    EXPECT_EQ(deviceOsGeneration("Mac OS x (1)"), 0);
    EXPECT_EQ(deviceOsGeneration("Mac OS 99999999999999999999 (1)"), 0);
    // A backup states its version as a bare number, so no brackets are needed here; 14 gives 5 by
    // the same count.
    EXPECT_EQ(backupOsGeneration("14.2"), 5);
    EXPECT_EQ(backupOsGeneration("15.0"), 0);
    EXPECT_EQ(backupOsGeneration(""), 0);
    EXPECT_EQ(backupOsGeneration("abc"), 0);
}

TEST(VersionHelpers, RepackerCopiesTextUpToNulFromBuffers) {
    initResources();
    PObject reply;
    reply["versions"] = PObject(PObject::array_type{version(1, 1), version(2, 2), version(3, 3)});
    PObject::buffer_type buffer;
    const char bytes[] = {'{', '}', '\0', 'x'};
    // All four bytes go into the buffer, including the NUL and the "x" behind it. The text must
    // end at the NUL and come out as "{}".
    buffer.assign(bytes, sizeof bytes);
    reply["device_specs"]["1"] = buffer;
    reply["device_specs"]["2"] = PObject::buffer_type();
    VersionRepacker::repackVersion(reply);
    EXPECT_EQ(reply["versions"][size_t{0}]["device_spec_str"].asString(), "{}");
    // Version 2 has an empty buffer and version 3 no entry at all. Both are left without the
    // member, so a reader can test for its presence.
    EXPECT_FALSE(reply["versions"][size_t{1}].hasMember("device_spec_str"));
    EXPECT_FALSE(reply["versions"][size_t{2}].hasMember("device_spec_str"));
}

// ---- summary page ----

MappingInfo systemPlan() {
    MappingInfo plan;
    plan.restore_system = true;
    // Each of the two members gets 61500000000 bytes, which adds up to a group of 123 GB.
    plan.system_vg = group("Macintosh HD", "Data", 61500000000, true);
    return plan;
}

class SummaryPageTest : public PageFixture {};

TEST_F(SummaryPageTest, NextIsDisabledWhileTheStartIsOnItsWay) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(systemPlan());
    // A held answer keeps the request open until release(), so the state between the click and the
    // reply can be looked at without a race.
    w.daemon().on("start_recovery", FakeAnswer::Held(PObject(PObject::map_type{})));
    RecoverySummaryPage* page = start<RecoverySummaryPage>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->initializePage());
    screenshot(page, "summary-page");
    EXPECT_TRUE(page->summaryTexts().contains(QStringLiteral("Macintosh HD")));
    int forward = 0;
    QObject::connect(page, &RecoverySummaryPage::sigChangeToNextPage, page, [&forward] { ++forward; });
    // The confirmation cannot be given before the box is ticked. The order of the two clicks
    // matters, since a click on a disabled button does nothing.
    driver.then(
        "confirm", [] { return wizardtest::openSheet() != nullptr; },
        [] {
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            ASSERT_NE(sheet, nullptr);
            EXPECT_FALSE(sheet->confirmButton()->isEnabled());
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    int back = 0;
    QObject::connect(page, &RecoverySummaryPage::sigChangeToPreviousPage, page, [&back] { ++back; });
    page->nextButton()->click();
    EXPECT_TRUE(driver.finished());
    // From here on the daemon has the request and the page is certainly between start and answer.
    ASSERT_TRUE(w.daemon().waitForHeld(1, std::chrono::seconds(10)));
    EXPECT_FALSE(page->nextButton()->isEnabled());
    // No way back while the restore is being started, by click or by key.
    EXPECT_FALSE(page->backButton()->isEnabled());
    EXPECT_TRUE(page->isRecoveryStarting());
    // A disabled button ignores click(), so the counter stays at 0.
    page->backButton()->click();
    EXPECT_EQ(back, 0);
    page->nextButton()->click();  // ignored: no second sheet, no second start
    EXPECT_EQ(wizardtest::openSheet(), nullptr);
    w.daemon().release();
    ASSERT_TRUE(waitUntil([&] { return forward == 1; }));
    // The second press has to have left no trace: one request, however often Next was clicked.
    EXPECT_EQ(sent("start_recovery").size(), 1u);
    EXPECT_FALSE(page->isRecoveryStarting());
    EXPECT_FALSE(page->backButton()->isEnabled());  // the restore runs: still no way back
}

TEST_F(SummaryPageTest, RefusedStartWarnsAndStays) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(systemPlan());
    PObject refused = code(0x6000);
    // The reason holds angle brackets, so it would lose a word if it were shown as markup.
    refused["error"]["reason"] = "volume to delete 'disk3s1' belongs to the <running> system";
    w.daemon().on("start_recovery", FakeAnswer::Value(refused));
    RecoverySummaryPage* page = start<RecoverySummaryPage>();
    ASSERT_TRUE(page->initializePage());
    driver.then(
        "confirm", [] { return wizardtest::openSheet() != nullptr; },
        [] {
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            ASSERT_NE(sheet, nullptr);
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    QString warning;
    // Queued after the confirmation, because the warning opens only when the daemon has refused.
    driver.answerSheet(QMessageBox::Ok, &warning);
    page->nextButton()->click();
    ASSERT_TRUE(waitUntil([&] { return driver.finished(); }));
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(StrTable::err_internal)));
    // The user sees why, as text.
    EXPECT_TRUE(warning.contains(QStringLiteral("volume to delete 'disk3s1' belongs to the &lt;running&gt; system")))
        << warning.toStdString();
    // Nothing was started, so both ways are open again, unlike after a successful start.
    EXPECT_TRUE(page->nextButton()->isEnabled());
    EXPECT_TRUE(page->backButton()->isEnabled());
}

// ---- progress page ----

MappingInfo volumePlan(bool withSystem) {
    MappingInfo plan = withSystem ? systemPlan() : MappingInfo();
    TargetInfo target;
    plan.asr_volumes[volume("Work", "disk4s1", 5000000000)] = target;
    plan.asr_volumes[volume("Media", "disk4s2", 7000000000)] = target;
    plan.remove_vgs.push_back(group("Old HD", "Old Data", 1000, false));
    return plan;
}

// The status is left out entirely when it is null, as in a report from the middle of a restore.
// `recovering` is what keeps the page asking.
PObject report(std::vector<PObject> entries, bool recovering, const char* status = nullptr) {
    PObject r = map({{"recovering", recovering}});
    r["individual_progress"] = PObject(PObject::array_type{});
    for (PObject& e : entries)
        r["individual_progress"].asArray().push_back(std::move(e));
    if (status != nullptr) r["restore_status"] = status;
    return r;
}

PObject entry(const char* id, const char* mode, PObject progress, const char* status) {
    PObject e = map({{"identifier", id}, {"mode", mode}, {"status", status}});
    // A null progress is left out, as for deletions, while 0 is a value and is sent. The row can
    // then tell "no percentage" from "just begun".
    if (!progress.isNull()) e["progress"] = progress;
    return e;
}

class ProgressPageTest : public PageFixture {};

TEST_F(ProgressPageTest, RowsFollowTheReportsToCompleteAndLeadOnToSystemSettings) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(volumePlan(true));
    // The reports come one per question: the deletion runs first, then a restore at 40 percent,
    // and finally the end. The second names an identifier that no row has, which must be passed
    // over without adding one.
    w.daemon().once(
        "get_recovery_status",
        FakeAnswer::Value(report(
            {entry("disk3s1", "delete", PObject(), "deleting"), entry("disk4s1", "restore", PObject(0), "")}, true)));
    w.daemon().once(
        "get_recovery_status",
        FakeAnswer::Value(
            report({entry("disk4s1", "restore", PObject(40), ""), entry("unknown", "restore", PObject(1), "")}, true)));
    w.daemon().on("get_recovery_status",
                  FakeAnswer::Value(report({entry("disk3s1", "delete", PObject(), "complete"),
                                            entry("disk4s1", "restore", PObject(100), "complete"),
                                            entry("disk4s2", "restore", PObject("x"), "error")},
                                           false, "complete")));
    RecoveryProgressPage* page = start<RecoveryProgressPage>();
    ASSERT_TRUE(page->initializePage());
    // The plan's system group gets no row of its own here.
    ASSERT_EQ(page->table()->rowCount(), 3);  // the group's deletion, then the two volumes
    EXPECT_TRUE(page->cellText(0, 0).startsWith(QStringLiteral("Delete Old HD"))) << page->cellText(0, 0).toStdString();
    // A deletion has no percentage, so its cell shows a placeholder rather than 0.
    EXPECT_EQ(page->cellText(0, 1), QStringLiteral("--"));
    EXPECT_TRUE(page->cellText(1, 2).contains(StrTable::LoadStr(StrTable::desc_waiting)));
    screenshot(page, "progress-page");
    ASSERT_TRUE(waitUntil([&] { return !page->polling(); }, std::chrono::seconds(15)));
    EXPECT_EQ(page->banner()->getMode(), ProcessResultBannerWidget::Complete);
    EXPECT_EQ(page->footerButton()->text(), StrTable::LoadStr(StrTable::btn_next));
    EXPECT_FALSE(page->isRecoveryRunning());
    // The row is looked up by the identifier stored in its first cell, so the check does not
    // depend on how the rows are ordered at the end.
    int row = -1;
    for (int r = 0; r < page->table()->rowCount(); ++r) {
        if (page->table()->item(r, 0)->data(Qt::UserRole).toString() == QStringLiteral("disk4s2")) row = r;
    }
    ASSERT_GE(row, 0);
    // One volume failed although the restore as a whole is reported complete. The row keeps its
    // own result, and its progress "x" is no number that could be shown.
    EXPECT_TRUE(page->cellText(row, 2).contains(StrTable::LoadStr(StrTable::status_erro)));
    EXPECT_TRUE(page->cellText(row, 2).contains(QStringLiteral("C62828")));
    screenshot(page, "progress-page-complete");
    int forward = 0;
    QObject::connect(page, &RecoveryProgressPage::sigChangeToNextPage, page, [&forward] { ++forward; });
    page->footerButton()->click();
    EXPECT_EQ(forward, 1);
}

TEST_F(ProgressPageTest, ErrorEndShowsTheFailureBanner) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(volumePlan(false));
    // An empty list of entries with a final status: the end must be taken from the report itself
    // and not from the rows.
    PObject failed = report({}, false, "error");
    failed["error"] = map({{"code", 0x6000}});
    w.daemon().on("get_recovery_status", FakeAnswer::Value(failed));
    RecoveryProgressPage* page = start<RecoveryProgressPage>();
    ASSERT_TRUE(page->initializePage());
    ASSERT_TRUE(waitUntil([&] { return !page->polling(); }, std::chrono::seconds(15)));
    EXPECT_EQ(page->banner()->getMode(), ProcessResultBannerWidget::Failure);
    EXPECT_TRUE(page->banner()->text().contains(StrTable::LoadStr(StrTable::err_internal)));
    EXPECT_EQ(page->footerButton()->text(), StrTable::LoadStr(StrTable::btn_finish));
    screenshot(page, "progress-page-error");
}

TEST_F(ProgressPageTest, ConfirmedCancelStopsTheRestoreAndTheCancelledEndIsShown) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(volumePlan(false));
    w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, true)));
    // The handler replaces the status answer when the cancel request arrives. Before that the
    // daemon reports a running restore, so the cancelled banner can only result from the request.
    w.daemon().on("recovery_cancel", FakeAnswer::Fn([this](const PObject&) {
                      w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, false, "cancel")));
                      return PObject(PObject::map_type{});
                  }));
    RecoveryProgressPage* page = start<RecoveryProgressPage>();
    ASSERT_TRUE(page->initializePage());
    driver.then(
        "cancel sheet", [] { return wizardtest::openSheet() != nullptr; },
        [] {
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            ASSERT_NE(sheet, nullptr);
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    page->footerButton()->click();
    // The button changes as soon as the cancel is confirmed, while the banner follows with the
    // next report and has to be waited for.
    EXPECT_EQ(page->footerButton()->text(), StrTable::LoadStr(StrTable::btn_finish));
    EXPECT_FALSE(page->isRecoveryRunning());
    ASSERT_TRUE(waitUntil([&] { return page->banner()->getMode() == ProcessResultBannerWidget::Cancelled; },
                          std::chrono::seconds(15)));
    EXPECT_EQ(sent("recovery_cancel").size(), 1u);
    screenshot(page, "progress-page-cancelled");
}

// The restore ends while the cancel sheet is open: Apply sends nothing and the end stands.
TEST_F(ProgressPageTest, RestoreEndingWhileTheCancelSheetIsOpenIsNotCancelled) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(volumePlan(true));
    w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, true)));
    RecoveryProgressPage* page = start<RecoveryProgressPage>();
    ASSERT_TRUE(page->initializePage());
    driver.then(
        "cancel sheet", [] { return wizardtest::openSheet() != nullptr; },
        [this, page] {
            // The end arrives while the user reads the question.
            w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, false, "complete")));
            // The page goes on asking while the sheet is open. Waiting here for the polling to
            // stop makes sure that the restore has ended before the confirmation is clicked.
            ASSERT_TRUE(waitUntil([&] { return !page->polling(); }, std::chrono::seconds(15)));
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            ASSERT_NE(sheet, nullptr);
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    page->footerButton()->click();
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(page->banner()->getMode(), ProcessResultBannerWidget::Complete);
    EXPECT_EQ(page->footerButton()->text(), StrTable::LoadStr(StrTable::btn_next));  // on to Migration Assistant
    // There is nothing left to cancel, and a request now could turn a completed restore into a
    // cancelled one on the screen.
    EXPECT_TRUE(sent("recovery_cancel").empty());
}

// ---- Migration Assistant page ----

class MigrationPageTest : public PageFixture {};

TEST_F(MigrationPageTest, ShowsTheSystemGroupAndAsksAgainUntilReady) {
    MappingInfo plan = systemPlan();
    // The whole size is put on the system volume and none on the data volume. The label still
    // shows 123 GB, since it gives the sum.
    plan.system_vg.apfs_volumes[0].used_size = 123000000000;
    plan.system_vg.apfs_volumes[1].used_size = 0;
    Recovery::DiskMappingManager::getInstance().setMappingInfo(plan);
    for (int i = 0; i < 2; ++i)
        w.daemon().once("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", false}})));
    // Takes over once both "not ready" answers are used up, so the third question is the one that
    // fails.
    w.daemon().on("start_migration_assistant", FakeAnswer::Value(map({{"error", 0x6000}})));
    MigrationAssistantHelpPage* page = start<MigrationAssistantHelpPage>();
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->systemGroupLabel()->text(), QStringLiteral("Macintosh HD(123 GB)"));
    screenshot(page, "migration-assistant-page");
    driver.answerSheet(QMessageBox::Apply);  // the confirmation
    driver.then(
        "waiting sheet", [page] { return page->waitingSheet() != nullptr && page->waitingSheet()->isVisible(); },
        [this, page] { screenshot(page, "migration-assistant-waiting"); });
    QString warning;
    // The failure after two "not ready" answers, over the waiting sheet.
    driver.then(
        "failure", [page] { return wizardtest::openSheet(page->waitingSheet()) != nullptr; },
        [&warning, page] {
            TarvMessageSheet* s = wizardtest::openSheet(page->waitingSheet());
            warning = wizardtest::sheetText(s);
            s->button(QMessageBox::Ok)->click();
        });
    page->restoreNowButton()->click();
    // Two retries lie between the click and the failure, so the limit has to be longer than the
    // page's own pauses.
    ASSERT_TRUE(waitUntil([&] { return driver.finished(); }, std::chrono::seconds(15)));
    EXPECT_EQ(sent("start_migration_assistant").size(), 3u);
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(StrTable::err_internal)));
    // Both states are back to their start, which leaves the user free to try again.
    EXPECT_FALSE(page->waiting());
    EXPECT_FALSE(page->started());
}

TEST_F(MigrationPageTest, CancelSendsNothingAndTheWaitCanBeLeft) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(MappingInfo());
    w.daemon().on("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", false}})));
    MigrationAssistantHelpPage* page = start<MigrationAssistantHelpPage>();
    ASSERT_TRUE(page->initializePage());
    // Without a system group there is no name to show, and the dash takes its place.
    EXPECT_EQ(page->systemGroupLabel()->text(), QStringLiteral("-"));
    driver.answerSheet(QMessageBox::Discard);
    page->restoreNowButton()->click();
    // The confirmation comes before anything is sent, so declining it leaves the daemon without a
    // single request.
    EXPECT_EQ(w.daemon().requestCount(), 0u);
    // Confirm, wait for two questions, then leave the wait.
    driver.answerSheet(QMessageBox::Apply);
    // A request count of 2 shows that the retry works. The sheet must be open as well, because the
    // step clicks its button.
    driver.then(
        "leave the wait", [this] { return w.daemon().requestCount() >= 2 && wizardtest::openSheet() != nullptr; },
        [] { wizardtest::openSheet()->button(QMessageBox::Ok)->click(); });
    page->restoreNowButton()->click();
    EXPECT_TRUE(driver.finished());
    EXPECT_FALSE(page->waiting());
    EXPECT_FALSE(page->retryPending());
    // A "not ready" answer still on its way asks nothing more.
    page->slotStartMigrateAsstDone(4);
    EXPECT_FALSE(page->retryPending());
}

// ---- outside text ----

// Text from the NAS or the daemon as it might come: a link, an entity, a tag.
const char* const kMarkup = "<a href=\"https://evil.example\">x</a> &amp; <b>y</b>";
// The opening tag in its live form. Escaped text holds "&lt;a" instead and so does not contain it,
// which makes a plain search enough.
const QString kLiveLink = QStringLiteral("<a href=\"https://evil.example\">");

// What a tooltip or label shows: rich text rendered, plain text as it is.
QString shownText(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

// Labels and tooltips under `root` that would render the link of kMarkup.
QStringList liveMarkup(QWidget* root) {
    QStringList found;
    // findChildren() looks below `root` only, so a tooltip on `root` itself is not checked.
    for (QLabel* l : root->findChildren<QLabel*>()) {
        // A plain-text label may hold the link without rendering it and is no finding. With
        // AutoText, Qt decides by the content, and the same test is used here.
        const bool rich =
            l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
        if (rich && l->text().contains(kLiveLink)) found << QStringLiteral("label: ") + l->text();
    }
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (Qt::mightBeRichText(w->toolTip()) && w->toolTip().contains(kLiveLink))
            found << QStringLiteral("tooltip: ") + w->toolTip();
    }
    return found;
}

class OutsideText : public PageFixture {};

TEST_F(OutsideText, DeviceTaskPageShowsNamesHostsAndAddressesAsText) {
    // Host, task name and address all carry the markup, so a single cell that is not escaped is
    // enough to fail.
    PObject t = task(kMarkup, kMarkup);
    t["device_info"]["host_ip"] = kMarkup;
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList({t})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    ASSERT_EQ(page->table()->rowCount(), 1);
    EXPECT_EQ(liveMarkup(page), QStringList());
}

TEST_F(VersionPageTest, DisableReasonAndNamesAreShownAsText) {
    APFSVolumeGroup g = group(kMarkup, "Data", 1000, true);
    w.daemon().on("list_task_version", FakeAnswer::Fn([g](const PObject&) {
                      PObject reply = map({{"total", 2}, {"device_version", "Mac OS 13.4.1 (22F82)"}});
                      reply["versions"] = PObject(PObject::array_type{});
                      // One second newer than the other version, so it takes row 0 and the version
                      // that can be chosen is in row 1.
                      PObject disabled = version(2, 2000000001u, true);
                      disabled["version_disable_reason"] = kMarkup;
                      reply["versions"].asArray().push_back(disabled);
                      reply["versions"].asArray().push_back(version(1, 2000000000u));
                      reply["device_specs"] = PObject(PObject::map_type{});
                      reply["device_specs"]["1"] = deviceSpec("14.2", {g}, {}, 0);
                      return reply;
                  }));
    DeviceTaskVersionPage* page = startVersions(6);
    ASSERT_TRUE(page->initializePage());
    // Selecting the version fills the detail pane, which brings the group's name onto the page
    // too.
    page->slotRadioButtonClicked(1);
    EXPECT_EQ(liveMarkup(page), QStringList());
}

TEST_F(OutsideText, SummaryProgressAndMigrationPagesShowNamesAsText) {
    MappingInfo plan = systemPlan();
    plan.system_vg.apfs_volumes[0].alias_name = kMarkup;
    TargetInfo target;
    plan.asr_volumes[volume("Work & Play", "disk4s1", 5000000000)] = target;
    plan.asr_volumes[volume(kMarkup, "disk4s2", 5000000000)] = target;
    Recovery::DiskMappingManager::getInstance().setMappingInfo(plan);
    w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, true)));
    PObject chosen = map({{"device_name", kMarkup}, {"task_name", kMarkup}, {"version_time", 1700000000}});
    RecoverySummaryPage* summary = start<RecoverySummaryPage>();
    // The slot is fed directly, so the names reach the page without a task having been chosen
    // before.
    summary->slotGetChosenTaskVersionDone(summary, chosen);
    EXPECT_EQ(liveMarkup(summary), QStringList());
    // The task name's tooltip shows the name as the NAS sent it, no entity left over.
    int tips = 0;
    // Tooltips are compared as the user would read them. One that was escaped twice would show
    // "&amp;" as an extra entity and not match.
    for (QWidget* wdg : summary->findChildren<QWidget*>())
        tips += shownText(wdg->toolTip()) == QString::fromUtf8(kMarkup);
    EXPECT_GE(tips, 2);  // device and task name

    // Placed in the same window instead of calling start() again, which would replace the
    // controller. The window owns the page and deletes it.
    auto* progress = new RecoveryProgressPage(summary->window());
    ASSERT_TRUE(progress->initializePage());
    EXPECT_EQ(liveMarkup(progress), QStringList());
    // Escaped once, where markup is read: a plain row shows the name as it is.
    bool shown = false;
    for (int r = 0; r < progress->table()->rowCount(); ++r) {
        auto* label = qobject_cast<QLabel*>(progress->table()->cellWidget(r, 0));
        ASSERT_NE(label, nullptr);
        // Finding the row by its raw "&" already shows that the text was not escaped for a label
        // that does not read markup.
        if (label->text().startsWith(QStringLiteral("Work & Play ("))) {
            shown = label->textFormat() == Qt::PlainText;
            EXPECT_EQ(shownText(label->toolTip()), label->text());
        }
    }
    // Also fails when no row with that name was found, in which case the loop would have checked
    // nothing.
    EXPECT_TRUE(shown);

    auto* migration = new MigrationAssistantHelpPage(summary->window());
    ASSERT_TRUE(migration->initializePage());
    // A plain-text label needs the name unescaped, so the raw markup is expected here, the
    // opposite of the checks on rich text.
    EXPECT_EQ(migration->systemGroupLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(migration->systemGroupLabel()->text().startsWith(QString::fromUtf8(kMarkup)));
}

TEST_F(OutsideText, DetailsInErrorTextsAreText) {
    // All three members are filled, so whichever of them a message uses, its value holds markup.
    PObject detail;
    detail["device_path"] = kMarkup;
    detail["raid_path"] = kMarkup;
    detail["container"] = kMarkup;
    for (int code : {0xA008, 0xB003}) {
        const QString text = ClientError::toErrorMsg(code, detail);
        EXPECT_FALSE(text.contains(kLiveLink)) << std::hex << code << ": " << text.toStdString();
        // The escaped form has to be present. Without this, a text that left the detail out would
        // pass too.
        EXPECT_TRUE(text.contains(QStringLiteral("&lt;a href="))) << text.toStdString();
    }
}

// ---- prerequisite pages and privilege panels ----

struct PanelCase {
    const char* name;
    int os;
    int fdaSteps;
    StrTable::StringID fdaSecond;
    const char* fdaImage;
    bool kextRestart;
    bool kextNote;
    const char* kextImage;
    bool kextNext;
};

class PrivilegePanels : public ::testing::TestWithParam<PanelCase> {
protected:
    void SetUp() override { initResources(); }
    void TearDown() override { wizardtest::expectNoMissingResources(); }
};

TEST_P(PrivilegePanels, TextsAndPicturesFollowTheOsCode) {
    const PanelCase& c = GetParam();
    FullDiskAccessPage fda(c.os);
    const QStringList fdaTexts = fda.panel()->texts();
    // Two texts come before the steps, so three steps make five texts and two make four. The first
    // step is therefore at index 2.
    EXPECT_EQ(fdaTexts.size(), 2 + c.fdaSteps);
    EXPECT_EQ(fdaTexts[1], StrTable::LoadStr(c.fdaSecond));
    EXPECT_EQ(fda.panel()->illustration(), QString::fromLatin1(c.fdaImage));
    EXPECT_TRUE(fdaTexts.last().contains(StrTable::LoadStr(StrTable::wizard_fda_step_enable_app_recovery)));
    EXPECT_TRUE(fdaTexts[2].contains(QStringLiteral("Privacy_AllFiles")));
    EXPECT_EQ(fdaTexts.join(QString()).contains(QString::fromUtf8("\xF0\x9F\x94\x92")), c.fdaSteps == 3);

    KernelExtensionPage kext(c.os);
    const QStringList kextTexts = kext.panel()->texts();
    EXPECT_EQ(kextTexts.contains(StrTable::LoadStr(StrTable::wizard_kext_restart)), c.kextRestart);
    EXPECT_EQ(kextTexts.last().contains(QLatin1String(kNoteGreen)), c.kextNote);
    EXPECT_EQ(kext.panel()->illustration(), QString::fromLatin1(c.kextImage));
    // The page is never shown here, so isVisible() would be false in any case. isHidden() tells
    // whether the button itself was hidden.
    EXPECT_EQ(!kext.button()->isHidden(), c.kextNext);
    EXPECT_EQ(kext.currId(), 2);
    EXPECT_EQ(fda.currId(), 0);
    // The OS code is part of the file name, so the pictures of the rows do not overwrite each
    // other.
    const QString name = QStringLiteral("screenshots/kernel-extension-page-os%1.png").arg(c.os);
    QDir().mkpath(QStringLiteral("screenshots"));
    EXPECT_TRUE(kext.grab().save(name));
}

// The disk-access steps change at code 4, from three to two. Code 1 is the only row whose
// extension page has a button and does not ask for a restart.
INSTANTIATE_TEST_SUITE_P(OsCodes, PrivilegePanels,
                         ::testing::Values(PanelCase{"Unknown", 0, 3, StrTable::wizard_fda_before_13_desc,
                                                     "permission_fda", true, false, "permission_kext", false},
                                           PanelCase{"MacOS10", 1, 3, StrTable::wizard_fda_before_13_desc,
                                                     "permission_fda", false, false, "permission_kext", true},
                                           PanelCase{"MacOS11", 2, 3, StrTable::wizard_fda_before_13_desc,
                                                     "permission_fda", true, false, "permission_kext", false},
                                           PanelCase{"MacOS12", 3, 3, StrTable::wizard_fda_before_13_desc,
                                                     "permission_fda", true, false, "permission_kext", false},
                                           PanelCase{"MacOS13", 4, 2, StrTable::wizard_fda_desc, "permission_fda_13",
                                                     true, true, "permission_kext_13", false},
                                           PanelCase{"MacOS26", 7, 2, StrTable::wizard_fda_desc, "permission_fda_13",
                                                     true, true, "permission_kext_13", false}),
                         [](const ::testing::TestParamInfo<PanelCase>& info) { return std::string(info.param.name); });

// The stand-alone privilege window: the panels the Mac still needs, in its order, one button.
TEST(PrivilegeWizardWindow, StepsThroughTheMissingPanels) {
    initResources();
    PrivilegeWizard wizard(5);
    // True marks what the Mac already has. The arguments are not in the order of the panels: the
    // token comes first here but is shown last.
    wizard.setPages(false, false, true, false);  // token, disk access and extension missing
    EXPECT_EQ(wizard.pages(), (std::vector<int>{PrivilegeWizard::FullDiskAccess, PrivilegeWizard::KernelExtension,
                                                PrivilegeWizard::SecureToken}));
    EXPECT_EQ(wizard.windowTitle(), StrTable::LoadStr(StrTable::app_name));
    int checks = 0, done = 0, tokens = 0;
    bool tokenFault = false;
    QObject::connect(&wizard, &PrivilegeWizard::sigCheckFullDiskAccess, &wizard, [&checks] { ++checks; });
    QObject::connect(&wizard, &PrivilegeWizard::sigGetConnectionInfoSkipTest, &wizard, [&done] { ++done; });
    auto* token = qobject_cast<SecureTokenWidget*>(wizard.panel(PrivilegeWizard::SecureToken));
    ASSERT_NE(token, nullptr);
    QObject::connect(token, &SecureTokenWidget::sigCreateSecureToken, &wizard, [&](bool fault) {
        ++tokens;
        tokenFault = fault;
    });
    wizard.setLoginUserFileFault(true);
    wizard.showFirstPage();
    EXPECT_TRUE(wizard.isVisible());
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::FullDiskAccess);
    EXPECT_FALSE(wizard.button()->isHidden());
    // The panel does not advance by itself. It asks for a check, and whoever handles the signal
    // calls goNextPage() when access is there.
    wizard.button()->click();  // on the disk-access panel: the check, no step
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::FullDiskAccess);
    wizard.goNextPage();
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::KernelExtension);
    EXPECT_TRUE(wizard.button()->isHidden());  // only macOS 10.x goes on from here
    wizard.goNextPage();
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::SecureToken);
    EXPECT_TRUE(wizard.button()->isHidden());
    EXPECT_TRUE(
        static_cast<PrivilegePanel*>(token)->texts().contains(StrTable::LoadStr(StrTable::wizard_secure_token_title)));
    token->button()->click();
    // The fault set before the window was shown has to travel with the signal, so the receiver
    // knows about it without asking.
    EXPECT_EQ(tokens, 1);
    EXPECT_TRUE(tokenFault);
    // The token was the last panel, so the next step reports the end and hides the window instead
    // of showing another page.
    wizard.goNextPage();
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(wizard.isVisible());
    // An unknown type changes nothing.
    wizard.showPageByType(static_cast<PrivilegeWizard::PageType>(9));
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::SecureToken);
}

TEST(SecureLevel, ShutDownButtonAsksForTheDialog) {
    initResources();
    SecureLevelPage page;
    EXPECT_EQ(page.currId(), 1);
    QDir().mkpath(QStringLiteral("screenshots"));
    EXPECT_TRUE(page.grab().save(QStringLiteral("screenshots/secure-level-page.png")));
    EXPECT_EQ(page.panel()->illustration(), QStringLiteral("permission_reduced_security"));
    int asked = 0;
    QObject::connect(&page, &SecureLevelPage::sigPopoutShutdownDialog, &page, [&asked] { ++asked; });
    // The event can live on the stack because sendEvent() delivers it at once and does not take it
    // over.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(&page, &enter);
    EXPECT_EQ(asked, 1);
}

// Enter is the page's button: without the button (the extension is still to be
// allowed and the Mac restarted) it leads nowhere.
TEST(KernelExtensionKeys, EnterGoesOnOnlyWhereTheButtonIsShown) {
    initResources();
    // Code 1 shows the button and code 5 does not, so the same key has to lead on in one case and
    // do nothing in the other.
    for (int os : {1, 5}) {
        SCOPED_TRACE(os);
        KernelExtensionPage page(os);
        page.show();
        page.activateWindow();
        page.setFocus();
        ASSERT_TRUE(waitUntil([&] { return page.isVisible(); }));
        int next = 0;
        QObject::connect(&page, &KernelExtensionPage::sigChangeToNextPage, &page, [&next] { ++next; });
        // The key goes to the widget that has the focus, as a real one would. If the platform gave
        // the focus to none, the page itself receives it.
        QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &page;
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        EXPECT_EQ(next, os == 1 ? 1 : 0);
    }
}

class FullDiskAccessPageTest : public PageFixture {};

TEST_F(FullDiskAccessPageTest, WarnsUntilAccessIsGrantedThenGoesOn) {
    auto* page = start<FullDiskAccessPage>(4);
    ASSERT_NE(page, nullptr);
    // After the start-up's own question.
    w.daemon().once("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}, {"fda_status", false}})}})));
    // The two answers belong to the two clicks: no access, then access. Registered before start(),
    // the first would have gone to the start-up.
    w.daemon().once("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}, {"fda_status", true}})}})));
    screenshot(page, "full-disk-access-page");
    int forward = 0;
    QObject::connect(page, &FullDiskAccessPage::sigChangeToNextPage, page, [&forward] { ++forward; });
    bool warned = false;
    driver.then(
        "warning dialog", [page] { return page->warningDialog() != nullptr && page->warningDialog()->isVisible(); },
        [page, &warned] {
            warned = true;
            page->warningDialog()->slotOk();
        });
    page->button()->click();
    ASSERT_TRUE(waitUntil([&] { return driver.finished(); }));
    EXPECT_TRUE(warned);
    // The warning alone must not let the user pass; only the second check, which finds the access
    // granted, leads on.
    EXPECT_EQ(forward, 0);
    page->button()->click();
    ASSERT_TRUE(waitUntil([&] { return forward == 1; }));
}

}  // namespace
