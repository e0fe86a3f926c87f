// Socket details that differ between macOS and this host. Everything that
// touches one of them goes through this header, so a macOS build swaps only
// this file.
#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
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
// sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked in this thread for the call
// and a SIGPIPE it raised is taken back, so a closed peer gives EPIPE only.
inline int SendFile(int fd, int s, off_t offset, off_t* len) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  off_t off = offset;
  ssize_t n = ::sendfile(s, fd, &off, static_cast<size_t>(*len));
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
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
