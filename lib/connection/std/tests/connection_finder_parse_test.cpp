// Candidate lists and parsing only: nothing here connects anywhere.
#include <gtest/gtest.h>

#include "lib/connection/std/connection-finder.h"

namespace {

using Candidates = std::vector<ConnectionFinder::Connection>;

// Runs only the candidate-building half of the first stage, so no address is probed. An empty list
// means that the stage has nothing to try for this text.
Candidates FirstStage(const std::string& typed) {
    Candidates list;
    ConnectionFinder::StageTryAsIpOrDomainName(typed, nullptr).BuildCandidates(list);
    return list;
}

TEST(ConnectionFinderParseTest, LiteralCandidatesTable) {
    struct Case {
        const char* typed;
        const char* ip;
        uint32_t port;
        ConnectMethod method;
    };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5", 5510, CONNECT_METHOD_LAN},
        {"10.0.0.5:6000", "10.0.0.5", 6000, CONNECT_METHOD_LAN},
        {"203.0.113.7", "203.0.113.7", 5510, CONNECT_METHOD_WAN},
        {"172.20.1.1", "172.20.1.1", 5510, CONNECT_METHOD_LAN},
        {"172.32.1.1", "172.32.1.1", 5510, CONNECT_METHOD_WAN},
        {"192.168.1.9:5511", "192.168.1.9", 5511, CONNECT_METHOD_LAN},
        {"fd00::1", "fd00:0:0:0:0:0:0:1", 5510, CONNECT_METHOD_LAN},
        {"2001:db8::1", "2001:db8:0:0:0:0:0:1", 5510, CONNECT_METHOD_WAN},
        {"[2001:db8::1]:6001", "2001:db8:0:0:0:0:0:1", 6001, CONNECT_METHOD_WAN},
    };
    for (const Case& c : cases) {
        Candidates list = FirstStage(c.typed);
        ASSERT_EQ(list.size(), 1u) << c.typed;
        EXPECT_EQ(list[0].ip, c.ip) << c.typed;
        EXPECT_EQ(list[0].port, c.port) << c.typed;
        EXPECT_EQ(list[0].method, c.method) << c.typed;
    }
}

TEST(ConnectionFinderParseTest, NotALiteral) {
    Candidates list;
    // 300 doesn't fit in an octet, so this is no IPv4 address, and it isn't IPv6 either. Both
    // parsers must also leave the list untouched on failure, as the check for an empty list shows.
    EXPECT_EQ(ConnectionFinder::StageBase::ResolveIPv4("300.1.1.1", 5510, list), -1);
    EXPECT_EQ(ConnectionFinder::StageBase::ResolveIPv6("300.1.1.1", 5510, list), -1);
    EXPECT_TRUE(list.empty());
    // A name without a dot is left to the local resolver stage.
    EXPECT_TRUE(FirstStage("backupnas").empty());
    EXPECT_TRUE(FirstStage("backupnas:abc").empty());
}

TEST(ConnectionFinderParseTest, NameAndPortTable) {
    struct Case {
        const char* text;
        int rc;
        const char* name;
        uint32_t port;
    };
    // Ports run from 1 to 65535. A bare trailing colon counts as no port, while zero, letters or
    // too large a number reject the whole text and leave the name empty. The twenty-digit value
    // exceeds even 64 bits, so a conversion that wraps round could let it through.
    const Case cases[] = {
        {"backupnas", 0, "backupnas", 5510},
        {"backupnas:6000", 0, "backupnas", 6000},
        {"backupnas:", 0, "backupnas", 5510},
        {"backupnas:abc", -1, "", 5510},
        {"backupnas:65535", 0, "backupnas", 65535},
        {"backupnas:65536", -1, "", 5510},
        {"backupnas:0", -1, "", 5510},
        {"backupnas:99999999999999999999", -1, "", 5510},
        {"nas.example.com:5511", 0, "nas.example.com", 5511},
    };
    for (const Case& c : cases) {
        std::string name;
        // The caller puts the default in first. GetNameAndPort overwrites it only when the text
        // holds a valid port, so 5510 also survives a failure.
        uint32_t port = 5510;
        EXPECT_EQ(GetNameAndPort(c.text, name, port), c.rc) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(ConnectionFinderParseTest, RanksIgnoreProxyAndRelayBits) {
    EXPECT_EQ(GetConnectionModeRank(5), 0x1000);
    EXPECT_EQ(GetConnectionModeRank(4), 0x800);
    EXPECT_EQ(GetConnectionModeRank(2), 0x400);
    // 3 | 0x10 is 0x13. The flag is dropped before ranking, so the result is that of plain 3,
    // which shares rank 0x400 with 2.
    EXPECT_EQ(GetConnectionModeRank(3 | CONNECT_METHOD_PROXY), 0x400);
    EXPECT_EQ(GetConnectionModeRank(1 | CONNECT_METHOD_FARLACE), 0x200);
    EXPECT_EQ(GetConnectionModeRank(0), 0);
    ConnectionFinder::Connection lan{"a", 1, 1}, wan{"b", 1, 2};
    // The sign works like a comparator's: 1 means the second connection is preferred. LAN has rank
    // 0x200 and WAN 0x400, and the lower rank wins.
    EXPECT_EQ(ConnectionFinder::IsConnectionBetter(wan, lan), 1);
    EXPECT_EQ(ConnectionFinder::IsConnectionBetter(lan, wan), -1);
    EXPECT_EQ(ConnectionFinder::IsConnectionBetter(lan, lan), 0);
}

TEST(ConnectionFinderParseTest, InvalidInputRunsBothStagesAndFails) {
    ConnectionFinder finder;
    ConnectionFinder::Connection result;
    EXPECT_EQ(finder.FindConnection("backupnas:abc", "", result), -1);
    EXPECT_EQ(finder.GetLastError(), ConnectionFinder::ERROR_INVALID_INPUT);
    EXPECT_EQ(finder.GetLastErrorMessage(), "Input is invalid or cannot be resolved");
    // Neither stage can make a candidate from the bad port, so both run and the error is about the
    // input, not about a server that failed to answer.
    EXPECT_EQ(finder.StagesRun(), 2);
    EXPECT_TRUE(result.ip.empty());
    EXPECT_FALSE(finder.GetProxy().enabled);
}

TEST(ConnectionFinderParseTest, UsableProxyAddsTheDirectStages) {
    ProxyInfo proxy;
    proxy.enabled = true;
    proxy.host = "127.0.0.1";
    proxy.port = 3128;
    ConnectionFinder finder;
    finder.SetProxy(proxy);
    ConnectionFinder::Connection result;
    EXPECT_EQ(finder.FindConnection("backupnas:abc", "", result), -1);
    // Two stages go through the proxy and the same two follow without it. The text yields no
    // candidates, so no proxy has to be listening.
    EXPECT_EQ(finder.StagesRun(), 4);
    finder.ClearProxy();
    EXPECT_EQ(finder.FindConnection("backupnas:abc", "", result), -1);
    // The count starts again with each search. If it added up, this would be 6.
    EXPECT_EQ(finder.StagesRun(), 2);
}

}  // namespace
