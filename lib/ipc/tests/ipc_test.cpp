/*
 * Runs both ends of the service socket in one process: an IPCListener served by a second thread
 * and an IPCSender driven by the test body, over real Unix sockets and a loopback port. The
 * fixture supplies a directory and socket path, and ServeOne stands in for the service by
 * answering one request with facts about its data. A client may connect before the server thread
 * accepts, since the listening socket queues it. Each server thread borrows the listener by
 * reference, so it is joined before the listener is closed or leaves scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/ipc/ipc.h"
#include "lib/protocol/pstream/pstream.h"
#include "testbed/support/loopback.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

// lstat does not follow links, so a dangling symbolic link still counts as existing. Any lstat
// failure reads as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class IPCTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so tests can rely on dir and sock being
    // set.
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path();
        sock = dir + "/s.sock";
    }
    // Serves one connection: reads a request, answers with its buffer size.
    static void ServeOne(IPCListener& listener) {
        // An ASSERT in this function returns from it alone; the test body carries on to its join
        // and reports its own mismatch.
        ASSERT_TRUE(listener.isReady());
        int fd = listener.accept();
        ASSERT_GE(fd, 0);
        Channel ch;
        ASSERT_EQ(ch.Open(fd, true), 0);
        PStream stream;
        PObject request;
        ASSERT_EQ(stream.Recv(ch, request), 0);
        PObject response;
        response["action"] = request["action"];
        response["size"] = static_cast<uint64_t>(request["data"].asBuffer().length());
        // Length alone would not show that the tail arrived intact, so the last byte is returned
        // too. The index needs data that is not empty. The cast to unsigned char matters where
        // char is signed: byte 200 would otherwise be -56 and widen to a huge number.
        response["last"] = static_cast<uint64_t>(
            static_cast<unsigned char>(request["data"].asBuffer().data()[request["data"].asBuffer().length() - 1]));
        ASSERT_EQ(stream.Send(ch, response), 0);
        ch.Close(true);
    }

    testbed::TempRoot tmp{"ipc-test"};
    std::string dir, sock;
};

TEST_F(IPCTest, OneRequestPerConnectionWithTwoMiBBuffer) {
    IPCListener listener;
    ASSERT_EQ(listener.prepare(sock), 0);
    // The second round shows that one listener serves further connections after the first has been
    // closed.
    for (int round = 0; round < 2; ++round) {
        std::thread server([&] { ServeOne(listener); });
        IPCSender sender;
        ASSERT_EQ(sender.connect(sock), 0);
        PObject request;
        request["action"] = "get_system_info";
        PObject::buffer_type data;
        std::string bytes(2 << 20, 'a');
        // The last byte is 200 in the first round and 201 in the second, so a reply left over from
        // the earlier round cannot pass.
        bytes.back() = static_cast<char>(200 + round);
        data.assign(bytes.data(), bytes.size());
        request["data"] = data;
        PObject reply;
        EXPECT_EQ(sender.send(request, true, reply), 0);
        server.join();
        EXPECT_EQ(reply["action"].asString(), "get_system_info");
        EXPECT_EQ(reply["size"].asUInt64(), 2u << 20);
        EXPECT_EQ(reply["last"].asUInt64(), 200u + round);
    }
    listener.close();
    EXPECT_FALSE(Exists(sock));
    listener.close();  // twice is harmless
}

TEST_F(IPCTest, StopFlagEndsTheWaitLoop) {
    IPCListener listener;
    ASSERT_EQ(listener.prepare(sock), 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> waiting{false};
    int served = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Raised once the loop is inside a wait, which must still run its full time.
    std::thread stopper([&] {
        testbed::waitUntil([&] { return waiting.load(); });
        stop = true;
    });
    // The flag is looked at only between waits, so a stop raised during isReady takes effect when
    // that wait times out. Setting waiting before the call keeps the stopper from ending the loop
    // before its first pass.
    while (!stop) {
        waiting = true;
        if (listener.isReady()) ++served;
    }
    auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_EQ(served, 0);
    // One wait lasts 3 seconds and two would last 6, so a limit of 5 proves that the loop did not
    // start another. The lower bound of 2.9 leaves a little room for timer rounding.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GE(took, std::chrono::milliseconds(2900));  // one full 3-second wait without a connection
    listener.close();
    EXPECT_FALSE(Exists(sock));
}

TEST_F(IPCTest, StaleSocketIsReplacedButOtherFilesAreKept) {
    // Binding creates the socket file and closing the descriptor does not remove it, which is the
    // state a crashed service leaves behind.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof(addr)), 0);
    close(fd);  // the file stays behind
    IPCListener listener;
    EXPECT_EQ(listener.prepare(sock), 0);
    EXPECT_EQ(listener.prepare(sock), -1);  // already listening
    listener.close();

    std::string plain = dir + "/plain";
    int pf = open(plain.c_str(), O_WRONLY | O_CREAT, 0644);
    close(pf);
    IPCListener other;
    // The path holds a regular file, so prepare must fail without unlinking it; only a leftover
    // socket may be replaced.
    EXPECT_EQ(other.prepare(plain), -1);
    EXPECT_TRUE(Exists(plain));
}

TEST_F(IPCTest, LongPathIsCut) {
    std::string longPath = dir + "/" + std::string(150, 'p');
    // 103 characters and the terminating null fill the 104 bytes of sun_path on macOS. The 150
    // letters push the full path past that, whatever the length of dir.
    std::string cut = longPath.substr(0, 103);
    IPCListener listener;
    ASSERT_EQ(listener.prepare(longPath), 0);
    EXPECT_TRUE(Exists(cut));
    IPCSender sender;
    EXPECT_EQ(sender.connect(longPath), 0);  // the client cuts the same way
    listener.close();
    // The listener has to remove the name it really bound, not the longer one it was given.
    EXPECT_FALSE(Exists(cut));
}

TEST_F(IPCTest, ClientFailures) {
    IPCSender sender;
    EXPECT_EQ(sender.connect(dir + "/missing.sock"), -1);
    PObject request, reply;
    request["action"] = "x";
    // A marker value, to show that a failed send leaves the caller's reply alone.
    reply = "untouched";
    EXPECT_EQ(sender.send(request, true, reply), -1);
    EXPECT_EQ(reply.asString(), "untouched");

    // A server that closes without responding.
    IPCListener listener;
    ASSERT_EQ(listener.prepare(sock), 0);
    std::thread server([&] {
        ASSERT_TRUE(listener.isReady());
        int fd = listener.accept();
        Channel ch;
        ch.Open(fd, true);
        PStream stream;
        PObject req;
        // Taking the request off the socket lets the client's write go through, so the failure
        // comes from the reply that never arrives.
        stream.Recv(ch, req);
        ch.Close(true);
    });
    IPCSender client;
    ASSERT_EQ(client.connect(sock), 0);
    EXPECT_EQ(client.send(request, true, reply), -1);
    server.join();
}

// A service may answer (refuse) before it reads anything and close at once;
// the client whose write then fails still gets that answer.
TEST_F(IPCTest, AnswerSentBeforeTheRequestIsStillRead) {
    IPCListener listener;
    ASSERT_EQ(listener.prepare(sock), 0);
    IPCSender client;
    ASSERT_EQ(client.connect(sock), 0);
    std::thread server([&] {
        ASSERT_TRUE(listener.isReady());
        int fd = listener.accept();
        Channel ch;
        ASSERT_EQ(ch.Open(fd, true), 0);
        PStream stream;
        PObject answer;
        answer["error_code"] = 0x1005;
        ASSERT_EQ(stream.Send(ch, answer), 0);
        ch.Close(true);
    });
    // With the server end already closed, the client's write fails, yet the answer is waiting in
    // its receive buffer. Joining later would let the write succeed and test the ordinary path
    // instead.
    server.join();  // closed before the request is written
    PObject request, reply;
    request["action"] = "get_system_info";
    ASSERT_EQ(client.send(request, true, reply), 0);
    EXPECT_EQ(reply["error_code"].asInt64(), 0x1005);

    // Without an answer the failed write stays a failure.
    IPCSender second;
    ASSERT_EQ(second.connect(sock), 0);
    std::thread silent([&] {
        ASSERT_TRUE(listener.isReady());
        ::close(listener.accept());
    });
    silent.join();
    // The reply still holds the first client's answer, so it is reset before checking that the
    // second client leaves it untouched.
    reply = "untouched";
    EXPECT_EQ(second.send(request, true, reply), -1);
    EXPECT_EQ(reply.asString(), "untouched");
}

TEST_F(IPCTest, DescriptorsBeyondTheSelectRange) {
    // Fill the low descriptors so the listener, the accepted connection and the
    // client all get numbers past 1024, where a select() set cannot reach.
    struct rlimit lim {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The filler goes just past 1100, and 1200 leaves room above it for the sockets of this test.
    // A lower soft limit is raised to 2048, or to the hard limit if that is smaller.
    if (lim.rlim_cur < 1200) {
        struct rlimit raised = lim;
        raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
        if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "descriptor limit";
    }
    std::vector<int> filler;
    // open returns the lowest free number, so once it yields 1101 no lower one is free and each
    // socket opened next lands above it.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
        if (fd > 1100) break;
    }
    IPCListener listener;
    ASSERT_EQ(listener.prepare(sock), 0);
    EXPECT_GT(listener.fd(), 1024);
    std::thread server([&] { ServeOne(listener); });
    IPCSender sender;
    ASSERT_EQ(sender.connect(sock), 0);
    PObject request, reply;
    request["action"] = "high";
    PObject::buffer_type b;
    std::string data(300000, 'h');
    b.assign(data.data(), data.size());
    request["data"] = b;
    EXPECT_EQ(sender.send(request, true, reply), 0);
    server.join();
    EXPECT_EQ(reply["size"].asUInt64(), 300000u);
    sender.close();
    listener.close();
    for (int fd : filler)
        close(fd);
    // The limit belongs to the whole process, so it is put back for the tests that run after this
    // one.
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(IPCTest, LoopbackPortSearchSkipsBusyPort) {
    testbed::LoopbackListener busy(AF_INET, 1);
    ASSERT_TRUE(busy.ok());
    int taken = busy.port();
    // The search only goes upwards, so from 65535 there would be no port left to find.
    if (taken >= 65535) GTEST_SKIP() << "ephemeral port at the top of the range";
    IPCListener listener;
    int port = listener.prepare(taken);
    // The next port may be busy as well, so the result is only known to be higher, not to be taken
    // + 1.
    EXPECT_GT(port, taken);
    std::thread server([&] { ServeOne(listener); });
    IPCSender sender;
    ASSERT_EQ(sender.connect(port), 0);
    PObject request, reply;
    request["action"] = "tcp";
    PObject::buffer_type b;
    b.assign("xyz", 3);
    request["data"] = b;
    EXPECT_EQ(sender.send(request, true, reply), 0);
    server.join();
    EXPECT_EQ(reply["size"].asUInt64(), 3u);
    busy.close();
    int spare = socket(AF_INET, SOCK_STREAM, 0);
    // Ports have 16 bits: cut to that width, 65536 would become 0 and bind to a port picked by the
    // system, so it must be refused.
    EXPECT_EQ(IPCListener::do_bind(spare, 65536), -1);
    close(spare);
}

}  // namespace
