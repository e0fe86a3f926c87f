// Feeds arbitrary bytes as a popped block of request records, then as a read
// answer: the walk ends, every record it gives lies inside the block, and an
// answer header is accepted only when its bytes follow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "recovery-service/kext/kext-records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* block = reinterpret_cast<const char*>(data);
    // The first byte, when there is one, places the bound.
    const uint64_t bound = size ? (uint64_t(data[0]) * size) / 255 : 0;
    KextRequestReader reader(block, size, bound);
    KextRequestRecord record;
    uint64_t last = 0;
    size_t records = 0;
    while (reader.next(record) == KextRequestReader::Record) {
        if (reader.position() <= last || reader.position() > size) abort();
        if (record.data && (record.data < block || record.data + record.length > block + size)) abort();
        last = reader.position();
        if (++records > size) abort();
    }
    uint32_t id = 0;
    uint64_t offset = 0, length = 0;
    if (readKextAnswerHeader(block, size, id, offset, length) && length > size - 20) abort();
    return 0;
}
