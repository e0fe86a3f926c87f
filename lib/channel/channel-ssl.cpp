// The TLS upgrade of a channel: the plain layer hands the channel's socket
// over to a TLS layer, which runs the handshake and checks the server.
#include "lib/channel/channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "core/lib/log/logger.h"
#include "kel/ssl-socket.h"

namespace {

constexpr const char* kComp = "channel_debug";

constexpr const char* kClientCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:AES128-GCM-SHA256:AES128-SHA256:"
    "AES256-GCM-SHA384:AES256-SHA256";

// Folds the TLS layer's error into a channel code that GetErrorString can name: a failed chain
// gives -24, a wrong host name -50, a changed signature -25. Whatever else stopped the handshake
// becomes the general I/O error, -2.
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

// Builds the TLS layer first and swaps it in last. Until the handover has succeeded, m_bio still
// points to the plain layer and m_is_ssl stays false, so a failed upgrade leaves Close a layer to
// release. A second call on an upgraded channel does nothing and succeeds.
int Channel::ConvertToSSLChannel(bool server) {
    if (m_is_ssl) {
        TARV_LOG(WARNING, kComp, "ConvertToSSLChannel: Channel is SSL channel, no need to be converted\n");
        return CHANNEL_OK;
    }
    if (m_bio == nullptr || m_socket == nullptr || !m_socket->isValid()) return CHANNEL_ERR_IO;

    // Created before the flush, so a key or certificate that cannot be loaded is noticed while the
    // plain layer is still untouched.
    kel::BufferedIOBase* tls = CreateSSLSocket(server);
    if (tls == nullptr) return CHANNEL_ERR_IO;

    // Nothing written in clear may be left behind in the plain layer.
    if (m_bio->flush() < 0) {
        delete tls;
        return CHANNEL_ERR_IO;
    }
    int rc = m_bio->handoverTo(*tls);

    if (!server) {
        // The cast holds because CreateSSLSocket(false) ends in CreateSSLClient, which is not
        // virtual and makes an SslClientSocket.
        auto* client = static_cast<kel::SslClientSocket*>(tls);
        m_subject_name = client->getSubjectName();
        // This result is only logged. The outcome of the upgrade rests on rc, so a non-zero result
        // here does not by itself fail the call.
        if (client->getLastResult() != 0) {
            std::string text;
            const long result = client->getLastResult(text);
            TARV_LOG(ERROR, kComp, "Failed to verify certificate (%d): '%s'\n", static_cast<int>(result), text.c_str());
        }
    }
    if (rc < 0) {
        // The error must be read before the layer that recorded it is deleted.
        rc = layerErrorToChannel(tls->error());
        delete tls;
        return rc;
    }
    delete m_bio;
    m_bio = tls;
    m_is_ssl = true;
    return CHANNEL_OK;
}

SSL* Channel::GetSSL() const {
    if (!m_is_ssl) return nullptr;
    auto* tls = dynamic_cast<kel::SslSocket*>(m_bio);
    return tls ? tls->getSsl() : nullptr;
}

// Reports success for a plain or server-side channel too, and then leaves out as the caller passed
// it.
int Channel::GetPeerSSLSignature(std::string& out) const {
    if (auto* client = dynamic_cast<kel::SslClientSocket*>(m_bio)) client->getPeerSSLSignature(out);
    return CHANNEL_OK;
}

// The client settings are read at this moment, so the trust, host name and signature setters must
// be called before ConvertToSSLChannel.
kel::BufferedIOBase* Channel::CreateSSLSocket(bool server) {
    return server ? CreateSSLServer() : CreateSSLClient(m_allow_untrust, m_ssl_hostname, m_ssl_signature);
}

// The caller owns the returned layer. Null means that the key or the certificate was refused,
// which ConvertToSSLChannel turns into -2.
kel::BufferedIOBase* Channel::CreateSSLServer() {
    auto* tls = new kel::SslServerSocket;
    if (tls->setPrivateKey(GetPriKeyPath()) < 0 || tls->setCertificate(GetCERTPath()) < 0) {
        delete tls;
        return nullptr;
    }
    return tls;
}

kel::BufferedIOBase* Channel::CreateSSLClient(bool allow_untrust, const std::string& hostname,
                                              const std::string& signature) {
    auto* tls = new kel::SslClientSocket(kClientCiphers);
    tls->setVerify(!allow_untrust);
    // A missing bundle is not an error here: the chain then fails to verify.
    tls->setVerifyCa(GetVerifyCAPath());
    tls->setVerifyCallback(nullptr);
    tls->setVerifyHostname(hostname);
    tls->setVerifySignature(signature);
    return tls;
}

void log_ssl() {
    unsigned long code;
    char text[256];
    // ERR_get_error removes the entry it returns, so the loop ends once the queue is empty and
    // later calls do not meet old errors.
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, text, sizeof(text));
        TARV_LOG(WARNING, kComp, "ssl-errors: %s\n", text);
    }
}

int Channel::InstallCERT(SSL_CTX* ctx) {
    const std::string path = GetCERTPath();
    TARV_LOG(DEBUG, kComp, "cert path = %s\n", path.c_str());
    // The chain file is PEM with the server's own certificate first, followed by the intermediate
    // ones.
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
        TARV_LOG(WARNING, kComp, "Install certificate failed\n");
        return -1;
    }
    return 0;
}

int Channel::InstallPriKey(SSL_CTX* ctx) {
    const std::string path = GetPriKeyPath();
    if (ctx == nullptr || SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1) {
        TARV_LOG(WARNING, kComp, "Install private key failed\n");
        return -1;
    }
    return 0;
}

int Channel::InstallVerifyCA(SSL_CTX* ctx) {
    const std::string path = GetVerifyCAPath();
    if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
        TARV_LOG(WARNING, kComp, "SSL_CTX_load_verify_locations(%s) failed\n", path.c_str());
        return -1;
    }
    return 0;
}

// Both pointers are overwritten at once, so the caller must release an earlier pair with DeinitSSL
// first.
int Channel::InitSSL(SSL*& conn, SSL_CTX*& ctx, bool server, bool no_verify) {
    conn = nullptr;
    ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    // Shared exit for failures: it logs the queue, frees whatever exists by then and nulls the
    // caller's pointers, so a later DeinitSSL finds nothing to free twice.
    auto fail = [&]() {
        log_ssl();
        if (conn != nullptr) SSL_free(conn);
        if (ctx != nullptr) SSL_CTX_free(ctx);
        conn = nullptr;
        ctx = nullptr;
        return -1;
    };
    if (ctx == nullptr) {
        TARV_LOG(WARNING, kComp, "m_ssl_ctx created failed\n");
        return fail();
    }
    if (server) {
        // The certificate goes in before the key, so OpenSSL can reject a key that does not match
        // it. Both must precede SSL_new, which copies them from the context.
        if (InstallCERT(ctx) != 0) {
            TARV_LOG(WARNING, kComp, "Open: init ssl certificate failed\n");
            return fail();
        }
        if (InstallPriKey(ctx) != 0) {
            TARV_LOG(WARNING, kComp, "Open: init ssl private key failed\n");
            return fail();
        }
    }
    conn = SSL_new(ctx);
    if (conn == nullptr) {
        TARV_LOG(WARNING, kComp, "m_ssl created failed\n");
        return fail();
    }
    if (server) {
        SSL_set_accept_state(conn);
    } else if (no_verify) {
        SSL_set_verify(conn, SSL_VERIFY_NONE, nullptr);
        SSL_set_connect_state(conn);
    } else {
        // Loading the bundle after SSL_new still works, because the connection looks up its trust
        // store through the context.
        if (InstallVerifyCA(ctx) != 0) {
            TARV_LOG(WARNING, kComp, "InitSSL(): set Verify store fail\n");
            return fail();
        }
        // A verifying client really verifies: the handshake stops on a chain
        // that the CA bundle does not vouch for.
        SSL_set_verify(conn, SSL_VERIFY_PEER, nullptr);
        SSL_set_connect_state(conn);
    }
    return 0;
}

void Channel::DeinitSSL(SSL*& conn, SSL_CTX*& ctx, bool quiet) {
    if (conn != nullptr) {
        // Has to be set before SSL_shutdown: a quiet shutdown sends the peer no close_notify. In
        // either case SSL_shutdown is called once, without waiting for the peer's answer.
        if (quiet) SSL_set_quiet_shutdown(conn, 1);
        SSL_shutdown(conn);
        SSL_free(conn);
        conn = nullptr;
    }
    if (ctx != nullptr) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}
