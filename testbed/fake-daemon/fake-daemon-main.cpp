// fake-recovery-daemon: the fake recovery-daemon as a program.
//
//   fake-recovery-daemon [--socket PATH] [--script FILE.json] [--record FILE]
//
// Serves the service socket (default: the daemon's fixed path, under
// STOWMERE_ROOT when set) with the script's answers (see
// LoadFakeDaemonScript), prints "listening <path>" once ready and one line per
// request (secrets masked), and runs until SIGINT or SIGTERM; --record then
// writes every request, one JSON line each (secrets masked).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/paths.h"
#include "lib/protocol/object-reader.h"
#include "testbed/fake-daemon/fake-daemon.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    fprintf(stderr, "usage: fake-recovery-daemon [--socket PATH] [--script FILE] [--record FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = Paths::getInstance().rooted("/tmp/tarvelon-sfb-recoveryd.sock");
    std::string scriptPath, recordPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--socket") {
            socketPath = value;
        } else if (arg == "--script") {
            scriptPath = value;
        } else if (arg == "--record") {
            recordPath = value;
        } else {
            return usage();
        }
    }

    testbed::FakeDaemon daemon(socketPath);
    if (!scriptPath.empty()) {
        std::ifstream in(scriptPath);
        std::stringstream text;
        text << in.rdbuf();
        PObject script;
        std::string error;
        if (!in || !ObjectReader::fromString(text.str(), script)) {
            fprintf(stderr, "fake-recovery-daemon: cannot read the script %s\n", scriptPath.c_str());
            return 1;
        }
        if (!testbed::LoadFakeDaemonScript(daemon, script, error)) {
            fprintf(stderr, "fake-recovery-daemon: %s\n", error.c_str());
            return 1;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (daemon.start() != 0) {
        fprintf(stderr, "fake-recovery-daemon: cannot listen on %s\n", socketPath.c_str());
        return 1;
    }
    printf("listening %s\n", socketPath.c_str());
    fflush(stdout);

    size_t shown = 0;
    while (!g_stop) {
        // Wakes for a new request or, at the latest, to look at the stop flag.
        daemon.waitForRequests(shown + 1, std::chrono::milliseconds(100));
        const auto requests = daemon.requests();
        for (; shown < requests.size(); ++shown)
            printf("request %s\n", requests[shown].toString().c_str());
        fflush(stdout);
    }
    daemon.stop();

    if (!recordPath.empty()) {
        std::ofstream out(recordPath, std::ios::trunc);
        for (const PObject& r : daemon.requests())
            out << r.toJsonString() << '\n';
        if (!out) {
            fprintf(stderr, "fake-recovery-daemon: cannot write %s\n", recordPath.c_str());
            return 1;
        }
    }
    return 0;
}
