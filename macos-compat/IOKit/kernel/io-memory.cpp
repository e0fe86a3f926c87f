/*
 * Wraps a caller's memory in a descriptor that clips copies to its length, counts prepare and
 * complete calls, and records which bytes were written. Copies into the memory and writable
 * mappings both report to noteWritten, and writtenRanges returns a copy of that record. The bytes
 * are not duplicated, so the memory must outlive the descriptor and its maps.
 */
#include <IOKit/IOMemoryDescriptor.h>

#include <algorithm>
#include <cstring>

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject)
OSDefineMetaClassAndStructors(IOMemoryMap, OSObject)

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, IOByteCount length, IODirection direction) {
    // A null address is accepted only for an empty descriptor.
    if (address == nullptr && length > 0) {
        return nullptr;
    }
    auto* md = new IOMemoryDescriptor;
    md->m_address = static_cast<char*>(address);
    md->m_length = length;
    md->m_direction = direction;
    return md;
}

IOReturn IOMemoryDescriptor::prepare(IODirection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_prepared;
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unmatched complete is refused, so the count never drops below zero.
    if (m_prepared == 0) {
        return kIOReturnNotReady;
    }
    --m_prepared;
    return kIOReturnSuccess;
}

int IOMemoryDescriptor::prepareCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_prepared;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount withLength) {
    if (offset >= m_length || bytes == nullptr) {
        return 0;
    }
    // Cannot wrap, as offset is below the length here. With length 100, offset 90 and a request
    // for 20, 10 bytes are copied.
    const IOByteCount n = std::min(withLength, m_length - offset);
    std::memcpy(bytes, m_address + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount withLength) {
    if (offset >= m_length || bytes == nullptr) {
        return 0;
    }
    const IOByteCount n = std::min(withLength, m_length - offset);
    std::memcpy(m_address + offset, bytes, n);
    noteWritten(offset, n);
    return n;
}

void IOMemoryDescriptor::noteWritten(IOByteCount offset, IOByteCount length) {
    if (length == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Writes come mostly in order: join with the last range when they touch.
    if (!m_written.empty()) {
        auto& last = m_written.back();
        // After (0, 512), a write of 512 bytes at 512 extends the range to (0, 1024). Only the
        // last range is compared, so out-of-order writes can leave overlapping entries.
        if (offset >= last.first && offset <= last.first + last.second) {
            last.second = std::max(last.second, offset + length - last.first);
            return;
        }
    }
    m_written.emplace_back(offset, length);
}

std::vector<std::pair<IOByteCount, IOByteCount>> IOMemoryDescriptor::writtenRanges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

IOMemoryMap* IOMemoryDescriptor::map(IOOptionBits options) {
    auto* m = new IOMemoryMap;
    m->m_address = m_address;
    m->m_length = m_length;
    // Tests the bit, so kIODirectionOutIn counts as well. Later stores through the map are not
    // seen, hence the whole length is recorded up front.
    if ((options & kIOMapReadOnly) == 0 && (m_direction & kIODirectionIn) != 0) {
        noteWritten(0, m_length);  // a writable mapping may change any byte
    }
    return m;
}
