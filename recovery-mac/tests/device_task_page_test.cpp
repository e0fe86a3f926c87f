// The device task page: the list in natural order with paging, the refusals,
// the certificate questions of a failed list, and names shown as text.
#include <gtest/gtest.h>

#include <QMessageBox>

#include <string>
#include <vector>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/wizard/device-task-page.h"
#include "recovery-mac/wizard/page-common.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvpaging.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// The list is taken by value, so its entries can be moved into the reply without touching the
// caller's tasks. Setting the empty array first means that a reply for no tasks still has a
// "tasks" member.
PObject taskList(std::vector<PObject> tasks) {
    PObject reply;
    reply["tasks"] = PObject(PObject::array_type{});
    for (PObject& t : tasks)
        reply["tasks"].asArray().push_back(std::move(t));
    return reply;
}

// Joins host and task name of each entry as "host/task", so one comparison covers both the order
// and the filtering. It reads the page's own list, not the table cells; row counts are checked
// separately.
std::vector<std::string> hostsShown(const DeviceTaskPage* page) {
    std::vector<std::string> hosts;
    for (const PObject& t : page->tasks())
        hosts.push_back(t["device_info"]["host_name"].asString() + "/" + t["task_name"].asString());
    return hosts;
}

class DeviceTaskPageTest : public PageFixture {};

// Digits compare by value and letter case is ignored: Mac-2, mac-3, Mac-10, where plain byte order
// would give Mac-10, Mac-2, mac-3. Equal hosts are ordered by task name, again by value, so "task
// 9" precedes "task 10".
TEST_F(DeviceTaskPageTest, SortsNaturallyBothWaysAndLeavesOutOtherPlatforms) {
    PObject windows = task("PC-1", "win");
    windows["device_info"]["os_name"] = "Windows 11";
    // An entry without "device_info" names no platform and is left out like the Windows one, so 4
    // of the 6 entries remain.
    PObject noInfo = map({{"task_name", "orphan"}});
    w.daemon().on("list_device_task",
                  FakeAnswer::Value(taskList({task("Mac-10", "a"), task("mac-3", "b"), task("Mac-2", "task 10"),
                                              task("Mac-2", "task 9"), windows, noInfo})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    screenshot(page, "device-task-page");
    EXPECT_EQ(hostsShown(page), (std::vector<std::string>{"Mac-2/task 9", "Mac-2/task 10", "mac-3/b", "Mac-10/a"}));
    EXPECT_EQ(page->table()->rowCount(), 4);
    // The click reverses the whole order, the tie between the two Mac-2 tasks included.
    page->sortButton()->click();
    EXPECT_EQ(hostsShown(page), (std::vector<std::string>{"Mac-10/a", "mac-3/b", "Mac-2/task 10", "Mac-2/task 9"}));
    EXPECT_TRUE(page->footerText().contains(QStringLiteral("4 ")));
}

// 250 tasks at 100 a page give pages of 100, 100 and 50 rows.
TEST_F(DeviceTaskPageTest, PagesOf100AndHandsOverTheEntryOfTheChosenRow) {
    std::vector<PObject> tasks;
    for (int i = 0; i < 250; ++i)
        tasks.push_back(task("Mac", "task " + std::to_string(i)));
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList(tasks)));
    w.daemon().on("set_chosen_task", FakeAnswer::Value(code(1)));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->table()->rowCount(), 100);
    page->pagingModel()->setNowPage(3);
    // Refills the table from the tasks already held. Page 3 starts at index 200, which leaves 50
    // rows.
    page->slotReloadFromCache();
    ASSERT_EQ(page->table()->rowCount(), 50);
    PObject chosen;
    // The signal is the way the choice leaves the page. Sender and receiver share a thread, so the
    // handler has run by the time validatePage returns.
    QObject::connect(page, &DeviceTaskPage::sigSetChosenDeviceTask, page, [&chosen](const PObject& t) { chosen = t; });
    // Row 1 of page 3 is entry 2 * 100 + 1 = 201 of the whole list, and natural order keeps each
    // task's number equal to its index. Using the row without the page offset would hand over
    // "task 1".
    page->table()->setCurrentCell(1, 1);
    EXPECT_TRUE(page->nextButton()->isEnabled());
    EXPECT_TRUE(page->validatePage());
    EXPECT_EQ(chosen["task_name"].asString(), "task 201");
    // A reload with fewer tasks than page 3 starts at shows no rows.
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList({task("Mac", "only")})));
    page->slotReloadFromServer();
    EXPECT_EQ(page->table()->rowCount(), 0);
    // Leaving the page drops the held list and the selection's effect on the Next button.
    page->cleanUpPage();
    EXPECT_FALSE(page->nextButton()->isEnabled());
    EXPECT_TRUE(page->tasks().empty());
}

TEST_F(DeviceTaskPageTest, EmptyListAndUnparsableNumbersAreShownSafely) {
    PObject odd = task("Mac", "odd", map({{"storage_status", "x1"}, {"source_type", "three"}}));
    odd["latest_restore_point"] = map({{"time_start", "soon"}});
    // once() answers the first request and on() those after it, so the same page is initialized
    // first with a reply that has no "tasks" at all and then with the odd entry.
    w.daemon().once("list_device_task", FakeAnswer::Value(PObject(PObject::map_type{})));
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList({odd})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->table()->rowCount(), 0);
    // A missing list is no failure: the page opens, says that there is no data, and keeps Next
    // disabled.
    EXPECT_TRUE(page->footerText().contains(StrTable::LoadStr(StrTable::histroy_no_data)));
    EXPECT_FALSE(page->nextButton()->isEnabled());
    ASSERT_TRUE(page->initializePage());
    // The entry is still listed although its status, source type and restore time are not numbers.
    ASSERT_EQ(page->table()->rowCount(), 1);
    // Numeric text is parsed here, unlike in the data model's records: "42" gives 42, while text
    // that does not start as a number gives 0.
    EXPECT_EQ(numberMember(PObject("x1")), 0);
    EXPECT_EQ(numberMember(PObject("42")), 42);
}

TEST_F(DeviceTaskPageTest, EncryptedUnmountedTaskIsRefused) {
    w.daemon().on("list_device_task",
                  FakeAnswer::Value(taskList({task("Mac", "locked", map({{"storage_status", 1}}))})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    bool handedOver = false;
    QObject::connect(page, &DeviceTaskPage::sigSetChosenDeviceTask, page, [&handedOver] { handedOver = true; });
    page->table()->setCurrentCell(0, 1);
    QString warning;
    // The answer is arranged before validatePage, which brings up the warning. The wait afterwards
    // lets the driver finish before the captured text is read.
    driver.answerSheet(QMessageBox::Ok, &warning);
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(waitUntil([&] { return driver.finished(); }));
    // A refused task must not reach the listeners either; returning false alone would not show
    // that.
    EXPECT_FALSE(handedOver);
    EXPECT_TRUE(warning.contains(QStringLiteral("encrypted")));
}

// One failed list request: the code the page works with, the button pressed on the certificate
// question, and the signal that must follow. NoButton means that no question is expected after the
// warning.
struct ListFailureCase {
    const char* name;
    uint64_t code;
    QMessageBox::StandardButton answer;
    const char* hubSignal;  // emitted on the hub, or empty
};

// Adds the parameter through WithParamInterface because the base fixture is already a test class;
// TestWithParam would bring in a second one.
class DeviceTaskListFailure : public DeviceTaskPageTest, public ::testing::WithParamInterface<ListFailureCase> {};

// A NAS answer code that the controller turns into the given client code.
uint64_t serverCodeFor(uint64_t clientCode) {
    // The mapping is available in one direction only, so this tries each code from 1 to 0xFFFF and
    // returns the first that maps to the wanted one.
    for (int x = 1; x < 0x10000; ++x) {
        if (static_cast<uint64_t>(ClientError::toClientError(x)) == clientCode) return static_cast<uint64_t>(x);
    }
    // Marks the test as failed without stopping it, so the caller goes on with 0 and the log says
    // which code had no match.
    ADD_FAILURE() << "no server code for " << clientCode;
    return 0;
}

TEST_P(DeviceTaskListFailure, WarnsAsksAndStays) {
    const ListFailureCase& c = GetParam();
    PObject reply = code(serverCodeFor(c.code));
    // The certificate details travel in the reply's "error" object; the fingerprint has to turn up
    // in the question so that the user can compare it.
    reply["error"] = map({{"hostname", "nas"}, {"subject", "other"}, {"fingerprint", "FF:00"}});
    w.daemon().on("list_device_task", FakeAnswer::Value(reply));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    // Stays empty when neither signal fires, which matches the empty hubSignal of the cancelled
    // and the plain failure cases.
    std::string emitted;
    QObject::connect(page, &DeviceTaskPage::sigSetSSLAllowUntrust, page, [&] { emitted = "allow"; });
    QObject::connect(page, &DeviceTaskPage::sigResetSSLSignature, page, [&] { emitted = "reset"; });
    QString warning;
    QString question;
    // Answers are queued in the order in which the sheets appear: first the warning, then the
    // certificate question if the case has one.
    driver.answerSheet(QMessageBox::Ok, &warning);
    if (c.answer != QMessageBox::NoButton) driver.answerSheet(c.answer, &question);
    EXPECT_FALSE(page->initializePage());
    EXPECT_TRUE(waitUntil([&] { return driver.finished(); }));
    EXPECT_TRUE(warning.contains(ClientError::toErrorMsg(static_cast<int>(c.code)))) << warning.toStdString();
    EXPECT_EQ(emitted, c.hubSignal);
    if (c.answer != QMessageBox::NoButton) {
        EXPECT_TRUE(question.contains(QStringLiteral("FF:00")));
    }
}

// The same code with Apply and with Discard shows that the signal depends on the answer. A changed
// certificate resets the stored signature, while an untrusted one or a host mismatch sets the
// permission.
INSTANTIATE_TEST_SUITE_P(Codes, DeviceTaskListFailure,
                         ::testing::Values(ListFailureCase{"UntrustedAccepted", 0x3002, QMessageBox::Apply, "allow"},
                                           ListFailureCase{"UntrustedCancelled", 0x3002, QMessageBox::Discard, ""},
                                           ListFailureCase{"ChangedAccepted", 0x3003, QMessageBox::Apply, "reset"},
                                           ListFailureCase{"HostMismatchAccepted", 0x3004, QMessageBox::Apply, "allow"},
                                           ListFailureCase{"Other", 0x3000, QMessageBox::NoButton, ""}),
                         [](const ::testing::TestParamInfo<ListFailureCase>& info) {
                             // Used as the suffix of the test name, where googletest accepts only
                             // letters, digits and underscores and wants each name to be unique.
                             return std::string(info.param.name);
                         });

// ---- outside text ----

TEST_F(OutsideText, DeviceTaskPageShowsNamesHostsAndAddressesAsText) {
    // The markup goes in as host name, task name and address, the three texts on this page that
    // come from outside.
    PObject t = task(kMarkup, kMarkup);
    t["device_info"]["host_ip"] = kMarkup;
    w.daemon().on("list_device_task", FakeAnswer::Value(taskList({t})));
    DeviceTaskPage* page = start<DeviceTaskPage>();
    ASSERT_TRUE(page->initializePage());
    // Makes sure the entry is really shown; with no row, finding no live markup would prove
    // nothing.
    ASSERT_EQ(page->table()->rowCount(), 1);
    EXPECT_EQ(liveMarkup(page), QStringList());
}

}  // namespace
