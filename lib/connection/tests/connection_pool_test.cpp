/*
 * Checks how a bounded pool lends channels to threads, makes them wait when none is idle and takes
 * them back, and how the connection manager replaces its pools when the account changes. A slot
 * pairs a channel with an expiry time: pop lends one, and push returns the channel with the expiry
 * it carries from then on. A slot that stays lent holds up reset and leaves fewer for other
 * threads. Copies of a connection share one pool, so each thread can work on its own copy. To test
 * blocking, a thread publishes its id and the test waits until that thread is seen blocked.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "core/lib/log/logger.h"
#include "lib/connection/connection-manager.h"
#include "lib/connection/connection.h"
#include "testbed/support/log-capture.h"
#include "testbed/support/loopback.h"
#include "testbed/support/wait.h"

namespace {

using Slot = Connection::ChannelStat;
using Pool = Connection::ChannelPool;

// Whole seconds in 32 bits, the same unit as the expiry times. The clock may tick between a call
// and its check, so the comparisons below leave some slack.
uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

TEST(ChannelPoolTest, PopHandsOutSoonestExpiryFirst) {
    struct Case {
        const char* name;
        std::vector<int64_t> offsets;  // expiry relative to now; INT64_MIN = expired marker
        size_t expected_index;
        bool expected_expired;
    };
    // Offsets may be negative, as -5 is for a keep-alive that has just passed, so the marker has
    // to be a value no real offset takes.
    const int64_t kMark = INT64_MIN;
    // The order under test is by time, with never-connected slots last. In the second case the
    // expiries are now+30, the marker and now-5, so index 2 comes out first and is already
    // expired.
    const std::vector<Case> cases = {
        {"live soonest before far and expired", {kMark, 30, 31536000}, 1, false},
        {"passed keep-alive comes first", {30, kMark, -5}, 2, true},
        {"only never-connected", {kMark, kMark}, 0, true},
        {"two live, soonest", {600, 60, 31536000}, 1, false},
    };
    for (const Case& c : cases) {
        Pool pool(c.offsets.size());
        std::vector<Slot> slots;
        // All slots are taken before the first is pushed back. Popping and pushing in turn could
        // hand out the same channel twice and leave others without their planned expiry.
        for (size_t i = 0; i < c.offsets.size(); ++i)
            slots.push_back(pool.pop({}, {}, 0));
        std::vector<uint32_t> expiries;
        for (size_t i = 0; i < slots.size(); ++i) {
            uint32_t e = c.offsets[i] == kMark ? Connection::kExpired : static_cast<uint32_t>(Now() + c.offsets[i]);
            expiries.push_back(e);
            pool.push(slots[i].getChannel(), e);
        }
        Slot first = pool.pop({}, {}, 0);
        // When all slots carry the marker they are equal, so only the expiry is checked and not
        // which channel came out.
        if (c.offsets[c.expected_index] == kMark) {
            EXPECT_EQ(first.getExpiry(), Connection::kExpired) << c.name;
        } else {
            EXPECT_EQ(first.getChannel(), slots[c.expected_index].getChannel()) << c.name;
            EXPECT_EQ(first.getExpiry(), expiries[c.expected_index]) << c.name;
        }
        EXPECT_EQ(first.isExpired(), c.expected_expired) << c.name;
        pool.push(first.getChannel(), first.getExpiry());
    }
}

TEST(ChannelPoolTest, SixthPopWaitsForTheSlotPushedBack) {
    Connection conn(ConnectionInfo(), ProxyInfo(), false, 5);
    std::vector<Slot> lent;
    for (int i = 0; i < 5; ++i)
        lent.push_back(conn.pop());
    EXPECT_EQ(conn.getPool()->idleCount(), 0u);
    EXPECT_EQ(conn.getPool()->lentCount(), 5u);

    std::promise<Slot> got;
    std::atomic<pid_t> tid{0};
    auto waiter = std::thread([&, copy = conn]() mutable {
        // The id is stored before pop, because after that the thread is blocked and could no
        // longer report it.
        tid = testbed::currentThreadId();
        got.set_value(copy.pop());
    });
    auto future = got.get_future();
    ASSERT_TRUE(testbed::waitUntil([&] { return tid.load() != 0; }));
    ASSERT_TRUE(testbed::waitUntilBlocked(tid.load()));
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // This is the only idle channel at this point, so the waiter must receive exactly this one.
    conn.push(lent[2]);
    Slot sixth = future.get();
    waiter.join();
    EXPECT_EQ(sixth.getChannel(), lent[2].getChannel());
    // Index 2 is left out because that channel is now lent as sixth and goes back below. Four here
    // and that one make five.
    for (int i : {0, 1, 3, 4})
        conn.push(lent[i]);
    conn.push(sixth);
    EXPECT_EQ(conn.getPool()->idleCount(), 5u);
    EXPECT_EQ(conn.getPool()->lentCount(), 0u);
}

TEST(ChannelPoolTest, PushOfUnknownChannelIsIgnored) {
    Pool pool(2);
    Slot a = pool.pop({}, {}, 0);
    Channel stranger;
    // A channel the pool doesn't own must change neither count: of two slots, one stays lent and
    // one idle.
    pool.push(&stranger, 0);
    EXPECT_EQ(pool.lentCount(), 1u);
    EXPECT_EQ(pool.idleCount(), 1u);
    pool.push(a.getChannel(), Connection::kExpired);
    EXPECT_EQ(pool.lentCount(), 0u);
}

TEST(ChannelPoolTest, ManyThreadsShareABoundedPool) {
    Connection conn(ConnectionInfo(), ProxyInfo(), true, 3);
    std::atomic<int> in_use{0};
    std::atomic<int> max_in_use{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 20; ++t) {
        // Twenty threads compete for three slots, each through its own copy of the connection, and
        // all the copies lead to the same pool.
        threads.emplace_back([&, copy = conn]() mutable {
            for (int i = 0; i < 200; ++i) {
                Slot slot = copy.pop();
                // The guard gives the slot back when the loop body ends, which is after in_use has
                // been lowered. The counter therefore can't exceed the number of slots really
                // lent, and a maximum above 3 would mean the pool lent too many.
                ChannelStatGuard guard(copy, slot);
                int now = ++in_use;
                int seen = max_in_use.load();
                // Raises the maximum only while this thread's value is larger. A failed exchange
                // reloads seen with the current maximum, so a higher value from another thread
                // isn't overwritten.
                while (now > seen && !max_in_use.compare_exchange_weak(seen, now)) {}
                // The interval runs through 0 to 6. Zero expires the slot and the others keep it
                // alive, so the pool receives both sorts while under load.
                slot.setAliveInterval(i % 7);
                --in_use;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_LE(max_in_use.load(), 3);
    EXPECT_GE(max_in_use.load(), 1);
    EXPECT_EQ(conn.getPool()->idleCount(), 3u);
    EXPECT_EQ(conn.getPool()->lentCount(), 0u);
}

TEST(ChannelPoolTest, ResetWaitsForLentSlots) {
    Pool pool(3);
    Slot a = pool.pop({}, {}, 0);
    Slot b = pool.pop({}, {}, 0);
    std::atomic<pid_t> tid{0};
    auto done = std::async(std::launch::async, [&] {
        tid = testbed::currentThreadId();
        pool.reset(2);
    });
    ASSERT_TRUE(testbed::waitUntil([&] { return tid.load() != 0; }));
    ASSERT_TRUE(testbed::waitUntilBlocked(tid.load()));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // One of the two lent slots is back, which must not be enough: reset has to go on waiting for
    // the other.
    pool.push(a.getChannel(), Connection::kExpired);
    ASSERT_TRUE(testbed::waitUntilBlocked(tid.load()));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // This slot goes back with a live expiry. The slot popped after the reset is expired
    // nonetheless, which shows that the old slots were replaced and not kept.
    pool.push(b.getChannel(), Now() + 100);
    done.get();
    EXPECT_EQ(pool.idleCount(), 2u);
    Slot fresh = pool.pop({}, {}, 0);
    EXPECT_EQ(fresh.getExpiry(), Connection::kExpired) << "reset gives new slots";
    pool.push(fresh.getChannel(), Connection::kExpired);
}

TEST(ChannelPoolTest, DroppingAPoolWithALostSlotDoesNotHang) {
    // Unlike reset, destroying the pool must not wait for lent slots. It runs in another thread so
    // that the wait can be given a limit of ten seconds.
    auto done = std::async(std::launch::async, [] {
        Connection conn(ConnectionInfo(), ProxyInfo(), false, 2);
        Slot lost = conn.pop();
        (void)lost;  // never pushed back
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ChannelStatTest, AliveIntervalAndExpiry) {
    // A real listening port, so that reopenChannel has something to connect to.
    testbed::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = listener.port();
    Pool pool(1);
    Slot slot = pool.pop(info, {}, 0);
    ASSERT_TRUE(slot.hasChannel());
    EXPECT_TRUE(slot.isExpired());
    ASSERT_EQ(slot.reopenChannel(), 0);
    EXPECT_FALSE(slot.getChannel()->IsClosed());
    // Opening the channel and marking it connected are separate steps. The mark is what sets the
    // expiry kConnectedSeconds ahead.
    slot.setConnected();
    EXPECT_FALSE(slot.isExpired());
    EXPECT_GE(slot.getExpiry(), Now() + Connection::kConnectedSeconds - 2);

    slot.setAliveInterval(7);
    EXPECT_FALSE(slot.isExpired());
    EXPECT_LE(slot.getExpiry(), Now() + 7);
    // If the interval is set at second 100, the expiry is 107. A check made at 101 compares it
    // with 107 and still passes.
    EXPECT_GE(slot.getExpiry(), Now() + 6);
    EXPECT_FALSE(slot.getChannel()->IsClosed());

    // An interval of zero ends reuse at once: the channel is closed and the expiry returns to the
    // marker of a slot that never connected.
    slot.setAliveInterval(0);
    EXPECT_TRUE(slot.isExpired());
    EXPECT_EQ(slot.getExpiry(), Connection::kExpired);
    EXPECT_TRUE(slot.getChannel()->IsClosed());
    pool.push(slot.getChannel(), slot.getExpiry());
}

TEST(ChannelStatTest, ReopenChecksThePort) {
    // The first two values lie just outside 1 to 65535. Ports are 16 bits wide on the wire, so
    // 70000 would be cut to 4464 and reach a different port if it weren't rejected first.
    for (uint32_t port : {0u, 65536u, 70000u}) {
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = port;
        Pool pool(1);
        Slot slot = pool.pop(info, {}, 0);
        EXPECT_EQ(slot.reopenChannel(), -4) << port;
        pool.push(slot.getChannel(), Connection::kExpired);
    }
    Slot empty;
    // A slot without a channel has its own code, so callers can tell it from a bad port.
    EXPECT_EQ(empty.reopenChannel(), -3);
}

class BadChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_log.ok()); }
    testbed::LogCapture m_log{"connection=7\n"};
};

TEST_F(BadChannelTest, SlotWithoutPoolFailsEveryOperation) {
    Connection none;
    EXPECT_FALSE(none.hasPool());
    Slot slot = none.pop();
    EXPECT_FALSE(slot.hasChannel());
    EXPECT_TRUE(slot.isExpired());
    Channel* channel = slot.getChannel();
    EXPECT_EQ(channel, &BadChannel::getInstance());
    EXPECT_EQ(channel->Write("x", 1), -2);
    EXPECT_EQ(m_log.count("bad function in use"), 1u);
    uint32_t v = 0;
    EXPECT_EQ(channel->ReadInt32(v), -2);
    EXPECT_EQ(channel->Open("127.0.0.1", 1), -2);
    EXPECT_EQ(channel->ConvertToSSLChannel(false), -3);
    std::string addr;
    int port = 0;
    EXPECT_EQ(channel->GetPeerInfo(addr, port), -3);
    EXPECT_TRUE(channel->IsClosed());
    channel->SetTimeout(5);
    channel->SetFlag(nullptr);
    EXPECT_EQ(channel->ClearRead(), 0);
    // Five matches the calls that return a negative code: Write, ReadInt32, Open,
    // ConvertToSSLChannel and GetPeerInfo. The remaining calls are harmless on a closed channel
    // and log nothing at this level.
    EXPECT_EQ(m_log.count("[CRIT] connection.cpp ("), 5u) << m_log.text();
    none.push(slot);  // ignored: no pool
}

TEST(ConnectionManagerTest, NewAccountGivesFreshPoolsAndOldCopiesKeepTheirs) {
    ConnectionManager& mgr = ConnectionManager::getInstance();
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = 5510;
    info.username = "admin";
    mgr.setConnectionInfo(info, ProxyInfo());
    Connection before = mgr.getEncryptedConnection();
    Connection plain = mgr.getPlaintextConnection();
    ASSERT_TRUE(before.hasPool());
    EXPECT_TRUE(before.isEncrypted());
    EXPECT_FALSE(plain.isEncrypted());
    EXPECT_EQ(plain.getPool()->idleCount(), ConnectionManager::kPlaintextChannels);
    EXPECT_EQ(before.getPool()->idleCount(), ConnectionManager::kEncryptedChannels);
    EXPECT_EQ(before.getPool(), mgr.getEncryptedConnection().getPool()) << "copies share the pool";

    // This slot stays lent across the account change, so the old pool has to outlive its
    // replacement in the manager and still take the slot back.
    Slot held = before.pop();
    info.username = "other";
    mgr.setConnectionInfo(info, ProxyInfo());
    Connection after = mgr.getEncryptedConnection();
    EXPECT_NE(after.getPool(), before.getPool());
    EXPECT_EQ(before.getPool()->lentCount(), 1u);
    before.push(held);
    EXPECT_EQ(before.getPool()->lentCount(), 0u);

    ConnectionInfo out;
    ProxyInfo proxy;
    EXPECT_EQ(mgr.getConnectionInfo(out, proxy), 0);
    EXPECT_EQ(out.username, "other");

    // Clearing affects only connections fetched afterwards. They have no pool, and their pop
    // returns a slot without a channel instead of waiting.
    mgr.clearConnectionInfo();
    Connection cleared = mgr.getEncryptedConnection();
    EXPECT_FALSE(cleared.hasPool());
    EXPECT_FALSE(cleared.pop().hasChannel());
    Slot from_after = after.pop();
    EXPECT_TRUE(from_after.hasChannel()) << "a copy taken before the clear keeps its pool";
    after.push(from_after);
}

}  // namespace
