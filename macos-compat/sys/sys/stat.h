// <sys/stat.h> with macOS's file flags: chflags and the immutable flags. This
// host has no such flags: chflags checks the path and records the flags in
// the extended attribute "user.macos.st_flags" (a no-op for every other
// purpose), so a test can see what was asked.
#pragma once

#include_next <sys/stat.h>

#include <stdint.h>

#ifndef UF_IMMUTABLE
#define UF_IMMUTABLE 0x00000002
#endif
#ifndef SF_IMMUTABLE
#define SF_IMMUTABLE 0x00020000
#endif

#ifdef __cplusplus
extern "C" {
#endif
// 0, or -1 with errno (ENOENT and the like from stat of the path).
int chflags(const char* path, uint32_t flags);
#ifdef __cplusplus
}
#endif
