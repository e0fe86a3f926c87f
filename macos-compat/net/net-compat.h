// Socket details that differ between macOS and this host. Everything that
// touches one of them goes through this header, so a macOS build swaps only
// this file.
#pragma once

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace compat_net {

// TCP keep-alive idle time option (macOS: TCP_KEEPALIVE).
constexpr int kTcpKeepIdle = TCP_KEEPIDLE;

// Flags for every send(): a closed peer must give EPIPE, never SIGPIPE
// (macOS: SO_NOSIGPIPE on the socket and no flag here).
constexpr int kSendFlags = MSG_NOSIGNAL;

// Usable characters of sockaddr_un::sun_path, the terminating NUL excluded
// (macOS: 104-byte field).
constexpr size_t kSunPathMax = 103;

// Per-socket SIGPIPE suppression (macOS: SO_NOSIGPIPE); nothing to do here
// because every send carries kSendFlags.
inline int SetNoSigPipe(int /*fd*/) { return 0; }

// sendfile with the macOS contract: sends at most *len bytes of file `fd`
// from `offset` to socket `s`; *len becomes the bytes sent. Returns 0, or -1
// with errno (EAGAIN with *len possibly non-zero on a partial send).
inline int SendFile(int fd, int s, off_t offset, off_t* len) {
  off_t off = offset;
  ssize_t n = ::sendfile(s, fd, &off, static_cast<size_t>(*len));
  if (n < 0) {
    *len = 0;
    return -1;
  }
  *len = n;
  return 0;
}

// Credentials of the process at the other end of a connected Unix-domain
// socket (macOS: getpeereid). 0, or -1 with errno.
inline int GetPeerCredentials(int fd, uid_t* uid, gid_t* gid) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return -1;
  }
  *uid = cred.uid;
  *gid = cred.gid;
  return 0;
}

}  // namespace compat_net
