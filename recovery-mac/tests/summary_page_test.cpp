// The summary page: the confirmed start with no way back while it is on its
// way, a refused start; and the names the last pages show, as text.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>

#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/wizard/migration-assistant-help-page.h"
#include "recovery-mac/wizard/recovery-progress-page.h"
#include "recovery-mac/wizard/recovery-summary-page.h"
#include "tarvkel-qt/tarvbutton.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// Runs the summary page, and the pages after it, against a fake daemon whose answers are set
// before the page asks. A plan goes into the shared DiskMappingManager first, because the pages
// read it from there. Clicking Next opens a confirmation sheet with its own event loop, so the
// steps that answer it are queued in the driver before the click and run from its timer. The start
// request then goes to the daemon, and its answer decides whether the page moves on or warns and
// stays.
class SummaryPageTest : public PageFixture {};

TEST_F(SummaryPageTest, NextIsDisabledWhileTheStartIsOnItsWay) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(systemPlan());
    // A held answer stops the start halfway until release(), which gives the test time to look at
    // the page in between.
    w.daemon().on("start_recovery", FakeAnswer::Held(PObject(PObject::map_type{})));
    RecoverySummaryPage* page = start<RecoverySummaryPage>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->initializePage());
    screenshot(page, "summary-page");
    EXPECT_TRUE(page->summaryTexts().contains(QStringLiteral("Macintosh HD")));
    int forward = 0;
    QObject::connect(page, &RecoverySummaryPage::sigChangeToNextPage, page, [&forward] { ++forward; });
    // Queued before the click below, because that click does not return while the sheet is open.
    driver.then(
        "confirm", [] { return wizardtest::openSheet() != nullptr; },
        [] {
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            ASSERT_NE(sheet, nullptr);
            // The sheet can only be confirmed once its box is ticked.
            EXPECT_FALSE(sheet->confirmButton()->isEnabled());
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    int back = 0;
    QObject::connect(page, &RecoverySummaryPage::sigChangeToPreviousPage, page, [&back] { ++back; });
    page->nextButton()->click();
    EXPECT_TRUE(driver.finished());
    // Waits until the request has reached the daemon, so the checks below see a start that is
    // really under way.
    ASSERT_TRUE(w.daemon().waitForHeld(1, std::chrono::seconds(10)));
    EXPECT_FALSE(page->nextButton()->isEnabled());
    // No way back while the restore is being started, by click or by key.
    EXPECT_FALSE(page->backButton()->isEnabled());
    EXPECT_TRUE(page->isRecoveryStarting());
    // Qt ignores click() on a disabled button, so the signal count must stay at zero.
    page->backButton()->click();
    EXPECT_EQ(back, 0);
    page->nextButton()->click();  // ignored: no second sheet, no second start
    EXPECT_EQ(wizardtest::openSheet(), nullptr);
    w.daemon().release();
    // The answer arrives through the event loop, so the page change has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return forward == 1; }));
    // Counted at the end, so a second request caused by the extra click on Next would show up
    // here.
    EXPECT_EQ(sent("start_recovery").size(), 1u);
    EXPECT_FALSE(page->isRecoveryStarting());
    EXPECT_FALSE(page->backButton()->isEnabled());  // the restore runs: still no way back
}

TEST_F(SummaryPageTest, RefusedStartWarnsAndStays) {
    Recovery::DiskMappingManager::getInstance().setMappingInfo(systemPlan());
    PObject refused = code(0x6000);
    // The angle brackets are there to show that the daemon's reason is escaped before it is
    // displayed.
    refused["error"]["reason"] = "volume to delete 'disk3s1' belongs to the <running> system";
    w.daemon().on("start_recovery", FakeAnswer::Value(refused));
    RecoverySummaryPage* page = start<RecoverySummaryPage>();
    ASSERT_TRUE(page->initializePage());
    // Two steps are needed: this one confirms the start, and answerSheet below closes the warning
    // that follows.
    driver.then(
        "confirm", [] { return wizardtest::openSheet() != nullptr; },
        [] {
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            ASSERT_NE(sheet, nullptr);
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    QString warning;
    driver.answerSheet(QMessageBox::Ok, &warning);
    page->nextButton()->click();
    // The warning appears only after the daemon's answer, which may be later than the return of
    // click().
    ASSERT_TRUE(waitUntil([&] { return driver.finished(); }));
    // Code 0x6000 has the internal error text, and the daemon's reason is shown along with it.
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(StrTable::err_internal)));
    // The user sees why, as text.
    EXPECT_TRUE(warning.contains(QStringLiteral("volume to delete 'disk3s1' belongs to the &lt;running&gt; system")))
        << warning.toStdString();
    // Nothing was started, so both ways are open again and the user can retry or go back to change
    // the plan.
    EXPECT_TRUE(page->nextButton()->isEnabled());
    EXPECT_TRUE(page->backButton()->isEnabled());
}

// ---- outside text ----

TEST_F(OutsideText, SummaryProgressAndMigrationPagesShowNamesAsText) {
    // The same markup string is used as the name of a system volume, a data volume, the device and
    // the task, so each place that shows one of them is tested.
    MappingInfo plan = systemPlan();
    plan.system_vg.apfs_volumes[0].alias_name = kMarkup;
    TargetInfo target;
    // An ampersand shows double escaping: the name would then appear as "Work &amp; Play".
    plan.asr_volumes[volume("Work & Play", "disk4s1", 5000000000)] = target;
    plan.asr_volumes[volume(kMarkup, "disk4s2", 5000000000)] = target;
    Recovery::DiskMappingManager::getInstance().setMappingInfo(plan);
    w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, true)));
    PObject chosen = map({{"device_name", kMarkup}, {"task_name", kMarkup}, {"version_time", 1700000000}});
    RecoverySummaryPage* summary = start<RecoverySummaryPage>();
    // Called directly with the chosen version, so the test need not go through the page where it
    // is picked.
    summary->slotGetChosenTaskVersionDone(summary, chosen);
    EXPECT_EQ(liveMarkup(summary), QStringList());
    // The task name's tooltip shows the name as the NAS sent it, no entity left over.
    int tips = 0;
    // The comparison adds 1 for each widget whose tooltip, once rendered, equals the raw name.
    for (QWidget* wdg : summary->findChildren<QWidget*>())
        tips += shownText(wdg->toolTip()) == QString::fromUtf8(kMarkup);
    EXPECT_GE(tips, 2);  // device and task name

    // Shares the summary's window as parent, which also deletes it.
    auto* progress = new RecoveryProgressPage(summary->window());
    ASSERT_TRUE(progress->initializePage());
    EXPECT_EQ(liveMarkup(progress), QStringList());
    // Escaped once, where markup is read: a plain row shows the name as it is.
    bool shown = false;
    for (int r = 0; r < progress->table()->rowCount(); ++r) {
        auto* label = qobject_cast<QLabel*>(progress->table()->cellWidget(r, 0));
        ASSERT_NE(label, nullptr);
        // Searched by prefix, because the row adds more text in brackets after the name.
        if (label->text().startsWith(QStringLiteral("Work & Play ("))) {
            shown = label->textFormat() == Qt::PlainText;
            // The tooltip, once rendered, must read the same as the plain label.
            EXPECT_EQ(shownText(label->toolTip()), label->text());
        }
    }
    // Also fails when no row begins with the name, so a missing row cannot pass unnoticed.
    EXPECT_TRUE(shown);

    auto* migration = new MigrationAssistantHelpPage(summary->window());
    ASSERT_TRUE(migration->initializePage());
    // As plain text the label shows the markup literally, so its text must begin with the
    // unescaped name.
    EXPECT_EQ(migration->systemGroupLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(migration->systemGroupLabel()->text().startsWith(QString::fromUtf8(kMarkup)));
}

}  // namespace
