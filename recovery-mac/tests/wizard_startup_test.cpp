// recovery-wizard as a program: started from the build folder against the
// fake recovery-daemon and against none, its language from the locale, one
// instance at a time, Qt's plugins found despite its qt.conf; and in process,
// ClientManager building the frame from the device description.
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recovery-mac/app/startup.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/tests/wizard-test-support.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/client-manager.h"
#include "recovery-mac/wizard/wizard.h"

namespace {

namespace fs = std::filesystem;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// Builds the answer the fake daemon gives to get_system_info. Just the two privilege flags vary
// between tests, since they decide which page the wizard opens on; the other fields stay fixed.
PObject systemInfo(bool fda, bool kext) {
    PObject reply;
    reply["device"]["arch"] = "x86_64";
    reply["device"]["os"] = 4;
    reply["device"]["fda_status"] = fda;
    reply["device"]["m1_boot_security"] = false;
    reply["device"]["kext_status"] = kext;
    return reply;
}

// Runs the real program against a root folder of its own, passed in STOWMERE_ROOT, where the tests
// then look for its log, its lock and its preferences. Members are destroyed in reverse order, so
// the processes go before the root they work in; keep root declared first.
class WizardProgram : public ::testing::Test {
protected:
    // Makes the log folder ahead of start(), so no test depends on the wizard creating it.
    void SetUp() override { fs::create_directories(logDir()); }
    // Runs even after an ASSERT has left a test early, so a wizard still open at that point does
    // not outlive its test. Several tests rely on this and end with their wizard running.
    void TearDown() override {
        for (auto& p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
    std::string logDir() const { return root.root() + "/Library/Tarvelon/StowmereRecovery/log"; }
    // Reads the whole file anew on each call, which is what lets logHas() be polled. Wizards
    // started by one test share the root, so a matching line may come from any one of them.
    std::string log() const { return wizardtest::readFile(logDir() + "/recovery.log"); }

    // Starts one more wizard and returns a pointer that the fixture owns; tests must not delete
    // it. It stays valid when later calls grow the vector, because just the unique_ptr moves and
    // not the QProcess.
    QProcess* start(const QString& lang) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("STOWMERE_ROOT", QString::fromStdString(root.root()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Makes Qt report on standard error which plugin libraries it loads; the first test reads
        // that report.
        env.insert("QT_DEBUG_PLUGINS", "1");
        // LC_ALL and LC_MESSAGES outrank LANG, so a value inherited from the build machine would
        // override the language under test.
        env.remove("LC_ALL");
        env.remove("LC_MESSAGES");
        env.insert("LANG", lang);
        p->setProcessEnvironment(env);
        p->setProgram(QStringLiteral(WIZARD_PROGRAM));
        p->start();
        // An EXPECT, because ASSERT_TRUE returns without a value and would not compile in a
        // function that returns a pointer. A program that failed to start is therefore still
        // stored and returned, and the test goes on.
        EXPECT_TRUE(p->waitForStarted(10000));
        processes.push_back(std::move(p));
        return processes.back().get();
    }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    wizardtest::WizardRoot root;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(WizardProgram, StartsAgainstTheDaemonInTheLocaleLanguageAndLoadsQtPlugins) {
    root.daemon().on("get_system_info", FakeAnswer::Value(systemInfo(true, true)));
    ASSERT_EQ(root.daemon().start(), 0);
    QProcess* wizard = start("de_DE.UTF-8");
    ASSERT_TRUE(root.daemon().waitForRequests(1, std::chrono::seconds(30)));
    EXPECT_EQ(root.daemon().actions().front(), "get_system_info");
    // The request and this log line are separate events, so the arrival of the first does not
    // prove the second is written yet; hence the polling.
    ASSERT_TRUE(waitUntil([&] { return logHas("install translator language file: :/ger.qm"); }));
    EXPECT_TRUE(logHas("Stowmere agent for recovery startup (version: 5557)"));
    EXPECT_TRUE(logHas("load language file: :/ger.qm"));
    EXPECT_FALSE(logHas("fail to get system info"));
    // The CA export loaded the Mac's Security framework from the root and read it.
    EXPECT_FALSE(logHas("security library")) << log();
    // Still running with its window up: the platform plugin loaded, and the
    // CA export loaded a TLS backend, both from Qt's plugin folder.
    EXPECT_EQ(wizard->state(), QProcess::Running);
    // Ended before its output is read, so that the report on standard error is complete. Anything
    // that needs the wizard running has to be checked above.
    wizard->kill();
    wizard->waitForFinished(5000);
    const QString err = QString::fromLocal8Bit(wizard->readAllStandardError());
    EXPECT_TRUE(err.contains(QRegularExpression("libqoffscreen\\.so\" loaded library"))) << err.toStdString();
    // The pattern leaves the kind of backend open: tls/libqopensslbackend.so matches, and so does
    // another backend from the same folder.
    EXPECT_TRUE(err.contains(QRegularExpression("tls/libq\\w+backend\\.so\" loaded library"))) << err.toStdString();
}

TEST_F(WizardProgram, SecondInstanceIsRefused) {
    root.daemon().on("get_system_info", FakeAnswer::Value(systemInfo(true, true)));
    ASSERT_EQ(root.daemon().start(), 0);
    QProcess* first = start("en_US.UTF-8");
    // Settles which instance is the first. Launched together, either of the two could win.
    ASSERT_TRUE(root.daemon().waitForRequests(1, std::chrono::seconds(30)));
    QProcess* second = start("en_US.UTF-8");
    // The second one tells the user instead of leaving silently, and asks nothing.
    ASSERT_TRUE(waitUntil([&] { return logHas("Told the user another instance runs"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(logHas("Application is already running"));
    EXPECT_EQ(second->state(), QProcess::Running);
    second->kill();
    second->waitForFinished(5000);
    // Counted after the second process has ended, so a late request from it would show up here as
    // 2.
    EXPECT_EQ(root.daemon().requestCount(), 1u);
    EXPECT_EQ(first->state(), QProcess::Running);

    // Once the first is gone, a new one runs.
    first->kill();
    // The new wizard must not be launched until the old process is really gone, or it could be
    // refused as well. The count below is a running total: one request from the first wizard and
    // one from the new one.
    first->waitForFinished(5000);
    start("en_US.UTF-8");
    EXPECT_TRUE(root.daemon().waitForRequests(2, std::chrono::seconds(30)));
}

// A lock file that names no process (empty or garbage, left by anyone) does
// not keep the wizard from starting once it is a few seconds old.
class WizardProgramLock : public WizardProgram, public ::testing::WithParamInterface<const char*> {};

// Lets a real run create the lock, replaces what the file says, makes it look a minute old and
// starts again. The second request to the daemon is the proof that the new wizard got past the
// lock.
TEST_P(WizardProgramLock, NamingNoProcessIsStale) {
    root.daemon().on("get_system_info", FakeAnswer::Value(systemInfo(true, true)));
    ASSERT_EQ(root.daemon().start(), 0);
    // The lock's place: the first run shows it; then the file is replaced.
    QProcess* first = start("en_US.UTF-8");
    ASSERT_TRUE(root.daemon().waitForRequests(1, std::chrono::seconds(30)));
    // On Unix this is SIGKILL, which gives the process no chance to remove its lock file, so the
    // file is still there to be found below.
    first->kill();
    first->waitForFinished(5000);
    std::vector<fs::path> locks;
    // Searches for the lock by the start and end of its name instead of spelling out its path.
    // Comparing rfind(prefix, 0) with 0 is a test for "starts with".
    for (const auto& e : fs::recursive_directory_iterator(root.root())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("qtsingleapp-", 0) == 0 && e.path().extension() == ".lock") locks.push_back(e.path());
    }
    // An ASSERT, since the lines below use locks[0] and would read past an empty vector.
    ASSERT_EQ(locks.size(), 1u);
    // Not in a folder others can write to.
    EXPECT_EQ(locks[0].string().substr(root.root().size()).find("/tmp/"), std::string::npos) << locks[0];
    const auto folder = fs::status(locks[0].parent_path()).permissions();
    // Keeps just the two write bits: a folder with mode 0755 leaves nothing and passes, while 0775
    // leaves the group's bit and fails.
    EXPECT_EQ(folder & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the time is set back. In the other order the write would make the lock look new again.
    std::ofstream(locks[0], std::ios::trunc) << GetParam();
    // Older than a launch that has not yet written itself in.
    fs::last_write_time(locks[0], fs::file_time_type::clock::now() - std::chrono::minutes(1));
    start("en_US.UTF-8");
    EXPECT_TRUE(root.daemon().waitForRequests(2, std::chrono::seconds(30)));
    EXPECT_FALSE(logHas("Application is already running"));
}

INSTANTIATE_TEST_SUITE_P(Contents, WizardProgramLock, ::testing::Values("", "garbage\n", "\n\n\n"));

// The fake daemon is never started here, so the connection fails. The wizard must log that and
// stay open instead of exiting.
TEST_F(WizardProgram, StartsWithoutTheDaemon) {
    QProcess* wizard = start("pt_BR.UTF-8");
    ASSERT_TRUE(waitUntil([&] { return logHas("fail to get system info"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(logHas("GetSystemInfo cannot connect to service"));
    // The shared transport code's own line is in the wizard's log too.
    EXPECT_TRUE(logHas("Channel: Can not connect to server at")) << log();
    EXPECT_TRUE(logHas("load language file: :/ptb.qm"));
    EXPECT_EQ(wizard->state(), QProcess::Running);
}

// One row of the language table: what the user's environment says, and the language file the
// wizard must load for it.
struct LanguageCase {
    const char* name;
    const char* lang;
    const char* appleLanguage;  // first entry of the user's "AppleLanguages", or none
    // Base name of the expected file: "ptg" stands for the log line with :/ptg.qm.
    const char* code;
};

class WizardProgramLanguage : public WizardProgram, public ::testing::WithParamInterface<LanguageCase> {};

// Runs without a daemon, so the failure line is sure to come. The test waits for it because the
// language line is then checked once and not polled.
TEST_P(WizardProgramLanguage, ChosenFromTheLocaleAndPreferences) {
    const LanguageCase& c = GetParam();
    if (c.appleLanguage != nullptr) {
        // Must be in place before the wizard starts. The path is the one macOS uses for a user's
        // global preferences, here below the test's root.
        const fs::path prefs = fs::path(root.root()) / "Library/Preferences";
        fs::create_directories(prefs);
        std::ofstream(prefs / ".GlobalPreferences.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>AppleLanguages</key><array><string>" << c.appleLanguage << "</string><string>en</string></array>"
            << "</dict></plist>\n";
    }
    start(c.lang);
    const std::string line = std::string("load language file: :/") + c.code + ".qm";
    EXPECT_TRUE(waitUntil([&] { return logHas("fail to get system info"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(logHas(line)) << log();
}

// The two zh_CN.UTF-8 rows differ just in the preference: with zh-Hans-CN the result is chs,
// without one it is cht. So LANG alone does not select Simplified Chinese.
INSTANTIATE_TEST_SUITE_P(Table, WizardProgramLanguage,
                         ::testing::Values(LanguageCase{"PortugalPortuguese", "pt_PT.UTF-8", nullptr, "ptg"},
                                           LanguageCase{"SwissGerman", "de_CH.UTF-8", nullptr, "ger"},
                                           LanguageCase{"MexicanSpanish", "es_MX.UTF-8", nullptr, "spn"},
                                           LanguageCase{"NorwegianBokmal", "nb_NO.UTF-8", nullptr, "nor"},
                                           LanguageCase{"ThaiFallsBackToEnglish", "th_TH.UTF-8", nullptr, "enu"},
                                           LanguageCase{"SimplifiedChinese", "zh_CN.UTF-8", "zh-Hans-CN", "chs"},
                                           LanguageCase{"TraditionalChinese", "zh_TW.UTF-8", "zh-Hant-TW", "cht"},
                                           LanguageCase{"ChineseWithoutPreference", "zh_CN.UTF-8", nullptr, "cht"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WizardStartupPieces, FontFollowsTheLanguageCode) {
    // Called for its effect, as QFont needs the application object to exist.
    wizardtest::app();
    // Japanese and Chinese in their own forms, not the Korean variant's.
    const std::pair<const char*, const char*> cjk[] = {{"jpn", "Noto Sans CJK JP"},
                                                       {"krn", "Noto Sans CJK KR"},
                                                       {"chs", "Noto Sans CJK SC"},
                                                       {"cht", "Noto Sans CJK TC"}};
    for (const auto& [code, family] : cjk) {
        const QFont font = startup::applicationFont(code);
        EXPECT_EQ(font.family(), family) << code;
        EXPECT_EQ(font.pointSize(), 9);
        EXPECT_FALSE(font.italic());
    }
    for (const char* code : {"enu", "ger", "tha", "rus"}) {
        EXPECT_EQ(startup::applicationFont(code).family(), "Noto Sans") << code;
        EXPECT_EQ(startup::applicationFont(code).pointSize(), 9);
    }
}

TEST(WizardStartupPieces, PagerCaptionsInEnglish) {
    wizardtest::app();
    StrTable::InitStrTable();
    const QMap<QString, QString> captions = startup::componentCaptions();
    // Catches an added caption that no line below names. The map is const, so asking it for a
    // missing key gives an empty string and adds nothing.
    EXPECT_EQ(captions.size(), 6);
    EXPECT_EQ(captions["ok"], "OK");
    EXPECT_EQ(captions["cancel"], "Cancel");
    EXPECT_EQ(captions["first_page"], "First page");
    EXPECT_EQ(captions["last_page"], "Last page");
    EXPECT_EQ(captions["prev_5_pages"], "Previous 5 pages");
    EXPECT_EQ(captions["next_5_pages"], "Next 5 pages");
}

// One row: what the daemon reports, and the page the wizard must then open on. With daemonUp
// false, fda and kext are set on the fake but never sent.
struct DescriptionCase {
    const char* name;
    bool daemonUp;
    bool fda, kext;
    int firstId;
    int titleId;
};

class WizardDescription : public ::testing::TestWithParam<DescriptionCase> {};

// Runs the manager and the wizard inside the test process, so the page and the title can be read
// from the objects and not from a log.
TEST_P(WizardDescription, ClientManagerBuildsTheFrameFromIt) {
    const DescriptionCase& c = GetParam();
    wizardtest::WizardRoot root;
    StrTable::InitStrTable();
    root.daemon().on("get_system_info", FakeAnswer::Value(systemInfo(c.fda, c.kext)));
    if (c.daemonUp) {
        ASSERT_EQ(root.daemon().start(), 0);
    }
    ClientManager manager;
    // Has to be set before startApplication(), which gets its window through it. The description
    // arrives const, so the wizard is built from a local copy.
    manager.setWizardFactory([](const PObject& info) -> QWidget* {
        PObject copy = info;
        return new Wizard(copy, nullptr);
    });
    manager.startApplication();
    auto* wizard = qobject_cast<Wizard*>(manager.wizard());
    ASSERT_NE(wizard, nullptr);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(WizardUtility::getInstance()->getWizard(), wizard);
    ASSERT_NE(wizard->currentPage(), nullptr);
    EXPECT_EQ(wizard->currentPage()->currId(), c.firstId);
    EXPECT_EQ(wizard->titleBar()->title(), StrTable::LoadStr(c.titleId));
    manager.shutdown();
    // The utility object is a singleton and outlives this test. Left set, it would hand the next
    // row a pointer to this row's wizard.
    WizardUtility::getInstance()->setWizard(nullptr);
}

// Full disk access decides first: without it the wizard opens on page 0. With it but without the
// kext it opens on page 2, and with both on page 3.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardDescription,
    ::testing::Values(DescriptionCase{"AllGranted", true, true, true, 3, StrTable::wizard_welcome_title},
                      DescriptionCase{"NoFullDiskAccess", true, false, true, 0, StrTable::wizard_secure_token_title},
                      DescriptionCase{"KextMissing", true, true, false, 2, StrTable::wizard_kext_title},
                      // No daemon: an empty description, so both privilege pages are stacked.
                      DescriptionCase{"NoDaemon", false, true, true, 0, StrTable::wizard_secure_token_title}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
