// Shared by the wizard's tests: the application object, a private root with
// the fake recovery-daemon on the service socket, the wizard's log in it, and
// waits that let queued signals arrive.
#pragma once

#include <QApplication>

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

// A private STOWMERE_ROOT with the folders the wizard and the daemon use, the
// wizard's log opened in it at DEBUG for the given components, and a fake
// daemon on the service socket (not started).
class WizardRoot {
public:
    explicit WizardRoot(
        const std::string& debugComponents = "default_component=7\nwizard_debug=7\nclient_manager_debug=7\n");
    ~WizardRoot();

    const std::string& root() const { return m_root; }
    std::string logPath() const { return m_root + "/log/recovery.log"; }
    std::string logText() const { return readFile(logPath()); }
    testbed::FakeDaemon& daemon() { return *m_daemon; }

private:
    std::string m_root;
    std::string m_oldRoot;
    bool m_hadRoot = false;
    std::unique_ptr<testbed::FakeDaemon> m_daemon;
};

}  // namespace wizardtest
