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
#include "testbed/nas/test-certs.h"

namespace {

class TaskStatusRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/srt.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(certs_.generate(dir_));
        testbed::SimNas::Options options;
        options.cert_path = certs_.localhost.cert_path;
        options.key_path = certs_.localhost.key_path;
        nas_ = std::make_unique<testbed::SimNas>(options);
        ASSERT_EQ(nas_->start(), 0);
        ConnectionInfo info;
        info.server_name = "127.0.0.1";
        info.server_ip = "127.0.0.1";
        info.server_port = nas_->port();
        info.username = "admin";
        info.password = "pw";
        info.ssl_allow_untrust = true;
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        RecoveryDataManager::getInstance().resetRestoreData();
        RecoveryDataManager::getInstance().setRunningTaskId(31);
    }
    void TearDown() override
    {
        ConnectionManager::getInstance().clearConnectionInfo();
        nas_->stop();
        RecoveryDataManager::getInstance().resetRestoreData();
        std::filesystem::remove_all(dir_);
    }
    static PObject status(int s)
    {
        PObject answer;
        answer["status"] = s;
        return answer;
    }

    std::string dir_;
    testbed::TestCertificates certs_;
    std::unique_ptr<testbed::SimNas> nas_;
};

TEST_F(TaskStatusRunnerTest, AnswersTable)
{
    using testbed::NasBehaviour;
    RecoveryDataManager &data = RecoveryDataManager::getInstance();
    TaskStatusRunner runner(1);
    struct Step {
        NasBehaviour answer;
        int result;
        bool cancelled;
        int lastStatus;
    };
    PObject noStatus;
    noStatus["other"] = 1;
    const std::vector<Step> steps = {
        {NasBehaviour::Value(status(1)), 0, false, 1},
        {NasBehaviour::Error(-11, "gone"), -1, false, 1},
        {NasBehaviour::Value(noStatus), -1, false, 1},
        {NasBehaviour::Value(status(3)), 0, true, 3},
        {NasBehaviour::Value(status(3)), 0, true, 3},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        nas_->once("image_restore", steps[i].answer);
        EXPECT_EQ(runner.getRunningTaskResult(), steps[i].result) << "step " << i;
        EXPECT_EQ(data.isRecoveryCancel(), steps[i].cancelled) << "step " << i;
        EXPECT_EQ(runner.getLastStatus(), steps[i].lastStatus) << "step " << i;
    }
    const auto requests = nas_->requests();
    ASSERT_FALSE(requests.empty());
    const PObject &last = requests.back().request;
    EXPECT_EQ(last["subaction"].asString(), "get_status");
    EXPECT_EQ(last["running_task_id"].asUInt64(), 31u);

    // The user's flag is set once: clear it, and a further 3 leaves it alone.
    data.setRecoveryCancel(false);
    nas_->once("image_restore", NasBehaviour::Value(status(3)));
    EXPECT_EQ(runner.getRunningTaskResult(), 0);
    EXPECT_FALSE(data.isRecoveryCancel());
}

TEST_F(TaskStatusRunnerTest, RunPollsUntilStopped)
{
    nas_->on("image_restore", testbed::NasBehaviour::Value(status(1)));
    TaskStatusRunner runner(2);
    std::thread t([&]() { runner.run(); });
    ASSERT_TRUE(nas_->waitForRequests(2, std::chrono::seconds(10)));
    runner.stop();
    t.join();
    EXPECT_FALSE(runner.isRunning());
    EXPECT_EQ(runner.getLastStatus(), 1);
}

}  // namespace
