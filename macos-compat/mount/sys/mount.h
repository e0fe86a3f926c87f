// <sys/mount.h> with what macOS offers there: struct statfs with the names of
// the file system and its mount, statfs and getmntinfo.
//
// The simulated Mac: when STOWMERE_MAC_STATE names a JSON file with a
// "mounts" array, that array is the mount table:
//   [{"from": "/dev/disk3s1", "on": "/some/folder", "type": "apfs",
//     "block_size": 4096}, ...]   ("type" and "block_size" optional)
// and statfs of a path under one of those mount points (the longest that
// matches) reports that mount's names, type and block size over this host's
// figures; a configured mount point with a "block_size" answers even when
// its folder is missing here. A state file that cannot be read gives an
// empty table; without a state file or without "mounts", the table and the
// answers are this host's (type names mapped to macOS's, e.g. "nfs",
// "smbfs").
#pragma once

#include_next <sys/mount.h>

#include <stdint.h>
#include <sys/param.h>
#include <sys/types.h>

#define MFSTYPENAMELEN 16

// getmntinfo modes: MNT_WAIT asks every file system for fresh figures,
// MNT_NOWAIT gives names only (and the configured block sizes).
#define MNT_WAIT 1
#define MNT_NOWAIT 2

struct statfs {
    uint32_t f_bsize;  // fundamental block size
    int32_t f_iosize;  // optimal transfer block size
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    uid_t f_owner;
    uint32_t f_type;
    uint32_t f_flags;
    char f_fstypename[MFSTYPENAMELEN];  // "apfs", "nfs", "smbfs", ...
    char f_mntonname[MAXPATHLEN];       // mount point
    char f_mntfromname[MAXPATHLEN];     // mounted device, e.g. /dev/disk3s1
};

#ifdef __cplusplus
// C++ linkage: this host's C library has a statfs of its own shape.
// 0, or -1 with errno.
int statfs(const char* path, struct statfs* buf);
// The number of mounted file systems, *mntbufp pointing at them (owned here,
// valid until the next call in the same thread); 0 with errno on failure.
int getmntinfo(struct statfs** mntbufp, int mode);
#endif
