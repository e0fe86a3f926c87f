/*
 * Walks the packed request records of a block one next() at a time, and packs and unpacks the
 * header of a read answer. Headers are copied with memcpy because records follow each other
 * without alignment. A write's data is not copied: the record points into the block, which must
 * outlive it.
 */
#include "recovery-service/kext/kext-records.h"

#include <cstring>

#include "StowmereKextV2/UserClientShared.h"

namespace {
bool allZero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}
}  // namespace

// A null block counts as size 0, so the first next() returns Cut.
KextRequestReader::KextRequestReader(const char* block, uint64_t size, uint64_t bound)
    : m_block(block), m_size(block ? size : 0), m_bound(bound < m_size ? bound : m_size) {}

KextRequestReader::Next KextRequestReader::next(KextRequestRecord& record) {
    if (m_position > 0 && m_position >= m_bound) return End;
    if (m_size - m_position < kStowmereRequestHeaderSize) return Cut;
    const char* at = m_block + m_position;
    // The position stays put here, so further calls return End again.
    if (allZero(at, kStowmereRequestHeaderSize)) return End;
    RequestRecordHeader h;
    std::memcpy(&h, at, sizeof(h));
    const uint64_t body = m_position + kStowmereRequestHeaderSize;
    record.device_id = h.deviceId;
    record.request_id = h.requestId;
    record.type = h.type;
    record.offset = h.offset;
    record.length = h.length;
    record.data = nullptr;
    if (h.type == kStowmereRequestWrite) {
        // Comparing with the bytes left avoids body + h.length, which could wrap for a huge
        // length. On Overrun the position does not move.
        if (h.length > m_size - body) return Overrun;
        record.data = m_block + body;
        m_position = body + h.length;
    } else {
        m_position = body;
    }
    return Record;
}

void writeKextAnswerHeader(char* at, uint32_t deviceId, uint64_t offset, uint64_t length) {
    const ReadAnswerHeader h{deviceId, offset, length};
    std::memcpy(at, &h, sizeof(h));
}

bool readKextAnswerHeader(const char* at, size_t size, uint32_t& deviceId, uint64_t& offset, uint64_t& length) {
    if (size < kStowmereReadAnswerHeaderSize) return false;
    ReadAnswerHeader h;
    std::memcpy(&h, at, sizeof(h));
    if (h.length > size - kStowmereReadAnswerHeaderSize) return false;
    deviceId = h.deviceId;
    offset = h.offset;
    length = h.length;
    return true;
}
