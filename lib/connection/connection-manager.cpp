/*
 * Keeps the current account's plaintext and encrypted Connections and hands out copies of them.
 * Setting or clearing the account swaps both under one mutex, so they change together. A copy
 * shares the pool it was taken from and keeps using it after a later swap.
 */
#include "lib/connection/connection-manager.h"

ConnectionManager& ConnectionManager::getInstance() {
    static ConnectionManager instance;
    return instance;
}

void ConnectionManager::setConnectionInfo(const ConnectionInfo& info, const ProxyInfo& proxy) {
    // Build the new pools before taking the lock; the old ones are released
    // after it, so no pool work runs under the manager's mutex.
    Connection plaintext(info, proxy, false, kPlaintextChannels);
    Connection encrypted(info, proxy, true, kEncryptedChannels);
    m_mutex.Lock();
    std::swap(m_plaintext, plaintext);
    std::swap(m_encrypted, encrypted);
    m_mutex.UnLock();
}

void ConnectionManager::clearConnectionInfo() {
    Connection plaintext;
    Connection encrypted;
    m_mutex.Lock();
    std::swap(m_plaintext, plaintext);
    std::swap(m_encrypted, encrypted);
    m_mutex.UnLock();
}

int ConnectionManager::getConnectionInfo(ConnectionInfo& info, ProxyInfo& proxy) {
    m_mutex.Lock();
    // Both Connections are built from the same account, so reading one is enough. The result is 0
    // even when no account is set.
    info = m_encrypted.getConnectionInfo();
    proxy = m_encrypted.getProxyInfo();
    m_mutex.UnLock();
    return 0;
}

Connection ConnectionManager::getPlaintextConnection() {
    m_mutex.Lock();
    Connection copy = m_plaintext;
    m_mutex.UnLock();
    return copy;
}

Connection ConnectionManager::getEncryptedConnection() {
    m_mutex.Lock();
    Connection copy = m_encrypted;
    m_mutex.UnLock();
    return copy;
}
