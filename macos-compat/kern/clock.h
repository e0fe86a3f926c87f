// The kernel's clocks.
#pragma once

#include <cstdint>

typedef unsigned long clock_sec_t;
typedef unsigned int clock_nsec_t;

// Time since boot, seconds and nanoseconds.
void clock_get_system_nanotime(clock_sec_t* secs, clock_nsec_t* nanosecs);
// Wall-clock time, seconds and microseconds.
void clock_get_calendar_microtime(clock_sec_t* secs, unsigned int* microsecs);
