// The TLS upgrade of a channel. Until the TLS layer is in place an upgrade
// fails with -2 and the channel stays plain.
#include "lib/channel/channel.h"

int Channel::ConvertToSSLChannel(bool /*server*/) { return CHANNEL_ERR_IO; }

SSL *Channel::GetSSL() const { return nullptr; }

int Channel::GetPeerSSLSignature(std::string & /*out*/) const { return 0; }

kel::BufferedIOBase *Channel::CreateSSLSocket(bool server) {
    return server ? CreateSSLServer() : CreateSSLClient(m_allow_untrust, m_ssl_hostname, m_ssl_signature);
}

kel::BufferedIOBase *Channel::CreateSSLServer() { return nullptr; }

kel::BufferedIOBase *Channel::CreateSSLClient(bool, const std::string &, const std::string &) { return nullptr; }
