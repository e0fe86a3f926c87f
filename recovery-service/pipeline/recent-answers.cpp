#include "recovery-service/pipeline/recent-answers.h"

#include <algorithm>
#include <cstring>
#include <utility>

uint64_t RecentAnswers::heldTo(int device, uint64_t from, uint64_t to, char* dest) const {
    uint64_t at = from;
    while (at < to) {
        // Newest first: the freshest copy of a range answers it.
        const Interval* held = nullptr;
        for (auto it = m_answers.rbegin(); it != m_answers.rend() && !held; ++it)
            if (it->device == device && it->interval.startOffset() <= at && at < it->interval.endOffset())
                held = &it->interval;
        if (!held) break;
        const uint64_t end = std::min(held->endOffset(), to);
        if (dest) std::memcpy(dest + (at - from), held->bytes() + (at - held->startOffset()), end - at);
        at = end;
    }
    return at;
}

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

const Interval* RecentAnswers::remember(int device, Interval&& answer) {
    if (!answer.hasBuffer() || answer.length() == 0 || answer.length() > kMaxLength) return nullptr;
    if (m_answers.size() == kAnswers) m_answers.pop_front();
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
