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
    static IOMemoryDescriptor *withAddress(void *address, IOByteCount length, IODirection direction);

    IOByteCount getLength() const { return length_; }
    IODirection getDirection() const { return direction_; }
    virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
    virtual IOReturn complete(IODirection forDirection = kIODirectionNone);
    // Copy bytes out of / into the range; the count actually copied (0 past the end).
    IOByteCount readBytes(IOByteCount offset, void *bytes, IOByteCount withLength);
    IOByteCount writeBytes(IOByteCount offset, const void *bytes, IOByteCount withLength);
    // A kernel mapping of the whole range (kIOMapReadOnly refuses nothing here).
    IOMemoryMap *map(IOOptionBits options = 0);

    // For the stand-in's owner: the ranges written so far, joined where they touch.
    std::vector<std::pair<IOByteCount, IOByteCount>> writtenRanges() const;
    int prepareCount() const;

private:
    void noteWritten(IOByteCount offset, IOByteCount length);

    char *address_ = nullptr;
    IOByteCount length_ = 0;
    IODirection direction_ = kIODirectionNone;
    mutable std::mutex mutex_;
    int prepared_ = 0;
    std::vector<std::pair<IOByteCount, IOByteCount>> written_;
};

class IOMemoryMap : public OSObject {
    OSDeclareDefaultStructors(IOMemoryMap)
public:
    IOVirtualAddress getVirtualAddress() const { return reinterpret_cast<IOVirtualAddress>(address_); }
    mach_vm_address_t getAddress() const { return reinterpret_cast<mach_vm_address_t>(address_); }
    IOByteCount getLength() const { return length_; }
    IOByteCount getSize() const { return length_; }

private:
    friend class IOMemoryDescriptor;
    void *address_ = nullptr;
    IOByteCount length_ = 0;
};
