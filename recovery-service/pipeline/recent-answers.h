// The server read stage's last few NAS answers with their bytes, so that a
// read they already hold is answered without asking the NAS again, and a
// widened read does not fetch a range that was just fetched. The kernel
// threads queue concurrent reads out of order, so the read below a fetched
// range often comes after it. The NAS reads in flight count as fetched for
// where a widened read stops, and a read inside one waits for its answer.
//
// Bounded: at most kAnswers answers of at most kMaxLength bytes each (about
// 8.1 MiB) unless set otherwise (setBounds: a count and a total of bytes); a
// longer answer is not kept. With the image's used ranges (setUsed), bytes
// outside them count as held zeros. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "recovery-service/cache/interval.h"

class UsedRanges;

class RecentAnswers {
public:
    static constexpr size_t kAnswers = 4;
    // The widened NAS read of the server read stage.
    static constexpr uint64_t kMaxLength = 0x204000;

    // At most `answers` answers holding at most `bytes` bytes together.
    void setBounds(size_t answers, uint64_t bytes);
    // The image's used ranges (kept by the caller, outliving this), or null.
    void setUsed(const UsedRanges* used) { m_used = used; }

    // How far from `from` (up to `to`) the remembered answers of the device
    // hold the bytes without a gap; `from` when they do not hold its first
    // byte. With dest, those bytes are copied there.
    uint64_t heldTo(int device, uint64_t from, uint64_t to, char* dest = nullptr) const;
    // Where a NAS read of the device that must reach askedEnd and would reach
    // wantedEnd stops: at the first remembered answer or read in flight met
    // after askedEnd, never before askedEnd.
    uint64_t endBefore(int device, uint64_t askedEnd, uint64_t wantedEnd) const;
    // Keeps the answer, forgetting the oldest beyond kAnswers. Gives the kept
    // answer (valid until the next remember() or forget()), or null when it
    // is not kept and `answer` is left as it was.
    const Interval* remember(int device, Interval&& answer);
    // The answers only: the reads in flight are sent again on a new stream.
    void forget();
    size_t size() const { return m_answers.size(); }
    uint64_t bytes() const { return m_bytes; }

    // A NAS read of [start, end) sent and not yet answered; they are
    // answered in the order sent.
    void fetching(int device, uint64_t start, uint64_t end);
    // The oldest read in flight has been answered.
    void fetchedOldest();
    // Whether a read in flight holds any byte of [from, to).
    bool inFlight(int device, uint64_t from, uint64_t to) const;
    // The end of the read in flight that holds `at`, or `at` when none does.
    uint64_t inFlightEnd(int device, uint64_t at) const;
    size_t fetchesInFlight() const { return m_in_flight.size(); }

private:
    struct Answer {
        int device;
        Interval interval;
    };
    struct Fetch {
        int device;
        uint64_t start;
        uint64_t end;
    };
    std::deque<Answer> m_answers;
    std::deque<Fetch> m_in_flight;
    size_t m_max_answers = kAnswers;
    uint64_t m_max_bytes = kAnswers * kMaxLength;
    uint64_t m_bytes = 0;
    const UsedRanges* m_used = nullptr;
};
