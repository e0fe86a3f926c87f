/*
 * Tests the log collection in two ways. Most cases call executeLogCmd with a fake `log` script
 * first on PATH, so the real command line and its filter run around output the test chose. The
 * others feed addLogStr directly, where exact bytes, line lengths or chunk sizes matter. Copied
 * text is read back from the captured "log_show" log, and captures from getFoundResults. Lines are
 * matched as they arrive, so a case that expects captures sets its pattern before any text.
 */
#include "recovery-service/log-cmd-runner/log-cmd-runner.h"

#include "core/lib/log/logger.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/support/log-capture.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

const char* const kPattern = R"(.*ek\D*(\d+)\D*paddr.*)";

// A stand-in `log` on PATH whose output is a shell script body.
class LogCmdRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
        std::filesystem::create_directory(m_dir + "/bin");
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned. TearDown puts this value back.
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        // The fake's directory goes in front of the old value, so `log` resolves to the script
        // while sh, sleep and grep are still found further along.
        setenv("PATH", (m_dir + "/bin:" + m_oldPath).c_str(), 1);
        ASSERT_TRUE(m_log.ok());
        Logger::SetCompLevel("log_show", "asr_cmd_debug", 7);
    }
    void TearDown() override { setenv("PATH", m_oldPath.c_str(), 1); }
    void fakeLog(const std::string& body) {
        std::string path = m_dir + "/bin/log";
        // The temporary stream is destroyed at the end of this statement, so the script is flushed
        // and closed before anything runs it. Linux refuses to execute a file that is still open
        // for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string collected() { return m_log.text(); }
    // With the file the logger rotated away last (it rotates past 1 MiB).
    std::string collectedAcrossRotation() {
        // Without a rotation this file does not exist, the stream stays unopened and contributes
        // no text. The rotated part is older, so it is put first.
        std::ifstream rotated(m_log.path() + "_0");
        std::stringstream text;
        text << rotated.rdbuf();
        return text.str() + collected();
    }
    // Steps one character past each hit, so overlapping occurrences count too: "aa" is found twice
    // in "aaa".
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
            ++n;
        }
        return n;
    }
    testbed::TempRoot m_tmp{"log-runner-test"};
    std::string m_dir;
    std::string m_oldPath;
    // The collection's own logger, as the daemon sets it up.
    testbed::LogCapture m_log{"", "log_show", 10};
};

// The script writes the first line in two halves, 0.3 seconds apart. "ek 42" alone lacks "paddr"
// and would not match, so the "42" can only come from the joined line.
TEST_F(LogCmdRunnerTest, LineSplitAcrossReadsIsMatchedOnceWhole) {
    fakeLog(
        "echo \"disk args $*\"\n"
        "printf 'kernel: apfs ek 42'; sleep 0.3; printf ' more paddr 0x10\\n'\n"
        "echo 'kernel: unrelated line'\n"
        "echo 'kernel: ek 7 paddr 0x20'\n"
        "echo 'diskarbitrationd private hidden disk'\n"
        "echo 'no match here'");
    LogCmdRunner runner;
    ASSERT_EQ(runner.setPatternCheck(kPattern), 0);
    EXPECT_EQ(runner.executeLogCmd(1700000000, 1700000065), 0);
    EXPECT_EQ(runner.getFoundResults(), (std::vector<std::string>{"42", "7"}));
    std::string text = collected();
    EXPECT_EQ(count(text, "kernel: apfs ek 42 more paddr 0x10"), 1u);
    // The script prints its own arguments, which shows both epoch times reaching `log` with an "@"
    // in front.
    EXPECT_NE(text.find("disk args show --start @1700000000 --end @1700000065"), std::string::npos);
    // The template's filter drops these.
    EXPECT_EQ(text.find("private hidden"), std::string::npos);
    EXPECT_EQ(text.find("no match here"), std::string::npos);
}

TEST_F(LogCmdRunnerTest, NoPatternOnlyCopiesAndResultsResetEachRun) {
    fakeLog("echo 'kernel: ek 5 paddr 1'");
    LogCmdRunner runner;
    ASSERT_EQ(runner.setPatternCheck(kPattern), 0);
    ASSERT_EQ(runner.executeLogCmd(1, 2), 0);
    EXPECT_EQ(runner.getFoundResults().size(), 1u);
    ASSERT_EQ(runner.setPatternCheck(""), 0);
    // The second run must drop the "5" of the first: executeLogCmd clears the results at its
    // start, and with no pattern nothing is added. The captured log is not cleared between runs,
    // hence two copies of the line.
    ASSERT_EQ(runner.executeLogCmd(1, 2), 0);
    EXPECT_TRUE(runner.getFoundResults().empty());
    EXPECT_EQ(count(collected(), "kernel: ek 5 paddr 1"), 2u);
}

TEST_F(LogCmdRunnerTest, CaptureGroupThatTookNoPartAddsEmptyText) {
    fakeLog("echo 'kernel bar'; printf 'kernel: last line without newline'");
    LogCmdRunner runner;
    // On "kernel bar" the optional group is skipped and ".*" takes "kernel ". The line still
    // matches, so it adds one empty entry rather than none.
    ASSERT_EQ(runner.setPatternCheck("(foo)?.*bar.*"), 0);
    ASSERT_EQ(runner.executeLogCmd(1, 2), 0);
    EXPECT_EQ(runner.getFoundResults(), std::vector<std::string>{""});
    // The unterminated last line is copied, not matched.
    EXPECT_NE(collected().find("kernel: last line without newline"), std::string::npos);
}

TEST_F(LogCmdRunnerTest, InvalidPatternIsRefused) {
    LogCmdRunner runner;
    EXPECT_EQ(runner.setPatternCheck("(unclosed"), -1);
    fakeLog("echo 'kernel (unclosed'");
    // A refused pattern leaves the runner without one, so the collection still runs and copies but
    // matches nothing, even on a line holding the pattern's own text.
    EXPECT_EQ(runner.executeLogCmd(1, 2), 0);
    EXPECT_TRUE(runner.getFoundResults().empty());
}

TEST_F(LogCmdRunnerTest, FailureStatusAndErrorOutput) {
    // A failing `log` with the pipe's last grep matching: the pipeline's status is grep's.
    fakeLog("echo 'boom on stderr' >&2; exit 3");
    LogCmdRunner runner;
    EXPECT_EQ(runner.executeLogCmd(1, 2), 1);  // grep found nothing
    // Standard error does not pass through the pipe to grep. The runner gathers it in m_error and
    // logs it after the output has ended.
    EXPECT_NE(collected().find("boom on stderr"), std::string::npos);
}

TEST_F(LogCmdRunnerTest, AbortStopsTheRunningCollection) {
    // The marker file is created just before the long sleep, so once it exists the child is
    // running and has about 30 seconds left. Finishing within 5 seconds therefore shows that the
    // abort ended it.
    fakeLog("echo 'kernel: ek 1 paddr 2'; : > '" + m_dir + "/running'; sleep 30");
    LogCmdRunner runner;
    ASSERT_EQ(runner.setPatternCheck(kPattern), 0);
    // Aborts once the collection runs: the abort must end it, not prevent it.
    std::thread aborter([&] {
        testbed::waitUntil([&] { return std::filesystem::exists(m_dir + "/running"); });
        runner.setAbort(true);
    });
    auto start = std::chrono::steady_clock::now();
    // EXPECT, not ASSERT: an early return here would destroy a thread that is still joinable,
    // which terminates the whole test program.
    EXPECT_EQ(runner.executeLogCmd(1, 2), -1);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Once set, the flag keeps the next run from starting.
    EXPECT_EQ(runner.executeLogCmd(1, 2), -1);
}

// The lines of the system log are untrusted: the block-number pattern must
// find exactly what ECMAScript finds, on lines of any length.
struct ScanRow {
    std::string line;
    bool matches;
    // Compared only when `matches` is true.
    std::string capture;
};

TEST_F(LogCmdRunnerTest, BlockNumberScanFindsWhatThePatternFinds) {
    using namespace std::string_literals;
    // In "ek 12 x 34 paddr" the digits 34 stand between the first number and "paddr", and \D*
    // cannot cross them. "ek 1 ek 2 paddr" yields 2 because the last "ek" wins, while "ek 1 paddr
    // ek 2 x" falls back to 1 because nothing after the 2 matches. Rows with an embedded NUL need
    // the s suffix, as a plain literal would end at the first NUL.
    const std::vector<ScanRow> rows = {
        {"kernel: apfs: ek 123456 paddr 0x77 bad", true, "123456"},
        {"ek1paddr", true, "1"},
        {"eek 0012 paddr", true, "0012"},
        {"ekpaddr 5", false, ""},
        {"ek 12 x 34 paddr", false, ""},
        {"ek 5 pad9dr paddr", false, ""},
        {"ek 1 ek 2 paddr", true, "2"},
        {"ek ek 3 paddr", true, "3"},
        {"ek 1 paddr ek 2 x", true, "1"},
        {"ek 1 paddr ek 2 paddr", true, "2"},
        {"ek 3 paddr ek", true, "3"},
        {"ek5paddr99paddr", true, "5"},
        {"e k 5 paddr", false, ""},
        {"ek 5 padd", false, ""},
        {"ek 5 PADDR", false, ""},
        {"EK 5 paddr", false, ""},
        // '.' takes no carriage return; \D does.
        {"ek 7\rpaddr", true, "7"},
        {"ek\r7 paddr", true, "7"},
        {"\rek 7 paddr", false, ""},
        {"x\r ek 7 paddr", false, ""},
        {"ek 7 paddr\r", false, ""},
        {"ek 7 paddr 9\r", false, ""},
        {"ek 7 paddr\r paddr", true, "7"},
        {"ek 1 paddr\r paddr 2", true, "1"},
        {"ek 1 paddr\rek 2 paddr", false, ""},
        {"ek 1 paddr ek 2 paddr\r", false, ""},
        {"ek 1\r2 paddr", false, ""},
        {"ek 1 paddr\r\rek", false, ""},
        {"\0ek 5 paddr\0"s, true, "5"},
        {"ek\0"
         "5\tpaddr\v"s,
         true, "5"},
        {"ek \xc3\xa9 5 paddr \xff", true, "5"},
        {"ek \xd9\xa3 paddr", false, ""},  // a digit of another script is no digit
        {"", false, ""},
        {"ek", false, ""},
        {"paddr", false, ""},
        {"5 paddr ek", false, ""},
    };
    // std::regex can act as the reference because these rows are short; its recursion would be a
    // problem on long lines.
    const std::regex oracle(kPattern, std::regex::ECMAScript);
    for (const ScanRow& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.line));
        std::smatch match;
        // Checks the table itself first, so a wrong row stops the test before the scan is measured
        // against it.
        ASSERT_EQ(std::regex_match(row.line, match, oracle), row.matches);
        if (row.matches) {
            ASSERT_EQ(match[1].str(), row.capture);
        }
        // A new runner for each row, since addLogStr keeps adding to the results and only
        // executeLogCmd clears them.
        LogCmdRunner runner;
        ASSERT_EQ(runner.setPatternCheck(kPattern), 0);
        runner.addLogStr(row.line + "\n");
        EXPECT_EQ(runner.getFoundResults(),
                  row.matches ? std::vector<std::string>{row.capture} : std::vector<std::string>{});
    }
}

// Runs `body` on a thread with the stack of a macOS secondary thread.
void onSmallStack(std::function<void()> body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes.
    // `body` is passed by address, which stays valid because the thread is joined before this
    // function returns.
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

struct LongLineRow {
    const char* pattern;
    std::string line;
    std::vector<std::string> found;
};

TEST_F(LogCmdRunnerTest, LongLinesOnASmallStack) {
    // With 512 KiB of stack, 200000 characters leave under 3 bytes for each, so a matcher that
    // recurses once a character would overflow.
    const std::string longText(200000, 'x');
    std::string eks;
    // Gives 100000 candidate "ek" positions. In the rows with " 3 " all those on its left share
    // the same first digit, which the scan judges once instead of once per candidate.
    for (int i = 0; i < 100000; ++i)
        eks += "ek";
    // The last two rows sit on either side of the limit: "bar" plus 253 characters is 256 and is
    // matched, one more makes 257 and is only copied.
    const std::vector<LongLineRow> rows = {
        {kPattern, "kernel: " + longText + " ek 12 paddr 0x1", {"12"}},
        {kPattern, "kernel: apfs ek 7 " + longText + " paddr", {"7"}},
        {kPattern, "kernel: ek 7 " + longText, {}},
        {kPattern, eks + " 3 " + eks, {}},
        {kPattern, eks + " 3 paddr", {"3"}},
        // Any other pattern is matched only on lines of at most 256 characters.
        {"(foo)?.*bar.*", "bar" + longText, {}},
        {"(foo)?.*bar.*", "bar" + std::string(253, 'x'), {""}},
        {"(foo)?.*bar.*", "bar" + std::string(254, 'x'), {}},
    };
    for (const LongLineRow& row : rows) {
        SCOPED_TRACE(row.line.substr(0, 40) + " " + row.pattern);
        std::vector<std::string> found;
        onSmallStack([&] {
            LogCmdRunner runner;
            ASSERT_EQ(runner.setPatternCheck(row.pattern), 0);
            // As the collection hands it over: in pieces of at most 1023 bytes.
            const std::string text = row.line + "\n";
            // The first row, about 200 KB, takes 196 pieces, and only the last one holds the
            // newline, so the line has to be reassembled before it is matched.
            for (size_t at = 0; at < text.size(); at += 1023)
                runner.addLogStr(text.substr(at, 1023));
            found = runner.getFoundResults();
        });
        EXPECT_EQ(found, row.found);
    }
}

// Output without a newline is not held without bound: past 1 MiB it is
// copied, and the rest of its line is copied but not matched.
TEST_F(LogCmdRunnerTest, TextWithoutNewlineIsCopiedPastOneMebibyte) {
    LogCmdRunner runner;
    ASSERT_EQ(runner.setPatternCheck(kPattern), 0);
    runner.addLogStr("kernel: endless line start ek 1 ");
    const std::string piece(1023, 'z');
    // 1100 pieces of 1023 bytes come to 1125300, past the limit of 1048576. With the 32 bytes
    // before them, the 1025th piece triggers the copy, and the remaining 75 become pending text of
    // a cut line.
    for (int i = 0; i < 1100; ++i)
        runner.addLogStr(piece);
    EXPECT_NE(collectedAcrossRotation().find("kernel: endless line start ek 1 zzz"), std::string::npos);
    runner.addLogStr(" paddr 4\nkernel: ek 5 paddr 2\n");
    // The cut line ends with " paddr 4" and would have given "1" as a whole. Its newline ends the
    // cut state, so the next line is matched again.
    EXPECT_EQ(runner.getFoundResults(), std::vector<std::string>{"5"});
}

}  // namespace
