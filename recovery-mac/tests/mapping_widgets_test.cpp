// The container mapping page, its two columns and the summary picture,
// driven offscreen through the plan of the disk mapping manager.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include "disk-fixtures.h"
#include "wizard-test-support.h"
#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/disk-info/summary-layout.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/wizard/disk-mapping-widget.h"
#include "recovery-mac/wizard/disk-summary-widget.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/multiple-container-mapping-page.h"
#include "tarvkel-qt/componentstrings.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvmessagesheet.h"
#include "tarvkel-qt/uipathmanager.h"

using namespace disktest;
using Recovery::DiskManager;
using Recovery::DiskMappingManager;

namespace {

// Drives the mapping page, its source and target columns and the summary picture without a real
// screen, and checks them against the plan held by the disk mapping manager. A test loads a local
// and a backed-up layout into the shared managers before it builds a widget, then clicks boxes or
// triggers menu actions; these change the plan, and the target column shows the result. Some tests
// change the plan directly and then redraw or validate. A message sheet blocks its caller, so the
// timer that answers it must be armed before the action that opens it.
constexpr uint64_t GB = 1000ULL * 1000 * 1000;

DiskMappingManager& dmm() { return DiskMappingManager::getInstance(); }

// The application and the resource set-up are made once for the whole suite, while the layouts are
// loaded by each test. The managers are shared instances, so a test that skipped loading would see
// the plan of the one before.
class MappingWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // are static and not locals that end with this function.
        static int argc = 1;
        static char name[] = "mapping-widgets-test";
        static char* argv[] = {name, nullptr};
        // Qt reads the platform name while the application object is built, so this has to come
        // before it. A platform already set in the environment is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QLoggingCategory::setFilterRules(QStringLiteral("debug.message=false"));
        // Watching starts before the application and the image and style set-up, so that a
        // resource missing there is noticed too; TearDown does the check after each test.
        wizardtest::watchResources();
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
        // Static so that the directory stays until the process ends; a local one would be deleted
        // on return while the path set below still names it.
        static QTemporaryDir userData;
        UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), QStringLiteral(WIZARD_WIDGET_RESOURCES));
        UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), userData.path());
        ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
        StyleManager::getInstance().initialize(
            {QStringLiteral(WIZARD_WIDGET_RESOURCES "/recovery.stylesheet"),
             QStringLiteral(WIZARD_WIDGET_RESOURCES "/component.business.stylesheet")});
        ComponentStrings::getInstance().installStrings({{"ok", "OK"}, {"cancel", "Cancel"}});
        StrTable::InitStrTable();
        registerWizardMetaTypes();
    }
    void TearDown() override { wizardtest::expectNoMissingResources(); }

    // Local containers 1, 3 and 5; the backed-up Mac with a boot group, a
    // data group and three volumes, one of which ("Work") exists on disk3.
    void useLayouts(DiskLayout local, DiskLayout remote) {
        // The disk manager and the mapping manager each get the same pair of layouts. A test that
        // later changes only one of them leaves the two out of step.
        DiskManager::getInstance().setLocalDiskLayout(local);
        DiskManager::getInstance().setRemoteDiskLayout(remote);
        dmm().initialize(local, remote);
    }
    // "Work" has the same identifier on both sides, 40 GB locally and 45 GB in the backup, which
    // is what lets it be matched to disk3. Container 5 is empty and on another physical disk, so
    // it serves as a free place to move to. The architectures matter only to the test that mixes
    // them.
    void useDefaultLayouts(const std::string& localArch = "arm", const std::string& remoteArch = "arm") {
        local = layout({container(1, 500 * GB, {group("LB", true, {volume("Macintosh HD", "LS", 1, 1, 20 * GB, 1)})},
                                  {volume("Preboot", "LP", 1, 2, GB, 16)}, 0),
                        container(3, 300 * GB, {group("LG", false, {volume("Old", "LO", 3, 1, 10 * GB, 1)})},
                                  {volume("Work", "W", 3, 2, 40 * GB)}, 0),
                        container(5, 200 * GB, {}, {}, 1)},
                       localArch);
        remote = layout({container(4, 900 * GB,
                                   {group("RB", true, {volume("Macintosh HD", "RS", 4, 1, 25 * GB, 1)}),
                                    group("RG", false, {volume("Photos", "RP", 4, 2, 60 * GB, 1)})},
                                   {volume("Work", "W", 4, 3, 45 * GB), volume("Notes", "N", 4, 4, 2 * GB)}, 0)},
                        remoteArch);
        useLayouts(local, remote);
    }

    // Finds the first row with this name and display type; a group goes by the alias name of its
    // system volume. Null means that there is no such row, and tests use that to prove a row is
    // gone. After a plan change, target rows are looked up again, while source rows are kept and
    // clicked further.
    static VolumeMappingFrame* row(DiskMappingWidget* w, const std::string& name, DisplayType type) {
        for (DiskMappingFrame* f : w->frames()) {
            for (VolumeMappingFrame* r : f->rows()) {
                const VolumeOrVG& item = r->record().volume_or_vg;
                const std::string n = item.isVolume ? item.volume.alias_name : item.vg.getSystemAliasName();
                if (n == name && r->record().display_type == type) return r;
            }
        }
        return nullptr;
    }
    static DiskMappingFrame* frame(DiskMappingWidget* w, int disk) {
        for (DiskMappingFrame* f : w->frames()) {
            if (f->getDiskNumber() == disk) return f;
        }
        return nullptr;
    }
    // Runs fn on the sheet that the next local event loop shows, then quits it.
    static void onSheet(QWidget* window, std::function<void(TarvMessageSheet*)> fn, bool* seen) {
        // With a zero delay this runs as soon as an event loop turns, which is the sheet's own
        // loop once the tested call has opened it. The flag behind seen must outlive that call; it
        // stays false if no sheet was showing.
        QTimer::singleShot(0, qApp, [window, fn, seen] {
            const auto sheets = window->findChildren<TarvMessageSheet*>();
            for (TarvMessageSheet* s : sheets) {
                // The search also returns sheets that are hidden, and those must not be answered.
                if (!s->isVisible()) continue;
                *seen = true;
                fn(s);
                // Ends the sheet's loop. Without it the click or validation that opened the sheet
                // would not return and the test would hang.
                s->quit();
                return;
            }
        });
    }
    // Joins the raw text of the labels, markup included, so a test can look for wording and also
    // count colour tags. The order is that of the child search.
    static QString sheetText(TarvMessageSheet* s) {
        QString all;
        for (QLabel* l : s->findChildren<QLabel*>())
            all += l->text() + "\n";
        return all;
    }

    DiskLayout local, remote;
};

TEST_F(MappingWidgets, EntryLeavesEveryRowUntickedAndNextOff) {
    useDefaultLayouts();
    MultipleContainerMappingPage page;
    EXPECT_EQ(page.currId(), 6);
    // Entering the page leaves the plan empty although a container was already worked out for the
    // rows. That choice shows below in the row's record.
    ASSERT_TRUE(page.initializePage());
    EXPECT_FALSE(page.nextButton()->isEnabled());
    EXPECT_FALSE(dmm().isMappingValid());
    int sourceRows = 0;
    for (DiskMappingFrame* f : page.sourceWidget()->frames()) {
        EXPECT_EQ(f->usageLabel(), nullptr);  // no usage text on the source side
        for (VolumeMappingFrame* r : f->rows()) {
            ++sourceRows;
            ASSERT_NE(r->checkBox(), nullptr);
            EXPECT_FALSE(r->checkBox()->isChecked());
            EXPECT_EQ(r->control(), nullptr);
        }
    }
    // Two groups, "Macintosh HD" and "Photos", and two volumes, "Work" and "Notes".
    EXPECT_EQ(sourceRows, 4);
    // The automatic choice survives as the row's container: "Work" back onto disk3.
    VolumeMappingFrame* work = row(page.sourceWidget(), "Work", DisplayType::Source);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->record().container_identifier, "disk3");

    // The first click puts the volume into the plan and turns Next on; the second one further down
    // takes it out again and turns Next off.
    work->checkBox()->click();
    EXPECT_TRUE(page.nextButton()->isEnabled());
    const MappingInfo plan = dmm().getMappingInfo();
    ASSERT_EQ(plan.asr_volumes.size(), 1u);
    EXPECT_TRUE(plan.asr_volumes.begin()->second.replace);  // the box unticked: replace
    VolumeMappingFrame* restored = row(page.targetWidget(), "Work", DisplayType::ToBeRestored);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(row(page.targetWidget(), "Work", DisplayType::Existed), nullptr);  // replaced in place

    work->checkBox()->click();
    EXPECT_FALSE(page.nextButton()->isEnabled());
    EXPECT_TRUE(dmm().getMappingInfo().asr_volumes.empty());
}

TEST_F(MappingWidgets, BackAndNextAgainStartsOver) {
    useDefaultLayouts();
    MultipleContainerMappingPage page;
    page.initializePage();
    // The box is ticked first so that its return to unticked can be seen after going back and
    // forward.
    page.replaceCheckBox()->click();
    row(page.sourceWidget(), "Notes", DisplayType::Source)->checkBox()->click();
    ASSERT_TRUE(page.nextButton()->isEnabled());
    page.cleanUpPage();                   // Back
    EXPECT_TRUE(dmm().isMappingValid());  // the plan is not told
    page.initializePage();                // Next again
    EXPECT_FALSE(page.replaceCheckBox()->isChecked());
    EXPECT_FALSE(page.nextButton()->isEnabled());
    for (DiskMappingFrame* f : page.sourceWidget()->frames()) {
        for (VolumeMappingFrame* r : f->rows())
            EXPECT_FALSE(r->checkBox()->isChecked());
    }
    // Entering again is what empties the plan, since going back left it valid.
    EXPECT_FALSE(dmm().isMappingValid());
    QCoreApplication::processEvents();
}

TEST_F(MappingWidgets, RowWithoutChosenContainerLetsTheManagerChoose) {
    // No local container: automatic mapping places nothing, rows carry no container.
    DiskLayout none;
    // With one backed-up volume and no local container, the page can be built but has nowhere to
    // put anything.
    DiskLayout back = layout({container(4, 900 * GB, {}, {volume("Notes", "N", 4, 1, GB)})});
    useLayouts(none, back);
    MultipleContainerMappingPage page;
    page.initializePage();
    VolumeMappingFrame* notes = row(page.sourceWidget(), "Notes", DisplayType::Source);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->record().container_identifier, "");
    // Local containers arrive (a new version): ticking sends "", the manager picks the most free space.
    DiskLayout two = layout({container(1, 100 * GB, {}, {}), container(2, 300 * GB, {}, {})});
    // The page is not entered again, so the row keeps its empty container while the managers
    // already know two. Entering again would let automatic mapping fill it in and hide the case
    // tested here.
    dmm().initialize(two, back);
    DiskManager::getInstance().setLocalDiskLayout(two);
    notes->checkBox()->click();
    ASSERT_EQ(dmm().getMappingInfo().asr_volumes.size(), 1u);
    // Both containers are empty, so disk2 with 300 GB free wins over disk1 with 100 GB.
    EXPECT_EQ(dmm().getMappingInfo().asr_volumes.begin()->second.container_identifier, "disk2");
}

TEST_F(MappingWidgets, ReplaceBoxCreatesNewVolume) {
    useDefaultLayouts();
    MultipleContainerMappingPage page;
    page.initializePage();
    page.replaceCheckBox()->click();  // ticked: create a new volume
    row(page.sourceWidget(), "Work", DisplayType::Source)->checkBox()->click();
    EXPECT_FALSE(dmm().getMappingInfo().asr_volumes.begin()->second.replace);
    // As a new volume the restored "Work" stands beside the local one, so both rows are found;
    // after the box is cleared only the restored row is left.
    EXPECT_NE(row(page.targetWidget(), "Work", DisplayType::Existed), nullptr);
    EXPECT_NE(row(page.targetWidget(), "Work", DisplayType::ToBeRestored), nullptr);
    page.replaceCheckBox()->click();  // cleared: merged into a replacement
    EXPECT_TRUE(dmm().getMappingInfo().asr_volumes.begin()->second.replace);
    EXPECT_EQ(row(page.targetWidget(), "Work", DisplayType::Existed), nullptr);
    // Leaving the page also resets the box, not just entering it.
    page.cleanUpPage();
    EXPECT_FALSE(page.replaceCheckBox()->isChecked());
}

TEST_F(MappingWidgets, MoveMenuListsOtherContainersAndRetargetsTheSourceRow) {
    useDefaultLayouts();
    MultipleContainerMappingPage page;
    page.initializePage();
    VolumeMappingFrame* work = row(page.sourceWidget(), "Work", DisplayType::Source);
    work->checkBox()->click();
    VolumeMappingFrame* restored = row(page.targetWidget(), "Work", DisplayType::ToBeRestored);
    ASSERT_NE(restored, nullptr);
    ASSERT_NE(restored->menu(), nullptr);
    const auto actions = restored->menu()->actions();
    // "Work" is planned onto disk3, so of the three local containers only 1 and 5 are offered.
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Move to container 1");
    EXPECT_EQ(actions[1]->text(), "Move to container 5");

    actions[1]->trigger();  // the page moves the plan, then the source row follows
    EXPECT_EQ(dmm().getMappingInfo().asr_volumes.begin()->second.container_identifier, "disk5");
    EXPECT_EQ(work->record().container_identifier, "disk5");
    // Unticking drops the volume from the plan and ticking adds it back. It returns to disk5
    // because the source row took over the moved container; with its old record it would go back
    // to disk3.
    work->checkBox()->click();
    work->checkBox()->click();
    EXPECT_EQ(dmm().getMappingInfo().asr_volumes.begin()->second.container_identifier, "disk5");
    QCoreApplication::processEvents();
}

TEST_F(MappingWidgets, ControlsFollowTheRecord) {
    useDefaultLayouts();
    MultipleContainerMappingPage page;
    page.initializePage();
    // The local boot group: no button at all.
    VolumeMappingFrame* localBoot = row(page.targetWidget(), "Macintosh HD", DisplayType::Existed);
    ASSERT_NE(localBoot, nullptr);
    // The running system may not be removed, so its row offers no control.
    EXPECT_EQ(localBoot->control(), nullptr);
    // The restored boot group: the information icon, no move button.
    row(page.sourceWidget(), "Macintosh HD", DisplayType::Source)->checkBox()->click();
    EXPECT_TRUE(dmm().getMappingInfo().restore_system);
    VolumeMappingFrame* restoredBoot = row(page.targetWidget(), "Macintosh HD", DisplayType::ToBeRestored);
    ASSERT_NE(restoredBoot, nullptr);
    ASSERT_NE(restoredBoot->control(), nullptr);
    EXPECT_EQ(restoredBoot->control()->objectName(), "VOLUME_INFO");
    EXPECT_EQ(restoredBoot->menu(), nullptr);

    // The local boot container's role volume (Preboot) is part of the block: nothing to remove.
    // A removal only makes room for a restore into the same container: off while disk3 receives nothing.
    VolumeMappingFrame* workLocal = row(page.targetWidget(), "Work", DisplayType::Existed);
    ASSERT_NE(workLocal, nullptr);
    // The first action is Remove and the second is Reset; the checks below use them by position.
    auto actions = workLocal->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_FALSE(actions[0]->isEnabled());
    // Places "Notes" on disk3 as a new volume, so the container now receives something and Remove
    // becomes available for its neighbour "Work".
    ASSERT_EQ(dmm().restoreAPFSVolume(remote.apfs_containers.at(4).apfs_volumes[1], "disk3", true, false), 0);
    // The plan was changed behind the page's back, so the page has to be told to draw it again
    // before the row is looked up.
    page.updateDiskMapping();
    // Remove a local volume: Remove off and Reset on afterwards.
    workLocal = row(page.targetWidget(), "Work", DisplayType::Existed);
    ASSERT_NE(workLocal, nullptr);
    actions = workLocal->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isEnabled());
    // Taken after "Notes" was planned, so the difference below is the removal alone: Remove frees
    // the 40 GB of "Work" and Reset takes them back. The value is signed, hence the cast.
    const int64_t before = dmm().getFreeSize("disk3");
    actions[0]->trigger();
    EXPECT_EQ(dmm().getFreeSize("disk3"), before + static_cast<int64_t>(40 * GB));
    VolumeMappingFrame* deleted = row(page.targetWidget(), "Work", DisplayType::ToBeDeleted);
    ASSERT_NE(deleted, nullptr);
    actions = deleted->menu()->actions();
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isEnabled());
    actions[1]->trigger();
    EXPECT_EQ(dmm().getFreeSize("disk3"), before);
    QCoreApplication::processEvents();
}

// The running system found by its mount point alone: no Remove for it, and its restore drawn in its place.
TEST_F(MappingWidgets, RunningSystemWithoutBootFlagIsNotOffered) {
    wizardtest::WizardRoot root;
    VolumeInfo mac = volume("Macintosh HD", "LS", 1, 1, 20 * GB, 1);
    mac.mount_path = root.root() + "/";
    // The local group has its boot flag off. Only the mount path, the root of the test tree with a
    // slash after it, marks this as the running system.
    local = layout({container(1, 500 * GB, {group("LB", false, {mac})}, {volume("Scratch", "SC", 1, 2, GB)}, 0)});
    remote = layout({container(4, 900 * GB, {group("RB", true, {volume("Macintosh HD", "RS", 4, 1, 25 * GB, 1)})},
                               {volume("Notes", "N", 4, 4, 2 * GB)}, 0)});
    useLayouts(local, remote);
    MultipleContainerMappingPage page;
    page.initializePage();
    VolumeMappingFrame* running = row(page.targetWidget(), "Macintosh HD", DisplayType::Existed);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->control(), nullptr);                                            // no Remove
    EXPECT_NE(running->findChild<QLabel*>(QStringLiteral("VOLUME_SECOND")), nullptr);  // "System Volume"
    // A reserve above zero shows that the manager, and not just the row, has recognised the system
    // container.
    EXPECT_GT(dmm().getSystemReserve(), 0u);
    row(page.sourceWidget(), "Macintosh HD", DisplayType::Source)->checkBox()->click();
    EXPECT_NE(row(page.targetWidget(), "Macintosh HD", DisplayType::ToBeRestored), nullptr);
}

// A tick the manager refuses (no local container to take it) leaves the box clear.
TEST_F(MappingWidgets, RefusedTickLeavesTheBoxClear) {
    useLayouts(DiskLayout(), layout({container(4, 900 * GB, {}, {volume("Notes", "N", 4, 4, 2 * GB)}, 0)}));
    MultipleContainerMappingPage page;
    page.initializePage();
    VolumeMappingFrame* notes = row(page.sourceWidget(), "Notes", DisplayType::Source);
    ASSERT_NE(notes, nullptr);
    // The click ticks the box by itself before the manager is asked, so after the refusal the box
    // has to be cleared again.
    notes->checkBox()->click();
    EXPECT_FALSE(notes->checkBox()->isChecked());
    EXPECT_FALSE(dmm().isMappingValid());
    EXPECT_FALSE(page.nextButton()->isEnabled());
}

// What of the backup cannot be restored is said on the page, with why.
TEST_F(MappingWidgets, VolumesWithoutSnapshotAreNamed) {
    Json::Value spec;
    spec["disk_layout"] = diskLayoutToJson(layout({container(
        4, 900 * GB, {}, {volume("Notes", "N", 4, 4, 2 * GB), volume("Archive", "A", 4, 5, GB, 0, "")}, 0)}));
    // Must come before initRemote, because loading the default layouts also sets the disk
    // manager's backed-up layout and would overwrite the one read from the JSON.
    useDefaultLayouts();
    DiskManager::getInstance().initRemote(spec, PObject(), "arm");
    MultipleContainerMappingPage page;
    page.initializePage();
    // The page is never shown, so isVisible would be false in either case; isHidden tells whether
    // the label itself was hidden.
    EXPECT_FALSE(page.unrestorableLabel()->isHidden());
    EXPECT_EQ(page.unrestorableLabel()->text(),
              StrTable::LoadStr(StrTable::desc_volume_no_snapshot).arg(QStringLiteral("Archive")));
    // A backup with everything restorable says nothing.
    spec["disk_layout"] =
        diskLayoutToJson(layout({container(4, 900 * GB, {}, {volume("Notes", "N", 4, 4, 2 * GB)}, 0)}));
    DiskManager::getInstance().initRemote(spec, PObject(), "arm");
    // The same page is entered a second time, so a label left over from the first backup would be
    // caught.
    page.initializePage();
    EXPECT_TRUE(page.unrestorableLabel()->isHidden());
}

TEST_F(MappingWidgets, SingleContainerHasNoMoveButton) {
    DiskLayout one = layout({container(1, 500 * GB, {}, {volume("Work", "W", 1, 1, GB)})});
    DiskLayout back = layout({container(4, 900 * GB, {}, {volume("Notes", "N", 4, 1, GB)})});
    useLayouts(one, back);
    MultipleContainerMappingPage page;
    page.initializePage();
    row(page.sourceWidget(), "Notes", DisplayType::Source)->checkBox()->click();
    VolumeMappingFrame* restored = row(page.targetWidget(), "Notes", DisplayType::ToBeRestored);
    ASSERT_NE(restored, nullptr);
    // Moving needs a second container. With disk1 as the only one there is nothing to offer, so
    // the row has no control at all.
    EXPECT_EQ(restored->control(), nullptr);
}

TEST_F(MappingWidgets, UsageTurnsRedWhenFull) {
    // Exactly full already counts as full: 100 GB used of 100 GB is red, one byte less is not.
    for (const auto& [used, red] : std::vector<std::pair<uint64_t, bool>>{{100 * GB, true}, {100 * GB - 1, false}}) {
        DiskLayout full = layout({container(2, 100 * GB, {}, {volume("All", "A", 2, 1, used)})});
        useLayouts(full, DiskLayout());
        // False builds the target column, the side that carries a usage text; true builds the
        // source column.
        DiskMappingWidget target(false);
        ASSERT_EQ(target.frames().size(), 1);
        ASSERT_NE(target.frames()[0]->usageLabel(), nullptr);
        EXPECT_EQ(target.frames()[0]->usageLabel()->text().contains("<font color=\"#C62828\">"), red) << used;
    }
}

TEST_F(MappingWidgets, AppleSiliconSystemOntoIntelIsRefused) {
    // An Intel Mac on the local side and an Apple silicon one in the backup.
    useDefaultLayouts("x64", "arm");
    QWidget window;
    window.resize(800, 600);
    auto* page = new MultipleContainerMappingPage(&window);
    // A child widget counts as visible only when its window is shown, and the sheet helper skips
    // sheets that are not visible.
    window.show();
    page->initializePage();
    int next = 0;
    QObject::connect(page, &MultipleContainerMappingPage::sigChangeToNextPage, [&] { ++next; });
    VolumeMappingFrame* boot = row(page->sourceWidget(), "Macintosh HD", DisplayType::Source);
    boot->checkBox()->click();
    bool seen = false;
    QString text;
    // Armed before the click, since the click does not return until the sheet is closed.
    onSheet(
        &window, [&](TarvMessageSheet* s) { text = sheetText(s); }, &seen);
    page->nextButton()->click();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(text.contains("Apple silicon")) << text.toStdString();
    EXPECT_EQ(next, 0);
    // Without the system group the same backup passes: "Notes" is plain data, so Next now leaves
    // the page, and the count goes from 0 to 1.
    boot->checkBox()->click();
    row(page->sourceWidget(), "Notes", DisplayType::Source)->checkBox()->click();
    page->nextButton()->click();
    EXPECT_EQ(next, 1);
}

TEST_F(MappingWidgets, ShortContainersAreListedLowerDiskFirst) {
    // Containers 1 and 2 have 10 GB each and are both too small for what they are given below;
    // container 3 has room for everything.
    DiskLayout small =
        layout({container(2, 10 * GB, {}, {}), container(1, 10 * GB, {}, {}), container(3, 900 * GB, {}, {})});
    DiskLayout big =
        layout({container(4, 900 * GB, {}, {volume("A", "A", 4, 1, 20 * GB), volume("B", "B", 4, 2, 30 * GB)})});
    useLayouts(small, big);
    QWidget window;
    auto* page = new MultipleContainerMappingPage(&window);
    window.show();
    page->initializePage();
    // Disk2 is filled first, with 20 GB, and disk1 second, with 30 GB, so the order in the message
    // cannot simply be the order of planning.
    ASSERT_EQ(dmm().restoreAPFSVolume(big.apfs_containers.at(4).apfs_volumes[0], "disk2", true, false), 0);
    ASSERT_EQ(dmm().restoreAPFSVolume(big.apfs_containers.at(4).apfs_volumes[1], "disk1", true, false), 0);
    bool seen = false;
    QString text;
    onSheet(
        &window, [&](TarvMessageSheet* s) { text = sheetText(s); }, &seen);
    EXPECT_FALSE(page->validatePage());
    ASSERT_TRUE(seen);
    // The opening bracket is part of the search so that only the numbered heading of a container
    // matches.
    const int first = text.indexOf("Container 1 (");
    const int second = text.indexOf("Container 2 (");
    ASSERT_GE(first, 0) << text.toStdString();
    ASSERT_GT(second, first);
    // One red figure for each of the two short containers.
    EXPECT_EQ(text.count("<font color=\"#C62828\">"), 2);
    // With room everywhere it passes.
    ASSERT_EQ(dmm().restoreAPFSVolume(big.apfs_containers.at(4).apfs_volumes[0], "disk3", true, false), 0);
    // Restoring a volume again with another container moves it. Disk3 then takes 20 + 30 GB of its
    // 900 GB, and the two small containers are empty again. No timer is armed here, because no
    // sheet may open.
    ASSERT_EQ(dmm().restoreAPFSVolume(big.apfs_containers.at(4).apfs_volumes[1], "disk3", true, false), 0);
    EXPECT_TRUE(page->validatePage());
}

TEST_F(MappingWidgets, SummaryBoxesFollowThePlanAndTooltips) {
    useDefaultLayouts();
    dmm().autoMapping();
    // The guarded pointer turns null when the tooltip window is destroyed, which is how its end is
    // checked after the summary is gone.
    QPointer<QWidget> tip;
    {
        DiskSummaryWidget summary(DiskSummaryWidgetConfig{680});
        summary.show();
        const auto containers = dmm().generateMappingDiskLayout();
        ASSERT_EQ(summary.frames().size(), static_cast<int>(containers.size()));
        for (int i = 0; i < summary.frames().size(); ++i) {
            // Worked out apart from the widget with the same width of 680, so that the widget must
            // draw exactly the rows and boxes of this plan.
            const auto plan = Recovery::planSummaryBoxes(containers[i], 680, "Free");
            size_t drawn = 0;
            for (const auto& r : plan.rows)
                drawn += r.size();
            EXPECT_EQ(summary.frames()[i]->boxes().size(), static_cast<int>(drawn));
            EXPECT_EQ(summary.frames()[i]->rowCount(), static_cast<int>(plan.rows.size()));
        }
        VolumeFrame* box = summary.frames()[0]->boxes()[0];
        tip = box->tooltipWindow();
        ASSERT_FALSE(tip.isNull());
        QEvent enter(QEvent::Enter);
        // The events are sent straight to the box, as there is no real pointer to move over it.
        QApplication::sendEvent(box, &enter);
        EXPECT_TRUE(tip->isVisible());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(box, &leave);
        EXPECT_FALSE(tip->isVisible());
    }
    // Objects released with deleteLater are destroyed only when this event is delivered, and no
    // event loop runs here to do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tip.isNull());
}

// The system group's restore is drawn in the summary picture and said to go to Migration Assistant.
TEST_F(MappingWidgets, SummaryDrawsTheSystemGroupForMigrationAssistant) {
    useDefaultLayouts();
    ASSERT_EQ(dmm().restoreVGBoot(remote.apfs_containers.at(4).apfs_volume_groups[0], true), 0);
    DiskSummaryWidget summary(DiskSummaryWidgetConfig{680});
    int drawn = 0;
    for (DiskFrame* f : summary.frames()) {
        for (VolumeFrame* box : f->boxes()) {
            QStringList lines;
            // The tooltip's labels can be read without showing it, so every box is searched for
            // the Migration Assistant text. Exactly one, that of the system group, may have it.
            for (QLabel* l : box->tooltipWindow()->findChildren<QLabel*>())
                lines << l->text();
            if (lines.contains(StrTable::LoadStr(StrTable::info_system_group_migration))) ++drawn;
        }
    }
    EXPECT_EQ(drawn, 1);
}

// Pictures for people to look at, kept with the build (never compared).
// A long name is cut to the row with the whole name as its tip and never runs
// under the " - System Volume" beside it; a short one shows whole.
TEST_F(MappingWidgets, LongNamesAreCutWithTheWholeNameAsTip) {
    const std::string longName = "Macintosh HD with a name far longer than any row of the column";
    DiskLayout local = layout({container(1, 500 * GB, {}, {}, 1)});
    DiskLayout remote = layout({container(4, 900 * GB,
                                          {group("RB", true, {volume(longName, "RS", 4, 1, 25 * GB, 1)}),
                                           group("RS", true, {volume("Sonoma", "SS", 4, 2, 101 * GB, 1)})},
                                          {}, 0)});
    useLayouts(local, remote);
    DiskMappingWidget source(true);
    source.show();
    // Delivers the pending layout requests, so that the rows have their final width before the cut
    // is measured.
    QCoreApplication::sendPostedEvents();
    for (const auto& [name, cut] : std::vector<std::pair<std::string, bool>>{{longName, true}, {"Sonoma", false}}) {
        VolumeMappingFrame* r = row(&source, name, DisplayType::Source);
        ASSERT_NE(r, nullptr) << name;
        auto* label = r->findChild<ElidedLabel*>(QStringLiteral("VOLUME_NAME"));
        auto* second = r->findChild<QLabel*>(QStringLiteral("VOLUME_SECOND"));
        ASSERT_NE(label, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(label->isElided(), cut) << name << " shown as " << label->text().toStdString();
        // The tip is set only when something was cut; a name shown whole has none.
        EXPECT_EQ(label->toolTip(), cut ? label->fullText() : QString());
        EXPECT_TRUE(label->fullText().startsWith(QString::fromStdString(name)));
        // The text as shown must fit inside its label, and the label must not overlap the second
        // one, otherwise the two would be painted over each other.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
        EXPECT_FALSE(label->geometry().intersects(second->geometry()));
    }
}

TEST_F(MappingWidgets, Screenshots) {
    useDefaultLayouts();
    // Saving an image does not create directories, so the target must exist first.
    QDir().mkpath(MAPPING_SCREENSHOT_DIR);
    MultipleContainerMappingPage page;
    page.initializePage();
    row(page.sourceWidget(), "Macintosh HD", DisplayType::Source)->checkBox()->click();
    row(page.sourceWidget(), "Work", DisplayType::Source)->checkBox()->click();
    row(page.sourceWidget(), "Photos", DisplayType::Source)->checkBox()->click();
    // Marks "Old" for removal, so the picture also shows a deleted row. This must follow the tick
    // of "Work", which goes to disk3 as well: Remove is off while the container receives nothing,
    // and triggering a disabled action does nothing.
    row(page.targetWidget(), "Old", DisplayType::Existed)->menu()->actions()[0]->trigger();
    page.show();
    // Several rounds, because handling one event may post another, such as a new layout or
    // repaint.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    const QImage pageImage = page.grab().toImage();
    EXPECT_FALSE(pageImage.isNull());
    EXPECT_TRUE(pageImage.save(MAPPING_SCREENSHOT_DIR "/mapping-page.png"));

    // Built after the plan is complete, so its picture shows the same plan as the page.
    DiskSummaryWidget summary(DiskSummaryWidgetConfig{680});
    summary.show();
    QCoreApplication::processEvents();
    const QImage summaryImage = summary.grab().toImage();
    EXPECT_FALSE(summaryImage.isNull());
    EXPECT_TRUE(summaryImage.save(MAPPING_SCREENSHOT_DIR "/disk-summary.png"));
}

TEST_F(MappingWidgets, MousePressPasserTurnsReleaseIntoSignal) {
    MousePressPasser passer;
    int released = 0;
    QObject::connect(&passer, &MousePressPasser::sigMouseRelease, [&] { ++released; });
    QObject target;
    target.installEventFilter(&passer);
    QEvent release(QEvent::MouseButtonRelease);
    QEvent other(QEvent::Timer);
    // A plain object does not accept this event by itself, so a true result means that the filter
    // swallowed it.
    EXPECT_TRUE(QCoreApplication::sendEvent(&target, &release));  // consumed
    QCoreApplication::sendEvent(&target, &other);
    // The timer event went through the same filter without a signal, so the count stays at one.
    EXPECT_EQ(released, 1);
}

}  // namespace
