/*
 * Listens on loopback and answers each request with a behaviour looked up by its action. One
 * thread accepts connections and starts a worker for each; the worker receives a request, records
 * it, picks a behaviour and carries it out, until that behaviour or a failed receive ends the
 * connection. Behaviours, server identity and recorded requests are guarded by m_mutex and can be
 * changed while serving. m_cv wakes both those waiting for requests and those sleeping until a
 * stop, so recording and stopping each notify it.
 */
#include "testbed/nas/sim-nas.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "lib/protocol/pstream/pstream.h"
#include "testbed/nas/server-channel.h"

namespace testbed {

using namespace std::chrono_literals;

// ------------------------------------------------------------ NasBehaviour

NasBehaviour NasBehaviour::Value(PObject answer) {
    NasBehaviour b;
    b.value = std::move(answer);
    return b;
}

NasBehaviour NasBehaviour::Fn(Compute fn) {
    NasBehaviour b;
    b.compute = std::move(fn);
    return b;
}

// An ordinary answer that carries an error map; the connection stays open for the next request.
NasBehaviour NasBehaviour::Error(int64_t code, const std::string& reason) {
    PObject answer;
    answer["error"]["code"] = code;
    answer["error"]["reason"] = reason;
    return Value(std::move(answer));
}

// Closes the connection unanswered, though a delay and keep-alives set on the behaviour still come
// first.
NasBehaviour NasBehaviour::Drop() {
    NasBehaviour b;
    b.drop = true;
    return b;
}

NasBehaviour NasBehaviour::NoAnswer() {
    NasBehaviour b;
    b.silent = true;
    return b;
}

// The empty answer goes out in the clear and the handshake follows, because then() runs after the
// send. A failed handshake returns false and ends the connection.
NasBehaviour NasBehaviour::EncryptChannel() {
    return Value(PObject(PObject::map_type{})).then([](NasSession& s) { return s.upgradeToTls() == 0; });
}

// Agrees to the upgrade but never starts the handshake, holding the client there until the NAS
// stops.
NasBehaviour NasBehaviour::StallHandshake() {
    return Value(PObject(PObject::map_type{})).then([](NasSession& s) {
        s.stallUntilStop();
        return false;
    });
}

// -------------------------------------------------------------- NasSession

NasSession::NasSession(SimNas& nas, Channel& channel, PStream& stream, int id)
    : m_nas(nas), m_channel(channel), m_stream(stream), m_id(id) {}

int NasSession::send(const PObject& message) { return m_stream.Send(m_channel, message); }

// Records the request before anyone answers it, with the TLS state of that moment: the
// "encrypt_channel" request itself shows as clear, those after a successful upgrade as TLS.
int NasSession::recv(PObject& message) {
    message.clear();
    const int rc = m_stream.Recv(m_channel, message);
    if (rc == 0) m_nas.record(m_id, m_tls, message);
    return rc;
}

int NasSession::upgradeToTls() {
    const int rc = m_channel.ConvertToSSLChannel(true);
    if (rc == 0) m_tls = true;
    return rc;
}

void NasSession::stallUntilStop() { m_nas.waitStop(std::chrono::hours(24)); }

// True when the full time has passed, false as soon as the NAS stops, which callers take as the
// end of the connection.
bool NasSession::sleepFor(std::chrono::milliseconds d) { return !m_nas.waitStop(d); }

// ------------------------------------------------------------------ SimNas

SimNas::SimNas() : SimNas(Options{}) {}

SimNas::SimNas(Options options) : m_options(std::move(options)) {
    m_standing["encrypt_channel"] = NasBehaviour::EncryptChannel();
    m_unknown = NasBehaviour::Fn([](const PObject& request) {
        PObject answer;
        answer["error"]["code"] = static_cast<uint64_t>(1);
        answer["error"]["reason"] = "unsupported action '" + request["action"].asString() + "'";
        return answer;
    });
}

SimNas::~SimNas() { stop(); }

// Returns -1 if already listening or if a socket step fails, leaving no descriptor open. After
// stop() it can be called again.
int SimNas::start() {
    if (m_listen_fd >= 0) return -1;
    // A client that hangs up must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other address
    addr.sin_port = htons(m_options.port);
    socklen_t len = sizeof addr;
    // With port 0 the system picks a free port, and getsockname reads back which one for m_port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    m_port = ntohs(addr.sin_port);
    m_listen_fd = fd;
    // Cleared before the thread starts, or a restart after stop() would have acceptLoop leave at
    // once.
    __atomic_store_n(&m_stop, 0, __ATOMIC_RELAXED);
    m_acceptor = std::thread([this] { acceptLoop(); });
    return 0;
}

// Repeated calls do no harm: there is nothing left to join or close. It must not be called from a
// behaviour, since that worker would then join itself.
void SimNas::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that a thread in waitStop cannot miss the notification between
        // its check and its sleep.
        __atomic_store_n(&m_stop, 1, __ATOMIC_RELAXED);
        // Wake every connection that waits for its peer.
        for (int fd : m_live_fds)
            shutdown(fd, SHUT_RDWR);
    }
    m_cv.notify_all();
    // The acceptor goes first, so no worker can be added once the list is taken below.
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> workers;
    {
        // The threads are moved out and joined without the lock, because each worker needs m_mutex
        // to remove its descriptor before it ends.
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& t : workers)
        t.join();
    if (m_listen_fd >= 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
    }
}

void SimNas::acceptLoop() {
    while (!stopping()) {
        pollfd p{m_listen_fd, POLLIN, 0};
        // The 50 ms limit bounds how long a stop goes unnoticed while no client connects.
        const int r = poll(&p, 1, 50);
        if (r <= 0) continue;
        const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked again under the lock: a connection accepted after stop() went through m_live_fds
        // would not be shut down, and stop() would have to wait for its worker.
        if (stopping()) {
            close(fd);
            break;
        }
        m_live_fds.insert(fd);
        const int id = ++m_next_id;
        m_connections.fetch_add(1);
        m_workers.emplace_back([this, fd, id] { serve(fd, id); });
    }
}

// The identity is copied once at the start, so setIdentity affects later connections and not one
// already being served.
void SimNas::serve(int fd, int id) {
    std::string cert, key;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cert = m_options.cert_path;
        key = m_options.key_path;
    }
    ServerChannel channel(cert, key);
    PStream stream;
    if (channel.Open(fd, true) == 0) {
        // As a NAS does: an answer never waits for the client's delayed
        // acknowledgement of the session tickets sent just before it.
        channel.SetSocketNoDelayedACK();
        channel.SetTimeout(m_options.timeout);
        channel.SetFlag(&m_stop);
        NasSession session(*this, channel, stream, id);
        for (;;) {
            PObject request;
            if (session.recv(request) != 0) break;
            if (!handle(session, request)) break;
        }
    }
    {
        // Out of the set before the descriptor can be reused.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live_fds.erase(fd);
    }
    channel.Close(true);
}

// A missing or non-string action is looked up under the empty name, which ends at m_unknown unless
// a behaviour was set for that name.
bool SimNas::handle(NasSession& session, const PObject& request) {
    const PObject& req = request;
    const std::string action = req["action"].isString() ? req["action"].asString() : std::string();
    return serveWith(session, pick(action), request);
}

// Ignores behaviours queued with once() and consumes nothing. The copy lets a caller wrap the
// present behaviour before replacing it.
NasBehaviour SimNas::standing(const std::string& action) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto s = m_standing.find(action);
    return s != m_standing.end() ? s->second : m_unknown;
}

// The order is fixed: delay, keep-alives, drop, answer, session hook. False means the connection
// must close. m_mutex is not held here, so compute and session functions may call on() or once()
// themselves.
bool SimNas::serveWith(NasSession& session, const NasBehaviour& b, const PObject& request) {
    if (b.delay.count() > 0 && !session.sleepFor(b.delay)) return false;
    if (b.keep_alives > 0) {
        PObject keep_alive;
        keep_alive["type"] = "keep_alive";
        for (int i = 0; i < b.keep_alives; ++i)
            if (session.send(keep_alive) != 0) return false;
    }
    if (b.drop) return false;
    if (!b.silent) {
        const PObject answer = b.compute ? b.compute(request) : b.value;
        if (session.send(answer) != 0) return false;
    }
    // The request is lent to the session just while the hook runs. A hook that calls serveWith
    // again finds it reset to null afterwards.
    session.setRequest(&request);
    const bool go_on = b.session ? b.session(session) : true;
    session.setRequest(nullptr);
    return go_on;
}

// Queued behaviours are used up in order before the standing one applies: after two once() calls
// for an action, its third request gets the standing behaviour, or m_unknown if there is none.
NasBehaviour SimNas::pick(const std::string& action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto q = m_once.find(action);
    if (q != m_once.end() && !q->second.empty()) {
        NasBehaviour b = std::move(q->second.front());
        q->second.pop_front();
        return b;
    }
    auto s = m_standing.find(action);
    return s != m_standing.end() ? s->second : m_unknown;
}

// The copy is made before taking the lock, so a large request does not hold up other connections.
void SimNas::record(int id, bool tls, const PObject& request) {
    NasRequest r;
    r.connection = id;
    r.tls = tls;
    const PObject& req = request;
    r.action = req["action"].isString() ? req["action"].asString() : std::string();
    r.request = request;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(r));
    }
    m_cv.notify_all();
}

bool SimNas::waitStop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, d, [this] { return stopping(); });
}

// Applies from the next lookup; a request already being served keeps the copy that pick gave it.
void SimNas::on(const std::string& action, NasBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_standing[action] = std::move(behaviour);
}

void SimNas::once(const std::string& action, NasBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_once[action].push_back(std::move(behaviour));
}

void SimNas::onUnknown(NasBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unknown = std::move(behaviour);
}

void SimNas::setIdentity(const std::string& cert_path, const std::string& key_path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.cert_path = cert_path;
    m_options.key_path = key_path;
}

std::vector<NasRequest> SimNas::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<NasRequest> SimNas::requestsFrom(size_t first) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Also covers a position left over from before clearRequests, which would otherwise put the
    // start iterator past the end. With 5 requests and first = 3, the last two are returned.
    if (first >= m_requests.size()) return {};
    return std::vector<NasRequest>(m_requests.begin() + std::ptrdiff_t(first), m_requests.end());
}

std::vector<std::string> SimNas::actions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_requests.size());
    for (const auto& r : m_requests)
        out.push_back(r.action);
    return out;
}

size_t SimNas::requestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// n is the total recorded since the last clearRequests, not the number of new ones; false means
// the time ran out first.
bool SimNas::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

void SimNas::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

}  // namespace testbed

namespace testbed {

// Entries are installed one by one, so an error leaves those before it active. If a behaviour
// names several outcomes, error wins over answer, then drop, then no_answer.
bool LoadNasScript(SimNas& nas, const PObject& script, std::string& error) {
    if (!script.isMap()) {
        error = "the script must be a map from action name to behaviour";
        return false;
    }
    for (const auto& [action, spec_value] : script.asMap()) {
        const PObject& spec = spec_value;
        if (!spec.isMap()) {
            error = "behaviour of '" + action + "' is not a map";
            return false;
        }
        NasBehaviour b;
        if (spec.hasMember("error")) {
            const PObject& e = spec["error"];
            if (!e.hasMember("code")) {
                error = "error of '" + action + "' has no code";
                return false;
            }
            b = NasBehaviour::Error(e["code"].asInt64(), e["reason"].asString());
        } else if (spec.hasMember("answer")) {
            b = NasBehaviour::Value(spec["answer"]);
        } else if (spec["drop"].asBool()) {
            b = NasBehaviour::Drop();
        } else if (spec["no_answer"].asBool()) {
            b = NasBehaviour::NoAnswer();
        } else {
            error = "behaviour of '" + action + "' names no answer, error, drop or no_answer";
            return false;
        }
        b.delay = std::chrono::milliseconds(spec["delay_ms"].asUInt32());
        // Capped while still unsigned, so a value such as 4000000000 becomes 1000 and not a
        // negative int.
        b.keep_alives = static_cast<int>(std::min<uint32_t>(spec["keep_alives"].asUInt32(), 1000));
        // Answering "encrypt_channel" in a script still upgrades the connection.
        if (action == "encrypt_channel" && !spec.hasMember("error") && !b.drop && !b.silent)
            b.session = [](NasSession& s) { return s.upgradeToTls() == 0; };
        nas.on(action, std::move(b));
    }
    return true;
}

}  // namespace testbed
