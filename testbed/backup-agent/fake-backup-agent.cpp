// fake-backup-agent: the backup agent's daemon as service-control meets it,
// for tests and by-hand checks only (the real agent is not part of this system).
//
//   fake-backup-agent --state FILE [--socket PATH] [--faults FILE] [--record FILE]
//
// Serves the agent's socket (default "/tmp/tarvelon-sfb-backupd.sock", under
// STOWMERE_ROOT when set) one connection at a time, one PStream request and
// one reply each, prints "listening <path>" once ready and runs until SIGINT
// or SIGTERM. Its state file (JSON, rewritten after every request) holds
//   {"credential": 1 or 0 (true or false when written by hand),
//    "hidden_users": {"<name>": {"password_sha256": "<hex>"}}}
// and it answers:
//   "create_secure_token" {username, password}: gives the hidden user a secure
//       token (keeps only the password's SHA-256); {} or {"error": ...} when a
//       member is missing or empty;
//   "remove_secure_token": removes every hidden user's token; {};
//   "remove_credential": deletes its stored credential; {} (also when none);
//   anything else: {"error": "unknown action"}.
// Faults come from the faults file, a map from action to
//   {"error": "text"} (answer {"error": text}, change nothing),
//   {"answer": reply} (answer that reply, change nothing) or
//   {"drop": true} (close the connection without an answer),
// each with an optional "times" (default: every time).
// --record appends each request as one JSON line (secrets masked) before it
// is answered.
#include <openssl/evp.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lib/ipc/ipc.h"
#include "lib/paths.h"
#include "lib/protocol/object-reader.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    fprintf(stderr, "usage: fake-backup-agent --state FILE [--socket PATH] [--faults FILE] [--record FILE]\n");
    return 2;
}

bool readJson(const std::string& path, PObject& value) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    return ObjectReader::fromString(text.str(), value);
}

bool writeText(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text << '\n';
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

PObject errorReply(const std::string& text) {
    PObject reply;
    reply["error"] = text;
    return reply;
}

class Agent {
public:
    Agent(std::string statePath, PObject faults) : m_statePath(std::move(statePath)), m_faults(std::move(faults)) {}

    bool load() {
        PObject state;
        if (readJson(m_statePath, state)) m_state = state;
        if (!m_state.isMap()) m_state = PObject::map_type{};
        if (!m_state.hasMember("credential")) m_state["credential"] = true;
        if (!m_state["hidden_users"].isMap()) m_state["hidden_users"] = PObject::map_type{};
        return save();
    }

    // False when the connection is to be closed without an answer.
    bool answer(const PObject& request, PObject& reply) {
        const std::string action = request["action"].asString();
        const PObject* fault = takeFault(action);
        if (fault != nullptr) {
            const PObject& f = *fault;
            if (f["drop"].asBool()) return false;
            reply = f.hasMember("answer") ? f["answer"] : errorReply(f["error"].asString());
            return true;
        }
        reply = PObject::map_type{};
        if (action == "create_secure_token") {
            const PObject& user = request["username"];
            const PObject& password = request["password"];
            if (!user.isString() || !password.isString() || user.asString().empty() || password.asString().empty()) {
                reply = errorReply("username and password are required");
                return true;
            }
            m_state["hidden_users"][user.asString()]["password_sha256"] = sha256Hex(password.asString());
        } else if (action == "remove_secure_token") {
            m_state["hidden_users"] = PObject::map_type{};
        } else if (action == "remove_credential") {
            m_state["credential"] = false;
        } else {
            reply = errorReply("unknown action");
            return true;
        }
        if (!save()) reply = errorReply("cannot write the state");
        return true;
    }

private:
    // The fault standing for `action`, counting down its "times"; nullptr when none.
    const PObject* takeFault(const std::string& action) {
        if (!m_faults.hasMember(action)) return nullptr;
        PObject& fault = m_faults[action];
        if (fault.hasMember("times")) {
            const uint64_t left = fault["times"].asUInt64();
            if (left == 0) return nullptr;
            fault["times"] = left - 1;
        }
        return &fault;
    }

    bool save() const { return writeText(m_statePath, m_state.toJsonString()); }

    std::string m_statePath;
    PObject m_faults;
    PObject m_state;
};

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = Paths::getInstance().rooted("/tmp/tarvelon-sfb-backupd.sock");
    std::string statePath, faultsPath, recordPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--socket") {
            socketPath = value;
        } else if (arg == "--state") {
            statePath = value;
        } else if (arg == "--faults") {
            faultsPath = value;
        } else if (arg == "--record") {
            recordPath = value;
        } else {
            return usage();
        }
    }
    if (statePath.empty()) return usage();

    PObject faults = PObject::map_type{};
    if (!faultsPath.empty() && (!readJson(faultsPath, faults) || !faults.isMap())) {
        fprintf(stderr, "fake-backup-agent: cannot read the faults %s\n", faultsPath.c_str());
        return 1;
    }
    Agent agent(statePath, faults);
    if (!agent.load()) {
        fprintf(stderr, "fake-backup-agent: cannot write the state %s\n", statePath.c_str());
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    IPCListener listener;
    if (listener.prepare(socketPath) != 0) {
        fprintf(stderr, "fake-backup-agent: cannot listen on %s\n", socketPath.c_str());
        return 1;
    }
    // Short waits, so that a stop signal is noticed.
    listener.setTimeout({0, 100 * 1000});
    printf("listening %s\n", socketPath.c_str());
    fflush(stdout);

    while (!g_stop) {
        if (!listener.isReady()) continue;
        const int fd = listener.accept();
        if (fd < 0) continue;
        IPCSender peer;  // owns fd from here on
        if (peer.assign(fd) != 0) continue;
        PObject request;
        if (peer.recv(request) != 0) continue;
        if (!recordPath.empty()) {
            std::ofstream(recordPath, std::ios::app) << request.toJsonString() << '\n';
        }
        PObject reply;
        if (agent.answer(request, reply)) (void)peer.send(reply);
    }
    listener.close();
    return 0;
}
