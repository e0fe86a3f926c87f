/*
 * Checks the timed attempts of LockBase, the release rule of LockGuard, and FileLock on real
 * files. A counting fake makes the number of attempts exact, without depending on timing. The file
 * tests work in a temporary directory and cover a second descriptor in the same process, a lock
 * held by a forked child and a path that cannot be opened.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/lib/lock/file-lock.h"
#include "core/lib/lock/lock-guard.h"
#include "testbed/support/temp-root.h"

using namespace stowmere::lock;

namespace {

// TryLock succeeds only on attempt number succeedAt; the default -1 is out of reach because
// counting starts at 1.
class CountingLock : public LockBase {
public:
    int Lock() override { return 0; }
    int TryLock() override {
        ++attempts;
        return attempts == succeedAt ? 0 : -1;
    }
    int Unlock() override {
        ++unlocks;
        return 0;
    }
    int attempts = 0;
    int succeedAt = -1;
    int unlocks = 0;
};

struct BudgetCase {
    int budget;
    int attempts;
};

class TryLockForTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(TryLockForTest, AttemptsFollowTheBudget) {
    CountingLock lock;
    EXPECT_EQ(lock.TryLockFor(GetParam().budget), -1);
    EXPECT_EQ(lock.attempts, GetParam().attempts);
}

// Each failed attempt uses up 5 ms: 5 drops to 0 after one attempt, 6 leaves 1 and allows a
// second, and 50 reaches 0 at the tenth.
INSTANTIATE_TEST_SUITE_P(Table, TryLockForTest,
                         ::testing::Values(BudgetCase{1, 1}, BudgetCase{5, 1}, BudgetCase{6, 2}, BudgetCase{7, 2},
                                           BudgetCase{50, 10}, BudgetCase{0, 1}, BudgetCase{-3, 1}));

TEST(LockGuardTest, ReleasesOnlyWhatItTook) {
    CountingLock lock;
    lock.succeedAt = 3;
    {
        LockGuard guard(&lock, 100);
        EXPECT_TRUE(guard.isLocked());
        EXPECT_EQ(lock.attempts, 3);
    }
    EXPECT_EQ(lock.unlocks, 1);
    CountingLock never;
    {
        LockGuard guard(&never, 0);  // a zero budget tries once
        EXPECT_FALSE(guard.isLocked());
        EXPECT_EQ(never.attempts, 1);
    }
    EXPECT_EQ(never.unlocks, 0);
}

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
        m_path = m_dir + "/agent.lock";
    }
    testbed::TempRoot m_tmp{"file_lock_test"};
    std::string m_dir;
    std::string m_path;
};

TEST_F(FileLockTest, FreeLockIsTakenAndReleased) {
    FileLock lock(m_path);
    {
        LockGuard guard(&lock, 1000);
        EXPECT_TRUE(guard.isLocked());
        FileLock other(m_path);  // own descriptor: excluded too
        EXPECT_EQ(other.TryLock(), -1);
    }
    FileLock other(m_path);
    EXPECT_EQ(other.TryLock(), 0);
    EXPECT_EQ(other.Unlock(), 0);
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLockTest, LockHeldByAnotherProcess) {
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Opened after the fork, so the child has an open file of its own; a descriptor inherited
        // from the parent would share the lock.
        FileLock lock(m_path);
        char c = lock.Lock() == 0 ? 'L' : 'F';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);  // hold until told
        lock.Unlock();
        // Ends the child without running the test framework's teardown or exit handlers a second
        // time.
        _exit(0);
    }
    char c = 0;
    // Waits until the child reports that it holds the lock, so the timed attempt below cannot get
    // there first.
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    FileLock lock(m_path);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
        LockGuard guard(&lock, 200);
        EXPECT_FALSE(guard.isLocked());
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // "would block" is not an error
    // A 200 ms budget makes 40 attempts with 39 sleeps of 5 ms, at least 195 ms in all; the upper
    // bound leaves room for a loaded machine.
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 2.0);
    (void)!write(toChild[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    LockGuard guard(&lock, 1000);
    EXPECT_TRUE(guard.isLocked());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

TEST_F(FileLockTest, UnopenableFileFailsEveryOperation) {
    // Capture starts before the constructor, which already logs the failed open.
    testing::internal::CaptureStderr();
    FileLock lock(m_dir + "/missing/dir/x.lock");
    LockGuard guard(&lock, 20);
    EXPECT_FALSE(guard.isLocked());
    EXPECT_EQ(lock.Lock(), -1);
    EXPECT_EQ(lock.Unlock(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open lock file"), std::string::npos);
    EXPECT_NE(err.find("File descriptor is invalid"), std::string::npos);
}

}  // namespace
