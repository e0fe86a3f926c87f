// Kernel memory, sleeping and the kernel log.
#pragma once

#include <IOKit/IOLocks.h>
#include <IOKit/IOTypes.h>
#include <kern/clock.h>

#include <cstdarg>
#include <cstring>

void* IOMalloc(size_t size);
void* IOMallocZero(size_t size);
void IOFree(void* address, size_t size);
void IOSleep(unsigned int milliseconds);
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
