// The progress page: rows that follow the daemon's reports to each end, the
// banners, and the cancel with its question.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/wizard/recovery-progress-page.h"
#include "tarvkel-qt/tarvbutton.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// Builds the plan the page makes its rows from: two volumes to restore and one volume group to
// delete, with the parts of systemPlan() as well when withSystem is set. The system part adds no
// row, since the first test passes true and still counts 3. It does decide where a good end leads:
// with it the footer button reads btn_next.
MappingInfo volumePlan(bool withSystem) {
    MappingInfo plan = withSystem ? systemPlan() : MappingInfo();
    TargetInfo target;
    plan.asr_volumes[volume("Work", "disk4s1", 5000000000)] = target;
    plan.asr_volumes[volume("Media", "disk4s2", 7000000000)] = target;
    plan.remove_vgs.push_back(group("Old HD", "Old Data", 1000, false));
    return plan;
}

// Makes one line of a status report. A null progress leaves the key out instead of storing a null,
// so the delete entries below carry no "progress" at all, while restore entries carry whatever
// value the test gives them.
PObject entry(const char* id, const char* mode, PObject progress, const char* status) {
    PObject e = map({{"identifier", id}, {"mode", mode}, {"status", status}});
    if (!progress.isNull()) e["progress"] = progress;
    return e;
}

class ProgressPageTest : public PageFixture {};

TEST_F(ProgressPageTest, RowsFollowTheReportsToCompleteAndLeadOnToSystemSettings) {
    // The plan sits in a shared instance and has to be set before initializePage(), which lays out
    // the rows from it. Each test here sets its own, so nothing left by an earlier test counts.
    Recovery::DiskMappingManager::getInstance().setMappingInfo(volumePlan(true));
    w.daemon().once(
        "get_recovery_status",
        FakeAnswer::Value(report(
            {entry("disk3s1", "delete", PObject(), "deleting"), entry("disk4s1", "restore", PObject(0), "")}, true)));
    // The identifier "unknown" belongs to no row of the plan. The page has to get past such an
    // entry and go on polling until the end comes.
    w.daemon().once(
        "get_recovery_status",
        FakeAnswer::Value(
            report({entry("disk4s1", "restore", PObject(40), ""), entry("unknown", "restore", PObject(1), "")}, true)));
    // The last report mixes outcomes on purpose: the restore as a whole is "complete" while
    // disk4s2 ended in "error" and has the text "x" where a number belongs. The banner has to
    // follow the whole, the row its own entry.
    w.daemon().on("get_recovery_status",
                  FakeAnswer::Value(report({entry("disk3s1", "delete", PObject(), "complete"),
                                            entry("disk4s1", "restore", PObject(100), "complete"),
                                            entry("disk4s2", "restore", PObject("x"), "error")},
                                           false, "complete")));
    RecoveryProgressPage* page = start<RecoveryProgressPage>();
    ASSERT_TRUE(page->initializePage());
    ASSERT_EQ(page->table()->rowCount(), 3);  // the group's deletion, then the two volumes
    EXPECT_TRUE(page->cellText(0, 0).startsWith(QStringLiteral("Delete Old HD"))) << page->cellText(0, 0).toStdString();
    EXPECT_EQ(page->cellText(0, 1), QStringLiteral("--"));
    EXPECT_TRUE(page->cellText(1, 2).contains(StrTable::LoadStr(StrTable::desc_waiting)));
    screenshot(page, "progress-page");
    // Waits for polling to stop, not for a number of reports, so the test does not depend on the
    // polling interval. The 15 seconds merely bound a page that never sees the end.
    ASSERT_TRUE(waitUntil([&] { return !page->polling(); }, std::chrono::seconds(15)));
    EXPECT_EQ(page->banner()->getMode(), ProcessResultBannerWidget::Complete);
    EXPECT_EQ(page->footerButton()->text(), StrTable::LoadStr(StrTable::btn_next));
    EXPECT_FALSE(page->isRecoveryRunning());
    // The row is found by the identifier kept under Qt::UserRole, so the check does not rest on
    // the order of the volumes. If nothing matches, row stays -1 and the assertion below stops the
    // test before cellText() is asked for it.
    int row = -1;
    for (int r = 0; r < page->table()->rowCount(); ++r) {
        if (page->table()->item(r, 0)->data(Qt::UserRole).toString() == QStringLiteral("disk4s2")) row = r;
    }
    ASSERT_GE(row, 0);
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
    // The failure is told by the report as a whole: there are no entries, and the code hangs on
    // the top level beside the status. Code 0x6000 has to reach the banner as the err_internal
    // text.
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
    // The status answer changes only when the cancel request arrives. Until then the daemon
    // reports a running restore, so the Cancelled banner awaited below cannot come from anything
    // but a cancel that was really sent.
    w.daemon().on("recovery_cancel", FakeAnswer::Fn([this](const PObject&) {
                      w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, false, "cancel")));
                      return PObject(PObject::map_type{});
                  }));
    RecoveryProgressPage* page = start<RecoveryProgressPage>();
    ASSERT_TRUE(page->initializePage());
    // Queued before the click, because the click further down comes back only after the sheet has
    // been answered; a step added after it would be too late.
    driver.then(
        "cancel sheet", [] { return wizardtest::openSheet() != nullptr; },
        [] {
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            // A failed assertion inside the lambda leaves the lambda, not the test, which goes on
            // after the click.
            ASSERT_NE(sheet, nullptr);
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    page->footerButton()->click();
    // Checked right after the click with no wait: the button and the running flag change with the
    // confirmed cancel itself, whereas the banner may need another report and is waited for.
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
    // The restore has to be running when the button is clicked, or there would be no cancel
    // question to open.
    w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, true)));
    RecoveryProgressPage* page = start<RecoveryProgressPage>();
    ASSERT_TRUE(page->initializePage());
    driver.then(
        "cancel sheet", [] { return wizardtest::openSheet() != nullptr; },
        [this, page] {
            // The end arrives while the user reads the question.
            w.daemon().on("get_recovery_status", FakeAnswer::Value(report({}, false, "complete")));
            // Waits inside the open sheet until the page has seen the end. Confirming earlier
            // would be an ordinary cancel of a running restore, which is the case of the test
            // above.
            ASSERT_TRUE(waitUntil([&] { return !page->polling(); }, std::chrono::seconds(15)));
            auto* sheet = qobject_cast<CheckBoxSheet*>(wizardtest::openSheet());
            ASSERT_NE(sheet, nullptr);
            sheet->checkBox()->click();
            sheet->confirmButton()->click();
        });
    page->footerButton()->click();
    // Shows that the step really ran. Without this, a sheet that never opened would also leave the
    // list of cancel requests empty.
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(page->banner()->getMode(), ProcessResultBannerWidget::Complete);
    EXPECT_EQ(page->footerButton()->text(), StrTable::LoadStr(StrTable::btn_next));  // on to Migration Assistant
    EXPECT_TRUE(sent("recovery_cancel").empty());
}

}  // namespace
