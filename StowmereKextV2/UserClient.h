// The kernel object behind recovery-daemon's connection: checks each call
// (selector, bound service, open, out-of-line buffer) and forwards it to the
// main service.
#pragma once

#include "UserClientShared.h"

#include <IOKit/IOUserClient.h>

// Gives a process its connection to the main service. A call arrives at externalMethod with a
// selector, which picks an entry in gMethods; the static handlers have the signature such an entry
// takes, and each has an instance method beside it that takes plain arguments. The connection must
// hold the main service open before it can reach devices or logs, and only one client can hold it
// at a time. The version can be read without that, even by a client that was never started.
class com_tarvelon_stowmere_main_v2;

class com_tarvelon_stowmere_userclient_v2 : public IOUserClient {
    OSDeclareDefaultStructors(com_tarvelon_stowmere_userclient_v2)

public:
    void free() override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                            void* reference = nullptr) override;
    using IOUserClient::initWithTask;
    // The using line above keeps the base class's other initWithTask overload visible, which this
    // override would otherwise hide.
    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties) override;
    IOReturn clientClose() override;
    // The exclusive open must not outlive a dead process, or no later client could open the
    // service.
    IOReturn clientDied() override;

    virtual IOReturn openCall();
    // Succeeds also for a client whose open was refused, and then leaves the owner's open in
    // place.
    virtual IOReturn closeCall();
    virtual IOReturn getCount(UInt64* out);
    // Takes a position in the device list, not a device id. An index equal to the count succeeds
    // and leaves the output unwritten.
    virtual IOReturn getDeviceInfo(UInt64 index, DeviceInfoStruct* out);
    virtual IOReturn remove(UInt64 id);
    // On success the output is the device count after the add, not the new id; the id is then read
    // with getDeviceInfo at count - 1.
    virtual IOReturn add(const RegisterStruct_v2* in, UInt64* out);
    virtual IOReturn test();
    virtual IOReturn getLog(IOMemoryDescriptor* buffer);
    virtual IOReturn getRequestLog(IOMemoryDescriptor* buffer);
    virtual IOReturn getVersion(InfoVersionStruct* out);
    // A toggle: a second call clears the hold again, so read getBlocking first when a certain
    // state is wanted.
    virtual IOReturn setBlocking();
    virtual IOReturn getBlocking(UInt64* out);
    virtual IOReturn setWriteBlocking();
    virtual IOReturn getWriteBlocking(UInt64* out);
    virtual IOReturn popRequests(UInt64* status, IOMemoryDescriptor* buffer);
    // Serves FunctionIndexSetReadResponse, the one selector whose method has a different name.
    virtual IOReturn updateReadCache(IOMemoryDescriptor* buffer);
    virtual IOReturn setAllZeroSkip(const SetAllZeroSkip* in);
    virtual IOReturn setDeviceDummy(UInt64 id);
    virtual IOReturn setUsedBitmap(IOMemoryDescriptor* buffer);
    virtual IOReturn setCacheMaxNode(UInt64 id, UInt64 maximum);

    // Indexed by selector, so the entries must stay in the order of the FunctionIndex values.
    static const IOExternalMethodDispatch gMethods[FunctionIndexCount];

private:
    // kIOReturnSuccess when bound to the main service and, if asked, holding it open.
    IOReturn check(bool needsOpen) const;

    static IOReturn gOpenCall(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gCloseCall(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gGetCount(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gGetDeviceInfo(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gRemove(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gAdd(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gTest(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gGetLog(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gGetRequestLog(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gGetVersion(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gSetBlocking(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gGetBlocking(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gPopRequests(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gUpdateReadCache(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gSetAllZeroSkip(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gSetDeviceDummy(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gSetUsedBitmap(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gSetWriteBlocking(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gGetWriteBlocking(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn gSetCacheMaxNode(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

    // Null in a client that was never started; calls other than getVersion then answer
    // kIOReturnNotAttached.
    com_tarvelon_stowmere_main_v2* m_main = nullptr;
};
