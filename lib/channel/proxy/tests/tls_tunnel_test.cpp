// The TLS upgrade of a ProxyChannel runs inside the tunnel, with the same
// certificate checks as on a direct connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "lib/channel/proxy/proxy_channel.h"
#include "testbed/proxy/proxy-simulator.h"
#include "testbed/support/loopback.h"
#include "testbed/support/temp-root.h"

namespace {

// A self-signed P-256 certificate for "localhost" and its key, as PEM files.
bool MakeIdentity(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        // The field counts from zero, so 2 means X.509 version 3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 42);
        // Offsets in seconds from now: valid from one hour ago until one day ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        // Points into the certificate, so the entry added below changes it directly and the name
        // must not be freed.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Issuer and subject are the same, as befits a self-signed certificate.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // The alternative names cover both localhost and 127.0.0.1. CA:TRUE lets the certificate
        // act as its own issuer when the client verifies it.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
            // X509_add_ext stores a copy, so the extension is released here whether or not it was
            // added; null is accepted.
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers all the fields set above. The call
        // returns the signature's size, hence the test for more than 0.
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    // Nothing is opened unless the certificate was built and signed, so a failure before this
    // point creates no files.
    FILE* c = ok ? fopen(cert_path.c_str(), "w") : nullptr;
    FILE* k = ok ? fopen(key_path.c_str(), "w") : nullptr;
    ok = ok && c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c != nullptr) fclose(c);
    if (k != nullptr) fclose(k);
    // Reached on success and failure alike; both functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Accepts one connection, upgrades it as a TLS server and echoes 5 bytes.
class TlsEchoServer {
public:
    void Start() {
        // The server needs its own thread, since each side of the handshake waits for the other.
        m_thread = std::thread([this] {
            int fd = m_listener.accept();
            Channel channel;
            // A failure in any of these steps ends the thread with m_echoed still false.
            if (fd < 0 || channel.Open(fd, true) != 0 || channel.ConvertToSSLChannel(true) != 0) return;
            char buf[5];
            if (channel.Read(buf, sizeof(buf)) == 0 && channel.Write(buf, sizeof(buf)) == 0 &&
                channel.FlushWrite(0) == 0) {
                m_echoed = true;
            }
            // Wait for the client to finish before closing.
            channel.Read(buf, 1);
            channel.Close(true);
        });
    }
    ~TlsEchoServer() {
        // Not joinable when Start was never called; joining then would throw.
        if (m_thread.joinable()) m_thread.join();
    }
    uint16_t port() const { return m_listener.port(); }
    bool echoed() const { return m_echoed; }

private:
    testbed::LoopbackListener m_listener{AF_INET, 4};
    bool m_echoed = false;
    std::thread m_thread;
};

TEST(ProxyChannelTls, UpgradeRunsInsideTheTunnel) {
    // The TLS layer writes through OpenSSL's socket BIO, which does not ask
    // for MSG_NOSIGNAL: the server's handshake may write after the client
    // gave up on the certificate.
    signal(SIGPIPE, SIG_IGN);
    testbed::TempRoot tmp("proxy_tls");
    ASSERT_TRUE(tmp.ok());
    const std::string dir = tmp.path();
    ASSERT_TRUE(MakeIdentity(dir + "/server.crt", dir + "/server.key"));
    // These setters are static, so the paths hold for all channels in the process and must be set
    // before either side upgrades. The server presents the certificate and key; the client
    // verifies against the same certificate, as it is self-signed.
    Channel::SetCERTPath(dir + "/server.crt");
    Channel::SetPriKeyPath(dir + "/server.key");
    Channel::SetVerifyCAPath(dir + "/server.crt");

    testbed::ProxySimulator::Options o;
    o.mode = testbed::ProxySimulator::AuthMode::kBasic;
    o.user = "dave";
    o.password = "tls-pw";
    testbed::ProxySimulator proxy(o);
    ASSERT_GT(proxy.Start(), 0);

    ProxyInfo info;
    info.enabled = true;
    info.auth_enabled = true;
    info.host = "127.0.0.1";
    info.port = proxy.port();
    info.username = "dave";
    info.password = "tls-pw";
    info.auth_type = ProxyInfo::AUTH_BASIC;

    // localhost is among the certificate's names and gives 0; other.invalid is not, so the upgrade
    // must end with -50.
    struct Case {
        const char* hostname;
        int expected;
    } cases[] = {{"localhost", 0}, {"other.invalid", -50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostname);
        // Each case needs a new server because one instance serves a single connection.
        TlsEchoServer server;
        ASSERT_NE(server.port(), 0);
        server.Start();
        ProxyChannel channel(info);
        ASSERT_EQ(channel.Open("127.0.0.1", server.port()), 0);
        channel.SetSSLHostname(c.hostname);
        ASSERT_EQ(channel.ConvertToSSLChannel(false), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(channel.IsSSL());
            ASSERT_EQ(channel.Write("hello", 5), 0);
            ASSERT_EQ(channel.FlushWrite(0), 0);
            char buf[5];
            ASSERT_EQ(channel.Read(buf, sizeof(buf)), 0);
            EXPECT_EQ(std::string(buf, 5), "hello");
        }
        // Closing here releases a server that is still waiting in its last read; its destructor
        // joins that thread.
        channel.Close();
        EXPECT_EQ(server.echoed(), c.expected == 0);
    }
    proxy.Stop();
    // The refused case counts too, because its tunnel was already open when the certificate was
    // checked.
    EXPECT_EQ(proxy.TunnelsOpened(), 2);
}

}  // namespace
