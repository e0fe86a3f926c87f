// kel::Socket: a stream socket behind the IOBase interface, and the connect
// helpers every channel uses.
#pragma once

#include "kel/io-base.h"

namespace kel {

class Socket : public IOBase {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() override = default;

    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* buffer, size_t size) override;
    int sync() override;
    int close() override;
    // One poll of at most `seconds`: 1 ready, 0 time-out, -1 failure or hang-up.
    int select(int mode, int seconds) override;
    IOBase* clone() const override;

    bool isValid() const { return m_fd != -1; }
    int shutdown();
    void assign(int fd) { m_fd = fd; }
    // true clears O_NONBLOCK, false sets it; 0 or -1.
    int setBlocking(bool blocking);
    static int _setBlocking(int fd, bool blocking);
    // SO_LINGER on with that many seconds; 0 or -1.
    int setLinger(int seconds);
    int error() const;
    int fd() const { return m_fd; }
    static int _close(int fd);

    // Connected descriptor or -1. `timeout` 0 means a blocking connect. The
    // host must be an address literal of that family (kel::Net, no port).
    static int connectIPv4(const char* host, int port, unsigned timeout, const int* abort);
    static int connectIPv6(const char* host, int port, unsigned timeout, const int* abort);
    static int connectDomainSocket(const char* path, unsigned timeout, const int* abort);
    // 0 or -1 (a resolver failure returns its non-zero code).
    static int connect(int fd, const char* host, int port, unsigned timeout, const int* abort);
    // Finishes a connect in progress, in 800 ms slices; 0 or -1.
    static int waitConnect(int fd, unsigned timeout, const int* abort);

private:
    static int connectFamily(int family, const char* host, int port, unsigned timeout, const int* abort);
    // connect() with the resolver's family and flags.
    static int connectAddress(int fd, const char* host, int port, unsigned timeout, const int* abort, int family,
                              int flags);

    int m_fd = -1;
};

// Closes a bare descriptor.
int _close_socket(int fd);

// An IPv4 stream socket with the blocking mode and linger asked for, or none.
Socket* CreateSocket(bool blocking, int linger);

// One sendfile of at most `length` bytes of `file_fd` from `offset` to the
// socket. Bytes sent; 0 at end of file (or for length 0); -1 on failure, also
// with errno EAGAIN when the socket took nothing although the file has bytes
// there (the caller waits and tries again).
ssize_t sys_sendfile(int socket_fd, int file_fd, off_t offset, size_t length);

}  // namespace kel
