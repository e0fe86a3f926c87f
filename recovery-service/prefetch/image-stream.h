// The image data stream: a channel of its own to the NAS, opened with
// "image_restore"/"read_image_requests" (TLS whenever the opening carries a
// password) and reopened every 5 steps after a failure until stopped; then
// reads, keep-alives, progress and the close. The server read stage and the
// prefetchers each hold one. One mutex serialises every use of the channel;
// the abort flag ends an exchange that is in progress. Reads may be sent
// ahead of their answers (send, then receive): the NAS answers them in the
// order sent, and no keep-alive goes out while one is unanswered.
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

#include "lib/connection/nas-exchange.h"
#include "lib/protocol/pobject.h"

// The exchange of a new image data stream, prepared and not yet opened: TLS
// whenever the opening would carry the account's password (or the restore
// asked for encryption); null when no channel could be had (logged under
// `component`).
std::unique_ptr<NasExchange> prepareImageStream(const int* abortFlag, const char* component);

class ImageStream {
public:
    using Stop = std::function<bool()>;
    // Told of an opening the NAS refused (its error code and answer); true
    // when the refusal has been handled and the stream is to stay closed
    // without retrying (open() then succeeds with no channel).
    using Refusal = std::function<bool(int clientCode, const PObject& reply)>;

    enum class Read {
        Ok,            // every byte of the range is in the caller's buffer
        Disconnected,  // the stream broke and reopening it gave up
        Refused,       // the NAS answered "error" (fault(): its code)
        Invalid,       // no "buffer", or not the whole range
    };

    // Log lines go to `component`; the lines a prefetcher writes carry `prefix`.
    explicit ImageStream(const char* component = "default_component", const char* prefix = "");
    ImageStream(const ImageStream&) = delete;
    ImageStream& operator=(const ImageStream&) = delete;

    // Each send and receive (s), and the pause step between attempts.
    void setTimeout(unsigned seconds) { m_timeout = seconds; }
    void setStep(std::chrono::milliseconds step) { m_step = step; }
    // Ends every exchange once non-zero; default: the stream's own (abort()).
    void setAbortFlag(const int* flag);
    void setImageName(const std::string& name) { m_image_name = name; }
    void onRefusal(Refusal refusal) { m_refusal = std::move(refusal); }

    // One opening attempt; 0 / -1 (a refusal included, logged).
    int open();
    // Drops the channel and opens again until it is open (0) or stop() (-1);
    // firstFailure runs once, after the first failed attempt.
    int reconnect(const Stop& stop, const std::function<void()>& firstFailure = {});
    // Reads [offset, offset + length) of the image into `into` (length
    // bytes), straight from the channel; after a failure it reopens the
    // channel (reconnect) and sends again, until reopening gives up;
    // `broken` runs each time before it reopens. `status`, when given, takes
    // the answer's "running_task_status".
    Read read(uint64_t offset, uint64_t length, char* into, const Stop& stop, int* status = nullptr,
              const std::function<void()>& broken = {});
    // A read sent without waiting for its answer; `into` (length bytes)
    // must stay valid until receive() has taken its answer. A failed send is
    // repaired by the next receive().
    void send(uint64_t offset, uint64_t length, char* into);
    // The answer of the oldest read sent, as read() would give it. After a
    // failure it reopens the channel and sends every unanswered read again,
    // in the order first sent.
    Read receive(const Stop& stop, int* status = nullptr, const std::function<void()>& broken = {});
    // The NAS's error code of the last Refused read.
    int fault() const { return m_fault; }
    // {"alive": 1} when the channel is open, idle and more than 4 s passed;
    // `status`, when given, takes the answer's "running_task_status".
    void alive(int* status = nullptr);
    // One message without an answer (progress); 0 / -1, logged.
    int post(const PObject& message);
    // {"close": 1} and its answer, ended only by the daemon's stop; 0 / -1.
    int close();
    // Closes the channel and gives its slot back.
    void drop();
    bool isOpen();
    // Ends an exchange in progress, and every later one (own flag only).
    void abort() { __atomic_store_n(&m_abort, 1, __ATOMIC_RELAXED); }
    // Sleeps one step in short polls, ending early once stop() is true.
    void sleepStep(const Stop& stop) const;
    // Bytes asked of the NAS so far.
    uint64_t requested() const { return m_requested.load(); }

    static constexpr unsigned kCloseTimeout = 5;

private:
    struct Sent {
        PObject message;
        uint64_t length;
        char* into;
        std::chrono::steady_clock::time_point t0;
    };
    void dropLocked();
    bool aborted() const;
    // Sends every unanswered read again on a channel just opened.
    void resendLocked();

    const char* m_component;
    const char* m_prefix;
    std::mutex m_mutex;
    std::unique_ptr<NasExchange> m_exchange;
    int m_abort = 0;
    const int* m_abort_flag = &m_abort;
    Refusal m_refusal;
    std::string m_image_name;
    std::atomic<time_t> m_last_exchange;
    std::atomic<uint64_t> m_requested{0};
    unsigned m_timeout = 90;
    std::chrono::milliseconds m_step{1000};
    int m_fault = 0;
    std::deque<Sent> m_sent;
    bool m_broken = false;  // a send failed: the next receive reopens first
};
