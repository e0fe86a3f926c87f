// The local service socket: IPCListener is the server end (bind, wait,
// accept, remove the socket file on close), IPCSender the client end (one
// Channel; one request and one response per connection, PStream-encoded,
// with no further framing).
#pragma once

#include <string>
#include <sys/time.h>

#include "lib/channel/channel.h"
#include "lib/protocol/pobject.h"

class IPCListener {
public:
    IPCListener() = default;
    ~IPCListener();
    IPCListener(const IPCListener&) = delete;
    IPCListener& operator=(const IPCListener&) = delete;

    // Unix socket at `path`; fails when a socket is already open. 0 or -1.
    int prepare(const std::string& path);
    // Loopback TCP from `port` upwards; replaces an open socket. The bound port or -1.
    int prepare(int port);
    // A connection is waiting, within the time-out (3 s unless set).
    bool isReady();
    // A connected descriptor, or -1.
    int accept();
    // Closes the socket and removes its file; harmless when closed.
    void close();
    void setTimeout(const struct timeval& timeout) { m_timeout = timeout; }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

    static int OpenDomainSocket(const std::string& path);
    static int CloseDomainSocket(int fd);
    static int OpenSocket(int port);
    static int CloseSocket(int fd);
    static int do_bind(int fd, int port);

private:
    struct timeval m_timeout = {3, 0};
    int m_fd = -1;
    std::string m_path;
};

class IPCSender {
public:
    IPCSender() : m_channel(81920) {}
    virtual ~IPCSender();
    IPCSender(const IPCSender&) = delete;
    IPCSender& operator=(const IPCSender&) = delete;

    // Each 0 or -1.
    int connect(const std::string& path);
    int connect(int port);
    int assign(int fd);
    void close();
    void setAbortFlag(int* flag) { m_channel.SetFlag(flag); }
    void setTimeout(unsigned seconds) { m_channel.SetTimeout(seconds); }

    // 0 when the process serving the connected socket runs as root; otherwise
    // logs why a request with credentials is not sent to it.
    int verifyPeerIsRoot();

    // Sends and, with `wait`, receives the reply; -1 when the send fails,
    // unless the service had answered already (a refusal sent before it read
    // the request): that reply is read.
    // A request carrying a secret ("password", "otp", ...) is sent only to a
    // peer that runs as root.
    virtual int send(const PObject& request, bool wait, PObject& reply);
    virtual int send(const PObject& request);
    virtual int recv(PObject& reply);

protected:
    // 0 sent; -1 not sent (a secret for a peer that is not root); -2 the write failed.
    int write(const PObject& request);
    // After a failed write: the reply the service had sent already, if any; 0 or -1.
    int recvWaitingReply(PObject& reply);

    Channel m_channel;
};
