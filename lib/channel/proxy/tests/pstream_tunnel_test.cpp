// PStream requests and responses end to end through a ProxyChannel: client
// -> CONNECT proxy simulator (NTLMv2) -> a loopback PStream server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lib/channel/proxy/proxy_channel.h"
#include "lib/protocol/pstream/pstream.h"
#include "testbed/proxy/proxy-simulator.h"
#include "testbed/support/loopback.h"

namespace {

// Answers each request with {"status": "ok", "action": <its action>,
// "size": <number of its members>} until the client closes.
class PStreamServer {
public:
    // The thread starts in the constructor body, when the listener and the counter are already
    // initialised, so Serve can use both at once.
    PStreamServer() {
        m_thread = std::thread([this] { Serve(); });
    }
    // Blocks until Serve returns, which for a connected client means after it has closed its
    // channel.
    ~PStreamServer() { m_thread.join(); }
    uint16_t port() const { return m_listener.port(); }
    int served() const { return m_served; }

private:
    void Serve() {
        // Takes a single connection; all requests of the test arrive on it.
        int fd = m_listener.accept();
        if (fd < 0) return;
        Channel channel;
        if (channel.Open(fd, true) != 0) return;
        PStream stream;
        for (;;) {
            PObject request;
            // A failed receive is the normal way out of the loop: it is how the client's close
            // shows up here.
            if (stream.Recv(channel, request) != 0) break;
            PObject response;
            response["status"] = "ok";
            response["action"] = request["action"].asString();
            // Counts the top-level members only, so a large blob adds 1 whatever its length.
            response["size"] = static_cast<uint64_t>(request.asMap().size());
            if (stream.Send(channel, response) != 0 || channel.FlushWrite(0) != 0) break;
            // Reached only when the answer has been sent and flushed, so failed exchanges are not
            // counted.
            ++m_served;
        }
        channel.Close(true);
    }

    testbed::LoopbackListener m_listener{AF_INET, 4};
    int m_served = 0;
    std::thread m_thread;
};

// The channel lives in an inner scope, so the client side is closed and gone before the proxy is
// stopped and the server is joined.
TEST(ProxyChannelPStream, RequestsAndResponsesCrossTheTunnel) {
    testbed::ProxySimulator::Options o;
    o.mode = testbed::ProxySimulator::AuthMode::kNtlm;
    o.user = "carol";
    o.password = "Tunnel-Pw1";
    o.domain = "Lab";
    testbed::ProxySimulator proxy(o);
    ASSERT_GT(proxy.Start(), 0);
    PStreamServer server;
    ASSERT_NE(server.port(), 0);

    ProxyInfo info;
    info.enabled = true;
    info.auth_enabled = true;
    info.host = "127.0.0.1";
    info.port = proxy.port();
    info.username = "carol";
    info.password = "Tunnel-Pw1";
    info.domain = "Lab";
    info.workstation = "imac";
    info.auth_type = ProxyInfo::AUTH_NTLMV2;
    {
        ProxyChannel channel(info);
        ASSERT_EQ(channel.Open("127.0.0.1", server.port()), 0);
        PStream stream;
        // Two rounds on one channel and one PStream, so the second also shows that the first left
        // no unread bytes behind.
        for (const char* action : {"query_server_info", "list_backups"}) {
            PObject request;
            request["action"] = action;
            request["agent"] = "recovery";
            const std::string bytes(70000, 'b');  // larger than one socket write
            PObject::buffer_type blob;
            ASSERT_EQ(blob.assign(bytes.data(), bytes.size()), 0);
            request["blob"] = blob;
            ASSERT_EQ(stream.Send(channel, request), 0);
            // Without the flush the end of the request could stay buffered while Recv waits for an
            // answer.
            ASSERT_EQ(channel.FlushWrite(0), 0);
            PObject response;
            ASSERT_EQ(stream.Recv(channel, response), 0);
            EXPECT_EQ(response["status"].asString(), "ok");
            EXPECT_EQ(response["action"].asString(), action);
            // The three members are action, agent and blob, so the server parsed the whole
            // request, including what follows the first 70000 bytes of data or precedes them.
            EXPECT_EQ(response["size"].asInteger(), 3u);
        }
        channel.Close();
    }
    proxy.Stop();
    EXPECT_EQ(server.served(), 2);
    // Both requests shared one tunnel, and naming NTLMv2 outright avoids the extra one that the
    // automatic kind opens.
    EXPECT_EQ(proxy.TunnelsOpened(), 1);
}

}  // namespace
