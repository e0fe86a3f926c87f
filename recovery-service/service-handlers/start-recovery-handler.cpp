#include <exception>
#include <string>

#include "core/lib/log/logger.h"
#include "lib/connection/nas-exchange.h"
#include "recovery-service/connection/restore-account.h"
#include "recovery-service/connection/server-requester.h"
#include "recovery-service/recovery-worker.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "service-handlers/service-handlers.h"
#include "shared-struct/client_error_type.h"
#include "shared-struct/platform/mac/mapping-info.h"

namespace {
constexpr const char* kComp = "recovery_service_handler";
constexpr int kTimeout = 10;
}  // namespace

PObject ServiceStartRecoveryHandler::buildImageRestoreRequest(const PObject& request, const MappingInfo& plan) {
    PObject nas;
    nas["action"] = "image_restore";
    nas["device_id"] = request["device_id"].asUInt64();
    nas["task_id"] = request["task_id"].asUInt64();
    nas["version_id"] = request["version_id"].asUInt64();
    nas["restore_mode"] = request["restore_mode"].asUInt64();
    PObject partitions;
    for (const auto& [vg, target] : plan.asr_vgs) {
        PObject entry;
        entry["alias_name"] = vg.getSystemAliasName();
        partitions.asArray().push_back(entry);
    }
    for (const auto& [volume, target] : plan.asr_volumes) {
        PObject entry;
        entry["alias_name"] = volume.alias_name;
        partitions.asArray().push_back(entry);
    }
    nas["mac_restore_partitions"] = partitions;  // null when the plan lists nothing
    if (plan.restore_system) {
        nas["migration_assistant"] = true;
        nas["mac_system_volume_name"] = plan.system_vg.getSystemAliasName();
    }
    return nas;
}

int ServiceStartRecoveryHandler::requestRunningTask(const PObject& request, const MappingInfo& plan) {
    PObject nas = buildImageRestoreRequest(request, plan);
    TARV_LOG(INFO, kComp, "Request running task: '%s'", nas.toString().c_str());
    PObject reply;
    const NasResult result = NasResult::read(requestServer(nas, reply, true, kTimeout, ""), reply);
    if (result.transportFailed()) {
        TARV_LOG(ERROR, kComp, "Disconnect when request running task: %s", nas.toString().c_str());
        return ClientError::toClientError(result.protocolCode());
    }
    if (result.refused) {
        TARV_LOG(ERROR, kComp, "Protocol error (%d: '%s')\n", result.nas_code, result.reason.c_str());
        return ClientError::toClientError(result.protocolCode());
    }
    const uint64_t taskId = reply["running_task_id"].asUInt64();
    if (taskId == 0) {
        TARV_LOG(ERROR, kComp, "NAS answered without a running task id: '%s'", reply.toString().c_str());
        return ClientError::kInternal;
    }
    RecoveryDataManager::getInstance().setRunningTaskId(taskId);
    return 1;
}

int ServiceStartRecoveryHandler::handle(const PObject& request, PObject& response) {
    TARV_LOG(INFO, kComp, "StartRecoveryHandler: '%s'", request.toString().c_str());
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    RecoveryWorker* worker = RecoveryWorker::getInstance();

    // One restore at a time: resetting the shared state under a running
    // restore would corrupt it.
    if (data.getRecovering() || worker->isBusy()) {
        TARV_LOG(ERROR, kComp, "a restore is already running, request refused");
        response.clear();
        response["error_code"] = ClientError::kInternal;
        return -1;
    }
    // A plan that does not parse is refused before the NAS is contacted.
    MappingInfo plan;
    bool readable = false;
    try {
        if (request["mapping_info"].isString()) {
            // The plan's reader logs why a text cannot be read.
            readable = plan.fromString(request["mapping_info"].asString());
        } else {
            TARV_LOG(ERROR, kComp, "mapping_info is missing or not a string, request refused");
        }
    } catch (const std::exception& e) {
        // A value the JSON library cannot convert must not end the daemon.
        TARV_LOG(ERROR, kComp, "mapping_info cannot be read (%s), request refused", e.what());
        readable = false;
    }
    if (!readable) {
        response.clear();
        response["error_code"] = ClientError::kInternal;
        return -1;
    }
    // The plan is the wizard's, untrusted: it is checked against this Mac
    // before the NAS opens a task for it (the restore checks it once more).
    std::string why;
    if (!checkPlanOnThisMac(plan, why)) {
        TARV_LOG(ERROR, kComp, "Restore plan refused: %s", why.c_str());
        response.clear();
        response["error_code"] = ClientError::kInternal;
        // The wizard shows it under the code's text, so the user sees what was refused.
        response["error"]["reason"] = why;
        return -1;
    }

    data.resetRestoreData();
    data.setVolumeMappingInfo(plan);
    const int r = requestRunningTask(request, plan);
    if (r == 1) {
        // The task is open on this account's NAS: the restore keeps the account to its end.
        RestoreAccount::getInstance().take();
        data.setEncryptedTransfer(request["encrypt"].asBool());
        data.setRecovering(true);
        worker->openRestore();
        worker->addJob([worker]() { worker->restore(); });
        response.clear();
        return 0;
    }
    TARV_LOG(ERROR, kComp, "reqestRunningTask error");
    response.clear();
    response["error_code"] = r;
    return -1;
}
