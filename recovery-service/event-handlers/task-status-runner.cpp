#include "event-handlers/task-status-runner.h"

#include <chrono>
#include <functional>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/connection/nas-exchange.h"
#include "recovery-service/connection/server-requester.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
constexpr const char *kComp = "default_component";
constexpr const char *kSrc = "task-status-runner";
}  // namespace

void TaskStatusRunner::run()
{
    Logger::LogMsg(Logger::INFO, kComp, "[INFO] %s (%d): TaskStatusRunner (%d)(%llu): start to run\n", kSrc, __LINE__,
                   getRunnerId(),
                   static_cast<unsigned long long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    while (isRunning()) {
        getRunningTaskResult();
        sleepFor(1);
    }
    Logger::LogMsg(Logger::INFO, kComp, "[INFO] %s (%d): TaskStatusRunner stop to run\n", kSrc, __LINE__);
}

int TaskStatusRunner::getRunningTaskResult()
{
    RecoveryDataManager &data = RecoveryDataManager::getInstance();
    PObject request;
    request["action"] = "image_restore";
    request["subaction"] = "get_status";
    request["running_task_id"] = data.getRunningTaskId();
    PObject reply;
    const NasResult result = NasResult::read(requestServer(request, reply, true, 10, ""), reply);
    if (result.transportFailed()) {
        return -1;
    }
    if (result.refused) {
        Logger::LogMsg(Logger::ERROR, kComp, "[ERROR] %s (%d): get task failed (%d: '%s')\n", kSrc, __LINE__,
                       result.nas_code, result.reason.c_str());
        return -1;
    }
    if (!reply.hasMember("status") || !reply["status"].isInteger()) {
        Logger::LogMsg(Logger::DEBUG, kComp, "[DEBUG] %s (%d): invalid format (withoud status field)\n", kSrc,
                       __LINE__);
        return -1;
    }
    const int status = reply["status"].asInt32();
    if (status == kStatusCancelled && m_last_status.load() != kStatusCancelled) {
        Logger::LogMsg(Logger::ERROR, kComp, "[ERROR] %s (%d): Cancel task from server\n", kSrc, __LINE__);
        data.setRecoveryCancel(true);
    }
    m_last_status.store(status);
    return 0;
}
