/*
 * Keeps the sign-in's connection and proxy records in one process-wide object, written, cleared
 * and copied out as a pair under one lock.
 */
#include "recovery-mac/wizard/wizard-account.h"

// C++ guarantees that concurrent first calls construct the object once.
WizardAccount& WizardAccount::getInstance() {
    static WizardAccount account;
    return account;
}

void WizardAccount::setConnectionInfo(const ConnectionInfo& info, const ProxyInfo& proxy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info;
    m_proxy = proxy;
}

void WizardAccount::clearConnectionInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = ConnectionInfo();
    m_proxy = ProxyInfo();
}

void WizardAccount::getConnectionInfo(ConnectionInfo& info, ProxyInfo& proxy) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    info = m_info;
    proxy = m_proxy;
}
