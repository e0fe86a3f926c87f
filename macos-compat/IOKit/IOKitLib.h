// The user side of IOKit that recovery-daemon uses: find a service by class
// name, open a connection to it and call its methods. Here the services live
// in the simulated kernel, reached over its Unix socket under STOWMERE_ROOT.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_iterator_t;
typedef mach_port_t task_port_t;
typedef struct __CFDictionary* CFMutableDictionaryRef;

#define IO_OBJECT_NULL ((io_object_t)0)
#define MACH_PORT_NULL ((mach_port_t)0)

extern const mach_port_t kIOMasterPortDefault;
extern const mach_port_t kIOMainPortDefault;

mach_port_t mach_task_self(void);

// A matching dictionary for the class; consumed by the IOServiceGetMatching* calls.
CFMutableDictionaryRef IOServiceMatching(const char* name);
// The first registered service that matches, or IO_OBJECT_NULL; consumes matching.
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching, io_iterator_t* existing);
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IOObjectRelease(io_object_t object);

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);

// Structures above 4096 bytes travel out of line (the driver sees a memory
// descriptor); an out-of-line output fills only the bytes the driver writes.
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt, uint64_t* output, uint32_t* outputCnt,
                                  void* outputStruct, size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                        uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt);

}  // extern "C"
