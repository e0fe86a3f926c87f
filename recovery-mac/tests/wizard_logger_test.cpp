// The wizard's logger: line format, component levels from the level file,
// rotation (also a failed one), and two threads writing through rotations.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QRegularExpression>
#include <QString>

#include "core/lib/log/logger.h"
#include "recovery-mac/log/wizard-logger.h"

namespace {

using wizard::Logger;
namespace fs = std::filesystem;

// A file that does not exist reads as empty, so a check that some text is absent also passes when
// there is no log at all.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WizardLogger : public ::testing::Test {
protected:
    // Only the paths are prepared here; the log is opened by each test through open(). If the
    // folder cannot be made, the failed ASSERT keeps the test body from running.
    void SetUp() override {
        char tmpl[] = "/tmp/wzl.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/recovery.log";
        levels = dir + "/recovery.debug";
    }
    void TearDown() override {
        // The logger is shared by the whole process, so it is moved off the file before the folder
        // goes; the next test would otherwise start with a log in a deleted folder.
        Logger::Initialize(Logger::TYPE_STDERR, "", "", 50, 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The level file is written and closed before the logger reads it. A failed ASSERT in here
    // ends only this helper, not the test that called it.
    void open(const std::string& levelText, int rotations = 50) {
        std::ofstream(levels) << levelText;
        ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, levels, rotations, Logger::SCOPE_THREAD), 0);
    }
    std::string dir, log, levels;
};

TEST_F(WizardLogger, LineCarriesStampLevelTagSourcePathAndLine) {
    open("");
    // The logging call must stay on the very next line; even a comment between the two would shift
    // it and fail the comparison at the end.
    const int line = __LINE__ + 1;
    WLOG_WARNING("wizard_debug", "disk %s has %d volumes", "disk3", 4);
    const std::string text = readFile(log);
    // Anchored at both ends, so the log must hold this one line and nothing else. The line feed is
    // expected although the message has none: the macro adds it.
    const QRegularExpression format(QRegularExpression::anchoredPattern(
        R"([A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \[WARNING\] recovery-mac/tests/wizard_logger_test\.cpp\((\d+)\): disk disk3 has 4 volumes\n)"));
    const QRegularExpressionMatch m = format.match(QString::fromStdString(text));
    ASSERT_TRUE(m.hasMatch()) << text;
    EXPECT_EQ(m.captured(1).toInt(), line);
}

TEST_F(WizardLogger, FormatWithoutLineFeedRunsIntoTheNextStamp) {
    open("");
    // Called directly, the logger writes a stamp and the text as given. With no line feed in the
    // first format, the second stamp follows on the same line.
    Logger::LogMsg(Logger::ERROR, "wizard_debug", "first");
    Logger::LogMsg(Logger::ERROR, "wizard_debug", "second\n");
    const std::string text = readFile(log);
    const QRegularExpression joined(
        QRegularExpression::anchoredPattern(R"(\w{3} \d{2} [\d:]{8} first\w{3} \d{2} [\d:]{8} second\n)"));
    EXPECT_TRUE(joined.match(QString::fromStdString(text)).hasMatch()) << text;
}

// One row: the content of the level file, then a component and a message level, and whether that
// message must be written.
struct LevelCase {
    const char* levelFile;
    const char* component;
    int level;
    bool written;
};

class WizardLoggerLevels : public WizardLogger, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(WizardLoggerLevels, ComponentLevelDecides) {
    const LevelCase& c = GetParam();
    open(c.levelFile);
    // The question and the actual writing are checked apart, since callers may use the first to
    // skip costly messages and the two must agree.
    EXPECT_EQ(Logger::IsNeedToLog(c.level, c.component), c.written);
    Logger::LogMsg(c.level, c.component, "probe\n");
    EXPECT_EQ(readFile(log).find("probe") != std::string::npos, c.written);
}

// A message passes when its level is no higher than the component's: 7 lets DEBUG through, 3 stops
// WARNING. Without an entry WARNING still passes and INFO does not. Raising default_component does
// not raise the others, and a value that is not a number shuts out even CRIT.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardLoggerLevels,
    ::testing::Values(LevelCase{"", "page_debug", Logger::CRIT, true}, LevelCase{"", "page_debug", Logger::ERROR, true},
                      LevelCase{"", "page_debug", Logger::WARNING, true},
                      LevelCase{"", "page_debug", Logger::INFO, false},
                      LevelCase{"", "page_debug", Logger::DEBUG, false},
                      LevelCase{"wizard_debug=7\n", "wizard_debug", Logger::DEBUG, true},
                      LevelCase{"wizard_debug=7\n", "cert_debug", Logger::DEBUG, false},
                      LevelCase{"default_component=7\n", "default_component", Logger::DEBUG, true},
                      LevelCase{"default_component=7\n", "wizard_debug", Logger::DEBUG, false},
                      LevelCase{"wizard_debug=abc\n", "wizard_debug", Logger::CRIT, false},
                      LevelCase{"wizard_debug=3\n", "wizard_debug", Logger::WARNING, false},
                      LevelCase{"wizard_debug 7 malformed\n", "wizard_debug", Logger::DEBUG, false}));

TEST_F(WizardLogger, OpenFailuresKeepTheLogSilent) {
    // Two ways to fail: an empty path and a folder that does not exist. Logging afterwards must
    // neither crash nor create that folder.
    EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, "", levels, 50, 1), -1);
    EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir + "/missing/recovery.log", "", 50, 1), -1);
    Logger::LogMsg(Logger::CRIT, "wizard_debug", "lost\n");
    EXPECT_FALSE(fs::exists(dir + "/missing/recovery.log"));
    // A later successful initialisation writes again.
    open("");
    Logger::LogMsg(Logger::CRIT, "wizard_debug", "kept\n");
    EXPECT_NE(readFile(log).find("kept"), std::string::npos);
}

TEST_F(WizardLogger, MessageCrossingOneMebibyteEndsTheOldFile) {
    open("");
    const std::string chunk(1000, 'x');
    int n = 0;
    // Each line is a little over 1000 bytes, so one mebibyte is passed after somewhat more than a
    // thousand of them. The limit of 2000 ends the loop if rotation does not happen.
    while (!fs::exists(log + "_0")) {
        Logger::LogMsg(Logger::ERROR, "wizard_debug", "%d %s\n", n++, chunk.c_str());
        ASSERT_LT(n, 2000);
    }
    const std::string old = readFile(log + "_0");
    // Size is checked after writing, so the message that crosses the limit stays whole in the old
    // file and pushes it past the threshold.
    EXPECT_GT(old.size(), static_cast<size_t>(Logger::kRotateThreshold));
    EXPECT_NE(old.find(std::to_string(n - 1) + " x"), std::string::npos);  // the crossing message
    // The new log exists at once and is empty; it does not wait for the next message.
    EXPECT_EQ(fs::file_size(log), 0u);
    Logger::LogMsg(Logger::ERROR, "wizard_debug", "after\n");
    EXPECT_NE(readFile(log).find("after"), std::string::npos);
}

TEST_F(WizardLogger, FiftyRotationsKeepUpToLogUnderscore48) {
    open("", 50);
    // Each round writes one generation and moves it to _0, pushing older ones up by one. After 60
    // rounds file _k holds generation 59 - k, so _48 holds 11, and generations 0 to 10 are gone.
    for (int i = 0; i < 60; ++i) {
        Logger::LogMsg(Logger::ERROR, "wizard_debug", "generation %d\n", i);
        ASSERT_EQ(Logger::Rotate(), 0);
    }
    EXPECT_TRUE(fs::exists(log + "_48"));
    EXPECT_FALSE(fs::exists(log + "_49"));
    EXPECT_NE(readFile(log + "_0").find("generation 59"), std::string::npos);
    EXPECT_NE(readFile(log + "_48").find("generation 11"), std::string::npos);
}

TEST_F(WizardLogger, FailedRotationStopsWritingInsteadOfUsingAClosedStream) {
    open("", 1);
    // P_0 is a folder with content: the rotation cannot rename the log onto it.
    fs::create_directories(log + "_0/keep");
    Logger::LogMsg(Logger::ERROR, "wizard_debug", "before\n");
    EXPECT_EQ(Logger::Rotate(), -1);
    // Measured after the failed rotation; from here on the file must not grow by a single byte.
    const auto size = fs::file_size(log);
    for (int i = 0; i < 100; ++i)
        Logger::LogMsg(Logger::CRIT, "wizard_debug", "after %d\n", i);
    EXPECT_EQ(fs::file_size(log), size);
    EXPECT_EQ(readFile(log).find("after"), std::string::npos);
    EXPECT_EQ(Logger::PrintToFilePointer("direct\n"), 0);
}

TEST_F(WizardLogger, TwoThreadsWriteEveryLineAcrossRotations) {
    open("", 50);
    const std::string chunk(700, 'y');
    // A line takes 16 bytes of stamp, 6 of tag, a space, 700 of filler and a line feed: 724 in
    // all. 3000 of them make 2,172,000 bytes, just past two mebibytes, so a shorter filler or
    // fewer lines would break the check for _1.
    constexpr int kPerThread = 1500;  // about 2 MiB together: two rotations or more
    auto writer = [&](char who) {
        for (int i = 0; i < kPerThread; ++i)
            Logger::LogMsg(Logger::ERROR, "wizard_debug", "%c%05d %s\n", who, i, chunk.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    // Both writers must be done before the files are read, or a rotation could move lines between
    // two reads.
    a.join();
    b.join();
    std::string all = readFile(log);
    // Files are joined out of time order, which does not matter, as the checks below only search
    // and count.
    for (int k = 0; fs::exists(log + "_" + std::to_string(k)); ++k)
        all += readFile(log + "_" + std::to_string(k));
    EXPECT_TRUE(fs::exists(log + "_1"));
    for (char who : {'a', 'b'}) {
        // Every 149th line is looked up, 11 per thread; the line count further down covers the
        // rest.
        for (int i = 0; i < kPerThread; i += 149) {
            char tag[16];
            // The spaces on both sides tie the tag to the stamp before it and the filler after it,
            // so a line torn by the other thread is not found.
            snprintf(tag, sizeof(tag), " %c%05d ", who, i);
            EXPECT_NE(all.find(tag), std::string::npos) << tag;
        }
    }
    size_t lines = 0;
    for (char c : all)
        lines += c == '\n';
    // Exactly 3000 line feeds: fewer means lines lost in a rotation, more means some written
    // twice.
    EXPECT_EQ(lines, 2u * kPerThread);
}

TEST(WizardAndDaemonLogger, BothLinkAndKeepTheirOwnStreams) {
    // The daemon's logger (shared transport code) and the wizard's live side by side.
    EXPECT_FALSE(::Logger::IsNeedToLog(::Logger::DEBUG, "ipc"));
    // The leading colons above are needed because plain Logger means the wizard's class in here.
    // The two share a name but neither levels nor streams.
    EXPECT_EQ(wizard::Logger::GetCompLevel("ipc"), wizard::Logger::kDefaultComponentLevel);
}

// Where a line of the shared transport code lands: in the wizard's log once
// taken, under the wizard's component levels; on standard error before.
TEST_F(WizardLogger, SharedCodeLinesLandInTheWizardLog) {
    // Level 6 lets INFO through and stops DEBUG, so the lines below test the level as well as the
    // place.
    open("ipc=6\n");
    // Capturing has to start before the first line, which is expected on standard error.
    testing::internal::CaptureStderr();
    TARV_LOG(WARNING, "ipc", "before %d", 1);
    wizard::Logger::TakeSharedCodeLines();
    TARV_LOG(WARNING, "ipc", "taken %d", 2);
    TARV_LOG(INFO, "ipc", "info %d", 3);
    TARV_LOG(DEBUG, "ipc", "debug %d", 4);  // above the component's level
    // Without this, shared code would go on writing to the wizard's log in later tests; the line
    // after it shows that standard error is back in use.
    wizard::Logger::ReleaseSharedCodeLines();
    TARV_LOG(WARNING, "ipc", "released %d", 5);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = readFile(log);
    EXPECT_EQ(text.find("before 1"), std::string::npos);
    EXPECT_NE(err.find("before 1"), std::string::npos);
    // The line feed is part of the check: the message has none, so it must be added on the way
    // into the log.
    EXPECT_NE(text.find("taken 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("info 3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug 4"), std::string::npos);
    EXPECT_EQ(err.find("taken 2"), std::string::npos) << err;
    EXPECT_EQ(text.find("released 5"), std::string::npos);
    EXPECT_NE(err.find("released 5"), std::string::npos);
}

}  // namespace
