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
//   "read_sources": true     while it runs, reads the used bytes of every
//                            mounted volume with bytes on a disk served over
//                            NBD (the source volumes), 64 KiB at a time, as
//                            the copy of files does
// Each writes its pid to STOWMERE_ROOT/private/var/run/<name>.pid and
// appends "<name> started" / "<name> ended" to the state's "migration_log";
// a reader appends, once per volume each, "<name> read <id>" (bytes came),
// "<name> read zeros on <id>" (a used range came back all zeros) and
// "<name> read failed on <id>" (the read failed).
#include "sim-disk-image.h"
#include "tool-common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Reads the mounted source volumes, one 64 KiB piece of each per call, in turn over their used ranges.
class SourceReader {
public:
    explicit SourceReader(std::string name) : m_name(std::move(name)) {}

    void readOnce() {
        Json::Value state;
        {
            testbed::StateLock lock;
            testbed::loadState(state);
        }
        for (const Json::Value& mount : state["mounts"]) {
            std::string id = mount["from"].asString();
            if (id.rfind("/dev/", 0) == 0) id = id.substr(5);
            const Json::Value volume = sourceVolume(state, id);
            if (volume.isNull()) continue;
            std::vector<std::pair<uint64_t, uint64_t>> pieces;
            for (const Json::Value& r : volume["used"])
                for (uint64_t at = 0; at < r["length"].asUInt64(); at += kPiece)
                    pieces.push_back({r["offset"].asUInt64() + at, std::min(kPiece, r["length"].asUInt64() - at)});
            if (pieces.empty()) continue;
            const auto [offset, length] = pieces[m_next[id]++ % pieces.size()];
            std::string bytes, error;
            if (!testbed::readDiskBytes(volume, offset, length, bytes, error, 30000)) {
                noteOnce(m_name + " read failed on " + id);
            } else if (bytes.find_first_not_of('\0') == std::string::npos) {
                noteOnce(m_name + " read zeros on " + id);
            } else {
                noteOnce(m_name + " read " + id);
            }
        }
    }

private:
    static constexpr uint64_t kPiece = 64 * 1024;

    static Json::Value sourceVolume(const Json::Value& state, const std::string& id) {
        for (const Json::Value& c : state["containers"])
            for (const Json::Value& v : c["volumes"])
                if (v["identifier"].asString() == id && v["nbd_socket"].isString()) return v;
        return Json::Value();
    }
    void noteOnce(const std::string& text) {
        if (m_noted.insert(text).second) note(text);
    }

    std::string m_name;
    std::map<std::string, size_t> m_next;
    std::set<std::string> m_noted;
};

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
    SourceReader reader(name);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        if (!root.empty() && !std::filesystem::exists(root, ec)) {
            return 0;
        }
        if (cfg["read_sources"].asBool()) {
            reader.readOnce();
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
