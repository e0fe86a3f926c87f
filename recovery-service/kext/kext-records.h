// The kernel extension's records as the daemon reads and writes them: the
// packed request records of a popped block and the header of a read answer
// (layouts in StowmereKextV2/UserClientShared.h). The block comes from the
// kernel side, so walking it is bounded: a record never reaches past it.
#pragma once

#include <cstddef>
#include <cstdint>

struct KextRequestRecord {
    uint32_t device_id = 0;
    uint32_t request_id = 0;
    uint32_t type = 0;  // kStowmereRequestRead / kStowmereRequestWrite
    uint64_t offset = 0;
    uint64_t length = 0;
    const char* data = nullptr;  // a write's bytes inside the block; null for a read
};

class KextRequestReader {
public:
    enum Next {
        Record,   // one more record
        End,      // an all-zero header, or the bound reached
        Cut,      // fewer header bytes than a header left before the block's end
        Overrun,  // a write whose data would pass the block's end
    };

    // Headers are read while they start before `bound` (at most `size`); the
    // first one always is.
    KextRequestReader(const char* block, uint64_t size, uint64_t bound);
    KextRequestReader(const char* block, uint64_t size) : KextRequestReader(block, size, size) {}

    Next next(KextRequestRecord& record);
    // Bytes taken by the records read so far.
    uint64_t position() const { return m_position; }

private:
    const char* m_block;
    uint64_t m_size;
    uint64_t m_bound;
    uint64_t m_position = 0;
};

// Writes the read answer's header (device id, offset, length) into the 20
// bytes at `at`; the answer's bytes follow it.
void writeKextAnswerHeader(char* at, uint32_t deviceId, uint64_t offset, uint64_t length);
// The answer's header back from `size` bytes at `at`: false when they are too
// few or the length claims more bytes than follow it.
bool readKextAnswerHeader(const char* at, size_t size, uint32_t& deviceId, uint64_t& offset, uint64_t& length);
