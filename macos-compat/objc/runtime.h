// Objective-C runtime subset: object and selector types and selector
// registration, enough to send Cocoa messages from C++.
#pragma once

#include <cstdint>

extern "C" {

typedef struct objc_object* id;
typedef struct objc_selector* SEL;
typedef signed char BOOL;

// The same pointer for the same name, for the life of the process.
SEL sel_registerName(const char* str);
const char* sel_getName(SEL sel);

}  // extern "C"
