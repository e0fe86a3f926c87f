#include "recovery-service/log-cmd-runner/log-cmd-runner.h"

#include "core/lib/log/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (m_dir + "/bin:" + m_oldPath).c_str(), 1);
        ASSERT_TRUE(m_log.ok());
        Logger::SetCompLevel("log_show", "asr_cmd_debug", 7);
    }
    void TearDown() override { setenv("PATH", m_oldPath.c_str(), 1); }
    void fakeLog(const std::string& body) {
        std::string path = m_dir + "/bin/log";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string collected() { return m_log.text(); }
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
    ASSERT_EQ(runner.executeLogCmd(1, 2), 0);
    EXPECT_TRUE(runner.getFoundResults().empty());
    EXPECT_EQ(count(collected(), "kernel: ek 5 paddr 1"), 2u);
}

TEST_F(LogCmdRunnerTest, CaptureGroupThatTookNoPartAddsEmptyText) {
    fakeLog("echo 'kernel bar'; printf 'kernel: last line without newline'");
    LogCmdRunner runner;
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
    EXPECT_EQ(runner.executeLogCmd(1, 2), 0);
    EXPECT_TRUE(runner.getFoundResults().empty());
}

TEST_F(LogCmdRunnerTest, FailureStatusAndErrorOutput) {
    // A failing `log` with the pipe's last grep matching: the pipeline's status is grep's.
    fakeLog("echo 'boom on stderr' >&2; exit 3");
    LogCmdRunner runner;
    EXPECT_EQ(runner.executeLogCmd(1, 2), 1);  // grep found nothing
    EXPECT_NE(collected().find("boom on stderr"), std::string::npos);
}

TEST_F(LogCmdRunnerTest, AbortStopsTheRunningCollection) {
    fakeLog("echo 'kernel: ek 1 paddr 2'; : > '" + m_dir + "/running'; sleep 30");
    LogCmdRunner runner;
    ASSERT_EQ(runner.setPatternCheck(kPattern), 0);
    // Aborts once the collection runs: the abort must end it, not prevent it.
    std::thread aborter([&] {
        testbed::waitUntil([&] { return std::filesystem::exists(m_dir + "/running"); });
        runner.setAbort(true);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.executeLogCmd(1, 2), -1);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Once set, the flag keeps the next run from starting.
    EXPECT_EQ(runner.executeLogCmd(1, 2), -1);
}

}  // namespace
