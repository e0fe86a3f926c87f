/*
 * Puts one wizard page into a known state and gives tests the data to feed it. SetUp loads the
 * shared resources, clears the account and registers the start-up answer; the header's start()
 * then runs the fake daemon and the controller, and TearDown takes the controller down before
 * looking for missing resources. The builders nest: a plan is made from groups, a group from
 * volumes, and answers from map(). The account, image, style and string managers are process-wide,
 * so what one test leaves there is visible to the next.
 */
#include "page-fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTextDocument>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/wizard/wizard-account.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/uipathmanager.h"

namespace pagetest {

using testbed::FakeAnswer;

// A repeated key keeps its last value. An empty list assigns nothing, so callers who need an empty
// map pass PObject::map_type{} instead.
PObject map(std::initializer_list<std::pair<const char*, PObject>> members) {
    PObject v;
    for (const auto& [k, m] : members)
        v[k] = m;
    return v;
}

PObject code(uint64_t c) { return map({{"error_code", c}}); }

void initResources() {
    wizardtest::app();
    // The static's initialiser runs once per process, and the resource path is set before the
    // managers that load from it.
    static bool done = [] {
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

void PageFixture::SetUp() {
    initResources();
    WizardAccount::getInstance().clearConnectionInfo();
    w.daemon().on("get_system_info", FakeAnswer::Value(map({{"device", map({{"os", 4}})}})));
}

void PageFixture::TearDown() {
    // The controller goes first, so that events posted by its shutdown are still delivered before
    // the resource check.
    manager.reset();
    QCoreApplication::sendPostedEvents();
    wizardtest::expectNoMissingResources();
}

void PageFixture::screenshot(QWidget* page, const char* name) {
    QDir().mkpath(QStringLiteral("screenshots"));
    QCoreApplication::sendPostedEvents();
    // Deferred deletions have to be asked for by type here; otherwise widgets already given up
    // could still be in the picture.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QPixmap shot = page->window()->grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QStringLiteral("screenshots/%1.png").arg(QString::fromLatin1(name))));
    const QStringList defects = wizardtest::lookDefects(page->window());
    EXPECT_TRUE(defects.isEmpty()) << name << ":\n" << defects.join(QLatin1Char('\n')).toStdString();
}

std::vector<PObject> PageFixture::sent(const std::string& action) {
    std::vector<PObject> out;
    for (const PObject& r : w.daemon().requests()) {
        if (r["action"].asString() == action) out.push_back(r);
    }
    return out;
}

PObject task(const std::string& host, const std::string& name, PObject extra) {
    // The fixed members are written over the extra ones, so `extra` can add members but not
    // replace these three.
    PObject t = extra;
    t["task_name"] = name;
    t["source_type"] = 1;
    t["device_info"] = map({{"host_name", host}, {"os_name", "macOS 14.5"}, {"host_ip", "10.0.0.5"}});
    return t;
}

VolumeInfo volume(const std::string& alias, const std::string& device, uint64_t used) {
    VolumeInfo v;
    v.alias_name = alias;
    v.device_name = device;
    v.volume_name = device + "-uuid";
    v.used_size = used;
    v.snapshot_id = "snap-" + device;  // backed up: the disk manager keeps only what has a snapshot
    return v;
}

// Both members get the full `used`, so a group with a data volume totals twice that: 61500000000
// gives 123 GB. An index outside the list is stored as given.
APFSVolumeGroup group(const std::string& system, const std::string& data, uint64_t used, bool boot, int systemIdx) {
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

MappingInfo systemPlan() {
    MappingInfo plan;
    plan.restore_system = true;
    plan.system_vg = group("Macintosh HD", "Data", 61500000000, true);
    return plan;
}

PObject report(std::vector<PObject> entries, bool recovering, const char* status) {
    PObject r = map({{"recovering", recovering}});
    r["individual_progress"] = PObject(PObject::array_type{});
    for (PObject& e : entries)
        r["individual_progress"].asArray().push_back(std::move(e));
    if (status != nullptr) r["restore_status"] = status;
    return r;
}

QString shownText(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

QStringList liveMarkup(QWidget* root) {
    QStringList found;
    for (QLabel* l : root->findChildren<QLabel*>()) {
        // An AutoText label renders markup only when Qt takes its text for rich text, so the
        // format alone does not decide.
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

}  // namespace pagetest
