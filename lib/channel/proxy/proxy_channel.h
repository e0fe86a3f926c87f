// A Channel whose TCP open goes through an HTTP proxy: it asks the proxy
// client for a CONNECT tunnel, adopts the tunnelled socket and from then on
// behaves like any other channel (the TLS upgrade runs inside the tunnel).
#pragma once

#include <string>

#include "lib/channel/channel.h"
#include "lib/channel/proxy/proxy-info.h"

class ProxyChannel : public Channel {
public:
    explicit ProxyChannel(const ProxyInfo& info);
    ~ProxyChannel() override;

    using Channel::Open;
    // Opens a tunnel to host:port through the proxy; 0, or -2 with the
    // channel left closed. `host` is whatever the proxy accepts.
    int Open(const char* host, int port) override;
    // Channel::Close: the tunnel is the channel's socket, so closing it closes
    // the tunnel (Close() shuts down, as the channel's does).
    int Close(bool shutdown = true) override;
    // As Channel's, but with no expected host name the server certificate is
    // checked against the tunnel's target: the socket's peer is the proxy.
    int ConvertToSSLChannel(bool server) override;

    // ProxyInfo::AuthType to the proxy client's kind: 1..4 -> 0..3, else 4.
    static int ConvertAuthType(ProxyInfo::AuthType type);

private:
    std::string m_proxy_host;
    int m_proxy_port;
    ProxyInfo::AuthType m_auth_type;
    std::string m_username;
    std::string m_password;
    std::string m_domain;
    std::string m_workstation;
    bool m_auth_enabled;
    std::string m_target_host;  // the end of the tunnel opened last
};
