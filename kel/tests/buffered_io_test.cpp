#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kel/buffered-io.h"
#include "kel/file.h"
#include "kel/socket.h"
#include "testbed/support/loopback.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

class FlagController : public kel::BufferedIOController {
public:
    explicit FlagController(const int* flag) : m_flag(flag) {}
    bool abort() const override {
        ++checks;
        return kel::IsFlagSet(m_flag);
    }
    size_t controlWriteSize(size_t s) override { return s; }
    size_t controlReadSize(size_t s) override { return s; }
    void handleAfterWrite(size_t n) override { written += n; }
    void handleAfterRead(size_t n) override { read += n; }
    size_t written = 0, read = 0;
    mutable std::atomic<int> checks{0};  // how often the I/O loop asked

private:
    const int* m_flag;
};

class BufferedIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(kel::Socket::_setBlocking(fds[0], false), 0);
        kel::Socket s(fds[0]);
        ASSERT_EQ(io.load(s), 0);
        io.setController(&ctl);
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
    }
    void TearDown() override {
        io.unload();
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void peerWrite(const std::string& s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }
    void closePeer() {
        close(fds[1]);
        fds[1] = -1;
    }

    int fds[2] = {-1, -1};
    int abortFlag = 0;
    FlagController ctl{&abortFlag};
    kel::BufferedIO io;
    testbed::TempRoot tmp{"kel-test"};
    std::string dir;
};

TEST_F(BufferedIOTest, SmallWritesStayBufferedUntilFlush) {
    ASSERT_EQ(io.write("hello", 5), 5);
    char buf[16];
    EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), -1);
    EXPECT_EQ(io.writeBuffered(), 5u);
    ASSERT_EQ(io.flush(), 0);
    EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(ctl.written, 5u);
}

TEST_F(BufferedIOTest, LargeWriteGoesStraightOut) {
    std::vector<char> big(20000, 'x');
    std::thread reader([&] {
        std::vector<char> in(20001);
        size_t got = 0;
        while (got < 20000) {
            ssize_t n = read(fds[1], in.data() + got, in.size() - got);
            if (n <= 0) break;
            got += n;
        }
        EXPECT_EQ(got, 20000u);
    });
    ASSERT_EQ(io.write(big.data(), big.size()), 20000);
    EXPECT_EQ(io.writeBuffered(), 0u);
    reader.join();
}

TEST_F(BufferedIOTest, PeerClosingCleanlyEndsReadWithoutError) {
    peerWrite("abc");
    closePeer();
    char buf[10];
    EXPECT_EQ(io.read(buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(io.error(), 0);
    EXPECT_TRUE(io.flags() & kel::BufferedIOBase::NO_READ);
    EXPECT_FALSE(io.isGoodToRead());
}

TEST_F(BufferedIOTest, TrickleNeverTimesOut) {
    io.setTimeout(1);
    const pid_t readerTid = testbed::currentThreadId();
    std::thread writer([&] {
        for (char c = 'a'; c < 'a' + 6; ++c) {
            // The trickle itself: one byte each time the reader waits for more.
            ASSERT_TRUE(testbed::waitUntilBlocked(readerTid));
            ASSERT_EQ(write(fds[1], &c, 1), 1);
        }
    });
    char buf[6];
    EXPECT_EQ(io.read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(io.error(), 0);
    writer.join();
}

TEST_F(BufferedIOTest, StalledPeerTimesOut) {
    io.setTimeout(1);
    peerWrite("ab");
    char buf[4];
    EXPECT_EQ(io.read(buf, 4), 2);
    EXPECT_EQ(io.error(), kel::ERR_TIMEOUT);
}

TEST_F(BufferedIOTest, AbortFlagFromAnotherThreadStopsTheWait) {
    // Raised once the read is in its loop, so it ends a wait rather than preventing one.
    std::thread setter([&] {
        testbed::waitUntil([&] { return ctl.checks.load() > 0; });
        __atomic_store_n(&abortFlag, 1, __ATOMIC_RELAXED);
    });
    char buf[4];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(io.read(buf, 4), 0);
    EXPECT_EQ(io.error(), kel::ERR_ABORTED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    setter.join();
}

TEST_F(BufferedIOTest, FlushKeepsUnsentTail) {
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    io.setTimeout(1);
    // Fill the socket so that nothing more can go out.
    std::vector<char> fill(1 << 20, 'f');
    ssize_t pre = send(fds[0], fill.data(), fill.size(), MSG_DONTWAIT);
    ASSERT_GT(pre, 0);
    std::string data(6000, 'q');
    ASSERT_EQ(io.write(data.data(), data.size()), 6000);
    EXPECT_EQ(io.flush(), -1);
    EXPECT_EQ(io.error(), kel::ERR_TIMEOUT);
    EXPECT_EQ(io.writeBuffered(), 6000u);
}

TEST_F(BufferedIOTest, RecvfileTakesBufferedPrefixAndKeepsDataBeyond) {
    std::string path = dir + "/out";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string old(9000, 'o');
    ASSERT_EQ(write(fd, old.data(), old.size()), 9000);
    std::string payload;
    for (int i = 0; i < 3000; ++i)
        payload.push_back(static_cast<char>('A' + i % 26));
    peerWrite("HDR" + payload);
    char hdr[3];
    ASSERT_EQ(io.read(hdr, 3), 3);  // the buffer now holds part of the payload
    ASSERT_GT(io.readBuffered(), 0u);
    kel::File f(fd);
    EXPECT_EQ(io.recvfile(f, 4096, payload.size()), (ssize_t)payload.size());
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 9000);  // nothing cut beyond the written range
    std::string back(9000, 0);
    ASSERT_EQ(pread(fd, back.data(), 9000, 0), 9000);
    EXPECT_EQ(back.substr(4096, payload.size()), payload);
    EXPECT_EQ(back.substr(0, 4096), std::string(4096, 'o'));
    EXPECT_EQ(back.substr(4096 + payload.size()), std::string(9000 - 4096 - payload.size(), 'o'));
    // The buffered prefix is reported again as part of the file transfer.
    EXPECT_EQ(ctl.read, 3 + 2 * payload.size());
    close(fd);
}

TEST_F(BufferedIOTest, RecvfileGrowsNewFileToExactRange) {
    std::string path = dir + "/new";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    std::vector<char> payload(700000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        size_t off = 0;
        while (off < payload.size()) {
            ssize_t n = write(fds[1], payload.data() + off, payload.size() - off);
            if (n <= 0) break;
            off += n;
        }
    });
    kel::File f(fd);
    EXPECT_EQ(io.recvfile(f, 100, payload.size()), (ssize_t)payload.size());
    writer.join();
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, (off_t)(100 + payload.size()));
    std::vector<char> back(payload.size());
    ASSERT_EQ(pread(fd, back.data(), back.size(), 100), (ssize_t)back.size());
    EXPECT_EQ(back, payload);
    close(fd);
}

TEST_F(BufferedIOTest, RecvfileReportsDiskFull) {
    int fd = open("/dev/full", O_RDWR);
    ASSERT_GE(fd, 0);
    peerWrite(std::string(20000, 'z'));
    kel::File f(fd);
    EXPECT_LT(io.recvfile(f, 0, 20000), 20000);
    EXPECT_EQ(io.error(), kel::ERR_DISK_FULL);
    close(fd);
}

TEST_F(BufferedIOTest, SendfileStreamsTheRange) {
    std::string path = dir + "/src";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    std::string content;
    for (int i = 0; i < 100000; ++i)
        content.push_back(static_cast<char>('a' + i % 23));
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < 50000) {
            ssize_t n = read(fds[1], buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, n);
        }
    });
    ASSERT_EQ(io.write("P", 1), 1);  // buffered bytes go first
    kel::File f(fd);
    EXPECT_EQ(io.sendfile(f, 1000, 49999), 49999);
    reader.join();
    EXPECT_EQ(got, "P" + content.substr(1000, 49999));
    close(fd);
}

// Aborts the first wait only, as if the flag were set and cleared again.
class AbortOnceController : public kel::BufferedIOController {
public:
    bool abort() const override { return m_calls++ == 0; }
    size_t controlWriteSize(size_t s) override { return s; }
    size_t controlReadSize(size_t s) override { return s; }
    void handleAfterWrite(size_t) override {}
    void handleAfterRead(size_t) override {}

private:
    mutable int m_calls = 0;
};

TEST_F(BufferedIOTest, SendfileSendsNothingWhenBufferedBytesCannotGoFirst) {
    std::string path = dir + "/src";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    AbortOnceController once;
    io.setController(&once);
    ASSERT_EQ(io.write("P", 1), 1);
    kel::File f(fd);
    EXPECT_EQ(io.sendfile(f, 0, 10), 0);
    EXPECT_EQ(io.error(), kel::ERR_ABORTED);
    char buf[16];
    EXPECT_EQ(recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT), -1);  // nothing out of order reached the peer
    io.setController(&ctl);
    close(fd);
}

class NullIO : public kel::IOBase {
public:
    ssize_t read(void*, size_t) override { return 0; }
    ssize_t write(const void*, size_t n) override { return n; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int select(int, int) override { return 1; }
    IOBase* clone() const override { return new NullIO; }
};

TEST(BufferedIOOther, FileTransferNeedsFileOrSocket) {
    NullIO null;
    kel::BufferedIO io;
    io.load(null);
    kel::File f(-1);
    EXPECT_EQ(io.sendfile(f, 0, 10), -1);
    EXPECT_EQ(io.error(), kel::ERR_NOT_FILE_OR_SOCKET);
    io.clear();
    EXPECT_EQ(io.recvfile(f, 0, 10), -1);
    EXPECT_EQ(io.error(), kel::ERR_NOT_FILE_OR_SOCKET);
}

TEST(BufferedIOOther, HandoverMovesSettings) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kel::Socket s(fds[0]);
    kel::BufferedIO a, b;
    FlagController ctl(nullptr);
    a.load(s);
    a.setTimeout(7);
    a.setController(&ctl);
    ASSERT_EQ(a.handoverTo(b), 0);
    EXPECT_EQ(b.timeout(), 7u);
    EXPECT_EQ(b.controller(), &ctl);
    EXPECT_EQ(a.io(), nullptr);
    ASSERT_EQ(write(fds[1], "line one\nrest", 13), 13);
    close(fds[1]);
    std::string line;
    EXPECT_TRUE(kel::getline(b, line));
    EXPECT_EQ(line, "line one");
    EXPECT_FALSE(kel::getline(b, line));
    EXPECT_EQ(line, "rest");
    close(fds[0]);
}

TEST(SocketTest, ConnectLoopbackAndAbort) {
    testbed::LoopbackListener listener(AF_INET, 4);
    ASSERT_TRUE(listener.ok());
    int port = listener.port();
    int fd = kel::Socket::connectIPv4("127.0.0.1", port, 5, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    int set = 1;
    EXPECT_EQ(kel::Socket::connectIPv4("127.0.0.1", port, 5, &set), -1);
    EXPECT_EQ(kel::Socket::waitConnect(listener.fd(), 0, nullptr), -1);
    listener.close();
    // Nothing listens there any more.
    EXPECT_EQ(kel::Socket::connectIPv4("127.0.0.1", port, 5, nullptr), -1);
}

struct LiteralCase {
    int family;
    const char* host;
    bool connects;
};

TEST(SocketTest, ConnectsOnlyToStrictLiterals) {
    const LiteralCase cases[] = {
        {AF_INET, "127.0.0.1", true},
        // Decimal with leading zeros: connected as the canonical text.
        {AF_INET, "127.000.000.001", true},
        // Not a strict literal: never handed to the resolver.
        {AF_INET, "127.1", false},
        {AF_INET, "localhost", false},
        {AF_INET, "127.0.0.1:80", false},
        {AF_INET, "::1", false},
        {AF_INET6, "::1", true},
        {AF_INET6, "[::1]", true},
        {AF_INET6, "0:0:0:0:0:0:0:1", true},
        {AF_INET6, "localhost", false},
        {AF_INET6, "[::1]:80", false},
        {AF_INET6, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        testbed::LoopbackListener listener(c.family, 8);
        if (!listener.ok() && c.family == AF_INET6) continue;  // no IPv6 loopback here
        ASSERT_TRUE(listener.ok());
        const int port = listener.port();
        int fd = c.family == AF_INET ? kel::Socket::connectIPv4(c.host, port, 5, nullptr)
                                     : kel::Socket::connectIPv6(c.host, port, 5, nullptr);
        EXPECT_EQ(fd >= 0, c.connects);
        if (fd >= 0) close(fd);
        // A refused host made no attempt: nothing waits at the listener.
        struct pollfd pfd {
            listener.fd(), POLLIN, 0
        };
        EXPECT_EQ(poll(&pfd, 1, 0), c.connects ? 1 : 0);
    }
}

TEST(SocketTest, SendfileToClosedPeerFailsWithoutSignal) {
    // SIGPIPE keeps its default action: a signal would end the test process.
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    char tmpl[] = "/tmp/kel-sendfile-XXXXXX";
    int file = mkstemp(tmpl);
    ASSERT_GE(file, 0);
    unlink(tmpl);
    std::string data(100000, 's');
    ASSERT_EQ(write(file, data.data(), data.size()), (ssize_t)data.size());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    errno = 0;
    EXPECT_EQ(kel::sys_sendfile(fds[0], file, 0, data.size()), -1);
    EXPECT_EQ(errno, EPIPE);

    kel::Socket sock(fds[0]);
    kel::BufferedIO layer;
    ASSERT_EQ(layer.load(sock), 0);
    kel::File f(file);
    EXPECT_EQ(layer.sendfile(f, 0, data.size()), 0);
    EXPECT_EQ(layer.error(), kel::ERR_SYSTEM);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    layer.unload();
    close(fds[0]);
    close(file);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(SocketTest, SelectReportsHangUpAsFailure) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kel::Socket s(fds[0]);
    EXPECT_EQ(s.select(kel::IOBase::WRITE, 1), 1);
    EXPECT_EQ(s.select(kel::IOBase::READ, 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(s.select(kel::IOBase::READ, 1), 1);
    close(fds[1]);
    s.close();
    EXPECT_FALSE(s.isValid());
    // A descriptor no longer open fails with its own errno, never a stale one.
    kel::Socket gone(fds[0]);
    errno = EINTR;
    EXPECT_EQ(gone.select(kel::IOBase::READ, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace

namespace {

TEST(SocketTest, DomainSocketConnectAndCreateSocket) {
    testbed::TempRoot tmp("kel-sock");
    ASSERT_TRUE(tmp.ok());
    std::string path = tmp.file("l.sock");
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(lfd, (sockaddr*)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 2), 0);
    for (unsigned timeout : {0u, 5u}) {
        int fd = kel::Socket::connectDomainSocket(path.c_str(), timeout, nullptr);
        EXPECT_GE(fd, 0) << timeout;
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(kel::Socket::connectDomainSocket((path + "x").c_str(), 5, nullptr), -1);
    close(lfd);
    unlink(path.c_str());

    kel::Socket* s = kel::CreateSocket(false, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isValid());
    EXPECT_NE(fcntl(s->fd(), F_GETFL) & O_NONBLOCK, 0);
    s->close();
    delete s;
}

}  // namespace
