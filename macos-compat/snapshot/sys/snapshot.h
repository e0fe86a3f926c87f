// Stand-in for the file-system snapshot calls of macOS.
//
// A volume's snapshots are kept beside its files: the mount point's hidden
// folder ".fs_snapshots" holds one empty file per snapshot, named after it;
// the file ".fs_snapshots/.blessed" names the snapshot the volume boots from.
// The environment variable STOWMERE_SNAPSHOT_FAIL makes calls fail: a comma
// list of call=errno ("list=5,rename=1,delete=16,create=28,fsctl=25"), and
// "record=N" sets the per-record error code N of every listed snapshot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/attr.h"

#define STOWMERE_SNAPSHOT_DIR ".fs_snapshots"
#define STOWMERE_SNAPSHOT_BLESSED ".blessed"
#define STOWMERE_SNAPSHOT_FAIL_ENV "STOWMERE_SNAPSHOT_FAIL"

#ifdef __cplusplus
extern "C" {
#endif

// Fills attrbuf with attribute records of the volume's snapshots, continuing
// where the previous call on the same descriptor stopped. Returns the number
// of records written, 0 when no snapshot is left, -1 with errno.
int fs_snapshot_list(int dirfd, struct attrlist* alist, void* attrbuf, size_t bufsize, uint32_t flags);
int fs_snapshot_create(int dirfd, const char* name, uint32_t flags);
int fs_snapshot_delete(int dirfd, const char* name, uint32_t flags);
int fs_snapshot_rename(int dirfd, const char* old_name, const char* new_name, uint32_t flags);

#ifdef __cplusplus
}
#endif
