/*
 * Keeps written byte ranges in one list and serves reads from it. Ranges are half-open, [start,
 * end), and write keeps them ascending and free of overlaps by trimming, overwriting or erasing
 * what it meets before it inserts. read relies on that order to stop early.
 */
#include "recovery-service/cache/write-cache.h"

#include <cstring>

#include "core/lib/log/logger.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

int WriteCache::write(const Interval& w) {
    if (!w.hasBuffer()) {
        TARV_LOG(ERROR, kComponent, "Null pointer buffer, stop read from cache");
        return -1;
    }
    const uint64_t ws = w.startOffset();
    const uint64_t we = w.endOffset();
    for (auto it = m_list.begin(); it != m_list.end();) {
        Interval& e = *it;
        const uint64_t es = e.startOffset();
        const uint64_t ee = e.endOffset();
        if (ee < ws) {
            ++it;
        } else if (we <= es) {
            m_list.insert(it, w);
            return 0;
        } else if (ws < es && es < we && we < ee) {
            // w covers e's head: e keeps only its tail.
            e.setBufferShift(e.bufferShift() + static_cast<int>(we - es));
            // With e [10,20) and w [5,12) the shift grows by 2 and the start becomes 12. Both must
            // move together, or e's bytes would be read at the wrong offsets.
            e.setStartOffset(we);
            m_list.insert(it, w);
            return 0;
        } else if (es < ws && ws < ee && ee < we) {
            // w covers e's tail.
            e.setEndOffset(ws);
            // Go on, since w may also reach into later ranges.
            ++it;
        } else if (es <= ws && we <= ee) {
            std::memcpy(e.bytes() + (ws - es), w.bytes(), we - ws);
            return 0;
        } else if (es < ws || we < ee) {
            // Reached when e ends exactly where w starts, such as [0,5) before [5,9): touching is
            // not overlap.
            ++it;
        } else {
            // e lies inside w.
            it = m_list.erase(it);
        }
    }
    m_list.push_back(w);
    return 0;
}

int WriteCache::read(Interval& r) const {
    if (!r.hasBuffer()) {
        TARV_LOG(ERROR, kComponent, "Null pointer buffer, stop read from cache");
        return -1;
    }
    const uint64_t rs = r.startOffset();
    const uint64_t re = r.endOffset();
    for (const Interval& e : m_list) {
        const uint64_t es = e.startOffset();
        const uint64_t ee = e.endOffset();
        // The intersection is empty when the larger start is not below the smaller end.
        if ((es > rs ? es : rs) >= (ee < re ? ee : re)) {
            continue;
        }
        if (rs < es && es < re && re < ee) {
            std::memcpy(r.bytes() + (es - rs), e.bytes(), re - es);
            // r ends inside e, so no later range can hold bytes for it.
            break;
        }
        if (es < rs && rs < ee && ee < re) {
            std::memcpy(r.bytes(), e.bytes() + (rs - es), ee - rs);
            continue;
        }
        if (es <= rs && re <= ee) {
            std::memcpy(r.bytes(), e.bytes() + (rs - es), re - rs);
            break;
        }
        // What is left is e wholly inside r.
        std::memcpy(r.bytes() + (es - rs), e.bytes(), ee - es);
    }
    return 0;
}

void WriteCache::dump() const {
    unsigned long long usage = 0;
    for (const Interval& e : m_list) {
        TARV_LOG(DEBUG, kComponent, "%s", e.str().c_str());
        usage += e.length();
    }
    TARV_LOG(INFO, kComponent, "Write cache usage: %llu", usage);
}
