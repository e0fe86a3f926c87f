/*
 * Keeps recently fetched device ranges in memory, bounded by count and bytes, beside a queue of
 * fetches still under way. heldTo answers a read from the held ranges, and endBefore shortens a
 * wider fetch so that it does not repeat what is held or coming. Ranges exclude their end.
 * fetchedOldest drops the front entry, so fetches must complete in the order fetching noted them.
 */
#include "recovery-service/pipeline/recent-answers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "recovery-service/prefetch/used-ranges.h"

void RecentAnswers::setBounds(size_t answers, uint64_t bytes) {
    m_max_answers = std::max<size_t>(answers, 1);
    // At least kMaxLength, so any answer remember accepts fits once older ones are evicted.
    m_max_bytes = std::max(bytes, kMaxLength);
}

void RecentAnswers::forget() {
    m_answers.clear();
    m_bytes = 0;
}

// Returns where the unbroken run from `from` stops, or `from` itself if nothing is held. A null
// dest only measures.
uint64_t RecentAnswers::heldTo(int device, uint64_t from, uint64_t to, char* dest) const {
    uint64_t at = from;
    while (at < to) {
        // Newest first: the freshest copy of a range answers it.
        const Interval* held = nullptr;
        for (auto it = m_answers.rbegin(); it != m_answers.rend() && !held; ++it)
            if (it->device == device && it->interval.startOffset() <= at && at < it->interval.endOffset())
                held = &it->interval;
        if (!held) {
            // A range without data reads as zeros: no answer needs to hold it.
            const uint64_t used = m_used && m_used->known() ? std::min(m_used->nextUsed(at), to) : at;
            if (used == at) break;
            if (dest) std::memset(dest + (at - from), 0, used - at);
            at = used;
            continue;
        }
        const uint64_t end = std::min(held->endOffset(), to);
        if (dest) std::memcpy(dest + (at - from), held->bytes() + (at - held->startOffset()), end - at);
        at = end;
    }
    return at;
}

// With askedEnd 100 and wantedEnd 400, an answer at 250 to 300 gives 250; one at 50 to 150 gives
// 100, never less than what was asked.
uint64_t RecentAnswers::endBefore(int device, uint64_t askedEnd, uint64_t wantedEnd) const {
    uint64_t end = wantedEnd;
    for (const Answer& a : m_answers) {
        const Interval& i = a.interval;
        // Any answer overlapping the part beyond what was asked cuts it at its start.
        if (a.device == device && i.startOffset() < end && i.endOffset() > askedEnd)
            end = std::max(askedEnd, i.startOffset());
    }
    for (const Fetch& f : m_in_flight)
        if (f.device == device && f.start < end && f.end > askedEnd) end = std::max(askedEnd, f.start);
    return end;
}

// The returned pointer is valid only until a later call evicts the answer or forget clears it.
const Interval* RecentAnswers::remember(int device, Interval&& answer) {
    if (!answer.hasBuffer() || answer.length() == 0 || answer.length() > kMaxLength) return nullptr;
    while (!m_answers.empty() && (m_answers.size() >= m_max_answers || m_bytes + answer.length() > m_max_bytes)) {
        m_bytes -= m_answers.front().interval.length();
        m_answers.pop_front();
    }
    // The length is added before the move below empties `answer`.
    m_bytes += answer.length();
    m_answers.push_back({device, std::move(answer)});
    return &m_answers.back().interval;
}

void RecentAnswers::fetching(int device, uint64_t start, uint64_t end) { m_in_flight.push_back({device, start, end}); }

void RecentAnswers::fetchedOldest() {
    if (!m_in_flight.empty()) m_in_flight.pop_front();
}

bool RecentAnswers::inFlight(int device, uint64_t from, uint64_t to) const {
    for (const Fetch& f : m_in_flight)
        if (f.device == device && f.start < to && from < f.end) return true;
    return false;
}

// Returns `at` unchanged when no fetch covers it.
uint64_t RecentAnswers::inFlightEnd(int device, uint64_t at) const {
    for (const Fetch& f : m_in_flight)
        if (f.device == device && f.start <= at && at < f.end) return f.end;
    return at;
}
