/*
 * Wraps one stream descriptor in the system's socket calls and turns an address into a connected
 * descriptor. The connect paths share one scheme: with a time-out the descriptor goes
 * non-blocking, connect() is started and waitConnect() polls it in slices, so an abort flag is
 * noticed; with time-out 0 connect() just blocks. A Socket does not own its descriptor: destroying
 * the object leaves it open, so one holder has to close it explicitly.
 */
#include "kel/socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kel/net.h"
#include "kel/socket-options.h"

namespace kel {

ssize_t Socket::read(void* buffer, size_t size) { return ::recv(m_fd, buffer, size, 0); }

ssize_t Socket::write(const void* buffer, size_t size) { return ::send(m_fd, buffer, size, MSG_NOSIGNAL); }

int Socket::sync() { return ::fsync(m_fd); }

int Socket::close() {
    int rc = ::close(m_fd);
    // Forgotten even if the close failed: the number may soon belong to another file, which a
    // second close() would hit. Clones still hold the old number.
    m_fd = -1;
    return rc;
}

int Socket::select(int mode, int seconds) {
    struct pollfd pfd {};
    pfd.fd = m_fd;
    // Only readiness has to be asked for; poll reports POLLERR, POLLHUP and POLLNVAL by itself.
    if (mode & READ) pfd.events |= POLLIN | POLLPRI;
    if (mode & WRITE) pfd.events |= POLLOUT;
    int rc = ::poll(&pfd, 1, seconds * 1000);
    if (rc <= 0) return rc;
    // A failure decided here sets errno itself: a stale EINTR would make the
    // caller wait again on a dead socket.
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (pfd.revents & POLLERR) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0 || err == EINTR) err = EIO;
        errno = err;
        return -1;
    }
    // Readiness is tested before the hang-up, so POLLIN together with POLLHUP returns 1 and the
    // peer's last bytes can still be read. POLLHUP alone falls through to EPIPE.
    if ((mode & READ) && (pfd.revents & (POLLIN | POLLPRI))) return 1;
    if ((mode & WRITE) && (pfd.revents & POLLOUT)) return 1;
    errno = EPIPE;
    return -1;
}

// The copy shares the descriptor, without dup(): closing through either object closes it for both.
IOBase* Socket::clone() const { return new Socket(m_fd); }

int Socket::shutdown() { return ::shutdown(m_fd, SHUT_RDWR); }

int Socket::setBlocking(bool blocking) { return _setBlocking(m_fd, blocking); }

int Socket::_setBlocking(int fd, bool blocking) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and one
    // bit is changed.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

int Socket::setLinger(int seconds) {
    struct linger lg {};
    lg.l_onoff = 1;
    lg.l_linger = seconds;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0 ? 0 : -1;
}

int Socket::error() const { return errno; }

int Socket::_close(int fd) { return ::close(fd); }

int _close_socket(int fd) { return ::close(fd); }

int Socket::connectFamily(int family, const char* host, int port, unsigned timeout, const int* abort) {
    // Only a literal of the family, handed on as its canonical text and never
    // looked up: the host connected is the host the literal was checked as.
    std::string literal;
    if (host != nullptr) literal = family == AF_INET ? Net::CanonicalIPv4(host) : Net::CanonicalIPv6(host);
    if (literal.empty()) return -1;
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    SetNoSigPipe(fd);
    // Compared with 0, not with -1: a resolver failure comes back as getaddrinfo's own code, which
    // this method reduces to -1.
    if (connectAddress(fd, literal.c_str(), port, timeout, abort, family, AI_NUMERICHOST) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Socket::connectIPv4(const char* host, int port, unsigned timeout, const int* abort) {
    return connectFamily(AF_INET, host, port, timeout, abort);
}

int Socket::connectIPv6(const char* host, int port, unsigned timeout, const int* abort) {
    return connectFamily(AF_INET6, host, port, timeout, abort);
}

int Socket::connectDomainSocket(const char* path, unsigned timeout, const int* abort) {
    if (path == nullptr) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (timeout != 0 && _setBlocking(fd, false) != 0) {
        ::close(fd);
        return -1;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // At most 103 of the 104 bytes are written into the zeroed structure, so the last byte stays
    // the terminating NUL.
    strncpy(addr.sun_path, path, kSunPathMax);
    int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno == EINPROGRESS) rc = waitConnect(fd, timeout, abort);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Socket::connect(int fd, const char* host, int port, unsigned timeout, const int* abort) {
    return connectAddress(fd, host, port, timeout, abort, AF_UNSPEC, 0);
}

int Socket::connectAddress(int fd, const char* host, int port, unsigned timeout, const int* abort, int family,
                           int flags) {
    // A descriptor connected with a time-out stays non-blocking afterwards; this method does not
    // switch it back.
    if (_setBlocking(fd, timeout == 0) != 0) return -1;
    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    struct addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host, service.c_str(), &hints, &list);
    if (gai != 0) return gai;
    int result = -1;
    for (struct addrinfo* ai = list; ai != nullptr && !IsFlagSet(abort); ai = ai->ai_next) {
        int rc;
        do {
            rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR && !IsFlagSet(abort));
        if (rc == 0) {
            result = 0;
            break;
        }
        if (errno == EINPROGRESS && waitConnect(fd, timeout, abort) == 0) {
            result = 0;
            break;
        }
    }
    ::freeaddrinfo(list);
    return result;
}

int Socket::waitConnect(int fd, unsigned timeout, const int* abort) {
    if (timeout == 0) return -1;
    // Microseconds, widened before multiplying: in 32 bits any time-out above 4294 seconds would
    // wrap. Whole slices are counted, so a time-out of 1 ends after the second slice, at 1600000
    // of 1000000.
    const uint64_t limit = static_cast<uint64_t>(timeout) * 1000000;
    uint64_t waited = 0;
    while (!IsFlagSet(abort)) {
        struct pollfd pfd {};
        pfd.fd = fd;
        pfd.events = POLLOUT;
        int rc = ::poll(&pfd, 1, 800);
        if (rc == 0) {
            waited += 800000;
            if (waited >= limit) return -1;
            continue;
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Writable only means that the attempt has ended. Whether it succeeded is in SO_ERROR,
        // which holds for example ECONNREFUSED for a refused connection.
        if (!(pfd.revents & POLLOUT) || (pfd.revents & (POLLERR | POLLNVAL))) return -1;
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return 0;
        return -1;
    }
    return -1;
}

Socket* CreateSocket(bool blocking, int linger) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    Socket* s = new Socket(fd);
    if (s->setBlocking(blocking) != 0 || s->setLinger(linger) != 0) {
        // Needed before the delete, because the destructor does not close the descriptor.
        s->close();
        delete s;
        return nullptr;
    }
    SetNoSigPipe(fd);
    return s;
}

ssize_t sys_sendfile(int socket_fd, int file_fd, off_t offset, size_t length) {
    // For macOS sendfile a length of 0 means everything up to the end of the file, so an empty
    // request must not reach it.
    if (length == 0) return 0;
    off_t len = static_cast<off_t>(length);
    int rc = sendfile(file_fd, socket_fd, offset, &len, nullptr, 0);
    if (rc != 0 && errno != EAGAIN) return -1;
    // The call overwrites len with the bytes sent, also when it stops with EAGAIN: 4096 of 65536
    // bytes taken returns 4096, and the caller goes on from there.
    if (len > 0) return len;
    struct stat st;
    if (::fstat(file_fd, &st) != 0) return -1;
    if (st.st_size <= offset) return 0;
    // Bytes are there but the socket took none: not an end of file.
    errno = EAGAIN;
    return -1;
}

}  // namespace kel
