/*
 * Builds the connection settings for a NAS on the loopback address and hands them to the
 * ConnectionManager singleton with a default-constructed ProxyInfo; a caller chooses only the port
 * and the password.
 */
#include "testbed/support/nas-account.h"

#include "lib/connection/connection-manager.h"

namespace testbed {

ConnectionInfo simulatedNasAccount(uint16_t port, const std::string& password) {
    ConnectionInfo info;
    info.server_name = "127.0.0.1";
    info.server_ip = "127.0.0.1";
    info.server_port = port;
    info.username = "admin";
    info.password = password;
    info.ssl_allow_untrust = true;
    return info;
}

void useSimulatedNas(uint16_t port, const std::string& password) {
    ConnectionManager::getInstance().setConnectionInfo(simulatedNasAccount(port, password), ProxyInfo());
}

}  // namespace testbed
