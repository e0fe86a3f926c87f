// TLS upgrade of a channel against a local TLS server presenting test
// certificates: chain, host name and pinned-signature checks, aborts and
// time-outs, and data after the upgrade.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "kel/socket.h"
#include "kel/ssl-socket.h"
#include "lib/channel/channel.h"
#include "testbed/nas/server-channel.h"
#include "testbed/nas/test-certs.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/loopback.h"
#include "testbed/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testbed::ServerIdentity;

// GoogleTest takes ownership of the environment and runs its SetUp only once the tests start, so
// nothing built during static initialisation may use the certificates yet.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("tls-channel-test"));
// A reference to the pointer itself, so a value assigned after static initialisation is seen here.
// A copy would keep what the pointer held at that moment.
testbed::TestCertificates*& g_certs = testbed::CertEnvironment::certs;
const std::string& g_dir = testbed::CertEnvironment::dir;

// One-connection server. Upgrade: TLS server upgrade, then echo `echo_bytes`
// bytes back. Stall: accept and hold the connection, never speaking. Close:
// accept and close at once.
class TlsServer {
public:
    enum class Mode { Upgrade, Stall, Close };

    // The thread starts in the constructor body, when each member that run() uses is already
    // built. If the listener failed, no thread exists; ok() reports that, and the joinable()
    // checks let the destructor and upgradeResult() pass.
    TlsServer(const ServerIdentity& id, Mode mode, int family = AF_INET, size_t echo_bytes = 0)
        : m_id(id), m_mode(mode), m_echo(echo_bytes), m_listener(family, 8) {
        if (m_listener.ok()) m_thread = std::thread([this] { run(); });
    }
    // Raises the flag before joining, because run() may be waiting for a client that never comes
    // or holding a stalled connection. The join also keeps m_release and m_listener alive for as
    // long as the thread uses them.
    ~TlsServer() {
        __atomic_store_n(&m_release, 1, __ATOMIC_RELAXED);
        if (m_thread.joinable()) m_thread.join();
    }
    bool ok() const { return m_listener.ok(); }
    // A Stall server holds an accepted connection.
    bool holding() const { return m_holding.load(); }
    uint16_t port() const { return m_listener.port(); }
    // Joins without raising the release flag, so the server finishes its upgrade and echo first.
    // The join also makes the plain int readable without a lock. Not for a Stall server, which
    // ends only when the destructor releases it.
    int upgradeResult() {
        if (m_thread.joinable()) m_thread.join();
        return m_result;
    }

private:
    void run() {
        pollfd p{m_listener.fd(), POLLIN, 0};
        // poll returns 0 after 20 ms without a client, which gives the loop a regular chance to
        // see the release flag. A direct accept would block the destructor's join for ever if no
        // client connected.
        while (!__atomic_load_n(&m_release, __ATOMIC_RELAXED) && poll(&p, 1, 20) == 0) {}
        if (!(p.revents & POLLIN)) return;  // released before anyone connected
        const int fd = accept(m_listener.fd(), nullptr, nullptr);
        if (fd < 0) return;
        testbed::ServerChannel ch(m_id.cert_path, m_id.key_path);
        if (ch.Open(fd, true) != 0) return;
        ch.SetTimeout(10);
        // Lets the destructor cut short a channel call that is still waiting, not just the loops
        // in this method.
        ch.SetFlag(&m_release);
        if (m_mode == Mode::Close) return;  // the channel's destructor closes it
        if (m_mode == Mode::Stall) {
            // Set only after accept and Open have succeeded, so a test that sees holding() knows
            // the connection is established on the server side.
            m_holding = true;
            // The stall itself: silent until the test releases it.
            while (!__atomic_load_n(&m_release, __ATOMIC_RELAXED))
                std::this_thread::sleep_for(10ms);
            return;
        }
        m_result = ch.ConvertToSSLChannel(true);
        // With no echo requested the method returns here, and the channel is destroyed as soon as
        // the handshake is done.
        if (m_result != 0 || m_echo == 0) return;
        std::vector<char> buf(m_echo);
        // The whole block is read before a byte goes back, so a client must write and flush all of
        // `echo_bytes` before it reads. Otherwise both ends would wait for each other.
        if (ch.Read(buf.data(), buf.size()) != 0) return;
        if (ch.Write(buf.data(), buf.size()) != 0) return;
        ch.FlushWrite();
    }

    ServerIdentity m_id;
    Mode m_mode;
    size_t m_echo;
    testbed::LoopbackListener m_listener;
    // A plain int because SetFlag takes its address; the accesses here therefore go through the
    // atomic builtins. Relaxed order is enough, as the flag publishes no other data.
    int m_release = 0;
    std::atomic<bool> m_holding{false};
    // Starts non-zero, so a run that ends before the upgrade does not look like a success.
    int m_result = 1;
    std::thread m_thread;
};

// Tests fill this with positional braces such as {true, "", sig}, so reordering the fields would
// silently swap host name and signature.
struct ClientSettings {
    bool allow_untrust = false;
    std::string hostname;
    std::string signature;
};

// `host` is the address dialled, while s.hostname is the name expected in the certificate; the two
// may differ. The settings go in before the upgrade, which acts on them. A failed connect returns
// 1 with no upgrade tried. The 10 s time-out replaces one set earlier by the caller.
int connectAndUpgrade(Channel& ch, uint16_t port, const ClientSettings& s, const char* host = "127.0.0.1") {
    ch.SetTimeout(10);
    if (ch.Open(host, port) != 0) return 1;
    ch.SetAllowUntrust(s.allow_untrust);
    ch.SetSSLHostname(s.hostname);
    ch.SetSSLSignature(s.signature);
    return ch.ConvertToSSLChannel(false);
}

// Connects with untrusted certificates allowed and no pin, so the server's certificate need not
// verify. A failed connection yields an empty string, which callers must check before using the
// result as a pin.
std::string signatureOf(const ServerIdentity& id) {
    TlsServer server(id, TlsServer::Mode::Upgrade);
    Channel ch;
    std::string sig;
    if (connectAndUpgrade(ch, server.port(), {true, "", ""}) == 0) ch.GetPeerSSLSignature(sig);
    return sig;
}

// ------------------------------------------------------------ the table

struct Case {
    const char* name;
    // A pointer to member instead of an identity, because the table is built before the
    // certificates exist. The test body resolves it through g_certs.
    ServerIdentity testbed::TestCertificates::*identity;
    bool allow_untrust;
    const char* hostname;
    // Exact return value of the upgrade: 0 or one of the CHANNEL_ERR codes.
    int expected;
    const char* subject;  // expected subject name seen by the client ("" = not checked)
};

class UpgradeTable : public ::testing::TestWithParam<Case> {};

TEST_P(UpgradeTable, ResultAndSubject) {
    const Case& c = GetParam();
    const ServerIdentity& id = g_certs->*(c.identity);
    TlsServer server(id, TlsServer::Mode::Upgrade);
    ASSERT_TRUE(server.ok());
    Channel ch;
    const int rc = connectAndUpgrade(ch, server.port(), {c.allow_untrust, c.hostname, ""});
    EXPECT_EQ(rc, c.expected);
    // Rows that expect an error may name a subject too: the peer's name stays readable after a
    // refused upgrade.
    if (*c.subject) {
        EXPECT_EQ(ch.GetSubjectName(), c.subject);
    }
    // The TLS state must agree with the return value: a session exists exactly when the upgrade
    // returned 0.
    EXPECT_EQ(ch.IsSSL(), rc == 0);
    EXPECT_EQ(ch.GetSSL() != nullptr, rc == 0);
    // A failed upgrade leaves the plain channel open for the caller to close.
    EXPECT_FALSE(ch.IsClosed());
}

using TC = testbed::TestCertificates;
const Case kCases[] = {
    {"ChainAndHostInCommonNameAndSan", &TC::localhost, false, "localhost", 0, "localhost"},
    {"HostIsIpLiteralInSan", &TC::localhost, false, "127.0.0.1", 0, "localhost"},
    {"HostOnlyInSan", &TC::sanOnly, false, "localhost", 0, "sim-nas.invalid"},
    {"HostOnlyInCommonName", &TC::cnOnly, false, "localhost", 0, "localhost"},
    {"CaseDoesNotMatter", &TC::localhost, false, "LocalHost", 0, ""},
    {"WrongHost", &TC::wrongName, false, "localhost", CHANNEL_ERR_SSL_HOSTNAME, "wrong-name.invalid"},
    {"IpNotInSan", &TC::sanOnly, false, "127.0.0.2", CHANNEL_ERR_SSL_HOSTNAME, "sim-nas.invalid"},
    {"SelfSigned", &TC::selfSigned, false, "localhost", CHANNEL_ERR_SSL_VERIFY, "localhost"},
    // An empty expected name still checks the certificate against the address connected to.
    {"EmptyHostChecksPeerAddress", &TC::localhost, false, "", 0, ""},
    {"EmptyHostPeerAddressNotNamed", &TC::cnOnly, false, "", CHANNEL_ERR_SSL_HOSTNAME, "localhost"},
    {"EmptyHostWrongCertificate", &TC::wrongName, false, "", CHANNEL_ERR_SSL_HOSTNAME, ""},
    {"WildcardOneLabel", &TC::wildcard, false, "nas1.nas.test", 0, "*.nas.test"},
    {"WildcardNotBareDomain", &TC::wildcard, false, "nas.test", CHANNEL_ERR_SSL_HOSTNAME, ""},
    {"WildcardNotTwoLabels", &TC::wildcard, false, "a.b.nas.test", CHANNEL_ERR_SSL_HOSTNAME, ""},
    {"AllowUntrustSelfSigned", &TC::selfSigned, true, "", 0, "localhost"},
    {"AllowUntrustWrongName", &TC::wrongName, true, "localhost", 0, "wrong-name.invalid"},
};

// The row name becomes part of the test name, so GoogleTest needs it to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Tls, UpgradeTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ pinning

TEST(TlsPinning, SignatureOfUntrustedServerCanBePinned) {
    const std::string sig = signatureOf(g_certs->localhost);
    ASSERT_FALSE(sig.empty());
    // Lowercase hex bytes joined by ':' on one line.
    EXPECT_EQ(sig.find('\n'), std::string::npos);
    // The first byte takes two hex digits, at positions 0 and 1, so the first separator sits at
    // position 2.
    EXPECT_EQ(sig[2], ':');
    for (char ch : sig)
        EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == ':') << sig;

    {
        // Each block starts its own server, since a TlsServer handles a single connection.
        TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade);
        Channel ch;
        EXPECT_EQ(connectAndUpgrade(ch, server.port(), {true, "", sig}), 0);
    }
    {
        // A different certificate for the same host: the connection is refused because of the pin
        // alone, as untrusted certificates are allowed here.
        TlsServer server(g_certs->localhostAlt, TlsServer::Mode::Upgrade);
        Channel ch;
        EXPECT_EQ(connectAndUpgrade(ch, server.port(), {true, "", sig}), CHANNEL_ERR_SSL_CHANGED);
        EXPECT_FALSE(ch.IsSSL());
    }
    {
        // With verification on the pin is not compared.
        TlsServer server(g_certs->localhostAlt, TlsServer::Mode::Upgrade);
        Channel ch;
        EXPECT_EQ(connectAndUpgrade(ch, server.port(), {false, "localhost", sig}), 0);
    }
}

TEST(TlsPinning, PinIsCaseSensitive) {
    std::string sig = signatureOf(g_certs->localhost);
    ASSERT_FALSE(sig.empty());
    // Only the letters change, so 3f:a0 becomes 3F:A0. The bytes meant are the same, yet the pin
    // must be refused because it is compared as text.
    for (char& ch : sig)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade);
    Channel ch;
    EXPECT_EQ(connectAndUpgrade(ch, server.port(), {true, "", sig}), CHANNEL_ERR_SSL_CHANGED);
}

// ------------------------------------------------------------ channel behaviour

TEST(TlsChannel, DataFlowsBothWaysAfterUpgrade) {
    // 1 MiB is far above the 16 KiB limit of a TLS record, so the data must cross many records
    // each way.
    constexpr size_t kBytes = 1 << 20;
    TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade, AF_INET, kBytes);
    Channel ch;
    ASSERT_EQ(connectAndUpgrade(ch, server.port(), {false, "localhost", ""}), 0);
    std::vector<char> out(kBytes), in(kBytes);
    // i * 31 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512. Byte 0 is
    // 0 and byte 512 is 1, so a block that is lost or out of place shows up in the comparison.
    for (size_t i = 0; i < kBytes; ++i)
        out[i] = static_cast<char>(i * 31 + (i >> 9));
    ASSERT_EQ(ch.Write(out.data(), out.size()), 0);
    // The flush must come before the read: the server answers only once it has all the bytes.
    ASSERT_EQ(ch.FlushWrite(), 0);
    ASSERT_EQ(ch.Read(in.data(), in.size()), 0);
    EXPECT_EQ(in, out);
    // The digest sees the plain bytes on both sides of the upgrade.
    EXPECT_EQ(server.upgradeResult(), 0);
}

TEST(TlsChannel, FileTransfersGoThroughTheTlsLayer) {
    // 307217 bytes, so the transfer ends in a partial block instead of on a round boundary.
    constexpr size_t kBytes = 300 * 1024 + 17;
    TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade, AF_INET, kBytes);
    Channel ch;
    ASSERT_EQ(connectAndUpgrade(ch, server.port(), {false, "localhost", ""}), 0);

    const std::string src = g_dir + "/send.bin", dst = g_dir + "/recv.bin";
    std::string content(kBytes, '\0');
    for (size_t i = 0; i < kBytes; ++i)
        content[i] = static_cast<char>((i * 7) ^ (i >> 11));
    FILE* f = fopen(src.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);

    const int in_fd = open(src.c_str(), O_RDONLY);
    const int out_fd = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in_fd, 0);
    ASSERT_GE(out_fd, 0);
    EXPECT_EQ(ch.SendfileSystem(in_fd, 0, kBytes, nullptr), 0);
    ASSERT_EQ(ch.FlushWrite(), 0);
    uint64_t got = 0;
    // Writes at offset 100 of the target file, not at its start. The read-back below seeks to the
    // same offset, so ignoring the offset would make the comparison fail.
    EXPECT_EQ(ch.RecvfileSystem(out_fd, 100, kBytes, nullptr, got), 0);
    EXPECT_EQ(got, kBytes);
    close(in_fd);
    close(out_fd);

    std::string back(kBytes, '\0');
    f = fopen(dst.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 100, SEEK_SET), 0);
    EXPECT_EQ(fread(back.data(), 1, back.size(), f), kBytes);
    fclose(f);
    EXPECT_EQ(back, content);
}

TEST(TlsChannel, SecondUpgradeChangesNothing) {
    TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade);
    Channel ch;
    ASSERT_EQ(connectAndUpgrade(ch, server.port(), {false, "localhost", ""}), 0);
    // The pointer is kept to show that the second call returns 0 without replacing the session.
    // The server has no further handshake to offer, so a real second one could not succeed.
    SSL* ssl = ch.GetSSL();
    EXPECT_EQ(ch.ConvertToSSLChannel(false), 0);
    EXPECT_EQ(ch.GetSSL(), ssl);
    ch.Close();
    EXPECT_FALSE(ch.IsSSL());
}

TEST(TlsChannel, ClosedChannelCannotUpgrade) {
    Channel ch;
    EXPECT_EQ(ch.ConvertToSSLChannel(false), CHANNEL_ERR_IO);
    EXPECT_FALSE(ch.IsSSL());
}

TEST(TlsChannel, MissingCaBundleFailsVerification) {
    TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade);
    // The CA path is shared by all channels. It is put back right after the upgrade, before the
    // result is checked, so that later tests verify against the real bundle.
    Channel::SetVerifyCAPath(g_dir + "/no-such-bundle.pem");
    Channel ch;
    const int rc = connectAndUpgrade(ch, server.port(), {false, "localhost", ""});
    Channel::SetVerifyCAPath(g_certs->caPath());
    EXPECT_EQ(rc, CHANNEL_ERR_SSL_VERIFY);
}

TEST(TlsChannel, ServerWithoutUsableIdentityRefusesUpgrade) {
    ServerIdentity broken{g_dir + "/missing.crt", g_dir + "/missing.key"};
    testbed::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const uint16_t port = listener.port();
    const int lfd = listener.fd();
    // The server side runs on its own thread because accept blocks until the client below
    // connects. `broken` is captured by reference and stays valid, since the future is destroyed
    // first and waits for the thread.
    auto fut = std::async(std::launch::async, [lfd, &broken] {
        int fd = accept(lfd, nullptr, nullptr);
        testbed::ServerChannel ch(broken.cert_path, broken.key_path);
        ch.Open(fd, true);
        const int rc = ch.ConvertToSSLChannel(true);
        const bool still_plain = !ch.IsSSL() && !ch.IsClosed();
        return rc == CHANNEL_ERR_IO && still_plain;
    });
    Channel ch;
    ch.SetTimeout(10);
    // The client connects and then stays silent, so the refusal does not depend on any handshake
    // message from it.
    ASSERT_EQ(ch.Open("127.0.0.1", port), 0);
    EXPECT_TRUE(fut.get());
}

TEST(TlsChannel, PeerClosingDuringHandshakeIsIoError) {
    TlsServer server(g_certs->localhost, TlsServer::Mode::Close);
    Channel ch;
    EXPECT_EQ(connectAndUpgrade(ch, server.port(), {false, "localhost", ""}), CHANNEL_ERR_IO);
    EXPECT_FALSE(ch.IsSSL());
}

TEST(TlsChannel, AbortFromAnotherThreadEndsHandshake) {
    TlsServer server(g_certs->localhost, TlsServer::Mode::Stall);
    Channel ch;
    int abort_flag = 0;
    ch.SetFlag(&abort_flag);
    // Raised once the handshake waits for the silent server.
    const pid_t client = testbed::currentThreadId();
    std::thread aborter([&] {
        // Waiting for holding() first rules out that the client is merely blocked in the connect
        // when the flag goes up.
        testbed::waitUntil([&] { return server.holding(); });
        testbed::waitUntilBlocked(client);
        __atomic_store_n(&abort_flag, 1, __ATOMIC_RELAXED);
    });
    const auto start = std::chrono::steady_clock::now();
    const int rc = connectAndUpgrade(ch, server.port(), {false, "localhost", ""});
    const auto took = std::chrono::steady_clock::now() - start;
    aborter.join();
    // An abort and a time-out both give CHANNEL_ERR_IO, so the elapsed time has to tell them
    // apart: under 8 s cannot be the 10 s time-out.
    EXPECT_EQ(rc, CHANNEL_ERR_IO);
    // Seen at the next readiness check, well before the 10 s time-out.
    EXPECT_LT(took, 8s);
}

TEST(TlsChannel, StalledServerTimesOut) {
    TlsServer server(g_certs->localhost, TlsServer::Mode::Stall);
    Channel ch;
    // The steps are written out here because connectAndUpgrade would set the time-out back to 10
    // s.
    ch.SetTimeout(1);
    ASSERT_EQ(ch.Open("127.0.0.1", server.port()), 0);
    EXPECT_EQ(ch.ConvertToSSLChannel(false), CHANNEL_ERR_IO);
    EXPECT_FALSE(ch.IsSSL());
}

TEST(TlsChannel, Ipv6LoopbackWithAddressInSan) {
    // Only probes whether IPv6 loopback can be used. No client connects to it, and its destructor
    // ends the waiting thread.
    TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade, AF_INET6);
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
    // The address must match with or without brackets, and an empty name falls back to the address
    // dialled, ::1.
    for (const char* host : {"::1", "[::1]", ""}) {
        TlsServer s(g_certs->localhost, TlsServer::Mode::Upgrade, AF_INET6);
        Channel ch;
        EXPECT_EQ(connectAndUpgrade(ch, s.port(), {false, host, ""}, "::1"), 0) << "host '" << host << "'";
    }
    // The wrong-name certificate does not name ::1 either.
    TlsServer wrong(g_certs->wrongName, TlsServer::Mode::Upgrade, AF_INET6);
    Channel ch;
    EXPECT_EQ(connectAndUpgrade(ch, wrong.port(), {false, "::1", ""}, "::1"), CHANNEL_ERR_SSL_HOSTNAME);
}

// ------------------------------------------------------------ the kel layer

// A connected client socket to a server that never speaks.
struct StalledPeer {
    testbed::LoopbackListener listener;
    int cfd = -1, sfd = -1;
    StalledPeer() {
        // Connecting before accepting works on one thread, because the kernel completes the
        // connection while it waits in the listen queue. The other order would block in accept.
        cfd = kel::Socket::connectIPv4("127.0.0.1", listener.port(), 5, nullptr);
        sfd = listener.accept();
    }
    ~StalledPeer() {
        for (int fd : {cfd, sfd})
            if (fd >= 0) close(fd);
    }
};

// Passes the sizes through unchanged and ignores the transfer notices, so its one effect is to
// report the abort flag.
struct FlagController : kel::BufferedIOController {
    int* flag = nullptr;
    bool abort() const override { return kel::IsFlagSet(flag); }
    size_t controlWriteSize(size_t s) override { return s; }
    size_t controlReadSize(size_t s) override { return s; }
    void handleAfterWrite(size_t) override {}
    void handleAfterRead(size_t) override {}
};

TEST(SslClientSocket, StalledHandshakeRecordsTimeout) {
    StalledPeer peer;
    ASSERT_GE(peer.sfd, 0);
    kel::Socket sock(peer.cfd);
    kel::SslClientSocket tls;
    // The peer keeps its end open and sends nothing, so the handshake sees neither data nor an end
    // of stream and can finish only by timing out.
    tls.setTimeout(1);
    EXPECT_EQ(tls.load(sock), -1);
    EXPECT_EQ(tls.error(), kel::ERR_TIMEOUT);
    EXPECT_EQ(tls.getSsl(), nullptr);
}

TEST(SslClientSocket, SetAbortFlagRecordsAbort) {
    StalledPeer peer;
    ASSERT_GE(peer.sfd, 0);
    kel::Socket sock(peer.cfd);
    // Raised before load starts, so no second thread is needed and the outcome does not depend on
    // timing.
    int flag = 1;
    FlagController ctl;
    ctl.flag = &flag;
    kel::SslClientSocket tls;
    tls.setController(&ctl);
    EXPECT_EQ(tls.load(sock), -1);
    EXPECT_EQ(tls.error(), kel::ERR_ABORTED);
}

TEST(SslClientSocket, LoadOnNonSocketIsRefused) {
    // The smallest IOBase with no descriptor beneath it. Its calls return at once, so a load that
    // did use it could not hang the test.
    struct NotSocket : kel::IOBase {
        ssize_t read(void*, size_t) override { return -1; }
        ssize_t write(const void*, size_t) override { return -1; }
        int sync() override { return 0; }
        int close() override { return 0; }
        int select(int, int) override { return 1; }
        kel::IOBase* clone() const override { return new NotSocket; }
    } io;
    kel::SslClientSocket client;
    EXPECT_EQ(client.load(io), -1);
    EXPECT_EQ(client.error(), kel::ERR_SSL_NOT_SOCKET);
    // No certificate was given, yet the error is still about the socket kind, as for the client.
    kel::SslServerSocket server;
    EXPECT_EQ(server.load(io), -1);
    EXPECT_EQ(server.error(), kel::ERR_SSL_NOT_SOCKET);
}

TEST(SslClientSocket, SelfSignedResultCarriesLibraryTextAndHash) {
    TlsServer server(g_certs->selfSigned, TlsServer::Mode::Upgrade);
    const int fd = kel::Socket::connectIPv4("127.0.0.1", server.port(), 5, nullptr);
    ASSERT_GE(fd, 0);
    kel::Socket sock(fd);
    kel::SslClientSocket tls;
    tls.setTimeout(10);
    tls.setVerifyCa(g_certs->caPath());
    tls.setVerifyCallback(nullptr);
    // The name matches the certificate, so the failure can come only from the chain.
    tls.setVerifyHostname("localhost");
    EXPECT_EQ(tls.load(sock), -1);
    EXPECT_EQ(tls.error(), kel::ERR_SSL_VERIFY);
    std::string text;
    // This code means the leaf itself is self-signed and not among the trusted certificates. The
    // text is OpenSSL's own, so the next check depends on the library's spelling.
    EXPECT_EQ(tls.getLastResult(text), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    EXPECT_EQ(text, "self-signed certificate");
    EXPECT_EQ(tls.getSubjectName(), "localhost");
    sock.close();
}

TEST(SslClientSocket, PeerCertificateHashAndChain) {
    TlsServer server(g_certs->localhost, TlsServer::Mode::Upgrade);
    const int fd = kel::Socket::connectIPv4("127.0.0.1", server.port(), 5, nullptr);
    ASSERT_GE(fd, 0);
    kel::Socket sock(fd);
    kel::SslClientSocket tls;
    tls.setTimeout(10);
    tls.setVerify(false);
    ASSERT_EQ(tls.load(sock), 0);
    EXPECT_EQ(tls.getPeerSSLCertificateHash().size(), 64u);
    std::list<std::string> chain;
    EXPECT_EQ(tls.getPeerCertificateChain(chain), 0);
    ASSERT_EQ(chain.size(), 2u);  // the leaf and the CA, as the server sent them
    // rfind with position 0 tries only the start of the string, which makes it a prefix test.
    EXPECT_EQ(chain.front().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // The TLS layer works over this socket's descriptor, so it is taken down while the descriptor
    // is still open.
    tls.unload();
    sock.close();
}

// Matching needs no connection, only the expected name set beforehand. `*.nas.example` matches one
// extra label or the bare domain here, but not two labels. The upgrade table refuses the bare
// domain, so the two rules are not interchangeable.
TEST(SslClientSocket, MatchHostnameRules) {
    kel::SslClientSocket tls;
    struct {
        const char* host;
        const char* pattern;
        bool match;
    } rows[] = {
        {"nas.example", "nas.example", true},
        {"NAS.example", "nas.EXAMPLE", true},
        {"nas.example", "", false},
        {"nas.example", "*", false},
        {"a.nas.example", "*.nas.example", true},
        {"a.b.nas.example", "*.nas.example", false},
        {"nas.example", "*.nas.example", true},
        {"nas", "*.nas", true},
        {"other.example", "nas.example", false},
    };
    for (const auto& r : rows) {
        tls.setVerifyHostname(r.host);
        EXPECT_EQ(tls.matchHostname(r.pattern), r.match) << r.host << " vs " << r.pattern;
    }
}

// The older class-wide set-up: a server from the class-wide certificate and
// key, a client that verifies against the class-wide CA bundle or not at all.
TEST(ClassWideSsl, InitSSLHandshakesAndVerifies) {
    struct Case {
        const char* name;
        const ServerIdentity* identity;
        bool no_verify;
        bool handshake;
    } cases[] = {
        {"trusted chain", &g_certs->localhost, false, true},
        {"self-signed, verifying client", &g_certs->selfSigned, false, false},
        {"self-signed, client without verification", &g_certs->selfSigned, true, true},
    };
    for (const Case& c : cases) {
        // InitSSL takes the server's certificate and key from these class-wide paths, so they must
        // be set before it is called.
        Channel::SetCERTPath(c.identity->cert_path);
        Channel::SetPriKeyPath(c.identity->key_path);
        SSL* server = nullptr;
        SSL_CTX* server_ctx = nullptr;
        SSL* client = nullptr;
        SSL_CTX* client_ctx = nullptr;
        ASSERT_EQ(Channel::InitSSL(server, server_ctx, true, false), 0) << c.name;
        ASSERT_EQ(Channel::InitSSL(client, client_ctx, false, c.no_verify), 0) << c.name;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // SSL_set_fd does not take ownership of the descriptor, so both ends are closed by hand
        // after the sessions are gone.
        SSL_set_fd(server, fds[0]);
        SSL_set_fd(client, fds[1]);
        // Each side blocks until the other answers, so the two handshakes must run at the same
        // time; one after the other on a single thread would hang.
        auto accepted = std::async(std::launch::async, [&] { return SSL_do_handshake(server); });
        const int connected = SSL_do_handshake(client);
        if (connected != 1) {
            // Let the server's read end instead of waiting for a handshake that never comes.
            shutdown(fds[1], SHUT_RDWR);
        }
        const int server_rc = accepted.get();
        EXPECT_EQ(connected == 1 && server_rc == 1, c.handshake) << c.name;
        // Both handshakes have ended by now, so no thread still uses the sessions. DeinitSSL also
        // resets the caller's pointers to null.
        Channel::DeinitSSL(client, client_ctx, true);
        Channel::DeinitSSL(server, server_ctx, true);
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(client_ctx, nullptr);
        close(fds[0]);
        close(fds[1]);
    }
    // These paths outlive the test, so they are cleared to keep one test's identity out of the
    // next.
    Channel::SetCERTPath("");
    Channel::SetPriKeyPath("");
}

TEST(ClassWideSsl, InitSSLFailsCleanly) {
    SSL* conn = nullptr;
    SSL_CTX* ctx = nullptr;
    // Three failures in turn: no certificate, then a good certificate without its key, then a
    // client without its CA bundle. The pointers must stay null each time, so the same variables
    // can be passed again with nothing to free.
    Channel::SetCERTPath(g_dir + "/missing-cert.pem");
    EXPECT_EQ(Channel::InitSSL(conn, ctx, true, false), -1);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(ctx, nullptr);
    Channel::SetCERTPath(g_certs->localhost.cert_path);
    Channel::SetPriKeyPath(g_dir + "/missing-key.pem");
    EXPECT_EQ(Channel::InitSSL(conn, ctx, true, false), -1);
    EXPECT_EQ(ctx, nullptr);
    // Saved so that the bundle in use before this test can be restored after the last case.
    const std::string ca = Channel::GetVerifyCAPath();
    Channel::SetVerifyCAPath(g_dir + "/missing-ca.pem");
    EXPECT_EQ(Channel::InitSSL(conn, ctx, false, false), -1);
    EXPECT_EQ(ctx, nullptr);
    Channel::SetVerifyCAPath(ca);
    Channel::SetCERTPath("");
    Channel::SetPriKeyPath("");
}

}  // namespace
