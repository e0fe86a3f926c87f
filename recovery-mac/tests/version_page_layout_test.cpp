// The version page when recovery-daemon cannot describe this Mac's disks:
// the warning names the reason the daemon gave (a layout too large to send
// has its own text), and the page stays unloaded.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/wizard/client-manager.h"
#include "recovery-mac/wizard/device-task-version-page.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/wizard-account.h"
#include "shared-struct/client_error_type.h"
#include "page-fixture.h"
#include "ui-driver.h"
#include "wizard-test-support.h"

namespace {

using testbed::FakeAnswer;

using pagetest::initResources;
using pagetest::map;

// Feeds the version page a daemon that answers the version list normally but refuses to describe
// the disks, once for each of two error codes. The fixture starts the daemon, lets ClientManager
// build a window with the page in it, and then announces a chosen device and task. The test queues
// the answer to the warning, initializes the page, and checks the wording of the warning and that
// no version was listed. Each case names a text that must appear and one that must not, so the two
// reasons cannot be mixed up.
struct LayoutFailure {
    const char* name;
    uint64_t code;  // in the daemon's answer to "get_volume_info"
    StrTable::StringID shown;
    StrTable::StringID notShown;
};

class VersionPageLayoutFailure : public ::testing::TestWithParam<LayoutFailure> {
protected:
    // The account object is shared by the whole process, so a connection left by an earlier test
    // is cleared first. The system answer must be set before the daemon starts and the manager
    // asks for it.
    void SetUp() override {
        initResources();
        WizardAccount::getInstance().clearConnectionInfo();
        w.daemon().on("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}})}})));
    }
    // The manager goes first, while the fake daemon still exists, and events it left in the queue
    // are delivered before the members are destroyed.
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents();
    }
    // Returns the page the factory built, or null if the factory has not run by then; the test
    // stops on null.
    DeviceTaskVersionPage* startVersions() {
        DeviceTaskVersionPage* made = nullptr;
        EXPECT_EQ(w.daemon().start(), 0);
        manager = std::make_unique<ClientManager>();
        // Writes to a local variable by reference, so the factory has to run before startVersions
        // returns.
        manager->setWizardFactory([&made](const PObject&) {
            auto* window = new QWidget;
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            made = new DeviceTaskVersionPage(4, window);
            layout->addWidget(made);
            window->show();
            return window;
        });
        manager->startApplication();
        PObject chosen = map({{"task_id", 7}, {"task_name", "Studio"}});
        chosen["device_info"] = map({{"device_id", 3}, {"host_name", "studio"}, {"os_name", "Mac OS 13.4.1 (22F82)"}});
        // Emitted after the window is built, because a signal reaches only the receivers connected
        // at that moment.
        emit GlobalConnecter::getInstance()->sigSetChosenDeviceTask(chosen);
        return made;
    }

    // Declared first and so destroyed last: the manager and the driver go before the daemon they
    // work with.
    wizardtest::WizardRoot w;
    std::unique_ptr<ClientManager> manager;
    wizardtest::UiDriver driver;
};

TEST_P(VersionPageLayoutFailure, WarnsWithTheDaemonsReasonAndStaysUnloaded) {
    const LayoutFailure& c = GetParam();
    // An empty but successful list, so the failure can come only from the volume request.
    w.daemon().on("list_task_version", FakeAnswer::Value(map({{"total", 0}})));
    w.daemon().on("get_volume_info", FakeAnswer::Value(map({{"error", map({{"code", c.code}})}})));
    DeviceTaskVersionPage* page = startVersions();
    ASSERT_NE(page, nullptr);
    QString warning;
    // Queued before initializePage, so the timer can close the warning even if the page waits
    // inside its sheet.
    driver.answerSheet(QMessageBox::Ok, &warning);
    EXPECT_FALSE(page->initializePage());
    EXPECT_TRUE(wizardtest::waitUntil([&] { return driver.finished(); }));
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(c.shown))) << warning.toStdString();
    EXPECT_FALSE(warning.contains(StrTable::LoadStr(c.notShown))) << warning.toStdString();
    EXPECT_EQ(page->versionTable()->rowCount(), 0);
}

// The two cases mirror each other: the text expected in one is forbidden in the other.
INSTANTIATE_TEST_SUITE_P(Codes, VersionPageLayoutFailure,
                         ::testing::Values(LayoutFailure{"LayoutTooLarge", ClientError::kLayoutTooLarge,
                                                         StrTable::err_local_layout_too_large, StrTable::err_internal},
                                           LayoutFailure{"LayoutUnreadable", ClientError::kInternal,
                                                         StrTable::err_internal, StrTable::err_local_layout_too_large}),
                         [](const ::testing::TestParamInfo<LayoutFailure>& info) { return info.param.name; });

}  // namespace
