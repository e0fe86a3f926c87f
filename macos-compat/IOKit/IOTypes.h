// Types shared by the kernel-side IOKit classes.
#pragma once

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

#include <sys/types.h>

typedef UInt32 IOOptionBits;
typedef UInt64 IOByteCount;
typedef uintptr_t IOVirtualAddress;
typedef UInt64 mach_vm_address_t;
typedef UInt32 mach_port_t;

// The task that opened a user client. The simulated kernel fills it from the
// peer of the connection (its process id and user id) and decides from its
// own configuration whether the task is an administrator's.
struct task {
    pid_t pid;
    uid_t uid;
    bool administrator;
};
typedef struct task* task_t;

enum IODirection {
    kIODirectionNone = 0,
    kIODirectionIn = 1,   // from the device into memory (a read)
    kIODirectionOut = 2,  // from memory to the device (a write)
    kIODirectionOutIn = 3,
};

enum {
    kIOMapAnywhere = 0x00000001,
    kIOMapReadOnly = 0x00001000,
};
