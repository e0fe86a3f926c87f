// A TCP listener on the loopback address (127.0.0.1 or ::1) at an ephemeral
// port, for tests that need a peer to connect to or a port that is taken.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

namespace testbed {

class LoopbackListener {
public:
    // family: AF_INET (127.0.0.1) or AF_INET6 (::1); ok() is false when the
    // socket could not be bound (no IPv6 loopback, for one).
    explicit LoopbackListener(int family = AF_INET, int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }
    // One accepted connection (the caller closes it), or -1 when none came
    // within `limit`.
    int accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Stops listening; the port is free again.
    void close();

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A loopback TCP port that nothing listens on right now.
uint16_t unusedPort();

// A connected loopback TCP pair: `ours` connected, `theirs` accepted; false
// (both -1) when it could not be made.
bool loopbackPair(int& ours, int& theirs);

}  // namespace testbed
