/*
 * Reports the end of an I/O to its issuer: the completion macro passes a caller-filled record to
 * an inline function, which calls the record's action with its target and parameter.
 */
#pragma once

#include <IOKit/IOService.h>

typedef void (*IOStorageCompletionAction)(void* target, void* parameter, IOReturn status, UInt64 actualByteCount);

struct IOStorageCompletion {
    void* target;
    IOStorageCompletionAction action;
    void* parameter;
};

struct IOStorageAttributes {
    IOOptionBits options;
    UInt32 reserved0032;
    UInt64 reserved0064;
    UInt64 reserved0128;
    UInt64 reserved0192;
};

inline void IOStorageCompletionCall(IOStorageCompletion* completion, IOReturn status, UInt64 actualByteCount) {
    // A null record or a null action is skipped silently, so an issuer that wants no notice can
    // pass either.
    if (completion != nullptr && completion->action != nullptr) {
        completion->action(completion->target, completion->parameter, status, actualByteCount);
    }
}

// Completes an I/O (the platform's storage completion).
#define IOStorage_complete(completion, status, count) IOStorageCompletionCall((completion), (status), (count))
