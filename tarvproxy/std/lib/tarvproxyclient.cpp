/*
 * Opens a TCP connection to an HTTP proxy and lets an authentication handler turn it into a
 * CONNECT tunnel, so that the caller ends up with a plain socket. TARVProxyTunnelOpen checks the
 * records, then either runs HandleProxyAuthByProto once or starts one thread per row of
 * AuthControlList, each with a connection of its own. The handler found in the table speaks HTTP
 * on the socket; when it returns a negative value, HandleProxyAuthByProto closes that socket
 * again. A tunnel that was handed out belongs to the caller until TARVProxyTunnelClose.
 */
#include "tarvproxy/std/lib/tarvproxyclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "tarvproxy/std/lib/tarvproxyclient_auth.h"
#include "core/lib/log/logger.h"
#include "tarvproxy/std/lib/tarvproxyclient_util.h"

namespace {

// Bounds the wait for the connection: 6 polls of 2000 ms give about 12 seconds. An interrupted
// poll uses up one of the 6 too, so signals can shorten the total.
constexpr int kConnectWaits = 6;
constexpr int kConnectWaitMs = 2000;
constexpr size_t kLogTextSize = 8192;

// Phase 1: a non-blocking IPv4 connection to the proxy; the socket or -1.
int ConnectToProxyServer(const PROXY_SERVER_INFO* server) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Create proxy socket fail, fd = %d", fd);
        return -1;
    }
    TARV_LOG(WARNING, "proxy_debug", "Connect to proxy server '%s:%d'", server->host, static_cast<int>(server->port));
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // The hints restrict the lookup to IPv4, which is what makes the cast to sockaddr_in below
    // valid. The first address is taken and later ones are not tried. No service name is passed,
    // so the port has to come from the record.
    if (getaddrinfo(server->host, nullptr, &hints, &res) != 0 || res == nullptr || res->ai_addr == nullptr) {
        if (res != nullptr) freeaddrinfo(res);
        TARV_LOG(ERROR, "proxy_debug", "Proxy server could not be resolved.");
        close(fd);
        return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    addr.sin_port = htons(server->port);
    freeaddrinfo(res);

    // Linger is switched on with one second, which bounds how long close may wait for unsent data.
    struct linger lg = {1, 1};
    int one = 1;
    int flags = fcntl(fd, F_GETFL, 0);
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Set linger failed");
        close(fd);
        return -1;
    }
    // The descriptor stays non-blocking after this function returns, so the handlers and finally
    // the caller of the tunnel must cope with EAGAIN.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Set non-blocking failed");
        close(fd);
        return -1;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Turn on TCP_NODELAY failed:%s", strerror(errno));
        close(fd);
        return -1;
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    bool ok = false;
    // EINPROGRESS is the usual answer of a non-blocking connect: the handshake goes on in the
    // background and poll reports the socket writable once it has ended.
    if (errno == EINPROGRESS) {
        int waits = 0;
        for (;;) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            int n = poll(&pfd, 1, kConnectWaitMs);
            if (n == 0 || (n < 0 && errno == EINTR)) {
                TARV_LOG(ERROR, "proxy_debug", "%s", n == 0 ? "Socket connect timeout" : "Select interrupt");
                if (++waits >= kConnectWaits) {
                    TARV_LOG(ERROR, "proxy_debug", "connect retry %d times and fail", kConnectWaits - 1);
                    break;
                }
                continue;
            }
            if (n < 0) {
                TARV_LOG(ERROR, "proxy_debug", "Select fail:%s", strerror(errno));
                break;
            }
            // Writable means finished, not connected: a refused connection wakes poll as well.
            // SO_ERROR tells the two apart, and its value is put into errno for the log line after
            // the loop.
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                TARV_LOG(ERROR, "proxy_debug", "Error in connection() %d - %s", err, strerror(err));
                errno = err;
                break;
            }
            TARV_LOG(WARNING, "proxy_debug", "Connect success");
            ok = true;
            break;
        }
    } else {
        TARV_LOG(ERROR, "proxy_debug", "connect error:%s", strerror(errno));
    }
    if (ok) return fd;
    TARV_LOG(ERROR, "proxy_debug", "Connect failed:%s", strerror(errno));
    close(fd);
    return -1;
}

// Rejects null pointers but lets empty texts through. An empty user name therefore still allows
// the attempt without authentication, while the other handlers refuse it themselves.
bool AuthDataComplete(const TARV_PROXY_AUTH_DATA* auth) {
    return auth != nullptr && auth->username != nullptr && auth->password != nullptr && auth->domain != nullptr &&
           auth->workstation != nullptr;
}

}  // namespace

extern "C" {

// The row order is the order of preference: the automatic kind walks the table by index and keeps
// the lowest one that succeeded. Its loops and arrays are fixed at 4, so a new row means changing
// them as well.
const PROXY_AUTH_CONTROL AuthControlList[4] = {
    {PROXY_AUTH_TYPE_NONE, "NO Auth", TARVProxyClientHandleNoAuth},
    {PROXY_AUTH_TYPE_BASIC, "BASIC Auth", TARVProxyClientHandleBASICAuth},
    {PROXY_AUTH_TYPE_NTLMV1, "NTLMv1 Auth", TARVProxyClientHandleNTLMv1Auth},
    {PROXY_AUTH_TYPE_NTLMV2, "NTLMv2 Auth", TARVProxyClientHandleNTLMv2Auth},
};

int ProxySocketClose(int fd) {
    // A failing shutdown, for instance because the peer has already gone, is logged and nothing
    // more; the descriptor still has to be released by close.
    if (shutdown(fd, SHUT_RDWR) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "shutdown error: %s", strerror(errno));
    }
    return close(fd);
}

int TARVProxyTunnelClose(int fd) { return ProxySocketClose(fd); }

int ProxyServerAndTargetParameterIsOK(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target) {
    if (server == nullptr || target == nullptr || server->host == nullptr || server->host[0] == '\0' ||
        target->host == nullptr || target->host[0] == '\0') {
        TARV_LOG(WARNING, "proxy_debug", "Bad parameter");
        return -1;
    }
    return 0;
}

int HandleProxyAuthByProto(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                           const TARV_PROXY_AUTH_DATA* auth, PROXY_AUTH_TYPE type) {
    if (ProxyServerAndTargetParameterIsOK(server, target) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Bad parameter");
        return -6;
    }
    if (!AuthDataComplete(auth)) {
        TARV_LOG(WARNING, "proxy_debug", "Bad parameter");
        TARV_LOG(ERROR, "proxy_debug", "Bad parameter");
        return -6;
    }
    int fd = ConnectToProxyServer(server);
    if (fd < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Connect to proxy server phase1 failed");
        return -1;
    }
    // The table is searched after connecting, so an unknown kind has a socket to close.
    // PROXY_AUTH_TYPE_AUTO has no row and ends here with -3; it must be split up by
    // TARVProxyTunnelOpen first.
    const PROXY_AUTH_CONTROL* control = nullptr;
    for (const PROXY_AUTH_CONTROL& row : AuthControlList) {
        if (row.type == type) control = &row;
    }
    if (control == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "auth not support");
        ProxySocketClose(fd);
        return -3;
    }
    // Whatever negative code the handler gives becomes -2 here. On success the socket is passed on
    // open, positioned after the proxy's answer.
    if (control->handler(fd, auth, target) < 0) {
        TARV_LOG(ERROR, "proxy_debug", "authentication for (%d) fail", static_cast<int>(type));
        ProxySocketClose(fd);
        return -2;
    }
    return fd;
}

// Thread entry of the automatic kind. The pack is used through its pointer, so it must outlive the
// call.
int ExecuteProxyAuthByType(PROXY_AUTH_INFO_PACK* pack) {
    if (pack == nullptr) return -6;
    return HandleProxyAuthByProto(&pack->server, &pack->target, &pack->auth_data, pack->auth_type);
}

int TARVProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target, const PROXY_AUTH_INFO* auth) {
    if (ProxyServerAndTargetParameterIsOK(server, target) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Bad parameter");
        return -6;
    }
    if (auth == nullptr || auth->username == nullptr || auth->password == nullptr || auth->domain == nullptr ||
        auth->workstation == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Bad parameter");
        return -6;
    }
    // One buffer per thread serves three texts in turn, so each is logged before the next
    // conversion overwrites it. The password is not logged.
    static thread_local char text[kLogTextSize];
    UTF8ToNativeChar(auth->username, text, sizeof(text));
    TARV_LOG(INFO, "proxy_debug", "UserName:%s\n", text);
    UTF8ToNativeChar(auth->domain, text, sizeof(text));
    TARV_LOG(INFO, "proxy_debug", "Domain:%s\n", text);
    UTF8ToNativeChar(auth->workstation, text, sizeof(text));
    TARV_LOG(INFO, "proxy_debug", "Host:%s\n", text);

    TARV_PROXY_AUTH_DATA data = {};
    data.username = auth->username;
    data.password = auth->password;
    data.domain = auth->domain;
    data.workstation = auth->workstation;

    int fd = -1;
    int last = -1;
    if (auth->auth_type != PROXY_AUTH_TYPE_AUTO) {
        fd = HandleProxyAuthByProto(server, target, &data, auth->auth_type);
        last = fd;
    } else {
        // packs stands before tasks on purpose of lifetime: locals are destroyed in reverse order,
        // and a future from std::async waits for its thread when destroyed, so the threads never
        // outlive the packs they point to.
        PROXY_AUTH_INFO_PACK packs[4];
        std::future<int> tasks[4];
        for (int i = 0; i < 4; ++i) {
            packs[i].auth_type = AuthControlList[i].type;
            packs[i].server = *server;
            packs[i].target = *target;
            packs[i].auth_data = data;
            TARV_LOG(WARNING, "proxy_debug", "Try %s (%d), type = %d...", AuthControlList[i].name, i,
                     static_cast<int>(AuthControlList[i].type));
            tasks[i] = std::async(std::launch::async, ExecuteProxyAuthByType, &packs[i]);
        }
        // Every future is collected, so the call lasts as long as the slowest attempt. Results of
        // -2, 7, -2, 9 keep socket 7 (BASIC) and close 9 (NTLMv2), even if 9 was ready first.
        for (int i = 0; i < 4; ++i) {
            int value = tasks[i].get();
            last = value;
            if (value < 0) continue;
            TARV_LOG(WARNING, "proxy_debug", "auth process for %s return val %d", AuthControlList[i].name, value);
            TARV_LOG(WARNING, "proxy_debug", "Try %s (%d) success", AuthControlList[i].name, i);
            if (fd < 0) {
                TARV_LOG(WARNING, "proxy_debug", "Use %s (%d) as first result", AuthControlList[i].name, i);
                fd = value;
            } else {
                TARV_LOG(WARNING, "proxy_debug", "Discard %s (%d) as result and close socket %d",
                         AuthControlList[i].name, i, value);
                ProxySocketClose(value);
            }
        }
    }
    if (fd >= 0) {
        TARV_LOG(WARNING, "proxy_debug", "Connect to proxy server success");
        return fd;
    }
    // Connect, lookup and handler failures all reach the caller as -2; the finer code survives in
    // the log, where the automatic kind shows the result of its last row.
    TARV_LOG(ERROR, "proxy_debug", "authentication for (%d) fail,ret = %d", static_cast<int>(auth->auth_type), last);
    return -2;
}

}  // extern "C"
