// What the system asks of every socket it opens.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace kel {

// Usable characters of sockaddr_un::sun_path, the terminating NUL excluded:
// the field of macOS holds 104 bytes.
constexpr size_t kSunPathMax = 103;

// A closed peer must give EPIPE, never SIGPIPE: sends carry MSG_NOSIGNAL, and
// sendfile, which takes no such flag, relies on this option. 0, or -1 with errno.
inline int SetNoSigPipe(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
}

}  // namespace kel
