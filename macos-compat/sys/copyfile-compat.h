// copyfile(3) of macOS for what the service needs: copying a file or (with
// COPYFILE_RECURSIVE) a folder tree, keeping permission bits.
#pragma once

#include <cstdint>

typedef void* copyfile_state_t;
typedef uint32_t copyfile_flags_t;

#define COPYFILE_ACL (1 << 0)
#define COPYFILE_STAT (1 << 1)
#define COPYFILE_XATTR (1 << 2)
#define COPYFILE_DATA (1 << 3)
#define COPYFILE_SECURITY (COPYFILE_STAT | COPYFILE_ACL)
#define COPYFILE_METADATA (COPYFILE_SECURITY | COPYFILE_XATTR)
#define COPYFILE_ALL (COPYFILE_METADATA | COPYFILE_DATA)
#define COPYFILE_RECURSIVE (1 << 15)
#define COPYFILE_EXCL (1 << 17)

// 0 on success, -1 with errno on failure.
int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags);
