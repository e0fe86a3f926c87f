// A CONNECT proxy for tests and demos: listens on 127.0.0.1 (port 0 picks a
// free one), demands no, Basic or NTLM authentication, then relays bytes
// to the requested target, which must be a loopback address.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

class ProxySimulator {
public:
    enum class AuthMode {
        kNone,           // every CONNECT gets 200
        kBasic,          // Basic credentials must match
        kNtlm,           // NTLMv1 or NTLMv2 against the account below
        kNegotiateOnly,  // 407 offering only Negotiate: nothing can succeed
        kRefuse,         // every CONNECT gets 403
    };

    struct Options {
        AuthMode mode = AuthMode::kNone;
        std::string user;
        std::string password;
        std::string domain;  // the NTLM domain the challenge names
        // Hold the answer to a request without credentials this long (lets a
        // test make the unauthenticated attempt finish last).
        int delay_ms_no_auth = 0;
    };

    explicit ProxySimulator(Options options);
    ~ProxySimulator();
    ProxySimulator(const ProxySimulator&) = delete;
    ProxySimulator& operator=(const ProxySimulator&) = delete;

    // Starts listening; the port, or -1.
    int Start();
    void Stop();
    uint16_t port() const { return m_port; }

    // Request heads received (without the authorization value), and the
    // number of tunnels opened, for tests to inspect.
    std::vector<std::string> Requests();
    std::vector<std::string> AuthorizationSchemes();
    int TunnelsOpened() const { return m_tunnels.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);

    Options m_options;
    int listen_fd_ = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_tunnels{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_schemes;
};

// Echoes every byte back on 127.0.0.1 (port 0 picks a free one).
class EchoServer {
public:
    EchoServer() = default;
    ~EchoServer();
    int Start();
    void Stop();
    uint16_t port() const { return m_port; }

private:
    int listen_fd_ = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
};

// Relays bytes between two sockets until either side closes or `stop` is set.
void RelayBytes(int a, int b, const std::atomic<bool>& stop);

}  // namespace testbed
