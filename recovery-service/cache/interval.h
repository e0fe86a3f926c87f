// A byte range [start, end) of a virtual disk with a buffer for its bytes.
// The buffer is shared by the copies of data(); copying an Interval copies
// its bytes. Not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Interval {
public:
    // Ranges of this many bytes or more get no buffer (see hasBuffer).
    static constexpr uint64_t kMaxLength = uint64_t(1) << 31;

    Interval() = default;
    // A zero-filled buffer of the range's length.
    Interval(uint64_t start, uint64_t end);
    // The buffer filled from source (length bytes), or zeros when source is null.
    Interval(uint64_t start, uint64_t end, const char* source);
    // For a range whose every byte is written before it is read: the buffer
    // is not zero-filled and holds `headroom` bytes in front of the range
    // (the shift), room for a record header. No buffer as for the others.
    static Interval forFill(uint64_t start, uint64_t end, int headroom = 0);
    // The same range and a new buffer with the other's bytes; shift 0.
    Interval(const Interval& other);
    // Equal ranges: the other's bytes are copied into this buffer at this
    // shift. Otherwise this takes the other's range and a new buffer, shift 0.
    Interval& operator=(const Interval& other);
    Interval(Interval&&) = default;
    // As the copy assignment; with other ranges the other's buffer is taken over.
    Interval& operator=(Interval&& other);

    // Equal ranges and equal bytes (each read at its own shift).
    bool operator==(const Interval& other) const;

    uint64_t startOffset() const { return m_start; }
    uint64_t endOffset() const { return m_end; }
    void setStartOffset(uint64_t start) { m_start = start; }
    void setEndOffset(uint64_t end) { m_end = end; }
    int bufferShift() const { return m_shift; }
    void setBufferShift(int shift) { m_shift = shift; }
    uint64_t length() const { return m_end >= m_start ? m_end - m_start : 0; }

    // The buffer's start (not shifted); null when the interval has none: a
    // range of kMaxLength bytes or more, or one that ends before it starts.
    std::shared_ptr<char[]> data() const { return m_buffer; }
    bool hasBuffer() const { return m_buffer != nullptr; }
    // The range's first byte: the buffer at the shift.
    char* bytes() const { return m_buffer.get() + m_shift; }

    // "[shift, start, end] = [s, a, b]", or with data "[shift, start, end,
    // buffer] = [s, a, b, <first 8 bytes>]" (", No data]" without a buffer).
    std::string str(bool withData = false) const;

private:
    void allocate(const char* source);

    int m_shift = 0;
    uint64_t m_start = 0;
    uint64_t m_end = 0;
    std::shared_ptr<char[]> m_buffer;
};
