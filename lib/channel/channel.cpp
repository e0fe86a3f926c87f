/*
 * Moves bytes over one stream socket through a buffered layer that works under a time-out, an
 * abort flag and an optional bandwidth limit. The Open variants give a descriptor to m_socket, and
 * CreateBufferIO then puts m_bio on top of it. Integers travel through Read and Write, which also
 * feed m_hash when a digest is enabled. File transfers use the layer's own file calls, or go chunk
 * by chunk through Read and Write while a digest runs. Close flushes and removes the layer before
 * the socket, after which the channel can be opened again.
 */
#include "lib/channel/channel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/lib/log/logger.h"
#include "kel/file.h"
#include "kel/net.h"
#include "kel/socket-options.h"
#include "lib/legacy-crypto.h"
#include "lib/paths.h"

namespace {

constexpr const char* kComp = "channel_debug";

// Indexed by the negated code, so the order is part of the contract: -34 picks entry 34, "file too
// big". The table has 52 entries, 0 to 51; a new one goes at the end, and the lower bound in
// GetErrorString moves with it.
const char* const kErrorTexts[] = {
    "Successful",
    "Interrupted",
    "I/O error",
    "System error",
    "Invalid argument",
    "Protocal error",
    "Authentication failure",
    "Server error",
    "Event conflict",
    "Connection timeout",
    "Incompatible version",
    "No such entry",
    "Invalid username",
    "Password and username not matched",
    "Halvex disabled",
    "User quota not enough",
    "Disk is full",
    "Sync Folder is miss",
    "View missing/invalid",
    "no permission ",
    "pull event by path, but the path is missing",
    "connection about by setting flag",
    "Local Disk is full",
    "file locked or no permission",
    "ssl certificate verify fail",
    "ssl certificate changed",
    "permission is read-only",
    "no permission to access",
    "retry server download on local modified",
    "server enc share not mounted",
    "sync folder not mounted",
    "sync folder not mounted",
    "no access permission",
    "build number changed",
    "file too big",
    "IP is not allowed",
    "database id is changed",
    "Otp required",
    "user max tries",
    "Invalid otp",
    "Otp enforced",
    "Share quota full",
    "Authentication failure and need wipe",
    "Server home service disabled",
    "User password expired",
    "User has no privilege",
    "User information is unavailable",
    "Query path is not found",
    "Server backup is not completed",
    "Running task not found",
    "SSL certificate hostname not match",
    "Running task wait for finished",
};

constexpr const char* kDefaultCertPath = "/usr/tarv/etc/ssl/ssl.chain.crt/server.crt";
constexpr const char* kDefaultKeyPath = "/usr/tarv/etc/ssl/ssl.key/server.key";
constexpr const char* kDefaultCAPath = "/certs.pem";

// The channel code of a failed file write recorded by a layer.
int fileErrorCode(int layer_error) {
    // Only these two causes keep a code of their own, so that a caller can tell a full disk (-16)
    // or an oversized file (-34) from a broken transfer (-2).
    if (layer_error == kel::ERR_FILE_TOO_BIG) return CHANNEL_ERR_FILE_TOO_BIG;
    if (layer_error == kel::ERR_DISK_FULL) return CHANNEL_ERR_DISK_FULL;
    return CHANNEL_ERR_IO;
}

}  // namespace

const char* GetErrorString(int code) {
    // The range is checked before the sign is turned, so the index stays within 0 to 51 and even
    // the smallest int is never negated.
    if (code > 0 || code < -51) return "Unknown error";
    return kErrorTexts[-code];
}

// ------------------------------------------------------------------ digest

HashHandler* HashHandler::Create(const std::string& name) {
    // From our own context, which also holds the legacy digests (md4).
    EVP_MD* md = EVP_MD_fetch(LegacyCryptoContext(), name.c_str(), nullptr);
    if (md == nullptr) {
        // An unknown name leaves entries in this thread's OpenSSL queue. They are dropped here, or
        // log_ssl would later print them as if they belonged to a TLS call.
        ERR_clear_error();
        return nullptr;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        // ctx may be null here, which EVP_MD_CTX_free accepts. The fetched md carries a reference
        // of its own and has to be released as well.
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        return nullptr;
    }
    return new HashHandler(md, ctx);
}

HashHandler::~HashHandler() {
    EVP_MD_CTX_free(m_ctx);
    EVP_MD_free(m_md);
}

void HashHandler::Update(const void* data, size_t size) {
    if (size > 0) EVP_DigestUpdate(m_ctx, data, size);
}

// Finishes a copy of the context, because finalising ends a digest and the running one must go on
// taking data. A failure at any step gives an empty string.
std::string HashHandler::GetHash() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string out;
    if (EVP_MD_CTX_copy_ex(copy, m_ctx) == 1 && EVP_DigestFinal_ex(copy, digest, &len) == 1) {
        static const char hex[] = "0123456789abcdef";
        out.reserve(len * 2);
        for (unsigned int i = 0; i < len; ++i) {
            // High half first: byte 0xA7 becomes "a7", so the 16 bytes of an md5 give 32
            // characters.
            out.push_back(hex[digest[i] >> 4]);
            out.push_back(hex[digest[i] & 0xF]);
        }
    }
    EVP_MD_CTX_free(copy);
    return out;
}

int HashHandler::Reset() { return EVP_DigestInit_ex(m_ctx, m_md, nullptr) == 1 ? 0 : -1; }

// -------------------------------------------------------------- controller

void Channel::ChannelController::handleAfterWrite(size_t bytes) {
    if (m_reporter) m_reporter->Report(bytes);
    kel::BandwidthController::handleAfterWrite(bytes);
}

void Channel::ChannelController::handleAfterRead(size_t bytes) {
    if (m_reporter) m_reporter->Report(bytes);
    kel::BandwidthController::handleAfterRead(bytes);
}

// ----------------------------------------------------------------- channel

std::string Channel::m_cert_path;
std::string Channel::m_key_path;
std::string Channel::m_ca_path;

Channel::Channel(int /*size*/) : m_controller(new ChannelController) {}

// Close comes first because the layer it flushes still uses m_controller. The digest is freed here
// and not in Close, so GetHash still answers after a channel has been closed.
Channel::~Channel() {
    Close(true);
    delete m_hash;
    delete m_controller;
}

void Channel::SetCERTPath(const std::string& path) { m_cert_path = path; }
void Channel::SetPriKeyPath(const std::string& path) { m_key_path = path; }
void Channel::SetVerifyCAPath(const std::string& path) { m_ca_path = path; }

std::string Channel::GetCERTPath() {
    // An empty path counts as unset, so setting an empty string brings the default back.
    return m_cert_path.empty() ? Paths::getInstance().rooted(kDefaultCertPath) : m_cert_path;
}
std::string Channel::GetPriKeyPath() {
    return m_key_path.empty() ? Paths::getInstance().rooted(kDefaultKeyPath) : m_key_path;
}
std::string Channel::GetVerifyCAPath() {
    return m_ca_path.empty() ? Paths::getInstance().rooted(kDefaultCAPath) : m_ca_path;
}

// Needs m_socket to be set. An existing layer is detached from its former socket and used again.
// The controller and time-out are handed over each time, so values set before Open take effect on
// the new connection.
void Channel::CreateBufferIO() {
    if (m_bio == nullptr) m_bio = new kel::BufferedIO;
    m_bio->unload();
    m_bio->load(*m_socket);
    m_bio->setController(m_controller);
    m_bio->setTimeout(m_timeout);
}

// Adopts a descriptor without closing an open channel first, unlike the variants that connect by
// themselves. When a setup step fails, m_socket already holds the descriptor but no layer exists:
// Read and Write then fail, and Close still closes it.
int Channel::Open(int fd, bool setup) {
    if (m_socket != nullptr && m_socket->isValid()) {
        TARV_LOG(ERROR, kComp, "Open: Channel already opened.");
        return CHANNEL_ERR_INVALID;
    }
    if (m_socket == nullptr) m_socket = new kel::Socket;
    m_socket->assign(fd);
    if (setup) {
        if (m_socket->setLinger(1) != 0) {
            TARV_LOG(WARNING, kComp, "Open: SetLinger to socket [%d] failed, %s\n", fd, strerror(errno));
            return CHANNEL_ERR_SYSTEM;
        }
        if (m_socket->setBlocking(false) != 0) {
            TARV_LOG(WARNING, kComp, "Open: SetNonBlock to socket [%d] failed, %s\n", fd, strerror(errno));
            return CHANNEL_ERR_SYSTEM;
        }
    }
    // Catches an invalid descriptor when setup was skipped; with setup, the socket options above
    // fail first and give -3.
    if (!m_socket->isValid()) return CHANNEL_ERR_INVALID;
    kel::SetNoSigPipe(fd);
    CreateBufferIO();
    TARV_LOG(DEBUG, kComp, "Channel: opening socket %d\n", fd);
    return CHANNEL_OK;
}

int Channel::Open(const char* path) { return OpenDomain(path, false); }

// The descriptor stays in a local variable until the connection stands, so each error exit has to
// close it by hand. After a failure m_socket remains as an empty object, which the next open or
// Close removes.
int Channel::OpenDomain(const char* path, bool abstract) {
    if (path == nullptr) return CHANNEL_ERR_INVALID;
    CloseBeforeReopen();
    m_socket = new kel::Socket;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        TARV_LOG(WARNING, kComp, "Channel: Can not open socket. %s\n", strerror(errno));
        return CHANNEL_ERR_SYSTEM;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
        // An abstract name starts with a zero byte, left by the zeroed struct, and its length is
        // given exactly because trailing zeros would count as part of the name. For "abc", with
        // sun_path at offset 2, len is 2 + 1 + 3 = 6.
        strncpy(addr.sun_path + 1, path, kel::kSunPathMax - 1);
        len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(addr.sun_path + 1));
    } else {
        strncpy(addr.sun_path, path, kel::kSunPathMax);
        len = sizeof(addr);
    }
    int rc;
    do {
        // The socket is still blocking here, so connect gives a final result instead of "in
        // progress". A call interrupted by a signal is repeated. Non-blocking mode is set once the
        // connection stands.
        rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        TARV_LOG(WARNING, kComp, "Channel: Can not connect to server at '%s'. %s\n", path, strerror(errno));
        ::close(fd);
        return CHANNEL_ERR_IO;
    }
    if (kel::Socket::_setBlocking(fd, false) != 0) {
        TARV_LOG(ERROR, kComp, "Channel: Cannot set the fd as nonblocking at '%s'. %s\n", path, strerror(errno));
        ::close(fd);
        return CHANNEL_ERR_SYSTEM;
    }
    m_socket->assign(fd);
    CreateBufferIO();
    return CHANNEL_OK;
}

// Passes the caller's abort flag and m_timeout on to the connect. A host that is neither an IPv4
// nor an IPv6 literal gives -1, which Open reports as an I/O error.
int Channel::CreateSocketAndConnectWithTimeout(const char* host, int port) {
    if (kel::Net::IsIPv4(host)) return kel::Socket::connectIPv4(host, port, m_timeout, m_controller->GetFlag());
    if (kel::Net::IsIPv6(host)) return kel::Socket::connectIPv6(host, port, m_timeout, m_controller->GetFlag());
    return -1;
}

int Channel::Open(const char* host, int port) {
    if (host == nullptr || port < 0) return CHANNEL_ERR_INVALID;
    CloseBeforeReopen();
    int fd = CreateSocketAndConnectWithTimeout(host, port);
    if (fd == -1) return CHANNEL_ERR_IO;
    m_socket = new kel::Socket;
    m_socket->assign(fd);
    // From here on m_socket owns the descriptor, so this exit closes nothing itself; Close or the
    // next open does.
    if (m_socket->setLinger(1) != 0) return CHANNEL_ERR_SYSTEM;
    // Keepalive only helps to notice a dead peer, so the connection is used even when it cannot be
    // set.
    if (SetupTcpKeepAlive(fd) != 0) {
        TARV_LOG(DEBUG, kComp, "Channel::Open: SetupTcpKeepAlive failed (ignoring)\n");
    }
    CreateBufferIO();
    return CHANNEL_OK;
}

void Channel::CloseBeforeReopen() {
    // The buffered layer holds its own copy of the descriptor (and a TLS layer
    // its session): both go with the socket, not just the descriptor.
    if (m_bio != nullptr || m_socket != nullptr) Close(true);
}

int Channel::SetupTcpKeepAlive(int fd) {
    // After 150 idle seconds up to 3 probes go out 10 seconds apart, so a vanished peer is noticed
    // after about 150 + 3 * 10 = 180 seconds.
    int idle = 150, interval = 10, count = 3, on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof(idle)) != 0) {
        TARV_LOG(ERROR, kComp, "Can't set TCP keepalive idle time. (code: %d, reason: %s)\n", errno, strerror(errno));
        return -1;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
        TARV_LOG(DEBUG, kComp, "Can't enable TCP keepalive probe interval. (code: %d, reason: %s)\n", errno,
                 strerror(errno));
        return -1;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
        TARV_LOG(DEBUG, kComp, "Can't enable TCP keepalive probe count. (code: %d, reason: %s)\n", errno,
                 strerror(errno));
        return -1;
    }
    // Switched on last, so probing does not start with only part of the timings in place.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        TARV_LOG(ERROR, kComp, "Can't enable TCP keepalive. (code: %d, reason: %s)\n", errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Can be called again on a closed channel. The bandwidth limit goes first, so the last flush runs
// without it, and a limit does not carry over to the next connection. A failed flush is logged but
// does not change the result.
int Channel::Close(bool shutdown) {
    DropBandwidthConfig();
    if (m_bio != nullptr) {
        // Write may leave bytes in the layer's buffer, so they have to go out before the layer and
        // the socket are taken away.
        int rc = m_bio->flush();
        if (rc < 0) {
            TARV_LOG(WARNING, kComp, "FlushWrite: %s\n", GetErrorString(rc));
        }
        m_bio->unload();
        delete m_bio;
        m_bio = nullptr;
    }
    if (m_socket != nullptr) {
        if (m_socket->isValid()) {
            if (shutdown) m_socket->shutdown();
            m_socket->close();
        }
        delete m_socket;
        m_socket = nullptr;
    }
    TARV_LOG(DEBUG, kComp, "Channel has been closed.\n");
    m_is_ssl = false;
    return CHANNEL_OK;
}

// Stored for layers made later and applied at once to the current one.
void Channel::SetTimeout(unsigned seconds) {
    m_timeout = seconds;
    if (m_bio != nullptr) m_bio->setTimeout(seconds);
}

// Only the pointer is kept, so the caller's flag must outlive its use by the channel or be
// replaced first.
void Channel::SetFlag(int* abort) { m_controller->SetFlag(abort); }

// Starts a fresh digest; the previous one is dropped even when the new name is unknown. After such
// a failure the channel works on without a digest, and file transfers take the direct path again.
bool Channel::EnableHash(bool on, const std::string& name) {
    delete m_hash;
    m_hash = nullptr;
    if (!on) return true;
    m_hash = HashHandler::Create(name);
    return m_hash != nullptr;
}

std::string Channel::GetHash() { return m_hash ? m_hash->GetHash() : std::string(); }

void Channel::ResetHash() {
    if (m_hash) m_hash->Reset();
}

// Replaces an earlier limit. The controller keeps a pointer to the configuration, so the object
// stays in m_bw_config until DropBandwidthConfig or Close.
void Channel::SetBandwidth(uint64_t read_bps, uint64_t write_bps) {
    DropBandwidthConfig();
    if (read_bps == 0 && write_bps == 0) return;
    m_bw_config = new ChannelBandwidthConfig(read_bps, write_bps);
    m_controller->setBandwidthConfig(m_bw_config);
}

void Channel::DropBandwidthConfig() {
    if (m_bw_config == nullptr) return;
    // The controller has to let go of the pointer before the object behind it is deleted.
    m_controller->setBandwidthConfig(nullptr);
    delete m_bw_config;
    m_bw_config = nullptr;
}

// Swapping to big-endian is its own inverse, so the same call converts in both directions. On a
// little-endian machine the 16-bit 0x1234 becomes 0x3412 and back.
uint64_t Channel::Convert(uint64_t value) const { return htobe64(value); }
uint32_t Channel::Convert(uint32_t value) const { return htobe32(value); }
uint16_t Channel::Convert(uint16_t value) const { return htobe16(value); }

int Channel::ReadByte(uint8_t& value) { return Read(reinterpret_cast<char*>(&value), 1); }

int Channel::ReadInt16(uint16_t& value) {
    uint16_t raw;
    int rc = Read(reinterpret_cast<char*>(&raw), sizeof(raw));
    // The caller's value changes only after a full read, so a failed one leaves it as it was.
    if (rc == 0) value = be16toh(raw);
    return rc;
}

int Channel::ReadInt32(uint32_t& value) {
    uint32_t raw;
    int rc = Read(reinterpret_cast<char*>(&raw), sizeof(raw));
    if (rc == 0) value = be32toh(raw);
    return rc;
}

int Channel::ReadInt64(uint64_t& value) {
    uint64_t raw;
    int rc = Read(reinterpret_cast<char*>(&raw), sizeof(raw));
    if (rc == 0) value = be64toh(raw);
    return rc;
}

int Channel::WriteByte(uint8_t value) { return Write(reinterpret_cast<const char*>(&value), 1); }

int Channel::WriteInt16(uint16_t value) {
    // The high byte travels first on any machine: 0x0102 goes out as 01 02.
    uint16_t raw = htobe16(value);
    return Write(reinterpret_cast<const char*>(&raw), sizeof(raw));
}

int Channel::WriteInt32(uint32_t value) {
    uint32_t raw = htobe32(value);
    return Write(reinterpret_cast<const char*>(&raw), sizeof(raw));
}

int Channel::WriteInt64(uint64_t value) {
    uint64_t raw = htobe64(value);
    return Write(reinterpret_cast<const char*>(&raw), sizeof(raw));
}

int Channel::Read(char* buffer, size_t size) {
    size_t got = 0;
    return Read(buffer, size, got);
}

int Channel::Read(char* buffer, size_t size, size_t& got) {
    // An empty read succeeds even on a closed channel, since this test comes before the one for
    // the layer.
    if (size == 0) {
        got = 0;
        return CHANNEL_OK;
    }
    if (m_bio == nullptr) {
        TARV_LOG(DEBUG, kComp, "Read failed: channel has been closed.\n");
        return CHANNEL_ERR_IO;
    }
    if (!m_bio->isGoodToRead()) return CHANNEL_ERR_IO;
    ssize_t count = m_bio->read(buffer, size);
    // Hashes what really arrived, even when the read then fails. If 3 of 4 bytes come, the digest
    // takes those 3, the result is -2 and got keeps its old value.
    if (m_hash != nullptr && count > 0) m_hash->Update(buffer, static_cast<size_t>(count));
    if (count < 0 || static_cast<size_t>(count) != size) return CHANNEL_ERR_IO;
    TARV_LOG(DEBUG, kComp, "Read %d bytes \n", static_cast<int>(size));
    got = size;
    return CHANNEL_OK;
}

int Channel::Write(const char* buffer, size_t size) {
    if (m_bio == nullptr) {
        TARV_LOG(DEBUG, kComp, "Write failed: channel has been closed.\n");
        return CHANNEL_ERR_IO;
    }
    // Success means that the layer took all the bytes. Some may still wait in its buffer, so a
    // caller expecting an answer has to call FlushWrite.
    ssize_t count = m_bio->write(buffer, size);
    if (m_hash != nullptr && count > 0) m_hash->Update(buffer, static_cast<size_t>(count));
    TARV_LOG(DEBUG, kComp, "Write %d bytes\n", static_cast<int>(count));
    return (count >= 0 && static_cast<size_t>(count) == size) ? CHANNEL_OK : CHANNEL_ERR_IO;
}

int Channel::FlushWrite(int mode) {
    if (mode != 0) return -1;
    if (m_bio == nullptr) return CHANNEL_ERR_IO;
    return m_bio->flush();
}

int Channel::Sendfile(int fd, off_t offset, uint64_t length, ProgressReporter* reporter) {
    // The direct path does not pass through Write, where the digest is updated, so an active
    // digest forces the chunked copy.
    return m_hash ? SendfileFallback(fd, offset, length, reporter) : SendfileSystem(fd, offset, length, reporter);
}

int Channel::SendfileSystem(int fd, off_t offset, uint64_t length, ProgressReporter* reporter) {
    if (m_bio == nullptr) {
        TARV_LOG(DEBUG, kComp, "Write failed: channel has been closed.\n");
        return CHANNEL_ERR_IO;
    }
    kel::File file(fd);
    // The reporter is attached for this one call and receives its progress through
    // handleAfterWrite. It must be detached afterwards, or later writes would report to an object
    // that the caller may have destroyed.
    m_controller->SetReporter(reporter);
    ssize_t count = m_bio->sendfile(file, offset, length);
    m_controller->SetReporter(nullptr);
    TARV_LOG(DEBUG, kComp, "Write %lld bytes.\n", static_cast<long long>(count));
    return (count >= 0 && static_cast<uint64_t>(count) == length) ? CHANNEL_OK : CHANNEL_ERR_IO;
}

namespace {

// A buffered layer over a caller's file, sharing only the channel's abort flag.
struct FileLayer {
    kel::File file;
    kel::BufferedIO io;
    Channel::ChannelController controller;

    // The controller gets neither a reporter nor a bandwidth limit, so file access is not counted
    // as progress a second time and not slowed down. io is given the addresses of its neighbours,
    // so the struct must not be copied or moved.
    FileLayer(int fd, int* abort, unsigned timeout) : file(fd) {
        controller.SetFlag(abort);
        io.load(file);
        io.setController(&controller);
        io.setTimeout(timeout);
    }
};

}  // namespace

// Copies the file in chunks through Write, so the bytes reach the digest. Closed channels are
// caught there as well.
int Channel::SendfileFallback(int fd, off_t offset, uint64_t length, ProgressReporter* reporter) {
    kel::File probe(fd);
    // The position belongs to the open file behind fd, so this seek also decides where the layer
    // below starts reading.
    if (probe.seek(offset) != 0) return CHANNEL_ERR_IO;
    FileLayer layer(fd, m_controller->GetFlag(), m_timeout);
    std::unique_ptr<char[]> chunk(new char[kFallbackChunk]);
    uint64_t sent = 0;
    int rc = CHANNEL_OK;
    while (sent < length) {
        // At most 81920 bytes a round: a length of 200000 goes as 81920, 81920 and 36160.
        size_t n = static_cast<size_t>(std::min<uint64_t>(length - sent, kFallbackChunk));
        ssize_t got = layer.io.read(chunk.get(), n);
        // Each chunk must be read in full, so a file shorter than length ends in -2 after its
        // earlier chunks have been written.
        if (got < 0 || static_cast<size_t>(got) != n || Write(chunk.get(), n) != CHANNEL_OK) {
            rc = CHANNEL_ERR_IO;
            break;
        }
        sent += n;
        if (reporter) reporter->Report(n);
    }
    TARV_LOG(DEBUG, kComp, "Write %lld bytes.\n", static_cast<long long>(sent));
    return rc;
}

int Channel::Recvfile(int fd, off_t offset, uint64_t length, ProgressReporter* reporter, uint64_t& got) {
    // As with Sendfile, only the chunked path passes the data through Read and so into the digest.
    if (m_hash == nullptr) return RecvfileSystem(fd, offset, length, reporter, got);
    int rc = RecvfileFallback(fd, offset, length, reporter);
    got = reporter ? reporter->GetProgress() : 0;
    return rc;
}

int Channel::RecvfileSystem(int fd, off_t offset, uint64_t length, ProgressReporter* reporter, uint64_t& got) {
    if (m_bio == nullptr) {
        TARV_LOG(DEBUG, kComp, "Read failed: channel has been closed.\n");
        return CHANNEL_ERR_IO;
    }
    kel::File file(fd);
    m_controller->SetReporter(reporter);
    ssize_t count = m_bio->recvfile(file, offset, length);
    m_controller->SetReporter(nullptr);
    TARV_LOG(DEBUG, kComp, "Read %lld bytes.\n", static_cast<long long>(count));
    // A negative count means that no usable total exists, so got is zeroed. A short count is
    // passed on in got together with the error.
    if (count < 0) {
        got = 0;
        return fileErrorCode(m_bio->error());
    }
    got = static_cast<uint64_t>(count);
    if (got == length) return CHANNEL_OK;
    // A short receive that stopped on a failed file write keeps its cause.
    return fileErrorCode(m_bio->error());
}

int Channel::RecvfileFallback(int fd, off_t offset, uint64_t length, ProgressReporter* reporter) {
    kel::File probe(fd);
    if (probe.seek(offset) != 0) {
        TARV_LOG(DEBUG, kComp, "Can't seek file to offset %d.\n", static_cast<int>(offset));
        return CHANNEL_ERR_IO;
    }
    FileLayer layer(fd, m_controller->GetFlag(), m_timeout);
    std::unique_ptr<char[]> chunk(new char[kFallbackChunk]);
    uint64_t received = 0;
    while (received < length) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length - received, kFallbackChunk));
        // Read is all or nothing, so a chunk that arrives in part is not written to the file.
        if (Read(chunk.get(), n) != CHANNEL_OK) return CHANNEL_ERR_IO;
        ssize_t w = layer.io.write(chunk.get(), n);
        if (w < 0 || static_cast<size_t>(w) != n) return fileErrorCode(layer.io.error());
        received += n;
        if (reporter) reporter->Report(n);
    }
    // The file layer buffers too, so a full disk may show only at this point. Without the flush
    // the call could report success for data that never reached the file.
    if (layer.io.flush() != 0) return fileErrorCode(layer.io.error());
    return CHANNEL_OK;
}

// A closed channel and a local socket both give 0 with an empty address and port 0, so a caller
// must look at the address and not only at the result. When getpeername fails, both outputs keep
// their former values.
int Channel::GetPeerInfo(std::string& address, int& port) const {
    if (m_bio == nullptr || m_socket == nullptr || !m_socket->isValid()) {
        TARV_LOG(WARNING, kComp, "GetPeerInfo: Attempting to get info of an uninitialized channel\n");
        address.clear();
        port = 0;
        return 0;
    }
    // Large enough for either address family; ss_family then tells which structure was filled in.
    struct sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    if (getpeername(m_socket->fd(), reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
        TARV_LOG(WARNING, kComp, "GetPeerInfo: getpeername: %s\n", strerror(errno));
        return CHANNEL_ERR_SYSTEM;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    const char* ok = nullptr;
    int p = 0;
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
        ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        p = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        ok = inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        p = ntohs(in6->sin6_port);
    } else {
        // A local socket has no address or port.
        address.clear();
        port = 0;
        return 0;
    }
    if (ok == nullptr) {
        TARV_LOG(WARNING, kComp, "GetPeerInfo: inet_ntop: %s (%d)\n", strerror(errno), errno);
        address.clear();
        port = 0;
        return -1;
    }
    address = text;
    port = p;
    return 0;
}

int Channel::SetSocketSendBufferSize(int bytes) {
    if (m_socket == nullptr || setsockopt(m_socket->fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
        TARV_LOG(ERROR, kComp, "Failed to get socket option: %d\n", errno);
        return -1;
    }
    return 0;
}

// Gives the size the system really uses, which may differ from the one requested: Linux doubles
// the value it is given, so 65536 can read back as 131072.
int Channel::GetSocketSendBufferSize() {
    int value = 0;
    socklen_t len = sizeof(value);
    if (m_socket == nullptr || getsockopt(m_socket->fd(), SOL_SOCKET, SO_SNDBUF, &value, &len) != 0) {
        TARV_LOG(ERROR, kComp, "Failed to get socket option: %d\n", errno);
        return -1;
    }
    return value;
}

int Channel::SetSocketNoDelayedACK() {
    int on = 1;
    // TCP_NODELAY turns off Nagle's algorithm: small writes leave at once instead of waiting until
    // earlier data is acknowledged. It acts on what this side sends, not on when it acknowledges.
    if (m_socket == nullptr || setsockopt(m_socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        TARV_LOG(ERROR, kComp, "Failed to get socket option: %d\n", errno);
        return -1;
    }
    return 0;
}

// The descriptor is only lent and stays with m_socket, so the caller must not close it. Without a
// socket fd is -1, and the result is still 0.
int Channel::GetSocket(int& fd) const {
    fd = m_socket ? m_socket->fd() : -1;
    return 0;
}
