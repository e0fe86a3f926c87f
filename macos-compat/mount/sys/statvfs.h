// <sys/statvfs.h> as on macOS: statvfs of a folder on a mounted volume of the
// simulated Mac (STOWMERE_MAC_STATE "mounts", see sys/mount.h) reports that
// mount's "block_size" as its fragment and block size over this host's
// figures (an allocation block other than 4096 bytes can so be configured);
// elsewhere the host's answer is unchanged.
#pragma once

#include_next <sys/statvfs.h>

#ifdef __cplusplus
// 0, or -1 with errno.
int tarv_compat_statvfs(const char* path, struct statvfs* buf);
// The call form only: "struct statvfs" keeps naming the structure.
#define statvfs(path, buf) tarv_compat_statvfs(path, buf)
#endif
