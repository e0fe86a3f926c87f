/*
 * Polls the NAS for the running task's status until the runner is stopped, and raises the local
 * cancel flag when the task turns out to be cancelled there. The last status received is kept
 * between polls, so that a cancel is acted on when it first appears and not at each poll after it.
 */
#include "event-handlers/task-status-runner.h"

#include <chrono>
#include <functional>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/connection/nas-exchange.h"
#include "recovery-service/connection/server-requester.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
constexpr const char* kComp = "default_component";
}  // namespace

void TaskStatusRunner::run() {
    TARV_LOG(INFO, kComp, "TaskStatusRunner (%d)(%llu): start to run\n", getRunnerId(),
             static_cast<unsigned long long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    while (isRunning()) {
        // The result is ignored on purpose of the loop: a failed poll is simply tried again after
        // the pause.
        getRunningTaskResult();
        sleepFor(1);
    }
    TARV_LOG(INFO, kComp, "TaskStatusRunner stop to run\n");
}

int TaskStatusRunner::getRunningTaskResult() {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    PObject request;
    request["action"] = "image_restore";
    request["subaction"] = "get_status";
    request["running_task_id"] = data.getRunningTaskId();
    PObject reply;
    // The running task is the restore's: asked under the account it started with.
    ServerRequester requester;
    requester.setTimeout(10);
    requester.useRestoreAccount();
    const NasResult result = NasResult::read(requester.requestServer(request, reply, true), reply);
    if (result.transportFailed()) {
        return -1;
    }
    if (result.refused) {
        TARV_LOG(ERROR, kComp, "get task failed (%d: '%s')\n", result.nas_code, result.reason.c_str());
        return -1;
    }
    // Checked before the conversion below; a reply without an integer status leaves the last known
    // status as it was.
    if (!reply.hasMember("status") || !reply["status"].isInteger()) {
        TARV_LOG(DEBUG, kComp, "invalid format (withoud status field)\n");
        return -1;
    }
    const int status = reply["status"].asInt32();
    // Only the change to cancelled counts: statuses 1, 3, 3 set the flag once. The new status must
    // therefore be stored after this test.
    if (status == kStatusCancelled && m_last_status.load() != kStatusCancelled) {
        TARV_LOG(ERROR, kComp, "Cancel task from server\n");
        data.setRecoveryCancel(true);
    }
    m_last_status.store(status);
    return 0;
}
