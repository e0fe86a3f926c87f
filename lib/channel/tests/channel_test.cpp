/*
 * Runs Channel against real descriptors: socket pairs, loopback TCP connections, a pipe and files
 * on disk. The ChannelPair fixture puts the channel on one end of a socket pair and lets the test
 * drive the other end with plain read and write, so the bytes that cross can be compared directly.
 * Channel buffers what it writes, so a test flushes before it looks for the bytes at the peer.
 * Helper threads play the peer or a watchdog where the call under test could block. Failures are
 * judged by the returned code and, where several causes share a code, by the error kept in the
 * buffered layer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "lib/channel/channel.h"
#include "testbed/support/loopback.h"
#include "testbed/support/small-volume.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

class ChannelPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(ch.Open(fds[0], true), 0);
    }
    void TearDown() override {
        ch.Close(true);
        if (fds[1] >= 0) close(fds[1]);
    }
    // Returns fewer than n bytes if the stream ends or fails first, so a comparison fails. While
    // the peer stays open it blocks until n bytes arrive. The read size is capped at what is still
    // missing, so later bytes stay in the socket for the next check.
    std::string PeerReadAll(size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            ssize_t r = read(fds[1], buf, std::min(sizeof(buf), n - out.size()));
            if (r <= 0) break;
            out.append(buf, r);
        }
        return out;
    }
    // ch owns fds[0] once SetUp has opened it. fds[1] stays with the fixture, and -1 means the
    // test has closed it already, so TearDown must not close that number again.
    int fds[2] = {-1, -1};
    Channel ch;
};

TEST_F(ChannelPair, OpenTwiceFailsAndReopenAfterClose) {
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    // A refused second open leaves both sides as they were: the channel stays open, and other[0]
    // is still usable for the open after Close.
    EXPECT_EQ(ch.Open(other[0], true), CHANNEL_ERR_INVALID);
    EXPECT_FALSE(ch.IsClosed());
    ch.Close(true);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(ch.Open(other[0], true), 0);
    ASSERT_EQ(ch.WriteByte(9), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    char c = 0;
    EXPECT_EQ(read(other[1], &c, 1), 1);
    EXPECT_EQ(c, 9);
    close(other[1]);
}

// Opening a channel that is still open by path or by address closes it
// first, layer and all: what it still buffered reaches the old peer, and a
// failed open leaves it closed, not on a layer over a closed descriptor.
struct ReopenRow {
    const char* name;
    bool domain;
    bool listening;
};

// Each row leaves one unsent byte in the open channel and then opens it again, by path or by
// address, with and without a listener there.
TEST(ChannelReopenTest, OpenByPathOrAddressClosesTheOpenChannelFirst) {
    const ReopenRow rows[] = {
        {"path, nobody listens", true, false},
        {"path, listening", true, true},
        {"address, nobody listens", false, false},
        {"address, listening", false, true},
    };
    for (const ReopenRow& row : rows) {
        SCOPED_TRACE(row.name);
        int old[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, old), 0);
        Channel ch;
        ASSERT_EQ(ch.Open(old[0], true), 0);
        ASSERT_EQ(ch.WriteByte(5), 0);  // buffered, not yet sent

        testbed::TempRoot dir("reopen");
        const std::string path = dir.file("sock");
        int unixListener = -1;
        testbed::LoopbackListener tcpListener;
        if (row.domain && row.listening) {
            unixListener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            ASSERT_EQ(bind(unixListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            ASSERT_EQ(listen(unixListener, 1), 0);
        }
        const int port = row.listening ? tcpListener.port() : testbed::unusedPort();
        // The TCP listener is created in every row, so a row that needs nobody listening has to
        // close it.
        if (!row.listening) tcpListener.close();

        const int rc = row.domain ? ch.OpenDomain(path.c_str(), false) : ch.Open("127.0.0.1", port);
        char got[2] = {0, 0};
        // Two bytes are asked for and one arrives, so the buffered byte was sent exactly once. The
        // next read returns 0, which shows that the old descriptor was closed as well as flushed.
        EXPECT_EQ(read(old[1], got, 2), 1);
        EXPECT_EQ(got[0], 5);
        EXPECT_EQ(read(old[1], got, 1), 0);  // and then the end
        close(old[1]);
        if (!row.listening) {
            EXPECT_EQ(rc, CHANNEL_ERR_IO);
            EXPECT_TRUE(ch.IsClosed());
            EXPECT_EQ(ch.GetBufferedIO(), nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        const int peer = row.domain ? accept(unixListener, nullptr, nullptr) : tcpListener.accept();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(ch.WriteByte(9), 0);
        ASSERT_EQ(ch.FlushWrite(0), 0);
        EXPECT_EQ(read(peer, got, 1), 1);
        EXPECT_EQ(got[0], 9);
        ch.Close(true);
        close(peer);
        if (unixListener >= 0) close(unixListener);
    }
}

TEST_F(ChannelPair, BigEndianIntegers) {
    // The most significant byte comes first: 00 00 01 02 is 1 * 256 + 2 = 258. The length is given
    // explicitly because the text starts with zero bytes.
    ASSERT_EQ(write(fds[1], "\x00\x00\x01\x02", 4), 4);
    uint32_t v = 0;
    EXPECT_EQ(ch.ReadInt32(v), 0);
    EXPECT_EQ(v, 258u);
    ASSERT_EQ(ch.WriteInt16(258), 0);
    ASSERT_EQ(ch.WriteInt64(0x0102030405060708ull), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    // Two bytes of the 16-bit 258 are followed by eight of the 64-bit value, with no padding or
    // length between them.
    EXPECT_EQ(PeerReadAll(10), std::string("\x01\x02\x01\x02\x03\x04\x05\x06\x07\x08", 10));
}

TEST_F(ChannelPair, FlushModeOtherThanZeroSendsNothing) {
    ASSERT_EQ(ch.Write("abc", 3), 0);
    EXPECT_EQ(ch.FlushWrite(1), -1);
    char buf[4];
    // Nothing is expected here, so a blocking recv would hang; MSG_DONTWAIT makes an empty socket
    // return -1 at once.
    EXPECT_EQ(recv(fds[1], buf, 4, MSG_DONTWAIT), -1);
}

TEST_F(ChannelPair, ShortReadFailsAndStaysFailed) {
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    close(fds[1]);
    fds[1] = -1;
    char buf[4];
    EXPECT_EQ(ch.Read(buf, 4), CHANNEL_ERR_IO);
    auto t0 = std::chrono::steady_clock::now();
    // The failure sticks: even a one-byte read now fails, although two bytes did arrive earlier.
    // The time check shows that it fails at once and does not wait for more data.
    EXPECT_EQ(ch.Read(buf, 1), CHANNEL_ERR_IO);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(ChannelPair, StalledPeerTimesOut) {
    ch.SetTimeout(1);
    char buf[4];
    EXPECT_EQ(ch.Read(buf, 4), CHANNEL_ERR_IO);
    // A timeout returns the same code as any other I/O failure; only the buffered layer's error
    // tells them apart.
    EXPECT_EQ(ch.GetBufferedIO()->error(), kel::ERR_TIMEOUT);
}

TEST_F(ChannelPair, AbortFlagFromAnotherThread) {
    int flag = 0;
    // The channel keeps the address of the flag, so the flag must outlive the read that watches
    // it. It is set atomically because another thread reads it at the same time.
    ch.SetFlag(&flag);
    // Raised once the read waits for data, so it ends a wait rather than preventing one.
    const pid_t reader = testbed::currentThreadId();
    std::thread setter([&] {
        testbed::waitUntilBlocked(reader);
        __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    char buf[4];
    EXPECT_EQ(ch.Read(buf, 4), CHANNEL_ERR_IO);
    EXPECT_EQ(ch.GetBufferedIO()->error(), kel::ERR_ABORTED);
    setter.join();
}

struct DigestCase {
    const char* name;
    const char* empty;  // digest of nothing
    const char* abc;    // digest of "abc"
};

TEST_F(ChannelPair, TrafficDigest) {
    EXPECT_FALSE(ch.EnableHash(true, "no-such-digest"));
    EXPECT_EQ(ch.GetHash(), "");
    const DigestCase cases[] = {
        {"md5", "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
        // A legacy digest, with no other crypto call before it in this process.
        {"md4", "31d6cfe0d16ae931b73c59d7e0c089c0", "a448017aaf21d8525fc10ae87aa6729d"},
        {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    // One digest covers both directions in order: "ab" is written, "c" is read, and the result is
    // the digest of "abc". ResetHash starts again from nothing with the digest still on, while
    // EnableHash(false) turns it off and GetHash gives an empty string.
    for (const auto& d : cases) {
        SCOPED_TRACE(d.name);
        ASSERT_TRUE(ch.EnableHash(true, d.name));
        EXPECT_EQ(ch.GetHash(), d.empty);
        ASSERT_EQ(ch.Write("ab", 2), 0);
        ASSERT_EQ(ch.FlushWrite(0), 0);
        ASSERT_EQ(PeerReadAll(2), "ab");
        ASSERT_EQ(write(fds[1], "c", 1), 1);
        char c;
        ASSERT_EQ(ch.Read(&c, 1), 0);
        EXPECT_EQ(ch.GetHash(), d.abc);
        ch.ResetHash();
        EXPECT_EQ(ch.GetHash(), d.empty);
        EXPECT_TRUE(ch.EnableHash(false));
        EXPECT_EQ(ch.GetHash(), "");
    }
}

// Report receives the size of each step, so the steps are added up; the tests compare the sum with
// the full transfer size.
class Counter : public Channel::ProgressReporter {
public:
    void Report(uint64_t n) override { m_total += n; }
};

TEST_F(ChannelPair, FileToPeerAndBack) {
    testbed::TempRoot tmp("channel-test");
    ASSERT_TRUE(tmp.ok());
    std::string dir = tmp.path();
    std::string src = dir + "/src", dst = dir + "/dst";
    std::string content(200000, 0);
    // The pattern repeats every 251 bytes, which does not line up with power-of-two block sizes,
    // so a block that is lost, repeated or misplaced changes the content.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    int sfd = open(src.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(write(sfd, content.data(), content.size()), (ssize_t)content.size());
    // The digest setting selects how the file is copied, so both ways are run over the same data.
    for (bool hashed : {false, true}) {
        ASSERT_TRUE(ch.EnableHash(hashed, "md5"));
        Counter sent;
        std::string got;
        // The data can exceed what the socket buffers hold, so a thread must drain the peer while
        // Sendfile runs, or the two would wait for each other. The receiving half needs its writer
        // thread for the same reason.
        std::thread reader([&] { got = PeerReadAll(150000); });
        EXPECT_EQ(ch.Sendfile(sfd, 10, 150000, &sent), 0);
        ch.FlushWrite(0);
        reader.join();
        EXPECT_EQ(got, content.substr(10, 150000));
        EXPECT_EQ(sent.GetProgress(), 150000u);

        int dfd = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        std::thread writer([&] { ASSERT_EQ(write(fds[1], content.data(), 120000), 120000); });
        Counter recvd;
        uint64_t n = 0;
        EXPECT_EQ(ch.Recvfile(dfd, 0, 120000, &recvd, n), 0);
        writer.join();
        EXPECT_EQ(n, 120000u);
        EXPECT_EQ(recvd.GetProgress(), 120000u);
        std::string back(120000, 0);
        ASSERT_EQ(pread(dfd, back.data(), back.size(), 0), 120000);
        EXPECT_EQ(back, content.substr(0, 120000));
        close(dfd);
    }
    close(sfd);
}

TEST_F(ChannelPair, FullDiskGivesDiskFullCode) {
    // A volume with too little room, with the digest on and off; and the null
    // device that fails every write, which only the digest's chunked copy
    // writes to (the other way maps the file and needs a real one).
    struct Case {
        bool hashed;
        bool smallVolume;
    };
    const Case cases[] = {{true, false}, {true, true}, {false, true}};
    // The volume has 64 * 1024 = 65536 bytes, less than the 100000 sent, so it fills up partway
    // through the transfer.
    testbed::SmallVolume volume(64 << 10);
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.hashed ? "digest" : "no digest") + (row.smallVolume ? ", small volume" : ""));
        // The row that uses the null device needs no volume and still runs. The skip is reported
        // after the loop so that this row is checked first.
        if (row.smallVolume && !volume.ok()) continue;
        // Truncating gives back the space that an earlier row filled.
        int full = row.smallVolume ? open(volume.file("in").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)
                                   : open("/dev/full", O_RDWR);
        ASSERT_GE(full, 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Channel c;
        ASSERT_EQ(c.Open(pair[0], true), 0);
        ASSERT_TRUE(c.EnableHash(row.hashed, "md5"));
        std::string data(100000, 'd');
        // The send may stop short when the channel closes, so its result is ignored, and
        // MSG_NOSIGNAL keeps a broken connection from killing the process.
        std::thread writer([&] { (void)!send(pair[1], data.data(), data.size(), MSG_NOSIGNAL); });
        uint64_t got = 0;
        Counter rep;
        EXPECT_EQ(c.Recvfile(full, 0, data.size(), &rep, got), CHANNEL_ERR_DISK_FULL);
        // Closing comes before the join because the writer may be blocked in send with nobody
        // reading; the close releases it.
        c.Close(true);
        writer.join();
        close(pair[1]);
        close(full);
    }
    if (!volume.ok()) GTEST_SKIP() << "the small-volume rows need " << volume.why();
}

TEST_F(ChannelPair, BandwidthLimitCanBeRemoved) {
    auto* ctl = dynamic_cast<kel::BandwidthController*>(ch.GetBufferedIO()->controller());
    ASSERT_NE(ctl, nullptr);
    ch.SetBandwidth(10000, 0);
    ASSERT_NE(ctl->bandwidthConfig(), nullptr);
    // The limit also caps a single read: 50000 bytes are asked for and 10000 are allowed. Once the
    // limit is removed, the same request passes unchanged.
    EXPECT_EQ(ctl->controlReadSize(50000), 10000u);
    std::string data(3000, 'b');
    ASSERT_EQ(write(fds[1], data.data(), data.size()), 3000);
    std::string in(3000, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ch.Read(in.data(), in.size()), 0);
    // At 10000 bytes a second, 3000 bytes take about 300 ms; the lower bound of 250 ms leaves some
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    ch.SetBandwidth(0, 0);
    EXPECT_EQ(ctl->bandwidthConfig(), nullptr);
    EXPECT_EQ(ctl->controlReadSize(50000), 50000u);
}

// Closes `fd` with a reset and waits until the other end has seen it.
void ResetFrom(int fd, int other) {
    // Linger switched on with a time of zero makes close send a reset instead of an orderly end.
    struct linger hard {
        1, 0
    };
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    close(fd);
    // No events are requested because poll reports POLLERR regardless.
    struct pollfd pfd {
        other, 0, 0
    };
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    ASSERT_TRUE(pfd.revents & POLLERR);
}

// The operations differ only in run, a plain function pointer, so the lambdas in the table cannot
// capture anything.
struct ResetCase {
    const char* name;
    int (*run)(Channel& ch, int file);
};

constexpr uint64_t kResetFileSize = 200000;

TEST(ChannelResetTest, ResetPeerEndsTheWaitWithAnError) {
    const ResetCase cases[] = {
        {"read",
         [](Channel& ch, int) {
             char buf[16];
             return ch.Read(buf, sizeof(buf));
         }},
        {"write",
         [](Channel& ch, int) {
             std::string data(100000, 'w');
             int rc = ch.Write(data.data(), data.size());
             // The reset may show up in Write or only when the buffer is flushed, so the first
             // failing code is returned.
             return rc != 0 ? rc : ch.FlushWrite(0);
         }},
        {"sendfile", [](Channel& ch, int file) { return ch.Sendfile(file, 0, kResetFileSize, nullptr); }},
        {"recvfile",
         [](Channel& ch, int file) {
             uint64_t got = 0;
             return ch.Recvfile(file, 0, kResetFileSize, nullptr, got);
         }},
    };
    constexpr unsigned kTimeout = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/channel-reset-XXXXXX";
        int file = mkstemp(tmpl);
        ASSERT_GE(file, 0);
        // The file lives on through its descriptor until it is closed, so no name is left behind
        // if an assertion ends the test early.
        unlink(tmpl);
        // Extending the file gives sendfile 200000 bytes to send without writing them.
        ASSERT_EQ(ftruncate(file, kResetFileSize), 0);
        int ours = -1, theirs = -1;
        ASSERT_TRUE(testbed::loopbackPair(ours, theirs));
        Channel ch;
        ASSERT_EQ(ch.Open(ours, true), 0);
        int abortFlag = 0;
        ch.SetTimeout(kTimeout);
        ch.SetFlag(&abortFlag);
        ResetFrom(theirs, ours);

        // Only a wait that never ends on its own meets this guard.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // The guard waits 3 * 2 = 6 seconds, three times the channel's own timeout. If it raises
        // the flag, the wait ends with an abort and the error check below fails, so a hang becomes
        // a test failure.
        std::thread guard([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(3 * kTimeout), [&] { return done; })) {
                __atomic_store_n(&abortFlag, 1, __ATOMIC_RELAXED);
            }
        });
        errno = EINTR;  // as left behind by an earlier interrupted call
        const int rc = c.run(ch, file);
        {
            // done is set under the mutex so that the guard cannot miss it between checking the
            // condition and going to sleep.
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_one();
        guard.join();
        EXPECT_EQ(rc, CHANNEL_ERR_IO);
        ASSERT_NE(ch.GetBufferedIO(), nullptr);
        // ERR_SYSTEM shows that the reset itself ended the call, not the timeout or the guard's
        // flag.
        EXPECT_EQ(ch.GetBufferedIO()->error(), kel::ERR_SYSTEM);
        ch.Close(false);
        close(file);
    }
}

TEST(ChannelTest, ClosedChannelReads) {
    Channel ch;
    char c;
    size_t got = 7;
    // Reading zero bytes succeeds even on a closed channel and overwrites the old count of 7.
    EXPECT_EQ(ch.Read(&c, 0, got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ch.Read(&c, 1), CHANNEL_ERR_IO);
    EXPECT_EQ(ch.Write("x", 1), CHANNEL_ERR_IO);
    EXPECT_EQ(ch.FlushWrite(0), CHANNEL_ERR_IO);
    std::string addr = "x";
    int port = 5;
    // The result is 0 even without a peer, so a caller has to look at the emptied address and
    // port.
    EXPECT_EQ(ch.GetPeerInfo(addr, port), 0);
    EXPECT_EQ(addr, "");
    EXPECT_EQ(port, 0);
}

TEST(ChannelTest, ErrorStrings) {
    EXPECT_STREQ(GetErrorString(0), "Successful");
    // The texts are compared exactly, including the trailing space after "no permission". Codes
    // without a text, such as -52 and the positive 3, share one fallback.
    EXPECT_STREQ(GetErrorString(-14), "Halvex disabled");
    EXPECT_STREQ(GetErrorString(-19), "no permission ");
    EXPECT_STREQ(GetErrorString(-51), "Running task wait for finished");
    EXPECT_STREQ(GetErrorString(-52), "Unknown error");
    EXPECT_STREQ(GetErrorString(3), "Unknown error");
}

TEST(ChannelTest, FailedOpenOwnsTheDescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    Channel ch;
    // Ownership passes to the channel even though this open fails, so the test must not close p[0]
    // itself.
    EXPECT_EQ(ch.Open(p[0], true), CHANNEL_ERR_SYSTEM);  // a pipe takes no linger option
    ch.Close(true);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);  // closed once, by the channel
}

TEST(ChannelTest, TcpLoopbackOnlyByLiteral) {
    testbed::LoopbackListener listener(AF_INET, 4);
    ASSERT_TRUE(listener.ok());
    int port = listener.port();

    Channel byName;
    // A host name is not resolved and fails as an I/O error, while a null host or a negative port
    // is rejected as an invalid argument.
    EXPECT_EQ(byName.Open("localhost", port), CHANNEL_ERR_IO);
    EXPECT_EQ(byName.Open(nullptr, port), CHANNEL_ERR_INVALID);
    EXPECT_EQ(byName.Open("127.0.0.1", -1), CHANNEL_ERR_INVALID);

    Channel ch;
    ASSERT_EQ(ch.Open("127.0.0.1", port), 0);
    int afd = listener.accept();
    ASSERT_GE(afd, 0);
    std::string peer;
    int peerPort = 0;
    Channel server;
    // The server channel takes over afd, so there is no separate close for it.
    ASSERT_EQ(server.Open(afd, true), 0);
    EXPECT_EQ(server.GetPeerInfo(peer, peerPort), 0);
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_GT(peerPort, 0);
    ASSERT_EQ(ch.WriteInt32(77), 0);
    ASSERT_EQ(ch.FlushWrite(0), 0);
    uint32_t v = 0;
    EXPECT_EQ(server.ReadInt32(v), 0);
    EXPECT_EQ(v, 77u);
    listener.close();

    testbed::LoopbackListener l6(AF_INET6, 4);
    // The skip comes last, so the IPv4 checks have already run on a machine without IPv6.
    if (!l6.ok()) GTEST_SKIP() << "no IPv6 loopback";
    Channel ch6;
    EXPECT_EQ(ch6.Open("::1", l6.port()), 0);
}

}  // namespace
