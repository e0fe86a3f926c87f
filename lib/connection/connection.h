// Pooled NAS channels. A Connection is a handle on one account profile and
// one bounded pool of channel slots; copies share the pool, so every thread
// takes its own copy. The pool owns every channel; a slot lent with pop must
// be given back with push exactly once (ChannelStatGuard does it on every
// path), through a copy that still holds the pool.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "lib/channel/channel.h"
#include "lib/connection/connection-info.h"
#include "lib/channel/proxy/proxy-info.h"
#include "lib/wrapper/condition-variable-wrapper.h"
#include "lib/wrapper/mutex-lock-wrapper.h"

// The channel of a slot that has none: every operation fails.
class BadChannel : public Channel {
public:
    BadChannel() = default;
    ~BadChannel() override = default;

    static BadChannel& getInstance();

    int Open(int fd, bool setup) override;
    int Open(const char* path) override;
    int Open(const char* host, int port) override;
    void SetTimeout(unsigned seconds) override;
    void SetFlag(int* abort) override;
    int ConvertToSSLChannel(bool server) override;
    int ReadByte(uint8_t& value) override;
    int ReadInt16(uint16_t& value) override;
    int ReadInt32(uint32_t& value) override;
    int ReadInt64(uint64_t& value) override;
    int WriteByte(uint8_t value) override;
    int WriteInt16(uint16_t value) override;
    int WriteInt32(uint32_t value) override;
    int WriteInt64(uint64_t value) override;
    int Read(char* buffer, size_t size) override;
    int Read(char* buffer, size_t size, size_t& got) override;
    int Write(const char* buffer, size_t size) override;
    int ClearRead() override;
    int ClearWrite() override;
    int FlushWrite(int mode = 0) override;
    int GetPeerInfo(std::string& address, int& port) const override;
    bool IsClosed() const override;
};

class Connection {
public:
    static constexpr uint32_t kExpired = 0xFFFFFFFFu;
    static constexpr uint32_t kConnectedSeconds = 31536000u;  // one year

    // One pool slot: a channel and the record it was opened for.
    class ChannelStat {
    public:
        ChannelStat() = default;
        ChannelStat(const ChannelStat&) = default;
        ChannelStat& operator=(const ChannelStat&) = default;

        // The slot's channel, or the process-wide BadChannel when it has none.
        Channel* getChannel() const;
        bool hasChannel() const { return m_channel != nullptr; }
        // Close, then TCP to the record's server_ip:server_port; -3 without a channel.
        int reopenChannel();
        void setExpired();
        void setConnected();
        // n > 0 keeps the channel n seconds; 0 closes it.
        void setAliveInterval(uint32_t seconds);
        bool isExpired() const;

        uint32_t getExpiry() const { return m_expiry; }
        void setExpiry(uint32_t expiry) { m_expiry = expiry; }
        uint32_t getChangeId() const { return m_change_id; }
        const ConnectionInfo& getConnectionInfo() const { return m_connection_info; }
        const ProxyInfo& getProxyInfo() const { return m_proxy_info; }

        // Reversed by expiry: the idle queue's top is the soonest to expire.
        bool operator<(const ChannelStat& other) const { return m_expiry > other.m_expiry; }

    private:
        friend class ChannelPool;
        friend class Connection;

        ConnectionInfo m_connection_info;
        ProxyInfo m_proxy_info;
        uint32_t m_expiry = kExpired;
        Channel* m_channel = nullptr;  // owned by the pool
        uint32_t m_change_id = 0;
    };

    // A bounded pool of slots with a blocking pop.
    class ChannelPool {
    public:
        explicit ChannelPool(uint64_t capacity);
        ~ChannelPool();
        ChannelPool(const ChannelPool&) = delete;
        ChannelPool& operator=(const ChannelPool&) = delete;

        // Waits until every lent slot is back, then replaces all slots by n new ones.
        void reset(uint64_t capacity);
        ChannelStat pop(const ConnectionInfo& info, const ProxyInfo& proxy, uint32_t change_id);
        void push(Channel* channel, uint32_t expiry);
        int update(Channel* channel, uint32_t expiry);
        int disconnectAll();
        bool isConnected();

        // For tests and diagnostics.
        size_t idleCount();
        size_t lentCount();

    private:
        static bool isLive(uint32_t expiry);

        MutexLockWrapper m_lock;
        ConditionVariableWrapper m_slot_returned;
        ConditionVariableWrapper m_reset_done;
        bool m_resetting = false;
        uint64_t m_capacity = 0;
        std::priority_queue<ChannelStat> m_idle;
        std::list<ChannelStat> m_lent;
    };

    Connection();
    Connection(const ConnectionInfo& info, const ProxyInfo& proxy, bool encrypted, uint64_t capacity);
    Connection(const Connection&) = default;
    Connection& operator=(const Connection&) = default;
    ~Connection() = default;

    void clear();
    ChannelStat pop();
    void push(const ChannelStat& slot);
    void update(const ChannelStat& slot);

    bool isEncrypted() const { return m_encrypted; }
    uint32_t getChangeId() const { return m_change_id; }
    const ConnectionInfo& getConnectionInfo() const { return m_connection_info; }
    const ProxyInfo& getProxyInfo() const { return m_proxy_info; }
    const ConnectionInfo& getCurrentConnectionInfo() const { return m_current_connection_info; }
    const ProxyInfo& getCurrentProxyInfo() const { return m_current_proxy_info; }
    void setCurrentConnectionInfo(const ConnectionInfo& info) { m_current_connection_info = info; }
    void setCurrentProxyInfo(const ProxyInfo& proxy) { m_current_proxy_info = proxy; }
    bool isConnected() const;
    bool hasPool() const { return m_pool != nullptr; }
    // The shared pool, for tests and diagnostics; null without one.
    ChannelPool* getPool() const { return m_pool.get(); }

private:
    std::shared_ptr<ChannelPool> m_pool;
    bool m_encrypted = false;
    ConnectionInfo m_connection_info;
    ProxyInfo m_proxy_info;
    ConnectionInfo m_current_connection_info;
    ProxyInfo m_current_proxy_info;
    uint32_t m_change_id = 0;
};

// Gives a lent slot back to its pool when it goes out of scope, so that no
// path (early return, failure) loses a slot. The holder sets the slot's
// expiry (setExpired, setAliveInterval) before the guard releases it.
class ChannelStatGuard {
public:
    ChannelStatGuard(Connection& connection, Connection::ChannelStat& slot) : m_connection(connection), m_slot(slot) {}
    ~ChannelStatGuard() { release(); }
    ChannelStatGuard(const ChannelStatGuard&) = delete;
    ChannelStatGuard& operator=(const ChannelStatGuard&) = delete;

    // Pushes the slot back now; later calls do nothing.
    void release() {
        if (m_armed) {
            m_armed = false;
            m_connection.push(m_slot);
        }
    }
    // The slot was given back some other way.
    void dismiss() { m_armed = false; }

private:
    Connection& m_connection;
    Connection::ChannelStat& m_slot;
    bool m_armed = true;
};
