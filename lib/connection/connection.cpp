/*
 * Lends channels to callers from a pool of fixed size and takes them back. Copies of a Connection
 * share one pool: pop hands out a slot, the holder works on its channel, and push returns it with
 * a new expiry time. The pool builds a channel when an empty slot is lent but does not open it;
 * reopenChannel does that. One mutex guards the idle and lent slots, and two conditions wake
 * threads that wait for a slot or for the end of a reset. A slot without a channel answers through
 * BadChannel, so its holder gets error codes instead of a null pointer.
 */
#include "lib/connection/connection.h"

#include <ctime>

#include "core/lib/log/logger.h"
#include "lib/channel/proxy/proxy_channel.h"

namespace {

constexpr const char* kComponent = "connection";

uint32_t NowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// The line number comes from the caller, so the log points at the BadChannel method that was used.
void LogBadFunction(int line) { TARV_LOG_LINE(line, CRIT, kComponent, "bad function in use"); }

// Null is accepted because a slot that was never lent has no channel yet.
void CloseAndDelete(Channel* channel) {
    if (channel != nullptr) {
        channel->Close(true);
        delete channel;
    }
}

}  // namespace

// ---- BadChannel ---------------------------------------------------------

BadChannel& BadChannel::getInstance() {
    // One object serves all slots without a channel. Their own pointer stays null, so
    // CloseAndDelete never reaches this object.
    static BadChannel instance;
    return instance;
}

int BadChannel::Open(int, bool) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::Open(const char*) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::Open(const char*, int) {
    LogBadFunction(__LINE__);
    return -2;
}
void BadChannel::SetTimeout(unsigned) {}
void BadChannel::SetFlag(int*) {}
int BadChannel::ConvertToSSLChannel(bool) {
    LogBadFunction(__LINE__);
    return -3;
}
int BadChannel::ReadByte(uint8_t&) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::ReadInt16(uint16_t&) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::ReadInt32(uint32_t&) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::ReadInt64(uint64_t&) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::WriteByte(uint8_t) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::WriteInt16(uint16_t) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::WriteInt32(uint32_t) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::WriteInt64(uint64_t) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::Read(char*, size_t) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::Read(char*, size_t, size_t& got) {
    // The count is cleared so that a caller does not take an old value for bytes read.
    got = 0;
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::Write(const char*, size_t) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::ClearRead() { return 0; }
int BadChannel::ClearWrite() { return 0; }
int BadChannel::FlushWrite(int) {
    LogBadFunction(__LINE__);
    return -2;
}
int BadChannel::GetPeerInfo(std::string&, int&) const {
    LogBadFunction(__LINE__);
    return -3;
}
bool BadChannel::IsClosed() const { return true; }

// ---- ChannelStat --------------------------------------------------------

Channel* Connection::ChannelStat::getChannel() const {
    if (m_channel == nullptr) {
        return &BadChannel::getInstance();
    }
    return m_channel;
}

int Connection::ChannelStat::reopenChannel() {
    if (m_channel == nullptr) {
        return -3;
    }
    // Closing comes before the port check, so after -4 the channel is closed and no longer tied to
    // its old peer. Port 0 and port 70000 are both refused.
    m_channel->Close(true);
    if (m_connection_info.server_port == 0 || m_connection_info.server_port > 65535) {
        TARV_LOG(ERROR, kComponent, "invalid port %u", m_connection_info.server_port);
        return -4;
    }
    return m_channel->Open(m_connection_info.server_ip.c_str(), static_cast<int>(m_connection_info.server_port));
}

// The channel is closed but kept, so reopenChannel can connect the same object again.
void Connection::ChannelStat::setExpired() {
    m_expiry = kExpired;
    if (m_channel != nullptr) {
        m_channel->Close(true);
    }
}

// This changes only the holder's copy of the slot; the pool learns the new time through update or
// push.
void Connection::ChannelStat::setConnected() { m_expiry = NowSeconds() + kConnectedSeconds; }

void Connection::ChannelStat::setAliveInterval(uint32_t seconds) {
    if (seconds == 0) {
        setExpired();
        return;
    }
    m_expiry = NowSeconds() + seconds;
}

// The last second still counts: with an expiry of 100, the slot is live at 100 and expired at 101.
// isLive applies the same rule, so the two must change together.
bool Connection::ChannelStat::isExpired() const { return m_expiry == kExpired || m_expiry < NowSeconds(); }

// ---- ChannelPool --------------------------------------------------------

Connection::ChannelPool::ChannelPool(uint64_t capacity) { reset(capacity); }

Connection::ChannelPool::~ChannelPool() {
    // No Connection refers to the pool any more, so a slot still lent can
    // never come back: waiting for it would hang for ever.
    m_lock.Lock();
    while (!m_idle.empty()) {
        CloseAndDelete(m_idle.top().m_channel);
        m_idle.pop();
    }
    for (ChannelStat& slot : m_lent) {
        TARV_LOG(ERROR, kComponent, "channel %p was never returned to its pool", static_cast<void*>(slot.m_channel));
        CloseAndDelete(slot.m_channel);
    }
    m_lent.clear();
    m_capacity = 0;
    m_lock.UnLock();
}

void Connection::ChannelPool::reset(uint64_t capacity) {
    TARV_LOG(DEBUG, kComponent, "reset channel pool with capacity %d", static_cast<int>(capacity));
    m_lock.Lock();
    // From here on pop lends nothing, so returned slots stay idle until their number reaches the
    // old capacity. With 5 slots and 2 lent, this waits for two pushes. A thread that calls reset
    // while holding a slot would wait for itself.
    m_resetting = true;
    while (m_idle.size() != m_capacity) {
        m_slot_returned.Wait(m_lock);
    }
    while (!m_idle.empty()) {
        CloseAndDelete(m_idle.top().m_channel);
        m_idle.pop();
    }
    m_capacity = capacity;
    for (uint64_t i = 0; i < capacity; ++i) {
        m_idle.push(ChannelStat());
    }
    // The woken threads cannot go on until the mutex is released below, and by then m_resetting is
    // false.
    m_slot_returned.Broadcast();
    m_reset_done.Broadcast();
    m_resetting = false;
    m_lock.UnLock();
}

Connection::ChannelStat Connection::ChannelPool::pop(const ConnectionInfo& info, const ProxyInfo& proxy,
                                                     uint32_t change_id) {
    m_lock.Lock();
    // Both waits lead back to the top, because another thread may have taken the slot or started a
    // reset before this one runs again.
    for (;;) {
        if (m_resetting) {
            m_reset_done.Wait(m_lock);
        } else if (m_idle.empty()) {
            m_slot_returned.Wait(m_lock);
        } else {
            break;
        }
    }
    ChannelStat slot = m_idle.top();
    m_idle.pop();
    // A channel built under another change id belongs to older connection details. A slot filled
    // under id 0 and lent under id 1 gets a new channel; under the same id it keeps the one it
    // has.
    if (slot.m_channel != nullptr && slot.m_change_id != change_id) {
        TARV_LOG(INFO, kComponent, "Connection info changed, construct a new channel.");
        CloseAndDelete(slot.m_channel);
        slot.m_channel = nullptr;
        slot.m_expiry = kExpired;
    }
    if (slot.m_channel == nullptr) {
        slot.m_connection_info = info;
        slot.m_proxy_info = proxy;
        if (proxy.enabled) {
            slot.m_channel = new ProxyChannel(proxy);
        } else {
            slot.m_channel = new Channel(81920);
        }
        slot.m_change_id = change_id;
    }
    // The lent list holds its own copy, found again by its channel pointer, so the channel must
    // exist before the slot is recorded.
    m_lent.push_back(slot);
    m_lock.UnLock();
    return slot;
}

void Connection::ChannelPool::push(Channel* channel, uint32_t expiry) {
    m_lock.Lock();
    // A channel that is not on the lent list is ignored, so the pool cannot grow past its
    // capacity. The pool's own copy goes back to idle, and only the expiry is taken from the
    // caller.
    for (auto it = m_lent.begin(); it != m_lent.end(); ++it) {
        if (it->m_channel == channel) {
            ChannelStat slot = *it;
            m_lent.erase(it);
            slot.m_expiry = expiry;
            m_idle.push(slot);
            // Every waiter re-checks its own condition: a pop and a reset may both wait.
            m_slot_returned.Broadcast();
            break;
        }
    }
    m_lock.UnLock();
}

int Connection::ChannelPool::update(Channel* channel, uint32_t expiry) {
    m_lock.Lock();
    for (ChannelStat& slot : m_lent) {
        if (slot.m_channel == channel) {
            slot.m_expiry = expiry;
            break;
        }
    }
    m_lock.UnLock();
    return 0;
}

int Connection::ChannelPool::disconnectAll() {
    m_lock.Lock();
    // Lent channels are left to their holders. The idle slots are replaced one for one with empty
    // ones, because reset waits until the idle count equals the capacity.
    size_t count = m_idle.size();
    while (!m_idle.empty()) {
        CloseAndDelete(m_idle.top().m_channel);
        m_idle.pop();
    }
    for (size_t i = 0; i < count; ++i) {
        m_idle.push(ChannelStat());
    }
    m_lock.UnLock();
    return 0;
}

bool Connection::ChannelPool::isLive(uint32_t expiry) { return expiry != kExpired && expiry >= NowSeconds(); }

bool Connection::ChannelPool::isConnected() {
    m_lock.Lock();
    bool live = !m_idle.empty() && isLive(m_idle.top().m_expiry);
    // A lent slot counts with the expiry last passed to update, or else the one it had when it was
    // lent.
    for (const ChannelStat& slot : m_lent) {
        live = live || isLive(slot.m_expiry);
    }
    m_lock.UnLock();
    return live;
}

size_t Connection::ChannelPool::idleCount() {
    m_lock.Lock();
    size_t n = m_idle.size();
    m_lock.UnLock();
    return n;
}

size_t Connection::ChannelPool::lentCount() {
    m_lock.Lock();
    size_t n = m_lent.size();
    m_lock.UnLock();
    return n;
}

// ---- Connection ---------------------------------------------------------

Connection::Connection() { clear(); }

// The pool starts with empty slots, so nothing is connected here. pop uses the current copies of
// the account and proxy when it fills a slot.
Connection::Connection(const ConnectionInfo& info, const ProxyInfo& proxy, bool encrypted, uint64_t capacity)
    : m_pool(std::make_shared<ChannelPool>(capacity)),
      m_encrypted(encrypted),
      m_connection_info(info),
      m_proxy_info(proxy),
      m_current_connection_info(info),
      m_current_proxy_info(proxy),
      m_change_id(0) {}

void Connection::clear() {
    // This drops only this object's share; the pool is destroyed when its last Connection lets go.
    m_pool.reset();
    m_connection_info = ConnectionInfo();
    m_proxy_info = ProxyInfo();
    m_change_id = 0;
    m_encrypted = false;
}

Connection::ChannelStat Connection::pop() {
    // Without a pool the caller still gets a slot, and the failure shows when its channel is used.
    if (!m_pool) {
        return ChannelStat();
    }
    return m_pool->pop(m_current_connection_info, m_current_proxy_info, m_change_id);
}

void Connection::push(const ChannelStat& slot) {
    // A slot from a Connection without a pool has no channel, so there is nothing to return.
    if (m_pool && slot.m_channel != nullptr) {
        m_pool->push(slot.m_channel, slot.m_expiry);
    }
}

void Connection::update(const ChannelStat& slot) {
    if (m_pool && slot.m_channel != nullptr) {
        m_pool->update(slot.m_channel, slot.m_expiry);
    }
}

bool Connection::isConnected() const { return m_pool ? m_pool->isConnected() : false; }
