// Stand-in for the macOS sysctl interface: values come from the stand-in
// configuration (see sys-info-config.h), else from this host.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads the value named `name` into oldp (*oldlenp bytes available).
// With oldp null, *oldlenp receives the size the value needs.
// Returns 0, or -1 with errno (ENOENT unknown name, ENOMEM buffer too small,
// EPERM when a new value is offered, or the errno configured to fail).
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
