#include "recovery-service/pipeline/recovery-rw-worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <json/json.h>

#include "StowmereKextV2/UserClientShared.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection-manager.h"
#include "lib/paths.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/kext/kext-records.h"
#include "recovery-service/pipeline/stage-result.h"
#include "recovery-service/prefetch/used-ranges.h"
#include "recovery-service/platform/volume-info-manager.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/prefetch-switch.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComponent = "recovery_worker";
constexpr int kInitialStatus = 5;
constexpr int kTaskAborted = 3;
constexpr int kInternalError = 0x6000;
constexpr int kCancelledByNas = 0x2001;
constexpr uint64_t kAnswerHeader = kStowmereReadAnswerHeaderSize;

time_t now() { return time(nullptr); }
}  // namespace

static_assert(RecentAnswers::kMaxLength == RecoveryRwWorker::kWidenedLength, "a widened answer is remembered whole");

RecoveryRwWorker::RecoveryRwWorker(const std::shared_ptr<RecoveryContext>& context, fieldkeep::Barrier* barrier,
                                   AnswerSink answer)
    : m_context(context), m_answer(std::move(answer)) {
    if (!m_answer)
        m_answer = [](int id, char* record, uint64_t length) {
            return IOController::getInstance()->setReadResponse(id, record, length);
        };
    m_prefetcher.setContext(m_context);
    m_stream.onRefusal([this](int code, const PObject& reply) { return refused(code, reply); });
    // The prefetch volume is made only when it will be used: prefetching on
    // and no cancel or stop pending. Made here, before the image's disk exists.
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    if (isPrefetchEnabled() && !data.isRecoveryCancel() && !data.isServiceAbort()) {
        std::string container;
        preparePrefetchTarget(m_sparse_path, container, m_volume_uuid);
        m_prefetcher.init(0, containerSizeToDiskSize(m_context->getSourceContainerSize()), m_context->getImageName(),
                          m_sparse_path, container);
    }
    m_prefetcher.setBarrier(barrier);
}

RecoveryRwWorker::~RecoveryRwWorker() {
    stopPrefetcher();
    if (!m_volume_uuid.empty()) {
        CmdRunner runner;
        if (runner.deleteAPFSVolumeFromUuid(m_volume_uuid) != 0)
            TARV_LOG(ERROR, kComponent, "Delete prefetch volume '%s' failed", m_volume_uuid.c_str());
    }
}

bool RecoveryRwWorker::prefetchEnabled() {
    if (!isPrefetchEnabled()) return false;
    if (m_sparse_path.empty()) {
        TARV_LOG(WARNING, kComponent, "no prefetch volume: every read goes to the NAS");
        return false;
    }
    return true;
}

void RecoveryRwWorker::startPrefetcher() {
    m_prefetch_thread = std::thread([this] { m_prefetcher.run(); });
}

void RecoveryRwWorker::stopPrefetcher() {
    m_prefetcher.halt();
    if (m_prefetch_thread.joinable()) m_prefetch_thread.join();
    // Prefetching off, or the thread never started: the restore must not wait.
    m_prefetcher.releaseBarrier();
}

void RecoveryRwWorker::preparePrefetchTarget(std::string& sparsePath, std::string& container, std::string& uuid) {
    sparsePath.clear();
    container.clear();
    uuid.clear();
    VolumeInfoManager layoutBuilder;
    if (layoutBuilder.initialize() == 0) {
        const DiskLayout layout = layoutBuilder.getDiskLayout();
        uint64_t best = 0;
        for (const auto& entry : layout.apfs_containers) {
            const APFSContainer& c = entry.second;
            if (!layout.isContainerNormalAPFS(c)) continue;
            const uint64_t free = c.total_size > c.used_size ? c.total_size - c.used_size : 0;
            if (free > best) {
                best = free;
                container = c.identifier;
            }
        }
    }
    if (container.empty()) {
        TARV_LOG(WARNING, kComponent, "Get system container as prefetch target");
        if (getSystemContainerIdentifier(container) != 0) {
            TARV_LOG(ERROR, kComponent, "Failed to get '/' container disk");
            container.clear();
            return;
        }
    }
    CmdRunner runner;
    std::string device;
    if (runner.createAPFSVolume(container, kPrefetchVolume, device, uuid) != 0) {
        TARV_LOG(ERROR, kComponent, "Create prefetch volume on container disk '%s' failed", container.c_str());
        container.clear();
        return;
    }
    std::string mount;
    if (runner.getMountPathAndMount(device, mount) != 0 || mount.empty()) {
        TARV_LOG(ERROR, kComponent, "Mount prefetch volume '%s' failed", device.c_str());
        // The volume exists: its UUID stays so the stage deletes it.
        container.clear();
        return;
    }
    TARV_LOG(INFO, kComponent, "Disable spotlight indexing and Change folder attribute");
    // Removed without a shell: the mount path never reaches a command line.
    std::error_code error;
    std::filesystem::remove_all(mount + "/.Spotlight-V100", error);
    if (error) TARV_LOG(WARNING, kComponent, "Delete folder .Spotlight-V100 by path '%s'", mount.c_str());
    if (runner.disableSpotlightIndexing(mount) != 0)
        TARV_LOG(WARNING, kComponent, "Disable spotlight indexing failed on path '%s'", mount.c_str());
    const std::string revisions = mount + "/.DocumentRevisions-V100";
    struct stat st;
    if (::lstat(revisions.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::chmod(revisions.c_str(), 0) != 0)
            TARV_LOG(WARNING, kComponent,
                     "Chnage mode on folder .DocumentRevisions-V100 used by revisiond failed, path '%s', errno '%d'",
                     mount.c_str(), errno);
        if (::chflags(revisions.c_str(), UF_IMMUTABLE | SF_IMMUTABLE) != 0)
            TARV_LOG(WARNING, kComponent,
                     "Change flags on folder .DocumentRevisions-V100 used by revisiond failed, path '%s', errno '%d'",
                     mount.c_str(), errno);
    }
    sparsePath = mount + "/tarv-sparse.img";
}

const int* RecoveryRwWorker::abortFlag() const { return manager() ? manager()->abortFlag() : nullptr; }

uint64_t RecoveryRwWorker::widenedLength(uint64_t offset, uint64_t length, uint64_t diskSize) {
    if (length >= kWidenedLength) return length;
    // A read at or past the disk's end is sent as asked rather than wrapped.
    if (offset >= diskSize) return length;
    if (offset + kWidenedLength < diskSize) return kWidenedLength;
    return std::max(length, diskSize - offset);
}

void RecoveryRwWorker::progressOf(const Json::Value& document, uint64_t& current, uint64_t& total) {
    int64_t cur = 0;
    int64_t tot = 0;
    for (const Json::Value& entry : document["individual_progress"]) {
        const Json::Value& used = entry["used_size"];
        const Json::Value& progress = entry["progress"];
        // A volume that asr does not copy reports -1: it adds nothing.
        const int64_t u = used.isNumeric() ? used.asInt64() : 0;
        const int64_t p = progress.isNumeric() ? progress.asInt64() : 0;
        if (u <= 0) continue;
        tot += u;
        if (p > 0) cur += u / 100 * std::min<int64_t>(p, 100) + u % 100 * std::min<int64_t>(p, 100) / 100;
    }
    current = uint64_t(cur);
    total = uint64_t(tot);
}

bool RecoveryRwWorker::aborting() const { return manager() && manager()->isAbort(); }

bool RecoveryRwWorker::refused(int nasCode, const PObject& reply) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    const int code = ClientError::toClientError(nasCode);
    if (code == kCancelledByNas) {
        // The NAS cancelled the task: nothing more goes out on this
        // channel; the stage ends as a cancel at its next pass.
        TARV_LOG(WARNING, kComponent, "Server cancelled the restore task: %s", reply.toString().c_str());
        data.setRecoveryCancel(true);
        m_cancelled_by_nas = true;
        return true;
    }
    PObject restore = data.getRestoreResult();
    restore["error"]["code"] = code;
    restore["restore_status"] = "error";
    m_context->setOutcome(Outcome::Error);
    data.setRestoreResult(restore);
    return false;
}

int RecoveryRwWorker::initConnection() {
    m_stream.setAbortFlag(abortFlag());
    return m_stream.open();
}

int RecoveryRwWorker::waitForConnection() {
    m_context->setDisconnected(true);
    m_recent.forget();
    m_stream.setAbortFlag(abortFlag());
    if (m_stream.reconnect([this] { return aborting(); }) < 0) return -1;
    m_context->setDisconnected(false);
    return 0;
}

int RecoveryRwWorker::sendReadRequest(Interval& interval, RunningTaskStatus& status) {
    sendRead(interval);
    return receiveRead(status);
}

void RecoveryRwWorker::sendRead(const Interval& interval) {
    m_stream.send(interval.startOffset(), interval.length(), interval.bytes());
}

int RecoveryRwWorker::receiveRead(RunningTaskStatus& status) {
    m_read_fault = 0;
    // A broken stream disconnects the context until it is open again.
    const auto disconnected = [this] {
        m_context->setDisconnected(true);
        m_recent.forget();
    };
    const ImageStream::Read result = m_stream.receive([this] { return aborting(); }, &status, disconnected);
    if (result != ImageStream::Read::Disconnected) m_context->setDisconnected(false);
    switch (result) {
        case ImageStream::Read::Ok:
            return 0;
        case ImageStream::Read::Disconnected:
            m_read_fault = m_cancelled_by_nas ? kCancelledByNas : 0;
            return -1;
        case ImageStream::Read::Refused:
            m_read_fault = ClientError::toClientError(m_stream.fault());
            // An "error" that names no failure is still no data.
            if (m_read_fault == ClientError::kSuccess || m_read_fault == ClientError::kCancelled)
                m_read_fault = kInternalError;
            return -1;
        case ImageStream::Read::Invalid:
            m_read_fault = kInternalError;
            return -1;
    }
    return -1;
}

size_t RecoveryRwWorker::sendFetch(const Interval& interval) {
    if (!m_used.known()) {
        sendRead(interval);
        return 1;
    }
    // Only the runs with data go to the NAS, each into its place; the rest reads as zeros.
    const uint64_t start = interval.startOffset();
    const uint64_t end = interval.endOffset();
    uint64_t at = start;
    size_t reads = 0;
    for (const auto& [from, to] : m_used.runsIn(start, end, kJoinGap)) {
        if (from > at) std::memset(interval.bytes() + (at - start), 0, from - at);
        m_stream.send(from, to - from, interval.bytes() + (from - start));
        ++reads;
        at = to;
    }
    if (at < end) std::memset(interval.bytes() + (at - start), 0, end - at);
    return reads;
}

void RecoveryRwWorker::loadUsedRanges(uint64_t diskSize) {
    PObject list;
    if (fetchUsedRangeList(m_context->getImageName(), list, kComponent) != 0 ||
        !m_used.assign(list, diskSize, usedBlockSize(diskSize))) {
        TARV_LOG(WARNING, kComponent, "no used ranges of the image: reads go to the NAS whole");
        m_used.clear();
        return;
    }
    TARV_LOG(INFO, kComponent, "used ranges of the image: %llu runs, %llu bytes", (unsigned long long)m_used.runCount(),
             (unsigned long long)m_used.usedBytes());
    m_recent.setUsed(&m_used);
    // What is read ahead stays until the reads reach it, with the answers just behind them.
    if (readingAhead()) m_recent.setBounds(4096, m_read_ahead_max + 3 * kWidenedLength);
}

bool RecoveryRwWorker::realPending() const {
    for (const Pending& p : m_pending)
        if (p.request) return true;
    return false;
}

void RecoveryRwWorker::noteRead(int device, uint64_t offset, uint64_t end) {
    if (!readingAhead()) return;
    // Onward from the reads followed (the kernel threads may take a few out
    // of order): the window grows. Anywhere else: it starts again from there.
    const uint64_t next = m_used.nextUsed(m_seq_end);
    const bool onward = device == m_ahead_device && offset + kWidenedLength >= m_seq_start &&
                        (next == UINT64_MAX || offset <= next + kWidenedLength);
    if (onward) {
        m_ahead_window = std::min(m_read_ahead_max, std::max(kWidenedLength, 2 * m_ahead_window));
        m_seq_end = std::max(m_seq_end, end);
    } else {
        m_ahead_window = 0;
        m_seq_end = end;
        m_ahead_at = end;
    }
    m_seq_start = offset;
    m_ahead_device = device;
    m_ahead_at = std::max(m_ahead_at, m_seq_end);
}

void RecoveryRwWorker::readAhead(uint64_t diskSize) {
    if (!readingAhead() || m_ahead_window == 0 || m_cancelled_by_nas) return;
    const int device = m_ahead_device;
    const uint64_t limit = std::min(diskSize, m_seq_end + m_ahead_window);
    while (m_ahead_in_flight < kReadAheadInFlight && m_ahead_at < limit) {
        const uint64_t at = m_used.nextUsed(m_ahead_at);
        if (at >= limit) {
            m_ahead_at = limit;
            break;
        }
        // What is held or on its way is not fetched again.
        const uint64_t held = m_recent.heldTo(device, at, limit);
        const uint64_t flying = m_recent.inFlightEnd(device, at);
        if (held > at || flying > at) {
            m_ahead_at = std::max(held, flying);
            continue;
        }
        // One used run per NAS read, so that each answer is taken soon.
        const uint64_t end = m_recent.endBefore(device, at + 1, std::min(limit, at + kWidenedLength));
        const auto runs = m_used.runsIn(at, end, kJoinGap);
        if (runs.empty()) {
            m_ahead_at = end;
            continue;
        }
        const auto [from, to] = runs.front();
        Interval interval = Interval::forFill(from, to);
        if (!interval.hasBuffer()) break;
        TARV_LOG(DEBUG, kComponent, "[RecoveryRwWorker] read ahead <offset, length> = <%llu, %llu>",
                 (unsigned long long)from, (unsigned long long)(to - from));
        m_stream.send(from, to - from, interval.bytes());
        m_recent.fetching(device, from, to);
        m_ahead_in_flight += to - from;
        m_pending.push_back({nullptr, false, device, std::move(interval), true, to, to, 1});
        m_ahead_at = to;
    }
}

int RecoveryRwWorker::setReadResponse(int deviceId, const Interval& interval) {
    const uint64_t length = interval.length();
    const uint64_t offset = interval.startOffset();
    // An interval made with room in front takes the header in place: no copy of its bytes.
    std::unique_ptr<char[]> copy;
    char* record = interval.bytes() - kAnswerHeader;
    if (interval.bufferShift() < int(kAnswerHeader)) {
        // Every byte of the record is written below: a 2 MiB answer is not zero-filled first.
        copy = std::make_unique_for_overwrite<char[]>(length + kAnswerHeader);
        record = copy.get();
        if (length) std::memcpy(record + kAnswerHeader, interval.bytes(), length);
    }
    writeKextAnswerHeader(record, uint32_t(deviceId), offset, length);
    if (m_answer(deviceId, record, length + kAnswerHeader) < 0) {
        TARV_LOG(ERROR, kComponent, "IOController set read response to device failed, offset: '%llu' length: '%llu'",
                 (unsigned long long)offset, (unsigned long long)length);
        return -1;
    }
    return 0;
}

Interval RecoveryRwWorker::answerFromRecent(const MergedRequest& m, uint64_t diskSize) {
    const uint64_t askedEnd = m.offset + m.length;
    if (m.length == 0 || m_recent.heldTo(m.device_id, m.offset, askedEnd) < askedEnd) return {};
    // The extension matches an answer by its offset and takes a longer one:
    // it gets what is held, as far as a NAS read would have reached.
    const uint64_t end = m_recent.heldTo(m.device_id, m.offset, m.offset + widenedLength(m.offset, m.length, diskSize));
    Interval answer = Interval::forFill(m.offset, end, kAnswerHeader);
    if (!answer.hasBuffer()) return {};
    m_recent.heldTo(m.device_id, m.offset, end, answer.bytes());
    TARV_LOG(DEBUG, kComponent, "[RecoveryRwWorker] read from recent answers <%llu, %llu>",
             (unsigned long long)m.offset, (unsigned long long)answer.length());
    return answer;
}

int RecoveryRwWorker::readFromPrefetch(const MergedRequest& m, uint64_t diskSize, Interval& answer) {
    // A local answer reaches as far as a NAS answer would: the extension's
    // read cache then holds the bytes the next reads ask for.
    const uint64_t reach = m.offset + widenedLength(m.offset, m.length, diskSize);
    return m_prefetcher.prefetchData(m.offset, m.offset + m.length, reach, int(kAnswerHeader), answer);
}

RecoveryRwWorker::Plan RecoveryRwWorker::plan(RWRequest* request, size_t index, bool behind, uint64_t diskSize,
                                              bool prefetch) {
    MergedRequest& m = request->merged[index];
    const bool last = index + 1 == request->merged.size();
    const uint64_t askedEnd = m.offset + m.length;
    // Decided at its turn: an unknown read ends the stage only after the
    // reads before it, and bytes on their way (read ahead too) are not fetched twice.
    if ((behind && (m.type != kStowmereRequestRead ||
                    (m.length != 0 && m_recent.heldTo(m.device_id, m.offset, askedEnd) == askedEnd))) ||
        (m.type == kStowmereRequestRead && m_recent.inFlight(m.device_id, m.offset, askedEnd)))
        return Plan::Wait;
    if (m.type != kStowmereRequestRead) {
        TARV_LOG(ERROR, kComponent, "Unknown action: %d", m.type);
        return Plan::Error;
    }
    TARV_LOG(DEBUG, kComponent, "[RecoveryRwWorker] Got read request <offset, length> = <%llu, %llu>",
             (unsigned long long)m.offset, (unsigned long long)m.length);
    if (prefetch) {
        Interval local;
        if (readFromPrefetch(m, diskSize, local) == 1) {
            TARV_LOG(DEBUG, kComponent, "[RecoveryRwWorker] read from prefetch cache");
            m_pending.push_back({request, last, m.device_id, std::move(local), false, 0, 0});
            return Plan::Queued;
        }
    }
    Interval recent = answerFromRecent(m, diskSize);
    if (recent.hasBuffer()) {
        // Nothing asked before it waits (only reads ahead may): answered first.
        noteRead(m.device_id, m.offset, recent.endOffset());
        m_pending.push_front({request, last, m.device_id, std::move(recent), false, 0, 0});
        return Plan::Queued;
    }
    // The NAS read stops where a recent answer or a read in flight begins
    // (those bytes are fetched already); the answer goes on with them as far
    // as the widened read would reach, once they are here.
    const uint64_t wideEnd = m.offset + widenedLength(m.offset, m.length, diskSize);
    const uint64_t fetchEnd = m_recent.endBefore(m.device_id, askedEnd, wideEnd);
    m.length = fetchEnd - m.offset;
    // The NAS's answer lands behind room for the extension's answer header.
    Interval interval = Interval::forFill(m.offset, wideEnd, kAnswerHeader);
    interval.setEndOffset(fetchEnd);
    if (!interval.hasBuffer()) {
        TARV_LOG(ERROR, kComponent, "no memory for a read of %llu bytes", (unsigned long long)m.length);
        return Plan::Error;
    }
    const size_t reads = sendFetch(interval);
    m_recent.fetching(m.device_id, m.offset, fetchEnd);
    m_pending.push_back({request, last, m.device_id, std::move(interval), true, fetchEnd, wideEnd, reads});
    noteRead(m.device_id, m.offset, wideEnd);
    return Plan::Queued;
}

int RecoveryRwWorker::sendAlive(RunningTaskStatus& status) {
    if (m_context->isDisconnected()) return 0;
    m_stream.alive(&status);
    return 0;
}

int RecoveryRwWorker::sendPerformanceAndProgressData() {
    const Json::Value document = RecoveryDataManager::getInstance().getRestoreProgress();
    if (!document.isObject()) {
        TARV_LOG(ERROR, kComponent, "invalid restore progress\n");
        return 0;
    }
    uint64_t current = 0, total = 0;
    progressOf(document, current, total);
    PObject message;
    message["progress"]["current_size"] = current;
    message["progress"]["total_size"] = total;
    message["progress"]["running_migration_assistant"] =
        RecoveryDataManager::getInstance().getSystemRecovering() ? 1 : 0;
    if (m_stream.post(message) != 0) return 0;
    TARV_LOG(DEBUG, kComponent, "sendPerformanceAndProgressData: %llu, %llu\n", (unsigned long long)current,
             (unsigned long long)total);
    return 0;
}

int RecoveryRwWorker::closeConnection() { return m_stream.close(); }

void RecoveryRwWorker::run() {
    TARV_LOG(INFO, kComponent, "RecoveryRwWorker: start to run");
    m_stream.setImageName(m_context->getImageName());
    m_recent = RecentAnswers();
    m_used.clear();
    m_ahead_device = -1;
    m_ahead_window = m_ahead_in_flight = 0;
    RunningTaskStatus status = kInitialStatus;
    const uint64_t diskSize = containerSizeToDiskSize(m_context->getSourceContainerSize());
    const bool prefetch = prefetchEnabled();
    if (prefetch)
        startPrefetcher();
    else
        m_prefetcher.releaseBarrier();
    RecoveryDataManager& data = RecoveryDataManager::getInstance();

    // How the stage ended (None while it runs), and the client error stored
    // with that end (0: none).
    Outcome end = Outcome::None;
    int code = 0;
    if (waitForConnection() < 0) {
        TARV_LOG(INFO, kComponent, "abort when waiting connection");
        // A refusal already stored its own code and status: the abort that
        // followed it must not hide why the image failed.
        if (m_context->outcome() == Outcome::Error) {
            end = Outcome::Error;
        } else {
            end = Outcome::Cancel;
            code = kInternalError;
        }
    }
    // Prefetching off: the NAS's used ranges keep unused bytes off the stream.
    if (!prefetch && end == Outcome::None && !m_cancelled_by_nas) loadUsedRanges(diskSize);
    // The request whose merged reads are being queued, and the next of them.
    RWRequest* next = nullptr;
    size_t nextIndex = 0;
    m_pending.clear();
    // Queues the reads already known, up to kReadsInFlight NAS reads ahead of
    // the answer taken next; a request is never waited for here. While an
    // answer that came is not yet handed on (`holding`), everything after it
    // waits its turn except a read that needs a NAS read of its own.
    const auto aheadFetches = [this] {
        return size_t(std::count_if(m_pending.begin(), m_pending.end(), [](const Pending& p) { return !p.request; }));
    };
    const auto queueKnown = [&](bool holding) {
        while (end == Outcome::None) {
            if (!next) {
                next = static_cast<RWRequest*>(queue().pop(0));
                nextIndex = 0;
                if (!next) break;
            }
            if (nextIndex == next->merged.size()) {
                if (holding && next->merged.empty()) break;
                if (next->merged.empty()) handoverObject(next);
                next = nullptr;
                continue;
            }
            // Reads ahead do not hold back a read that was asked.
            if (m_recent.fetchesInFlight() >= kReadsInFlight + aheadFetches()) break;
            const Plan planned = plan(next, nextIndex, holding || realPending(), diskSize, prefetch);
            if (planned == Plan::Wait) break;
            if (planned == Plan::Error) {
                end = Outcome::Error;
                code = kInternalError;
                break;
            }
            ++nextIndex;
        }
        // Nothing asked waits to be planned: the NAS reads ahead meanwhile.
        if (end == Outcome::None && !next) readAhead(diskSize);
    };
    while (end == Outcome::None && !manager()->isAbort()) {
        if (m_cancelled_by_nas) {
            TARV_LOG(ERROR, kComponent, "abort: the server cancelled the restore task");
            end = Outcome::Cancel;
            break;
        }
        if (now() >= m_last_progress + 5) {
            m_last_progress = now();
            sendPerformanceAndProgressData();
        }
        if (m_pending.empty() && !next) {
            if (noMoreIncomingObject()) break;
            auto* request = static_cast<RWRequest*>(queue().pop(5));
            // The end came while waiting: a keep-alive now would be cut by the
            // abort mid-message and spoil the channel for the close.
            if (!request && manager()->isAbort()) break;
            sendAlive(status);
            if (status == kTaskAborted) {
                TARV_LOG(ERROR, kComponent, "abort while pulling running task status from server (alive command)\n");
                data.setRecoveryCancel(true);
            }
            if (!request) continue;
            next = request;
            nextIndex = 0;
        }
        queueKnown(false);
        if (end != Outcome::None || m_pending.empty()) continue;
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        if (p.from_nas) {
            m_recent.fetchedOldest();
            if (!p.request) m_ahead_in_flight -= std::min(m_ahead_in_flight, p.interval.length());
            int received = 0;
            for (size_t i = 0; i < p.nas_reads && received == 0; ++i)
                received = receiveRead(status);
            if (received < 0) {
                // A cancel only when it is one (the reconnection stopped, or the
                // NAS's own cancel); any other refusal or a broken answer is an error.
                const int fault = readFault();
                if (fault == 0 && aborting()) {
                    // Only the restore engine aborts the pipeline, and it has
                    // decided the image's result by then (an image whose copy
                    // completed included): a read it cut is no cancel.
                    TARV_LOG(INFO, kComponent, "read cut by the end of the image");
                    break;
                }
                if (fault == 0 || fault == kCancelledByNas) {
                    TARV_LOG(ERROR, kComponent, "abort while disconnected");
                    if (fault == kCancelledByNas) data.setRecoveryCancel(true);
                    end = Outcome::Cancel;
                } else {
                    end = Outcome::Error;
                    code = fault;
                }
                break;
            }
            if (status == kTaskAborted) {
                TARV_LOG(ERROR, kComponent, "abort while pulling running task status from server (read command)");
                data.setRecoveryCancel(true);
            }
            // A reconnection during the read forgot the recent answers: the answer is then only what the NAS sent.
            const uint64_t start = p.interval.startOffset();
            p.interval.setEndOffset(
                m_recent.heldTo(p.device, p.fetch_end, p.wide_end, p.interval.bytes() + (p.fetch_end - start)));
        }
        // A NAS answer is remembered first: the next NAS read then goes out
        // while this answer is handed on, and does not fetch its bytes again.
        const Interval* kept = p.from_nas ? m_recent.remember(p.device, std::move(p.interval)) : nullptr;
        if (!p.request) {
            // Read ahead: kept for the reads to come, nothing to answer.
            queueKnown(false);
            continue;
        }
        if (kept) queueKnown(true);
        if (end != Outcome::None) break;
        if (setReadResponse(p.device, kept ? *kept : p.interval) < 0) {
            end = Outcome::Error;
            code = kInternalError;
            break;
        }
        if (p.last) handoverObject(p.request);
    }
    if (end == Outcome::None) closeConnection();

    TARV_LOG(INFO, kComponent, "Total recv bytes: %llu", (unsigned long long)m_stream.requested());
    if (end != Outcome::None) failStage(m_context, end, code);
    m_stream.drop();
    m_pending.clear();
    stopPrefetcher();
    TARV_LOG(INFO, kComponent, "RecoveryRwWorker: stop");
}
