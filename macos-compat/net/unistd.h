// <unistd.h> with getpeereid, which macOS has and this host lacks.
#pragma once

#include_next <unistd.h>

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Effective user and group of the process at the other end of a connected
// Unix-domain socket. 0, or -1 with errno.
int getpeereid(int s, uid_t* euid, gid_t* egid);

#ifdef __cplusplus
}
#endif
