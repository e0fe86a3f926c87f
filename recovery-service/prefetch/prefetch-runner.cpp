/*
 * A single loop streams image chunks from the NAS into a shared memory cache while other threads
 * look ranges up in it. The loop reserves a chunk, reads it, stores it and only then drops the
 * reservation, so that a lookup which misses can tell a chunk on its way from one that was not
 * asked for. Callers steer the loop through a reservation that moves its position. One mutex
 * guards the reservations, the restart position and its flag.
 */
#include "recovery-service/prefetch/prefetch-runner.h"

#include <cstring>
#include <thread>

#include "core/lib/log/logger.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
constexpr const char* kComponent = "runner";
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

PrefetchRunner::PrefetchRunner(int runnerId, const std::shared_ptr<RecoveryContext>& context, uint64_t maxUsage)
    : Runner(runnerId), m_context(context), m_max_usage(maxUsage), m_cache(std::make_shared<ReadCache>(maxUsage)) {}

void PrefetchRunner::setTiming(unsigned timeout, std::chrono::milliseconds step, std::chrono::milliseconds idle) {
    m_stream.setTimeout(timeout);
    m_stream.setStep(step);
    m_idle = idle;
}

// The runner is stopped before the exchange is aborted: the failed exchange leads to a reopening
// that asks stopping(), which must already be true for it to give up.
void PrefetchRunner::halt() {
    stop();
    m_stream.abort();
}

bool PrefetchRunner::stopping() const { return !isRunning() || RecoveryDataManager::getInstance().isServiceAbort(); }

int PrefetchRunner::waitForConnection() {
    return m_stream.reconnect([this] { return stopping(); });
}

int PrefetchRunner::sendReadRequest(Interval& interval) {
    m_stream.setImageName(m_context->getImageName());
    // Only a whole answer is data.
    return m_stream.read(interval.startOffset(), interval.length(), interval.bytes(), [this] { return stopping(); }) ==
                   ImageStream::Read::Ok
               ? 0
               : -1;
}

// Reserving an offset again keeps the longer length. The restart position is the following chunk,
// not the reserved one: a repositioning reservation at 0x400000 makes the loop resume at 0x600000.
void PrefetchRunner::reserveCache(uint64_t offset, uint64_t length, bool reposition) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t& reserved = m_reservations[offset];
    reserved = std::max(reserved, length);
    m_reposition = reposition;
    m_restart = offset + kAdvance;
}

// Examines just the nearest reservation starting at or before the offset, which must cover the
// whole range. With 0x204000 bytes reserved at 0, a range of 0x4000 bytes at 0x200000 is covered,
// one of 0x4001 bytes is not.
bool PrefetchRunner::isReserved(uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_reservations.upper_bound(offset);
    if (it == m_reservations.begin()) return false;
    --it;
    return it->first + it->second >= offset + length;
}

// A length shorter than the reserved one leaves the reservation in place, since part of its range
// is still awaited.
void PrefetchRunner::unreserve(uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_reservations.find(offset);
    if (it != m_reservations.end() && length >= it->second) m_reservations.erase(it);
}

void PrefetchRunner::updateReadCache(const Interval& interval) {
    m_cache->update(interval);
    unreserve(interval.startOffset(), interval.length());
}

int PrefetchRunner::readPrefetchData(Interval& interval) {
    for (;;) {
        const int hit = m_cache->read(interval);
        if (hit != 0) return hit;
        // The wait lasts only while a reservation covers the range, so each failure path in run()
        // has to unreserve, or readers would poll here until the runner stops.
        if (!isReserved(interval.startOffset(), interval.length())) return 0;
        if (!isRunning()) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PrefetchRunner::run() {
    TARV_LOG(INFO, kComponent, "PrefetchRunner: start to run");
    const uint64_t disk = containerSizeToDiskSize(m_context->getSourceContainerSize());
    if (waitForConnection() < 0) {
        TARV_LOG(INFO, kComponent, "abort when waiting connection");
    } else {
        uint64_t p = 0;
        int n = 0;
        while (isRunning()) {
            m_stream.alive();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_reposition) {
                    p = m_restart;
                    m_reposition = false;
                    n = 0;
                }
            }
            // n counts the chunks fetched since the last repositioning; chunks already cached are
            // passed over without counting. After two the loop idles until a reader moves it.
            if (p < disk && n < 2) {
                // The last chunk is cut at the end of the disk.
                const uint64_t c = p + kChunk < disk ? kChunk : disk - p;
                if (m_cache->find(p, c)) {
                    p += kAdvance;
                } else {
                    reserveCache(p, c, false);
                    TARV_LOG(DEBUG, kComponent, "Prefetch request <offset, length> = <%llu, %llu>", ull(p), ull(c));
                    Interval interval = Interval::forFill(p, p + c);
                    if (!interval.hasBuffer() || sendReadRequest(interval) < 0) {
                        TARV_LOG(ERROR, kComponent, "abort while disconnected");
                        unreserve(p, c);
                        break;
                    }
                    if (m_cache->update(interval) != 0) {
                        TARV_LOG(ERROR, kComponent, "Update read cache failed, offset: '%llu' length: '%llu'", ull(p),
                                 ull(c));
                        unreserve(p, c);
                        break;
                    }
                    unreserve(p, c);
                    ++n;
                    p += kAdvance;
                }
            } else {
                std::this_thread::sleep_for(m_idle);
            }
            if (!isRunning()) {
                m_stream.close();
                break;
            }
        }
    }
    m_cache->dump();
    m_stream.drop();
    TARV_LOG(INFO, kComponent, "Total recv bytes: %llu", ull(m_stream.requested()));
    TARV_LOG(INFO, kComponent, "PrefetchRunner: stop");
}
