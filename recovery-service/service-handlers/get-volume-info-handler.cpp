#include <json/json.h>

#include "core/lib/log/logger.h"
#include "lib/protocol/pstream/pstream.h"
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
    // Compact: the text travels as one string of the local protocol, which holds at most 65535 bytes.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string layout = Json::writeString(builder, diskLayoutToJson(manager.getDiskLayout()));
    if (layout.size() > PStream::kMaxStringLength) {
        // Sent anyway, the whole answer would be lost and the wizard left without one.
        TARV_LOG(ERROR, kComp, "Local layout of %zu bytes does not fit one answer (at most %zu)", layout.size(),
                 PStream::kMaxStringLength);
        response.clear();
        response["error"]["code"] = static_cast<uint64_t>(ClientError::kLayoutTooLarge);
        return -1;
    }
    response["local_layout_str"] = layout;
    return 0;
}
