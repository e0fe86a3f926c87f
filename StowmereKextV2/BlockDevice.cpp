/*
 * Turns block reads and writes into byte ranges and answers them from zeros, the read cache or a
 * short request queue. A read that finds nothing ready queues a request and loops until
 * updateReadCache has delivered the bytes; a write is copied, put in the cache, queued and
 * completed without waiting for the popped record to be handled. popRequests drains the queue into
 * a caller's buffer as packed records. One lock guards the queue, the request ids and the
 * used-block bitmap, while the state flags are atomics that the waiting loops poll. init has to
 * come before attach, and clearing the running flag is what ends the waits.
 */
#include "BlockDevice.h"

#include <string.h>

#include "MainClass.h"
#include "UserClientShared.h"

OSDefineMetaClassAndStructors(com_tarvelon_stowmere_blockdevice_v2, IOBlockStorageDevice)

namespace {

// Shared source for the fills below, so that a fill of whatever length needs no allocation.
const UInt8 kZeros[4096] = {};

// Writes in steps of at most 4096 bytes: a length of 10000 goes out as 4096, 4096 and 1808. A
// length of zero writes nothing.
void fillZeros(IOMemoryDescriptor* buffer, UInt64 length) {
    for (UInt64 at = 0; at < length; at += sizeof(kZeros)) {
        const UInt64 n = length - at < sizeof(kZeros) ? length - at : sizeof(kZeros);
        buffer->writeBytes(at, kZeros, n);
    }
}

}  // namespace

// The device id and write protection are set before init runs, so init must leave those two fields
// alone. On failure the caller releases the object, and free copes with whatever was set up by
// then.
bool com_tarvelon_stowmere_blockdevice_v2::init(OSString* name, UInt64 size, OSDictionary* properties) {
    __atomic_store_n(&m_main, nullptr, __ATOMIC_RELEASE);
    if (!IOBlockStorageDevice::init(properties)) {
        return false;
    }
    m_size = size;
    m_name = name;
    if (m_name != nullptr) {
        // The device keeps its own reference to the name; free gives it back.
        m_name->retain();
    }
    m_lock = IOLockAlloc();
    if (m_lock == nullptr) {
        return false;
    }
    m_nextRequestId = 0;
    // Running is true from here on, before attach, since the waiting loops and the read path treat
    // a cleared flag as a stopped device.
    StowmereStoreFlag(&m_running, true);
    StowmereStoreFlag(&m_allZeroSkip, false);
    StowmereStoreFlag(&m_dummy, false);
    // Without a bitmap every range counts as used, so reads go to the cache and the queue until
    // setUsedBitmap supplies one.
    m_bitmap = nullptr;
    m_bitmapBlockSize = 0;
    m_bitmapLength = 0;
    return true;
}

// Also runs after a failed init, which is why the name, the bitmap and the lock are tested before
// they are given back.
void com_tarvelon_stowmere_blockdevice_v2::free() {
    // Requests still queued go with the device.
    while (m_queueHead != nullptr) {
        // The next pointer has to be read before releaseRequest frees the node that holds it.
        Request* next = m_queueHead->next;
        releaseRequest(m_queueHead);
        m_queueHead = next;
    }
    m_queueTail = nullptr;
    m_queueCount = 0;
    OSSafeReleaseNULL(m_name);
    if (m_bitmap != nullptr) {
        IOFree(m_bitmap, (size_t)m_bitmapLength);
        m_bitmap = nullptr;
    }
    if (m_lock != nullptr) {
        IOLockFree(m_lock);
        m_lock = nullptr;
    }
    IOBlockStorageDevice::free();
}

void com_tarvelon_stowmere_blockdevice_v2::retain() const { IOBlockStorageDevice::retain(); }
void com_tarvelon_stowmere_blockdevice_v2::release() const { IOBlockStorageDevice::release(); }

// The acquire load pairs with the release stores in attach and detach. Callers load the pointer
// once, test it for null and go on with that copy, since detach may clear the field at the same
// time.
com_tarvelon_stowmere_main_v2* com_tarvelon_stowmere_blockdevice_v2::mainService() const {
    return __atomic_load_n(&m_main, __ATOMIC_ACQUIRE);
}

// Accepts only the main service as provider. For another type the base attach has already
// succeeded, so it is undone before false is returned.
bool com_tarvelon_stowmere_blockdevice_v2::attach(IOService* provider) {
    if (!IOBlockStorageDevice::attach(provider)) {
        return false;
    }
    auto* main = OSDynamicCast(com_tarvelon_stowmere_main_v2, provider);
    if (main == nullptr) {
        IOBlockStorageDevice::detach(provider);
        return false;
    }
    // No reference is taken here; detach clears the pointer when the same provider goes away.
    __atomic_store_n(&m_main, main, __ATOMIC_RELEASE);
    m_readCache.attach(main);
    return true;
}

void com_tarvelon_stowmere_blockdevice_v2::detach(IOService* provider) {
    if (mainService() == provider) {
        __atomic_store_n(&m_main, nullptr, __ATOMIC_RELEASE);
    }
    IOBlockStorageDevice::detach(provider);
}

bool com_tarvelon_stowmere_blockdevice_v2::start(IOService* provider) { return IOBlockStorageDevice::start(provider); }

// The flag is cleared before the base class stops, so that I/O sleeping in the hold, queue or
// answer loops sees it at its next step and leaves.
void com_tarvelon_stowmere_blockdevice_v2::stop(IOService* provider) {
    StowmereStoreFlag(&m_running, false);
    IOBlockStorageDevice::stop(provider);
}

// The caller's options are dropped and the base class gets 0.
bool com_tarvelon_stowmere_blockdevice_v2::terminate(IOOptionBits) { return IOBlockStorageDevice::terminate(0); }

bool com_tarvelon_stowmere_blockdevice_v2::terminateClient(IOService* client, IOOptionBits options) {
    return IOBlockStorageDevice::terminateClient(client, options);
}

OSString* com_tarvelon_stowmere_blockdevice_v2::getDeviceName() { return m_name; }

OSString* com_tarvelon_stowmere_blockdevice_v2::getBSDName() {
    return OSDynamicCast(OSString, getProperty("BSD Name"));
}

// Removal goes through the main service, which finds the device by id, stops it and takes it off
// its list. After detach there is no main service and nothing is done; success is returned in each
// case.
IOReturn com_tarvelon_stowmere_blockdevice_v2::doEjectMedia() {
    com_tarvelon_stowmere_main_v2* main = mainService();
    if (main != nullptr) {
        main->removeDevice(m_deviceId);
    }
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::doFormatMedia(UInt64) { return kIOReturnSuccess; }

// A null array is a query for the number of capacities, which is 1. With an array but no room for
// an entry the result is 0 and nothing is written.
UInt32 com_tarvelon_stowmere_blockdevice_v2::doGetFormatCapacities(UInt64* capacities,
                                                                   UInt32 capacitiesMaxCount) const {
    if (capacities == nullptr) {
        return 1;
    }
    if (capacitiesMaxCount == 0) {
        return 0;
    }
    capacities[0] = m_size;
    return 1;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::doLockUnlockMedia(bool) { return kIOReturnSuccess; }
IOReturn com_tarvelon_stowmere_blockdevice_v2::doSynchronizeCache() { return kIOReturnSuccess; }
char* com_tarvelon_stowmere_blockdevice_v2::getVendorString() { return const_cast<char*>("TarvDisk"); }

// The returned pointer belongs to the name string, so it is valid only while the device holds its
// name.
char* com_tarvelon_stowmere_blockdevice_v2::getProductString() {
    return const_cast<char*>(m_name != nullptr ? m_name->getCStringNoCopy() : "");
}

char* com_tarvelon_stowmere_blockdevice_v2::getRevisionString() { return const_cast<char*>("1.0"); }
char* com_tarvelon_stowmere_blockdevice_v2::getAdditionalDeviceInfoString() { return const_cast<char*>("BlockDevice"); }

IOReturn com_tarvelon_stowmere_blockdevice_v2::reportBlockSize(UInt64* blockSize) {
    *blockSize = kBlockSize;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::reportEjectability(bool* isEjectable) {
    *isEjectable = false;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::reportLockability(bool* isLockable) {
    *isLockable = false;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::reportMaxValidBlock(UInt64* maxBlock) {
    // The registry refuses a size of zero, so this never wraps.
    *maxBlock = m_size / kBlockSize - 1;
    return kIOReturnSuccess;
}

// The medium counts as present from attach to detach, as long as the main service pointer is set.
IOReturn com_tarvelon_stowmere_blockdevice_v2::reportMediaState(bool* mediaPresent, bool* changedState) {
    *mediaPresent = mainService() != nullptr;
    *changedState = false;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::reportPollRequirements(bool* pollRequired, bool* pollIsExpensive) {
    *pollRequired = false;
    *pollIsExpensive = false;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::reportRemovability(bool* isRemovable) {
    *isRemovable = false;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::reportWriteProtection(bool* isWriteProtected) {
    *isWriteProtected = m_writeProtect;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::getWriteCacheState(bool* enabled) {
    *enabled = false;
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_blockdevice_v2::setWriteCacheState(bool) { return kIOReturnSuccess; }
IOReturn com_tarvelon_stowmere_blockdevice_v2::requestIdle() { return kIOReturnSuccess; }
IOReturn com_tarvelon_stowmere_blockdevice_v2::doDiscard(UInt64, UInt64) { return kIOReturnSuccess; }
IOReturn com_tarvelon_stowmere_blockdevice_v2::doUnmap(void*, UInt32, IOOptionBits) { return kIOReturnSuccess; }

void com_tarvelon_stowmere_blockdevice_v2::setRunning(bool running) {
    // Running only ever goes from true to false.
    if (!running) {
        StowmereStoreFlag(&m_running, false);
    }
}
// Dummy mode is one-way: nothing but init clears the flag.
void com_tarvelon_stowmere_blockdevice_v2::setDummy() { StowmereStoreFlag(&m_dummy, true); }
void com_tarvelon_stowmere_blockdevice_v2::setAllZeroSkip(bool on) { StowmereStoreFlag(&m_allZeroSkip, on); }
void com_tarvelon_stowmere_blockdevice_v2::setCacheMaxNode(int maximum) { m_readCache.setMaxNode(maximum); }

// The three bitmap fields change together under the lock, so a lookup cannot pair a new block size
// with an old bitmap. The old length is saved because IOFree needs the size that was allocated.
void com_tarvelon_stowmere_blockdevice_v2::setUsedBitmap(SInt32 blockSize, SInt32 length, UInt8* bitmap) {
    IOLockLock(m_lock);
    UInt8* old = m_bitmap;
    const SInt32 oldLength = m_bitmapLength;
    m_bitmapBlockSize = blockSize;
    m_bitmapLength = length;
    m_bitmap = bitmap;
    IOLockUnlock(m_lock);
    // The old buffer can be freed after unlocking, since lookups use m_bitmap only under the lock
    // and now find the new one.
    if (old != nullptr) {
        IOFree(old, (size_t)oldLength);
    }
}

void com_tarvelon_stowmere_blockdevice_v2::updateReadCache(UInt64 offset, UInt64 length, UInt8* data) {
    m_readCache.update(offset, length, data);
}

int com_tarvelon_stowmere_blockdevice_v2::queuedCount() {
    IOLockLock(m_lock);
    const int n = m_queueCount;
    IOLockUnlock(m_lock);
    return n;
}

// Frees the request together with its write data. The length must still be the allocated size of
// data, so it may not be changed after the request is filled in.
void com_tarvelon_stowmere_blockdevice_v2::releaseRequest(Request* request) {
    if (request->data != nullptr) {
        IOFree(request->data, request->length);
    }
    IOFree(request, sizeof(Request));
}

// Ids run from 0 to 999999 and then start again at 0, so an id is not unique over the life of the
// device.
UInt32 com_tarvelon_stowmere_blockdevice_v2::takeRequestId() {
    IOLockLock(m_lock);
    const UInt32 id = m_nextRequestId;
    m_nextRequestId = id >= kMaxRequestId ? 0 : id + 1;
    IOLockUnlock(m_lock);
    return id;
}

// Appends to the tail and takes ownership of the request, so the caller must not touch it
// afterwards. A full queue of 3 makes the caller sleep in 2 ms steps until popRequests makes room.
// If the device turns dummy meanwhile, the request is dropped; if it stops, the request is still
// queued and goes with free.
void com_tarvelon_stowmere_blockdevice_v2::pushRequest(Request* request) {
    IOLockLock(m_lock);
    while (m_queueCount >= kQueueLimit && isRunning()) {
        if (isDummy()) {
            IOLockUnlock(m_lock);
            releaseRequest(request);
            return;
        }
        // Never sleep with the lock held.
        IOLockUnlock(m_lock);
        IOSleep(kWaitStepMs);
        // The lock is taken again before the loop condition is tested, so the count seen there is
        // still true when the request is linked.
        IOLockLock(m_lock);
    }
    request->next = nullptr;
    if (m_queueTail != nullptr) {
        m_queueTail->next = request;
    } else {
        m_queueHead = request;
    }
    m_queueTail = request;
    ++m_queueCount;
    IOLockUnlock(m_lock);
}

// Moves as many whole requests as fit, oldest first, and frees them once copied. The lock is held
// throughout, so the queue cannot change between the size check and the removal.
void com_tarvelon_stowmere_blockdevice_v2::popRequests(UInt64* status, IOMemoryDescriptor* buffer) {
    IOLockLock(m_lock);
    if (m_queueHead == nullptr) {
        *status = kStowmerePopNothing;
        IOLockUnlock(m_lock);
        return;
    }
    const UInt64 capacity = buffer->getLength();
    buffer->prepare();
    UInt64 position = 0;
    while (m_queueHead != nullptr) {
        Request* r = m_queueHead;
        // Only a write carries its bytes in the record. For a length of 4096, a read takes just
        // the header size and a write takes the header size plus 4096.
        const UInt64 size = kStowmereRequestHeaderSize + (r->type == kStowmereRequestWrite ? r->length : 0);
        // Position never passes capacity, so the subtraction cannot wrap, whereas position + size
        // could.
        if (size > capacity - position) {
            // The request stays at the head, so a retry with a larger buffer gets it. Once a
            // record has been written, one that does not fit simply waits for the next call.
            if (position == 0) {
                // Too large for the whole buffer: tell the caller the size (u32 as the record says).
                const UInt32 need = (UInt32)(size > 0xffffffffULL ? 0xffffffffULL : size);
                buffer->writeBytes(0, &need, sizeof(need));
                buffer->complete();
                *status = kStowmerePopNeedsRoom;
                IOLockUnlock(m_lock);
                return;
            }
            break;
        }
        m_queueHead = r->next;
        if (m_queueHead == nullptr) {
            // An emptied queue must clear the tail too, or the next push would link onto a freed
            // request.
            m_queueTail = nullptr;
        }
        --m_queueCount;
        RequestRecordHeader header;
        header.deviceId = r->deviceId;
        header.requestId = r->requestId;
        header.type = r->type;
        header.offset = r->offset;
        header.length = r->length;
        buffer->writeBytes(position, &header, sizeof(header));
        if (r->type == kStowmereRequestWrite && r->length > 0) {
            // The data goes behind sizeof(header), while position advances by
            // kStowmereRequestHeaderSize, so the two sizes have to agree.
            buffer->writeBytes(position + sizeof(header), r->data, r->length);
        }
        releaseRequest(r);
        position += size;
    }
    buffer->complete();
    *status = kStowmerePopRecords;
    IOLockUnlock(m_lock);
}

// Needs m_lock held by the caller. Whatever the bitmap cannot answer counts as used, because a
// wrong "unused" would turn real data into zeros.
bool com_tarvelon_stowmere_blockdevice_v2::isIntervalUsed(UInt64 offset, UInt64 length) {
    if (m_bitmap == nullptr || m_bitmapBlockSize <= 0) {
        return true;
    }
    const UInt64 blockSize = (UInt64)m_bitmapBlockSize;
    const UInt64 bits = (UInt64)m_bitmapLength * 8;
    const UInt64 first = offset / blockSize;
    // Rounded up so that a partly touched block counts. With 4096-byte blocks, offset 4096 and
    // length 512 give first 1 and end 8703 / 4096 = 2, so just bit 1 is tested.
    const UInt64 end = (offset + length + blockSize - 1) / blockSize;
    if (end > bits) {
        IOLog("request block %llu %llu is greater than that in bitmap (length %d)\n", (unsigned long long)offset,
              (unsigned long long)length, (int)m_bitmapLength);
        return true;
    }
    for (UInt64 b = first; b < end; ++b) {
        // Lowest bit first: block 10 is bit 2 of byte 1. One used block is enough to send the
        // whole range to the cache.
        if ((m_bitmap[b / 8] >> (b % 8)) & 1) {
            return true;
        }
    }
    return false;
}

// Needs m_lock held by the caller. Unlike the lookup, a range past the end of the bitmap is cut to
// the bits that exist, so the writes stay inside the buffer.
void com_tarvelon_stowmere_blockdevice_v2::markIntervalUsed(UInt64 offset, UInt64 length) {
    if (m_bitmap == nullptr || m_bitmapBlockSize <= 0) {
        return;
    }
    const UInt64 blockSize = (UInt64)m_bitmapBlockSize;
    const UInt64 bits = (UInt64)m_bitmapLength * 8;
    UInt64 end = (offset + length + blockSize - 1) / blockSize;
    if (end > bits) {
        end = bits;
    }
    for (UInt64 b = offset / blockSize; b < end; ++b) {
        m_bitmap[b / 8] |= (UInt8)(1u << (b % 8));
    }
}

// Sets the duration at the moment of the call, so the caller's place for it decides what is
// measured. The main service is loaded again because it may have been detached while the I/O
// waited.
void com_tarvelon_stowmere_blockdevice_v2::logRequest(RequestLog& log, UInt64 arrival) {
    log.duration = StowmereNowNs() - arrival;
    com_tarvelon_stowmere_main_v2* main = mainService();
    if (main != nullptr) {
        main->insertRequestLog(log);
    }
}

// A direction of in is a read; everything else takes the write path below. When an error is
// returned the completion has not been called here, and when success is returned it has been
// called exactly once.
IOReturn com_tarvelon_stowmere_blockdevice_v2::doAsyncReadWrite(IOMemoryDescriptor* buffer, UInt64 block, UInt64 nblks,
                                                                IOStorageAttributes*, IOStorageCompletion* completion) {
    const UInt64 offset = block * kBlockSize;
    const UInt64 length = nblks * kBlockSize;
    const UInt64 arrival = StowmereNowNs();
    RequestLog log;
    memset(&log, 0, sizeof(log));
    // The id sits in the upper half: device 3 gives 0x30000, and the low bits are added as the
    // path is chosen.
    log.flags = (UInt32)m_deviceId << 16;

    com_tarvelon_stowmere_main_v2* main = mainService();
    if (main == nullptr) {
        return kIOReturnNotAttached;
    }
    // The first hold stops reads and writes alike; writes pass a second one further down. A stop
    // of the device ends both.
    while (main->getBlocking() && isRunning()) {
        IOSleep(kHoldStepMs);
    }

    if (buffer->getDirection() == kIODirectionIn) {
        log.offset = offset;
        log.length = (UInt32)length;
        if (!isRunning()) {
            return kIOReturnNotAttached;
        }
        // Each round tests dummy mode and the cache again. The bitmap is asked in the first round
        // only; later rounds wait for the cache.
        for (bool firstRound = true;; firstRound = false) {
            if (isDummy()) {
                fillZeros(buffer, length);
                IOStorage_complete(completion, kIOReturnSuccess, length);
                return kIOReturnSuccess;
            }
            if (firstRound) {
                IOLockLock(m_lock);
                const bool used = isIntervalUsed(offset, length);
                IOLockUnlock(m_lock);
                if (!used) {
                    fillZeros(buffer, length);
                    IOStorage_complete(completion, kIOReturnSuccess, length);
                    // The caller already has its zeros, so a failed allocation here merely leaves
                    // the range uncached.
                    UInt8* zeros = static_cast<UInt8*>(IOMallocZero(length));
                    if (zeros != nullptr) {
                        m_readCache.append(offset, length, zeros);
                    }
                    log.flags |= kStowmereLogBitmapZeros;
                    logRequest(log, arrival);
                    return kIOReturnSuccess;
                }
            }
            const int found = m_readCache.read(offset, length, buffer);
            if (found == com_tarvelon_stowmere_readcache_v2::kHit) {
                break;
            }
            if (found == com_tarvelon_stowmere_readcache_v2::kPending) {
                // Woken by the answer; the step still bounds how late dummy mode or a stop is seen.
                m_readCache.waitForAnswer(offset, length, kWaitStepMs);
            } else {
                log.flags |= kStowmereLogQueuedRead;
                Request* r = static_cast<Request*>(IOMallocZero(sizeof(Request)));
                if (r != nullptr) {
                    r->deviceId = (UInt32)m_deviceId;
                    r->requestId = takeRequestId();
                    r->type = kStowmereRequestRead;
                    r->offset = offset;
                    r->length = length;
                    // The answer does not come back through the request. It reaches the cache by
                    // updateReadCache, and a later round of this loop finds it there.
                    pushRequest(r);
                }
            }
            if (!isRunning()) {
                return kIOReturnNotAttached;
            }
        }
        logRequest(log, arrival);
        IOStorage_complete(completion, kIOReturnSuccess, length);
        return kIOReturnSuccess;
    }

    log.flags |= kStowmereLogWrite;
    log.offset = offset;
    log.length = (UInt32)length;
    while (main->getWriteBlocking() && isRunning()) {
        IOSleep(kHoldStepMs);
    }
    // The write outlives this call in the queue, so its bytes are copied out of the caller's
    // buffer.
    UInt8* data = static_cast<UInt8*>(IOMalloc(length));
    if (data == nullptr) {
        return kIOReturnNoMemory;
    }
    buffer->readBytes(0, data, length);
    // The scan is limited to writes of 1 MiB or more and stops at the first byte that is not zero.
    // A skipped write still updates the cache, so that a later read does not find older bytes
    // there.
    if (length >= kLargeWrite && StowmereLoadFlag(&m_allZeroSkip)) {
        // Only a write of zeros may be skipped; anything else would be lost.
        bool allZero = true;
        for (UInt64 i = 0; i < length && allZero; ++i) {
            allZero = data[i] == 0;
        }
        if (allZero) {
            m_readCache.write(offset, length, data);
            IOFree(data, length);
            IOStorage_complete(completion, kIOReturnSuccess, length);
            return kIOReturnSuccess;
        }
    }
    Request* r = static_cast<Request*>(IOMallocZero(sizeof(Request)));
    if (r == nullptr) {
        IOFree(data, length);
        return kIOReturnNoMemory;
    }
    r->deviceId = (UInt32)m_deviceId;
    r->requestId = takeRequestId();
    r->type = kStowmereRequestWrite;
    r->offset = offset;
    r->length = length;
    r->data = data;
    // The cache must be updated before pushRequest: once queued, the request and its data may be
    // popped and freed by another thread.
    m_readCache.write(offset, length, data);
    // In dummy mode reads return zeros before the bitmap is looked at, so the write need be
    // neither marked nor queued.
    if (isDummy()) {
        releaseRequest(r);
        IOStorage_complete(completion, kIOReturnSuccess, length);
        return kIOReturnSuccess;
    }
    IOLockLock(m_lock);
    // Marked before the request is queued and the write completed, so that a read issued
    // afterwards is not answered with zeros from the bitmap.
    markIntervalUsed(offset, length);
    IOLockUnlock(m_lock);
    pushRequest(r);
    logRequest(log, arrival);
    IOStorage_complete(completion, kIOReturnSuccess, length);
    return kIOReturnSuccess;
}
