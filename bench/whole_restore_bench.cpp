// The whole restore, as the user waits for it: a generated backup of one
// stand-alone volume (1706 MiB, 60 % used in 64 KiB chunks) restored by
// recovery-daemon through the simulated NAS over TLS, the simulated kernel
// with StowmereKextV2 and the simulated Mac's tools (without the demo's
// pace), with the prefetcher on and off; in the same round the two
// references: the simulated asr copying the volume from the local image
// file, and nbdcopy of the image from nbdkit over TLS. Every restore is
// compared byte for byte with the backed-up volume.
//
// Each round runs the four in turn (rounds interleaved); the phases come from
// the daemon's log and the simulated Mac's command list, stamped as their
// lines appear. At the end: min / median / max of every figure over the
// rounds, and the ratios bench/README.md reports. WHOLE_RESTORE_ROUNDS sets
// the number of rounds (3).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recovery-service/tests/restore-harness.h"
#include "testbed/backup-gen/backup-gen.h"

namespace {

using namespace restoretest;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kVolumeSize = 1706 * kMiB;
const std::string kContainerUuid = "A7000000-0000-4000-8000-000000000001";
const std::string kVolumeUuid = "B7000000-0000-4000-8000-000000000003";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(b, in, &v, &errors);
    return v;
}

// The generated backup, written once for every round.
struct Backup {
    testbed::TempRoot dir{"whole-restore-bench"};
    testbed::BackupOutput out;
    std::string error;
    uint64_t used = 0;  // the volume's used bytes: what asr copies
    size_t ranges = 0;
    std::string imageFile;
    bool ok = false;

    Backup() {
        const Json::Value description =
            parse(R"({"seed": 7, "apfs_only": true, "containers": [{"uuid": ")" + kContainerUuid +
                  R"(", "size": 4294967296, "disk_number": 5, "volume_groups": [],
              "volumes": [{"name": "Projects", "uuid": ")" +
                  kVolumeUuid + R"(", "size": )" + std::to_string(kVolumeSize) + R"(, "snapshot": "snap-7"}]}]})");
        if (!dir.ok() || !testbed::writeBackup(description, 7, dir.path(), out, error)) return;
        for (const Json::Value& image : out.backup["images"])
            for (const Json::Value& volume : image["volumes"]) {
                if (volume["uuid"].asString() != kVolumeUuid) continue;
                imageFile = image["file"].asString();
                for (const Json::Value& r : volume["used"]) {
                    used += r["length"].asUInt64();
                    ++ranges;
                }
            }
        ok = used > 0 && !imageFile.empty();
        if (!ok && error.empty()) error = "the backup has no used bytes";
    }
    std::string expected() const { return dir.path() + "/expected/" + kVolumeUuid + ".bin"; }
};

Backup& backup() {
    static Backup b;
    return b;
}

// Whether two files hold the same bytes, read 4 MiB at a time.
std::string sameBytes(const std::string& got, const std::string& expected) {
    std::ifstream a(got, std::ios::binary), b(expected, std::ios::binary);
    if (!a || !b) return "cannot open " + got + " or " + expected;
    std::vector<char> x(4 * kMiB), y(4 * kMiB);
    for (;;) {
        a.read(x.data(), std::streamsize(x.size()));
        b.read(y.data(), std::streamsize(y.size()));
        if (a.gcount() != b.gcount()) return "the sizes differ";
        if (std::memcmp(x.data(), y.data(), size_t(a.gcount())) != 0) return "the bytes differ";
        if (a.gcount() == 0) return "";
    }
}

// Stamps the first appearance of each marker in the daemon's logs and the
// simulated Mac's command list, reading only what was added since the last look.
class Watcher {
public:
    Watcher(std::vector<std::string> folders, std::vector<std::string> files, std::vector<std::string> markers)
        : m_folders(std::move(folders)),
          m_files(std::move(files)),
          m_markers(std::move(markers)),
          m_seen(m_markers.size(), -1.0) {
        m_start = Clock::now();
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                look();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            look();
        });
    }
    ~Watcher() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Seconds from the start to the marker's first line; -1 when not seen.
    double at(size_t marker) const { return m_seen[marker]; }

private:
    void look() {
        std::vector<std::string> files = m_files;
        for (const std::string& folder : m_folders) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                files.push_back(entry.path().string());
        }
        const double now = seconds(Clock::now() - m_start);
        for (const std::string& path : files) {
            std::ifstream in(path, std::ios::binary);
            if (!in) continue;
            size_t& offset = m_offsets[path];
            in.seekg(std::streamoff(offset));
            std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Only whole lines: a marker split by a write in progress is found next time.
            const size_t end = added.rfind('\n');
            if (end == std::string::npos) continue;
            added.resize(end + 1);
            offset += added.size();
            for (size_t i = 0; i < m_markers.size(); ++i)
                if (m_seen[i] < 0 && added.find(m_markers[i]) != std::string::npos) m_seen[i] = now;
        }
    }

    std::vector<std::string> m_folders, m_files, m_markers;
    std::vector<double> m_seen;
    std::map<std::string, size_t> m_offsets;
    Clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The markers of a restore's phases, in order.
enum Marker {
    kPipeline,       // the image's pipeline starts
    kPrefetchReady,  // the prefetch volume is made and mounted
    kBarrier,        // the first segment is local (prefetch on)
    kWaitBarrier,    // the restore waits on the barrier (logged before the wait)
    kAsrStart,       // asr's command line
    kAsrCopied,      // asr's last volume copied
    kResult,         // the restore's result
    kMarkers
};
const std::vector<std::string> kMarkerText = {
    "Start to pipeline worker",
    "Prefetch data container",
    "Finish to prefetch data: [offset, length, attribute] = [0,",
    "Wait for barrier...",
    "asr restore",
    "single_line: PSTP",
    "Restoration result:",
};

struct Figures {
    double wall = 0, prefetchVolume = 0, toBarrier = 0, beforeAsr = 0, asr = 0, cleanUp = 0;
    double nasPerUsed = 0, peakMiB = 0;
    double data() const { return toBarrier + asr; }
};

class Restore : public DaemonRestoreTest {
public:
    explicit Restore(bool prefetchOn) : m_prefetchOn(prefetchOn) {}
    void TestBody() override {}
    bool prefetch() const override { return m_prefetchOn; }
    std::map<std::string, testbed::NasImage> nasImages() override {
        std::map<std::string, testbed::NasImage> images;
        const Json::Value& all = backup().out.nasImages["images"];
        for (const std::string& name : all.getMemberNames()) {
            testbed::NasImage image = testbed::NasImage::File(all[name]["file"].asString());
            for (const Json::Value& r : all[name]["used"])
                image.used.push_back({r["offset"].asUInt64(), r["length"].asUInt64()});
            images[name] = image;
        }
        return images;
    }
    bool start() {
        SetUp();
        return !HasFatalFailure();
    }
    void end() { TearDown(); }

    // The stand-alone volume restored into a new volume of disk3; "" or why not.
    std::string run(Figures& f) {
        MappingInfo plan;
        const Json::Value& spec = backup().out.deviceSpec;
        plan.apfs_only = spec["apfs_only"].asBool();
        for (const std::string& uuid : backup().out.backup["containers"].getMemberNames())
            plan.container_size_map[uuid] = backup().out.backup["containers"][uuid].asUInt64();
        VolumeInfo volume;
        if (!volume.fromJson(spec["apfs_containers"]["5"]["apfs_volumes"][0])) return "no volume in the device spec";
        TargetInfo target;
        target.container_identifier = "disk3";
        plan.asr_volumes[volume] = target;

        // The INFO lines of the prefetcher and of asr's runner mark their phases (the restore's log reads the levels when it opens).
        std::ofstream(m_d.workingSpace() + "/recovery-service.debug", std::ios::app)
            << "default_component=6\nasr_cmd_debug=6\n";
        const uint64_t servedBefore = m_images->bytesServed();
        Watcher watcher({m_d.workingSpace() + "/log"}, {m_d.statePath() + ".commands"}, kMarkerText);
        const auto t0 = Clock::now();
        startRestore(plan);
        const PObject status = finish(std::chrono::seconds(600));
        f.wall = seconds(Clock::now() - t0);
        f.peakMiB = peakMiB(m_d.pid());
        watcher.stop();
        if (status["restore_status"].asString() != "complete") return "status " + status.toString();
        f.nasPerUsed = double(m_images->bytesServed() - servedBefore) / double(backup().used);
        const auto at = [&](Marker m) { return watcher.at(m); };
        for (int m = kPipeline; m < kMarkers; ++m)
            if (at(Marker(m)) < 0 && (m_prefetchOn || (m != kPrefetchReady && m != kBarrier)))
                return "no line \"" + kMarkerText[m] + "\"";
        const double barrier = m_prefetchOn ? at(kBarrier) : at(kWaitBarrier);
        f.prefetchVolume = m_prefetchOn ? at(kPrefetchReady) - at(kPipeline) : 0;
        f.toBarrier = m_prefetchOn ? at(kBarrier) - at(kPrefetchReady) : 0;
        f.beforeAsr = at(kAsrStart) - barrier;
        f.asr = at(kAsrCopied) - at(kAsrStart);
        f.cleanUp = f.wall - at(kAsrCopied);
        return compare("");
    }

    // The simulated asr copying the volume from the image file attached
    // locally, onto disk3s2; "" or why not.
    std::string localAsr(double& s) {
        const std::string image = backup().imageFile;
        if (run("hdiutil attach -nomount '" + image + "'") != 0) return "hdiutil attach failed";
        std::string source;
        const Json::Value mac = state();
        for (const Json::Value& c : mac["containers"])
            for (const Json::Value& v : c["volumes"])
                if (v["uuid"].asString() == kVolumeUuid && v["used"].isArray() && !v.isMember("restored_from"))
                    source = v["identifier"].asString();
        if (source.empty()) return "the attached image shows no source volume";
        const auto t0 = Clock::now();
        const int rc =
            run("asr restore --source /dev/" + source + " --target /dev/disk3s2 --erase --noprompt --puppetstrings");
        s = seconds(Clock::now() - t0);
        if (rc != 0) return "asr failed";
        return compare("disk3s2");
    }

private:
    static int run(const std::string& command) {
        const int status = std::system(("timeout -s KILL 300 " + command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static double peakMiB(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }
    // The restored volume (`identifier`, or the one restored from the backup) against the backed-up bytes.
    std::string compare(const std::string& identifier) const {
        std::string backing;
        const Json::Value mac = state();
        for (const Json::Value& c : mac["containers"])
            for (const Json::Value& v : c["volumes"])
                if (identifier.empty() ? v["restored_from"].asString() == kVolumeUuid
                                       : v["identifier"].asString() == identifier)
                    backing = v["backing_file"].asString();
        if (backing.empty()) return "nothing restored as " + (identifier.empty() ? "a volume" : identifier);
        const std::string why = sameBytes(backing, backup().expected());
        return why.empty() ? "" : "restored volume: " + why;
    }
    bool m_prefetchOn;
};

// nbdcopy of the image from nbdkit serving it over TLS (PSK); the seconds, or -1.
double nbdcopySeconds(const std::string& folder) {
    const std::string psk = folder + "/keys.psk", sock = folder + "/nbdkit.sock";
    std::ofstream(psk) << "bench:0123456789abcdef0123456789abcdef\n";
    std::filesystem::remove(sock);  // the last round's: nbdkit must make its own
    std::vector<std::string> argv = {"nbdkit",           "-f",   "--exit-with-parent", "-U", sock, "--tls=require",
                                     "--tls-psk=" + psk, "file", backup().imageFile};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t nbdkit = -1;
    if (posix_spawnp(&nbdkit, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    const auto stopNbdkit = [&] {
        kill(nbdkit, SIGTERM);
        waitpid(nbdkit, nullptr, 0);
    };
    if (!testbed::waitUntil([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(20))) {
        stopNbdkit();
        return -1;
    }
    const auto t0 = Clock::now();
    const int status = std::system(("timeout -s KILL 300 nbdcopy 'nbds+unix://bench@/?socket=" + sock +
                                    "&tls-psk-file=" + psk + "' null: >/dev/null 2>&1")
                                       .c_str());
    const double s = seconds(Clock::now() - t0);
    stopNbdkit();
    std::filesystem::remove(psk);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

struct Round {
    Figures on, off;
    double localAsr = 0, nbdcopy = 0;
};
std::vector<Round> g_rounds;

void BM_WholeRestoreRound(benchmark::State& state) {
    setenv("TARV_BINARY_DIR", TARV_BENCH_BINARY_DIR, 0);
    setenv("TARV_SOURCE_DIR", TARV_BENCH_SOURCE_DIR, 0);
    signal(SIGPIPE, SIG_IGN);
    if (!backup().ok) return state.SkipWithError(("no backup: " + backup().error).c_str());
    for (auto _ : state) {
        Round round;
        const auto t0 = Clock::now();
        for (bool prefetchOn : {true, false}) {
            Restore r(prefetchOn);
            if (!r.start()) return state.SkipWithError("the restore's rig did not start");
            std::string why = r.run(prefetchOn ? round.on : round.off);
            if (!why.empty()) why = std::string(prefetchOn ? "prefetch on: " : "prefetch off: ") + why;
            // The local reference runs on the same simulated Mac, after the restore.
            if (why.empty() && !prefetchOn) {
                why = r.localAsr(round.localAsr);
                if (!why.empty()) why = "local asr: " + why;
            }
            r.end();
            if (!why.empty()) return state.SkipWithError(why.c_str());
        }
        round.nbdcopy = nbdcopySeconds(backup().dir.path());
        if (round.nbdcopy < 0) return state.SkipWithError("nbdcopy from nbdkit failed");
        state.SetIterationTime(seconds(Clock::now() - t0));
        g_rounds.push_back(round);
        const double used = double(backup().used) / 1e6;
        for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"on", round.on}, {"off", round.off}}) {
            const std::string p = name;
            state.counters[p + "_wall_s"] = f.wall;
            state.counters[p + "_used_MBps"] = used / f.wall;
            state.counters[p + "_data_s"] = f.data();
            state.counters[p + "_asr_s"] = f.asr;
            state.counters[p + "_nas_per_used"] = f.nasPerUsed;
            state.counters[p + "_peak_MiB"] = f.peakMiB;
            state.counters[p + "_data_vs_nbdcopy"] = round.nbdcopy / f.data();
        }
        state.counters["on_vs_off_wall"] = round.on.wall / round.off.wall;
        state.counters["local_asr_MBps"] = used / round.localAsr;
        state.counters["nbdcopy_MBps"] = used / round.nbdcopy;
    }
}

int rounds() {
    const char* text = std::getenv("WHOLE_RESTORE_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 3;
}

// min / median / max over the rounds.
std::string spread(std::vector<double> v, const char* format) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char text[160];
    const std::string f = std::string(format) + " / " + format + " / " + format;
    std::snprintf(text, sizeof(text), f.c_str(), v.front(), v[v.size() / 2], v.back());
    return text;
}

void summary() {
    if (g_rounds.empty()) return;
    const double used = double(backup().used) / 1e6;
    std::printf("\nwhole restore of %.0f MB used in %zu ranges (volume %llu MiB), %zu rounds, min / median / max:\n",
                used, backup().ranges, (unsigned long long)(kVolumeSize / kMiB), g_rounds.size());
    const auto column = [](double (*pick)(const Round&)) {
        std::vector<double> v;
        for (const Round& r : g_rounds)
            v.push_back(pick(r));
        return v;
    };
    struct Row {
        const char* name;
        const char* format;
        double (*pick)(const Round&);
    };
    static double s_used;
    s_used = used;
    const Row rows[] = {
        {"prefetch on: wall s", "%.1f", [](const Round& r) { return r.on.wall; }},
        {"prefetch on: MB/s of used bytes", "%.0f", [](const Round& r) { return s_used / r.on.wall; }},
        {"prefetch on: prefetch volume made s", "%.2f", [](const Round& r) { return r.on.prefetchVolume; }},
        {"prefetch on: prefetch to the barrier s", "%.2f", [](const Round& r) { return r.on.toBarrier; }},
        {"prefetch on: barrier to asr s", "%.2f", [](const Round& r) { return r.on.beforeAsr; }},
        {"prefetch on: asr copy s", "%.2f", [](const Round& r) { return r.on.asr; }},
        {"prefetch on: asr copy done to report s", "%.2f", [](const Round& r) { return r.on.cleanUp; }},
        {"prefetch off: wall s", "%.1f", [](const Round& r) { return r.off.wall; }},
        {"prefetch off: MB/s of used bytes", "%.0f", [](const Round& r) { return s_used / r.off.wall; }},
        {"prefetch off: start to asr s", "%.2f", [](const Round& r) { return r.off.beforeAsr; }},
        {"prefetch off: asr copy s", "%.2f", [](const Round& r) { return r.off.asr; }},
        {"prefetch off: asr copy done to report s", "%.2f", [](const Round& r) { return r.off.cleanUp; }},
        {"local asr: MB/s of used bytes", "%.0f", [](const Round& r) { return s_used / r.localAsr; }},
        {"nbdcopy from nbdkit (TLS): s", "%.2f", [](const Round& r) { return r.nbdcopy; }},
        {"nbdcopy from nbdkit (TLS): MB/s of used bytes", "%.0f", [](const Round& r) { return s_used / r.nbdcopy; }},
        {"on / off wall", "%.2f", [](const Round& r) { return r.on.wall / r.off.wall; }},
        {"data phases vs nbdcopy, on", "%.2f", [](const Round& r) { return r.nbdcopy / r.on.data(); }},
        {"data phases vs nbdcopy, off", "%.2f", [](const Round& r) { return r.nbdcopy / r.off.data(); }},
        {"NAS bytes per used byte, on", "%.3f", [](const Round& r) { return r.on.nasPerUsed; }},
        {"NAS bytes per used byte, off", "%.3f", [](const Round& r) { return r.off.nasPerUsed; }},
        {"daemon peak memory MiB, on", "%.1f", [](const Round& r) { return r.on.peakMiB; }},
        {"daemon peak memory MiB, off", "%.1f", [](const Round& r) { return r.off.peakMiB; }},
    };
    for (const Row& row : rows)
        std::printf("  %-46s %s\n", row.name, spread(column(row.pick), row.format).c_str());
}

BENCHMARK(BM_WholeRestoreRound)->DenseRange(1, rounds())->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
