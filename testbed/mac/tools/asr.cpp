// Simulated asr: "asr restore --source S --target T ... --puppetstring"
// prints machine-readable progress, scripted by the state's "asr" object:
//   "volumes": volumes copied (1)          "steps": PINF percentages ([25,50,75,100])
//   "line_delay_ms": pause between lines   "split": write each line in two parts
//   "hang_ms": pause after the first PINF  "complete_volumes": PSTP lines printed (all)
//   "extra_volumes": PSTP lines beyond the volumes (as if asr named more)
//   "stdout_extra"/"stderr": texts at the end   "exit": exit code (0)
//   "spawn_child": start a helper process in asr's group; both pids are
//   written to "pid_file" (default: state path + ".asr.pids").
// A finished copy is recorded in the state's "asr_restores".
// That scripted run (no bytes copied) happens only with "scripted": true; by
// default a source that is not a volume with bytes fails, as asr fails
// without a readable source: nothing is "restored" that was not copied.
//
// A source volume with bytes (a volume of a disk read through NBD or from an
// image file, see sim-disk-image.h) is really copied: its used ranges, and
// those of the Data member of its volume group, go into the backing files of
// the target volume and of a new Data volume beside it, under
// STOWMERE_ROOT/private/var/sim-volumes/<volume uuid>.img (a target's
// "backing_file" names another). PINF lines follow the bytes copied (at the
// "steps" percentages), one PSTP per volume. The target takes the source's
// name, roles and "restored_from" (the source volume's uuid). Then:
//   "fail_after_bytes": n   stop after n bytes with "stdout_extra"/"stderr"
//                           and exit "exit" (1 when not set)
//   "term_waits_for_reads": a SIGTERM takes effect only once the disk read in
//                           progress has been answered, as a process blocked
//                           in a disk read on a Mac
#include "sim-disk-image.h"
#include "tool-common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

void pause(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

struct Script {
    int lineDelay = 0;
    bool split = false;
};

void emit(const Script& script, const std::string& line) {
    std::string text = line + "\n";
    if (script.split && text.size() > 3) {
        size_t half = text.size() / 2;
        std::fwrite(text.data(), 1, half, stdout);
        std::fflush(stdout);
        pause(script.lineDelay > 0 ? script.lineDelay : 30);
        std::fwrite(text.data() + half, 1, text.size() - half, stdout);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    pause(script.lineDelay);
}

std::string option(const std::vector<std::string>& a, const std::string& name) {
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i] == name) {
            return a[i + 1];
        }
    }
    return "";
}

int intOr(const Json::Value& v, int fallback) { return v.isInt() ? v.asInt() : fallback; }

std::string stripDev(const std::string& name) { return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name; }

Json::Value* findVolume(Json::Value& state, const std::string& id, Json::Value** container) {
    for (Json::Value& c : state["containers"]) {
        for (Json::Value& v : c["volumes"]) {
            if (v["identifier"].asString() == id) {
                *container = &c;
                return &v;
            }
        }
    }
    return nullptr;
}

bool hasRole(const Json::Value& volume, const char* role) {
    for (const Json::Value& r : volume["roles"]) {
        if (r.asString() == role) {
            return true;
        }
    }
    return false;
}

std::string newUuid() {
    std::random_device rd;
    std::uniform_int_distribution<int> hex(0, 15);
    std::string uuid;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            uuid += '-';
        }
        uuid += "0123456789ABCDEF"[hex(rd)];
    }
    return uuid;
}

struct VolumeCopy {
    Json::Value source;
    std::string backingFile;
    std::string targetUuid;
};

// Copies the volumes' used bytes into their backing files; false when asr
// must fail (a read error, or the configured failure point).
bool copyVolumes(const Script& script, const Json::Value& cfg, const std::vector<int>& steps,
                 std::vector<VolumeCopy>& copies, std::string& error) {
    const uint64_t failAfter = cfg["fail_after_bytes"].isUInt64() ? cfg["fail_after_bytes"].asUInt64() : UINT64_MAX;
    uint64_t copiedTotal = 0;
    for (size_t n = 0; n < copies.size(); ++n) {
        const Json::Value& source = copies[n].source;
        const uint64_t size = source["size"].asUInt64();
        uint64_t usedTotal = 0;
        for (const Json::Value& r : source["used"]) {
            usedTotal += r["length"].asUInt64();
        }
        std::filesystem::create_directories(std::filesystem::path(copies[n].backingFile).parent_path());
        const int fd = ::open(copies[n].backingFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) {
            error = "Couldn't open target " + copies[n].backingFile;
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        testbed::NbdClient client;
        const bool viaNbd = source["nbd_socket"].isString();
        if (viaNbd && !client.connect(source["nbd_socket"].asString(), error)) {
            ::close(fd);
            return false;
        }
        size_t nextStep = 0;
        uint64_t copied = 0;
        std::string buffer;
        for (const Json::Value& r : source["used"]) {
            for (uint64_t done = 0; done < r["length"].asUInt64();) {
                const uint64_t offset = r["offset"].asUInt64() + done;
                const uint64_t length = std::min<uint64_t>(1 << 20, r["length"].asUInt64() - done);
                bool ok = true;
                if (viaNbd) {
                    buffer.assign(length, '\0');
                    sigset_t term;
                    sigemptyset(&term);
                    sigaddset(&term, SIGTERM);
                    const bool holdTerm = cfg["term_waits_for_reads"].asBool();
                    if (holdTerm) sigprocmask(SIG_BLOCK, &term, nullptr);
                    ok = client.read(source["nbd_offset"].asUInt64() + offset, length, buffer.data(), error);
                    if (holdTerm) sigprocmask(SIG_UNBLOCK, &term, nullptr);
                } else {
                    ok = testbed::readDiskBytes(source, offset, length, buffer, error);
                }
                if (!ok || ::pwrite(fd, buffer.data(), length, off_t(offset)) != ssize_t(length)) {
                    if (ok) {
                        error = "write to " + copies[n].backingFile + " failed";
                    }
                    ::close(fd);
                    return false;
                }
                done += length;
                copied += length;
                copiedTotal += length;
                if (copiedTotal >= failAfter) {
                    ::close(fd);
                    error.clear();
                    return false;
                }
                while (nextStep < steps.size() && copied * 100 >= uint64_t(steps[nextStep]) * usedTotal) {
                    emit(script, "PINF\t" + std::to_string(steps[nextStep++]) + "\tpercent");
                }
            }
        }
        while (nextStep < steps.size()) {
            emit(script, "PINF\t" + std::to_string(steps[nextStep++]) + "\tpercent");
        }
        ::close(fd);
        emit(script, "PSTP\tstop\tvolume " + std::to_string(n));
    }
    return true;
}

// A real copy of a volume with bytes; -1 when the source has none.
int realCopy(const std::vector<std::string>& a, const Script& script, const Json::Value& cfg,
             const std::vector<int>& steps) {
    const std::string sourceId = stripDev(option(a, "--source"));
    const std::string targetId = stripDev(option(a, "--target"));
    std::vector<VolumeCopy> copies;
    {
        testbed::StateLock lock;
        Json::Value state;
        testbed::loadState(state);
        std::string probeError;
        if (testbed::probeDisks(state, probeError)) {
            testbed::saveState(state);
        }
        Json::Value* sourceContainer = nullptr;
        Json::Value* source = findVolume(state, sourceId, &sourceContainer);
        if (source == nullptr || !(*source)["used"].isArray()) {
            return -1;
        }
        Json::Value* targetContainer = nullptr;
        Json::Value* target = findVolume(state, targetId, &targetContainer);
        if (target == nullptr) {
            std::cerr << "Could not find target " << option(a, "--target") << "\n";
            return 1;
        }
        const char* root = std::getenv("STOWMERE_ROOT");
        const std::string folder = std::string(root != nullptr ? root : "") + "/private/var/sim-volumes/";
        VolumeCopy first{*source,
                         (*target)["backing_file"].isString() ? (*target)["backing_file"].asString()
                                                              : folder + (*target)["uuid"].asString() + ".img",
                         (*target)["uuid"].asString()};
        copies.push_back(first);
        // asr restores a volume group through its system volume: the Data member comes along.
        for (const Json::Value& group : (*sourceContainer)["volume_groups"]) {
            bool member = false;
            for (const Json::Value& id : group["volumes"]) {
                member = member || id.asString() == sourceId;
            }
            if (!member || !hasRole(*source, "System")) {
                continue;
            }
            for (const Json::Value& id : group["volumes"]) {
                Json::Value* c = nullptr;
                Json::Value* other = findVolume(state, id.asString(), &c);
                if (other != nullptr && id.asString() != sourceId && hasRole(*other, "Data")) {
                    const std::string uuid = newUuid();
                    copies.push_back({*other, folder + uuid + ".img", uuid});
                }
            }
        }
    }
    emit(script, "XSTA\tstart\t" + option(a, "--source"));
    emit(script, "PSTT\tcopy\tvolumes " + std::to_string(copies.size()));
    std::string error;
    if (!copyVolumes(script, cfg, steps, copies, error)) {
        if (cfg["stdout_extra"].isString()) {
            emit(script, cfg["stdout_extra"].asString());
        }
        std::cerr << (error.empty() ? (cfg["stderr"].isString() ? cfg["stderr"].asString() : std::string())
                                    : error + "\n")
                  << std::flush;
        return cfg["exit"].isInt() && cfg["exit"].asInt() != 0 ? cfg["exit"].asInt() : 1;
    }
    testbed::StateLock lock;
    Json::Value state;
    testbed::loadState(state);
    Json::Value* targetContainer = nullptr;
    Json::Value* target = findVolume(state, targetId, &targetContainer);
    if (target == nullptr) {
        std::cerr << "target " << targetId << " went away\n";
        return 1;
    }
    Json::Value record(Json::objectValue);
    record["source"] = option(a, "--source");
    record["target"] = option(a, "--target");
    record["to_snapshot"] = option(a, "--toSnapshot");
    record["from_snapshot"] = option(a, "--fromSnapshot");
    Json::Value group;
    group["uuid"] = newUuid();
    for (size_t n = 0; n < copies.size(); ++n) {
        const Json::Value& source = copies[n].source;
        Json::Value* volume = target;
        if (n > 0) {
            int highest = 0;
            for (const Json::Value& v : (*targetContainer)["volumes"]) {
                const std::string id = v["identifier"].asString();
                highest = std::max(highest, std::atoi(id.c_str() + id.rfind('s') + 1));
            }
            Json::Value fresh;
            fresh["identifier"] = (*targetContainer)["reference"].asString() + "s" + std::to_string(highest + 1);
            fresh["uuid"] = copies[n].targetUuid;
            (*targetContainer)["volumes"].append(fresh);
            volume = &(*targetContainer)["volumes"][(*targetContainer)["volumes"].size() - 1];
        }
        (*volume)["name"] = source["name"];
        (*volume)["roles"] = source["roles"];
        (*volume)["backing_file"] = copies[n].backingFile;
        (*volume)["size"] = source["size"];
        (*volume)["capacity_in_use"] = source["capacity_in_use"];
        (*volume)["restored_from"] = source["uuid"];
        group["volumes"].append((*volume)["identifier"]);
        Json::Value copied;
        copied["source_uuid"] = source["uuid"];
        copied["target"] = (*volume)["identifier"];
        copied["backing_file"] = copies[n].backingFile;
        record["volumes"].append(copied);
    }
    if (copies.size() > 1) {
        (*targetContainer)["volume_groups"].append(group);
    }
    state["asr_restores"].append(record);
    testbed::saveState(state);
    return intOr(cfg["exit"], 0);
}

}  // namespace

int main(int argc, char** argv) {
    Json::Value state;
    std::string line;
    {
        testbed::StateLock lock;
        int early = testbed::begin(argc, argv, state, line);
        if (early >= 0) {
            return early;
        }
    }
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty() || a[0] != "restore" || option(a, "--source").empty() || option(a, "--target").empty()) {
        std::cerr << "asr: usage: asr restore --source device --target device [options]\n";
        return 64;
    }
    const Json::Value cfg = state["asr"];
    Script script;
    script.lineDelay = intOr(cfg["line_delay_ms"], 0);
    script.split = cfg["split"].asBool();

    if (cfg["spawn_child"].asBool()) {
        pid_t parent = getpid();
        pid_t child = fork();
        if (child == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            while (getppid() == parent) {
                pause(50);
            }
            _exit(0);
        }
        std::string pidFile =
            cfg["pid_file"].isString() ? cfg["pid_file"].asString() : testbed::statePath() + ".asr.pids";
        std::ofstream(pidFile) << parent << "\n" << child << "\n";
    }

    std::vector<int> stepList;
    if (cfg["steps"].isArray()) {
        for (const Json::Value& step : cfg["steps"]) {
            stepList.push_back(step.asInt());
        }
    } else {
        stepList = {25, 50, 75, 100};
    }
    const int copied = realCopy(a, script, cfg, stepList);
    if (copied >= 0) {
        return copied;
    }
    if (!cfg["scripted"].asBool()) {
        std::cerr << "asr: Could not find the source volume " << option(a, "--source") << " or the ranges it uses\n";
        return 1;
    }

    const int volumes = intOr(cfg["volumes"], 1);
    const int complete = intOr(cfg["complete_volumes"], volumes);
    const int extra = intOr(cfg["extra_volumes"], 0);
    std::vector<int> steps;
    if (cfg["steps"].isArray()) {
        for (const Json::Value& step : cfg["steps"]) {
            steps.push_back(step.asInt());
        }
    } else {
        steps = {25, 50, 75, 100};
    }

    emit(script, "XSTA\tstart\t" + option(a, "--source"));
    emit(script, "PSTT\tcopy\tvolumes " + std::to_string(volumes));
    bool hung = false;
    for (int v = 0; v < volumes + extra; ++v) {
        for (int step : steps) {
            emit(script, "PINF\t" + std::to_string(step) + "\tpercent");
            if (!hung) {
                hung = true;
                pause(intOr(cfg["hang_ms"], 0));
            }
        }
        if (v < complete || v >= volumes) {
            emit(script, "PSTP\tstop\tvolume " + std::to_string(v));
        }
    }
    if (cfg["stdout_extra"].isString()) {
        emit(script, cfg["stdout_extra"].asString());
    }
    if (cfg["stderr"].isString()) {
        std::cerr << cfg["stderr"].asString() << std::flush;
    }
    int exitCode = intOr(cfg["exit"], 0);
    if (exitCode == 0) {
        testbed::StateLock lock;
        Json::Value fresh;
        testbed::loadState(fresh);
        Json::Value record(Json::objectValue);
        record["source"] = option(a, "--source");
        record["target"] = option(a, "--target");
        record["to_snapshot"] = option(a, "--toSnapshot");
        record["from_snapshot"] = option(a, "--fromSnapshot");
        fresh["asr_restores"].append(record);
        testbed::saveState(fresh);
    }
    return exitCode;
}
