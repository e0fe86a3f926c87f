// PrefetchRunner: the first-generation, memory-only prefetcher. It keeps the
// streamed chunks in a ReadCache of at most 1 GiB and fetches two chunks
// ahead of a position that readers can move (reserveCache with reposition).
// Lookups of a range being fetched wait for it. Kept for comparison;
// PrefetchRunner2 is the prefetcher the server read stage uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "recovery-service/cache/interval.h"
#include "recovery-service/cache/read-cache.h"
#include "recovery-service/runner/runner.h"
#include "recovery-service/prefetch/image-stream.h"

class RecoveryContext;

class PrefetchRunner : public Runner {
public:
    static constexpr uint64_t kMaxUsage = 1073741824;  // 1 GiB
    static constexpr uint64_t kChunk = 0x204000;
    static constexpr uint64_t kAdvance = 0x200000;  // chunks overlap by 0x4000 bytes

    PrefetchRunner(int runnerId, const std::shared_ptr<RecoveryContext>& context, uint64_t maxUsage = kMaxUsage);

    // Send and receive time-out (s), reconnection step and the idle pause.
    void setTiming(unsigned timeout, std::chrono::milliseconds step, std::chrono::milliseconds idle);

    void run() override;
    // Stops the runner and ends any exchange in progress.
    void halt();
    // 1 hit (the interval filled, grown to the cached chunk's end), 0 neither
    // cached nor being fetched, -1 the runner stopped while waiting for it.
    int readPrefetchData(Interval& interval);
    // Stores the interval and drops its reservation.
    void updateReadCache(const Interval& interval);
    void reserveCache(uint64_t offset, uint64_t length, bool reposition);
    bool isReserved(uint64_t offset, uint64_t length);
    void unreserve(uint64_t offset, uint64_t length);

    std::shared_ptr<ReadCache> readCache() const { return m_cache; }
    uint64_t maxUsage() const { return m_max_usage; }
    uint64_t totalRequested() const { return m_stream.requested(); }

private:
    bool stopping() const;
    int waitForConnection();
    int sendReadRequest(Interval& interval);

    std::mutex m_mutex;
    std::shared_ptr<RecoveryContext> m_context;
    uint64_t m_max_usage;
    std::shared_ptr<ReadCache> m_cache;
    bool m_reposition = false;
    uint64_t m_restart = 0;
    std::map<uint64_t, uint64_t> m_reservations;
    ImageStream m_stream{"runner"};
    std::chrono::milliseconds m_idle{20};
};
