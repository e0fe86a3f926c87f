// The data stream of a prefetcher: its own channel to the NAS, opened with
// "image_restore"/"read_image_requests" (TLS whenever the opening carries a
// password) and reopened every 5 steps after a failure until stopped. One
// mutex serialises every use of the channel: reads, reopening, keep-alives
// and the close; abort() ends an exchange that is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/connection/nas-exchange.h"
#include "lib/protocol/pobject.h"

// The exchange of a new image data stream, prepared and not yet opened: TLS
// whenever the opening would carry the account's password (or the restore
// asked for encryption); null when no channel could be had (logged under
// `component`).
std::unique_ptr<NasExchange> prepareImageStream(const int* abortFlag, const char* component);

class PrefetchStream {
public:
    using Stop = std::function<bool()>;

    PrefetchStream() : m_last_exchange(time(nullptr)) {}
    PrefetchStream(const PrefetchStream&) = delete;
    PrefetchStream& operator=(const PrefetchStream&) = delete;

    // Each send and receive (s), and the pause step between attempts.
    void setTimeout(unsigned seconds) { m_timeout = seconds; }
    void setStep(std::chrono::milliseconds step) { m_step = step; }

    // One opening attempt; 0 / -1 (a refusal included, logged).
    int open();
    // Drops the channel and opens again until it is open (0) or stop() (-1);
    // firstFailure runs once, after the first failed attempt.
    int reconnect(const Stop& stop, const std::function<void()>& firstFailure = {});
    // One message and its answer, reopening the channel and sending again
    // after a failure; -1 once reopening gave up.
    int exchange(const PObject& message, PObject& reply, const Stop& stop,
                 const std::function<void()>& firstFailure = {});
    // {"alive": 1} when the channel is open, idle and more than 4 s passed.
    void alive();
    // {"close": 1} and its answer, ended by the daemon's stop; 0 / -1.
    int close(const char* prefix);
    // Closes the channel and gives its slot back.
    void drop();
    // Ends an exchange in progress, and every later one.
    void abort() { __atomic_store_n(&m_abort, 1, __ATOMIC_RELAXED); }
    // Sleeps one step in short polls, ending early once stop() is true.
    void sleepStep(const Stop& stop) const;

private:
    void dropLocked();

    std::mutex m_mutex;
    std::unique_ptr<NasExchange> m_exchange;
    int m_abort = 0;
    std::atomic<time_t> m_last_exchange;
    unsigned m_timeout = 90;
    std::chrono::milliseconds m_step{1000};
};
