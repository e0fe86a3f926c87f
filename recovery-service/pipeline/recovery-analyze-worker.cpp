/*
 * Turns each raw block of kernel requests into the units of work that the read stage plans from.
 * For every block, run() has analyzeRequests() list the records, then mergeRequests() drops those
 * of unknown devices and groups the rest, in order, into runs that contiRequestToMergedRequest()
 * turns into one MergedRequest each. Parsed writes point into the raw block until that last step
 * copies them out, so the block must stay alive through both calls. A failure in either fails the
 * stage and ends the loop.
 */
#include "recovery-service/pipeline/recovery-analyze-worker.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "StowmereKextV2/UserClientShared.h"
#include "core/lib/log/logger.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/kext/kext-records.h"
#include "recovery-service/pipeline/stage-result.h"
#include "recovery-service/state/recovery-context.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComponent = "recovery_worker";
// A block of the usual size is searched up to here so a header never passes its first 4 MiB.
constexpr uint64_t kDefaultBound = 0x3FFFE5;
constexpr uint64_t kDefaultBlock = 0x400000;
}  // namespace

RecoveryAnalyzeWorker::RecoveryAnalyzeWorker(const std::shared_ptr<RecoveryContext>& context, ImageSizeLookup imageSize,
                                             UntrackedRemover removeUntracked)
    : m_context(context), m_image_size(std::move(imageSize)), m_remove_untracked(std::move(removeUntracked)) {
    if (!m_image_size)
        m_image_size = [](int id, uint64_t& size) {
            IOController* controller = IOController::getInstance();
            // Not tracked: dropped by the caller, without an error line per request.
            return controller->isTrackedDevice(id) ? controller->getImageSize(id, size) : -1;
        };
    if (!m_remove_untracked)
        m_remove_untracked = [](int id) { return IOController::getInstance()->removeUntrackedDevice(id); };
}

int RecoveryAnalyzeWorker::analyzeRequests(RWRequest* request, std::vector<Request>& requests) {
    // A request without a block yields no records and counts as success.
    if (!request || !request->raw) return 0;
    // A length of 0 stands for the usual 4 MiB block, whose search bound lies 0x400000 - 0x3FFFE5
    // = 27 bytes before its end. A block of another size, say 8192 bytes, is searched up to its
    // full size.
    const uint64_t size = request->raw_length ? request->raw_length : kDefaultBlock;
    KextRequestReader reader(request->raw, size, size == kDefaultBlock ? kDefaultBound : size);
    KextRequestRecord record;
    for (;;) {
        // Taken before next() moves on, so that the error lines give the place where the failing
        // step began.
        const uint64_t at = reader.position();
        switch (reader.next(record)) {
            case KextRequestReader::End:
                return 0;
            case KextRequestReader::Cut:
                TARV_LOG(ERROR, kComponent, "request record at %llu cut by the block's end (%llu bytes)",
                         (unsigned long long)at, (unsigned long long)size);
                return -1;
            case KextRequestReader::Overrun:
                // A write's data must lie inside the block, or it would be read past its end.
                TARV_LOG(ERROR, kComponent, "write record at %llu claims %llu bytes past the block's end",
                         (unsigned long long)at, (unsigned long long)record.length);
                return -1;
            case KextRequestReader::Record:
                break;
        }
        Request r;
        r.device_id = record.device_id;
        r.request_id = record.request_id;
        r.type = record.type;
        r.offset = record.offset;
        r.length = record.length;
        // Still the block's own bytes, not a copy. The cast just fits the field's type; this stage
        // does not write through it.
        r.data = const_cast<char*>(record.data);
        requests.push_back(r);
    }
}

// The run must not be empty, since front() is taken unchecked. The unit carries the first
// request's ids and offset with the summed length: writes of 4096 bytes at 0 and 8192 at 4096 give
// one of 12288 at 0, the second copied in at byte 4096.
int RecoveryAnalyzeWorker::contiRequestToMergedRequest(const std::vector<Request>& run, MergedRequest& merged) {
    const Request& first = run.front();
    merged.device_id = int32_t(first.device_id);
    merged.type = int32_t(first.type);
    merged.request_id = int32_t(first.request_id);
    merged.offset = first.offset;
    merged.length = 0;
    merged.data = nullptr;
    for (const Request& r : run)
        merged.length += r.length;
    if (first.type == kStowmereRequestRead) {
        uint64_t size = 0;
        // The size itself is not used: the lookup checks that the device is still known. A read
        // then leaves with null data, as it has no bytes to carry yet.
        if (m_image_size(int(first.device_id), size) < 0) {
            TARV_LOG(ERROR, kComponent, "cannot get image size in device id %d", int(first.device_id));
            return -1;
        }
        return 0;
    }
    // At least one byte, since malloc(0) may return null and an empty write would then look like a
    // failed allocation.
    merged.data = static_cast<char*>(std::malloc(merged.length ? merged.length : 1));
    if (!merged.data) {
        TARV_LOG(ERROR, kComponent, "malloc buffer size %llu failed", (unsigned long long)merged.length);
        return -1;
    }
    uint64_t at = 0;
    for (const Request& r : run) {
        if (r.length) std::memcpy(merged.data + at, r.data, r.length);
        at += r.length;
    }
    return 0;
}

bool RecoveryAnalyzeWorker::ownsDevice(int id) {
    uint64_t size = 0;
    // Asked before the set is consulted, so a device that becomes known later is served even if
    // its id was dropped before.
    if (m_image_size(id, size) >= 0) return true;
    // An id already in the set is dropped without another log line or removal.
    if (!m_foreign_devices.insert(id).second) return false;
    TARV_LOG(WARNING, kComponent, "drop requests of device id %d, which this process does not own", id);
    // Its reader waits in the kernel until the disk goes: removed, it gets an error at once.
    if (m_remove_untracked(id) < 0) m_foreign_devices.erase(id);  // tried again with its next request
    return false;
}

int RecoveryAnalyzeWorker::mergeRequests(RWRequest* request, std::vector<Request>& requests) {
    std::vector<Request> run;
    auto flush = [&]() -> bool {
        MergedRequest m;
        if (contiRequestToMergedRequest(run, m) < 0) {
            std::free(m.data);
            TARV_LOG(ERROR, kComponent, "merge request failed");
            return false;
        }
        request->merged.push_back(m);
        run.clear();
        return true;
    };
    for (const Request& r : requests) {
        // Another process's disk (left by a daemon that died, or kept while another
        // client held the extension) must not fail this image: its requests are dropped.
        if (!ownsDevice(int(r.device_id))) continue;
        if (!run.empty()) {
            const Request& last = run.back();
            // Same device, both writes, and neither gap nor overlap: after a write of [0, 4096),
            // one at 4096 joins, while one at 8192 or 2048 starts a new run. A read fails the
            // test, so it is flushed alone. Dropped requests never enter the run, so writes on
            // either side of one can still join.
            const bool joins = r.device_id == last.device_id && r.type == last.type &&
                               r.type == kStowmereRequestWrite && last.offset + last.length == r.offset;
            if (!joins && !flush()) return -1;
        }
        run.push_back(r);
    }
    // The loop flushes a run when the next request does not join it, so the last run is still open
    // here. If all requests were dropped there is none.
    if (!run.empty() && !flush()) return -1;
    return 0;
}

void RecoveryAnalyzeWorker::run() {
    TARV_LOG(INFO, kComponent, "RecoveryAnalyzeWorker: start to run");
    uint64_t spent = 0;
    for (;;) {
        if (manager()->isAbort() || noMoreIncomingObject()) break;
        auto* request = static_cast<RWRequest*>(queue().pop(5));
        // Nothing came: abort and end of input are checked again before the next wait.
        if (!request) continue;
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<Request> requests;
        if (analyzeRequests(request, requests) < 0 || mergeRequests(request, requests) < 0) {
            TARV_LOG(ERROR, kComponent, "Merge request failed");
            failStage(m_context, Outcome::Error, ClientError::kInternal);
            break;
        }
        // Nanoseconds of parsing and merging; the wait in pop() and the handover are left out.
        spent += uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
        // A request left without units is handed over too, and RecoveryRwWorker passes it on
        // unanswered.
        handoverObject(request);
    }
    TARV_LOG(INFO, kComponent, "RecoveryAnalyzeWorker: %llu", (unsigned long long)spent);
    TARV_LOG(INFO, kComponent, "RecoveryAnalyzeWorker: stop");
}
