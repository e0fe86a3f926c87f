#include "wizard-test-support.h"

#include <QEventLoop>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "recovery-mac/client/daemon-client.h"
#include "recovery-mac/log/wizard-logger.h"

namespace wizardtest {

QApplication* app() {
    static int argc = 1;
    static char name[] = "wizard-test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return instance;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

WizardRoot::WizardRoot(const std::string& debugComponents) {
    app();
    char tmpl[] = "/tmp/wzr.XXXXXX";
    m_root = mkdtemp(tmpl) ? tmpl : "";
    std::filesystem::create_directories(m_root + "/tmp");
    std::filesystem::create_directories(m_root + "/log");
    std::filesystem::create_directories(m_root + "/Resources");
    if (const char* old = std::getenv("STOWMERE_ROOT")) {
        m_hadRoot = true;
        m_oldRoot = old;
    }
    setenv("STOWMERE_ROOT", m_root.c_str(), 1);
    std::ofstream(m_root + "/Resources/recovery.debug") << debugComponents;
    wizard::Logger::Initialize(wizard::Logger::TYPE_FILE, logPath(), m_root + "/Resources/recovery.debug", 50, 1);
    m_daemon = std::make_unique<testbed::FakeDaemon>(serviceSocketPath());
}

WizardRoot::~WizardRoot() {
    m_daemon.reset();
    wizard::Logger::Initialize(wizard::Logger::TYPE_STDERR, "", "", 50, 0);
    if (m_hadRoot) {
        setenv("STOWMERE_ROOT", m_oldRoot.c_str(), 1);
    } else {
        unsetenv("STOWMERE_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

}  // namespace wizardtest
