// "list_device_task" and "list_task_version": forwarded to the NAS with the
// signed-in account; the NAS's answer goes back unchanged.
#include "core/lib/log/logger.h"
#include "lib/connection/nas-exchange.h"
#include "recovery-service/connection/server-requester.h"
#include "service-handlers/service-handlers.h"

namespace {
constexpr const char *kComp = "recovery_service_handler";
constexpr int kTimeout = 10;

void logOutcome(const char *src, int line, const char *action, int ret, const PObject &nasRequest,
                const PObject &reply)
{
    const NasResult result = NasResult::read(ret, reply);
    if (result.transportFailed()) {
        Logger::LogMsg(Logger::ERROR, kComp, "[ERROR] %s (%d): Failed to request '%s'\n", src, line,
                       nasRequest.toString().c_str());
    } else if (result.refused) {
        Logger::LogMsg(Logger::ERROR, kComp, "[ERROR] %s (%d): %s failed (%d: '%s')\n", src, line, action,
                       result.nas_code, result.reason.c_str());
    }
}
}  // namespace

int ServiceListDeviceTaskHandler::handle(const PObject &request, PObject &response)
{
    constexpr const char *kSrc = "list-device-task-handler";
    Logger::LogMsg(Logger::INFO, kComp, "[INFO] %s (%d): ListDeviceTaskHandler: '%s'", kSrc, __LINE__,
                   request.toString().c_str());
    PObject nasRequest;
    nasRequest["action"] = "list_device_task";
    int ret = requestServer(nasRequest, response, true, kTimeout, "");
    logOutcome(kSrc, __LINE__, "list_device_task", ret, nasRequest, response);
    return 0;
}

int ServiceListTaskVersionHandler::handle(const PObject &request, PObject &response)
{
    constexpr const char *kSrc = "list-task-version-handler";
    PObject nasRequest;
    nasRequest["action"] = "list_task_version";
    nasRequest["task_id"] = request["task_id"].asUInt64();
    nasRequest["device_id"] = request["device_id"].asUInt64();
    nasRequest["lang"] = request["lang"].asString();
    nasRequest["with_mac_apfs_only"] = true;
    if (request.hasMember("filter")) {
        nasRequest["filter"] = request["filter"];
    }
    int ret = requestServer(nasRequest, response, true, kTimeout, "");
    logOutcome(kSrc, __LINE__, "list_task_version", ret, nasRequest, response);
    return 0;
}
