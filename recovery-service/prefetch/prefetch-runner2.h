// PrefetchRunner2: streams a backed-up image from the NAS, in order, into a
// sparse file on a local volume, so that the server read stage can answer
// later reads locally. The first 10 GiB come first and the restore waits for
// them on a barrier; ranges without data (the NAS's used-range list) are
// skipped; a periodic check watches the container's free space, gives space
// back and stops prefetching when it runs out.
//
// Threads: run() on the prefetch thread, periodCheck() on its own task, and
// prefetchData(Interval&) on the server read stage's thread. m_mutex guards
// the sparse file, its bitmap and lists and the statistics; the stream's lock
// serialises every use of the data channel (ImageStream).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recovery-service/cache/interval.h"
#include "recovery-service/cache/stat.h"
#include "recovery-service/runner/runner.h"
#include "recovery-service/file/barrier.h"
#include "recovery-service/file/d4-sparse-file.h"
#include "recovery-service/file/uncopyable.h"
#include "recovery-service/prefetch/image-stream.h"
#include "recovery-service/prefetch/recycle-timer.h"

class RecoveryContext;

// Free space of the container: 0 enough, 1 give space back, 2 stop. The
// thresholds map the container's total to (give back below, stop below).
using FreeSpaceThresholds = std::function<std::pair<uint64_t, uint64_t>(uint64_t)>;
int doFreeSpaceCheck(const std::string& container, const FreeSpaceThresholds& thresholds);

class PrefetchRunner2 : public Runner, private fieldkeep::Uncopyable {
public:
    static constexpr uint64_t kReservedSegment = 0x280000000;  // 10 GiB
    static constexpr uint64_t kChunk = 0x204000;
    static constexpr int kKeepAlivePeriod = 1200;
    // NAS reads sent ahead of the answer being received, and their bytes:
    // the NAS answers one after another, so it never waits for the next read.
    static constexpr size_t kReadsInFlight = 4;
    static constexpr uint64_t kBytesInFlight = 0x1000000;  // 16 MiB
    // Missing runs that touch (across chunk borders too) go out as one read
    // of at most this many bytes: no byte without data is asked for.
    static constexpr uint64_t kLongestRead = 4 * kChunk;
    // Answers received and not yet in the sparse file, in bytes: the file is
    // written on a thread of its own while the next answers come in.
    static constexpr uint64_t kWriteBehind = 0x1000000;  // 16 MiB

    struct PrefetchSegment {
        uint64_t offset = 0;
        uint64_t length = 0;
        int attribute = 0;  // 1: the reserved first segment, 2: the rest
        std::string str() const;
    };

    // Periods and the clock; production keeps the defaults.
    struct Tuning {
        Recovery::Clock clock;                     // the timers' steady clock
        std::chrono::milliseconds step{1000};      // checks, idle waits, reconnection steps
        unsigned timeout = 90;                     // each send and receive on the data channel (s)
        int keep_alive_period = kKeepAlivePeriod;  // s
    };

    explicit PrefetchRunner2(int runnerId);
    PrefetchRunner2(int runnerId, const std::shared_ptr<RecoveryContext>& context);
    // As the first constructor followed by init.
    PrefetchRunner2(int runnerId, uint64_t start, uint64_t size, const std::string& imageName,
                    const std::string& sparsePath, const std::string& container);
    ~PrefetchRunner2() override;

    void setTuning(const Tuning& tuning);
    void setContext(const std::shared_ptr<RecoveryContext>& context);
    void init(uint64_t start, uint64_t size, const std::string& imageName, const std::string& sparsePath,
              const std::string& container);
    // Registers the calling thread with the barrier and keeps it.
    void setBarrier(fieldkeep::Barrier* barrier);
    // Signals the barrier once (later calls do nothing).
    void releaseBarrier();

    void run() override;
    // Stops the runner and ends any exchange in progress on its channel.
    void halt();
    // The lookup of the server read stage: 1 read from the sparse file, 0 not
    // ready, -1 not initialised or a read error.
    int prefetchData(Interval& interval);
    // The same lookup for [offset, askedEnd), answered as far as the local
    // bytes reach without a gap, up to `reach`: on 1, `answer` (made here,
    // with `headroom` bytes in front of its range) holds [offset, end) for
    // some end in [askedEnd, reach].
    int prefetchData(uint64_t offset, uint64_t askedEnd, uint64_t reach, int headroom, Interval& answer);
    bool interruptCondition() const { return !isRunning(); }

    // The segments of a disk: the reserved first 10 GiB, then the rest.
    static std::vector<PrefetchSegment> segments(uint64_t start, uint64_t size);
    // The chunks (offset, length) of a segment on a disk of `size` bytes, in
    // order: the last one may run past the segment's end, never past the disk's.
    static std::vector<std::pair<uint64_t, uint64_t>> chunkPlan(const PrefetchSegment& segment, uint64_t size);
    // Block size and byte count of the used-block bitmap of a disk.
    static BitmapInfo newBitmap(uint64_t size);

    CacheStat stat();
    bool isOpened();
    bool barrierHeld();
    uint64_t totalRequested() const { return m_stream.requested(); }
    // The runs (offset, length) of [offset, offset + length) whose blocks
    // hold data not yet local, in whole bitmap blocks (none before the sparse
    // file is open).
    std::vector<std::pair<uint64_t, uint64_t>> missingRuns(uint64_t offset, uint64_t length);

private:
    bool stopping() const;
    void sleepStep();
    int waitForConnection();
    int initD4SparseFile();
    int getDeviceUsedBitmap(BitmapInfo& bitmap);
    int prefetchSegment(const PrefetchSegment& segment);
    // One answer into the sparse file (its blocks become ready); false when
    // the write failed, which stops the runner.
    bool writeAnswer(const Interval& interval);
    void periodCheck();
    void recycle();
    void sendAlive();
    int closeConnection();

    std::mutex m_mutex;
    CacheStat m_stat;
    fieldkeep::D4SparseFile m_file;
    bool m_opened = false;
    std::mutex m_barrier_mutex;
    fieldkeep::Barrier* m_barrier = nullptr;
    Tuning m_tuning;
    Recovery::RecycleTimer m_recycle_timer;
    uint64_t m_start = 0;
    uint64_t m_disk_size = 0;
    std::string m_image_name;
    std::string m_sparse_path;
    std::string m_container;
    std::shared_ptr<RecoveryContext> m_context;

    ImageStream m_stream{"default_component", "[PrefetchRunner] "};
};
