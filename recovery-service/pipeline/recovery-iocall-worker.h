// The first stage of the image reader: pops blocks of queued requests from
// the kernel extension and sends each, admitted to the pipeline, to the merger.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pipeline/std/pipeline.h"

class RecoveryContext;

class RecoveryIOCallWorker : public PipelineWorker {
public:
    // As IOController::popRequests: 1 with a malloc'ed block (and its
    // length), 0 when nothing is queued, negative on failure.
    using Pop = std::function<int(char**, uint64_t*)>;

    // Without a pop the process's IOController is asked.
    explicit RecoveryIOCallWorker(const std::shared_ptr<RecoveryContext>& context, Pop pop = {});
    void run() override;

private:
    std::shared_ptr<RecoveryContext> m_context;
    Pop m_pop;
};
