// Settings of the HTTP proxy through which channels may be tunnelled. A
// plain value: copied freely, each copy independent. The default is off.
#pragma once

#include <cstdint>
#include <string>

class ProxyInfo {
public:
    // What the proxy demands; any other value (0 included) lets the proxy
    // client try every kind.
    enum AuthType : uint32_t {
        AUTH_AUTO = 0,
        AUTH_NONE = 1,
        AUTH_BASIC = 2,
        AUTH_NTLMV1 = 3,
        AUTH_NTLMV2 = 4,
    };

    ProxyInfo();
    ProxyInfo(const ProxyInfo&);
    ProxyInfo& operator=(const ProxyInfo&);
    ~ProxyInfo();

    bool enabled = false;       // channel-pool slots tunnel through the proxy
    bool second_flag = false;   // read by nothing; server discovery clears it
    bool auth_enabled = false;  // pass the user name and password to the proxy
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::string password;
    std::string domain;       // NTLM domain
    std::string workstation;  // NTLM workstation name
    AuthType auth_type = AUTH_AUTO;
};
