/*
 * Carries a channel's bytes through an OpenSSL session on the channel's descriptor. load() builds
 * the session with createSsl(), sets the role and runs handshake(); then read() and write() move
 * data in chunks, and flush() pushes out what the write filter holds. When a TLS call cannot
 * finish, handleError() names the direction to wait for and waitForIO() waits before the next try.
 * The context lives as long as the object and is configured before load(), which builds a fresh
 * session from it. The client examines the certificate after the handshake and drops the session
 * if a check fails.
 */
#include "kel/ssl-socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <strings.h>

namespace kel {

namespace {

constexpr const char* kDefaultClientCiphers =
    "AES128-GCM-SHA256:AES128-SHA256:AES128-SHA:AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA";

// Outgoing records collect here until flush(); large enough for a full record.
constexpr long kWriteFilterSize = 32 * 1024;

// Partial writes let a write that must wait resume with a smaller or moved
// buffer, which the controller's chunking needs.
void setCommonModes(SSL_CTX* ctx) {
    // A context that could not be created is tolerated here and in the constructors; it shows up
    // later, when createSsl() returns -1.
    if (!ctx) return;
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// A client reads ahead: each socket read takes whatever records have arrived
// (up to this much) instead of one read for a record's header and one for its
// body. Every read tries SSL_read before it waits on the socket, so bytes held
// in the TLS layer are never waited for.
constexpr size_t kClientReadBuffer = 256 * 1024;

void setClientModes(SSL_CTX* ctx) {
    setCommonModes(ctx);
    if (!ctx) return;
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kClientReadBuffer);
}

// Clamps a controller's chunk to something a single TLS call can take.
int tlsChunk(size_t asked, size_t remaining) {
    // A chunk of 0 from the controller means no limit, so 0 asked with 5000 remaining gives 5000.
    // The callers loop only while bytes remain, so the result is never 0, which would make a TLS
    // call without progress.
    size_t chunk = asked == 0 || asked > remaining ? remaining : asked;
    return static_cast<int>(std::min<size_t>(chunk, INT_MAX));
}

}  // namespace

// ---------------------------------------------------------------- SslSocket

SslSocket::SslSocket() = default;

SslSocket::~SslSocket() {
    // The session goes first, then the context that every load() had built its session from.
    destroySsl();
    SSL_CTX_free(m_ctx);
}

void SslSocket::destroySsl() {
    if (m_ssl) {
        // Bytes still held in the write filter are dropped with it, so flush() has to come before
        // this if they matter.
        SSL_free(m_ssl);  // frees both BIOs
        m_ssl = nullptr;
    }
    m_wbio = nullptr;
    // Deletes only the clone; the descriptor stays open for the channel that owns it.
    delete m_sock;
    m_sock = nullptr;
    m_io = nullptr;
}

void SslSocket::unload() {
    destroySsl();
    clear();
}

// Builds the session around a clone of the channel's socket and leaves it without a role: the
// caller sets accept or connect state before the handshake. Every failure path leaves m_ssl and
// m_sock null, so a half-built session is never seen by the other methods.
int SslSocket::createSsl(Socket& socket) {
    destroySsl();
    if (!m_ctx) return -1;
    m_ssl = SSL_new(m_ctx);
    if (!m_ssl) return -1;
    IOBase* copy = socket.clone();
    m_sock = dynamic_cast<Socket*>(copy);
    if (!m_sock) {
        delete copy;
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return -1;
    }
    m_io = m_sock;

    const int fd = m_sock->fd();
    // Reading and writing get separate BIOs because only the write side is buffered. BIO_NOCLOSE
    // keeps SSL_free from closing a descriptor that belongs to the channel.
    BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* raw_w = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* filter = BIO_new(BIO_f_buffer());
    if (!rbio || !raw_w || !filter || BIO_set_write_buffer_size(filter, kWriteFilterSize) <= 0) {
        // Until SSL_set_bio the session does not own these, so each is freed by hand; BIO_free
        // accepts null for the ones that were not created.
        BIO_free(rbio);
        BIO_free(raw_w);
        BIO_free(filter);
        destroySsl();
        return -1;
    }
    // The filter becomes the head of the chain, so what the session writes enters the buffer and
    // reaches the socket when the buffer fills or is flushed.
    m_wbio = BIO_push(filter, raw_w);
    SSL_set_bio(m_ssl, rbio, m_wbio);
    clear();
    return 0;
}

int SslSocket::logError() {
    int n = 0;
    // Empties the thread's OpenSSL error queue and returns how many entries it held; handleError()
    // uses the count to tell a silent close from a reported failure.
    while (ERR_get_error() != 0)
        ++n;
    return n;
}

// Sorts the outcome of a TLS call: 0 nothing wrong, 1 wait and try again, -1 give up. It must run
// right after the call, on the same thread, since SSL_get_error also looks at the error queue;
// that is why callers clear the queue before each TLS call. mode is changed only when the library
// names a direction, so callers preset the one they want otherwise.
int SslSocket::handleError(int result, int& mode) {
    switch (SSL_get_error(m_ssl, result)) {
        case SSL_ERROR_NONE:
            return 0;
        case SSL_ERROR_WANT_READ:
            mode = IOBase::READ;
            return 1;
        case SSL_ERROR_WANT_WRITE:
            mode = IOBase::WRITE;
            return 1;
        case SSL_ERROR_WANT_X509_LOOKUP:
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT:
            return 1;
        case SSL_ERROR_SYSCALL: {
            const int queued = logError();
            if (result == 0 && queued == 0) {  // peer closed without a close notice
                setNoRead();
                setNoWrite();
            }
            setError(ERR_SYSTEM);
            return -1;
        }
        // The peer's close notice is an orderly end: both directions are marked finished, but no
        // error code is set.
        case SSL_ERROR_ZERO_RETURN:
            setNoRead();
            setNoWrite();
            return -1;
        default:
            logError();
            setError(ERR_SYSTEM);
            return -1;
    }
}

int SslSocket::waitForIO(int mode) {
    // Taken once, outside the loop, so interrupted or repeated polls do not extend the time
    // allowed.
    const int64_t start = MonotonicSeconds();
    for (;;) {
        if (functionAbort()) {
            setError(ERR_ABORTED);
            return -1;
        }
        if (!m_sock) {
            setError(ERR_SYSTEM);
            return -1;
        }
        // Cleared so that the EINTR test below can only see a value set during this select().
        errno = 0;
        const int r = m_sock->select(mode, kWaitSeconds);
        // Back to the caller with 0 means only that the TLS call is worth repeating; it may well
        // ask to wait again.
        if (r > 0) return 0;
        if (r < 0) {
            if (errno == EINTR) continue;
            setError(ERR_SYSTEM);
            return -1;
        }
        if (functionTimeout(start)) {
            setError(ERR_TIMEOUT);
            return -1;
        }
    }
}

// Drives SSL_do_handshake to its end, waiting between steps. The role must be set already, or the
// library refuses the call. Each wait gets its own time limit from waitForIO(), so a handshake of
// several round trips may take longer than one limit.
int SslSocket::handshake() {
    if (!m_ssl) return -1;
    for (;;) {
        if (functionAbort()) {
            setError(ERR_ABORTED);
            return -1;
        }
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        // Records of the last flight (a server's session tickets) may still
        // sit in the write filter: send them now rather than with the first data.
        if (r == 1) {
            if (BIO_wpending(m_wbio) <= 0 || flush() == 0) return 0;
            // flush() can fail without recording a code, so a general one is filled in; a time-out
            // or abort found while waiting keeps its own.
            if (error() == 0) setError(ERR_SYSTEM);
            return -1;
        }
        int mode = 0;
        const int h = handleError(r, mode);
        if (h < 0) return -1;
        if (h == 0) continue;
        // With no direction named, either kind of readiness wakes the wait.
        if (waitForIO(mode == 0 ? IOBase::READ_WRITE : mode) < 0) return -1;
    }
}

// Makes one handshake step and at most one wait, then returns 1 so that the caller decides whether
// to go on.
int SslSocket::wait_and_handshake() {
    if (!m_ssl) return -1;
    if (functionAbort()) {
        setError(ERR_ABORTED);
        return -1;
    }
    ERR_clear_error();
    const int r = SSL_do_handshake(m_ssl);
    if (r == 1) return 0;
    int mode = 0;
    const int h = handleError(r, mode);
    if (h < 0) return -1;
    if (h > 0 && waitForIO(mode == 0 ? IOBase::READ_WRITE : mode) < 0) return -1;
    return 1;
}

ssize_t SslSocket::wait_and_read(void* buffer, size_t size) {
    if (!m_ssl || size == 0) return 0;
    ERR_clear_error();
    const int r = SSL_read(m_ssl, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (r > 0) return r;
    int mode = IOBase::READ;
    // The wait's result is not needed: a failure has been recorded by waitForIO(). The caller gets
    // 0 for both "not yet" and a failure, and tells them apart by the error state.
    if (handleError(r, mode) > 0) waitForIO(mode);
    return 0;
}

ssize_t SslSocket::wait_and_write(const void* buffer, size_t size) {
    if (!m_ssl || size == 0) return 0;
    ERR_clear_error();
    const int r = SSL_write(m_ssl, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    // May be less than size, since partial writes are enabled; the caller sends the rest itself.
    if (r > 0) return r;
    int mode = IOBase::WRITE;
    if (handleError(r, mode) > 0) waitForIO(mode);
    return 0;
}

ssize_t SslSocket::read(void* buffer, size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    size_t total = 0;
    // Loops until all n bytes are in, so a short count means the stream ended, failed or was
    // aborted. A failed TLS call does not break out: the loop relies on isGoodToRead() turning
    // false once the end or an error has been recorded.
    while (m_ssl && isGoodToRead() && total < n) {
        const int chunk = tlsChunk(readChunk(n - total), n - total);
        if (functionAbort()) {
            setError(ERR_ABORTED);
            // Each readChunk() is answered by one afterRead(), with 0 when nothing came, and the
            // abort path keeps that pairing.
            afterRead(0);
            break;
        }
        ERR_clear_error();
        const int r = SSL_read(m_ssl, p + total, chunk);
        size_t count = 0;
        if (r > 0) {
            count = static_cast<size_t>(r);
        } else {
            int mode = IOBase::READ;
            if (handleError(r, mode) > 0) waitForIO(mode);
        }
        afterRead(count);
        total += count;
    }
    return static_cast<ssize_t>(total);
}

ssize_t SslSocket::write(const void* buffer, size_t n) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    size_t total = 0;
    // Mirrors read(). Bytes counted as written have been taken by the session and may still sit in
    // the write filter, so the peer is sure to be sent them only after flush().
    while (m_ssl && isGoodToWrite() && total < n) {
        const int chunk = tlsChunk(writeChunk(n - total), n - total);
        if (functionAbort()) {
            setError(ERR_ABORTED);
            afterWrite(0);
            break;
        }
        ERR_clear_error();
        const int r = SSL_write(m_ssl, p + total, chunk);
        size_t count = 0;
        if (r > 0) {
            count = static_cast<size_t>(r);
        } else {
            int mode = IOBase::WRITE;
            if (handleError(r, mode) > 0) waitForIO(mode);
        }
        afterWrite(count);
        total += count;
    }
    return static_cast<ssize_t>(total);
}

int SslSocket::flush() {
    if (!m_wbio) return -1;
    for (;;) {
        if (BIO_flush(m_wbio) > 0) return 0;
        // On a non-blocking socket the filter may empty in several steps. A retry resumes with the
        // bytes left over; any other failure ends the flush.
        if (!BIO_should_retry(m_wbio) || waitForIO(IOBase::WRITE) < 0) return -1;
    }
}

// ---------------------------------------------------------- SslServerSocket

SslServerSocket::SslServerSocket() {
    m_ctx = SSL_CTX_new(TLS_server_method());
    setCommonModes(m_ctx);
    // Limits the key-exchange groups to one curve, so a client without P-256 cannot agree on an
    // elliptic-curve exchange with this server.
    if (m_ctx) SSL_CTX_set1_groups_list(m_ctx, "P-256");
}

int SslServerSocket::setCipherList(const std::string& list) {
    return m_ctx && SSL_CTX_set_cipher_list(m_ctx, list.c_str()) == 1 ? 0 : -1;
}

// Expects PEM with the server's own certificate first, followed by its issuers.
int SslServerSocket::setCertificate(const std::string& path) {
    return m_ctx && SSL_CTX_use_certificate_chain_file(m_ctx, path.c_str()) == 1 ? 0 : -1;
}

// Call this after setCertificate(): OpenSSL then compares the key with the loaded certificate, and
// a mismatch gives -1 here instead of failing in a later handshake.
int SslServerSocket::setPrivateKey(const std::string& path) {
    return m_ctx && SSL_CTX_use_PrivateKey_file(m_ctx, path.c_str(), SSL_FILETYPE_PEM) == 1 ? 0 : -1;
}

int SslServerSocket::load(IOBase& io) {
    destroySsl();
    auto* sock = dynamic_cast<Socket*>(&io);
    if (!sock) {
        setError(ERR_SSL_NOT_SOCKET);
        return -1;
    }
    if (createSsl(*sock) < 0) return -1;
    SSL_set_accept_state(m_ssl);
    if (handshake() < 0) {
        // The error recorded by the handshake survives, since destroySsl() leaves the error state
        // alone.
        destroySsl();
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------- SslClientSocket

SslClientSocket::SslClientSocket() {
    m_ctx = SSL_CTX_new(TLS_client_method());
    setClientModes(m_ctx);
    if (m_ctx) SSL_CTX_set_cipher_list(m_ctx, kDefaultClientCiphers);
}

SslClientSocket::SslClientSocket(const std::string& cipher_list) {
    m_ctx = SSL_CTX_new(TLS_client_method());
    setClientModes(m_ctx);
    if (m_ctx) SSL_CTX_set_cipher_list(m_ctx, cipher_list.c_str());
}

// Returns the library's own result, 1 for success and 0 for failure, unlike the 0 or -1 of the
// neighbouring setters. The constructors load no trusted roots, so verification needs this call
// before load().
int SslClientSocket::setVerifyCa(const std::string& path) {
    if (!m_ctx) return 0;
    return SSL_CTX_load_verify_locations(m_ctx, path.c_str(), nullptr);
}

void SslClientSocket::setVerifyCallback(VerifyCallback cb) {
    // The handshake never stops on a bad certificate: load() examines the result.
    if (m_ctx) SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, cb);
}

long SslClientSocket::getLastResult(std::string& text) const {
    text = X509_verify_cert_error_string(m_last_result);
    return m_last_result;
}

// Takes the first common name in the subject. out is changed only on success.
int SslClientSocket::getSubjectNameByCert(std::string& out, X509* cert) {
    if (!cert) return -1;
    X509_NAME* name = X509_get_subject_name(cert);
    if (!name) return -1;
    const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) return -1;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return -1;
    // Copied by length, because an ASN.1 string carries its own and need not end with a NUL.
    out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return 0;
}

int SslClientSocket::load(IOBase& io) {
    auto* sock = dynamic_cast<Socket*>(&io);
    if (!sock) {
        setError(ERR_SSL_NOT_SOCKET);
        return -1;
    }
    destroySsl();
    if (createSsl(*sock) < 0) return -1;
    SSL_set_connect_state(m_ssl);
    if (handshake() < 0) {
        destroySsl();
        return -1;
    }
    // A borrowed pointer that lives with the session; it must not be freed. The null test matters
    // for the check below, as SSL_get_verify_result also gives X509_V_OK when the peer sent no
    // certificate.
    X509* cert = SSL_get0_peer_certificate(m_ssl);
    if (!cert) {
        destroySsl();
        return -1;
    }
    // A certificate without a common name is no failure here; the checks below do not use the
    // subject.
    getSubjectNameByCert(m_subject, cert);

    int rc = 0;
    // With verification on, the chain result comes first and then the name, so an untrusted chain
    // is reported as such even if the name is wrong too. With it off, only the expected signature
    // text is compared.
    if (m_verify) {
        m_last_result = SSL_get_verify_result(m_ssl);
        if (m_last_result != X509_V_OK) {
            setError(ERR_SSL_VERIFY);
            rc = -1;
        } else if (verifyHostname() < 0) {
            setError(ERR_SSL_HOSTNAME);
            rc = -1;
        }
    } else if (verifySignature() < 0) {
        setError(ERR_SSL_SIGNATURE);
        rc = -1;
    }
    // No caller can exchange data over a session that failed a check.
    if (rc < 0) destroySsl();
    return rc;
}

// Reads the chain result again and refreshes m_last_result. It returns -1 without a session, and
// does not look at the host name.
int SslClientSocket::verifyResult() {
    if (!m_ssl) return -1;
    m_last_result = SSL_get_verify_result(m_ssl);
    return m_last_result == X509_V_OK ? 0 : -1;
}

namespace {

// The textual address of the connected peer (IPv4 or IPv6), empty on failure.
std::string peerAddress(int fd) {
    // Large enough for either address family, whichever the descriptor turns out to have.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf)) return {};
    } else if (ss.ss_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf)) return {};
    } else {
        return {};
    }
    return buf;
}

bool isIpLiteral(const std::string& text) {
    // Sized for an IPv6 address, which also holds the 4 bytes of an IPv4 one.
    unsigned char tmp[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), tmp) == 1 || inet_pton(AF_INET6, text.c_str(), tmp) == 1;
}

}  // namespace

int SslClientSocket::verifyHostname() {
    if (!m_ssl) return -1;
    X509* cert = SSL_get0_peer_certificate(m_ssl);
    if (!cert) return -1;
    std::string name = m_hostname;
    // Takes the brackets off an IPv6 host as written in a URL: "[::1]" becomes "::1", which
    // inet_pton can parse.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // Without an expected name the certificate must still name the address
    // we connected to; an empty name never turns the check off.
    if (name.empty() && m_sock) name = peerAddress(m_sock->fd());
    if (name.empty()) return -1;
    // Addresses are compared with the certificate's IP entries only, never with its DNS names or
    // common name. Both library calls return negative values on errors, so nothing but 1 counts as
    // a match.
    if (isIpLiteral(name)) return X509_check_ip_asc(cert, name.c_str(), 0) == 1 ? 0 : -1;
    return X509_check_host(cert, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1 ? 0
                                                                                                                : -1;
}

bool SslClientSocket::matchHostname(const std::string& pattern) const {
    if (pattern.empty()) return false;
    // Without a leading star the whole name must match, ignoring case as DNS does.
    if (pattern[0] != '*') return strcasecmp(pattern.c_str(), m_hostname.c_str()) == 0;
    // Keeps substr(2) in range for "*", and refuses "*.", whose empty tail would equal an empty
    // host name.
    if (pattern.size() < 3) return false;
    // "*.domain": the domain itself or exactly one label in front of it.
    // (Verification itself goes through X509_check_host, which is stricter.)
    const std::string tail = pattern.substr(2);
    if (strcasecmp(tail.c_str(), m_hostname.c_str()) == 0) return true;
    const auto dot = m_hostname.find('.');
    if (dot == std::string::npos) return false;
    // For "*.example.com", host "a.example.com" leaves "example.com" and matches, while
    // "a.b.example.com" leaves "b.example.com" and does not.
    return strcasecmp(tail.c_str(), m_hostname.c_str() + dot + 1) == 0;
}

bool SslClientSocket::matchSubjectCommonName(X509* cert) const {
    std::string cn;
    return getSubjectNameByCert(cn, cert) == 0 && matchHostname(cn);
}

bool SslClientSocket::matchSubjectAlternativeName(X509* cert) const {
    if (!cert) return false;
    // A decoded copy that this method owns, hence GENERAL_NAMES_free below. Null also covers a
    // certificate without the extension.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return false;
    bool matched = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        // The type has to be checked first: gn->d is a union, and dNSName is valid only for DNS
        // entries.
        if (gn->type != GEN_DNS) continue;
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, gn->d.dNSName);
        if (len < 0) continue;
        matched = matchHostname(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)));
        OPENSSL_free(utf8);
    }
    GENERAL_NAMES_free(names);
    return matched;
}

int SslClientSocket::verifySignature() {
    // No expected signature means nothing to compare. Otherwise a peer signature that cannot be
    // obtained leaves peer empty, which differs from the expected text and gives -1.
    if (m_signature.empty()) return 0;
    std::string peer;
    getPeerSSLSignature(peer);
    return peer == m_signature ? 0 : -1;
}

// Returns 0 on every path, so success shows only in out, which is left untouched when there is no
// certificate or the dump fails.
int SslClientSocket::getPeerSSLSignature(std::string& out) const {
    X509* cert = m_ssl ? SSL_get0_peer_certificate(m_ssl) : nullptr;
    if (!cert) return 0;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) return 0;
    // The dump is lower-case hex with colons, broken into rows. With the line breaks removed,
    // bytes 0a and ff read "0a:ff", the form the expected signature must have.
    if (sig && X509_signature_dump(mem, sig, 0) == 1) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(mem, &data);
        std::string text;
        text.reserve(static_cast<size_t>(len));
        for (long i = 0; i < len; ++i)
            if (data[i] != '\n' && data[i] != '\r') text.push_back(data[i]);
        // text is a copy, as data points into the BIO and dies with it.
        out = text;
    }
    BIO_free(mem);
    return 0;
}

std::string SslClientSocket::getPeerSSLCertificateHash() const {
    X509* cert = m_ssl ? SSL_get0_peer_certificate(m_ssl) : nullptr;
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: 0xa3 gives index 10, then 3, so "a3". SHA-256 thus yields 64
        // characters.
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// Gives the certificates as PEM in the order the peer sent them, its own included; this is not the
// chain built by verification. No session gives an empty list and 0.
int SslClientSocket::getPeerCertificateChain(std::list<std::string>& out) const {
    out.clear();
    STACK_OF(X509)* chain = m_ssl ? SSL_get_peer_cert_chain(m_ssl) : nullptr;
    if (!chain) return 0;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (!mem || PEM_write_bio_X509(mem, sk_X509_value(chain, i)) != 1) {
            BIO_free(mem);
            // A failure leaves an empty list rather than the first part of a chain.
            out.clear();
            return -1;
        }
        char* data = nullptr;
        const long len = BIO_get_mem_data(mem, &data);
        out.emplace_back(data, static_cast<size_t>(len));
        BIO_free(mem);
    }
    return 0;
}

}  // namespace kel
