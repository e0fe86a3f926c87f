// RWRequest: one block of kernel-extension requests travelling through the
// image reader pipeline, with its parsed records and merged units of work.
#pragma once

#include <cstdint>
#include <vector>

// One parsed request record; data points into the raw block (writes only).
struct Request {
    uint32_t device_id = 0;
    uint32_t request_id = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    const char* data = nullptr;
};

// One unit of work for the server read stage; a write run owns its
// malloc'ed data, freed by freeRWRequest.
struct MergedRequest {
    int32_t device_id = 0;
    int32_t type = 0;
    int32_t request_id = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    char* data = nullptr;
};

struct RWRequest {
    char* raw = nullptr;      // malloc'ed by the kernel-extension connection
    uint64_t raw_length = 0;  // bytes of raw that the connection filled or allocated
    std::vector<Request> requests;
    std::vector<MergedRequest> merged;
};

// The pipeline deleter: merged data, the raw block, then the request itself.
void freeRWRequest(void* object);
