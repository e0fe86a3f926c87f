/*
 * Carries PObject requests and replies over local stream sockets, either a Unix domain socket path
 * or a TCP port on the loopback address. A listener is used in the order prepare, isReady, accept,
 * close; m_fd holds the listening socket, and a non-empty m_path marks it as a domain socket whose
 * file must go when it closes. A sender must first connect or be assigned a descriptor, after
 * which PStream writes and reads objects over its channel. Before a request with masked keys is
 * written, the peer must prove to run as root.
 */
#include "lib/ipc/ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/lib/log/logger.h"
#include "lib/protocol/pstream/pstream.h"
#include "kel/socket-options.h"

namespace {

constexpr const char* kComp = "ipc";

// Reads the current flags first so that setting close-on-exec keeps the others. On failure errno
// is still that of the failed fcntl, which callers log.
int SetFdCloexecFlag(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

// shutdown acts on the socket itself, so the connection ends even if another descriptor still
// refers to it; close alone would only drop this one.
void ShutAndClose(int fd) {
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

// ------------------------------------------------------------------ listener

IPCListener::~IPCListener() { close(); }

// Refuses with -1 while a listener is open, whereas the port overload replaces it. m_path is cut
// to the same length as in OpenDomainSocket, so it names the file really bound, and it is set only
// on success.
int IPCListener::prepare(const std::string& path) {
    if (m_fd != -1) return -1;
    int fd = OpenDomainSocket(path);
    if (fd < 0) return -1;
    m_fd = fd;
    m_path = path.substr(0, kel::kSunPathMax);
    return 0;
}

// Returns the port really bound, which callers must use in place of the one they asked for: if
// 5000 is taken and 5001 is free, the result is 5001. An earlier listener is closed first, and
// m_path is cleared so that close() treats the new socket as TCP.
int IPCListener::prepare(int port) {
    if (m_fd != -1) {
        ShutAndClose(m_fd);
        m_fd = -1;
        m_path.clear();
    }
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        TARV_LOG(ERROR, kComp, "%s: %s (%d)\n", "socket", strerror(errno), errno);
        return -1;
    }
    int bound = do_bind(fd, port);
    if (bound < 0) {
        TARV_LOG(ERROR, kComp, "find available port failed.\n");
        ShutAndClose(fd);
        return -1;
    }
    if (listen(fd, 8) != 0) {
        TARV_LOG(ERROR, kComp, "%s: %s (%d)\n", "listen", strerror(errno), errno);
        ShutAndClose(fd);
        return -1;
    }
    TARV_LOG(INFO, kComp, "listening on port %d\n", bound);
    m_fd = fd;
    return bound;
}

bool IPCListener::isReady() {
    if (m_fd == -1) return false;
    // poll, not select: the descriptor may lie beyond a select set's range.
    struct pollfd pfd {};
    pfd.fd = m_fd;
    pfd.events = POLLIN;
    // 2 s and 500000 µs give 2500 ms. Less than 1000 µs in all rounds down to 0, which makes poll
    // return at once.
    long long ms = static_cast<long long>(m_timeout.tv_sec) * 1000 + m_timeout.tv_usec / 1000;
    int rc = poll(&pfd, 1, static_cast<int>(ms));
    return rc > 0 && (pfd.revents & POLLIN);
}

// Blocks until a client connects unless isReady() has already reported one; a signal during the
// wait just restarts it. The new descriptor belongs to the caller and is marked close-on-exec,
// since it does not inherit that flag from the listener.
int IPCListener::accept() {
    if (m_fd == -1) return -1;
    int fd;
    do {
        fd = ::accept(m_fd, nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) SetFdCloexecFlag(fd);
    return fd;
}

// May be called repeatedly, and the destructor relies on that: once m_fd is -1 it does nothing.
void IPCListener::close() {
    if (m_fd == -1) return;
    if (!m_path.empty()) {
        CloseDomainSocket(m_fd);
    } else {
        ShutAndClose(m_fd);
    }
    m_fd = -1;
    m_path.clear();
}

int IPCListener::OpenDomainSocket(const std::string& path) {
    if (path.empty()) return -1;
    std::string usable = path;
    if (usable.size() > kel::kSunPathMax) {
        TARV_LOG(WARNING, kComp, "path size exceeds addr.sun_path size %zu limit character: %s.", kel::kSunPathMax + 1,
                 path.c_str());
        // Leaves the last byte of sun_path untouched, so the zeroed address still ends the path
        // with a zero.
        usable.resize(kel::kSunPathMax);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        TARV_LOG(ERROR, kComp, "socket: %s (%d)\n", strerror(errno), errno);
        return -1;
    }
    // A socket left by an earlier run would block the bind; anything else at
    // the path is not ours to delete.
    struct stat st;
    if (lstat(usable.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(usable.c_str());
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, usable.data(), usable.size());
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        TARV_LOG(WARNING, kComp, "setsockopt failed. (%s)\n", strerror(errno));
    }
    if (SetFdCloexecFlag(fd) != 0) {
        TARV_LOG(ERROR, kComp, "%s: %s (%d)\n", "SetFdCloexecFlag", strerror(errno), errno);
        ShutAndClose(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        TARV_LOG(ERROR, kComp, "bind: %s (%d)\n", strerror(errno), errno);
        // Not bound: nothing of ours to remove.
        ShutAndClose(fd);
        return -1;
    }
    if (listen(fd, 8) != 0) {
        TARV_LOG(ERROR, kComp, "listen: %s (%d)\n", strerror(errno), errno);
        // The bind has already created the socket file, so this failure needs the close that also
        // unlinks it.
        CloseDomainSocket(fd);
        return -1;
    }
    TARV_LOG(DEBUG, kComp, "listening on domain socket '%s'\n", usable.c_str());
    return fd;
}

// Takes the path from the socket itself, so it needs no member state. The name must be read before
// the close, while the descriptor is still valid. If it cannot be read, the socket is closed and
// its file stays.
int IPCListener::CloseDomainSocket(int fd) {
    if (fd < 0) return -1;
    struct sockaddr_un addr {};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        TARV_LOG(ERROR, kComp, "getsockname: %s (%d).\n", strerror(errno), errno);
        ShutAndClose(fd);
        return 0;
    }
    ShutAndClose(fd);
    // The reported length covers the family field and may count the closing zero. With an offset
    // of 2 and a length of 9, pathLen is 7, and strnlen cuts "/tmp/s" at its 6 characters. An
    // unbound socket has no path, so nothing is unlinked.
    size_t pathLen = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
    std::string path(addr.sun_path, strnlen(addr.sun_path, std::min(pathLen, sizeof(addr.sun_path))));
    if (!path.empty()) unlink(path.c_str());
    return 0;
}

// Binds exactly the given port or fails, without moving on to the next as do_bind does; 0 and
// negative ports are refused.
int IPCListener::OpenSocket(int port) {
    if (port <= 0) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        TARV_LOG(ERROR, kComp, "%s: %s (%d)\n", "socket", strerror(errno), errno);
        return -1;
    }
    // Names the first step that failed. The chain stops there, so errno still belongs to that step
    // when it is logged.
    const char* step = nullptr;
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (SetFdCloexecFlag(fd) != 0) {
        step = "SetFdCloexecFlag";
    } else if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        step = "bind";
    } else if (listen(fd, 8) != 0) {
        step = "listen";
    }
    if (step != nullptr) {
        TARV_LOG(ERROR, kComp, "%s: %s (%d)\n", step, strerror(errno), errno);
        ShutAndClose(fd);
        return -1;
    }
    TARV_LOG(DEBUG, kComp, "listening on port %d\n", port);
    return fd;
}

int IPCListener::CloseSocket(int fd) {
    if (fd == -1) return -1;
    ShutAndClose(fd);
    return 0;
}

// Tries ports upwards from the given one on the same descriptor until a bind succeeds, and returns
// that port, or -1 once the range is used up. The caller keeps ownership of fd and closes it on
// failure.
int IPCListener::do_bind(int fd, int port) {
    if (SetFdCloexecFlag(fd) != 0) {
        TARV_LOG(ERROR, kComp, "SetFdCloexecFlag failed\n");
        return -1;
    }
    for (int p = port;; ++p) {
        TARV_LOG(INFO, kComp, "Try to bind port: %d\n", p);
        // Has to come before the cast to 16 bits: 65536 would wrap to 0 and ask the system for an
        // arbitrary port.
        if (p > 65535) {
            TARV_LOG(ERROR, kComp, "Port number exceeds 65536\n");
            return -1;
        }
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
            TARV_LOG(INFO, kComp, "Bind port %d success\n", p);
            // Port 0 lets the system choose, so the real number has to be read back from the
            // socket.
            if (p == 0) {
                socklen_t len = sizeof(addr);
                if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) return ntohs(addr.sin_port);
            }
            return p;
        }
        TARV_LOG(ERROR, kComp, "%s: %s (%d)\n", "bind", strerror(errno), errno);
        TARV_LOG(INFO, kComp, "Bind port %d failed, try next one\n", p);
    }
}

// -------------------------------------------------------------------- sender

IPCSender::~IPCSender() { m_channel.Close(true); }

void IPCSender::close() { m_channel.Close(true); }

int IPCSender::connect(const std::string& path) { return m_channel.Open(path.c_str()) == 0 ? 0 : -1; }

int IPCSender::connect(int port) { return m_channel.Open("127.0.0.1", port) == 0 ? 0 : -1; }

int IPCSender::assign(int fd) { return m_channel.Open(fd, true) == 0 ? 0 : -1; }

namespace {
// Searches nested arrays and maps for a key that PObject masks. One such key is enough, whatever
// its value, even an empty one.
bool carriesSecret(const PObject& value, int depth = 0) {
    // Bounds the recursion. A value nested more than 64 levels deep counts as carrying a secret,
    // so the root check applies to it rather than being skipped.
    if (depth > 64) return true;
    if (value.isArray()) {
        for (const PObject& item : value.asArray())
            if (carriesSecret(item, depth + 1)) return true;
    } else if (value.isMap()) {
        for (const auto& [key, item] : value.asMap())
            if (PObject::isMaskedKey(key) || carriesSecret(item, depth + 1)) return true;
    }
    return false;
}
}  // namespace

// Asks the system who is at the other end of the connected socket, so the answer does not depend
// on anything the peer sends. Failing to find out counts as a refusal, the same as a uid other
// than 0.
int IPCSender::verifyPeerIsRoot() {
    int fd = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (m_channel.GetSocket(fd) != 0 || fd < 0 || getpeereid(fd, &uid, &gid) != 0) {
        TARV_LOG(ERROR, "ipc", "request with credentials not sent: cannot read the credentials of the service peer\n");
        return -1;
    }
    if (uid != 0) {
        TARV_LOG(ERROR, "ipc", "request with credentials not sent: service peer runs as uid %u, not root\n",
                 static_cast<unsigned>(uid));
        return -1;
    }
    return 0;
}

// Returns -1 when the request was withheld and nothing was sent, and -2 when sending failed.
// send() depends on the difference, because only after -2 can an answer be waiting.
int IPCSender::write(const PObject& request) {
    // The check has logged why the request is withheld.
    if (carriesSecret(request) && verifyPeerIsRoot() != 0) {
        return -1;
    }
    PStream stream;
    return stream.Send(m_channel, request) < 0 ? -2 : 0;
}

int IPCSender::recvWaitingReply(PObject& reply) {
    int fd = -1;
    if (m_channel.GetSocket(fd) != 0 || fd < 0) return -1;
    // A peek, not a poll: the end of the stream alone polls readable too.
    char byte = 0;
    // Peeking leaves the byte in place, so the reply is later read from its start. The call does
    // not wait: no data gives -1 and a closed stream gives 0, and both mean there is no reply.
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return -1;
    // The failed write left our channel unfit for reading: read through another.
    int copy = ::dup(fd);
    if (copy < 0) return -1;
    Channel channel(81920);
    if (channel.Open(copy, false) != 0) return -1;
    // Keeps the caller's time limit, so a reply that arrives only in part is waited for no longer
    // than on the main channel.
    channel.SetTimeout(m_channel.GetTimeout());
    PStream stream;
    return stream.Recv(channel, reply) < 0 ? -1 : 0;
}

int IPCSender::send(const PObject& request) { return write(request) == 0 ? 0 : -1; }

// Without wait, reply is left untouched and 0 means only that the request was written. With wait,
// 0 means a reply was read, even if the write itself had failed.
int IPCSender::send(const PObject& request, bool wait, PObject& reply) {
    const int rc = write(request);
    // A service that refuses this caller answers without reading and closes,
    // so the write can fail with the answer already here.
    if (rc == -2 && wait) return recvWaitingReply(reply);
    if (rc != 0) return -1;
    return wait ? recv(reply) : 0;
}

int IPCSender::recv(PObject& reply) {
    PStream stream;
    return stream.Recv(m_channel, reply) < 0 ? -1 : 0;
}
