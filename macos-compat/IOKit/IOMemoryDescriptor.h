// A range of memory handed to the kernel: a user's out-of-line structure or an
// I/O buffer. The kernel reaches its bytes only through readBytes, writeBytes
// or a mapping, between prepare and complete.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

#include <mutex>
#include <utility>
#include <vector>

class IOMemoryMap;

class IOMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOMemoryDescriptor)
public:
    static IOMemoryDescriptor* withAddress(void* address, IOByteCount length, IODirection direction);

    IOByteCount getLength() const { return m_length; }
    IODirection getDirection() const { return m_direction; }
    virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
    virtual IOReturn complete(IODirection forDirection = kIODirectionNone);
    // Copy bytes out of / into the range; the count actually copied (0 past the end).
    IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount withLength);
    IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount withLength);
    // A kernel mapping of the whole range (kIOMapReadOnly refuses nothing here).
    IOMemoryMap* map(IOOptionBits options = 0);

    // For the stand-in's owner: the ranges written so far, joined where they touch.
    std::vector<std::pair<IOByteCount, IOByteCount>> writtenRanges() const;
    int prepareCount() const;

private:
    void noteWritten(IOByteCount offset, IOByteCount length);

    char* m_address = nullptr;
    IOByteCount m_length = 0;
    IODirection m_direction = kIODirectionNone;
    mutable std::mutex m_mutex;
    int m_prepared = 0;
    std::vector<std::pair<IOByteCount, IOByteCount>> m_written;
};

class IOMemoryMap : public OSObject {
    OSDeclareDefaultStructors(IOMemoryMap)
public:
    IOVirtualAddress getVirtualAddress() const { return reinterpret_cast<IOVirtualAddress>(m_address); }
    mach_vm_address_t getAddress() const { return reinterpret_cast<mach_vm_address_t>(m_address); }
    IOByteCount getLength() const { return m_length; }
    IOByteCount getSize() const { return m_length; }

private:
    friend class IOMemoryDescriptor;
    void* m_address = nullptr;
    IOByteCount m_length = 0;
};
