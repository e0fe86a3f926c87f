// A simulated NAS backup server for tests and the demo.
//
// It listens on 127.0.0.1 only, reads one PObject request at a time per
// connection, answers "encrypt_channel" in clear and then upgrades the
// connection to TLS, and serves every other action from a table of scripted
// behaviours. Every request it receives is recorded in order.
//
//   testbed::SimNas nas({.cert_path = certs.localhost.cert_path,
//                        .key_path = certs.localhost.key_path});
//   nas.on("list_device_task", NasBehaviour::Value(tasks));
//   nas.once("image_restore", NasBehaviour::Error(-11, "no such task"));
//   nas.start();  // nas.port() is the real port
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/protocol/pobject.h"

class Channel;
class PStream;

namespace testbed {

class SimNas;

// One accepted connection, as seen by a behaviour's session hook.
class NasSession {
public:
    NasSession(SimNas& nas, Channel& channel, PStream& stream, int id);

    int id() const { return m_id; }
    bool isTls() const { return m_tls; }
    Channel& channel() { return m_channel; }
    SimNas& nas() { return m_nas; }

    // Sends one message and flushes; 0 or the stream's negative code.
    int send(const PObject& message);
    // Receives one message (recorded like a request); 0 or a negative code.
    int recv(PObject& message);
    // Server side of the TLS upgrade with the simulator's identity; 0 or < 0.
    int upgradeToTls();
    // Holds the connection without reading or writing until the simulator stops.
    void stallUntilStop();
    // Waits `d`, cut short when the simulator stops; false when stopping.
    bool sleepFor(std::chrono::milliseconds d);
    // The request whose behaviour is running.
    const PObject& request() const { return m_request ? *m_request : PObject::empty_object; }
    void setRequest(const PObject* request) { m_request = request; }

private:
    SimNas& m_nas;
    Channel& m_channel;
    PStream& m_stream;
    int m_id;
    bool m_tls = false;
    const PObject* m_request = nullptr;
};

// What the simulator does with one request of an action.
struct NasBehaviour {
    using Compute = std::function<PObject(const PObject& request)>;
    // Runs after the answer was sent; returns true to go on serving requests
    // on the connection, false to close it. It may take the connection over
    // (a data stream) with NasSession::send/recv.
    using Session = std::function<bool(NasSession&)>;

    PObject value;                       // the answer, used when `compute` is empty
    Compute compute;                     // the answer as a function of the request
    std::chrono::milliseconds delay{0};  // before anything is sent
    int keep_alives = 0;                 // {"type": "keep_alive"} messages before the answer
    bool drop = false;                   // close the connection instead of answering
    bool silent = false;                 // send no answer at all, keep reading
    Session session;

    static NasBehaviour Value(PObject answer);
    static NasBehaviour Fn(Compute fn);
    // An answer {"error": {"code": code, "reason": reason}}.
    static NasBehaviour Error(int64_t code, const std::string& reason);
    static NasBehaviour Drop();
    static NasBehaviour NoAnswer();
    // The standard "encrypt_channel": an empty answer in clear, then the
    // TLS upgrade; the connection closes when the upgrade fails.
    static NasBehaviour EncryptChannel();
    // Answers "encrypt_channel" but never starts the TLS handshake.
    static NasBehaviour StallHandshake();

    NasBehaviour& withDelay(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
    NasBehaviour& withKeepAlives(int n) {
        keep_alives = n;
        return *this;
    }
    NasBehaviour& then(Session s) {
        session = std::move(s);
        return *this;
    }
};

// One request as the simulator received it.
struct NasRequest {
    int connection = 0;  // accepted connections are numbered from 1
    bool tls = false;    // arrived over TLS
    std::string action;  // "" when the request had no action string
    PObject request;
};

class SimNas {
public:
    struct Options {
        std::string cert_path;  // PEM chain of the server identity (needed for TLS)
        std::string key_path;
        uint16_t port = 0;      // 0: an ephemeral port; port() tells which
        unsigned timeout = 60;  // inactivity time-out of each connection (seconds)
    };

    SimNas();
    explicit SimNas(Options options);
    ~SimNas();
    SimNas(const SimNas&) = delete;
    SimNas& operator=(const SimNas&) = delete;

    // Opens the listener on 127.0.0.1 and starts accepting; 0 or -1.
    int start();
    // Closes the listener and every connection; waits for their threads.
    void stop();
    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1"; }

    // The standing behaviour of an action (replaces any before).
    void on(const std::string& action, NasBehaviour behaviour);
    // A behaviour used once, before the standing one; queued in order.
    void once(const std::string& action, NasBehaviour behaviour);
    // What an action without any behaviour gets (default: error 1, "unsupported action").
    void onUnknown(NasBehaviour behaviour);
    // Replaces the server identity for later TLS upgrades.
    void setIdentity(const std::string& cert_path, const std::string& key_path);

    // The standing behaviour of an action (the unknown-action one when none).
    NasBehaviour standing(const std::string& action) const;
    // Serves `request` with behaviour `b` as if it had been picked for it.
    bool serveWith(NasSession& session, const NasBehaviour& b, const PObject& request);

    std::vector<NasRequest> requests() const;
    // The requests recorded from the `first`-th on (a copy of those only).
    std::vector<NasRequest> requestsFrom(size_t first) const;
    std::vector<std::string> actions() const;
    size_t requestCount() const;
    // Waits until at least `n` requests were recorded; false on time-out.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    void clearRequests();
    int connectionCount() const { return m_connections.load(); }

    bool stopping() const { return __atomic_load_n(&m_stop, __ATOMIC_RELAXED) != 0; }

private:
    friend class NasSession;

    void acceptLoop();
    void serve(int fd, int id);
    bool handle(NasSession& session, const PObject& request);
    NasBehaviour pick(const std::string& action);
    void record(int id, bool tls, const PObject& request);
    bool waitStop(std::chrono::milliseconds d);
    int m_next_id = 0;

    Options m_options;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    int m_stop = 0;  // also the abort flag of every connection's channel
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<std::string, NasBehaviour> m_standing;
    std::map<std::string, std::deque<NasBehaviour>> m_once;
    NasBehaviour m_unknown;
    std::vector<NasRequest> m_requests;
    std::set<int> m_live_fds;
    std::vector<std::thread> m_workers;
};

}  // namespace testbed

namespace testbed {

// Reads a behaviour table from a parsed JSON script, a map from action name
// to {"answer": value, "error": {"code", "reason"}, "delay_ms": n,
// "keep_alives": n, "drop": 1, "no_answer": 1}; adds each as the standing
// behaviour of its action. False (with `error` saying why) on a bad entry;
// entries before it stay added.
bool LoadNasScript(SimNas& nas, const PObject& script, std::string& error);

}  // namespace testbed
