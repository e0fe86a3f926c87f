/*
 * Gives a byte range its storage and carries its bytes through copying, assignment, comparison and
 * printing. The constructors and copies go through allocate, which makes a zeroed buffer of
 * exactly the range's length and so goes with shift 0; forFill instead reserves room in front and
 * leaves the memory unset. Code that touches the bytes starts from bytes(), the buffer at the
 * shift, and must check hasBuffer first, since a refused range has none.
 */
#include "recovery-service/cache/interval.h"

#include <algorithm>
#include <cstring>
#include <utility>

Interval::Interval(uint64_t start, uint64_t end) : m_start(start), m_end(end) { allocate(nullptr); }

Interval::Interval(uint64_t start, uint64_t end, const char* source) : m_start(start), m_end(end) { allocate(source); }

Interval Interval::forFill(uint64_t start, uint64_t end, int headroom) {
    Interval interval;
    interval.m_start = start;
    interval.m_end = end;
    // The reversed range is tested first because end - start would wrap round in unsigned
    // arithmetic. A refused range keeps shift 0 with its null buffer.
    if (end < start || end - start >= kMaxLength || headroom < 0) return interval;
    interval.m_buffer = std::shared_ptr<char[]>(new char[end - start + uint64_t(headroom)]);
    interval.m_shift = headroom;
    return interval;
}

Interval::Interval(const Interval& other) : m_start(other.m_start), m_end(other.m_end) {
    allocate(other.hasBuffer() ? other.bytes() : nullptr);
    // allocate(nullptr) makes a zeroed buffer, so it is dropped again when the source had none;
    // otherwise the copy would not compare equal to its source.
    if (!other.hasBuffer()) {
        m_buffer.reset();
    }
}

Interval& Interval::operator=(const Interval& other) {
    if (this == &other) {
        return *this;
    }
    // Keeping the buffer means that holders of data() see the new bytes and that headroom reserved
    // by forFill stays usable.
    if (m_start == other.m_start && m_end == other.m_end && hasBuffer() && other.hasBuffer()) {
        std::memcpy(bytes(), other.bytes(), length());
        return *this;
    }
    m_start = other.m_start;
    m_end = other.m_end;
    m_shift = 0;
    allocate(other.hasBuffer() ? other.bytes() : nullptr);
    if (!other.hasBuffer()) {
        m_buffer.reset();
    }
    return *this;
}

Interval& Interval::operator=(Interval&& other) {
    if (this == &other) {
        return *this;
    }
    if (m_start == other.m_start && m_end == other.m_end && hasBuffer() && other.hasBuffer()) {
        std::memcpy(bytes(), other.bytes(), length());
        return *this;
    }
    // The shift has to travel with the buffer, as it says where the range begins in it. The other
    // interval keeps its range but is left without a buffer.
    m_shift = other.m_shift;
    m_start = other.m_start;
    m_end = other.m_end;
    m_buffer = std::move(other.m_buffer);
    return *this;
}

bool Interval::operator==(const Interval& other) const {
    if (m_start != other.m_start || m_end != other.m_end) {
        return false;
    }
    // Without bytes on both sides the range decides alone; a buffer on one side only makes the two
    // unequal.
    if (!hasBuffer() || !other.hasBuffer()) {
        return hasBuffer() == other.hasBuffer();
    }
    return std::memcmp(bytes(), other.bytes(), length()) == 0;
}

std::string Interval::str(bool withData) const {
    std::string out;
    if (!withData) {
        out = "[shift, start, end] = [" + std::to_string(m_shift) + ", " + std::to_string(m_start) + ", " +
              std::to_string(m_end) + "]";
        return out;
    }
    out = "[shift, start, end, buffer] = [" + std::to_string(m_shift) + ", " + std::to_string(m_start) + ", " +
          std::to_string(m_end);
    if (!hasBuffer()) {
        return out + ", No data]";
    }
    out += ", ";
    out.append(bytes(), std::min<uint64_t>(length(), 8));
    return out + "]";
}

void Interval::allocate(const char* source) {
    m_buffer.reset();
    // A range this long cannot be made: it stays without a buffer, which every cache refuses.
    if (m_end < m_start || m_end - m_start >= kMaxLength) {
        return;
    }
    const uint64_t n = m_end - m_start;
    // The trailing () zeroes the bytes. For an empty range new char[0] still gives a non-null
    // pointer, so [10, 10) counts as having a buffer.
    m_buffer = std::shared_ptr<char[]>(new char[n]());
    if (source != nullptr && n > 0) {
        std::memcpy(m_buffer.get(), source, n);
    }
}
