/*
 * Opens a TCP connection to an HTTP proxy and turns it into a tunnel to the target by running a
 * handler from AuthControlList. SetInfo must come first, then Connect, which checks the records,
 * connects without blocking and runs the handler for the chosen kind; Handover finally takes the
 * socket out of the object. These steps share m_socket, and a socket still held there is released
 * by Close or the destructor. The automatic kind runs four further ProxyClient objects in parallel
 * and adopts the socket of one that succeeded.
 */
#include "tarvproxy/std/lib/tarvproxyclient_cpp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tarvproxy/std/lib/tarvproxyclient_auth.h"
#include "core/lib/log/logger.h"

namespace {

// In seconds; DoConnect converts it to milliseconds.
constexpr int kProxyConnectTimeout = 10;
// Length of one poll, and the amount a silent poll takes from the budget.
constexpr int kConnectStepMs = 800;

}  // namespace

namespace TarvProxy {

ProxyClient::ProxyClient() = default;

ProxyClient::~ProxyClient() { Close(); }

// Stores only the pointers, so the three records must stay valid until Connect has returned. A
// null auth selects type 0.
void ProxyClient::SetInfo(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                          const PROXY_AUTH_INFO* auth) {
    m_server = server;
    m_target = target;
    m_auth = auth;
    auth_type_ = (auth != nullptr) ? static_cast<int>(auth->auth_type) : 0;
}

// Clearing m_socket ends the object's ownership, so a later Close or the destructor leaves the
// caller's descriptor open.
int ProxyClient::Handover() {
    int fd = m_socket;
    m_socket = -1;
    return fd;
}

// Does nothing without a socket, so it can be called repeatedly. A failed shutdown, for example on
// a socket that never got connected, is only logged and the descriptor is closed all the same.
void ProxyClient::Close() {
    if (m_socket < 0) return;
    if (shutdown(m_socket, SHUT_RDWR) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "shutdown error %s", strerror(errno));
    }
    close(m_socket);
    m_socket = -1;
}

// Connect calls this before it touches m_socket, so a bad record leaves an earlier connection as
// it was. m_auth is not checked because null is accepted there.
int ProxyClient::CheckParameters() const {
    if (m_server == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "proxy not set");
        return -1;
    }
    if (m_server->host == nullptr || m_server->host[0] == '\0') {
        TARV_LOG(ERROR, "proxy_debug", "proxy ip is not set");
        return -1;
    }
    if (m_server->port == 0) {
        TARV_LOG(ERROR, "proxy_debug", "proxy port is not valid: '%u'", static_cast<unsigned>(m_server->port));
        return -1;
    }
    if (m_target == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "target not set");
        return -1;
    }
    if (m_target->host == nullptr || m_target->host[0] == '\0') {
        TARV_LOG(ERROR, "proxy_debug", "target ip is not set");
        return -1;
    }
    if (m_target->port == 0) {
        TARV_LOG(ERROR, "proxy_debug", "target port is not valid: '%u'", static_cast<unsigned>(m_target->port));
        return -1;
    }
    return 0;
}

int ProxyClient::Connect() {
    if (CheckParameters() != 0) return -1;
    // CreateSocket overwrites m_socket, so a descriptor from an earlier call would leak if it were
    // not closed here.
    Close();
    if (auth_type_ == PROXY_AUTH_TYPE_AUTO) return HandleAutoAuth();
    if (ConnectToProxy(kProxyConnectTimeout) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Failed to establish a connection to proxy");
        return -1;
    }
    // Without an auth record the fields keep their zero values and the handler still gets a valid
    // pointer.
    TARV_PROXY_AUTH_DATA data = {};
    if (m_auth != nullptr) {
        data.username = m_auth->username;
        data.password = m_auth->password;
        data.domain = m_auth->domain;
        data.workstation = m_auth->workstation;
    }
    // Keeps the index into AuthControlList within the range of single kinds; the automatic kind
    // has already branched off above.
    if (auth_type_ < PROXY_AUTH_TYPE_NONE || auth_type_ > PROXY_AUTH_TYPE_NTLMV2) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid auth type: %d", auth_type_);
        return -1;
    }
    int rc = AuthControlList[auth_type_].handler(m_socket, &data, m_target);
    if (rc < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Auth failed; rc='%d'; auth_type = '%d'", rc, auth_type_);
        return -1;
    }
    return 0;
}

int ProxyClient::ConnectToProxy(int timeout_seconds) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // With no service name the result carries no port, so it is filled in below from the server
    // record. The hints limit the lookup to IPv4, and only the first address is tried.
    if (getaddrinfo(m_server->host, nullptr, &hints, &res) != 0 || res == nullptr) {
        if (res != nullptr) freeaddrinfo(res);
        TARV_LOG(ERROR, "proxy_debug", "getaddrinfo failed");
        return -1;
    }
    if (res->ai_addr == nullptr) {
        freeaddrinfo(res);
        TARV_LOG(ERROR, "proxy_debug", "Failed to resolve proxy");
        return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    addr.sin_port = htons(m_server->port);
    // The address has been copied into addr, so the list can go before the connection attempt.
    freeaddrinfo(res);
    if (CreateSocket() != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Failed to create socket");
        return -1;
    }
    if (DoConnect(reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr), timeout_seconds) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Failed to DoConnect()");
        return -1;
    }
    return 0;
}

int ProxyClient::CreateSocket() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Cannot create proxy socket");
        return -1;
    }
    m_socket = fd;  // held from here on; Close or the destructor releases it
    struct linger lg = {1, 1};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Set linger failed");
        return -1;
    }
    // Must precede DoConnect: on a blocking socket connect itself would wait and the time budget
    // would have no effect.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Set non-blocking failed");
        return -1;
    }
    return 0;
}

// Waits for the connection in 800 ms polls. With 10 seconds the budget is 10000 ms: twelve silent
// polls bring it to 400, and the thirteenth fails, after about 10.4 seconds. An interrupted poll
// is repeated without being charged.
int ProxyClient::DoConnect(const struct sockaddr* address, socklen_t length, int timeout_seconds) {
    int rc;
    do {
        rc = connect(m_socket, address, length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (errno != EINPROGRESS) {
        TARV_LOG(ERROR, "proxy_debug", "Failed to connect '%d'", errno);
        return -1;
    }
    int budget_ms = timeout_seconds * 1000;
    for (;;) {
        struct pollfd pfd = {m_socket, POLLOUT, 0};
        int n = poll(&pfd, 1, kConnectStepMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            TARV_LOG(ERROR, "proxy_debug", "Select failed");
            return -1;
        }
        if (n == 0) {
            if (budget_ms < kConnectStepMs) {
                TARV_LOG(ERROR, "proxy_debug", "Select timed out");
                return -1;
            }
            budget_ms -= kConnectStepMs;
            continue;
        }
        // Readiness only means that the attempt has ended, well or badly; SO_ERROR tells which,
        // such as ECONNREFUSED for a refused connection.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            TARV_LOG(ERROR, "proxy_debug", "Failed to getsockopt for SO_ERROR");
            return -1;
        }
        if (err != 0) {
            TARV_LOG(ERROR, "proxy_debug", "Select failed since SO_ERROR = '%d'", err);
            return -1;
        }
        return 0;
    }
}

// Runs on the worker thread. The result is read only after future.wait(), which makes this write
// visible to the waiting thread.
void ProxyClient::RunProxyAuth(AuthThreadInfo* attempt) { attempt->result = attempt->client.Connect(); }

int ProxyClient::HandleAutoAuth() {
    TARV_LOG(INFO, "proxy_debug", "ProxyClient::HandleAutoAuth entering");
    // Each attempt has its own copy of the auth record, differing only in kind.
    PROXY_AUTH_INFO auths[4];
    // Declared after auths so that it is destroyed first: on an early exit the futures join their
    // threads while the records they use still exist.
    std::unique_ptr<AuthThreadInfo> attempts[4];
    for (int kind = 0; kind < 4; ++kind) {
        auths[kind] = (m_auth != nullptr) ? *m_auth : PROXY_AUTH_INFO{};
        auths[kind].auth_type = static_cast<PROXY_AUTH_TYPE>(kind);
        attempts[kind] = std::make_unique<AuthThreadInfo>();
        attempts[kind]->client.SetInfo(m_server, m_target, &auths[kind]);
        attempts[kind]->future = std::async(std::launch::async, RunProxyAuth, attempts[kind].get());
    }
    m_socket = -1;
    for (int kind = 0; kind < 4; ++kind) {
        AuthThreadInfo* attempt = attempts[kind].get();
        // Waits in order of kind, not of completion, so the lowest successful kind wins. If 1 and
        // 3 succeed, 1 is kept even when 3 finished earlier, and 3 is closed by the reset below.
        attempt->future.wait();
        if (attempt->result < 0) {
            TARV_LOG(INFO, "proxy_debug", "Connect fail for auth type '%d'", kind);
        } else if (m_socket < 0) {
            TARV_LOG(INFO, "proxy_debug", "Use proxy auth '%d' as result", kind);
            m_socket = attempt->client.Handover();
        } else {
            TARV_LOG(INFO, "proxy_debug", "Discard proxy auth '%d'", kind);
        }
        attempts[kind].reset();  // closes a socket the attempt still holds
    }
    return m_socket >= 0 ? 0 : -1;
}

}  // namespace TarvProxy
