// A channel whose server-side TLS upgrade presents its own identity instead
// of the process-wide certificate and key, so that several simulated servers
// with different certificates can run in one process.
#pragma once

#include <string>

#include "lib/channel/channel.h"

namespace testbed {

class ServerChannel : public Channel {
public:
    ServerChannel(std::string cert_path, std::string key_path)
        : m_cert(std::move(cert_path)), m_key(std::move(key_path)) {}

    kel::BufferedIOBase* CreateSSLServer() override;

private:
    std::string m_cert;
    std::string m_key;
};

}  // namespace testbed
