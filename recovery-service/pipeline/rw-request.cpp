/*
 * Releases a pipeline request with the malloc'ed memory it owns; null is ignored.
 */
#include "recovery-service/pipeline/rw-request.h"

#include <cstdlib>

void freeRWRequest(void* object) {
    auto* request = static_cast<RWRequest*>(object);
    if (!request) return;
    for (MergedRequest& m : request->merged)
        std::free(m.data);
    // The parsed records' data points into this block, so it is not freed separately.
    std::free(request->raw);
    delete request;
}
