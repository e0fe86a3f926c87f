/*
 * Polls the kernel extension until the pipeline aborts or a pop fails. Each popped block is
 * wrapped in an RWRequest, which must be admitted by requestNewObject() before handoverObject()
 * passes it on. A failed pop fails the stage, while an empty one is just tried again.
 */
#include "recovery-service/pipeline/recovery-iocall-worker.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/pipeline/rw-request.h"
#include "recovery-service/pipeline/stage-result.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComponent = "recovery_worker";
}

RecoveryIOCallWorker::RecoveryIOCallWorker(const std::shared_ptr<RecoveryContext>& context, Pop pop)
    : m_context(context), m_pop(std::move(pop)) {
    if (!m_pop)
        m_pop = [](char** block, uint64_t* length) { return IOController::getInstance()->popRequests(block, length); };
}

void RecoveryIOCallWorker::run() {
    TARV_LOG(INFO, kComponent, "RecoveryIOCallWorker: start to run");
    uint64_t spent = 0;
    while (!manager()->isAbort()) {
        const auto t0 = std::chrono::steady_clock::now();
        char* block = nullptr;
        uint64_t length = 0;
        const int result = m_pop(&block, &length);
        if (result < 0) {
            TARV_LOG(ERROR, kComponent, "pop request from kext failed");
            failStage(m_context, Outcome::Error, ClientError::kInternal);
            break;
        }
        // Taken before admission, which can wait while the pipeline is full, so that the total
        // counts the pop alone. Empty pops and requests that were not admitted add nothing to it.
        const auto t1 = std::chrono::steady_clock::now();
        if (result > 0) {
            auto* request = new RWRequest;
            request->raw = block;
            request->raw_length = length;
            // Given up (the pipeline was aborted while full): the manager has freed it.
            if (!manager()->requestNewObject(request, freeRWRequest)) continue;
            handoverObject(request);
            spent += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        } else {
            // Nothing queued: a pause of about 1 ms keeps the polling from occupying a core, at
            // the cost of a short delay for the next request.
            usleep(1000);
        }
    }
    TARV_LOG(INFO, kComponent, "RecoveryIOCallWorker: %llu", (unsigned long long)spent);
    TARV_LOG(INFO, kComponent, "RecoveryIOCallWorker: stop");
}
