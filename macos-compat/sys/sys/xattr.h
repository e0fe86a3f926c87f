// <sys/xattr.h> with the extended-attribute calls of macOS (position and
// options arguments) over this host's. Only position 0 is supported (there is
// no resource fork); options accept 0 and XATTR_NOFOLLOW. Overloads of this
// host's calls of the same names, hence C++ linkage.
#pragma once

#include_next <sys/xattr.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#ifndef XATTR_NOFOLLOW
#define XATTR_NOFOLLOW 0x0001
#endif

int fsetxattr(int fd, const char* name, const void* value, size_t size, uint32_t position, int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, uint32_t position, int options);
ssize_t flistxattr(int fd, char* namebuf, size_t size, int options);
int fremovexattr(int fd, const char* name, int options);
int setxattr(const char* path, const char* name, const void* value, size_t size, uint32_t position, int options);
ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position, int options);
