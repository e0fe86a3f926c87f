// The simulated NAS: TLS upgrade table through "encrypt_channel", scripted
// behaviours, request recording and shutdown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/channel/channel.h"
#include "lib/protocol/object-reader.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream/pstream.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/wait.h"
#include "testbed/nas/test-certs.h"

namespace {

using namespace std::chrono_literals;
using testbed::NasBehaviour;
using testbed::NasSession;
using testbed::ServerIdentity;
using testbed::SimNas;

// Registered during static initialisation, before the tests run. Googletest takes ownership of the
// environment.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("sim-nas-test"));
// References, not copies: they are bound during static initialisation but read the environment's
// current values whenever a test uses them.
testbed::TestCertificates*& g_certs = testbed::CertEnvironment::certs;
const std::string& g_dir = testbed::CertEnvironment::dir;

PObject request(const std::string& action) {
    PObject r;
    r["action"] = action;
    return r;
}

// Leaves the port at 0, so each simulator gets a free port and several can run side by side in one
// test.
SimNas::Options optionsFor(const ServerIdentity& id) {
    SimNas::Options o;
    o.cert_path = id.cert_path;
    o.key_path = id.key_path;
    return o;
}

// A minimal NAS client: connect, optionally upgrade, exchange messages.
struct Client {
    Channel ch;
    PStream ps;
    int keep_alives_seen = 0;

    // The time-out is in seconds and is set before opening. Tests that wait for it to expire pass
    // a small value.
    int connect(uint16_t port, unsigned timeout = 10) {
        ch.SetTimeout(timeout);
        return ch.Open("127.0.0.1", port);
    }
    // One request and its answer, skipping keep-alive messages.
    int exchange(const PObject& req, PObject& answer) {
        if (int rc = ps.Send(ch, req); rc != 0) return rc;
        for (;;) {
            // Cleared on each round so that fields of a keep-alive or of an earlier answer cannot
            // mix with the next message.
            answer.clear();
            if (int rc = ps.Recv(ch, answer); rc != 0) return rc;
            // The const reference selects the const operator[], so looking up "type" cannot add a
            // member to an answer that the caller compares as a whole.
            const PObject& a = answer;
            if (a["type"].asString() != "keep_alive") return 0;
            ++keep_alives_seen;
        }
    }
    // Returns 0 once TLS is up. A failed exchange gives 100 plus its code (-1 becomes 99), an
    // error answer gives 200, and anything else is the result of the handshake. Tests can thus
    // tell at which stage the upgrade ended.
    int encrypt(bool allow_untrust, const std::string& host, const std::string& pin = "") {
        PObject answer;
        if (int rc = exchange(request("encrypt_channel"), answer); rc != 0) return 100 + rc;
        if (answer.hasMember("error")) return 200;
        // The three settings decide how the peer is judged during the handshake, so they must be
        // in place before the conversion below.
        ch.SetAllowUntrust(allow_untrust);
        ch.SetSSLHostname(host);
        ch.SetSSLSignature(pin);
        return ch.ConvertToSSLChannel(false);
    }
};

// Learns an identity's signature by connecting to a temporary simulator of its own, which keeps
// the extra request out of the tested simulator's record. Untrusted certificates are allowed, so
// it works for any identity; an empty string means that a step failed.
std::string signatureOf(const ServerIdentity& id) {
    SimNas nas(optionsFor(id));
    if (nas.start() != 0) return {};
    Client c;
    std::string sig;
    if (c.connect(nas.port()) == 0 && c.encrypt(true, "") == 0) c.ch.GetPeerSSLSignature(sig);
    return sig;
}

// ------------------------------------------------------------ TLS table

struct TlsCase {
    const char* name;
    // A pointer to member, because this table is built during static initialisation, before the
    // certificates are made. The test resolves it through g_certs when it runs.
    ServerIdentity testbed::TestCertificates::*identity;
    bool allow_untrust;
    const char* host;
    enum { kNoPin, kPinLocalhost } pin;
    // The value encrypt() must return, 0 meaning that the upgrade succeeded.
    int expected;
    // The common name the client must report; an empty string would skip that check.
    const char* subject;
};

class SimNasTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(SimNasTls, UpgradeThenRequest) {
    const TlsCase& c = GetParam();
    SimNas nas(optionsFor(g_certs->*(c.identity)));
    ASSERT_EQ(nas.start(), 0);
    PObject pong;
    pong["pong"] = 1;
    nas.on("ping", NasBehaviour::Value(pong));

    // The pin is taken from the localhost identity whichever identity the tested simulator uses.
    // In "PinnedSignatureChanged" the simulator presents localhostAlt, with the same names but
    // another key, so the pin cannot match.
    const std::string pin = c.pin == TlsCase::kPinLocalhost ? signatureOf(g_certs->localhost) : "";
    Client client;
    ASSERT_EQ(client.connect(nas.port()), 0);
    const int rc = client.encrypt(c.allow_untrust, c.host, pin);
    EXPECT_EQ(rc, c.expected);
    // Checked after a failed upgrade too: the "WrongHost" row expects the rejected certificate's
    // name to be readable.
    if (*c.subject) {
        EXPECT_EQ(client.ch.GetSubjectName(), c.subject);
    }
    if (rc == 0) {
        PObject answer;
        ASSERT_EQ(client.exchange(request("ping"), answer), 0);
        EXPECT_EQ(answer, pong);
        // Two requests are expected: the upgrade request and the ping.
        ASSERT_TRUE(nas.waitForRequests(2, 5s));
        const auto reqs = nas.requests();
        EXPECT_EQ(reqs[0].action, "encrypt_channel");
        // The upgrade request itself travels in clear. The ping must be recorded as TLS with the
        // same connection number, which shows that the existing connection was converted and not
        // replaced.
        EXPECT_FALSE(reqs[0].tls);
        EXPECT_EQ(reqs[1].action, "ping");
        EXPECT_TRUE(reqs[1].tls);
        EXPECT_EQ(reqs[0].connection, reqs[1].connection);
    } else {
        // After a rejected certificate the client sends nothing more, so the upgrade request stays
        // the sole entry.
        EXPECT_EQ(nas.actions(), std::vector<std::string>{"encrypt_channel"});
    }
}

using TC = testbed::TestCertificates;
// The rows fall into three groups. With untrust not allowed, both chain and name must hold: a
// matching SAN is enough even if the common name differs, and an empty host falls back to the
// address connected to. With untrust allowed and no pin, a self-signed or misnamed certificate
// passes. With a pin, the signature must match even though untrust is allowed.
const TlsCase kTlsCases[] = {
    {"ValidChainAndHost", &TC::localhost, false, "localhost", TlsCase::kNoPin, 0, "localhost"},
    {"ValidChainAndAddress", &TC::localhost, false, "127.0.0.1", TlsCase::kNoPin, 0, "localhost"},
    {"NameOnlyInSan", &TC::sanOnly, false, "localhost", TlsCase::kNoPin, 0, "sim-nas.invalid"},
    {"WrongHost", &TC::wrongName, false, "localhost", TlsCase::kNoPin, CHANNEL_ERR_SSL_HOSTNAME, "wrong-name.invalid"},
    {"EmptyHostStillChecksAddress", &TC::wrongName, false, "", TlsCase::kNoPin, CHANNEL_ERR_SSL_HOSTNAME,
     "wrong-name.invalid"},
    {"SelfSigned", &TC::selfSigned, false, "localhost", TlsCase::kNoPin, CHANNEL_ERR_SSL_VERIFY, "localhost"},
    {"PinnedSignatureMatches", &TC::localhost, true, "", TlsCase::kPinLocalhost, 0, "localhost"},
    {"PinnedSignatureChanged", &TC::localhostAlt, true, "", TlsCase::kPinLocalhost, CHANNEL_ERR_SSL_CHANGED,
     "localhost"},
    {"AllowUntrustSelfSigned", &TC::selfSigned, true, "", TlsCase::kNoPin, 0, "localhost"},
    {"AllowUntrustWrongName", &TC::wrongName, true, "localhost", TlsCase::kNoPin, 0, "wrong-name.invalid"},
};

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SimNasTls, ::testing::ValuesIn(kTlsCases),
                         [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

// Shows that a client blocked in the TLS handshake can be ended by its abort flag well before its
// time-out.
TEST(SimNasTlsFailures, AbortFromAnotherThreadDuringHandshake) {
    SimNas nas(optionsFor(g_certs->localhost));
    NasBehaviour stall = NasBehaviour::StallHandshake();
    std::atomic<bool> stalling{false};  // the answer is out, the handshake never starts
    // The capture copies the original hook before then() replaces it. The new hook signals first
    // and then calls the copy, which holds the connection; calling stall.session from inside would
    // reach the replacement instead.
    stall.then([&stalling, hold = stall.session](NasSession& s) {
        stalling = true;
        return hold(s);
    });
    nas.on("encrypt_channel", stall);
    ASSERT_EQ(nas.start(), 0);
    Client client;
    ASSERT_EQ(client.connect(nas.port()), 0);
    // The channel keeps the address of this flag, which another thread sets, so the flag must live
    // until that thread is joined.
    int abort_flag = 0;
    client.ch.SetFlag(&abort_flag);
    // Raised once the handshake waits for the stalled NAS.
    const pid_t waiting = testbed::currentThreadId();
    // Two waits are needed. The first ends when the clear answer has been sent, the second when
    // the test's thread is blocked. Raising the flag earlier could end the plain exchange, and
    // encrypt() would then return 100 plus a code instead of CHANNEL_ERR_IO.
    std::thread aborter([&] {
        testbed::waitUntil([&] { return stalling.load(); });
        testbed::waitUntilBlocked(waiting);
        // An atomic store, because the flag is a plain int read by the channel on another thread.
        __atomic_store_n(&abort_flag, 1, __ATOMIC_RELAXED);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.encrypt(false, "localhost"), CHANNEL_ERR_IO);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // the channel's time-out is 10 s
    EXPECT_FALSE(client.ch.IsSSL());
}

// The client waits 1 second while the simulator's own limit is 60, so it is the client that gives
// up. An abort returns the same CHANNEL_ERR_IO, so the elapsed time is checked as well.
TEST(SimNasTlsFailures, StalledServerTimesOut) {
    SimNas nas(optionsFor(g_certs->localhost));
    nas.on("encrypt_channel", NasBehaviour::StallHandshake());
    ASSERT_EQ(nas.start(), 0);
    Client client;
    ASSERT_EQ(client.connect(nas.port(), 1), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.encrypt(false, "localhost"), CHANNEL_ERR_IO);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // Stopping the simulator ends the stalled connection promptly.
    const auto stop_start = std::chrono::steady_clock::now();
    // stop() waits for the connection threads. A stalled session that did not notice the stop
    // would show up here as a long wait.
    nas.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 2s);
}

TEST(SimNasTlsFailures, RefusedEncryptChannelStaysPlain) {
    SimNas nas(optionsFor(g_certs->localhost));
    nas.on("encrypt_channel", NasBehaviour::Error(-7, "no TLS today"));
    ASSERT_EQ(nas.start(), 0);
    Client client;
    ASSERT_EQ(client.connect(nas.port()), 0);
    // 200 is this client's own code for an upgrade answered with an error; it returns before any
    // handshake, so the channel stays plain.
    EXPECT_EQ(client.encrypt(false, "localhost"), 200);
    EXPECT_FALSE(client.ch.IsSSL());
}

// Connects twice to one running simulator with the same pin. The first upgrade passes; after the
// identity is swapped without a restart, the second must report a changed signature.
TEST(SimNasTlsFailures, IdentityChangeAppliesToLaterConnections) {
    SimNas nas(optionsFor(g_certs->localhost));
    ASSERT_EQ(nas.start(), 0);
    const std::string pin = signatureOf(g_certs->localhost);
    ASSERT_FALSE(pin.empty());
    {
        Client c;
        ASSERT_EQ(c.connect(nas.port()), 0);
        EXPECT_EQ(c.encrypt(true, "", pin), 0);
    }
    nas.setIdentity(g_certs->localhostAlt.cert_path, g_certs->localhostAlt.key_path);
    Client c;
    ASSERT_EQ(c.connect(nas.port()), 0);
    EXPECT_EQ(c.encrypt(true, "", pin), CHANNEL_ERR_SSL_CHANGED);
}

// ------------------------------------------------------------ behaviours

class SimNasBehaviour : public ::testing::Test {
protected:
    // Each test starts with TLS already up, so entry 0 of the recorded requests is
    // "encrypt_channel" and a test's own requests begin at index 1.
    void SetUp() override {
        ASSERT_EQ(nas.start(), 0);
        ASSERT_NE(nas.port(), 0);
        ASSERT_EQ(client.connect(nas.port()), 0);
        ASSERT_EQ(client.encrypt(false, "localhost"), 0);
    }
    // Declared before the client and so destroyed after it: the client's side goes away first,
    // then the simulator.
    SimNas nas{optionsFor(g_certs->localhost)};
    Client client;
};

TEST_F(SimNasBehaviour, ValueFunctionAndErrorAnswers) {
    PObject tasks;
    tasks["tasks"].asArray().push_back(PObject("t1"));
    nas.on("list_device_task", NasBehaviour::Value(tasks));
    // The answer is computed from the request at the time it is served, here by adding "!" to the
    // user name.
    nas.on("echo_user", NasBehaviour::Fn([](const PObject& req) {
               PObject a;
               a["user"] = req["username"].asString() + "!";
               return a;
           }));
    nas.on("image_restore", NasBehaviour::Error(-49, "Running task not found"));

    PObject answer;
    ASSERT_EQ(client.exchange(request("list_device_task"), answer), 0);
    EXPECT_EQ(answer, tasks);

    PObject req = request("echo_user");
    req["username"] = "admin";
    req["password"] = "secret";
    ASSERT_EQ(client.exchange(req, answer), 0);
    EXPECT_EQ(answer["user"].asString(), "admin!");

    ASSERT_EQ(client.exchange(request("image_restore"), answer), 0);
    EXPECT_EQ(answer["error"]["code"].asInt64(), -49);
    EXPECT_EQ(answer["error"]["reason"].asString(), "Running task not found");

    // The recorded request is the request as sent, secrets included (for assertions).
    const auto reqs = nas.requests();
    // Upgrade, task list, echo and restore make four entries, so the echo request is at index 2.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].request, req);
    // Only the requests from the one asked for are copied.
    const auto later = nas.requestsFrom(2);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].request, req);
    EXPECT_EQ(later[1].action, "image_restore");
    // A start equal to the count (4) or beyond it (9) gives an empty list, not an error.
    EXPECT_TRUE(nas.requestsFrom(4).empty());
    EXPECT_TRUE(nas.requestsFrom(9).empty());
}

TEST_F(SimNasBehaviour, UnknownActionGetsAnError) {
    PObject answer;
    ASSERT_EQ(client.exchange(request("no_such_action"), answer), 0);
    EXPECT_TRUE(answer["error"].hasMember("code"));
    // The default reason names the action, so a test that forgot to script one can see which.
    EXPECT_NE(answer["error"]["reason"].asString().find("no_such_action"), std::string::npos);
}

TEST_F(SimNasBehaviour, KeepAlivesBeforeTheAnswer) {
    PObject done;
    done["done"] = 1;
    // The with... calls return a reference to the temporary behaviour, which lives until the end
    // of this statement; on() takes its parameter by value.
    nas.on("slow", NasBehaviour::Value(done).withKeepAlives(2));
    PObject answer;
    // exchange() skips and counts the keep-alives, so the first message it returns is the real
    // answer.
    ASSERT_EQ(client.exchange(request("slow"), answer), 0);
    EXPECT_EQ(answer, done);
    EXPECT_EQ(client.keep_alives_seen, 2);
}

TEST_F(SimNasBehaviour, DelayHoldsTheAnswer) {
    // request("x") serves here just as an easily recognised answer.
    nas.on("slow", NasBehaviour::Value(request("x")).withDelay(300ms));
    PObject answer;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client.exchange(request("slow"), answer), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(answer["action"].asString(), "x");
}

TEST_F(SimNasBehaviour, DroppedConnectionFailsTheExchange) {
    nas.on("bye", NasBehaviour::Drop());
    PObject answer;
    EXPECT_NE(client.exchange(request("bye"), answer), 0);
    // The request is recorded even though it gets no answer, so a test can still check what was
    // asked before the drop.
    EXPECT_EQ(nas.actions(), (std::vector<std::string>{"encrypt_channel", "bye"}));
}

// The standing behaviour is registered first to show that queued ones win regardless of
// registration order. Each queued one is used up by one request; after "second" the standing one
// answers every further request.
TEST_F(SimNasBehaviour, OnceBehavioursComeFirstInOrder) {
    nas.on("step", NasBehaviour::Value(request("standing")));
    nas.once("step", NasBehaviour::Value(request("first")));
    nas.once("step", NasBehaviour::Value(request("second")));
    for (const char* expected : {"first", "second", "standing", "standing"}) {
        PObject answer;
        ASSERT_EQ(client.exchange(request("step"), answer), 0);
        EXPECT_EQ(answer["action"].asString(), expected);
    }
}

TEST_F(SimNasBehaviour, SessionHookTakesTheConnectionOver) {
    // A small data stream: each "send" gets "length" bytes back, "close" ends it.
    nas.on("stream", NasBehaviour::Value(PObject(PObject::map_type{})).then([](NasSession& s) {
        // While this loop runs, the hook and not the simulator's table answers what arrives.
        // Returning false closes the connection, both on a stream error and after the "close"
        // message was answered.
        for (;;) {
            PObject msg;
            if (s.recv(msg) != 0) return false;
            const PObject& m = msg;
            PObject reply;
            if (m["action"].asString() == "close") {
                s.send(reply);
                return false;
            }
            // Builds a string of "length" letters, so a request with length 5 gets "zzzzz".
            reply["buffer"] = std::string(m["length"].asUInt32(), 'z');
            if (s.send(reply) != 0) return false;
        }
    }));
    PObject answer;
    ASSERT_EQ(client.exchange(request("stream"), answer), 0);
    PObject send = request("send");
    send["length"] = 5;
    ASSERT_EQ(client.exchange(send, answer), 0);
    EXPECT_EQ(answer["buffer"].asString(), "zzzzz");
    ASSERT_EQ(client.exchange(request("close"), answer), 0);
    // Messages read by the hook through recv() are recorded like ordinary requests, so "send" and
    // "close" appear too.
    EXPECT_EQ(nas.actions(), (std::vector<std::string>{"encrypt_channel", "stream", "send", "close"}));
}

TEST(SimNasServer, RecordsRequestsOfSeveralConnectionsInOrder) {
    SimNas nas(optionsFor(g_certs->localhost));
    ASSERT_EQ(nas.start(), 0);
    Client a, b;
    ASSERT_EQ(a.connect(nas.port()), 0);
    ASSERT_EQ(b.connect(nas.port()), 0);
    PObject answer;
    // One thread makes the three exchanges and waits for each answer before the next, which fixes
    // the recorded order across both connections.
    ASSERT_EQ(a.exchange(request("one"), answer), 0);
    ASSERT_EQ(b.exchange(request("two"), answer), 0);
    ASSERT_EQ(a.exchange(request("three"), answer), 0);
    const auto reqs = nas.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].action, "one");
    EXPECT_EQ(reqs[1].action, "two");
    EXPECT_EQ(reqs[2].action, "three");
    // Requests one and three share a connection number and two has another, so the entries can be
    // told apart by client.
    EXPECT_EQ(reqs[0].connection, reqs[2].connection);
    EXPECT_NE(reqs[0].connection, reqs[1].connection);
    EXPECT_FALSE(reqs[0].tls);
    EXPECT_EQ(nas.connectionCount(), 2);
    nas.clearRequests();
    EXPECT_EQ(nas.requestCount(), 0u);
}

// Takes a port known to be in use from a running simulator instead of a fixed number. Once that
// simulator has stopped, the same port must be usable again right away.
TEST(SimNasServer, GivenPortIsUsedAndBusyPortFails) {
    SimNas first(optionsFor(g_certs->localhost));
    ASSERT_EQ(first.start(), 0);
    SimNas::Options o = optionsFor(g_certs->localhost);
    o.port = first.port();
    SimNas second(o);
    EXPECT_EQ(second.start(), -1);  // already taken
    first.stop();
    SimNas third(o);
    ASSERT_EQ(third.start(), 0);
    EXPECT_EQ(third.port(), o.port);
}

TEST(SimNasServer, StopEndsIdleAndDelayedConnectionsQuickly) {
    SimNas nas(optionsFor(g_certs->localhost));
    // An hour's delay cannot run out during the test, so a quick stop proves that the wait was cut
    // short.
    nas.on("slow", NasBehaviour::Value(request("late")).withDelay(1h));
    ASSERT_EQ(nas.start(), 0);
    Client idle, waiting;
    ASSERT_EQ(idle.connect(nas.port()), 0);
    ASSERT_EQ(waiting.connect(nas.port()), 0);
    // Sends without receiving, because exchange() would block here until the delayed answer came.
    ASSERT_EQ(waiting.ps.Send(waiting.ch, request("slow")), 0);
    // Waits for the request to be recorded, so that stop() meets a connection already being served
    // and not one whose request is still on its way.
    ASSERT_TRUE(nas.waitForRequests(1, 5s));
    const auto start = std::chrono::steady_clock::now();
    nas.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    PObject answer;
    // The delayed answer must not be sent on stopping; the client sees the connection fail.
    EXPECT_NE(waiting.ps.Recv(waiting.ch, answer), 0);
}

// ------------------------------------------------------------ scripts and the program

TEST(SimNasScript, ScriptedBehavioursAnswer) {
    PObject script;
    ASSERT_TRUE(ObjectReader::fromString(R"({
        "list_device_task": {"answer": {"tasks": [1, 2]}, "keep_alives": 1},
        "image_restore": {"error": {"code": 12, "reason": "busy"}, "delay_ms": 50},
        "bye": {"drop": 1}
    })",
                                         script));
    SimNas nas(optionsFor(g_certs->localhost));
    std::string error;
    // Loaded before start, so the first connection already finds the scripted behaviours.
    ASSERT_TRUE(testbed::LoadNasScript(nas, script, error)) << error;
    ASSERT_EQ(nas.start(), 0);
    Client c;
    ASSERT_EQ(c.connect(nas.port()), 0);
    PObject answer;
    ASSERT_EQ(c.exchange(request("list_device_task"), answer), 0);
    EXPECT_EQ(answer["tasks"][1].asUInt32(), 2u);
    // The script's "keep_alives": 1 reaches the client as one skipped message before the answer.
    EXPECT_EQ(c.keep_alives_seen, 1);
    ASSERT_EQ(c.exchange(request("image_restore"), answer), 0);
    EXPECT_EQ(answer["error"]["code"].asInt64(), 12);
    EXPECT_EQ(answer["error"]["reason"].asString(), "busy");
    EXPECT_NE(c.exchange(request("bye"), answer), 0);
}

TEST(SimNasScript, BadScriptsAreRefusedWithAReason) {
    // In order: a list instead of a map, an entry that is not a map, an error without a code, and
    // an entry with a delay but nothing to answer.
    const char* bad[] = {
        R"([1, 2])",
        R"({"x": 1})",
        R"({"x": {"error": {"reason": "no code"}}})",
        R"({"x": {"delay_ms": 5}})",
    };
    for (const char* text : bad) {
        PObject script;
        ASSERT_TRUE(ObjectReader::fromString(text, script)) << text;
        SimNas nas;
        std::string error;
        EXPECT_FALSE(testbed::LoadNasScript(nas, script, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Runs the real program in a child process and checks its start-up lines, its exit on SIGTERM and
// its record file. It needs the build directory from the environment and is skipped without it.
TEST(SimNasProgram, ServesScriptAndRecordsRequestsWithSecretsMasked) {
    const char* bin_dir = getenv("TARV_BINARY_DIR");
    if (!bin_dir) GTEST_SKIP() << "TARV_BINARY_DIR not set";
    const std::string program = std::string(bin_dir) + "/testbed/nas/sim-nas";
    const std::string dir = g_dir + "/program";
    std::filesystem::create_directories(dir);
    { std::ofstream(dir + "/script.json") << R"({"auth_account": {"answer": {"ok": 1}}})"; }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Never leave the program running when an assertion ends the test early.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    // The child leaves by execl or _exit, and neither runs destructors, so the Reaper acts only in
    // the parent. 127 marks a program that could not be started.
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(program.c_str(), "sim-nas", "--certs-dir", (dir + "/certs").c_str(), "--script",
              (dir + "/script.json").c_str(), "--record", (dir + "/requests.jsonl").c_str(), (char*)nullptr);
        _exit(127);
    }
    // The parent must close its copy of the write end; otherwise fgets would never see the end of
    // the output if the program exited early.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    unsigned port = 0;
    std::string ca;
    // Reads until both the port and the CA path are known, in whichever order they are printed,
    // and stops at end of output if the program exits first. The assertions below then fail.
    while ((port == 0 || ca.empty()) && fgets(line, sizeof line, f)) {
        if (sscanf(line, "listening 127.0.0.1:%u", &port) == 1) continue;
        // Takes the text after "ca " up to the newline, so a path containing spaces stays whole.
        if (strncmp(line, "ca ", 3) == 0) ca.assign(line + 3, strcspn(line + 3, "\n"));
    }
    ASSERT_NE(port, 0u);
    ASSERT_FALSE(ca.empty());

    // The program makes its own CA, and this setting is shared by all channels in the process. The
    // upgrade's result is therefore kept and asserted only after the test CA is back, so a failure
    // here cannot upset later tests.
    Channel::SetVerifyCAPath(ca);
    Client c;
    ASSERT_EQ(c.connect(static_cast<uint16_t>(port)), 0);
    const int upgraded = c.encrypt(false, "localhost");
    Channel::SetVerifyCAPath(g_certs->caPath());
    ASSERT_EQ(upgraded, 0);
    PObject req = request("auth_account");
    req["password"] = "hunter2";
    PObject answer;
    ASSERT_EQ(c.exchange(req, answer), 0);
    EXPECT_EQ(answer["ok"].asUInt32(), 1u);
    c.ch.Close();

    kill(pid, SIGTERM);
    int status = 0;
    // Waiting for the exit before reading the record file makes sure that the program has finished
    // writing it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The process has been reaped and its number may be reused, so the Reaper is told to leave it
    // alone.
    reaper.pid = -1;
    fclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(dir + "/requests.jsonl");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Finding both actions shows that the file was really written; without that, the missing
    // password below would prove nothing.
    EXPECT_NE(all.find("encrypt_channel"), std::string::npos);
    EXPECT_NE(all.find("auth_account"), std::string::npos);
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
}

// Runs the built sim-nas with `args`; its stdout comes back through `out`.
pid_t spawnSimNas(const std::vector<std::string>& args, FILE*& out) {
    // Must be set, as a std::string cannot be built from null. Callers check it and skip the test
    // first.
    const char* bin_dir = getenv("TARV_BINARY_DIR");
    const std::string program = std::string(bin_dir) + "/testbed/nas/sim-nas";
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        // The array borrows the strings in args, which stay alive up to the exec call. execv wants
        // a list of char pointers that ends with a null pointer.
        std::vector<char*> argv{const_cast<char*>("sim-nas")};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    // The caller closes this stream and waits for the process. A failed fork also reaches this
    // point and returns -1, so callers check the returned number first.
    out = fdopen(fds[0], "r");
    return pid;
}

TEST(SimNasProgram, ServesAScenarioAndPrintsEachRequestWithSecretsMasked) {
    if (!getenv("TARV_BINARY_DIR")) GTEST_SKIP() << "TARV_BINARY_DIR not set";
    const std::string dir = g_dir + "/scenario";
    std::filesystem::create_directories(dir);
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // complete and closed before the program starts.
    std::ofstream(dir + "/scenario.json") << R"({
        "accounts": [{"username": "admin", "password": "hunter2", "otp": "246810"}],
        "versions": {"1": [{"version_id": 101, "time_start": 5}]},
        "device_specs": {"101": {"device_spec": {"mac_os_ver": "14.2.1"}}}})";
    FILE* f = nullptr;
    const pid_t pid = spawnSimNas({"--certs-dir", dir + "/certs", "--scenario", dir + "/scenario.json"}, f);
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    char line[4096];
    unsigned port = 0;
    while (port == 0 && fgets(line, sizeof line, f))
        sscanf(line, "listening 127.0.0.1:%u", &port);
    ASSERT_NE(port, 0u);

    // Trusts the CA that the program has put in its certificate directory; the test CA is restored
    // before the result is asserted.
    Channel::SetVerifyCAPath(dir + "/certs/ca.pem");
    Client c;
    ASSERT_EQ(c.connect(static_cast<uint16_t>(port)), 0);
    const int upgraded = c.encrypt(false, "localhost");
    Channel::SetVerifyCAPath(g_certs->caPath());
    ASSERT_EQ(upgraded, 0);
    PObject signIn = request("auth_account");
    signIn["username"] = "admin";
    signIn["password"] = "hunter2";
    // The scenario's account has a one-time code, so the right password with an empty code must be
    // refused.
    signIn["otp"] = "";
    PObject answer;
    ASSERT_EQ(c.exchange(signIn, answer), 0);
    EXPECT_EQ(answer["error"]["code"].asInt64(), 0x1005);
    PObject versions = request("list_task_version");
    // Name and password are enough for this action; no one-time code is sent.
    versions["username"] = "admin";
    versions["password"] = "hunter2";
    versions["task_id"] = 1;
    ASSERT_EQ(c.exchange(versions, answer), 0);
    EXPECT_EQ(answer["total"].asUInt64(), 1u);
    // The scenario gives the device spec as a JSON object, but the client receives it as a buffer.
    EXPECT_TRUE(answer["device_specs"]["101"].isBuffer());
    c.ch.Close();

    std::string printed;
    // Reads up to the last request sent before ending the program, so both requests are in the
    // collected text when it is checked.
    while (printed.find("list_task_version") == std::string::npos && fgets(line, sizeof line, f))
        printed += line;
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reaper.pid = -1;
    fclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(printed.find("request [tls] "), std::string::npos) << printed;
    EXPECT_NE(printed.find("auth_account"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
}

// Here "accounts" is a single object where the scenario above has a list. The program must exit
// with 1, which differs from the 127 of a failed start, without ever announcing a port.
TEST(SimNasProgram, RefusesABadScenario) {
    if (!getenv("TARV_BINARY_DIR")) GTEST_SKIP() << "TARV_BINARY_DIR not set";
    const std::string dir = g_dir + "/bad-scenario";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/scenario.json") << R"({"accounts": {"username": "admin"}})";
    FILE* f = nullptr;
    const pid_t pid = spawnSimNas({"--certs-dir", dir + "/certs", "--scenario", dir + "/scenario.json"}, f);
    ASSERT_GT(pid, 0);
    char line[512];
    bool listened = false;
    // Reads to the end of the output, which comes when the program exits on its own, so no signal
    // is needed before waitpid.
    while (fgets(line, sizeof line, f))
        listened |= strncmp(line, "listening", 9) == 0;
    fclose(f);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_FALSE(listened);
}

}  // namespace
