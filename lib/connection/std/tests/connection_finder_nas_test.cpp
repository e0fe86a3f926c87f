// Discovery against the simulated NAS: only localhost, 127.0.0.1 and ::1.
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "lib/connection/std/connection-finder.h"
#include "testbed/support/nas-test-env.h"

// This program answers "localhost" itself, with ::1 then 127.0.0.1 as most
// hosts do: a machine without /etc/hosts does not resolve it, and the tests
// must not depend on the host's name service. Other names go to the system.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Resolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the next getaddrinfo in library search order, the one this definition hides.
    // Calling it by plain name would recurse into this function. The static keeps the pointer
    // after the first lookup.
    static const auto system = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
    // A null node is legal for getaddrinfo, so it has to be ruled out before strcmp reads it.
    if (node == nullptr || std::strcmp(node, "localhost") != 0) return system(node, service, hints, res);
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    const int family = numeric.ai_family;
    // With a literal address and AI_NUMERICHOST the system only parses text and asks no name
    // service. The flags and family are changed on a copy, so the caller's hints stay as they
    // were.
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* v6 = nullptr;
    addrinfo* v4 = nullptr;
    numeric.ai_family = AF_INET6;
    const int rc6 = family == AF_INET ? EAI_FAMILY : system("::1", service, &numeric, &v6);
    numeric.ai_family = AF_INET;
    const int rc4 = family == AF_INET6 ? EAI_FAMILY : system("127.0.0.1", service, &numeric, &v4);
    if (rc6 != 0 && rc4 != 0) return rc4;
    if (rc6 != 0) {
        *res = v4;
        return 0;
    }
    // Each entry is its own allocation (freeaddrinfo frees them one by one), so the lists chain.
    addrinfo* last = v6;
    // One address can give several entries, for instance one per socket type when the hints name
    // none, so the IPv4 list has to go after the last entry and not after the first. If the IPv4
    // lookup was skipped, v4 is null and the list simply ends here.
    while (last->ai_next != nullptr)
        last = last->ai_next;
    last->ai_next = v4;
    *res = v6;
    return 0;
}

namespace {

// Gives each test its own simulated NAS, started before the test body runs, so stopping it or
// changing its certificate in one test can't affect another.
class ConnectionFinderNasTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed::NasAccountScript script;
        // A fatal failure in SetUp makes the framework skip the test body, so the tests may take a
        // running server for granted.
        ASSERT_TRUE(m_env.start(script));
    }
    std::string Typed(const std::string& host) { return host + ":" + std::to_string(m_env.port()); }
    testbed::NasTestEnv m_env;
};

TEST_F(ConnectionFinderNasTest, TypedLiteralWithPortAnswersInTheFirstStage) {
    ConnectionFinder finder;
    ConnectionFinder::Connection result;
    ASSERT_EQ(finder.FindConnection(Typed("127.0.0.1"), "", result), 0);
    EXPECT_EQ(result.ip, "127.0.0.1");
    EXPECT_EQ(result.port, m_env.port());
    EXPECT_EQ(result.method, static_cast<ConnectMethod>(CONNECT_METHOD_WAN));
    EXPECT_EQ(finder.StagesRun(), 1);
    EXPECT_EQ(finder.GetLastError(), 0);
    EXPECT_FALSE(finder.GetProxy().enabled);
    EXPECT_GE(m_env.count("query_server_info"), 1u);
}

TEST_F(ConnectionFinderNasTest, NameWithoutDotIsResolvedLocallyAndTestedInParallel) {
    // localhost resolves to ::1 and 127.0.0.1 (above); only the latter answers.
    ConnectionFinder finder;
    ConnectionFinder::Connection result;
    ASSERT_EQ(finder.FindConnection(Typed("localhost"), "", result), 0);
    EXPECT_EQ(result.ip, "127.0.0.1");
    // The same address typed directly is reported as WAN. Here the method records that it came
    // from resolving a name.
    EXPECT_EQ(result.method, static_cast<ConnectMethod>(CONNECT_METHOD_DN));
    // The first stage builds no candidate for a name without a dot, so the answer has to come from
    // the second.
    EXPECT_EQ(finder.StagesRun(), 2);
}

TEST_F(ConnectionFinderNasTest, NothingAnsweringIsMinus256) {
    ConnectionFinder finder;
    ConnectionFinder::Connection result;
    // Stopping the server before the search leaves nothing to answer on the typed port. The input
    // itself is well formed, so the error must be the one for a failed connection and not the one
    // for invalid input.
    m_env.nas().stop();
    EXPECT_EQ(finder.FindConnection(Typed("[::1]"), "", result), -1);
    EXPECT_EQ(finder.GetLastError(), ConnectionFinder::ERROR_NOT_CONNECTED);
    EXPECT_EQ(finder.GetLastErrorMessage(), "Failed to connect to server address: " + Typed("[::1]"));
    EXPECT_TRUE(result.ip.empty());
}

TEST_F(ConnectionFinderNasTest, ProbeAnswersWhateverCertificateTheNasPresents) {
    // The probe only asks whether the server answers; the sign-in that
    // follows judges the certificate against the typed name.
    const testbed::ServerIdentity identities[] = {m_env.certs().wrongName, m_env.certs().selfSigned};
    for (const testbed::ServerIdentity& id : identities) {
        // The identity is swapped on the running server, and a new finder is used each round so
        // nothing learned from the previous certificate carries over.
        m_env.nas().setIdentity(id.cert_path, id.key_path);
        ConnectionFinder finder;
        ConnectionFinder::Connection result;
        ASSERT_EQ(finder.FindConnection(Typed("127.0.0.1"), "", result), 0) << id.cert_path;
        EXPECT_EQ(result.ip, "127.0.0.1");
        EXPECT_EQ(result.port, m_env.port());
    }
    // Without this check the loop would also pass if the probe had never used TLS and so had never
    // met either certificate. The asserted searches above ensure that there is a last request to
    // look at.
    EXPECT_TRUE(m_env.nas().requests().back().tls);
}

TEST_F(ConnectionFinderNasTest, BetterRankedCandidateWinsAlthoughItAnswersLater) {
    // Two servers answer: the LAN one after a delay, the WAN one at once.
    testbed::NasAccountScript script;
    testbed::NasTestEnv lan;
    ASSERT_TRUE(lan.start(script));
    // The delay makes the LAN server answer last, so a stage that took the first answer would
    // return the WAN one and fail the port check below.
    lan.nas().on("query_server_info", testbed::NasBehaviour::Value(testbed::QueryServerInfoAnswer(script))
                                          .withDelay(std::chrono::milliseconds(1500)));
    // The WAN candidate is also listed first. Neither list order nor speed favours LAN, which
    // leaves rank as the reason it wins.
    const std::vector<ConnectionFinder::Connection> candidates = {
        {"127.0.0.1", m_env.port(), CONNECT_METHOD_WAN},
        {"127.0.0.1", lan.port(), CONNECT_METHOD_LAN},
    };
    // The stage serves only to reach TestConnectionList. Its name plays no part, because the
    // candidates are handed in directly.
    ConnectionFinder::StageTryLocalResolve stage("unused", nullptr);
    AutoConnectResult result;
    ASSERT_EQ(stage.TestConnectionList(candidates, "", nullptr, result), 0);
    EXPECT_EQ(result.port, lan.port());
    EXPECT_EQ(result.method, static_cast<ConnectMethod>(CONNECT_METHOD_LAN));
    EXPECT_EQ(m_env.count("query_server_info"), 1u) << "both candidates were tested";
    EXPECT_EQ(lan.count("query_server_info"), 1u);
}

TEST(ConnectionFinderDefaultPortTest, TypedAddressWithoutPortUses5510) {
    testbed::NasTestEnv env;
    testbed::NasAccountScript script;
    // This test needs one fixed port, so it starts its own server instead of using the fixture.
    // Another process may hold that port, which says nothing about the finder, so the test is then
    // skipped and not failed.
    if (!env.start(script, ConnectionFinder::kDefaultPort)) {
        GTEST_SKIP() << "port 5510 is taken on this machine";
    }
    ConnectionFinder finder;
    ConnectionFinder::Connection result;
    ASSERT_EQ(finder.FindConnection("127.0.0.1", "127.0.0.1", result), 0);
    EXPECT_EQ(result.ip, "127.0.0.1");
    EXPECT_EQ(result.port, 5510u);
}

// Asks to stop on every call, so the finder's first check ends the search.
class CountingAborter : public Aborter {
public:
    bool ShouldAbort() override { return true; }
};

TEST_F(ConnectionFinderNasTest, AbortBetweenStagesIsInterrupted) {
    m_env.nas().stop();
    // The finder is given a pointer to the aborter. Declaring the aborter first means it is
    // destroyed after the finder.
    CountingAborter aborter;
    ConnectionFinder finder;
    finder.SetAborter(&aborter);
    ConnectionFinder::Connection result;
    EXPECT_EQ(finder.FindConnection(Typed("127.0.0.1"), "", result), -1);
    EXPECT_EQ(finder.GetLastError(), ConnectionFinder::ERROR_INTERRUPTED);
    EXPECT_EQ(finder.GetLastErrorMessage(), "Interrupted");
    // One stage ran and found nothing, and the second was not started. This is what separates an
    // interrupted search from one that tried everything and failed.
    EXPECT_EQ(finder.StagesRun(), 1);
}

TEST_F(ConnectionFinderNasTest, SecondSearchStartsFromAnEmptyResult) {
    ConnectionFinder finder;
    ConnectionFinder::Connection result;
    ASSERT_EQ(finder.FindConnection(Typed("127.0.0.1"), "", result), 0);
    // The same finder has just succeeded with this address. With the server gone, an address in
    // the second result could only be left over from the first search.
    m_env.nas().stop();
    ConnectionFinder::Connection second;
    EXPECT_EQ(finder.FindConnection(Typed("127.0.0.1"), "", second), -1);
    EXPECT_TRUE(second.ip.empty());
}

}  // namespace

#include "testbed/proxy/proxy-simulator.h"

namespace {

TEST_F(ConnectionFinderNasTest, ProxyStageTriesEveryAuthenticationKind) {
    testbed::ProxySimulator::Options options;
    options.mode = testbed::ProxySimulator::AuthMode::kBasic;
    options.user = "puser";
    options.password = "ppass";
    testbed::ProxySimulator proxy(options);
    ASSERT_GT(proxy.Start(), 0);

    ProxyInfo info;
    info.enabled = true;
    // This goes in as true and is expected back as false after the search, so GetProxy gives the
    // settings the search settled on and not just a copy of what SetProxy received.
    info.second_flag = true;
    info.auth_enabled = true;
    info.host = "127.0.0.1";
    info.port = proxy.port();
    info.username = "puser";
    info.password = "ppass";
    ConnectionFinder finder;
    finder.SetProxy(info);
    ConnectionFinder::Connection result;
    ASSERT_EQ(finder.FindConnection(Typed("127.0.0.1"), "", result), 0);
    EXPECT_EQ(result.ip, "127.0.0.1");
    // The proxy flag is added to the kind of address, so WAN through a proxy is 0x2 | 0x10 = 0x12.
    EXPECT_EQ(result.method, static_cast<ConnectMethod>(CONNECT_METHOD_WAN | CONNECT_METHOD_PROXY));
    EXPECT_TRUE(finder.GetProxy().enabled);
    EXPECT_FALSE(finder.GetProxy().second_flag);
    EXPECT_EQ(finder.StagesRun(), 1);
    // The NAS can also be reached directly, so a correct address alone doesn't show which way the
    // probe went. An opened tunnel does.
    EXPECT_GE(proxy.TunnelsOpened(), 1);
    proxy.Stop();
}

}  // namespace
