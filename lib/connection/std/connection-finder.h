// ConnectionFinder: turns the server address as typed into the address and
// port that answer. It reads the text as an IPv4 or IPv6 literal or a name,
// resolves names, tests every candidate in parallel with "query_server_info"
// and reports the preferred one that answered, with its ConnectMethod. Two
// stages (literal or domain name, then the local resolver), each first
// through a proxy when one is set, then directly.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lib/connection/connect-method.h"
#include "lib/channel/proxy/proxy-info.h"
#include "lib/connection/std/auto-connect.h"

class ConnectionFinder {
public:
    static constexpr uint32_t kDefaultPort = 5510;

    struct Connection {
        std::string ip;
        uint32_t port = 0;
        ConnectMethod method = 0;
    };

    enum Error : int {
        ERROR_NONE = 0,
        ERROR_NOT_CONNECTED = -256,
        ERROR_INVALID_INPUT = -258,
        ERROR_INTERRUPTED = -768,
    };

    class StageManager;

    class StageBase {
    public:
        StageBase() = default;
        virtual ~StageBase() = default;
        virtual void Go() = 0;

        void SetManager(StageManager* manager) { m_manager = manager; }
        void SetAborter(Aborter* aborter) { m_aborter = aborter; }
        void SetLastIp(const std::string& ip) { m_last_ip = ip; }

        // Each appends candidates; 0, or -1 when the text does not fit.
        static int ResolveIPv4(const std::string& text, uint32_t default_port, std::vector<Connection>& list,
                               bool direct = true);
        static int ResolveIPv6(const std::string& text, uint32_t default_port, std::vector<Connection>& list,
                               bool direct = true);
        static int ResolveName(const std::string& name, uint32_t port, ConnectMethod method,
                               std::vector<Connection>& list);
        // 0 when a candidate answered (result filled), -1 otherwise.
        int TestConnectionList(const std::vector<Connection>& candidates, const std::string& server_id,
                               const ProxyInfo* proxy, AutoConnectResult& result);

    protected:
        StageManager* m_manager = nullptr;
        Aborter* m_aborter = nullptr;
        std::string m_last_ip;
    };

    class StageTryAsIpOrDomainName : public StageBase {
    public:
        StageTryAsIpOrDomainName(const std::string& address, const ProxyInfo* proxy)
            : m_address(address), m_proxy(proxy) {}
        void Go() override;
        // The candidates this stage would test.
        void BuildCandidates(std::vector<Connection>& list) const;

    private:
        std::string m_address;
        const ProxyInfo* m_proxy;
    };

    class StageTryLocalResolve : public StageBase {
    public:
        StageTryLocalResolve(const std::string& address, const ProxyInfo* proxy) : m_address(address), m_proxy(proxy) {}
        void Go() override;
        void BuildCandidates(std::vector<Connection>& list) const;

    private:
        std::string m_address;
        const ProxyInfo* m_proxy;
    };

    class StageManager {
    public:
        explicit StageManager(ConnectionFinder& finder) : m_finder(finder) {}
        ~StageManager() { Clear(); }
        StageManager(const StageManager&) = delete;
        StageManager& operator=(const StageManager&) = delete;

        void Add(StageBase* stage) { m_stages.emplace_back(stage); }
        void Clear() { m_stages.clear(); }
        size_t StageCount() const { return m_stages.size(); }
        void SetAborter(Aborter* aborter) { m_aborter = aborter; }
        void SetLastIp(const std::string& ip) { m_last_ip = ip; }
        int Go();
        void SetResult(const std::string& server_id, const ProxyInfo* proxy);
        void SetError(int error, const std::string& message);
        AutoConnectResult& GetResult() { return m_result; }
        bool IsSuccess() const { return m_success; }
        // Stages that ran in the last Go, for diagnostics and tests.
        int StagesRun() const { return m_stages_run; }

    private:
        AutoConnectResult m_result;
        ConnectionFinder& m_finder;
        std::list<std::unique_ptr<StageBase>> m_stages;
        Aborter* m_aborter = nullptr;
        std::string m_last_ip;
        bool m_success = false;
        int m_stages_run = 0;
    };

    ConnectionFinder();
    ~ConnectionFinder();
    ConnectionFinder(const ConnectionFinder&) = delete;
    ConnectionFinder& operator=(const ConnectionFinder&) = delete;

    void SetProxy(const ProxyInfo& proxy);
    void ClearProxy();
    const ProxyInfo& GetProxy() const { return m_result_proxy; }
    void SetAborter(Aborter* aborter) { m_aborter = aborter; }

    // 0 with the result filled, or -1 (GetLastError tells why).
    int FindConnection(const std::string& address, const std::string& last_ip, Connection& result);

    int GetLastError() const { return m_last_error; }
    const std::string& GetLastErrorMessage() const { return m_last_error_message; }
    const std::string& GetServerId() const { return m_server_id; }
    void ClearError();
    void ClearResult();
    static int IsConnectionBetter(const Connection& a, const Connection& b);
    void SetResult(const std::string& server_id, const ProxyInfo* proxy);
    void SetError(int error, const std::string& message);
    int StagesRun() const { return m_stage_manager.StagesRun(); }

private:
    StageManager m_stage_manager;
    std::unique_ptr<ProxyInfo> m_proxy;
    ProxyInfo m_result_proxy;
    std::string m_server_id;
    int m_last_error = ERROR_NONE;
    std::string m_last_error_message;
    Aborter* m_aborter = nullptr;
};

// Lower is preferred: relay 0x1000, hole punching 0x800, WAN or domain name
// 0x400, LAN 0x200, none 0. The proxy and relay-service bits do not count.
int GetConnectionModeRank(ConnectMethod method);

// Splits "name[:port]" at the last colon. The port must be decimal digits
// within 1..65535; an empty port keeps the given one. 0 or -1.
int GetNameAndPort(const std::string& text, std::string& name, uint32_t& port);

// One candidate test: a "query_server_info" exchange on an encrypted channel.
class TestConnectionWorker : public AutoConnectWorker {
public:
    TestConnectionWorker(const std::string& ip, uint32_t port, const std::string& server_id, const ProxyInfo* proxy,
                         ConnectMethod method);
    ~TestConnectionWorker() override = default;
    void DoTask() override;

private:
    std::string m_ip;
    uint32_t m_port;
    std::string m_server_id;
    ConnectMethod m_method;
    std::unique_ptr<ProxyInfo> m_proxy;
};
