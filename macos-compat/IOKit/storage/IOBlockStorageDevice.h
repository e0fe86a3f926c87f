// A block-storage device: what the storage stack asks it (identity, sizes,
// media state) and the one asynchronous read/write entry point.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/storage/IOStorage.h>

enum IOMediaState {
    kIOMediaStateOffline = 0,
    kIOMediaStateOnline = 1,
    kIOMediaStateBusy = 2,
};

class IOBlockStorageDevice : public IOService {
    OSDeclareDefaultStructors(IOBlockStorageDevice)
public:
    bool init(OSDictionary* properties = nullptr) override;

    virtual IOReturn doEjectMedia() = 0;
    virtual IOReturn doFormatMedia(UInt64 byteCapacity) = 0;
    virtual UInt32 doGetFormatCapacities(UInt64* capacities, UInt32 capacitiesMaxCount) const = 0;
    virtual IOReturn doLockUnlockMedia(bool doLock);
    virtual IOReturn doSynchronizeCache() = 0;
    virtual char* getVendorString() = 0;
    virtual char* getProductString() = 0;
    virtual char* getRevisionString() = 0;
    virtual char* getAdditionalDeviceInfoString() = 0;
    virtual IOReturn reportBlockSize(UInt64* blockSize) = 0;
    virtual IOReturn reportEjectability(bool* isEjectable) = 0;
    virtual IOReturn reportLockability(bool* isLockable);
    virtual IOReturn reportMaxValidBlock(UInt64* maxBlock) = 0;
    virtual IOReturn reportMediaState(bool* mediaPresent, bool* changedState) = 0;
    virtual IOReturn reportPollRequirements(bool* pollRequired, bool* pollIsExpensive);
    virtual IOReturn reportRemovability(bool* isRemovable) = 0;
    virtual IOReturn reportWriteProtection(bool* isWriteProtected) = 0;
    virtual IOReturn getWriteCacheState(bool* enabled) = 0;
    virtual IOReturn setWriteCacheState(bool enabled) = 0;
    // Starts a read (buffer direction kIODirectionIn) or a write; the device
    // calls the completion once, or returns an error and leaves it uncalled.
    virtual IOReturn doAsyncReadWrite(IOMemoryDescriptor* buffer, UInt64 block, UInt64 nblks,
                                      IOStorageAttributes* attributes, IOStorageCompletion* completion) = 0;
    virtual IOReturn requestIdle();
    virtual IOReturn doDiscard(UInt64 block, UInt64 nblks);
    virtual IOReturn doUnmap(void* extents, UInt32 extentsCount, IOOptionBits options = 0);
};
