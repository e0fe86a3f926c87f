// Stand-in for fsctl and the APFS snapshot look-up request.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Read-write request of group 'J', number 67, on a 288-byte record: the u64
// at offset 24 is the blessed snapshot's id (0 for none) and the text at
// offset 32 its zero-terminated name.
#define APFSIOC_SNAP_LOOKUP 0xC1204A43UL
#define APFS_SNAP_LOOKUP_SIZE 288

int fsctl(const char* path, unsigned long request, void* data, unsigned int options);

#ifdef __cplusplus
}
#endif
