/*
 * Opens loopback TCP sockets for tests. The listener binds, listens and asks the kernel which port
 * it got, and stores its descriptor only after all three succeed, so a failed constructor leaves
 * ok() false and the port 0. The two free functions each use a short-lived listener of this kind.
 */
#include "testbed/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace testbed {

LoopbackListener::LoopbackListener(int family, int backlog) {
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind. The storage type has
    // room for either address family.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

LoopbackListener::~LoopbackListener() { close(); }

int LoopbackListener::accept(std::chrono::milliseconds limit) const {
    if (m_fd < 0) {
        return -1;
    }
    // poll bounds the wait, since accept alone could block forever. Its 0 for a timeout and -1 for
    // an error both become -1.
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
        return -1;
    }
    return ::accept(m_fd, nullptr, nullptr);
}

void LoopbackListener::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

uint16_t unusedPort() {
    // The probe gives the port up on return, so the number is not reserved for the caller. It is 0
    // when the probe could not listen.
    LoopbackListener probe;
    return probe.port();
}

bool loopbackPair(int& ours, int& theirs) {
    ours = theirs = -1;
    LoopbackListener listener(AF_INET, 1);
    if (!listener.ok()) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port());
    ours = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection into the listener's backlog, so connect returns before
    // accept is called and one thread can make both ends.
    if (ours < 0 || ::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (ours >= 0) ::close(ours);
        ours = -1;
        return false;
    }
    theirs = listener.accept();
    if (theirs < 0) {
        ::close(ours);
        ours = -1;
        return false;
    }
    return true;
}

}  // namespace testbed
