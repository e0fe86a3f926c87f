/*
 * Keeps reads and writes to a rate in bytes per second taken from a config. The control methods
 * limit the next chunk to one second's worth; after a transfer, the handlers compare the time
 * since the last timer start with the chunk's share and sleep off the rest. Both directions share
 * one timer. Without a config, or with rate 0, nothing is limited.
 */
#include "kel/bandwidth.h"

#include <cerrno>
#include <ctime>

namespace kel {

uint64_t sleepTimeEstimate(uint64_t bytes, uint64_t rate, uint64_t elapsed_us) {
    if (rate == 0) return 0;
    // 128-bit product: a large byte count must not wrap into a short sleep.
    unsigned __int128 share = static_cast<unsigned __int128>(bytes) * 1000000u / rate;
    if (share <= elapsed_us) return 0;
    // For example, 500 bytes at 1000 bytes/s have a share of 500000; after 200000 elapsed, 300000
    // remain.
    unsigned __int128 wait = share - elapsed_us;
    return wait > 1000000u ? 1000000u : static_cast<uint64_t>(wait);
}

BandwidthController::BandwidthController() : m_timer(new ElapsedTimer) {}

BandwidthController::~BandwidthController() = default;

void BandwidthController::setBandwidthConfig(BandwidthConfig* config) {
    m_config = config;
    m_timer->start();
}

size_t BandwidthController::controlReadSize(size_t size) {
    if (m_config == nullptr) return size;
    uint64_t rate = m_config->getReadBytesPerSecond();
    return (rate != 0 && rate < size) ? static_cast<size_t>(rate) : size;
}

size_t BandwidthController::controlWriteSize(size_t size) {
    if (m_config == nullptr) return size;
    uint64_t rate = m_config->getWriteBytesPerSecond();
    return (rate != 0 && rate < size) ? static_cast<size_t>(rate) : size;
}

void BandwidthController::throttle(size_t bytes, uint64_t rate) {
    uint64_t wait = sleepTimeEstimate(bytes, rate, m_timer->usElapsed());
    if (wait != 0) {
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(wait / 1000000);
        ts.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
        // nanosleep stores the unslept time back in ts, so a signal does not lengthen the total
        // sleep.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    }
}

void BandwidthController::handleAfterRead(size_t bytes) {
    if (m_config == nullptr) return;
    uint64_t rate = m_config->getReadBytesPerSecond();
    if (rate == 0) return;
    throttle(bytes, rate);
    m_config->returnReadSpeed();
    m_timer->start();
}

void BandwidthController::handleAfterWrite(size_t bytes) {
    if (m_config == nullptr) return;
    uint64_t rate = m_config->getWriteBytesPerSecond();
    if (rate == 0) return;
    throttle(bytes, rate);
    m_config->returnWriteSpeed();
    m_timer->start();
}

}  // namespace kel
