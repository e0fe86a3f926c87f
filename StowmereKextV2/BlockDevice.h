// One virtual disk: a block-storage device whose reads are answered from
// zeros (dummy mode, unused blocks), its read cache, or by recovery-daemon
// through the queue that the user client pops; writes are queued and done.
#pragma once

#include "KextCommon.h"
#include "ReadCache.h"

#include <IOKit/storage/IOBlockStorageDevice.h>
#include <libkern/c++/OSString.h>

class com_tarvelon_stowmere_main_v2;

// Created, listed and removed by the main service, which also routes the user client's calls to it
// by device id. Reads and writes arrive on other threads than those calls, hence the lock and the
// atomic flags.
class com_tarvelon_stowmere_blockdevice_v2 : public IOBlockStorageDevice {
    OSDeclareDefaultStructors(com_tarvelon_stowmere_blockdevice_v2)

public:
    // Unit of the block numbers in doAsyncReadWrite: block 2 starts at byte 1024.
    enum { kBlockSize = 512 };
    // With three requests waiting, pushRequest holds back the thread that brings a fourth.
    enum { kQueueLimit = 3 };
    enum { kMaxRequestId = 999999 };
    // In bytes, 1048576 or 2048 blocks; smaller writes are not scanned for zeros.
    enum { kLargeWrite = 0x100000 };
    // In milliseconds: the long step polls the main service's holds, the short one waits for queue
    // room or for a read's answer.
    enum { kHoldStepMs = 100, kWaitStepMs = 2 };

    // Offset and length are in bytes. Requests are allocated zeroed, so data is null unless a
    // write sets it, and releaseRequest frees both parts.
    struct Request {
        UInt32 deviceId;
        UInt32 requestId;
        UInt32 type;
        UInt64 offset;
        UInt64 length;
        UInt8* data;  // a write's bytes, null for a read
        Request* next;
    };

    void free() override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options = 0) override;
    bool terminateClient(IOService* client, IOOptionBits options) override;
    bool attach(IOService* provider) override;
    void detach(IOService* provider) override;
    IOReturn doEjectMedia() override;
    IOReturn doFormatMedia(UInt64 byteCapacity) override;
    UInt32 doGetFormatCapacities(UInt64* capacities, UInt32 capacitiesMaxCount) const override;
    IOReturn doLockUnlockMedia(bool doLock) override;
    IOReturn doSynchronizeCache() override;
    char* getVendorString() override;
    char* getProductString() override;
    char* getRevisionString() override;
    char* getAdditionalDeviceInfoString() override;
    IOReturn reportBlockSize(UInt64* blockSize) override;
    IOReturn reportEjectability(bool* isEjectable) override;
    IOReturn reportLockability(bool* isLockable) override;
    IOReturn reportMaxValidBlock(UInt64* maxBlock) override;
    IOReturn reportMediaState(bool* mediaPresent, bool* changedState) override;
    IOReturn reportPollRequirements(bool* pollRequired, bool* pollIsExpensive) override;
    IOReturn reportRemovability(bool* isRemovable) override;
    IOReturn reportWriteProtection(bool* isWriteProtected) override;
    IOReturn getWriteCacheState(bool* enabled) override;
    IOReturn setWriteCacheState(bool enabled) override;
    IOReturn doAsyncReadWrite(IOMemoryDescriptor* buffer, UInt64 block, UInt64 nblks, IOStorageAttributes* attributes,
                              IOStorageCompletion* completion) override;
    IOReturn requestIdle() override;
    IOReturn doDiscard(UInt64 block, UInt64 nblks) override;
    IOReturn doUnmap(void* extents, UInt32 extentsCount, IOOptionBits options = 0) override;

    using IOBlockStorageDevice::init;
    virtual bool init(OSString* name, UInt64 size, OSDictionary* properties);
    void release() const override;
    void retain() const override;
    virtual OSString* getDeviceName();
    virtual OSString* getBSDName();

    // Called by the registry.
    void setDeviceId(int id) { m_deviceId = id; }
    int getDeviceId() const { return m_deviceId; }
    UInt64 getSize() const { return m_size; }
    void setWriteProtect(bool on) { m_writeProtect = on; }
    void setRunning(bool running);
    bool isRunning() const { return StowmereLoadFlag(&m_running); }
    void setDummy();
    bool isDummy() const { return StowmereLoadFlag(&m_dummy); }
    void setAllZeroSkip(bool on);
    void setCacheMaxNode(int maximum);
    // Takes ownership of bitmap (IOMalloc'ed, length bytes).
    void setUsedBitmap(SInt32 blockSize, SInt32 length, UInt8* bitmap);
    // Takes ownership of data (IOMalloc'ed, length bytes).
    void updateReadCache(UInt64 offset, UInt64 length, UInt8* data);
    // Status tells whether records were written, nothing was queued, or the first request needs a
    // larger buffer; in the last case its size is at the start of the buffer.
    void popRequests(UInt64* status, IOMemoryDescriptor* buffer);
    int queuedCount();
    // The reference is to a member, so it must not be kept longer than the device.
    com_tarvelon_stowmere_readcache_v2& readCache() { return m_readCache; }

private:
    com_tarvelon_stowmere_main_v2* mainService() const;
    UInt32 takeRequestId();
    void pushRequest(Request* request);
    static void releaseRequest(Request* request);
    // Both bitmap helpers expect m_lock to be held, since setUsedBitmap may free the bitmap as
    // soon as it is released.
    bool isIntervalUsed(UInt64 offset, UInt64 length);
    void markIntervalUsed(UInt64 offset, UInt64 length);
    void logRequest(RequestLog& log, UInt64 arrival);

    SInt32 m_deviceId = 0;
    UInt64 m_size = 0;
    OSString* m_name = nullptr;
    // Not retained; set by attach, cleared by detach and read through mainService.
    com_tarvelon_stowmere_main_v2* m_main = nullptr;
    // Guards the queue, the next request id and the three bitmap fields. It is not held while
    // sleeping.
    IOLock* m_lock = nullptr;
    UInt32 m_nextRequestId = 0;
    // Head and tail are both null when the queue is empty. These initial values matter, as init
    // does not set them and free walks the list even after a failed init.
    Request* m_queueHead = nullptr;
    Request* m_queueTail = nullptr;
    SInt32 m_queueCount = 0;
    com_tarvelon_stowmere_readcache_v2 m_readCache;
    // The first three flags are accessed through the atomic helpers, because I/O threads poll them
    // without the lock.
    bool m_running = false;
    bool m_allZeroSkip = false;
    bool m_dummy = false;
    bool m_writeProtect = false;
    SInt32 m_bitmapBlockSize = 0;
    SInt32 m_bitmapLength = 0;
    // One bit per block of m_bitmapBlockSize bytes, m_bitmapLength bytes in all; null means that
    // no range is known to be unused.
    UInt8* m_bitmap = nullptr;
};
