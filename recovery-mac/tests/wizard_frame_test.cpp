// The wizard frame: which pages a device description stacks, the forward and
// Back steps with their history and titles, the close question, the help probe
// and the shut-down dialog through the tool launcher.
#include <QAbstractButton>
#include <QCheckBox>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/tests/wizard-test-support.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/wizard.h"
#include "tarvkel-qt/tarvmessagesheet.h"

using wizardtest::waitUntil;

// A page that counts the frame's calls and answers as told.
class RecordingPage : public WizardPage {
    Q_OBJECT
public:
    // The page is known only by its id; its answers are public fields that a test sets before it
    // sends a signal.
    RecordingPage(int id, QWidget* parent) : WizardPage(parent), m_id(id) {}
    int currId() override { return m_id; }
    bool initializePage() override {
        // Counted even when the page then refuses, so a test can tell a page that was asked and
        // said no from one that was not asked.
        ++inits;
        return initOk;
    }
    void cleanUpPage() override { ++cleanups; }
    bool validatePage() override { return validOk; }
    // Q_INVOKABLE makes these two callable by name through the meta-object, without the caller
    // knowing this class. Both report the same flag, so a running restore and one about to start
    // look alike here.
    Q_INVOKABLE bool isRecoveryRunning() { return running; }
    Q_INVOKABLE bool isRecoveryStarting() { return running; }

    int inits = 0;
    int cleanups = 0;
    bool initOk = true;
    bool validOk = true;
    bool running = false;

signals:
    // The page does not emit these itself; the tests emit them from outside in place of a user's
    // click.
    void sigChangeToNextPage();
    void sigChangeToPreviousPage();
    void sigPopoutShutdownDialog();

private:
    int m_id;
};

namespace {

// The arguments are what the start cases vary; the system number stays the same for all of them.
PObject deviceInfo(const char* arch, bool fda, bool m1BootSecurity, bool kext) {
    PObject reply;
    reply["device"]["arch"] = arch;
    reply["device"]["os"] = 5;
    reply["device"]["fda_status"] = fda;
    reply["device"]["m1_boot_security"] = m1BootSecurity;
    reply["device"]["kext_status"] = kext;
    return reply;
}

QString text(int id) { return StrTable::LoadStr(id); }

// The root is a member, so the application, the folder and the log exist before SetUp() runs and
// last until after TearDown(). A wizard made in a test body is destroyed before both.
class WizardFrame : public ::testing::Test {
protected:
    void SetUp() override {
        StrTable::InitStrTable();
        // Every page id from 0 to 9 gets a recording page. The outer id is captured by value, as
        // the factory runs long after this loop.
        for (int id = 0; id < 10; ++id)
            WizardPages::setFactory(id, [id](int, QWidget* parent) { return new RecordingPage(id, parent); });
    }
    // The factories are shared by the process; left in place they would hand recording pages to
    // later tests.
    void TearDown() override { WizardPages::clearFactories(); }

    // Factories must be set before this is called, as the pages are stacked from the description
    // given here. The wizard is also registered with the shared utility object.
    std::unique_ptr<Wizard> make(PObject info) {
        auto w = std::make_unique<Wizard>(info, nullptr);
        WizardUtility::getInstance()->setWizard(w.get());
        return w;
    }
    // The cast holds because SetUp() registers no other page type. For a page that was not stacked
    // the result is null, so ask only for ids the description brings in.
    static RecordingPage* rec(Wizard& w, int id) { return static_cast<RecordingPage*>(w.page(id)); }
    // -1 is outside the ids 0 to 9, so a missing current page fails a comparison instead of
    // crashing.
    static int currentId(Wizard& w) { return w.currentPage() ? w.currentPage()->currId() : -1; }

    wizardtest::WizardRoot root;
};

// One row of the start table: the device's state, then the first page shown, the ids that must not
// be stacked and the title of the first page.
struct StartCase {
    const char* name;
    const char* arch;
    bool fda, m1, kext;
    int firstId;
    std::vector<int> absent;
    int titleId;
};

class WizardFrameStart : public WizardFrame, public ::testing::WithParamInterface<StartCase> {};

TEST_P(WizardFrameStart, StacksThePrerequisitePagesTheDeviceNeeds) {
    const StartCase& c = GetParam();
    auto w = make(deviceInfo(c.arch, c.fda, c.m1, c.kext));
    EXPECT_EQ(currentId(*w), c.firstId);
    for (int id : c.absent)
        EXPECT_EQ(w->page(id), nullptr) << id;
    // With pages 0 and 2 absent, for example, 8 of the 10 remain. The cast keeps the subtraction
    // signed.
    EXPECT_EQ(w->stack()->count(), 10 - static_cast<int>(c.absent.size()));
    EXPECT_EQ(w->titleBar()->title(), text(c.titleId));
    EXPECT_EQ(w->windowTitle(), text(StrTable::app_name));
    // The stack holds the pages in id order.
    int last = -1;
    for (int i = 0; i < w->stack()->count(); ++i) {
        int id = qobject_cast<WizardPage*>(w->stack()->widget(i))->currId();
        // Strictly greater, so a page stacked twice fails as well as one out of order.
        EXPECT_GT(id, last);
        last = id;
    }
}

// Boot security counts only on arm: the Intel rows pass false for it and still have no page 1,
// while ArmWithoutBootSecurity starts there. NoFullDiskAccess lacks two things at once, so pages 0
// and 1 are both stacked and the lower id comes first.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardFrameStart,
    ::testing::Values(
        StartCase{"AllGrantedIntel", "x86_64", true, false, true, 3, {0, 1, 2}, StrTable::wizard_welcome_title},
        StartCase{"AllGrantedArm", "arm", true, true, true, 3, {0, 1, 2}, StrTable::wizard_welcome_title},
        StartCase{"ArmWithoutBootSecurity", "arm", true, false, true, 1, {0, 2}, StrTable::wizard_kext_title},
        StartCase{"KextMissing", "x86_64", true, false, false, 2, {0, 1}, StrTable::wizard_kext_title},
        StartCase{"NoFullDiskAccess", "arm", false, false, true, 0, {2}, StrTable::wizard_secure_token_title}),
    [](const auto& info) { return std::string(info.param.name); });

// Values missing from the description count as not granted, which brings in pages 0 and 2. A
// missing architecture does not count as arm, so page 1 stays out.
TEST_F(WizardFrame, EmptyDescriptionStacksFullDiskAccessAndKernelExtensionPages) {
    auto w = make(PObject());
    EXPECT_EQ(currentId(*w), 0);
    EXPECT_NE(w->page(0), nullptr);
    EXPECT_EQ(w->page(1), nullptr);
    EXPECT_NE(w->page(2), nullptr);
}

TEST_F(WizardFrame, WelcomePageHasSubtitleAndNoWayBack) {
    auto w = make(deviceInfo("x86_64", true, false, true));
    EXPECT_EQ(w->titleBar()->subtitle(), text(StrTable::desc_log_in));
    // With no history a step back must do nothing at all, so the page is not even cleaned up.
    w->slotChangeToPrevPage();
    EXPECT_EQ(currentId(*w), 3);
    EXPECT_EQ(rec(*w, 3)->cleanups, 0);
}

TEST_F(WizardFrame, ForwardAndBackKeepHistoryAndTitles) {
    auto w = make(deviceInfo("x86_64", true, false, true));
    emit rec(*w, 3)->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 4);
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::device_task_title));
    // Only the welcome page has a subtitle; this catches one left standing after the step.
    EXPECT_TRUE(w->titleBar()->subtitle().isEmpty());
    emit rec(*w, 4)->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 5);
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::list_choose_version_title));
    // An ASSERT, because the next lines index into the list. History runs from oldest to newest
    // and leaves out the current page.
    ASSERT_EQ(w->history().size(), 2);
    EXPECT_EQ(w->history()[0]->currId(), 3);
    EXPECT_EQ(w->history()[1]->currId(), 4);

    // Back: the page left is cleaned up, the page returned to is not initialised again.
    emit rec(*w, 5)->sigChangeToPreviousPage();
    EXPECT_EQ(currentId(*w), 4);
    EXPECT_EQ(rec(*w, 5)->cleanups, 1);
    EXPECT_EQ(rec(*w, 4)->inits, 1);
    EXPECT_EQ(w->history().size(), 1);
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::device_task_title));

    // The hub moves the wizard forward too.
    emit GlobalConnecter::getInstance()->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 5);
    // Initialised once on the first visit and again now: a step forward prepares the page each
    // time, unlike a step back.
    EXPECT_EQ(rec(*w, 5)->inits, 2);
    emit rec(*w, 5)->sigChangeToNextPage();
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::map_destination_title));
    emit rec(*w, 6)->sigChangeToNextPage();
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::summary_title));
    // An empty mapping plan goes from the summary straight to Migration Assistant, without "(2/2)".
    emit rec(*w, 7)->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 9);
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::restore_system_volume_title));
    // The entries are 3, 4, 5, 6 and 7. Page 8 was skipped, so it must not turn up on the way
    // back.
    EXPECT_EQ(w->history().size(), 5);
    // No page after the last one: the wizard stays.
    emit rec(*w, 9)->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 9);
    // The log line shows that the signal reached the wizard and was turned down; without it a lost
    // connection would pass as well.
    EXPECT_NE(root.logText().find("Get next wizard page failure"), std::string::npos);
    // Back all the way to the welcome page.
    for (int i = 0; i < 5; ++i)
        w->slotChangeToPrevPage();
    EXPECT_EQ(currentId(*w), 3);
    EXPECT_TRUE(w->history().isEmpty());
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::wizard_welcome_title));
    EXPECT_EQ(w->titleBar()->subtitle(), text(StrTable::desc_log_in));
}

// A step passes two gates in order: the current page validates, then the next one initialises.
// Each is closed in turn, and the init count of page 4 shows how far the step got.
TEST_F(WizardFrame, RefusedStepsLeaveTheWizardWhereItIs) {
    auto w = make(deviceInfo("x86_64", true, false, true));
    rec(*w, 3)->validOk = false;
    emit rec(*w, 3)->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 3);
    EXPECT_EQ(rec(*w, 4)->inits, 0);
    EXPECT_NE(root.logText().find("Current page validation failure"), std::string::npos);

    rec(*w, 3)->validOk = true;
    rec(*w, 4)->initOk = false;
    emit rec(*w, 3)->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 3);
    EXPECT_EQ(rec(*w, 4)->inits, 1);
    // A refused page must leave no history entry, or a later step back would lead to the page
    // already shown.
    EXPECT_TRUE(w->history().isEmpty());
}

TEST_F(WizardFrame, PrerequisitePagesLeadOnToTheConnectionPage) {
    auto w = make(deviceInfo("arm", false, false, true));  // only the kernel extension page is missing
    emit rec(*w, 0)->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 1);
    EXPECT_EQ(w->titleBar()->title(), text(StrTable::wizard_kext_title));
    // The secure-level page has no way forward of its own; the hub moves on.
    emit GlobalConnecter::getInstance()->sigChangeToNextPage();
    EXPECT_EQ(currentId(*w), 3);
    // No way back from the connection page's prerequisites either.
    emit rec(*w, 0)->sigChangeToPreviousPage();
    EXPECT_EQ(currentId(*w), 3);
}

// Answers the first visible sheet of type T over the window with `act`.
template <typename T>
void answerSheet(QWidget* window, std::function<void(T*)> act, bool* asked) {
    // close() does not return while its question is open, so the answer has to come from inside
    // the sheet's own event loop. The timer polls there; it belongs to the window and dies with
    // it. If no sheet appears, the flag simply stays false.
    auto* timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [=] {
        for (T* sheet : window->findChildren<T*>()) {
            // Visible alone is not enough: a click before the sheet runs its loop could be lost.
            if (!sheet->isVisible() || !sheet->isRunning()) continue;
            // Stopped before the answer, since clicking can let events run and a second tick would
            // then answer twice. The flag behind the pointer must outlive the timer.
            timer->stop();
            timer->deleteLater();
            *asked = true;
            act(sheet);
            return;
        }
    });
    timer->start(10);
}

// One row of the close table: the page shown and whether a restore runs, the answer given, and
// what must follow from it.
struct CloseCase {
    const char* name;
    int page;
    bool running;
    bool expectAsked;
    bool confirm;
    bool expectClosed;
    bool expectStop;
    bool endsWhileAsked = false;  // the restore ends while the question is open
};

class WizardFrameClose : public WizardFrame, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WizardFrameClose, AsksBeforeClosing) {
    const CloseCase& c = GetParam();
    auto w = make(deviceInfo("x86_64", true, false, true));
    w->show();
    ASSERT_TRUE(waitUntil([&] { return w->isVisible(); }));
    // The page is put up directly, without the steps that lead to it, so each row starts from the
    // same state with an empty history.
    w->stack()->setCurrentWidget(w->page(c.page));
    rec(*w, c.page)->running = c.running;
    int stops = 0;
    // The hub outlives this test and the lambda refers to a local counter, so the connection must
    // be cut by hand at the end.
    QMetaObject::Connection counting =
        QObject::connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigStopRecovery, [&] { ++stops; });
    bool asked = false;
    // Picks the kind of sheet to wait for: pages 8 and 9, and page 7 once a start is under way,
    // use the one with a check box; elsewhere it is a plain message. An idle page 8 asks nothing,
    // so there the timer finds no sheet.
    if (c.page == 8 || c.page == 9 || (c.page == 7 && c.running)) {
        answerSheet<CheckBoxSheet>(
            w.get(),
            [&](CheckBoxSheet* sheet) {
                EXPECT_EQ(sheet->button(QMessageBox::Apply)->text(), text(StrTable::btn_cancel_anyway));
                // The restore ends before the click, so by the time the answer is handled there is
                // nothing left to stop.
                if (c.endsWhileAsked) rec(*w, c.page)->running = false;
                if (c.confirm) {
                    sheet->checkBox()->click();
                    sheet->button(QMessageBox::Apply)->click();
                } else {
                    sheet->button(QMessageBox::Discard)->click();
                }
            },
            &asked);
    } else {
        answerSheet<TarvMessageSheet>(
            w.get(),
            [&](TarvMessageSheet* sheet) {
                sheet->button(c.confirm ? QMessageBox::Apply : QMessageBox::Discard)->click();
            },
            &asked);
    }
    // Returns only after the question is answered, so the results can be checked at once without
    // waiting.
    const bool closed = w->close();
    EXPECT_EQ(asked, c.expectAsked);
    EXPECT_EQ(closed, c.expectClosed);
    EXPECT_EQ(w->isVisible(), !c.expectClosed);
    // Counted rather than flagged, so a stop sent twice fails too.
    EXPECT_EQ(stops, c.expectStop ? 1 : 0);
    QObject::disconnect(counting);
}

// The last row differs from RestoreRunningCancelAnywayStops only in its final value: the answer is
// the same and the wizard closes, but no stop is sent. Rows that leave that value out get false.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardFrameClose,
    ::testing::Values(CloseCase{"WelcomeDiscardKeepsOpen", 3, false, true, false, false, false},
                      CloseCase{"WelcomeApplyCloses", 3, false, true, true, true, false},
                      CloseCase{"ProgressIdleClosesAtOnce", 8, false, false, false, true, false},
                      CloseCase{"RestoreRunningDiscardKeepsOpen", 8, true, true, false, false, false},
                      CloseCase{"RestoreRunningCancelAnywayStops", 8, true, true, true, true, true},
                      CloseCase{"MigrationNotStartedAsks", 9, false, true, false, false, false},
                      CloseCase{"StartOnItsWayDiscardKeepsOpen", 7, true, true, false, false, false},
                      CloseCase{"StartOnItsWayCancelAnywayStops", 7, true, true, true, true, true},
                      CloseCase{"SummaryIdleAsksToClose", 7, false, true, true, true, false},
                      CloseCase{"RestoreEndsWhileAskedIsNotCancelled", 8, true, true, true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording stand-in for one of the Mac's tools under the root.
std::string recordingTool(const std::string& root, const char* tool) {
    // The tool is given as an absolute path and appended to the root, so "/usr/bin/open" becomes a
    // file below the temporary folder.
    const std::string path = root + tool;
    const std::string record = path + ".args";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The script writes one argument per line to a side file and then renames it. The record thus
    // appears complete, and a test that waits for it to exist cannot read half of it.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record << ".tmp\nmv "
                        << record << ".tmp " << record << "\n";
    chmod(path.c_str(), 0755);
    return record;
}

TEST_F(WizardFrame, HelpOpensTheLinkWhenTheSiteAnswersWithoutBlocking) {
    const std::string record = recordingTool(root.root(), "/usr/bin/open");
    QTcpServer site;
    // No port is given, so the system picks a free one, which is read back below. Connections are
    // accepted by the system even though the test does not handle them.
    ASSERT_TRUE(site.listen(QHostAddress::LocalHost));
    auto w = make(deviceInfo("x86_64", true, false, true));
    w->setHelpSite(QStringLiteral("127.0.0.1"), site.serverPort(), 30000);
    w->slotShowHelpWindow();
    EXPECT_TRUE(w->helpProbeRunning());  // returned before the probe ended
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record); }));
    // One line in the record means that exactly one argument was passed, the link itself.
    EXPECT_EQ(wizardtest::readFile(record), std::string(Wizard::kHelpLink) + "\n");
    EXPECT_FALSE(w->helpProbeRunning());
    EXPECT_FALSE(w->offlineHelpWindow()->isVisible());
}

TEST_F(WizardFrame, HelpFallsBackToTheOfflineWindow) {
    QTcpServer closed;
    // Listening briefly is a way to get a port number that was free a moment ago; after close() a
    // connection to it is refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();  // nothing listens there any more
    auto w = make(deviceInfo("x86_64", true, false, true));
    w->setHelpSite(QStringLiteral("127.0.0.1"), port, 30000);
    w->slotShowHelpWindow();
    ASSERT_TRUE(waitUntil([&] { return w->offlineHelpWindow()->isVisible(); }));
    EXPECT_FALSE(w->helpProbeRunning());
}

TEST_F(WizardFrame, AboutShowsTheAboutWindow) {
    auto w = make(deviceInfo("x86_64", true, false, true));
    EXPECT_FALSE(w->aboutWindow()->isVisible());
    w->slotShowAboutWindows();
    EXPECT_TRUE(w->aboutWindow()->isVisible());
}

TEST_F(WizardFrame, SecureLevelPageAsksForTheShutDownDialog) {
    const std::string record = recordingTool(root.root(), "/usr/bin/osascript");
    // An arm device without boot security, the case in which page 1 is stacked.
    auto w = make(deviceInfo("arm", true, false, true));
    w->show();
    emit rec(*w, 1)->sigPopoutShutdownDialog();
    // The wizard hides at once, before the tool has left its record.
    EXPECT_FALSE(w->isVisible());
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record); }));
    // Two lines, so two arguments: the script arrives whole in spite of its spaces. The angle
    // quotes are compared byte for byte, so this source must stay in UTF-8.
    EXPECT_EQ(wizardtest::readFile(record), "-e\ntell application \"loginwindow\" to «event aevtrsdn»\n");
}

}  // namespace

#include "wizard_frame_test.moc"
