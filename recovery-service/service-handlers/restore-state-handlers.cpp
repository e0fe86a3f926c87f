// The handlers that read or change the shared restore state.
#include <json/json.h>

#include <cmath>

#include "core/lib/log/logger.h"
#include "recovery-service/recovery-worker.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "service-handlers/service-handlers.h"
#include "shared-struct/client_error_type.h"

namespace {
// The progress document as a PObject. Fractional numbers (the average
// "total_progress") become the nearest integer instead of ending the copy.
PObject jsonToPObject(const Json::Value& v) {
    switch (v.type()) {
        case Json::intValue:
            return PObject(v.asInt64());
        case Json::uintValue:
            return PObject(v.asUInt64());
        case Json::realValue: {
            const double d = v.asDouble();
            // NaN, infinities, zero and negative fractions all become 0, because the result below
            // is an unsigned integer.
            if (!std::isfinite(d) || d <= 0) {
                return PObject(0);
            }
            if (d >= 1.8e19) {
                return PObject(UINT64_MAX);
            }
            // 42.4 becomes 42 and 42.5 becomes 43, since llround rounds halves away from zero.
            return PObject(static_cast<uint64_t>(std::llround(d)));
        }
        case Json::stringValue:
            return PObject(v.asString());
        case Json::booleanValue:
            return PObject(v.asBool());
        case Json::arrayValue: {
            PObject::array_type out;
            for (const Json::Value& item : v) {
                out.push_back(jsonToPObject(item));
            }
            return PObject(std::move(out));
        }
        case Json::objectValue: {
            PObject::map_type out;
            for (const std::string& key : v.getMemberNames()) {
                out[key] = jsonToPObject(v[key]);
            }
            return PObject(std::move(out));
        }
        // A JSON null ends up here and becomes a default PObject.
        default:
            return PObject();
    }
}
}  // namespace

int ServiceGetRecoveryStatusHandler::handle(const PObject& /*request*/, PObject& response) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    const Json::Value progress = data.getRestoreProgress();
    // The assignment replaces the whole response, so recovering, restore_status and error must be
    // added after it. Without a progress object those are all this handler adds.
    if (progress.isObject()) {
        response = jsonToPObject(progress);
    }
    response["recovering"] = data.getRecovering();
    const PObject result = data.getRestoreResult();
    // The type test comes before asString, so a status of another type is left out rather than
    // converted.
    if (result.hasMember("restore_status") && result["restore_status"].isString()) {
        response["restore_status"] = result["restore_status"].asString();
    }
    if (result.hasMember("error")) {
        response["error"] = result["error"];
    }
    return 0;
}

int ServiceCancelRecoveryHandler::handle(const PObject& /*request*/, PObject& response) {
    response.clear();
    // A late cancel must not rewrite the result of a restore that has ended.
    if (!RecoveryWorker::getInstance()->cancelOpenRestore()) {
        TARV_LOG(INFO, "recovery_service_handler", "recovery_cancel ignored: no restore is running");
    }
    // Success either way: a cancel with nothing to cancel is not an error for the caller.
    return 0;
}

int StartMigrateAsstHandler::handle(const PObject& /*request*/, PObject& response) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // Read once, so the flag set below and the ready value in the answer agree.
    const bool ready = data.isMigrateMountReady();
    if (ready) {
        data.setMigrateUIReady(true);
    }
    // 1 is the answer while a system recovery is under way. Otherwise the code of the stored
    // result replaces it, so a result without an error gives 0 and a failed one gives its own
    // code.
    int64_t code = 1;
    if (!data.getSystemRecovering()) {
        const PObject result = data.getRestoreResult();
        code = result["error"]["code"].asInt64();  // 0 when absent
    }
    response["error"] = code;
    response["ready"] = ready;
    return 0;
}
