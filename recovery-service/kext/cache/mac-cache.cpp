/*
 * Refuses a request without a buffer before any counter moves, so the totals cover only requests
 * that brought one, including those of zero length.
 */
#include "recovery-service/kext/cache/mac-cache.h"

#include "core/lib/log/logger.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

bool MacCache::countRequest(Stat& stat, uint64_t length, const void* buffer, const char* what) {
    if (buffer == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get %s for cache but buffer is null, please check usage", what);
        return false;
    }
    stat.total_count++;
    stat.total_length += length;
    return true;
}
