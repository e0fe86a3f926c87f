/*
 * Runs real shell commands through Executor and checks exit statuses, captured output, retries,
 * time-outs, aborts, and the signals and descriptors a child inherits. The fixture gives each test
 * its own temporary directory and Executor, so marker files, an abort flag or a changed shell do
 * not reach the next test. Commands report progress by creating files in that directory, and the
 * tests poll for these rather than guess at start-up times. Time limits are chosen between the
 * duration of correct behaviour and that of the failure they are meant to detect.
 */
#include "lib/executor/child-output.h"
#include "lib/executor/executor.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// bounds.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class ExecutorTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running with an empty m_dir, which would turn
    // marker paths into files directly under "/". The 10 ms pause replaces the default 500 ms so
    // that the retry tests stay short.
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
        m_ex.setRetryDelay(std::chrono::milliseconds(10));
    }

    // Polls because the shell creates the file before it writes the number: a read in between
    // finds it empty, the extraction fails and the wait goes on. Returns 0 when no positive number
    // appears in time, so callers must check for that before using the result as a process id.
    static pid_t readPid(const std::string& file) {
        pid_t pid = 0;
        testbed::waitUntil([&] {
            std::ifstream in(file);
            return in >> pid && pid > 0;
        });
        return pid > 0 ? pid : 0;
    }
    // Waits until a command has run `: > <m_dir>/<name>`, i.e. is under way.
    bool started(const std::string& name) const {
        return testbed::waitUntil([&] { return access((m_dir + "/" + name).c_str(), F_OK) == 0; });
    }

    testbed::TempRoot m_tmp{"executor_test"};
    std::string m_dir;
    Executor m_ex;
};

// One row of the table: a command, the tries allowed, and the exact status and texts expected. The
// outputs are C strings, so a row cannot expect a zero byte; BinaryOutputKeepsBytesAfterZero
// covers that case.
struct ExitCase {
    const char* cmd;
    int tries;
    int ret;
    const char* out;
    const char* err;
};

class ExecutorExitTest : public ExecutorTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExecutorExitTest, ReturnsStatusAndOutputs) {
    const auto& c = GetParam();
    // Logging and stripping are both on, so the first row, whose output holds a tab and a newline,
    // also shows that stripping leaves the returned text alone.
    CommandResult r = m_ex.executeCmd(c.cmd, c.tries, 0, true, true);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.output, c.out);
    EXPECT_EQ(r.error_output, c.err);
}

// Exit 255 has to stay apart from the -1 used for commands that did not finish. Zero or negative
// tries run nothing and give -1, although the command itself would succeed. With SIGKILL as 9, the
// kill -9 row expects 128 + 9 = 137.
INSTANTIATE_TEST_SUITE_P(Table, ExecutorExitTest,
                         ::testing::Values(ExitCase{"printf 'a\\tb\\n'; echo e >&2", 1, 0, "a\tb\n", "e\n"},
                                           ExitCase{"exit 3", 1, 3, "", ""},
                                           ExitCase{"echo x; exit 255", 1, 255, "x\n", ""},
                                           ExitCase{"true", 0, -1, "", ""}, ExitCase{"true", -2, -1, "", ""},
                                           // A child killed by a signal is not a success.
                                           ExitCase{"kill -9 $$", 1, 128 + SIGKILL, "", ""},
                                           ExitCase{"kill -TERM $$", 1, 128 + SIGTERM, "", ""}));

TEST_F(ExecutorTest, BinaryOutputKeepsBytesAfterZero) {
    CommandResult r = m_ex.executeCmd("printf 'a\\000b'", 1, 0, false, false);
    EXPECT_EQ(r.ret, 0);
    // The explicit length 3 is needed: built from the literal alone, the expected string would end
    // at the zero byte and hold only "a".
    EXPECT_EQ(r.output, std::string("a\0b", 3));
}

// A shell that cannot be executed is noticed only in the child, after it was started. So popen2
// still returns open streams, and the 127 appears when the child is waited for.
TEST_F(ExecutorTest, ExecFailureIsNotSuccess) {
    m_ex.setShell(m_dir + "/no-such-shell");
    CommandResult r = m_ex.executeCmd("true", 1, 0, true, true);
    EXPECT_EQ(r.ret, 127);
    int pid = -1;
    auto streams = m_ex.popen2("true", "r", pid);
    ASSERT_NE(streams.first, nullptr);
    fclose(streams.first);
    fclose(streams.second);
    EXPECT_EQ(m_ex.getProcessResult(pid), 127);
}

// Each try appends one line to the counter file, so the line count is the number of runs: three
// tries of a command that always exits 3 leave three lines, and the last status is returned.
TEST_F(ExecutorTest, RetriesNonZeroExit) {
    const std::string counter = m_dir + "/count";
    CommandResult r = m_ex.executeCmd("echo run >> " + counter + "; exit 3", 3, 0, true, true);
    EXPECT_EQ(r.ret, 3);
    std::ifstream in(counter);
    int lines = 0;
    for (std::string l; std::getline(in, l);)
        ++lines;
    EXPECT_EQ(lines, 3);
}

TEST_F(ExecutorTest, RetryStopsAtFirstSuccess) {
    const std::string marker = m_dir + "/m";
    // Fails the first time, succeeds the second.
    CommandResult r = m_ex.executeCmd("if [ -e " + marker + " ]; then echo ok; else touch " + marker + "; exit 1; fi",
                                      5, 0, true, true);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.output, "ok\n");
}

// The shell writes all of standard output before standard error and exits last. Reading either
// stream to its end before touching the other would therefore hang: the child would block on the
// full pipe nobody reads, and the awaited end would never come.
TEST_F(ExecutorTest, LargeOutputOnBothStreams) {
    // Far more than a pipe buffer on each stream at once.
    CommandResult r = m_ex.executeCmd(
        "head -c 1000000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2", 1, 0, false, false);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.output.size(), 1000000u);
    EXPECT_EQ(r.error_output.size(), 300000u);
    EXPECT_EQ(r.output.find_first_not_of('a'), std::string::npos);
}

// An ignored signal stays ignored across exec, so the sleep survives SIGTERM and only the later
// SIGKILL to the group ends it. The exec also keeps the process id, so the number written by the
// inner shell is that of the sleep.
TEST_F(ExecutorTest, TimeoutKillsGrandchildThatIgnoresTerm) {
    const std::string pidFile = m_dir + "/grandchild";
    const auto start = Clock::now();
    CommandResult r = m_ex.executeCmd(
        "echo started; sh -c 'trap \"\" TERM; echo $$ > " + pidFile + "; exec sleep 30' & wait", 3, 1, true, true);
    const double took = secondsSince(start);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.output, "started\n");
    // The lower bound is the 1 s time-out plus about 1 s of grace before SIGKILL. The upper bound
    // shows that a timed-out command is not retried: three tries of 2 s each would take at least 6
    // s.
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 4.5);
    pid_t grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testbed::waitUntil([&] { return testbed::processGone(grandchild); }));
}

TEST_F(ExecutorTest, NoTimeoutNeverKills) {
    CommandResult r = m_ex.executeCmd("sleep 1.2; echo done", 1, 0, true, true);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.output, "done\n");
    // A negative time-out means none, just like 0; taken as a deadline already past, it would kill
    // the command at once.
    r = m_ex.executeCmd("sleep 1.2; echo done", 1, -5, true, true);
    EXPECT_EQ(r.ret, 0);
}

TEST_F(ExecutorTest, AbortFromAnotherThread) {
    const auto start = Clock::now();
    // Aborts once the command runs: the abort must end it, not prevent it.
    std::thread aborter([this] {
        started("began");
        m_ex.setAbort(true);
    });
    // The echo comes before the marker file, so "begin" is already written when the abort arrives
    // and must be in the result. Five tries are allowed to show that an abort ends the retries
    // too.
    CommandResult r = m_ex.executeCmd("echo begin; : > '" + m_dir + "/began'; sleep 30", 5, 0, true, true);
    aborter.join();
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.output, "begin\n");
    EXPECT_LT(secondsSince(start), 2.5);

    // While the flag stays set nothing runs.
    const std::string marker = m_dir + "/ran";
    r = m_ex.executeCmd("touch " + marker, 1, 0, true, true);
    EXPECT_EQ(r.ret, -1);
    EXPECT_TRUE(r.output.empty());
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_TRUE(m_ex.isAbort());
    // The flag outlasts the aborted command, and init() is what clears it here. The same touch
    // command then runs, which shows that the flag alone had held it back.
    m_ex.init();
    EXPECT_FALSE(m_ex.isAbort());
    r = m_ex.executeCmd("touch " + marker, 1, 0, true, true);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(ExecutorTest, ParentDescriptorsAreNotInherited) {
    // A descriptor opened without close-on-exec must not reach the command;
    // the command lists its open descriptors above 2.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CommandResult r = m_ex.executeCmd("ls /proc/self/fd | sort -n | tr '\\n' ' '", 1, 0, false, false);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(r.ret, 0);
    std::istringstream in(r.output);
    int fd;
    int above = 0;
    while (in >> fd) {
        // If the pipe were inherited, its two ends plus the descriptor opened by ls would make
        // three above 2, over the limit of one.
        if (fd > 2) ++above;
    }
    // ls itself opens one descriptor for the listing.
    EXPECT_LE(above, 1) << r.output;
}

// Ignored signals and the blocked mask both survive fork and exec, so the child has to reset them
// itself. If either were left in place, the shell would outlive its own signal and print "alive"
// with status 0.
TEST_F(ExecutorTest, CommandStartsWithDefaultSignalHandling) {
    // The service ignores SIGPIPE and a calling thread may block signals; the
    // command must not inherit either, so a shell that signals itself dies.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t usr1;
    sigset_t oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
    CommandResult pipeResult = m_ex.executeCmd("kill -PIPE $$; echo alive", 1, 0, false, false);
    CommandResult usr1Result = m_ex.executeCmd("kill -USR1 $$; echo alive", 1, 0, false, false);
    // The mask and the SIGPIPE handling belong to the test process, so they are restored before
    // the checks and later tests start from the original state.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(pipeResult.ret, 128 + SIGPIPE);
    EXPECT_EQ(pipeResult.output, "");
    EXPECT_EQ(usr1Result.ret, 128 + SIGUSR1);
    EXPECT_EQ(usr1Result.output, "");
}

TEST_F(ExecutorTest, ConcurrentExecutorsDoNotHoldEachOthersPipes) {
    // A long command started while a short one runs must not keep the short
    // one's pipe open (it would then wait for the long one).
    Executor other;
    std::thread longRun([&] { other.executeCmd(": > '" + m_dir + "/long'; sleep 3", 1, 0, false, false); });
    EXPECT_TRUE(started("long"));
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        CommandResult r = m_ex.executeCmd("echo quick", 1, 0, false, false);
        EXPECT_EQ(r.ret, 0);
    }
    // The limit lies below the 3 s sleep of the long command, so a quick command that had to wait
    // for it would exceed the limit. The abort then ends the sleep early and the join need not sit
    // it out.
    EXPECT_LT(secondsSince(start), 2.0);
    other.setAbort(true);
    longRun.join();
}

TEST_F(ExecutorTest, Popen2AndProcessResult) {
    int pid = -1;
    auto streams = m_ex.popen2("echo out; echo err >&2; exit 4", "r", pid);
    ASSERT_NE(streams.first, nullptr);
    ASSERT_NE(streams.second, nullptr);
    // The child has not been waited for yet, so its process id is still valid here even if it has
    // already exited.
    EXPECT_EQ(getpgid(pid), pid);
    char buf[16] = {};
    ASSERT_NE(fgets(buf, sizeof(buf), streams.first), nullptr);
    EXPECT_STREQ(buf, "out\n");
    ASSERT_NE(fgets(buf, sizeof(buf), streams.second), nullptr);
    EXPECT_STREQ(buf, "err\n");
    fclose(streams.first);
    fclose(streams.second);
    EXPECT_EQ(m_ex.getProcessResult(pid), 4);

    // Write mode: the pair is (child's stdin, null).
    const std::string file = m_dir + "/stdin";
    streams = m_ex.popen2("cat > " + file, "w", pid);
    ASSERT_NE(streams.first, nullptr);
    EXPECT_EQ(streams.second, nullptr);
    fputs("hello", streams.first);
    // Closing flushes the buffered text and gives cat its end of input. Waiting for the child
    // before this would hang, as cat would still be reading.
    fclose(streams.first);
    EXPECT_EQ(m_ex.getProcessResult(pid), 0);
    std::ifstream in(file);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "hello");
}

TEST_F(ExecutorTest, TerminateReapsLeader) {
    int pid = -1;
    auto streams = m_ex.popen2("sleep 30", "r", pid);
    ASSERT_NE(streams.first, nullptr);
    m_ex.terminateProccess(pid);
    EXPECT_TRUE(testbed::processGone(pid));
    EXPECT_EQ(m_ex.getProcessResult(pid), -1);  // already reaped
    fclose(streams.first);
    fclose(streams.second);
}

TEST_F(ExecutorTest, DescriptorsBeyondTheSelectRange) {
    // Fill the low descriptors so that the command's pipes get numbers past
    // 1024, where a select() set cannot reach.
    struct rlimit lim {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const struct rlimit old = lim;
    if (lim.rlim_cur < 1200) {
        // The filler runs up to descriptor 1100, and a limit of 1200 leaves room above it for the
        // pipes. The soft limit can rise only as far as the hard one; where that is below 1200 the
        // test is skipped.
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
        if (lim.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "descriptor limit";
    }
    std::vector<int> filler;
    for (;;) {
        // open returns the lowest free number, so once it yields 1100 or more every lower one is
        // taken and the next pipes must land above. Close-on-exec keeps the filler out of the
        // commands.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
        if (fd >= 1100) break;
    }

    CommandResult r = m_ex.executeCmd("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.ret, 3);
    EXPECT_EQ(r.output, "out\n");
    EXPECT_EQ(r.error_output, "err\n");

    int pid = -1;
    auto streams = m_ex.popen2("echo line; echo warn >&2", "r", pid);
    ASSERT_NE(streams.first, nullptr);
    ASSERT_NE(streams.second, nullptr);
    EXPECT_GT(fileno(streams.first), 1024);
    std::string out, err;
    // The same range has to work for readChildOutput, which here reads both streams of a popen2
    // child through callbacks.
    const int rc = readChildOutput(
        m_ex, pid, streams.first, streams.second, [&](const std::string& c) { out += c; },
        [&](const std::string& c) { err += c; }, ChildOutputLog{"default_component", "test"});
    fclose(streams.first);
    fclose(streams.second);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "line\n");
    EXPECT_EQ(err, "warn\n");

    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// The copy is made after the flag is set, so it refuses to run even a command that would succeed.
TEST_F(ExecutorTest, CopiesCarryTheAbortFlag) {
    m_ex.setAbort(true);
    Executor copy(m_ex);
    EXPECT_TRUE(copy.isAbort());
    EXPECT_EQ(copy.executeCmd("true").ret, -1);
}

}  // namespace
