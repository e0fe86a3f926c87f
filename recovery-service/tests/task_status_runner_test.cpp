// TaskStatusRunner against the simulated NAS: a cancel on the NAS side
// becomes a local cancel once, errors and odd answers change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "event-handlers/task-status-runner.h"
#include "lib/connection/connection-manager.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/nas-test-env.h"
#include "testbed/support/nas-account.h"

namespace {

// Points the client code at a simulated NAS and puts a known task id in the shared
// RecoveryDataManager. The tests then script answers to "image_restore", let the runner ask, and
// read back its result, its last status and the cancel flag in that singleton. One test makes
// single polls by hand, the other runs the polling loop on a second thread. The restore data
// outlives a test, so it is reset both before and after.
class TaskStatusRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_env.prepare());
        ASSERT_TRUE(m_env.listen());
        testbed::useSimulatedNas(m_env.nas().port());
        RecoveryDataManager::getInstance().resetRestoreData();
        RecoveryDataManager::getInstance().setRunningTaskId(31);
    }
    void TearDown() override {
        ConnectionManager::getInstance().clearConnectionInfo();
        m_env.nas().stop();
        RecoveryDataManager::getInstance().resetRestoreData();
    }
    static PObject status(int s) {
        PObject answer;
        answer["status"] = s;
        return answer;
    }

    testbed::NasTestEnv m_env;
};

TEST_F(TaskStatusRunnerTest, AnswersTable) {
    using testbed::NasBehaviour;
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    TaskStatusRunner runner(1);
    struct Step {
        NasBehaviour answer;
        int result;
        bool cancelled;
        int lastStatus;
    };
    PObject noStatus;
    noStatus["other"] = 1;
    // The rows share one runner, so their order matters: status 1 is remembered through the two
    // rows that return -1, until 3 replaces it and raises the flag. The last row cannot tell a
    // flag left standing from one set again; the step after the loop can.
    const std::vector<Step> steps = {
        {NasBehaviour::Value(status(1)), 0, false, 1}, {NasBehaviour::Error(-11, "gone"), -1, false, 1},
        {NasBehaviour::Value(noStatus), -1, false, 1}, {NasBehaviour::Value(status(3)), 0, true, 3},
        {NasBehaviour::Value(status(3)), 0, true, 3},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        m_env.nas().once("image_restore", steps[i].answer);
        EXPECT_EQ(runner.getRunningTaskResult(), steps[i].result) << "step " << i;
        EXPECT_EQ(data.isRecoveryCancel(), steps[i].cancelled) << "step " << i;
        EXPECT_EQ(runner.getLastStatus(), steps[i].lastStatus) << "step " << i;
    }
    const auto requests = m_env.nas().requests();
    // Stops the test here, since back() on an empty container is undefined.
    ASSERT_FALSE(requests.empty());
    const PObject& last = requests.back().request;
    EXPECT_EQ(last["subaction"].asString(), "get_status");
    EXPECT_EQ(last["running_task_id"].asUInt64(), 31u);

    // The user's flag is set once: clear it, and a further 3 leaves it alone.
    data.setRecoveryCancel(false);
    m_env.nas().once("image_restore", NasBehaviour::Value(status(3)));
    EXPECT_EQ(runner.getRunningTaskResult(), 0);
    EXPECT_FALSE(data.isRecoveryCancel());
}

TEST_F(TaskStatusRunnerTest, RunPollsUntilStopped) {
    m_env.nas().on("image_restore", testbed::NasBehaviour::Value(status(1)));
    TaskStatusRunner runner(2);
    std::thread t([&]() { runner.run(); });
    // A second request shows that run() repeats its poll instead of asking once.
    ASSERT_TRUE(m_env.nas().waitForRequests(2, std::chrono::seconds(10)));
    runner.stop();
    // Once joined, run() has returned, so the checks below cannot race with it.
    t.join();
    EXPECT_FALSE(runner.isRunning());
    EXPECT_EQ(runner.getLastStatus(), 1);
}

}  // namespace
