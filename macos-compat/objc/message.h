// Objective-C message dispatch. As on the platform, objc_msgSend has no
// prototype of its own: callers cast it to the function type of the message.
#pragma once

#include "objc/runtime.h"

extern "C" {

void objc_msgSend(void);

}  // extern "C"
