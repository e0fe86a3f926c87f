// Shared by the page tests: one page in a window with the controller on its
// thread and the fake recovery-daemon behind it, the resources the pages draw
// with, and the builders of the answers and plans that several pages use.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/protocol/pobject.h"
#include "recovery-mac/wizard/client-manager.h"
#include "shared-struct/platform/mac/disk-layout.h"
#include "shared-struct/platform/mac/mapping-info.h"
#include "ui-driver.h"
#include "wizard-test-support.h"

namespace pagetest {

PObject map(std::initializer_list<std::pair<const char*, PObject>> members);
// An answer holding only its "error_code".
PObject code(uint64_t c);

// The widget library's images and style sheets and the string table, loaded once.
void initResources();

// One page in a window, the controller on its thread behind the hub, the fake daemon.
class PageFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    template <class Page, class... Args>
    Page* start(Args... args) {
        EXPECT_EQ(w.daemon().start(), 0);
        Page* made = nullptr;
        manager = std::make_unique<ClientManager>();
        manager->setWizardFactory([&made, args...](const PObject&) {
            auto* window = new QWidget;
            // White behind the page, as the wizard's window is.
            window->setStyleSheet(QStringLiteral("QWidget#PAGE_WINDOW { background: white; }"));
            window->setObjectName(QStringLiteral("PAGE_WINDOW"));
            window->setAttribute(Qt::WA_StyledBackground, true);
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            made = new Page(args..., window);
            layout->addWidget(made);
            window->show();
            return window;
        });
        manager->startApplication();
        w.daemon().clearRequests();
        return made;
    }
    // Saves the page's window next to the test binary, after checking that
    // every text shows whole and nothing overlaps.
    void screenshot(QWidget* page, const char* name);
    // The requests of `action` the daemon received.
    std::vector<PObject> sent(const std::string& action);

    wizardtest::WizardRoot w;
    std::unique_ptr<ClientManager> manager;
    wizardtest::UiDriver driver;
};

// ---- answers and plans ----

// A Mac backup task of the device list.
PObject task(const std::string& host, const std::string& name, PObject extra = PObject(PObject::map_type{}));

// A backed-up volume (with a snapshot, so the disk manager keeps it).
VolumeInfo volume(const std::string& alias, const std::string& device, uint64_t used);
APFSVolumeGroup group(const std::string& system, const std::string& data, uint64_t used, bool boot, int systemIdx = 0);
// A plan that restores the system volume group "Macintosh HD".
MappingInfo systemPlan();

// A "get_recovery_status" answer.
PObject report(std::vector<PObject> entries, bool recovering, const char* status = nullptr);

// ---- outside text ----

// Text from the NAS or the daemon as it might come: a link, an entity, a tag.
inline constexpr const char* kMarkup = "<a href=\"https://evil.example\">x</a> &amp; <b>y</b>";
inline const QString kLiveLink = QStringLiteral("<a href=\"https://evil.example\">");

// What a tooltip or label shows: rich text rendered, plain text as it is.
QString shownText(const QString& text);
// Labels and tooltips under `root` that would render the link of kMarkup.
QStringList liveMarkup(QWidget* root);

// The pages show names, hosts, reasons and details from outside as text.
class OutsideText : public PageFixture {};

}  // namespace pagetest
