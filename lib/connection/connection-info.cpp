/*
 * Moves ConnectionInfo values and derives the host name for certificate checks from the typed
 * server name.
 */
#include "lib/connection/connection-info.h"

#include <utility>

#include "kel/net.h"

ConnectionInfo::ConnectionInfo(ConnectionInfo&& other) noexcept { *this = std::move(other); }

// Each field is moved by hand, so a new field must be added here or a move will lose it. Numbers
// and flags are copied and keep their values in the source.
ConnectionInfo& ConnectionInfo::operator=(ConnectionInfo&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // A move leaves the source's strings empty.
    server_name = std::exchange(other.server_name, std::string());
    server_ip = std::exchange(other.server_ip, std::string());
    server_port = other.server_port;
    username = std::exchange(other.username, std::string());
    password = std::exchange(other.password, std::string());
    mh_id = std::exchange(other.mh_id, std::string());
    token = std::exchange(other.token, std::string());
    ssl_signature = std::exchange(other.ssl_signature, std::string());
    ssl_allow_untrust = other.ssl_allow_untrust;
    conn_mode = other.conn_mode;
    reserved = other.reserved;
    server_version_major = other.server_version_major;
    server_version_minor = other.server_version_minor;
    server_version_mini = other.server_version_mini;
    server_build = other.server_build;
    return *this;
}

std::string ConnectionInfo::GetSSLHostname() const {
    if (kel::Net::IsIPv6(server_name)) {
        if (!server_name.empty() && server_name[0] == '[') {
            // With the closing bracket at index 4, the count is 3, which takes indices 1 to 3 and
            // drops both brackets and whatever follows.
            return server_name.substr(1, server_name.find(']') - 1);
        }
        return server_name;
    }
    size_t colon = server_name.rfind(':');
    if (colon == std::string::npos) {
        return server_name;
    }
    // For "nas:5001" the colon is at index 3, so "nas" remains.
    return server_name.substr(0, colon);
}
