/*
 * Checks the records that describe a connection, the helpers that read and set bits in a connect
 * method, and the header added to a request before it is sent. A connect method holds a kind in
 * its low bits, with 0x10 for a proxy and 0x100 as further flags that combine with it.
 * ProtocolFactory keeps its optional values until BuildProtocol writes them into the request in
 * place, so its setters have to run first. These tests need no server.
 */
#include <gtest/gtest.h>

#include <utility>

#include "lib/connection/connect-method.h"
#include "lib/connection/connection-info.h"

namespace {

TEST(ConnectionInfoTest, DefaultsAreEmpty) {
    ConnectionInfo info;
    EXPECT_EQ(info.server_port, 0u);
    EXPECT_FALSE(info.ssl_allow_untrust);
    EXPECT_TRUE(info.server_name.empty());
    EXPECT_TRUE(info.server_ip.empty());
    EXPECT_TRUE(info.ssl_signature.empty());
    EXPECT_EQ(info.conn_mode, 0u);
    EXPECT_EQ(info.GetSSLHostname(), "");
}

TEST(ConnectionInfoTest, SslHostnameTable) {
    // A single colon separates host and port, even if nothing follows it. Several colons without
    // brackets mean an IPv6 literal, which then can't carry a port. With brackets, the text
    // between them is the host and whatever follows is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"backupnas:5511", "backupnas"},
        {"backupnas", "backupnas"},
        {"10.0.0.5", "10.0.0.5"},
        {"10.0.0.5:6000", "10.0.0.5"},
        {"nas.example.com:", "nas.example.com"},
        // IPv6 literals are host names as a whole, never split at a colon.
        {"fe80::1", "fe80::1"},
        {"::1", "::1"},
        {"[fe80::1]", "fe80::1"},
        {"[fe80::1]:5511", "fe80::1"},
    };
    for (const auto& [typed, expected] : cases) {
        ConnectionInfo info;
        info.server_name = typed;
        EXPECT_EQ(info.GetSSLHostname(), expected) << typed;
    }
}

TEST(ConnectionInfoTest, CopyKeepsEveryMemberAndMoveEmptiesSource) {
    // The members get values unlike their defaults, so one that a copy or move leaves out would
    // read as zero or empty.
    ConnectionInfo info;
    info.server_name = "nas";
    info.server_ip = "127.0.0.1";
    info.server_port = 5510;
    info.username = "admin";
    info.password = "secret";
    info.mh_id = "MH";
    info.token = "tok";
    info.ssl_signature = "sig";
    info.ssl_allow_untrust = true;
    info.conn_mode = 0x13;
    info.reserved = 77;
    info.server_version_major = 3;
    info.server_version_minor = 2;
    info.server_version_mini = 1;
    info.server_build = 5557;

    ConnectionInfo copy = info;
    EXPECT_EQ(copy.reserved, 77u);
    EXPECT_EQ(copy.server_build, 5557u);
    EXPECT_EQ(copy.server_version_mini, 1u);
    EXPECT_EQ(copy.password, "secret");
    // The copy must own its text, so a change to it doesn't reach the source.
    copy.password = "other";
    EXPECT_EQ(info.password, "secret");

    ConnectionInfo moved = std::move(info);
    EXPECT_EQ(moved.server_name, "nas");
    EXPECT_EQ(moved.ssl_signature, "sig");
    EXPECT_EQ(moved.server_port, 5510u);
    // The language promises only that a moved-from std::string is valid, not that it is empty.
    // Emptiness is therefore a rule of ConnectionInfo itself, and it means that no password stays
    // behind in the source.
    EXPECT_TRUE(info.server_name.empty());
    EXPECT_TRUE(info.password.empty());
    EXPECT_TRUE(info.ssl_signature.empty());

    ConnectionInfo assigned;
    // Move assignment follows the same rule as move construction and empties its source too.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.username, "admin");
    EXPECT_TRUE(moved.username.empty());
}

TEST(ConnectMethodTest, PredicatesTable) {
    struct Case {
        ConnectMethod m;
        bool lan, wan, dn, hole, relay, proxy, farlace;
    };
    // The kind is a number and not a set of bits: 3 is DN, not LAN together with WAN, and 5 is
    // relay, not LAN together with hole punching. So 0x13 reads as DN plus proxy, and 0x104 as
    // hole punching plus the 0x100 flag.
    const Case cases[] = {
        {0x13, false, false, true, false, false, true, false},  {0x100, false, false, false, false, false, false, true},
        {0x1, true, false, false, false, false, false, false},  {0x2, false, true, false, false, false, false, false},
        {0x104, false, false, false, true, false, false, true}, {0x15, false, false, false, false, true, true, false},
        {0x0, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLANConnect(c.m), c.lan) << std::hex << c.m;
        EXPECT_EQ(IsWANConnect(c.m), c.wan) << std::hex << c.m;
        EXPECT_EQ(IsDNConnect(c.m), c.dn) << std::hex << c.m;
        EXPECT_EQ(IsHolePunchConnect(c.m), c.hole) << std::hex << c.m;
        EXPECT_EQ(IsRelayConnect(c.m), c.relay) << std::hex << c.m;
        EXPECT_EQ(IsProxyConnect(c.m), c.proxy) << std::hex << c.m;
        EXPECT_EQ(IsFarlace(c.m), c.farlace) << std::hex << c.m;
    }
}

TEST(ConnectMethodTest, SettersTouchOnlyTheirBit) {
    ConnectMethod m = 0x102;
    SetProxyConnect(m);
    EXPECT_EQ(m, 0x112u);
    // Setting the flag twice must change nothing more. Adding 0x10 instead of or-ing it would give
    // 0x122 here.
    SetProxyConnect(m);
    EXPECT_EQ(m, 0x112u);
    ConnectMethod f = 0x3;
    SetFarlace(f);
    EXPECT_EQ(f, 0x103u);
}

}  // namespace

#include "lib/connection/protocol-builder.h"

namespace {

TEST(ProtocolFactoryTest, HeaderHoldsOnlyVersionByDefault) {
    PObject request;
    request["action"] = "list_device_task";
    ProtocolFactory factory;
    // An empty token counts as none, so the request must not gain a "token" member with an empty
    // value.
    factory.SetToken("");
    factory.BuildProtocol(request);
    // Reading through a const reference selects the const operator[], so looking up a member can't
    // create it and alter what is being checked.
    const PObject& r = request;
    // The names come back in byte order and not in the order they were added: "_" sorts before
    // "a", so "_agent" is first although "action" was set earlier.
    EXPECT_EQ(r.getMembers(), (std::vector<std::string>{"_agent", "action"}));
    EXPECT_EQ(r["_agent"].getMembers(), (std::vector<std::string>{"version"}));
    EXPECT_EQ(r["_agent"]["version"]["major"].asUInt64(), 3u);
    EXPECT_EQ(r["_agent"]["version"]["minor"].asUInt64(), 2u);
    EXPECT_EQ(r["_agent"]["version"]["mini"].asUInt64(), 3u);
    // The build number is stored as text, unlike the three version numbers before it.
    EXPECT_EQ(r["_agent"]["version"]["build"].asString(), "5557");
    EXPECT_FALSE(r.hasMember("token"));
    EXPECT_FALSE(r.hasMember("mh_id"));
}

TEST(ProtocolFactoryTest, OptionalMembersOverwrite) {
    PObject request;
    request["action"] = "x";
    request["token"] = "old";
    // A plain string can't hold members, so BuildProtocol has to replace this value with an object
    // before it adds the version and device id.
    request["_agent"] = "junk";
    ProtocolFactory factory;
    factory.SetToken("tok");
    factory.SetMhId("MH1");
    factory.SetDeviceUuid("UUID-1");
    factory.BuildProtocol(request);
    const PObject& r = request;
    EXPECT_EQ(r["token"].asString(), "tok");
    EXPECT_EQ(r["mh_id"].asString(), "MH1");
    EXPECT_EQ(r["_agent"]["device_uuid"].asString(), "UUID-1");
    EXPECT_EQ(r["_agent"]["version"]["build"].asString(), "5557");
}

}  // namespace
