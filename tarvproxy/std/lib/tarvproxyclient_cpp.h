// TarvProxy::ProxyClient: opens a CONNECT tunnel through an HTTP proxy and
// hands the connected socket to its caller.
#pragma once

#include <future>
#include <sys/socket.h>

#include "tarvproxy/std/lib/tarvproxyclient.h"

namespace TarvProxy {

class ProxyClient;

// One attempt of the automatic kind, run on a thread of its own.
struct AuthThreadInfo;

class ProxyClient {
public:
    ProxyClient();
    ~ProxyClient();
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    // Keeps the three caller-owned records; the auth type comes from `auth`.
    void SetInfo(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target, const PROXY_AUTH_INFO* auth);
    // 0 once the proxy answered the CONNECT with 200; -1 otherwise. The socket
    // is then non-blocking with linger on (1 second).
    int Connect();
    // The socket, now the caller's; -1 when none.
    int Handover();
    void Close();

    static void RunProxyAuth(AuthThreadInfo* attempt);

private:
    int CheckParameters() const;
    int ConnectToProxy(int timeout_seconds);
    int CreateSocket();
    int DoConnect(const struct sockaddr* address, socklen_t length, int timeout_seconds);
    int HandleAutoAuth();

    int auth_type_ = 0;
    const PROXY_SERVER_INFO* m_server = nullptr;
    const PROXY_TARGET_INFO* m_target = nullptr;
    const PROXY_AUTH_INFO* m_auth = nullptr;
    int m_socket = -1;

    friend struct AuthThreadInfo;
};

struct AuthThreadInfo {
    ProxyClient client;
    std::future<void> future;
    int result = -1;
};

}  // namespace TarvProxy
