/*
 * Opens a tunnel through an HTTP proxy and makes its socket the base channel's own. The
 * constructor copies the settings, so later changes to the ProxyInfo do not reach the channel.
 * Open hands them to the proxy client, takes over the connected descriptor and records the target.
 * ConvertToSSLChannel falls back on that target when no host name is set, so the fallback needs an
 * earlier successful Open.
 */
#include "lib/channel/proxy/proxy_channel.h"

#include <openssl/crypto.h>

#include "core/lib/log/logger.h"
#include "kel/socket.h"
#include "tarvproxy/std/lib/tarvproxyclient_cpp.h"

namespace {
const char* const kComp = "channel_debug";
}  // namespace

ProxyChannel::ProxyChannel(const ProxyInfo& info)
    : m_proxy_host(info.host),
      m_proxy_port(info.port),
      m_auth_type(info.auth_type),
      m_username(info.username),
      m_password(info.password),
      m_domain(info.domain),
      m_workstation(info.workstation),
      m_auth_enabled(info.auth_enabled) {}

ProxyChannel::~ProxyChannel() {
    // Wiped before the string frees its buffer; OPENSSL_cleanse is not optimised away as a plain
    // memset might be.
    if (!m_password.empty()) OPENSSL_cleanse(m_password.data(), m_password.size());
}

int ProxyChannel::Close(bool shutdown) { return Channel::Close(shutdown); }

int ProxyChannel::ConvertToSSLChannel(bool server) {
    if (server || !GetSSLHostname().empty() || m_target_host.empty()) return Channel::ConvertToSSLChannel(server);
    SetSSLHostname(m_target_host);
    const int rc = Channel::ConvertToSSLChannel(server);
    // The target is lent for one handshake only. Left in place, it would count as an explicit name
    // after a reopen to another host.
    SetSSLHostname("");
    return rc;
}

int ProxyChannel::ConvertAuthType(ProxyInfo::AuthType type) {
    switch (type) {
        case ProxyInfo::AUTH_NONE:
            return PROXY_AUTH_TYPE_NONE;
        case ProxyInfo::AUTH_BASIC:
            return PROXY_AUTH_TYPE_BASIC;
        case ProxyInfo::AUTH_NTLMV1:
            return PROXY_AUTH_TYPE_NTLMV1;
        case ProxyInfo::AUTH_NTLMV2:
            return PROXY_AUTH_TYPE_NTLMV2;
        default:
            return PROXY_AUTH_TYPE_AUTO;
    }
}

int ProxyChannel::Open(const char* host, int port) {
    // A port the CONNECT line cannot carry would silently name another one.
    if (host == nullptr || port < 0 || port > 65535) {
        TARV_LOG(ERROR, kComp, "ProxyChannel: cannot connect to proxy (%s:%d)\n", host != nullptr ? host : "", port);
        return CHANNEL_ERR_IO;
    }
    CloseBeforeReopen();
    PROXY_SERVER_INFO server = {m_proxy_host.c_str(), static_cast<uint16_t>(m_proxy_port)};
    PROXY_TARGET_INFO target = {host, static_cast<uint16_t>(port)};
    // With authentication off only the user name and password are blanked; domain, workstation and
    // kind still go along.
    PROXY_AUTH_INFO auth = {m_auth_enabled ? m_username.c_str() : "", m_auth_enabled ? m_password.c_str() : "",
                            m_domain.c_str(), m_workstation.c_str(),
                            static_cast<PROXY_AUTH_TYPE>(ConvertAuthType(m_auth_type))};
    TarvProxy::ProxyClient client;
    client.SetInfo(&server, &target, &auth);
    if (client.Connect() < 0) {
        TARV_LOG(ERROR, kComp, "ProxyChannel: cannot connect to proxy (%s:%d)\n", host, port);
        return CHANNEL_ERR_IO;
    }
    ClearRead();
    ClearWrite();
    m_socket = new kel::Socket;
    int fd = client.Handover();
    m_socket->assign(fd);
    // Recorded only once the tunnel is up, so a failed connect leaves the earlier target.
    m_target_host = host;
    if (SetupTcpKeepAlive(fd) != 0) {
        TARV_LOG(ERROR, kComp, "ProxyChannel::Open: SetupTcpKeepAlive failed (ignoring)\n");
    }
    CreateBufferIO();
    return CHANNEL_OK;
}
