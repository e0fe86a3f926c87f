// What the simulated kernel needs of the kernel-side stand-in beyond the
// platform's own interface: notice of services that are published and
// terminated, matching by class name, user clients made and called the way
// the platform's method call does, and the termination thread's quiet point.
// Kernel-extension code never includes this header.
#pragma once

#include <IOKit/IOUserClient.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace iokit_host {

struct Hooks {
    // Called by registerService (on the registering thread).
    std::function<void(IOService*)> published;
    // Called on the termination thread before the service is stopped.
    std::function<void(IOService*)> terminated;
};
void setHooks(Hooks hooks);

// Registered, active services of the class or a subclass, each retained.
std::vector<IOService*> copyMatchingServices(const char* className);
// A registered service by its registry id (retained), or null.
IOService* copyServiceWithId(UInt64 id);
UInt64 registryEntryId(const IOService* service);
// Starts a service on its provider the way matching would; its stop then runs
// when it terminates.
bool startService(IOService* service, IOService* provider);

// The platform's IOServiceOpen on the kernel side: newUserClient with the
// task. The host owns the returned reference.
IOReturn openUserClient(IOService* service, task_t task, UInt32 type, IOUserClient** client);

// One method call. Structures above the inline limit reach the driver as
// memory descriptors over the given buffers; outputRanges (optional) receives
// the ranges of an out-of-line output that the driver wrote.
struct MethodCall {
    UInt32 selector = 0;
    const UInt64* scalarInput = nullptr;
    UInt32 scalarInputCount = 0;
    const void* structureInput = nullptr;
    UInt64 structureInputSize = 0;
    UInt64* scalarOutput = nullptr;
    UInt32 scalarOutputCount = 0;  // in: room; out: count returned
    void* structureOutput = nullptr;
    UInt64 structureOutputSize = 0;  // in: room; out: bytes of an inline output
    std::vector<std::pair<UInt64, UInt64>>* outputRanges = nullptr;
};
IOReturn callMethod(IOUserClient* client, MethodCall& call);

// The connection went away: clientClose (closed) or clientDied (the process
// ended); then the host's reference is released.
void closeUserClient(IOUserClient* client, bool died);

// Waits until the termination thread has nothing left; false on time-out.
bool waitQuiet(int timeoutMs);

// The next `count` allocations of the class fail as if the kernel were out of memory.
void failAllocations(const char* className, int count);

// Threads asleep in IOLockSleepDeadline now, and threads that IOLockWakeup
// has woken so far (time-outs not counted), over every lock of the process.
long sleepingThreads();
long wokenThreads();

// Lines written with IOLog, oldest first (the last 1000), and where they also go.
std::vector<std::string> logLines();
void setLogSink(std::function<void(const char* line)> sink);

}  // namespace iokit_host
