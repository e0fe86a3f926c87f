// "list_device_task" and "list_task_version": forwarded to the NAS with the
// signed-in account; the NAS's answer goes back unchanged.
#include "core/lib/log/logger.h"
#include "lib/connection/nas-exchange.h"
#include "recovery-service/connection/server-requester.h"
#include "service-handlers/service-handlers.h"

namespace {
constexpr const char* kComp = "recovery_service_handler";
constexpr int kTimeout = 10;

// Only logs; it changes neither the reply nor what the handlers return. ret and reply are read
// together, so a request that failed in transport is told apart from one the NAS refused.
void logOutcome(const char* action, int ret, const PObject& nasRequest, const PObject& reply) {
    const NasResult result = NasResult::read(ret, reply);
    if (result.transportFailed()) {
        TARV_LOG(ERROR, kComp, "Failed to request '%s'\n", nasRequest.toString().c_str());
    } else if (result.refused) {
        TARV_LOG(ERROR, kComp, "%s failed (%d: '%s')\n", action, result.nas_code, result.reason.c_str());
    }
}
}  // namespace

int ServiceListDeviceTaskHandler::handle(const PObject& request, PObject& response) {
    TARV_LOG(INFO, kComp, "ListDeviceTaskHandler: '%s'", request.toString().c_str());
    PObject nasRequest;
    nasRequest["action"] = "list_device_task";
    // response is passed as the reply itself, so the caller receives a refusal as the NAS worded
    // it.
    int ret = requestServer(nasRequest, response, true, kTimeout, "");
    logOutcome("list_device_task", ret, nasRequest, response);
    // 0 even when the request failed: the dispatcher then logs no warning of its own, and the
    // caller must look into the response for the outcome.
    return 0;
}

int ServiceListTaskVersionHandler::handle(const PObject& request, PObject& response) {
    PObject nasRequest;
    nasRequest["action"] = "list_task_version";
    nasRequest["task_id"] = request["task_id"].asUInt64();
    nasRequest["device_id"] = request["device_id"].asUInt64();
    nasRequest["lang"] = request["lang"].asString();
    nasRequest["with_mac_apfs_only"] = true;
    // Forwarded only if given, so the NAS gets no empty filter from a caller that sent none.
    if (request.hasMember("filter")) {
        nasRequest["filter"] = request["filter"];
    }
    int ret = requestServer(nasRequest, response, true, kTimeout, "");
    logOutcome("list_task_version", ret, nasRequest, response);
    return 0;
}
