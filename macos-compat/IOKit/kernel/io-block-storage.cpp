/*
 * Supplies the answers a block-storage driver inherits for requests it does not override: media
 * locking, discard and unmap are refused as unsupported, an idle request succeeds without doing
 * anything, and the two report calls write false to their outputs and succeed.
 */
#include <IOKit/storage/IOBlockStorageDevice.h>

OSDefineMetaClassAndAbstractStructors(IOBlockStorageDevice, IOService)

bool IOBlockStorageDevice::init(OSDictionary* properties) { return IOService::init(properties); }
IOReturn IOBlockStorageDevice::doLockUnlockMedia(bool) { return kIOReturnUnsupported; }
IOReturn IOBlockStorageDevice::reportLockability(bool* isLockable) {
    *isLockable = false;
    return kIOReturnSuccess;
}
IOReturn IOBlockStorageDevice::reportPollRequirements(bool* pollRequired, bool* pollIsExpensive) {
    *pollRequired = false;
    *pollIsExpensive = false;
    return kIOReturnSuccess;
}
IOReturn IOBlockStorageDevice::requestIdle() { return kIOReturnSuccess; }
IOReturn IOBlockStorageDevice::doDiscard(UInt64, UInt64) { return kIOReturnUnsupported; }
IOReturn IOBlockStorageDevice::doUnmap(void*, UInt32, IOOptionBits) { return kIOReturnUnsupported; }
