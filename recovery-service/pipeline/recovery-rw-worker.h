// The last stage of the image reader: answers each read of the kernel
// extension with the image's bytes, fetched from the NAS over a data stream
// of its own, keeps the stream alive, reports the restore's progress to the
// NAS every 5 s and reconnects when the stream breaks.
//
// It owns the image's prefetcher (PrefetchRunner2) and the prefetch volume
// made for it when the stage is built with prefetching on and no cancel or
// stop pending; the volume is deleted when the stage is destroyed. Prefetching
// is on unless "disablePrefetch" exists in the working space or no prefetch
// volume was made; the barrier given at
// construction is released in every case (first segment local, prefetcher
// ended, prefetching off, stage ended).
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "pipeline/std/pipeline.h"
#include "recovery-service/cache/interval.h"
#include "recovery-service/pipeline/recent-answers.h"
#include "recovery-service/pipeline/rw-request.h"
#include "recovery-service/prefetch/image-stream.h"
#include "recovery-service/prefetch/prefetch-runner2.h"
#include "recovery-service/prefetch/used-ranges.h"

class RecoveryContext;
namespace fieldkeep {
class Barrier;
}

using RunningTaskStatus = int;

class RecoveryRwWorker : public PipelineWorker {
public:
    // Hands one read answer (device id, record, its length) to the kernel
    // extension; negative when refused. Default: IOController::setReadResponse.
    using AnswerSink = std::function<int(int, char*, uint64_t)>;

    RecoveryRwWorker(const std::shared_ptr<RecoveryContext>& context, fieldkeep::Barrier* barrier = nullptr,
                     AnswerSink answer = {});
    ~RecoveryRwWorker() override;

    void run() override;

    int initConnection();
    int waitForConnection();
    // 0, or -1: then readFault() tells why (0: the stream broke and the
    // reconnection was aborted; else the client code of the NAS's refusal or
    // of an answer that is not the whole range).
    int sendReadRequest(Interval& interval, RunningTaskStatus& status);
    int readFault() const { return m_read_fault; }
    // As sendReadRequest, in two halves: the read goes out now, and its
    // answer is taken after those of the reads sent before it.
    void sendRead(const Interval& interval);
    int receiveRead(RunningTaskStatus& status);
    int setReadResponse(int deviceId, const Interval& interval);
    int sendAlive(RunningTaskStatus& status);
    int sendPerformanceAndProgressData();
    int closeConnection();
    // Chooses the container with the most free space, makes and mounts the
    // prefetch volume there; the sparse file's path, the container and the
    // volume's UUID, each empty when that step failed.
    void preparePrefetchTarget(std::string& sparsePath, std::string& container, std::string& uuid);

    // The image's prefetcher (tests set its tuning before the stage runs).
    PrefetchRunner2& prefetcher() { return m_prefetcher; }
    static constexpr const char* kPrefetchVolume = "SFB_Backup_Recovery_Reserved";

    // NAS reads sent ahead of the answer being received: the next one goes
    // out while the NAS still sends the current one.
    static constexpr size_t kReadsInFlight = 2;

    // Reads shorter than this are widened so one exchange fills the
    // extension's read cache ahead of the next reads.
    static constexpr uint64_t kWidenedLength = 0x204000;
    // The NAS read for a request at offset of length on a disk of diskSize bytes.
    static uint64_t widenedLength(uint64_t offset, uint64_t length, uint64_t diskSize);
    // With prefetching off, the stage reads ahead of the last read along the
    // image's used ranges, up to this many bytes past its answer (0: no
    // read-ahead); at most kReadAheadInFlight of them wait on the NAS.
    void setReadAhead(uint64_t bytes) { m_read_ahead_max = bytes; }
    static constexpr uint64_t kReadAhead = 12 << 20;
    static constexpr uint64_t kReadAheadInFlight = 4 << 20;
    // Used runs closer than this are fetched in one NAS read, the gap with them.
    static constexpr uint64_t kJoinGap = 16 << 10;

    // Progress of the document: current and total bytes (negative entries skipped).
    static void progressOf(const Json::Value& document, uint64_t& current, uint64_t& total);

private:
    bool prefetchEnabled();
    void startPrefetcher();
    // 1 when the merged read was answered from the prefetcher's sparse file
    // into `answer`, as far as a NAS read for it would reach.
    int readFromPrefetch(const MergedRequest& m, uint64_t diskSize, Interval& answer);
    // Stops and joins the prefetch thread; releases the barrier.
    void stopPrefetcher();

    // The channel's abort: the pipeline's abort flag.
    const int* abortFlag() const;
    bool aborting() const;
    // The NAS refused the opening: stores why; true for its cancel (the
    // stream then stays closed and the stage ends as a cancel).
    bool refused(int nasCode, const PObject& reply);
    // The answer to a read that recent NAS answers hold, as far as they go
    // without a gap up to where a NAS read would reach; without a buffer when
    // they do not hold it.
    Interval answerFromRecent(const MergedRequest& m, uint64_t diskSize);

    // A merged read on its way to the kernel extension, answered in the
    // order the reads were taken.
    struct Pending {
        RWRequest* request;
        bool last;  // the request's last merged read: handed on once answered
        int device;
        Interval interval;
        bool from_nas;         // a NAS read in flight, filled when its answer comes
        uint64_t fetch_end;    // where the NAS read ends
        uint64_t wide_end;     // where the answer may reach with recent answers
        size_t nas_reads = 0;  // NAS reads that fill it, answered in turn (a read-ahead: no request)
    };
    enum class Plan { Queued, Wait, Error };
    // Queues the merged read's answer: from the prefetch file or recent
    // answers, or a NAS read sent now. With reads still to be answered before
    // it (`behind`), a read that those or recent answers hold waits its turn.
    Plan plan(RWRequest* request, size_t index, bool behind, uint64_t diskSize, bool prefetch);
    // Sends the NAS reads that fill the interval: its used runs only when the
    // used ranges are known (the rest is zeroed), else the whole range. Gives
    // how many went out.
    size_t sendFetch(const Interval& interval);
    // The image's used ranges, when the NAS gives them (prefetching off).
    void loadUsedRanges(uint64_t diskSize);
    bool readingAhead() const { return m_used.known() && m_read_ahead_max > 0; }
    // A read answered up to `end`: read-ahead follows it onward, and starts
    // again small after a jump elsewhere.
    void noteRead(int device, uint64_t offset, uint64_t end);
    // Sends read-ahead NAS reads, one used run each, as far as allowed.
    void readAhead(uint64_t diskSize);
    bool realPending() const;

    std::shared_ptr<RecoveryContext> m_context;
    PrefetchRunner2 m_prefetcher{0};
    std::string m_volume_uuid;
    std::string m_sparse_path;
    std::thread m_prefetch_thread;
    AnswerSink m_answer;
    time_t m_last_progress = 0;
    ImageStream m_stream{"recovery_worker"};
    int m_read_fault = 0;
    // Forgotten when the stream reconnects: nothing outlives the stream that fetched it.
    RecentAnswers m_recent;
    std::deque<Pending> m_pending;
    bool m_cancelled_by_nas = false;  // the opening was refused as cancelled: nothing more goes out

    UsedRanges m_used;
    uint64_t m_read_ahead_max = kReadAhead;
    // The reads followed: their device, the start of the last and the end of
    // the furthest answer; read-ahead goes on from m_ahead_at, up to
    // m_ahead_window past m_seq_end, with m_ahead_in_flight bytes unanswered.
    int m_ahead_device = -1;
    uint64_t m_seq_start = 0;
    uint64_t m_seq_end = 0;
    uint64_t m_ahead_at = 0;
    uint64_t m_ahead_window = 0;
    uint64_t m_ahead_in_flight = 0;
};
