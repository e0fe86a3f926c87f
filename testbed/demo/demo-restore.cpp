// demo-restore: the wizard's restore requests against recovery-daemon, for
// the demo. Makes the plan from the local layout ("get_volume_info") and the
// backup's layout (the device description backup-gen wrote), sends
// "start_recovery", polls "get_recovery_status" and prints a progress bar per
// volume until the restore ends, then compares every restored volume with
// the bytes it was backed up with.
//
//   demo-restore --socket PATH --backup FOLDER [--system] [--open PROGRAM] [--verbose]
//
// Without --system the plan restores every volume group that is not the
// system's and every stand-alone volume into the local container with the
// most free space that does not hold the running system. With --system it
// hands the system volume group to Migration Assistant: once the daemon has
// mounted it ("start_migration_assistant" answers ready), PROGRAM (the
// wizard's "open") starts Migration Assistant, and the run ends when
// Migration Assistant has handed the copy to systemmigrationd (the Mac's
// restart that follows is the caller's to play).
// Exit status: 0 when every byte is right (or the hand-over reached
// systemmigrationd), 1 otherwise, 2 when the daemon cannot be reached.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "lib/ipc/ipc.h"
#include "lib/protocol/pobject.h"
#include "shared-struct/platform/mac/disk-layout.h"
#include "shared-struct/platform/mac/mapping-info.h"

namespace {

std::string g_socket;

bool ask(const PObject& request, PObject& answer) {
    answer = PObject();  // the reader adds to what the object holds
    IPCSender sender;
    if (sender.connect(g_socket) != 0) return false;
    return sender.send(request, true, answer) == 0;
}

PObject action(const char* name) {
    PObject request;
    request["action"] = name;
    return request;
}

bool readJson(const std::string& path, Json::Value& value) {
    std::ifstream in(path);
    Json::CharReaderBuilder builder;
    std::string errors;
    return in && Json::parseFromStream(builder, in, &value, &errors);
}

bool parseJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &value, &errors);
}

std::string fileBytes(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = bool(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The local container to restore into: not the running system's, most free space.
std::string chooseTarget(const DiskLayout& local) {
    std::string best;
    uint64_t bestFree = 0;
    for (const auto& [number, c] : local.apfs_containers) {
        bool system = false;
        for (const APFSVolumeGroup& g : c.apfs_volume_groups)
            system = system || g.is_boot_volume_group;
        for (const VolumeInfo& v : c.apfs_volumes)
            system = system || v.mount_path == "/";
        const uint64_t free = c.total_size > c.used_size ? c.total_size - c.used_size : 0;
        if (!system && free > bestFree) {
            best = c.identifier;
            bestFree = free;
        }
    }
    return best;
}

std::string mebibytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

// One line per volume whose state changed since the last call, with the
// time since the restore started: "preparing" until asr reports progress,
// then the share done and the bytes it stands for, then the end state.
// `verbose` adds the volume's identifier and mode.
void printProgress(const PObject& status, std::map<std::string, std::string>& shown,
                   std::chrono::steady_clock::time_point started, bool verbose) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const PObject& e : status["individual_progress"].asArray()) {
        const double progress = e["progress"].isNull() ? 0.0 : double(e["progress"].asInt64());
        const std::string name = e["alias_name"].isString() ? e["alias_name"].asString() : e["identifier"].asString();
        const std::string state = e["status"].asString();
        const double used = double(e["used_size"].asUInt64());
        std::string line;
        if (!state.empty()) {
            line = state + " (" + mebibytes(used) + ")";
        } else if (progress <= 0) {
            line = "preparing";
        } else {
            char text[96];
            std::snprintf(text, sizeof(text), "%3.0f%%  %s of %s", progress, mebibytes(used * progress / 100).c_str(),
                          mebibytes(used).c_str());
            line = text;
        }
        if (verbose) line += "  [" + e["identifier"].asString() + ", " + e["mode"].asString() + "]";
        std::string& before = shown[e["identifier"].asString() + "/" + name];
        if (line == before) continue;
        before = line;
        std::printf("  %6.1fs  %-22s %s\n", elapsed, name.c_str(), line.c_str());
        std::fflush(stdout);
    }
}

// Every backed-up volume that asr copies (System and Data of the groups, the
// stand-alone volumes) must have a restored copy holding exactly its bytes.
int verify(const Json::Value& backup, const std::set<std::string>& planned, const std::string& statePath) {
    Json::Value state;
    if (!readJson(statePath, state)) {
        std::fprintf(stderr, "demo-restore: cannot read the Mac's state %s\n", statePath.c_str());
        return 1;
    }
    std::map<std::string, std::string> restored;  // source uuid -> backing file
    for (const Json::Value& r : state["asr_restores"])
        for (const Json::Value& v : r["volumes"])
            restored[v["source_uuid"].asString()] = v["backing_file"].asString();
    int failures = 0;
    std::printf("\n== byte-for-byte check of the restored volumes\n");
    for (const Json::Value& image : backup["images"]) {
        if (!planned.count(image["name"].asString())) continue;
        const bool group = image["volumes"].size() > 1;
        for (const Json::Value& v : image["volumes"]) {
            const int role = v["role_mask"].asInt();
            const std::string name = v["name"].asString();
            if (group && role != 1 && role != 2) {
                std::printf("  %-24s not copied by asr (restored with its group by macOS)\n", name.c_str());
                continue;
            }
            auto it = restored.find(v["uuid"].asString());
            if (it == restored.end()) {
                std::printf("  %-24s MISSING: no restored copy\n", name.c_str());
                ++failures;
                continue;
            }
            bool okA = false;
            bool okB = false;
            const std::string want = fileBytes(v["expected"].asString(), okA);
            const std::string got = fileBytes(it->second, okB);
            if (!okA || !okB || want != got) {
                size_t at = 0;
                while (at < want.size() && at < got.size() && want[at] == got[at])
                    ++at;
                std::printf("  %-24s DIFFERS at byte %zu (%zu vs %zu bytes)\n", name.c_str(), at, got.size(),
                            want.size());
                ++failures;
            } else {
                std::printf("  %-24s %9zu bytes identical\n", name.c_str(), got.size());
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    std::string openTool;
    bool system = false;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            g_socket = argv[++i];
        } else if (arg == "--backup" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--open" && i + 1 < argc) {
            openTool = argv[++i];
        } else if (arg == "--system") {
            system = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            folder.clear();
            break;
        }
    }
    const char* statePath = std::getenv("STOWMERE_MAC_STATE");
    if (g_socket.empty() || folder.empty() || statePath == nullptr || (system && openTool.empty())) {
        std::fprintf(stderr,
                     "usage: demo-restore --socket PATH --backup FOLDER [--system --open PROGRAM] [--verbose]"
                     " (with STOWMERE_MAC_STATE set)\n");
        return 2;
    }
    Json::Value backup;
    Json::Value spec;
    if (!readJson(folder + "/backup.json", backup) || !readJson(folder + "/device-spec.json", spec)) {
        std::fprintf(stderr, "demo-restore: cannot read the backup in %s\n", folder.c_str());
        return 2;
    }
    PObject answer;
    if (!ask(action("get_volume_info"), answer) || !answer["local_layout_str"].isString()) {
        std::fprintf(stderr, "demo-restore: no local layout from the daemon\n");
        return 2;
    }
    Json::Value localJson;
    DiskLayout local;
    DiskLayout remote;
    if (!parseJson(answer["local_layout_str"].asString(), localJson) || jsonToDiskLayout(localJson, local) != 0 ||
        jsonToDiskLayout(spec, remote) != 0) {
        std::fprintf(stderr, "demo-restore: a layout cannot be read\n");
        return 1;
    }

    MappingInfo plan;
    std::set<std::string> planned;
    plan.apfs_only = remote.apfs_only;
    const std::string target = chooseTarget(local);
    std::printf("== the plan (%s image%s)\n", remote.apfs_only ? "APFS-only" : "inner HFS+", "");
    for (const auto& [number, c] : remote.apfs_containers) {
        plan.container_size_map[c.uuid] = c.total_size;
        for (const APFSVolumeGroup& g : c.apfs_volume_groups) {
            if (g.is_boot_volume_group && system) {
                plan.system_vg = g;
                plan.restore_system = true;
                std::printf("  system volume group %s -> Migration Assistant\n", g.uuid.c_str());
            } else if (!g.is_boot_volume_group && !system) {
                TargetInfo t;
                t.container_identifier = target;
                plan.asr_vgs[g] = t;
                planned.insert(g.image_name);
                std::printf("  volume group %s (%s) -> %s\n", g.uuid.c_str(), g.getSystemAliasName().c_str(),
                            target.c_str());
            }
        }
        for (const VolumeInfo& v : c.apfs_volumes) {
            if (system) continue;
            TargetInfo t;
            t.container_identifier = target;
            plan.asr_volumes[v] = t;
            planned.insert(v.image_name);
            std::printf("  volume %s -> %s\n", v.alias_name.c_str(), target.c_str());
        }
    }
    if (!system && target.empty()) {
        std::fprintf(stderr, "demo-restore: no local container to restore into\n");
        return 1;
    }

    PObject start = action("start_recovery");
    start["mapping_info"] = plan.toString();
    start["task_id"] = 1;
    start["device_id"] = 7;
    start["version_id"] = 101;
    start["restore_mode"] = 1;
    if (!ask(start, answer)) return 2;
    if (answer.hasMember("error_code") || answer.hasMember("error")) {
        std::fprintf(stderr, "demo-restore: start_recovery refused: %s\n", answer.toString().c_str());
        return 1;
    }
    std::printf("\n== restoring (get_recovery_status every half second; one line per change)\n");
    std::map<std::string, std::string> shown;
    const auto started = std::chrono::steady_clock::now();
    PObject status;
    bool opened = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!ask(action("get_recovery_status"), status)) return 2;
        printProgress(status, shown, started, verbose);
        if (system) {
            // The wizard's hand-over: ask until the daemon has mounted the backup, then open Migration Assistant.
            PObject ma;
            if (!ask(action("start_migration_assistant"), ma)) return 2;
            if (!opened && ma["ready"].asBool()) {
                std::printf("  the backed-up system is mounted; starting Migration Assistant\n");
                const std::string command =
                    "'" + openTool + "' '/System/Applications/Utilities/Migration Assistant.app'";
                if (std::system(command.c_str()) != 0) {
                    std::fprintf(stderr, "demo-restore: Migration Assistant did not open\n");
                    return 1;
                }
                opened = true;
            }
            // Migration Assistant has handed the copy to systemmigrationd: the Mac restarts next (the caller stops
            // the daemon as the restart does).
            Json::Value state;
            if (opened && readJson(statePath, state)) {
                for (const Json::Value& line : state["migration_log"]) {
                    if (line.asString() == "systemmigrationd started") {
                        std::printf("\n== Migration Assistant, as the simulated Mac saw it\n");
                        for (const Json::Value& l : state["migration_log"])
                            std::printf("  %s\n", l.asCString());
                        std::printf("systemmigrationd is copying: the Mac restarts to finish the migration\n");
                        return 0;
                    }
                }
            }
            // While the system group runs the answer's "error" is 1; afterwards the result's code.
            if (ma["error"].asInt64() != 1 && !status["recovering"].asBool()) break;
        } else if (!status["recovering"].asBool() && !status["restore_status"].asString().empty()) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "demo-restore: the restore did not end within 5 minutes\n");
            return 1;
        }
    }
    printProgress(status, shown, started, verbose);
    const std::string result = status["restore_status"].asString();
    std::printf("\nrestore_status: \"%s\"%s\n", result.c_str(),
                status.hasMember("error") ? (", error " + status["error"].toString()).c_str() : "");
    if (system) {
        std::fprintf(stderr, "demo-restore: the hand-over ended before systemmigrationd took over\n");
        return 1;
    }
    if (result != "complete") return 1;
    return verify(backup, planned, statePath);
}
