/*
 * Exercises the six-argument sendfile, getpeereid and the macOS socket options on real
 * descriptors. The fixture gives each test a ten-byte temporary file and a connected Unix-domain
 * stream pair; data goes from the file into m_pair[0] and is read back from m_pair[1]. Refusals
 * show as a result of -1, with errno read straight after the call.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// A file with known bytes and a connected socket pair.
class NetStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        m_file = std::tmpfile();
        ASSERT_NE(m_file, nullptr);
        ASSERT_GE(std::fputs("0123456789", m_file), 0);
        // sendfile reads through the descriptor and would miss bytes still held in the stdio
        // buffer.
        std::fflush(m_file);
        m_fd = fileno(m_file);
    }
    void TearDown() override {
        // An entry of -1 was never opened or was already closed by the test, so no descriptor is
        // closed twice.
        for (int fd : m_pair)
            if (fd >= 0) close(fd);
        if (m_file) std::fclose(m_file);
    }
    // Loops because a stream may hand over fewer bytes per recv than asked; end of stream or an
    // error gives a shorter string.
    std::string receive(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(m_pair[1], out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    int m_pair[2] = {-1, -1};
    std::FILE* m_file = nullptr;
    int m_fd = -1;
};

TEST_F(NetStandIn, SendfileSendsTheAskedRange) {
    off_t len = 4;
    ASSERT_EQ(sendfile(m_fd, m_pair[0], 3, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(receive(4), "3456");
    len = 0;  // up to the end of the file
    // Offset 6 of ten bytes leaves 4, which len must report in place of the 0 passed in.
    ASSERT_EQ(sendfile(m_fd, m_pair[0], 6, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(receive(4), "6789");
}

TEST_F(NetStandIn, SendfileRefusesWhatItDoesNotOffer) {
    struct sf_hdtr trailer {};
    trailer.trl_cnt = 1;
    off_t len = 2;
    EXPECT_EQ(sendfile(m_fd, m_pair[0], 0, &len, &trailer, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sendfile(m_fd, m_pair[0], 0, &len, nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sendfile(m_fd, m_pair[0], 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(NetStandIn, SendfileToAClosedPeerGivesEpipeWithoutSignal) {
    close(m_pair[1]);
    m_pair[1] = -1;
    off_t len = 5;
    EXPECT_EQ(sendfile(m_fd, m_pair[0], 0, &len, nullptr, 0), -1);  // a SIGPIPE would end the test
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(len, 0);
    // The pending set would also show a SIGPIPE raised while blocked, which does not end the
    // process.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(NetStandIn, PeerIdentityOfAUnixSocket) {
    uid_t uid = 12345;
    gid_t gid = 12345;
    // This process made both ends, so the peer's ids are its own.
    ASSERT_EQ(getpeereid(m_pair[0], &uid, &gid), 0);
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    EXPECT_EQ(getpeereid(m_fd, &uid, &gid), -1);
    EXPECT_EQ(errno, ENOTSOCK);
}

TEST_F(NetStandIn, SocketOptionsOfMacos) {
    const int on = 1;
    EXPECT_EQ(setsockopt(m_pair[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)), 0);
    EXPECT_EQ(setsockopt(m_fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(setsockopt(-1, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)), -1);
    EXPECT_EQ(errno, EBADF);

    // The Unix-domain pair has no TCP level, so the keep-alive time needs a TCP socket, which need
    // not be connected.
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    const int idle = 42;
    EXPECT_EQ(setsockopt(tcp, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof(idle)), 0);
    int read_back = 0;
    socklen_t size = sizeof(read_back);
    ASSERT_EQ(getsockopt(tcp, IPPROTO_TCP, TCP_KEEPALIVE, &read_back, &size), 0);
    EXPECT_EQ(read_back, idle);
    close(tcp);
}

}  // namespace
