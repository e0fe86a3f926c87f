// TLS layer of the channel stack: a buffered layer that carries the bytes of a
// channel through a TLS connection on the channel's socket.
#pragma once

#include <list>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kel/buffered-io.h"
#include "kel/socket.h"

namespace kel {

class SslSocket : public BufferedIOBase {
public:
    SslSocket();
    ~SslSocket() override;

    int load(IOBase& io) override = 0;
    void unload() override;
    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* buffer, size_t size) override;
    int flush() override;

    SSL* getSsl() const { return m_ssl; }
    int createSsl(Socket& socket);
    int handshake();
    // Single-step forms: 0 done, 1 call again, -1 failure (handshake);
    // the byte count or 0 (read and write).
    int wait_and_handshake();
    ssize_t wait_and_read(void* buffer, size_t size);
    ssize_t wait_and_write(const void* buffer, size_t size);
    int waitForIO(int mode);
    int handleError(int result, int& mode);
    int logError();
    void destroySsl();

protected:
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    Socket* m_sock = nullptr;  // the layer's I/O object (a clone of the channel's socket)
    BIO* m_wbio = nullptr;     // buffering filter over the socket; flushed by flush()
};

class SslServerSocket : public SslSocket {
public:
    SslServerSocket();
    int load(IOBase& io) override;
    int setCipherList(const std::string& list);
    int setCertificate(const std::string& path);
    int setPrivateKey(const std::string& path);
};

class SslClientSocket : public SslSocket {
public:
    using VerifyCallback = int (*)(int, X509_STORE_CTX*);

    SslClientSocket();
    explicit SslClientSocket(const std::string& cipher_list);
    int load(IOBase& io) override;

    void setVerify(bool verify) { m_verify = verify; }
    int setVerifyCa(const std::string& path);
    void setVerifyCallback(VerifyCallback cb);
    void setVerifyHostname(const std::string& name) { m_hostname = name; }
    void setVerifySignature(const std::string& sig) { m_signature = sig; }

    long getLastResult() const { return m_last_result; }
    long getLastResult(std::string& text) const;
    const std::string& getSubjectName() const { return m_subject; }
    static int getSubjectNameByCert(std::string& out, X509* cert);

    int verifyResult();
    // Checks the peer certificate against the expected host name with the
    // library's own matching (subject alternative names first); an IP literal
    // is matched as an address. With no expected name, the address of the
    // connected peer is the name to match.
    int verifyHostname();
    int verifySignature();
    bool matchHostname(const std::string& pattern) const;
    bool matchSubjectCommonName(X509* cert) const;
    bool matchSubjectAlternativeName(X509* cert) const;

    int getPeerSSLSignature(std::string& out) const;
    std::string getPeerSSLCertificateHash() const;
    int getPeerCertificateChain(std::list<std::string>& out) const;

private:
    bool m_verify = true;
    std::string m_hostname;
    std::string m_signature;
    std::string m_subject;
    long m_last_result = 0;
};

}  // namespace kel
