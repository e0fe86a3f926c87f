// The NAS account the wizard signed in with, kept for the later pages (the
// accepted or pinned certificate, the address). The wizard never talks to
// the NAS itself, so it holds the records only, not the daemon's channel pools.
#pragma once

#include <mutex>

#include "lib/channel/proxy/proxy-info.h"
#include "lib/connection/connection-info.h"

class WizardAccount {
public:
    static WizardAccount& getInstance();

    WizardAccount(const WizardAccount&) = delete;
    WizardAccount& operator=(const WizardAccount&) = delete;

    void setConnectionInfo(const ConnectionInfo& info, const ProxyInfo& proxy);
    void clearConnectionInfo();
    void getConnectionInfo(ConnectionInfo& info, ProxyInfo& proxy) const;

private:
    WizardAccount() = default;

    // Written on the controller's thread, read by the pages.
    mutable std::mutex m_mutex;
    ConnectionInfo m_info;
    ProxyInfo m_proxy;
};
