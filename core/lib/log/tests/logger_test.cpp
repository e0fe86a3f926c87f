/*
 * Exercises the Logger facade against real files, stdout, stderr and the system log target: level
 * filtering, line layout, failure handling, rotation and concurrent use. The fixture gives each
 * test its own temporary directory and a logger name built from the test's name, because the
 * registry is shared by the whole process. A typical test initialises that name, logs through it
 * and then reads the log file back. The take helpers check such text from left to right, moving a
 * shared position forward, so a chain of them that ends at the text's size proves there is nothing
 * extra in the file.
 */
#include "core/lib/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/support/temp-root.h"

namespace fs = std::filesystem;

namespace {

using testbed::readFile;

// No format attribute here: the prefix below adds a conversion of its own.
void logWithPrefixArgs(const std::string& name, int level, const char* format, ...) {
    // A va_list argument matches the va_list overload of LogMsg exactly, which ranks above the
    // variadic one, so the arguments are forwarded and not printed as a single value.
    va_list args;
    va_start(args, format);
    Logger::LogMsg(name, level, "c", format, args);
    va_end(args);
}

// Consumes a time stamp "Mon DD HH:MM:SS +ZZZZ " at pos: A upper, a lower, 9 digit, + sign.
bool takeStamp(const std::string& text, size_t& pos) {
    // The other characters of the shape stand for themselves. "Jan 05 10:20:30 +0100 " fits in its
    // 22 characters, whereas a day padded with a blank would not.
    const std::string shape = "Aaa 99 99:99:99 +9999 ";
    // Checked first so that the loop below can index the text without running past its end.
    if (text.size() < pos + shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[pos + i];
        char s = shape[i];
        // The casts matter because the ctype functions are undefined for negative char values.
        bool ok = s == 'A'   ? isupper(static_cast<unsigned char>(c))
                  : s == 'a' ? islower(static_cast<unsigned char>(c))
                  : s == '9' ? isdigit(static_cast<unsigned char>(c))
                  : s == '+' ? (c == '+' || c == '-')
                             : c == s;
        if (!ok) {
            return false;
        }
    }
    // The position moves after a full match, so a failed call leaves it where it was.
    pos += shape.size();
    return true;
}

// Consumes ":<1-3 digits> " at pos.
bool takeMillis(const std::string& text, size_t& pos) {
    if (pos >= text.size() || text[pos] != ':') {
        return false;
    }
    size_t digits = 0;
    size_t p = pos + 1;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) {
        ++p;
        ++digits;
    }
    // A run of four digits fails here, as does one that reaches the end of the text, since the
    // closing blank is required.
    if (digits < 1 || digits > 3 || p >= text.size() || text[p] != ' ') {
        return false;
    }
    pos = p + 1;
    return true;
}

// Text shorter than the literal compares unequal and gives false. The position must not exceed the
// text's size, or compare throws; the helpers keep to that because they advance just over matched
// characters.
bool takeLiteral(const std::string& text, size_t& pos, const std::string& literal) {
    if (text.compare(pos, literal.size(), literal) != 0) {
        return false;
    }
    pos += literal.size();
    return true;
}

// Counts newline characters, so a last line without one is not counted.
int countLines(const std::string& path) {
    std::string text = readFile(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
        m_name = std::string("test_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // TearDown runs before the fixture's members are destroyed, so the temporary directory object
    // still exists during this call.
    void TearDown() override { Logger::Destroy(); }
    std::string file(const std::string& n) const { return m_dir + "/" + n; }
    void writeFile(const std::string& path, const std::string& content) const {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    // With the default empty level path no component is listed, so levels up to 4 are written.
    // Returns what Initialize returns: 0 on success, -1 on failure.
    int initFile(const std::string& path, const std::string& levels = "", int rotate = 70) {
        return Logger::Initialize(Logger::TYPE_FILE, path, levels, "", rotate, Logger::SCOPE_THREAD, m_name);
    }

    testbed::TempRoot m_tmp{"logger_test"};
    std::string m_dir;
    std::string m_name;
};

struct LevelCase {
    const char* levelFile;  // nullptr: none
    const char* component;
    int level;
    bool written;
};

class LoggerLevelTest : public LoggerTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(LoggerLevelTest, WritesOnlyAtOrBelowComponentLevel) {
    const LevelCase& c = GetParam();
    std::string levels;
    if (c.levelFile != nullptr) {
        levels = file("levels.debug");
        writeFile(levels, c.levelFile);
    }
    std::string log = file("log.txt");
    ASSERT_EQ(initFile(log, levels), 0);
    Logger::LogMsg(m_name, c.level, c.component, "[X] %s (%d): marker", "logger_test", 1);
    // Checks the real output and the IsNeedToLog answer against the same expectation, so the two
    // cannot drift apart.
    EXPECT_EQ(readFile(log).find("marker") != std::string::npos, c.written);
    EXPECT_EQ(Logger::IsNeedToLog(c.level, c.component, m_name), c.written);
}

// Lower numbers are more severe: with auth=6, INFO (6) is written and DEBUG (7) is not, and auth=0
// silences even CRIT (2). The word "loud" must act like 0, not like the default. A malformed line
// voids the whole level file without failing Initialize, so auth falls back from 7 to 4: DEBUG is
// refused, WARNING still written.
INSTANTIATE_TEST_SUITE_P(Levels, LoggerLevelTest,
                         testing::Values(LevelCase{nullptr, "auth", Logger::WARNING, true},
                                         LevelCase{nullptr, "auth", Logger::INFO, false},
                                         LevelCase{nullptr, "default_component", Logger::CRIT, true},
                                         LevelCase{"default_component=7\n", "default_component", Logger::DEBUG, true},
                                         LevelCase{"default_component=7\n", "auth", Logger::INFO, false},
                                         LevelCase{"auth=6\n", "auth", Logger::INFO, true},
                                         LevelCase{"auth=6\n", "auth", Logger::DEBUG, false},
                                         LevelCase{"auth=0\n", "auth", Logger::CRIT, false},
                                         LevelCase{"auth=loud\n", "auth", Logger::CRIT, false},
                                         LevelCase{"auth=7\nbroken line\n", "auth", Logger::DEBUG, false},
                                         LevelCase{"auth=7\nbroken line\n", "auth", Logger::WARNING, true},
                                         LevelCase{"# comment\nauth = 7 # all\n", "auth", Logger::DEBUG, true}),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

// The first message lacks a newline and must gain one; the second brings its own and must not get
// another. The DEBUG line also carries milliseconds after the stamp, which the INFO line does not.
TEST_F(LoggerTest, LineFormatCarriesStampAndOneNewline) {
    std::string log = file("log.txt");
    writeFile(file("levels"), "c=7\n");
    ASSERT_EQ(initFile(log, file("levels")), 0);
    Logger::LogMsg(m_name, Logger::INFO, "c", "[INFO] %s (%d): plain %s", "src", 12, "text");
    Logger::LogMsg(m_name, Logger::DEBUG, "c", "[DEBUG] %s (%d): with newline\n", "src", 13);
    std::string text = readFile(log);
    size_t pos = 0;
    EXPECT_TRUE(takeStamp(text, pos) && takeLiteral(text, pos, "[INFO] src (12): plain text\n") &&
                takeStamp(text, pos) && takeMillis(text, pos) &&
                takeLiteral(text, pos, "[DEBUG] src (13): with newline\n") && pos == text.size())
        << text;
}

// The expected numbers are the stored line and the one after it, so the first two macro calls must
// stay directly below the constant, with nothing inserted between them.
TEST_F(LoggerTest, MacroStampsLevelSourceAndLine) {
    std::string log = file("log.txt");
    writeFile(file("levels"), "c=7\n");
    ASSERT_EQ(initFile(log, file("levels")), 0);
    // The default logger is another name: the macro form with a name is the one to check here.
    const int line = __LINE__ + 1;
    TARV_LOG_TO(m_name, WARNING, "c", "disk %s at %d%%", "disk4", 50);
    TARV_LOG_TO(m_name, DEBUG, "c", "no arguments");
    // The level file lists just "c", so "other" has level 4 and this DEBUG message (7) is dropped;
    // the final size check would expose it.
    TARV_LOG_TO(m_name, DEBUG, "other", "component above its level");
    std::string text = readFile(log);
    size_t pos = 0;
    const std::string first = "[WARNING] logger_test.cpp (" + std::to_string(line) + "): disk disk4 at 50%\n";
    const std::string second = "[DEBUG] logger_test.cpp (" + std::to_string(line + 1) + "): no arguments\n";
    EXPECT_TRUE(takeStamp(text, pos) && takeLiteral(text, pos, first) && takeStamp(text, pos) &&
                takeMillis(text, pos) && takeLiteral(text, pos, second) && pos == text.size())
        << text;
}

// The prefix is joined in front of the format before the arguments are applied, so its %d takes 7
// and the message's %s takes "body". A prefix containing a conversion therefore obliges callers to
// pass a matching leading argument.
TEST_F(LoggerTest, PrefixIsPartOfTheFormat) {
    std::string log = file("log.txt");
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "pre(%d) ", 70, Logger::SCOPE_THREAD, m_name), 0);
    logWithPrefixArgs(m_name, Logger::ERROR, "[ERROR] %s", 7, "body");
    std::string text = readFile(log);
    size_t pos = 0;
    EXPECT_TRUE(takeStamp(text, pos) && takeLiteral(text, pos, "pre(7) [ERROR] body\n") && pos == text.size()) << text;
}

TEST_F(LoggerTest, UninitialisedNameWritesWarningsToStderr) {
    std::string unknown = m_name + "_never_initialised";
    testing::internal::CaptureStderr();
    Logger::LogMsg(unknown, Logger::WARNING, "any", "[WARNING] %s (%d): shown", "src", 1);
    Logger::LogMsg(unknown, Logger::INFO, "any", "[INFO] %s (%d): hidden", "src", 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARNING] src (1): shown\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::WARNING, "any", unknown));
    EXPECT_FALSE(Logger::IsNeedToLog(Logger::INFO, "any", unknown));
}

// A failed Initialize differs from a name that was never initialised: the entry stays silent, even
// for CRIT, instead of falling back to stderr. Missing directories are not created.
TEST_F(LoggerTest, FailedInitialiseDropsMessages) {
    EXPECT_EQ(initFile(file("no/such/dir/log.txt")), -1);
    EXPECT_EQ(initFile(""), -1);
    testing::internal::CaptureStderr();
    Logger::LogMsg(m_name, Logger::CRIT, "c", "[CRIT] dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(Logger::IsNeedToLog(Logger::CRIT, "c", m_name));
    Logger::SetCompLevel(m_name, "c", 7);  // no effect on an uninitialised logger
    EXPECT_EQ(Logger::GetCompLevel(m_name, "c"), 4);
}

TEST_F(LoggerTest, CompLevelsCanBeReadAndSet) {
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_STDOUT, "", "", "", 70, 1, m_name), 0);
    EXPECT_EQ(Logger::GetCompLevel(m_name, "default_component"), 4);
    EXPECT_EQ(Logger::GetCompLevel(m_name, "unlisted"), 4);
    // Setting a component the logger does not list yet adds it, which lifts it from the default 4
    // to 7 and lets DEBUG through.
    Logger::SetCompLevel(m_name, "unlisted", 7);
    EXPECT_EQ(Logger::GetCompLevel(m_name, "unlisted"), 7);
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::DEBUG, "unlisted", m_name));
    testing::internal::CaptureStdout();
    Logger::LogMsg(m_name, Logger::DEBUG, "unlisted", "[DEBUG] to stdout");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[DEBUG] to stdout\n"), std::string::npos);
}

// The file path is ignored for this type, so no file appears. With no stream there is nothing to
// print to, hence 0, and with no path there is nothing to rotate, hence -1.
TEST_F(LoggerTest, SystemLogTargetHasNoStreamOrPath) {
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_SYSLOG, file("ignored"), "", "", 70, 1, m_name), 0);
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::WARNING, "c", m_name));
    EXPECT_EQ(Logger::PrintToFilePointer(m_name, "x"), 0);
    EXPECT_EQ(Logger::Rotate(m_name), -1);
    EXPECT_FALSE(fs::exists(file("ignored")));
}

TEST_F(LoggerTest, ReinitialiseClosesTheFirstFile) {
    std::string first = file("first.log");
    std::string second = file("second.log");
    ASSERT_EQ(initFile(first), 0);
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] one");
    ASSERT_EQ(initFile(second), 0);
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] two");
    EXPECT_EQ(countLines(first), 1);
    EXPECT_EQ(countLines(second), 1);
    // Walks this process's open descriptors through /proc, which ties the test to Linux. A leaked
    // stream would show up as a link to the first file.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error_code form does not throw for an entry that cannot be read as a link; it yields
        // an empty path, which differs from the first file's.
        auto target = fs::read_symlink(entry.path(), ec);
        EXPECT_NE(target.string(), first) << "first log file still open";
    }
    Logger::Destroy(m_name);
    Logger::Destroy(m_name);  // unknown name is harmless
}

TEST_F(LoggerTest, PrintToFilePointerAndFileSize) {
    std::string log = file("log.txt");
    ASSERT_EQ(initFile(log), 0);
    int n = Logger::PrintToFilePointer(m_name, "hello %d\n", 42);
    // The returned count covers more than the 9 bytes of text because it includes what the logger
    // puts in front. The file was new, so that count is also its size.
    EXPECT_GT(n, static_cast<int>(strlen("hello 42\n")));
    EXPECT_EQ(Logger::GetFileSize(log, m_name), n);
    // Asking for the size of a missing file gives 0 and writes a report into the named logger's
    // own file, so this must come after the size comparison above.
    EXPECT_EQ(Logger::GetFileSize(file("missing"), m_name), 0);
    EXPECT_NE(readFile(log).find("stat(" + file("missing") + "): No such file or directory (2)\n"), std::string::npos);
}

// The count includes the live file: 3 means the log plus _0 and _1. Every rotation shifts the
// older files up by one, so after five of them _0 holds gen 4, _1 holds gen 3, and gen 0 to 2 are
// gone.
TEST_F(LoggerTest, RotationKeepsRotateCountFiles) {
    std::string log = file("r.log");
    ASSERT_EQ(initFile(log, "", 3), 0);
    for (int i = 0; i < 5; ++i) {
        Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] gen %d", i);
        ASSERT_EQ(Logger::Rotate(m_name), 0);
    }
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] gen %d", 5);
    EXPECT_NE(readFile(log).find("gen 5"), std::string::npos);
    EXPECT_NE(readFile(log + "_0").find("gen 4"), std::string::npos);
    EXPECT_NE(readFile(log + "_1").find("gen 3"), std::string::npos);
    EXPECT_FALSE(fs::exists(log + "_2"));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        (void)entry;
        ++files;
    }
    // Counting the directory catches leftovers under names the checks above do not try. It works
    // because this test creates no level file there.
    EXPECT_EQ(files, 3);
}

// Suffixes _0 to _68 make 69 files, and the live one brings the total to 70. The 75 rotations go
// past that limit, so the dropping of the oldest file is exercised as well.
TEST_F(LoggerTest, RotateCountSeventyDropsTheSeventieth) {
    std::string log = file("r.log");
    ASSERT_EQ(initFile(log), 0);
    for (int i = 0; i < 75; ++i) {
        ASSERT_EQ(Logger::Rotate(m_name), 0);
    }
    for (int n = 0; n <= 68; ++n) {
        EXPECT_TRUE(fs::exists(log + "_" + std::to_string(n))) << n;
    }
    EXPECT_FALSE(fs::exists(log + "_69"));
    EXPECT_TRUE(fs::exists(log));
}

TEST_F(LoggerTest, RotatesOnlyAboveOneMebibyte) {
    // Measure one line, then start from a file that this line fills to exactly 1 MiB.
    std::string probe = file("probe.log");
    ASSERT_EQ(initFile(probe), 0);
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] %s", "sized line");
    // An ERROR line has no milliseconds, whose width could vary, so the same message has the same
    // length in the second file. With a 22-character stamp it is 22 + 19 = 41 bytes.
    auto lineLen = static_cast<off_t>(fs::file_size(probe));

    std::string log = file("big.log");
    writeFile(log, "");
    // At 41 bytes a line, the file starts with 1048535 bytes. Initialize must count these existing
    // bytes and append after them for the next message to land exactly on 1048576.
    ASSERT_EQ(truncate(log.c_str(), Logger::ROTATE_THRESHOLD - lineLen), 0);
    ASSERT_EQ(initFile(log), 0);
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] %s", "sized line");
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(log)), Logger::ROTATE_THRESHOLD);
    EXPECT_FALSE(fs::exists(log + "_0"));

    // The size test comes after the write: the message that crosses the limit still goes into the
    // old file, which becomes _0, and the new file starts empty.
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] %s", "over");
    ASSERT_TRUE(fs::exists(log + "_0"));
    EXPECT_GT(static_cast<int64_t>(fs::file_size(log + "_0")), Logger::ROTATE_THRESHOLD);
    EXPECT_EQ(fs::file_size(log), 0u);

    // The counter restarted at 0: RotateIfFileBig counts on from there.
    EXPECT_EQ(Logger::RotateIfFileBig(m_name, Logger::ROTATE_THRESHOLD), 0);
    EXPECT_FALSE(fs::exists(log + "_1"));
    // One more byte brings the counter to 1048577, the first value above the threshold, so the
    // second rotation happens here and not on the call before.
    EXPECT_EQ(Logger::RotateIfFileBig(m_name, 1), 0);
    EXPECT_TRUE(fs::exists(log + "_1"));
    EXPECT_EQ(Logger::RotateIfFileBig(m_name, -5), 0);
}

TEST_F(LoggerTest, FailedRotationSilencesTheLogger) {
    std::string sub = file("sub");
    fs::create_directory(sub);
    std::string log = sub + "/x.log";
    ASSERT_EQ(initFile(log), 0);
    // The open stream outlives the removed name, so the logger notices nothing until the rename
    // inside Rotate fails.
    fs::remove(log);  // nothing left to rename
    EXPECT_EQ(Logger::Rotate(m_name), -1);
    // After the failure the logger must stay silent and not recreate the file; a new Initialize
    // brings it back.
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] lost");
    EXPECT_FALSE(fs::exists(log));
    ASSERT_EQ(initFile(log), 0);
    Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] back");
    EXPECT_EQ(countLines(log), 1);
}

// Several threads write to one name while another keeps switching that name between two files. No
// message may be lost, doubled or torn when a stream is replaced.
TEST_F(LoggerTest, ThreadsLogWhileAnotherReinitialises) {
    std::string a = file("a.log");
    std::string b = file("b.log");
    ASSERT_EQ(initFile(a), 0);
    constexpr int kWriters = 4;
    // 4 x 2000 messages of about 50 bytes come to some 400 KB, below the 1 MiB threshold.
    // Otherwise rotation would move lines into files that the count at the end does not look at.
    constexpr int kMessages = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([this, t, &rounds] {
            // Waits for the first reinitialisation, so the writers are sure to overlap with the
            // switching thread instead of finishing before it starts.
            while (rounds.load() == 0) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kMessages; ++i) {
                Logger::LogMsg(m_name, Logger::ERROR, "c", "[ERROR] %s (%d): t%d m%d", "test", __LINE__, t, i);
                if (i % 100 == 0) {
                    // Lookups and insertions of other names at the same time.
                    Logger::SetCompLevel(m_name + "_side" + std::to_string(t), "c", 3);
                    (void)Logger::IsNeedToLog(Logger::INFO, "c", m_name);
                }
            }
        });
    }
    std::thread reinit([&] {
        int round = 0;
        while (!done.load()) {
            // Round 0 picks b and round 1 picks a, so the first switch already leaves the file
            // opened above. Reopening has to append, or earlier lines would vanish from the count.
            ASSERT_EQ(initFile(round++ % 2 ? a : b), 0);
            ++rounds;
        }
    });
    for (auto& w : writers) {
        w.join();
    }
    // Set after the writers are joined, so reinitialisation goes on for as long as messages are
    // being logged.
    done = true;
    reinit.join();
    Logger::Destroy(m_name);
    // Every message went to one of the two targets, whole.
    EXPECT_EQ(countLines(a) + countLines(b), kWriters * kMessages);
    for (const std::string& path : {a, b}) {
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) {
            size_t pos = 0;
            ASSERT_TRUE(takeStamp(l, pos) && takeLiteral(l, pos, "[ERROR] test (")) << l;
            // The start values of -1 lie outside the accepted ranges. A line cut short or mixed
            // with another would fail the three-field scan or the range check.
            int line = 0, t = -1, m = -1;
            ASSERT_EQ(sscanf(l.c_str() + pos, "%d): t%d m%d", &line, &t, &m), 3) << l;
            ASSERT_TRUE(t >= 0 && t < kWriters && m >= 0 && m < kMessages) << l;
        }
    }
}

}  // namespace
