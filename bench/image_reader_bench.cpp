// A 1 GiB image read through the whole image reader (NBD export -> kernel
// extension -> request reader -> merger -> server read stage -> simulated NAS
// over TLS and back) with nbdcopy, against nbdcopy copying the same file from
// nbdkit over TLS, like with like for each access pattern (nbdcopy's default,
// one request in flight, the simulated asr's 1 MiB reads), both on loopback in
// one run. Also 4 KiB random reads (p50/p99, ours and nbdkit's), the NAS data
// stream's own ceiling, and the CPU of the daemon's stages, the NAS and the
// simulated kernel while the disk is idle. bench/README.md has the results
// and the profile: where the time goes and why.
#include <benchmark/benchmark.h>
#include <endian.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection-manager.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/pipeline/recovery-analyze-worker.h"
#include "recovery-service/pipeline/recovery-iocall-worker.h"
#include "recovery-service/pipeline/recovery-rw-worker.h"
#include "recovery-service/prefetch/image-stream.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/nas/test-certs.h"
#include "testbed/support/nbd-reader.h"
#include "testbed/support/nas-account.h"

// posix_spawnp() takes the environment explicitly, so children see the PATH and the STOWMERE
// variables the Rig has set.
extern char** environ;

namespace {

constexpr uint64_t kImage = uint64_t(1) << 30;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs one command with its output discarded and returns its exit status, or -1 if the shell did
// not exit normally. The command is killed after 60 seconds, which the caller sees as a non-zero
// result.
int shell(const std::string& command) {
    const int status = std::system(("timeout -s KILL 60 " + command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program without waiting for it and returns its pid, or -1. The caller has to end and
// reap the child. A negative outFd leaves standard output as it is.
pid_t spawn(const std::vector<std::string>& argv, int outFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlives the call. The null pointer added
    // afterwards marks the end of the list.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH, so a bare "nbdkit" works. Failure comes back as the return value, and pid is
    // then put back to -1.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Tries 1000 times with 10 ms between, about 10 seconds in all. It shows that the path exists, not
// that a server already accepts on it.
bool waitForPath(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The simulated Mac's kernel with the extension, the simulated NAS over TLS
// serving a 1 GiB image file, and the image reader on a virtual disk.
struct Rig {
    std::string root, bin = TARV_BUILD_DIR, imagePath, socketPath;
    pid_t kernel = -1;
    testbed::TestCertificates certs;
    std::unique_ptr<testbed::SimNas> nas;
    std::shared_ptr<testbed::ImageService> images;
    IOController controller;
    std::shared_ptr<RecoveryContext> context;
    // Owns the workers, while the manager gets raw pointers. The manager must therefore be gone
    // before this is cleared.
    std::vector<std::unique_ptr<PipelineWorker>> stages;
    std::unique_ptr<PipelineManager> manager;
    int deviceId = -1;
    bool ready = false;

    Rig() {
        char tmpl[] = "/tmp/image-reader-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        signal(SIGPIPE, SIG_IGN);
        setenv("STOWMERE_ROOT", root.c_str(), 1);
        setenv("STOWMERE_MAC_STATE", (root + "/mac-state.json").c_str(), 1);
        setenv("PATH", (bin + "/testbed/mac/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")).c_str(),
               1);
        std::ofstream(root + "/mac-state.json") << R"({"disks": [{"identifier": "disk0", "size": 1000000000}]})";
        const std::string ws = root + "/Library/Tarvelon/StowmereRecovery";
        std::filesystem::create_directories(ws + "/log");
        // Turns prefetching off, so the reads measured here are answered by the NAS and not by a
        // local copy.
        std::ofstream(ws + "/disablePrefetch") << "";
        Logger::Initialize(Logger::TYPE_FILE, root + "/daemon.log", root + "/levels", "", 70, 1);

        imagePath = root + "/image.bin";
        {
            std::vector<char> chunk(1 << 20);
            std::ofstream out(imagePath, std::ios::binary);
            for (uint64_t at = 0; at < kImage; at += chunk.size()) {
                for (size_t i = 0; i < chunk.size(); i += 8) {
                    // Each 8-byte word is its own offset times an odd constant, modulo 2^64.
                    // Different offsets thus give different words, and apart from the word at
                    // offset 0 none is zero, so the copy tool finds no empty blocks to skip.
                    const uint64_t v = (at + i) * 0x9E3779B97F4A7C15ull;
                    std::memcpy(&chunk[i], &v, 8);
                }
                out.write(chunk.data(), chunk.size());
            }
        }
        if (!certs.generate(root)) {
            fail("no certificates");
            return;
        }
        Channel::SetVerifyCAPath(certs.caPath());
        // The option ties the child to this process, so it does not stay behind if the benchmark
        // dies without running the destructor.
        kernel = spawn(
            {bin + "/testbed/kernel/sim-kernel", "--exit-with-parent", "--load", bin + "/StowmereKextV2.kext"}, -1);
        if (kernel < 0) {
            fail("sim-kernel did not start");
            return;
        }
        // The kernel process needs time to come up, so this is tried up to 500 times at 20 ms
        // intervals, about 10 seconds. The loop reports nothing itself; a kernel extension that
        // cannot be used shows in init() below.
        for (int i = 0; i < 500 && controller.prepareKext(IOConnect::kBundleV2, bin + "/StowmereKextV2.kext") != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (controller.init(ws, false) != 0) {
            fail("the kernel extension did not open");
            return;
        }
        KextDevice* device = controller.addDevice("img", kImage, true);
        if (!device) {
            fail("no virtual disk");
            return;
        }
        deviceId = device->getDeviceId();
        Json::Value state;
        // The export's socket is published in the state file by another process, so the file is
        // read anew up to 200 times, 20 ms apart. The disk is recognised by its media name.
        for (int i = 0; i < 200 && socketPath.empty(); ++i) {
            std::ifstream in(root + "/mac-state.json");
            Json::Value s;
            in >> s;
            for (const auto& d : s["disks"])
                if (d["media_name"].asString() == "TarvDisk " + device->getMediaName() + " Media")
                    socketPath = d["nbd_socket"].asString();
            if (socketPath.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (socketPath.empty()) {
            fail("the disk has no NBD export");
            return;
        }

        testbed::SimNas::Options options;
        options.cert_path = certs.localhost.cert_path;
        options.key_path = certs.localhost.key_path;
        nas = std::make_unique<testbed::SimNas>(options);
        images = testbed::ImageService::install(*nas, {{"img", testbed::NasImage::File(imagePath)}});
        if (nas->start() != 0) {
            fail("the simulated NAS did not start");
            return;
        }
        // The port is known only once the NAS has started.
        testbed::useSimulatedNas(nas->port());
        RecoveryDataManager::getInstance().setRunningTaskId(5);
        RecoveryDataManager::getInstance().setEncryptedTransfer(true);
        context = RecoveryContext::create();
        context->setImageName("img");
        context->setSourceContainerSize(kImage);
        // A plain pointer that the callbacks capture by value. The controller is a member and the
        // destructor clears the stages before closing it, so the pointer stays valid for them.
        auto* c = &controller;
        // The pushing order is the path of a read: the first stage pops requests from the
        // controller, the second looks up the image size, and the third reads from the NAS and
        // passes the answer back to the controller.
        stages.push_back(std::make_unique<RecoveryIOCallWorker>(
            context, [c](char** b, uint64_t* l) { return c->popRequests(b, l); }));
        stages.push_back(std::make_unique<RecoveryAnalyzeWorker>(
            context, [c](int id, uint64_t& s) { return c->getImageSize(id, s); }));
        // No barrier is passed, as nothing is prefetched here.
        stages.push_back(std::make_unique<RecoveryRwWorker>(
            context, nullptr, [c](int id, char* r, uint64_t l) { return c->setReadResponse(id, r, l); }));
        manager = std::make_unique<PipelineManager>();
        for (auto& s : stages)
            manager->pushWorker(s.get());
        manager->setProcessingObjectMax(5);
        manager->process();
        ready = true;
    }
    void fail(const char* why) { fprintf(stderr, "image_reader_bench: %s\n", why); }
    // Takes things down from the user to the used: first the pipeline, then the virtual disk, the
    // controller, the NAS, the kernel process and last the directory. The checks let it run after
    // a constructor that stopped half-way.
    ~Rig() {
        if (manager) {
            manager->setAbort();
            while (!manager->isFinished())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        manager.reset();
        stages.clear();
        if (deviceId >= 0) {
            // Needs the controller still open, and comes before the removal because from here on
            // no stage answers reads of this disk.
            controller.setDeviceDummy(deviceId);
            controller.removeDevice(deviceId);
        }
        controller.close();
        if (nas) nas->stop();
        if (kernel > 0) {
            // waitpid() both waits for the end and reaps the child, so the directory is not
            // deleted under a running kernel process.
            kill(kernel, SIGTERM);
            waitpid(kernel, nullptr, 0);
        }
        if (!root.empty()) std::filesystem::remove_all(root);
    }
};

// Built on first use and shared by the benchmarks, since writing the image and starting the
// processes is slow. A failed start is not repeated: each benchmark that needs it then reports an
// error.
Rig& rig() {
    static Rig r;
    return r;
}

// CPU seconds (user + system) of this process (daemon stages and NAS) and of the simulated kernel.
double selfCpu() {
    rusage u{};
    // Covers all threads of this process but no children, so nbdcopy and the simulated kernel are
    // not counted.
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the CPU time of another process from /proc. It returns 0 if the process is gone, so a
// difference of two readings makes sense only while it lives.
double processCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one in the text marks its end.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks. With 100 ticks per second, 200
    // and 50 make 2.5 seconds.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The access patterns, each copied through our reader and from nbdkit with
// the same nbdcopy flags (like with like).
struct Pattern {
    const char* name;
    const char* flags;
};
// The position in this table is the number given to the registrations at the end, and it also
// indexes g_reader_bps. Reordering the rows means changing those numbers.
constexpr Pattern kPatterns[] = {
    {"default", ""},                                                      // 64 × 256 KiB in flight
    {"one_request", "--connections=1 --requests=1"},                      // one 256 KiB read in flight
    {"asr_1MiB", "--connections=1 --requests=1 --request-size=1048576"},  // how the simulated asr reads
};
// Filled by BM_ReaderCopy and read by BM_NbdkitCopy for the ratio, so for each pattern the reader
// has to run first. An entry stays 0 until then.
double g_reader_bps[std::size(kPatterns)] = {};

// nbdkit serving the image file over TLS (PSK), started on first use.
struct Nbdkit {
    std::string psk, sock, plainSock;
    pid_t tls = -1, plain = -1;
    bool start(Rig& r) {
        // Later benchmarks use the servers that the first call started.
        if (tls > 0) return true;
        psk = r.root + "/keys.psk";
        // One line with a user name and its key. The name has to match the one in uri(), and the
        // file must exist before the server starts.
        std::ofstream(psk) << "bench:0123456789abcdef0123456789abcdef\n";
        sock = r.root + "/nbdkit.sock";
        plainSock = r.root + "/nbdkit-plain.sock";
        // Running in the foreground keeps the pid returned by spawn() that of the server, so the
        // destructor can signal and reap it. TLS is required, so an unencrypted copy cannot slip
        // into the comparison.
        tls = spawn({"nbdkit", "-f", "--exit-with-parent", "-U", sock, "--tls=require", "--tls-psk=" + psk, "file",
                     r.imagePath},
                    -1);
        // Random reads go over a plain socket, as they do to our disk's export.
        plain = spawn({"nbdkit", "-f", "--exit-with-parent", "-U", plainSock, "file", r.imagePath}, -1);
        // A successful spawn only means that the processes were created, so both sockets are
        // awaited before a client connects.
        return tls > 0 && plain > 0 && waitForPath(sock) && waitForPath(plainSock);
    }
    std::string uri() const { return "nbds+unix://bench@/?socket=" + sock + "&tls-psk-file=" + psk; }
    ~Nbdkit() {
        for (pid_t pid : {tls, plain})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
    }
};

// First called after rig() has returned, so this static is destroyed before the Rig: the servers
// stop before their sockets, key file and image are deleted.
Nbdkit& nbdkit() {
    static Nbdkit n;
    return n;
}

// Times one whole nbdcopy run, including its process start and connection, equally for both
// servers. On failure it reports no time and leaves bps unchanged.
bool copyOnce(benchmark::State& state, const std::string& flags, const std::string& uri, double& bps) {
    const auto t0 = std::chrono::steady_clock::now();
    // The quotes keep the shell from acting on the & and ? in the URI. The "null:" target discards
    // the data, so no output disk is measured.
    const int rc = shell("nbdcopy " + flags + " '" + uri + "' null:");
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    if (rc != 0) return false;
    state.SetIterationTime(s);
    bps = double(kImage) / s;
    return true;
}

// One nbdcopy of the whole disk through our reader.
void BM_ReaderCopy(benchmark::State& state, size_t pattern) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("the rig did not start");
        return;
    }
    // The Rig is shared and its counts keep growing, so the start values are noted and subtracted
    // after the copy.
    const uint64_t servedBefore = r.images->bytesServed();
    const int answersBefore = r.images->sendAnswers();
    const double selfBefore = selfCpu();
    const double kernelBefore = processCpu(r.kernel);
    for (auto _ : state)
        if (!copyOnce(state, kPatterns[pattern].flags, "nbd+unix:///?socket=" + r.socketPath, g_reader_bps[pattern])) {
            state.SkipWithError("nbdcopy through the reader failed");
            return;
        }
    state.counters["bytes_per_second"] = g_reader_bps[pattern];
    // Widened and overlapping reads make the NAS send more than the image holds.
    state.counters["nas_bytes_per_byte"] = double(r.images->bytesServed() - servedBefore) / double(kImage);
    state.counters["nas_reads"] = double(r.images->sendAnswers() - answersBefore);
    state.counters["daemon_nas_cpu_s"] = selfCpu() - selfBefore;
    state.counters["kernel_cpu_s"] = processCpu(r.kernel) - kernelBefore;
}

// The same copy from nbdkit; `ratio` is ours / nbdkit's for this pattern.
void BM_NbdkitCopy(benchmark::State& state, size_t pattern) {
    Rig& r = rig();
    if (!r.ready || !nbdkit().start(r)) {
        state.SkipWithError("the rig or nbdkit did not start");
        return;
    }
    double bps = 0;
    for (auto _ : state)
        if (!copyOnce(state, kPatterns[pattern].flags, nbdkit().uri(), bps)) {
            state.SkipWithError("nbdcopy from nbdkit failed");
            return;
        }
    state.counters["bytes_per_second"] = bps;
    // Above 1 means our reader was faster: 600 MB/s against 800 MB/s gives 0.75.
    if (bps > 0) state.counters["ratio"] = g_reader_bps[pattern] / bps;
}

// 4 KiB random reads, one at a time (latency): through our disk's export and from nbdkit.
void randomReads(benchmark::State& state, const std::string& socketPath, uint64_t* nasBytes) {
    testbed::NbdReader reader;
    if (!reader.open(socketPath)) {
        state.SkipWithError("no NBD connection");
        return;
    }
    Rig& r = rig();
    // A null nasBytes marks the run against nbdkit, which does not touch the simulated NAS.
    const uint64_t servedBefore = nasBytes ? r.images->bytesServed() : 0;
    // The fixed seed gives both servers the same sequence of offsets, so their latencies can be
    // compared.
    std::mt19937_64 rng(3);
    std::vector<double> us;
    std::vector<char> buf(4096);
    for (auto _ : state) {
        // Picks one of 262144 aligned blocks. The last starts at 1073737728, so a read never
        // passes the end of the image.
        const uint64_t offset = (rng() % (kImage / 4096)) * 4096;
        const auto t0 = std::chrono::steady_clock::now();
        if (!reader.read(offset, 4096, buf.data())) {
            state.SkipWithError("read failed");
            return;
        }
        const double s = seconds(std::chrono::steady_clock::now() - t0);
        state.SetIterationTime(s);
        us.push_back(s * 1e6);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        // With the registered 300 iterations the sorted samples at index 150 and 297 are reported.
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    // Reached only when the reads succeeded; after an error the caller's value stays as it was.
    if (nasBytes) *nasBytes = r.images->bytesServed() - servedBefore;
}

// Carries the reader's median to the nbdkit run, which has to follow it.
double g_random_p50 = 0;

void BM_RandomRead4K(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("the rig did not start");
        return;
    }
    uint64_t nas = 0;
    randomReads(state, r.socketPath, &nas);
    // Looking up a counter that was never set gives 0, which is what remains here after a failed
    // run.
    g_random_p50 = state.counters["p50_us"];
    // Bytes sent by the NAS per byte asked for. 300 reads request 1228800 bytes, so larger reads
    // towards the NAS show as a value well above 1.
    state.counters["nas_bytes_per_byte"] = double(nas) / (4096.0 * double(state.iterations()));
}

void BM_NbdkitRandomRead4K(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready || !nbdkit().start(r)) {
        state.SkipWithError("the rig or nbdkit did not start");
        return;
    }
    // No byte count is wanted, since this path bypasses the NAS.
    randomReads(state, nbdkit().plainSock, nullptr);
    // Here a value above 1 means our median latency is higher. The check avoids dividing by zero
    // after a failed run.
    if (state.counters["p50_us"] > 0) state.counters["ratio_p50"] = g_random_p50 / state.counters["p50_us"];
}

// The NAS data stream's own ceiling: the whole image read over one TLS image
// stream in the server read stage's 0x204000-byte reads, no kernel in between.
void BM_NasStream(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("the rig did not start");
        return;
    }
    ImageStream stream;
    stream.setImageName("img");
    // The stream asks this whether to give up; a benchmark has nothing to cancel, so the answer is
    // no each time.
    const auto never = [] { return false; };
    std::unique_ptr<char[]> buffer(new char[RecoveryRwWorker::kWidenedLength]);
    double bps = 0;
    for (auto _ : state) {
        // Connects before the clock starts, so the TLS handshake is not part of the throughput.
        if (stream.reconnect(never) != 0) {
            state.SkipWithError("no image stream");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t at = 0; at < kImage; at += RecoveryRwWorker::kWidenedLength) {
            // The image is not a multiple of the read length: 508 full reads of 2113536 bytes
            // leave 65536, so the last read is cut to stay within the image.
            const uint64_t n = std::min<uint64_t>(RecoveryRwWorker::kWidenedLength, kImage - at);
            if (stream.read(at, n, buffer.get(), never) != ImageStream::Read::Ok) {
                state.SkipWithError("a stream read failed");
                return;
            }
        }
        const double s = seconds(std::chrono::steady_clock::now() - t0);
        state.SetIterationTime(s);
        bps = double(kImage) / s;
        // Ends the stream after the time has been taken, so another iteration would begin with a
        // new connection.
        stream.close();
        stream.drop();
    }
    state.counters["bytes_per_second"] = bps;
}

// CPU of this process (daemon stages and NAS) and of the simulated kernel with the disk idle.
void BM_IdleCpu(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("the rig did not start");
        return;
    }
    for (auto _ : state) {
        const double self0 = selfCpu(), kernel0 = processCpu(r.kernel);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The measured time is the divisor, since the sleep may last longer than 2 seconds.
        const double wall = seconds(std::chrono::steady_clock::now() - t0);
        state.SetIterationTime(wall);
        // Percent of one core: 0.05 CPU seconds over 2 seconds are 2.5. Several busy threads could
        // exceed 100.
        state.counters["daemon_nas_cpu_percent"] = 100.0 * (selfCpu() - self0) / wall;
        state.counters["kernel_cpu_percent"] = 100.0 * (processCpu(r.kernel) - kernel0) / wall;
        state.counters["cpu_percent"] = state.counters["daemon_nas_cpu_percent"] + state.counters["kernel_cpu_percent"];
    }
}

// The benchmarks run in the order of registration, and each nbdkit run needs the figure of the
// reader run before it. The last argument is the row in kPatterns.
BENCHMARK_CAPTURE(BM_ReaderCopy, default, 0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NbdkitCopy, default, 0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderCopy, one_request, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NbdkitCopy, one_request, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReaderCopy, asr_1MiB, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NbdkitCopy, asr_1MiB, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// This and the nbdkit run below use the same number of iterations, so with the same seed they read
// the same blocks.
BENCHMARK(BM_RandomRead4K)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NbdkitRandomRead4K)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NasStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
