/*
 * Builds the server's TLS socket from the channel's own key and certificate, or returns null if
 * setting either fails.
 */
#include "testbed/nas/server-channel.h"

#include "kel/ssl-socket.h"

namespace testbed {

kel::BufferedIOBase* ServerChannel::CreateSSLServer() {
    auto* tls = new kel::SslServerSocket;
    if (tls->setPrivateKey(m_key) < 0 || tls->setCertificate(m_cert) < 0) {
        delete tls;
        return nullptr;
    }
    return tls;
}

}  // namespace testbed
