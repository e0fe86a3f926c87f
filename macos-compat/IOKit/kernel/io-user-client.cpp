// User clients of the stand-in and the platform's side of a method call.
#include <IOKit/IOKernelHost.h>
#include <IOKit/IOUserClient.h>
#include <IOKit/storage/IOBlockStorageDevice.h>

#include <cstring>

OSDefineMetaClassAndStructors(IOUserClient, IOService)

bool IOUserClient::initWithTask(task_t, void*, UInt32, OSDictionary* properties) { return IOService::init(properties); }

bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type) {
    return initWithTask(owningTask, securityToken, type, nullptr);
}

// The counts and sizes are checked before the function is looked at, so a function reached through
// here can rely on every size its entry fixes.
IOReturn IOUserClient::externalMethod(uint32_t, IOExternalMethodArguments* args, IOExternalMethodDispatch* dispatch,
                                      OSObject* target, void* reference) {
    if (dispatch == nullptr) {
        return kIOReturnUnsupported;
    }
    UInt32 count = dispatch->checkScalarInputCount;
    // An entry of 2 rejects a call with 3 scalars, while kIOUCVariableStructureSize accepts any
    // count and leaves the check to the function.
    if (count != kIOUCVariableStructureSize && count != args->scalarInputCount) {
        return kIOReturnBadArgument;
    }
    count = dispatch->checkStructureInputSize;
    // When a descriptor is present the length comes from it, because callMethod then leaves the
    // inline size at zero.
    if (count != kIOUCVariableStructureSize &&
        count != (args->structureInputDescriptor != nullptr ? args->structureInputDescriptor->getLength()
                                                            : args->structureInputSize)) {
        return kIOReturnBadArgument;
    }
    count = dispatch->checkScalarOutputCount;
    if (count != kIOUCVariableStructureSize && count != args->scalarOutputCount) {
        return kIOReturnBadArgument;
    }
    count = dispatch->checkStructureOutputSize;
    if (count != kIOUCVariableStructureSize &&
        count != (args->structureOutputDescriptor != nullptr ? args->structureOutputDescriptor->getLength()
                                                             : args->structureOutputSize)) {
        return kIOReturnBadArgument;
    }
    if (dispatch->function == nullptr) {
        return kIOReturnNoCompletion;
    }
    // Without a target, the action receives this client.
    return dispatch->function(target != nullptr ? target : this, reference, args);
}

IOReturn IOUserClient::clientClose() {
    // The result is ignored, so closing a client that is already terminating still succeeds.
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn IOUserClient::clientDied() { return clientClose(); }

// The token must be the task itself, as openUserClient passes it.
IOReturn IOUserClient::clientHasPrivilege(void* securityToken, const char* privilegeName) {
    auto* t = static_cast<task_t>(securityToken);
    if (t == nullptr || privilegeName == nullptr) {
        return kIOReturnBadArgument;
    }
    if (std::strcmp(privilegeName, kIOClientPrivilegeAdministrator) == 0) {
        // Either user id 0 or the administrator flag is enough.
        return t->uid == 0 || t->administrator ? kIOReturnSuccess : kIOReturnNotPrivileged;
    }
    if (std::strcmp(privilegeName, kIOClientPrivilegeLocalUser) == 0) {
        // Every non-null task holds this privilege.
        return kIOReturnSuccess;
    }
    return kIOReturnUnsupported;
}

namespace iokit_host {

// Packs the call into the platform's argument block, runs the method and copies the results back.
// The output counts in the call work both ways: capacities on entry, amounts produced on return.
IOReturn callMethod(IOUserClient* client, MethodCall& call) {
    if (client == nullptr || client->isInactive()) {
        return kIOReturnNotAttached;
    }
    // Matches the fixed scalar array below, so the method is never told of more slots than exist.
    if (call.scalarInputCount > 16 || call.scalarOutputCount > 16) {
        return kIOReturnBadArgument;
    }
    IOExternalMethodArguments args{};
    args.version = 2;
    args.selector = call.selector;
    args.scalarInput = call.scalarInput;
    args.scalarInputCount = call.scalarInputCount;
    IOMemoryDescriptor* in = nullptr;
    IOMemoryDescriptor* out = nullptr;
    // 4096 bytes still travel inline; 4097 go through a descriptor. The direction is out because
    // the method reads this memory.
    if (call.structureInputSize > kIOUserClientInlineStructureLimit) {
        in = IOMemoryDescriptor::withAddress(const_cast<void*>(call.structureInput), call.structureInputSize,
                                             kIODirectionOut);
        args.structureInputDescriptor = in;
    } else {
        args.structureInput = call.structureInput;
        args.structureInputSize = static_cast<UInt32>(call.structureInputSize);
    }
    // Zeroed, so a slot the method leaves unset reads as 0. The scalars are copied back even when
    // the method fails.
    UInt64 scalars[16] = {};
    args.scalarOutput = scalars;
    args.scalarOutputCount = call.scalarOutputCount;
    if (call.structureOutputSize > kIOUserClientInlineStructureLimit) {
        out = IOMemoryDescriptor::withAddress(call.structureOutput, call.structureOutputSize, kIODirectionIn);
        args.structureOutputDescriptor = out;
        // This field has 32 bits, so larger sizes saturate: 0x100000000 becomes 0xffffffff instead
        // of wrapping to 0. The descriptor keeps the full length.
        args.structureOutputDescriptorSize =
            static_cast<UInt32>(call.structureOutputSize > 0xffffffffULL ? 0xffffffffULL : call.structureOutputSize);
    } else {
        args.structureOutput = call.structureOutput;
        args.structureOutputSize = static_cast<UInt32>(call.structureOutputSize);
    }
    // No dispatch entry is passed: a subclass override picks one by selector and hands it to the
    // base method, which alone would answer unsupported.
    const IOReturn ret = client->externalMethod(call.selector, &args, nullptr, nullptr, nullptr);
    // The method may change its count, so the smaller one bounds the copy: with room for 4 and a
    // reported 20, 4 are copied.
    for (UInt32 i = 0; i < args.scalarOutputCount && i < call.scalarOutputCount && call.scalarOutput != nullptr; ++i) {
        call.scalarOutput[i] = scalars[i];
    }
    call.scalarOutputCount =
        args.scalarOutputCount < call.scalarOutputCount ? args.scalarOutputCount : call.scalarOutputCount;
    if (out != nullptr) {
        call.structureOutputSize = 0;
        // The ranges are copied out before the release below, which may free the descriptor
        // holding them.
        if (call.outputRanges != nullptr) {
            *call.outputRanges = out->writtenRanges();
        }
        out->release();
    } else {
        call.structureOutputSize = args.structureOutputSize;
    }
    if (in != nullptr) {
        in->release();
    }
    return ret;
}

}  // namespace iokit_host
