// IOKit return codes, shared by the kernel side and the user side.
#pragma once

#include <cstdint>

typedef int kern_return_t;
typedef kern_return_t IOReturn;

#define KERN_SUCCESS 0
#define KERN_FAILURE 5

// Sets the high bits on a small code, so 0x2bc becomes 0xe00002bc. As a signed 32-bit int that is
// negative (-536870212), so test for failure by comparing with success, not by checking for a
// value above zero. A keyword can serve as the parameter name because the preprocessor does not
// treat keywords specially.
#define iokit_common_err(return ) ((IOReturn)(0xe0000000u | (return )))

// The same zero as KERN_SUCCESS, so one comparison works for both families of codes.
#define kIOReturnSuccess 0
#define kIOReturnError iokit_common_err(0x2bc)
#define kIOReturnNoMemory iokit_common_err(0x2bd)
#define kIOReturnNoResources iokit_common_err(0x2be)
#define kIOReturnIPCError iokit_common_err(0x2bf)
#define kIOReturnNoDevice iokit_common_err(0x2c0)
#define kIOReturnNotPrivileged iokit_common_err(0x2c1)
#define kIOReturnBadArgument iokit_common_err(0x2c2)
#define kIOReturnExclusiveAccess iokit_common_err(0x2c5)
#define kIOReturnUnsupported iokit_common_err(0x2c7)
#define kIOReturnInternalError iokit_common_err(0x2c9)
#define kIOReturnIOError iokit_common_err(0x2ca)
#define kIOReturnNotOpen iokit_common_err(0x2cd)
#define kIOReturnNotReadable iokit_common_err(0x2ce)
#define kIOReturnNotWritable iokit_common_err(0x2cf)
#define kIOReturnNotAttached iokit_common_err(0x2d9)
#define kIOReturnNotPermitted iokit_common_err(0x2e2)
#define kIOReturnNotFound iokit_common_err(0x2f0)
#define kIOReturnNotReady iokit_common_err(0x2d8)
#define kIOReturnOffline iokit_common_err(0x2d0)
#define kIOReturnAborted iokit_common_err(0x2eb)
#define kIOReturnTimeout iokit_common_err(0x2d6)
#define kIOReturnNoCompletion iokit_common_err(0x2e4)
