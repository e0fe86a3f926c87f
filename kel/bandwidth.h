// Bandwidth limit of a buffered layer: a chunk never exceeds one second's
// worth of bytes, and a chunk that took less than its share of a second is
// followed by a sleep for the rest (at most one second).
#pragma once

#include <cstdint>
#include <memory>

#include "kel/buffered-io.h"
#include "kel/elapsed-timer.h"

namespace kel {

// Source of the rates; 0 means no limit in that direction.
class BandwidthConfig {
public:
    virtual ~BandwidthConfig() = default;
    virtual uint64_t getReadBytesPerSecond() = 0;
    virtual uint64_t getWriteBytesPerSecond() = 0;
    // Called after each throttled chunk.
    virtual void returnReadSpeed() = 0;
    virtual void returnWriteSpeed() = 0;
};

class BandwidthController : public BufferedIOController {
public:
    BandwidthController();
    ~BandwidthController() override;

    bool abort() const override { return false; }
    size_t controlWriteSize(size_t size) override;
    size_t controlReadSize(size_t size) override;
    void handleAfterWrite(size_t bytes) override;
    void handleAfterRead(size_t bytes) override;

    // Not owned; none means no limit. Restarts the timer.
    void setBandwidthConfig(BandwidthConfig* config);
    BandwidthConfig* bandwidthConfig() const { return m_config; }

private:
    void throttle(size_t bytes, uint64_t rate);

    BandwidthConfig* m_config = nullptr;
    std::unique_ptr<ElapsedTimer> m_timer;
};

// Microseconds to sleep after `bytes` took `elapsed_us` at `rate` bytes/s:
// 0 for rate 0, else max(bytes * 1e6 / rate - elapsed, 0), at most 1e6.
uint64_t sleepTimeEstimate(uint64_t bytes, uint64_t rate, uint64_t elapsed_us);

}  // namespace kel
