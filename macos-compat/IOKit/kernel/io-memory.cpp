#include <IOKit/IOMemoryDescriptor.h>

#include <algorithm>
#include <cstring>

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject)
OSDefineMetaClassAndStructors(IOMemoryMap, OSObject)

IOMemoryDescriptor *IOMemoryDescriptor::withAddress(void *address, IOByteCount length, IODirection direction)
{
    if (address == nullptr && length > 0) {
        return nullptr;
    }
    auto *md = new IOMemoryDescriptor;
    md->address_ = static_cast<char *>(address);
    md->length_ = length;
    md->direction_ = direction;
    return md;
}

IOReturn IOMemoryDescriptor::prepare(IODirection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++prepared_;
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (prepared_ == 0) {
        return kIOReturnNotReady;
    }
    --prepared_;
    return kIOReturnSuccess;
}

int IOMemoryDescriptor::prepareCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return prepared_;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void *bytes, IOByteCount withLength)
{
    if (offset >= length_ || bytes == nullptr) {
        return 0;
    }
    const IOByteCount n = std::min(withLength, length_ - offset);
    std::memcpy(bytes, address_ + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void *bytes, IOByteCount withLength)
{
    if (offset >= length_ || bytes == nullptr) {
        return 0;
    }
    const IOByteCount n = std::min(withLength, length_ - offset);
    std::memcpy(address_ + offset, bytes, n);
    noteWritten(offset, n);
    return n;
}

void IOMemoryDescriptor::noteWritten(IOByteCount offset, IOByteCount length)
{
    if (length == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Writes come mostly in order: join with the last range when they touch.
    if (!written_.empty()) {
        auto &last = written_.back();
        if (offset >= last.first && offset <= last.first + last.second) {
            last.second = std::max(last.second, offset + length - last.first);
            return;
        }
    }
    written_.emplace_back(offset, length);
}

std::vector<std::pair<IOByteCount, IOByteCount>> IOMemoryDescriptor::writtenRanges() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

IOMemoryMap *IOMemoryDescriptor::map(IOOptionBits options)
{
    auto *m = new IOMemoryMap;
    m->address_ = address_;
    m->length_ = length_;
    if ((options & kIOMapReadOnly) == 0 && (direction_ & kIODirectionIn) != 0) {
        noteWritten(0, length_);  // a writable mapping may change any byte
    }
    return m;
}
