// Simulated open: "open <application>" starts the application detached and
// returns at once. Only Migration Assistant is known: its stand-in
// (migration-assistant-sim, beside this program) runs at the fixed
// executable path under STOWMERE_ROOT, so that "ps aux" shows that path.
//
// State: "migration_assistant": {"launch": false} opens nothing (the
// application never starts); the stand-in's other settings are read by it.
#include "tool-common.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

constexpr const char* kMigrationApp = "/System/Applications/Utilities/Migration Assistant.app";

}  // namespace

int main(int argc, char** argv) {
    Json::Value state;
    std::string line;
    {
        testbed::StateLock lock;
        const int early = testbed::begin(argc, argv, state, line);
        if (early >= 0) {
            return early;
        }
    }
    std::string app = argc == 2 ? argv[1] : "";
    while (app.size() > 1 && app.back() == '/') {
        app.pop_back();
    }
    if (app != kMigrationApp) {
        std::cerr << "The file " << app << " does not exist.\n";
        return 1;
    }
    const Json::Value& cfg = state["migration_assistant"];
    if (cfg.isMember("launch") && !cfg["launch"].asBool()) {
        return 0;
    }
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        std::cerr << "open: cannot find the Migration Assistant stand-in\n";
        return 1;
    }
    const std::string helper =
        std::filesystem::path(std::string(self, size_t(n))).parent_path() / "migration-assistant-sim";
    const char* root = std::getenv("STOWMERE_ROOT");
    const std::string executable =
        std::string(root != nullptr ? root : "") + kMigrationApp + "/Contents/MacOS/Migration Assistant";
    // Detached as LaunchServices starts applications: its own session, no inherited output.
    const pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        const int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(helper.c_str(), executable.c_str(), "assistant", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
