// Migration Assistant and systemmigrationd of the simulated Mac. Started by
// the simulated open as "assistant" with argv[0] the application's executable
// path under STOWMERE_ROOT; after a while it starts itself again as
// "migrationd" with argv[0] the systemmigrationd path, as the assistant hands
// the copy to that daemon. Each ends on its own after its time, on SIGTERM,
// or when the root folder is gone (the test that made it has ended).
//
// State "migration_assistant" (all optional):
//   "assistant_ms": 2000     how long the assistant runs
//   "migrationd": true       whether it starts systemmigrationd (when it ends)
//   "migrationd_ms": 2000    how long systemmigrationd runs
// Each writes its pid to STOWMERE_ROOT/private/var/run/<name>.pid and
// appends "<name> started" / "<name> ended" to the state's "migration_log".
#include "tool-common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kMigrationd =
    "/System/Library/PrivateFrameworks/SystemMigration.framework/Resources/systemmigrationd";

volatile sig_atomic_t g_stop = 0;

void note(const std::string& text) {
    testbed::StateLock lock;
    Json::Value state;
    if (!testbed::loadState(state)) {
        return;
    }
    state["migration_log"].append(text);
    testbed::saveState(state);
}

int intOr(const Json::Value& v, int fallback) { return v.isInt() ? v.asInt() : fallback; }

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role != "assistant" && role != "migrationd") {
        return 2;
    }
    signal(SIGTERM, [](int) { g_stop = 1; });
    const char* rootEnv = std::getenv("STOWMERE_ROOT");
    const std::string root = rootEnv != nullptr ? rootEnv : "";
    Json::Value state;
    {
        testbed::StateLock lock;
        testbed::loadState(state);
    }
    const Json::Value cfg = state["migration_assistant"];
    const std::string name = role == "assistant" ? "Migration Assistant" : "systemmigrationd";
    const std::string pidFile =
        root + "/private/var/run/" + (role == "assistant" ? "migration-assistant" : "systemmigrationd") + ".pid";
    std::error_code ec;
    std::filesystem::create_directories(root + "/private/var/run", ec);
    std::ofstream(pidFile) << getpid() << "\n";
    note(name + " started");
    const int runMs = role == "assistant" ? intOr(cfg["assistant_ms"], 2000) : intOr(cfg["migrationd_ms"], 2000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(runMs);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        if (!root.empty() && !std::filesystem::exists(root, ec)) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool signalled = g_stop != 0;
    note(name + (signalled ? " stopped" : " ended"));
    std::filesystem::remove(pidFile, ec);
    if (role == "assistant" && !signalled && (!cfg.isMember("migrationd") || cfg["migrationd"].asBool())) {
        if (fork() == 0) {
            const std::string executable = root + kMigrationd;
            char self[4096] = {};
            const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
            if (n > 0) {
                execl(self, executable.c_str(), "migrationd", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
    }
    return 0;
}
