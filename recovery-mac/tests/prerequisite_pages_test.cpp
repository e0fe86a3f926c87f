// The pages in front of the sign-in: full disk access, the security policy
// and the kernel extension, with their panels per OS code, keys and pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>

#include <string>

#include "recovery-mac/privilege_wizard/privilege-panels.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/user-input-dialog.h"
#include "recovery-mac/wizard/prerequisite-pages.h"
#include "tarvkel-qt/tarvbutton.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// One row of expectations for both permission pages under a single OS code. The parameterised test
// reads every expected value from here, so a new OS code needs only a new row.
struct PanelCase {
    const char* name;
    int os;
    // Counts the texts after the two leading ones: 3 means the panel lists five texts, 2 means
    // four.
    int fdaSteps;
    StrTable::StringID fdaSecond;
    const char* fdaImage;
    bool kextRestart;
    bool kextNote;
    const char* kextImage;
    // True where the kernel extension page offers its button; only the row for code 1 expects
    // that.
    bool kextNext;
};

class PrivilegePanels : public ::testing::TestWithParam<PanelCase> {
protected:
    void SetUp() override { initResources(); }
    // Runs after each case, so a resource missed by either page fails the case that built it.
    void TearDown() override { wizardtest::expectNoMissingResources(); }
};

// Builds both pages from the same OS code and holds them against the row. Neither page is shown;
// texts, pictures and button state are read straight from the objects.
TEST_P(PrivilegePanels, TextsAndPicturesFollowTheOsCode) {
    const PanelCase& c = GetParam();
    FullDiskAccessPage fda(c.os);
    const QStringList fdaTexts = fda.panel()->texts();
    EXPECT_EQ(fdaTexts.size(), 2 + c.fdaSteps);
    EXPECT_EQ(fdaTexts[1], StrTable::LoadStr(c.fdaSecond));
    EXPECT_EQ(fda.panel()->illustration(), QString::fromLatin1(c.fdaImage));
    // The step that enables the app closes the list whatever its length: index 4 with three steps,
    // index 3 with two.
    EXPECT_TRUE(fdaTexts.last().contains(StrTable::LoadStr(StrTable::wizard_fda_step_enable_app_recovery)));
    EXPECT_TRUE(fdaTexts[2].contains(QStringLiteral("Privacy_AllFiles")));
    // The escaped bytes form one UTF-8 character, hence fromUtf8. Joining the texts lets any step
    // carry it; it must appear in the three-step panels and be absent from the two-step ones.
    EXPECT_EQ(fdaTexts.join(QString()).contains(QString::fromUtf8("\xF0\x9F\x94\x92")), c.fdaSteps == 3);

    KernelExtensionPage kext(c.os);
    const QStringList kextTexts = kext.panel()->texts();
    EXPECT_EQ(kextTexts.contains(StrTable::LoadStr(StrTable::wizard_kext_restart)), c.kextRestart);
    EXPECT_EQ(kextTexts.last().contains(QLatin1String(kNoteGreen)), c.kextNote);
    EXPECT_EQ(kext.panel()->illustration(), QString::fromLatin1(c.kextImage));
    // isHidden() rather than isVisible(): the page is never shown here, so isVisible() would be
    // false even for a button the page offers.
    EXPECT_EQ(!kext.button()->isHidden(), c.kextNext);
    EXPECT_EQ(kext.currId(), 2);
    EXPECT_EQ(fda.currId(), 0);
    // The OS code in the file name keeps the cases from overwriting each other's picture.
    const QString name = QStringLiteral("screenshots/kernel-extension-page-os%1.png").arg(c.os);
    QDir().mkpath(QStringLiteral("screenshots"));
    EXPECT_TRUE(kext.grab().save(name));
}

// Code 4, for example, expects 2 + 2 = 4 texts, the restart text, the green note and no button.
// The last argument turns each row's name into the test suffix, so names must be unique and hold
// only letters, digits or underscores.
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

TEST(SecureLevel, ShutDownButtonAsksForTheDialog) {
    initResources();
    SecureLevelPage page;
    EXPECT_EQ(page.currId(), 1);
    QDir().mkpath(QStringLiteral("screenshots"));
    EXPECT_TRUE(page.grab().save(QStringLiteral("screenshots/secure-level-page.png")));
    EXPECT_EQ(page.panel()->illustration(), QStringLiteral("permission_reduced_security"));
    int asked = 0;
    QObject::connect(&page, &SecureLevelPage::sigPopoutShutdownDialog, &page, [&asked] { ++asked; });
    // Return goes directly to the page, and sendEvent delivers it before returning, so the count
    // can be checked at once.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(&page, &enter);
    EXPECT_EQ(asked, 1);
}

// Enter is the page's button: without the button (the extension is still to be
// allowed and the Mac restarted) it leads nowhere.
TEST(KernelExtensionKeys, EnterGoesOnOnlyWhereTheButtonIsShown) {
    initResources();
    // Code 1 has the button and code 5 does not; the trace puts the code into any failure message.
    for (int os : {1, 5}) {
        SCOPED_TRACE(os);
        KernelExtensionPage page(os);
        page.show();
        page.activateWindow();
        page.setFocus();
        ASSERT_TRUE(waitUntil([&] { return page.isVisible(); }));
        int next = 0;
        QObject::connect(&page, &KernelExtensionPage::sigChangeToNextPage, &page, [&next] { ++next; });
        // A window that was not activated leaves no focus widget, so the page itself then takes
        // the key.
        QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &page;
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        EXPECT_EQ(next, os == 1 ? 1 : 0);
    }
}

class FullDiskAccessPageTest : public PageFixture {};

// Two clicks on the same button: the first meets a denied status and must only warn, the second
// meets a granted one and must move on.
TEST_F(FullDiskAccessPageTest, WarnsUntilAccessIsGrantedThenGoesOn) {
    auto* page = start<FullDiskAccessPage>(4);
    ASSERT_NE(page, nullptr);
    // After the start-up's own question.
    w.daemon().once("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}, {"fda_status", false}})}})));
    // Order matters: the denied answer is queued first for the first click, this one for the
    // second.
    w.daemon().once("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}, {"fda_status", true}})}})));
    screenshot(page, "full-disk-access-page");
    int forward = 0;
    QObject::connect(page, &FullDiskAccessPage::sigChangeToNextPage, page, [&forward] { ++forward; });
    bool warned = false;
    // Registered before the click so that it is already waiting when the dialog appears. The
    // pointer is tested first because there may be no dialog yet.
    driver.then(
        "warning dialog", [page] { return page->warningDialog() != nullptr && page->warningDialog()->isVisible(); },
        [page, &warned] {
            warned = true;
            page->warningDialog()->slotOk();
        });
    page->button()->click();
    ASSERT_TRUE(waitUntil([&] { return driver.finished(); }));
    EXPECT_TRUE(warned);
    // Confirming the warning must not count as going on; only the second click may raise this to
    // 1.
    EXPECT_EQ(forward, 0);
    page->button()->click();
    ASSERT_TRUE(waitUntil([&] { return forward == 1; }));
}

}  // namespace
