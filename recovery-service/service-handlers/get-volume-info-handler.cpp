#include <json/json.h>

#include "core/lib/log/logger.h"
#include "recovery-service/platform/volume-info-manager.h"
#include "service-handlers/service-handlers.h"
#include "shared-struct/client_error_type.h"
#include "shared-struct/platform/mac/disk-layout.h"

namespace {
constexpr const char *kComp = "recovery_service_handler";
constexpr const char *kSrc = "get-volume-info-handler";
}  // namespace

int ServiceGetVolumeInfoHandler::handle(const PObject & /*request*/, PObject &response)
{
    Logger::LogMsg(Logger::INFO, kComp, "[INFO] %s (%d): ServiceGetVolumeInfoHandler", kSrc, __LINE__);
    VolumeInfoManager manager;
    if (manager.initialize() < 0) {
        Logger::LogMsg(Logger::ERROR, kComp, "[ERROR] %s (%d): Cannot initialize VolumeInfoManager", kSrc, __LINE__);
        response.clear();
        response["error"]["code"] = static_cast<uint64_t>(ClientError::kInternal);
        return -1;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    response["local_layout_str"] = Json::writeString(builder, diskLayoutToJson(manager.getDiskLayout()));
    return 0;
}
