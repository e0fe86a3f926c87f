// ConnectionManager: the process-wide holder of the NAS account and its two
// channel pools (plaintext, 5 channels; encrypted, 10 channels).
#pragma once

#include "lib/connection/connection.h"
#include "lib/wrapper/mutex-lock-wrapper.h"

class ConnectionManager {
public:
    static constexpr uint64_t kPlaintextChannels = 5;
    static constexpr uint64_t kEncryptedChannels = 10;

    static ConnectionManager& getInstance();

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Replaces both Connections with fresh pools; the old pools live on
    // until the last copy of their Connections is gone.
    void setConnectionInfo(const ConnectionInfo& info, const ProxyInfo& proxy);
    void clearConnectionInfo();
    int getConnectionInfo(ConnectionInfo& info, ProxyInfo& proxy);
    Connection getPlaintextConnection();
    Connection getEncryptedConnection();

private:
    ConnectionManager() = default;
    ~ConnectionManager() = default;

    MutexLockWrapper m_mutex;
    Connection m_plaintext;
    Connection m_encrypted;
};
