// The kernel's clocks.
#pragma once

#include <cstdint>

typedef unsigned long clock_sec_t;
typedef unsigned int clock_nsec_t;

// Time since boot, seconds and nanoseconds.
void clock_get_system_nanotime(clock_sec_t* secs, clock_nsec_t* nanosecs);
// Absolute time in the kernel's units (nanoseconds here) and the scales of intervals.
typedef uint64_t AbsoluteTime;
enum {
    kNanosecondScale = 1,
    kMicrosecondScale = 1000,
    kMillisecondScale = 1000 * 1000,
    kSecondScale = 1000 * 1000 * 1000
};
// The absolute time `interval` × `scale_factor` nanoseconds from now.
void clock_interval_to_deadline(uint32_t interval, uint32_t scale_factor, uint64_t* result);
// Wall-clock time, seconds and microseconds.
void clock_get_calendar_microtime(clock_sec_t* secs, unsigned int* microsecs);
