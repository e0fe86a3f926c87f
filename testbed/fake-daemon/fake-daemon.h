// A fake recovery-daemon for the wizard's tests: it serves the service
// socket like the real one (one connection at a time, one PStream request and
// one reply each) from a table of scripted answers per action, and records
// every request it receives.
//
//   testbed::FakeDaemon daemon(socketPath);
//   daemon.on("list_device_task", FakeAnswer::Value(tasks));
//   daemon.once("auth_account", FakeAnswer::Value(needsOtp));
//   daemon.start();
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/protocol/pobject.h"

namespace testbed {

// What the fake does with one request of an action.
struct FakeAnswer {
    using Compute = std::function<PObject(const PObject& request)>;

    PObject value;                       // the reply, used when `compute` is empty
    Compute compute;                     // the reply as a function of the request
    std::chrono::milliseconds delay{0};  // before the reply is sent
    bool drop = false;                   // close the connection without a reply
    bool hold = false;                   // wait for release() before replying

    static FakeAnswer Value(PObject reply);
    static FakeAnswer Fn(Compute fn);
    static FakeAnswer Drop();
    // Replies `reply` once the test calls release(); the connection waits meanwhile.
    static FakeAnswer Held(PObject reply);
    FakeAnswer& withDelay(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
};

class FakeDaemon {
public:
    explicit FakeDaemon(std::string socketPath);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Listens on the socket path and starts serving; 0 or -1.
    int start();
    // Stops serving (a held answer is released first) and removes the socket.
    void stop();
    const std::string& socketPath() const { return m_path; }

    // The standing answer of an action (replaces any before).
    void on(const std::string& action, FakeAnswer answer);
    // An answer used once, before the standing one; queued in order.
    void once(const std::string& action, FakeAnswer answer);
    // What an action without any answer gets (default: {"error_code": 0x6000}).
    void onUnknown(FakeAnswer answer);

    // Lets held answers go (those waiting now and the next `count - waiting`).
    void release(int count = 1);
    // Waits until `n` connections wait in a held answer.
    bool waitForHeld(int n, std::chrono::milliseconds timeout);

    std::vector<PObject> requests() const;
    std::vector<std::string> actions() const;
    size_t requestCount() const;
    // Waits until at least `n` requests were recorded.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    void clearRequests();

private:
    void serveLoop();
    void serveOne(int fd);
    FakeAnswer pick(const std::string& action);

    std::string m_path;
    int m_listenFd = -1;
    bool m_stop = false;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<std::string, FakeAnswer> m_standing;
    std::map<std::string, std::deque<FakeAnswer>> m_once;
    FakeAnswer m_unknown;
    std::vector<PObject> m_requests;
    int m_releases = 0;
    int m_held = 0;
};

// Reads answers from a script: a map from action name to
// {"answer": reply} | {"sequence": [reply, ...]} | {"drop": 1}, each with an
// optional "delay_ms". A sequence answers its replies once each, in order,
// and then keeps answering the last. False (with `error`) on a bad entry.
bool LoadFakeDaemonScript(FakeDaemon& daemon, const PObject& script, std::string& error);

}  // namespace testbed
