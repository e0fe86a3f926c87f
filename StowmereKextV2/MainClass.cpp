/*
 * Owns the list of virtual disks and passes the user client's calls to them. Requests flow out
 * through popRequests, which takes the devices in turn, and the answers come back through
 * updateReadCache, which copies them and hands them to the device named in their header. One lock
 * guards the list, the id counter, the cursor and the opened client; where a device's own lock is
 * needed as well, it is taken second. The two hold flags are atomics that waiting I/O polls
 * without the lock. Devices must be stopped before they leave the list, so that their waiting
 * threads end.
 */
#include "MainClass.h"

#include <stdio.h>
#include <string.h>

#include <IOKit/IOMemoryDescriptor.h>

#include "BlockDevice.h"
#include "UserClient.h"

OSDefineMetaClassAndStructors(com_tarvelon_stowmere_main_v2, IOService)

bool com_tarvelon_stowmere_main_v2::init(OSDictionary* properties) {
    if (!IOService::init(properties)) {
        return false;
    }
    m_lock = IOLockAlloc();
    m_devices = OSArray::withCapacity(1);
    // Whichever of the two was created is given back by free, which tests for null.
    if (m_lock == nullptr || m_devices == nullptr) {
        return false;
    }
    // Ids start at 1, so the 0 that stop uses for an empty list matches no device.
    m_nextDeviceId = 1;
    StowmereStoreFlag(&m_hold, false);
    StowmereStoreFlag(&m_writeHold, false);
    m_openedClient = nullptr;
    m_popCursor = 0;
    return true;
}

void com_tarvelon_stowmere_main_v2::free() {
    OSSafeReleaseNULL(m_devices);
    OSSafeReleaseNULL(m_openedClient);
    if (m_lock != nullptr) {
        IOLockFree(m_lock);
        m_lock = nullptr;
    }
    IOService::free();
}

bool com_tarvelon_stowmere_main_v2::start(IOService* provider) {
    if (!IOService::start(provider)) {
        return false;
    }
    // Done after the base start has succeeded, as it makes the service visible for matching.
    registerService();
    return true;
}

// Removes the first device until the list is empty, at which point getObject(0) gives null. The
// lock is dropped before removeDevice, which takes it itself.
void com_tarvelon_stowmere_main_v2::stop(IOService* provider) {
    for (;;) {
        IOLockLock(m_lock);
        auto* first = OSDynamicCast(com_tarvelon_stowmere_blockdevice_v2, m_devices->getObject(0));
        const int id = first != nullptr ? first->getDeviceId() : 0;
        IOLockUnlock(m_lock);
        if (first == nullptr) {
            break;
        }
        if (!removeDevice(id)) {
            // A device the platform would not terminate leaves the list anyway, so that this ends.
            IOLockLock(m_lock);
            const unsigned int at = m_devices->getNextIndexOfObject(first, 0);
            if (at != (unsigned int)-1) {
                m_devices->removeObject(at);
            }
            IOLockUnlock(m_lock);
        }
    }
    IOService::stop(provider);
}

// Devices are told to stop first, so that I/O waiting on them can finish before the service goes.
bool com_tarvelon_stowmere_main_v2::terminate(IOOptionBits) {
    IOLockLock(m_lock);
    for (unsigned int i = 0; i < m_devices->getCount(); ++i) {
        auto* device = OSDynamicCast(com_tarvelon_stowmere_blockdevice_v2, m_devices->getObject(i));
        if (device != nullptr) {
            device->setRunning(false);
        }
    }
    // Held across the call so that a client closing at the same time stays valid.
    IOService* client = m_openedClient;
    if (client != nullptr) {
        client->retain();
    }
    IOLockUnlock(m_lock);
    // Called without the lock, because close takes the same lock and an IOLock cannot be taken
    // twice by one thread.
    if (auto* userClient = OSDynamicCast(com_tarvelon_stowmere_userclient_v2, client)) {
        userClient->closeCall();
    }
    if (client != nullptr) {
        client->release();
    }
    return IOService::terminate(0);
}

bool com_tarvelon_stowmere_main_v2::open(IOService* forClient, IOOptionBits options, void* arg) {
    if (!IOService::open(forClient, options, arg)) {
        return false;
    }
    // Recorded only once the open succeeded, so that a refused client is never taken for the owner.
    IOLockLock(m_lock);
    if (m_openedClient == nullptr) {
        m_openedClient = forClient;
        // The reference keeps the pointer usable for terminate; close or free gives it back.
        m_openedClient->retain();
    }
    IOLockUnlock(m_lock);
    return true;
}

void com_tarvelon_stowmere_main_v2::close(IOService* forClient, IOOptionBits options) {
    // Only the client that opened the service is forgotten.
    IOService* forgotten = nullptr;
    IOLockLock(m_lock);
    if (m_openedClient == forClient) {
        forgotten = m_openedClient;
        m_openedClient = nullptr;
    }
    IOLockUnlock(m_lock);
    IOService::close(forClient, options);
    if (forgotten != nullptr) {
        // Released last, after the base close has used the client, as this may be its final
        // reference.
        forgotten->release();
    }
}

// Sizes must be whole 512-byte blocks: 1000 leaves a remainder of 488 and is refused. True means
// that the device is attached, registered and on the list.
bool com_tarvelon_stowmere_main_v2::addDevice(OSString* name, UInt64 size, bool writeProtect) {
    if (name == nullptr || size == 0 || size % 512 != 0) {
        return false;
    }
    auto* device =
        OSDynamicCast(com_tarvelon_stowmere_blockdevice_v2, com_tarvelon_stowmere_blockdevice_v2::metaClass->alloc());
    if (device == nullptr) {
        return false;
    }
    IOLockLock(m_lock);
    // The id is used up even if a later step fails, which leaves a gap in the numbering instead of
    // giving one id to two devices.
    device->setDeviceId((int)m_nextDeviceId++);
    device->setWriteProtect(writeProtect);
    IOLockUnlock(m_lock);
    if (!device->init(name, size, nullptr) || !device->attach(this)) {
        // Drops the reference from alloc, and the device's free then cleans up after a partial
        // init.
        device->release();
        return false;
    }
    device->registerService();
    IOLockLock(m_lock);
    const bool listed = m_devices->setObject(device);
    IOLockUnlock(m_lock);
    if (!listed) {
        device->setRunning(false);
        device->terminate(0);
    }
    // The list took its own reference in setObject, so the one from alloc is no longer needed.
    device->release();
    return listed;
}

// Returns false both for an unknown id and for a device that would not terminate. In the second
// case the device stays on the list but no longer runs, and stop relies on that result to take it
// off by force.
bool com_tarvelon_stowmere_main_v2::removeDevice(int id) {
    IOLockLock(m_lock);
    com_tarvelon_stowmere_blockdevice_v2* device = findDeviceByDeviceId(id);
    if (device == nullptr) {
        IOLockUnlock(m_lock);
        return false;
    }
    // Must come before terminate, so that threads waiting in the device's loops leave.
    device->setRunning(false);
    const bool terminated = device->terminate(0);
    if (terminated) {
        const unsigned int at = m_devices->getNextIndexOfObject(device, 0);
        if (at != (unsigned int)-1) {
            // This gives up the list's reference, so device is not used after it.
            m_devices->removeObject(at);
        }
    }
    IOLockUnlock(m_lock);
    return terminated;
}

int com_tarvelon_stowmere_main_v2::deviceCount() {
    IOLockLock(m_lock);
    const int n = (int)m_devices->getCount();
    IOLockUnlock(m_lock);
    return n;
}

// For an index that is negative or past the end, out is left as it was; the caller has to set it
// beforehand to notice.
void com_tarvelon_stowmere_main_v2::getDeviceInfo(int index, DeviceInfoStruct* out) {
    IOLockLock(m_lock);
    auto* device = index >= 0
                       ? OSDynamicCast(com_tarvelon_stowmere_blockdevice_v2, m_devices->getObject((unsigned int)index))
                       : nullptr;
    if (device != nullptr) {
        out->deviceId = (uint32_t)device->getDeviceId();
        out->size = device->getSize();
        OSString* name = device->getDeviceName();
        // The whole field is cleared first, so a short name is followed by zeros and not by old
        // bytes.
        memset(out->name, 0, sizeof(out->name));
        if (name != nullptr) {
            // Bounded by the 96-byte field; a name that fills it is not terminated.
            const size_t n = strnlen(name->getCStringNoCopy(), sizeof(out->name));
            memcpy(out->name, name->getCStringNoCopy(), n);
        }
    }
    IOLockUnlock(m_lock);
}

// Needs m_lock held by the caller. The result is not retained, so it may be used only until the
// lock is released.
com_tarvelon_stowmere_blockdevice_v2* com_tarvelon_stowmere_main_v2::findDeviceByDeviceId(int id) {
    for (unsigned int i = 0; i < m_devices->getCount(); ++i) {
        auto* device = OSDynamicCast(com_tarvelon_stowmere_blockdevice_v2, m_devices->getObject(i));
        if (device != nullptr && device->getDeviceId() == id) {
            return device;
        }
    }
    return nullptr;
}

// Each call flips the hold, so two calls leave it as it was. The caller has to know the present
// state.
void com_tarvelon_stowmere_main_v2::setBlocking() { StowmereStoreFlag(&m_hold, !StowmereLoadFlag(&m_hold)); }

void com_tarvelon_stowmere_main_v2::setWriteBlocking() {
    StowmereStoreFlag(&m_writeHold, !StowmereLoadFlag(&m_writeHold));
}

// Serves one device per call, and devices with nothing queued are passed over. If none has a
// request, the status stays at nothing.
void com_tarvelon_stowmere_main_v2::popRequests(UInt64* status, IOMemoryDescriptor* buffer) {
    *status = kStowmerePopNothing;
    IOLockLock(m_lock);
    const int n = (int)m_devices->getCount();
    if (n == 0) {
        IOLockUnlock(m_lock);
        return;
    }
    // The list may have shrunk since the cursor was stored: a cursor of 5 with 2 devices becomes
    // 1.
    const int cursor = m_popCursor % n;
    // One full turn from the cursor: with 3 devices and cursor 2 the order is 2, 0, 1.
    for (int i = cursor; i < cursor + n; ++i) {
        auto* device = OSDynamicCast(com_tarvelon_stowmere_blockdevice_v2, m_devices->getObject((unsigned int)(i % n)));
        if (device == nullptr) {
            continue;
        }
        device->popRequests(status, buffer);
        if (*status == kStowmerePopRecords) {
            // The next call begins behind the device just served, so a busy disk cannot starve the
            // others. Index 2 of 3 stores 3, which the modulo turns into 0.
            m_popCursor = i % n + 1;
            break;
        }
        if (*status == kStowmerePopNeedsRoom) {
            // The cursor stays on this device, so that a retry with a larger buffer meets the same
            // request first.
            m_popCursor = i % n;
            break;
        }
    }
    IOLockUnlock(m_lock);
}

// Takes an answer made of a header and the bytes read. Checking, allocating and copying are done
// before the lock is taken, which keeps it short.
IOReturn com_tarvelon_stowmere_main_v2::updateReadCache(IOMemoryDescriptor* buffer) {
    IOMemoryMap* map = buffer->map(kIOMapAnywhere | kIOMapReadOnly);
    if (map == nullptr) {
        return kIOReturnBadArgument;
    }
    const UInt8* bytes = reinterpret_cast<const UInt8*>(map->getVirtualAddress());
    const UInt64 mapped = map->getLength();
    // This also makes the subtraction below sound, as mapped is then at least the header size.
    if (mapped < kStowmereReadAnswerHeaderSize) {
        map->release();
        return kIOReturnBadArgument;
    }
    ReadAnswerHeader header;
    // The checks and the later steps use this local copy, so the values tested are the values
    // used.
    memcpy(&header, bytes, sizeof(header));
    // Lengths are checked without overflow: the data must lie inside the buffer and the range on a device.
    if (header.length > mapped - kStowmereReadAnswerHeaderSize || header.offset > ~0ULL - header.length) {
        map->release();
        return kIOReturnBadArgument;
    }
    UInt8* copy = static_cast<UInt8*>(IOMalloc(header.length));
    if (copy == nullptr) {
        map->release();
        return kIOReturnNoMemory;
    }
    memcpy(copy, bytes + kStowmereReadAnswerHeaderSize, header.length);
    map->release();
    IOLockLock(m_lock);
    com_tarvelon_stowmere_blockdevice_v2* device = findDeviceByDeviceId((int)header.deviceId);
    if (device == nullptr) {
        IOLockUnlock(m_lock);
        IOFree(copy, header.length);
        return kIOReturnBadArgument;
    }
    // The device owns the copy from here on, so it is not freed in this method.
    device->updateReadCache(header.offset, header.length, copy);
    IOLockUnlock(m_lock);
    return kIOReturnSuccess;
}

void com_tarvelon_stowmere_main_v2::setAllZeroSkip(int id, bool on) {
    IOLockLock(m_lock);
    // An unknown id is passed over without a report, here and in the next two methods.
    if (com_tarvelon_stowmere_blockdevice_v2* device = findDeviceByDeviceId(id)) {
        device->setAllZeroSkip(on);
    }
    IOLockUnlock(m_lock);
}

void com_tarvelon_stowmere_main_v2::setDeviceDummy(int id) {
    IOLockLock(m_lock);
    if (com_tarvelon_stowmere_blockdevice_v2* device = findDeviceByDeviceId(id)) {
        device->setDummy();
    }
    IOLockUnlock(m_lock);
}

void com_tarvelon_stowmere_main_v2::setCacheMaxNode(int id, int maximum) {
    IOLockLock(m_lock);
    if (com_tarvelon_stowmere_blockdevice_v2* device = findDeviceByDeviceId(id)) {
        device->setCacheMaxNode(maximum);
    }
    IOLockUnlock(m_lock);
}

// Replaces a device's used-block bitmap. The lock is held from the lookup to the hand-over,
// because the right length depends on the size of the device found.
IOReturn com_tarvelon_stowmere_main_v2::setUsedBitmap(IOMemoryDescriptor* buffer) {
    IOMemoryMap* map = buffer->map(kIOMapAnywhere | kIOMapReadOnly);
    if (map == nullptr) {
        return kIOReturnBadArgument;
    }
    const UInt8* bytes = reinterpret_cast<const UInt8*>(map->getVirtualAddress());
    const UInt64 mapped = map->getLength();
    if (mapped < kStowmereBitmapHeaderSize) {
        map->release();
        return kIOReturnBadArgument;
    }
    UsedBitmapHeader header;
    memcpy(&header, bytes + kStowmereBitmapIdOffset, sizeof(header));
    // A block size of zero would divide by zero below, and a negative length would turn into a
    // huge one when cast.
    if (header.blockSize <= 0 || header.bitmapLength < 0 ||
        (UInt64)header.bitmapLength > mapped - kStowmereBitmapHeaderSize) {
        map->release();
        return kIOReturnBadArgument;
    }
    IOLockLock(m_lock);
    com_tarvelon_stowmere_blockdevice_v2* device = findDeviceByDeviceId((int)header.deviceId);
    // The bitmap must cover the device exactly: ceil(size / (block size x 8)), in 64 bits.
    const UInt64 bitsSpan = (UInt64)header.blockSize * 8;
    // With 4096-byte blocks one bitmap byte spans 32768 bytes: a disk of 1048576 bytes needs 32
    // bytes, and one 512 bytes larger needs 33.
    const UInt64 needed = device != nullptr ? device->getSize() / bitsSpan + (device->getSize() % bitsSpan != 0) : 0;
    if (device == nullptr || (UInt64)header.bitmapLength != needed) {
        IOLockUnlock(m_lock);
        map->release();
        return kIOReturnBadArgument;
    }
    UInt8* copy = static_cast<UInt8*>(IOMalloc((size_t)header.bitmapLength));
    if (copy == nullptr) {
        IOLockUnlock(m_lock);
        map->release();
        return kIOReturnNoMemory;
    }
    memcpy(copy, bytes + kStowmereBitmapHeaderSize, (size_t)header.bitmapLength);
    // Ownership of the copy passes to the device, which also frees the bitmap it had.
    device->setUsedBitmap(header.blockSize, header.bitmapLength, copy);
    IOLockUnlock(m_lock);
    map->release();
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_main_v2::getLog(IOMemoryDescriptor* buffer) {
    // The descriptor must be prepared before the log writes into it, and a successful prepare is
    // matched by complete.
    const IOReturn prepared = buffer->prepare();
    if (prepared != kIOReturnSuccess) {
        return prepared;
    }
    m_log.getLog(buffer);
    buffer->complete();
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_main_v2::getRequestLog(IOMemoryDescriptor* buffer) {
    const IOReturn prepared = buffer->prepare();
    if (prepared != kIOReturnSuccess) {
        return prepared;
    }
    m_requestLog.getLog(buffer);
    buffer->complete();
    // The records lost while nobody drained the log are told in the text log.
    const UInt32 dropped = m_requestLog.takeDropped();
    if (dropped > 0) {
        char text[64];
        snprintf(text, sizeof(text), "request log full, %u records dropped", (unsigned)dropped);
        m_log.insertLog(text);
    }
    return kIOReturnSuccess;
}
