/*
 * Turns an address as typed into candidates and tests them until one answers. FindConnection
 * resets the finder, queues the stages and lets the stage manager run them in order up to the
 * first success. A stage parses or resolves its text into a list, and TestConnectionList makes
 * workers from it that an AutoConnectManager races. The winner is written into the stage manager's
 * result, which FindConnection copies out, while the error, server id and proxy used are kept on
 * the finder. Stages hold a bare pointer to the finder's proxy, so it must not be replaced or
 * cleared during a search.
 */
#include "lib/connection/std/connection-finder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/lib/log/logger.h"
#include "kel/net.h"
#include "lib/connection/connection.h"
#include "lib/connection/protocol-builder.h"
#include "lib/connection/protocol-client.h"
#include "lib/protocol/pstream/pstream.h"
#include "lib/utility/decimal.h"

namespace {

constexpr const char* kComponent = "conn_finder";
constexpr unsigned kTestTimeout = 10;

// Decides two things that must agree: whether TestConnectionList goes through the proxy, and
// whether FindConnection adds direct stages after the proxied ones.
bool ProxyUsable(const ProxyInfo* proxy) { return proxy != nullptr && proxy->enabled && !proxy->host.empty(); }

// Queues an address literal: LAN when local, WAN otherwise, marked far when not tried directly;
// a port written with the address wins over the default.
void AddAddressCandidate(const char* ip, int parsed_port, uint32_t default_port, bool local, bool direct,
                         std::vector<ConnectionFinder::Connection>& list) {
    ConnectionFinder::Connection candidate;
    candidate.ip = ip;
    // The callers start parsed_port at -1; that value or 0 selects the default.
    candidate.port = parsed_port > 0 ? static_cast<uint32_t>(parsed_port) : default_port;
    if (local) {
        TARV_LOG(DEBUG, kComponent, "ip '%s' is recognized as a local address", ip);
        candidate.method = CONNECT_METHOD_LAN;
    } else {
        TARV_LOG(DEBUG, kComponent, "ip '%s' is recognized as a global address", ip);
        candidate.method = CONNECT_METHOD_WAN;
    }
    if (!direct) {
        // Has to follow the choice above, because assigning the kind afterwards would wipe out the
        // mark.
        SetFarlace(candidate.method);
    }
    TARV_LOG(DEBUG, kComponent, "add %s:%u to test", ip, candidate.port);
    list.push_back(candidate);
}

}  // namespace

int GetConnectionModeRank(ConnectMethod method) {
    // The mask drops the marks, so a candidate that TestConnectionList has flagged as proxied
    // ranks the same as the direct one.
    switch (method & CONNECT_METHOD_KIND_MASK) {
        case CONNECT_METHOD_RELAY:
            return 0x1000;
        case CONNECT_METHOD_HOLE_PUNCH:
            return 0x800;
        case CONNECT_METHOD_WAN:
        case CONNECT_METHOD_DN:
            return 0x400;
        case CONNECT_METHOD_LAN:
            return 0x200;
        default:
            // An unlisted kind comes out ahead of LAN, level with the priority given to the last
            // used address.
            return 0;
    }
}

int GetNameAndPort(const std::string& text, std::string& name, uint32_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        name = text;
        return 0;
    }
    std::string digits = text.substr(colon + 1);
    const Decimal<uint16_t> number = parseDecimal<uint16_t>(digits);
    const uint32_t value = number.value;
    // "nas:" has no digits, skips this test and leaves the caller's port alone, while "nas:0" is
    // refused. The return comes before either output is written, so a failure changes neither.
    if (!digits.empty() && (!number.ok() || value == 0)) {
        TARV_LOG(ERROR, kComponent, "invalid port: %s", digits.c_str());
        return -1;
    }
    name = text.substr(0, colon);
    if (!digits.empty()) {
        port = value;
    }
    return 0;
}

// ---- stages -------------------------------------------------------------

int ConnectionFinder::StageBase::ResolveIPv4(const std::string& text, uint32_t default_port,
                                             std::vector<Connection>& list, bool direct) {
    uint32_t parts[4];
    int parsed_port = -1;
    // A refusal leaves the list untouched, which lets BuildCandidates try one parser after the
    // other on the same list.
    if (kel::Net::ParseIPv4(text, parts, parsed_port) != 0) {
        TARV_LOG(INFO, kComponent, "ip '%s' is not a IPv4 address", text.c_str());
        return -1;
    }
    char ip[32];
    std::snprintf(ip, sizeof(ip), "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    AddAddressCandidate(ip, parsed_port, default_port, kel::Net::IsLocalAddressv4(parts), direct, list);
    return 0;
}

int ConnectionFinder::StageBase::ResolveIPv6(const std::string& text, uint32_t default_port,
                                             std::vector<Connection>& list, bool direct) {
    uint32_t groups[8];
    int parsed_port = -1;
    if (kel::Net::ParseIPv6(text, groups, parsed_port) != 0) {
        TARV_LOG(DEBUG, kComponent, "ip '%s' is not a IPv6 address", text.c_str());
        return -1;
    }
    char ip[64];
    // Prints all eight groups without "::" shortening, so ::1 becomes 0:0:0:0:0:0:0:1. The longest
    // form is 39 characters and fits the buffer.
    std::snprintf(ip, sizeof(ip), "%x:%x:%x:%x:%x:%x:%x:%x", groups[0], groups[1], groups[2], groups[3], groups[4],
                  groups[5], groups[6], groups[7]);
    AddAddressCandidate(ip, parsed_port, default_port, kel::Net::IsLocalAddressv6(groups), direct, list);
    return 0;
}

int ConnectionFinder::StageBase::ResolveName(const std::string& name, uint32_t port, ConnectMethod method,
                                             std::vector<Connection>& list) {
    // Zeroed because getaddrinfo requires the unused hint fields to be zero or null.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type, and each copy
    // would become a candidate of its own.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // errno is saved before the logging calls can change it; it explains the failure only when
        // rc is EAI_SYSTEM.
        int err = errno;
        TARV_LOG(DEBUG, kComponent, "getaddrinfo(%s): %s (%d), %s (%d)", name.c_str(), gai_strerror(rc), rc,
                 std::strerror(err), err);
        return -1;
    }
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) {
                TARV_LOG(ERROR, kComponent, "inet_ntop failed. (IPv4) (skipping) ");
                continue;
            }
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) == nullptr) {
                TARV_LOG(ERROR, kComponent, "inet_ntop failed. (IPv6) (skipping) ");
                continue;
            }
        } else {
            continue;
        }
        TARV_LOG(DEBUG, kComponent, "resolve %s -> %s with port %u", name.c_str(), text, port);
        // Every address of the name gets the caller's method, so a name that resolves to a local
        // address still ranks as a domain name, 0x400, and not as LAN, 0x200.
        list.push_back(Connection{text, port, method});
    }
    freeaddrinfo(found);
    // Also reached when every entry was skipped; callers have to look at the list to know whether
    // there is something to test.
    return 0;
}

int ConnectionFinder::StageBase::TestConnectionList(const std::vector<Connection>& candidates,
                                                    const std::string& server_id, const ProxyInfo* proxy,
                                                    AutoConnectResult& result) {
    // Lives for this call only and owns the workers. TestConnection joins their threads before it
    // returns, so no test outlasts the stage.
    AutoConnectManager manager;
    for (const Connection& candidate : candidates) {
        // A copy, so that the proxy mark goes to the worker and from there into the winning
        // result, not into the candidate list.
        ConnectMethod method = candidate.method;
        bool through_proxy = ProxyUsable(proxy);
        if (through_proxy) {
            SetProxyConnect(method);
        }
        // The address that worked last time gets 0 and beats even LAN at 0x200: other successes
        // wait until its test has ended. The match is by text, so a differently written form of
        // the same address gets its normal rank.
        int priority = candidate.ip == m_last_ip ? 0 : GetConnectionModeRank(method);
        if (through_proxy) {
            // One worker per authentication type, all with the same priority, so the first type
            // that gets through settles this candidate. The loop needs the enum values to be
            // consecutive.
            for (uint32_t type = ProxyInfo::AUTH_NONE; type <= ProxyInfo::AUTH_NTLMV2; ++type) {
                ProxyInfo copy = *proxy;
                copy.auth_type = static_cast<ProxyInfo::AuthType>(type);
                // copy dies at the end of this pass; handing out its address works because the
                // constructor clones the proxy.
                auto* worker = new TestConnectionWorker(candidate.ip, candidate.port, server_id, &copy, method);
                worker->SetPriority(priority);
                manager.AddTest(worker);
            }
        } else {
            auto* worker = new TestConnectionWorker(candidate.ip, candidate.port, server_id, proxy, method);
            worker->SetPriority(priority);
            manager.AddTest(worker);
        }
    }
    // Must be set before TestConnection, which polls it between checks; without it an abort would
    // be noticed only after the whole stage.
    manager.SetAborter(m_aborter);
    return manager.TestConnection(result) == 0 ? 0 : -1;
}

void ConnectionFinder::StageTryAsIpOrDomainName::BuildCandidates(std::vector<Connection>& list) const {
    int v4 = ResolveIPv4(m_address, kDefaultPort, list);
    int v6 = ResolveIPv6(m_address, kDefaultPort, list);
    // A literal is final for this stage: the text is not looked up as a name as well.
    if (v4 == 0 || v6 == 0) {
        return;
    }
    uint32_t port = kDefaultPort;
    std::string name;
    if (GetNameAndPort(m_address, name, port) != 0) {
        TARV_LOG(DEBUG, kComponent, "try domain name: not a valid domain name (%s)", m_address.c_str());
        return;
    }
    // A bare name such as "nas" yields no candidates here and is left to StageTryLocalResolve,
    // which does not ask for a dot.
    if (name.find('.') != std::string::npos) {
        ResolveName(name, port, CONNECT_METHOD_DN, list);
    } else {
        TARV_LOG(DEBUG, kComponent, "try domain name: the name is not a domain name (%s)", m_address.c_str());
    }
}

void ConnectionFinder::StageTryLocalResolve::BuildCandidates(std::vector<Connection>& list) const {
    uint32_t port = kDefaultPort;
    std::string name;
    if (GetNameAndPort(m_address, name, port) != 0) {
        TARV_LOG(DEBUG, kComponent, "try domain name: not a valid domain name (%s)", m_address.c_str());
        return;
    }
    // Literals are not filtered out. getaddrinfo accepts them too, so an IPv4 address that failed
    // in the first stage is tested here once more, ranked as a domain name.
    ResolveName(name, port, CONNECT_METHOD_DN, list);
}

namespace {

// Both stages test their candidates the same way.
template <class Stage>
void RunStage(Stage& stage, const std::vector<ConnectionFinder::Connection>& candidates, const std::string& address,
              const ProxyInfo* proxy, ConnectionFinder::StageManager& manager) {
    // Returns without setting an error, so the reason already on record stands: invalid input from
    // StageManager::Go, or the failure of an earlier stage.
    if (candidates.empty()) {
        return;
    }
    // The winner is written straight into the manager's own result, which SetResult below then
    // reads; a failed test leaves it empty for the next stage.
    if (stage.TestConnectionList(candidates, "", proxy, manager.GetResult()) != 0) {
        manager.SetError(ConnectionFinder::ERROR_NOT_CONNECTED, "Failed to connect to server address: " + address);
        return;
    }
    manager.SetResult("", proxy);
}

}  // namespace

void ConnectionFinder::StageTryAsIpOrDomainName::Go() {
    std::vector<Connection> candidates;
    BuildCandidates(candidates);
    // m_manager is dereferenced here, so a stage can run only after SetManager, which
    // StageManager::Go calls first.
    RunStage(*this, candidates, m_address, m_proxy, *m_manager);
}

void ConnectionFinder::StageTryLocalResolve::Go() {
    std::vector<Connection> candidates;
    BuildCandidates(candidates);
    RunStage(*this, candidates, m_address, m_proxy, *m_manager);
}

// ---- StageManager -------------------------------------------------------

int ConnectionFinder::StageManager::Go() {
    // Sets the outcome in advance: if no stage finds a candidate, this error is what the caller
    // sees. It also clears the success flag left by an earlier search.
    SetError(ERROR_INVALID_INPUT, "Input is invalid or cannot be resolved");
    m_stages_run = 0;
    for (auto& stage : m_stages) {
        stage->SetManager(this);
        stage->SetAborter(m_aborter);
        stage->SetLastIp(m_last_ip);
        ++m_stages_run;
        stage->Go();
        // Success is checked before the abort, so a stage that found a connection counts even if
        // an abort was asked for meanwhile.
        if (m_success) {
            TARV_LOG(DEBUG, kComponent, "A stage is succeeded, early-stopping");
            break;
        }
        if (m_aborter != nullptr && m_aborter->ShouldAbort()) {
            TARV_LOG(INFO, kComponent, "Connection finder is aborted");
            // Replaces the error the stage has just set, letting the caller tell an abort from an
            // unreachable server.
            SetError(ERROR_INTERRUPTED, "Interrupted");
            return -1;
        }
    }
    return m_success ? 0 : -1;
}

void ConnectionFinder::StageManager::SetResult(const std::string& server_id, const ProxyInfo* proxy) {
    TARV_LOG(DEBUG, kComponent, "connect to %s with port %u, method = %x", m_result.ip.c_str(), m_result.port,
             m_result.method);
    if (IsProxyConnect(m_result.method) && proxy != nullptr) {
        TARV_LOG(DEBUG, kComponent, "    through proxy %s with port %u, username = %s, domain = %s",
                 proxy->host.c_str(), static_cast<unsigned>(proxy->port), proxy->username.c_str(),
                 proxy->domain.c_str());
    }
    // The finder drops the error set at the start of Go here, so a successful search ends with
    // ERROR_NONE.
    m_finder.SetResult(server_id, proxy);
    m_success = true;
}

void ConnectionFinder::StageManager::SetError(int error, const std::string& message) {
    m_finder.SetError(error, message);
    m_success = false;
}

// ---- ConnectionFinder ---------------------------------------------------

ConnectionFinder::ConnectionFinder() : m_stage_manager(*this) {}

// Drops the stages while m_proxy, which they point to, still exists. m_stage_manager is declared
// first and would otherwise be destroyed after it.
ConnectionFinder::~ConnectionFinder() { m_stage_manager.Clear(); }

void ConnectionFinder::SetProxy(const ProxyInfo& proxy) { m_proxy = std::make_unique<ProxyInfo>(proxy); }

void ConnectionFinder::ClearProxy() { m_proxy.reset(); }

void ConnectionFinder::ClearError() {
    m_last_error = ERROR_NONE;
    m_last_error_message.clear();
}

void ConnectionFinder::ClearResult() {
    m_result_proxy = ProxyInfo();
    m_server_id.clear();
    ClearError();
}

int ConnectionFinder::IsConnectionBetter(const Connection& a, const Connection& b) {
    int rank_a = GetConnectionModeRank(a.method);
    int rank_b = GetConnectionModeRank(b.method);
    // The lower rank is the better one: a on LAN (0x200) against b on relay (0x1000) gives 1, the
    // reverse gives -1.
    if (rank_b < rank_a) return 1;
    if (rank_a < rank_b) return -1;
    return 0;
}

void ConnectionFinder::SetResult(const std::string& server_id, const ProxyInfo* proxy) {
    m_server_id = server_id;
    if (proxy != nullptr) {
        m_result_proxy = *proxy;
        m_result_proxy.enabled = true;
        m_result_proxy.second_flag = false;
    } else {
        // A direct stage passes null, so GetProxy then returns a blank proxy even though one is
        // configured for the search.
        m_result_proxy = ProxyInfo();
    }
    ClearError();
}

void ConnectionFinder::SetError(int error, const std::string& message) {
    m_last_error = error;
    m_last_error_message = message;
}

int ConnectionFinder::FindConnection(const std::string& address, const std::string& last_ip, Connection& result) {
    ClearResult();
    // A second search starts from an empty result too.
    m_stage_manager.GetResult() = AutoConnectResult();
    m_stage_manager.SetAborter(m_aborter);
    m_stage_manager.SetLastIp(last_ip);
    // Stages stay in the list after Go; without this a second search would begin by running those
    // of the previous address.
    m_stage_manager.Clear();
    const ProxyInfo* proxy = m_proxy.get();
    m_stage_manager.Add(new StageTryAsIpOrDomainName(address, proxy));
    m_stage_manager.Add(new StageTryLocalResolve(address, proxy));
    // With a usable proxy this makes four stages, the proxied pair first. Without one the pair
    // above already connects directly, and adding these would repeat the same tests.
    if (ProxyUsable(proxy)) {
        m_stage_manager.Add(new StageTryAsIpOrDomainName(address, nullptr));
        m_stage_manager.Add(new StageTryLocalResolve(address, nullptr));
    }
    int rc = m_stage_manager.Go();
    const AutoConnectResult& found = m_stage_manager.GetResult();
    // Copied on failure too: the caller's result is then overwritten with an empty ip, port 0 and
    // method 0.
    result.ip = found.ip;
    result.port = found.port;
    result.method = found.method;
    return rc;
}

// ---- TestConnectionWorker -----------------------------------------------

TestConnectionWorker::TestConnectionWorker(const std::string& ip, uint32_t port, const std::string& server_id,
                                           const ProxyInfo* proxy, ConnectMethod method)
    : m_ip(ip),
      m_port(port),
      m_server_id(server_id),
      m_method(method),
      m_proxy(proxy != nullptr ? std::make_unique<ProxyInfo>(*proxy) : nullptr) {}

void TestConnectionWorker::DoTask() {
    PObject request;
    request["action"] = "query_server_info";
    ProtocolFactory factory;
    factory.SetToken("");
    factory.BuildProtocol(request);

    ConnectionInfo info;
    info.server_ip = m_ip;
    info.server_port = m_port;
    // A reachability probe only (no credentials travel): the certificate is
    // judged by the caller's own exchange, which can report it to the user.
    info.ssl_allow_untrust = true;
    ::Connection connection(info, m_proxy ? *m_proxy : ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, connection);
    // Ties Stop to the exchange in progress and so must precede Request. The flag lives in this
    // worker, which the manager deletes only after joining the thread.
    client.SetAbortFlag(GetStopFlag());

    TARV_LOG(DEBUG, kComponent, "test connection to %s port:%u", m_ip.c_str(), m_port);
    PObject response;
    // Any return that is not negative proves the address reachable; the content of the response is
    // not examined.
    if (client.Request(request, response, kTestTimeout) < 0) {
        TARV_LOG(ERROR, kComponent, "Failed to test connection through '%s:%d'", m_ip.c_str(),
                 static_cast<int>(m_port));
        return;
    }
    // m_method includes the proxy mark, which StageManager::SetResult uses to decide whether to
    // log the proxy.
    SetSuccess(AutoConnectResult{m_ip, m_port, m_method});
    TARV_LOG(DEBUG, kComponent, "test connection to %s via port %u is successful", m_ip.c_str(), m_port);
}
