// Channel: the byte channel of all three programs. One stream socket and one
// buffered layer (plain, or TLS after an upgrade), with an inactivity
// time-out, an abort flag owned by the caller, big-endian integers,
// all-or-nothing Read and Write, file transfers with progress reports, an
// optional digest over all traffic and an optional bandwidth limit.
//
// Results: 0, or a negative transport code (GetErrorString). Open (fd, ...)
// takes the descriptor even when it fails with -3: Close (or the destructor)
// closes it, the caller must not. Only -4 (channel already open) leaves the
// descriptor with the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "kel/bandwidth.h"
#include "kel/buffered-io.h"
#include "kel/socket.h"

struct ssl_st;
struct ssl_ctx_st;

// Logs and empties OpenSSL's error queue of this thread.
void log_ssl();

typedef struct ssl_st SSL;
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// A running digest over channel traffic.
class HashHandler {
public:
    // By OpenSSL name (md5, sha256, ...); none when unknown.
    static HashHandler* Create(const std::string& name);
    ~HashHandler();
    HashHandler(const HashHandler&) = delete;
    HashHandler& operator=(const HashHandler&) = delete;

    void Update(const void* data, size_t size);
    // Lowercase hex of the digest so far; the running digest goes on.
    std::string GetHash() const;
    // Restarts with the same algorithm.
    int Reset();

private:
    HashHandler(EVP_MD* md, EVP_MD_CTX* ctx) : m_md(md), m_ctx(ctx) {}
    EVP_MD* m_md;  // owned
    EVP_MD_CTX* m_ctx;
};

// Transport codes shared by the channel, PStream and the NAS client.
enum ChannelError : int {
    CHANNEL_OK = 0,
    CHANNEL_ERR_GENERIC = -1,
    CHANNEL_ERR_IO = -2,
    CHANNEL_ERR_SYSTEM = -3,
    CHANNEL_ERR_INVALID = -4,
    CHANNEL_ERR_DISK_FULL = -16,
    CHANNEL_ERR_SSL_VERIFY = -24,
    CHANNEL_ERR_SSL_CHANGED = -25,
    CHANNEL_ERR_FILE_TOO_BIG = -34,
    CHANNEL_ERR_SSL_HOSTNAME = -50,
};

// The text of a transport code; "Unknown error" below -51.
const char* GetErrorString(int code);

class Channel {
public:
    // Per-chunk progress of a file transfer.
    class ProgressReporter {
    public:
        virtual ~ProgressReporter() = default;
        virtual void Report(uint64_t bytes) = 0;
        virtual uint64_t GetProgress() const { return m_total; }

    protected:
        uint64_t m_total = 0;
    };

    static constexpr unsigned kDefaultTimeout = 60;
    static constexpr size_t kFallbackChunk = 81920;

    // The size is ignored (callers pass 81920).
    explicit Channel(int size = 81920);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Adopts a connected descriptor; with `setup`, linger 1 s and non-blocking.
    virtual int Open(int fd, bool setup);
    virtual int Open(const char* path);
    // These two close a channel still open first (Close), whether or not the
    // new connection then succeeds.
    virtual int OpenDomain(const char* path, bool abstract);
    // TCP to an address literal; host names are never resolved.
    virtual int Open(const char* host, int port);
    virtual int Close(bool shutdown = true);
    virtual void SetTimeout(unsigned seconds);
    virtual void SetFlag(int* abort);
    virtual bool EnableHash(bool on, const std::string& name = "");
    virtual std::string GetHash();
    virtual void ResetHash();
    virtual int ConvertToSSLChannel(bool server);
    virtual int ReadByte(uint8_t& value);
    virtual int ReadInt16(uint16_t& value);
    virtual int ReadInt32(uint32_t& value);
    virtual int ReadInt64(uint64_t& value);
    virtual int WriteByte(uint8_t value);
    virtual int WriteInt16(uint16_t value);
    virtual int WriteInt32(uint32_t value);
    virtual int WriteInt64(uint64_t value);
    virtual int Read(char* buffer, size_t size);
    // All or nothing: 0 with got = size, or -2.
    virtual int Read(char* buffer, size_t size, size_t& got);
    virtual int Write(const char* buffer, size_t size);
    virtual int Sendfile(int fd, off_t offset, uint64_t length, ProgressReporter* reporter);
    virtual int SendfileSystem(int fd, off_t offset, uint64_t length, ProgressReporter* reporter);
    virtual int SendfileFallback(int fd, off_t offset, uint64_t length, ProgressReporter* reporter);
    virtual int Recvfile(int fd, off_t offset, uint64_t length, ProgressReporter* reporter, uint64_t& got);
    virtual int RecvfileSystem(int fd, off_t offset, uint64_t length, ProgressReporter* reporter, uint64_t& got);
    virtual int RecvfileFallback(int fd, off_t offset, uint64_t length, ProgressReporter* reporter);
    virtual int ClearRead() { return 0; }
    virtual int ClearWrite() { return 0; }
    // mode 0 flushes the write buffer (0 or -1); any other mode is -1.
    virtual int FlushWrite(int mode = 0);
    virtual int GetPeerInfo(std::string& address, int& port) const;
    virtual int GetPeerSSLSignature(std::string& out) const;
    virtual bool IsClosed() const { return m_bio == nullptr; }
    virtual uint64_t Convert(uint64_t value) const;
    virtual uint32_t Convert(uint32_t value) const;
    virtual uint16_t Convert(uint16_t value) const;
    virtual int CreateSocketAndConnectWithTimeout(const char* host, int port);

    // TLS settings and results.
    void SetAllowUntrust(bool allow) { m_allow_untrust = allow; }
    bool IsAllowingUntrust() const { return m_allow_untrust; }
    void SetSSLHostname(const std::string& name) { m_ssl_hostname = name; }
    std::string GetSSLHostname() const { return m_ssl_hostname; }
    void SetSSLSignature(const std::string& signature) { m_ssl_signature = signature; }
    std::string GetSubjectName() const { return m_subject_name; }
    bool IsSSL() const { return m_is_ssl; }
    SSL* GetSSL() const;
    kel::BufferedIOBase* CreateSSLSocket(bool server);
    // Virtual so that a server can present an identity of its own.
    virtual kel::BufferedIOBase* CreateSSLServer();
    kel::BufferedIOBase* CreateSSLClient(bool allow_untrust, const std::string& hostname, const std::string& signature);

    // Both 0 leaves the channel unlimited.
    void SetBandwidth(uint64_t read_bps, uint64_t write_bps);
    void DropBandwidthConfig();

    // Class-wide certificate, key and CA bundle paths of later upgrades; the
    // getters give the built-in default (under the root override) when unset.
    static void SetCERTPath(const std::string& path);
    static void SetPriKeyPath(const std::string& path);
    static void SetVerifyCAPath(const std::string& path);
    static std::string GetCERTPath();
    static std::string GetPriKeyPath();
    static std::string GetVerifyCAPath();

    // The older way of making a bare TLS connection from the class-wide
    // paths (the upgrade above does not use it). InitSSL makes a context and
    // a connection in accept (server) or connect state; a verifying client
    // loads the CA bundle and verifies its peer. 0 or -1 (nothing left made).
    static int InitSSL(ssl_st*& conn, ssl_ctx_st*& ctx, bool server, bool no_verify);
    static void DeinitSSL(ssl_st*& conn, ssl_ctx_st*& ctx, bool quiet);
    static int InstallCERT(ssl_ctx_st* ctx);
    static int InstallPriKey(ssl_ctx_st* ctx);
    static int InstallVerifyCA(ssl_ctx_st* ctx);

    int SetSocketSendBufferSize(int bytes);
    int GetSocketSendBufferSize();
    int SetSocketNoDelayedACK();
    int GetSocket(int& fd) const;
    int SetupTcpKeepAlive(int fd);
    void CreateBufferIO();
    // Close() when a socket or a layer is still there.
    void CloseBeforeReopen();

    unsigned GetTimeout() const { return m_timeout; }
    // The buffered layer in use (none when closed); for the TLS upgrade and tests.
    kel::BufferedIOBase* GetBufferedIO() const { return m_bio; }

protected:
    class ChannelBandwidthConfig : public kel::BandwidthConfig {
    public:
        ChannelBandwidthConfig(uint64_t read_bps, uint64_t write_bps) : m_read(read_bps), m_write(write_bps) {}
        uint64_t getReadBytesPerSecond() override { return m_read; }
        uint64_t getWriteBytesPerSecond() override { return m_write; }
        void returnReadSpeed() override {}
        void returnWriteSpeed() override {}

    private:
        uint64_t m_read;
        uint64_t m_write;
    };

public:
    class ChannelController : public kel::BandwidthController {
    public:
        bool abort() const override { return kel::IsFlagSet(m_abort); }
        void handleAfterWrite(size_t bytes) override;
        void handleAfterRead(size_t bytes) override;
        void SetFlag(int* abort) { m_abort = abort; }
        int* GetFlag() const { return m_abort; }
        void SetReporter(ProgressReporter* reporter) { m_reporter = reporter; }

    private:
        int* m_abort = nullptr;
        ProgressReporter* m_reporter = nullptr;
    };

protected:
    unsigned m_timeout = kDefaultTimeout;
    ChannelController* m_controller;
    ChannelBandwidthConfig* m_bw_config = nullptr;
    bool m_is_ssl = false;
    bool m_allow_untrust = false;
    std::string m_ssl_hostname;
    std::string m_ssl_signature;
    std::string m_subject_name;
    kel::BufferedIOBase* m_bio = nullptr;
    kel::Socket* m_socket = nullptr;
    HashHandler* m_hash = nullptr;

    static std::string m_cert_path;
    static std::string m_key_path;
    static std::string m_ca_path;
};
