// The version page: batches pulled while scrolling, the chosen version's disks
// in the managers and the detail pane, the downgrade question, the masks, the
// helpers that read OS versions and repack answers, and names shown as text.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

#include <json/json.h>
#include <algorithm>
#include <string>
#include <vector>

#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/wizard/device-task-version-page.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/page-common.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// The device description text of a backup with one container holding the given groups and volumes.
std::string deviceSpec(const std::string& macOsVer, std::vector<APFSVolumeGroup> groups,
                       std::vector<VolumeInfo> volumes, uint64_t containerSize) {
    // The one container sits under key 3, the number in its identifier disk3, which is what the
    // first detail line is later checked for.
    DiskLayout layout;
    APFSContainer c;
    c.identifier = "disk3";
    c.total_size = containerSize;
    c.apfs_volume_groups = std::move(groups);
    c.apfs_volumes = std::move(volumes);
    layout.apfs_containers[3] = c;
    layout.arch = "arm";
    // Layout and macOS version sit side by side under device_spec. The version text is what a
    // downgrade is judged by, so a test picks it to go with the local generation it starts the
    // page with.
    Json::Value doc;
    doc["device_spec"]["disk_layout"] = diskLayoutToJson(layout);
    doc["device_spec"]["mac_os_ver"] = macOsVer;
    return Json::FastWriter().write(doc);
}

// An enabled version carries neither disable member, so the page has to read their absence as
// choosable.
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
    // Each request is answered from its own filter. With 250 versions, offset 200 and limit 100, i
    // runs from 249 down to 200 and the reply holds the last 50. An offset at or past the total
    // runs the loop zero times.
    return FakeAnswer::Fn([total, spec](const PObject& request) {
        const int offset = static_cast<int>(request["filter"]["offset"].asUInt64());
        const int limit = static_cast<int>(request["filter"]["limit"].asUInt64());
        PObject reply = map({{"total", total}, {"device_version", "Mac OS 13.4.1 (22F82)"}});
        // Both members are created before the loop, so a window without versions still answers
        // with an empty array and an empty map instead of lacking them.
        reply["versions"] = PObject(PObject::array_type{});
        reply["device_specs"] = PObject(PObject::map_type{});
        // Oldest first in the reply: the page orders by time itself.
        for (int i = std::min(total, offset + limit) - 1; i >= offset; --i) {
            // Ids rise as times fall: i = 0 gives id 1 at 2000000000, i = 249 gives id 250 at
            // 1999999751. Id 1 is therefore the newest and belongs in the first row.
            reply["versions"].asArray().push_back(
                version(static_cast<uint64_t>(i + 1), 2000000000u - static_cast<uint64_t>(i)));
            // Specs travel apart from the versions, keyed by the version id as decimal text, which
            // is how VersionRepacker pairs them up again.
            reply["device_specs"][std::to_string(i + 1)] = spec;
        }
        return reply;
    });
}

// Runs the version page alone in a plain window against the fake daemon. A test scripts
// list_task_version first, then calls startVersions() and initializePage(), and reads the result
// from the page, the requests sent and the disk managers.
class VersionPageTest : public PageFixture {
protected:
    // Returns the page that the window factory makes while startApplication() runs. `localOs` is
    // the generation of the Mac being restored, which validatePage() weighs against the backup's.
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
        // Requests made while the application started are dropped, so a test counts just what the
        // page itself sends.
        w.daemon().clearRequests();
        // The device task page's choice, as the controller keeps it.
        PObject chosen = map({{"task_id", 7}, {"task_name", "Studio"}});
        chosen["device_info"] = map({{"device_id", 3}, {"host_name", "studio"}, {"os_name", "Mac OS 13.4.1 (22F82)"}});
        // A Qt signal reaches only receivers connected at that moment, so the choice is announced
        // after startApplication() has built the page and before a test calls initializePage().
        emit GlobalConnecter::getInstance()->sigSetChosenDeviceTask(chosen);
        return made;
    }
};

// 250 versions in batches of 100 give 100, 200 and then 250 rows, from three requests with offsets
// 0, 100 and 200.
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
    // The division below is in whole numbers: with a maximum of 8 or less it could give 0 or no
    // real scroll, while 9 / 8 = 1 still moves the bar and raises its signal.
    ASSERT_GT(bar->maximum(), 8);
    bar->setValue(bar->maximum() / 8);
    ASSERT_TRUE(waitUntil([&] { return page->versionTable()->rowCount() == 200; }));
    bar->setValue(bar->maximum());
    ASSERT_TRUE(waitUntil([&] { return page->versionTable()->rowCount() == 250; }));
    // The bar clamps this to its maximum. With all 250 rows loaded, neither the bottom nor the
    // jump back to the top may ask again, and processEvents() lets a stray pull come out before
    // the requests are counted.
    bar->setValue(bar->maximum() + 1);
    bar->setValue(0);
    QCoreApplication::processEvents();
    const auto lists = sent("list_task_version");
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[1]["filter"]["offset"].asUInt64(), 100u);
    EXPECT_EQ(lists[2]["filter"]["offset"].asUInt64(), 200u);
    EXPECT_EQ(lists[0]["filter"]["direction"].asString(), "DESC");
    // An answer to an earlier visit is ignored.
    page->slotPullTaskVersionDone(1, PObject(PObject::map_type{}), QStringLiteral("old-token"));
    // The token does not belong to the current visit, so the empty answer must leave the loaded
    // rows as they are.
    EXPECT_EQ(page->versionTable()->rowCount(), 250);
    // Leaving the page empties the table, so rows of one task cannot be seen under the next one
    // chosen.
    page->cleanUpPage();
    EXPECT_EQ(page->versionTable()->rowCount(), 0);
}

// One backup with a three-member system group, a group without a usable system volume, a plain
// volume and a volume without a snapshot covers each kind of detail line in one go.
TEST_F(VersionPageTest, CurrentVersionFillsTheDiskManagersAndTheDetailPane) {
    APFSVolumeGroup broken = group("Orphan", "", 300, false, 7);  // its system index names no volume
    // A group with a third member: every page gives it the size of all its members.
    APFSVolumeGroup mac = group("Macintosh HD", "Data", 1000000000, true);
    // Three members of 1000000000 bytes make 3 GB, in decimal units. Counting just the system and
    // data volumes would show 2 GB.
    mac.apfs_volumes.push_back(volume("Update", "disk3s6", 1000000000));
    VolumeInfo archive = volume("Archive", "disk3s8", 5000000000);
    archive.snapshot_id.clear();  // no snapshot: cannot be restored
    w.daemon().on(
        "list_task_version",
        versionSource(1, deviceSpec("14.2", {mac, broken}, {volume("Scratch", "disk3s7", 2000000000), archive}, 0)));
    DeviceTaskVersionPage* page = startVersions(6);
    ASSERT_TRUE(page->initializePage());
    // Picking the row is what parses the spec into the shared DiskManager and fills the detail
    // pane, so it has to come before both are read.
    page->slotRadioButtonClicked(0);
    screenshot(page, "version-page");
    const DiskLayout remote = Recovery::DiskManager::getInstance().remoteDiskLayout();
    ASSERT_EQ(remote.apfs_containers.size(), 1u);
    EXPECT_EQ(remote.arch, "arm");
    const QStringList lines = page->detailLines();
    // One line for the container, two for its groups and two for its loose volumes, in that order.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("3"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(bytesToHumanReadable(0)));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Macintosh HD, Data (3 GB)"))) << lines[1].toStdString();
    // Ties the text on the page to the group's own sum, so the two cannot drift apart unnoticed.
    EXPECT_EQ(bytesToHumanReadable(mac.getUsedSize()), QStringLiteral("3 GB"));
    EXPECT_TRUE(lines[1].contains(StrTable::LoadStr(StrTable::desc_system_volume)));
    // The group whose system index names no volume is listed without a name, not read out of range.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral(" (300 Bytes)"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Scratch (2 GB)"))) << lines[3].toStdString();
    // Left out for want of a snapshot, and said so.
    EXPECT_TRUE(
        lines[4].startsWith(StrTable::LoadStr(StrTable::desc_volume_no_snapshot).arg(QStringLiteral("Archive"))))
        << lines[4].toStdString();
    // Picking a version whose group is a system group must not by itself put the system into the
    // restore plan; that is left to the mapping page.
    EXPECT_FALSE(Recovery::DiskMappingManager::getInstance().getMappingInfo().restore_system);
    PObject chosen;
    // Page and receiver live in the same thread, so the lambda runs inside validatePage() and
    // `chosen` is filled by the time it returns.
    QObject::connect(page, &DeviceTaskVersionPage::sigSetChosenTaskVersion, page,
                     [&chosen](const PObject& v) { chosen = v; });
    EXPECT_TRUE(page->validatePage());  // local macOS 15 never asks for a macOS 14 backup
    EXPECT_EQ(chosen["version_id"].asUInt64(), 1u);
}

// One answer to the downgrade question and whether validatePage() then lets the wizard go on.
struct DowngradeCase {
    const char* name;
    QMessageBox::StandardButton answer;
    bool goesOn;
};

class VersionDowngrade : public VersionPageTest, public ::testing::WithParamInterface<DowngradeCase> {};

// The page is told the Mac is generation 3, while macOS 13 counts as 4, so the backup is newer
// than the Mac and the question must come up.
TEST_P(VersionDowngrade, OlderLocalMacOsAsks) {
    w.daemon().on("list_task_version", versionSource(1, deviceSpec("13.0", {}, {}, 1)));
    DeviceTaskVersionPage* page = startVersions(3);
    ASSERT_TRUE(page->initializePage());
    page->slotRadioButtonClicked(0);
    QString question;
    // Queued before validatePage(), which does not return until the sheet is answered. The sheet's
    // text lands in `question` and shows that the downgrade question was the one asked.
    driver.answerSheet(GetParam().answer, &question);
    EXPECT_EQ(page->validatePage(), GetParam().goesOn);
    EXPECT_TRUE(question.contains(StrTable::LoadStr(StrTable::err_downgrade_restore)));
}

// On this sheet Apply stands for going on and Discard for staying on the page.
INSTANTIATE_TEST_SUITE_P(Answers, VersionDowngrade,
                         ::testing::Values(DowngradeCase{"Continue", QMessageBox::Apply, true},
                                           DowngradeCase{"Cancel", QMessageBox::Discard, false}),
                         [](const ::testing::TestParamInfo<DowngradeCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique within the suite.
                             return std::string(info.param.name);
                         });

// The list is not empty, yet nothing in it can be chosen, so the mask for no available version
// must appear all the same.
TEST_F(VersionPageTest, OnlyDisabledVersionsShowTheMaskAndCannotBePicked) {
    PObject reply = map({{"total", 1}});
    reply["versions"] = PObject(PObject::array_type{version(9, 100, true)});
    w.daemon().on("list_task_version", FakeAnswer::Value(reply));
    DeviceTaskVersionPage* page = startVersions(4);
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->choosableCount(), 0);
    EXPECT_EQ(page->maskText(), StrTable::LoadStr(StrTable::no_available_version));
    screenshot(page, "version-page-mask-no-version");
    // Selecting the row directly goes round its radio button; validatePage() must still refuse the
    // disabled version.
    page->versionTable()->selectRow(0);
    EXPECT_FALSE(page->validatePage());
}

// An error answer does not keep the page from opening: initializePage() returns true and the mask
// tells the user what is wrong.
TEST_F(VersionPageTest, MissingDatabaseShowsItsMask) {
    w.daemon().on("list_task_version", FakeAnswer::Value(code(0x9003)));
    DeviceTaskVersionPage* page = startVersions(4);
    ASSERT_TRUE(page->initializePage());
    EXPECT_EQ(page->maskText(), StrTable::LoadStr(StrTable::err_no_target_database));
    screenshot(page, "version-page-mask-no-database");
}

// A device name needs a number followed by a build in brackets: 13.4.1 with its build gives 4,
// without it 0. Unknown majors such as 15, text that is no number and a number too large even for
// 64 bits also give 0, without an exception.
TEST(VersionHelpers, OsGenerationsFromNames) {
    EXPECT_EQ(deviceOsGeneration("Mac OS 13.4.1 (22F82)"), 4);
    EXPECT_EQ(deviceOsGeneration("Mac OS 10 (19H15)"), 1);
    EXPECT_EQ(deviceOsGeneration("Mac OS 15.1 (24B83)"), 0);
    EXPECT_EQ(deviceOsGeneration("Mac OS 13.4.1"), 0);
    EXPECT_EQ(deviceOsGeneration("Mac OS x (1)"), 0);
    EXPECT_EQ(deviceOsGeneration("Mac OS 99999999999999999999 (1)"), 0);
    // Backup versions come as bare numbers without a build, so 14.2 alone is enough for generation
    // 5.
    EXPECT_EQ(backupOsGeneration("14.2"), 5);
    EXPECT_EQ(backupOsGeneration("15.0"), 0);
    EXPECT_EQ(backupOsGeneration(""), 0);
    EXPECT_EQ(backupOsGeneration("abc"), 0);
}

// Three versions stand for three cases: a buffer with text, an empty buffer and no entry at all.
// The last two must leave device_spec_str out instead of setting it to empty text.
TEST(VersionHelpers, RepackerCopiesTextUpToNulFromBuffers) {
    initResources();
    PObject reply;
    reply["versions"] = PObject(PObject::array_type{version(1, 1), version(2, 2), version(3, 3)});
    PObject::buffer_type buffer;
    const char bytes[] = {'{', '}', '\0', 'x'};
    // All four bytes go in, the NUL and the x behind it included, so the result "{}" shows that
    // copying stops at the NUL and not at the buffer's end.
    buffer.assign(bytes, sizeof bytes);
    reply["device_specs"]["1"] = buffer;
    reply["device_specs"]["2"] = PObject::buffer_type();
    VersionRepacker::repackVersion(reply);
    EXPECT_EQ(reply["versions"][size_t{0}]["device_spec_str"].asString(), "{}");
    EXPECT_FALSE(reply["versions"][size_t{1}].hasMember("device_spec_str"));
    EXPECT_FALSE(reply["versions"][size_t{2}].hasMember("device_spec_str"));
}

// ---- outside text ----

TEST_F(VersionPageTest, DisableReasonAndNamesAreShownAsText) {
    // The markup comes in by two ways, as a group name for the detail pane and as the reason on a
    // disabled version in the table.
    APFSVolumeGroup g = group(kMarkup, "Data", 1000, true);
    w.daemon().on("list_task_version", FakeAnswer::Fn([g](const PObject&) {
                      PObject reply = map({{"total", 2}, {"device_version", "Mac OS 13.4.1 (22F82)"}});
                      reply["versions"] = PObject(PObject::array_type{});
                      // One second newer than the other version, so the disabled one takes row 0.
                      // That is why the test picks row 1, the only version with a spec.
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
    page->slotRadioButtonClicked(1);
    // An empty list means that no widget under the page would render the markup instead of showing
    // its characters.
    EXPECT_EQ(liveMarkup(page), QStringList());
}

}  // namespace
