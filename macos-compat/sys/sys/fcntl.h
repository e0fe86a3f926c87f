// <sys/fcntl.h> with macOS's hole punching: F_PUNCHHOLE and its argument,
// done here with fallocate(FALLOC_FL_PUNCH_HOLE) keeping the file's size. An
// overload of this host's fcntl for that argument type, hence C++ linkage;
// every other command goes to this host's fcntl unchanged.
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
