// The TLS upgrade of a channel: the plain layer hands the channel's socket
// over to a TLS layer, which runs the handshake and checks the server.
#include "lib/channel/channel.h"

#include <string>

#include "core/lib/log/logger.h"
#include "kel/ssl-socket.h"

namespace {

constexpr const char *kComp = "channel_debug";
constexpr const char *kSrc = "channel";

constexpr const char *kClientCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:AES128-GCM-SHA256:AES128-SHA256:"
    "AES256-GCM-SHA384:AES256-SHA256";

int layerErrorToChannel(int layer_error) {
    switch (layer_error) {
    case kel::ERR_SSL_VERIFY:
        return CHANNEL_ERR_SSL_VERIFY;
    case kel::ERR_SSL_HOSTNAME:
        return CHANNEL_ERR_SSL_HOSTNAME;
    case kel::ERR_SSL_SIGNATURE:
        return CHANNEL_ERR_SSL_CHANGED;
    default:
        return CHANNEL_ERR_IO;
    }
}

}  // namespace

int Channel::ConvertToSSLChannel(bool server) {
    if (m_is_ssl) {
        Logger::LogMsg(Logger::WARNING, kComp,
                       "[WARNING] %s (%d): ConvertToSSLChannel: Channel is SSL channel, no need to be converted\n",
                       kSrc, __LINE__);
        return CHANNEL_OK;
    }
    if (m_bio == nullptr || m_socket == nullptr || !m_socket->isValid()) return CHANNEL_ERR_IO;

    kel::BufferedIOBase *tls = CreateSSLSocket(server);
    if (tls == nullptr) return CHANNEL_ERR_IO;

    // Nothing written in clear may be left behind in the plain layer.
    if (m_bio->flush() < 0) {
        delete tls;
        return CHANNEL_ERR_IO;
    }
    int rc = m_bio->handoverTo(*tls);

    if (!server) {
        auto *client = static_cast<kel::SslClientSocket *>(tls);
        m_subject_name = client->getSubjectName();
        if (client->getLastResult() != 0) {
            std::string text;
            const long result = client->getLastResult(text);
            Logger::LogMsg(Logger::ERROR, kComp, "[ERROR] %s (%d): Failed to verify certificate (%d): '%s'\n", kSrc,
                           __LINE__, static_cast<int>(result), text.c_str());
        }
    }
    if (rc < 0) {
        rc = layerErrorToChannel(tls->error());
        delete tls;
        return rc;
    }
    delete m_bio;
    m_bio = tls;
    m_is_ssl = true;
    return CHANNEL_OK;
}

SSL *Channel::GetSSL() const {
    if (!m_is_ssl) return nullptr;
    auto *tls = dynamic_cast<kel::SslSocket *>(m_bio);
    return tls ? tls->getSsl() : nullptr;
}

int Channel::GetPeerSSLSignature(std::string &out) const {
    if (auto *client = dynamic_cast<kel::SslClientSocket *>(m_bio)) client->getPeerSSLSignature(out);
    return CHANNEL_OK;
}

kel::BufferedIOBase *Channel::CreateSSLSocket(bool server) {
    return server ? CreateSSLServer() : CreateSSLClient(m_allow_untrust, m_ssl_hostname, m_ssl_signature);
}

kel::BufferedIOBase *Channel::CreateSSLServer() {
    auto *tls = new kel::SslServerSocket;
    if (tls->setPrivateKey(GetPriKeyPath()) < 0 || tls->setCertificate(GetCERTPath()) < 0) {
        delete tls;
        return nullptr;
    }
    return tls;
}

kel::BufferedIOBase *Channel::CreateSSLClient(bool allow_untrust, const std::string &hostname,
                                              const std::string &signature) {
    auto *tls = new kel::SslClientSocket(kClientCiphers);
    tls->setVerify(!allow_untrust);
    // A missing bundle is not an error here: the chain then fails to verify.
    tls->setVerifyCa(GetVerifyCAPath());
    tls->setVerifyCallback(nullptr);
    tls->setVerifyHostname(hostname);
    tls->setVerifySignature(signature);
    return tls;
}
