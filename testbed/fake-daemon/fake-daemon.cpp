/*
 * Answers requests on a domain socket from tables of scripted answers, on a single serving thread
 * that start() launches and stop() joins. For each connection serveOne() records the request,
 * pick() chooses its answer, and hold, delay and drop are applied before a reply goes out. Test
 * threads change the tables and read the record meanwhile, so both sit behind m_mutex, and one
 * condition variable, m_cv, wakes the waiters on either side.
 */
#include "testbed/fake-daemon/fake-daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/ipc/ipc.h"

namespace testbed {

FakeAnswer FakeAnswer::Value(PObject reply) {
    FakeAnswer a;
    a.value = std::move(reply);
    return a;
}

FakeAnswer FakeAnswer::Fn(Compute fn) {
    FakeAnswer a;
    a.compute = std::move(fn);
    return a;
}

FakeAnswer FakeAnswer::Drop() {
    FakeAnswer a;
    a.drop = true;
    return a;
}

FakeAnswer FakeAnswer::Held(PObject reply) {
    FakeAnswer a;
    a.value = std::move(reply);
    a.hold = true;
    return a;
}

FakeDaemon::FakeDaemon(std::string socketPath) : m_path(std::move(socketPath)) {
    PObject unknown;
    unknown["error_code"] = 0x6000;
    m_unknown = FakeAnswer::Value(unknown);
}

FakeDaemon::~FakeDaemon() { stop(); }

// An open m_listenFd marks a running daemon, so a second start() fails without touching the first.
// m_stop is cleared before the thread exists; otherwise a start() after stop() would make
// serveLoop() return at once.
int FakeDaemon::start() {
    if (m_listenFd >= 0) return -1;
    m_listenFd = IPCListener::OpenDomainSocket(m_path);
    if (m_listenFd < 0) return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
    }
    m_thread = std::thread([this] { serveLoop(); });
    return 0;
}

// The flag is set under m_mutex so that a waiter between its check and its sleep cannot miss the
// notify. The join comes before the close because serveLoop() uses m_listenFd until it returns. A
// repeated call, such as the destructor's, finds nothing to join or close.
void FakeDaemon::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) {
        IPCListener::CloseDomainSocket(m_listenFd);
        m_listenFd = -1;
    }
}

void FakeDaemon::on(const std::string& action, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_standing[action] = std::move(answer);
}

void FakeDaemon::once(const std::string& action, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_once[action].push_back(std::move(answer));
}

void FakeDaemon::onUnknown(FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unknown = std::move(answer);
}

// Releases are counted, not just signalled: with one answer held, release(2) frees it and leaves
// m_releases at 1, so the next held answer goes out without waiting.
void FakeDaemon::release(int count) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_releases += count;
    }
    m_cv.notify_all();
}

bool FakeDaemon::waitForHeld(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_held >= n; });
}

std::vector<PObject> FakeDaemon::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::string> FakeDaemon::actions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const PObject& r : m_requests)
        names.push_back(r["action"].asString());
    return names;
}

size_t FakeDaemon::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

bool FakeDaemon::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

void FakeDaemon::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// After once(A), once(B) and on(C), requests get A, B, C, C: a queued answer is moved out, the
// standing one is copied and stays. A used-up queue remains in the map, hence the empty() check.
FakeAnswer FakeDaemon::pick(const std::string& action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto once = m_once.find(action);
    if (once != m_once.end() && !once->second.empty()) {
        FakeAnswer a = std::move(once->second.front());
        once->second.pop_front();
        return a;
    }
    auto standing = m_standing.find(action);
    return standing != m_standing.end() ? standing->second : m_unknown;
}

void FakeDaemon::serveLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
        }
        // Short polls so that stop() is noticed; connections are served one at a time.
        struct pollfd pfd {};
        pfd.fd = m_listenFd;
        pfd.events = POLLIN;
        if (poll(&pfd, 1, 50) <= 0) continue;
        int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd >= 0) serveOne(fd);
    }
}

void FakeDaemon::serveOne(int fd) {
    IPCSender peer;  // owns fd from here on
    if (peer.assign(fd) != 0) return;
    PObject request;
    if (peer.recv(request) != 0) return;
    const PObject& req = request;
    const std::string action = req["action"].asString();
    {
        // Recorded before an answer is picked, so a client that has its reply, or was dropped,
        // already shows in requests().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
    }
    m_cv.notify_all();
    FakeAnswer answer = pick(action);
    if (answer.hold) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_held;
        m_cv.notify_all();
        // stop() ends this wait too, and the reply is still sent; such a wake uses up no release.
        m_cv.wait(lock, [&] { return m_releases > 0 || m_stop; });
        if (m_releases > 0) --m_releases;
        --m_held;
    }
    if (answer.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait gives up m_mutex, so tests can go on calling the daemon during a delay, and
        // stop() cuts the delay short.
        m_cv.wait_for(lock, answer.delay, [&] { return m_stop; });
    }
    if (answer.drop) return;
    // compute runs without m_mutex held, so it can call on() or requests() on this daemon without
    // a deadlock.
    const PObject reply = answer.compute ? answer.compute(request) : answer.value;
    // The reply goes raw: a test's scripted answer may hold anything.
    (void)peer.send(reply);
}

// Entries take effect as they are read: when one is bad, the answers set before it stay. Within an
// entry, sequence wins over answer, and answer over drop.
bool LoadFakeDaemonScript(FakeDaemon& daemon, const PObject& script, std::string& error) {
    if (!script.isMap()) {
        error = "the script must be a map from action name to answer";
        return false;
    }
    for (const auto& [action, entryValue] : script.asMap()) {
        const PObject& entry = entryValue;
        if (!entry.isMap()) {
            error = "answer of '" + action + "' is not a map";
            return false;
        }
        const auto delay = std::chrono::milliseconds(entry["delay_ms"].asUInt32());
        if (entry.hasMember("sequence")) {
            const auto& replies = entry["sequence"].asArray();
            if (replies.empty()) {
                error = "sequence of '" + action + "' is empty";
                return false;
            }
            // For [A, B, C] this queues A and B once each; C becomes the standing answer below.
            for (size_t i = 0; i + 1 < replies.size(); ++i)
                daemon.once(action, FakeAnswer::Value(replies[i]).withDelay(delay));
            daemon.on(action, FakeAnswer::Value(replies.back()).withDelay(delay));
        } else if (entry.hasMember("answer")) {
            daemon.on(action, FakeAnswer::Value(entry["answer"]).withDelay(delay));
        } else if (entry["drop"].asBool()) {
            daemon.on(action, FakeAnswer::Drop().withDelay(delay));
        } else {
            error = "answer of '" + action + "' names no answer, sequence or drop";
            return false;
        }
    }
    return true;
}

}  // namespace testbed
