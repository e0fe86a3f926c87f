/*
 * Carries the calls of a user-space task to the one service object. A selector entering
 * externalMethod() picks a row of gMethods; IOKit compares the argument counts and sizes with that
 * row, then calls its static function, which unpacks the arguments for the member function that
 * does the work. Calls that change or drain something first pass check(true), so the task must
 * have made the open call before them. m_main, set in start() and released in free(), is the
 * service that these calls share.
 */
#include "UserClient.h"

#include <string.h>

#include "MainClass.h"

// IOKit creates the object through its metaclass, so set-up that can fail belongs in
// initWithTask() and start(), which can return false.
OSDefineMetaClassAndStructors(com_tarvelon_stowmere_userclient_v2, IOUserClient)

#define UC(target) (static_cast<com_tarvelon_stowmere_userclient_v2*>(target))

const IOExternalMethodDispatch com_tarvelon_stowmere_userclient_v2::gMethods[FunctionIndexCount] = {
    {&com_tarvelon_stowmere_userclient_v2::gOpenCall, 0, 0, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gCloseCall, 0, 0, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gGetCount, 0, 0, 1, 0},
    {&com_tarvelon_stowmere_userclient_v2::gGetDeviceInfo, 1, 0, 0, sizeof(DeviceInfoStruct)},
    {&com_tarvelon_stowmere_userclient_v2::gRemove, 1, 0, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gAdd, 0, sizeof(RegisterStruct_v2), 1, 0},
    {&com_tarvelon_stowmere_userclient_v2::gTest, 0, 0, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gGetLog, 0, 0, 0, kIOUCVariableStructureSize},
    {&com_tarvelon_stowmere_userclient_v2::gGetRequestLog, 0, 0, 0, kIOUCVariableStructureSize},
    {&com_tarvelon_stowmere_userclient_v2::gGetVersion, 0, 0, 0, sizeof(InfoVersionStruct)},
    {&com_tarvelon_stowmere_userclient_v2::gSetBlocking, 0, 0, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gGetBlocking, 0, 0, 1, 0},
    {&com_tarvelon_stowmere_userclient_v2::gPopRequests, 0, 0, 1, kIOUCVariableStructureSize},
    {&com_tarvelon_stowmere_userclient_v2::gUpdateReadCache, 0, kIOUCVariableStructureSize, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gSetAllZeroSkip, 0, sizeof(SetAllZeroSkip), 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gSetDeviceDummy, 1, 0, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gSetUsedBitmap, 0, kIOUCVariableStructureSize, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gSetWriteBlocking, 0, 0, 0, 0},
    {&com_tarvelon_stowmere_userclient_v2::gGetWriteBlocking, 0, 0, 1, 0},
    {&com_tarvelon_stowmere_userclient_v2::gSetCacheMaxNode, 2, 0, 0, 0},
};

// Runs before start(). m_main is cleared ahead of the privilege test because free() reads it, also
// when a refused client is released.
bool com_tarvelon_stowmere_userclient_v2::initWithTask(task_t owningTask, void* securityToken, UInt32 type,
                                                       OSDictionary* properties) {
    m_main = nullptr;
    // Only an administrator's task may drive the virtual disks.
    if (clientHasPrivilege(owningTask, kIOClientPrivilegeAdministrator) != kIOReturnSuccess) {
        return false;
    }
    return IOUserClient::initWithTask(owningTask, securityToken, type, properties);
}

bool com_tarvelon_stowmere_userclient_v2::start(IOService* provider) {
    m_main = nullptr;
    if (!IOUserClient::start(provider)) {
        return false;
    }
    // OSDynamicCast gives null for a provider of another class, and start() then fails, so a
    // started client has a service to call.
    m_main = OSDynamicCast(com_tarvelon_stowmere_main_v2, provider);
    // Held until this client is freed: a call may still come after the service stopped.
    if (m_main != nullptr) {
        m_main->retain();
    }
    return m_main != nullptr;
}

// Pairs with the retain in start(). OSSafeReleaseNULL skips a null pointer, so a client that never
// got its service can pass through here too.
void com_tarvelon_stowmere_userclient_v2::free() {
    OSSafeReleaseNULL(m_main);
    IOUserClient::free();
}

// Leaves m_main set on purpose: the reference is given up in free(), not here.
void com_tarvelon_stowmere_userclient_v2::stop(IOService* provider) { IOUserClient::stop(provider); }

// The selector is the row's position in gMethods, so the order of the table is part of the
// interface with user space. The base class refuses a call whose counts differ from the row:
// gRemove's row asks for one scalar input, so a call with none fails before gRemove runs. A
// selector past the table keeps the dispatch it came with and is left to the base class.
IOReturn com_tarvelon_stowmere_userclient_v2::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                                             IOExternalMethodDispatch* dispatch, OSObject* target,
                                                             void* reference) {
    if (selector < FunctionIndexCount) {
        // The base class takes a non-const pointer, hence the cast; the table itself stays
        // constant.
        dispatch = const_cast<IOExternalMethodDispatch*>(&gMethods[selector]);
        // The target becomes the first argument of the static functions, which cast it to this
        // class without a test, so it must be this client.
        if (target == nullptr) {
            target = this;
        }
    }
    return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
}

// Gives up the open before terminating, so that the service can be opened by another client. The
// result of closeCall() does not matter here: without a service there is nothing to close.
IOReturn com_tarvelon_stowmere_userclient_v2::clientClose() {
    closeCall();
    terminate(0);
    return kIOReturnSuccess;
}

// Called when the task ends without closing its connection. The base class may go on to
// clientClose(), which runs closeCall() again; that is harmless because closeCall() asks isOpen()
// first.
IOReturn com_tarvelon_stowmere_userclient_v2::clientDied() {
    closeCall();
    return IOUserClient::clientDied();
}

// The common gate of the calls: kIOReturnNotAttached without a service, kIOReturnNotOpen when an
// open is needed and this client does not hold it. Callers return the code unchanged and leave
// their outputs unwritten.
IOReturn com_tarvelon_stowmere_userclient_v2::check(bool needsOpen) const {
    if (m_main == nullptr) {
        return kIOReturnNotAttached;
    }
    // Asks about this very client, so an open held by another client does not count.
    if (needsOpen && !m_main->isOpen(this)) {
        return kIOReturnNotOpen;
    }
    return kIOReturnSuccess;
}

// Tests m_main itself instead of using check(true), which would demand the open that this call is
// about to make.
IOReturn com_tarvelon_stowmere_userclient_v2::openCall() {
    if (m_main == nullptr) {
        return kIOReturnNotAttached;
    }
    return m_main->open(this) ? kIOReturnSuccess : kIOReturnExclusiveAccess;
}

// Succeeds also when this client holds no open, so it can be repeated, and it never closes the
// service on behalf of another client.
IOReturn com_tarvelon_stowmere_userclient_v2::closeCall() {
    if (m_main == nullptr) {
        return kIOReturnNotAttached;
    }
    if (m_main->isOpen(this)) {
        m_main->close(this);
    }
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_userclient_v2::getCount(UInt64* out) {
    const IOReturn ret = check(true);
    if (ret == kIOReturnSuccess) {
        *out = (UInt64)m_main->deviceCount();
    }
    return ret;
}

IOReturn com_tarvelon_stowmere_userclient_v2::getDeviceInfo(UInt64 index, DeviceInfoStruct* out) {
    const IOReturn ret = check(true);
    if (ret == kIOReturnSuccess) {
        // Scalars arrive as 64 bits and the service takes an int, so only the low 32 bits count:
        // 0x100000002 becomes 2, and 0xFFFFFFFF becomes -1. Ids are narrowed the same way in the
        // calls below.
        m_main->getDeviceInfo((int)(UInt32)index, out);
    }
    return ret;
}

IOReturn com_tarvelon_stowmere_userclient_v2::remove(UInt64 id) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    return m_main->removeDevice((int)(UInt32)id) ? kIOReturnSuccess : kIOReturnNotFound;
}

// Checks and copies the caller's registration before the service sees it. The device count is
// written to *out after the attempt, whether or not the device was added; the earlier returns
// leave *out alone.
IOReturn com_tarvelon_stowmere_userclient_v2::add(const RegisterStruct_v2* in, UInt64* out) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    // A size of zero or not a whole number of 512-byte blocks cannot be a disk.
    if (in->size == 0 || in->size % 512 != 0) {
        // For example, 1000 leaves a remainder of 488 and is refused, while 1024 is two blocks and
        // passes.
        return kIOReturnBadArgument;
    }
    // The name is bounded to 95 characters even when the caller did not terminate it.
    char name[kStowmereNameSize];
    // strnlen stops at the limit, so an unterminated name is never read past its field, and index
    // n always has room for the terminator.
    const size_t n = strnlen(in->name, kStowmereNameSize - 1);
    memcpy(name, in->name, n);
    name[n] = 0;
    // withCString copies the characters, so the string does not depend on the stack buffer.
    OSString* text = OSString::withCString(name);
    if (text == nullptr) {
        return kIOReturnNoMemory;
    }
    // Only the low byte of writeProtect decides: 1 turns protection on, while 0x100 counts as off.
    const bool added = m_main->addDevice(text, in->size, (in->writeProtect & 0xff) != 0);
    // Drops this function's own reference, on success and failure alike.
    text->release();
    *out = (UInt64)m_main->deviceCount();
    return added ? kIOReturnSuccess : kIOReturnNoMemory;
}

// Needs no open, so it tells a caller only whether the client is attached to its service.
IOReturn com_tarvelon_stowmere_userclient_v2::test() { return check(false); }

IOReturn com_tarvelon_stowmere_userclient_v2::getLog(IOMemoryDescriptor* buffer) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    // IOKit passes small structures inline and gives a descriptor only for larger ones, above 4096
    // bytes, so a short output buffer shows up here as null. The other descriptor calls below test
    // for the same reason.
    if (buffer == nullptr) {
        return kIOReturnBadArgument;
    }
    m_main->getLog(buffer);
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_userclient_v2::getRequestLog(IOMemoryDescriptor* buffer) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (buffer == nullptr) {
        return kIOReturnBadArgument;
    }
    m_main->getRequestLog(buffer);
    return kIOReturnSuccess;
}

// Makes no check at all, so a task can compare interface versions before it tries to open the
// service.
IOReturn com_tarvelon_stowmere_userclient_v2::getVersion(InfoVersionStruct* out) {
    // Clearing the whole field and copying at most its size less one keeps the text terminated,
    // even if the version string were too long.
    memset(out->version, 0, sizeof(out->version));
    strncpy(out->version, kStowmereInterfaceVersion, sizeof(out->version) - 1);
    return kIOReturnSuccess;
}

// Changing the hold needs the open, whereas getBlocking() below only reads it and does not.
IOReturn com_tarvelon_stowmere_userclient_v2::setBlocking() {
    const IOReturn ret = check(true);
    if (ret == kIOReturnSuccess) {
        m_main->setBlocking();
    }
    return ret;
}

// The answer is exactly 0 or 1. On an error *out is not written, so the return code has to be
// looked at first.
IOReturn com_tarvelon_stowmere_userclient_v2::getBlocking(UInt64* out) {
    const IOReturn ret = check(false);
    if (ret == kIOReturnSuccess) {
        *out = m_main->getBlocking() ? 1 : 0;
    }
    return ret;
}

IOReturn com_tarvelon_stowmere_userclient_v2::setWriteBlocking() {
    const IOReturn ret = check(true);
    if (ret == kIOReturnSuccess) {
        m_main->setWriteBlocking();
    }
    return ret;
}

// Like getBlocking(), works without the open, so a second client can watch the write hold while
// another one has the service open.
IOReturn com_tarvelon_stowmere_userclient_v2::getWriteBlocking(UInt64* out) {
    const IOReturn ret = check(false);
    if (ret == kIOReturnSuccess) {
        *out = m_main->getWriteBlocking() ? 1 : 0;
    }
    return ret;
}

IOReturn com_tarvelon_stowmere_userclient_v2::popRequests(UInt64* status, IOMemoryDescriptor* buffer) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (buffer == nullptr) {
        return kIOReturnBadArgument;
    }
    // The service's function returns nothing; status and the buffer are its only ways to report
    // back, and success here means just that the call was passed on.
    m_main->popRequests(status, buffer);
    return kIOReturnSuccess;
}

IOReturn com_tarvelon_stowmere_userclient_v2::updateReadCache(IOMemoryDescriptor* buffer) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (buffer == nullptr) {
        return kIOReturnBadArgument;
    }
    // The service's own result goes back to the task here, unlike in popRequests().
    return m_main->updateReadCache(buffer);
}

// The structure has a fixed size in gMethods, so a call with a shorter one is refused before this
// reads it. Any flag other than zero turns the skip on.
IOReturn com_tarvelon_stowmere_userclient_v2::setAllZeroSkip(const SetAllZeroSkip* in) {
    const IOReturn ret = check(true);
    if (ret == kIOReturnSuccess) {
        m_main->setAllZeroSkip((int)in->deviceId, in->flag != 0);
    }
    return ret;
}

IOReturn com_tarvelon_stowmere_userclient_v2::setDeviceDummy(UInt64 id) {
    const IOReturn ret = check(true);
    if (ret == kIOReturnSuccess) {
        m_main->setDeviceDummy((int)(UInt32)id);
    }
    return ret;
}

IOReturn com_tarvelon_stowmere_userclient_v2::setUsedBitmap(IOMemoryDescriptor* buffer) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    if (buffer == nullptr) {
        return kIOReturnBadArgument;
    }
    // The buffer goes on unexamined; judging its contents is left to the service, whose result is
    // returned.
    return m_main->setUsedBitmap(buffer);
}

IOReturn com_tarvelon_stowmere_userclient_v2::setCacheMaxNode(UInt64 id, UInt64 maximum) {
    const IOReturn ret = check(true);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    // A capacity below one entry would evict every waiting read before its answer.
    if ((SInt32)(UInt32)maximum < 1) {
        return kIOReturnBadArgument;
    }
    m_main->setCacheMaxNode((int)(UInt32)id, (int)(UInt32)maximum);
    return kIOReturnSuccess;
}

// The dispatch table needs plain function pointers, so each call has a static function like this
// one. The target is the client chosen in externalMethod(); the unnamed second argument, the
// reference, is not used.
IOReturn com_tarvelon_stowmere_userclient_v2::gOpenCall(OSObject* target, void*, IOExternalMethodArguments*) {
    return UC(target)->openCall();
}

IOReturn com_tarvelon_stowmere_userclient_v2::gCloseCall(OSObject* target, void*, IOExternalMethodArguments*) {
    return UC(target)->closeCall();
}

IOReturn com_tarvelon_stowmere_userclient_v2::gGetCount(OSObject* target, void*, IOExternalMethodArguments* a) {
    // The row for this call demands one scalar output, so slot 0 exists.
    return UC(target)->getCount(&a->scalarOutput[0]);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gGetDeviceInfo(OSObject* target, void*, IOExternalMethodArguments* a) {
    // The row fixes the output at sizeof(DeviceInfoStruct), which is what makes the cast hold.
    return UC(target)->getDeviceInfo(a->scalarInput[0], static_cast<DeviceInfoStruct*>(a->structureOutput));
}

IOReturn com_tarvelon_stowmere_userclient_v2::gRemove(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->remove(a->scalarInput[0]);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gAdd(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->add(static_cast<const RegisterStruct_v2*>(a->structureInput), &a->scalarOutput[0]);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gTest(OSObject* target, void*, IOExternalMethodArguments*) {
    return UC(target)->test();
}

IOReturn com_tarvelon_stowmere_userclient_v2::gGetLog(OSObject* target, void*, IOExternalMethodArguments* a) {
    // The row accepts any length, so the descriptor is passed on, and it carries the real length
    // with it.
    return UC(target)->getLog(a->structureOutputDescriptor);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gGetRequestLog(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->getRequestLog(a->structureOutputDescriptor);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gGetVersion(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->getVersion(static_cast<InfoVersionStruct*>(a->structureOutput));
}

IOReturn com_tarvelon_stowmere_userclient_v2::gSetBlocking(OSObject* target, void*, IOExternalMethodArguments*) {
    return UC(target)->setBlocking();
}

IOReturn com_tarvelon_stowmere_userclient_v2::gGetBlocking(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->getBlocking(&a->scalarOutput[0]);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gPopRequests(OSObject* target, void*, IOExternalMethodArguments* a) {
    // The one call here with two outputs: a scalar for the status and a buffer of variable length.
    return UC(target)->popRequests(&a->scalarOutput[0], a->structureOutputDescriptor);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gUpdateReadCache(OSObject* target, void*, IOExternalMethodArguments* a) {
    // Takes the input descriptor, not the output one: the data flows from the task into the
    // kernel.
    return UC(target)->updateReadCache(a->structureInputDescriptor);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gSetAllZeroSkip(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->setAllZeroSkip(static_cast<const SetAllZeroSkip*>(a->structureInput));
}

IOReturn com_tarvelon_stowmere_userclient_v2::gSetDeviceDummy(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->setDeviceDummy(a->scalarInput[0]);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gSetUsedBitmap(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->setUsedBitmap(a->structureInputDescriptor);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gSetWriteBlocking(OSObject* target, void*, IOExternalMethodArguments*) {
    return UC(target)->setWriteBlocking();
}

IOReturn com_tarvelon_stowmere_userclient_v2::gGetWriteBlocking(OSObject* target, void*, IOExternalMethodArguments* a) {
    return UC(target)->getWriteBlocking(&a->scalarOutput[0]);
}

IOReturn com_tarvelon_stowmere_userclient_v2::gSetCacheMaxNode(OSObject* target, void*, IOExternalMethodArguments* a) {
    // The caller's scalars come in this order, id first and then the maximum; the row demands
    // both.
    return UC(target)->setCacheMaxNode(a->scalarInput[0], a->scalarInput[1]);
}
