// Shared by the wizard's tests: the application object, a private root with
// the fake recovery-daemon on the service socket, the wizard's log in it, and
// waits that let queued signals arrive.
#pragma once

#include <QApplication>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "testbed/fake-daemon/fake-daemon.h"

namespace wizardtest {

// The one QApplication of the test process (offscreen), created on first use.
QApplication* app();

// Runs the event loop of this thread until `done` holds; false after `timeout`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string readFile(const std::string& path);

// Style sections and images that widgets asked for and the resources do not
// hold ("Cannot find stylesheet", "Cannot load pixmap"), each with the test
// that asked, since the application was created. take() empties the list.
QStringList missingResources(bool take = true);
// Starts keeping them (app() does; a test with its own application calls it).
void watchResources();
// Fails the running test when a widget asked for a section or image the resources lack.
void expectNoMissingResources();

// What a person would see as broken in the window's widget tree: a label whose
// text needs more room than the label has (a label cut on purpose, ending in
// "..." with the whole text as tool tip, aside) and two visible widgets of
// one parent that overlap, and a text whose colour stands out from what lies
// behind it by less than 4.5:1 (3:1 for large text). Sheets and masks lie over
// the page on purpose and are left out.
QStringList lookDefects(QWidget* window);

// The contrast ratio of two colours, 1 to 21 (relative luminance, sRGB).
double contrastRatio(const QColor& a, const QColor& b);

// A private STOWMERE_ROOT with the folders the wizard and the daemon use, the
// stand-in Security framework, the wizard's log opened in it at DEBUG for the
// given components, and a fake daemon on the service socket (not started).
class WizardRoot {
public:
    explicit WizardRoot(
        const std::string& debugComponents = "default_component=7\nwizard_debug=7\nclient_manager_debug=7\n");
    ~WizardRoot();

    const std::string& root() const { return m_root; }
    std::string logPath() const { return m_root + "/log/recovery.log"; }
    std::string logText() const { return readFile(logPath()); }
    testbed::FakeDaemon& daemon() { return *m_daemon; }
    // Links <dir>/Security.framework as the Mac's Security framework in the
    // root (the stand-in by default); an empty dir leaves the Mac without one.
    void useSecurityFramework(const std::string& dir);

private:
    std::string m_root;
    std::string m_oldRoot;
    bool m_hadRoot = false;
    std::unique_ptr<testbed::FakeDaemon> m_daemon;
};

}  // namespace wizardtest
