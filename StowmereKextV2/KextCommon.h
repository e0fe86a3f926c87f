// Small helpers shared by the kernel extension's classes.
#pragma once

#include <IOKit/IOLib.h>
#include <kern/clock.h>

// Flags that other threads read without a lock are single bytes read and
// written atomically.
static inline bool StowmereLoadFlag(const bool* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
static inline void StowmereStoreFlag(bool* flag, bool value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

// The kernel's system clock in nanoseconds.
static inline UInt64 StowmereNowNs() {
    clock_sec_t secs = 0;
    clock_nsec_t nsecs = 0;
    clock_get_system_nanotime(&secs, &nsecs);
    return (UInt64)secs * 1000000000ULL + nsecs;
}

// The per-I/O record handed to the request log.
struct RequestLog {
    UInt32 flags;  // device id << 16; bit 0 queued read, bit 1 zeros from bitmap, bit 8 write
    UInt64 offset;
    UInt32 length;
    UInt32 reserved;
    UInt64 duration;  // ns from arrival to completion
};
