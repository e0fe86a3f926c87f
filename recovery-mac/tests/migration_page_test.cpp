// The Migration Assistant page: the system group, asking again until the
// restored system is ready, and leaving the wait.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>

#include <chrono>

#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/wizard/migration-assistant-help-page.h"
#include "tarvkel-qt/tarvbutton.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// Adds nothing to PageFixture; its own name gives these tests their own suite.
class MigrationPageTest : public PageFixture {};

TEST_F(MigrationPageTest, ShowsTheSystemGroupAndAsksAgainUntilReady) {
    MappingInfo plan = systemPlan();
    // The label shows the group's total, so the two members must add up to the expected text:
    // 123000000000 + 0 bytes reads as "123 GB".
    plan.system_vg.apfs_volumes[0].used_size = 123000000000;
    plan.system_vg.apfs_volumes[1].used_size = 0;
    Recovery::DiskMappingManager::getInstance().setMappingInfo(plan);
    // Queued answers are used up before the standing one below. The page therefore hears "not
    // ready" twice and then the failure 0x6000, which makes three requests in all.
    for (int i = 0; i < 2; ++i)
        w.daemon().once("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", false}})));
    w.daemon().on("start_migration_assistant", FakeAnswer::Value(map({{"error", 0x6000}})));
    MigrationAssistantHelpPage* page = start<MigrationAssistantHelpPage>();
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->systemGroupLabel()->text(), QStringLiteral("Macintosh HD(123 GB)"));
    screenshot(page, "migration-assistant-page");
    // The driver's steps are queued before the click, because the sheets they answer open as a
    // result of it.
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
    // The page has to ask three times before the last step can run, so the test polls with a
    // generous limit instead of sleeping for a fixed time.
    ASSERT_TRUE(waitUntil([&] { return driver.finished(); }, std::chrono::seconds(15)));
    EXPECT_EQ(sent("start_migration_assistant").size(), 3u);
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(StrTable::err_internal)));
    // The failure has to end the wait as well as report itself; a page still waiting here would
    // keep its sheet up.
    EXPECT_FALSE(page->waiting());
    EXPECT_FALSE(page->started());
}

TEST_F(MigrationPageTest, CancelSendsNothingAndTheWaitCanBeLeft) {
    // A plan without a system group has no name or size to show, so the label falls back to a
    // dash.
    Recovery::DiskMappingManager::getInstance().setMappingInfo(MappingInfo());
    w.daemon().on("start_migration_assistant", FakeAnswer::Value(map({{"error", 1}, {"ready", false}})));
    MigrationAssistantHelpPage* page = start<MigrationAssistantHelpPage>();
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->systemGroupLabel()->text(), QStringLiteral("-"));
    driver.answerSheet(QMessageBox::Discard);
    page->restoreNowButton()->click();
    // Zero is a fair expectation because start() cleared the requests of the start-up.
    EXPECT_EQ(w.daemon().requestCount(), 0u);
    // Confirm, wait for two questions, then leave the wait.
    driver.answerSheet(QMessageBox::Apply);
    // The answer is never "ready", so the wait can end only through its sheet. Requiring two
    // requests first proves that the page did ask again before it was left.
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

}  // namespace
