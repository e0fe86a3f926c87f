// <sys/socket.h> with what macOS adds to it: sendfile with the macOS contract
// and the SO_NOSIGPIPE socket option.
#pragma once

#include_next <sys/socket.h>

#include <sys/types.h>
#include <sys/uio.h>

// Accepted by setsockopt at SOL_SOCKET and otherwise without effect here:
// every send of the system carries MSG_NOSIGNAL, and sendfile below never
// raises SIGPIPE.
#ifndef SO_NOSIGPIPE
#define SO_NOSIGPIPE 0x1022
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct sf_hdtr {
    struct iovec* headers;
    int hdr_cnt;
    struct iovec* trailers;
    int trl_cnt;
};

#ifdef __cplusplus
}

// Sends at most *len bytes (0: up to the end) of file `fd` from `offset` to
// socket `s`; *len becomes the bytes sent. 0, or -1 with errno (EAGAIN with
// *len possibly non-zero on a partial send; EPIPE, never SIGPIPE, for a
// closed peer). hdtr must be null or empty and flags 0 (EINVAL otherwise).
// An overload of this host's four-argument sendfile, hence C++ linkage.
int sendfile(int fd, int s, off_t offset, off_t* len, struct sf_hdtr* hdtr, int flags);
#endif
