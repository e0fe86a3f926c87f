// The kernel object behind one user-space connection to a service, and the
// platform's checks of a method call against the driver's dispatch table.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>

typedef UInt64 io_user_reference_t;

// A structure above this size travels as a memory descriptor.
enum { kIOUserClientInlineStructureLimit = 4096 };
enum { kIOUCVariableStructureSize = 0xffffffff };

#define kIOClientPrivilegeAdministrator "root"
#define kIOClientPrivilegeLocalUser "local"

struct IOExternalMethodArguments {
    UInt32 version;
    UInt32 selector;
    mach_port_t asyncWakePort;
    io_user_reference_t* asyncReference;
    UInt32 asyncReferenceCount;
    const UInt64* scalarInput;
    UInt32 scalarInputCount;
    const void* structureInput;
    UInt32 structureInputSize;
    IOMemoryDescriptor* structureInputDescriptor;
    UInt64* scalarOutput;
    UInt32 scalarOutputCount;
    void* structureOutput;
    UInt32 structureOutputSize;
    IOMemoryDescriptor* structureOutputDescriptor;
    UInt32 structureOutputDescriptorSize;
};

typedef IOReturn (*IOExternalMethodAction)(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    UInt32 checkScalarInputCount;
    UInt32 checkStructureInputSize;
    UInt32 checkScalarOutputCount;
    UInt32 checkStructureOutputSize;
};

class IOUserClient : public IOService {
    OSDeclareDefaultStructors(IOUserClient)
public:
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties);
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type);
    // With a dispatch entry: checks the counts and sizes, then calls its
    // function; without one the selector is unsupported.
    virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                    IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                    void* reference = nullptr);
    // The owning process closed the connection / went away.
    virtual IOReturn clientClose();
    virtual IOReturn clientDied();

    // kIOReturnSuccess when the task holds the privilege, else kIOReturnNotPrivileged.
    static IOReturn clientHasPrivilege(void* securityToken, const char* privilegeName);
};
