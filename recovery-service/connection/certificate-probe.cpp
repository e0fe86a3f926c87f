/*
 * Fetches the certificate a server presents, so that its SHA-256 fingerprint and signature can be
 * shown or compared without the certificate having to be trusted. The probe connects in the clear,
 * asks the server to encrypt the channel, and upgrades the same connection to TLS once the answer
 * carries no error. Fingerprints are written as upper-case hex pairs joined by colons, and
 * normalizeFingerprint brings typed text into that same form.
 */
#include "recovery-service/connection/certificate-probe.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection.h"
#include "lib/connection/protocol-client.h"
#include "lib/connection/protocol-builder.h"
#include "lib/protocol/pstream/pstream.h"

namespace {
constexpr const char* kComp = "server_requester";
constexpr unsigned kProbeTimeout = 30;

// Each byte gives its high and then its low four bits: 0x0A, 0xFF becomes "0A:FF".
std::string hexWithColons(const unsigned char* bytes, unsigned length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}
}  // namespace

// Colons and spaces are dropped wherever they stand and the digits are paired anew, so "0a ff" and
// "0AFF" both give "0A:FF". Another character or an odd number of digits gives an empty string, as
// does empty input.
std::string normalizeFingerprint(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        } else if (c != ':' && c != ' ') {
            return {};  // not a fingerprint
        }
    }
    if (digits.size() % 2 != 0) return {};
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) out.push_back(':');
        out.append(digits, i, 2);
    }
    return out;
}

// The result is cleared first, so nothing from an earlier probe remains after a failure.
int probeCertificate(const ConnectionInfo& info, PresentedCertificate& out, const int* abort) {
    out = PresentedCertificate();
    if (info.server_port == 0 || info.server_port > 65535) return -1;
    Channel channel;
    // A stalled NAS must not hold the caller past a stop: the connect, the
    // exchange and the TLS upgrade all watch the flag (channels only read it).
    channel.SetFlag(const_cast<int*>(abort));
    channel.SetTimeout(kProbeTimeout);
    if (channel.Open(info.server_ip.c_str(), static_cast<int>(info.server_port)) < 0) {
        TARV_LOG(ERROR, kComp, "certificate probe: cannot reach %s:%u", info.server_ip.c_str(), info.server_port);
        return -1;
    }
    PStream stream;
    ProtocolClient client(&stream, Connection(info, ProxyInfo(), true, 1));
    client.SetAbortFlag(abort);
    PObject request;
    request["action"] = "encrypt_channel";
    ProtocolFactory().BuildProtocol(request);
    PObject response;
    if (client.SendRequest(channel, request) < 0 || client.RecvResponse(channel, response) < 0) return -1;
    const PObject& answer = response;
    if (answer.hasMember("error")) return -1;
    // Only looked at: nothing is sent over this channel after the handshake.
    channel.SetAllowUntrust(true);
    if (channel.ConvertToSSLChannel(false) < 0) {
        TARV_LOG(ERROR, kComp, "certificate probe: TLS upgrade failed");
        return -1;
    }
    // The get0 call lends the certificate without adding a reference: it must not be freed here,
    // and has to be used before the channel closes.
    X509* cert = channel.GetSSL() != nullptr ? SSL_get0_peer_certificate(channel.GetSSL()) : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return -1;
    out.fingerprint = hexWithColons(digest, length);
    channel.GetPeerSSLSignature(out.signature);
    channel.Close(true);
    // A missing signature counts as failure even though the fingerprint is already filled in, so
    // callers must go by the return value.
    return out.signature.empty() ? -1 : 0;
}
