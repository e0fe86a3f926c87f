/*
 * Runs a Qt widget test program and gives its tests their shared tools: capture of "debug.message"
 * warnings, library setup against test resources, delayed calls and waits. Control starts in main,
 * which settles the environment before building the QApplication and then hands over to
 * GoogleTest. The expected screen scale travels from main to the tests through environment
 * variables. A listener brackets each test, so changes that setUpLibrary makes to the path and
 * string tables do not leak into the next one.
 */
#include "test_support.h"

#include <QTimer>
#include <gtest/gtest.h>

#include "componentstrings.h"
#include "imagemanager.h"
#include "stylemanager.h"
#include "uipathmanager.h"
#include "testbed/support/qt-wait.h"

namespace tarvkel_test {

namespace {
// A Qt message handler is a plain function with no user data, so it finds the live catcher through
// this pointer. Destroying a catcher resets it to null, so catchers must not overlap.
WarningCatcher* g_catcher = nullptr;

void catchMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Messages that fail this test are dropped, not passed to the previous handler, so other Qt
    // output stays silent while a catcher is installed.
    if (g_catcher != nullptr && type == QtWarningMsg && context.category != nullptr &&
        QLatin1String(context.category) == QLatin1String("debug.message")) {
        const_cast<QStringList&>(g_catcher->messages()).append(message);
    }
}
}  // namespace

WarningCatcher::WarningCatcher() {
    g_catcher = this;
    m_previous = qInstallMessageHandler(catchMessage);
}

WarningCatcher::~WarningCatcher() {
    qInstallMessageHandler(m_previous);
    g_catcher = nullptr;
}

bool WarningCatcher::contains(const QString& text) const { return count(text) > 0; }

// Counts whole-message, case-sensitive matches: "abc" does not count towards "ab".
int WarningCatcher::count(const QString& text) const {
    int n = 0;
    for (const QString& m : m_messages)
        n += m == text ? 1 : 0;
    return n;
}

QString resourceDir() { return qEnvironmentVariable("TARVKEL_RESOURCE_DIR"); }

void setUpLibrary(const QString& userDataPath) {
    UIPathManager::getInstance().setPath("resource_path", resourceDir());
    UIPathManager::getInstance().setPath("user_data_path", userDataPath);
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    StyleManager::getInstance().initialize(
        {resourceDir() + "/recovery.stylesheet", resourceDir() + "/component.business.stylesheet"});
    ComponentStrings::getInstance().installStrings({{"ok", "OK"},
                                                    {"cancel", "Cancel"},
                                                    {"first_page", "First page"},
                                                    {"last_page", "Last page"},
                                                    {"prev_5_pages", "Previous 5 pages"},
                                                    {"next_5_pages", "Next 5 pages"}});
}

double expectedDpi() {
    const QString v = qEnvironmentVariable("TARVKEL_EXPECT_DPI");
    // Unset or empty means 1.0; the "2" set by main gives 2.0, and text that is not a number gives
    // 0.0.
    return v.isEmpty() ? 1.0 : v.toDouble();
}

double expectedDpr() {
    const QString v = qEnvironmentVariable("TARVKEL_EXPECT_DPR");
    return v.isEmpty() ? 1.0 : v.toDouble();
}

// With qApp as context, the callback runs on the application's thread, once its event loop turns,
// and is discarded if the application is destroyed first.
void later(std::function<void()> fn, int ms) { QTimer::singleShot(ms, qApp, std::move(fn)); }

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    return testbed::waitUntilWithEvents(done, std::chrono::milliseconds(timeoutMs));
}

}  // namespace tarvkel_test

namespace {
// The library's tables are process-wide: each test leaves them as it found
// them, so the cases pass alike one process each or all in one.
class SingletonRestorer : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        // Taken before the fixture's SetUp but after SetUpTestSuite, so suite-wide changes belong
        // to the snapshot and survive the restore.
        m_paths = UIPathManager::getInstance().paths();
        m_strings = ComponentStrings::getInstance().strings();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        UIPathManager::getInstance().restorePaths(m_paths);
        ComponentStrings::getInstance().installStrings(m_strings);
    }

private:
    QMap<QString, QString> m_paths;
    QMap<QString, QString> m_strings;
};
}  // namespace

// The widgets need the application object on the main thread before any test.
// --tarvkel-dpi2 pins a 144-dpi screen with pixel ratio 2 (DPI factor 2) in
// place of the 72-dpi one; it must be set before the application starts.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--tarvkel-dpi2") {
            qputenv("QT_QPA_PLATFORM",
                    "offscreen:configfile=" + qgetenv("TARVKEL_SCREENS_DIR") + "/dpi-144-dpr-2.json");
            qputenv("TARVKEL_EXPECT_DPI", "2");
            qputenv("TARVKEL_EXPECT_DPR", "2");
        }
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SingletonRestorer);
    return RUN_ALL_TESTS();
}
