/*
 * Runs the header, line, drain and send functions, and the response handler built on them, against
 * a local socket pair instead of a proxy. The fixture writes the proxy's answers into one end, the
 * code under test reads them from the other, and Rest() then shows which bytes it left behind.
 * Many tests put several exchanges through the same pair, so a call that reads too much or too
 * little also upsets the checks after it. Where the split between reads matters, a writer thread
 * waits until the previous piece has been consumed before it sends the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tarvproxy/std/lib/tarvproxyclient_auth.h"
#include "tarvproxy/std/lib/tarvproxyclient_httpheader.h"
#include "testbed/support/wait.h"

namespace {

// A non-blocking socket pair: the code under test reads `fd`, the test
// writes the proxy's side through `peer`.
class SocketPair : public ::testing::Test {
protected:
    // Only fd becomes non-blocking; peer stays blocking, so a large write there waits for the
    // reader.
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd = sv[0];
        peer = sv[1];
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // A test that closes an end itself sets it to -1, which prevents a second close on a number
    // that may have been reused.
    void TearDown() override {
        if (fd >= 0) close(fd);
        if (peer >= 0) close(peer);
    }
    // ASSERT_EQ leaves Put alone, not the calling test, which runs on after a short write.
    void Put(const std::string& s) { ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // True once the code under test has read all that was put.
    bool Drained() {
        // Zero pending bytes is also the state before the first write, so a writer's first wait
        // ends at once.
        int pending = 0;
        return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
    }
    // Takes up to 256 bytes off the socket. An empty result means no data, a closed peer or an
    // error alike, and MSG_DONTWAIT keeps it from hanging.
    std::string Rest() {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    int fd = -1;
    int peer = -1;
};

// Frees the entries when a failed ASSERT leaves a test early. After an explicit free, head is null
// and the destructor does nothing.
struct List {
    TARV_PROXY_HTTP_HDR_ENTRY* head = nullptr;
    TARV_PROXY_HTTP_HDR_ENTRY* tail = nullptr;
    ~List() {
        if (head != nullptr) TARVProxyClientHttpHdrListFree(&head, &tail);
    }
};

TEST_F(SocketPair, StatusLineCodes) {
    struct Case {
        const char* line;
        int code;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", 407},
        {"HTTP/1.0 200 Connection established\r\n", 200},
        {"HTTP/1.1 502 Bad Gateway\r\n", 502},
        {"SSH-2.0-OpenSSH\r\n", -5},
        {"HTTP/1.1 abc\r\n", -5},
    };
    // The cases share one connection, so each call must consume its whole line or the next case
    // would start in the remains.
    for (const Case& c : cases) {
        Put(c.line);
        EXPECT_EQ(TARVProxyGetHttpResponseCode(fd), c.code) << c.line;
    }
    // With the peer closed and nothing unread, the read meets end of stream: -1, as distinct from
    // the -5 of a line without a code.
    close(peer);
    peer = -1;
    EXPECT_EQ(TARVProxyGetHttpResponseCode(fd), -1);
}

TEST_F(SocketPair, HeaderBlockSplitAcrossPacketsLeavesTheBody) {
    std::thread writer([this] {
        // The cuts fall inside a name, inside a value and between the CR and LF of the empty line.
        // The line without a colon and the one without a name must be skipped, leaving three
        // entries.
        for (const char* piece : {"Content-Len", "gth:   42\r\nProxy-Authenticate: NTLM", " abc\r\n", "no colon\r\n",
                                  ": nameless\r\nX-Empty:\r\n\r", "\nBODY"}) {
            // The split under test: each piece reaches the parser in a read of its own.
            EXPECT_TRUE(testbed::waitUntil([this] { return Drained(); }));
            Put(piece);
        }
    });
    List list;
    int rc = TARVProxyClientParseHttpHeader(fd, &list.head, &list.tail);
    // Join before the first ASSERT: returning with a joinable std::thread would call
    // std::terminate. That is why rc is kept and checked afterwards.
    writer.join();
    ASSERT_EQ(rc, 0);
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->name, "Content-Length");
    EXPECT_STREQ(list.head->value, "42");
    ASSERT_NE(list.head->next, nullptr);
    EXPECT_STREQ(list.head->next->value, "NTLM abc");
    ASSERT_NE(list.head->next->next, nullptr);
    EXPECT_STREQ(list.head->next->next->name, "X-Empty");
    EXPECT_EQ(list.head->next->next->next, nullptr);
    // "BODY" arrived in the same piece as the final LF, so the parser must not read past that LF.
    EXPECT_EQ(Rest(), "BODY");

    // Field names match whatever their case.
    char* v = TARVProxyClientHttpHdrListGetValByKey(list.head, "content-length");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "42");
    free(v);
    EXPECT_EQ(TARVProxyClientHttpHdrListGetValByKey(list.head, "Content-Type"), nullptr);
    TARV_PROXY_HTTP_HDR_ENTRY* e =
        TARVProxyClientHttpHdrListGetNextEntryByKey(list.head, "PROXY-AUTHENTICATE", nullptr);
    ASSERT_NE(e, nullptr);
    // The search resumes after e, and no second entry bears that name.
    EXPECT_EQ(TARVProxyClientHttpHdrListGetNextEntryByKey(list.head, "proxy-authenticate", e), nullptr);
    EXPECT_EQ(TARVProxyClientHttpHdrListFree(&list.head, &list.tail), 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

TEST_F(SocketPair, OverlongLinesAreErrorsNotOverruns) {
    std::string line(9000, 'a');
    line += "\r\n";
    std::thread writer([&] { Put(line); });
    char small[16];
    memset(small, 'x', sizeof(small));
    // Size 8 leaves room for seven letters and the terminator at index 7; the 'x' at index 8 shows
    // that nothing was written beyond.
    EXPECT_EQ(TARVProxyClientReadOneLine(fd, small, 8, 10), -8);
    EXPECT_EQ(small[7], '\0');
    EXPECT_EQ(small[8], 'x');
    List list;
    // The other 8993 letters are still queued as one line, which the parser must refuse without
    // adding an entry.
    EXPECT_EQ(TARVProxyClientParseHttpHeader(fd, &list.head, &list.tail), -1);
    writer.join();
    EXPECT_EQ(list.head, nullptr);
}

TEST_F(SocketPair, DrainByLengthAndByEmptyLine) {
    Put("0123456789rest");
    EXPECT_EQ(TARVProxyClientClearHttpContentByLength(fd, 10, 10), 0);
    EXPECT_EQ(Rest(), "rest");

    std::thread writer([this] {
        // The match of CR LF CR LF must survive from one read to the next, since its last byte
        // comes separately.
        Put("<html>\r\n\r");
        // The split under test: the empty line's "\n" comes in a later read.
        EXPECT_TRUE(testbed::waitUntil([this] { return Drained(); }));
        Put("\nafter");
    });
    EXPECT_EQ(TARVProxyClientClearHttpContentByLength(fd, 0, 10), 0);
    writer.join();

    // "after" is still unread, so 5 + 3 = 8 bytes are available and the stream ends two short of
    // the ten asked for.
    Put("abc");
    close(peer);
    peer = -1;
    EXPECT_EQ(TARVProxyClientClearHttpContentByLength(fd, 10, 10), -1);
}

TEST_F(SocketPair, PacketSendDeliversEverything) {
    // 1 MiB is usually more than a socket buffer takes at once, so the sender has to wait for room
    // and carry on from where it stopped. The single 'q' exposes pieces that were repeated or put
    // in the wrong place.
    std::string big(1 << 20, 'z');
    big[12345] = 'q';
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < big.size()) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(TARVProxyClientPacketSend(fd, big.data(), big.size(), 10), 0);
    reader.join();
    EXPECT_EQ(got, big);
    close(peer);
    peer = -1;
    // Writing to a closed stream socket raises SIGPIPE by default, which would end the test
    // process; getting -1 back needs that signal suppressed.
    EXPECT_EQ(TARVProxyClientPacketSend(fd, "x", 1, 10), -1);
}

TEST_F(SocketPair, AnswerBodiesAreDrainedButTunnelBytesAreNot) {
    PROXY_TARGET_INFO target = {"127.0.0.1", 443};
    // A 407 body announced with a lower-case length name is drained whole.
    Put("HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 5\r\n\r\nabcde");
    EXPECT_EQ(TARVProxyClientHandleHttpResponse(fd, 0, &target, nullptr), -3);
    // A body left behind here would be read as the next status line on this connection.
    EXPECT_EQ(Rest(), "");
    // After a 200 the bytes belong to the tunnel, whatever the headers say.
    Put("HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\nHELLO");
    EXPECT_EQ(TARVProxyClientHandleHttpResponse(fd, 0, &target, nullptr), 0);
    EXPECT_EQ(Rest(), "HELLO");
    Put("HTTP/1.1 503 Unavailable\r\nContent-Length: 2\r\n\r\nno");
    EXPECT_EQ(TARVProxyClientHandleHttpResponse(fd, 0, &target, nullptr), -5);
    EXPECT_EQ(Rest(), "");
    PROXY_TARGET_INFO empty = {"", 443};
    EXPECT_EQ(TARVProxyClientHandleHttpResponse(fd, 0, &empty, nullptr), -6);
    // No answer was put for these last two calls; -6 comes from the arguments, an empty host or
    // mode 1 without credentials.
    EXPECT_EQ(TARVProxyClientHandleHttpResponse(fd, 1, &target, nullptr), -6);
}

TEST(HeaderList, AddRejectsMissingArgumentsAndParsesLines) {
    List list;
    EXPECT_EQ(TARVProxyClientHttpHdrListAdd(&list.head, &list.tail, nullptr, "v"), -1);
    EXPECT_EQ(TARVProxyClientHttpHdrListAdd(&list.head, &list.tail, "a", "1"), 0);
    // A repeated name adds a second entry at the tail instead of replacing the first.
    EXPECT_EQ(TARVProxyClientHttpHdrListAdd(&list.head, &list.tail, "a", "2"), 0);
    EXPECT_EQ(list.tail->next, nullptr);
    EXPECT_STREQ(list.head->next->value, "2");
    // The first colon splits the line, so the one in "x:1" stays part of the value.
    char* k = TARVProxyClientHttpHdrListParseKey("Host: x:1");
    char* v = TARVProxyClientHttpHdrListParseValue("Host:   x:1");
    EXPECT_STREQ(k, "Host");
    EXPECT_STREQ(v, "x:1");
    free(k);
    free(v);
    EXPECT_EQ(TARVProxyClientHttpHdrListParseKey(":x"), nullptr);
    EXPECT_EQ(TARVProxyClientHttpHdrListParseValue("nocolon"), nullptr);
    // The refused call must leave the entries alone, because the destructor of list frees them
    // afterwards.
    EXPECT_EQ(TARVProxyClientHttpHdrListFree(nullptr, &list.tail), -1);
}

}  // namespace
