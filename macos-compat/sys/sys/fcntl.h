// <sys/fcntl.h> with macOS's hole punching and preallocation: F_PUNCHHOLE
// and F_PREALLOCATE with their arguments, done here with fallocate keeping
// the file's size. Overloads of this host's fcntl for those argument types,
// hence C++ linkage; every other command goes to this host's fcntl unchanged.
#pragma once

#include_next <sys/fcntl.h>

#include <sys/types.h>

#ifndef F_PUNCHHOLE
#define F_PUNCHHOLE 99
#endif

typedef struct fpunchhole {
    unsigned int fp_flags;  // no flags are defined: must be 0
    unsigned int reserved;  // must be 0
    off_t fp_offset;        // start of the range given back
    off_t fp_length;        // its length in bytes
} fpunchhole_t;

// F_PUNCHHOLE: the range reads as zeros afterwards and its blocks are freed;
// 0, or -1 with errno (EINVAL for flags, a negative offset or length).
int fcntl(int fd, int cmd, fpunchhole_t* args);

#ifndef F_PREALLOCATE
#define F_PREALLOCATE 42
#endif
#ifndef F_ALLOCATECONTIG
#define F_ALLOCATECONTIG 0x00000002
#define F_ALLOCATEALL 0x00000004
#endif
#ifndef F_PEOFPOSMODE
#define F_PEOFPOSMODE 3
#define F_VOLPOSMODE 4
#endif

typedef struct fstore {
    unsigned int fst_flags;  // F_ALLOCATECONTIG, F_ALLOCATEALL
    int fst_posmode;         // F_PEOFPOSMODE; F_VOLPOSMODE is not offered here
    off_t fst_offset;        // must be 0 with F_PEOFPOSMODE
    off_t fst_length;        // bytes to allocate
    off_t fst_bytesalloc;    // out: bytes allocated
} fstore_t;

// F_PREALLOCATE: allocates fst_length bytes from the file's end without
// changing its size (this host's end of allocation is taken to be the end of
// the data); 0, or -1 with errno (ENOSPC or EDQUOT when the volume cannot
// hold them, EINVAL for unknown flags, another mode or a negative length).
int fcntl(int fd, int cmd, fstore_t* args);
