#include <json/json.h>

#include "core/lib/log/logger.h"
#include "recovery-service/platform/volume-info-manager.h"
#include "service-handlers/service-handlers.h"
#include "shared-struct/client_error_type.h"
#include "shared-struct/platform/mac/disk-layout.h"

namespace {
constexpr const char* kComp = "recovery_service_handler";
}  // namespace

int ServiceGetVolumeInfoHandler::handle(const PObject& /*request*/, PObject& response) {
    TARV_LOG(INFO, kComp, "ServiceGetVolumeInfoHandler");
    VolumeInfoManager manager;
    if (manager.initialize() < 0) {
        TARV_LOG(ERROR, kComp, "Cannot initialize VolumeInfoManager");
        response.clear();
        response["error"]["code"] = static_cast<uint64_t>(ClientError::kInternal);
        return -1;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    response["local_layout_str"] = Json::writeString(builder, diskLayoutToJson(manager.getDiskLayout()));
    return 0;
}
