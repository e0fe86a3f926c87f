/*
 * One mutex guards a pair of connections and the flag that tells connection() where to answer
 * from: the stored pair between take() and release(), ConnectionManager at other times.
 */
#include "recovery-service/connection/restore-account.h"

#include "lib/connection/connection-manager.h"

RestoreAccount& RestoreAccount::getInstance() {
    static RestoreAccount instance;
    return instance;
}

void RestoreAccount::take() {
    ConnectionManager& manager = ConnectionManager::getInstance();
    Connection plaintext = manager.getPlaintextConnection();
    Connection encrypted = manager.getEncryptedConnection();
    // ConnectionManager has already answered, so its calls run without m_mutex held. Since the
    // locals were declared before the lock, a pair swapped out by a second take() is destroyed
    // after the mutex is freed.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_plaintext, plaintext);
    std::swap(m_encrypted, encrypted);
    m_taken = true;
}

void RestoreAccount::release() {
    // The copies' pools go when the last of their users lets them go, outside the lock.
    Connection plaintext;
    Connection encrypted;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_plaintext, plaintext);
    std::swap(m_encrypted, encrypted);
    m_taken = false;
}

bool RestoreAccount::isTaken() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken;
}

Connection RestoreAccount::connection(bool encrypted) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_taken) return encrypted ? m_encrypted : m_plaintext;
    }
    ConnectionManager& manager = ConnectionManager::getInstance();
    return encrypted ? manager.getEncryptedConnection() : manager.getPlaintextConnection();
}
