// The second stage of the image reader: parses the packed request records of
// a block and joins adjacent writes of one device into one unit of work;
// every read stays a unit of its own. Requests of a disk this process does
// not own are dropped (logged once per disk) and that disk is removed, so its
// readers get an error instead of waiting for an answer nobody sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "pipeline/std/pipeline.h"
#include "recovery-service/pipeline/rw-request.h"

class RecoveryContext;

class RecoveryAnalyzeWorker : public PipelineWorker {
public:
    // The size of a device: as IOController::getImageSize, negative for an unknown id.
    using ImageSizeLookup = std::function<int(int, uint64_t&)>;
    // Removes a device nobody here serves: as IOController::removeUntrackedDevice.
    using UntrackedRemover = std::function<int(int)>;
    // Without them the process's IOController is asked.
    explicit RecoveryAnalyzeWorker(const std::shared_ptr<RecoveryContext>& context, ImageSizeLookup imageSize = {},
                                   UntrackedRemover removeUntracked = {});
    void run() override;

    // 0, or -1 when a record is cut by the block's end (records before it are kept).
    int analyzeRequests(RWRequest* request, std::vector<Request>& requests);
    int mergeRequests(RWRequest* request, std::vector<Request>& requests);
    int contiRequestToMergedRequest(const std::vector<Request>& run, MergedRequest& merged);

private:
    bool ownsDevice(int id);

    std::shared_ptr<RecoveryContext> m_context;
    ImageSizeLookup m_image_size;
    UntrackedRemover m_remove_untracked;
    std::set<int> m_foreign_devices;  // already logged and removed
};
