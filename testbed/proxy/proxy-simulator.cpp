/*
 * Runs two small loopback servers on threads: a CONNECT proxy that checks credentials and joins
 * client to target, and an echo server. Start opens the listening socket and an accept thread,
 * which gives each connection its own worker thread. A proxy worker reads a head, logs it, checks
 * the target and settles authentication, then relays bytes until one side ends. Waits for incoming
 * data are cut into 100 ms slices so the stopping flag is noticed. The mutex guards the worker
 * list and the proxy's logs, and Stop joins the acceptor before the workers.
 */
#include "testbed/proxy/proxy-simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace testbed {
namespace {

using Bytes = std::string;

// Returns a listening descriptor that the caller must close, or -1 with `*port` left untouched.
int ListenLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    // Binding port 0 lets the kernel choose, so getsockname has to read the real port back into
    // `addr` before it can be reported.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Waits up to 100 ms for `fd`; true when readable.
bool Readable(int fd) {
    // A hang-up or socket error also counts as readable, and the recv or accept that follows
    // reports it. A timeout and a failed poll both give false, so callers loop and look at their
    // stop flag again.
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error return, where SIGPIPE would end the process. An empty string succeeds without a send.
bool SendAll(int fd, const std::string& s) {
    size_t sent = 0;
    while (sent < s.size()) {
        ssize_t n = send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one request head (up to the empty line); false on close or stop.
bool ReadHead(int fd, const std::atomic<bool>& stop, std::string* head) {
    head->clear();
    while (head->find("\r\n\r\n") == std::string::npos) {
        if (stop.load()) return false;
        // Bounds what a client can make the proxy buffer when it never sends the empty line.
        if (head->size() > 16384) return false;
        if (!Readable(fd)) continue;
        char c;
        // One byte at a time, so nothing past the empty line is consumed: those bytes belong to
        // the next request or to the tunnel, and RelayBytes reads them from the socket itself.
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        head->push_back(c);
    }
    return true;
}

// Matches the name without regard to case and returns the first hit. The search starts after the
// first line break, so the request line is never taken for a header. A missing header and an empty
// value both give "".
std::string HeaderValue(const std::string& head, const char* name) {
    size_t pos = 0;
    const size_t name_len = strlen(name);
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // The size test comes first so that the colon lookup at `pos + name_len` stays inside the
        // head.
        if (head.size() - pos > name_len && strncasecmp(head.c_str() + pos, name, name_len) == 0 &&
            head[pos + name_len] == ':') {
            size_t start = pos + name_len + 1;
            while (start < head.size() && head[start] == ' ')
                ++start;
            size_t end = head.find("\r\n", start);
            return head.substr(start, end - start);
        }
    }
    return "";
}

std::string Base64(const Bytes& in) {
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9, and the resize then drops the NUL to
    // leave 8.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes Unbase64(const std::string& in) {
    if (in.empty() || in.size() % 4 != 0) return "";
    Bytes out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts padding as decoded zero bytes. "TQ==" decodes to 3 bytes, and taking
    // off the 2 '=' signs leaves the single real one. Input that is empty or not a multiple of
    // four was turned away above, so both index reads are in range.
    size_t pad = (in[in.size() - 1] == '=') + (in[in.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Puts a zero byte after each character, so "ab" becomes 61 00 62 00. This is correct UTF-16LE for
// ASCII only. No terminator is added, as it would change the hashes built on the result.
Bytes Utf16(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Keeps the low byte of each pair, the reverse of Utf16 for ASCII text. An odd last byte is
// dropped.
std::string FromUtf16(const Bytes& b) {
    std::string out;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(b[i]);
    return out;
}

// The cast to unsigned char matters: toupper is undefined for negative values other than EOF.
std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Stores the low byte first: 0x8233 is written as 33 82. The caller must make sure that `at + 1`
// lies within the buffer.
void Le16(Bytes* b, size_t at, uint32_t v) {
    (*b)[at] = static_cast<char>(v & 0xFF);
    (*b)[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
// upper bits. There is no bounds check here, so callers test the message size first.
uint32_t GetLe16(const Bytes& b, size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
uint32_t GetLe32(const Bytes& b, size_t at) { return GetLe16(b, at) | (GetLe16(b, at + 2) << 16); }

// The simulator's own crypto: MD4 and DES from the legacy provider in a
// private context, HMAC-MD5 from OpenSSL.
struct Crypto {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    EVP_MD* md4 = nullptr;
    EVP_CIPHER* des = nullptr;
    Crypto() {
        // Loading a provider explicitly turns off the automatic fallback to the default one, so
        // both are named. The fetches below depend on them being loaded first.
        OSSL_PROVIDER_load(ctx, "default");
        OSSL_PROVIDER_load(ctx, "legacy");
        md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
        des = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
    }
    static Crypto& Get() {
        // Built on first use; C++ guarantees that workers arriving together see a single, fully
        // constructed instance.
        static Crypto c;
        return c;
    }
    Bytes Md4(const Bytes& in) {
        unsigned char out[16];
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), out, &n, md4, nullptr);
        return Bytes(reinterpret_cast<char*>(out), 16);
    }
    Bytes HmacMd5(const Bytes& key, const Bytes& in) {
        unsigned char out[16];
        unsigned int n = 0;
        HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(in.data()),
             in.size(), out, &n);
        return Bytes(reinterpret_cast<char*>(out), 16);
    }
    // DES with a 56-bit key given as 7 bytes (parity bits left to DES to ignore).
    Bytes Des7(const Bytes& k7, const Bytes& block) {
        unsigned char k[8];
        const auto* s = reinterpret_cast<const unsigned char*>(k7.data());
        k[0] = s[0];
        for (int i = 1; i < 7; ++i)
            k[i] = static_cast<unsigned char>((s[i - 1] << (8 - i)) | (s[i] >> i));
        k[7] = static_cast<unsigned char>(s[6] << 1);
        unsigned char out[16];
        int n = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(c, des, k, nullptr, nullptr);
        // Without padding, one 8-byte block yields exactly 8 bytes from the update call, and no
        // final call is needed.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out, &n, reinterpret_cast<const unsigned char*>(block.data()), 8);
        EVP_CIPHER_CTX_free(c);
        return Bytes(reinterpret_cast<char*>(out), 8);
    }
};

// Carries no length header: whatever follows the empty line is already tunnel data.
const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// `headers` is pasted in as it is, so each header in it must bring its own line break. The length
// is taken from `body`.
std::string Answer(const char* status, const std::string& headers, const std::string& body,
                   const char* length_name = "Content-Length") {
    return std::string("HTTP/1.1 ") + status + "\r\n" + headers + "Content-Type: text/html\r\n" + length_name + ": " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The CHALLENGE message: target name, flags, a random server challenge and
// target information naming the domain and the server.
Bytes Challenge(const std::string& domain, Bytes* server_challenge) {
    unsigned char sc[8];
    RAND_bytes(sc, sizeof(sc));
    *server_challenge = Bytes(reinterpret_cast<char*>(sc), 8);
    Bytes name = Utf16(Upper(domain));
    Bytes info;
    Bytes server = Utf16("SERVER");
    // Each entry is a two-byte id, a two-byte length and the text. The length's high byte is fixed
    // at zero, so the name must stay below 256 bytes, or 128 characters.
    info += Bytes("\x02\x00", 2) + Bytes(1, static_cast<char>(name.size())) + Bytes(1, '\0') + name;
    info += Bytes("\x01\x00", 2) + Bytes(1, static_cast<char>(server.size())) + Bytes(1, '\0') + server;
    // An entry with id and length zero ends the list.
    info += Bytes(4, '\0');
    // The fixed part takes 48 bytes, followed by the name and then the target information. For the
    // domain "lab" the name is 6 bytes at offset 48 and the information starts at 54. Fields not
    // set below stay zero, including the upper halves of both offsets.
    Bytes m(48, '\0');
    // Eight bytes, because the signature includes the string's terminating NUL.
    memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    Le16(&m, 12, static_cast<uint32_t>(name.size()));
    Le16(&m, 14, static_cast<uint32_t>(name.size()));
    Le16(&m, 16, 48);
    Le16(&m, 20, 0x8233);
    Le16(&m, 22, 0xe282);
    memcpy(m.data() + 24, sc, 8);
    Le16(&m, 40, static_cast<uint32_t>(info.size()));
    Le16(&m, 42, static_cast<uint32_t>(info.size()));
    Le16(&m, 44, static_cast<uint32_t>(48 + name.size()));
    return m + name + info;
}

// One security buffer of an AUTHENTICATE message, or false when it points
// outside the message.
bool Field(const Bytes& m, size_t at, Bytes* out) {
    uint32_t len = GetLe16(m, at);
    uint32_t off = GetLe32(m, at + 4);
    // Widening to size_t before adding keeps a huge offset from wrapping around 32 bits and
    // passing the test where size_t is 64 bits.
    if (static_cast<size_t>(off) + len > m.size()) return false;
    *out = m.substr(off, len);
    return true;
}

// Recomputes the response from the configured password and the challenge sent earlier, and
// compares it with the client's. The length of the NT response selects the version.
bool VerifyAuthenticate(const Bytes& m, const Bytes& sc, const ProxySimulator::Options& o) {
    // The 64-byte minimum also covers the fixed-position reads below, the last of which ends at
    // byte 44.
    if (m.size() < 64 || memcmp(m.data(), "NTLMSSP", 8) != 0 || GetLe32(m, 8) != 3) return false;
    Bytes lm, nt, domain, user;
    if (!Field(m, 12, &lm) || !Field(m, 20, &nt) || !Field(m, 28, &domain) || !Field(m, 36, &user)) return false;
    if (Upper(FromUtf16(user)) != Upper(o.user)) return false;
    Crypto& c = Crypto::Get();
    Bytes nt_hash = c.Md4(Utf16(o.password));
    if (nt.size() == 24) {  // NTLMv1
        // Five zero bytes extend the 16-byte hash to 21, which splits into three 7-byte DES keys.
        // Each encrypts the same challenge to 8 bytes, together the 24 compared here.
        Bytes h = nt_hash + Bytes(5, '\0');
        return c.Des7(h.substr(0, 7), sc) + c.Des7(h.substr(7, 7), sc) + c.Des7(h.substr(14, 7), sc) == nt;
    }
    if (nt.size() < 48) return false;
    // The user name is upper-cased but the domain goes in exactly as the client sent it, because
    // the client's own key depends on those bytes.
    Bytes v2 = c.HmacMd5(nt_hash, Utf16(Upper(FromUtf16(user))) + domain);
    // The first 16 bytes are the client's proof; the rest is client data that the proof covers
    // along with the server challenge.
    return c.HmacMd5(v2, sc + nt.substr(16)) == nt.substr(0, 16);
}

bool LoopbackTarget(const std::string& request_line, std::string* host, uint16_t* port) {
    // "CONNECT host:port HTTP/1.1"
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.find(' ', sp1 + 1);
    if (request_line.compare(0, 8, "CONNECT ") != 0 || sp2 == std::string::npos) return false;
    std::string authority = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    *host = authority.substr(0, colon);
    // atoi gives 0 for text that is not a number, so the range check rejects that too.
    int p = atoi(authority.c_str() + colon + 1);
    if (p <= 0 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
    return *host == "127.0.0.1" || *host == "localhost";
}

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Does not close either socket; that stays with the caller. The end of one side ends both
// directions.
void RelayBytes(int a, int b, const std::atomic<bool>& stop) {
    char buf[16384];
    while (!stop.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int n = poll(p, 2, 100);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors are let through to recv, which returns any remaining data before
            // it reports the end. After a timeout both entries are clear and the loop rechecks
            // `stop`.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = recv(p[i].fd, buf, sizeof(buf), 0);
            if (got <= 0) return;
            if (!SendAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(got)))) return;
        }
    }
}

ProxySimulator::ProxySimulator(Options options) : m_options(std::move(options)) {}

ProxySimulator::~ProxySimulator() { Stop(); }

int ProxySimulator::Start() {
    listen_fd_ = ListenLoopback(&m_port);
    if (listen_fd_ < 0) return -1;
    // The thread starts last, once the descriptor and port it may need are set.
    m_acceptor = std::thread(&ProxySimulator::AcceptLoop, this);
    return m_port;
}

// Can be called repeatedly: a second call, such as the destructor's, finds no joinable thread, an
// empty list and no descriptor.
void ProxySimulator::Stop() {
    m_stopping = true;
    // The acceptor goes first, so no worker can be added after the list is taken.
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is moved out so the joins run without the lock. Serve takes the same mutex to
        // log a request, and joining while holding it would deadlock.
        workers.swap(m_workers);
    }
    for (std::thread& t : workers)
        t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

// Returns a copy made under the lock, so a test can inspect it while workers keep adding entries.
std::vector<std::string> ProxySimulator::Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::string> ProxySimulator::AuthorizationSchemes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_schemes;
}

void ProxySimulator::AcceptLoop() {
    while (!m_stopping.load()) {
        if (!Readable(listen_fd_)) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.emplace_back(&ProxySimulator::Serve, this, fd);
    }
}

// Owns `fd` and closes it on the way out. Only an NTLM challenge keeps the connection for another
// request; every other outcome is final.
void ProxySimulator::Serve(int fd) {
    // Lives as long as the connection, so the final NTLM message must arrive on the connection
    // that received the challenge.
    Bytes server_challenge;
    std::string head;
    while (ReadHead(fd, m_stopping, &head)) {
        std::string auth = HeaderValue(head, "Proxy-Authorization");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Record the head with the credentials blanked out.
            std::string shown = head;
            size_t at = shown.find(auth);
            // The empty check is needed because searching for "" succeeds at position 0 and would
            // insert the marker in front of the head.
            if (!auth.empty() && at != std::string::npos) shown.replace(at, auth.size(), "<hidden>");
            m_requests.push_back(shown);
            // Keeps the word before the first space, "NTLM" for "NTLM abc", or "" when there are
            // no credentials. Both logs grow under one lock, so equal indexes describe the same
            // request.
            m_schemes.push_back(auth.substr(0, auth.find(' ')));
        }
        std::string host;
        uint16_t port = 0;
        if (!LoopbackTarget(head.substr(0, head.find("\r\n")), &host, &port)) {
            SendAll(fd, Answer("502 Bad Gateway", "", "not a loopback target"));
            break;
        }
        if (auth.empty() && m_options.delay_ms_no_auth > 0) {
            // The mutex is already released, so other connections carry on during the delay. Stop
            // has to wait for it to finish.
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.delay_ms_no_auth));
        }
        bool granted = false;
        bool keep_alive = false;
        switch (m_options.mode) {
            case AuthMode::kNone:
                granted = true;
                break;
            case AuthMode::kRefuse:
                SendAll(fd, Answer("403 Forbidden", "", "<html>no</html>"));
                break;
            case AuthMode::kNegotiateOnly:
                SendAll(fd,
                        Answer("407 Proxy Authentication Required", "Proxy-Authenticate: Negotiate\r\n", "<html/>"));
                break;
            case AuthMode::kBasic:
                granted = auth == "Basic " + Base64(m_options.user + ":" + m_options.password);
                if (!granted) {
                    SendAll(fd, Answer("407 Proxy Authentication Required",
                                       "Proxy-Authenticate: Basic realm=\"testbed\"\r\n", "<html>auth</html>"));
                }
                break;
            case AuthMode::kNtlm:
                if (auth.compare(0, 5, "NTLM ") == 0) {
                    Bytes msg = Unbase64(auth.substr(5));
                    // Twelve bytes are the least that hold the signature and the message kind at
                    // offset 8. Kind 1 opens the exchange and kind 3 answers the challenge.
                    if (msg.size() >= 12 && GetLe32(msg, 8) == 1) {
                        // Lower-case length name: the client must drain it all the same.
                        SendAll(fd, Answer("407 Proxy Authentication Required",
                                           "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM " +
                                               Base64(Challenge(m_options.domain, &server_challenge)) + "\r\n",
                                           "<html>challenge</html>", "content-length"));
                        keep_alive = true;
                    } else if (msg.size() >= 12 && GetLe32(msg, 8) == 3 && !server_challenge.empty()) {
                        granted = VerifyAuthenticate(msg, server_challenge, m_options);
                        if (!granted)
                            SendAll(fd, Answer("407 Proxy Authentication Required", "", "<html>denied</html>"));
                    }
                }
                // Offers NTLM to a request without credentials or with another scheme, then
                // closes, so the client has to reconnect to begin the exchange.
                if (!granted && !keep_alive && auth.compare(0, 5, "NTLM ") != 0) {
                    SendAll(fd, Answer("407 Proxy Authentication Required", "Proxy-Authenticate: NTLM\r\n", "<html/>"));
                }
                break;
        }
        if (keep_alive) continue;
        if (!granted) break;
        int target = ConnectLoopback(port);
        if (target < 0) {
            SendAll(fd, Answer("502 Bad Gateway", "", "target unreachable"));
            break;
        }
        // Counted before the 200 goes out, so a client that has seen the answer also finds its
        // tunnel in the count.
        m_tunnels++;
        SendAll(fd, kOk);
        RelayBytes(fd, target, m_stopping);
        close(target);
        break;
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

EchoServer::~EchoServer() { Stop(); }

int EchoServer::Start() {
    listen_fd_ = ListenLoopback(&m_port);
    if (listen_fd_ < 0) return -1;
    m_acceptor = std::thread([this] {
        while (!m_stopping.load()) {
            if (!Readable(listen_fd_)) continue;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            // `fd` is captured by value because the accept loop's variable is gone by the time the
            // worker uses it. The worker closes it when the peer ends, a send fails or stopping is
            // set.
            m_workers.emplace_back([this, fd] {
                char buf[16384];
                while (!m_stopping.load()) {
                    if (!Readable(fd)) continue;
                    ssize_t n = recv(fd, buf, sizeof(buf), 0);
                    if (n <= 0 || !SendAll(fd, std::string(buf, static_cast<size_t>(n)))) break;
                }
                close(fd);
            });
        }
    });
    return m_port;
}

// Follows the same order as the proxy's Stop: acceptor, then workers, and the listening socket
// last, when no thread polls it any more.
void EchoServer::Stop() {
    m_stopping = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread& t : workers)
        t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace testbed
