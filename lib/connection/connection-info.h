// ConnectionInfo: one NAS account and the address it is reached at. A plain
// value: copied freely, each copy independent.
#pragma once

#include <cstdint>
#include <string>

#include "lib/connection/connect-method.h"

class ConnectionInfo {
public:
    ConnectionInfo() = default;
    ConnectionInfo(const ConnectionInfo&) = default;
    ConnectionInfo(ConnectionInfo&& other) noexcept;
    ConnectionInfo& operator=(const ConnectionInfo&) = default;
    ConnectionInfo& operator=(ConnectionInfo&& other) noexcept;
    ~ConnectionInfo() = default;

    // The name a verified certificate must carry: server_name up to its last
    // colon, or the whole text when it has none. An IPv6 literal is taken
    // whole (without brackets and port), since its colons are not a port.
    std::string GetSSLHostname() const;

    std::string server_name;  // as typed: host, domain or literal, optionally ":port"
    std::string server_ip;    // an address literal chosen by server discovery
    uint32_t server_port = 0;
    std::string username;
    std::string password;
    std::string mh_id;  // server identifier from "query_server_info"
    std::string token;
    std::string ssl_signature;  // pinned certificate signature
    bool ssl_allow_untrust = false;
    ConnectMethod conn_mode = 0;
    uint64_t reserved = 0;
    uint32_t server_version_major = 0;
    uint32_t server_version_minor = 0;
    uint32_t server_version_mini = 0;
    uint64_t server_build = 0;
};
